"""Circuit.from_qasm and Circuit.to_qasm: the gate library against Qiskit's
gate matrices, the Python surface, every error kind end to end, and
control flow read from OpenQASM and run."""

import re

import numpy as np
import pytest
from qiskit import QuantumCircuit
from qiskit.circuit import library as qlib
from qiskit.quantum_info import Operator

import kivo_python as kv
from statevector_model import circuit_unitary

PARAMS = (0.3, -1.1, 0.7, 2.1)

# Library name -> (parameter count, Qiskit gate on those parameters).
LIBRARY = {
    "h": (0, qlib.HGate), "x": (0, qlib.XGate), "y": (0, qlib.YGate), "z": (0, qlib.ZGate),
    "s": (0, qlib.SGate), "t": (0, qlib.TGate), "sdg": (0, qlib.SdgGate), "tdg": (0, qlib.TdgGate),
    "id": (0, qlib.IGate), "u0": (1, lambda _: qlib.IGate()),
    "U": (3, qlib.UGate), "u": (3, qlib.UGate), "u3": (3, qlib.U3Gate), "u2": (2, qlib.U2Gate),
    "p": (1, qlib.PhaseGate), "phase": (1, qlib.PhaseGate), "u1": (1, qlib.U1Gate),
    "rx": (1, qlib.RXGate), "ry": (1, qlib.RYGate), "rz": (1, qlib.RZGate),
    "sx": (0, qlib.SXGate), "sxdg": (0, qlib.SXdgGate),
    "cx": (0, qlib.CXGate), "CX": (0, qlib.CXGate), "cz": (0, qlib.CZGate), "cy": (0, qlib.CYGate),
    "ch": (0, qlib.CHGate), "crx": (1, qlib.CRXGate), "cry": (1, qlib.CRYGate),
    "crz": (1, qlib.CRZGate), "cp": (1, qlib.CPhaseGate), "cu1": (1, qlib.CU1Gate),
    "cu3": (3, qlib.CU3Gate), "cu": (4, qlib.CUGate), "swap": (0, qlib.SwapGate),
    "iswap": (0, qlib.iSwapGate), "dcx": (0, qlib.DCXGate), "ecr": (0, qlib.ECRGate),
    "rxx": (1, qlib.RXXGate), "ryy": (1, qlib.RYYGate), "rzz": (1, qlib.RZZGate),
    "rzx": (1, qlib.RZXGate), "xx_plus_yy": (1, qlib.XXPlusYYGate),
    "xx_minus_yy": (1, qlib.XXMinusYYGate), "ccx": (0, qlib.CCXGate), "toffoli": (0, qlib.CCXGate),
    "cswap": (0, qlib.CSwapGate), "fredkin": (0, qlib.CSwapGate), "rccx": (0, qlib.RCCXGate),
}


@pytest.mark.parametrize("name", sorted(LIBRARY))
def test_library_gate_unitaries_match_qiskit(name):
    n_params, make = LIBRARY[name]
    params = PARAMS[:n_params]
    gate = make(*params)
    qubits = [2, 0, 1][:gate.num_qubits]  # operand order matters
    text = "qreg q[3]; {}{} {};".format(
        name, "(" + ",".join(map(repr, params)) + ")" if params else "",
        ",".join(f"q[{i}]" for i in qubits))
    ref = QuantumCircuit(3)
    ref.append(gate, qubits)
    ours = circuit_unitary(kv.Circuit.from_qasm(text))
    np.testing.assert_allclose(ours, Operator(ref).data, atol=1e-12)


def test_gphase_changes_only_the_global_phase():
    c = kv.Circuit.from_qasm("OPENQASM 3.0; qubit[1] q; gphase(0.5); gphase(-pi);")
    assert c.instructions() == [] and c.global_phase == pytest.approx(0.5 - np.pi)


def test_user_gates_broadcasts_and_measurements():
    c = kv.Circuit.from_qasm("""OPENQASM 2.0;
        include "qelib1.inc";
        qreg a[2]; qreg b[2]; creg m[2]; creg n[2];
        gate rot(t, p) x, y { ry(t / 2) x; cx x, y; rz(-p ^ 2) y; }
        h a;
        rot(pi / 3, 0.5) a, b;
        cx a[0], b;
        measure a -> m;
        n[1] = measure b[0];
    """)
    assert c.instructions() == [
        ("h", [0], []), ("h", [1], []),
        ("ry", [0], [np.pi / 6]), ("cx", [0, 2], []), ("rz", [2], [-0.25]),
        ("ry", [1], [np.pi / 6]), ("cx", [1, 3], []), ("rz", [3], [-0.25]),
        ("cx", [0, 2], []), ("cx", [0, 3], []),
        ("measure", [0], [0.0]), ("measure", [1], [1.0]), ("measure", [2], [3.0]),
    ]


