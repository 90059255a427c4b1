"""Circuit.transpile (peephole optimiser) and the CX-basis and rz/sx/x-basis
rebasings: unitaries against the NumPy model, global phase included."""

import math

import numpy as np
import pytest

import kivo_python as kv
from conftest import circuit_state, last_instruction_text
from statevector_model import GATES, H, X, Mirror, apply, random_unitary, ry

REFUSED = {"cu3": "CU3", "cu": "CU", "ecr": "Ecr", "xx_plus_yy": "XxPlusYy",
           "xx_minus_yy": "XxMinusYy"}
TAIL = (" 는 CX-basis 직접 분해가 미구현입니다. Python `circuit.unitary(gate.to_matrix(), "
        "qubits, decompose=\"cx\")` (KAK 합성) 을 사용하세요.")
ZSX = {"rz", "sx", "x", "cx"}
PI = math.pi


def circuit_unitary(c, matrices=()):
    """e^{i global_phase} times the product of the exported operations, each
    gate from the model's textbook matrices; the "unitary" entries take the
    given matrices in order."""
    n = c.num_qubits()
    u = np.eye(2**n, dtype=complex) * np.exp(1j * c.global_phase)
    pending = list(matrices)
    for name, qubits, params in c.instructions():
        m = pending.pop(0) if name == "unitary" else GATES[name][2](*params)
        # Row-major, the row index is the high half: qubit q is bit q + n.
        u = apply(u.reshape(-1), m, [q + n for q in qubits]).reshape(2**n, 2**n)
    assert not pending
    return u


def rebasable_mirror(rng, n, n_ops):
    """A random circuit with its model state: every gate kind with a CX-basis
    form, arbitrary unitaries on one to three qubits (their matrices are
    returned in order), a decomposed 2x2 unitary and a global phase."""
    m = Mirror(n)
    mats = []
    names = [g for g, (arity, _, _) in GATES.items() if g not in REFUSED and arity <= n]
    order = []
    while len(order) < n_ops:
        order += list(rng.permutation(names)) + ["apply_unitary"]
    for name in order[:n_ops]:
        if name == "apply_unitary":
            k = int(rng.integers(1, min(n, 3) + 1))
            u = random_unitary(rng, 2**k)
            mats.append(u)
            m.apply_unitary(u, [int(q) for q in rng.permutation(n)[:k]])
            continue
        arity, n_params, _ = GATES[name]
        params = [float(v) for v in rng.uniform(-2 * np.pi, 2 * np.pi, n_params)]
        m.gate(name, params, [int(q) for q in rng.permutation(n)[:arity]])
    m.unitary(random_unitary(rng, 2), n - 1)
    m.add_phase(float(rng.uniform(-3, 3)))
    return m, mats


def wide(mats):
    """The unitaries the rz/sx/x rebasing keeps as they are."""
    return [u for u in mats if u.shape[0] > 2]


# ------------------------------------------------------------ every gate kind


@pytest.mark.parametrize("name", list(GATES))
def test_every_gate_kind(name, refused):
    rng = np.random.default_rng(sum(map(ord, name)))
    arity, n_params, _ = GATES[name]
    c = kv.Circuit(3)
    params = [float(v) for v in rng.uniform(-2 * np.pi, 2 * np.pi, n_params)]
    getattr(c, name)(*params, *[int(q) for q in rng.permutation(3)[:arity]])
    c.global_phase = 0.375
    if name in REFUSED:
        shown = REFUSED[name] + ("(" + ", ".join(map(repr, params)) + ")" if params else "")
        for method in (c.transpile_cx_basis, c.transpile_ibm_basis):
            refused(c, ValueError, "CX-basis transpile 실패: " + shown + TAIL, method)
        return
    want = circuit_unitary(c)
    before = circuit_state(c)
    cx, ibm = c.transpile_cx_basis(), c.transpile_ibm_basis()
    assert circuit_state(c) == before
    for out in (cx, ibm):
        assert type(out) is kv.Circuit and out.num_qubits() == 3
        np.testing.assert_allclose(circuit_unitary(out), want, rtol=0, atol=1e-12)
    assert cx.is_cx_basis() and ibm.is_zsx_basis()
    assert cx.global_phase == c.global_phase
    assert {op[0] for op in ibm.instructions()} <= ZSX
    if arity == 1:
        assert cx.instructions() == c.instructions()


