#!/usr/bin/env python3
"""Transpiler timings: kivo_python's rebasing and peephole pass against Qiskit.

One process builds the same seeded random circuit for both libraries and times:

- cx:    kivo Circuit.transpile_cx_basis()
- ibm:   kivo Circuit.transpile_ibm_basis()  against
         qiskit.transpile(qc, basis_gates=["rz", "sx", "x", "cx"],
         optimization_level=0), which also rewrites every gate into
         rz/sx/x/cx without optimising
- peep:  kivo Circuit.transpile() (peephole passes, in place) on the rz/sx/x
         form, against Qiskit's PassManager([Optimize1qGatesDecomposition(
         ["rz", "sx", "x"])]) on Qiskit's rz/sx/x form. Not the same rewrite
         set: Qiskit resynthesises whole runs of one-qubit gates, kivo only
         rewrites neighbouring pairs; gate counts are printed beside the times.

Circuits: `gates` operations on 20 qubits, every gate kind with a CX-basis
form in a seeded shuffled round-robin on random distinct qubits, angles
uniform in [-2π, 2π). Each cell is the best of --repeats after one warm-up;
only the transpiler call is timed (the input of the in-place peephole pass is
rebuilt outside the timing).

Before the table a 4-qubit instance is checked: the state vector kivo's run()
gives for its rz/sx/x form equals Qiskit's Statevector of the original
circuit, global phase included.

Usage (from the repository root, after scripts/setup-bench.sh and installing
the module):

    python3 bench/transpiler.py                 # 10^4 and 10^5 gates
    python3 bench/transpiler.py --gates 1000,10000 --repeats 5
"""

import argparse
import math
import os
import time

import numpy as np

import kivo_python as kv

N_QUBITS = 20
SEED = 20240611

# kivo method: (operands, parameters)
KINDS = {
    "h": (1, 0), "x": (1, 0), "y": (1, 0), "z": (1, 0), "s": (1, 0), "sdg": (1, 0),
    "t": (1, 0), "tdg": (1, 0), "sx": (1, 0), "sxdg": (1, 0), "rx": (1, 1), "ry": (1, 1),
    "rz": (1, 1), "p": (1, 1), "u2": (1, 2), "u": (1, 3), "id": (1, 0),
    "cx": (2, 0), "cz": (2, 0), "cy": (2, 0), "ch": (2, 0), "crx": (2, 1), "cry": (2, 1),
    "crz": (2, 1), "cp": (2, 1), "swap": (2, 0), "iswap": (2, 0), "rxx": (2, 1),
    "ryy": (2, 1), "rzz": (2, 1), "dcx": (2, 0), "rzx": (2, 1), "ccx": (3, 0),
    "cswap": (3, 0),
}


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--gates", default="10000,100000", help="comma-separated gate counts")
    p.add_argument("--repeats", type=int, default=3)
    return p.parse_args()


def random_ops(n, n_ops, seed):
    rng = np.random.default_rng(seed)
    names = list(KINDS)
    order = []
    while len(order) < n_ops:
        order += list(rng.permutation(names))
    ops = []
    for name in order[:n_ops]:
        arity, n_params = KINDS[name]
        qs = [int(q) for q in rng.permutation(n)[:arity]]
        ps = [float(v) for v in rng.uniform(-2 * math.pi, 2 * math.pi, n_params)]
        ops.append((name, ps, qs))
    return ops


def kivo_circuit(n, ops):
    c = kv.Circuit(n)
    for name, ps, qs in ops:
        getattr(c, name)(*ps, *qs)
    return c


def qiskit_circuit(n, ops):
    from qiskit import QuantumCircuit
    from qiskit.circuit.library import U2Gate
    qc = QuantumCircuit(n)
    for name, ps, qs in ops:
        if name == "u2":
            qc.append(U2Gate(*ps), qs)
        elif name == "p":
            qc.p(*ps, *qs)
        elif name == "id":
            qc.id(*qs)
        else:
            getattr(qc, name)(*ps, *qs)
    return qc


def best(fn, repeats, prepare=None):
    times = []
    for i in range(repeats + 1):
        arg = prepare() if prepare else None
        t0 = time.perf_counter()
        out = fn(arg)
        dt = time.perf_counter() - t0
        if i:
            times.append(dt)
    return min(times), out


def check():
    from qiskit.quantum_info import Statevector
    ops = random_ops(4, 300, SEED + 1)
    c = kivo_circuit(4, ops)
    c.global_phase = 0.0
    sv = kv.run(c.transpile_ibm_basis(), shots=0).statevector()
    want = Statevector(qiskit_circuit(4, ops)).data
    err = float(np.max(np.abs(sv - want)))
    print(f"check (4 qubits, 300 gates): max |kivo ibm - qiskit original| = {err:.2e}")
    assert err < 1e-9


def main():
    args = parse_args()
    from qiskit import transpile
    from qiskit.transpiler import PassManager
    from qiskit.transpiler.passes import Optimize1qGatesDecomposition
    import qiskit

    print(f"load average at start: {os.getloadavg()}")
    print(f"qiskit {qiskit.__version__}, {os.cpu_count()} CPUs, best of {args.repeats}")
    check()
    basis = ["rz", "sx", "x", "cx"]
    pm = PassManager([Optimize1qGatesDecomposition(basis=["rz", "sx", "x"])])
    print(f"{'gates':>8} {'step':>5} {'kivo s':>10} {'qiskit s':>10} {'ratio':>7} "
          f"{'kivo ops':>9} {'qiskit ops':>10}")
    for n_ops in [int(g) for g in args.gates.split(",")]:
        ops = random_ops(N_QUBITS, n_ops, SEED)
        c = kivo_circuit(N_QUBITS, ops)
        qc = qiskit_circuit(N_QUBITS, ops)
        t_cx, cx = best(lambda _: c.transpile_cx_basis(), args.repeats)
        print(f"{n_ops:>8} {'cx':>5} {t_cx:>10.4f} {'':>10} {'':>7} "
              f"{len(cx.instructions()):>9} {'':>10}")
        t_k, ibm = best(lambda _: c.transpile_ibm_basis(), args.repeats)
        t_q, qibm = best(lambda _: transpile(qc, basis_gates=basis, optimization_level=0),
                         args.repeats)
        print(f"{n_ops:>8} {'ibm':>5} {t_k:>10.4f} {t_q:>10.4f} {t_k / t_q:>7.3f} "
              f"{len(ibm.instructions()):>9} {qibm.size():>10}")
        t_k, fresh = best(lambda x: (x.transpile(), x)[1], args.repeats,
                          prepare=lambda: c.transpile_ibm_basis())
        t_q, qopt = best(lambda _: pm.run(qibm), args.repeats)
        print(f"{n_ops:>8} {'peep':>5} {t_k:>10.4f} {t_q:>10.4f} {t_k / t_q:>7.3f} "
              f"{len(fresh.instructions()):>9} {qopt.size():>10}")
    print(f"load average at end: {os.getloadavg()}")


if __name__ == "__main__":
    main()
