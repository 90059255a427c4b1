"""Hostile OpenQASM text: deep nesting, expansion bombs, huge registers,
huge literals, long names, dense and sparse text. Each text must be read or
refused with ValueError, in a child process under an address-space limit
and a timeout, so that a crash, a hang or a runaway allocation fails the
test instead of the session (MemoryError under the limit counts as a
failure: the bounds are meant to hold memory well below it).

Every bound of the reader's table in README.md is taken at its limit (the
text is read) and just past it (the text is refused with the bound's
message)."""

import json
import os
import resource
import subprocess
import textwrap

import pytest

from conftest import python_process

ADDRESS_SPACE = 2**30  # each child's whole address space
TIMEOUT = 120  # seconds per child; every text here takes well under two
# Idle BLAS worker threads would each reserve a malloc arena of address
# space in the child; with one thread the child starts near 70 MiB.
CHILD_ENV = dict(os.environ, OPENBLAS_NUM_THREADS="1")

# Text builders, shared by the children, which evaluate each case's text
# expression with them.
HELPERS = textwrap.dedent("""
    N = 100_000  # far past any depth that recursion without a bound would survive

    def doubling_gates(levels, body_gate="x a;"):
        defs = [f"gate g0 a {{ {body_gate} }}"]
        defs += [f"gate g{i} a {{ g{i-1} a; g{i-1} a; }}" for i in range(1, levels + 1)]
        return " ".join(defs)

    def wide_gates(levels, width, leaf=""):
        defs = [f"gate g0 a {{ {leaf} }}"]
        defs += [f"gate g{i} a {{" + f" g{i-1} a;" * width + " }" for i in range(1, levels + 1)]
        return " ".join(defs)

    KINDS = {  # opening and closing text of one level of each nesting statement
        "for": ("for int i in [0:1] {", "}"),
        "while": ("while (c == 0) {", "}"),
        "switch": ("switch (c) { case 0 {", "} }"),
        "default": ("switch (c) { default {", "} }"),
        "if": ("if (c == 0) {", "}"),
        "else": ("if (c == 0) { } else {", "}"),
        "box": ("box {", "}"),
        "def": ("box {", "}"),
    }

    def nest(kind, depth, inner=""):
        head = "OPENQASM 3.0; qubit[1] q; bit[2] c; "
        open_, close = KINDS[kind]
        if kind == "def":  # the def body is the first level
            return (head + "def f() {" + open_ * (depth - 1) + inner + close * (depth - 1)
                    + "} f();")
        return head + open_ * depth + inner + close * depth

    def else_if_chain(depth):
        return ("OPENQASM 3.0; qubit[1] q; bit[1] c; if (c == 0) { }"
                + " else if (c == 0) { x q; }" * (depth - 1))

    def user_gate_chain(depth):
        # g1 is called at depth 0, the library x inside g<depth> at depth `depth`.
        defs = ["gate g%d a { %s a; }" % (i, "x" if i == depth else "g%d" % (i + 1))
                for i in range(1, depth + 1)]
        return "qreg q[1]; " + " ".join(defs) + " g1 q;"

    def switch_calls(cases, calls, extra=""):
        # Each call makes one switch on a register of 0 bits and its cases.
        return ("OPENQASM 3; bit[0] c; qubit[1] q; def f() { switch (c) {"
                + " case 0 { }" * cases + " } }" + " f();" * calls + extra)

    def barrier_calls(per_call, calls, extra=""):
        # One work step per statement: the def itself, each call, each barrier.
        return "def f() {" + " barrier;" * per_call + " }" + " f();" * calls + extra

    LONG = "r" * 1_000_000
""")

CHILD = HELPERS + textwrap.dedent("""
    import json, sys, time
    import kivo_python as kv
    for name, expr, expected in json.loads(sys.stdin.read()):
        text = eval(expr)
        start = time.perf_counter()
        try:
            kv.Circuit.from_qasm(text)
            outcome, message = "accepted", ""
        except (ValueError, MemoryError) as e:
            outcome, message = type(e).__name__, str(e)
        seconds = time.perf_counter() - start
        del text
        if len(message) > 600:
            message = message[:300] + " ... " + message[-300:]
        print(json.dumps([name, outcome, message, seconds]), flush=True)
""")


