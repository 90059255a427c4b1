#!/usr/bin/env python3
"""CAMPS timings and errors: camps_expectation against the plain MPS backend.

One process runs the same circuits and observables through

- camps: kivo_python.camps_expectation(circuit, terms, max_bond_dim=χ,
         trunc_threshold=T, disentangle=MODE)
- mps:   kivo_python.run(circuit, shots=0, backend="mps", max_bond_dim=χ,
         trunc_threshold=T).expectation(terms)

at the same bond cap χ and threshold T (default 1e-8; CAMPS also ranks its
disentanglers with it), and prints one table.

Circuits (seeded, the same gate list for both):

- clifft: `depth` layers on n qubits; each layer puts a random one-qubit
          Clifford (h, s, sx, or h then s) on every qubit, then cx on the
          pairs (i, i+1) from i = 0 on even layers and i = 1 on odd ones,
          then t on `t_per_layer` random qubits
- rot:    the same with rz(θ), θ uniform in (−π, π), in place of t
- long:   clifft with cx between random (not neighbouring) pairs, so the
          Clifford part is non-local along the chain

Observable: the sum of the n canonical stabilizers of the circuit's Clifford
part (the circuit with its t / rz gates left out, as stim's
TableauSimulator.canonical_stabilizers gives them, signs included): each is
±1 on the Clifford state, and the non-Clifford gates pull the sum away from
n, so errors and truncation show in the value.

Columns: the time of each call (best of --repeats after a warm-up), the
largest bond at the end (camps stats "observed_max_bond_dim", mps result
mps_observed_max_bond_dim), the discarded weight (truncation_error_sum,
mps_truncation_error_sum), and, where n <= --dense-max, the absolute error
of each value against the dense state vector
(run(..., shots=0).statevector() with NumPy). A ratio camps/mps below 1
means CAMPS is faster.

Usage (from the repository root, with the module built or installed):

    python3 bench/camps.py              # n = 20, 40, 60; χ = 16, 64
    python3 bench/camps.py --quick      # n = 20, 40; χ = 32
    python3 bench/camps.py --mode full --csv camps.csv
"""

import argparse
import math
import os
import time

import numpy as np
import stim

import kivo_python as kv

SEED = 20240613
ONE_QUBIT = ["h", "s", "sx", "hs"]
PAULI = [np.eye(2), np.array([[0, 1], [1, 0]]), np.array([[0, -1j], [1j, 0]]), np.diag([1, -1])]


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--quick", action="store_true", help="n = 20, 40 and χ = 32 only")
    p.add_argument("--sizes", help="comma-separated qubit counts (default 20,40,60)")
    p.add_argument("--bonds", help="comma-separated bond caps (default 16,64)")
    p.add_argument("--depth", type=int, default=12)
    p.add_argument("--t-per-layer", type=int, default=2)
    p.add_argument("--mode", default="fast", help="camps disentangle mode")
    p.add_argument("--threshold", type=float, default=1e-8)
    p.add_argument("--repeats", type=int, default=1)
    p.add_argument("--dense-max", type=int, default=24, help="dense reference up to this many qubits")
    p.add_argument("--csv", help="also write the rows as CSV")
    return p.parse_args()


def build(kind, n, depth, t_per_layer):
    """The kivo circuit and stim's copy of its Clifford part."""
    rng = np.random.default_rng(SEED + 1000 * n + depth + 17 * len(kind))
    c = kv.Circuit(n)
    clifford = stim.Circuit()
    names = {"h": "H", "s": "S", "sx": "SQRT_X"}
    for layer in range(depth):
        for q in range(n):
            g = ONE_QUBIT[rng.integers(len(ONE_QUBIT))]
            for one in (["h", "s"] if g == "hs" else [g]):
                getattr(c, one)(q)
                clifford.append(names[one], [q])
        if kind == "long":
            order = rng.permutation(n)
            pairs = [(int(order[i]), int(order[i + 1])) for i in range(0, n - 1, 2)]
        else:
            pairs = [(i, i + 1) for i in range(layer % 2, n - 1, 2)]
        for a, b in pairs:
            c.cx(a, b)
            clifford.append("CX", [a, b])
        for q in rng.choice(n, size=t_per_layer, replace=False):
            if kind == "rot":
                c.rz(float(rng.uniform(-math.pi, math.pi)), int(q))
            else:
                c.t(int(q))
    return c, clifford


