"""A call's first use in a process: the first array readout (NumPy's array
interface is fetched then) and the first GPU call (the wgpu package is
searched for, the library loaded, a device created), raced by a fork of
another thread and made on threads with small stacks.

Every case runs in a fresh interpreter started with -S, so that no site hook
has imported the modules those first uses import (importlib.util and what it
needs; NumPy), with a time-out."""

import concurrent.futures
import importlib.util
import json
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import kivo_python
from conftest import CHILD_OUTCOME

TIMEOUT = 120
GPU_KINDS = ["wgpu", "wgpu_density", "wgpu_mps", "tensornet_gpu"]
BELL = [2 ** -0.5, 0, 0, 2 ** -0.5]


def search_path():
    """The folders that hold the module, NumPy and the wgpu package."""
    folders = [os.path.dirname(kivo_python.__file__),
               os.path.dirname(os.path.dirname(np.__file__)),
               os.path.dirname(importlib.util.find_spec("wgpu").submodule_search_locations[0])]
    return list(dict.fromkeys(folders))


def start(script, *args, front=(), lead=""):
    """Runs `lead`, PRELUDE, then the script with -S and the packages'
    folders (after `front`) as its whole import path beyond the standard
    library."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([*front, *search_path()])
    text = textwrap.dedent(lead) + PRELUDE + textwrap.dedent(script)
    return subprocess.run([sys.executable, "-S", "-c", text, *map(str, args)],
                          capture_output=True, text=True, env=env, timeout=TIMEOUT)


def run_all(cases, script):
    """Runs the script once per case (its arguments), a few at a time:
    {case: CompletedProcess}."""
    workers = max(1, min(4, len(os.sched_getaffinity(0))))
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        done = pool.map(lambda case: start(script, *case), cases)
        return dict(zip(cases, done))


PRELUDE = """
import json, os, sys, threading, time
import kivo_python as k

def bell(measured):
    c = k.Circuit(2)
    c.h(0)
    c.cx(0, 1)
    if measured:
        c.measure_all()
    return c

def first_use(kind):
    # The first call of its kind in this process, as a JSON-able value.
    if kind == "readout":
        return [[z.real, z.imag] for z in k.run(bell(False), shots=0).statevector().tolist()]
    if kind == "tensornet_gpu":
        return list(k.tensornet_amplitude(bell(False), [1, 1], gpu=True))
    return k.run(bell(True), shots=64, seed=5, backend=kind).counts()
"""


# ------------------------------------------------------------ fork

FORK = CHILD_OUTCOME + """
kind, delay, kib = sys.argv[1], float(sys.argv[2]) / 1000, int(sys.argv[3])

threading.stack_size(kib * 1024)
thread = threading.Thread(target=first_use, args=(kind,))
thread.start()
time.sleep(delay)
pid = os.fork()
if pid == 0:
    # Waits for ever on an import lock that a thread of the parent held
    # at the fork, if one did.
    import numpy as np
    state = k.run(bell(False), shots=0).statevector()
    os._exit(0 if np.allclose(state, [2 ** -0.5, 0, 0, 2 ** -0.5]) else 1)
thread.join()
print(json.dumps(child_outcome(pid, 30)))
"""

READOUT_DELAYS_MS = [0, 1, 3, 10, 30, 80]
GPU_DELAYS_MS = [0, 0.5, 1, 2, 4]


def test_forks_during_another_threads_first_use():
    """One thread makes the process's first array readout (NumPy imported)
    or first GPU call (the wgpu package searched for through importlib),
    while the main thread forks after a delay; each child imports NumPy and
    checks a run: none may hang on an import lock that an unfinished import
    of the parent held at the fork. On a thread with a small stack the
    import runs on a thread of its own: forks wait for it as well."""
    cases = [("readout", d, kib) for kib in (0, 32) for d in READOUT_DELAYS_MS]
    cases += [(kind, d, 0) for kind in GPU_KINDS for d in GPU_DELAYS_MS]
    got = run_all(cases, FORK)
    outcomes = {case: (p.returncode, p.stderr[-500:], p.stdout) for case, p in got.items()}
    assert outcomes == {case: (0, "", "0\n") for case in cases}


# ------------------------------------------------------------ small stacks

SMALL_STACK = """
kind, kib = sys.argv[1], int(sys.argv[2])
threading.stack_size(kib * 1024)
got = {}

def call():
    try:
        got["value"] = first_use(kind)
    except BaseException as e:
        got["value"] = repr(e)

thread = threading.Thread(target=call)
thread.start()
thread.join()
threading.stack_size(0)
print(json.dumps([got["value"], first_use(kind)]))
"""


def expected_first_use(kind):
    if kind == "readout":
        return [[x, 0.0] for x in BELL]
    if kind == "tensornet_gpu":
        return pytest.approx([2 ** -0.5, 0.0], abs=1e-12)
    return None  # counts: checked below


@pytest.mark.parametrize("kib", [32, 48])
def test_first_use_on_a_thread_with_a_small_stack(kib):
    """The first array readout and the first GPU call of each backend, on a
    thread started after threading.stack_size(32 or 48 KiB): NumPy's import
    and the device creation (the Vulkan loader listing adapters, the shaders
    compiled) need more stack than such a thread has; the call answers as
    it does on the main thread."""
    kinds = ["readout", *GPU_KINDS]
    got = run_all([(kind, kib) for kind in kinds], SMALL_STACK)
    for kind in kinds:
        p = got[(kind, kib)]
        assert (p.returncode, p.stderr) == (0, ""), (kind, p.returncode, p.stderr[-2000:])
        on_thread, on_main = json.loads(p.stdout)
        assert on_thread == on_main, kind
        if kind in GPU_KINDS[:3]:
            assert set(on_thread) <= {"00", "11"} and sum(on_thread.values()) == 64, (kind, on_thread)
        else:
            assert on_thread == expected_first_use(kind), kind


EXIT = """
kind, delay, threads, kib = sys.argv[1], float(sys.argv[2]) / 1000, int(sys.argv[3]), int(sys.argv[4])
threading.stack_size(kib * 1024)
for _ in range(threads):
    threading.Thread(target=first_use, args=(kind,), daemon=True).start()
