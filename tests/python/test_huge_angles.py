"""Huge finite angles. sin and cos of any finite double are well defined,
so a gate whose angles lie near the largest double has a finite matrix; sums
of such angles overflow or lose whole turns, and no result may depend on
them.

The oracle is NumPy with every matrix built angle by angle: the exponential
of each angle on its own (e^(iφ)·e^(iλ), never e^(i(φ+λ))), halves of
angles (exact), cosines and sines of half angles.

- Builders: the state of every gate kind with huge angles, on every CPU
  engine and in both precisions, the tensor-network engine and the GPU
  engines.
- OpenQASM: to_qasm then from_qasm reads back the same state, 2.0 and 3.0,
  also for a conditional gate the library reads as several instructions.
- Transpiler: transpile_cx_basis, transpile_ibm_basis and transpile (merged
  rotations whose sums overflow, angles a remainder by the rounded 4π would
  take for 0) keep the state, global phase included.
- Global phases: huge gphase statements and phases added to a huge phase.
- Clifford+T and CAMPS: large angles judged by their true remainder.
"""

import math
import sys

import numpy as np
import pytest

import kivo_python as kv

MAX = sys.float_info.max
PI = math.pi
Q = PI / 2

I2 = np.eye(2, dtype=complex)
X = np.array([[0, 1], [1, 0]], dtype=complex)
Y = np.array([[0, -1j], [1j, 0]])
Z = np.diag([1.0, -1.0]).astype(complex)
H = np.array([[1, 1], [1, -1]], dtype=complex) / math.sqrt(2)


def e(x):
    """e^(ix) of one angle."""
    return np.exp(1j * x)


def u3(t, p, lam):
    c, s = np.cos(t / 2), np.sin(t / 2)
    return np.array([[c, -s * e(lam)], [s * e(p), c * e(p) * e(lam)]])


def rot(pauli, t):
    """exp(-i t/2 P) for a Pauli product P."""
    return np.cos(t / 2) * np.eye(len(pauli)) - 1j * np.sin(t / 2) * pauli


def controlled(u):
    m = np.eye(4, dtype=complex)
    m[np.ix_([1, 3], [1, 3])] = u
    return m


def xx_yy(t, inner):
    """The rotation by t mixing 01 and 10 (inner) or 00 and 11."""
    c, s = np.cos(t / 2), np.sin(t / 2)
    m = np.eye(4, dtype=complex)
    a, b = (1, 2) if inner else (0, 3)
    m[a, a] = m[b, b] = c
    m[a, b] = m[b, a] = -1j * s
    return m


# name: matrix of the parameters (first operand = bit 0 of a two-qubit matrix)
MATRICES = {
    "rx": lambda t: rot(X, t),
    "ry": lambda t: rot(Y, t),
    "rz": lambda t: np.diag([e(-t / 2), e(t / 2)]),
    "p": lambda lam: np.diag([1, e(lam)]),
    "u2": lambda p, lam: u3(Q, p, lam),
    "u": u3,
    "crx": lambda t: controlled(rot(X, t)),
    "cry": lambda t: controlled(rot(Y, t)),
    "crz": lambda t: controlled(np.diag([e(-t / 2), e(t / 2)])),
    "cp": lambda lam: controlled(np.diag([1, e(lam)])),
    "cu3": lambda t, p, lam: controlled(u3(t, p, lam)),
    "cu": lambda t, p, lam, g: controlled(e(g) * u3(t, p, lam)),
    "rxx": lambda t: rot(np.kron(X, X), t),
    "ryy": lambda t: rot(np.kron(Y, Y), t),
    "rzz": lambda t: np.diag([e(-t / 2), e(t / 2), e(t / 2), e(-t / 2)]),
    "rzx": lambda t: rot(np.kron(X, Z), t),
    "xx_plus_yy": lambda t: xx_yy(t, True),
    "xx_minus_yy": lambda t: xx_yy(t, False),
}

