"""NoiseChannel and NoiseChannel2: constructors, checks and representations."""

import math
from fractions import Fraction

import numpy as np
import pytest

import kivo_python as kv
from conftest import kraus_arg

NC, NC2 = kv.NoiseChannel, kv.NoiseChannel2
NAN, INF = float("nan"), float("inf")
I2, I4 = np.eye(2), np.eye(4)
X = np.array([[0, 1], [1, 0]], dtype=complex)
Y = np.array([[0, -1j], [1j, 0]])
Z = np.diag([1.0 + 0j, -1.0])


@pytest.mark.parametrize("make, text", [
    (lambda: NC.bit_flip(0.1), "NoiseChannel.bit_flip(p=0.1)"),
    (lambda: NC.bit_flip(0.0), "NoiseChannel.bit_flip(p=0)"),
    (lambda: NC.bit_flip(1.0), "NoiseChannel.bit_flip(p=1)"),
    (lambda: NC.bit_flip(-0.0), "NoiseChannel.bit_flip(p=-0)"),
    (lambda: NC.bit_flip(p=Fraction(1, 4)), "NoiseChannel.bit_flip(p=0.25)"),
    (lambda: NC.phase_flip(1), "NoiseChannel.phase_flip(p=1)"),
    (lambda: NC.depolarizing(1e-7), "NoiseChannel.depolarizing(p=0.0000001)"),
    (lambda: NC.amplitude_damping(1 / 3),
     "NoiseChannel.amplitude_damping(gamma=0.3333333333333333)"),
    (lambda: NC.phase_damping(gamma=np.float32(0.5)),
     "NoiseChannel.phase_damping(gamma=0.5)"),
    (lambda: NC.generalized_amplitude_damping(0.25, 0.5),
     "NoiseChannel.generalized_amplitude_damping(gamma=0.25, p=0.5)"),
    (lambda: NC.generalized_amplitude_damping(p=0.5, gamma=0.25),
     "NoiseChannel.generalized_amplitude_damping(gamma=0.25, p=0.5)"),
    (lambda: NC.custom(kraus_arg(I2)), "NoiseChannel.custom(1 Kraus ops)"),
    (lambda: NC.custom(kraus_ops=[[[(1, 0), (0, 0)], [(0, 0), (1, 0)]]]),
     "NoiseChannel.custom(1 Kraus ops)"),
    (lambda: NC2.custom(kraus_arg(I4 * math.sqrt(0.5), I4 * math.sqrt(0.5))),
     "NoiseChannel2.custom(2 Kraus ops)"),
])
def test_constructed_channel_repr(make, text):
    ch = make()
    assert type(ch) is (NC2 if text.startswith("NoiseChannel2") else NC)
    assert repr(ch) == text


@pytest.mark.parametrize("fn, args, message", [
    (NC.bit_flip, (1.5,), "bit_flip: p must be in [0, 1], got 1.5"),
    (NC.bit_flip, (NAN,), "bit_flip: p must be in [0, 1], got NaN"),
    (NC.bit_flip, (1e20,),
     "bit_flip: p must be in [0, 1], got 100000000000000000000"),
    (NC.phase_flip, (-1,), "phase_flip: p must be in [0, 1], got -1"),
    (NC.depolarizing, (INF,), "depolarizing: p must be in [0, 1], got inf"),
    (NC.depolarizing, (-1e-7,),
     "depolarizing: p must be in [0, 1], got -0.0000001"),
    (NC.amplitude_damping, (1.0000000000000002,),
     "amplitude_damping: gamma must be in [0, 1], got 1.0000000000000002"),
    (NC.phase_damping, (-0.1,),
     "PhaseDamping: gamma must be in [0, 1], got -0.1"),
    (NC.generalized_amplitude_damping, (2, 2),
     "GeneralizedAmplitudeDamping: gamma must be in [0, 1], got 2"),
    (NC.generalized_amplitude_damping, (NAN, -INF),
     "GeneralizedAmplitudeDamping: gamma must be in [0, 1], got NaN"),
    (NC.generalized_amplitude_damping, (0.5, 2),
     "GeneralizedAmplitudeDamping: p must be in [0, 1], got 2"),
    (NC.generalized_amplitude_damping, (1, -INF),
     "GeneralizedAmplitudeDamping: p must be in [0, 1], got -inf"),
])
def test_parameter_out_of_range(fn, args, message):
    with pytest.raises(ValueError) as info:
        fn(*args)
    assert str(info.value) == message


