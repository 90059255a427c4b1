#!/usr/bin/env python3
"""Matrix-product-state timings: kivo_python against Qiskit Aer and quimb.

One process times the same circuits on three engines and prints one table:

- kivo:  kivo_python.run(circuit, shots, backend="mps", max_bond_dim=χ,
         trunc_threshold=T)
- Aer:   AerSimulator(method="matrix_product_state",
         matrix_product_state_max_bond_dimension=χ), its own truncation
         threshold (1e-16 on squared Schmidt values) left as it is
- quimb: quimb.tensor.CircuitMPS(n, max_bond=χ, cutoff=T)

T defaults to 1e-8: kivo drops singular values below 1e-8, which is Aer's
1e-16 on their squares, and quimb gets the same cutoff. (kivo's own default,
0.0, keeps numerically zero singular values, so bonds grow to their full
shape even where the state's rank is smaller; `--threshold 0` times that.)

Circuits (the same gate list for every engine):

- brick: a 1D random brickwork: each layer puts a seeded random u(θ,φ,λ) on
         every qubit, then cx on the pairs (i, i+1) starting at i = 0 on even
         layers and i = 1 on odd layers; n = 50 and 100, depth 10 and 20,
         χ = 32, 64, 128; every qubit measured once at the end (1 shot)
- ghz:   GHZ on 100 qubits (h, then a cx chain), measured, 1000 shots, χ = 64

Columns: the time of the simulation call (kivo run(); Aer
simulator.run(circuit).result(); quimb gate application, plus sampling for
ghz), each the best of --repeats after a warm-up on a small circuit; then
for each engine the truncation error and the final squared norm:

- kivo:  mps_truncation_error_sum (discarded weight, unnormalised) and
         mps_final_norm_sq; without renormalisation the two add up to 1
- Aer:   none: it renormalises after every cut (its final norm is 1), and
         the discarded values of its MPS log (mps_log_data) keep adding up
         over every run of the process, so they do not describe one run
- quimb: 1 − fidelity_estimate() and the squared norm of the final MPS

Ratios kivo/Aer and kivo/quimb below 1 mean kivo is faster. quimb runs in a
child process that is stopped after --quimb-limit seconds (shown as ">limit",
with the ratio against the limit as an upper bound); larger rows of the same
depth and χ are then skipped ("skip").

Usage (from the repository root, after scripts/setup-bench.sh and
installing the module):

    python3 bench/mps.py               # the whole table (many minutes)
    python3 bench/mps.py --quick       # n = 50, depth 10 only, and ghz
    python3 bench/mps.py --csv mps.csv
"""

import argparse
import math
import os
import time

import numpy as np

SEED = 20240611


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--quick", action="store_true", help="n = 50, depth 10, and ghz only")
    p.add_argument("--repeats", type=int, default=1, help="timed repeats per cell (best is kept)")
    p.add_argument("--threshold", type=float, default=1e-8, help="kivo trunc_threshold and quimb cutoff")
    p.add_argument("--quimb-limit", type=float, default=300.0,
                   help="stop a quimb run after this many seconds")
    p.add_argument("--no-quimb", action="store_true")
    p.add_argument("--csv", help="also write the rows as CSV")
    return p.parse_args()


def brick_ops(n, depth):
    rng = np.random.default_rng(SEED + 1000 * n + depth)
    ops = []
    for layer in range(depth):
        for q in range(n):
            ops.append(("u", q, [float(v) for v in rng.uniform(0, 2 * math.pi, 3)]))
        for q in range(layer % 2, n - 1, 2):
            ops.append(("cx", q, q + 1))
    return ops


def ghz_ops(n):
    return [("h", 0)] + [("cx", q, q + 1) for q in range(n - 1)]


# ---- kivo ---------------------------------------------------------------------

def kivo_circuit(n, ops):
    import kivo_python as kv
    c = kv.Circuit(n)
    for op in ops:
        if op[0] == "u":
            c.u(*op[2], op[1])
        elif op[0] == "h":
            c.h(op[1])
        else:
            c.cx(op[1], op[2])
    c.measure_all()
    return c


def kivo_run(circuit, shots, chi, threshold):
    import kivo_python as kv
    t0 = time.perf_counter()
    r = kv.run(circuit, shots=shots, seed=SEED, backend="mps", max_bond_dim=chi,
               trunc_threshold=threshold)
    t = time.perf_counter() - t0
    return t, r.mps_truncation_error_sum, r.mps_final_norm_sq, r.counts()


# ---- Aer ----------------------------------------------------------------------

def aer_circuit(n, ops):
    from qiskit import QuantumCircuit
    import qiskit_aer  # noqa: F401  (adds the save instructions to QuantumCircuit)
    qc = QuantumCircuit(n)
    for op in ops:
        if op[0] == "u":
            qc.u(*op[2], op[1])
        elif op[0] == "h":
            qc.h(op[1])
        else:
            qc.cx(op[1], op[2])
    qc.measure_all()
    return qc


def aer_run(qc, shots, chi):
    from qiskit_aer import AerSimulator
    sim = AerSimulator(method="matrix_product_state", matrix_product_state_max_bond_dimension=chi,
                       seed_simulator=SEED)
    t0 = time.perf_counter()
    r = sim.run(qc, shots=shots).result()
    t = time.perf_counter() - t0
    return t, r


# ---- quimb --------------------------------------------------------------------

