"""The module at the edges of the process's life, each in a subprocess with a
time-out: interpreter exit while daemon threads are inside calls, forked
children of a parent that used the pool or a GPU backend, and GPU device
creation without XDG_RUNTIME_DIR."""

import os
import sys
import textwrap

import pytest

from conftest import CHILD_OUTCOME, python_process

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import interrupt_shapes  # noqa: E402

TIMEOUT = 120

# One call per shape, small enough to repeat many times a second.
CALLS = {
    "statevector": "k.run(circuit(14), shots=50, backend='statevector')",
    "density": "k.run(circuit(5), shots=50, backend='density')",
    "sparse": "k.run(circuit(10), shots=50, backend='sparse')",
    "mps": "k.run(circuit(10), shots=50, backend='mps')",
    "wgpu": "k.run(circuit(10), shots=50, backend='wgpu')",
    "wgpu_dynamic": "k.run(dynamic(6), shots=5, backend='wgpu')",
    "wgpu_density": "k.run(circuit(4), shots=50, backend='wgpu_density')",
    "wgpu_mps": "k.run(circuit(10), shots=50, backend='wgpu_mps')",
    "tensornet_gpu": "k.tensornet_amplitude(circuit(12), [0] * 12, trials=2, iters=5, restarts=1, gpu=True)",
    "tensornet": "k.tensornet_amplitude(circuit(12), [0] * 12, trials=2, iters=5, restarts=1)",
    "stabilizer": "k.stabilizer_counts(clifford(30), shots=200)",
    "clifford_t": "k.clifford_t_amplitude(clifford_t(8), [0] * 8)",
    "camps": "k.camps_expectation(clifford_t(8), [([3] * 8, 1.0, 0.0)])",
}
GPU_SHAPES = ["wgpu", "wgpu_dynamic", "wgpu_density", "wgpu_mps", "tensornet_gpu"]

PRELUDE = CHILD_OUTCOME + textwrap.dedent("""\
    import kivo_python as k

    def circuit(n):
        c = k.Circuit(n)
        for q in range(n):
            c.h(q)
        for q in range(n - 1):
            c.cx(q, q + 1)
        c.rz(0.3, 0)
        c.measure_all()
        return c

    def dynamic(n):
        c = circuit(n)
        c.reset(0)
        c.h(0)
        c.measure(0, 0)
        return c

    def clifford(n):
        c = k.Circuit(n)
        c.h(0)
        for q in range(n - 1):
            c.cx(q, q + 1)
        c.measure_all()
        return c

    def clifford_t(n):
        c = k.Circuit(n)
        for q in range(n):
            c.h(q)
            c.t(q)
        for q in range(n - 1):
            c.cx(q, q + 1)
        return c
    """)


def run_script(tmp_path, body, env=None):
    # A file, not -c: spawned children import the main module by its path.
    return python_process(PRELUDE + textwrap.dedent(body), path=tmp_path / "script.py", env=env,
                          timeout=TIMEOUT, cwd=tmp_path)


def env_without_display():
    env = dict(os.environ)
    for name in ("XDG_RUNTIME_DIR", "WAYLAND_DISPLAY", "DISPLAY"):
        env.pop(name, None)
    return env


# ------------------------------------------------------------ exit


@pytest.mark.parametrize("shape", sorted(CALLS))
@pytest.mark.parametrize("when", ["first call", "later calls"])
def test_exit_with_daemon_threads_inside_calls(tmp_path, shape, when):
    """Two daemon threads loop on one call while the main thread returns:
    the interpreter ends them at exit, during their first call (a GPU
    device being created) or later ones."""
    r = run_script(tmp_path, f"""
        import threading, time
        started, done = threading.Event(), threading.Event()

        def loop():
            started.set()
            while True:
                {CALLS[shape]}
                done.set()

        for _ in range(2):
            threading.Thread(target=loop, daemon=True).start()
        started.wait()
        if {when == "later calls"}:
            done.wait()
            time.sleep(0.05)
        """, env=env_without_display())
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "")


