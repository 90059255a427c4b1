"""backend="wgpu_density_matrix": the GPU density-matrix engine (Mesa's
software Vulkan device in CI). Final matrices against the CPU density engine
on random gate-and-noise circuits, counts and keys, the CPU hand-off of
two-qubit noise, refusals in their order, and no GPU as a ValueError."""

import numpy as np
import pytest

import kivo_python as kv
from conftest import NO_ADAPTER, kraus_arg, run_python
from statevector_model import GATES
from test_density import DensityMirror, builtin_channels, random_kraus

NC, NC2 = kv.NoiseChannel, kv.NoiseChannel2
DYNAMIC = ("지원되지 않음: wgpu density: dynamic 회로 (reset / classical control / loops) 는 v0.5.x patch "
           "— backend='cpu' + method='density_matrix' 사용")
UNITARY = ("지원되지 않음: arbitrary unitary (qc.unitary) 는 현재 method='statevector' (CPU) 에서만 "
           "지원됩니다 — density_matrix / mps / wgpu / cuda 백엔드는 미지원")
THREE = "지원되지 않음: wgpu density: 3-qubit gate {} 는 v0.5.x — backend='cpu' 사용"


class CircuitOnly(DensityMirror):
    """The circuit of a DensityMirror without its NumPy matrix (which costs
    seconds from 6 qubits on)."""

    def channel(self, ops, qubits):
        pass


def random_gpu_noisy(rng, n, n_ops, model=True):
    """Every one- and two-qubit gate kind, every built-in channel and
    random custom channels of 1 to 4 operators, shuffled."""
    m = DensityMirror(n) if model else CircuitOnly(n)
    names = [g for g, (arity, _, _) in GATES.items() if arity <= min(n, 2)]
    kinds = names + ["noise"] * 6 + ["custom"] * 2
    for kind in (list(rng.permutation(kinds)) * n_ops)[:n_ops]:
        if kind == "noise":
            channel, ops = builtin_channels(rng)[int(rng.integers(6))]
            m.noise(channel, ops, int(rng.integers(n)))
        elif kind == "custom":
            ops = random_kraus(rng, 2, int(rng.integers(1, 5)))
            m.noise(NC.custom(kraus_arg(*ops)), ops, int(rng.integers(n)))
        else:
            arity, n_params, _ = GATES[kind]
            qs = [int(q) for q in rng.permutation(n)[:arity]]
            m.gate(kind, [float(v) for v in rng.uniform(-2 * np.pi, 2 * np.pi, n_params)], qs)
    return m


@pytest.mark.parametrize("n", [1, 2, 3, 4, 6])
def test_final_matrices_match_the_cpu_density_engine(n):
    rng = np.random.default_rng(700 + n)
    m = random_gpu_noisy(rng, n, 60, model=n <= 4)
    gpu = kv.run(m.circuit, shots=0, backend="wgpu_density_matrix")
    cpu = kv.run(m.circuit, shots=0, backend="density_matrix")
    assert (gpu.backend, gpu.precision) == ("density_matrix", "f32")
    rho = gpu.density_matrix()
    assert rho.dtype == np.complex64 and rho.shape == (2 ** n, 2 ** n)
    np.testing.assert_allclose(rho, cpu.density_matrix(), atol=1e-4)
    if n <= 4:
        np.testing.assert_allclose(rho, m.rho, atol=1e-4)
    assert gpu.counts() == {}


def test_counts_keys_and_exact_noise():
    c = kv.Circuit(1)
    c.x(0)
    c.add_noise(NC.bit_flip(0.25), 0)
    rho = kv.run(c, shots=0, backend="wgpu_density").density_matrix()
    np.testing.assert_allclose(np.diag(rho).real, [0.25, 0.75], atol=1e-6)
    # MeasureAll: qubit keys; trailing Measures: classical-bit keys.
    c = kv.Circuit(3)
    c.h(0)
    c.cx(0, 2)
    c.add_noise(NC.depolarizing(0.1), 1)
    c.measure_all()
    counts = kv.run(c, shots=300, seed=5, backend="wgpu_density").counts()
    assert sum(counts.values()) == 300 and all(len(k) == 3 for k in counts)
    assert set(counts) <= {"000", "010", "101", "111"}
    c = kv.Circuit(3)
    c.x(2)
    c.measure(2, 4)
    counts = kv.run(c, shots=10, seed=5, backend="wgpu_density_matrix").counts()
    assert counts == {"10000": 10}
    # Empty circuit: |0><0| and no counts (the GPU is still obtained).
    r = kv.run(kv.Circuit(2), shots=10, backend="wgpu_density")
    assert r.counts() == {} and r.density_matrix()[0, 0] == 1


def test_two_qubit_noise_runs_on_the_cpu_in_single_precision():
    c = kv.Circuit(2)
    c.h(0)
    c.add_noise_2q(NC2.custom(kraus_arg(np.eye(4))), 0, 1)
    c.reset(1)  # would be refused on the GPU path
    gpu = kv.run(c, shots=4, seed=2, backend="wgpu_density")
    cpu = kv.run(c, shots=4, seed=2, backend="density_matrix", precision="f32")
    assert (gpu.backend, gpu.precision) == ("density_matrix", "f32")
    np.testing.assert_array_equal(gpu.density_matrix(), cpu.density_matrix())


def test_refusals_in_their_order():
    def circuit(*steps):
        c = kv.Circuit(3)
        for method, *args in steps:
            getattr(c, method)(*args)
        return c

    u = ("apply_unitary", np.eye(2, dtype=complex), [0])
    cases = [
        (circuit(("ccx", 0, 1, 2), u, ("reset", 0)), DYNAMIC),
        (circuit(("measure", 0, 0), ("x", 1)), DYNAMIC),
        (circuit(("ccx", 0, 1, 2), u), THREE.format("Toffoli")),
        (circuit(u, ("cswap", 0, 1, 2)), UNITARY),
        (circuit(("cswap", 0, 1, 2)), THREE.format("Fredkin")),
    ]
    for c, text in cases:
        with pytest.raises(ValueError) as e:
            kv.run(c, backend="wgpu_density")
        assert str(e.value) == text
    # Five Kraus operators: the GPU kernels take at most four.
    ops = [np.eye(2) / np.sqrt(5)] * 5
    c = kv.Circuit(1)
    c.add_noise(NC.custom(kraus_arg(*ops)), 0)
    with pytest.raises(ValueError) as e:
        kv.run(c, backend="wgpu_density")
    assert str(e.value) == "지원되지 않음: Kraus1q: ops 개수 5 (1..=4 만 지원)"
    # A matrix beyond the device (4^13 · 8 bytes > lavapipe's 128 MiB
    # binding) is refused before the host matrix is allocated.
    with pytest.raises(ValueError, match="^지원되지 않음: storage binding \"density apply_circuit storage\""):
        kv.run(kv.Circuit(13), backend="wgpu_density")
    with pytest.raises(ValueError, match=r"^지원되지 않음: wgpu density: N=40 는 GPU density matrix 한계"):
        kv.run(kv.Circuit(40), backend="wgpu_density")


def test_no_gpu_is_a_value_error():
    lines = run_python("""
        import kivo_python as kv
        c = kv.Circuit(1)
        c.h(0)
        try:
            kv.run(c, shots=0, backend="wgpu_density")
            print("ran")
        except ValueError as e:
            print(e)
    """, no_gpu=True)
    assert lines == [NO_ADAPTER]
