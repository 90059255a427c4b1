"""Sizes a user chooses that no engine can hold (qubit counts up to 2^64 - 1,
chain and shot counts, exports of huge circuits) end in ValueError or
MemoryError before anything of that size is allocated: never in the
internal-error type, a crash or an exhausted machine.

The refusals run in one subprocess under an address-space limit, so a
refusal that went missing fails here as an allocation failure (or a crash)
instead of taking the test run's memory with it. Circuits that are wide but
cheap keep working."""

import os
import re

import pytest

import kivo_python as kv
from conftest import run_cases_in_children

PHYSICAL = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
ADDRESS_SPACE = 3 << 30

BIG = [2**50, 2**63, 2**64 - 1]
OPTIMIZERS = ["greedy", "sparse-greedy", "random-greedy", "sa", "partition", "hyper"]

# Byte counts in the refusals: what the state, network or text needs, then
# what the machine has. Both are checked against the machine's own size.
NEED = r"(?P<need>\d+) bytes 가 필요하지만 이 머신의 물리 메모리는 (?P<have>\d+) bytes 입니다$"


def mps_refusal(n):
    return rf"^run: n_qubits {n} 의 mps 에 " + NEED


def table():
    """(id, call, exception type name, message pattern, least bytes per qubit).

    The last entry, when given, is a floor for the stated need: what the
    structure holds per qubit at the very least (the two amplitudes of an
    MPS site, the 2n x 2n bits of a tableau, the n x n bits of a CH-form, a
    line of text per qubit), so a refusal that undercounts wildly fails
    too."""
    cases = []
    for n in BIG:
        for backend, precision, floor in [("mps", "f64", 32), ("mps", "f32", 16), ("wgpu_mps", "f64", 16)]:
            cases.append((f"run-{backend}-{precision}-static-{n}",
                          f"k.run(C({n}, ('h', 0), ('measure_all',)), shots=4, seed=1, "
                          f"backend={backend!r}, precision={precision!r})",
                          "ValueError", mps_refusal(n), floor))
            cases.append((f"run-{backend}-{precision}-trajectory-{n}",
                          f"k.run(C({n}, ('h', 0), ('measure', 0, 0), ('h', 0)), shots=4, seed=1, "
                          f"backend={backend!r}, precision={precision!r})",
                          "ValueError", mps_refusal(n), 2 * floor))
        cases += [
            (f"run-statevector-{n}", f"k.run(C({n}, ('h', 0)), backend='statevector')", "ValueError",
             rf"^run: n_qubits {n} 는 statevector 로 표현할 수 없습니다 \(최대 63\)$", None),
            (f"run-density-{n}", f"k.run(C({n}, ('h', 0)), backend='density')", "ValueError",
             rf"^run: n_qubits {n} 는 density_matrix 로 표현할 수 없습니다 \(최대 31\)$", None),
            (f"run-sparse-{n}", f"k.run(C({n}, ('h', 0)), backend='sparse')", "ValueError",
             rf"N ≤ 128 .*N={n}\)", None),
            (f"stabilizer_counts-{n}", f"k.stabilizer_counts(C({n}, ('h', 0), ('measure_all',)), shots=4)",
             "ValueError", rf"^stabilizer_counts: n_qubits {n} 의 tableau 에 " + NEED, n / 2),
            (f"camps_expectation-{n}", f"k.camps_expectation(C({n}, ('h', 0)), [])", "ValueError",
             rf"^camps_expectation: n_qubits {n} 의 tableau 에 " + NEED, n / 2),
            (f"clifford_t_sample-{n}", f"k.clifford_t_sample(C({n}, ('h', 0)), shots=4, seed=1)",
             "ValueError", rf"^clifford_t_sample: n_qubits {n} 의 CH-form 에 " + NEED, n / 8),
            (f"tensornet_run-{n}", f"k.tensornet_run(C({n}, ('h', 0)), shots=4, seed=1)", "ValueError",
             rf"^tensornet: n_qubits {n} 는 statevector 로 표현할 수 없습니다 \(최대 63\)$", None),
            (f"to_qasm-2-{n}", f"C({n}, ('h', 0), ('measure_all',)).to_qasm()", "ValueError",
             rf"^to_qasm: measure_all 1 개를 n_qubits {n} 의 측정 줄로 쓰는 데 " + NEED, 20),
            (f"to_qasm-3-{n}", f"C({n}, ('measure_all',), ('measure_all',)).to_qasm('3.0')", "ValueError",
             rf"^to_qasm: measure_all 2 개를 n_qubits {n} 의 측정 줄로 쓰는 데 " + NEED, 2 * 19),
            (f"instructions-{n}", f"C({n}, ('measure_all',)).instructions()", "MemoryError",
             rf"^항목 {n} 개의 list/tuple 을 만들 수 없습니다$", None),
            (f"instructions_nested-{n}", f"C({n}, ('measure_all',)).instructions_nested()", "MemoryError",
             rf"^항목 {n} 개의 list/tuple 을 만들 수 없습니다$", None),
        ]
        network = rf"^tensornet: n_qubits {n} 의 네트워크에 " + NEED
        for opt in OPTIMIZERS:
            cases.append((f"tensornet_contraction_cost-{opt}-{n}",
                          f"k.tensornet_contraction_cost(C({n}, ('h', 0)), optimizer={opt!r})",
                          "ValueError", network, 64))
        for fn in ["tensornet_plan", "tensornet_plan_profile", "tensornet_plan_with_path"]:
            cases.append((f"{fn}-{n}", f"k.{fn}(C({n}, ('h', 0)))", "ValueError", network, 64))
    for v in [2**63, 2**64 - 1]:
        cases += [
            # Only chains that get a shot are run: four one-sample chains.
            (f"clifford_t_sample-chains-{v}", f"k.clifford_t_sample(C(2, ('h', 0)), shots=4, chains={v}, seed=1)",
             "returned", r"^\(\{'0[01]': [1-4](, '0[01]': [1-3])?\}, None\)$", None),
            (f"clifford_t_sample-shots-{v}", f"k.clifford_t_sample(C(2, ('h', 0)), shots={v}, seed=1)",
             "MemoryError", r"^clifford_t_sample 샘플 에 필요한 \d+ bytes 메모리를 할당할 수 없습니다$", None),
        ]
    # Refused for their other arguments first, as before: the length checks
    # keep their place ahead of the size checks.
    cases += [
        ("tensornet_expectation-term-length", "k.tensornet_expectation(C(2**63, ('h', 0)), [('Z', 1.0, 0.0)])",
         "ValueError", r"^Pauli string 길이 1 != n_qubits 9223372036854775808$", None),
        ("tensornet_amplitude-length", "k.tensornet_amplitude(C(2**64 - 1, ('h', 0)), [0])", "ValueError",
         r"^tensornet amplitude: bitstring 길이 1 != n_qubits 18446744073709551615$", None),
        ("clifford_t_amplitude-length", "k.clifford_t_amplitude(C(2**63, ('h', 0)), [0])", "ValueError",
         r"^bitstring 길이 1 != n_qubits 9223372036854775808$", None),
    ]
    return cases