def _shear(n, r, c, v):
    k = np.eye(n, dtype=complex)
    k[r, c] += v
    return k


# Kraus lists that fail the custom-channel checks, with the exact message.
BAD_KRAUS = [
    (NC, [], "custom: Kraus 연산자가 1개 이상 필요합니다"),
    (NC2, [], "custom2: Kraus 연산자가 1개 이상 필요합니다"),
    (NC, kraus_arg(I2, np.eye(3, 2)), "custom: Kraus 연산자 1 가 2×2 가 아닙니다"),
    (NC, kraus_arg(np.eye(2, 3), I2), "custom: Kraus 연산자 0 가 2×2 가 아닙니다"),
    (NC, kraus_arg(I2, np.eye(1, 2)), "custom: Kraus 연산자 1 가 2×2 가 아닙니다"),
    (NC, kraus_arg(I2) + [[[(1, 0), (0, 0)], [(0, 0)]]],
     "custom: Kraus 연산자 1 가 2×2 가 아닙니다"),
    # shape is checked for every operator before any entry is looked at
    (NC, kraus_arg(np.full((2, 2), NAN), np.eye(3)),
     "custom: Kraus 연산자 1 가 2×2 가 아닙니다"),
    (NC2, kraus_arg(I2), "custom: Kraus 연산자 0 가 4×4 가 아닙니다"),
    (NC2, kraus_arg(I4, np.eye(4, 3)), "custom: Kraus 연산자 1 가 4×4 가 아닙니다"),
    # finiteness is checked before trace preservation
    (NC, kraus_arg(0.5 * I2, [[1, 0], [NAN, 1]]),
     "custom: Kraus 연산자 1 에 비유한 원소 (NaN/Inf) 가 있습니다"),
    (NC, kraus_arg([[1, 0], [0, complex(0, INF)]], I2),
     "custom: Kraus 연산자 0 에 비유한 원소 (NaN/Inf) 가 있습니다"),
    (NC2, kraus_arg(I4, _shear(4, 3, 3, -INF)),
     "custom2: Kraus 연산자 1 에 비유한 원소 (NaN/Inf) 가 있습니다"),
    (NC, kraus_arg(0.7 * I2, 0.7 * I2),
     "custom: Kraus 연산자가 trace-preserving 이 아닙니다 (Σ K_i† K_i ≠ I, [0][0] 차이 2.000e-2)"),
    (NC, kraus_arg([[1, 0.5j], [0, 1]]),
     "custom: Kraus 연산자가 trace-preserving 이 아닙니다 (Σ K_i† K_i ≠ I, [0][1] 차이 5.000e-1)"),
    (NC, kraus_arg(np.diag([1, 2])),
     "custom: Kraus 연산자가 trace-preserving 이 아닙니다 (Σ K_i† K_i ≠ I, [1][1] 차이 3.000e0)"),
    (NC, kraus_arg((1 + 6e-10) * I2),
     "custom: Kraus 연산자가 trace-preserving 이 아닙니다 (Σ K_i† K_i ≠ I, [0][0] 차이 1.200e-9)"),
    (NC2, kraus_arg(0.9 * I4),
     "custom2: Kraus 연산자가 trace-preserving 이 아닙니다 (Σ K_i† K_i ≠ I₄, [0][0] 차이 1.900e-1)"),
    (NC2, kraus_arg(_shear(4, 2, 3, 0.5)),
     "custom2: Kraus 연산자가 trace-preserving 이 아닙니다 (Σ K_i† K_i ≠ I₄, [2][3] 차이 5.000e-1)"),
]


@pytest.mark.parametrize("cls, kraus, message", BAD_KRAUS)
def test_custom_refused(cls, kraus, message):
    with pytest.raises(ValueError) as info:
        cls.custom(kraus)
    assert str(info.value) == message


def _random_kraus(rng, dim, count):
    """Kraus operators cut out of a random isometry (trace preserving)."""
    z = rng.standard_normal((dim * count, dim)) + 1j * rng.standard_normal((dim * count, dim))
    q, _ = np.linalg.qr(z)
    return [q[i * dim:(i + 1) * dim] for i in range(count)]


