"""run(backend="sparse"): final states against the dense engine's model,
counts, limits and their messages, wide GHZ states, expectation values and
the result members of the sparse kind."""

import math

import numpy as np
import pytest

import kivo_python as kv
from conftest import chi_square
from statevector_model import pauli_matrix, random_mirror

UNSUPPORTED = "지원되지 않음: "
S3 = ("statevector(): sparse 결과가 N>20 이라 dense statevector 가 없습니다. counts() 를 사용하거나 "
      "N≤20 회로로 다시 실행하세요")
P2 = "probabilities(): sparse 결과가 N>20 이라 dense probabilities 가 없습니다. counts() 를 사용하세요"
NO_DENSITY = ("density_matrix(): statevector backend 결과입니다. statevector() 를 사용하거나 "
              "backend='density_matrix' 로 실행하세요")
MIXED = ("expectation(): sparse trajectory (noise/dynamic) 결과는 mixed state 라 observable 기댓값이 "
         "정의되지 않습니다. 정적 회로로 실행하세요")


def ghz(n, measure=True):
    c = kv.Circuit(n)
    c.h(0)
    for q in range(n - 1):
        c.cx(q, q + 1)
    if measure:
        c.measure_all()
    return c


@pytest.mark.parametrize("n", [1, 4, 8, 12])
def test_random_circuits_match_the_dense_model(n):
    rng = np.random.default_rng(300 + n)
    m = random_mirror(rng, n, 120)
    m.add_phase(0.4)
    r = kv.run(m.circuit, shots=0, backend="sparse", precision="f32")
    assert (r.backend, r.precision) == ("sparse", "f64")  # always double precision
    sv = r.statevector()
    assert sv.dtype == np.complex128
    np.testing.assert_allclose(sv, m.state, atol=1e-10)
    np.testing.assert_array_equal(r.probabilities(), sv.real ** 2 + sv.imag ** 2)
    assert r.sparse_nnz == np.count_nonzero(sv) and r.sparse_peak_nnz >= r.sparse_nnz
    # the dense engine agrees on the same circuit
    np.testing.assert_allclose(kv.run(m.circuit, shots=0).statevector(), sv, atol=1e-10)


def test_counts_follow_the_born_rule_and_repeat():
    rng = np.random.default_rng(5)
    m = random_mirror(rng, 5, 60)
    m.circuit.measure_all()
    shots = 20000
    counts = kv.run(m.circuit, shots=shots, seed=8, backend="sparse").counts()
    stat, dof = chi_square(counts, np.abs(m.state) ** 2, shots)
    # 0.9999 quantile of chi-square with dof <= 31 is below 70.
    assert dof <= 31 and stat < 70, (stat, dof)
    assert kv.run(m.circuit, shots=shots, seed=8, backend="sparse").counts() == counts


def test_ghz_on_a_hundred_qubits():
    r = kv.run(ghz(100), shots=2000, seed=3, backend="sparse_statevector")
    assert (r.sparse_nnz, r.sparse_peak_nnz) == (2, 2)
    counts = r.counts()
    assert set(counts) <= {"0" * 100, "1" * 100} and sum(counts.values()) == 2000
    assert min(counts.values()) > 800
    for fn, message in ((r.statevector, S3), (r.probabilities, P2), (r.density_matrix, NO_DENSITY)):
        with pytest.raises(ValueError) as info:
            fn()
        assert str(info.value) == message
    # <Z…Z> = 1, <X…X> = 1, <Z_0> = 0 on the GHZ state, from the stored state
    assert r.expectation([([3] * 100, 1.0, 0.0)]) == pytest.approx(1.0)
    assert r.expectation([([1] * 100, 0.5, 0.0), ([3] + [0] * 99, 2.0, 0.0)]) == pytest.approx(0.5)


