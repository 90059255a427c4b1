#!/usr/bin/env python3
"""Tensor-network planning and contraction: kivo_python against cotengra,
opt_einsum and quimb.

Networks: the closed amplitude network <0...0|C|0...0> of each circuit, built
exactly as kivo builds it (an input vector |0> per qubit, one dense tensor
per gate with its output labels first, a projection vector per qubit), so
every planner sees the same tensors and labels.

Circuits (seeded, the same gate list for every engine):

- syc-RxC-dD: Sycamore-like random circuits on an R x C grid, D cycles; each
  cycle puts one of sqrt(X), sqrt(Y), sqrt(W) on every qubit (never the same
  twice in a row on a qubit), then fSim(pi/2, pi/6) on the couplers of
  pattern A, B, C or D (horizontal even/odd, vertical even/odd) in the order
  ABCDCDAB; a last layer of one-qubit gates closes the circuit
- qft-N: the quantum Fourier transform (h, cp(pi/2^k), final swaps) on N
  qubits

Planning (one row per circuit and kivo optimiser):

- kivo: tensornet_contraction_cost(circuit, optimizer, seed=1): log10 flops,
  log2 width and the wall time of the call (network, planning, costing)
- cotengra: HyperOptimizer(max_time = kivo's planning time of that row,
  default methods and optimiser library), search on the same network
- opt_einsum: paths.greedy on the same network
Costs of the peers' paths come from cotengra's ContractionTree
(contraction_cost, contraction_width), whose definitions equal kivo's (the
test suite checks this on one path). "d" is kivo minus cotengra in log10
flops (the target: at most 1.0).

Contraction (one row per circuit), on one and the same path:

- the path is kivo's "sparse-greedy" path. Above 400 tensors kivo uses that
  optimiser's path as it is (no reconfiguration), and the optimiser is fully
  specified, so this script rebuilds it in Python (the test suite checks the
  rebuilt path's cost against kivo's) and hands it to quimb
- kivo: tensornet_amplitude(optimizer="sparse-greedy") minus the time of the
  same planning alone (tensornet_contraction_cost): building, copying and
  contracting the network
- quimb: TensorNetwork of the same arrays contracted along that path
  (optimize=path, contraction only)
The contraction rows use their own circuits (--contract-circuits; more than
400 tensors, paths that fit memory). The amplitudes must agree; every time
is the best of --repeats.

cotengra compiles parts of itself on first use; one small search runs before
the table so that no row pays for it. cotengra checks its time limit between
trials only, so its planning time can exceed kivo's: both are printed.

--threads T below the CPU count restricts the process to the first T CPUs
before anything starts (kivo's pool, OpenBLAS under NumPy and quimb).

Usage (from the repository root, after scripts/setup-bench.sh and building
the module; the peers are cotengra, opt_einsum and quimb):

    python3 bench/tensornet.py --quick
    python3 bench/tensornet.py                     # full table, some minutes
    python3 bench/tensornet.py --circuits syc-5x5-d12,qft-24 --csv tn.csv
"""

import argparse
import math
import os
import sys
import time
import warnings

SEED = 20240611
QUICK = ["syc-4x4-d8", "syc-5x5-d10", "qft-20"]
FULL = ["syc-4x4-d8", "syc-5x5-d10", "syc-5x5-d14", "syc-6x6-d10", "syc-6x6-d12",
        "syc-7x7-d8", "qft-20", "qft-30"]
# Contraction rows need more than 400 tensors and a sparse-greedy path that
# fits memory.
CONTRACT_QUICK = ["syc-4x5-d14"]
CONTRACT_FULL = ["syc-4x5-d14", "syc-5x6-d8", "syc-4x6-d12"]
OPTIMIZERS = ["greedy", "random-greedy", "hyper"]


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--quick", action="store_true", help="three small circuits")
    p.add_argument("--circuits", help="comma-separated circuit names (syc-RxC-dD, qft-N)")
    p.add_argument("--contract-circuits", help="comma-separated circuits for the contraction rows")
    p.add_argument("--optimizers", default=",".join(OPTIMIZERS),
                   help="kivo optimisers to plan with (default greedy,random-greedy,hyper)")
    p.add_argument("--threads", type=int, default=os.cpu_count())
    p.add_argument("--repeats", type=int, default=3, help="contraction repeats (best of)")
    p.add_argument("--csv", help="also write the rows to this CSV file")
    return p.parse_args()