def test_only_the_first_refused_gate_is_named():
    c = kv.Circuit(2)
    c.h(0)
    c.cu3(0.1, 0.2, 0.3, 0, 1)
    c.ecr(0, 1)
    with pytest.raises(ValueError) as info:
        c.transpile_ibm_basis()
    assert str(info.value) == "CX-basis transpile 실패: CU3(0.1, 0.2, 0.3)" + TAIL


@pytest.mark.parametrize("name, want, alpha", [
    ("x", [("sx", []), ("rz", [PI]), ("sx", []), ("x", []), ("rz", [-PI])], PI / 2),
    ("h", [("rz", [PI]), ("sx", []), ("rz", [PI / 2]), ("sx", []), ("x", [])], PI / 2),
    ("z", [("rz", [PI])], PI / 2),
    ("s", [("rz", [PI / 2])], PI / 4),
    ("t", [("rz", [PI / 4])], PI / 8),
    ("y", [("sx", []), ("rz", [PI]), ("sx", []), ("x", [])], PI / 2),
    ("id", [], 0.0),
    ("sx", [("rz", [PI / 2]), ("sx", []), ("rz", [PI / 2]), ("sx", []), ("x", []),
            ("rz", [-PI / 2])], PI / 4),
])
def test_ibm_sequences_and_phases(name, want, alpha):
    c = kv.Circuit(2)
    getattr(c, name)(1)
    c.global_phase = -1.0
    out = c.transpile_ibm_basis()
    got = out.instructions()
    assert [(op[0], op[1]) for op in got] == [(w[0], [1]) for w in want]
    for (_, _, params), (_, angles) in zip(got, want):
        np.testing.assert_allclose(params, angles, rtol=0, atol=1e-15)
    assert out.global_phase == pytest.approx(-1.0 + alpha, abs=1e-15)


def test_other_instructions_and_classical_bits_survive():
    c = kv.Circuit(2)
    c.h(0)
    c.measure(0, 3)
    c.add_noise(kv.NoiseChannel.bit_flip(0.1), 1)
    c.reset(1)
    body = kv.Circuit(2)
    body.swap(0, 1)
    body.cu3(0.1, 0.2, 0.3, 1, 0)  # bodies are copied, never rewritten
    c.add_if_else([0], 1, body, None)
    c.x(1)
    c.c_if_last([3], 1)
    c.measure_all()
    nested = c.instructions_nested()
    for out in (c.transpile_cx_basis(), c.transpile_ibm_basis()):
        got = out.instructions_nested()
        assert got[len(got) - len(nested) + 1:] == nested[1:]  # all but the h
        r = kv.run(out, shots=5, seed=3)
        assert all(len(key) == 4 for key in r.counts())  # 4 classical bits


# ------------------------------------------------------------ random circuits


@pytest.mark.parametrize("seed", range(3))
def test_random_circuits_keep_their_unitary(seed):
    m, mats = rebasable_mirror(np.random.default_rng(seed), 4, 90)
    c = m.circuit
    want = circuit_unitary(c, mats)
    np.testing.assert_allclose(want[:, 0], m.state, rtol=0, atol=1e-12)
    before = circuit_state(c)
    cx, ibm = c.transpile_cx_basis(), c.transpile_ibm_basis()
    assert circuit_state(c) == before
    np.testing.assert_allclose(circuit_unitary(cx, mats), want, rtol=0, atol=1e-11)
    np.testing.assert_allclose(circuit_unitary(ibm, wide(mats)), want, rtol=0, atol=1e-11)
    assert cx.is_cx_basis() and ibm.is_zsx_basis()
    assert {op[0] for op in ibm.instructions()} <= ZSX | {"unitary"}

    # The peephole optimiser keeps the unitary too, on the source and on the
    # rz/sx/x form, where adjacent rotations give it work.
    for circuit, used in ((c, mats), (ibm, wide(mats))):
        n_before = len(circuit.instructions())
        assert 1 <= circuit.transpile() <= 16
        assert len(circuit.instructions()) < n_before
        np.testing.assert_allclose(circuit_unitary(circuit, used), want, rtol=0, atol=1e-11)


