"""Tensor-network functions: state vectors, amplitudes, batches and
expectations against the NumPy model and the dense engine over every gate,
wide contractions against np.einsum, path costs against cotengra for the
same path, optimiser names, seeding, refusals and messages."""

import math
import os

import numpy as np
import pytest

import kivo_python as kv
from statevector_model import Mirror, pauli_matrix, random_mirror, random_unitary

OPTIMIZERS = ["greedy", "sparse-greedy", "sparse-greedy-refined", "sparse-flops-greedy",
              "random-greedy", "sa", "partition", "hyper"]
ALIASES = ["fast-greedy", "fast_greedy", "sparse_greedy_refined", "fast-greedy-refined",
           "fast_flops_greedy", "random_greedy", "simulated-annealing", "simulated_annealing",
           "hgp", "auto"]
OPTIONS = {"trials": 3, "iters": 5, "restarts": 1}


def mirror(seed, n=5, ops=70, phase=0.0):
    rng = np.random.default_rng(seed)
    m = random_mirror(rng, n, ops)
    m.add_phase(phase)
    return m


def bits_of(index, n):
    return [(index >> q) & 1 for q in range(n)]


# ------------------------------------------------------------ results


@pytest.mark.parametrize("seed, n", [(1, 3), (2, 5), (3, 6)])
def test_state_vectors_and_amplitudes_match_the_numpy_model(seed, n):
    m = mirror(seed, n, 90, phase=0.7 * seed)
    r = kv.tensornet_run(m.circuit, seed=seed, **OPTIONS)
    assert r.backend == "statevector" and r.precision == "f64"
    assert r.counts() == {}
    np.testing.assert_allclose(r.statevector(), m.state, rtol=0, atol=1e-11)
    dense = kv.run(m.circuit, shots=0).statevector()
    np.testing.assert_allclose(r.statevector(), dense, rtol=0, atol=1e-11)
    picks = list(range(0, 2**n, 3))
    batch = kv.tensornet_amplitude_batch(m.circuit, [bits_of(i, n) for i in picks], **OPTIONS)
    assert len(batch) == len(picks)
    for i, (re, im) in zip(picks, batch):
        assert abs(complex(re, im) - m.state[i]) < 1e-11
    for i in picks[:4]:
        re, im = kv.tensornet_amplitude(m.circuit, bits_of(i, n), seed=4, **OPTIONS)
        assert type(re) is float and abs(complex(re, im) - m.state[i]) < 1e-11


def einsum_apply(psi, m, qubits):
    """psi (axis j: qubit n-1-j) after the matrix m on `qubits` (first
    qubit the least significant bit of m's index), by np.einsum."""
    n, k = psi.ndim, len(qubits)
    letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
    axes = [letters[n - 1 - q] for q in reversed(qubits)]  # m's bits, most significant first
    fresh = letters[n:n + k]
    out = "".join(fresh[axes.index(ch)] if ch in axes else ch for ch in letters[:n])
    return np.einsum(f"{''.join(fresh)}{''.join(axes)},{letters[:n]}->{out}",
                     m.reshape([2] * (2 * k)), psi)


def test_wide_contractions_agree_with_einsum():
    """14 qubits: intermediates large enough for the blocked products and
    permutations, checked gate by gate with np.einsum."""
    rng = np.random.default_rng(21)
    n = 14
    c = kv.Circuit(n)
    psi = np.zeros([2] * n, dtype=complex)
    psi[(0,) * n] = 1
    for layer in range(6):
        for a in range(layer % 2, n - 1, 2):
            qs = [a + 1, a] if rng.random() < 0.5 else [a, a + 1]
            m = random_unitary(rng, 4)
            c.apply_unitary(m, qs)
            psi = einsum_apply(psi, m, qs)
        q = int(rng.integers(n))
        c.ry(0.3 * layer + 0.1, q)
        psi = einsum_apply(psi, np.array([[np.cos(0.15 * layer + 0.05), -np.sin(0.15 * layer + 0.05)],
                                          [np.sin(0.15 * layer + 0.05), np.cos(0.15 * layer + 0.05)]]), [q])
    want = psi.reshape(-1)
    got = kv.tensornet_run(c, optimizer="greedy").statevector()
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-12)
    picks = [0, 1, 2**n - 1, 12345]
    batch = kv.tensornet_amplitude_batch(c, [bits_of(i, n) for i in picks], optimizer="sparse-greedy")
    for i, (re, im) in zip(picks, batch):
        assert abs(complex(re, im) - want[i]) < 1e-12


