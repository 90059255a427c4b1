#!/usr/bin/env python3
"""Clifford+T timings: kivo_python's exact engines against Qiskit Aer's
extended_stabilizer method and, where the state fits, the dense engine.

Circuits: n qubits, L layers; each layer puts a seeded random gate from
{h, s, sdg, x} on every qubit and cx on seeded random disjoint pairs; t T or
T† gates are spread at seeded random places. The same gate list is fed to
every engine.

Rows:

- amp:    one amplitude <x|C|0…0> for a string x with a nonzero amplitude
          (found by a short kivo sample). kivo: clifford_t_amplitude (exact,
          complex); Aer: save_amplitudes_squared([x]) with extended_stabilizer
          (|amp|² only, approximate: its norm estimation); dense: kivo run()
          plus the read-out of that amplitude (n ≤ 26 only).
- expval: <ψ|P|ψ> for P = Z on a seeded qubit carried through the Clifford
          gates (a stabilizer of the Clifford part, so the value is far
          from zero).
          kivo: clifford_t_expectation (exact); Aer has no expectation for
          this method, so it samples `--shots` shots after rotating the
          measured qubits into the Pauli's basis and estimates the value
          from the parities; dense: run() and SimulationResult.expectation.
- sample: `--shots` samples of all qubits (the same count on both). kivo: clifford_t_sample (exact
          amplitudes, Metropolis–Hastings, burn_in 200, 4 chains); Aer:
          extended_stabilizer shots with its default resampled Metropolis.

Every kivo cell is the best of R timed repeats after one warm-up; an Aer
cell is one timed run in a child process, stopped after --aer-timeout
seconds and then shown as ">T" (Aer's extended_stabilizer takes seconds to
many minutes per call, so keep --shots small). The value
columns show what each engine returned (|amp|², the expectation) so that
agreement can be read off; the exact value is kivo's. The load average at the
start and end is printed with the table.

Usage (from the repository root, the module importable):

    python3 bench/clifford_t.py                 # n = 24 and 40, t = 10, 14, 20
    python3 bench/clifford_t.py --quick
"""

import argparse
import multiprocessing
import os
import random
import time

import kivo_python as kv


def make_gates(n, layers, t, seed):
    rng = random.Random(seed)
    gates = []
    for _ in range(layers):
        for q in range(n):
            gates.append((rng.choice(["h", "s", "sdg", "x", "h"]), (q,)))
        qs = list(range(n))
        rng.shuffle(qs)
        for i in range(0, n - 1, 2):
            if rng.random() < 0.6:
                gates.append(("cx", (qs[i], qs[i + 1])))
    for _ in range(t):
        pos = rng.randrange(len(gates) + 1)
        gates.insert(pos, (rng.choice(["t", "tdg"]), (rng.randrange(n),)))
    return gates


def kivo_circuit(n, gates):
    c = kv.Circuit(n)
    for name, qs in gates:
        getattr(c, name)(*qs)
    return c


def qiskit_circuit(n, gates):
    import qiskit_aer  # noqa: F401  (adds the save_* methods to QuantumCircuit)
    from qiskit import QuantumCircuit
    qc = QuantumCircuit(n)
    for name, qs in gates:
        getattr(qc, name)(*qs)
    return qc


def best(fn, repeats):
    fn()
    times = []
    out = None
    for _ in range(repeats):
        t0 = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - t0)
    return min(times), out


def aer_timed(fn, timeout):
    """(seconds, value) of one run of fn in a forked child, or (None, None)
    when it does not finish within `timeout` seconds (the child is killed)."""
    ctx = multiprocessing.get_context("fork")
    queue = ctx.Queue()

    def child():
        t0 = time.perf_counter()
        value = fn()
        queue.put((time.perf_counter() - t0, value))

    proc = ctx.Process(target=child)
    proc.start()
    proc.join(timeout)
    if proc.is_alive():
        proc.kill()
        proc.join()
        return None, None
    return queue.get() if not queue.empty() else (None, None)


def aer_sim(threads, shots=None):
    from qiskit_aer import AerSimulator
    opts = dict(method="extended_stabilizer", max_parallel_threads=threads, seed_simulator=7)
    if shots is not None:
        opts["shots"] = shots
    return AerSimulator(**opts)


def pauli_string(gates, n, seed):
    """Z on one seeded qubit carried through the Clifford gates (T gates
    skipped), as a Pauli text: a stabilizer of the Clifford part, so its
    expectation in the Clifford+T state is typically far from zero."""
    q0 = random.Random(seed).randrange(n)
    x, z = [0] * n, [0] * n
    z[q0] = 1
    for name, qs in gates:
        a = qs[0]
        if name == "h":
            x[a], z[a] = z[a], x[a]
        elif name in ("s", "sdg"):
            z[a] ^= x[a]
        elif name == "cx":
            b = qs[1]
            x[b] ^= x[a]
            z[a] ^= z[b]
    letters = {(0, 0): "I", (1, 0): "X", (0, 1): "Z", (1, 1): "Y"}
    return "".join(letters[(x[q], z[q])] for q in reversed(range(n)))


