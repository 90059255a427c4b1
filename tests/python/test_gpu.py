"""backend="wgpu": the GPU state-vector engine (Mesa's software Vulkan device
in CI). Final states against the CPU engine, counts of the static, resident
and hybrid shot paths against the CPU engine, refusals and their texts, and
the adapter failure in a process without a Vulkan driver."""

import re

import numpy as np
import pytest

import kivo_python as kv
from conftest import NO_ADAPTER, run_python
from statevector_model import GATES, Mirror
from test_run import build, chi_square

NC = kv.NoiseChannel
GPU_GATES = [name for name, (arity, _, _) in GATES.items() if arity <= 2]
TIER1 = ("지원되지 않음: wgpu statevector: N={} 는 single-GPU wgpu Tier-1 한계 (32 GiB statevector) 초과.  "
         "multi-GPU / out-of-core 영역 — backend='cpu' 또는 source 빌드 + cuda backend.")


def random_gpu_mirror(rng, n, n_ops):
    """Every gate kind the GPU path takes (one- and two-qubit kinds) in a
    shuffled round-robin, and a global phase."""
    m = Mirror(n)
    names = [g for g in GPU_GATES if GATES[g][0] <= n]
    order = []
    while len(order) < n_ops:
        order += list(rng.permutation(names))
    for name in order[:n_ops]:
        arity, n_params, _ = GATES[name]
        qs = [int(q) for q in rng.permutation(n)[:arity]]
        m.gate(name, [float(v) for v in rng.uniform(-2 * np.pi, 2 * np.pi, n_params)], qs)
    m.add_phase(float(rng.uniform(-4, 4)))
    return m


def two_sample_chi_square(a, b):
    """Statistic and degrees of freedom of two count dicts of possibly
    different sizes drawn from one distribution (bins with no count in
    either dropped)."""
    keys = sorted(set(a) | set(b))
    x = np.array([a.get(k, 0) for k in keys], dtype=float)
    y = np.array([b.get(k, 0) for k in keys], dtype=float)
    ka, kb = np.sqrt(y.sum() / x.sum()), np.sqrt(x.sum() / y.sum())
    return float((((ka * x - kb * y) ** 2) / (x + y)).sum()), len(keys) - 1


# ------------------------------------------------------------ final states


@pytest.mark.parametrize("n", range(1, 13))
def test_final_states_match_the_cpu_engine(n):
    rng = np.random.default_rng(500 + n)
    m = random_gpu_mirror(rng, n, 70)
    r = kv.run(m.circuit, shots=0, backend="wgpu")
    assert (r.backend, r.precision) == ("statevector", "f32")
    sv = r.statevector()
    assert sv.dtype == np.complex64
    cpu = kv.run(m.circuit, shots=0, backend="statevector", precision="f64").statevector()
    np.testing.assert_allclose(cpu, m.state, rtol=0, atol=1e-10)
    np.testing.assert_allclose(sv, cpu, rtol=0, atol=1e-5)


# ------------------------------------------------------------ counts


def test_static_counts_follow_the_born_rule():
    rng = np.random.default_rng(8)
    m = random_gpu_mirror(rng, 4, 40)
    m.circuit.measure_all()
    shots = 20000
    counts = kv.run(m.circuit, shots=shots, seed=5, backend="wgpu").counts()
    stat, dof = chi_square(counts, np.abs(m.state) ** 2, shots)
    assert dof <= 15 and stat < 45, (stat, dof)


@pytest.mark.parametrize("circuit, key", [
    # static: qubit keys after measure_all, classical-bit keys after measures
    (build(3, ("x", 0), ("measure_all",)), "001"),
    (build(2, ("x", 1), ("measure", 1, 0), ("measure", 0, 3)), "0001"),
    # resident: measurements and resets only (a dropped cbit is not kept)
    (build(2, ("x", 0), ("measure", 0, 0), ("x", 0), ("measure", 0, 1)), "01"),
    (build(3, ("x", 1), ("reset", 1), ("measure", 1, 0), ("x", 2), ("measure", 2, 2)), "100"),
    # hybrid: noise of certain effect, control flow, a final measure_all
    (build(2, ("add_noise", NC.bit_flip(1.0), 0), ("measure", 0, 0), ("measure", 1, 1)), "01"),
    (build(2, ("x", 0), ("measure", 0, 0), ("x", 1), ("c_if_last", [0], 1), ("measure", 1, 1)), "11"),
    (build(2, ("add_while_loop", [0], 0, build(2, ("x", 1)), 3), ("measure", 1, 1)), "10"),
])
def test_count_keys_match_the_cpu_engine(circuit, key):
    assert kv.run(circuit, shots=7, seed=3, backend="wgpu").counts() == {key: 7}
    assert kv.run(circuit, shots=7, seed=3).counts() == {key: 7}
    assert kv.run(circuit, shots=0, backend="wgpu").counts() == {}


