"""Hostile OpenQASM text: deep nesting, expansion bombs, huge registers and
huge literals. Each input must end in ValueError without crashing or
hanging the interpreter. They run in a child process so that a crash fails
this test instead of the whole session."""

import json
import subprocess
import sys
import textwrap

N = 100_000  # far past any depth that recursion without a bound would survive


def doubling_gates(levels, body_gate="x a;"):
    defs = [f"gate g0 a {{ {body_gate} }}"]
    defs += [f"gate g{i} a {{ g{i-1} a; g{i-1} a; }}" for i in range(1, levels + 1)]
    return " ".join(defs)


def wide_gates(levels, width):
    defs = ["gate g0 a { }"]
    defs += [f"gate g{i} a {{" + f" g{i-1} a;" * width + " }" for i in range(1, levels + 1)]
    return " ".join(defs)


NESTED = "expression nested deeper than 512 levels"
STMTS = "statements nested deeper than 64 levels"
WORK = "program exceeds the lowering work budget of 67108864 steps"

# (name, text, expected part of the message)
HOSTILE = [
    ("parentheses", "qreg q[1]; rx(" + "(" * N + "1" + ")" * N + ") q;", NESTED),
    ("unary minus", "qreg q[1]; rx(" + "-" * N + "1) q;", NESTED),
    ("power chain", "qreg q[1]; rx(2" + "**2" * N + ") q;", NESTED),
    ("caret chain 2.0", "OPENQASM 2.0; qreg q[1]; rx(2" + "^2" * N + ") q;", NESTED),
    ("long sum", "qreg q[1]; rx(1" + "+1" * N + ") q;", NESTED),
    ("function calls", "qreg q[1]; rx(" + "sin(" * N + "1" + ")" * N + ") q;", NESTED),
    ("blocks", "qreg q[1];" + "box {" * N + "}" * N, STMTS),
    ("else-if chain", "qreg q[1]; creg c[1]; if (c == 0) { }" + " else if (c == 0) { }" * N,
     STMTS),
    ("if prefixes", "qreg q[1]; creg c[1];" + " if (c == 0)" * N + " x q;", STMTS),
    ("def bodies", "qreg q[1]; def f() {" + " for i in [0:1] {" * N + "}" * N + " }", STMTS),
    ("instruction bomb", "qreg q[1]; " + doubling_gates(15) + " g15 q;" * 200,
     "program expands to more than 4194304 instructions"),
    ("empty gate bomb", "qreg q[1]; " + wide_gates(16, 8) + " g16 q;", WORK),
    ("huge qreg", "qreg q[9223372036854775807];", "exceed 1048576 qubits in total"),
    ("qreg sum overflow", "qreg a[9223372036854775807]; qreg b[9223372036854775807]; "
     "qreg c[9223372036854775807];", "exceed 1048576 qubits in total"),
    ("huge creg", "creg c[9223372036854775807];", "exceed 65536 bits in total"),
    ("wide condition", "qreg q[1]; creg c[65536]; if (c == 0) x q;",
     "condition on 65536 bits nests 1024 conditions"),
    ("empty register index", "qreg q[0]; x q[0];", "qubit index 0 out of range (n_qubits=0)"),
    ("empty creg index", "qreg q[1]; creg c[0]; measure q[0] -> c[0];",
     "cbit index 0 out of range (n_cbits=0)"),
    ("huge condition literal", "qreg q[1]; creg c[1]; if (c == " + "9" * N + ") x q;",
     "integer literal of 100000 digits too large for a condition value"),
    ("huge size literal", "qreg q[" + "9" * N + "];", "too large for qreg size"),
    ("huge literal in expression", "qreg q[1]; rx(" + "9" * N + ") q;",
     "too large in expression"),
    ("many operands", "qreg q[200000]; foo " + ",".join(f"q[{i}]" for i in range(200_000)) + ";",
     "qasm unknown gate 'foo'"),
    ("repeated operand far apart", "qreg q[200000]; foo " +
     ",".join(f"q[{i}]" for i in range(199_999)) + ",q[3];", "duplicate qubit operand(s)"),
    ("mutual recursion", "qreg q[1]; gate a x { b x; b x; } gate b x { a x; a x; } a q;",
     "inline expansion exceeded recursion limit 16"),
    ("unclosed comment", "qreg q[1]; /*" + " x q;" * N, "unterminated block comment"),
    ("unclosed string", 'include "' + "a" * N, "unterminated string literal at EOF"),
]

CHILD = textwrap.dedent("""
    import json, sys, time
    import kivo_python as kv
    for name, text, expected in json.loads(sys.stdin.read()):
        start = time.perf_counter()
        try:
            kv.Circuit.from_qasm(text)
            outcome, found, message = "accepted", False, ""
        except ValueError as e:
            outcome, found, message = "ValueError", expected in str(e), str(e)[:200]
        seconds = time.perf_counter() - start
        print(json.dumps([name, outcome, found, message, seconds]), flush=True)
    # Long literals that are valid stay cheap too.
    c = kv.Circuit.from_qasm("qreg q[1]; rx(" + "7" * 1000000 + ".5) q; rx(0." + "0" * 1000000 + "1) q;")
    print(json.dumps(["long reals", "accepted", True, repr(c.instructions()), 0.0]), flush=True)
""")


def test_hostile_inputs_fail_cleanly_in_a_child_process():
    proc = subprocess.run([sys.executable, "-c", CHILD], input=json.dumps(HOSTILE),
                          capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stderr[-2000:]
    results = [json.loads(line) for line in proc.stdout.splitlines()]
    assert [r[0] for r in results] == [h[0] for h in HOSTILE] + ["long reals"]
    for name, outcome, found, message, seconds in results[:-1]:
        print(f"{name:28s} {seconds:7.3f} s")
        assert outcome == "ValueError" and found, (name, message)
    assert results[-1][3] == "[('rx', [0], [inf]), ('rx', [0], [0.0])]"