def aer_expectation(n, gates, pauli, shots, threads):
    qc = qiskit_circuit(n, gates)
    measured = []
    for i, ch in enumerate(pauli):
        q = n - 1 - i
        if ch == "X":
            qc.h(q)
        elif ch == "Y":
            qc.sdg(q)
            qc.h(q)
        if ch != "I":
            measured.append(q)
    from qiskit import ClassicalRegister
    creg = ClassicalRegister(len(measured))
    qc.add_register(creg)
    for i, q in enumerate(measured):
        qc.measure(q, creg[i])
    sim = aer_sim(threads, shots)

    def run():
        counts = sim.run(qc).result().get_counts()
        total = sum(counts.values())
        return sum(v * (-1) ** key.count("1") for key, v in counts.items()) / total
    return run


def fmt_time(t, limit=None):
    if t is None:
        return f"{'>' + str(limit) + 's':>10}" if limit else f"{'-':>10}"
    return f"{t * 1e3:10.2f}"


def fmt_ratio(aer, kivo, limit):
    return f"{'>' + format(limit / kivo, '.0f'):>9}" if aer is None else f"{aer / kivo:9.1f}"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="24,40")
    ap.add_argument("--tcounts", default="10,14,20")
    ap.add_argument("--layers", type=int, default=12)
    ap.add_argument("--shots", type=int, default=50)
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--threads", type=int, default=os.cpu_count())
    ap.add_argument("--aer-timeout", type=float, default=600.0)
    ap.add_argument("--rows", default="amp,expval,sample")
    ap.add_argument("--quick", action="store_true")
    args = ap.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    tcounts = [int(s) for s in args.tcounts.split(",")]
    if args.quick:
        sizes, tcounts, args.repeats, args.shots = [24], [10], 1, 10

    lim = int(args.aer_timeout)
    print(f"load average at start: {os.getloadavg()}  threads: {args.threads}", flush=True)
    header = f"{'row':7} {'n':>3} {'t':>3} {'kivo ms':>10} {'Aer ms':>10} {'dense ms':>10} {'Aer/kivo':>9}  values (kivo | Aer | dense)"
    print(header, flush=True)
    print("-" * len(header), flush=True)
    for n in sizes:
        for t in tcounts:
            gates = make_gates(n, args.layers, t, seed=1000 * n + t)
            c = kivo_circuit(n, gates)
            counts, _ = kv.clifford_t_sample(c, shots=1, burn_in=50, chains=1, seed=1)
            key = next(iter(counts))
            x = [int(ch) for ch in reversed(key)]
            index = int(key, 2)

            rows = args.rows.split(",")
            if "amp" in rows:
                k_time, amp = best(lambda: kv.clifford_t_amplitude(c, x), args.repeats)
                qc = qiskit_circuit(n, gates)
                qc.save_amplitudes_squared([index])
                sim = aer_sim(args.threads)
                a_time, a_val = aer_timed(
                    lambda: sim.run(qc, shots=1).result().data()["amplitudes_squared"][0], args.aer_timeout)
                d_time = d_val = None
                if n <= 26:
                    d_time, sv = best(lambda: kv.run(c, shots=0).statevector()[index], args.repeats)
                    d_val = abs(sv) ** 2
                k_val = amp[0] ** 2 + amp[1] ** 2
                print(f"{'amp':7} {n:3} {t:3} {fmt_time(k_time)} {fmt_time(a_time, lim)} {fmt_time(d_time)} "
                      f"{fmt_ratio(a_time, k_time, lim)}  {k_val:.6e} | "
                      f"{'-' if a_val is None else f'{a_val:.6e}'} | "
                      f"{'-' if d_val is None else f'{d_val:.6e}'}", flush=True)

            if "expval" in rows and t <= 16:
                pauli = pauli_string(gates, n, n + t)
                terms = [(pauli, 1.0, 0.0)]
                k_time, val = best(lambda: kv.clifford_t_expectation(c, terms), args.repeats)
                a_time, a_val = aer_timed(aer_expectation(n, gates, pauli, args.shots, args.threads),
                                          args.aer_timeout)
                d_time = d_val = None
                if n <= 26:
                    codes = ([" XYZ".index(ch) if ch != "I" else 0 for ch in reversed(pauli)], 1.0, 0.0)
                    d_time, d_val = best(lambda: kv.run(c, shots=0).expectation([codes]), args.repeats)
                print(f"{'expval':7} {n:3} {t:3} {fmt_time(k_time)} {fmt_time(a_time, lim)} {fmt_time(d_time)} "
                      f"{fmt_ratio(a_time, k_time, lim)}  {val[0]:+.6f} | "
                      f"{'-' if a_val is None else f'{a_val:+.4f} (shots)'} | "
                      f"{'-' if d_val is None else f'{complex(d_val).real:+.6f}'}", flush=True)

            if "sample" in rows:
                k_time, _ = best(lambda: kv.clifford_t_sample(c, shots=args.shots, burn_in=200, seed=3),
                                 args.repeats)
                qm = qiskit_circuit(n, gates)
                qm.measure_all()
                sim = aer_sim(args.threads, args.shots)
                a_time, _ = aer_timed(lambda: len(sim.run(qm).result().get_counts()), args.aer_timeout)
                print(f"{'sample':7} {n:3} {t:3} {fmt_time(k_time)} {fmt_time(a_time, lim)} {fmt_time(None)} "
                      f"{fmt_ratio(a_time, k_time, lim)}", flush=True)
    print(f"load average at end: {os.getloadavg()}", flush=True)


if __name__ == "__main__":
    main()
