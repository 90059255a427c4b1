"""Circuit: c_if_last, if/else, while, for and switch blocks."""

import numpy as np
import pytest

import kivo_python as kv
from conftest import circuit_state, kraus_arg, last_instruction_text

NC, NC2 = kv.NoiseChannel, kv.NoiseChannel2
I2 = np.eye(2, dtype=complex)
IDX65 = list(range(65))
IDX64 = list(range(64))


def body(n, *steps):
    """A fresh circuit of n qubits built by the given (method, args) steps."""
    c = kv.Circuit(n)
    for method, *args in steps:
        getattr(c, method)(*args)
    return c


def ops(c):
    return tuple(c.instructions_nested())


# ---------------------------------------------------------------- c_if_last

def test_c_if_last_wraps_only_the_last_gate():
    c = kv.Circuit(4)
    c.h(0)
    c.x(3)
    assert c.c_if_last([0, 1], 2) is None
    assert c.instructions_nested() == [("h", (0,), ()), ("if_eq", (3,), ((0, 1), 2, "x", ()))]
    assert c.instructions() == [("h", [0], [])]
    assert c.has_dynamic() is True

    d = kv.Circuit(3)
    d.rz(0.5, 2)
    d.c_if_last(value=2**64 - 1, cbit_indices=(65535, 0, 0))
    d.cu(0.1, 0.2, 0.3, 0.4, 0, 1)
    d.c_if_last(range(64), 0)
    assert d.instructions_nested() == [
        ("if_eq", (2,), ((65535, 0, 0), 2**64 - 1, "rz", (0.5,))),
        ("if_eq", (0, 1), (tuple(range(64)), 0, "cu", (0.1, 0.2, 0.3, 0.4)))]
    nested = d.instructions_nested()[0]
    assert all(type(v) is int for v in nested[2][0]) and type(nested[2][1]) is int


@pytest.mark.parametrize("prepare, indices, message", [
    ([], [0], "c_if_last: 회로가 비어 있어 wrap 할 게이트가 없습니다"),
    ([("h", 0)], [], "c_if_last: cbit_indices 가 비어 있을 수 없습니다"),
    ([], [], "c_if_last: cbit_indices 가 비어 있을 수 없습니다"),
    ([("h", 0)], IDX65, "c_if_last: cbit_indices 길이가 64 를 초과 (65). u64 packing 한계."),
    ([], IDX65, "c_if_last: cbit_indices 길이가 64 를 초과 (65). u64 packing 한계."),
    ([("h", 0)], [3, 65536], "c_if_last: cbit 인덱스 65536 가 한계를 넘음 (최대 65535)"),
    ([("h", 0), ("measure", 0, 0)], [0],
     "c_if_last: 마지막 instruction 이 단일 ApplyGate 가 아닙니다 (Measure { qubit: 0, cbit: 0 })"),
    ([("x", 1), ("c_if_last", [0, 1], 3)], [0],
     "c_if_last: 마지막 instruction 이 단일 ApplyGate 가 아닙니다 "
     "(IfEq { cbit_indices: [0, 1], value: 3, body: ApplyGate { gate: X, targets: [1] } })"),
])
def test_c_if_last_refused(refused, prepare, indices, message):
    c = body(2, *prepare)
    refused(c, ValueError, message, c.c_if_last, indices, 1)


@pytest.mark.parametrize("build, text", [
    (lambda c: c.add_if_else([0], 1, body(1, ("reset", 0))),
     "IfElse { cbit_indices: [0], value: 1, then_body: [Reset { qubit: 0 }], else_body: None }"),
    (lambda c: c.add_if_else([1, 0], 2, kv.Circuit(1), body(2, ("h", 0), ("measure_all",))),
     "IfElse { cbit_indices: [1, 0], value: 2, then_body: [], "
     "else_body: Some([ApplyGate { gate: H, targets: [0] }, MeasureAll]) }"),
    (lambda c: c.add_while_loop([0], 1, body(1, ("measure", 0, 0)), 100),
     "WhileLoop { cbit_indices: [0], value: 1, body: [Measure { qubit: 0, cbit: 0 }], max_iters: 100 }"),
    (lambda c: c.add_for_loop(3, body(1, ("h", 0))),
     "ForLoop { iterations: 3, body: [ApplyGate { gate: H, targets: [0] }] }"),
    (lambda c: c.add_switch([0, 1], [(0, body(1, ("x", 0))), (None, kv.Circuit(1))]),
     "Switch { cbit_indices: [0, 1], cases: [(Some(0), [ApplyGate { gate: X, targets: [0] }]), (None, [])] }"),
    (lambda c: c.add_for_loop(2**64 - 1, body(3, ("cx", 2, 0), ("c_if_last", [4], 18446744073709551615))),
     "ForLoop { iterations: 18446744073709551615, body: [IfEq { cbit_indices: [4], "
     "value: 18446744073709551615, body: ApplyGate { gate: CNOT, targets: [2, 0] } }] }"),
    (lambda c: c.add_for_loop(1, body(2, ("add_noise", NC.bit_flip(0.5), 1),
                                      ("add_for_loop", 0, kv.Circuit(1)))),
     "ForLoop { iterations: 1, body: [ApplyNoise { channel: BitFlip { p: 0.5 }, target: 1 }, "
     "ForLoop { iterations: 0, body: [] }] }"),
])
def test_block_texts(build, text):
    c = kv.Circuit(3)
    build(c)
    assert last_instruction_text(c) == text