def test_to_qasm_versions_and_arguments():
    c = kv.Circuit(2)
    c.h(0)
    c.cp(0.5, 0, 1)
    default = c.to_qasm()
    assert default == c.to_qasm("2") == c.to_qasm(version="2.0")
    assert default.splitlines()[-1] == "cu1(0.5) q[0],q[1];"
    assert c.to_qasm("3") == c.to_qasm("3.0") != default
    for bad in ("3.1", "2.1", "3.00", " 2.0", "", "v2"):
        with pytest.raises(ValueError) as info:
            c.to_qasm(bad)
        assert str(info.value) == f"to_qasm: version 은 '2.0' 또는 '3.0' 이어야 합니다 (입력: \"{bad}\")"
    with pytest.raises(ValueError, match=r'\(입력: "a\\"b\\\\"\)$'):
        c.to_qasm('a"b\\')
    with pytest.raises(TypeError, match="^argument 'version'"):
        c.to_qasm(2.0)
    with pytest.raises(TypeError, match="^argument 'qasm'"):
        kv.Circuit.from_qasm(b"qreg q[1];")
    assert kv.Circuit(1).from_qasm(qasm="qreg q[3];").num_qubits() == 3  # static method


def test_docstrings():
    assert kv.Circuit.from_qasm.__text_signature__ == "(qasm)"
    assert kv.Circuit.to_qasm.__text_signature__ == '($self, version="2.0")'
    assert kv.Circuit.from_qasm.__doc__ and kv.Circuit.to_qasm.__doc__
    names = [n for n in vars(kv.Circuit) if not n.startswith("_")]
    assert names.index("from_qasm") + 1 == names.index("to_qasm")
    assert names.index("to_qasm") < names.index("unitary")


def test_failed_export_and_read_messages():
    c = kv.Circuit(1)
    c.add_for_loop(2, kv.Circuit(1))
    with pytest.raises(ValueError) as info:
        c.to_qasm()
    assert str(info.value) == ("to_qasm: qasm export error: OpenQASM 2.0 doesn't support for loop; "
                               "use to_qasm(\"3.0\")")
    assert c.to_qasm("3.0").endswith("qubit[1] q;\nfor int _ in [0:1] {\n}\n")
    with pytest.raises(ValueError) as info:
        kv.Circuit.from_qasm("qreg q[1]; x q")
    assert str(info.value) == "qasm parse error at line 1:15: expected ';', got Eof"


# One program for every error kind the reader raises.
ERRORS = [
    ("qreg q[1];\n  $", "qasm lex error at line 2:3: unexpected character '$'"),
    ("qreg q[1]; x q[0] q[1];", "qasm parse error at line 1:19: expected ';', got Ident(\"q\")"),
    ("qreg q[1]; qreg q[2];", "qasm lower error: duplicate qreg/qubit declaration \"q\""),
    ("include \"my.inc\";", "qasm unsupported feature: include of \"my.inc\" at line 1:1 not "
     "supported (only qelib1.inc / stdgates.inc) (planned for v0.4+)"),
    ("qreg q[1]; bell q;", "qasm unknown gate 'bell' at line 1:12"),
    ("qreg q[1]; cx q[0];", "qasm gate 'cx' at line 1:12 expected 2 qubits, got 1"),
    ("qreg q[1]; x q[1];", "qasm qubit index 1 out of range (n_qubits=1)"),
    ("qreg q[1]; creg c[1]; measure q[0] -> c[3];", "qasm cbit index 3 out of range (n_cbits=1)"),
    ("qreg q[1]; gate a x { b x; } gate b x { a x; } a q;",
     "qasm gate 'b' inline expansion exceeded recursion limit 16"),
    ("qreg q[1]; if (flag == 1) x q;",
     "qasm 'if (flag == ...)' at line 1:12: classical register 'flag' is not defined"),
    ("qreg q[1]; creg c[70]; if (c == 1180591620717411303424) x q;",
     "qasm 'if (c == 1180591620717411303424)' at line 1:24: value out of range (creg max=2^70 - 1)"),
    ("qreg q[2]; creg c[1]; if (c == 1) ch q[0], q[1];",
     "qasm 'if (c == N) ...' at line 1:23: body must lower to exactly one gate (got 7)"),
    ("qreg q[3]; ccx q[0], q[1], q[0];", "qasm gate 'ccx' at line 1:12: duplicate qubit operand(s) "
     "[0, 1, 0] — multi-qubit gate operands must be distinct"),
]