HUGE = [
    ("cu3", (0.5, 1.797e308, -1.797e308)), ("cu3", (1.0, 1e308, 1e308)),
    ("cu3", (2.0, -1e308, -1e308)), ("cu3", (0.7, 1e300, 3.3e299)), ("cu3", (1e308, 0.25, MAX)),
    ("cu", (0.5, 1.797e308, -1.797e308, 1e308)), ("cu", (1.0, 1e308, 1e308, -MAX)),
    ("cu", (0.3, MAX, 2.5, 1e300)),
    ("u", (0.5, 1.797e308, -1.797e308)), ("u", (1.0, 1e308, 1e308)), ("u", (MAX, -MAX, 0.3)),
    ("u", (0.9, 1e16, 1.0)), ("u2", (1e308, 1e308)), ("u2", (MAX, 2.5)), ("u2", (-1e300, -MAX)),
    ("p", (MAX,)), ("rz", (-1.797e308,)), ("rx", (1e308,)), ("ry", (MAX,)),
    ("cp", (MAX,)), ("cp", (-1.797e308,)), ("crz", (1.797e308,)), ("crx", (1e308,)),
    ("cry", (-1e308,)), ("rzz", (1.797e308,)), ("rxx", (1e308,)), ("ryy", (MAX,)),
    ("rzx", (-1e308,)), ("xx_plus_yy", (1.797e308,)), ("xx_minus_yy", (1e308,)),
]


def apply(psi, m, qubits):
    """m on `qubits` (qubits[0] = least significant bit of m)."""
    n, k = psi.size.bit_length() - 1, len(qubits)
    t = psi.reshape([2] * n)  # axis n-1-q holds qubit q
    axes = [n - 1 - q for q in reversed(qubits)]
    out = np.tensordot(m.reshape([2] * (2 * k)), t, axes=(list(range(k, 2 * k)), axes))
    return np.moveaxis(out, list(range(k)), axes).reshape(-1)


def prepared():
    """A 3-qubit circuit and its state on which every gate acts visibly."""
    c = kv.Circuit(3)
    psi = np.zeros(8, dtype=complex)
    psi[0] = 1
    for q, a in enumerate((0.3, 1.1, -0.7)):
        c.h(q)
        c.rz(a, q)
        psi = apply(psi, MATRICES["rz"](a) @ H, [q])
    return c, psi


def with_gate(name, params, qubits):
    c, psi = prepared()
    getattr(c, name)(*params, *qubits)
    return c, apply(psi, MATRICES[name](*params), qubits)


def operands(name, flip=False):
    """The gate's qubits, in one of two orders."""
    if name in ("u", "u2", "p", "rx", "ry", "rz"):
        return [1] if flip else [2]
    return [2, 1] if flip else [0, 2]


def close(got, want, tol):
    got = np.asarray(got)
    assert np.all(np.isfinite(got))
    assert np.max(np.abs(got - want)) < tol, np.max(np.abs(got - want))


@pytest.mark.parametrize("name,params", HUGE)
def test_builders_give_the_exact_state_on_every_engine(name, params):
    for flip in (False, True):
        c, want = with_gate(name, params, operands(name, flip))
        close(kv.run(c, shots=0).statevector(), want, 1e-12)
        close(kv.run(c, shots=0, precision="f32").statevector(), want, 1e-5)
        close(kv.run(c, shots=0, backend="mps").statevector(), want, 1e-12)
        close(kv.run(c, shots=0, backend="sparse").statevector(), want, 1e-12)
        close(kv.run(c, shots=0, backend="density").density_matrix(), np.outer(want, want.conj()), 1e-12)
        close(kv.tensornet_run(c).statevector(), want, 1e-12)


