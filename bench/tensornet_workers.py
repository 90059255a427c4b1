#!/usr/bin/env python3
"""Distributed sliced amplitudes: one plan, many worker processes.

The parent plans once (tensornet_plan_with_path: the path and the sliced
indices), then hands the plan to worker processes through
concurrent.futures.ProcessPoolExecutor, the pattern a Dask or Ray cluster
uses across machines. Each worker rebuilds the circuit from its name (a
seeded random grid circuit), contracts its contiguous share of
the slice configurations with tensornet_amplitude_worker_with_plan, and
returns a partial amplitude; the parent adds them and compares the sum with
the unsliced amplitude.

Each worker process stands for one machine of --cpus-per-worker CPUs (default
1): worker i is pinned to its own CPUs, so the table shows how the time of one
amplitude falls as workers are added (1, 2, 4, 8 by default). The pool is
started and warmed up (module import, circuit built) before the clock starts;
the time is that of handing out the plan and collecting the shares. For
reference the parent also times, in-process on all CPUs, the contraction of
the unsliced plan and of the sliced one (planning excluded).

Usage (from the repository root, after building the module):

    python3 bench/tensornet_workers.py
    python3 bench/tensornet_workers.py --circuit grid-5x5-d12 --max-width 16 --workers 1,2,4,8
"""

import argparse
import multiprocessing
import os
import time
from concurrent.futures import ProcessPoolExecutor

import math
import random

import numpy as np

import kivo_python as kv

_state = {}


def make(name, seed=20240611):
    """grid-RxC-dD: D cycles on an R x C grid; each cycle puts sx or ry(pi/2)
    on every qubit, then an fSim-like two-qubit unitary on every coupler of
    one of four patterns (horizontal even/odd, vertical even/odd) in turn; a
    last layer of one-qubit gates closes the circuit."""
    _, shape, depth = name.split("-")
    rows, cols = (int(x) for x in shape.split("x"))
    depth = int(depth[1:])
    rng = random.Random(seed)
    c = kv.Circuit(rows * cols)
    q = lambda r, k: r * cols + k  # noqa: E731
    patterns = [[(q(r, k), q(r, k + 1)) for r in range(rows) for k in range(s, cols - 1, 2)]
                for s in (0, 1)]
    patterns += [[(q(r, k), q(r + 1, k)) for r in range(s, rows - 1, 2) for k in range(cols)]
                 for s in (0, 1)]
    t, phi = math.pi / 2, math.pi / 6
    fsim = np.array([[1, 0, 0, 0], [0, math.cos(t), -1j * math.sin(t), 0],
                     [0, -1j * math.sin(t), math.cos(t), 0], [0, 0, 0, np.exp(-1j * phi)]])

    def layer():
        for k in range(rows * cols):
            if rng.random() < 0.5:
                c.sx(k)
            else:
                c.ry(math.pi / 2, k)

    for d in range(depth):
        layer()
        for a, b in patterns[d % 4]:
            c.apply_unitary(fsim, [a, b])
    layer()
    return c


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--circuit", default="grid-5x5-d12")
    p.add_argument("--optimizer", default="hyper")
    p.add_argument("--max-width", type=float, default=16.0)
    p.add_argument("--max-slices", type=int, default=40)
    p.add_argument("--workers", default="1,2,4,8")
    p.add_argument("--cpus-per-worker", type=int, default=1)
    p.add_argument("--repeats", type=int, default=2)
    return p.parse_args()


def load():
    return "%.2f %.2f %.2f" % os.getloadavg()


def init_worker(name, counter, cpus_per_worker):
    """Pins this worker to its own CPUs and builds the circuit once."""
    with counter.get_lock():
        index = counter.value
        counter.value += 1
    cpus = sorted(os.sched_getaffinity(0))
    mine = {cpus[(index * cpus_per_worker + j) % len(cpus)] for j in range(cpus_per_worker)}
    os.sched_setaffinity(0, mine)
    _state["circuit"] = make(name)


def warm(_):
    return os.getpid()


def share(bits, plan, n_workers, worker_id):
    return kv.tensornet_amplitude_worker_with_plan(
        _state["circuit"], bits, plan["path"], plan["sliced_indices"], n_workers, worker_id)


def best_of(repeats, fn):
    best, value = float("inf"), None
    for _ in range(repeats):
        t0 = time.perf_counter()
        value = fn()
        best = min(best, time.perf_counter() - t0)
    return best, value


def main():
    args = parse_args()
    print(f"# load average at start: {load()}  cpus: {len(os.sched_getaffinity(0))}", flush=True)
    circuit = make(args.circuit)
    n = circuit.num_qubits()
    bits = [(q * 7 + 3) % 5 % 2 for q in range(n)]
    opts = dict(optimizer=args.optimizer, seed=1)
    t0 = time.perf_counter()
    plan = kv.tensornet_plan_with_path(circuit, max_width=args.max_width,
                                       max_slices=args.max_slices, **opts)
    t_plan = time.perf_counter() - t0
    print(f"# {args.circuit}: {n} qubits, {plan['tensor_count']} tensors, plan in {t_plan:.2f} s: "
          f"{plan['n_slices']} sliced indices, {plan['n_configs']} configurations of log2 width "
          f"{plan['log2_width_per_worker']:.1f}, log10 total flops {plan['log10_total_flops']:.2f}",
          flush=True)
    # In-process references on all CPUs, contraction only (plans made first).
    whole = kv.tensornet_plan_with_path(circuit, max_width=1000.0, **opts)

    def contract(p):
        return complex(*kv.tensornet_amplitude_worker_with_plan(
            circuit, bits, p["path"], p["sliced_indices"], 1, 0))

    t_unsliced, unsliced = best_of(args.repeats, lambda: contract(whole))
    t_sliced, sliced = best_of(args.repeats, lambda: contract(plan))
    print(f"# in-process on all CPUs: unsliced contraction {t_unsliced:.3f} s (log2 width "
          f"{whole['log2_width_per_worker']:.1f}), sliced {t_sliced:.3f} s, "
          f"|sliced - unsliced| = {abs(sliced - unsliced):.2e}", flush=True)

    print(f"{'workers':>7} {'cpus':>5} {'time_s':>9} {'speedup':>8} {'|sum - unsliced|':>17}  load")
    base = None
    ctx = multiprocessing.get_context("spawn")
    for w in [int(x) for x in args.workers.split(",")]:
        counter = ctx.Value("i", 0)
        with ProcessPoolExecutor(w, mp_context=ctx, initializer=init_worker,
                                 initargs=(args.circuit, counter, args.cpus_per_worker)) as pool:
            list(pool.map(warm, range(w)))

            def run():
                futures = [pool.submit(share, bits, plan, w, i) for i in range(w)]
                return sum(complex(*f.result()) for f in futures)

            t, total = best_of(args.repeats, run)
        if base is None:
            base = t
        err = abs(total - unsliced)
        print(f"{w:>7} {w * args.cpus_per_worker:>5} {t:>9.3f} {base / t:>8.2f} {err:>17.2e}  {load()}",
              flush=True)
        if err > 1e-9 * max(1.0, abs(unsliced)):
            raise SystemExit(f"sum over {w} workers differs from the unsliced amplitude: {err}")
    print(f"# load average at end: {load()}", flush=True)


if __name__ == "__main__":
    main()
