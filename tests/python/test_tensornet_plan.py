"""Sliced tensor-network amplitudes, plans, planning profiles and workers:
sums over workers against the sliced, unsliced and NumPy amplitudes, worker
shares, profile keys and invariants, refusals of plans that do not belong to
the circuit, and one plan shipped to worker processes."""

import math
import multiprocessing
import pickle
from concurrent.futures import ProcessPoolExecutor

import numpy as np
import pytest

import kivo_python as kv
from statevector_model import random_mirror

OPTIONS = {"trials": 3, "iters": 5, "restarts": 1, "seed": 2}
PROFILE_KEYS = [
    "n_qubits", "gate_count", "tensor_count", "index_count", "initial_candidate_pairs",
    "path_len", "n_slices", "n_configs", "log2_width_per_worker", "log10_total_flops",
    "gateops_s", "network_s", "path_s", "slicing_s", "estimate_s", "total_s", "max_step_m",
    "max_step_k", "max_step_n", "max_step_output_elems", "max_step_workspace_elems",
    "max_step_log10_flops", "direct_matmul_fallback_steps", "largest_step_index"]
FLOAT_KEYS = {"log2_width_per_worker", "log10_total_flops", "gateops_s", "network_s", "path_s",
              "slicing_s", "estimate_s", "total_s", "max_step_log10_flops"}


def mirror(seed, n=8, ops=60):
    return random_mirror(np.random.default_rng(seed), n, ops)


def bits_of(index, n):
    return [(index >> q) & 1 for q in range(n)]


def close(pair, want, tol=1e-11):
    return abs(complex(*pair) - want) < tol


# ------------------------------------------------------------ amplitudes


@pytest.mark.parametrize("seed, optimizer", [(1, "hyper"), (2, "greedy"), (3, "partition")])
def test_workers_sum_to_the_sliced_unsliced_and_dense_amplitude(seed, optimizer):
    n = 8
    m = mirror(seed, n)
    index = int(np.argmax(np.abs(m.state)))  # a large amplitude, so the comparison is strict
    bits = bits_of(index, n)
    opts = dict(OPTIONS, optimizer=optimizer, max_width=6.0, max_slices=12)
    n_slices, n_configs, width, _ = kv.tensornet_plan(m.circuit, **opts)
    assert n_slices >= 2 and n_configs == 2 ** n_slices and width <= 6.0
    sliced = kv.tensornet_amplitude(m.circuit, bits, **opts)
    unsliced = kv.tensornet_amplitude(m.circuit, bits, **OPTIONS)
    assert close(sliced, m.state[index]) and close(unsliced, m.state[index])
    for workers in [1, 3, 7]:
        parts = [kv.tensornet_amplitude_worker(m.circuit, bits, workers, w, **opts)
                 for w in range(workers)]
        assert abs(sum(complex(*p) for p in parts) - m.state[index]) < 1e-11
    plan = kv.tensornet_plan_with_path(m.circuit, **opts)
    assert plan["n_slices"] == n_slices and len(plan["sliced_indices"]) == n_slices
    for workers in [1, 2, 5]:
        total = sum(complex(*kv.tensornet_amplitude_worker_with_plan(
            m.circuit, bits, plan["path"], plan["sliced_indices"], workers, w))
            for w in range(workers))
        assert abs(total - m.state[index]) < 1e-11
    # One plan serves every bitstring of the circuit.
    for i in [0, 5, 2 ** n - 1]:
        got = kv.tensornet_amplitude_worker_with_plan(
            m.circuit, bits_of(i, n), plan["path"], plan["sliced_indices"], 1, 0)
        assert close(got, m.state[i])