# Python code that the module runs in the middle of a call: the package
# search of the first GPU call, and a user's conversion methods.
CALLBACKS = {
    "gpu library search": ("import sys\n"
                           "class Slow:\n"
                           "    def find_spec(self, name, path=None, target=None):\n"
                           "        if name == 'wgpu':\n"
                           "            pause()\n"
                           "        return None\n"
                           "sys.meta_path.insert(0, Slow())",
                           "k.run(circuit(3), shots=5, backend='wgpu')"),
    "__index__ of shots": ("class Shots:\n"
                           "    def __index__(self):\n"
                           "        pause()\n"
                           "        return 5",
                           "k.run(circuit(3), shots=Shots())"),
    "__float__ of an angle": ("class Angle:\n"
                              "    def __float__(self):\n"
                              "        pause()\n"
                              "        return 0.5",
                              "circuit(3).rx(Angle(), 0)"),
}


@pytest.mark.parametrize("shape", sorted(CALLBACKS))
def test_exit_with_daemon_threads_inside_python_code_the_module_calls(tmp_path, shape):
    """Daemon threads paused in Python code that a call of the module runs
    (its references to Python objects are live) when the main thread
    returns: the interpreter ends them when they ask for the lock back, and
    the unwind through the module leaves those references alone."""
    setup, call = CALLBACKS[shape]
    r = run_script(tmp_path, f"""
        import threading, time
        inside = threading.Event()

        def pause():
            # Until the interpreter ends this thread: its first wait for
            # the lock after the main thread has started finalising.
            inside.set()
            while True:
                time.sleep(0.001)

{textwrap.indent(setup, " " * 8)}

        def loop():
            while True:
                {call}

        for _ in range(2):
            threading.Thread(target=loop, daemon=True).start()
        inside.wait()
        """, env=env_without_display())
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "")


def test_exit_with_daemon_threads_inside_long_calls(tmp_path):
    """Daemon threads inside the long calls of every engine (hours of work
    on the pool, in BLAS, on the GPU) when the main thread returns: the exit
    stops them before the process's library destructors run, so it ends at
    once, with status 0 and nothing written."""
    # A call that keeps the interpreter lock holds the main thread back like
    # any Python code would, so only the calls that release it are here.
    names = sorted(set(interrupt_shapes.shapes()) - interrupt_shapes.KEEP_THE_LOCK)
    r = run_script(tmp_path, f"""
        import sys, threading, time
        sys.path.insert(0, {HERE!r})
        import interrupt_shapes
        table = interrupt_shapes.shapes()
        entered = []

        def inside(name):
            call, _ = table[name]()
            entered.append(name)
            call()

        for name in {names!r}:
            threading.Thread(target=inside, args=(name,), daemon=True).start()
        while len(entered) < {len(names)}:
            time.sleep(0.01)
        time.sleep(0.3)
        """, env=env_without_display())
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "")


def test_exit_with_daemon_threads_inside_large_contractions(tmp_path):
    """Daemon threads deep inside BLAS products (sliced contractions whose
    slices hold 2^14-element tensors) when the main thread returns: the
    BLAS library's buffers are released at exit only once they are out."""
    r = run_script(tmp_path, f"""
        import sys, threading, time
        sys.path.insert(0, {HERE!r})
        import interrupt_shapes
        c = interrupt_shapes.brickwork(40, 16)
        entered = []

        def inside():
            entered.append(1)
            k.tensornet_amplitude(c, [0] * 40, optimizer="greedy", max_width=14.0, max_slices=40)

        for _ in range(4):
            threading.Thread(target=inside, daemon=True).start()
        while len(entered) < 4:
            time.sleep(0.01)
        time.sleep(0.3)
        """)
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "")


