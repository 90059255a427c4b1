"""Circuit construction, the 39 gate methods and their index checks."""

from fractions import Fraction

import numpy as np
import pytest

import kivo_python as kv
from conftest import last_instruction_text, same_floats

NAN, INF = float("nan"), float("inf")
Q1, Q2, Q3 = (3,), (4, 1), (2, 4, 0)
Q = ("qubit",)
QQ = ("qubit0", "qubit1")
CT = ("control", "target")

# method, angle names, angle values, qubit names, qubits, export name,
# text form of the gate inside instruction texts
GATES = [
    ("h", (), (), Q, Q1, "h", "H"),
    ("x", (), (), Q, Q1, "x", "X"),
    ("y", (), (), Q, Q1, "y", "Y"),
    ("z", (), (), Q, Q1, "z", "Z"),
    ("s", (), (), Q, Q1, "s", "S"),
    ("sdg", (), (), Q, Q1, "sdg", "Sdg"),
    ("t", (), (), Q, Q1, "t", "T"),
    ("tdg", (), (), Q, Q1, "tdg", "Tdg"),
    ("sx", (), (), Q, Q1, "sx", "Sx"),
    ("sxdg", (), (), Q, Q1, "sxdg", "Sxdg"),
    ("p", ("lambda",), (1e-5,), Q, Q1, "p", "P(1e-5)"),
    ("u2", ("phi", "lambda"), (0.1, 0.2), Q, Q1, "u2", "U2(0.1, 0.2)"),
    ("u", ("theta", "phi", "lambda"), (NAN, 0.0, INF), Q, Q1, "u", "U(NaN, 0.0, inf)"),
    ("rx", ("theta",), (2.0,), Q, Q1, "rx", "Rx(2.0)"),
    ("ry", ("theta",), (1e16,), Q, Q1, "ry", "Ry(1e16)"),
    ("rz", ("theta",), (-0.0,), Q, Q1, "rz", "Rz(-0.0)"),
    ("id", (), (), Q, Q1, "id", "Id"),
    ("cx", (), (), CT, Q2, "cx", "CNOT"),
    ("cz", (), (), QQ, Q2, "cz", "CZ"),
    ("swap", (), (), QQ, Q2, "swap", "SWAP"),
    ("iswap", (), (), QQ, Q2, "iswap", "ISwap"),
    ("rxx", ("theta",), (0.5,), QQ, Q2, "rxx", "Rxx(0.5)"),
    ("ryy", ("theta",), (-1.5,), QQ, Q2, "ryy", "Ryy(-1.5)"),
    ("rzz", ("theta",), (100.0,), QQ, Q2, "rzz", "Rzz(100.0)"),
    ("dcx", (), (), QQ, Q2, "dcx", "Dcx"),
    ("ecr", (), (), QQ, Q2, "ecr", "Ecr"),
    ("rzx", ("theta",), (3,), QQ, Q2, "rzx", "Rzx(3.0)"),
    ("xx_plus_yy", ("theta",), (0.0001,), QQ, Q2, "xx_plus_yy", "XxPlusYy(0.0001)"),
    ("xx_minus_yy", ("theta",), (0.25,), QQ, Q2, "xx_minus_yy", "XxMinusYy(0.25)"),
    ("cy", (), (), CT, Q2, "cy", "CY"),
    ("ch", (), (), CT, Q2, "ch", "CH"),
    ("crx", ("theta",), (1.5e-7,), CT, Q2, "crx", "CRx(1.5e-7)"),
    ("cry", ("theta",), (2.5e20,), CT, Q2, "cry", "CRy(2.5e20)"),
    ("crz", ("theta",), (-INF,), CT, Q2, "crz", "CRz(-inf)"),
    ("cp", ("lambda",), (1e15,), CT, Q2, "cp", "CP(1000000000000000.0)"),
    ("cu3", ("theta", "phi", "lambda"), (1.0, 2.0, 3.0), CT, Q2, "cu3", "CU3(1.0, 2.0, 3.0)"),
    ("cu", ("theta", "phi", "lambda", "gamma"), (1, 2, 3, 0.5), CT, Q2, "cu",
     "CU(1.0, 2.0, 3.0, 0.5)"),
    ("ccx", (), (), ("ctrl1", "ctrl2", "target"), Q3, "ccx", "Toffoli"),
    ("cswap", (), (), ("control", "target1", "target2"), Q3, "cswap", "Fredkin"),
]
GATE_IDS = [g[0] for g in GATES]


