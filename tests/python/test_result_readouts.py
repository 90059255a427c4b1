"""Readouts of results against NumPy where the held state is not the
answer as it stands: truncated MPS states (read normalised), states whose
norm truncation has lost (refused), and states that are the last of several
random trajectories (expectation refused on every backend)."""

import re

import numpy as np
import pytest

import kivo_python as kv
from conftest import kraus_arg
from statevector_model import I2, X, Y, Z, apply, pauli_matrix, ry, rz, zero_state
from statevector_model import GATES

NC = kv.NoiseChannel
NC2 = kv.NoiseChannel2

MIXED = ("expectation(): {} trajectory (noise/dynamic) 결과는 mixed state 라 observable 기댓값이 "
         "정의되지 않습니다. 정적 회로로 실행하세요")
NO_STATE = ("expectation(): MPS 결과에 statevector 도 MPS 도 없습니다 (trajectory/noise 회로는 "
            "expectation 미지원 — mixed state). 정적 회로로 실행하세요")
LOST = "MPS 상태의 norm² 가 양의 유한값이 아니라"
PAULI = [I2, X, Y, Z]
TOL = {"f64": 1e-10, "f32": 2e-5}


def pauli_value(psi, codes):
    """<psi|P|psi>, the Pauli string applied qubit by qubit."""
    out = psi
    for q, code in enumerate(codes):
        if code:
            out = apply(out, PAULI[code], [q])
    return np.vdot(psi, out)


# ------------------------------------------------------------ truncated MPS states


def rank_one(pair):
    """The best rank-1 approximation across the bond of a two-qubit state
    (index = 2·b_hi + b_lo), kept unnormalised as a capped MPS keeps it."""
    u, s, vh = np.linalg.svd(pair.reshape(2, 2).T)  # rows: low qubit, columns: high qubit
    assert s[0] - s[1] > 1e-3, "degenerate Schmidt values make the truncation ambiguous"
    return (s[0] * np.outer(u[:, 0], vh[0])).T.reshape(4)


class CappedPairs:
    """A circuit of disjoint adjacent pairs (2k, 2k+1), each driven by
    rotations and several two-qubit rotations, for max_bond_dim=1. Every
    two-qubit gate then meets bond 1 on both sides, so the MPS keeps exactly
    the top Schmidt term of the pair after each one: the NumPy state below
    is that truncated state, block by block."""

    TWO = {"rxx": np.kron(X, X), "ryy": np.kron(Y, Y), "rzz": np.kron(Z, Z)}

    def __init__(self, rng, n):
        self.n = n
        self.circuit = kv.Circuit(n)
        self.blocks = []  # (first qubit, state over its qubits)
        for lo in range(0, n - 1, 2):
            psi = zero_state(2)
            for _ in range(2):
                for q in (0, 1):
                    a, b = (float(v) for v in rng.uniform(-np.pi, np.pi, 2))
                    self.circuit.ry(a, lo + q)
                    self.circuit.rz(b, lo + q)
                    psi = apply(apply(psi, ry(a), [q]), rz(b), [q])
                name = str(rng.choice(list(self.TWO)))
                t = float(rng.uniform(0.4, 1.2))
                getattr(self.circuit, name)(t, lo, lo + 1)
                w, v = np.linalg.eigh(self.TWO[name])
                psi = rank_one(((v * np.exp(-0.5j * t * w)) @ v.conj().T) @ psi)
            self.blocks.append((lo, psi))
        if n % 2:
            a = float(rng.uniform(-np.pi, np.pi))
            self.circuit.ry(a, n - 1)
            self.blocks.append((n - 1, apply(zero_state(1), ry(a), [0])))

    def norm_sq(self):
        return float(np.prod([np.vdot(b, b).real for _, b in self.blocks]))

    def dense(self):
        out = np.array([1], dtype=complex)
        for _, b in self.blocks:
            out = np.kron(b, out)
        return out

    def value(self, codes):
        """<P> of the normalised state, one block at a time."""
        out = 1.0 + 0j
        for lo, b in self.blocks:
            k = b.size.bit_length() - 1
            p = pauli_matrix(codes[lo:lo + k])
            out *= np.vdot(b, p @ b) / np.vdot(b, b)
        return out