args = parse_args()
if args.threads < os.cpu_count():
    os.sched_setaffinity(0, set(range(args.threads)))

import numpy as np  # noqa: E402

import kivo_python as kv  # noqa: E402

try:
    import cotengra as ctg
    import opt_einsum as oe
    import quimb.tensor as qtn
except ImportError as e:  # pragma: no cover
    sys.exit(f"peer missing ({e}); run scripts/setup-bench.sh")


# ------------------------------------------------------------ circuits

S2 = 1 / math.sqrt(2)
SQRT_X = 0.5 * np.array([[1 + 1j, 1 - 1j], [1 - 1j, 1 + 1j]])
SQRT_Y = 0.5 * np.array([[1 + 1j, -1 - 1j], [1 + 1j, 1 + 1j]])
_W = np.array([[0, S2 - 1j * S2], [S2 + 1j * S2, 0]])
_w, _v = np.linalg.eigh(_W)
SQRT_W = (_v * np.sqrt(_w.astype(complex))) @ _v.conj().T


def fsim(theta, phi):
    c, s = math.cos(theta), math.sin(theta)
    return np.array([[1, 0, 0, 0], [0, c, -1j * s, 0], [0, -1j * s, c, 0],
                     [0, 0, 0, np.exp(-1j * phi)]])


class Recorder:
    """A kv.Circuit and the matching (matrix, targets) list, targets[0] the
    least significant bit of the matrix index, as apply_unitary takes it."""

    def __init__(self, n):
        self.n = n
        self.circuit = kv.Circuit(n)
        self.ops = []

    def unitary(self, m, targets):
        m = np.asarray(m, dtype=complex)
        self.circuit.apply_unitary(m, list(targets))
        self.ops.append((m, list(targets)))


def sycamore(rows, cols, depth, seed):
    rng = np.random.default_rng(seed)
    n = rows * cols
    rec = Recorder(n)
    q = lambda r, c: r * cols + c  # noqa: E731
    patterns = {
        "A": [(q(r, c), q(r, c + 1)) for r in range(rows) for c in range(0, cols - 1, 2)],
        "B": [(q(r, c), q(r, c + 1)) for r in range(rows) for c in range(1, cols - 1, 2)],
        "C": [(q(r, c), q(r + 1, c)) for r in range(0, rows - 1, 2) for c in range(cols)],
        "D": [(q(r, c), q(r + 1, c)) for r in range(1, rows - 1, 2) for c in range(cols)],
    }
    order = "ABCDCDAB"
    singles = [SQRT_X, SQRT_Y, SQRT_W]
    last = [-1] * n
    gate = fsim(math.pi / 2, math.pi / 6)

    def layer():
        for k in range(n):
            choice = int(rng.choice([i for i in range(3) if i != last[k]]))
            last[k] = choice
            rec.unitary(singles[choice], [k])

    for d in range(depth):
        layer()
        for a, b in patterns[order[d % len(order)]]:
            rec.unitary(gate, [a, b])
    layer()
    return rec


