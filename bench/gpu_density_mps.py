#!/usr/bin/env python3
"""GPU density-matrix and GPU MPS timings: kivo_python backends
"wgpu_density" and "wgpu_mps" against the CPU engines in single precision.

Informational on machines without a GPU: there the WebGPU device is Mesa's
software Vulkan driver (lavapipe), which runs the shaders on the CPU.

Workloads (seeded, one process):

- density: n qubits, 8 layers of random u gates, cz on neighbours and a
  depolarizing channel on every qubit; final matrix (shots 0) on
  backend="wgpu_density" and on backend="density_matrix", precision="f32";
- mps: a brickwork of 8 layers of random u gates and cx on neighbours on n
  qubits (bonds reach min(2^(n/2), cap)), max_bond_dim 32, 1000 shots of
  measure_all, on backend="wgpu_mps" and on backend="mps", precision="f32".

Every cell is the best of R repeats after one warm-up (the warm-up also
creates the GPU devices). The load average is printed at start and end.

    python3 bench/gpu_density_mps.py
    python3 bench/gpu_density_mps.py --repeats 5
"""

import argparse
import os
import time

import numpy as np

import kivo_python as kv

DENSITY_SIZES = (4, 6, 8, 10)
MPS_SIZES = (12, 16, 24)


def density_circuit(n, rng):
    c = kv.Circuit(n)
    for _ in range(8):
        for q in range(n):
            c.u(*(float(v) for v in rng.uniform(-3, 3, 3)), q)
        for q in range(n - 1):
            c.cz(q, q + 1)
        for q in range(n):
            c.add_noise(kv.NoiseChannel.depolarizing(0.01), q)
    return c


def mps_circuit(n, rng):
    c = kv.Circuit(n)
    for layer in range(8):
        for q in range(n):
            c.u(*(float(v) for v in rng.uniform(-3, 3, 3)), q)
        for q in range(layer % 2, n - 1, 2):
            c.cx(q, q + 1)
    c.measure_all()
    return c


def best(fn, repeats):
    fn()
    times = []
    for _ in range(repeats):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--repeats", type=int, default=3)
    a = p.parse_args()
    print(f"load average at start: {os.getloadavg()}")
    rng = np.random.default_rng(2024)
    print(f"{'workload':<10}{'n':>4}{'gpu [ms]':>12}{'cpu f32 [ms]':>15}{'gpu/cpu':>10}")
    for n in DENSITY_SIZES:
        c = density_circuit(n, rng)
        g = best(lambda: kv.run(c, shots=0, backend="wgpu_density"), a.repeats)
        h = best(lambda: kv.run(c, shots=0, backend="density_matrix", precision="f32"), a.repeats)
        print(f"{'density':<10}{n:>4}{g * 1e3:>12.2f}{h * 1e3:>15.2f}{g / h:>10.2f}")
    for n in MPS_SIZES:
        c = mps_circuit(n, rng)
        g = best(lambda: kv.run(c, shots=1000, seed=1, backend="wgpu_mps", max_bond_dim=32), a.repeats)
        h = best(lambda: kv.run(c, shots=1000, seed=1, backend="mps", precision="f32", max_bond_dim=32),
                 a.repeats)
        print(f"{'mps':<10}{n:>4}{g * 1e3:>12.2f}{h * 1e3:>15.2f}{g / h:>10.2f}")
    print(f"load average at end: {os.getloadavg()}")


if __name__ == "__main__":
    main()
