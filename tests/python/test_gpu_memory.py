"""GPU runs whose buffers, passes and site objects would not fit the memory
the process may use end in a ValueError before the GPU allocates them, never
in an abort inside the WebGPU implementation: under an address-space limit
(RLIMIT_AS) and beyond the machine's physical memory, on all three GPU
backends, for sizes on both sides of the limit. Runs that fit keep working.

The runs happen in subprocesses: one that ended the process shows up as a
crash of its case instead of ending the test run."""

import json
import os
import re

import pytest

import kivo_python as kv
from conftest import python_process, run_cases_in_children

PHYSICAL = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")

# Room above what the process has mapped, given to each case once every
# backend has run once (devices, pipelines, the thread pool): the usable part
# of it, less the reserve the checks keep for what they do not count, is
# about 96 MiB.
HEADROOM = 160 << 20

REFUSAL = (r"^지원되지 않음: wgpu (MPS|statevector|density): .* 에 (주소 공간|메모리) (?P<need>\d+) bytes 가 "
           r"필요하지만 (이 프로세스의 RLIMIT_AS 한계까지 쓸 수 있는 공간은|이 머신의 물리 메모리는) "
           r"(?P<have>\d+) bytes 입니다")

# (id, backend, n_qubits, repeated two-qubit gates, ending, expected):
# "ok" must run, "refused" must be refused, None may do either (sizes near
# the limit). "edge" runs with the headroom its refusal under a smaller one
# stated it needs (plus what the check keeps back, and 2 MiB) and must run:
# what the engine counts is at least what it allocates. Endings: "measure"
# leaves a static circuit, "mid" measures and then applies a gate (the
# state-vector engine's resident shot path).
CASES = [
    ("mps-2048", "wgpu_mps", 2048, 0, "measure", "ok"),
    ("mps-8192", "wgpu_mps", 8192, 0, "measure", "edge"),
    ("mps-16384", "wgpu_mps", 16384, 0, "measure", None),
    ("mps-2^20", "wgpu_mps", 2**20, 0, "measure", "refused"),
    ("mps-2^24", "wgpu_mps", 2**24, 0, "measure", "refused"),
    ("sv-state-16", "wgpu", 16, 0, "measure", "ok"),
    ("sv-state-20", "wgpu", 20, 0, "measure", "edge"),
    ("sv-state-21", "wgpu", 21, 0, "measure", None),
    ("sv-state-25", "wgpu", 25, 0, "measure", "refused"),
    ("sv-passes-1000", "wgpu", 3, 1000, "measure", "ok"),
    ("sv-passes-3000", "wgpu", 3, 3000, "measure", "edge"),
    ("sv-passes-6000", "wgpu", 3, 6000, "measure", None),
    ("sv-passes-50000", "wgpu", 3, 50000, "measure", "refused"),
    ("sv-resident-100", "wgpu", 3, 100, "mid", "ok"),
    ("sv-resident-50000", "wgpu", 3, 50000, "mid", "refused"),
    ("density-state-8", "wgpu_density", 8, 0, "measure", "ok"),
    ("density-state-10", "wgpu_density", 10, 0, "measure", "edge"),
    ("density-state-12", "wgpu_density", 12, 0, "measure", "refused"),
    ("density-passes-500", "wgpu_density", 3, 500, "measure", "ok"),
    ("density-passes-1500", "wgpu_density", 3, 1500, "measure", "edge"),
    ("density-passes-3000", "wgpu_density", 3, 3000, "measure", None),
    ("density-passes-50000", "wgpu_density", 3, 50000, "measure", "refused"),
]

RUNNER = """
    import json, re, resource, sys
    import kivo_python as k

    def circuit(n, gates, ending):
        c = k.Circuit(n)
        c.h(0)
        # Alternating pairs: no two neighbours fuse into one pass.
        for i in range(gates):
            c.cx(i % 2, i % 2 + 1)
        c.measure(0, 0)
        if ending == "mid":
            c.h(1)
        return c

    def run(c, backend, headroom):
        # The same headroom for every run: what earlier runs left mapped
        # does not count against the next.
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        mapped = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (mapped + headroom, resource.RLIM_INFINITY))
        try:
            return "ok", json.dumps(k.run(c, shots=16, seed=1, backend=backend).counts(), sort_keys=True)
        except (ValueError, MemoryError) as e:
            return type(e).__name__, str(e)

    # Unlimited first: the devices, and every thread of the pool (which
    # does not survive starting one under the limit).
    for backend in ["wgpu_mps", "wgpu", "wgpu_density"]:
        k.run(circuit(3, 4, "measure"), shots=4, seed=1, backend=backend)
    k.run(circuit(3, 4, "mid"), shots=4, seed=1, backend="wgpu")
    k.run(circuit(22, 0, "measure"), shots=4, seed=1, backend="statevector")
    headroom = int(sys.argv[1])
    for name, backend, n, gates, ending, expected in json.load(sys.stdin):
        c = circuit(n, gates, ending)
        if expected == "edge":
            # Refused with a smaller headroom, the refusal states the need
            # and what of that headroom the check let it use.
            small = 80 << 20
            kind, text = run(c, backend, small)
            m = re.search(r"(\\d+) bytes 가 필요하지만 .* (\\d+) bytes 입니다", text)
            if m is None:
                print(json.dumps([name, "not refused under 80 MiB", text]), flush=True)
                continue
            need, usable = int(m[1]), int(m[2])
            kind, text = run(c, backend, need + small - usable + (2 << 20))
        else:
            kind, text = run(c, backend, headroom)
        del c
        print(json.dumps([name, kind, text]), flush=True)
"""


