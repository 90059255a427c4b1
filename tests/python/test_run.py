"""run(): simulation results against a NumPy model, count keys, seeding,
trajectory mode, option checks, capacity refusals, borrowing and threads."""

import os
import threading

import numpy as np
import pytest

import kivo_python as kv
from conftest import chi_square, circuit_state
from statevector_model import Mirror, random_mirror, zero_state

NC = kv.NoiseChannel
TOL = {"f64": 1e-10, "f32": 1e-5}


def build(n, *steps):
    c = kv.Circuit(n)
    for method, *args in steps:
        getattr(c, method)(*args)
    return c


# ------------------------------------------------------------ final states


@pytest.mark.parametrize("precision", ["f64", "f32"])
@pytest.mark.parametrize("n", [1, 2, 3, 5, 8, 12])
def test_random_circuits_match_the_numpy_model(n, precision):
    rng = np.random.default_rng(1000 * n + len(precision))
    m = random_mirror(rng, n, 90)
    m.add_phase(float(rng.uniform(-4, 4)))
    before = circuit_state(m.circuit)
    r = kv.run(m.circuit, shots=0, precision=precision)
    sv = r.statevector()
    assert sv.dtype == (np.complex128 if precision == "f64" else np.complex64)
    np.testing.assert_allclose(sv, m.state, rtol=0, atol=TOL[precision])
    assert r.counts() == {}
    assert circuit_state(m.circuit) == before


@pytest.mark.parametrize("precision", ["f64", "f32"])
def test_trajectory_mode_keeps_the_final_state(precision):
    """A measurement of a basis state followed by gates forces trajectory
    mode; the collapse is certain, so the final state is still pure and
    known."""
    rng = np.random.default_rng(7)
    m = Mirror(4)
    m.gate("x", [], [2])
    m.circuit.measure(2, 0)
    random_mirror(rng, 4, 40, start=m)
    m.add_phase(-1.25)
    r = kv.run(m.circuit, shots=3, seed=1, precision=precision)
    np.testing.assert_allclose(r.statevector(), m.state, rtol=0, atol=TOL[precision])
    assert r.counts() == {"1": 3}


@pytest.mark.parametrize("precision", ["f64", "f32"])
def test_counts_follow_the_born_rule(precision):
    rng = np.random.default_rng(3)
    m = random_mirror(rng, 4, 30)
    m.circuit.measure_all()
    shots = 40000
    counts = kv.run(m.circuit, shots=shots, seed=11, precision=precision).counts()
    stat, dof = chi_square(counts, np.abs(m.state) ** 2, shots)
    # 0.9999 quantile of chi-square with dof <= 15 is below 45.
    assert dof <= 15 and stat < 45, (stat, dof)


def test_seeds_repeat_and_differ():
    c = build(10, *[("h", q) for q in range(10)], ("measure_all",))
    a = kv.run(c, shots=500, seed=42).counts()
    assert kv.run(c, shots=500, seed=42).counts() == a
    assert kv.run(c, shots=500, seed=43).counts() != a
    assert kv.run(c, shots=500).counts() != kv.run(c, shots=500).counts()  # OS entropy
    # The trajectory path draws from the seeded stream the same way.
    t = build(6, *[("h", q) for q in range(6)], ("reset", 5),
              *[("measure", q, q) for q in range(6)], ("x", 0))
    b = kv.run(t, shots=300, seed=5).counts()
    assert kv.run(t, shots=300, seed=5).counts() == b != kv.run(t, shots=300, seed=6).counts()


# ------------------------------------------------------------ count keys