def check_single_export(c, name, qubits, params):
    flat = c.instructions()
    assert len(flat) == 1
    got_name, got_qubits, got_params = flat[0]
    assert type(flat[0]) is tuple and got_name == name
    assert type(got_qubits) is list and got_qubits == list(qubits)
    assert type(got_params) is list
    same_floats(got_params, params)
    nested = c.instructions_nested()
    assert len(nested) == 1
    n_name, n_qubits, n_params = nested[0]
    assert n_name == name and type(n_qubits) is tuple and n_qubits == tuple(qubits)
    assert type(n_params) is tuple
    same_floats(n_params, params)


@pytest.mark.parametrize("method, pnames, params, qnames, qubits, name, text", GATES, ids=GATE_IDS)
def test_gate_by_position_and_keyword(method, pnames, params, qnames, qubits, name, text):
    assert getattr(kv.Circuit, method).__text_signature__ == \
        "($self, " + ", ".join(pnames + qnames) + ")"
    c = kv.Circuit(5)
    assert getattr(c, method)(*params, *qubits) is None
    check_single_export(c, name, qubits, params)
    assert not c.has_dynamic() and c.global_phase == 0.0

    k = kv.Circuit(5)
    kwargs = dict(reversed(list(zip(pnames + qnames, params + qubits))))
    getattr(k, method)(**kwargs)
    check_single_export(k, name, qubits, params)


@pytest.mark.parametrize("method, pnames, params, qnames, qubits, name, text", GATES, ids=GATE_IDS)
def test_gate_text_form(method, pnames, params, qnames, qubits, name, text):
    # A second c_if_last refuses the IfEq made by the first and prints it.
    c = kv.Circuit(5)
    getattr(c, method)(*params, *qubits)
    c.c_if_last([0, 1], 3)
    targets = ", ".join(map(str, qubits))
    assert last_instruction_text(c) == (
        f"IfEq {{ cbit_indices: [0, 1], value: 3, body: ApplyGate {{ gate: {text}, "
        f"targets: [{targets}] }} }}")


def test_gates_append_in_call_order():
    c = kv.Circuit(5)
    for method, _, params, _, qubits, _, _ in GATES:
        getattr(c, method)(*params, *qubits)
    flat = c.instructions()
    assert [(n, q) for n, q, _ in flat] == [(g[5], list(g[4])) for g in GATES]
    for (_, _, p), g in zip(flat, GATES):
        same_floats(p, g[2])
    assert c.is_cx_basis() is False and c.is_zsx_basis() is False


@pytest.mark.parametrize("n", [0, 5])
@pytest.mark.parametrize("method, pnames, params, qnames, qubits, name, text", GATES, ids=GATE_IDS)
def test_gate_qubit_out_of_range(refused, n, method, pnames, params, qnames, qubits, name, text):
    c = kv.Circuit(n)
    if n:
        c.h(0)
    # on 5 qubits only the last operand is out of range; on 0 qubits the
    # first operand is reported
    bad = qubits[:-1] + (n,) if n else qubits
    reported = n if n else qubits[0]
    refused(c, ValueError, f"{method}: qubit 인덱스 {reported} 가 범위를 벗어남 (n_qubits={n})",
            getattr(c, method), *params, *bad)


MULTI = [g for g in GATES if len(g[4]) > 1]


@pytest.mark.parametrize("method, pnames, params, qnames, qubits, name, text", MULTI,
                         ids=[g[0] for g in MULTI])
def test_gate_repeated_qubit(refused, method, pnames, params, qnames, qubits, name, text):
    c = kv.Circuit(5)
    bad = qubits[:-1] + (qubits[0],)
    listed = ", ".join(map(str, bad))
    refused(c, ValueError, f"{method}: 큐비트 인덱스가 중복됨 ([{listed}])",
            getattr(c, method), *params, *bad)