# A top-level measure_all in a circuit that is not static is counted on the
# GPU as a qubit key drawn from the state the shot ends in, while the CPU
# trajectory path counts the classical bits. The oracle: the CPU trajectory
# path on the circuit with one more measure_all at its end, whose last
# n_qubits classical bits are exactly such a draw.


def cpu_final_qubit_counts(n, steps, shots, seed):
    counts = {}
    for key, count in kv.run(build(n, *steps, ("measure_all",)), shots=shots, seed=seed).counts().items():
        counts[key[-n:]] = counts.get(key[-n:], 0) + count
    return counts


@pytest.mark.parametrize("n, steps, cbit_key", [
    # in the loop: a reset before, or gates after, the measure_all
    (3, [("x", 2), ("measure", 2, 4), ("reset", 2), ("x", 1), ("measure_all",)], "10010"),
    (2, [("reset", 0), ("measure_all",), ("x", 0)], "00"),
    (3, [("x", 0), ("measure_all",), ("cx", 0, 2), ("add_if_else", [0], 1, build(3, ("x", 1))),
         ("swap", 0, 1)], "001"),
    (2, [("x", 1), ("measure_all",), ("add_for_loop", 3, build(2, ("x", 0))), ("measure", 0, 3)], "1010"),
])
def test_a_top_level_measure_all_counts_the_final_qubits(n, steps, cbit_key):
    shots = 5
    want = cpu_final_qubit_counts(n, steps, shots, seed=1)
    assert len(want) == 1 and len(next(iter(want))) == n
    assert kv.run(build(n, *steps), shots=shots, seed=2, backend="wgpu").counts() == want
    # The CPU trajectory path keeps its classical-bit keys.
    assert kv.run(build(n, *steps), shots=shots, seed=2).counts() == {cbit_key: shots}


def random_classical_steps(rng, n, top_level_measure_all):
    """Basis-state preserving gates, measurements, resets and control flow
    conditioned on measured bits (every key is certain), with measure_all
    inside bodies and, if asked, at the top level before the end."""
    def gate():
        q, p = (int(v) for v in rng.permutation(n)[:2])
        return [("x", q), ("cx", q, p), ("swap", q, p)][int(rng.integers(3))]

    def body():
        b = build(n, *(gate() for _ in range(int(rng.integers(1, 3)))))
        if rng.random() < 0.5:
            b.measure_all()
        return b

    steps = []
    for _ in range(8):
        kind = int(rng.integers(6))
        q, c = int(rng.integers(n)), int(rng.integers(n + 2))
        if kind == 0:
            steps.append(("measure", q, c))
        elif kind == 1:
            steps.append(("reset", q))
        elif kind == 2:
            steps.append(("add_if_else", [c], int(rng.integers(2)), body(), body()))
        elif kind == 3:
            steps.append(("add_for_loop", int(rng.integers(1, 3)), body()))
        else:
            steps.append(gate())
    steps.insert(int(rng.integers(1, 4)), ("reset", int(rng.integers(n))))  # never static
    if top_level_measure_all:
        steps.insert(int(rng.integers(2, len(steps))), ("measure_all",))
    return steps


@pytest.mark.parametrize("seed", range(8))
def test_random_dynamic_circuits_keys_against_the_cpu_trajectory_path(seed):
    rng = np.random.default_rng(900 + seed)
    n = 3
    top = seed % 2 == 0
    steps = random_classical_steps(rng, n, top)
    gpu = kv.run(build(n, *steps), shots=3, seed=seed, backend="wgpu").counts()
    if top:
        assert gpu == cpu_final_qubit_counts(n, steps, 3, seed)
    else:  # measure_all only inside bodies: the recorded bits, as on the CPU
        assert gpu == kv.run(build(n, *steps), shots=3, seed=seed).counts()


