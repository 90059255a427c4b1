"""OpenQASM text nested to its bounds, read on threads with small stacks.

Threads started with threading.stack_size get far smaller stacks than the
main thread (musl's default is 128 KiB). Every nesting shape, at its bound
and just past it, must be read (or refused) there exactly as on the main
thread, and written back by to_qasm; on a stack too small even for that,
nested bodies are refused with ValueError, never by overflowing the stack.
The threads run in a child process, so that a crash fails the test."""

import json

from conftest import run_python

CHILD = r"""
import json, sys, threading
import kivo_python as kv

H = "OPENQASM 3.0; qubit[1] q; bit[2] c; "
KINDS = {
    "for": ("for int i in [0:1] {", "}"),
    "while": ("while (c == 1) {", "}"),
    "if": ("if (c == 0) {", "}"),
    "else": ("if (c == 0) { } else {", "}"),
    "switch": ("switch (c) { case 0 {", "} }"),
    "box": ("box {", "}"),
}


def nest(kind, depth):
    open_, close = KINDS[kind]
    return H + open_ * depth + "x q;" + close * depth


def gate_chain(depth):
    defs = " ".join("gate g%d(t) a { %s a; }" % (i, "rx(t)" if i == depth else "g%d(t / 2)" % (i + 1))
                    for i in range(1, depth + 1))
    return "qreg q[1]; " + defs + " g1(1) q;"


SHAPES = {}
for at, past in [(511, 512)]:
    for name, make in {
        "parentheses": lambda n: "qreg q[1]; rx(" + "(" * n + "1" + ")" * n + ") q[0];",
        "sin": lambda n: "qreg q[1]; rx(" + "sin(" * n + "1" + ")" * n + ") q[0];",
        "unary minus": lambda n: "qreg q[1]; rx(" + "-" * n + "1) q[0];",
        "powers": lambda n: "qreg q[1]; rx(1" + "**1" * n + ") q[0];",
        "sum": lambda n: "qreg q[1]; rx(1" + "+1" * n + ") q[0];",
    }.items():
        SHAPES[name] = (make(at), make(past))
for kind in KINDS:
    SHAPES[kind] = (nest(kind, 64), nest(kind, 65))
SHAPES["def"] = (H + "def f() {" + "for int i in [0:0] {" * 63 + "x q;" + "}" * 63 + "} f();",
                 H + "def f() {" + "for int i in [0:0] {" * 64 + "x q;" + "}" * 64 + "} f();")
SHAPES["else-if"] = (H + "if (c == 0) { }" + " else if (c == 0) { x q; }" * 63,
                     H + "if (c == 0) { }" + " else if (c == 0) { x q; }" * 64)
SHAPES["if prefixes"] = (H + "for int i in [0:0] {" * 63 + " if (c == 0) x q;" + "}" * 63,
                         H + "for int i in [0:0] {" * 64 + " if (c == 0) x q;" + "}" * 64)
SHAPES["gate expansion"] = (gate_chain(16), gate_chain(17))


def outcome(text):
    try:
        c = kv.Circuit.from_qasm(text)
    except ValueError as e:
        return ["refused", str(e)]
    try:
        written = c.to_qasm("3.0")
    except ValueError as e:
        written = "refused: " + str(e)
    return ["read", repr(c.instructions_nested()), written]


def on_thread(stack_kib, text):
    threading.stack_size(stack_kib * 1024)
    out = []
    t = threading.Thread(target=lambda: out.append(outcome(text)))
    t.start()
    t.join()
    threading.stack_size(0)
    return out[0]


for name, (at, past) in SHAPES.items():
    for which, text in [("at", at), ("past", past)]:
        row = {"main": outcome(text)}
        for kib in (32, 48, 128, 256):
            row[kib] = on_thread(kib, text)
        print(json.dumps([name, which, row]), flush=True)
"""

EXPRESSIONS = {"parentheses", "sin", "unary minus", "powers", "sum"}
STACK = "this thread's stack"


def test_nesting_at_its_bounds_on_threads_with_small_stacks():
    rows = [json.loads(line) for line in run_python(CHILD, timeout=300)]
    assert len(rows) == 2 * 15
    # The smallest stack Python allows cannot hold 64 levels of bodies.
    assert any(row["32"][0] == "refused" and STACK in row["32"][1] for _, _, row in rows)
    for name, which, row in rows:
        main = row.pop("main")
        # At the bound the main thread reads the text; just past it, the
        # bound's own message refuses it.
        assert main[0] == ("read" if which == "at" else "refused"), (name, which, main)
        if which == "past":
            bound = ("expression nested deeper than 512 levels" if name in EXPRESSIONS
                     else "inline expansion exceeded recursion limit 16" if name == "gate expansion"
                     else "statements nested deeper than 64 levels")
            assert bound in main[1], (name, main)
        for kib, got in row.items():
            if int(kib) >= 128 or name in EXPRESSIONS:
                assert got == main, (name, which, kib, got[:2], main[:2])
            else:
                # Too small for 64 levels of bodies: read (and written) as on
                # the main thread, or refused for the stack.
                assert (got == main or (got[0] == "refused" and STACK in got[1])
                        or (got[0] == "read" and got[1] == main[1] and STACK in got[2])), (
                    name, which, kib, got[:2])