def _builtin_kraus_sets():
    p, g = 0.3, 0.4
    s = math.sqrt
    return [
        [s(1 - p) * I2, s(p) * X],                                        # bit flip
        [s(1 - p) * I2, s(p) * Z],                                        # phase flip
        [s(1 - p) * I2, s(p / 3) * X, s(p / 3) * Y, s(p / 3) * Z],        # depolarizing
        [np.diag([1, s(1 - g)]), np.array([[0, s(g)], [0, 0]])],          # amplitude damping
        [np.diag([1, s(1 - g)]), np.array([[0, 0], [0, s(g)]])],          # phase damping
        [s(p) * np.diag([1, s(1 - g)]), s(p) * np.array([[0, s(g)], [0, 0]]),
         s(1 - p) * np.diag([s(1 - g), 1]), s(1 - p) * np.array([[0, 0], [s(g), 0]])],
    ]


def test_custom_accepts_trace_preserving_sets():
    rng = np.random.default_rng(7)
    sets1 = _builtin_kraus_sets() + [_random_kraus(rng, 2, k) for k in (1, 2, 5)]
    sets1.append([(1 + 4e-10) * I2])  # deviation 8e-10 is inside the 1e-9 margin
    for ops in sets1:
        assert repr(NC.custom(kraus_arg(*ops))) == f"NoiseChannel.custom({len(ops)} Kraus ops)"
    sets2 = [_random_kraus(rng, 4, k) for k in (1, 3, 6)]
    sets2.append([np.kron(a, b) for a in _builtin_kraus_sets()[2] for b in (I2,)])
    for ops in sets2:
        assert repr(NC2.custom(kraus_arg(*ops))) == f"NoiseChannel2.custom({len(ops)} Kraus ops)"
    # any sequence type is fine at every level
    tup = tuple(tuple(tuple((1.0, 0.0) if r == c else (0, 0) for c in range(2))
                      for r in range(2)) for _ in range(1))
    assert repr(NC.custom(tup)) == "NoiseChannel.custom(1 Kraus ops)"


IDENT_ROW_LISTS = [[(1, 0), (0, 0)], [(0, 0), (1, 0)]]


@pytest.mark.parametrize("cls, arg, exc, message", [
    (NC, "abcd", TypeError, ("prefix", "argument 'kraus_ops': ")),
    (NC, 5, TypeError, ("prefix", "argument 'kraus_ops': ")),
    (NC, [[[1, 0], [0, 0]], [[0, 0], [1, 0]]], TypeError, ("prefix", "argument 'kraus_ops': ")),
    (NC, [[[1 + 0j, 0j], [0j, 1 + 0j]]], TypeError, ("prefix", "argument 'kraus_ops': ")),
    (NC, [["ab", [(0, 0), (1, 0)]]], TypeError, ("prefix", "argument 'kraus_ops': ")),
    (NC, [[[("a", 0), (0, 0)], [(0, 0), (1, 0)]]], TypeError, ("prefix", "argument 'kraus_ops': ")),
    (NC, [[[(1, 0, 0), (0, 0)], [(0, 0), (1, 0)]]], ValueError,
     "argument 'kraus_ops': expected tuple of length 2, but got tuple of length 3"),
    (NC2, [[[(1,)] * 4] * 4], ValueError,
     "argument 'kraus_ops': expected tuple of length 2, but got tuple of length 1"),
])
def test_kraus_conversion_errors(cls, arg, exc, message):
    with pytest.raises(exc) as info:
        cls.custom(arg)
    text = str(info.value)
    if isinstance(message, tuple):
        assert text.startswith(message[1]), text
    else:
        assert text == message


@pytest.mark.parametrize("call", [
    lambda: NC.bit_flip("0.1"),
    lambda: NC.bit_flip(None),
    lambda: NC.generalized_amplitude_damping(0.5, "x"),
])
def test_parameter_conversion_errors(call):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value).startswith("argument '")


@pytest.mark.parametrize("call", [
    lambda: NC(), lambda: NC2(), lambda: NC.bit_flip(), lambda: NC.bit_flip(0.1, 0.2),
    lambda: NC.bit_flip(q=0.1), lambda: NC2.custom(),
])
def test_no_direct_construction_or_bad_arity(call):
    with pytest.raises(TypeError):
        call()