def test_in_loop_measure_all_draws_from_the_final_distribution():
    # Superpositions before and after the measure_all: the keys follow the
    # distribution of the final state.
    steps = [("h", 0), ("cx", 0, 1), ("measure", 0, 0), ("reset", 0), ("ry", 1.1, 0), ("measure_all",),
             ("h", 2), ("cry", 0.8, 2, 1)]
    gpu = kv.run(build(3, *steps), shots=300, seed=4, backend="wgpu").counts()
    cpu = cpu_final_qubit_counts(3, steps, 40000, seed=5)
    assert sum(gpu.values()) == 300 and set(gpu) <= set(cpu)
    assert all(len(k) == 3 for k in gpu)
    stat, dof = two_sample_chi_square(gpu, cpu)
    assert stat < 45, (stat, dof, gpu, cpu)


def mid_circuit(n_extra_reset):
    c = build(3, ("h", 0), ("cx", 0, 1), ("measure", 0, 0), ("reset", 0), ("ry", 0.7, 0),
              ("cry", 1.2, 1, 2), ("measure", 1, 1), ("h", 2), ("measure", 2, 2))
    for _ in range(n_extra_reset):
        c.reset(1)
        c.rx(1.1, 1)
    c.measure(1, 3)
    return c


@pytest.mark.parametrize("circuit", [
    mid_circuit(0),   # resident path
    mid_circuit(1),
    build(2, ("h", 0), ("add_noise", NC.depolarizing(0.3), 0), ("cx", 0, 1),
          ("measure", 0, 0), ("add_noise", NC.amplitude_damping(0.4), 1), ("h", 1),
          ("measure", 1, 1)),                                                  # hybrid, in-loop
    build(3, ("h", 0), ("cx", 0, 1), ("add_noise", NC.bit_flip(0.25), 2), ("ry", 1.0, 2),
          ("measure_all",)),                                                   # hybrid, terminal
])
def test_shot_paths_agree_with_the_cpu_engine(circuit):
    # Few GPU shots: every measurement costs a few dispatches, slow on a
    # software device.
    gpu = kv.run(circuit, shots=400, seed=21, backend="wgpu").counts()
    cpu = kv.run(circuit, shots=60000, seed=22).counts()
    assert sum(gpu.values()) == 400
    assert set(gpu) <= set(cpu)
    stat, dof = two_sample_chi_square(gpu, cpu)
    # Far beyond the 0.9999 quantile for the dof here (<= 15): below 45.
    assert stat < 45, (stat, dof, gpu, cpu)


def test_seeded_runs_repeat():
    c = mid_circuit(1)
    a = kv.run(c, shots=20, seed=9, backend="wgpu")
    b = kv.run(c, shots=20, seed=9, backend="wgpu")
    assert a.counts() == b.counts()
    np.testing.assert_array_equal(a.statevector(), b.statevector())


# ------------------------------------------------------------ refusals


def test_refusals_are_value_errors_with_their_texts(capfd):
    c = build(3, ("h", 0), ("ccx", 0, 1, 2))
    with pytest.raises(ValueError) as e:
        kv.run(c, backend="wgpu")
    assert str(e.value) == ("지원되지 않음: wgpu statevector: 3-qubit gate Toffoli 는 v0.5.x patch — "
                            "qc.transpile() 으로 분해 후 backend='wgpu' 사용 또는 backend='cpu' 사용")
    c.apply_unitary(np.eye(2, dtype=complex), [0])
    with pytest.raises(ValueError, match="^지원되지 않음: wgpu statevector 는 arbitrary unitary"):
        kv.run(c, backend="wgpu")
    # With a reset the unitary runs on the CPU inside the shot.
    r = kv.run(build(1, ("reset", 0), ("x", 0)), backend="wgpu", shots=1)
    np.testing.assert_allclose(r.statevector(), [0, 1])
    # Oversized states are refused before anything is allocated, with the
    # memory notice first.
    capfd.readouterr()
    for n in (33, 63, 100):
        with pytest.raises(ValueError) as e:
            kv.run(build(n, ("h", n - 1)), backend="wgpu", shots=1)
        assert str(e.value) == TIER1.format(n)
    err = capfd.readouterr().err
    assert ("[tavro-sim] info: wgpu statevector N=33 → statevector 64.00 GiB.  GPU/unified memory "
            "충분한지 확인 권장 (intermediate buffer 추가 1~2 GiB 필요).\n") in err