def test_global_phase_and_unsliced_plans():
    m = mirror(4, 5, 30)
    m.add_phase(0.9)
    want = m.state[3]
    assert close(kv.tensornet_amplitude(m.circuit, bits_of(3, 5), max_width=2.0, **OPTIONS), want)
    # Wide enough: nothing is sliced, and the cost is that of the plain path.
    plan = kv.tensornet_plan(m.circuit, optimizer="greedy", max_width=60.0)
    assert plan == (0, 1) + kv.tensornet_contraction_cost(m.circuit, optimizer="greedy")[::-1]
    assert close(kv.tensornet_amplitude_worker(m.circuit, bits_of(3, 5), 4, 0, max_width=60.0), want)
    assert kv.tensornet_amplitude_worker(m.circuit, bits_of(3, 5), 4, 1, max_width=60.0) == (0.0, 0.0)
    # max_slices 0 never slices, however narrow the width.
    assert kv.tensornet_plan(m.circuit, optimizer="greedy", max_width=1.0, max_slices=0)[:2] == (0, 1)


def test_worker_shares_never_wrap():
    m = mirror(5, 6, 40)
    bits = bits_of(9, 6)
    plan = kv.tensornet_plan_with_path(m.circuit, optimizer="greedy", max_width=2.0, max_slices=4)
    s = len(plan["sliced_indices"])
    assert s == 4
    most = 2 ** 64 - 1
    # With more workers than configurations each of the first 2^s workers
    # takes one configuration and the rest none.
    total = sum(complex(*kv.tensornet_amplitude_worker_with_plan(
        m.circuit, bits, plan["path"], plan["sliced_indices"], most, w)) for w in range(2 ** s))
    assert abs(total - m.state[9]) < 1e-11
    for w in [2 ** s, most - 1]:
        assert kv.tensornet_amplitude_worker_with_plan(
            m.circuit, bits, plan["path"], plan["sliced_indices"], most, w) == (0.0, 0.0)
    # n_workers 0 counts as one worker.
    assert close(kv.tensornet_amplitude_worker_with_plan(
        m.circuit, bits, plan["path"], plan["sliced_indices"], 0, 0), m.state[9])


def brickwork(n, depth, seed=3):
    rng = np.random.default_rng(seed)
    c = kv.Circuit(n)
    for layer in range(depth):
        for q in range(n):
            c.ry(float(rng.uniform(0, 3)), q)
        for q in range(layer % 2, n - 1, 2):
            c.cz(q, q + 1)
    return c


def test_at_the_slice_cap_a_plan_stays_wider_than_max_width():
    """max_slices caps the sliced labels: a plan that needs more keeps
    intermediates wider than 2^max_width (and its amplitude is still right);
    with room for enough labels the same circuit fits the bound."""
    n = 12
    c = brickwork(n, 6)
    state = kv.run(c, shots=0).statevector()
    index = int(np.argmax(np.abs(state)))
    opts = {"optimizer": "greedy", "max_width": 3.0}
    wide = []
    for cap in (2, 4):
        n_slices, n_configs, width, _ = kv.tensornet_plan(c, max_slices=cap, **opts)
        assert n_slices == cap and n_configs == 2 ** cap
        assert width > 3.0
        wide.append(width)
        amp = kv.tensornet_amplitude(c, bits_of(index, n), max_slices=cap, **opts)
        assert abs(complex(*amp) - state[index]) < 1e-11
    n_slices, _, width, _ = kv.tensornet_plan(c, max_slices=63, **opts)
    assert 4 < n_slices < 63 and width <= 3.0 < min(wide)
    for name in ("tensornet_amplitude", "tensornet_plan"):
        doc = getattr(kv, name).__doc__
        assert "max_slices" in doc and "63" in doc and "log2_width_per_worker" in doc, name


# ------------------------------------------------------------ profiles