def run_in_child(cases, address_space=ADDRESS_SPACE):
    """cases: (name, text expression, expected) with expected None for a text
    that is read, else a part of the ValueError message (or a tuple of
    alternatives)."""
    def limit_address_space():
        resource.setrlimit(resource.RLIMIT_AS, (address_space, address_space))

    try:
        proc = python_process(CHILD, input=json.dumps([[n, e, None] for n, e, _ in cases]),
                              timeout=TIMEOUT, env=CHILD_ENV, preexec_fn=limit_address_space)
    except subprocess.TimeoutExpired as e:
        done = (e.stdout or b"").decode() if isinstance(e.stdout, bytes) else (e.stdout or "")
        pytest.fail(f"timed out after {TIMEOUT} s; finished: {done}")
    results = [json.loads(line) for line in proc.stdout.splitlines()]
    assert proc.returncode == 0 and len(results) == len(cases), (
        proc.returncode, [r[0] for r in results], proc.stderr[-2000:])
    for (name, _, expected), (got_name, outcome, message, seconds) in zip(cases, results):
        print(f"{name:48s} {seconds:7.3f} s")
        assert got_name == name
        if expected is None:
            assert outcome == "accepted", (name, outcome, message)
        else:
            alternatives = expected if isinstance(expected, tuple) else (expected,)
            assert outcome == "ValueError" and any(a in message for a in alternatives), (
                name, outcome, message)


NESTED = "expression nested deeper than 512 levels"
STMTS = "statements nested deeper than 64 levels"
WORK = "program exceeds the lowering work budget of 67108864 steps"
INSTRUCTIONS = "program expands to more than 4194304 instructions"

HOSTILE = [
    ("parentheses", '"qreg q[1]; rx(" + "(" * N + "1" + ")" * N + ") q;"', NESTED),
    ("unary minus", '"qreg q[1]; rx(" + "-" * N + "1) q;"', NESTED),
    ("power chain", '"qreg q[1]; rx(2" + "**2" * N + ") q;"', NESTED),
    ("caret chain 2.0", '"OPENQASM 2.0; qreg q[1]; rx(2" + "^2" * N + ") q;"', NESTED),
    ("long sum", '"qreg q[1]; rx(1" + "+1" * N + ") q;"', NESTED),
    ("function calls", '"qreg q[1]; rx(" + "sin(" * N + "1" + ")" * N + ") q;"', NESTED),
    ("blocks", '"qreg q[1];" + "box {" * N + "}" * N', STMTS),
    ("else-if chain", '"qreg q[1]; creg c[1]; if (c == 0) { }" + " else if (c == 0) { }" * N',
     STMTS),
    ("if prefixes", '"qreg q[1]; creg c[1];" + " if (c == 0)" * N + " x q;"', STMTS),
    ("def bodies", '"qreg q[1]; def f() {" + " for i in [0:1] {" * N + "}" * N + " }"', STMTS),
    ("empty bodies", 'nest("for", N)', STMTS),
    ("instruction bomb", '"qreg q[1]; " + doubling_gates(15) + " g15 q;" * 200', INSTRUCTIONS),
    ("empty gate bomb", '"qreg q[1]; " + wide_gates(16, 8) + " g16 q;"', WORK),
    ("huge qreg", '"qreg q[9223372036854775807];"', "exceed 1048576 qubits in total"),
    ("qreg sum overflow", '"qreg a[9223372036854775807]; qreg b[9223372036854775807]; '
     'qreg c[9223372036854775807];"', "exceed 1048576 qubits in total"),
    ("huge creg", '"creg c[9223372036854775807];"', "exceed 65536 bits in total"),
    ("wide condition", '"qreg q[1]; creg c[65536]; if (c == 0) x q;"',
     "condition on 65536 bits nests 1024 conditions"),
    ("empty register index", '"qreg q[0]; x q[0];"', "qubit index 0 out of range (n_qubits=0)"),
    ("empty creg index", '"qreg q[1]; creg c[0]; measure q[0] -> c[0];"',
     "cbit index 0 out of range (n_cbits=0)"),
    ("huge condition literal", '"qreg q[1]; creg c[1]; if (c == " + "9" * N + ") x q;"',
     "integer literal of 100000 digits too large for a condition value"),
    ("huge size literal", '"qreg q[" + "9" * N + "];"', "too large for qreg size"),
    ("many operands", '"qreg q[200000]; foo " + ",".join(f"q[{i}]" for i in range(200_000)) + ";"',
     "qasm unknown gate 'foo'"),
    ("repeated operand far apart", '"qreg q[200000]; foo " + '
     '",".join(f"q[{i}]" for i in range(199_999)) + ",q[3];"', "duplicate qubit operand(s)"),
    ("mutual recursion", '"qreg q[1]; gate a x { b x; b x; } gate b x { a x; a x; } a q;"',
     "inline expansion exceeded recursion limit 16"),
    ("unclosed comment", '"qreg q[1]; /*" + " x q;" * N', "unterminated block comment"),
    ("unclosed string", '"include \\"" + "a" * N', "unterminated string literal at EOF"),
    # A syntax error early, a lexical error late: the lexical error is reported.
    ("lexical error after a syntax error", '"qreg q[1]; ) " + " x q;" * N + " @"',
     "qasm lex error at line 1:"),
    # Size-0 registers: the call is checked, then applied zero times.
    ("unknown gate on an empty register", '"qreg q[0]; foo q;"', "qasm unknown gate 'foo'"),
    ("parameters on an empty register", '"qreg q[0]; cx(1, 2, 3) q;"',
     "qasm gate 'cx' at line 1:12 expected 0 parameters, got 3"),
    ("qubits on an empty register", '"qreg q[0]; cx q;"',
     "qasm gate 'cx' at line 1:12 expected 2 qubits, got 1"),
]

