#!/usr/bin/env python3
"""Sparse state-vector timings: kivo's sparse backend against its dense engine.

Circuits (each ends in measure_all):

- ghz:   h(0), then cx(i, i+1) down the register: 2 stored entries
- w:     x(0), then for k = 0 .. n-2: cry(2·acos(sqrt(1/(n-k))), k, k+1) and
         cx(k+1, k), which spreads the single excitation into the W state:
         n stored entries
- clift: a seeded random Clifford+T circuit (h, s, t, cx on random qubits,
         --gates gates): the state spreads over most of the 2^n basis states

Sizes: ghz and w at 64 and 128 qubits (sparse only: a dense state cannot
hold them) and at 20 qubits for comparison; clift at 20 qubits. Each cell is
the best of --repeats (3) after one warm-up of kivo_python.run(circuit,
shots=1000, seed, backend=...). The table shows the times, their ratio and
the final and peak number of stored amplitudes (sparse_nnz, sparse_peak_nnz).

Usage (from the repository root, with the module importable):

    python3 bench/sparse.py
    python3 bench/sparse.py --repeats 5 --gates 400
"""

import argparse
import gc
import math
import os
import time

SEED = 20240613
SHOTS = 1000


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--repeats", type=int, default=3, help="timed repeats per cell (default 3)")
    p.add_argument("--gates", type=int, default=300, help="gates of the Clifford+T circuit (default 300)")
    a = p.parse_args()
    if a.repeats < 1 or a.gates < 1:
        p.error("--repeats and --gates must be >= 1")
    return a


def ghz(kv, n):
    c = kv.Circuit(n)
    c.h(0)
    for q in range(n - 1):
        c.cx(q, q + 1)
    c.measure_all()
    return c


def w_state(kv, n):
    c = kv.Circuit(n)
    c.x(0)
    for k in range(n - 1):
        c.cry(2 * math.acos(math.sqrt(1 / (n - k))), k, k + 1)
        c.cx(k + 1, k)
    c.measure_all()
    return c


def clifford_t(kv, np, n, gates):
    rng = np.random.default_rng([SEED, n, gates])
    c = kv.Circuit(n)
    for _ in range(gates):
        kind = rng.choice(["h", "s", "t", "cx"])
        if kind == "cx":
            a, b = (int(q) for q in rng.permutation(n)[:2])
            c.cx(a, b)
        else:
            getattr(c, kind)(int(rng.integers(n)))
    c.measure_all()
    return c


def best_time(fn, repeats):
    out = fn()
    gc.collect()
    best = math.inf
    for _ in range(repeats):
        t0 = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t0)
    return best, out


def main():
    args = parse_args()
    import numpy as np
    import kivo_python as kv

    print(f"# repeats {args.repeats}, shots {SHOTS}, clift gates {args.gates}; numpy {np.__version__}")
    print("# load average at start: %.2f %.2f %.2f" % os.getloadavg())
    cases = [("ghz", 64, ghz(kv, 64)), ("ghz", 128, ghz(kv, 128)), ("ghz", 20, ghz(kv, 20)),
             ("w", 64, w_state(kv, 64)), ("w", 128, w_state(kv, 128)), ("w", 20, w_state(kv, 20)),
             ("clift", 20, clifford_t(kv, np, 20, args.gates))]
    header = (f"{'circuit':7s} {'n':>4s} {'sparse_s':>9s} {'dense_s':>9s} {'sp/dense':>8s} "
              f"{'nnz':>9s} {'peak_nnz':>9s}")
    print(header)
    print("-" * len(header))
    for name, n, circ in cases:
        ts, r = best_time(lambda: kv.run(circ, shots=SHOTS, seed=SEED, backend="sparse"), args.repeats)
        nnz, peak = r.sparse_nnz, r.sparse_peak_nnz
        td = None
        if n <= 26:
            td, _ = best_time(lambda: kv.run(circ, shots=SHOTS, seed=SEED, backend="statevector"),
                              args.repeats)
        ratio = "-" if td is None else f"{ts / td:.2f}"
        dense = "-" if td is None else f"{td:.4f}"
        print(f"{name:7s} {n:4d} {ts:9.4f} {dense:>9s} {ratio:>8s} {nnz:9d} {peak:9d}", flush=True)
        del r
        gc.collect()
    print(f"# times in seconds, best of {args.repeats} after one warm-up; dense: backend='statevector' f64")
    print("# load average at end: %.2f %.2f %.2f" % os.getloadavg())


if __name__ == "__main__":
    main()