@pytest.mark.parametrize("circuit, counts", [
    # static, final measure_all: one character per qubit, qubit 0 rightmost
    (build(3, ("x", 0), ("measure_all",)), {"001": 9}),
    (build(3, ("x", 2), ("measure_all",)), {"100": 9}),
    # static, trailing measures: classical-bit keys, bit n_cbits-1 leftmost
    (build(3, ("x", 0), ("measure", 0, 2)), {"100": 9}),
    (build(2, ("x", 1), ("measure", 1, 0), ("measure", 0, 3)), {"0001": 9}),
    # two measures into one classical bit: the later one counts
    (build(2, ("x", 0), ("measure", 0, 0), ("measure", 1, 0)), {"0": 9}),
    (build(2, ("x", 1), ("measure", 0, 0), ("measure", 1, 0)), {"1": 9}),
    # nothing measured: no counts
    (build(2, ("x", 0)), {}),
    # trajectory: the classical-bit buffer after the whole circuit
    (build(2, ("x", 0), ("measure", 0, 0), ("x", 0), ("measure", 0, 1)), {"01": 9}),
    (build(3, ("x", 1), ("reset", 1), ("measure", 1, 0), ("measure", 2, 2)), {"000": 9}),
    (build(2, ("x", 0), ("measure_all",), ("x", 1)), {"01": 9}),
])
def test_count_keys(circuit, counts):
    assert kv.run(circuit, shots=9, seed=3).counts() == counts
    assert kv.run(circuit, shots=0).counts() == {}


# ------------------------------------------------------------ trajectory cases


def body(n, *steps):
    return build(n, *steps)


@pytest.mark.parametrize("circuit, key", [
    # noise with certain effect
    (build(2, ("add_noise", NC.bit_flip(1.0), 0), ("measure", 0, 0), ("measure", 1, 1)), "01"),
    (build(1, ("h", 0), ("add_noise", NC.phase_flip(1.0), 0), ("h", 0), ("measure", 0, 0)), "1"),
    (build(1, ("x", 0), ("add_noise", NC.amplitude_damping(1.0), 0), ("measure", 0, 0)), "0"),
    (build(1, ("add_noise", NC.bit_flip(0.0), 0), ("measure", 0, 0)), "0"),
    # c_if_last on a measured 1
    (build(2, ("x", 0), ("measure", 0, 0), ("x", 1), ("c_if_last", [0], 1),
           ("measure", 1, 1)), "11"),
    (build(2, ("measure", 0, 0), ("x", 1), ("c_if_last", [0], 1), ("measure", 1, 1)), "00"),
    # if_else: first listed index is the least significant bit of the value
    (build(3, ("x", 0), ("measure", 0, 0), ("measure", 1, 1),
           ("add_if_else", [1, 0], 2, body(3, ("x", 2)), body(3, ("x", 1))),
           ("measure", 2, 2), ("measure", 1, 1)), "101"),
    (build(3, ("x", 0), ("measure", 0, 0),
           ("add_if_else", [0], 0, body(3, ("x", 2)), body(3, ("x", 1))),
           ("measure", 2, 2), ("measure", 1, 1)), "011"),
    (build(2, ("measure", 0, 0), ("add_if_else", [0], 1, body(2, ("x", 1)), None),
           ("measure", 1, 1)), "00"),
    # while: the condition stays true, so the body runs exactly max_iters times
    (build(2, ("add_while_loop", [0], 0, body(2, ("x", 1)), 3), ("measure", 1, 1)), "10"),
    (build(2, ("add_while_loop", [0], 0, body(2, ("x", 1)), 4), ("measure", 1, 1)), "00"),
    # while: a measurement in the body ends the loop after one round
    (build(2, ("add_while_loop", [0], 0, body(2, ("x", 0), ("measure", 0, 0), ("x", 1)), 100),
           ("measure", 1, 1)), "11"),
    # for
    (build(1, ("add_for_loop", 3, body(1, ("x", 0))), ("measure", 0, 0)), "1"),
    (build(1, ("add_for_loop", 0, body(1, ("x", 0))), ("measure", 0, 0)), "0"),
    # switch: a matching label wins, otherwise the default wherever it stands
    (build(3, ("x", 0), ("x", 1), ("measure", 0, 0), ("measure", 1, 1),
           ("add_switch", [0, 1], [(None, body(3, ("x", 2))), (3, body(3, ("reset", 0)))]),
           ("measure", 2, 2), ("measure", 0, 0)), "010"),
    (build(3, ("x", 0), ("measure", 0, 0), ("measure", 1, 1),
           ("add_switch", [0, 1], [(None, body(3, ("x", 2))), (3, body(3, ("reset", 0)))]),
           ("measure", 2, 2), ("measure", 0, 0)), "101"),
    (build(3, ("x", 0), ("measure", 0, 0),
           ("add_switch", [0], [(0, body(3, ("x", 2)))]), ("measure", 2, 2)), "001"),
])
@pytest.mark.parametrize("precision", ["f64", "f32"])
def test_trajectory_cases_with_certain_outcomes(circuit, key, precision):
    before = circuit_state(circuit)
    assert kv.run(circuit, shots=5, seed=2, precision=precision).counts() == {key: 5}
    assert circuit_state(circuit) == before


