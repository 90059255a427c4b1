"""SimulationResult.expectation on state-vector results."""

import numpy as np
import pytest

import kivo_python as kv
from statevector_model import pauli_matrix, random_mirror

LENGTH = "expectation(): Pauli string 길이 {} 가 큐비트 수 {} 와 불일치"
CODE = "invalid Pauli code {} (0=I,1=X,2=Y,3=Z)"


def state_result(n, precision="f64", seed=0):
    m = random_mirror(np.random.default_rng(seed), n, 25)
    return kv.run(m.circuit, shots=0, precision=precision)


def basis_result(n, ones):
    c = kv.Circuit(n)
    for q in ones:
        c.x(q)
    return kv.run(c, shots=0)


@pytest.mark.parametrize("precision", ["f64", "f32"])
@pytest.mark.parametrize("n", [1, 2, 4, 7])
def test_matches_numpy(n, precision):
    rng = np.random.default_rng(n)
    r = state_result(n, precision, seed=n)
    psi = r.statevector().astype(np.complex128)  # the kernels widen f32 states too
    terms = [([int(c) for c in rng.integers(0, 4, n)], float(rng.normal()), float(rng.normal()))
             for _ in range(6)]
    expected = sum(complex(re, im) * (psi.conj() @ pauli_matrix(codes) @ psi)
                   for codes, re, im in terms).real
    got = r.expectation(terms)
    assert type(got) is float
    assert got == pytest.approx(expected, abs=1e-12)
    # each term alone, by keyword and with any sequence types
    for codes, re, im in terms:
        one = (psi.conj() @ pauli_matrix(codes) @ psi) * complex(re, im)
        assert r.expectation(terms=[(tuple(codes), re, im)]) == pytest.approx(one.real, abs=1e-12)


@pytest.mark.parametrize("ones, terms, value", [
    ([], [([3], 1.0, 0.0)], 1.0),
    ([], [([1], 1.0, 0.0)], 0.0),
    ([], [([3], 0.0, 1.0)], 0.0),  # i·1: only the real part is returned
    ([], [([0], 2.0, 5.0), ([3], -0.5, 0.0)], 1.5),
    ([0], [([3, 0], 1.0, 0.0)], -1.0),  # element q is qubit q
    ([0], [([0, 3], 1.0, 0.0)], 1.0),
    ([0], [([3, 3], 1.0, 0.0)], -1.0),
    ([0], [], 0.0),
])
def test_small_cases(ones, terms, value):
    n = 1 if not terms else len(terms[0][0])
    assert basis_result(n, ones).expectation(terms) == value


def test_empty_terms_give_zero():
    for precision in ["f64", "f32"]:
        got = state_result(3, precision).expectation([])
        assert got == 0.0 and type(got) is float
    assert state_result(2).expectation(()) == 0.0


@pytest.mark.parametrize("terms, message", [
    ([([1, 2, 3], 1.0, 0.0)], LENGTH.format(3, 2)),
    ([([1], 1.0, 0.0)], LENGTH.format(1, 2)),
    ([([], 1.0, 0.0)], LENGTH.format(0, 2)),
    # the first mismatching term is reported
    ([([0, 0], 1.0, 0.0), ([1], 1.0, 0.0), ([1, 1, 1], 1.0, 0.0)], LENGTH.format(1, 2)),
    # every length is checked before any code
    ([([4, 0], 1.0, 0.0), ([1], 1.0, 0.0)], LENGTH.format(1, 2)),
    ([([0, 4], 1.0, 0.0)], CODE.format(4)),
    ([([0, 255], 1.0, 0.0)], CODE.format(255)),
    # first code in term order, then qubit order
    ([([0, 5], 1.0, 0.0), ([7, 0], 1.0, 0.0)], CODE.format(5)),
    ([([1, 1], 1.0, 0.0), ([9, 6], 1.0, 0.0)], CODE.format(9)),
])
def test_refused_terms(terms, message):
    r = state_result(2)
    zz = r.expectation([([3, 3], 1.0, 0.0)])
    with pytest.raises(ValueError) as info:
        r.expectation(terms)
    assert str(info.value) == message
    assert r.expectation([([3, 3], 1.0, 0.0)]) == zz


@pytest.mark.parametrize("terms, exc, pattern", [
    ([([256, 0], 1.0, 0.0)], OverflowError, None),
    ([([-1, 0], 1.0, 0.0)], OverflowError, None),
    ([[[3, 0], 1.0, 0.0]], TypeError, r"^argument 'terms': "),
    ([([3, 0], 1.0)], ValueError, r"^argument 'terms': expected tuple of length 3, but got tuple of length 2$"),
    ([([3, 0], 1.0, 0.0, 0.0)], ValueError, r"^argument 'terms': expected tuple of length 3, but got tuple of length 4$"),
    ("ZZ", TypeError, r"^argument 'terms': "),
    ([("ZZ", 1.0, 0.0)], TypeError, r"^argument 'terms': "),
    ([([3, 0], "1", 0.0)], TypeError, r"^argument 'terms': "),
    ([([3, 0], 1.0, 1j)], TypeError, r"^argument 'terms': "),
    ([([3.0, 0], 1.0, 0.0)], TypeError, r"^argument 'terms': "),
    (5, TypeError, r"^argument 'terms': "),
])
def test_conversion_errors(terms, exc, pattern):
    with pytest.raises(exc, match=pattern):
        state_result(2).expectation(terms)


def test_conversion_comes_before_the_length_check():
    # the second term cannot be converted; the first one's wrong length is not reported
    with pytest.raises(OverflowError):
        state_result(2).expectation([([1], 1.0, 0.0), ([256, 0], 1.0, 0.0)])


def test_real_coefficients_accept_numbers_of_any_kind():
    r = basis_result(1, [])
    assert r.expectation([([3], np.float32(0.5), 0), ([3], 1, np.int64(2))]) == 1.5