def random_terms(rng, n, count):
    """Pauli strings on a few qubits each, with complex coefficients."""
    terms = []
    for _ in range(count):
        codes = [0] * n
        for q in rng.choice(n, size=int(rng.integers(1, min(n, 3) + 1)), replace=False):
            codes[int(q)] = int(rng.integers(1, 4))
        terms.append((codes, float(rng.normal()), float(rng.normal())))
    return terms


def test_the_example_rxx_with_bond_one():
    c = kv.Circuit(2)
    c.rxx(1.2, 0, 1)
    r = kv.run(c, shots=0, backend="mps", max_bond_dim=1)
    kept = np.cos(0.6) ** 2
    assert r.mps_final_norm_sq == pytest.approx(kept, abs=1e-12)
    np.testing.assert_allclose(r.statevector(), [np.cos(0.6), 0, 0, 0], atol=1e-12)  # the held state
    np.testing.assert_allclose(r.probabilities(), [1, 0, 0, 0], atol=1e-12)
    assert r.expectation([([0, 0], 1.0, 0.0)]) == pytest.approx(1.0, abs=1e-12)
    assert r.expectation([([3, 0], 1.0, 0.0)]) == pytest.approx(1.0, abs=1e-12)


@pytest.mark.parametrize("backend", ["mps", "wgpu_mps"])
@pytest.mark.parametrize("precision", ["f64", "f32"])
@pytest.mark.parametrize("n", [2, 7, 12])
def test_truncated_dense_readouts_are_normalised(n, precision, backend):
    rng = np.random.default_rng(40 + n)
    m = CappedPairs(rng, n)
    r = kv.run(m.circuit, shots=0, backend=backend, precision=precision, max_bond_dim=1)
    tol = TOL[precision if backend == "mps" else "f32"]
    norm = m.norm_sq()
    assert norm < 0.95 or n == 7 and norm < 0.999
    assert r.mps_final_norm_sq == pytest.approx(norm, abs=tol)
    psi = m.dense()
    np.testing.assert_allclose(r.statevector(), psi, atol=tol)  # kept as it is
    p = r.probabilities()
    np.testing.assert_allclose(p, np.abs(psi) ** 2 / norm, atol=tol)
    assert p.sum() == pytest.approx(1.0, abs=10 * tol)
    terms = random_terms(rng, n, 6)
    want = sum(complex(re, im) * pauli_value(psi, codes) / norm for codes, re, im in terms).real
    assert r.expectation(terms) == pytest.approx(want, abs=10 * tol)
    assert r.expectation([([0] * n, 1.0, 0.0)]) == pytest.approx(1.0, abs=10 * tol)


@pytest.mark.parametrize("backend", ["mps", "wgpu_mps"])
@pytest.mark.parametrize("precision", ["f64", "f32"])
@pytest.mark.parametrize("n, shots", [(21, 0), (24, 0), (22, 2000)])
def test_truncated_mps_expectations_above_twenty_qubits(n, shots, precision, backend):
    rng = np.random.default_rng(70 + n)
    m = CappedPairs(rng, n)
    r = kv.run(m.circuit, shots=shots, seed=3, backend=backend, precision=precision, max_bond_dim=1)
    tol = TOL[precision if backend == "mps" else "f32"]
    assert r.mps_final_norm_sq == pytest.approx(m.norm_sq(), rel=10 * tol)
    assert m.norm_sq() < 0.5
    terms = random_terms(rng, n, 8)
    want = sum(complex(re, im) * m.value(codes) for codes, re, im in terms).real
    assert r.expectation(terms) == pytest.approx(want, abs=10 * tol)
    assert r.expectation([([0] * n, 1.0, 0.0)]) == pytest.approx(1.0, abs=10 * tol)


def test_truncated_mps_samples_follow_the_normalised_state():
    rng = np.random.default_rng(5)
    m = CappedPairs(rng, 22)
    m.circuit.measure_all()
    shots = 4000
    counts = kv.run(m.circuit, shots=shots, seed=8, backend="mps", max_bond_dim=1).counts()
    assert sum(counts.values()) == shots
    # The marginal of the first pair: bits 0 and 1 of each key (rightmost).
    lo, b = m.blocks[0]
    p = np.abs(b) ** 2 / np.vdot(b, b).real
    for i in range(4):
        f = sum(v for k, v in counts.items() if int(k[-2:], 2) == i) / shots
        assert abs(f - p[i]) < 5 * np.sqrt(p[i] * (1 - p[i]) / shots) + 1e-3, (i, f, p[i])