# ------------------------------------------------------------ arguments


def test_defaults_and_keywords():
    c = build(3, ("h", 0), ("cx", 0, 1), ("measure_all",))
    r = kv.run(c)
    assert sum(r.counts().values()) == 1024
    assert (r.backend, r.precision) == ("statevector", "f64")
    by_keyword = kv.run(backend="cpu", seed=9, circuit=c).counts()
    assert by_keyword == kv.run(c, 1024, 9, "f64", "cpu").counts()
    assert by_keyword == kv.run(c, 1024, 9, "f64", "statevector", 64, 0.0, 16777216, 0.0).counts()
    assert by_keyword.keys() == {"000", "011"}


def test_docstring_and_registration():
    assert kv.__all__[:5] == ["Circuit", "SimulationResult", "NoiseChannel", "NoiseChannel2", "run"]
    assert kv.run.__module__ == "kivo_python"
    assert kv.run.__text_signature__ == (
        '(circuit, shots=1024, seed=None, precision="f64", backend="statevector", '
        'max_bond_dim=64, trunc_threshold=0.0, sparse_max_entries=16777216, sparse_epsilon=0.0)')
    doc = kv.run.__doc__  # the signature line and separator are taken off
    assert doc and not doc.startswith(("run(", "--", "\n"))


@pytest.mark.parametrize("kwargs, exc, pattern", [
    ({"shots": -1}, OverflowError, None),
    ({"shots": 2**64}, OverflowError, None),
    ({"seed": -1}, OverflowError, None),
    ({"max_bond_dim": -1}, OverflowError, None),
    ({"precision": 64}, TypeError, r"^argument 'precision': "),
    ({"backend": b"cpu"}, TypeError, r"^argument 'backend': "),
    ({"shots": 1.5}, TypeError, r"^argument 'shots': "),
    ({"trunc_threshold": "0"}, TypeError, r"^argument 'trunc_threshold': "),
    ({"sparse_epsilon": None}, TypeError, r"^argument 'sparse_epsilon': "),
    ({"circuit": 3}, TypeError, r"^argument 'circuit': "),
    ({"shot": 1}, TypeError, r"^run\(\) got an unexpected keyword argument 'shot'$"),
])
def test_argument_conversion_errors(kwargs, exc, pattern):
    kwargs = {"circuit": kv.Circuit(1), **kwargs}
    with pytest.raises(exc, match=pattern):
        kv.run(**kwargs)


# ------------------------------------------------------------ option checks

PREC = "precision 은 'f32' 또는 'f64' 여야 합니다 (입력: {})"
BACKEND = ("backend 는 'statevector' / 'density_matrix' / 'wgpu' / 'wgpu_density_matrix' / "
           "'cuda' / 'mps' / 'wgpu_mps' / 'sparse' 여야 합니다 (입력: {})")
BOND = "max_bond_dim 은 1 이상이어야 합니다"
THRESH = "trunc_threshold 는 유한한 0 이상의 값이어야 합니다 (입력: {})"
ENTRIES = "sparse_max_entries 는 1 이상이어야 합니다"
EPS = "sparse_epsilon 는 유한한 0 이상의 값이어야 합니다 (입력: {})"
NAN, INF = float("nan"), float("inf")


