"""run(backend="density_matrix"): final matrices against a NumPy model
(Σ K ρ K† for every channel, U ρ U† for every gate), static counts against
the diagonal, trajectory runs with measurement and reset, the refusal of
arbitrary unitaries, and the result members of the density kinds."""

import math
import os

import numpy as np
import pytest

import kivo_python as kv
from conftest import chi_square, kraus_arg
from statevector_model import GATES, X, Y, Z, I2, apply

NC, NC2 = kv.NoiseChannel, kv.NoiseChannel2
TOL = {"f64": 1e-10, "f32": 2e-5}
UNITARY_REFUSAL = ("arbitrary unitary (qc.unitary) 는 현재 method='statevector' (CPU) 에서만 "
                   "지원됩니다 — density_matrix / mps / wgpu / cuda 백엔드는 미지원")
S1 = "statevector(): density backend 결과입니다. density_matrix() 를 사용하세요"


def full_op(m, targets, n):
    """The 2^n x 2^n operator of a matrix on `targets` (first = low bit)."""
    eye = np.eye(2**n, dtype=complex)
    return np.stack([apply(eye[:, j], m, targets) for j in range(2**n)], axis=1)


def random_kraus(rng, dim, count):
    """Kraus operators cut out of a random isometry (trace preserving)."""
    z = rng.standard_normal((dim * count, dim)) + 1j * rng.standard_normal((dim * count, dim))
    q, _ = np.linalg.qr(z)
    return [q[i * dim:(i + 1) * dim] for i in range(count)]


def builtin_channels(rng):
    """(channel, Kraus operators written from their definitions)."""
    p, g = (float(v) for v in rng.uniform(0.05, 0.95, 2))
    s = math.sqrt
    return [
        (NC.bit_flip(p), [s(1 - p) * I2, s(p) * X]),
        (NC.phase_flip(p), [s(1 - p) * I2, s(p) * Z]),
        (NC.depolarizing(p), [s(1 - 3 * p / 4) * I2, s(p / 4) * X, s(p / 4) * Y, s(p / 4) * Z]),
        (NC.amplitude_damping(g), [np.diag([1, s(1 - g)]), np.array([[0, s(g)], [0, 0]])]),
        (NC.phase_damping(g), [np.diag([1, s(1 - g)]), np.array([[0, 0], [0, s(g)]])]),
        (NC.generalized_amplitude_damping(g, p),
         [s(p) * np.diag([1, s(1 - g)]), s(p) * np.array([[0, s(g)], [0, 0]]),
          s(1 - p) * np.diag([s(1 - g), 1]), s(1 - p) * np.array([[0, 0], [s(g), 0]])]),
    ]


class DensityMirror:
    """A kv.Circuit and its NumPy density matrix built side by side."""

    def __init__(self, n):
        self.n = n
        self.circuit = kv.Circuit(n)
        self.rho = np.zeros((2**n, 2**n), dtype=complex)
        self.rho[0, 0] = 1

    def channel(self, ops, qubits):
        out = np.zeros_like(self.rho)
        for k in ops:
            full = full_op(k, qubits, self.n)
            out += full @ self.rho @ full.conj().T
        self.rho = out

    def gate(self, name, params, qubits):
        getattr(self.circuit, name)(*params, *qubits)
        self.channel([GATES[name][2](*params)], qubits)

    def noise(self, channel, ops, q):
        self.circuit.add_noise(channel, q)
        self.channel(ops, [q])

    def noise2(self, ops, q0, q1):
        self.circuit.add_noise_2q(NC2.custom(kraus_arg(*ops)), q0, q1)
        self.channel(ops, [q0, q1])

    def reset(self, q):
        self.circuit.reset(q)
        self.channel([np.array([[1, 0], [0, 0]]), np.array([[0, 1], [0, 0]])], [q])


def random_noisy(rng, n, n_ops, start=None):
    """Every gate that fits, every built-in channel and random one- and
    two-qubit custom channels (operand order random), shuffled."""
    m = start if start is not None else DensityMirror(n)
    names = [g for g, (arity, _, _) in GATES.items() if arity <= n]
    kinds = names + ["noise"] * 6 + ["custom"] + (["custom2"] * 2 if n >= 2 else [])
    for kind in (list(rng.permutation(kinds)) * n_ops)[:n_ops]:
        if kind == "noise":
            channel, ops = builtin_channels(rng)[int(rng.integers(6))]
            m.noise(channel, ops, int(rng.integers(n)))
        elif kind == "custom":
            ops = random_kraus(rng, 2, int(rng.integers(1, 4)))
            m.noise(NC.custom(kraus_arg(*ops)), ops, int(rng.integers(n)))
        elif kind == "custom2":
            q0, q1 = (int(q) for q in rng.permutation(n)[:2])
            m.noise2(random_kraus(rng, 4, int(rng.integers(1, 4))), q0, q1)
        else:
            arity, n_params, _ = GATES[kind]
            qs = [int(q) for q in rng.permutation(n)[:arity]]
            params = [float(v) for v in rng.uniform(-2 * np.pi, 2 * np.pi, n_params)]
            m.gate(kind, params, qs)
    return m


