"""Long calls of every engine, run in a child process and interrupted.

`python interrupt_shapes.py NAME...` runs the named shapes one after another
in this process. For each it builds the call's arguments, starts a timer
that sends SIGINT to the process SIGNAL_AFTER seconds later, makes the call
(which would otherwise run for hours or days) and prints one JSON line:

    {"name", "outcome", "latency", "unchanged", "follow_up"}

outcome is "interrupted" when the call raised KeyboardInterrupt, "returned"
when it finished, or the text of another exception; latency is the time
from the signal to the end of the call; unchanged tells whether the circuit
reads the same afterwards; follow_up is the error text of a few small calls
made afterwards on every engine (None when they all gave the right answer).

Special shapes: "handler-returns" installs a handler that returns at the
first signal and raises RuntimeError at the second (sent SIGNAL_AFTER later
again); "other-thread" runs a call on a second thread while the main thread
waits and receives the signal.
"""

import json
import math
import os
import signal
import subprocess
import sys
import threading
import time

import kivo_python as kv

NC = kv.NoiseChannel
SIGNAL_AFTER = 0.5
FOREVER = 2 ** 62
MANY_SHOTS = 2 ** 40


def state(c):
    return repr((c.instructions(), c.instructions_nested(), c.global_phase, c.num_qubits()))


def for_loop_circuit():
    body = kv.Circuit(2)
    body.h(0)
    body.cx(0, 1)
    c = kv.Circuit(2)
    c.add_for_loop(FOREVER, body)
    c.measure_all()
    return c


def while_loop_circuit():
    body = kv.Circuit(2)
    body.x(1)
    c = kv.Circuit(2)
    c.measure(0, 0)
    c.add_while_loop([0], 0, body, FOREVER)
    return c


def measured(n, noisy=False):
    c = kv.Circuit(n)
    for q in range(n):
        c.h(q)
    if noisy:
        c.add_noise(NC.depolarizing(0.1), 0)
    c.measure_all()
    return c


def uniforms(seed):
    """Endless uniforms in [0, 1) from a 64-bit linear congruential
    generator: angles that repeat from run to run without NumPy."""
    x = seed
    while True:
        x = (x * 6364136223846793005 + 1442695040888963407) % 2 ** 64
        yield (x >> 11) * 2.0 ** -53


def layered(n, layers, rotation, scale, entangler, seed):
    """Layers of one-qubit rotations by fresh angles in [0, scale) and a
    brick of two-qubit entanglers on alternating pairs."""
    c = kv.Circuit(n)
    angle = uniforms(seed)
    for layer in range(layers):
        for q in range(n):
            getattr(c, rotation)(next(angle) * scale, q)
        for q in range(layer % 2, n - 1, 2):
            getattr(c, entangler)(q, q + 1)
    return c


def many_gates(n, layers, seed=5):
    """Static circuit of layers of rotations and entanglers (no fusion
    collapses it: every layer has fresh angles)."""
    c = layered(n, layers, "rx", 6.0, "cx", seed)
    c.measure_all()
    return c


def brickwork(n, depth, seed=3):
    return layered(n, depth, "ry", 3.0, "cz", seed)


def clifford_t(n, t_count):
    c = kv.Circuit(n)
    for k in range(t_count):
        q = k % n
        c.h(q)
        c.t(q)
        c.cx(q, (q + 1) % n)
    return c


def wide_clifford_t(n):
    """H on every qubit and one T: seconds of Clifford gates on the CH-form
    (each O(n^2 / 64)), then a search for a start string or a chain."""
    c = kv.Circuit(n)
    for q in range(n):
        c.h(q)
    c.t(0)
    return c


def wide_plan():
    """A 40-qubit circuit that slices into about 2^30 configurations at
    max_width 6."""
    return brickwork(40, 12)


SLICED = {"optimizer": "greedy", "max_width": 6.0, "max_slices": 30}