def test_exit_after_ctrl_c_stops_a_non_daemon_thread_and_keeps_late_calls(tmp_path):
    """Ctrl-C while the interpreter waits for a non-daemon thread inside an
    endless call ends the wait; the exit then stops that call. A call made
    on the main thread while the interpreter finalises (from a destructor)
    still runs, with daemon threads inside calls meanwhile."""
    r = run_script(tmp_path, """
        import os, signal, sys, threading, time

        def endless():
            body = circuit(20)
            c = k.Circuit(20)
            c.add_for_loop(2**62, body)
            k.run(c, shots=1)

        class Late:
            # Runs when the module is torn down, during finalisation.
            def __init__(self):
                self.run, self.write, self.c = k.run, sys.stdout.write, k.Circuit(16)
                for q in range(16):
                    self.c.x(q)
                self.c.measure_all()

            def __del__(self):
                self.write("late %r\\n" % (self.run(self.c, shots=10).counts(),))

        k.late = Late()
        threading.Thread(target=endless, daemon=True).start()
        threading.Thread(target=endless).start()
        threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT)).start()
        """)
    assert r.returncode == 0, r.stderr
    assert r.stdout == "late {'1111111111111111': 10}\n"
    assert r.stderr.splitlines()[-1] == "KeyboardInterrupt: ", r.stderr


# ------------------------------------------------------------ fork


def test_forked_children_after_gpu_use(tmp_path):
    """After the parent used the pool and every GPU backend, a fork pool's
    children keep every CPU backend (the pool included) and refuse the GPU
    backends with a ValueError naming the cause and the spawn start
    method; a spawned child uses the GPU."""
    shapes = sorted(CALLS)
    r = run_script(tmp_path, f"""
        import multiprocessing as mp
        CALLS = {CALLS!r}

        def call(shape):
            try:
                exec(CALLS[shape])
                return "ok"
            except ValueError as e:
                return "ValueError: " + str(e)

        if __name__ == "__main__":
            shapes = {shapes!r}
            assert [call(s) for s in shapes] == ["ok"] * len(shapes)
            with mp.get_context("fork").Pool(2) as pool:
                out = dict(zip(shapes, pool.map(call, shapes)))
            for shape, got in out.items():
                if shape in {GPU_SHAPES!r}:
                    assert got.startswith("ValueError: 지원되지 않음: "), (shape, got)
                    assert "fork" in got and "'spawn'" in got, (shape, got)
                else:
                    assert got == "ok", (shape, got)
            with mp.get_context("spawn").Pool(1) as pool:
                assert pool.map(call, ["wgpu"]) == ["ok"]
            print("checked", len(out))
        """)
    assert (r.returncode, r.stderr) == (0, ""), r.stderr
    assert r.stdout == f"checked {len(shapes)}\n"


def test_forked_child_of_a_parent_without_gpu_use_gets_a_device(tmp_path):
    r = run_script(tmp_path, """
        import multiprocessing as mp

        def gpu(_):
            return sorted(k.run(circuit(3), shots=8, seed=1, backend="wgpu").counts().items())

        if __name__ == "__main__":
            k.run(circuit(14), shots=10, backend="statevector")  # the pool, not the GPU
            with mp.get_context("fork").Pool(2) as pool:
                a, b = pool.map(gpu, [0, 1])
            assert a == b and sum(v for _, v in a) == 8
            assert a == gpu(0)  # the parent, once its children are done
            print("ok")
        """)
    assert (r.returncode, r.stdout, r.stderr) == (0, "ok\n", "")


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="the pool has no workers on one CPU")
def test_forked_child_of_a_parent_without_pool_use_gets_workers(tmp_path):
    """A child of a process that never used the pool starts worker threads
    of its own; a child of one that did computes on its own thread (it has
    none of the parent's workers); both get the parent's results."""
    r = run_script(tmp_path, """
        import os, sys

        def pooled():
            return sorted(k.run(circuit(18), shots=100, seed=4).counts().items())

        def in_child():
            pid = os.fork()
            if pid == 0:
                before = len(os.listdir("/proc/self/task"))
                counts = pooled()
                started = len(os.listdir("/proc/self/task")) - before
                sys.stdout.write(f"{started > 0} {counts}\\n")
                sys.stdout.flush()
                os._exit(0)
            assert os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) == 0

        in_child()
        counts = pooled()
        in_child()
        print(counts)
        """)
    assert (r.returncode, r.stderr) == (0, ""), r.stderr
    fresh, after_use, parent = r.stdout.splitlines()
    assert (fresh, after_use) == ("True " + parent, "False " + parent), r.stdout


