"""Circuit: instruction exports, scans, num_qubits and global_phase."""

from fractions import Fraction

import numpy as np
import pytest

import kivo_python as kv

NC = kv.NoiseChannel
I2 = np.eye(2, dtype=complex)


def build(n, steps):
    c = kv.Circuit(n)
    for method, *args in steps:
        getattr(c, method)(*(a() if callable(a) else a for a in args))
    return c


def blk(*steps):
    """A deferred body circuit of 3 qubits (built when the step runs)."""
    return lambda: build(3, steps)


def test_documented_flat_and_nested_exports():
    c = build(2, [("h", 0), ("cx", 0, 1), ("measure", 1, 0), ("measure_all",)])
    flat = c.instructions()
    assert flat == [("h", [0], []), ("cx", [0, 1], []), ("measure", [1], [0.0]),
                    ("measure_all", [0, 1], [])]
    assert type(flat) is list and all(type(t) is tuple and len(t) == 3 for t in flat)
    assert type(flat[2][2][0]) is float
    nested = c.instructions_nested()
    assert nested == [("h", (0,), ()), ("cx", (0, 1), ()), ("measure", (1,), (0,)),
                      ("measure_all", (0, 1), ())]
    assert type(nested) is list and type(nested[2][2][0]) is int

    cu = build(3, [("cu", 0.1, 0.2, 0.3, 0.4, 2, 0)])
    assert cu.instructions() == [("cu", [2, 0], [0.1, 0.2, 0.3, 0.4])]


def test_noise_and_control_flow_only():
    c = build(2, [("add_noise", NC.bit_flip(0.1), 0),
                  ("add_for_loop", 2, lambda: build(2, [("h", 1), ("add_noise", NC.depolarizing(0.2), 1)])),
                  ("x", 1), ("c_if_last", [0], 1),
                  ("add_if_else", [0], 1, lambda: build(2, [("add_noise", NC.bit_flip(0.3), 0)]))])
    assert c.instructions() == []
    assert c.instructions_nested() == [
        ("for_loop", (), (2, (("h", (1,), ()),))),
        ("if_eq", (1,), ((0,), 1, "x", ())),
        ("if_else", (), ((0,), 1, (), None)),
    ]


def test_exports_are_fresh_objects():
    c = build(2, [("rx", 0.5, 1), ("measure", 0, 1)])
    flat = c.instructions()
    flat[0][1].append(7)
    flat[0][2][0] = 9.0
    flat.clear()
    nested = c.instructions_nested()
    nested.pop()
    assert c.instructions() == [("rx", [1], [0.5]), ("measure", [0], [1.0])]
    assert c.instructions_nested() == [("rx", (1,), (0.5,)), ("measure", (0,), (1,))]


@pytest.mark.parametrize("steps, dynamic", [
    ([], False),
    ([("h", 0), ("cx", 0, 1), ("measure", 0, 0), ("measure", 1, 1)], False),
    ([("measure", 0, 0), ("h", 0)], True),
    ([("measure", 0, 0), ("measure_all",)], True),
    ([("measure_all",)], False),
    ([("h", 1), ("measure_all",)], False),
    ([("measure_all",), ("measure", 0, 0)], True),
    ([("measure_all",), ("h", 0)], True),
    ([("measure", 0, 0), ("add_noise", NC.bit_flip(0.1), 0)], True),
    ([("h", 0), ("add_noise", NC.bit_flip(0.1), 0), ("h", 0)], False),
    ([("apply_unitary", I2, [0]), ("unitary", I2, 1)], False),
    ([("reset", 0)], True),
    ([("h", 0), ("c_if_last", [0], 1)], True),
    ([("add_for_loop", 0, blk())], True),
    ([("add_if_else", [0], 0, blk())], True),
    ([("add_while_loop", [0], 0, blk(), 0)], True),
    ([("add_switch", [0], [])], True),
])
def test_has_dynamic(steps, dynamic):
    assert build(2, steps).has_dynamic() is dynamic


@pytest.mark.parametrize("steps, cx_basis, zsx_basis", [
    ([], True, True),
    ([("h", 0), ("rz", 0.3, 1), ("cx", 0, 1)], True, False),
    ([("rz", 0.3, 1), ("sx", 0), ("x", 2), ("id", 1), ("cx", 2, 0)], True, True),
    ([("cx", 0, 1), ("cz", 1, 2)], False, False),
    ([("swap", 0, 1)], False, False),
    ([("ccx", 0, 1, 2)], False, False),
    ([("cu", 1, 2, 3, 4, 0, 1)], False, False),
    ([("sxdg", 0)], True, False),
    ([("p", 0.1, 0)], True, False),
    ([("u", 0.1, 0.2, 0.3, 0)], True, False),
    ([("unitary", I2, 0)], True, False),  # appends an ry
    ([("apply_unitary", np.eye(8, dtype=complex), [0, 1, 2])], True, True),
    ([("measure", 0, 0), ("reset", 1), ("measure_all",), ("add_noise", NC.bit_flip(0.1), 0)],
     True, True),
    ([("add_if_else", [0], 1, blk(("cz", 0, 1), ("h", 2)), blk(("ccx", 0, 1, 2)))], True, True),
    ([("add_for_loop", 1, blk(("swap", 0, 1)))], True, True),
    ([("add_switch", [0], lambda: [(None, build(3, [("h", 0)]))])], True, True),
    ([("cz", 0, 1), ("c_if_last", [0], 1), ("h", 2), ("c_if_last", [1], 0)], True, True),
])
def test_basis_scans(steps, cx_basis, zsx_basis):
    c = build(3, steps)
    assert c.is_cx_basis() is cx_basis
    assert c.is_zsx_basis() is zsx_basis


def test_num_qubits():
    for n in (0, 1, 7, 2**64 - 1):
        assert kv.Circuit(n).num_qubits() == n
    c = build(3, [("measure", 2, 9), ("measure_all",)])
    assert c.num_qubits() == 3
    with pytest.raises(TypeError):
        c.num_qubits(1)


def _same(x, y):
    return type(x) is float and repr(x) == repr(float(y))


@pytest.mark.parametrize("value, stored", [
    (1.5, 1.5), (-0.0, -0.0), (float("nan"), float("nan")), (float("-inf"), float("-inf")),
    (2, 2.0), (Fraction(1, 2), 0.5), (np.float32(0.25), 0.25), (1e300, 1e300),
])
def test_global_phase_set_and_get(value, stored):
    c = build(1, [("h", 0)])
    c.global_phase = value
    assert _same(c.global_phase, stored)
    assert c.instructions() == [("h", [0], [])]


def test_global_phase_refusals(refused):
    c = build(1, [("h", 0)])
    c.global_phase = 0.75

    def delete():
        del c.global_phase

    refused(c, AttributeError, "can't delete attribute", delete)
    refused(c, TypeError, None, setattr, c, "global_phase", "x")
    refused(c, TypeError, None, setattr, c, "global_phase", None)
    refused(c, TypeError, None, setattr, c, "global_phase", 1j)