# Valid texts that must stay cheap.
ACCEPTED = [
    ("long reals", '"qreg q[1]; rx(" + "7" * 1000000 + ".5) q; rx(0." + "0" * 1000000 + "1) q;"'),
    ("long integers", '"qreg q[1]; rx(" + "9" * N + ") q; rx(-" + "1" * 300 + ") q;"'),
    ("size-0 registers applied zero times",
     '"qreg e[0]; qreg q[2]; gate g(t) a, b { x a; } h e; cx e, e; g(1) e, q[0]; ccx e, q[1], e;"'),
]


def test_hostile_inputs_fail_cleanly_in_a_child_process():
    run_in_child(HOSTILE)


def test_valid_extremes_are_read_in_a_child_process():
    run_in_child([(n, e, None) for n, e in ACCEPTED])
    import kivo_python as kv
    c = kv.Circuit.from_qasm("qreg q[1]; rx(" + "9" * 400 + ") q; rx(-" + "1" * 25 + ") q;")
    assert c.instructions() == [("rx", [0], [float("inf")]), ("rx", [0], [-float("1" * 25)])]


# (name, text at the limit, text just past it, message past it). At the
# limit the text is read, except where noted.
BOUNDS = [
    *[(f"nesting: {kind}", f'nest("{kind}", 64, " x q;")', f'nest("{kind}", 65)', STMTS)
      for kind in ["for", "while", "switch", "default", "if", "else", "box", "def"]],
    *[(f"nesting: empty {kind} bodies", f'nest("{kind}", 64)', f'nest("{kind}", 65)', STMTS)
      for kind in ["for", "while", "switch", "else"]],
    ("nesting: else-if chain", "else_if_chain(64)", "else_if_chain(65)", STMTS),
    ("nesting: single-statement if", 'nest("for", 63, " if (c == 0) x q;")',
     'nest("for", 64, " if (c == 0) x q;")', STMTS),
    ("nesting: wide condition", '"OPENQASM 3; qubit[1] q; bit[4096] c; if (c == 0) x q;"',
     '"OPENQASM 3; qubit[1] q; bit[4096] c; for int i in [0:1] { if (c == 0) x q; }"',
     "condition on 4096 bits nests 64 conditions inside 1 control-flow levels"),
    ("expression depth", '"qreg q[1]; rx(" + "(" * 511 + "1" + ")" * 511 + ") q;"',
     '"qreg q[1]; rx(" + "(" * 512 + "1" + ")" * 512 + ") q;"', NESTED),
    ("expression depth: operators", '"qreg q[1]; rx(" + "-" * 511 + "1) q;"',
     '"qreg q[1]; rx(" + "-" * 512 + "1) q;"', NESTED),
    ("user gate expansion depth", "user_gate_chain(16)", "user_gate_chain(17)",
     "qasm gate 'x' inline expansion exceeded recursion limit 16"),
    ("declared qubits", '"qreg a[1048575]; qreg b[1];"', '"qreg a[1048575]; qreg b[2];"',
     "qreg/qubit declarations exceed 1048576 qubits in total"),
    ("declared classical bits", '"creg a[65535]; creg b[1];"', '"creg a[65535]; creg b[2];"',
     "creg/bit declarations exceed 65536 bits in total"),
    ("instructions", "switch_calls(4095, 1024)", 'switch_calls(4095, 1024, " x q;")',
     INSTRUCTIONS),
    ("lowering work", "barrier_calls(8192, 8191)", 'barrier_calls(8192, 8191, " barrier;")', WORK),
    # At the limit the digits are read, and the value is then too large for
    # the register.
    ("condition digits", '"qreg q[1]; creg c[1]; if (c == 1" + "0" * 19728 + ") x q;"',
     '"qreg q[1]; creg c[1]; if (c == 1" + "0" * 19729 + ") x q;"',
     "integer literal of 19730 digits too large for a condition value (at most 19729 digits)"),
]
AT_LIMIT_ERRORS = {"condition digits": "value out of range (creg max=1)"}


