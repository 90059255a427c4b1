#!/usr/bin/env python3
"""OpenQASM reader under hostile text: time and peak memory per shape.

Each shape is a small generator of OpenQASM text built to push one bound of
the reader (nesting, instructions, condition bits, work, name lengths,
token and syntax-tree density, blanks). Every text is read by
`Circuit.from_qasm` in a child process under an address-space limit
(RLIMIT_AS, default 4 GiB) and a timeout, and the row shows

- outcome: "ok", the start of the ValueError/MemoryError text, "timeout",
  or the child's exit status when it died;
- seconds: the from_qasm call alone;
- MiB: the rise of the child's peak resident memory during the call (the
  text is generated before the high-water mark is read).

Usage (from the repository root, after building the module):

    python3 bench/qasm_hostile.py                    # every shape
    python3 bench/qasm_hostile.py --only nest,wide   # shapes whose name contains a word
    python3 bench/qasm_hostile.py --as-gib 2 --timeout 120
"""

import argparse
import json
import os
import subprocess
import sys
import textwrap

SHAPES = {}


def shape(name):
    def register(fn):
        SHAPES[name] = fn
        return fn
    return register


def gates_tree(levels, width, leaf):
    """g0 holds `leaf`; g(i) calls g(i-1) `width` times."""
    defs = [f"gate g0 a {{ {leaf} }}"]
    defs += [f"gate g{i} a {{" + f" g{i - 1} a;" * width + " }" for i in range(1, levels + 1)]
    return "\n".join(defs)


# ---- nesting: empty innermost bodies, one past the limit
for kind, opener in {
    "for": "for int i in [0:1] {",
    "while": "while (c == 0) {",
    "switch": "switch (c) { case 0 {",
    "box": "box {",
}.items():
    closer = "} }" if kind == "switch" else "}"

    @shape(f"nest {kind} x65")
    def _nest(opener=opener, closer=closer):
        return "OPENQASM 3.0; qubit[1] q; bit[2] c;\n" + opener * 65 + closer * 65


@shape("nest else-if x65")
def _nest_else_if():
    return ("OPENQASM 3.0; qubit[1] q; bit[2] c;\n"
            + " else ".join(["if (c == 0) { }"] * 65))


@shape("nest wide if in 63 fors")
def _nest_wide_if():
    return ("OPENQASM 3.0; qubit[1] q; bit[128] c;\n"
            + "for int i in [0:1] {" * 63 + " if (c == 0) x q; " + "}" * 63)


# ---- instructions and condition bits
@shape("wide if x20000 (creg 4096)")
def _wide_if():
    return "qreg q[1]; creg c[4096];\n" + "if (c == 0) x q[0];\n" * 20000


@shape("def of 2000 empty ifs x1500 calls")
def _def_ifs():
    return ("OPENQASM 3.0; qubit[1] q; bit[64] c;\ndef f() {"
            + " if (c == 0) { }" * 2000 + " }\n" + "f();\n" * 1500)


@shape("def of empty fors x calls")
def _def_fors():
    return ("OPENQASM 3.0; qubit[1] q;\ndef f() {" + " for int i in [0:1] { }" * 2000
            + " }\n" + "f();\n" * 1500)


@shape("def switch 20000 empty cases x calls")
def _def_switch():
    return ("OPENQASM 3.0; qubit[1] q; bit[64] c;\ndef f() { switch (c) {"
            + " case 1 { }" * 20000 + " } }\n" + "f();\n" * 1500)


@shape("def wide ifs in while x calls")
def _def_wide_while():
    return ("OPENQASM 3.0; qubit[1] q; bit[64] c; bit[4096] w;\ndef f() { while (c == 0) {"
            + " if (w == 0) x q;" * 200 + " } }\n" + "f();\n" * 2000)


@shape("def of 1000 loops of 33 gates x123 calls")
def _def_loops_of_gates():
    return ("OPENQASM 3.0; qubit[1] q;\ndef f() {" + (" for int i in [0:1] {" + " x q;" * 33 + " }") * 1000
            + " }\n" + "f();\n" * 123)