def test_every_optimizer_name_gives_the_same_amplitude():
    m = mirror(7, 4, 40)
    want = m.state[5]
    for name in OPTIMIZERS + ALIASES:
        re, im = kv.tensornet_amplitude(m.circuit, [1, 0, 1, 0], optimizer=name, seed=1, **OPTIONS)
        assert abs(complex(re, im) - want) < 1e-11, name
        log10_flops, log2_width = kv.tensornet_contraction_cost(m.circuit, optimizer=name, **OPTIONS)
        assert log10_flops > 0 and 0 <= log2_width <= 8


def test_expectation_matches_the_numpy_model():
    n = 4
    m = mirror(11, n, 60)
    terms = [("ZIXY", 0.5, 0.25), ("iizz", -1.0, 0.0), ("XXYY", 0.0, 2.0), ("IIII", 1.5, 0.0)]
    want = 0
    for text, re, im in terms:
        codes = ["IXYZ".index(ch.upper()) for ch in reversed(text)]  # element q: qubit q
        want += complex(re, im) * np.vdot(m.state, pauli_matrix(codes) @ m.state)
    got = kv.tensornet_expectation(m.circuit, terms, **OPTIONS)
    assert abs(complex(*got) - want) < 1e-10
    assert kv.tensornet_expectation(m.circuit, []) == (0.0, 0.0)


def test_sampling_is_seeded_and_follows_the_state():
    c = kv.Circuit(3)
    c.h(0)
    c.cx(0, 2)
    a = kv.tensornet_run(c, shots=4000, seed=5)
    assert a.counts() == kv.tensornet_run(c, shots=4000, seed=5).counts()
    assert set(a.counts()) == {"000", "101"}
    assert abs(a.counts()["101"] - 2000) < 200
    c.x(1)
    assert set(kv.tensornet_run(c, shots=50).counts()) == {"010", "111"}
    last = kv.Circuit(2)
    last.x(0)
    last.x(1)
    assert kv.tensornet_run(last, shots=7, seed=1).counts() == {"11": 7}


def test_seeded_optimizers_repeat():
    m = mirror(13, 6, 120)
    for name in ["random-greedy", "sa", "partition", "hyper"]:
        a = kv.tensornet_contraction_cost(m.circuit, optimizer=name, seed=9, **OPTIONS)
        assert a == kv.tensornet_contraction_cost(m.circuit, optimizer=name, seed=9, **OPTIONS)


# ------------------------------------------------------------ path costs


def network_lists(n, ops):
    """Index lists of the closed amplitude network (input vectors, one tensor
    per operation with its output labels first, projection vectors)."""
    wires = list(range(n))
    nxt = n
    lists = [[q] for q in range(n)]
    for qs in ops:
        outs = list(range(nxt, nxt + len(qs)))
        nxt += len(qs)
        lists.append(outs + [wires[q] for q in qs])
        for q, o in zip(qs, outs):
            wires[q] = o
    lists += [[wires[q]] for q in range(n)]
    return lists


def plain_sparse_greedy(lists, flops_first):
    """The sparse greedy choice: the smallest (size, flops key, a, b) over
    live pairs sharing a label (flops first: (flops key, size, ...)), else
    the two smallest live tensors. Every label has dimension 2."""
    slots = [list(x) for x in lists]
    live = set(range(len(slots)))
    path = []

    def step(a, b):
        union = a + [x for x in b if x not in a]
        flops = 1.0
        for _ in union:
            flops *= 2.0
        result = [x for x in a if x not in b] + [x for x in b if x not in a]
        return result, flops, 2 ** len(result)

    while len(live) >= 2:
        holders = {}
        for i in live:
            for x in slots[i]:
                holders.setdefault(x, []).append(i)
        pairs = {tuple(sorted(h)) for h in holders.values() if len(h) == 2}
        best = None
        for a, b in pairs:
            _, flops, size = step(slots[a], slots[b])
            fk = int(max(math.log2(flops), 0.0) * 1e6)
            key = (fk, size, a, b) if flops_first else (size, fk, a, b)
            best = key if best is None or key < best else best
        if best is None:
            a, b = [i for _, i in sorted((2 ** len(slots[i]), i) for i in live)[:2]]
        else:
            a, b = best[2], best[3]
        result, _, _ = step(slots[a], slots[b])
        slots.append(result)
        live -= {a, b}
        live.add(len(slots) - 1)
        path.append((a, b))
    return path