# ------------------------------------------------------------ final matrices


@pytest.mark.parametrize("precision", ["f64", "f32"])
@pytest.mark.parametrize("n", [1, 2, 3, 5])
def test_noisy_circuits_match_the_kraus_model(n, precision):
    """Static mode: noise is applied exactly, the circuit runs once."""
    rng = np.random.default_rng(40 + n)
    m = random_noisy(rng, n, 80)
    m.circuit.global_phase = 0.7  # leaves a density matrix unchanged
    r = kv.run(m.circuit, shots=0, precision=precision, backend="density_matrix")
    rho = r.density_matrix()
    assert rho.dtype == (np.complex128 if precision == "f64" else np.complex64)
    assert rho.shape == (2**n, 2**n) and rho.flags["C_CONTIGUOUS"]
    np.testing.assert_allclose(rho, m.rho, rtol=0, atol=TOL[precision])
    assert r.counts() == {}


@pytest.mark.parametrize("precision", ["f64", "f32"])
def test_trajectory_kernels_match_the_kraus_model(precision):
    """A reset sends the run through the per-instruction interpreter; with
    no measurement one run is made and its matrix is deterministic."""
    rng = np.random.default_rng(9)
    m = random_noisy(rng, 4, 60)
    m.reset(2)
    random_noisy(rng, 4, 30, start=m)
    for _ in range(2):
        m.gate("cx", [], [2, 0])
        m.noise(*builtin_channels(rng)[2], 1)
        m.reset(3)
    r = kv.run(m.circuit, shots=0, precision=precision, backend="density")
    np.testing.assert_allclose(r.density_matrix(), m.rho, rtol=0, atol=TOL[precision])


# ------------------------------------------------------------ counts


@pytest.mark.parametrize("precision", ["f64", "f32"])
def test_static_noisy_counts_follow_the_diagonal(precision):
    rng = np.random.default_rng(3)
    m = random_noisy(rng, 4, 60)
    m.circuit.measure_all()
    shots = 20000
    r = kv.run(m.circuit, shots=shots, seed=5, precision=precision, backend="density")
    diag = np.clip(np.real(np.diag(m.rho)), 0, None)
    stat, dof = chi_square(r.counts(), diag, shots)
    # 0.9999 quantile of chi-square with dof <= 15 is below 45.
    assert dof <= 15 and stat < 45, (stat, dof)
    np.testing.assert_allclose(r.probabilities(), diag, atol=TOL[precision])
    assert r.probabilities().dtype == np.float64
    # the same seed repeats the counts; trailing Measures give cbit keys
    assert kv.run(m.circuit, shots=shots, seed=5, precision=precision, backend="density").counts() == r.counts()


def test_trailing_measures_use_classical_bit_keys():
    c = kv.Circuit(3)
    c.x(0)
    c.add_noise(NC.bit_flip(0.0), 1)
    c.measure(0, 2)  # qubit 0 into classical bit 2
    c.measure(1, 0)
    c.measure(0, 0)  # a later pair for the same bit wins
    r = kv.run(c, shots=50, seed=1, backend="density")
    assert r.counts() == {"101": 50}


@pytest.mark.parametrize("precision", ["f64", "f32"])
def test_trajectories_with_measurement_and_reset(precision):
    """[h 0, measure 0->0, reset 0, x 1, measure 1->1, measure 0->2]: the
    reset and the noise draw nothing; bit 0 is a fair coin, bits 1 and 2
    are certain; the kept matrix is the last shot's |q1=1, q0=0>."""
    c = kv.Circuit(2)
    c.h(0)
    c.measure(0, 0)
    c.reset(0)
    c.add_noise(NC.depolarizing(0.0), 1)
    c.x(1)
    c.measure(1, 1)
    c.measure(0, 2)
    shots = 4000
    r = kv.run(c, shots=shots, seed=11, precision=precision, backend="density")
    counts = r.counts()
    assert set(counts) == {"010", "011"} and sum(counts.values()) == shots
    assert abs(counts["011"] - shots / 2) < 4 * math.sqrt(shots / 4)
    want = np.zeros((4, 4))
    want[2, 2] = 1
    np.testing.assert_allclose(r.density_matrix(), want, atol=TOL[precision])
    # one run without counting for 0 shots
    r0 = kv.run(c, shots=0, seed=11, precision=precision, backend="density")
    assert r0.counts() == {}
    np.testing.assert_allclose(r0.density_matrix(), want, atol=TOL[precision])