def test_limits_and_their_messages():
    c = kv.Circuit(3)
    for q in range(3):
        c.h(q)
    with pytest.raises(ValueError) as info:
        kv.run(c, backend="sparse", sparse_max_entries=4)
    assert str(info.value) == (
        UNSUPPORTED + "sparse 백엔드: 비영 진폭 수(nnz=8)가 max_entries=4 를 초과했습니다 — 이 회로는 "
        "sparse-friendly 하지 않습니다. method='statevector' 또는 method='mps' 를 권장합니다 (또는 "
        "sparse_max_entries 를 늘리세요).")
    assert kv.run(c, shots=0, backend="sparse", sparse_max_entries=8).sparse_nnz == 8
    with pytest.raises(ValueError) as info:
        kv.run(ghz(129), backend="sparse")
    assert str(info.value) == (UNSUPPORTED + "sparse 백엔드는 N ≤ 128 만 지원합니다 (입력 N=129) — u128 "
                               "basis-state 키 범위 초과")
    r = kv.run(ghz(128), shots=10, seed=1, backend="sparse")
    assert all(len(k) == 128 for k in r.counts())
    wide = kv.Circuit(11)
    wide.apply_unitary(np.eye(2**11, dtype=complex), list(range(11)))
    with pytest.raises(ValueError, match=r"k ≤ 10 큐비트만 지원 \(요청 k=11\)$"):
        kv.run(wide, backend="sparse")


def test_pruning():
    c = kv.Circuit(1)
    c.ry(0.01, 0)
    r = kv.run(c, shots=0, backend="sparse", sparse_epsilon=0.1)
    assert r.sparse_nnz == 1
    assert r.statevector()[0] == pytest.approx(math.cos(0.005))  # not renormalised
    c.measure_all()
    with pytest.raises(ValueError) as info:
        kv.run(c, shots=10, backend="sparse", sparse_epsilon=1.5)
    assert str(info.value).startswith(UNSUPPORTED + "sparse 백엔드: 가지치기 (sparse_epsilon=1.5) 로 모든 "
                                      "진폭이 제거되어")
    # a NaN angle leaves a state without a distribution: refused as on the dense path
    nan = kv.Circuit(1)
    nan.rx(float("nan"), 0)
    nan.measure_all()
    with pytest.raises(ValueError, match="^측정 불가: 상태의 전체 확률이 양의 유한값이 아닙니다"):
        kv.run(nan, shots=5, backend="sparse")


def test_expectation_matches_the_dense_engine():
    rng = np.random.default_rng(12)
    m = random_mirror(rng, 6, 80)
    sparse = kv.run(m.circuit, shots=0, backend="sparse")
    dense = kv.run(m.circuit, shots=0)
    terms = [(list(rng.integers(0, 4, 6)), float(rng.normal()), float(rng.normal())) for _ in range(8)]
    terms = [([int(c) for c in codes], re, im) for codes, re, im in terms]
    want = sum((re + 1j * im) * (m.state.conj() @ pauli_matrix(codes) @ m.state)
               for codes, re, im in terms).real
    assert sparse.expectation(terms) == pytest.approx(want, abs=1e-9)
    assert sparse.expectation(terms) == pytest.approx(dense.expectation(terms), abs=1e-9)
    with pytest.raises(ValueError, match="Pauli string 길이 3 가 큐비트 수 6 와 불일치"):
        sparse.expectation([([0, 0, 0], 1.0, 0.0)])
    with pytest.raises(ValueError, match=r"^invalid Pauli code 7 \(0=I,1=X,2=Y,3=Z\)$"):
        sparse.expectation([([0, 0, 0, 0, 0, 7], 1.0, 0.0)])


def test_trajectory_results():
    c = kv.Circuit(3)
    c.h(0)
    c.add_noise(kv.NoiseChannel.bit_flip(0.5), 1)
    c.cx(0, 2)
    c.measure_all()
    r = kv.run(c, shots=300, seed=4, backend="sparse")
    counts = r.counts()
    assert sum(counts.values()) == 300
    assert all(k[0] == k[2] for k in counts)  # qubits 0 and 2 agree in every shot
    assert len({k[1] for k in counts}) == 2    # the bit flip happens in some shots only
    assert r.statevector().shape == (8,)       # the last run's collapsed state
    with pytest.raises(ValueError) as info:
        r.expectation([])
    assert str(info.value) == MIXED
    for name in ("mps_max_bond_dim", "mps_final_norm_sq", "mps_observed_max_bond_dim"):
        assert getattr(r, name) is None
    assert type(r.sparse_nnz) is int and type(r.sparse_peak_nnz) is int