@pytest.mark.parametrize("flops_first", [False, True])
def test_costs_agree_with_cotengra_for_the_same_path(flops_first):
    """Above 400 tensors the sparse greedy path is used as it is, so it can be
    rebuilt here and handed to cotengra."""
    import cotengra as ctg  # an oracle that scripts/setup.sh installs
    rng = np.random.default_rng(3)
    n = 10
    c = kv.Circuit(n)
    ops = []
    for _ in range(400):
        if rng.random() < 0.4:
            a, b = (int(q) for q in rng.choice(n - 1, 2, replace=False))  # qubit 9 stays alone
            c.cx(a, b)
            ops.append([a, b])
        else:
            q = int(rng.integers(n))
            c.ry(float(rng.uniform(0, 3)), q)
            ops.append([q])
    lists = network_lists(n, ops)
    assert len(lists) > 400
    path = plain_sparse_greedy(lists, flops_first)
    inputs = [tuple(str(x) for x in l) for l in lists]
    sizes = {str(x): 2 for l in lists for x in l}
    tree = ctg.ContractionTree.from_path(inputs, (), sizes, ssa_path=path)
    name = "sparse-flops-greedy" if flops_first else "sparse-greedy"
    log10_flops, log2_width = kv.tensornet_contraction_cost(c, optimizer=name)
    assert log10_flops == pytest.approx(math.log10(tree.contraction_cost()), abs=1e-12)
    assert log2_width == pytest.approx(tree.contraction_width(), abs=1e-12)


# ------------------------------------------------------------ refusals


def test_optimizer_names_are_checked_first():
    c = kv.Circuit(1)
    c.add_noise(kv.NoiseChannel.bit_flip(0.1), 0)  # refused later than the name
    for bad in ["Greedy", "fast-greedy_refined", "optimal", ""]:
        with pytest.raises(ValueError) as info:
            kv.tensornet_amplitude(c, [0], optimizer=bad)
        assert str(info.value) == (
            "optimizer 는 'greedy' / 'sparse-greedy' / 'sparse-greedy-refined' / "
            "'sparse-flops-greedy' / 'random-greedy' / 'sa' / 'partition' / 'hyper' 여야 "
            f"합니다 (입력: \"{bad}\")")
    with pytest.raises(ValueError, match=r'\(입력: "a\\"b"\)$'):
        kv.tensornet_contraction_cost(c, optimizer='a"b')


def test_driver_messages():
    c = kv.Circuit(2)
    c.h(0)
    with pytest.raises(ValueError, match=r"^tensornet amplitude: bitstring 길이 3 != n_qubits 2$"):
        kv.tensornet_amplitude(c, [0, 0, 0])
    with pytest.raises(ValueError, match=r"^tensornet amplitude batch: bitstring 길이 1 != n_qubits 2$"):
        kv.tensornet_amplitude_batch(c, [[0, 0], [1]])
    with pytest.raises(ValueError, match=r"^Pauli string 길이 1 != n_qubits 2$"):
        kv.tensornet_expectation(c, [("Z", 1.0, 0.0)])
    with pytest.raises(ValueError, match=r"^알 수 없는 Pauli 문자 'Q'$"):
        kv.tensornet_expectation(c, [("ZQ", 1.0, 0.0)])
    measured = kv.Circuit(2)
    measured.measure(0, 0)
    measured.h(1)
    with pytest.raises(ValueError, match=r"^tensornet: mid-circuit 측정 미지원"):
        kv.tensornet_run(measured)
    reset = kv.Circuit(2)
    reset.reset(0)
    with pytest.raises(ValueError, match=r"^tensornet: 동적 instruction"):
        kv.tensornet_contraction_cost(reset)
    assert kv.tensornet_amplitude_batch(reset, []) == []


def test_gpu_forms_check_like_the_cpu_forms():
    c = kv.Circuit(1)
    np.testing.assert_allclose(kv.tensornet_run(c, gpu=True).statevector(), [1, 0])
    with pytest.raises(ValueError, match=r"^tensornet amplitude: bitstring 길이 3 != n_qubits 1$"):
        kv.tensornet_amplitude(c, [0, 0, 0], gpu=True)
    assert kv.tensornet_amplitude(c, [0], max_width=27.0) == (1.0, 0.0)
    assert kv.tensornet_amplitude(c, [0], max_width=-1.0) == (1.0, 0.0)
    assert kv.tensornet_amplitude(c, [0], max_width=float("nan")) == (1.0, 0.0)


def test_states_beyond_memory_are_refused():
    c = kv.Circuit(48)
    for q in range(48):
        c.h(q)
    with pytest.raises(ValueError, match=r"^tensornet: 축약에 약 \d+ bytes 가 필요하지만"):
        kv.tensornet_run(c, optimizer="greedy")
    # An amplitude of the same circuit needs no large tensor.
    re, _ = kv.tensornet_amplitude(c, [0] * 48, optimizer="greedy")
    assert re == pytest.approx(2.0 ** -24)
    with pytest.raises(ValueError, match=r"^tensornet: n_qubits 64 는 statevector"):
        kv.tensornet_run(kv.Circuit(64))