def test_every_huge_gate_in_one_circuit_on_the_gpu_engines():
    """The GPU engines compute in single precision from the same matrices."""
    c, psi = prepared()
    for i, (name, params) in enumerate(HUGE):
        qubits = operands(name, flip=i % 2 == 1)
        getattr(c, name)(*params, *qubits)
        psi = apply(psi, MATRICES[name](*params), qubits)
    close(kv.run(c, shots=0, backend="wgpu").statevector(), psi, 1e-4)
    close(kv.run(c, shots=0, backend="wgpu_density").density_matrix(), np.outer(psi, psi.conj()), 1e-4)
    close(kv.run(c, shots=0, backend="wgpu_mps").statevector(), psi, 1e-4)


@pytest.mark.parametrize("version", ["2.0", "3.0"])
def test_texts_read_back_to_the_exact_state(version):
    for name, params in HUGE:
        c, want = with_gate(name, params, operands(name))
        text = c.to_qasm(version)
        back = kv.Circuit.from_qasm(text)
        close(kv.run(back, shots=0).statevector(), want, 1e-12)


@pytest.mark.parametrize("version", ["2.0", "3.0"])
def test_conditional_gates_read_back_to_the_exact_state(version):
    """Under a condition, cu3, cu, cp and the like are written as the
    library's instructions, each conditioned: the condition holds here
    (qubit 3 is measured as 1 into bit 0)."""
    for name, params in HUGE:
        if len(operands(name)) != 2:
            continue
        _, want = with_gate(name, params, operands(name))
        c4 = kv.Circuit(4)
        c4.x(3)
        c4.measure(3, 0)
        for q, a in enumerate((0.3, 1.1, -0.7)):
            c4.h(q)
            c4.rz(a, q)
        getattr(c4, name)(*params, *operands(name))
        c4.c_if_last([0], 1)
        back = kv.Circuit.from_qasm(c4.to_qasm(version))
        close(kv.run(back, shots=1, seed=1).statevector()[8:], want, 1e-12)


# Rebasable kinds (cu3, cu, xx_plus_yy and xx_minus_yy have no CX form).
REBASED = [(n, p) for n, p in HUGE if n not in ("cu3", "cu", "xx_plus_yy", "xx_minus_yy")]


@pytest.mark.parametrize("phase", [0.0, 1.797e308])
def test_rebased_circuits_keep_the_exact_state(phase):
    for name, params in REBASED:
        c, want = with_gate(name, params, operands(name, flip=True))
        c.global_phase = phase
        want = want * e(phase)
        for rebased in (c.transpile_cx_basis(), c.transpile_ibm_basis()):
            assert math.isfinite(rebased.global_phase)
            close(kv.run(rebased, shots=0).statevector(), want, 1e-12)


TURNS = 12.566370614359172 * 2.0**100  # a whole number of rounded 4π, no multiple of 4π


@pytest.mark.parametrize("rotations", [
    [("rz", 1e308), ("rz", 1e308)],
    [("rx", MAX), ("rx", MAX)],
    [("ry", -1.797e308), ("ry", -1.797e308), ("ry", -1.797e308)],
    [("rz", 1e300), ("rz", 3.3)],
    [("rx", 1e20), ("rx", 1e20), ("rx", 2.5e19)],
    [("rz", TURNS)],
    [("rx", TURNS / 2)],
    [("ry", TURNS), ("ry", TURNS / 2)],
])
def test_peephole_merges_keep_the_exact_state(rotations):
    c, psi = prepared()
    c.global_phase = 1e308
    psi = psi * e(1e308)
    for name, angle in rotations:
        getattr(c, name)(angle, 1)
        psi = apply(psi, MATRICES[name](angle), [1])
    c.transpile()
    assert math.isfinite(c.global_phase)
    close(kv.run(c, shots=0).statevector(), psi, 1e-12)