@pytest.mark.parametrize("kwargs, message", [
    ({"precision": "F64"}, PREC.format('"F64"')),
    ({"precision": "f64 "}, PREC.format('"f64 "')),
    ({"precision": ""}, PREC.format('""')),
    ({"precision": 'a"b\\c\n'}, PREC.format('"a\\"b\\\\c\\n"')),
    ({"precision": "f16", "backend": "nope"}, PREC.format('"f16"')),
    ({"backend": "statevectors"}, BACKEND.format('"statevectors"')),
    ({"backend": "mp"}, BACKEND.format('"mp"')),
    ({"backend": "CPU"}, BACKEND.format('"CPU"')),
    ({"backend": " cpu"}, BACKEND.format('" cpu"')),
    ({"backend": "nope", "max_bond_dim": 0}, BACKEND.format('"nope"')),
    # MPS kinds: the bond cap comes before the threshold
    ({"backend": "mps", "max_bond_dim": 0, "trunc_threshold": -1.0}, BOND),
    ({"backend": "wgpu_mps", "max_bond_dim": 0, "trunc_threshold": NAN}, BOND),
    # other kinds: the bond cap comes last
    ({"max_bond_dim": 0, "trunc_threshold": -1.0}, THRESH.format("-1")),
    ({"trunc_threshold": -0.5}, THRESH.format("-0.5")),
    ({"trunc_threshold": NAN}, THRESH.format("NaN")),
    ({"trunc_threshold": INF}, THRESH.format("inf")),
    ({"trunc_threshold": -INF}, THRESH.format("-inf")),
    ({"trunc_threshold": -1e-300}, THRESH.format("-0." + "0" * 299 + "1")),
    # sparse kind: the entry cap comes before epsilon, after the threshold
    ({"backend": "sparse", "sparse_max_entries": 0, "sparse_epsilon": -1.0}, ENTRIES),
    ({"backend": "sparse", "sparse_max_entries": 0, "trunc_threshold": -2.0}, THRESH.format("-2")),
    ({"sparse_max_entries": 0, "sparse_epsilon": -1.0}, EPS.format("-1")),
    ({"sparse_epsilon": NAN}, EPS.format("NaN")),
    ({"sparse_epsilon": 2.5e-7 * -1}, EPS.format("-0.00000025")),
    # last: both caps for the kinds whose own check did not cover them
    ({"max_bond_dim": 0, "sparse_max_entries": 0}, BOND),
    ({"backend": "density", "max_bond_dim": 0}, BOND),
    ({"backend": "mps", "sparse_max_entries": 0}, ENTRIES),
    ({"backend": "cuda", "sparse_max_entries": 0}, ENTRIES),
    ({"sparse_max_entries": 0}, ENTRIES),
])
def test_option_checks_in_order(kwargs, message):
    c = build(0)  # options are checked before the circuit's size
    with pytest.raises(ValueError) as info:
        kv.run(c, **kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize("kwargs", [
    {"trunc_threshold": -0.0},
    {"trunc_threshold": 1e-300},
    {"trunc_threshold": 5e-324},
    {"trunc_threshold": 1.7976931348623157e308},
    {"sparse_epsilon": -0.0},
    {"sparse_epsilon": 1e-300},
    {"max_bond_dim": 1, "sparse_max_entries": 1},
    {"max_bond_dim": 2**64 - 1, "sparse_max_entries": 2**64 - 1},
    {"precision": "f32", "trunc_threshold": 3, "sparse_epsilon": True},
])
def test_accepted_options(kwargs):
    r = kv.run(build(1, ("x", 0)), shots=0, **kwargs)
    assert np.abs(r.statevector()[1]) > 0.99


def outcome(backend, precision="f64"):
    try:
        r = kv.run(build(2, ("x", 0), ("measure_all",)), shots=4, seed=1, backend=backend,
                   precision=precision)
    except ValueError as e:
        return ("refused", str(e))
    return ("ran", r.backend, r.precision, r.counts())


@pytest.mark.parametrize("names", [
    ("statevector", "cpu"),
    ("density_matrix", "density"),
    ("wgpu", "wgpu_statevector"),
    ("wgpu_density_matrix", "wgpu_density"),
    ("cuda", "custatevec", "cuda_statevector"),
    ("mps", "mps_statevector"),
    ("sparse", "sparse_statevector"),
])
def test_backend_names_of_one_kind_behave_alike(names):
    first = outcome(names[0])
    assert not (first[0] == "refused" and first[1].startswith("backend 는"))
    for name in names[1:]:
        assert outcome(name) == first


@pytest.mark.parametrize("name", ["cuda", "custatevec", "cuda_statevector"])
def test_cuda_names_are_accepted_and_always_refused(name):
    f64 = "지원되지 않음: cuda statevector f64: tavro-sim 이 'gpu-cuda' feature 없이 빌드됨"
    assert outcome(name) == ("refused", f64)
    kind, text = outcome(name, "f32")
    assert kind == "refused"
    assert text.startswith("지원되지 않음: cuda statevector: tavro-sim 이 'gpu-cuda' feature 없이 "
                           "빌드됨.") and len(text) > 60
    # The CUDA kinds build no state, so even an empty circuit gets this text.
    with pytest.raises(ValueError, match="^지원되지 않음: cuda statevector f64: "):
        kv.run(kv.Circuit(0), backend=name)


def test_sparse_with_one_entry_passes_the_checks():
    try:
        kv.run(build(1, ("h", 0)), shots=0, backend="sparse", sparse_max_entries=1)
    except ValueError as e:
        assert not str(e).startswith(ENTRIES), e


# ------------------------------------------------------------ capacity refusals


def physical_bytes():
    return os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")


def memory_message(n, need):
    return (f"run: n_qubits {n} 의 statevector 에 {need} bytes 가 필요하지만 "
            f"이 머신의 물리 메모리는 {physical_bytes()} bytes 입니다")


@pytest.mark.parametrize("circuit, kwargs, message", [
    (build(0), {}, "run: n_qubits 는 1 이상이어야 합니다"),
    (build(0), {"precision": "f32", "backend": "mps"}, "run: n_qubits 는 1 이상이어야 합니다"),
    (build(64), {}, "run: n_qubits 64 는 statevector 로 표현할 수 없습니다 (최대 63)"),
    (build(2**64 - 1), {"precision": "f32"},
     f"run: n_qubits {2**64 - 1} 는 statevector 로 표현할 수 없습니다 (최대 63)"),
    (build(63, ("h", 0)), {}, memory_message(63, 2**63 * 16)),
    (build(40, ("h", 0), ("measure_all",)), {}, memory_message(40, 2**40 * 16)),
    (build(40), {"precision": "f32"}, memory_message(40, 2**40 * 8)),
    # trajectory mode keeps two states at once
    (build(40, ("reset", 3)), {}, memory_message(40, 2**41 * 16)),
    (build(40, ("add_noise", NC.bit_flip(0.1), 0)), {"precision": "f32"},
     memory_message(40, 2**41 * 8)),
])
def test_circuits_the_backend_cannot_hold_are_refused(circuit, kwargs, message):
    before = circuit_state(circuit)
    with pytest.raises(ValueError) as info:
        kv.run(circuit, **kwargs)
    assert str(info.value) == message
    assert circuit_state(circuit) == before


def test_memory_bound_is_the_machine_size():
    """n = the most qubits whose double-precision state fits the machine:
    one more is refused in static mode, n itself in trajectory mode (two
    states). Neither call gets to run anything."""
    n = (physical_bytes() // 16).bit_length() - 1
    assert 2**n * 16 <= physical_bytes() < 2 ** (n + 1) * 16
    with pytest.raises(ValueError) as info:
        kv.run(build(n + 1, ("h", 0)), shots=0)
    assert str(info.value) == memory_message(n + 1, 2 ** (n + 1) * 16)
    with pytest.raises(ValueError) as info:
        kv.run(build(n, ("reset", 0)), shots=0)
    assert str(info.value) == memory_message(n, 2 ** (n + 1) * 16)


# ------------------------------------------------------------ borrowing and threads


def long_circuit():
    """About a second of work: 22 qubits, a few hundred gates."""
    c = kv.Circuit(22)
    for layer in range(12):
        for q in range(22):
            c.rx(0.1 * (q + layer), q)
        for q in range(0, 21, 2 - layer % 2):
            c.cz(q, q + 1)
    c.measure_all()
    return c


def test_changing_a_circuit_while_it_runs_fails():
    c = long_circuit()
    before = circuit_state(c)
    n_ops = len(c.instructions())
    solo = kv.run(c, shots=64, seed=8)
    results = []
    worker = threading.Thread(target=lambda: results.append(kv.run(c, shots=64, seed=8)))
    conflicts = 0
    worker.start()
    while worker.is_alive():
        # An out-of-range gate is refused by its index check when the
        # circuit is free, and by the borrow while run holds it; either way
        # nothing is appended.
        try:
            c.h(22)
        except RuntimeError as e:
            assert str(e) == "Already borrowed"
            conflicts += 1
            # readers share the circuit with the run
            assert c.num_qubits() == 22 and len(c.instructions()) == n_ops
            if conflicts >= 3:
                break
        except ValueError:
            pass
    worker.join()
    assert conflicts >= 1
    assert circuit_state(c) == before
    (r,) = results
    assert r.counts() == solo.counts()
    assert np.array_equal(r.statevector(), solo.statevector())
    c.h(0)  # free again once run has returned
    assert len(c.instructions()) == n_ops + 1


def test_parallel_runs_get_their_own_results():
    rng = np.random.default_rng(5)
    m = random_mirror(rng, 14, 120)
    m.circuit.measure_all()
    seeds = list(range(100, 108))
    solo = {s: kv.run(m.circuit, shots=2000, seed=s).counts() for s in seeds}
    got = {}

    def worker(s):
        got[s] = kv.run(m.circuit, shots=2000, seed=s)

    threads = [threading.Thread(target=worker, args=(s,)) for s in seeds]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for s in seeds:
        assert got[s].counts() == solo[s]
        np.testing.assert_allclose(got[s].statevector(), m.state, rtol=0, atol=1e-10)
    assert len({tuple(sorted(v.items())) for v in solo.values()}) == len(seeds)


# ------------------------------------------------------ unmeasurable states

NAN = float("nan")
ZERO_2X2 = np.zeros((2, 2), dtype=np.complex128)


@pytest.mark.parametrize("precision", ["f64", "f32"])
@pytest.mark.parametrize("prefix", [[], [("reset", 1)], [("measure", 1, 1)]],
                         ids=["static", "reset", "mid-circuit-measure"])
@pytest.mark.parametrize("breaker", [[("h", 0), ("rx", NAN, 0)], [("apply_unitary", ZERO_2X2, [0])]],
                         ids=["nan-angle", "zero-matrix"])
def test_sampling_an_unmeasurable_state_is_a_value_error(precision, prefix, breaker):
    c = build(2, *prefix, *breaker, ("measure_all",))
    with pytest.raises(ValueError, match="측정 불가: 상태의 전체 확률이 양의 유한값이 아닙니다"):
        kv.run(c, shots=10, seed=3, precision=precision)


@pytest.mark.parametrize("precision", ["f64", "f32"])
def test_zero_shots_return_the_nan_state_without_sampling(precision):
    c = build(2, ("h", 0), ("rx", NAN, 0), ("measure_all",))
    r = kv.run(c, shots=0, precision=precision)
    assert r.counts() == {}
    assert np.isnan(r.statevector()).any()