@pytest.mark.parametrize("n", [3, 6])
def test_rebased_circuits_run_to_the_same_state(n):
    m, _ = rebasable_mirror(np.random.default_rng(40 + n), n, 150)
    for out in (m.circuit.transpile_cx_basis(), m.circuit.transpile_ibm_basis()):
        sv = kv.run(out, shots=0).statevector()
        np.testing.assert_allclose(sv, m.state, rtol=0, atol=1e-10)
        out.transpile()
        sv = kv.run(out, shots=0).statevector()
        np.testing.assert_allclose(sv, m.state, rtol=0, atol=1e-10)


# ------------------------------------- nearly diagonal and anti-diagonal gates

# Rotation angles on both sides of every magnitude where the one-qubit
# decomposition could branch or leave a rotation out, and the same offsets
# around pi, -pi and 2pi (nearly anti-diagonal and nearly -1 matrices).
SMALL = [1e-300, 1e-17, 5e-16, 1e-15, 3e-15, 1e-14, 5e-13, 1e-12 * (1 - 1e-6), 1e-12,
         1e-12 * (1 + 1e-6), 2e-12, 4e-12, 1e-11, 1e-8]
NEAR_BOUNDARY = [base + sign * d for base in (0.0, PI, -PI, 2 * PI) for d in SMALL
                 for sign in (1, -1)]
# Rounding of a decomposed matrix: its angles are sums of arguments up to 3π.
ROUNDING = 4e-15
# A rebased gate also leaves out rotations by at most 1e-12, each changing
# an entry by at most half its angle. A two-qubit rotation becomes up to
# five one-qubit gates.
LEFT_OUT = 1e-12


def phased_ry(rng, t):
    """e^{ig} diag(e^{ia}, e^{ib}) Ry(t) diag(e^{ic}, e^{id}), random phases."""
    g, a, b, c, d = rng.uniform(-PI, PI, 5)
    return np.exp(1j * g) * np.diag(np.exp([1j * a, 1j * b])) @ ry(t) @ np.diag(
        np.exp([1j * c, 1j * d]))


@pytest.mark.parametrize("i, t", list(enumerate(NEAR_BOUNDARY)))
def test_gates_near_the_branch_boundaries_keep_their_unitary(i, t):
    rng = np.random.default_rng(1000 + i)
    steps = [("rx", [t], [1]), ("ry", [t], [0]), ("rz", [t], [1]), ("p", [t], [0]),
             ("u", [t, *rng.uniform(-PI, PI, 2)], [1]),
             ("u", [t, 0.0, 0.0], [0])]
    # Controlled and two-qubit rotations reach the one-qubit decomposition
    # through the halves of their CX-basis forms.
    steps += [(name, [2 * t], [0, 1]) for name in ("crx", "cry", "crz", "cp", "rxx", "ryy",
                                                   "rzx", "rzz")]
    for name, params, qubits in steps:
        c = kv.Circuit(2)
        getattr(c, name)(*[float(v) for v in params], *qubits)
        c.global_phase = -0.7
        ibm = c.transpile_ibm_basis()
        assert ibm.is_zsx_basis()
        np.testing.assert_allclose(circuit_unitary(ibm), circuit_unitary(c), rtol=0,
                                   atol=LEFT_OUT * (1 if len(qubits) == 1 else 3),
                                   err_msg=f"{name}{params}")

    # Matrices with every phase, as a decomposed unitary, as a rebased
    # one-qubit ApplyUnitary, and anti-diagonal (times X).
    for m in (phased_ry(rng, t), phased_ry(rng, t) @ X):
        c = kv.Circuit(1)
        c.unitary(m, 0)
        np.testing.assert_allclose(circuit_unitary(c), m, rtol=0, atol=ROUNDING)
        c = kv.Circuit(1)
        c.apply_unitary(m, [0])
        np.testing.assert_allclose(circuit_unitary(c.transpile_ibm_basis()), m, rtol=0,
                                   atol=LEFT_OUT)