def test_pruned_states_are_read_normalised():
    # Pruning drops amplitudes without renormalising the held state; the
    # probabilities and expectation values are those of the normalised state.
    c = kv.Circuit(3)
    for q, t in enumerate((0.9, 2.4, 1.3)):
        c.ry(t, q)
    c.cx(0, 1)
    r = kv.run(c, shots=0, backend="sparse", sparse_epsilon=0.3)
    psi = r.statevector()
    norm = np.vdot(psi, psi).real
    assert norm < 0.9 and r.sparse_nnz < 8  # something was pruned
    np.testing.assert_allclose(r.probabilities(), np.abs(psi) ** 2 / norm, atol=1e-12)
    terms = [([3, 0, 0], 1.0, 0.0), ([1, 1, 0], 0.5, 0.3), ([0, 2, 3], -1.5, 0.0), ([0, 0, 0], 0.25, 0.0)]
    want = sum(complex(re, im) * np.vdot(psi, pauli_matrix(codes) @ psi) for codes, re, im in terms).real / norm
    assert r.expectation(terms) == pytest.approx(want, abs=1e-12)
    # Above 20 qubits, from the sparse state alone: qubits 1..21 in |+>
    # (amplitudes 2^-10.5), then ry(1.0) on qubit 0, whose |1> halves
    # (2^-10.5·sin 0.5) fall below the threshold while the |0> halves stay.
    wide = kv.Circuit(22)
    for q in range(1, 22):
        wide.ry(math.pi / 2, q)
    wide.ry(1.0, 0)
    r = kv.run(wide, shots=0, backend="sparse", sparse_epsilon=4e-4)
    assert r.sparse_nnz == 2**21
    assert r.expectation([([3] + [1] * 21, 1.0, 0.0)]) == pytest.approx(1.0, abs=1e-9)
    assert r.expectation([([0] * 22, 1.0, 0.0), ([3] + [0] * 21, 2.0, 0.0)]) == pytest.approx(3.0, abs=1e-9)
    assert r.expectation([([0, 3] + [0] * 20, 1.0, 0.0)]) == pytest.approx(0.0, abs=1e-9)


ZERO = np.zeros((2, 2), dtype=complex)


def test_an_emptied_state_is_returned_until_it_is_measured():
    # A zero matrix leaves no amplitude: with nothing measured the run returns
    # that state, as the dense path returns its zero vector.
    c = kv.Circuit(2)
    c.h(1)
    c.apply_unitary(ZERO, [0])
    for shots in (0, 5):
        r = kv.run(c, shots=shots, backend="sparse")
        dense = kv.run(c, shots=shots)
        np.testing.assert_array_equal(r.statevector(), dense.statevector())
        assert r.sparse_nnz == 0 and r.counts() == {}
        np.testing.assert_array_equal(r.probabilities(), dense.probabilities())
        assert r.expectation([([3, 0], 1.0, 0.0)]) == dense.expectation([([3, 0], 1.0, 0.0)]) == 0.0
    # Pruned away, nothing is left to normalise the readouts with.
    gone = kv.Circuit(1)
    gone.h(0)
    r = kv.run(gone, shots=0, backend="sparse", sparse_epsilon=0.9)
    assert r.sparse_nnz == 0
    for read in (r.probabilities, lambda: r.expectation([([3], 1.0, 0.0)])):
        with pytest.raises(ValueError, match=r"sparse 상태의 norm² 가 양의 유한값이 아니라 \(norm²=0\)"):
            read()
    # Measuring it says which step emptied the state, and how.
    zeroed = "sparse 백엔드: apply_unitary [0] 가 모든 진폭을 0 으로 만들어 상태가 남지 않았습니다"
    for tail, prefix in [(("measure_all",), ""), (("measure", 0, 0), ""), (("reset", 0), "reset: ")]:
        m = kv.Circuit(2)
        m.h(1)
        if prefix:
            m.reset(1)  # a trajectory run
        m.apply_unitary(ZERO, [0])
        getattr(m, tail[0])(*tail[1:])
        with pytest.raises(ValueError) as info:
            kv.run(m, shots=3, backend="sparse")
        assert str(info.value).startswith(UNSUPPORTED + prefix + zeroed), str(info.value)
        assert "sparse_epsilon" not in str(info.value)
    # With pruning on, a matrix may have emptied the state either way.
    half = kv.Circuit(1)
    half.apply_unitary(0.5 * np.eye(2, dtype=complex), [0])
    half.measure_all()
    with pytest.raises(ValueError) as info:
        kv.run(half, shots=3, backend="sparse", sparse_epsilon=0.6)
    assert str(info.value) == (UNSUPPORTED + "sparse 백엔드: apply_unitary [0] 뒤에 남은 진폭이 없습니다 — 그 "
                               "행렬이 진폭을 모두 0 으로 만들었거나 가지치기 (sparse_epsilon=0.6) 가 모두 "
                               "제거했습니다")
