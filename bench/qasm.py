#!/usr/bin/env python3
"""OpenQASM 2.0 reading: kivo_python against Qiskit's reader.

One generated OpenQASM 2.0 program (default 100,000 gate statements on 20
qubits) is read by

- kivo:   kivo_python.Circuit.from_qasm(text)   (tokenize, parse, lower)
- Qiskit: qiskit.qasm2.loads(text)              (its Rust reader + circuit)

The program includes qelib1.inc, defines four gates (three with parameters,
one calling two others), then draws each statement from: library gates with
parameter expressions (u3, u2, u1, rx, ry, rz, h, x, s, t, sdg, cx, cz, cu1,
crz, ccx), calls of the user gates with expression arguments, and register
broadcasts (`h q;` counts as one statement). It ends with `measure q -> c;`.
Qiskit's default include path and strict qelib1.inc read it, so both readers
see the same gates. Before timing, a small program of the same kind (60
statements on 4 qubits, no measurement) is read by both and must give the
same unitary, global phase included.

Each reader is timed as the best of --repeats runs after one warm-up. The
ratio kivo/Qiskit below 1 means kivo is faster.

Usage (from the repository root, after building or installing the module):

    python3 bench/qasm.py                   # 100,000 statements
    python3 bench/qasm.py --gates 20000 --repeats 3
"""

import argparse
import os
import random
import sys
import time

import numpy as np

import kivo_python as kv

DEFS = """\
gate rot(a, b) x { rz(a) x; ry(b / 2) x; rz(-a) x; }
gate ent(t) x, y { cx x, y; rz(t) y; cx x, y; }
gate layer(a, b, c) x, y { rot(a, b) x; rot(b, c) y; ent(a * c) x, y; }
gate tri x, y, z { h z; cx y, z; tdg z; cx x, z; t z; cx y, z; h z; }
"""


def angle(rng):
    r = rng.random()
    if r < 0.4:
        return repr(round(rng.uniform(-3.2, 3.2), 6))
    if r < 0.7:
        return f"{rng.choice(['', '-'])}pi/{rng.randint(1, 16)}"
    if r < 0.9:
        return f"{rng.randint(1, 7)}*pi/{rng.randint(2, 9)} + {round(rng.uniform(-1, 1), 4)}"
    return f"sin({round(rng.uniform(-1, 1), 4)}) * pi"


def program(n_statements, n_qubits, seed):
    rng = random.Random(seed)
    lines = ["OPENQASM 2.0;", 'include "qelib1.inc";', DEFS.rstrip(),
             f"qreg q[{n_qubits}];", f"creg c[{n_qubits}];"]

    def qs(k):
        return ",".join(f"q[{i}]" for i in rng.sample(range(n_qubits), k))

    one = ["h", "x", "s", "t", "sdg"]
    for _ in range(n_statements):
        r = rng.random()
        if r < 0.25:
            lines.append(f"{rng.choice(one)} {qs(1)};")
        elif r < 0.45:
            g = rng.choice(["rx", "ry", "rz", "u1"])
            lines.append(f"{g}({angle(rng)}) {qs(1)};")
        elif r < 0.55:
            lines.append(f"u3({angle(rng)},{angle(rng)},{angle(rng)}) {qs(1)};")
        elif r < 0.58:
            lines.append(f"u2({angle(rng)},{angle(rng)}) {qs(1)};")
        elif r < 0.75:
            lines.append(f"{rng.choice(['cx', 'cz'])} {qs(2)};")
        elif r < 0.8:
            lines.append(f"{rng.choice(['cu1', 'crz'])}({angle(rng)}) {qs(2)};")
        elif r < 0.82:
            lines.append(f"ccx {qs(3)};")
        elif r < 0.87:
            lines.append(f"rot({angle(rng)},{angle(rng)}) {qs(1)};")
        elif r < 0.92:
            lines.append(f"ent({angle(rng)}) {qs(2)};")
        elif r < 0.96:
            lines.append(f"layer({angle(rng)},{angle(rng)},{angle(rng)}) {qs(2)};")
        elif r < 0.99:
            lines.append(f"tri {qs(3)};")
        else:
            lines.append(f"{rng.choice(one)} q;")
    lines.append("measure q -> c;")
    return "\n".join(lines) + "\n"


def best_time(fn, repeats):
    fn()  # warm-up
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def check_agreement():
    """A small program of the same kind reads to the same unitary in both."""
    import qiskit.qasm2
    from qiskit.quantum_info import Operator
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "python"))
    from statevector_model import circuit_unitary

    text = program(60, 4, seed=1).replace("measure q -> c;\n", "")
    ours = circuit_unitary(kv.Circuit.from_qasm(text))
    theirs = Operator(qiskit.qasm2.loads(text)).data
    err = float(np.abs(ours - theirs).max())
    print(f"# agreement on a 60-statement, 4-qubit program: max |U_kivo - U_qiskit| = {err:.2e}")
    if err > 1e-9:
        sys.exit("unitaries differ")


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--gates", type=int, default=100_000, help="gate statements (default 100000)")
    p.add_argument("--qubits", type=int, default=20)
    p.add_argument("--repeats", type=int, default=5)
    p.add_argument("--seed", type=int, default=2024)
    args = p.parse_args()

    import qiskit
    import qiskit.qasm2

    print("# load average at start: %.2f %.2f %.2f" % os.getloadavg())
    check_agreement()
    text = program(args.gates, args.qubits, args.seed)
    circuit = kv.Circuit.from_qasm(text)
    print(f"# program: {args.gates} statements, {len(text) / 1e6:.2f} MB, "
          f"{len(circuit.instructions())} kivo instructions after expansion")
    t_kivo = best_time(lambda: kv.Circuit.from_qasm(text), args.repeats)
    t_qiskit = best_time(lambda: qiskit.qasm2.loads(text), args.repeats)
    print(f"{'reader':24s} {'seconds':>10s}")
    print(f"{'kivo from_qasm':24s} {t_kivo:10.4f}")
    print(f"{'qiskit.qasm2.loads ' + qiskit.__version__:24s} {t_qiskit:10.4f}")
    print(f"{'ratio kivo/qiskit':24s} {t_kivo / t_qiskit:10.3f}")
    print("# load average at end: %.2f %.2f %.2f" % os.getloadavg())


if __name__ == "__main__":
    main()
