#!/usr/bin/env python3
"""GPU state-vector timings: kivo_python backend="wgpu" against the CPU engine.

Informational on machines without a GPU: there the WebGPU device is Mesa's
software Vulkan driver (lavapipe), which runs the shaders on the CPU, so the
GPU column measures that driver rather than a GPU.

One process times the same circuits on:

- gpu:     kivo_python.run(circuit, shots, backend="wgpu") (single precision)
- cpu f32: kivo_python.run(circuit, shots, backend="statevector", precision="f32")
- aer f32: AerSimulator(method="statevector", precision="single"), when
           qiskit-aer is installed (static rows only)

Workloads:

- static qft / brick (the circuits of bench/statevector.py: a QFT on a
  random product state, and a depth-20 brickwork of random u gates with cz/cx),
  shots 0 (final state) and 1000 (counts of measure_all);
- resident: gate layers with mid-circuit measurements and resets on 10 qubits
  (each shot keeps its state on the GPU; the CPU engine runs one trajectory
  per shot);
- hybrid: the same with depolarizing noise after every layer (runs of gates
  on the GPU, noise on the host).

Every cell is the best of R timed repeats after one warm-up; the first GPU
call of the process (device and pipeline creation) is reported on its own.
Before the table the final states of gpu and cpu f32 are compared at the
smallest size. The load average is printed at start and end.

    python3 bench/gpu.py                 # sizes 16, 20, 22
    python3 bench/gpu.py --quick         # sizes 12, 16
    python3 bench/gpu.py --sizes 20,24 --repeats 5
"""

import argparse
import math
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from statevector import BRICK, QFT, SEED, circuit_gates  # noqa: E402

SHOTS = (0, 1000)
DYN_QUBITS = 10
DYN_LAYERS = 6
DYN_SHOTS = 100


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--quick", action="store_true", help="sizes 12 and 16 only")
    p.add_argument("--sizes", help="comma-separated qubit counts (default 16,20,22)")
    p.add_argument("--repeats", type=int, default=3, help="timed repeats per cell (default 3)")
    a = p.parse_args()
    if a.sizes:
        a.sizes = [int(s) for s in a.sizes.split(",") if s.strip()]
    else:
        a.sizes = [12, 16] if a.quick else [16, 20, 22]
    if a.repeats < 1 or not a.sizes or min(a.sizes) < 2:
        p.error("--repeats must be >= 1, sizes >= 2")
    return a


def best_of(fn, repeats):
    fn()
    times = []
    for _ in range(repeats):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


def kivo_circuit(kv, n, gates, shots):
    c = kv.Circuit(n)
    for name, params, qubits in gates:
        getattr(c, name)(*params, *qubits)
    if shots:
        c.measure_all()
    return c


def aer_runner(n, gates, shots):
    try:
        from qiskit import QuantumCircuit
        from qiskit_aer import AerSimulator
    except ImportError:
        return None
    qc = QuantumCircuit(n)
    for name, params, qubits in gates:
        getattr(qc, name)(*params, *qubits)
    if shots:
        qc.measure_all()
    else:
        qc.save_statevector()
    sim = AerSimulator(method="statevector", precision="single", seed_simulator=SEED)
    return lambda: sim.run(qc, shots=max(shots, 1)).result()


def dynamic_circuit(kv, noisy):
    """Layers of random u gates and cx chains; after each layer one qubit is
    measured and the next one reset (and, when noisy, depolarizing noise on
    every qubit)."""
    rng = np.random.default_rng([SEED, 7])
    n = DYN_QUBITS
    c = kv.Circuit(n)
    for layer in range(DYN_LAYERS):
        for q in range(n):
            c.u(*[float(x) for x in rng.uniform(0, 2 * math.pi, 3)], q)
        for q in range(layer % 2, n - 1, 2):
            c.cx(q, q + 1)
        if noisy:
            for q in range(n):
                c.add_noise(kv.NoiseChannel.depolarizing(0.01), q)
        c.measure(layer % n, layer)
        c.reset((layer + 1) % n)
    return c


def load():
    return "load average %.2f %.2f %.2f" % os.getloadavg()


def main():
    args = parse_args()
    import kivo_python as kv

    print(f"# {load()}, {os.cpu_count()} CPUs, repeats {args.repeats}")
    t = time.perf_counter()
    probe = kv.Circuit(1)
    probe.h(0)
    kv.run(probe, shots=0, backend="wgpu")
    print(f"# first GPU call (device and pipelines): {1e3 * (time.perf_counter() - t):.1f} ms")

    n0 = min(args.sizes)
    for name in (QFT, BRICK):
        c = kivo_circuit(kv, n0, circuit_gates(np, name, n0), 0)
        gpu = kv.run(c, shots=0, backend="wgpu").statevector()
        cpu = kv.run(c, shots=0, backend="statevector", precision="f32").statevector()
        print(f"# {name} n={n0}: max |gpu - cpu f32| = {np.max(np.abs(gpu - cpu)):.2e}")

    print(f"{'workload':<10} {'n':>3} {'shots':>6} {'gpu s':>9} {'cpu f32 s':>10} {'aer f32 s':>10} "
          f"{'gpu/cpu':>8}")
    for name in (QFT, BRICK):
        for n in args.sizes:
            gates = circuit_gates(np, name, n)
            for shots in SHOTS:
                c = kivo_circuit(kv, n, gates, shots)
                tg = best_of(lambda: kv.run(c, shots=shots, seed=SEED, backend="wgpu"), args.repeats)
                tc = best_of(lambda: kv.run(c, shots=shots, seed=SEED, backend="statevector",
                                            precision="f32"), args.repeats)
                aer = aer_runner(n, gates, shots)
                ta = best_of(aer, args.repeats) if aer else float("nan")
                print(f"{name:<10} {n:>3} {shots:>6} {tg:>9.4f} {tc:>10.4f} {ta:>10.4f} {tg / tc:>8.2f}")
    for label, noisy in (("resident", False), ("hybrid", True)):
        c = dynamic_circuit(kv, noisy)
        tg = best_of(lambda: kv.run(c, shots=DYN_SHOTS, seed=SEED, backend="wgpu"), args.repeats)
        tc = best_of(lambda: kv.run(c, shots=DYN_SHOTS, seed=SEED, backend="statevector",
                                    precision="f32"), args.repeats)
        print(f"{label:<10} {DYN_QUBITS:>3} {DYN_SHOTS:>6} {tg:>9.4f} {tc:>10.4f} {'':>10} "
              f"{tg / tc:>8.2f}")
    print(f"# {load()}")


if __name__ == "__main__":
    main()