def shapes():
    def run(c, **kw):
        return (lambda: kv.run(c, **kw)), c

    def tn(fn, c, *args, **kw):
        return (lambda: fn(c, *args, **kw)), c

    def result_expectation():
        # A method that keeps the interpreter lock: a sum of many terms, each
        # a pass over a 20-qubit state.
        c = measured(20)
        result = kv.run(c, shots=0)
        terms = [([3] * 20, 1.0, 0.0)] * 200000
        return (lambda: result.expectation(terms)), c

    def plan_worker():
        c = wide_plan()
        plan = kv.tensornet_plan_with_path(c, **SLICED)
        return (lambda: kv.tensornet_amplitude_worker_with_plan(
            c, [0] * 40, plan["path"], plan["sliced_indices"], 1, 0)), c

    return {
        "run-statevector-for": lambda: run(for_loop_circuit(), shots=1),
        "run-statevector-f32-while": lambda: run(while_loop_circuit(), shots=1, precision="f32"),
        "run-statevector-trajectory-shots": lambda: run(measured(2, noisy=True), shots=MANY_SHOTS),
        "run-statevector-sample-shots": lambda: run(measured(3), shots=MANY_SHOTS),
        "run-statevector-static-gates": lambda: run(many_gates(24, 200), shots=0),
        "run-density-for": lambda: run(for_loop_circuit(), shots=1, backend="density_matrix"),
        "run-density-sample-shots": lambda: run(measured(3), shots=MANY_SHOTS, backend="density_matrix"),
        "run-sparse-for": lambda: run(for_loop_circuit(), shots=1, backend="sparse"),
        "run-sparse-sample-shots": lambda: run(measured(3), shots=MANY_SHOTS, backend="sparse"),
        "run-mps-for": lambda: run(for_loop_circuit(), shots=1, backend="mps"),
        "run-mps-sample-shots": lambda: run(measured(24), shots=MANY_SHOTS, backend="mps"),
        "run-mps-trajectory-shots": lambda: run(measured(2, noisy=True), shots=MANY_SHOTS, backend="mps"),
        "run-wgpu-for": lambda: run(for_loop_circuit(), shots=1, backend="wgpu"),
        "run-wgpu-trajectory-shots": lambda: run(measured(2, noisy=True), shots=MANY_SHOTS, backend="wgpu"),
        "run-wgpu-density-sample-shots": lambda: run(measured(3), shots=MANY_SHOTS, backend="wgpu_density"),
        "run-wgpu-mps-gates": lambda: run(many_gates(6, 2000), shots=0, backend="wgpu_mps"),
        "stabilizer-shots": lambda: tn(kv.stabilizer_counts, measured(10), shots=MANY_SHOTS),
        "stabilizer-noisy-shots": lambda: tn(kv.stabilizer_counts, measured(10), shots=MANY_SHOTS,
                                             depolarizing=0.01),
        "clifford-t-sample": lambda: tn(kv.clifford_t_sample, clifford_t(5, 3), shots=100, burn_in=2 ** 50),
        "clifford-t-sample-wide": lambda: tn(kv.clifford_t_sample, wide_clifford_t(4500), shots=4, chains=1,
                                             burn_in=2 ** 50),
        "clifford-t-amplitude-low-rank": lambda: tn(kv.clifford_t_amplitude, clifford_t(12, 50), [0] * 12,
                                                    low_rank=True),
        "clifford-t-expectation-terms": lambda: tn(kv.clifford_t_expectation, clifford_t(12, 16),
                                                   [("Z" * 12, 1.0, 0.0)] * 1000000),
        "camps": lambda: tn(kv.camps_expectation, brickwork(40, 200), [([3] * 40, 1.0, 0.0)]),
        "tensornet-sliced": lambda: tn(kv.tensornet_amplitude, wide_plan(), [0] * 40, **SLICED),
        "tensornet-sliced-gpu": lambda: tn(kv.tensornet_amplitude, wide_plan(), [0] * 40, gpu=True, **SLICED),
        "tensornet-worker": lambda: tn(kv.tensornet_amplitude_worker, wide_plan(), [0] * 40, 1, 0, **SLICED),
        "tensornet-worker-with-plan": plan_worker,
        "tensornet-plan-sa": lambda: tn(kv.tensornet_plan, brickwork(12, 6), optimizer="sa", iters=2 ** 60),
        "tensornet-cost-random-greedy": lambda: tn(kv.tensornet_contraction_cost, brickwork(12, 6),
                                                   optimizer="random-greedy", trials=2 ** 60),
        "tensornet-cost-partition": lambda: tn(kv.tensornet_contraction_cost, brickwork(12, 6),
                                               optimizer="partition", trials=2 ** 60),
        "tensornet-amplitude-hyper": lambda: tn(kv.tensornet_amplitude, brickwork(12, 6), [0] * 12,
                                                optimizer="hyper", restarts=2 ** 50),
        "tensornet-run-shots": lambda: tn(kv.tensornet_run, measured(3), shots=MANY_SHOTS, optimizer="greedy"),
        "tensornet-batch": lambda: tn(kv.tensornet_amplitude_batch, brickwork(40, 12),
                                      [[0, 1] * 20] * 100000, optimizer="greedy"),
        "tensornet-expectation": lambda: tn(kv.tensornet_expectation, brickwork(16, 6),
                                           [("Z" * 16, 1.0, 0.0)] * 200000, optimizer="greedy"),
        "result-expectation-terms": result_expectation,
    }


# Calls that keep the interpreter lock: no thread of this process could send
# the signal before they end, so another process sends it.
KEEP_THE_LOCK = {"result-expectation-terms"}