# ------------------------------------------------------------ norms that truncation has lost


def lost(n):
    """200 pairs of (h 0, cx 0 1): with max_bond_dim=1 each halves the
    squared norm, which a single-precision MPS cannot hold."""
    c = kv.Circuit(n)
    for _ in range(200):
        c.h(0)
        c.cx(0, 1)
    return c


@pytest.mark.parametrize("backend", ["mps", "wgpu_mps"])
@pytest.mark.parametrize("n", [4, 20, 21, 23])
def test_a_lost_norm_is_refused_wherever_it_is_read(n, backend):
    kw = dict(backend=backend, precision="f32", max_bond_dim=1)
    for tail, prefix in [((("measure_all",),), ""),
                         ((("measure", 1, 0),), ""),
                         ((("measure", 0, 0), ("x", 1)), "measure: "),
                         ((("reset", 2), ("measure_all",)), "reset: "),
                         ((("add_noise", NC.bit_flip(0.5), 2), ("measure_all",)), "measure: ")]:
        c = lost(n)
        for method, *args in tail:
            getattr(c, method)(*args)
        with pytest.raises(ValueError) as info:
            kv.run(c, shots=1000, seed=1, **kw)
        assert str(info.value).startswith(prefix + "측정 불가: " + LOST), str(info.value)
        assert "truncation" in str(info.value)
    # Nothing drawn: the state is returned as it is, and read by nothing
    # else either, though its dense amplitudes (about 2^-100, at 20 qubits
    # or fewer) would still hold a norm in double precision: the MPS itself
    # cannot hold it in single precision.
    r = kv.run(lost(n), shots=0, **kw)
    assert r.mps_final_norm_sq == 0.0
    terms = [([3] + [0] * (n - 1), 1.0, 0.0), ([0, 1] + [0] * (n - 2), 0.5, 0.0)]
    if n <= 20:
        psi = r.statevector().astype(complex)
        assert 0 < np.vdot(psi, psi).real < 1e-50  # the held state, as it is
        with pytest.raises(ValueError, match=r"^probabilities\(\): " + LOST):
            r.probabilities()
    with pytest.raises(ValueError, match=r"^expectation\(\): " + LOST):
        r.expectation(terms)
    assert r.expectation([]) == 0.0


@pytest.mark.parametrize("n", [3, 21])
def test_a_norm_below_double_precision_is_refused_by_every_readout(n):
    # 1100 halvings leave 2^-1100 of squared norm: nothing in double precision.
    c = kv.Circuit(n)
    for _ in range(1100):
        c.h(0)
        c.cx(0, 1)
    r = kv.run(c, shots=0, backend="mps", max_bond_dim=1)
    assert r.mps_final_norm_sq == 0.0
    if n <= 20:
        with pytest.raises(ValueError, match=r"^probabilities\(\): MPS 상태의 norm² 가 양의 유한값이 아니라 \(norm²=0\)"):
            r.probabilities()
    with pytest.raises(ValueError, match=r"^expectation\(\): MPS 상태의 norm² 가 양의 유한값이 아니라 \(norm²=0\)"):
        r.expectation([([3] + [0] * (n - 1), 1.0, 0.0)])
    c.measure_all()
    with pytest.raises(ValueError, match="^측정 불가: " + LOST):
        kv.run(c, shots=10, backend="mps", max_bond_dim=1)


def test_double_precision_keeps_the_small_norm_and_reads_it_normalised():
    c = lost(21)
    r = kv.run(c, shots=0, backend="mps", max_bond_dim=1)
    assert r.mps_final_norm_sq == pytest.approx(2.0 ** -200, rel=1e-9)
    assert r.expectation([([0] * 21, 1.0, 0.0)]) == pytest.approx(1.0, abs=1e-12)
    small = kv.run(lost(3), shots=0, backend="mps", max_bond_dim=1)
    assert small.probabilities().sum() == pytest.approx(1.0, abs=1e-12)