@pytest.mark.parametrize("n, method, args, message", [
    (3, "ccx", (0, 5, 5), "ccx: qubit 인덱스 5 가 범위를 벗어남 (n_qubits=3)"),
    (3, "ccx", (1, 1, 7), "ccx: qubit 인덱스 7 가 범위를 벗어남 (n_qubits=3)"),
    (3, "ccx", (4, 7, 1), "ccx: qubit 인덱스 4 가 범위를 벗어남 (n_qubits=3)"),
    (3, "ccx", (0, 1, 1), "ccx: 큐비트 인덱스가 중복됨 ([0, 1, 1])"),
    (3, "cswap", (2, 0, 2), "cswap: 큐비트 인덱스가 중복됨 ([2, 0, 2])"),
    (2, "cx", (1, 1), "cx: 큐비트 인덱스가 중복됨 ([1, 1])"),
    (0, "h", (0,), "h: qubit 인덱스 0 가 범위를 벗어남 (n_qubits=0)"),
    (2, "h", (2**64 - 1,), "h: qubit 인덱스 18446744073709551615 가 범위를 벗어남 (n_qubits=2)"),
    (2, "crx", (0.5, 0, 2), "crx: qubit 인덱스 2 가 범위를 벗어남 (n_qubits=2)"),
])
def test_index_check_order(refused, n, method, args, message):
    c = kv.Circuit(n)
    refused(c, ValueError, message, getattr(c, method), *args)


@pytest.mark.parametrize("call, exc, prefix", [
    (lambda c: c.h("0"), TypeError, "argument 'qubit': "),
    (lambda c: c.h(1.0), TypeError, "argument 'qubit': "),
    (lambda c: c.h(None), TypeError, "argument 'qubit': "),
    (lambda c: c.h(-1), OverflowError, None),
    (lambda c: c.h(2**64), OverflowError, None),
    (lambda c: c.rx("a", 0), TypeError, "argument 'theta': "),
    (lambda c: c.rx(None, 0), TypeError, "argument 'theta': "),
    (lambda c: c.rx("a", -1), TypeError, "argument 'theta': "),  # declaration order
    (lambda c: c.cx(-1, "a"), OverflowError, None),
    (lambda c: c.cx(0, "1"), TypeError, "argument 'target': "),
    (lambda c: c.cu(0, 0, 0, [0], 0, 1), TypeError, "argument 'gamma': "),
    (lambda c: c.cx(0), TypeError, None),
    (lambda c: c.cx(0, 1, control=0), TypeError, None),
    (lambda c: c.h(qubit=0, bogus=1), TypeError, None),
    (lambda c: c.h(), TypeError, None),
])
def test_gate_argument_conversion(refused, call, exc, prefix):
    c = kv.Circuit(3)
    c.x(2)
    refused(c, exc, ("prefix", prefix) if prefix else None, call, c)


def test_real_and_index_conversions():
    c = kv.Circuit(3)
    c.rx(Fraction(1, 4), np.int64(2))
    c.ry(np.float32(0.5), 1)
    c.rz(np.int64(-2), 0)
    c.p(True, 0)
    c.crz(theta=7, control=np.uint8(1), target=0)
    assert c.instructions() == [("rx", [2], [0.25]), ("ry", [1], [0.5]), ("rz", [0], [-2.0]),
                                ("p", [0], [1.0]), ("crz", [1, 0], [7.0])]
    for _, _, params in c.instructions():
        assert all(type(v) is float for v in params)


def test_constructor():
    assert kv.Circuit(3).num_qubits() == 3
    assert kv.Circuit(n_qubits=0).num_qubits() == 0
    big = kv.Circuit(2**64 - 1)
    assert big.num_qubits() == 2**64 - 1
    big.cx(2**64 - 2, 0)
    assert big.instructions() == [("cx", [2**64 - 2, 0], [])]
    fresh = kv.Circuit(4)
    assert fresh.instructions() == [] and fresh.instructions_nested() == []
    assert fresh.global_phase == 0.0 and type(fresh.global_phase) is float
    assert fresh.has_dynamic() is False
    for bad, exc in [(-1, OverflowError), (2**64, OverflowError), (2.5, TypeError),
                     ("3", TypeError), (None, TypeError)]:
        with pytest.raises(exc):
            kv.Circuit(bad)
    with pytest.raises(TypeError):
        kv.Circuit()
    with pytest.raises(TypeError):
        kv.Circuit(1, 2)