@pytest.mark.parametrize("text, message", ERRORS)
def test_every_error_kind_reaches_python_unchanged(text, message):
    with pytest.raises(ValueError) as info:
        kv.Circuit.from_qasm(text)
    assert str(info.value) == message


def run_counts(text, shots=64, seed=7):
    return kv.run(kv.Circuit.from_qasm(text), shots=shots, seed=seed).counts()


def test_conditions_run_as_written():
    # Set c to 2, then only the branches that compare equal to 2 act.
    prefix = "OPENQASM 3.0; qubit[3] q; bit[2] c; x q[1]; c[0] = measure q[0]; c[1] = measure q[1];"
    single = prefix + "if (c == 2) x q[2]; if (c == 1) x q[0]; measure q -> c;"
    assert run_counts(single.replace("bit[2] c", "bit[3] c").replace("measure q -> c;",
                                                                    "c[2] = measure q[2];")) == {"110": 64}
    blocks = prefix + """
        if (c == 1) { x q[0]; } else if (c == 2) { x q[2]; } else { x q[1]; }
        switch (c) { case 2 { x q[0]; } default { x q[1]; } }
        for i in [0:2:4] { x q[1]; }
        bit[3] out; out = measure q;"""
    # q0: switch case 2 -> 1; q1: x, then three more x -> 0; q2: else-if -> 1.
    assert run_counts(blocks) == {"10110": 64}


def test_while_loop_from_qasm_repeats_until_the_condition_fails():
    c = kv.Circuit.from_qasm("""OPENQASM 3.0; qubit[1] q; bit[1] c;
        c[0] = measure q[0];
        while (c == 0) { h q[0]; c[0] = measure q[0]; }""")
    nested = c.instructions_nested()
    assert nested[1][0] == "while_loop" and nested[1][2][3] == 256
    assert run_counts(c.to_qasm("3.0"), shots=200, seed=3) == {"1": 200}


def qiskit_programs():
    """Programs as Qiskit's OpenQASM 3 exporter writes them, each with a
    construct the reader refuses, and the circuit they describe."""
    from qiskit import qasm3, transpile
    from qiskit.transpiler import CouplingMap
    bell = QuantumCircuit(2)
    bell.h(0)
    bell.cx(0, 1)
    laid_out = transpile(bell, coupling_map=CouplingMap.from_line(2),
                         basis_gates=["rz", "sx", "x", "cx"], seed_transpiler=1)
    conditioned = QuantumCircuit(2, 1)
    conditioned.x(0)
    conditioned.measure(0, 0)
    with conditioned.if_test((conditioned.clbits[0], 1)):
        conditioned.x(1)
    loop = QuantumCircuit(1, 1)
    loop.x(0)
    loop.measure(0, 0)
    with loop.while_loop((loop.clbits[0], 1)):
        loop.x(0)
        loop.measure(0, 0)
    delayed = QuantumCircuit(1)
    delayed.h(0)
    delayed.delay(100, 0, unit="ns")
    return {"$0": (qasm3.dumps(laid_out), laid_out), "if (c[0])": (qasm3.dumps(conditioned), None),
            "while (c[0])": (qasm3.dumps(loop), None), "delay": (qasm3.dumps(delayed), delayed)}


def rewritten(construct, text):
    """The text with the construct replaced as from_qasm's docstring says."""
    if construct == "$0":
        n = 1 + max(int(m) for m in re.findall(r"\$(\d+)", text))
        text = re.sub(r"\$(\d+)", r"q[\1]", text)
        return text.replace('include "stdgates.inc";', f'include "stdgates.inc";\nqubit[{n}] q;')
    if construct == "delay":
        return "\n".join(line for line in text.splitlines() if not line.startswith("delay"))
    # Qiskit's one-bit register c is already a register of its own.
    return text.replace("(c[0])", "(c == 1)")


