"""The matrix-product-state backend against NumPy: exact states, truncation
statistics, sampling without a dense vector, and noisy trajectories against
a density-matrix oracle."""

import math

import numpy as np
import pytest

import kivo_python as kv
from statevector_model import GATES, I2, X, Y, Z, Mirror, apply, pauli_matrix, random_unitary

NC = kv.NoiseChannel
NC2 = kv.NoiseChannel2

S2 = ("statevector(): MPS 결과가 N>20 이라 dense statevector 가 없습니다. counts() 를 사용하거나 "
      "N≤20 회로로 다시 실행하세요")
P1 = "probabilities(): MPS 결과가 N>20 이라 dense probabilities 가 없습니다. counts() 를 사용하세요"
NO_STATE = ("expectation(): MPS 결과에 statevector 도 MPS 도 없습니다 (trajectory/noise 회로는 "
            "expectation 미지원 — mixed state). 정적 회로로 실행하세요")


def random_gate_circuit(rng, n, rounds):
    """Every gate kind `rounds` times on random (often reversed and
    non-adjacent) targets, plus 2x2 unitaries; a NumPy state alongside."""
    m = Mirror(n)
    names = [g for g, (arity, _, _) in GATES.items() if arity <= n]
    for _ in range(rounds):
        for name in rng.permutation(names):
            arity, n_params, _ = GATES[name]
            qs = [int(q) for q in rng.permutation(n)[:arity]]
            params = [float(v) for v in rng.uniform(-2 * np.pi, 2 * np.pi, n_params)]
            m.gate(name, params, qs)
        m.unitary(random_unitary(rng, 2), int(rng.integers(n)))
    m.add_phase(0.3)
    return m