def test_profile_keys_and_invariants():
    c = kv.Circuit(2)
    c.h(0)
    c.cx(0, 1)
    p = kv.tensornet_plan_profile(c, optimizer="greedy")
    assert list(p) == PROFILE_KEYS
    for k, v in p.items():
        assert type(v) is (float if k in FLOAT_KEYS else int), k
    # Inputs |0>, |0>, H, CX, two projections; labels 0, 1 (inputs), 2 (H),
    # 3, 4 (CX); pairs in0-H, in1-CX, H-CX, CX-proj0, CX-proj1.
    assert (p["n_qubits"], p["gate_count"], p["tensor_count"], p["index_count"],
            p["initial_candidate_pairs"], p["path_len"], p["n_slices"], p["n_configs"]) == \
        (2, 2, 6, 5, 5, 5, 0, 1)

    m = mirror(6, 9, 80)
    for opts in [dict(optimizer="hyper", max_width=4.0), dict(optimizer="sa", max_width=27.0)]:
        p = kv.tensornet_plan_profile(m.circuit, **OPTIONS, **opts)
        assert list(p) == PROFILE_KEYS
        assert p["gate_count"] == len(m.circuit.instructions())
        assert p["tensor_count"] == 2 * 9 + p["gate_count"]
        assert p["path_len"] == p["tensor_count"] - 1
        assert p["n_configs"] == 2 ** p["n_slices"]
        assert p["log2_width_per_worker"] <= opts["max_width"] + 1e-9
        mm, kk, nn = p["max_step_m"], p["max_step_k"], p["max_step_n"]
        assert p["max_step_output_elems"] == mm * nn
        assert p["max_step_workspace_elems"] == mm * kk + kk * nn + mm * nn
        assert p["max_step_log10_flops"] == pytest.approx(math.log10(mm * kk * nn))
        assert 0 <= p["largest_step_index"] < p["path_len"]
        assert p["direct_matmul_fallback_steps"] == 0
        phases = sum(p[k] for k in ["gateops_s", "network_s", "path_s", "slicing_s", "estimate_s"])
        assert min(p[k] for k in FLOAT_KEYS if k.endswith("_s")) >= 0 and phases <= p["total_s"]
        summary = kv.tensornet_plan(m.circuit, **OPTIONS, **opts)
        assert summary == (p["n_slices"], p["n_configs"], p["log2_width_per_worker"],
                           p["log10_total_flops"])
        full = kv.tensornet_plan_with_path(m.circuit, **OPTIONS, **opts)
        assert list(full) == ["path", "sliced_indices"] + PROFILE_KEYS
        assert len(full["path"]) == p["path_len"]
        assert all(type(s) is tuple and len(s) == 2 for s in full["path"])
        assert {k: full[k] for k in PROFILE_KEYS if not k.endswith("_s")} == \
            {k: p[k] for k in PROFILE_KEYS if not k.endswith("_s")}
        assert pickle.loads(pickle.dumps(full)) == full


def grid_circuit(rows, cols, depth):
    """sx on every qubit, then iswap on one of four coupler patterns, per cycle."""
    c = kv.Circuit(rows * cols)
    q = lambda r, k: r * cols + k  # noqa: E731
    patterns = [[(q(r, k), q(r, k + 1)) for r in range(rows) for k in range(s, cols - 1, 2)]
                for s in (0, 1)]
    patterns += [[(q(r, k), q(r + 1, k)) for r in range(s, rows - 1, 2) for k in range(cols)]
                 for s in (0, 1)]
    for d in range(depth):
        for k in range(rows * cols):
            c.sx(k)
        for a, b in patterns[d % 4]:
            c.iswap(a, b)
    return c


def test_profile_of_oversized_steps_saturates():
    """Planning only: a greedy path over a deep 8 x 8 grid has steps beyond
    2^64 elements, which the profile saturates; its flops stay in doubles."""
    p = kv.tensornet_plan_profile(grid_circuit(8, 8, 20), optimizer="greedy", max_width=200.0,
                                  max_slices=0)
    most = 2 ** 64 - 1
    assert p["n_slices"] == 0 and p["direct_matmul_fallback_steps"] > 0
    mm, kk, nn = p["max_step_m"], p["max_step_k"], p["max_step_n"]
    assert max(mm, kk, nn) <= most
    assert p["max_step_workspace_elems"] == min(most, mm * kk + kk * nn + mm * nn)
    assert p["max_step_output_elems"] == min(most, mm * nn)
    assert p["max_step_log10_flops"] == pytest.approx(math.log10(mm) + math.log10(kk) + math.log10(nn))
    # From a width of 16 on, every matrix product of a configuration fits too.
    p = kv.tensornet_plan_profile(grid_circuit(5, 5, 12), optimizer="greedy", max_width=22.0)
    assert p["n_slices"] > 0 and p["log2_width_per_worker"] <= 22.0
    assert p["max_step_workspace_elems"] <= 2 ** 22


