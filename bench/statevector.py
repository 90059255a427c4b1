#!/usr/bin/env python3
"""Dense state-vector timings: kivo_python against Qiskit Aer and qsim.

One process times the same circuits on three engines and prints one table:

- kivo:  kivo_python.run(circuit, shots, backend="statevector", precision=p)
- Aer:   AerSimulator(method="statevector", precision="double"/"single",
         max_parallel_threads=T), fusion left at Aer's default
- qsim:  qsimcirq.QSimSimulator(QSimOptions(cpu_threads=T)); qsim computes in
         single precision only, so it appears in the f32 rows only

Circuits (the same gate list is fed to every engine):

- qft:   one layer of seeded random u(θ,φ,λ) gates (a product input state, so
         that the agreement check below is not trivial), then the QFT built
         from h and cp(π/2^k), then the final swaps
- brick: depth-20 brickwork: each layer puts a seeded random u(θ,φ,λ) on every
         qubit, then cz or cx (seeded choice) on the pairs (i, i+1) starting at
         i = 0 on even layers and i = 1 on odd layers

Every cell is the best of R timed repeats after one warm-up. Only the
simulation call is timed; circuit objects are built beforehand:
kivo run() (it copies the circuit and samples the shots), Aer
simulator.run(circuit).result(), qsim simulate() (shots 0) or
run(repetitions=shots). With shots 0 the circuit ends in save_statevector on
Aer and has no measurement elsewhere; with shots > 0 every qubit is measured at
the end. Aer receives only gates it runs natively, so nothing is transpiled.
kivo keeps the final state inside its result object; copying it into NumPy
(statevector()) is not in the kivo time and is reported once, separately.

Before the table, for every circuit at the smallest size the final state of
kivo f64 is compared with Aer f64 and kivo f32 with qsim, up to a global phase.
Qubit i of kivo is qubit i of Qiskit (both: bit i of the amplitude index) and
cirq.LineQubit(n-1-i) on qsim, whose big-endian order then gives the same
index.

After the table: the bandwidth kivo reaches in one pass of a one-qubit gate
over a 26-qubit double-precision state, against a NumPy copy of an array of the
same size as the ceiling, copied by one thread and by T threads (one slice
each; the one-thread copy alone is no ceiling for a multi-threaded pass).
The kivo number comes from the run() times of a circuit with 1 and with 11 h
gates on distinct middle qubits: per gate = (t11 - t1) / 10, bytes moved
= 2 x 2^26 x 16 (read and write). Both circuits end in a measurement followed
by a gate, which puts kivo in trajectory mode: there every gate is one pass
over the state and nothing is fused (static mode would fuse the 11 gates into
one or two passes, or apply them in one cache-blocked pass). The trailing
measurement and gate cost the same in both circuits and cancel out.

Aer's and qsim's OpenMP threads lose far more to other processes than kivo's
pool does, so ratios taken on a busy machine flatter kivo. The load that
counts is what OTHER processes use, never the bench's own threads (the
1-minute load average counts those too: a bench that keeps T threads busy
lifts it to about T by itself, so on an idle machine every row after the
first would look busy). Column "other" is the number of CPUs that other
processes kept busy during the row, on the CPUs this process may run on:
the busy time of those CPUs (/proc/stat, steal included) minus this
process's own CPU time (all its threads), divided by the row's wall time; a
row shorter than one second is padded with an idle pause to a one-second
window. Before any engine starts, the same figure is taken over a one-second
idle window, next to the load average of that moment. A row whose "other"
is above --max-load (default 1.5 CPUs) has its ratios marked with "*", and
the table says so. The load average is printed at the start and at the end
for reference only.

--threads T below the CPU count restricts the whole process to the first T
CPUs before any engine starts: kivo sizes its worker pool from the CPUs the
process may use, and Aer and qsim get T threads through their options.

Usage (from the repository root, after scripts/setup-bench.sh and installing
the module):

    python3 bench/statevector.py                # n = 20, 24, 26
    python3 bench/statevector.py --quick        # n = 20, 22
    python3 bench/statevector.py --sizes 18,20 --repeats 5 --csv sv.csv
"""

import argparse
import gc
import math
import os
import sys
import time
from concurrent.futures import ThreadPoolExecutor