@shape("huge sine arguments in a gate tree 8^7")
def _sines():
    terms = "sin(t)"
    for _ in range(8):
        terms = f"({terms}+{terms})"
    defs = [f"gate g0(t) a {{ rx({terms}) e; }}"]
    defs += [f"gate g{i}(t) a {{" + f" g{i - 1}(t) a;" * 8 + " }" for i in range(1, 8)]
    return "qreg q[1]; qreg e[0];\n" + "\n".join(defs) + "\ng7(1e300) q;"


@shape("top-level empty blocks")
def _empty_blocks():
    return "OPENQASM 3.0; qubit[1] q; bit[64] c;\n" + "if (c == 0) { } else { }\n" * 300000


@shape("gate tree 8^8 of x")
def _gate_tree():
    return "qreg q[1];\n" + gates_tree(8, 8, "x a;") + "\ng8 q;"


@shape("gate tree 8^16 empty")
def _gate_tree_empty():
    return "qreg q[1];\n" + gates_tree(16, 8, "") + "\ng16 q;"


# ---- names: long register names resolved many times
LONG = "r" * 1_000_000


@shape("1 MB register name in gate x8^7")
def _long_name_gate():
    return (f"qreg q[1]; qreg {LONG}[0];\n" + gates_tree(7, 8, f"x {LONG};") + "\ng7 q;")


@shape("1 MB register name in def x calls")
def _long_name_def():
    return (f"OPENQASM 3.0; qubit[1] q; qubit[0] {LONG}; bit[0] {LONG}c;\n"
            f"def f() {{ reset {LONG}; if ({LONG}c == 0) {{ }} }}\n" + "f();\n" * 250000)


@shape("gate with 100000 size-0 operands x8^5")
def _many_operands_gate():
    wide = "gate wide a" + "".join(f", b{i}" for i in range(100000)) + " { }\n"
    return ("qreg q[1]; qreg e[0];\n" + wide
            + gates_tree(5, 8, "wide a" + ", e" * 100000 + ";") + "\ng5 q;")


@shape("64 nested fors around 1M gates")
def _deep_gates():
    return ("OPENQASM 3.0; qubit[1] q;\n" + "for int i in [0:1] {" * 64 + "x q;" * 1_000_000
            + "}" * 64)


@shape("4 nested fors around 1M gates")
def _shallow_gates():
    return ("OPENQASM 3.0; qubit[1] q;\n" + "for int i in [0:1] {" * 4 + "x q;" * 1_000_000
            + "}" * 4)