def qft(n):
    rec = Recorder(n)
    h = np.array([[S2, S2], [S2, -S2]])
    for i in range(n):
        rec.unitary(h, [i])
        for j in range(i + 1, n):
            lam = math.pi / 2 ** (j - i)
            rec.unitary(np.diag([1, 1, 1, np.exp(1j * lam)]), [j, i])
    swap = np.eye(4)[[0, 2, 1, 3]]
    for i in range(n // 2):
        rec.unitary(swap, [i, n - 1 - i])
    return rec


def make(name):
    kind, *rest = name.split("-")
    if kind == "syc":
        rows, cols = (int(x) for x in rest[0].split("x"))
        return sycamore(rows, cols, int(rest[1][1:]), SEED)
    if kind == "qft":
        return qft(int(rest[0]))
    raise SystemExit(f"unknown circuit {name!r}")


# ------------------------------------------------------------ networks


def network(rec):
    """Index lists and arrays of kivo's closed all-zero amplitude network."""
    n = rec.n
    wires = list(range(n))
    nxt = n
    zero = np.array([1, 0], dtype=complex)
    inputs = [(str(q),) for q in range(n)]
    arrays = [zero] * n
    for m, targets in rec.ops:
        k = len(targets)
        outs = list(range(nxt, nxt + k))
        nxt += k
        inputs.append(tuple(str(x) for x in outs + [wires[t] for t in targets]))
        # Axes (out_0..out_k-1, in_0..in_k-1) with target j as axis j: the
        # matrix index has target 0 as its least significant bit.
        t = m.reshape([2] * (2 * k))
        perm = [k - 1 - j for j in range(k)] + [2 * k - 1 - j for j in range(k)]
        arrays.append(np.ascontiguousarray(t.transpose(perm)))
        for t_, o in zip(targets, outs):
            wires[t_] = o
    inputs += [(str(wires[q]),) for q in range(n)]
    arrays += [zero] * n
    sizes = {i: 2 for ix in inputs for i in ix}
    return inputs, arrays, sizes


def tree_cost(tree):
    return math.log10(tree.contraction_cost()), tree.contraction_width()


# ------------------------------------------------------------ runs


def timed(fn):
    t0 = time.perf_counter()
    out = fn()
    return out, time.perf_counter() - t0


def plan_rows(name, rec, optimizers):
    inputs, arrays, sizes = network(rec)
    rows = []
    oe_path, t_oe = timed(lambda: oe.paths.greedy([set(i) for i in inputs], set(), sizes))
    oe_cost = tree_cost(ctg.ContractionTree.from_path(inputs, (), sizes, path=oe_path))
    for opt in optimizers:
        (f, w), t = timed(lambda: kv.tensornet_contraction_cost(rec.circuit, optimizer=opt, seed=1))
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            hyper = ctg.HyperOptimizer(max_time=t, max_repeats=10**6, progbar=False)
            tree, t_ctg = timed(lambda: hyper.search(inputs, (), sizes))
        cf, cw = tree_cost(tree)
        rows.append({"circuit": name, "tensors": len(inputs), "optimizer": opt,
                     "kivo_log10_flops": f, "kivo_log2_width": w, "kivo_plan_s": t,
                     "ctg_log10_flops": cf, "ctg_log2_width": cw, "ctg_plan_s": t_ctg,
                     "oe_log10_flops": oe_cost[0], "oe_log2_width": oe_cost[1], "oe_plan_s": t_oe})
    return rows, (inputs, arrays, sizes, oe_path, oe_cost)


def sparse_greedy_path(inputs):
    """kivo's sparse greedy path (size first) on labels of dimension 2: the
    smallest (result size, floor(10^6 log2 flops), a, b) over live pairs that
    share a label, else the two smallest live tensors (ties by id)."""
    slots = [list(x) for x in inputs]
    holders = {}
    for i, ix in enumerate(slots):
        for x in ix:
            holders.setdefault(x, set()).add(i)
    live = set(range(len(slots)))
    path = []

    def key(a, b):
        sa, sb = slots[a], slots[b]
        union = len(sa) + sum(1 for x in sb if x not in sa)
        result = union - sum(1 for x in sa if x in sb)
        return (2 ** result, int(max(float(union), 0.0) * 1e6), a, b)

    while len(live) >= 2:
        best = None
        for h in holders.values():
            if len(h) == 2:
                a, b = sorted(h)
                k = key(a, b)
                best = k if best is None or k < best else best
        if best is None:
            a, b = [i for _, i in sorted((2 ** len(slots[i]), i) for i in live)[:2]]
        else:
            a, b = best[2], best[3]
        sa, sb = slots[a], slots[b]
        result = [x for x in sa if x not in sb] + [x for x in sb if x not in sa]
        for x in set(sa + sb):
            holders[x].discard(a)
            holders[x].discard(b)
            if not holders[x]:
                del holders[x]
        c = len(slots)
        slots.append(result)
        for x in result:
            holders.setdefault(x, set()).add(c)
        live -= {a, b}
        live.add(c)
        path.append((a, b))
    return path


def contract_row(name, repeats):
    rec = make(name)
    inputs, arrays, sizes = network(rec)
    if len(inputs) <= 400:
        raise SystemExit(f"{name}: the contraction rows need more than 400 tensors")
    ssa = sparse_greedy_path(inputs)
    tree = ctg.ContractionTree.from_path(inputs, (), sizes, ssa_path=ssa)
    (f, w) = kv.tensornet_contraction_cost(rec.circuit, optimizer="sparse-greedy")
    same = abs(f - math.log10(tree.contraction_cost())) < 1e-9 and w == tree.contraction_width()
    bits = [0] * rec.n
    best_kv = math.inf
    amp = None
    for _ in range(repeats):
        amp, t_amp = timed(lambda: kv.tensornet_amplitude(rec.circuit, bits, optimizer="sparse-greedy"))
        _, t_plan = timed(lambda: kv.tensornet_contraction_cost(rec.circuit, optimizer="sparse-greedy"))
        best_kv = min(best_kv, max(t_amp - t_plan, 1e-6))
    tn = qtn.TensorNetwork([qtn.Tensor(a, inds=ix) for a, ix in zip(arrays, inputs)])
    path = tree.get_path()
    best_q = math.inf
    value = None
    for _ in range(repeats):
        value, t = timed(lambda: tn.contract(..., optimize=path))
        best_q = min(best_q, t)
    agree = abs(complex(*amp) - complex(value)) <= 1e-8 * max(1.0, abs(complex(value)))
    return {"circuit": name, "log10_flops": f, "log2_width": w, "same_path": same,
            "kivo_contract_s": best_kv, "quimb_contract_s": best_q, "agree": agree}


def warm_up():
    """One small search, so that cotengra's first-use compilation is not
    timed in any row."""
    rec = qft(6)
    inputs, _, sizes = network(rec)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        ctg.HyperOptimizer(max_repeats=4, progbar=False).search(inputs, (), sizes)
    kv.tensornet_contraction_cost(rec.circuit, optimizer="hyper")


def main():
    names = args.circuits.split(",") if args.circuits else (QUICK if args.quick else FULL)
    optimizers = args.optimizers.split(",")
    load = os.getloadavg()
    print(f"# load average at start: {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}; "
          f"{args.threads} threads; cotengra {ctg.__version__}, quimb {qtn.__name__}, "
          f"opt_einsum {oe.__version__}")
    warm_up()
    plans, contracts = [], []
    for name in names:
        rec = make(name)
        rows, _ = plan_rows(name, rec, optimizers)
        plans += rows
        print(f"# {name} planned", flush=True)
    cnames = (args.contract_circuits.split(",") if args.contract_circuits
              else CONTRACT_QUICK if args.quick else CONTRACT_FULL)
    for name in cnames:
        contracts.append(contract_row(name, args.repeats))
        print(f"# {name} contracted", flush=True)

    print("\n## Path cost (log10 flops / log2 width) and planning time")
    head = (f"{'circuit':<14}{'tensors':>8} {'kivo opt':<14}{'kivo f':>8}{'w':>5}{'t (s)':>8}"
            f"{'ctg f':>8}{'w':>5}{'t (s)':>8}{'oe f':>8}{'w':>5}{'d':>7}")
    print(head)
    for r in plans:
        d = r["kivo_log10_flops"] - r["ctg_log10_flops"]
        print(f"{r['circuit']:<14}{r['tensors']:>8} {r['optimizer']:<14}"
              f"{r['kivo_log10_flops']:>8.2f}{r['kivo_log2_width']:>5.0f}{r['kivo_plan_s']:>8.2f}"
              f"{r['ctg_log10_flops']:>8.2f}{r['ctg_log2_width']:>5.0f}{r['ctg_plan_s']:>8.2f}"
              f"{r['oe_log10_flops']:>8.2f}{r['oe_log2_width']:>5.0f}{d:>+7.2f}")

    print("\n## Amplitude contraction on the same path (kivo's sparse-greedy path)")
    print(f"{'circuit':<14}{'f':>7}{'w':>4}{'kivo (s)':>10}{'quimb (s)':>11}{'kivo/quimb':>12}  same path, agree")
    for r in contracts:
        ratio = r["kivo_contract_s"] / r["quimb_contract_s"]
        print(f"{r['circuit']:<14}{r['log10_flops']:>7.2f}{r['log2_width']:>4.0f}"
              f"{r['kivo_contract_s']:>10.3f}{r['quimb_contract_s']:>11.3f}{ratio:>12.2f}  "
              f"{r['same_path']}, {r['agree']}")
    load = os.getloadavg()
    print(f"\n# load average at end: {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}")
    if args.csv:
        import csv
        with open(args.csv, "w", newline="") as fh:
            keys = [k for k in plans[0] if k != "tree"]
            w = csv.DictWriter(fh, fieldnames=keys, extrasaction="ignore")
            w.writeheader()
            w.writerows(plans)
    if not all(r["agree"] and r["same_path"] for r in contracts):
        sys.exit("amplitudes or paths disagree")


if __name__ == "__main__":
    main()