def follow_up():
    """Small calls on every engine after an interrupted one: None when all
    give the right answer, else what went wrong."""
    bell = kv.Circuit(2)
    bell.h(0)
    bell.cx(0, 1)
    bell.measure_all()
    for backend in ("statevector", "density_matrix", "sparse", "mps"):
        counts = kv.run(bell, shots=200, seed=3, backend=backend).counts()
        if set(counts) - {"00", "11"} or sum(counts.values()) != 200:
            return f"{backend}: {counts}"
    ghz = kv.Circuit(20)
    ghz.h(0)
    for q in range(19):
        ghz.cx(q, q + 1)
    counts = kv.stabilizer_counts(ghz, shots=1000, seed=1)
    if set(counts) - {"0" * 20, "1" * 20} or sum(counts.values()) != 1000:
        return f"stabilizer: {counts}"
    plus = kv.Circuit(3)
    for q in range(3):
        plus.h(q)
    re, im = kv.tensornet_amplitude(plus, [1, 0, 1], optimizer="greedy", max_width=1.0, max_slices=4)
    if abs(complex(re, im) - 1 / math.sqrt(8)) > 1e-12:
        return f"tensornet: {re} {im}"
    return None


def interrupt_at(delay, fired):
    def fire():
        fired.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)
    t = threading.Timer(delay, fire)
    t.start()
    return t


class OutsideSender:
    """Sends SIGINT to this process from another one `delay` seconds from
    now; `fired` gets the time it is due."""

    def __init__(self, delay, fired):
        fired.append(time.monotonic() + delay)
        self.proc = subprocess.Popen(["sh", "-c", f"sleep {delay}; kill -INT {os.getpid()}"])

    def cancel(self):
        pass

    def join(self):
        self.proc.wait()


def run_shape(name, build):
    began = time.monotonic()
    call, circuit = build()
    before = state(circuit)
    fired = []
    timer = (OutsideSender if name in KEEP_THE_LOCK else interrupt_at)(SIGNAL_AFTER, fired)
    try:
        call()
        outcome = "returned"
    except KeyboardInterrupt:
        outcome = "interrupted"
    except BaseException as e:  # noqa: BLE001 - reported to the parent
        outcome = f"{type(e).__name__}: {e}"
    end = time.monotonic()
    try:
        timer.cancel()
        timer.join()
    except KeyboardInterrupt:
        pass  # a call that returned before the signal
    latency = end - fired[0] if fired else None
    return {"name": name, "outcome": outcome, "latency": latency, "wall": time.monotonic() - began,
            "unchanged": state(circuit) == before, "follow_up": follow_up()}


def handler_returns():
    """The first signal's handler returns, so the call goes on; the second
    one raises, and its exception is what the call raises. The call is a
    sliced sum, whose pool tasks the calling thread polls from; each handler
    first makes a call of its own on the pool (a nested entry point, while
    the outer call waits in its poll)."""
    seen = []
    nested = []
    ghz = kv.Circuit(20)
    ghz.h(0)
    for q in range(19):
        ghz.cx(q, q + 1)

    def handler(signum, frame):
        seen.append(time.monotonic())
        counts = kv.stabilizer_counts(ghz, shots=20000, seed=2)
        nested.append(set(counts) <= {"0" * 20, "1" * 20} and sum(counts.values()) == 20000)
        if len(seen) >= 2:
            raise RuntimeError("second signal")

    old = signal.signal(signal.SIGINT, handler)
    fired = []
    t1 = interrupt_at(SIGNAL_AFTER, fired)
    t2 = interrupt_at(2 * SIGNAL_AFTER, fired)
    c = wide_plan()
    try:
        kv.tensornet_amplitude(c, [0] * 40, **SLICED)
        outcome = "returned"
    except RuntimeError as e:
        outcome = f"RuntimeError: {e}"
    end = time.monotonic()
    t1.join()
    t2.join()
    signal.signal(signal.SIGINT, old)
    return {"name": "handler-returns", "outcome": outcome, "handled": len(seen), "nested": nested,
            "latency": end - fired[-1], "unchanged": True, "follow_up": follow_up()}


def other_thread():
    """A call on another thread is not stopped by the main thread's
    KeyboardInterrupt: it finishes with the full result."""
    c = measured(3)
    result = {}
    done = threading.Event()

    def work():
        result["start"] = time.monotonic()
        result["counts"] = kv.run(c, shots=2 ** 27, seed=1).counts()
        result["end"] = time.monotonic()
        done.set()

    worker = threading.Thread(target=work)
    fired = []
    worker.start()
    timer = interrupt_at(0.2, fired)
    main_interrupted = False
    try:
        done.wait()
    except KeyboardInterrupt:
        main_interrupted = True
    done.wait()
    worker.join()
    timer.join()
    counts = result["counts"]
    complete = sum(counts.values()) == 2 ** 27 and set(counts) == {format(i, "03b") for i in range(8)}
    return {"name": "other-thread", "outcome": "main-interrupted" if main_interrupted else "main-not-interrupted",
            "running_at_signal": result["start"] < fired[0] < result["end"],
            "complete": complete, "latency": None, "unchanged": True, "follow_up": follow_up()}


def main(names):
    table = shapes()
    for name in names:
        if name == "handler-returns":
            row = handler_returns()
        elif name == "other-thread":
            row = other_thread()
        else:
            row = run_shape(name, table[name])
        print(json.dumps(row), flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