QFT = "qft"
BRICK = "brick"
BRICK_DEPTH = 20
SHOT_COUNTS = (0, 1000)
PRECISIONS = ("f64", "f32")
SEED = 20240611
BANDWIDTH_QUBITS = 26


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--quick", action="store_true", help="sizes 20 and 22 only")
    p.add_argument("--sizes", help="comma-separated qubit counts (default 20,24,26)")
    p.add_argument("--threads", type=int, default=os.cpu_count(),
                   help="threads for every engine (default: CPU count)")
    p.add_argument("--repeats", type=int, default=3, help="timed repeats per cell (default 3)")
    p.add_argument("--csv", metavar="PATH", help="also write the table rows to this CSV file")
    p.add_argument("--no-bandwidth", action="store_true", help="skip the bandwidth measurement")
    p.add_argument("--max-load", type=float, default=1.5,
                   help="CPUs used by other processes during a row above which its ratios are "
                        "marked (default 1.5)")
    a = p.parse_args()
    if a.sizes:
        a.sizes = [int(s) for s in a.sizes.split(",") if s.strip()]
    elif a.quick:
        a.sizes = [20, 22]
    else:
        a.sizes = [20, 24, 26]
    if a.threads < 1 or a.repeats < 1 or not a.sizes or min(a.sizes) < 2:
        p.error("--threads and --repeats must be >= 1, sizes >= 2")
    return a


# ---------------------------------------------------------------- gate lists
# A gate is (name, params, qubits) with kivo/Qiskit argument conventions:
# ("h", (), (q,)), ("u", (θ, φ, λ), (q,)), ("cp", (λ,), (control, target)),
# ("cx", (), (control, target)), ("cz", (), (a, b)), ("swap", (), (a, b)).

def random_u(rng, q):
    return ("u", tuple(float(x) for x in rng.uniform(0.0, 2.0 * math.pi, 3)), (q,))


