"""Faults found in a review of the binding layer: the order of the
c_if_last checks, and matrices changed by Python code that runs while a
call converts its later arguments."""

import numpy as np
import pytest

import kivo_python as kv

EMPTY = "c_if_last: 회로가 비어 있어 wrap 할 게이트가 없습니다"
NOT_A_GATE = "c_if_last: 마지막 instruction 이 단일 ApplyGate 가 아닙니다 ("


@pytest.mark.parametrize("prepare, message", [
    (lambda c: None, EMPTY),
    (lambda c: c.measure(0, 0), NOT_A_GATE),
])
def test_c_if_last_reports_the_circuit_before_the_classical_bit_limit(refused, prepare, message):
    """The index list has no range limit of its own, so a circuit that has
    no gate to wrap is reported as such, whatever the indices."""
    c = kv.Circuit(1)
    prepare(c)
    refused(c, ValueError, ("prefix", message), c.c_if_last, [70000], 1)


class Resizing:
    """Integer-like object whose __index__ reallocates `array` in place
    (to `shape`) before returning `value`."""

    def __init__(self, array, shape, value):
        self.array, self.shape, self.value = array, shape, value

    def __index__(self):
        self.array.resize(self.shape, refcheck=False)
        return self.value


def owning(n):
    return np.array(np.eye(n, dtype=complex))


@pytest.mark.parametrize("call, message", [
    (lambda c, m: c.unitary(m, Resizing(m, (3, 3), 0)),
     "unitary: matrix 는 2×2 여야 합니다 (입력 shape=[3, 3])"),
    (lambda c, m: c.apply_unitary(m, [Resizing(m, (64, 64), 0)]),
     "unitary: matrix shape [64, 64] 가 targets 수 1 (2^k = 2) 와 불일치"),
])
def test_matrix_is_read_as_it_is_after_the_other_conversions(refused, call, message):
    """The array's buffer may be replaced by Python code run while a later
    argument converts; the call must see the array as it is then, never the
    released buffer."""
    c = kv.Circuit(2)
    refused(c, ValueError, message, call, c, owning(2))


def test_matrix_whose_dtype_changed_during_conversion_is_refused(refused):
    m = np.array(np.zeros((4, 2), dtype=complex))

    class Retyping:
        def __index__(self):
            m.dtype = np.float64  # now a 4 x 4 float array over the same bytes
            return 0

    c = kv.Circuit(2)
    refused(c, TypeError, "argument 'matrix': expected a complex128 array, got dtype float64",
            c.apply_unitary, m, [Retyping(), 1])