def nearly_lost(n, pairs):
    """Qubits 2 and 3 in ry states that no truncation touches, and `pairs`
    halvings of the squared norm on qubits 0 and 1."""
    c = kv.Circuit(n)
    c.ry(0.7, 2)
    c.ry(0.4, 3)
    for _ in range(pairs):
        c.h(0)
        c.cx(0, 1)
    return c


SMALL_NORM = r"MPS 상태의 norm² \([^)]*\) 가 f(32|64) 로 정확히 정규화할 수 있는 하한 [^ ]+ 보다 작습니다"
SMALL_TOTAL = "측정 불가: " + SMALL_NORM
# precision, halvings from a norm the arithmetic holds well to one it keeps
# only in a few bits (single precision: 2^-126 is its smallest normal number,
# 2^-149 its smallest subnormal; double: 2^-1022 and 2^-1074), then lost
NEARLY_LOST = [("f32", [100, 120, 124, 126, 130, 140, 144, 148, 160, 240, 250, 280, 297]),
               ("f64", [900, 1000, 1020, 1030, 1050, 1065, 1070, 1072])]


@pytest.mark.parametrize("precision, pairs", NEARLY_LOST)
@pytest.mark.parametrize("n", [4, 21])
def test_a_nearly_lost_norm_gives_right_values_or_a_refusal(n, precision, pairs):
    # The values of qubits 2 and 3 are known exactly; the squared norm is
    # driven into and through the range where the readouts' arithmetic
    # rounds to subnormal numbers. Every readout either agrees with the
    # exact value or refuses; it answers while the norm is well within
    # range and refuses once it is far below.
    want = {2: np.cos(0.7), 3: np.cos(0.4)}
    tol = TOL[precision] * 10
    answered, refused = [], []
    for k in pairs:
        r = kv.run(nearly_lost(n, k), shots=0, backend="mps", precision=precision, max_bond_dim=1)
        try:
            got = {q: r.expectation([([3 if i == q else 0 for i in range(n)], 1.0, 0.0)]) for q in want}
        except ValueError as e:
            assert re.search(SMALL_NORM, str(e)) or "양의 유한값이 아니라" in str(e), str(e)
            refused.append(k)
        else:
            for q in want:
                assert got[q] == pytest.approx(want[q], abs=tol), (k, q)
            answered.append(k)
        if n <= 20:
            try:
                p = r.probabilities().astype(float).reshape([2] * n)
            except ValueError as e:
                assert re.search(SMALL_NORM, str(e)) or "양의 유한값이 아니라" in str(e), str(e)
            else:
                z2 = p.sum(axis=(0, 2, 3)) if n == 4 else None
                assert z2[0] - z2[1] == pytest.approx(want[2], abs=tol), k
        c = nearly_lost(n, k)
        c.measure_all()
        shots = 2000
        try:
            counts = kv.run(c, shots=shots, seed=k, backend="mps", precision=precision,
                            max_bond_dim=1).counts()
        except ValueError as e:
            assert re.search(SMALL_TOTAL, str(e)) or str(e).startswith("측정 불가: " + LOST), str(e)
        else:
            ones = sum(v for key, v in counts.items() if key[-3] == "1") / shots
            p1 = (1 - want[2]) / 2
            assert abs(ones - p1) < 5 * np.sqrt(p1 * (1 - p1) / shots), (k, ones, p1)
    assert answered[:2] == pairs[:2] and refused[-2:] == pairs[-2:], (answered, refused)


@pytest.mark.parametrize("n", [4, 21])
def test_a_nearly_lost_norm_on_the_gpu_mps(n):
    for k in (100, 144, 148):
        r = kv.run(nearly_lost(n, k), shots=0, backend="wgpu_mps", max_bond_dim=1)
        try:
            got = r.expectation([([0, 0, 3] + [0] * (n - 3), 1.0, 0.0)])
        except ValueError as e:
            assert re.search(SMALL_NORM, str(e)), str(e)
            assert k > 100
        else:
            assert got == pytest.approx(np.cos(0.7), abs=1e-4), k