def qft_gates(n, rng):
    gates = [random_u(rng, q) for q in range(n)]
    for j in reversed(range(n)):
        gates.append(("h", (), (j,)))
        for k in reversed(range(j)):
            gates.append(("cp", (math.pi / 2.0 ** (j - k),), (k, j)))
    for i in range(n // 2):
        gates.append(("swap", (), (i, n - 1 - i)))
    return gates


def brick_gates(n, rng, depth=BRICK_DEPTH):
    gates = []
    for layer in range(depth):
        gates.extend(random_u(rng, q) for q in range(n))
        for i in range(layer % 2, n - 1, 2):
            gates.append(("cz" if rng.random() < 0.5 else "cx", (), (i, i + 1)))
    return gates


def circuit_gates(np, name, n):
    rng = np.random.default_rng([SEED, n, 0 if name == QFT else 1])
    return qft_gates(n, rng) if name == QFT else brick_gates(n, rng)


def u_matrix(np, theta, phi, lam):
    c, s = math.cos(theta / 2.0), math.sin(theta / 2.0)
    return np.array([[c, -np.exp(1j * lam) * s],
                     [np.exp(1j * phi) * s, np.exp(1j * (phi + lam)) * c]], dtype=np.complex128)


# ------------------------------------------------------------------ engines

class Kivo:
    label = "kivo"

    def __init__(self, kivo):
        self.k = kivo

    def build(self, n, gates, shots):
        c = self.k.Circuit(n)
        for name, params, qubits in gates:
            getattr(c, name)(*params, *qubits)
        if shots:
            c.measure_all()
        return c

    def runner(self, circ, prec, shots):
        k = self.k
        return lambda: k.run(circ, shots=shots, seed=SEED, precision=prec, backend="statevector")

    def state(self, result):
        return result.statevector()


class Aer:
    label = "aer"

    def __init__(self, threads):
        from qiskit import QuantumCircuit
        from qiskit_aer import AerSimulator
        self.qc_cls = QuantumCircuit
        self.sims = {
            p: AerSimulator(method="statevector", precision=ap, max_parallel_threads=threads,
                            seed_simulator=SEED)
            for p, ap in (("f64", "double"), ("f32", "single"))
        }

    def build(self, n, gates, shots):
        qc = self.qc_cls(n)
        for name, params, qubits in gates:
            getattr(qc, name)(*params, *qubits)
        if shots:
            qc.measure_all()
        else:
            qc.save_statevector()
        return qc

    def runner(self, circ, prec, shots):
        sim = self.sims[prec]
        return lambda: sim.run(circ, shots=max(shots, 1)).result()

    def state(self, result):
        import numpy as np
        return np.asarray(result.get_statevector())


class Qsim:
    label = "qsim"

    def __init__(self, threads):
        import cirq
        import qsimcirq
        self.cirq = cirq
        self.sim = qsimcirq.QSimSimulator(
            qsim_options=qsimcirq.QSimOptions(cpu_threads=threads), seed=SEED)

    def build(self, n, gates, shots):
        import numpy as np
        cirq = self.cirq
        line = [cirq.LineQubit(n - 1 - i) for i in range(n)]
        ops = []
        for name, params, qubits in gates:
            q = [line[i] for i in qubits]
            if name == "h":
                ops.append(cirq.H(*q))
            elif name == "u":
                ops.append(cirq.MatrixGate(u_matrix(np, *params)).on(*q))
            elif name == "cp":
                ops.append(cirq.CZPowGate(exponent=params[0] / math.pi).on(*q))
            elif name == "cx":
                ops.append(cirq.CNOT(*q))
            elif name == "cz":
                ops.append(cirq.CZ(*q))
            elif name == "swap":
                ops.append(cirq.SWAP(*q))
            else:
                raise ValueError(f"no cirq form for gate {name}")
        if shots:
            ops.append(cirq.measure(*line, key="m"))
        return cirq.Circuit(ops)

    def runner(self, circ, prec, shots):
        sim = self.sim
        if shots:
            return lambda: sim.run(circ, repetitions=shots)
        return lambda: sim.simulate(circ)

    def state(self, result):
        return result.final_state_vector


def load_peer(cls, threads):
    try:
        return cls(threads)
    except ImportError as e:
        print(f"# {cls.label}: not available ({e}); its column stays empty")
        return None


# ------------------------------------------------------------------- timing

def best_time(fn, repeats):
    out = fn()  # warm-up
    del out
    gc.collect()
    best = math.inf
    for _ in range(repeats):
        t0 = time.perf_counter()
        out = fn()
        t = time.perf_counter() - t0
        del out
        gc.collect()
        best = min(best, t)
    return best


def phase_deviation(np, a, b):
    """max |a - e^{iφ} b| for the phase φ that matches the largest amplitude."""
    a = np.asarray(a, dtype=np.complex128)
    b = np.asarray(b, dtype=np.complex128)
    i = int(np.argmax(np.abs(a)))
    if abs(b[i]) == 0.0:
        return math.inf
    ph = a[i] / b[i]
    ph /= abs(ph)
    return float(np.max(np.abs(a - ph * b)))


def sanity_check(np, kivo, aer, qsim, n):
    print(f"# agreement of final states at n={n} (up to global phase):")
    pairs = [("f64", aer, 1e-10), ("f32", qsim, 1e-4)]
    for name in (QFT, BRICK):
        gates = circuit_gates(np, name, n)
        for prec, peer, tol in pairs:
            if peer is None:
                continue
            ours = kivo.state(kivo.runner(kivo.build(n, gates, 0), prec, 0)())
            theirs = peer.state(peer.runner(peer.build(n, gates, 0), prec, 0)())
            dev = phase_deviation(np, ours, theirs)
            verdict = "agree" if dev <= tol else "DIFFER"
            print(f"#   {name:5s} {prec} kivo vs {peer.label}: {verdict} (max deviation {dev:.2e})")
            del ours, theirs
            gc.collect()


# ------------------------------------------------------- other processes

class OtherLoad:
    """CPUs kept busy by other processes, on the CPUs this process may use.

    Busy time of those CPUs from /proc/stat (user, nice, system, irq,
    softirq, steal) minus this process's own CPU time (every thread, from
    getrusage), over the wall time between start() and stop(). stop() pads
    a window shorter than MIN_WINDOW seconds with an idle pause, since the
    kernel counts CPU time in ticks. None where /proc/stat is missing.
    """
    MIN_WINDOW = 1.0

    def __init__(self):
        self.cpus = {f"cpu{i}" for i in os.sched_getaffinity(0)}
        self.tick = os.sysconf("SC_CLK_TCK")
        self.t0 = None

    def sample(self):
        import resource
        try:
            with open("/proc/stat") as f:
                lines = f.read().splitlines()
        except OSError:
            return None
        busy = 0
        for line in lines:
            fields = line.split()
            if fields and fields[0] in self.cpus:
                # user nice system idle iowait irq softirq steal ...
                v = [int(x) for x in fields[1:9]]
                busy += v[0] + v[1] + v[2] + v[5] + v[6] + v[7]
        own = resource.getrusage(resource.RUSAGE_SELF)
        return time.monotonic(), busy / self.tick, own.ru_utime + own.ru_stime

    def start(self):
        self.t0 = self.sample()

    def stop(self):
        if self.t0 is None:
            return None
        pause = self.MIN_WINDOW - (time.monotonic() - self.t0[0])
        if pause > 0:
            time.sleep(pause)
        t1 = self.sample()
        if t1 is None:
            return None
        wall = t1[0] - self.t0[0]
        return max(0.0, ((t1[1] - self.t0[1]) - (t1[2] - self.t0[2])) / wall)


def fmt_load(x):
    return "-" if x is None else f"{x:.1f}"


def fmt_time(t):
    return "-" if t is None else f"{t:.4f}"


def fmt_ratio(a, b, busy=False):
    if a is None or b is None or b == 0:
        return "-"
    return f"{a / b:.2f}" + ("*" if busy else "")


HEADER = (f"{'circuit':7s} {'n':>3s} {'prec':4s} {'shots':>5s} {'other':>5s} {'kivo_s':>9s} {'aer_s':>9s} "
          f"{'qsim_s':>9s} {'kivo/aer':>8s} {'kivo/qsim':>9s}")


def table(np, args, kivo, aer, qsim):
    rows = []
    busy_rows = 0
    print(HEADER)
    print("-" * len(HEADER))
    for name in (QFT, BRICK):
        for n in args.sizes:
            gates = circuit_gates(np, name, n)
            for prec in PRECISIONS:
                for shots in SHOT_COUNTS:
                    meter = OtherLoad()
                    meter.start()
                    times = {}
                    for eng in (kivo, aer, qsim):
                        if eng is None or (eng is qsim and prec != "f32"):
                            continue
                        circ = eng.build(n, gates, shots)
                        times[eng.label] = best_time(eng.runner(circ, prec, shots), args.repeats)
                        del circ
                    load = meter.stop()
                    busy = load is not None and load > args.max_load
                    busy_rows += busy
                    tk, ta, tq = times.get("kivo"), times.get("aer"), times.get("qsim")
                    row = (name, n, prec, shots, load, tk, ta, tq)
                    rows.append(row)
                    print(f"{name:7s} {n:3d} {prec:4s} {shots:5d} {fmt_load(load):>5s} {fmt_time(tk):>9s} "
                          f"{fmt_time(ta):>9s} {fmt_time(tq):>9s} {fmt_ratio(tk, ta, busy):>8s} "
                          f"{fmt_ratio(tk, tq, busy):>9s}", flush=True)
    print("# times in seconds, best of %d after one warm-up; ratio < 1: kivo faster" % args.repeats)
    print("# qsim computes in single precision only: no qsim time in the f64 rows")
    print("# other: CPUs that other processes kept busy during the row (this process's own "
          "threads not counted)")
    if busy_rows:
        print(f"# * {busy_rows} row(s) ran while other processes used more than {args.max_load} CPUs: "
              "the machine was busy, and the peers' OpenMP threads lose more to other processes than "
              "kivo's pool, so these ratios are not a fair comparison; re-run on an idle machine")
    return rows


def write_csv(path, rows):
    import csv
    with open(path, "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["circuit", "n", "precision", "shots", "other_cpus", "kivo_s", "aer_s", "qsim_s",
                    "kivo_over_aer", "kivo_over_qsim"])
        for name, n, prec, shots, load, tk, ta, tq in rows:
            w.writerow([name, n, prec, shots, "" if load is None else f"{load:.2f}",
                        "" if tk is None else f"{tk:.6f}",
                        "" if ta is None else f"{ta:.6f}",
                        "" if tq is None else f"{tq:.6f}",
                        "" if tk is None or ta is None else f"{tk / ta:.4f}",
                        "" if tk is None or tq is None else f"{tk / tq:.4f}"])