CASES = table()

RUNNER = """
    import json, resource, sys
    limit = int(sys.argv[1])
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    import kivo_python as k

    def C(n, *ops):
        c = k.Circuit(n)
        for op in ops:
            getattr(c, op[0])(*op[1:])
        return c

    for name, call in json.load(sys.stdin):
        try:
            r = eval(call)
            kind, text = "returned", repr(r)[:200]
        except BaseException as e:
            kind, text = type(e).__name__, str(e)
        print(json.dumps([name, kind, text]), flush=True)
"""


@pytest.fixture(scope="module")
def outcomes():
    """Runs the cases of the table in a limited subprocess; when one of them
    ends the process, it is recorded as a crash and the rest run in a new
    one."""
    todo = [(name, call) for name, call, *_ in CASES]
    return run_cases_in_children(RUNNER, ADDRESS_SPACE, todo, timeout=240)


@pytest.mark.parametrize("name, call, exc, pattern, floor", CASES, ids=[c[0] for c in CASES])
def test_hostile_size_is_refused(outcomes, name, call, exc, pattern, floor):
    kind, text = outcomes[name]
    assert (kind, bool(re.search(pattern, text))) == (exc, True), f"{call}: {kind}: {text}"
    m = re.search(pattern, text)
    if "need" in m.groupdict():
        assert int(m["have"]) == PHYSICAL
        need = int(m["need"])
        assert need > PHYSICAL
        if floor is not None:
            n = int(re.search(r"n_qubits (\d+)", text)[1])
            assert need >= floor * n


@pytest.mark.parametrize("backend", ["wgpu", "wgpu_density", "cuda"])
@pytest.mark.parametrize("n", BIG)
def test_gpu_kinds_refuse_huge_circuits(backend, n):
    # Their refusal (or the missing device's) is a ValueError either way.
    # In this process: a software GPU device does not start under an
    # address-space limit.
    c = kv.Circuit(n)
    c.h(0)
    with pytest.raises(ValueError):
        kv.run(c, backend=backend)


# ------------------------------------------------------ wide but cheap


def test_a_wide_mps_still_runs():
    n = 100_000
    c = kv.Circuit(n)
    c.h(0)
    c.cx(0, 1)
    c.measure_all()
    counts = kv.run(c, shots=64, seed=3, backend="mps").counts()
    assert sum(counts.values()) == 64
    assert set(counts) <= {"0" * n, "0" * (n - 2) + "11"} and len(counts) == 2


def test_a_wide_network_still_plans():
    c = kv.Circuit(300)
    c.h(0)
    c.cx(0, 299)
    flops, width = kv.tensornet_contraction_cost(c, optimizer="greedy")
    assert 0 < flops < 10 and 1 <= width <= 3
    n_slices, n_configs, _, _ = kv.tensornet_plan(c, optimizer="greedy")
    assert (n_slices, n_configs) == (0, 1)


def test_a_wide_circuit_still_exports():
    n = 100_000
    c = kv.Circuit(n)
    c.measure_all()
    text = c.to_qasm()
    assert text.count("\nmeasure q[") == n and f"measure q[{n - 1}] -> c[{n - 1}];" in text
    assert c.instructions() == [("measure_all", list(range(n)), [])]


def test_empty_sums_and_batches_need_no_state():
    c = kv.Circuit(2**63)
    c.h(0)
    assert kv.tensornet_expectation(c, []) == (0.0, 0.0)
    assert kv.clifford_t_expectation(c, []) == (0.0, 0.0)
    assert kv.tensornet_amplitude_batch(c, []) == []
    assert kv.camps_expectation(kv.Circuit(3), [], max_bond_dim=2**64 - 1)[0] == 0.0
