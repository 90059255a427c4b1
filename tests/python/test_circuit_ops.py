"""Circuit: measure, measure_all, reset, noise, unitary and apply_unitary."""

import cmath
import math

import numpy as np
import pytest

import kivo_python as kv
from conftest import (circuit_state, kraus_arg, last_instruction_text,
                      matrix_list_text, nested_rows_text)

NC, NC2 = kv.NoiseChannel, kv.NoiseChannel2
PI = math.pi
NAN, INF = float("nan"), float("inf")
I2 = np.eye(2, dtype=complex)
I4 = np.eye(4, dtype=complex)
X = np.array([[0, 1], [1, 0]], dtype=complex)
Y = np.array([[0, -1j], [1j, 0]])
Z = np.diag([1, -1]).astype(complex)
H = np.array([[1, 1], [1, -1]], dtype=complex) / math.sqrt(2)
S = np.diag([1, 1j])


def rz(t):
    return np.diag([cmath.exp(-0.5j * t), cmath.exp(0.5j * t)])


def ry(t):
    c, s = math.cos(t / 2), math.sin(t / 2)
    return np.array([[c, -s], [s, c]], dtype=complex)


def haar_2x2(rng):
    z = (rng.standard_normal((2, 2)) + 1j * rng.standard_normal((2, 2))) / math.sqrt(2)
    q, r = np.linalg.qr(z)
    d = np.diag(r)
    return q * (d / abs(d))


def zyz_of(c, qubit, first=0):
    """Angles (delta, gamma, beta) of the Rz, Ry, Rz triple appended by unitary()."""
    flat = c.instructions()[first:first + 3]
    assert [(n, q) for n, q, _ in flat] == [("rz", [qubit]), ("ry", [qubit]), ("rz", [qubit])]
    return tuple(p[0] for _, _, p in flat)


def rebuild(alpha, delta, gamma, beta):
    return cmath.exp(1j * alpha) * rz(beta) @ ry(gamma) @ rz(delta)


def zyz_reference(u):
    """The decomposition steps written out independently (also defined for
    matrices that are not unitary)."""
    det = u[0, 0] * u[1, 1] - u[0, 1] * u[1, 0]
    alpha = math.atan2(det.imag, det.real) * 0.5
    v = u * complex(math.cos(alpha), -math.sin(alpha))
    c, s = abs(v[0, 0]), abs(v[1, 0])
    gamma = 2 * math.atan2(s, c)
    arg = lambda z: math.atan2(z.imag, z.real)
    if c > 1e-12 and s > 1e-12:
        beta, delta = arg(v[1, 1]) + arg(v[1, 0]), arg(v[1, 1]) - arg(v[1, 0])
    elif s < 1e-12:
        beta, delta = 2 * arg(v[1, 1]), 0.0
    else:
        beta, delta = 2 * arg(v[1, 0]), 0.0
    return alpha, delta, gamma, beta


# ---------------------------------------------------------------- exports

def test_ops_exports_and_keyword_calls():
    ch, ch2 = NC.bit_flip(0.01), NC2.custom(kraus_arg(I4))
    c = kv.Circuit(3)
    assert c.measure(cbit=5, qubit=2) is None
    assert c.measure_all() is None
    assert c.reset(qubit=1) is None
    assert c.add_noise(qubit=0, channel=ch) is None
    assert c.add_noise_2q(q1=0, q0=2, channel=ch2) is None
    assert c.apply_unitary(targets=[2, 0], matrix=I4) is None
    assert c.unitary(validate=False, qubit=1, matrix=I2) is None
    assert c.instructions() == [
        ("measure", [2], [5.0]), ("measure_all", [0, 1, 2], []), ("reset", [1], []),
        ("unitary", [2, 0], []), ("rz", [1], [0.0]), ("ry", [1], [0.0]), ("rz", [1], [0.0])]
    assert type(c.instructions()[0][2][0]) is float
    nested = c.instructions_nested()
    assert nested == [
        ("measure", (2,), (5,)), ("measure_all", (0, 1, 2), ()), ("reset", (1,), ()),
        ("unitary", (2, 0), ()), ("rz", (1,), (0.0,)), ("ry", (1,), (0.0,)), ("rz", (1,), (0.0,))]
    assert type(nested[0][2][0]) is int
    assert c.global_phase == 0.0


def test_measure_all_on_empty_register_and_large_cbits():
    c = kv.Circuit(0)
    c.measure_all()
    assert c.instructions() == [("measure_all", [], [])]
    d = kv.Circuit(2)
    d.measure(1, 65535)
    d.measure(0, 0)
    assert d.instructions_nested() == [("measure", (1,), (65535,)), ("measure", (0,), (0,))]


