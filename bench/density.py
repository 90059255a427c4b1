#!/usr/bin/env python3
"""Density-matrix timings: kivo_python against Qiskit Aer on noisy circuits.

One process times the same noisy circuits on two engines and prints one table:

- kivo:  kivo_python.run(circuit, shots, backend="density_matrix", precision=p)
- Aer:   AerSimulator(method="density_matrix", precision="double"/"single",
         max_parallel_threads=T) with a NoiseModel, fusion left at Aer's default

Circuits (the same gate list for both engines): a depth-D brickwork (D = 10
by default) whose layers put a seeded random u(θ,φ,λ) on every qubit, then
cx or cz (seeded choice) on the pairs (i, i+1) starting at i = 0 on even
layers and at i = 1 on odd ones. After every gate each of its qubits gets a
depolarizing channel (p = 0.01) followed by amplitude damping (γ = 0.02):
kivo through add_noise after each gate, Aer through a NoiseModel whose
one-qubit error (depolarizing_error(p, 1) composed with
amplitude_damping_error(γ)) is attached to u, and its tensor square to cx
and cz. Both apply the channels exactly (no trajectories).

Sizes n = 8 .. 13 (--sizes), f64 and f32, shots 0 (final density matrix;
Aer saves it with save_density_matrix) and 1000 (counts of measure_all).
Each cell is the best of --repeats (3) after one warm-up; only the run call
is timed, circuits are built beforehand. Before the table the final density
matrices of both engines are compared at the smallest size.

Usage (from the repository root, after scripts/setup-bench.sh, with the
module importable):

    python3 bench/density.py                 # n = 8 .. 13
    python3 bench/density.py --sizes 8,10 --repeats 5
"""

import argparse
import gc
import math
import os
import time

SEED = 20240612
P_DEPOL = 0.01
GAMMA = 0.02
SHOT_COUNTS = (0, 1000)
PRECISIONS = ("f64", "f32")


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--sizes", default="8,9,10,11,12,13", help="comma-separated qubit counts")
    p.add_argument("--depth", type=int, default=10, help="brickwork layers (default 10)")
    p.add_argument("--threads", type=int, default=os.cpu_count(), help="threads for both engines")
    p.add_argument("--repeats", type=int, default=3, help="timed repeats per cell (default 3)")
    p.add_argument("--precisions", default="f64,f32", help="comma-separated: f64, f32 (default both)")
    a = p.parse_args()
    a.sizes = [int(s) for s in a.sizes.split(",") if s.strip()]
    a.precisions = [s.strip() for s in a.precisions.split(",") if s.strip()]
    if not set(a.precisions) <= set(PRECISIONS):
        p.error("--precisions takes f64 and/or f32")
    if a.threads < 1 or a.repeats < 1 or not a.sizes or min(a.sizes) < 2:
        p.error("--threads and --repeats must be >= 1, sizes >= 2")
    return a


def brick_gates(np, n, depth):
    rng = np.random.default_rng([SEED, n, depth])
    gates = []
    for layer in range(depth):
        for q in range(n):
            gates.append(("u", tuple(float(x) for x in rng.uniform(0, 2 * math.pi, 3)), (q,)))
        for i in range(layer % 2, n - 1, 2):
            gates.append(("cz" if rng.random() < 0.5 else "cx", (), (i, i + 1)))
    return gates


class Kivo:
    label = "kivo"

    def __init__(self):
        import kivo_python
        self.k = kivo_python
        self.dep = kivo_python.NoiseChannel.depolarizing(P_DEPOL)
        self.ad = kivo_python.NoiseChannel.amplitude_damping(GAMMA)

    def build(self, n, gates, shots):
        c = self.k.Circuit(n)
        for name, params, qubits in gates:
            getattr(c, name)(*params, *qubits)
            for q in qubits:
                c.add_noise(self.dep, q)
                c.add_noise(self.ad, q)
        if shots:
            c.measure_all()
        return c

    def runner(self, circ, prec, shots):
        k = self.k
        return lambda: k.run(circ, shots=shots, seed=SEED, precision=prec, backend="density_matrix")

    def matrix(self, result):
        return result.density_matrix()