def test_forked_children_after_gpu_use_exit_through_the_interpreter(tmp_path):
    """A child forked after GPU use (devices of every GPU backend alive in
    the parent) that ends through the interpreter, not os._exit, ends with
    its own status and output: the driver's exit handlers it inherited wait
    for threads it does not have."""
    r = run_script(tmp_path, """
        import os, sys
        for call in ["k.run(circuit(10), shots=50, backend='wgpu')",
                     "k.run(circuit(4), shots=50, backend='wgpu_density')",
                     "k.run(circuit(10), shots=50, backend='wgpu_mps')"]:
            exec(call)
        mine, statuses = None, []
        for how in ("end", "exit 3", "error"):
            pid = os.fork()
            if pid == 0:
                mine = how
                break
            statuses.append(child_outcome(pid, 60))
        if mine is None:
            print(statuses)
        else:
            k.run(circuit(12), shots=10, backend="statevector")
            print("child", mine)  # buffered: stdout is a pipe
            if mine == "exit 3":
                sys.exit(3)
            if mine == "error":
                raise RuntimeError("in the child")
        """)
    assert r.returncode == 0, r.stderr
    assert r.stdout == "child end\nchild exit 3\nchild error\n[0, 3, 1]\n", (r.stdout, r.stderr)
    assert r.stderr.splitlines()[-1] == "RuntimeError: in the child", r.stderr


# Calls of every CPU engine. Each child checks the small ones (seeded)
# against the parent's results; threads loop on the large ones (the pool,
# BLAS and LAPACK busy) while the parent forks.
FORK_CHECKS = {
    "statevector": "k.run(circuit(10), shots=100, seed=3).counts()",
    "density": "k.run(circuit(4), shots=100, seed=3, backend='density').counts()",
    "sparse": "k.run(circuit(8), shots=100, seed=3, backend='sparse').counts()",
    "mps": "k.run(circuit(10), shots=100, seed=3, backend='mps').counts()",
    "mps_f32": "k.run(circuit(10), shots=100, seed=3, backend='mps', precision='f32').counts()",
    "stabilizer": "k.stabilizer_counts(clifford(20), shots=100, seed=3)",
    "clifford_t_amplitude": "k.clifford_t_amplitude(clifford_t(6), [0] * 6)",
    "clifford_t_expectation": "k.clifford_t_expectation(clifford_t(6), [('ZXZIZZ', 1.0, 0.0)])",
    "clifford_t_sample": "k.clifford_t_sample(clifford_t(5), shots=20, burn_in=10, seed=3)",
    "camps": "k.camps_expectation(clifford_t(6), [([3] * 6, 1.0, 0.0)])",
    "tensornet_amplitude": "k.tensornet_amplitude(state(10), [0] * 10, trials=2, iters=5, restarts=1, seed=3)",
    "tensornet_run": "k.tensornet_run(circuit(6), shots=50, seed=3, trials=2, iters=5, restarts=1).counts()",
    "result_expectation": "k.run(state(10), shots=0).expectation([([3] * 10, 1.0, 0.0), ([1] * 10, 0.5, 0.0)])",
}
FORK_LOOPS = [
    "k.run(circuit(18), shots=100, backend='statevector')",
    "k.run(circuit(7), shots=100, backend='density')",
    "k.run(circuit(14), shots=100, backend='sparse')",
    "k.run(brick(16, 6), shots=100, backend='mps')",
    "k.stabilizer_counts(clifford(200), shots=2000)",
    "k.clifford_t_amplitude(clifford_t(10), [0] * 10)",
    "k.clifford_t_sample(clifford_t(8), shots=200, burn_in=100)",
    "k.camps_expectation(clifford_t(12), [([3] * 12, 1.0, 0.0)])",
    "k.tensornet_amplitude(brick(16, 4), [0] * 16, trials=2, iters=5, restarts=1)",
    "k.tensornet_run(circuit(10), shots=100, trials=2, iters=5, restarts=1)",
    "k.run(state(16), shots=0).expectation([([3] * 16, 1.0, 0.0)] * 20)",
]