# ------------------------------------------------------------ refusals


def test_plans_that_do_not_belong_to_the_circuit_are_refused():
    m = mirror(7, 4, 20)
    bits = [0] * 4
    plan = kv.tensornet_plan_with_path(m.circuit, optimizer="greedy", max_width=2.0)
    path, sliced = plan["path"], plan["sliced_indices"]
    n = plan["tensor_count"]
    assert sliced
    cases = [
        (path[:-1], sliced, f"path 길이 {n - 2} != 텐서 수 {n} - 1 — 이 회로의 완전한 축약 경로가 아닙니다"),
        ([(0, 0)] + path[1:], sliced, "path 단계 0 의 텐서 id 0 는 이미 축약되었습니다"),
        ([(0, 2 * n)] + path[1:], sliced,
         f"path 단계 0 의 텐서 id {2 * n} 는 아직 없습니다 (그 시점의 id 는 0 .. {n - 1})"),
        (path, sliced + [10 ** 6], "sliced index 1000000 는 이 회로의 텐서 네트워크에 없는 index 입니다"),
        (path, sliced + sliced[:1], f"sliced index {sliced[0]} 중복 — 각 slice 축은 고유해야 함"),
        (path, list(range(64)),
         "tensornet slicing: slice 개수 64 > 상한 63 — 2^|S| configuration 이 u64 를 넘어 열거 불가"),
    ]
    for p, s, message in cases:
        with pytest.raises(ValueError) as info:
            kv.tensornet_amplitude_worker_with_plan(m.circuit, bits, p, s, 1, 0)
        assert str(info.value) == message
    # The plan of another circuit of as many tensors is either refused or,
    # when its labels exist here too, contracts this circuit correctly.
    other = kv.tensornet_plan_with_path(mirror(8, 4, 20).circuit, optimizer="greedy", max_width=2.0)
    assert other["tensor_count"] == n
    try:
        got = kv.tensornet_amplitude_worker_with_plan(
            m.circuit, bits, other["path"], other["sliced_indices"], 1, 0)
    except ValueError as e:
        assert str(e).startswith("sliced index")
    else:
        assert close(got, m.state[0])


def test_worker_messages_and_order():
    c = kv.Circuit(2)
    c.add_noise(kv.NoiseChannel.bit_flip(0.1), 0)  # refused after the worker id
    for call in [lambda: kv.tensornet_amplitude_worker(c, [0, 0], 3, 3),
                 lambda: kv.tensornet_amplitude_worker_with_plan(c, [0, 0], [], [], 3, 3)]:
        with pytest.raises(ValueError, match=r"^worker_id 3 >= n_workers 3$"):
            call()
    with pytest.raises(ValueError, match=r"^worker_id 1 >= n_workers 0$"):
        kv.tensornet_amplitude_worker(c, [0, 0], 0, 1)
    with pytest.raises(ValueError, match=r"^tensornet amplitude: bitstring 길이 1 != n_qubits 2$"):
        kv.tensornet_amplitude_worker(c, [0], 3, 3)
    with pytest.raises(ValueError, match=r"^tensornet: 노이즈 회로 미지원"):
        kv.tensornet_amplitude_worker(c, [0, 0], 3, 2)
    with pytest.raises(ValueError, match=r"^tensornet: 노이즈 회로 미지원"):
        kv.tensornet_plan_profile(c)
    with pytest.raises(ValueError, match=r"^optimizer 는"):
        kv.tensornet_plan(c, optimizer="Greedy")
    for call in [lambda: kv.tensornet_amplitude_worker(c, [0], 1, 5, gpu=True),
                 lambda: kv.tensornet_amplitude_worker_with_plan(c, [0], [], [], 1, 5, gpu=True)]:
        with pytest.raises(ValueError, match=r"^tensornet amplitude: bitstring 길이 1 != n_qubits 2$"):
            call()