BINDING_LIMIT = re.compile(
    r"^지원되지 않음: wgpu statevector: N=(\d+) 는 K=(\d+) buffer split 필요하지만 GPU 의 "
    r"max_storage_buffer_binding_size=(\d+) \(buffer 당 2\^(\d+) amplitude, K≤32 필요\)\.  "
    r"더 작은 N 사용 또는 backend='cpu'\.$")


@pytest.mark.parametrize("dynamic", [False, True])
def test_sizes_up_to_32_beyond_the_binding_limit_name_it(dynamic):
    # The software device binds 128 MiB (2^24 amplitudes): 32 buffers hold
    # 29 qubits. 30 to 32 qubits are within the Tier-1 limit; the device's
    # binding stops them, and the refusal says so, consistently.
    for n in (30, 31, 32):
        c = build(n, ("h", n - 1), *([("reset", 0)] if dynamic else []))
        with pytest.raises(ValueError) as e:
            kv.run(c, shots=1, backend="wgpu")
        m = BINDING_LIMIT.match(str(e.value))
        assert m, str(e.value)
        got_n, k, binding, chunk = (int(v) for v in m.groups())
        assert got_n == n and k == 2 ** (n - chunk) and k > 32
        assert 8 * 2 ** chunk <= binding < 16 * 2 ** chunk
    with pytest.raises(ValueError) as e:
        kv.run(build(33, ("h", 32)), shots=1, backend="wgpu")
    assert str(e.value) == TIER1.format(33)


def test_unitary_in_a_dynamic_circuit_runs_on_the_cpu():
    c = kv.Circuit(2)
    c.reset(1)
    c.apply_unitary(np.array([[0, 1], [1, 0]], dtype=complex), [1])
    c.h(0)
    sv = kv.run(c, shots=2, backend="wgpu").statevector()
    np.testing.assert_allclose(sv, [0, 0, 2 ** -0.5, 2 ** -0.5], atol=1e-6)


def test_no_adapter_without_a_vulkan_driver_and_the_next_call_retries():
    lines = run_python("""
        import os
        import kivo_python as kv
        c = kv.Circuit(1)
        c.h(0)
        for _ in range(2):
            try:
                kv.run(c, shots=0, backend="wgpu")
                print("ran")
            except ValueError as e:
                print(e)
        del os.environ["VK_ICD_FILENAMES"], os.environ["VK_DRIVER_FILES"]
        print(abs(kv.run(c, shots=0, backend="wgpu").statevector()[1]) ** 2)
    """, no_gpu=True)
    assert lines[:2] == [NO_ADAPTER, NO_ADAPTER]
    assert abs(float(lines[2]) - 0.5) < 1e-6


def test_threads_share_the_backend():
    """Seeded runs from several threads at once give what the same run gives
    alone (the backend takes no lock of its own)."""
    import threading
    rng = np.random.default_rng(77)
    mirrors = [random_gpu_mirror(rng, 6, 40) for _ in range(4)]
    for m in mirrors:
        m.circuit.reset(0)  # a shot path too: reset, then a measurement
        m.circuit.measure(1, 0)
    results = [None] * len(mirrors)

    def work(i):
        results[i] = [kv.run(mirrors[i].circuit, shots=3, seed=i, backend="wgpu").counts()
                      for _ in range(3)]

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(mirrors))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for i, m in enumerate(mirrors):
        want = kv.run(m.circuit, shots=3, seed=i, backend="wgpu").counts()
        assert results[i] == [want] * 3


def test_the_library_is_opened_on_first_gpu_use_only():
    lines = run_python("""
        import kivo_python as kv
        def loaded():
            with open("/proc/self/maps") as f:
                return "libwgpu_native" in f.read()
        c = kv.Circuit(1)
        c.h(0)
        kv.run(c, shots=0)
        print(loaded())
        kv.run(c, shots=0, backend="wgpu")
        print(loaded())
    """)
    assert lines == ["False", "True"]