def quimb_run(n, ops, chi, threshold, shots):
    import quimb.tensor as qtn
    t0 = time.perf_counter()
    circ = qtn.CircuitMPS(n, max_bond=chi, cutoff=threshold)
    for op in ops:
        if op[0] == "u":
            circ.apply_gate("U3", *op[2], op[1])
        elif op[0] == "h":
            circ.apply_gate("H", op[1])
        else:
            circ.apply_gate("CX", op[1], op[2])
    counts = {}
    if shots > 1:
        for b in circ.sample(shots, seed=SEED):
            counts[b] = counts.get(b, 0) + 1
    t = time.perf_counter() - t0
    psi = circ.psi
    norm_sq = float(abs(psi.H @ psi))
    return t, 1.0 - float(circ.fidelity_estimate()), norm_sq, counts


def quimb_child(conn, n, ops, chi, threshold, shots):
    conn.send(quimb_run(n, ops, chi, threshold, shots))
    conn.close()


def quimb_timed(n, ops, chi, threshold, shots, limit):
    """quimb_run in a child process; None when it did not finish in time."""
    import multiprocessing as mp
    ctx = mp.get_context("fork")
    parent, child = ctx.Pipe(duplex=False)
    proc = ctx.Process(target=quimb_child, args=(child, n, ops, chi, threshold, shots))
    proc.start()
    child.close()
    result = parent.recv() if parent.poll(limit) else None
    if proc.is_alive():
        proc.kill()
    proc.join()
    return result


# ---- table --------------------------------------------------------------------

def fmt_t(t):
    if t is None:
        return "    skip"
    if t == math.inf:
        return "   >limit"[-8:]
    return f"{t:8.3f}"


def fmt_e(x):
    return "   —    " if x is None else f"{x:8.2e}"


def fmt_r(a, b):
    if a is None or b is None:
        return "    —"
    if b == math.inf:
        return f"<{a / args_limit[0]:4.2f}"
    return f"{a / b:5.2f}"


args_limit = [1.0]


def main():
    args = parse_args()
    args_limit[0] = args.quimb_limit
    import kivo_python  # noqa: F401  (fail early when the module is missing)
    print(f"load average at start: {os.getloadavg()}; cpus: {os.cpu_count()}; "
          f"kivo trunc_threshold = quimb cutoff = {args.threshold:g}")

    rows = []
    if args.quick:
        rows += [("brick", 50, 10, chi, 1) for chi in (32, 64)]
    else:
        for depth in (10, 20):
            for chi in (32, 64, 128):
                for n in (50, 100):
                    rows.append(("brick", n, depth, chi, 1))
    rows.append(("ghz", 100, 0, 64, 1000))

    # Warm-ups: module loads and first-call compilation (quimb's numba).
    warm = brick_ops(6, 4)
    kivo_run(kivo_circuit(6, warm), 1, 8, args.threshold)
    aer_run(aer_circuit(6, warm), 1, 8)
    if not args.no_quimb:
        quimb_run(6, warm, 8, args.threshold, 2)

    header = (f"{'circuit':8} {'n':>4} {'d':>3} {'χ':>4} {'shots':>5} | {'kivo s':>8} {'aer s':>8} "
              f"{'quimb s':>8} | {'k/aer':>5} {'k/qb':>5} | {'kivo err':>8} {'qb err':>8} | "
              f"{'kivo |ψ|²':>9} {'qb |ψ|²':>8}")
    print(header)
    print("-" * len(header))
    slow_quimb = set()
    out_rows = []
    for kind, n, depth, chi, shots in rows:
        ops = brick_ops(n, depth) if kind == "brick" else ghz_ops(n)
        kc = kivo_circuit(n, ops)
        qc = aer_circuit(n, ops)
        kt = min(kivo_run(kc, shots, chi, args.threshold)[0] for _ in range(args.repeats))
        _, k_err, k_norm, k_counts = kivo_run(kc, shots, chi, args.threshold)
        at = min(aer_run(qc, shots, chi)[0] for _ in range(args.repeats))
        qt = q_err = q_norm = None
        if not args.no_quimb and (depth, chi) not in slow_quimb:
            got = quimb_timed(n, ops, chi, args.threshold, shots, args.quimb_limit)
            if got is None:
                qt = math.inf
                slow_quimb.add((depth, chi))
            else:
                qt, q_err, q_norm, _ = got
        if kind == "ghz":
            keys = set(k_counts)
            assert keys <= {"0" * n, "1" * n}, "kivo GHZ counts hold other keys"
        line = (f"{kind:8} {n:4d} {depth:3d} {chi:4d} {shots:5d} | {fmt_t(kt)} {fmt_t(at)} {fmt_t(qt)} | "
                f"{fmt_r(kt, at)} {fmt_r(kt, qt)} | {fmt_e(k_err)} {fmt_e(q_err)} | "
                f"{k_norm:9.6f} {'   —    ' if q_norm is None else f'{q_norm:8.6f}'}")
        print(line, flush=True)
        out_rows.append((kind, n, depth, chi, shots, kt, at, qt, k_err, q_err, k_norm, q_norm))
    print(f"load average at end: {os.getloadavg()}")
    if args.csv:
        with open(args.csv, "w") as f:
            f.write("circuit,n,depth,chi,shots,kivo_s,aer_s,quimb_s,kivo_err,quimb_err,"
                    "kivo_norm_sq,quimb_norm_sq\n")
            for r in out_rows:
                f.write(",".join("" if v is None else str(v) for v in r) + "\n")


if __name__ == "__main__":
    main()