@pytest.mark.parametrize("build, text", [
    (lambda c: c.measure(0, 0), "Measure { qubit: 0, cbit: 0 }"),
    (lambda c: c.measure(1, 65535), "Measure { qubit: 1, cbit: 65535 }"),
    (lambda c: c.measure_all(), "MeasureAll"),
    (lambda c: c.reset(1), "Reset { qubit: 1 }"),
    (lambda c: c.add_noise(NC.bit_flip(0.01), 0),
     "ApplyNoise { channel: BitFlip { p: 0.01 }, target: 0 }"),
    (lambda c: c.add_noise(NC.phase_flip(1), 1),
     "ApplyNoise { channel: PhaseFlip { p: 1.0 }, target: 1 }"),
    (lambda c: c.add_noise(NC.depolarizing(0.1), 0),
     "ApplyNoise { channel: Depolarizing { p: 0.1 }, target: 0 }"),
    (lambda c: c.add_noise(NC.amplitude_damping(0.5), 0),
     "ApplyNoise { channel: AmplitudeDamping { gamma: 0.5 }, target: 0 }"),
    (lambda c: c.add_noise(NC.phase_damping(1e-5), 0),
     "ApplyNoise { channel: PhaseDamping { gamma: 1e-5 }, target: 0 }"),
    (lambda c: c.add_noise(NC.generalized_amplitude_damping(0.5, 0.25), 1),
     "ApplyNoise { channel: GeneralizedAmplitudeDamping { gamma: 0.5, p: 0.25 }, target: 1 }"),
    (lambda c: c.add_noise(NC.custom(kraus_arg(I2)), 0),
     "ApplyNoise { channel: Custom { kraus_ops: [" + nested_rows_text(I2) + "] }, target: 0 }"),
    (lambda c: c.add_noise(NC.custom(kraus_arg(0.6 * I2, 0.8j * X)), 1),
     "ApplyNoise { channel: Custom { kraus_ops: [" + nested_rows_text(0.6 * I2) + ", "
     + nested_rows_text(0.8j * X) + "] }, target: 1 }"),
    (lambda c: c.add_noise_2q(NC2.custom(kraus_arg(I4)), 2, 0),
     "ApplyNoise2 { channel: Custom { kraus_ops: [" + nested_rows_text(I4) + "] }, q0: 2, q1: 0 }"),
    (lambda c: c.apply_unitary(X, [1]),
     "ApplyUnitary { matrix: [Complex { re: 0.0, im: 0.0 }, Complex { re: 1.0, im: 0.0 }, "
     "Complex { re: 1.0, im: 0.0 }, Complex { re: 0.0, im: 0.0 }], targets: [1] }"),
    (lambda c: c.apply_unitary(np.kron(X, Y), [2, 0]),
     "ApplyUnitary { matrix: " + matrix_list_text(np.kron(X, Y)) + ", targets: [2, 0] }"),
])
def test_instruction_texts(build, text):
    c = kv.Circuit(3)
    build(c)
    assert last_instruction_text(c) == text


# ---------------------------------------------------------------- refusals

BF = NC.bit_flip(0.1)
CH2 = NC2.custom(kraus_arg(I4))
NOT_UNITARY = "unitary: matrix is not unitary: "