@pytest.fixture(scope="module")
def outcomes():
    """Runs the cases in one limited subprocess; when a case ends the
    process, it is recorded as a crash and the rest run in a new one."""
    return run_cases_in_children(RUNNER, HEADROOM, CASES, timeout=300)


@pytest.mark.parametrize("name, backend, n, gates, ending, expected", CASES, ids=[c[0] for c in CASES])
def test_gpu_sizes_run_or_are_refused_before_allocating(outcomes, name, backend, n, gates, ending, expected):
    kind, text = outcomes[name]
    assert kind in ("ok", "ValueError"), f"{name}: {kind}: {text}"
    if kind == "ok":
        assert expected in ("ok", "edge", None), f"{name} ran: {text}"
        counts = json.loads(text)
        # One measured qubit after h: both outcomes, every shot counted.
        assert set(counts) == {"0", "1"} and sum(counts.values()) == 16
    else:
        assert expected in ("refused", None), f"{name}: {text}"
        m = re.match(REFUSAL, text)
        assert m, text
        assert int(m["need"]) > int(m["have"])


def test_a_wide_gpu_mps_under_a_fixed_limit_is_refused():
    # The whole limit set before the module starts, as a user would.
    out = python_process("""
        import resource
        resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))
        import kivo_python as k
        c = k.Circuit(2**20)
        c.h(0)
        try:
            k.run(c, backend="wgpu_mps")
        except ValueError as e:
            print(str(e))
    """, timeout=120)
    assert out.returncode == 0, out.stderr
    # Without a device under the limit the device's refusal is the answer.
    assert (re.match(REFUSAL, out.stdout) or out.stdout.startswith("no GPU adapter found")
            or out.stdout.startswith("wgpu device 생성 실패: ")), out.stdout


@pytest.mark.skipif(PHYSICAL >= 2**24 * 8192, reason="the machine could hold the sites")
def test_sites_beyond_the_physical_memory_are_refused():
    c = kv.Circuit(2**24)
    c.h(0)
    with pytest.raises(ValueError) as info:
        kv.run(c, backend="wgpu_mps")
    m = re.match(REFUSAL, str(info.value))
    assert m and "물리 메모리" in str(info.value), str(info.value)
    assert int(m["have"]) == PHYSICAL and int(m["need"]) > PHYSICAL


def test_gpu_matrix_products_are_refused_before_allocating():
    # tensornet's GPU products under the same headroom: a 16-qubit state
    # vector runs (and agrees with the CPU), a 22-qubit one's last products
    # do not fit and are refused by the product's check (or by the CPU's own
    # allocation, whichever comes first).
    lines = python_process("""
        import resource, sys
        import numpy as np
        import kivo_python as k

        def circuit(n):
            c = k.Circuit(n)
            for q in range(n):
                c.h(q)
            for q in range(0, n - 1, 2):
                c.cx(q, q + 1)
            return c

        # Unlimited first: every pool thread and its BLAS buffers exist
        # before the limit (neither library survives starting them under it).
        k.tensornet_run(circuit(22), gpu=True, optimizer="greedy")
        want = k.tensornet_run(circuit(16), optimizer="greedy").statevector()
        for n in [16, 22]:
            c = circuit(n)
            mapped = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
            resource.setrlimit(resource.RLIMIT_AS, (mapped + int(sys.argv[1]), resource.RLIM_INFINITY))
            try:
                got = k.tensornet_run(c, gpu=True, optimizer="greedy").statevector()
                print("ok", float(np.max(np.abs(got - want))))
            except (ValueError, MemoryError) as e:
                print(type(e).__name__, e)
            resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    """, HEADROOM, timeout=300)
    assert lines.returncode == 0, lines.stderr[-2000:]
    small, wide = lines.stdout.splitlines()
    assert small.startswith("ok ") and float(small.split()[1]) < 1e-5, small
    assert (re.match(r"^ValueError 지원되지 않음: matmul: m=\d+ k=\d+ n=\d+ 에 주소 공간 \d+ bytes 가 필요하지만", wide)
            or wide.startswith("MemoryError ")), wide