def statevector_export(np, kivo, n, repeats):
    gates = [("h", (), (q,)) for q in range(n)]
    res = kivo.runner(kivo.build(n, gates, 0), "f64", 0)()
    t = best_time(res.statevector, repeats)
    print(f"# kivo statevector() copy into NumPy at n={n} f64 (not in the table's kivo time): "
          f"{t:.4f} s")
    del res
    gc.collect()


def trajectory_circuit(kivo, n, gates):
    """The gates, then a measurement of qubit 0 and an x on it: a gate after a
    measurement makes kivo run the circuit in trajectory mode, one pass per
    gate, nothing fused."""
    c = kivo.build(n, gates, 0)
    c.measure(0, 0)
    c.x(0)
    return c


def bandwidth(np, kivo, repeats, threads):
    n = BANDWIDTH_QUBITS
    mid = n // 2
    one = [("h", (), (mid,))]
    eleven = [("h", (), (q,)) for q in range(mid - 5, mid + 6)]
    t1 = best_time(kivo.runner(trajectory_circuit(kivo, n, one), "f64", 0), repeats)
    t11 = best_time(kivo.runner(trajectory_circuit(kivo, n, eleven), "f64", 0), repeats)
    per_gate = (t11 - t1) / 10.0
    moved = 2 * (1 << n) * 16
    kivo_gbs = moved / per_gate / 1e9 if per_gate > 0 else math.inf

    src = np.full(1 << n, 1.0 + 1.0j, dtype=np.complex128)
    dst = np.empty_like(src)
    t_copy = best_time(lambda: np.copyto(dst, src), repeats)
    copy_gbs = 2 * src.nbytes / t_copy / 1e9
    # np.copyto releases the interpreter lock, so T threads copying one slice
    # each give the ceiling that a multi-threaded pass can reach.
    bounds = [i * src.size // threads for i in range(threads + 1)]
    chunks = [(dst[lo:hi], src[lo:hi]) for lo, hi in zip(bounds, bounds[1:])]
    with ThreadPoolExecutor(threads) as ex:
        t_par = best_time(lambda: list(ex.map(lambda c: np.copyto(*c), chunks)), repeats)
    par_gbs = 2 * src.nbytes / t_par / 1e9
    del src, dst, chunks
    gc.collect()
    print(f"# bandwidth, one-qubit gate pass at n={n} f64 (bytes 2 x 2^{n} x 16), measured in "
          f"trajectory mode where nothing fuses: kivo {per_gate * 1e3:.1f} ms/gate = "
          f"{kivo_gbs:.1f} GB/s (t1 {t1:.4f} s, t11 {t11:.4f} s)")
    print(f"# ceiling, np.copyto of 2^{n} complex128 (bytes 2 x size): one thread "
          f"{t_copy * 1e3:.1f} ms = {copy_gbs:.1f} GB/s; {threads} threads "
          f"{t_par * 1e3:.1f} ms = {par_gbs:.1f} GB/s; kivo / {threads}-thread copy "
          f"= {kivo_gbs / par_gbs:.2f}")


def main():
    args = parse_args()
    cpus = os.cpu_count() or 1
    if args.threads < cpus:
        # Before any engine starts its threads, so kivo's pool sees T CPUs too.
        os.sched_setaffinity(0, range(args.threads))
    # The machine as it is before the bench adds any load of its own.
    load_before = os.getloadavg()
    meter = OtherLoad()
    meter.start()
    other_before = meter.stop()

    import numpy as np
    import kivo_python

    kivo = Kivo(kivo_python)
    aer = load_peer(Aer, args.threads)
    qsim = load_peer(Qsim, args.threads)

    versions = [f"numpy {np.__version__}"]
    for mod in ("qiskit", "qiskit_aer", "cirq", "qsimcirq"):
        try:
            versions.append(f"{mod} {__import__(mod).__version__}")
        except ImportError:
            pass
    print(f"# threads {args.threads} of {cpus} CPUs, repeats {args.repeats}, "
          f"sizes {args.sizes}; {', '.join(versions)}")
    print("# busy rule: a row is marked * when other processes kept more than "
          f"{args.max_load} CPUs busy during it (column other: busy time of this process's CPUs "
          "minus its own CPU time, over the row, at least 1 s); the load average counts the "
          "bench's own threads and is shown for reference only")
    print("# before the bench: load average %.2f %.2f %.2f, other processes %s CPUs"
          % (*load_before, fmt_load(other_before))
          + (" (busy)" if other_before is not None and other_before > args.max_load else ""))

    sanity_check(np, kivo, aer, qsim, min(args.sizes))
    rows = table(np, args, kivo, aer, qsim)
    if args.csv:
        write_csv(args.csv, rows)
    statevector_export(np, kivo, max(args.sizes), args.repeats)
    if not args.no_bandwidth:
        bandwidth(np, kivo, args.repeats, args.threads)
    print("# load average at end: %.2f %.2f %.2f" % os.getloadavg())
    return 0


if __name__ == "__main__":
    sys.exit(main())