@pytest.mark.parametrize("call, message", [
    (lambda c: c.measure(2, 0), "measure: qubit 인덱스 2 가 범위를 벗어남 (n_qubits=2)"),
    (lambda c: c.measure(0, 65536), "measure: cbit 인덱스 65536 가 한계를 넘음 (최대 65535)"),
    (lambda c: c.measure(0, 2**64 - 1),
     "measure: cbit 인덱스 18446744073709551615 가 한계를 넘음 (최대 65535)"),
    (lambda c: c.reset(4), "reset: qubit 4 가 범위를 벗어남 (n_qubits=2)"),
    (lambda c: c.add_noise(BF, 2), "add_noise: qubit 2 가 범위를 벗어남 (n_qubits=2)"),
    (lambda c: c.add_noise_2q(CH2, 0, 0), "add_noise_2q: q0 == q1 (0)"),
    (lambda c: c.add_noise_2q(CH2, 0, 5), "add_noise_2q: qubit (0,5) 가 범위를 벗어남 (n_qubits=2)"),
    (lambda c: c.add_noise_2q(CH2, 7, 1), "add_noise_2q: qubit (7,1) 가 범위를 벗어남 (n_qubits=2)"),
    (lambda c: c.add_noise_2q(CH2, 5, 5), "add_noise_2q: qubit (5,5) 가 범위를 벗어남 (n_qubits=2)"),
    (lambda c: c.unitary(np.eye(3, dtype=complex), 9),
     "unitary: matrix 는 2×2 여야 합니다 (입력 shape=[3, 3])"),
    (lambda c: c.unitary(np.zeros((2, 3), complex), 0),
     "unitary: matrix 는 2×2 여야 합니다 (입력 shape=[2, 3])"),
    (lambda c: c.unitary(np.zeros((0, 0), complex), 0),
     "unitary: matrix 는 2×2 여야 합니다 (입력 shape=[0, 0])"),
    (lambda c: c.unitary(2 * I2, 0),
     NOT_UNITARY + "(M·M†)[0,0] = 4+0i (expected 1+0i, |error|=3.000e0, tol=1.000e-10)"),
    (lambda c: c.unitary(np.array([[1, 0.1j], [0, 1]]), 9),
     NOT_UNITARY + "(M·M†)[0,1] = 0+0.1i (expected 0+0i, |error|=1.000e-1, tol=1.000e-10)"),
    (lambda c: c.unitary(np.array([[1, -0.5j], [0, 1]]), 0),
     NOT_UNITARY + "(M·M†)[0,1] = 0+-0.5i (expected 0+0i, |error|=5.000e-1, tol=1.000e-10)"),
    (lambda c: c.unitary(np.array([[1, 0.3], [0.3, 1]], dtype=complex), 0),
     NOT_UNITARY + "(M·M†)[0,1] = 0.6+0i (expected 0+0i, |error|=6.000e-1, tol=1.000e-10)"),
    (lambda c: c.unitary(np.array([[1, INF], [0, 1]], dtype=complex), 0),
     NOT_UNITARY + "(M·M†)[0,1] = inf+0i (expected 0+0i, |error|=NaN, tol=1.000e-10)"),
    (lambda c: c.unitary(np.array([[1, 0], [complex(0, NAN), INF]]), 0, True),
     NOT_UNITARY + "(M·M†)[1,0] = 0+NaNi (expected 0+0i, |error|=NaN, tol=1.000e-10)"),
    (lambda c: c.unitary(H, 2), "unitary: qubit 인덱스 2 가 범위를 벗어남 (n_qubits=2)"),
    (lambda c: c.apply_unitary(I2, []), "unitary: targets 는 비어 있을 수 없음"),
    (lambda c: c.apply_unitary(np.eye(3, dtype=complex), ()), "unitary: targets 는 비어 있을 수 없음"),
    (lambda c: c.apply_unitary(I4, [0]),
     "unitary: matrix shape [4, 4] 가 targets 수 1 (2^k = 2) 와 불일치"),
    (lambda c: c.apply_unitary(I4, [9]),
     "unitary: matrix shape [4, 4] 가 targets 수 1 (2^k = 2) 와 불일치"),
    (lambda c: c.apply_unitary(np.zeros((2, 4), complex), [0, 1]),
     "unitary: matrix shape [2, 4] 가 targets 수 2 (2^k = 4) 와 불일치"),
    (lambda c: c.apply_unitary(I4, [2, 2]), "unitary: qubit 인덱스 2 가 범위를 벗어남 (n_qubits=2)"),
    (lambda c: c.apply_unitary(I4, [0, 7]), "unitary: qubit 인덱스 7 가 범위를 벗어남 (n_qubits=2)"),
    (lambda c: c.apply_unitary(I4, [1, 1]), "unitary: targets 중복 [1, 1] (distinct 해야 함)"),
])
def test_ops_refused(refused, call, message):
    c = kv.Circuit(2)
    c.h(0)
    c.global_phase = 0.25
    refused(c, ValueError, message, call, c)


def test_three_target_repeat_and_many_targets(refused):
    c = kv.Circuit(100)
    refused(c, ValueError, "unitary: targets 중복 [0, 1, 0] (distinct 해야 함)",
            c.apply_unitary, np.eye(8, dtype=complex), [0, 1, 0])
    for k in (64, 65, 99):
        refused(c, ValueError, ("prefix", f"unitary: matrix shape [2, 2] 가 targets 수 {k} (2^k = "),
                c.apply_unitary, I2, list(range(k)))