@pytest.mark.parametrize("precision, tol", [("f64", 1e-10), ("f32", 1e-4)])
@pytest.mark.parametrize("cap", [64, 4096])  # 64: truncating updates that never cut; 4096: exact case
def test_static_circuits_match_numpy(precision, tol, cap):
    rng = np.random.default_rng(12 + cap)
    for n, rounds in ((2, 2), (3, 2), (7, 2), (12, 1)):
        m = random_gate_circuit(rng, n, rounds)
        r = kv.run(m.circuit, shots=0, precision=precision, backend="mps", max_bond_dim=cap)
        assert (r.backend, r.precision) == ("mps", precision)
        psi = r.statevector()
        assert psi.dtype == (np.complex128 if precision == "f64" else np.complex64)
        np.testing.assert_allclose(psi, m.state, atol=tol)
        np.testing.assert_allclose(r.probabilities(), np.abs(m.state) ** 2, atol=tol)
        assert r.mps_truncation_error_sum <= tol
        assert r.mps_final_norm_sq == pytest.approx(1.0, abs=tol)
        assert r.mps_observed_max_bond_dim <= 2 ** (n // 2)
        codes = [int(c) for c in rng.integers(0, 4, n)]
        want = np.vdot(m.state, pauli_matrix(codes) @ m.state).real
        assert r.expectation([(codes, 1.0, 0.0)]) == pytest.approx(want, abs=10 * tol)


def test_norm_and_discarded_weight_add_up_to_one():
    rng = np.random.default_rng(5)
    m = random_gate_circuit(rng, 10, 2)
    for cap in (1, 2, 4):
        r = kv.run(m.circuit, shots=0, backend="mps", max_bond_dim=cap)
        assert r.mps_observed_max_bond_dim <= cap
        assert r.mps_truncation_error_sum > 0
        assert r.mps_final_norm_sq + r.mps_truncation_error_sum == pytest.approx(1.0, abs=1e-10)
    c = kv.Circuit(2)
    c.h(0)
    c.cx(0, 1)
    r = kv.run(c, shots=0, backend="mps", max_bond_dim=1)
    assert r.mps_final_norm_sq == pytest.approx(0.5, abs=1e-14)
    assert r.mps_truncation_error_sum == pytest.approx(0.5, abs=1e-14)


def test_one_cut_discards_the_schmidt_tail():
    # Gates inside each half keep the middle bond at 1; one random gate
    # across the middle then makes it up to 4, and cap 2 cuts it once.
    rng = np.random.default_rng(3)
    m = Mirror(4)
    for a, b in ((0, 1), (3, 2)):
        m.gate("u", [float(v) for v in rng.uniform(-3, 3, 3)], [a])
        m.gate("u", [float(v) for v in rng.uniform(-3, 3, 3)], [b])
        m.gate("cu", [float(v) for v in rng.uniform(-3, 3, 4)], [a, b])
    # One gate of operator Schmidt rank 4 (II, XX, YY, ZZ) across the cut.
    m.gate("xx_plus_yy", [1.1], [1, 2])
    r = kv.run(m.circuit, shots=0, backend="mps", max_bond_dim=2)
    schmidt = np.linalg.svd(m.state.reshape(4, 4), compute_uv=False)  # rows: qubits 3, 2
    assert schmidt[2] > 1e-3
    assert r.mps_truncation_error_sum == pytest.approx(np.sum(schmidt[2:] ** 2), abs=1e-12)
    assert r.mps_final_norm_sq == pytest.approx(np.sum(schmidt[:2] ** 2), abs=1e-12)


def test_default_threshold_keeps_zero_values_and_1e8_keeps_the_ranks():
    """trunc_threshold 0 (the default) keeps numerically zero singular values,
    so bonds grow past the state's Schmidt ranks; 1e-8 drops only those and
    gives the same state with bonds equal to the ranks."""
    rng = np.random.default_rng(8)
    n = 12
    m = Mirror(n)
    for layer in range(4):  # brickwork: at most two gates cross a cut
        for q in range(n):
            m.gate("u", [float(v) for v in rng.uniform(-3, 3, 3)], [q])
        for q in range(layer % 2, n - 1, 2):
            m.gate("cx", [], [q, q + 1])
    # Schmidt rank of each cut (qubits below k | the rest) from NumPy's SVD.
    ranks = []
    for k in range(1, n):
        s = np.linalg.svd(m.state.reshape(2 ** (n - k), 2 ** k), compute_uv=False)
        ranks.append(int(np.sum(s > 1e-8)))
    assert max(ranks) <= 4
    default = kv.run(m.circuit, shots=0, backend="mps", max_bond_dim=64)
    cut = kv.run(m.circuit, shots=0, backend="mps", max_bond_dim=64, trunc_threshold=1e-8)
    assert cut.mps_observed_max_bond_dim == max(ranks)
    assert default.mps_observed_max_bond_dim > max(ranks)
    for r in (default, cut):
        np.testing.assert_allclose(r.statevector(), m.state, atol=1e-12)
        assert r.mps_truncation_error_sum < 1e-20


def ghz(n):
    c = kv.Circuit(n)
    c.h(0)
    for q in range(n - 1):
        c.cx(q, q + 1)
    return c


@pytest.mark.parametrize("precision", ["f64", "f32"])
def test_ghz21_samples_without_a_dense_vector(precision):
    c = ghz(21)
    c.measure_all()
    r = kv.run(c, shots=2000, seed=11, precision=precision, backend="mps", max_bond_dim=4)
    counts = r.counts()
    assert set(counts) == {"0" * 21, "1" * 21}
    assert sum(counts.values()) == 2000
    assert abs(counts["0" * 21] - 1000) < 150
    for method, message in ((r.statevector, S2), (r.probabilities, P1)):
        with pytest.raises(ValueError) as info:
            method()
        assert str(info.value) == message
    assert r.mps_observed_max_bond_dim == 2
    assert r.mps_final_norm_sq == pytest.approx(1.0, abs=1e-5)
    z0z20 = [3] + [0] * 19 + [3]
    assert r.expectation([(z0z20, 1.0, 0.0)]) == pytest.approx(1.0, abs=1e-5)
    assert r.expectation([([1] * 21, 1.0, 0.0)]) == pytest.approx(1.0, abs=1e-5)
    assert r.expectation([([3] + [0] * 20, 1.0, 0.0), ([0] * 21, 0.5, 0.0)]) == pytest.approx(0.5, abs=1e-5)
    with pytest.raises(ValueError, match="Pauli string 길이 3 가 큐비트 수 21 와 불일치"):
        r.expectation([([0, 0, 0], 1.0, 0.0)])
    # The same seed gives the same counts.
    assert kv.run(c, shots=2000, seed=11, precision=precision, backend="mps", max_bond_dim=4).counts() == counts


def test_result_members_and_options():
    c = ghz(3)
    c.measure(0, 1)
    r = kv.run(c, shots=100, seed=1, backend="mps_statevector", max_bond_dim=7, trunc_threshold=1e-9)
    assert (r.mps_max_bond_dim, r.mps_trunc_threshold) == (7, 1e-9)
    assert set(r.counts()) <= {"00", "10"}
    with pytest.raises(ValueError, match="density_matrix\\(\\): statevector backend 결과입니다"):
        r.density_matrix()
    sv = kv.run(c, shots=10)
    for name in ("mps_max_bond_dim", "mps_final_norm_sq", "mps_truncation_error_sum",
                 "mps_trunc_threshold", "mps_observed_max_bond_dim"):
        assert getattr(sv, name) is None
        assert getattr(r, name) is not None
    # A huge cap on a small circuit allocates only what the state needs.
    big = kv.run(c, shots=0, backend="mps", max_bond_dim=2**64 - 1)
    assert big.mps_observed_max_bond_dim == 2
    with pytest.raises(ValueError, match="max_bond_dim 은 1 이상이어야 합니다"):
        kv.run(c, backend="mps", max_bond_dim=0, trunc_threshold=-1.0)


def loop_body(n, gate):
    b = kv.Circuit(n)
    gate(b)
    return b


@pytest.mark.parametrize("build, text", [
    (lambda c: c.rx(float("nan"), 1), "Rx(NaN)"),
    (lambda c: c.u(0.1, float("inf"), 0.2, 0), "U(0.1, inf, 0.2)"),
    (lambda c: c.add_for_loop(2, loop_body(3, lambda b: b.cp(float("-inf"), 0, 2))), "CP(-inf)"),
])
def test_non_finite_gate_parameters_are_refused(build, text):
    c = ghz(3)
    build(c)
    for backend in ("mps", "wgpu_mps"):
        with pytest.raises(ValueError) as info:
            kv.run(c, backend=backend)
        assert str(info.value) == f"run: MPS backend 는 유한하지 않은 게이트 파라미터를 처리할 수 없습니다 ({text})"


def test_arbitrary_unitaries_are_refused():
    c = kv.Circuit(2)
    c.apply_unitary(np.eye(4, dtype=complex), [0, 1])
    with pytest.raises(ValueError, match=r"arbitrary unitary \(qc.unitary\)"):
        kv.run(c, backend="mps")


# ---- noisy trajectories against a density-matrix oracle ----------------------

def kraus_of(name, *args):
    s = math.sqrt
    if name == "bit_flip":
        (p,) = args
        return [s(1 - p) * I2, s(p) * X]
    if name == "phase_flip":
        (p,) = args
        return [s(1 - p) * I2, s(p) * Z]
    if name == "depolarizing":
        (p,) = args
        return [s(1 - 0.75 * p) * I2] + [s(p / 4) * P for P in (X, Y, Z)]
    if name == "amplitude_damping":
        (g,) = args
        return [np.diag([1, s(1 - g)]), np.array([[0, s(g)], [0, 0]])]
    if name == "phase_damping":
        (g,) = args
        return [np.diag([1, s(1 - g)]), np.array([[0, 0], [0, s(g)]])]
    g, p = args
    return [s(p) * np.diag([1, s(1 - g)]), s(p) * np.array([[0, s(g)], [0, 0]]),
            s(1 - p) * np.diag([s(1 - g), 1]), s(1 - p) * np.array([[0, 0], [s(g), 0]])]


def apply_channel(rho, ops, targets):
    dim = rho.shape[0]
    out = np.zeros_like(rho)
    for k in ops:
        left = np.stack([apply(rho[:, j], k, targets) for j in range(dim)], axis=1)
        out += np.stack([apply(left[i, :].conj(), k, targets) for i in range(dim)], axis=0).conj()
    return out


def test_noisy_trajectories_follow_the_density_matrix():
    rng = np.random.default_rng(21)
    n = 3
    c = kv.Circuit(n)
    rho = np.zeros((2**n, 2**n), dtype=complex)
    rho[0, 0] = 1

    def gate(name, params, qs):
        getattr(c, name)(*params, *qs)
        nonlocal rho
        rho = apply_channel(rho, [GATES[name][2](*params)], qs)

    def noise(name, args, q):
        c.add_noise(getattr(NC, name)(*args), q)
        nonlocal rho
        rho = apply_channel(rho, kraus_of(name, *args), [q])

    gate("h", [], [0])
    gate("cx", [], [0, 2])
    gate("ry", [0.9], [1])
    noise("amplitude_damping", (0.3,), 2)
    gate("cx", [], [1, 0])
    noise("depolarizing", (0.4,), 0)
    noise("generalized_amplitude_damping", (0.5, 0.3), 1)
    gate("rzx", [1.1], [2, 0])
    noise("phase_damping", (0.6,), 0)
    noise("bit_flip", (0.2,), 1)
    ops2 = [math.sqrt(0.7) * np.eye(4), math.sqrt(0.3) * np.kron(X, Z)]
    c.add_noise_2q(NC2.custom([[[(z.real, z.imag) for z in row] for row in op] for op in ops2]), 2, 0)
    rho = apply_channel(rho, ops2, [2, 0])
    gate("h", [], [2])
    c.measure_all()

    p = np.real(np.diag(rho))
    # The density-matrix backend holds the same diagonal exactly.
    np.testing.assert_allclose(kv.run(c, shots=0, backend="density_matrix").probabilities(), p, atol=1e-12)
    shots = 4000
    for precision in ("f64", "f32"):
        r = kv.run(c, shots=shots, seed=5, precision=precision, backend="mps", max_bond_dim=8)
        counts = r.counts()
        assert sum(counts.values()) == shots
        for i in range(2**n):
            f = counts.get(format(i, f"0{n}b"), 0) / shots
            sigma = math.sqrt(p[i] * (1 - p[i]) / shots)
            assert abs(f - p[i]) < 5 * sigma + 1e-3, (i, f, p[i])
        assert r.mps_final_norm_sq == pytest.approx(1.0, abs=1e-5)


def test_trajectory_results_keep_no_mps():
    # Small trajectory runs keep the last trajectory's dense vector; from 21
    # qubits on nothing is kept, so expectation values are refused.
    c = ghz(21)
    c.add_noise(NC.bit_flip(0.5), 3)
    c.measure_all()
    r = kv.run(c, shots=20, seed=2, backend="mps")
    assert sum(r.counts().values()) == 20
    for k in r.counts():
        assert len(k) == 21
    for terms in ([], [([0] * 21, 1.0, 0.0)]):
        with pytest.raises(ValueError) as info:
            r.expectation(terms)
        assert str(info.value) == NO_STATE
    with pytest.raises(ValueError) as info:
        r.statevector()
    assert str(info.value) == S2