@pytest.mark.parametrize("construct", ["$0", "if (c[0])", "while (c[0])", "delay"])
def test_what_other_toolkits_write_is_refused_and_the_replacement_reads(construct):
    from qiskit.quantum_info import Statevector
    text, circuit = qiskit_programs()[construct]
    token = {"$0": "$0", "delay": "delay["}.get(construct, construct)
    assert token in text, text
    with pytest.raises(ValueError):
        kv.Circuit.from_qasm(text)
    assert construct in kv.Circuit.from_qasm.__doc__
    fixed = kv.Circuit.from_qasm(rewritten(construct, text))
    r = kv.run(fixed, shots=50, seed=2)
    if circuit is not None:  # a gate-only circuit: the same state, up to a global phase
        want = Statevector(circuit).data
        assert abs(np.vdot(want, r.statevector())) == pytest.approx(1.0)
    elif construct == "if (c[0])":  # x 0, measure 1, so x 1 acts: |11>
        assert r.counts() == {"1": 50} and r.probabilities()[3] == pytest.approx(1.0)
    else:  # x 0, measure 1: one more x and measure 0 ends the loop
        assert r.counts() == {"0": 50} and r.probabilities()[0] == pytest.approx(1.0)


def test_def_subroutines_inline_at_each_call():
    c = kv.Circuit.from_qasm("""OPENQASM 3.0;
        qubit[3] q; bit[3] c;
        def bell(qubit a, qubit b) { h a; cx a, b; }
        def rotate_all(qubit[3] r, float theta) { rx(theta) r; }
        bell(q[0], q[2]);
        rotate_all(q, pi / 2);
        def readout(qubit[3] r, bit[3] m) { measure r -> m; }
        readout(q, c);""")
    assert [op[0] for op in c.instructions()] == ["h", "cx", "rx", "rx", "rx",
                                                   "measure", "measure", "measure"]
    assert c.instructions()[1] == ("cx", [0, 2], [])


def include_file_gates(name):
    """(gate name, parameter count, qubit count) of each gate an include file
    of Qiskit's defines."""
    import os
    import re

    import qiskit
    path = os.path.join(os.path.dirname(qiskit.__file__), "qasm", "libs", name)
    out = []
    for m in re.finditer(r"^gate ([A-Za-z0-9_]+)(?:\(([^)]*)\))?\s+([^{]+)\{", open(path).read(),
                         re.M):
        params = [p for p in (m.group(2) or "").split(",") if p.strip()]
        out.append((m.group(1), len(params), len(m.group(3).split(","))))
    return out


@pytest.mark.parametrize("include, missing", [
    ("qelib1.inc", {"csx", "c3x", "c3sqrtx", "c4x", "rc3x"}),
    ("stdgates.inc", {"cphase"}),
])
def test_library_gaps_against_other_toolkits_include_files(include, missing):
    # The gates README.md names as missing are exactly those of the file the
    # library does not read; the text may still define them.
    unknown = set()
    for name, n_params, n_qubits in include_file_gates(include):
        args = "(" + ",".join(["0.5"] * n_params) + ")" if n_params else ""
        call = f"{name}{args} " + ",".join(f"q[{i}]" for i in range(n_qubits)) + ";"
        try:
            kv.Circuit.from_qasm(f"qreg q[{n_qubits}]; {call}")
        except ValueError as e:
            assert str(e).startswith(f"qasm unknown gate '{name}'"), str(e)
            unknown.add(name)
            defined = kv.Circuit.from_qasm(
                f"qreg q[{n_qubits}]; gate {name}{args.replace('0.5', 'p')} "
                + ",".join(f"a{i}" for i in range(n_qubits)) + " { x a0; } " + call)
            assert defined.instructions() == [("x", [0], [])]
    assert unknown == missing


def test_xx_plus_yy_and_xx_minus_yy_take_one_parameter():
    for name in ("xx_plus_yy", "xx_minus_yy"):
        c = kv.Circuit.from_qasm(f"qreg q[2]; {name}(0.5) q[0], q[1];")
        assert c.instructions() == [(name, [0, 1], [0.5])]
        # The library is asked first: a definition with two parameters in
        # the text does not make a two-parameter call readable.
        for text in (f"qreg q[2]; {name}(0.5, 0.25) q[0], q[1];",
                     f"qreg q[2]; gate {name}(t, b) a, c {{ rxx(t) a, c; }} "
                     f"{name}(0.5, 0.25) q[0], q[1];"):
            with pytest.raises(ValueError, match=f"qasm gate '{name}' at line 1:.* expected 1 "
                               "parameters, got 2"):
                kv.Circuit.from_qasm(text)