@pytest.mark.parametrize("t", [2e-12, -2e-12, 1e-12 * (1 + 1e-6), 1e-12 * (1 - 1e-6), 5e-13])
def test_conjugated_small_rotation_runs_as_the_source(t):
    """H·rx(t)·H keeps |0> up to an amplitude sin(t/2) on |1>: the rebased
    circuit must run to the same state and measure 0."""
    c = kv.Circuit(1)
    c.h(0)
    c.rx(t, 0)
    c.h(0)
    rx_t = np.cos(t / 2) * np.eye(2) - 1j * np.sin(t / 2) * X
    want = (H @ rx_t @ H)[:, 0]
    for out in (c.transpile_cx_basis(), c.transpile_ibm_basis()):
        r = kv.run(out, shots=0)
        # A rotation by at most 1e-12 is left out of the rz/sx/x form.
        tol = 2e-15 if out.is_cx_basis() and not out.is_zsx_basis() or abs(t) > 1e-12 else abs(t)
        np.testing.assert_allclose(r.statevector(), want, rtol=0, atol=tol)
        assert r.probabilities()[1] < 1e-20
        out.measure_all()
        assert kv.run(out, shots=200, seed=5).counts() == {"0": 200}


# ------------------------------------------- matrices that are not unitary

NOT_UNITARY_TAIL = " 의 행렬은 유니터리가 아니어서 rz/sx/x 로 분해할 수 없습니다: "


@pytest.mark.parametrize("m", [
    np.diag([1, 0.5]).astype(complex),
    np.zeros((2, 2), complex),
    np.array([[1, 1], [0, 1]], complex),
    2 * np.eye(2, dtype=complex),
    np.diag([np.exp(0.7j) * (1 + 1e-9), 1]),  # just beyond the tolerance 1e-10
    np.array([[1, 0], [np.nan, 1]], complex),
    np.array([[np.inf, 0], [0, 1]], complex),
], ids=["diag-half", "zero", "shear", "twice-identity", "beyond-tolerance", "nan", "inf"])
def test_ibm_basis_refuses_a_one_qubit_matrix_that_is_not_unitary(m, refused):
    # The texts the refusal is made of, read from the circuit itself: the
    # instruction's text form and the unitarity report of Circuit.unitary.
    probe = kv.Circuit(2)
    probe.apply_unitary(m, [1])
    shown = last_instruction_text(probe)
    with pytest.raises(ValueError) as info:
        kv.Circuit(1).unitary(m, 0)
    report = str(info.value)
    assert report.startswith("unitary: matrix is not unitary: ")
    report = report[len("unitary: "):]

    c = kv.Circuit(2)
    c.h(0)
    c.cx(0, 1)
    c.apply_unitary(m, [1])
    c.measure(1, 0)
    c.cu3(0.1, 0.2, 0.3, 0, 1)  # a later refused gate is not reached
    want = f"CX-basis transpile 실패: instructions[2] {shown}{NOT_UNITARY_TAIL}{report}"
    refused(c, ValueError, want, c.transpile_ibm_basis)

    # The CX basis copies the matrix, so it refuses only the gate.
    refused(c, ValueError, ("prefix", "CX-basis transpile 실패: CU3(0.1, 0.2, 0.3) 는 "),
            c.transpile_cx_basis)

    # An earlier refused gate is the one named.
    c = kv.Circuit(2)
    c.ecr(0, 1)
    c.apply_unitary(m, [0])
    refused(c, ValueError, ("prefix", "CX-basis transpile 실패: Ecr 는 "), c.transpile_ibm_basis)