# ---------------------------------------------------------------- block exports

def test_block_exports():
    then_c = body(2, ("h", 0), ("measure", 0, 1))
    else_c = body(2, ("x", 1))
    c = kv.Circuit(3)
    assert c.add_if_else([0, 1], 3, then_c, else_c) is None
    assert c.add_if_else(cbit_indices=[2], value=0, then_circuit=else_c) is None
    assert c.add_if_else([2], 0, else_c, None) is None
    assert c.add_while_loop(max_iters=100, body_circuit=then_c, value=0, cbit_indices=[2]) is None
    assert c.add_for_loop(body_circuit=else_c, iterations=3) is None
    assert c.add_switch(cases=[(0, then_c), (None, else_c), (0, kv.Circuit(1))],
                        cbit_indices=(0, 1)) is None
    t, e = ops(then_c), ops(else_c)
    assert t == (("h", (0,), ()), ("measure", (0,), (1,)))
    assert c.instructions_nested() == [
        ("if_else", (), ((0, 1), 3, t, e)),
        ("if_else", (), ((2,), 0, e, None)),
        ("if_else", (), ((2,), 0, e, None)),
        ("while_loop", (), ((2,), 0, t, 100)),
        ("for_loop", (), (3, e)),
        ("switch", (), ((0, 1), ((0, t), (None, e), (0, ())))),
    ]
    assert c.instructions() == []
    assert c.has_dynamic() is True


def test_accepted_edge_cases():
    b = body(1, ("h", 0))
    c = kv.Circuit(2)
    c.add_for_loop(0, kv.Circuit(0))
    c.add_while_loop([0], 1, b, 0)
    c.add_switch([0], [])
    c.add_switch([0], [(None, b), (1, b), (1, b)])
    c.add_if_else(IDX64, 2**64 - 1, b, b)  # same circuit for both branches
    c.add_while_loop(IDX64, 0, b, 1)
    c.add_switch([65535] * 64, [(2**64 - 1, b)])
    h = (("h", (0,), ()),)
    assert c.instructions_nested() == [
        ("for_loop", (), (0, ())),
        ("while_loop", (), ((0,), 1, h, 0)),
        ("switch", (), ((0,), ())),
        ("switch", (), ((0,), ((None, h), (1, h), (1, h)))),
        ("if_else", (), (tuple(IDX64), 2**64 - 1, h, h)),
        ("while_loop", (), (tuple(IDX64), 0, h, 1)),
        ("switch", (), ((65535,) * 64, ((2**64 - 1, h),))),
    ]


def test_nested_bodies_export_recursively():
    inner = body(2, ("x", 1), ("c_if_last", [3], 1), ("add_noise", NC.bit_flip(0.1), 0),
                 ("apply_unitary", I2, [0]), ("reset", 1))
    mid = kv.Circuit(5)
    mid.add_for_loop(2, inner)
    mid.measure_all()  # inside a body it lists the outer circuit's qubits
    c = kv.Circuit(3)
    c.add_switch([1], [(None, mid)])
    inner_ops = (("if_eq", (1,), ((3,), 1, "x", ())), ("unitary", (0,), ()), ("reset", (1,), ()))
    mid_ops = (("for_loop", (), (2, inner_ops)), ("measure_all", (0, 1, 2), ()))
    assert c.instructions_nested() == [("switch", (), ((1,), ((None, mid_ops),)))]