def test_each_bound_at_and_just_past_its_limit():
    cases = []
    for name, at, past, message in BOUNDS:
        cases.append((name + " (at)", at, AT_LIMIT_ERRORS.get(name)))
        cases.append((name + " (past)", past, message))
    run_in_child(cases)


# Small texts that used to take gigabytes or minutes. Under the child's
# address-space limit each must be read or refused with ValueError.
AMPLIFIERS = [
    ("wide conditions, 60000 times", '"qreg q[1]; creg c[4096];" + " if (c == 0) x q[0];" * 60000',
     (WORK, INSTRUCTIONS)),
    ("def of 2000 empty block ifs, 1500 calls",
     '"OPENQASM 3; qubit[1] q; bit[64] c; def f() {" + " if (c == 0) { }" * 2000 + " }"'
     ' + " f();" * 1500', INSTRUCTIONS),
    ("def of a switch of 20000 empty cases, 1500 calls",
     '"OPENQASM 3; qubit[1] q; bit[64] c; def f() { switch (c) {" + " case 1 { }" * 20000'
     ' + " } }" + " f();" * 1500', INSTRUCTIONS),
    ("def of 2000 empty for loops, 3000 calls",
     '"OPENQASM 3; qubit[1] q; def f() {" + " for int i in [0:1] { }" * 2000 + " }"'
     ' + " f();" * 3000', INSTRUCTIONS),
    ("gates inside 64 nested loops",
     '"OPENQASM 3; qubit[1] q;" + "for int i in [0:1] {" * 64 + "x q;" * 1000000 + "}" * 64', WORK),
    ("150 MB of blanks around one gate",
     '" " * 75_000_000 + "qreg q[1]; x q;" + " " * 75_000_000', None),
]

# Long names resolved in every expansion: each name is hashed once.
LONG_NAMES = [
    ("1 MB register name in a gate expanded 8^7 times",
     '"qreg q[1]; qreg " + LONG + "[0]; gate w a, b { } " + wide_gates(7, 8, "w a, " + LONG + ";")'
     ' + " g7 q;"', None),
    ("1 MB register names in a def called 250000 times",
     '"OPENQASM 3; qubit[1] q; qubit[0] " + LONG + "; bit[0] " + LONG + "c; def f() { reset "'
     ' + LONG + "; if (" + LONG + "c == 0) { } } " + "f(); " * 250000', None),
    ("100000 size-0 operands in a gate expanded 8^5 times",
     '"qreg q[1]; qreg e[0]; gate w a" + "".join(f", b{i}" for i in range(100000)) + " { } "'
     ' + wide_gates(5, 8, "w a" + ", e" * 100000 + ";") + " g5 q;"', WORK),
]


def test_small_texts_stay_within_memory():
    run_in_child(AMPLIFIERS)


# At the instruction bound, bodies hold what they need: a body of 33 gates
# would otherwise keep room for 64 (the whole program about 900 MB).
AT_THE_INSTRUCTION_BOUND = [
    ("def of 1000 loops of 33 gates, 123 calls",
     '"OPENQASM 3; qubit[1] q; def f() {" + (" for i in [0:1] {" + "x q;" * 33 + "}") * 1000'
     ' + "}" + " f();" * 123', None),
]


def test_bodies_at_the_instruction_bound_stay_within_memory():
    run_in_child(AT_THE_INSTRUCTION_BOUND, address_space=800 * 2**20)


def test_long_names_stay_within_time():
    run_in_child(LONG_NAMES)
