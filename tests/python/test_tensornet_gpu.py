"""Tensor-network functions with gpu=True: state vectors, amplitudes, sliced
amplitudes and worker shares against the NumPy model and the CPU forms (the
GPU multiplies in single precision), and the ValueError without a GPU."""

import numpy as np

import kivo_python as kv
from conftest import NO_ADAPTER, run_python
from statevector_model import random_mirror

OPTIONS = {"optimizer": "greedy", "seed": 3}
N = 10
TOL = 1e-5


def bits_of(index, n):
    return [(index >> q) & 1 for q in range(n)]


def test_state_vectors_and_amplitudes_match_the_model():
    m = random_mirror(np.random.default_rng(11), N, 140)
    gpu = kv.tensornet_run(m.circuit, gpu=True, **OPTIONS).statevector()
    cpu = kv.tensornet_run(m.circuit, **OPTIONS).statevector()
    np.testing.assert_allclose(gpu, m.state, rtol=0, atol=TOL)
    # The last product (2^10 outputs) ran on the GPU: its rounding shows.
    assert not np.array_equal(gpu, cpu)
    counts = kv.tensornet_run(m.circuit, shots=50, seed=1, optimizer="greedy", gpu=True).counts()
    assert sum(counts.values()) == 50
    for i in [0, int(np.argmax(np.abs(m.state))), 2 ** N - 1]:
        g = complex(*kv.tensornet_amplitude(m.circuit, bits_of(i, N), gpu=True, **OPTIONS))
        c = complex(*kv.tensornet_amplitude(m.circuit, bits_of(i, N), **OPTIONS))
        assert abs(g - m.state[i]) < TOL and abs(c - m.state[i]) < 1e-11
        assert g != c  # products of 2^12 outputs ran on the GPU


def test_sliced_and_worker_forms_match_their_cpu_forms():
    m = random_mirror(np.random.default_rng(12), N, 140)
    index = int(np.argmax(np.abs(m.state)))
    bits = bits_of(index, N)
    opts = dict(OPTIONS, max_width=12.0, max_slices=8)
    n_slices = kv.tensornet_plan(m.circuit, **opts)[0]
    assert n_slices >= 1
    sliced = complex(*kv.tensornet_amplitude(m.circuit, bits, gpu=True, **opts))
    cpu_sliced = complex(*kv.tensornet_amplitude(m.circuit, bits, **opts))
    assert abs(sliced - cpu_sliced) < TOL and sliced != cpu_sliced
    assert abs(sliced - m.state[index]) < TOL
    plan = kv.tensornet_plan_with_path(m.circuit, **opts)
    for workers in [1, 3]:
        parts = [kv.tensornet_amplitude_worker(m.circuit, bits, workers, w, gpu=True, **opts)
                 for w in range(workers)]
        cpu = [kv.tensornet_amplitude_worker(m.circuit, bits, workers, w, **opts)
               for w in range(workers)]
        for g, c in zip(parts, cpu):
            assert abs(complex(*g) - complex(*c)) < TOL
        with_plan = [kv.tensornet_amplitude_worker_with_plan(
            m.circuit, bits, plan["path"], plan["sliced_indices"], workers, w, gpu=True)
            for w in range(workers)]
        assert abs(sum(complex(*p) for p in with_plan) - m.state[index]) < TOL
    # An empty share contracts nothing.
    assert kv.tensornet_amplitude_worker_with_plan(
        m.circuit, bits, plan["path"], plan["sliced_indices"], 2 ** n_slices + 1, 2 ** n_slices,
        gpu=True) == (0.0, 0.0)


def test_without_a_gpu_every_form_raises_the_adapter_text_first():
    lines = run_python("""
        import kivo_python as kv
        c = kv.Circuit(2)
        c.h(0)
        c.cx(0, 1)
        calls = [
            lambda: kv.tensornet_run(c, gpu=True),
            lambda: kv.tensornet_amplitude(c, [0, 0], gpu=True),
            lambda: kv.tensornet_amplitude(c, [0], gpu=True),  # the bitstring check comes later
            lambda: kv.tensornet_amplitude(c, [0, 0], max_width=1.0, gpu=True),
            lambda: kv.tensornet_amplitude_worker(c, [0, 0], 1, 5, gpu=True),
            lambda: kv.tensornet_amplitude_worker_with_plan(c, [0, 0], [(0, 1)], [], 1, 0, gpu=True),
        ]
        for call in calls:
            try:
                call()
                print("ran")
            except ValueError as e:
                print(e)
        print(kv.tensornet_amplitude(c, [1, 1]))
    """, no_gpu=True)
    assert lines[:-1] == [NO_ADAPTER] * 6
    re, im = eval(lines[-1])
    assert abs(re - 2 ** -0.5) < 1e-12 and im == 0.0