def test_bodies_are_copied_at_call_time():
    b = body(2, ("x", 0))
    before = circuit_state(b)
    c = kv.Circuit(2)
    c.add_for_loop(2, b)
    c.add_if_else([0], 1, b, b)
    c.add_switch([0], [(1, b)])
    c.add_while_loop([0], 1, b, 5)
    assert circuit_state(b) == before
    snapshot = circuit_state(c)
    b.h(1)
    b.c_if_last([0], 1)
    b.measure(0, 3)
    assert circuit_state(c) == snapshot
    x = (("x", (0,), ()),)
    assert c.instructions_nested()[0] == ("for_loop", (), (2, x))


@pytest.mark.parametrize("call", [
    lambda c, b: c.add_if_else([0], 1, c),
    lambda c, b: c.add_if_else([0], 1, b, c),
    lambda c, b: c.add_while_loop([0], 1, c, 3),
    lambda c, b: c.add_for_loop(1, c),
    lambda c, b: c.add_switch([0], [(0, b), (1, c)]),
    lambda c, b: c.add_switch([], [(None, c)]),  # borrowing comes before the checks
])
def test_circuit_cannot_be_its_own_body(refused, call):
    c = body(2, ("h", 0))
    b = body(2, ("x", 1))
    refused(c, RuntimeError, "Already mutably borrowed", call, c, b)
    c.add_for_loop(1, b)  # the borrow was released
    assert len(c.instructions_nested()) == 2


# ---------------------------------------------------------------- refusals

def _b():
    """Body used by the refusal tables."""
    return body(2, ("h", 1))


@pytest.mark.parametrize("call, message", [
    (lambda c, b: c.add_if_else([], 0, b), "add_if_else: cbit_indices empty"),
    (lambda c, b: c.add_if_else(IDX65, 0, b, b), "add_if_else: cbit_indices > 64 (65)"),
    (lambda c, b: c.add_if_else(list(range(100)), 0, b), "add_if_else: cbit_indices > 64 (100)"),
    (lambda c, b: c.add_if_else([0, 65536], 0, b),
     "add_if_else: cbit 인덱스 65536 가 한계를 넘음 (최대 65535)"),
    (lambda c, b: c.add_while_loop([], 0, b, 1), "add_while_loop: cbit_indices empty"),
    (lambda c, b: c.add_while_loop(IDX65, 0, b, 1),
     "control-flow condition: cbit_indices > 64 (u64 packing)"),
    (lambda c, b: c.add_while_loop([2**64 - 1], 0, b, 1),
     "add_while_loop: cbit 인덱스 18446744073709551615 가 한계를 넘음 (최대 65535)"),
    (lambda c, b: c.add_switch([], [(0, b)]), "add_switch: cbit_indices empty"),
    (lambda c, b: c.add_switch([], [(None, b), (None, b)]), "add_switch: cbit_indices empty"),
    (lambda c, b: c.add_switch([0], [(0, b), (None, b), (None, b)]),
     "add_switch: multiple default cases"),
    (lambda c, b: c.add_switch(IDX65, [(None, b), (None, b)]), "add_switch: multiple default cases"),
    (lambda c, b: c.add_switch(IDX65, [(0, b)]),
     "control-flow condition: cbit_indices > 64 (u64 packing)"),
    (lambda c, b: c.add_switch([65536], [(0, b)]),
     "add_switch: cbit 인덱스 65536 가 한계를 넘음 (최대 65535)"),
])
def test_block_refused(refused, call, message):
    c = body(2, ("h", 0), ("measure", 1, 2))
    refused(c, ValueError, message, call, c, _b())


WIDE = [  # bodies built on 5 qubits whose only index above 1 is qubit 4
    ("x", 4), ("cx", 0, 4), ("ccx", 1, 0, 4), ("measure", 4, 0), ("reset", 4),
    ("add_noise", NC.bit_flip(0.1), 4), ("add_noise_2q", NC2.custom(kraus_arg(np.eye(4))), 0, 4),
    ("apply_unitary", np.eye(4, dtype=complex), [1, 4]), ("unitary", I2, 4),
]


@pytest.mark.parametrize("step", WIDE, ids=[s[0] for s in WIDE])
def test_body_qubits_checked_against_outer_circuit(refused, step):
    wide = body(5, ("h", 0), step)
    c = body(2, ("h", 0))
    msg = "add_for_loop: body 의 qubit 인덱스 4 가 범위를 벗어남 (n_qubits=2)"
    refused(c, ValueError, msg, c.add_for_loop, 1, wide)
    # also when the index sits deeper inside nested blocks
    deep = kv.Circuit(5)
    deep.add_for_loop(1, body(5, ("add_if_else", [0], 1, kv.Circuit(5), wide)))
    refused(c, ValueError, msg, c.add_for_loop, 2, deep)


