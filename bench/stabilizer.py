#!/usr/bin/env python3
"""Stabilizer shot sampling: kivo_python.stabilizer_counts against stim.

One process times the same circuits on three engines and prints one table:

- kivo:         kivo_python.stabilizer_counts(circuit, shots, seed, p): the
                whole call (conversion, simulation, sampling and the count
                dict)
- stim sampler: stim.Circuit.compile_sampler(seed=...).sample(shots); the
                time includes compiling (stim simulates a reference sample
                there); the sampling part alone is shown in brackets
- stim tableau: stim.TableauSimulator, one do_circuit per shot (gates, noise,
                measurements); timed on a few shots and scaled to `shots`

Circuits: random Clifford circuits of depth 50 (--depth) on n = 100, 500,
1000 qubits (--sizes). Each layer puts a seeded random one-qubit gate from
{h, s, sdg, sx, sxdg, x, y, z} on every qubit, then cx or cz (seeded) on a
random pairing of the qubits; every qubit is measured at the end. Both
engines get the same gate list.

Rows: noiseless, and depolarizing noise of strength p (--noise, default
0.001): kivo gets depolarizing=p, which applies X, Y or Z with probability
p/4 each after every gate on each qubit it touches; stim gets the same model
as DEPOLARIZE1(3p/4) after every gate on its qubits.

Every kivo and stim-sampler cell is the best of R timed repeats (--repeats,
default 3) after one warm-up. Ratios below 1 mean kivo is faster. Before the
table, kivo's and stim's counts are compared (total-variation distance) on
an 8-qubit circuit of the same kind, with and without noise.

--threads T below the CPU count restricts the whole process to the first T
CPUs before any engine starts (kivo sizes its pool from the CPUs the process
may use; stim is single-threaded).

Usage (from the repository root, after scripts/setup-bench.sh and installing
the module):

    python3 bench/stabilizer.py
    python3 bench/stabilizer.py --sizes 100,500 --shots 10000 --repeats 5
"""

import argparse
import os
import random
import sys
import time

import numpy as np

SEED = 20240611
ONE = ["h", "s", "sdg", "sx", "sxdg", "x", "y", "z"]
STIM_NAMES = {"h": "H", "s": "S", "sdg": "S_DAG", "sx": "SQRT_X", "sxdg": "SQRT_X_DAG",
              "x": "X", "y": "Y", "z": "Z", "cx": "CX", "cz": "CZ"}


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--sizes", default="100,500,1000", help="comma-separated qubit counts")
    p.add_argument("--depth", type=int, default=50)
    p.add_argument("--shots", type=int, default=10000)
    p.add_argument("--noise", type=float, default=0.001, help="depolarizing strength p")
    p.add_argument("--repeats", type=int, default=3)
    p.add_argument("--tableau-seconds", type=float, default=3.0,
                   help="time budget per stim TableauSimulator cell (at least 2 shots)")
    p.add_argument("--threads", type=int, default=os.cpu_count())
    return p.parse_args()


def gate_list(n, depth, seed):
    rng = random.Random(seed)
    gates = []
    for _ in range(depth):
        for q in range(n):
            gates.append((rng.choice(ONE), (q,)))
        perm = list(range(n))
        rng.shuffle(perm)
        for i in range(0, n - 1, 2):
            gates.append((rng.choice(["cx", "cz"]), (perm[i], perm[i + 1])))
    return gates


def kivo_circuit(kv, n, gates):
    c = kv.Circuit(n)
    for name, qubits in gates:
        getattr(c, name)(*qubits)
    return c


def stim_circuit(stim, n, gates, p):
    c = stim.Circuit()
    for name, qubits in gates:
        c.append(STIM_NAMES[name], qubits)
        if p > 0:
            c.append("DEPOLARIZE1", qubits, 3 * p / 4)
    c.append("M", range(n))
    return c


def best_of(repeats, fn):
    fn()  # warm-up
    times = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def stim_counts(bits):
    n = bits.shape[1]
    weights = 1 << np.arange(n, dtype=np.int64)
    values, counts = np.unique(bits.astype(np.int64) @ weights, return_counts=True)
    return {format(int(v), f"0{n}b"): int(k) for v, k in zip(values, counts)}


def tvd(a, b):
    na, nb = sum(a.values()), sum(b.values())
    return 0.5 * sum(abs(a.get(k, 0) / na - b.get(k, 0) / nb) for k in set(a) | set(b))


def agreement(kv, stim, args):
    shots = 50000
    for p in (0.0, args.noise if args.noise > 0 else 0.01):
        gates = gate_list(8, 6, SEED + 1)
        k = kv.stabilizer_counts(kivo_circuit(kv, 8, gates), shots, SEED, p)
        s = stim_counts(stim_circuit(stim, 8, gates, p).compile_sampler(seed=SEED).sample(shots))
        print(f"agreement n=8 p={p:g}: {len(k)} outcomes, TVD(kivo, stim) = {tvd(k, s):.4f} "
              f"({shots} shots each)")


def tableau_per_shot(stim, circuit, budget):
    times, spent = [], 0.0
    while len(times) < 2 or (spent < budget and len(times) < 50):
        t0 = time.perf_counter()
        sim = stim.TableauSimulator()
        sim.do_circuit(circuit)
        sim.current_measurement_record()
        dt = time.perf_counter() - t0
        times.append(dt)
        spent += dt
    return min(times)


def main():
    args = parse_args()
    if args.threads < os.cpu_count():
        os.sched_setaffinity(0, set(sorted(os.sched_getaffinity(0))[: args.threads]))
    import stim
    import kivo_python as kv

    sizes = [int(s) for s in args.sizes.split(",")]
    print(f"load average at start: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    print(f"kivo_python {kv.__file__}; stim {stim.__version__}; "
          f"{len(os.sched_getaffinity(0))} CPUs; shots {args.shots}; depth {args.depth}")
    agreement(kv, stim, args)
    print()
    header = (f"{'n':>5} {'noise':>7} {'kivo s':>9} {'stim sampler s':>22} {'stim tableau s':>15} "
              f"{'kivo/sampler':>13} {'kivo/tableau':>13}")
    print(header)
    print("-" * len(header))
    for n in sizes:
        gates = gate_list(n, args.depth, SEED + n)
        kc = kivo_circuit(kv, n, gates)
        for p in (0.0, args.noise):
            sc = stim_circuit(stim, n, gates, p)
            t_kivo = best_of(args.repeats, lambda: kv.stabilizer_counts(kc, args.shots, SEED, p))

            def compiled():
                sc.compile_sampler(seed=SEED).sample(args.shots)
            t_stim = best_of(args.repeats, compiled)
            sampler = sc.compile_sampler(seed=SEED)
            t_sample = best_of(args.repeats, lambda: sampler.sample(args.shots))
            t_tab = tableau_per_shot(stim, sc, args.tableau_seconds) * args.shots
            print(f"{n:>5} {p:>7g} {t_kivo:>9.4f} {t_stim:>10.4f} ({t_sample:>8.4f}) "
                  f"{t_tab:>15.2f} {t_kivo / t_stim:>13.3f} {t_kivo / t_tab:>13.5f}", flush=True)
    print(f"load average at end: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