@pytest.mark.parametrize("precision, k", [("f32", 140), ("f64", 1060)])
def test_trajectory_measurements_refuse_a_norm_below_the_range(precision, k):
    c = nearly_lost(4, k)
    c.measure(2, 0)
    c.x(0)
    c.measure_all()
    with pytest.raises(ValueError, match="^measure: " + SMALL_TOTAL):
        kv.run(c, shots=20, seed=1, backend="mps", precision=precision, max_bond_dim=1)
    # Noise branches are drawn by the same weights: refused too, rather than
    # chosen by weights that have lost their bits (the branch then
    # renormalises the state, and the draws after it would look sound).
    damp = [np.array([[1, 0], [0, np.sqrt(0.5)]]), np.array([[0, np.sqrt(0.5)], [0, 0]])]
    for channel in (NC.amplitude_damping(0.5), NC.phase_damping(0.3), NC.custom(kraus_arg(*damp))):
        c = nearly_lost(4, k)
        c.add_noise(channel, 2)
        c.measure_all()
        with pytest.raises(ValueError, match="^noise: " + SMALL_TOTAL):
            kv.run(c, shots=20, seed=1, backend="mps", precision=precision, max_bond_dim=1)
        # well within range the same circuit runs and damps qubit 2
        c = nearly_lost(4, 10)
        c.add_noise(channel, 2)
        c.measure_all()
        counts = kv.run(c, shots=200, seed=1, backend="mps", precision=precision, max_bond_dim=1).counts()
        assert sum(counts.values()) == 200


# ------------------------------------------------------------ results of random trajectories


def noisy(n):
    c = kv.Circuit(n)
    c.add_noise(NC.bit_flip(0.5), 0)
    return c


def mid_measure(n):
    c = kv.Circuit(n)
    c.h(0)
    c.measure(0, 0)
    c.x(0)
    return c


def with_reset(n):
    c = kv.Circuit(n)
    c.h(0)
    c.reset(0)
    return c


# backend, precision, family shown, circuits whose results are random trajectories
TRAJECTORY_CASES = [
    ("statevector", "f64", "statevector", [noisy, mid_measure, with_reset]),
    ("statevector", "f32", "statevector", [noisy, mid_measure, with_reset]),
    ("density_matrix", "f64", "density_matrix", [mid_measure]),
    ("density_matrix", "f32", "density_matrix", [mid_measure]),
    ("mps", "f64", "mps", [noisy, mid_measure, with_reset]),
    ("mps", "f32", "mps", [noisy, mid_measure, with_reset]),
    ("sparse", "f64", "sparse", [noisy, mid_measure, with_reset]),
    ("wgpu", "f32", "statevector", [noisy, mid_measure, with_reset]),
    ("wgpu_mps", "f32", "mps", [noisy, mid_measure, with_reset]),
]


@pytest.mark.parametrize("backend, precision, family, makers", TRAJECTORY_CASES)
def test_expectation_of_random_trajectories_is_refused(backend, precision, family, makers):
    for make in makers:
        for shots in (0, 7):
            r = kv.run(make(2), shots=shots, seed=5, backend=backend, precision=precision)
            for terms in ([], [([3, 0], 1.0, 0.0)]):
                with pytest.raises(ValueError) as info:
                    r.expectation(terms)
                assert str(info.value) == MIXED.format(family), make.__name__
            # a wrong length is still reported first
            with pytest.raises(ValueError, match="Pauli string 길이 1 가 큐비트 수 2 와 불일치"):
                r.expectation([([3], 1.0, 0.0)])
    # Above 20 qubits an MPS trajectory keeps no state at all.
    if family == "mps":
        with pytest.raises(ValueError) as info:
            kv.run(noisy(21), shots=3, backend=backend, precision=precision).expectation([])
        assert str(info.value) == NO_STATE


def test_wgpu_density_trajectories_run_on_the_cpu_and_are_refused():
    # Two-qubit noise has no GPU kernel; with a mid-circuit measurement the
    # CPU density path runs trajectories.
    c = mid_measure(2)
    c.add_noise_2q(NC2.custom(kraus_arg(np.eye(4))), 0, 1)
    r = kv.run(c, shots=4, seed=2, backend="wgpu_density")
    with pytest.raises(ValueError) as info:
        r.expectation([([3, 0], 1.0, 0.0)])
    assert str(info.value) == MIXED.format("density_matrix")