@pytest.mark.parametrize("method, call", [
    ("add_if_else", lambda c, ok, bad: c.add_if_else([0], 1, bad)),
    ("add_if_else", lambda c, ok, bad: c.add_if_else([0], 1, ok, bad)),
    ("add_while_loop", lambda c, ok, bad: c.add_while_loop([0], 1, bad, 2)),
    ("add_for_loop", lambda c, ok, bad: c.add_for_loop(1, bad)),
    ("add_switch", lambda c, ok, bad: c.add_switch([0], [(0, ok), (None, bad)])),
])
def test_body_qubit_check_names_the_method(refused, method, call):
    ok = body(5, ("cx", 1, 0), ("measure_all",))  # wide circuit, narrow indices
    bad = body(5, ("x", 4))
    c = kv.Circuit(2)
    refused(c, ValueError, f"{method}: body 의 qubit 인덱스 4 가 범위를 벗어남 (n_qubits=2)",
            call, c, ok, bad)
    c.add_if_else([0], 1, ok, ok)
    c.add_switch([0], [(None, ok)])
    assert len(c.instructions_nested()) == 2


def test_nesting_depth_limit(refused):
    b = body(1, ("x", 0))
    for _ in range(64):
        outer = kv.Circuit(1)
        outer.add_for_loop(1, b)
        b = outer
    ops_ = b.instructions_nested()
    depth = 0
    while ops_[0][0] == "for_loop":
        depth += 1
        ops_ = ops_[0][2][1]
    assert depth == 64 and ops_ == (("x", (0,), ()),)
    c = kv.Circuit(1)
    refused(c, ValueError, "add_for_loop: 제어 흐름 중첩 깊이가 한계 64 를 넘음",
            c.add_for_loop, 1, b)


@pytest.mark.parametrize("call, exc, prefix", [
    (lambda c, b: c.c_if_last("01", 1), TypeError, "argument 'cbit_indices': "),
    (lambda c, b: c.c_if_last(0, 1), TypeError, "argument 'cbit_indices': "),
    (lambda c, b: c.c_if_last([-1], 1), OverflowError, None),
    (lambda c, b: c.c_if_last([0], -1), OverflowError, None),
    (lambda c, b: c.c_if_last([0], 2**64), OverflowError, None),
    (lambda c, b: c.add_if_else([0], 1, "x"), TypeError, "argument 'then_circuit': "),
    (lambda c, b: c.add_if_else([0], 1, b, 5), TypeError, "argument 'else_circuit': "),
    (lambda c, b: c.add_if_else([0], 1.5, b), TypeError, "argument 'value': "),
    (lambda c, b: c.add_if_else([0], 1), TypeError, None),
    (lambda c, b: c.add_while_loop([0], 1, b, -1), OverflowError, None),
    (lambda c, b: c.add_while_loop([0], 1, b), TypeError, None),
    (lambda c, b: c.add_for_loop(-1, b), OverflowError, None),
    (lambda c, b: c.add_for_loop(1, None), TypeError, "argument 'body_circuit': "),
    (lambda c, b: c.add_switch([0], "ab"), TypeError, "argument 'cases': "),
    (lambda c, b: c.add_switch([0], 5), TypeError, "argument 'cases': "),
    (lambda c, b: c.add_switch([0], [[0, b]]), TypeError, "argument 'cases': "),
    (lambda c, b: c.add_switch([0], [("a", b)]), TypeError, "argument 'cases': "),
    (lambda c, b: c.add_switch([0], [(0, "b")]), TypeError, "argument 'cases': "),
    (lambda c, b: c.add_switch([], [(0, b), (1, "b")]), TypeError, "argument 'cases': "),
    (lambda c, b: c.add_switch([0], [(-1, b)]), OverflowError, None),
    (lambda c, b: c.add_switch("0", [(0, b)]), TypeError, "argument 'cbit_indices': "),
])
def test_block_argument_conversion(refused, call, exc, prefix):
    c = body(2, ("h", 0))
    refused(c, exc, ("prefix", prefix) if prefix else None, call, c, _b())


@pytest.mark.parametrize("case, length", [((0, None, None), 3), ((0,), 1), ((), 0)])
def test_switch_case_tuple_length(refused, case, length):
    c = body(2, ("h", 0))
    b = _b()
    case = tuple(b if v is None else v for v in case)
    refused(c, ValueError, f"argument 'cases': expected tuple of length 2, but got tuple of length {length}",
            c.add_switch, [0], [(1, b), case])
