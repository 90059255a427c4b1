"""Ctrl-C during long calls: every engine's long call shape (loops of 2^62
iterations, 2^40 shots, 2^30 slice configurations, endless planner
searches, ...) is started in a child process and sent SIGINT 0.5 s in; it
must end with KeyboardInterrupt, leave its circuit unchanged, and leave
every engine working. The bound on the wait is generous: the point is that
a call that would run for hours ends at all, not how fast.

The shapes (interrupt_shapes.py) run in a few child processes side by side,
started once for the module."""

import json
import os
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import interrupt_shapes  # noqa: E402

# Far beyond any wait an interrupt should need, far below the hours the
# calls would otherwise take.
BOUND = 10.0
SHAPES = sorted(interrupt_shapes.shapes())
SPECIAL = ["handler-returns", "other-thread"]
GROUPS = 4


@pytest.fixture(scope="module")
def rows():
    # The GPU shapes share one child, so that only it creates GPU devices.
    gpu = [n for n in SHAPES if "wgpu" in n or "gpu" in n]
    rest = [n for n in SHAPES + SPECIAL if n not in gpu]
    groups = [gpu] + [rest[i::GROUPS - 1] for i in range(GROUPS - 1)]
    procs = [subprocess.Popen([sys.executable, os.path.join(HERE, "interrupt_shapes.py"), *g],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
             for g in groups]
    out = {}
    for p in procs:
        try:
            stdout, stderr = p.communicate(timeout=300)
        except subprocess.TimeoutExpired:
            p.kill()
            stdout, stderr = p.communicate()
        for line in stdout.splitlines():
            row = json.loads(line)
            out[row["name"]] = row
        out.setdefault("_stderr", []).append((p.returncode, stderr[-2000:]))
    return out


def row_of(rows, name):
    assert name in rows, f"{name} gave no result: {rows['_stderr']}"
    return rows[name]


@pytest.mark.parametrize("name", SHAPES)
def test_long_call_stops_with_keyboard_interrupt(rows, name):
    row = row_of(rows, name)
    assert row["outcome"] == "interrupted", row
    assert row["latency"] < BOUND, row
    assert row["unchanged"], row
    assert row["follow_up"] is None, row


def test_a_handler_that_returns_lets_the_call_go_on_and_its_exception_ends_it(rows):
    row = row_of(rows, "handler-returns")
    # The first signal's handler returned and the loop went on; the second
    # handler's own exception is what the call raised.
    assert row["handled"] == 2, row
    assert row["nested"] == [True, True], row
    assert row["outcome"] == "RuntimeError: second signal", row
    assert row["latency"] < BOUND, row
    assert row["follow_up"] is None, row


def test_a_call_on_another_thread_runs_to_its_end(rows):
    row = row_of(rows, "other-thread")
    assert row["outcome"] == "main-interrupted", row
    assert row["running_at_signal"], row
    assert row["complete"], row
    assert row["follow_up"] is None, row


def test_children_exited_cleanly(rows):
    for code, err in rows["_stderr"]:
        assert code == 0, err