def fork_race_script(forks, forking_threads):
    """forking_threads threads (the main one first) fork `forks` times in all
    while a thread per loop computes; prints the children's outcomes."""
    return f"""
        import os, sys, threading, time

        def state(n):
            c = k.Circuit(n)
            for q in range(n):
                c.h(q)
                c.ry(0.1 * q, q)
            for q in range(n - 1):
                c.cx(q, q + 1)
            c.rz(0.3, 0)
            return c

        def brick(n, depth):
            c = k.Circuit(n)
            for layer in range(depth):
                for q in range(n):
                    c.ry(0.3 + 0.1 * q + layer, q)
                for q in range(layer % 2, n - 1, 2):
                    c.cx(q, q + 1)
            return c

        def close(a, b):
            if isinstance(a, dict):
                return isinstance(b, dict) and a.keys() == b.keys() and all(close(a[x], b[x]) for x in a)
            if isinstance(a, tuple):
                return isinstance(b, tuple) and len(a) == len(b) and all(map(close, a, b))
            if isinstance(a, float):
                return isinstance(b, float) and abs(a - b) <= 1e-9 * max(1.0, abs(a))
            return type(a) is type(b) and a == b

        def checks():
            return {{name: eval(call) for name, call in {FORK_CHECKS!r}.items()}}

        expected = checks()
        stop = threading.Event()

        def loop(call):
            while not stop.is_set():
                eval(call)

        def child():
            try:
                got = checks()
                wrong = [name for name in expected if not close(expected[name], got[name])]
                if wrong:
                    sys.stderr.write(f"wrong {{wrong}}\\n")
                    sys.stderr.flush()
                os._exit(1 if wrong else 0)
            except BaseException as e:
                sys.stderr.write(f"raised {{e!r}}\\n")
                sys.stderr.flush()
                os._exit(2)

        outcomes = []

        def fork_many(count):
            for _ in range(count):
                pid = os.fork()
                if pid == 0:
                    child()
                outcomes.append(child_outcome(pid, 30))

        loops = [threading.Thread(target=loop, args=(call,), daemon=True) for call in {FORK_LOOPS!r}]
        for t in loops:
            t.start()
        time.sleep(0.2)
        share = {forks} // {forking_threads}
        others = [threading.Thread(target=fork_many, args=(share,)) for _ in range({forking_threads} - 1)]
        for t in others:
            t.start()
        fork_many({forks} - share * ({forking_threads} - 1))
        for t in others:
            t.join()
        stop.set()
        for t in loops:
            t.join()
        print(sorted(outcomes, key=str))
        """


@pytest.mark.parametrize("forking_threads", [1, 2])
def test_forks_while_other_threads_compute(tmp_path, forking_threads):
    """Threads loop on calls of every CPU engine (the pool, BLAS and LAPACK
    busy) while one or two threads fork: each child runs a small call of
    every engine and gets the parent's results, none hangs."""
    forks = 12
    r = run_script(tmp_path, fork_race_script(forks, forking_threads))
    assert (r.returncode, r.stderr) == (0, ""), r.stderr
    assert r.stdout == f"{[0] * forks}\n"