time.sleep(delay)
"""


def test_exit_while_daemon_threads_make_their_first_use():
    """The interpreter exits while daemon threads make the process's first
    readout or GPU call: one on a 32 KiB stack (whose imports run on a
    thread of their own, which the exit waits for before it finalises), or
    several on ordinary stacks (one of them imports NumPy, the others wait
    for its module lock, which the exit never releases: the exit does not
    wait for them). Exit status 0, nothing printed."""
    shapes = [(1, 32), (3, 0)]
    cases = [(kind, delay, threads, kib, repeat) for kind in ("readout", "wgpu") for delay in (0, 1, 5, 30)
             for threads, kib in shapes for repeat in range(2)]
    got = run_all(cases, EXIT)
    assert {case: (p.returncode, p.stdout, p.stderr[-500:]) for case, p in got.items()} == {
        case: (0, "", "") for case in cases}


def test_split_kernels_first_needed_on_a_small_stack():
    """A GPU state vector larger than one device buffer (25 qubits on the
    software device) compiles its split kernels when first needed, also once
    the device exists: on a 32 KiB thread too."""
    p = start("""
        first_use("wgpu")
        threading.stack_size(32 * 1024)
        c = k.Circuit(25)
        for q in range(0, 25, 3):
            c.x(q)
        c.h(24)
        c.measure_all()
        got = {}
        thread = threading.Thread(target=lambda: got.update(k.run(c, shots=32, seed=3, backend="wgpu").counts()))
        thread.start()
        thread.join()
        print(json.dumps(got))
        """)
    assert (p.returncode, p.stderr) == (0, ""), p.stderr[-2000:]
    counts = json.loads(p.stdout)
    low = "".join("1" if q % 3 == 0 else "0" for q in reversed(range(24)))
    assert set(counts) <= {"0" + low, "1" + low} and sum(counts.values()) == 32, counts


@pytest.mark.parametrize("forks", [False, True])
def test_a_failing_first_import_reaches_the_caller_on_any_stack(tmp_path, forks):
    """A NumPy that cannot be imported (and, in one case, takes a moment and
    forks first): the first readout raises the import's own error, on the
    main thread, then on two 32 KiB threads at once (where the import runs
    on a thread of its own, inside its caller's computation, so its fork
    does not wait for that caller) and on two ordinary threads at once (one
    import at a time: a second thread that waited, counted, for the module
    lock of a forking import would hold that fork back for ever); every
    readout tries again."""
    (tmp_path / "numpy").mkdir()
    fork = "import os, time\ntime.sleep(0.2)\npid = os.fork()\nif pid == 0:\n    os._exit(0)\nos.waitpid(pid, 0)\n"
    (tmp_path / "numpy" / "__init__.py").write_text((fork if forks else "") + 'raise ImportError("numpy 없음 (test)")\n')
    p = start("""
        import faulthandler
        faulthandler.dump_traceback_later(60, exit=True)
        r = k.run(bell(False), shots=0)
        seen = []

        def readout():
            try:
                r.probabilities()
                seen.append("answered")
            except ImportError as e:
                seen.append(str(e))

        readout()
        for kib in (32, 0):
            threading.stack_size(kib * 1024)
            threads = [threading.Thread(target=readout) for _ in range(2)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
        seen.append(k.run(bell(True), shots=16, seed=1).counts().keys() <= {"00", "11"})
        print(json.dumps(seen))
        """, front=[str(tmp_path)])
    assert (p.returncode, p.stderr) == (0, ""), p.stderr[-2000:]
    assert json.loads(p.stdout) == ["numpy 없음 (test)"] * 5 + [True]


def test_a_first_readout_on_a_small_stack_during_the_exit_is_refused():
    """From the interpreter's exit on (an atexit handler that runs after the
    module's own), no thread of its own may start for the import any more:
    a first readout on a 32 KiB thread is refused with MemoryError instead
    of overflowing the stack; the process ends normally."""
    # atexit handlers run last registered first: this one, registered
    # before the module is imported, after the module's own.
    p = start("", lead="""
        import atexit, json, threading

        def late():
            import kivo_python as k
            threading.stack_size(32 * 1024)
            c = k.Circuit(2)
            c.h(0)
            seen = []

            def readout():
                try:
                    k.run(c, shots=0).statevector()
                    seen.append("answered")
                except MemoryError as e:
                    seen.append(str(e))

            thread = threading.Thread(target=readout)
            thread.start()
            thread.join()
            print(json.dumps(seen))

        atexit.register(late)
        """)
    assert (p.returncode, p.stderr) == (0, ""), p.stderr[-2000:]
    (text,) = json.loads(p.stdout)
    assert text.startswith("NumPy import: interpreter 가 종료 중이라 thread 를 새로 시작할 수 없고, 이 thread 에 남은 "
                           "stack "), text
    assert text.endswith(" bytes 는 262144 bytes 보다 작습니다"), text