def test_measurement_collapses_the_mixed_state():
    """A measured Bell pair followed by a gate: each shot's classical bits
    agree, and the kept matrix is one of the two collapsed branches."""
    c = kv.Circuit(2)
    c.h(0)
    c.cx(0, 1)
    c.measure(0, 0)
    c.measure(1, 1)
    c.x(0)
    r = kv.run(c, shots=400, seed=2, backend="density")
    assert set(r.counts()) == {"00", "11"}
    rho = r.density_matrix()
    assert np.isclose(abs(rho[1, 1]) + abs(rho[2, 2]), 1)
    assert np.count_nonzero(np.abs(rho) > 1e-12) == 1


# ------------------------------------------------------------ refusals and members


@pytest.mark.parametrize("shots", [0, 10])
def test_arbitrary_unitaries_are_refused(shots):
    static = kv.Circuit(2)
    static.h(0)
    static.apply_unitary(np.eye(4, dtype=complex), [0, 1])
    dynamic = kv.Circuit(2)
    dynamic.measure(0, 0)
    dynamic.reset(1)
    dynamic.apply_unitary(np.eye(2, dtype=complex), [1])
    for c in (static, dynamic):
        with pytest.raises(ValueError) as info:
            kv.run(c, shots=shots, backend="density")
        assert str(info.value) == UNITARY_REFUSAL
    # inside a body that never runs it does no harm
    body = kv.Circuit(1)
    body.apply_unitary(np.eye(2, dtype=complex), [0])
    c = kv.Circuit(1)
    c.measure(0, 0)
    c.add_if_else([0], 1, body)
    assert kv.run(c, shots=3, seed=1, backend="density").counts() == {"0": 3}


@pytest.mark.parametrize("precision", ["f64", "f32"])
def test_result_members(precision):
    m = random_noisy(np.random.default_rng(2), 3, 40)
    r = kv.run(m.circuit, shots=0, precision=precision, backend="density")
    assert (r.backend, r.precision) == ("density_matrix", precision)
    for name in ("sparse_nnz", "sparse_peak_nnz", "mps_max_bond_dim", "mps_final_norm_sq"):
        assert getattr(r, name) is None
    with pytest.raises(ValueError) as info:
        r.statevector()
    assert str(info.value) == S1
    a, b = r.density_matrix(), r.density_matrix()
    a[0, 0] = 99
    assert b[0, 0] != 99 and r.density_matrix()[0, 0] == b[0, 0]
    # expectation: Tr(ρ H) for a Pauli sum
    terms = [([3, 0, 1], 0.5, 0.0), ([2, 2, 0], -1.25, 0.0), ([0, 0, 0], 0.3, 0.0)]
    paulis = [I2, X, Y, Z]
    want = 0.0
    for codes, re, _ in terms:
        op = np.array([[1]], dtype=complex)
        for code in codes:
            op = np.kron(paulis[code], op)
        want += re * np.trace(m.rho @ op).real
    assert r.expectation(terms) == pytest.approx(want, abs=TOL[precision] * 10)
    with pytest.raises(ValueError, match="Pauli string 길이 2 가 큐비트 수 3 와 불일치"):
        r.expectation([([3, 0], 1.0, 0.0)])


def test_zero_trace_is_not_sampled():
    """A zero matrix (a NaN angle makes one) gives no made-up counts."""
    c = kv.Circuit(1)
    c.rx(float("nan"), 0)
    c.measure_all()
    with pytest.raises(ValueError, match="측정 불가"):
        kv.run(c, shots=5, backend="density")


def test_matrices_the_machine_cannot_hold_are_refused():
    phys = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    with pytest.raises(ValueError) as info:
        kv.run(kv.Circuit(32), backend="density")
    assert str(info.value) == "run: n_qubits 32 는 density_matrix 로 표현할 수 없습니다 (최대 31)"
    # a trajectory run keeps two matrices
    c = kv.Circuit(20)
    c.reset(0)
    with pytest.raises(ValueError) as info:
        kv.run(c, shots=1, backend="density", precision="f32")
    assert str(info.value) == (f"run: n_qubits 20 의 density_matrix 에 {2 * 4**20 * 8} bytes 가 필요하지만 "
                               f"이 머신의 물리 메모리는 {phys} bytes 입니다")