def test_forks_while_another_thread_makes_the_first_gpu_calls(tmp_path):
    """A thread makes the process's first GPU calls (the library loaded,
    a device created for each GPU backend) while the main thread forks
    again and again: each child either refuses the GPU (its parent's GPU
    use had begun) or creates a device of its own and gets the right
    counts; its CPU backend works; none crashes or hangs."""
    r = run_script(tmp_path, """
        import os, sys, threading

        def fixed(n):
            c = k.Circuit(n)
            for q in range(0, n, 2):
                c.x(q)
            c.measure_all()
            return c

        cpu = k.run(circuit(10), shots=50, seed=2).counts()

        def child():
            code = 0
            try:
                counts = k.run(fixed(3), shots=16, backend="wgpu").counts()
                code = 10 if counts == {"101": 16} else 3
            except ValueError as e:
                text = str(e)
                code = 11 if text.startswith("지원되지 않음: ") and "'spawn'" in text else 4
            if k.run(circuit(10), shots=50, seed=2).counts() != cpu:
                code = 5
            os._exit(code)

        def first_gpu_calls():
            for backend in ("wgpu", "wgpu_density", "wgpu_mps"):
                k.run(fixed(3), shots=16, backend=backend)
            k.tensornet_amplitude(circuit(8), [0] * 8, trials=2, iters=5, restarts=1, gpu=True)

        gpu = threading.Thread(target=first_gpu_calls)
        gpu.start()
        outcomes = []
        for _ in range(6):
            pid = os.fork()
            if pid == 0:
                child()
            outcomes.append(child_outcome(pid, 60))
        gpu.join()
        print(outcomes)
        """, env=env_without_display())
    assert (r.returncode, r.stderr) == (0, ""), r.stderr
    outcomes = eval(r.stdout)
    assert len(outcomes) == 6 and set(outcomes) <= {10, 11}, outcomes


# ------------------------------------------------------------ stray output


def test_gpu_devices_without_xdg_runtime_dir_print_nothing(tmp_path):
    """Every GPU device created with XDG_RUNTIME_DIR unset: nothing on
    either stream, the environment unchanged, and the user's own use of the
    window-system library still reports on standard error."""
    r = run_script(tmp_path, """
        import ctypes, os
        before = dict(os.environ)
        k.run(circuit(3), shots=4, backend="wgpu")
        k.run(circuit(3), shots=4, backend="wgpu_density")
        k.run(circuit(3), shots=4, backend="wgpu_mps")
        k.tensornet_amplitude(circuit(12), [0] * 12, trials=2, iters=5, restarts=1, gpu=True)
        assert dict(os.environ) == before
        libc = ctypes.CDLL(None)
        libc.getenv.restype = ctypes.c_char_p
        assert libc.getenv(b"XDG_RUNTIME_DIR") is None and libc.getenv(b"NODEVICE_SELECT") is None
        import sys
        sys.stdout.write("devices done\\n")
        sys.stdout.flush()
        wl = ctypes.CDLL("libwayland-client.so.0")
        wl.wl_display_connect.restype = ctypes.c_void_p
        assert wl.wl_display_connect(None) is None
        """, env=env_without_display())
    assert r.returncode == 0, r.stderr
    assert r.stdout == "devices done\n"
    assert r.stderr == "error: XDG_RUNTIME_DIR is invalid or not set in the environment.\n"


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="needs two CPUs")
def test_the_pool_takes_the_cpus_the_affinity_allows():
    """The affinity narrowed before the first parallel call caps the pool:
    beside the calling thread it starts at most one worker per other allowed
    CPU (its workers stay after the call, so they are counted then)."""
    script = """
        import os, sys
        allowed = int(sys.argv[1])
        if allowed:
            os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:allowed])
        import kivo_python as k
        before = len(os.listdir("/proc/self/task"))
        c = k.Circuit(22)
        for q in range(22):
            c.h(q)
        for q in range(21):
            c.cx(q, q + 1)
        k.run(c, shots=0)
        print(len(os.listdir("/proc/self/task")) - before)
    """
    started = {}
    # Two CPUs narrowed to two would say nothing: 0 stands for all of them.
    for allowed in [0, 1] + ([2] if len(os.sched_getaffinity(0)) >= 3 else []):
        out = python_process(script, allowed, timeout=TIMEOUT)
        assert out.returncode == 0, out.stderr
        started[allowed] = int(out.stdout)
    assert started[0] >= 1  # with every CPU the call does start workers
    assert started[1] == 0 and started.get(2, 0) <= 1, started