def observable(n, clifford):
    sim = stim.TableauSimulator()
    sim.do(clifford)
    terms = []
    for p in sim.canonical_stabilizers():
        sign = p.sign.real
        terms.append(([int(p[q]) for q in range(n)], float(sign), 0.0))
    return terms


def dense_value(circuit, terms):
    psi = kv.run(circuit, shots=0).statevector()
    n = len(terms[0][0])
    ket = psi.reshape([2] * n)
    total = 0.0
    for codes, re, _ in terms:
        out = ket
        for q, code in enumerate(codes):
            if code:
                out = np.moveaxis(np.tensordot(PAULI[code], out, axes=([1], [n - 1 - q])), 0, n - 1 - q)
        total += re * np.vdot(ket, out).real
    return total


def best_of(repeats, fn):
    best, out = math.inf, None
    for _ in range(repeats):
        start = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - start)
    return best, out


def main():
    args = parse_args()
    sizes = [20, 40] if args.quick else [20, 40, 60]
    bonds = [32] if args.quick else [16, 64]
    if args.sizes:
        sizes = [int(s) for s in args.sizes.split(",")]
    if args.bonds:
        bonds = [int(b) for b in args.bonds.split(",")]
    print(f"load average at start: {os.getloadavg()}  cpus: {os.cpu_count()}")
    print(f"depth {args.depth}, {args.t_per_layer} non-Clifford gates per layer, "
          f"threshold {args.threshold}, camps mode {args.mode}")

    # warm-up: pool, library, first calls
    warm, warm_clifford = build("clifft", 8, 4, 2)
    kv.camps_expectation(warm, observable(8, warm_clifford), disentangle=args.mode)
    kv.run(warm, shots=0, backend="mps").expectation(observable(8, warm_clifford))

    header = (f"{'circuit':<7} {'n':>3} {'χ':>4} {'value':>8} | {'camps s':>9} {'bond':>5} {'trunc':>9} {'err':>9} | "
              f"{'mps s':>9} {'bond':>5} {'trunc':>9} {'err':>9} | {'camps/mps':>9}")
    print(header)
    print("-" * len(header))
    rows = []
    for kind in ["clifft", "rot", "long"]:
        for n in sizes:
            c, clifford = build(kind, n, args.depth, args.t_per_layer)
            terms = observable(n, clifford)
            exact = dense_value(c, terms) if n <= args.dense_max else None
            for chi in bonds:
                t_camps, (v_camps, stats) = best_of(args.repeats, lambda: kv.camps_expectation(
                    c, terms, max_bond_dim=chi, trunc_threshold=args.threshold, disentangle=args.mode))

                def mps_call():
                    r = kv.run(c, shots=0, backend="mps", max_bond_dim=chi, trunc_threshold=args.threshold)
                    return r.expectation(terms), r
                t_mps, (v_mps, r) = best_of(args.repeats, mps_call)
                err_c = abs(v_camps - exact) if exact is not None else math.nan
                err_m = abs(v_mps - exact) if exact is not None else math.nan
                row = (kind, n, chi, t_camps, int(stats["observed_max_bond_dim"]),
                       stats["truncation_error_sum"], err_c, t_mps, r.mps_observed_max_bond_dim,
                       r.mps_truncation_error_sum, err_m, t_camps / t_mps)
                rows.append(row)
                print(f"{kind:<7} {n:>3} {chi:>4} {v_camps:>8.3f} | {t_camps:>9.3f} {row[4]:>5} {row[5]:>9.2e} "
                      f"{err_c:>9.1e} | {t_mps:>9.3f} {row[8]:>5} {row[9]:>9.2e} {err_m:>9.1e} | "
                      f"{row[11]:>9.3f}", flush=True)
    print(f"load average at end: {os.getloadavg()}")
    if args.csv:
        with open(args.csv, "w") as f:
            f.write("circuit,n,chi,camps_s,camps_bond,camps_trunc,camps_err,mps_s,mps_bond,mps_trunc,"
                    "mps_err,ratio\n")
            for row in rows:
                f.write(",".join(str(x) for x in row) + "\n")


if __name__ == "__main__":
    main()