def test_ibm_basis_accepts_nearly_unitary_and_copies_wider_matrices():
    rng = np.random.default_rng(8)
    u = random_unitary(rng, 2) * (1 + 2e-11)  # M·M† off by 4e-11, inside 1e-10
    wide_m = np.diag([1, 0.5, 0, 1]).astype(complex)  # copied, never decomposed
    c = kv.Circuit(2)
    c.apply_unitary(u, [0])
    c.apply_unitary(wide_m, [1, 0])
    out = c.transpile_ibm_basis()
    assert [op[0] for op in out.instructions()][-1] == "unitary"
    assert last_instruction_text(out) == last_instruction_text(c)
    np.testing.assert_allclose(circuit_unitary(out, [wide_m]), circuit_unitary(c, [u, wide_m]),
                               rtol=0, atol=1e-10)


# ------------------------------------------------------------ transpile()


def gates(c):
    return [(name, qs, params) for name, qs, params in c.instructions()]


@pytest.mark.parametrize("steps, kwargs, passes, left, phase", [
    ([("h", 0), ("h", 0)], {}, 2, [], 0.0),
    ([("x", 0), ("h", 0), ("h", 0), ("x", 0)], {"max_iters": 1}, 1, [], 0.0),
    ([("s", 0)] * 4, {}, 3, [], 0.0),
    ([("t", 0)] * 4, {}, 3, [("z", [0], [])], 0.0),
    ([("h", 0), ("z", 0), ("h", 0), ("h", 0)], {}, 2, [("x", [0], []), ("h", [0], [])], 0.0),
    ([("rz", 1.0, 0), ("rz", 2.0, 0), ("rz", 3.0, 0)], {}, 2, [("rz", [0], [6.0])], 0.0),
    ([("rx", PI, 1), ("rx", PI, 1)], {}, 2, [], PI),
    ([("rz", -2 * PI, 0)], {}, 2, [], PI),
    ([("h", 0), ("x", 1), ("h", 0)], {}, 1, [("h", [0], []), ("x", [1], []), ("h", [0], [])], 0.0),
    ([("id", 0)], {}, 2, [], 0.0),
    ([], {}, 1, [], 0.0),
    ([("h", 0), ("h", 0)], {"max_iters": 0}, 0, [("h", [0], []), ("h", [0], [])], 0.0),
    ([("s", 0)] * 4, {"max_iters": 2}, 2, [], 0.0),
])
def test_transpile_worked_cases(steps, kwargs, passes, left, phase):
    c = kv.Circuit(2)
    for method, *args in steps:
        getattr(c, method)(*args)
    c.global_phase = 0.5
    assert c.transpile(**kwargs) == passes
    assert c.instructions() == left
    assert c.global_phase == 0.5 + phase


def test_transpile_arguments_and_borrowing():
    c = kv.Circuit(1)
    c.h(0)
    with pytest.raises(OverflowError):
        c.transpile(-1)
    with pytest.raises(TypeError, match=r"^argument 'max_iters': "):
        c.transpile("2")
    assert c.instructions() == [("h", [0], [])]
    assert c.transpile(2**64 - 1) == 1
    assert type(c.transpile()) is int

    class Reading:
        """Reads the circuit while max_iters is converted: the circuit is
        already held exclusively then."""
        error = None

        def __index__(self):
            try:
                c.instructions()
            except RuntimeError as e:
                Reading.error = str(e)
            return 3

    assert c.transpile(max_iters=Reading()) == 1
    assert Reading.error == "Already mutably borrowed"


def test_docstrings():
    assert kv.Circuit.transpile.__text_signature__ == "($self, max_iters=16)"
    assert kv.Circuit.transpile_cx_basis.__text_signature__ == "($self)"
    assert kv.Circuit.transpile_ibm_basis.__text_signature__ == "($self)"
    for f in (kv.Circuit.transpile, kv.Circuit.transpile_cx_basis, kv.Circuit.transpile_ibm_basis):
        assert f.__doc__