@pytest.mark.parametrize("call, exc, prefix", [
    (lambda c: c.measure(0, -1), OverflowError, None),
    (lambda c: c.measure("0", 0), TypeError, "argument 'qubit': "),
    (lambda c: c.measure(0, 1.5), TypeError, "argument 'cbit': "),
    (lambda c: c.measure_all(0), TypeError, None),
    (lambda c: c.reset(-1), OverflowError, None),
    (lambda c: c.add_noise(CH2, 0), TypeError, "argument 'channel': "),
    (lambda c: c.add_noise("bit_flip", 0), TypeError, "argument 'channel': "),
    (lambda c: c.add_noise_2q(BF, 0, 1), TypeError, "argument 'channel': "),
    (lambda c: c.add_noise(BF, -1), OverflowError, None),
    (lambda c: c.unitary([[1, 0], [0, 1]], 0), TypeError, "argument 'matrix': "),
    (lambda c: c.unitary(np.eye(2), 0), TypeError, "argument 'matrix': "),
    (lambda c: c.unitary(np.eye(2, dtype=np.complex64), 0), TypeError, "argument 'matrix': "),
    (lambda c: c.unitary(np.ones(4, complex), 0), TypeError, "argument 'matrix': "),
    (lambda c: c.unitary(np.ones((2, 2, 1), complex), 0), TypeError, "argument 'matrix': "),
    (lambda c: c.unitary(I2, 0, validate=1), TypeError, "argument 'validate': "),
    (lambda c: c.unitary(I2, 0, validate=None), TypeError, "argument 'validate': "),
    (lambda c: c.unitary(I2, -1), OverflowError, None),
    (lambda c: c.apply_unitary(I2, "0"), TypeError, "argument 'targets': "),
    (lambda c: c.apply_unitary(I2, 0), TypeError, "argument 'targets': "),
    (lambda c: c.apply_unitary(I2, [-1]), OverflowError, None),
    (lambda c: c.apply_unitary(np.eye(2), [0]), TypeError, "argument 'matrix': "),
    (lambda c: c.apply_unitary(I2), TypeError, None),
])
def test_ops_argument_conversion(refused, call, exc, prefix):
    c = kv.Circuit(2)
    c.x(1)
    refused(c, exc, ("prefix", prefix) if prefix else None, call, c)


# ---------------------------------------------------------------- unitary()

def test_unitary_reproduces_haar_random_matrices():
    rng = np.random.default_rng(1234)
    for _ in range(50):
        u = haar_2x2(rng)
        c = kv.Circuit(3)
        c.unitary(u, 2)
        assert len(c.instructions()) == 3
        np.testing.assert_allclose(rebuild(c.global_phase, *zyz_of(c, 2)), u, rtol=0, atol=1e-10)


@pytest.mark.parametrize("u, expected", [
    (I2, (0, 0, 0, 0)),
    (X, (PI / 2, 0, PI, -PI)),
    (Z, (PI / 2, 0, 0, PI)),
    (H, (PI / 2, PI, PI / 2, 0)),
    (S, (PI / 4, 0, 0, PI / 2)),
    (Y, (PI / 2, 0, PI, 0)),
], ids=["I", "X", "Z", "H", "S", "Y"])
def test_unitary_known_decompositions(u, expected):
    # expected: (alpha, delta, gamma, beta) = phase, first Rz, Ry, last Rz
    c = kv.Circuit(1)
    c.unitary(u, 0)
    got = (c.global_phase,) + zyz_of(c, 0)
    assert got == pytest.approx(expected, abs=1e-12)
    np.testing.assert_allclose(rebuild(*got), u, atol=1e-12)


def test_unitary_diagonal_and_antidiagonal_branches():
    rng = np.random.default_rng(5)
    for _ in range(10):
        a, b = rng.uniform(-PI, PI, 2)
        for u, gamma in [(np.diag([cmath.exp(1j * a), cmath.exp(1j * b)]), 0.0),
                         (np.array([[0, cmath.exp(1j * a)], [cmath.exp(1j * b), 0]]), PI)]:
            c = kv.Circuit(1)
            c.unitary(u, 0)
            delta, g, beta = zyz_of(c, 0)
            assert delta == 0.0 and g == pytest.approx(gamma, abs=1e-15)
            np.testing.assert_allclose(rebuild(c.global_phase, delta, g, beta), u, atol=1e-12)


def test_unitary_without_validation_follows_the_decomposition_steps():
    rng = np.random.default_rng(99)
    mats = [rng.standard_normal((2, 2)) + 1j * rng.standard_normal((2, 2)) for _ in range(10)]
    mats.append(2 * I2)
    for m in mats:
        c = kv.Circuit(2)
        c.unitary(m, 1, validate=False)
        want = zyz_reference(m)
        assert (c.global_phase,) + zyz_of(c, 1) == pytest.approx(want, abs=1e-12)
    c = kv.Circuit(1)
    c.unitary(2 * I2, 0, False)
    assert c.instructions() == [("rz", [0], [0.0]), ("ry", [0], [0.0]), ("rz", [0], [0.0])]