class Aer:
    label = "aer"

    def __init__(self, threads):
        from qiskit import QuantumCircuit
        from qiskit_aer import AerSimulator
        from qiskit_aer.noise import NoiseModel, amplitude_damping_error, depolarizing_error
        one = depolarizing_error(P_DEPOL, 1).compose(amplitude_damping_error(GAMMA))
        model = NoiseModel()
        model.add_all_qubit_quantum_error(one, ["u"])
        model.add_all_qubit_quantum_error(one.tensor(one), ["cx", "cz"])
        self.qc_cls = QuantumCircuit
        self.sims = {
            p: AerSimulator(method="density_matrix", precision=ap, max_parallel_threads=threads,
                            noise_model=model, seed_simulator=SEED)
            for p, ap in (("f64", "double"), ("f32", "single"))
        }

    def build(self, n, gates, shots):
        qc = self.qc_cls(n)
        for name, params, qubits in gates:
            getattr(qc, name)(*params, *qubits)
        if shots:
            qc.measure_all()
        else:
            qc.save_density_matrix()
        return qc

    def runner(self, circ, prec, shots):
        sim = self.sims[prec]
        return lambda: sim.run(circ, shots=max(shots, 1)).result()

    def matrix(self, result):
        import numpy as np
        return np.asarray(result.data()["density_matrix"])


def best_time(fn, repeats):
    out = fn()  # warm-up
    del out
    gc.collect()
    best = math.inf
    for _ in range(repeats):
        t0 = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t0)
        del out
        gc.collect()
    return best


def main():
    args = parse_args()
    cpus = os.cpu_count() or 1
    if args.threads < cpus:
        os.sched_setaffinity(0, range(args.threads))
    import numpy as np
    import qiskit
    import qiskit_aer

    kivo = Kivo()
    aer = Aer(args.threads)
    print(f"# threads {args.threads} of {cpus} CPUs, repeats {args.repeats}, depth {args.depth}, "
          f"sizes {args.sizes}; numpy {np.__version__}, qiskit {qiskit.__version__}, "
          f"qiskit_aer {qiskit_aer.__version__}")
    print("# load average at start: %.2f %.2f %.2f" % os.getloadavg())

    n0 = min(args.sizes)
    gates = brick_gates(np, n0, args.depth)
    for prec, tol in (("f64", 1e-10), ("f32", 1e-4)):
        if prec not in args.precisions:
            continue
        ours = kivo.matrix(kivo.runner(kivo.build(n0, gates, 0), prec, 0)())
        theirs = aer.matrix(aer.runner(aer.build(n0, gates, 0), prec, 0)())
        dev = float(np.max(np.abs(ours - theirs)))
        print(f"# final density matrix at n={n0} {prec}: "
              f"{'agree' if dev <= tol else 'DIFFER'} (max deviation {dev:.2e})")

    header = f"{'n':>3s} {'prec':4s} {'shots':>5s} {'kivo_s':>9s} {'aer_s':>9s} {'kivo/aer':>8s}"
    print(header)
    print("-" * len(header))
    for n in args.sizes:
        gates = brick_gates(np, n, args.depth)
        for prec in args.precisions:
            for shots in SHOT_COUNTS:
                t = {}
                for eng in (kivo, aer):
                    circ = eng.build(n, gates, shots)
                    t[eng.label] = best_time(eng.runner(circ, prec, shots), args.repeats)
                    del circ
                print(f"{n:3d} {prec:4s} {shots:5d} {t['kivo']:9.4f} {t['aer']:9.4f} "
                      f"{t['kivo'] / t['aer']:8.2f}", flush=True)
    print(f"# times in seconds, best of {args.repeats} after one warm-up; ratio < 1: kivo faster")
    print("# load average at end: %.2f %.2f %.2f" % os.getloadavg())


if __name__ == "__main__":
    main()