# ---- names sharing one bucket of the C++ standard library's unkeyed string
# hash (libstdc++'s, found by brute force): a table built on that hash walks
# the whole chain at every lookup of "a".
def std_hash_colliders(target, count, buckets=10273):
    import numpy as np
    u, mul, seed = np.uint64, 0xC6A4A7935BD1E995, 0xC70F6907

    def tail_hash(word, n):  # libstdc++'s hash of n <= 7 bytes held in `word`
        with np.errstate(over="ignore"):
            h = (u(seed ^ (n * mul % 2**64)) ^ word) * u(mul)
            h = (h ^ (h >> u(47))) * u(mul)
            return h ^ (h >> u(47))

    want = int(tail_hash(u(int.from_bytes(target.encode(), "little")), len(target))) % buckets
    letters = np.arange(26, dtype=u) + u(ord("a"))
    i = np.arange(26**3, dtype=u)
    tails = (letters[i % 26] << u(32)) | (letters[i // 26 % 26] << u(40)) | (letters[i // 676] << u(48))
    found, head = [], 0
    while len(found) < count:
        word = u(sum((ord("a") + head // 26**k % 26) << (8 * k) for k in range(4)))
        head += 1
        words = tails | word
        found += [int(w).to_bytes(7, "little").decode()
                  for w in words[tail_hash(words, 7) % u(buckets) == u(want)]]
    return found[:count]


@shape("10000 colliding registers, 1M operands")
def _colliding_registers():
    names = std_hash_colliders("a", 10000)
    return ("qreg q[1]; qreg a[0]; " + "".join(f"qreg {n}[0]; " for n in names)
            + "h " + "a," * 999_999 + "a;")


@shape("10000 colliding defs and gates, 500000 calls")
def _colliding_defs():
    names = std_hash_colliders("a", 10000)
    return ("qreg q[1]; gate a r { x r; } "
            + "".join(f"def {n}() {{ }} gate {n} r {{ }} " for n in names) + "a q; " * 500_000)


@shape("10000 colliding gate parameters, 1M uses")
def _colliding_parameters():
    names = std_hash_colliders("a", 10000)
    return "qreg q[1]; gate g(a, " + ",".join(names) + ") r { U(" + "a," * 999_999 + "a) r; }"


# ---- token and syntax-tree density
@shape("4 MB of ';'")
def _semicolons():
    return "qreg q[1];" + ";" * 4_000_000


@shape("4 MB of '('")
def _parens():
    return "qreg q[1]; rx" + "(" * 4_000_000


@shape("2M empty statements 'x;'")
def _tiny_statements():
    return "qreg q[1];" + "x;" * 2_000_000


@shape("2M barriers")
def _barriers():
    return "qreg q[1];" + "barrier q;" * 400_000


@shape("1M operands in one barrier")
def _operands():
    return "qreg q[1];barrier q" + ",q" * 2_000_000 + ";"


@shape("1M parameters")
def _parameters():
    return "qreg q[1]; rx(1" + ",1" * 2_000_000 + ") q;"


@shape("gate body of 2M calls, unused")
def _gate_body():
    return "qreg q[1]; gate g a {" + "x a;" * 1_000_000 + "}"


@shape("150 MB blanks around one gate")
def _blanks():
    half = " " * 75_000_000
    return half + "qreg q[1]; x q;" + half


@shape("legit 1M gates")
def _legit():
    return "qreg q[20];\n" + "".join(f"cx q[{i % 20}],q[{(i + 1) % 20}];\n" for i in range(1_000_000))


CHILD = textwrap.dedent("""
    import json, resource, sys, time
    sys.setrecursionlimit(10000)
    gib = float(sys.argv[1])
    exec(sys.stdin.read())  # defines make()
    text = make()
    import kivo_python as kv
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    resource.setrlimit(resource.RLIMIT_AS, (int(gib * 2**30), int(gib * 2**30)))
    start = time.perf_counter()
    c = None
    try:
        c = kv.Circuit.from_qasm(text)
    except (ValueError, MemoryError) as e:
        outcome = type(e).__name__ + ": " + str(e)[:110]
    seconds = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    if c is not None:
        try:  # the Python lists of a large circuit may not fit under the limit
            outcome = "ok: %d top-level instructions" % len(c.instructions_nested())
        except MemoryError:
            outcome = "ok"
    print(json.dumps([outcome, seconds, (after - before) / 1024]))
""")


def run_shape(name, gib, timeout):
    import inspect
    fn = SHAPES[name]
    src = textwrap.dedent(inspect.getsource(sys.modules[__name__]))
    # The child rebuilds the generators from this file and calls one.
    prog = src.split("CHILD = ")[0] + f"\ndef make():\n    return SHAPES[{name!r}]()\n"
    try:
        # One BLAS thread: under an address-space limit, idle BLAS workers
        # whose buffers cannot be mapped keep the child from exiting.
        env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
        proc = subprocess.run([sys.executable, "-c", CHILD, str(gib)], input=prog,
                              capture_output=True, text=True, timeout=timeout, env=env)
    except subprocess.TimeoutExpired:
        return ["timeout", float(timeout), float("nan")]
    if proc.returncode != 0:
        return [f"died ({proc.returncode}): {proc.stderr.strip()[-160:]}", float("nan"),
                float("nan")]
    return json.loads(proc.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--as-gib", type=float, default=4.0, help="address-space limit of the child")
    ap.add_argument("--timeout", type=float, default=300.0, help="seconds per shape")
    ap.add_argument("--only", default="", help="comma-separated words; shapes containing one")
    args = ap.parse_args()
    words = [w for w in args.only.split(",") if w]
    names = [n for n in SHAPES if not words or any(w in n for w in words)]
    print(f"{'shape':40s} {'seconds':>8s} {'MiB':>8s}  outcome")
    for name in names:
        outcome, seconds, mib = run_shape(name, args.as_gib, args.timeout)
        print(f"{name:40s} {seconds:8.2f} {mib:8.1f}  {outcome}", flush=True)


if __name__ == "__main__":
    main()