def test_unitary_tolerance_boundary(refused):
    c = kv.Circuit(1)
    c.unitary(np.diag([1, 1 + 2.5e-11]).astype(complex), 0)  # deviation 5e-11 < 1e-10
    assert len(c.instructions()) == 3
    refused(c, ValueError, ("prefix", NOT_UNITARY + "(M·M†)[1,1] = "),
            c.unitary, np.diag([1, 1 + 1e-10]).astype(complex), 0)


def test_unitary_reads_arrays_by_logical_position():
    rng = np.random.default_rng(3)
    u = haar_2x2(rng)
    big = np.zeros((5, 6), dtype=complex)
    big[1::2, ::3] = u
    ro = u.copy()
    ro.setflags(write=False)
    views = [u.T, np.asfortranarray(u), u[::-1, ::-1], u[::-1], u[:, ::-1], big[1::2, ::3], ro]
    for v in views:
        c, ref = kv.Circuit(1), kv.Circuit(1)
        c.unitary(v, 0)
        ref.unitary(np.ascontiguousarray(v), 0)
        assert circuit_state(c) == circuit_state(ref)
        np.testing.assert_allclose(rebuild(c.global_phase, *zyz_of(c, 0)), np.array(v), atol=1e-10)


def test_unitary_adds_to_the_existing_phase():
    c = kv.Circuit(2)
    c.global_phase = 1.0
    c.unitary(S, 0)
    c.unitary(matrix=-I2, qubit=1)
    alpha_s = zyz_reference(S)[0]
    alpha_m = zyz_reference(-I2)[0]
    assert c.global_phase == pytest.approx(1.0 + alpha_s + alpha_m, abs=1e-15)
    assert len(c.instructions()) == 6


# ---------------------------------------------------------------- apply_unitary()

def test_apply_unitary_copies_by_logical_position():
    a = np.array([[1 + 2j, -0.5], [3j, 4 - 0.25j]])
    big = np.zeros((4, 4), dtype=complex)
    big[::2, 1::2] = a
    ro = a.copy()
    ro.setflags(write=False)
    for view in [a, a.T, a[::-1, ::-1], np.asfortranarray(a), big[::2, 1::2], ro]:
        c = kv.Circuit(2)
        c.apply_unitary(view, [1])
        assert last_instruction_text(c) == \
            f"ApplyUnitary {{ matrix: {matrix_list_text(np.array(view))}, targets: [1] }}"
    # the transposed view is stored as the transpose of a
    c = kv.Circuit(1)
    c.apply_unitary(a.T, (0,))
    assert last_instruction_text(c) == (
        "ApplyUnitary { matrix: [Complex { re: 1.0, im: 2.0 }, Complex { re: 0.0, im: 3.0 }, "
        "Complex { re: -0.5, im: 0.0 }, Complex { re: 4.0, im: -0.25 }], targets: [0] }")


def test_apply_unitary_keeps_its_own_copy_and_skips_validation():
    m = np.arange(16, dtype=complex).reshape(4, 4)  # not unitary: accepted as is
    c = kv.Circuit(3)
    c.apply_unitary(m, np.array([2, 0]))
    expected = f"ApplyUnitary {{ matrix: {matrix_list_text(m)}, targets: [2, 0] }}"
    m[:] = 0
    assert last_instruction_text(c) == expected
    c.apply_unitary(np.eye(8, dtype=complex), [1, 2, 0])
    assert c.instructions() == [("unitary", [2, 0], []), ("unitary", [1, 2, 0], [])]
    assert c.global_phase == 0.0 and not c.has_dynamic()


def test_noise_is_kept_but_not_exported():
    ch = NC.custom(kraus_arg(0.6 * I2, 0.8 * X))
    c, d = kv.Circuit(2), kv.Circuit(2)
    c.h(0)
    c.add_noise(ch, 1)
    c.add_noise_2q(CH2, 1, 0)
    d.add_noise(ch, 0)  # the same channel object may be used again
    assert c.instructions() == [("h", [0], [])]
    assert c.instructions_nested() == [("h", (0,), ())]
    assert c.has_dynamic() is False
    assert last_instruction_text(c).startswith("ApplyNoise2 { channel: Custom { kraus_ops: [")
    assert last_instruction_text(d) == (
        "ApplyNoise { channel: Custom { kraus_ops: [" + nested_rows_text(0.6 * I2) + ", "
        + nested_rows_text(0.8 * X) + "] }, target: 0 }")