WIDE_ADVICE = "tensornet_amplitude / tensornet_amplitude_batch"


def physical_bytes():
    return os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")


@pytest.mark.parametrize("gpu", [False, True])
def test_a_state_beyond_memory_points_to_the_amplitude_functions(gpu):
    # The narrowest state that does not fit: 2^n amplitudes and the final
    # tensor they are read from, 16 bytes each. No optimizer shrinks it.
    narrowest = next(n for n in range(1, 64) if 2 ** n * 2 * 16 > physical_bytes())
    for n in sorted({narrowest, 40, 63}):
        c = kv.Circuit(n)
        c.h(0)
        with pytest.raises(ValueError) as info:
            kv.tensornet_run(c, shots=3, seed=1, gpu=gpu)
        text = str(info.value)
        assert WIDE_ADVICE in text and "optimizer" not in text, text
        assert f"2^{n} 원소" in text and f"물리 메모리는 {physical_bytes()} bytes" in text
        need = int(text.split("축약에 약 ")[1].split(" bytes")[0])
        assert need > physical_bytes()
        # What the refusal points to answers: <0..0|H_0|0..0> = 1/sqrt(2).
        re, im = kv.tensornet_amplitude(c, [0] * n, optimizer="greedy")
        assert (re, im) == pytest.approx((2 ** -0.5, 0.0))
    assert WIDE_ADVICE in kv.tensornet_run.__doc__


@pytest.mark.parametrize("gpu", [False, True])
def test_a_state_that_fits_still_runs(gpu):
    m = mirror(21, n=12, ops=60)
    r = kv.tensornet_run(m.circuit, shots=0, gpu=gpu)
    np.testing.assert_allclose(r.statevector(), m.state, atol=1e-5 if gpu else 1e-10)


def test_run_counts_key_every_qubit_whatever_is_measured():
    c = kv.Circuit(3)
    c.x(0)
    c.h(2)
    c.measure(0, 1)  # qubit 0 into classical bit 1: run keys by the two bits
    tn = kv.tensornet_run(c, shots=200, seed=5).counts()
    assert set(tn) == {"001", "101"}
    assert kv.run(c, shots=200, seed=5).counts() == {"10": 200}
    doc = kv.tensornet_run.__doc__
    assert "모든 큐비트" in doc and "classical bit" in doc


@pytest.mark.parametrize("call, exc", [
    (lambda c: kv.tensornet_amplitude(c, "01"), TypeError),
    (lambda c: kv.tensornet_amplitude(c, [0, 256]), OverflowError),
    (lambda c: kv.tensornet_amplitude(c, [0, -1]), OverflowError),
    (lambda c: kv.tensornet_amplitude_batch(c, ["01"]), TypeError),
    (lambda c: kv.tensornet_expectation(c, [("ZZ", 1.0)]), ValueError),
    (lambda c: kv.tensornet_expectation(c, [["ZZ", 1.0, 0.0]]), TypeError),
    (lambda c: kv.tensornet_run(c, shots=-1), OverflowError),
    (lambda c: kv.tensornet_run(c, gpu=1), TypeError),
    (lambda c: kv.tensornet_run(c, seed=2**64), OverflowError),
    (lambda c: kv.tensornet_contraction_cost(c, optimizer=1), TypeError),
    (lambda c: kv.tensornet_contraction_cost(None), TypeError),
])
def test_argument_conversion(call, exc):
    with pytest.raises(exc):
        call(kv.Circuit(2))


def test_docstrings_and_signatures():
    sigs = {
        "tensornet_amplitude": '(circuit, bitstring, optimizer="random-greedy", trials=32, iters=200, '
                               'restarts=4, seed=None, gpu=False, max_width=0.0, max_slices=30)',
        "tensornet_run": '(circuit, shots=0, seed=None, optimizer="random-greedy", trials=32, '
                         'iters=200, restarts=4, gpu=False)',
        "tensornet_expectation": '(circuit, terms, optimizer="random-greedy", trials=32, iters=200, '
                                 'restarts=4, seed=None)',
        "tensornet_contraction_cost": '(circuit, optimizer="random-greedy", trials=32, iters=200, '
                                      'restarts=4, seed=None)',
        "tensornet_amplitude_batch": '(circuit, bitstrings, optimizer="random-greedy", trials=32, '
                                     'iters=200, restarts=4, seed=None)',
    }
    for name, sig in sigs.items():
        fn = getattr(kv, name)
        assert fn.__text_signature__ == sig
        assert fn.__module__ == "kivo_python" and fn.__doc__
    assert kv.tensornet_amplitude(kv.Circuit(1), bitstring=[1], optimizer="auto", restarts=0) == (0.0, 0.0)