@pytest.mark.parametrize("call, exc", [
    (lambda c: kv.tensornet_amplitude_worker_with_plan(c, [0, 0], "01", [], 1, 0), TypeError),
    (lambda c: kv.tensornet_amplitude_worker_with_plan(c, [0, 0], [], "01", 1, 0), TypeError),
    (lambda c: kv.tensornet_amplitude_worker_with_plan(c, [0, 0], [[0, 1]], [], 1, 0), TypeError),
    (lambda c: kv.tensornet_amplitude_worker_with_plan(c, [0, 0], [(0, 1, 2)], [], 1, 0), ValueError),
    (lambda c: kv.tensornet_amplitude_worker_with_plan(c, [0, 0], [(0, -1)], [], 1, 0), OverflowError),
    (lambda c: kv.tensornet_amplitude_worker_with_plan(c, [0, 0], [], [-1], 1, 0), OverflowError),
    (lambda c: kv.tensornet_amplitude_worker(c, [0, 0], 2 ** 64, 0), OverflowError),
    (lambda c: kv.tensornet_amplitude_worker(c, [0, 0], 1, -1), OverflowError),
    (lambda c: kv.tensornet_plan(c, max_width="wide"), TypeError),
    (lambda c: kv.tensornet_plan(c, max_slices=-1), OverflowError),
])
def test_argument_conversion(call, exc):
    with pytest.raises(exc):
        call(kv.Circuit(2))


def test_docstrings_and_signatures():
    plan = ('optimizer="hyper", trials=32, iters=200, restarts=4, seed=None, max_width=27.0, '
            'max_slices=40')
    sigs = {
        "tensornet_plan": f"(circuit, {plan})",
        "tensornet_plan_profile": f"(circuit, {plan})",
        "tensornet_plan_with_path": f"(circuit, {plan})",
        "tensornet_amplitude_worker": f"(circuit, bitstring, n_workers, worker_id, {plan}, gpu=False)",
        "tensornet_amplitude_worker_with_plan":
            "(circuit, bitstring, path, sliced_indices, n_workers, worker_id, gpu=False)",
    }
    for name, sig in sigs.items():
        fn = getattr(kv, name)
        assert fn.__text_signature__ == sig
        assert fn.__module__ == "kivo_python" and fn.__doc__


# ------------------------------------------------------------ processes


def _worker_share(seed, bits, plan, n_workers, worker_id):
    """Runs in a child process: rebuilds the circuit and contracts one share."""
    m = mirror(seed)
    return kv.tensornet_amplitude_worker_with_plan(
        m.circuit, bits, plan["path"], plan["sliced_indices"], n_workers, worker_id)


def test_one_plan_serves_worker_processes():
    m = mirror(9)
    index = int(np.argmax(np.abs(m.state)))
    bits = bits_of(index, 8)
    plan = kv.tensornet_plan_with_path(m.circuit, max_width=6.0, max_slices=12, **OPTIONS)
    assert plan["n_slices"] >= 2
    workers = 3
    with ProcessPoolExecutor(2, mp_context=multiprocessing.get_context("spawn")) as pool:
        parts = list(pool.map(_worker_share, [9] * workers, [bits] * workers, [plan] * workers,
                              [workers] * workers, range(workers)))
    total = sum(complex(*p) for p in parts)
    assert abs(total - m.state[index]) < 1e-11
    local = sum(complex(*_worker_share(9, bits, plan, workers, w)) for w in range(workers))
    assert total == local
