"""backend="wgpu_mps": MPS site tensors on the GPU (Mesa's software Vulkan
device in CI). Final states against NumPy with bonds past the GPU
switch-over (8), the CPU trajectory hand-off, and every failure as a
ValueError (no GPU included)."""

import numpy as np
import pytest

import kivo_python as kv
from conftest import NO_ADAPTER, run_python
from statevector_model import GATES, Mirror

NC = kv.NoiseChannel


def entangling_mirror(rng, n, extra):
    """A brickwork of random two-qubit gates (bonds grow to 2^(n/2)), then
    gates of every kind on random, often distant and reversed, operands."""
    m = Mirror(n)
    two = [g for g, (arity, _, _) in GATES.items() if arity == 2]
    for layer in range(4):
        for q in range(n):
            m.gate("u", [float(v) for v in rng.uniform(-3, 3, 3)], [q])
        for q in range(layer % 2, n - 1, 2):
            name = str(rng.choice(two))
            m.gate(name, [float(v) for v in rng.uniform(-3, 3, GATES[name][1])], [q + 1, q])
    names = list(GATES)
    for _ in range(extra):
        name = str(rng.choice(names))
        arity, n_params, _ = GATES[name]
        qs = [int(q) for q in rng.permutation(n)[:arity]]
        m.gate(name, [float(v) for v in rng.uniform(-3, 3, n_params)], qs)
    m.add_phase(0.7)
    return m


@pytest.mark.parametrize("n", [8, 10])
def test_final_states_match_numpy_with_bonds_past_eight(n):
    rng = np.random.default_rng(900 + n)
    m = entangling_mirror(rng, n, 25)
    r = kv.run(m.circuit, shots=0, backend="wgpu_mps", max_bond_dim=64)
    assert (r.backend, r.precision) == ("mps", "f32")
    assert r.mps_observed_max_bond_dim >= 8
    assert r.mps_truncation_error_sum == 0.0
    np.testing.assert_allclose(r.statevector(), m.state, atol=2e-4)
    assert r.mps_final_norm_sq == pytest.approx(1.0, abs=1e-4)
    # The result keeps the final MPS, so expectations need no dense vector.
    want = np.vdot(m.state, m.state).real
    assert r.expectation([([0] * n, 1.0, 0.0)]) == pytest.approx(want, abs=1e-4)


def test_counts_and_truncation():
    c = kv.Circuit(10)
    c.h(0)
    for q in range(9):
        c.cx(q, q + 1)
    c.measure_all()
    counts = kv.run(c, shots=200, seed=3, backend="wgpu_mps").counts()
    assert set(counts) <= {"0" * 10, "1" * 10} and sum(counts.values()) == 200
    # A cap below 8 keeps every update on the CPU copy; with a cap of 2 on a
    # random circuit some weight is discarded and counted.
    rng = np.random.default_rng(4)
    m = entangling_mirror(rng, 8, 10)
    r = kv.run(m.circuit, shots=0, backend="wgpu_mps", max_bond_dim=2)
    assert r.mps_observed_max_bond_dim <= 2
    assert r.mps_truncation_error_sum > 1e-3
    # A cap far beyond the state sizes nothing by it.
    r = kv.run(m.circuit, shots=0, backend="wgpu_mps", max_bond_dim=2 ** 62)
    np.testing.assert_allclose(r.statevector(), m.state, atol=2e-4)


def test_noisy_and_dynamic_circuits_are_the_cpu_f32_trajectories():
    c = kv.Circuit(3)
    c.h(0)
    c.cx(0, 2)
    c.add_noise(NC.depolarizing(0.2), 1)
    c.measure(2, 0)
    c.reset(2)
    c.measure_all()
    gpu = kv.run(c, shots=50, seed=11, backend="wgpu_mps")
    cpu = kv.run(c, shots=50, seed=11, backend="mps", precision="f32")
    assert gpu.counts() == cpu.counts()


def test_unitary_is_refused_with_the_mps_text():
    c = kv.Circuit(2)
    c.apply_unitary(np.eye(4, dtype=complex), [0, 1])
    with pytest.raises(ValueError, match=r"^arbitrary unitary \(qc.unitary\) 는 현재 method='statevector'"):
        kv.run(c, backend="wgpu_mps")


def test_no_gpu_is_a_value_error_and_noisy_circuits_still_run():
    lines = run_python("""
        import kivo_python as kv
        c = kv.Circuit(2)
        c.h(0)
        c.cx(0, 1)
        try:
            kv.run(c, shots=0, backend="wgpu_mps")
            print("ran")
        except ValueError as e:
            print(e)
        c.add_noise(kv.NoiseChannel.bit_flip(0.5), 1)
        c.measure_all()
        print(sum(kv.run(c, shots=5, seed=1, backend="wgpu_mps").counts().values()))
    """, no_gpu=True)
    assert lines == [NO_ADAPTER, "5"]