def test_huge_phases_add_modulo_two_pi():
    text = ('OPENQASM 3.0;\ninclude "stdgates.inc";\nqubit[1] q;\n'
            "gphase(1.797e308);\ngphase(1.797e308);\nsx q[0];\nsxdg q[0];\nsx q[0];\n")
    c = kv.Circuit.from_qasm(text)
    assert math.isfinite(c.global_phase)
    sx = e(PI / 4) * rot(X, Q)
    want = e(1.797e308) * e(1.797e308) * (sx @ sx.conj().T @ sx)[:, 0]
    close(kv.run(c, shots=0).statevector(), want, 1e-12)
    # A small phase added to a huge one is kept: the rz/sx/x form of h adds π/2.
    h = kv.Circuit(1)
    h.global_phase = 1e308
    h.h(0)
    close(kv.run(h.transpile_ibm_basis(), shots=0).statevector(), e(1e308) * H[:, 0], 1e-12)


def test_clifford_t_amplitudes_with_huge_phases_and_angles():
    """Rz of a large angle on the π/2 grid is Clifford with the phase
    e^(-iθ/2); the phases add without overflow."""
    theta = (2**20 + 1) * Q  # one quarter turn modulo 2π, within 1e-9
    c = kv.Circuit(2)
    c.global_phase = 1.797e308
    c.h(0)
    c.rz(theta, 0)
    c.rx(-(2**22 + 2) * Q, 1)
    c.t(1)
    c.cx(0, 1)
    psi = np.zeros(4, dtype=complex)
    psi[0] = 1
    for m, qs in ((H, [0]), (MATRICES["rz"](theta), [0]), (MATRICES["rx"](-(2**22 + 2) * Q), [1]),
                  (MATRICES["p"](PI / 4), [1]), (controlled(X), [0, 1])):
        psi = apply(psi, m, qs)
    psi = psi * e(1.797e308)
    for i in range(4):
        got = complex(*kv.clifford_t_amplitude(c, [(i >> q) & 1 for q in range(2)]))
        assert abs(got - psi[i]) < 1e-8, (i, got, psi[i])
    # Off the grid although every double beyond 2^53 is a whole number.
    for gate, theta, message in (("rz", 1e300, "π/2 배수만 지원"), ("rx", -MAX, "π/2 배수만 지원"),
                                 ("p", 2.0**60, "π/4 배수만 지원")):
        off = kv.Circuit(1)
        getattr(off, gate)(theta, 0)
        assert abs(np.angle(e(theta)) / (PI / 4) - round(np.angle(e(theta)) / (PI / 4))) > 1e-6
        with pytest.raises(ValueError, match=message):
            kv.clifford_t_amplitude(off, [0])
    # p by a large angle on the π/4 grid is t.
    p = kv.Circuit(1)
    p.h(0)
    p.p((2**20 + 1) * (PI / 4), 0)
    got = [complex(*kv.clifford_t_amplitude(p, [b])) for b in (0, 1)]
    close(got, MATRICES["p"]((2**20 + 1) * (PI / 4)) @ H[:, 0], 1e-8)


def test_camps_wraps_large_angles_by_their_true_remainder():
    c, psi = prepared()
    for name, params, qubits in [("rx", (1e308,), [0]), ("rz", (TURNS,), [1]), ("rzz", (MAX,), [0, 2]),
                                 ("u", (1.0, 1e308, 1e308), [2]), ("ry", (-1.797e308,), [1])]:
        getattr(c, name)(*params, *qubits)
        psi = apply(psi, MATRICES[name](*params), qubits)
    paulis = {1: X, 2: Y, 3: Z}
    for codes in ([3, 0, 0], [0, 1, 0], [0, 0, 2], [1, 3, 1]):
        op = np.eye(1)
        for code in reversed(codes):  # qubit 0 is the least significant bit
            op = np.kron(op, paulis.get(code, I2))
        want = np.vdot(psi, op @ psi).real
        value, _ = kv.camps_expectation(c, [(codes, 1.0, 0.0)], max_bond_dim=64)
        assert value == pytest.approx(want, abs=1e-9)