def embed(n, m, qubits):
    """The 2^n x 2^n operator of m acting on `qubits`."""
    return np.column_stack([apply(e, m, qubits) for e in np.eye(2**n, dtype=complex)])


def density_oracle(n, steps):
    """ρ after gates and Kraus channels, with the NumPy matrices."""
    rho = np.zeros((2**n, 2**n), dtype=complex)
    rho[0, 0] = 1
    for kind, ops, qubits in steps:
        if kind == "gate":
            u = embed(n, ops, qubits)
            rho = u @ rho @ u.conj().T
        else:
            rho = sum(k @ rho @ k.conj().T for k in (embed(n, op, qubits) for op in ops))
    return rho


@pytest.mark.parametrize("backend, precision", [("density_matrix", "f64"), ("density_matrix", "f32"),
                                                ("wgpu_density", "f32")])
def test_exact_density_results_keep_answering(backend, precision):
    # Noise in a static circuit is applied exactly; so are resets in a
    # trajectory run that measures nothing.
    g = 0.3
    damp = [np.array([[1, 0], [0, np.sqrt(1 - g)]]), np.array([[0, np.sqrt(g)], [0, 0]])]
    flip = [np.sqrt(0.8) * I2, np.sqrt(0.2) * X]
    c = kv.Circuit(3)
    c.h(0)
    c.cx(0, 1)
    c.ry(0.9, 2)
    c.add_noise(NC.amplitude_damping(g), 1)
    c.add_noise(NC.bit_flip(0.2), 2)
    c.measure_all()
    steps = [("gate", GATES["h"][2](), [0]), ("gate", GATES["cx"][2](), [0, 1]), ("gate", ry(0.9), [2]),
             ("noise", damp, [1]), ("noise", flip, [2])]
    rho = density_oracle(3, steps)
    terms = [([3, 3, 0], 0.7, 0.1), ([1, 1, 0], -1.2, 0.0), ([0, 3, 1], 0.5, 2.0), ([0, 0, 3], 1.0, 0.0)]
    want = sum(complex(re, im) * np.trace(rho @ pauli_matrix(codes)) for codes, re, im in terms).real
    tol = TOL[precision] * 10
    r = kv.run(c, shots=50, seed=1, backend=backend, precision=precision)
    assert r.expectation(terms) == pytest.approx(want, abs=tol)
    if backend == "density_matrix":
        reset = kv.Circuit(3)
        reset.h(0)
        reset.cx(0, 1)
        reset.reset(0)
        p0 = np.diag([1, 0]).astype(complex)
        lower = np.array([[0, 1], [0, 0]], dtype=complex)
        rho_r = density_oracle(3, [("gate", GATES["h"][2](), [0]), ("gate", GATES["cx"][2](), [0, 1]),
                                   ("noise", [p0, lower], [0])])
        want_r = sum(complex(re, im) * np.trace(rho_r @ pauli_matrix(codes)) for codes, re, im in terms).real
        got = kv.run(reset, shots=20, seed=1, backend=backend, precision=precision).expectation(terms)
        assert got == pytest.approx(want_r, abs=tol)


@pytest.mark.parametrize("backend", ["statevector", "mps", "wgpu", "density_matrix"])
def test_trajectories_without_a_random_choice_keep_answering(backend):
    # A loop of gates runs as trajectories, all of which end in one state.
    body = kv.Circuit(2)
    body.ry(0.4, 0)
    body.cx(0, 1)
    c = kv.Circuit(2)
    c.add_for_loop(3, body)
    psi = zero_state(2)
    for _ in range(3):
        psi = apply(apply(psi, ry(0.4), [0]), GATES["cx"][2](), [0, 1])
    terms = [([3, 3], 1.0, 0.0), ([0, 3], 0.5, 0.0), ([1, 1], 2.0, 0.0)]
    want = sum(re * np.vdot(psi, pauli_matrix(codes) @ psi).real for codes, re, _ in terms)
    r = kv.run(c, shots=5, seed=1, backend=backend)
    assert r.expectation(terms) == pytest.approx(want, abs=1e-5)
