"""stabilizer_counts: distributions against stim (noiseless and with
depolarizing noise), seeding and thread independence, count keys, the
angle grid of rotations, and every refusal."""

import math
import os
import sys
import threading

import numpy as np
import pytest
import stim

import kivo_python as kv
from conftest import circuit_state, kraus_arg, run_python

PI = math.pi
UNSUPPORTED = ("stabilizer 백엔드는 Clifford 게이트만 지원합니다 (noise / mid-circuit measure / "
               "reset / control-flow / 임의 unitary 미지원): ")
NON_CLIFFORD = "비-Clifford 게이트 {} — stabilizer 백엔드 미지원 (T/Tdg/일반 회전 등)"

# ------------------------------------------------------------ circuits

ONE = {"h": ["H"], "x": ["X"], "y": ["Y"], "z": ["Z"], "s": ["S"], "sdg": ["S_DAG"],
       "sx": ["SQRT_X"], "sxdg": ["SQRT_X_DAG"]}
TWO = {"cx": ["CX"], "cz": ["CZ"], "cy": ["CY"], "swap": ["SWAP"], "iswap": ["ISWAP"]}
RX = {1: "SQRT_X", 2: "X", 3: "SQRT_X_DAG"}
RZ = {1: "S", 2: "Z", 3: "S_DAG"}


class Twin:
    """One Clifford circuit built on kivo and on stim side by side. Noise in
    the stim copy follows every operation the sampler converts the gate to,
    on each qubit that operation touches."""

    def __init__(self, n, p=0.0):
        self.n, self.p = n, p
        self.kivo = kv.Circuit(n)
        self.stim = stim.Circuit()

    def _op(self, names, qubits):
        for name in names:
            # dcx is two CX gates on stim, one operation on kivo
            pairs = [qubits] if name != "DCX" else [qubits, qubits[::-1]]
            for pair in pairs:
                self.stim.append("CX" if name == "DCX" else name, pair)
        if self.p > 0:
            self.stim.append("DEPOLARIZE1", qubits, 3 * self.p / 4)

    def gate(self, name, *args):
        getattr(self.kivo, name)(*args)
        if name in ONE:
            self._op(ONE[name], [args[0]])
        elif name in TWO:
            self._op(TWO[name], list(args))
        elif name == "dcx":
            self._op(["DCX"], list(args))
        elif name in ("rx", "rz", "p", "ry"):
            theta, q = args
            k = round(theta / (PI / 2)) % 4
            if k:
                self._op([{"rx": RX, "rz": RZ, "p": RZ, "ry": {2: "Y"}}[name][k]], [q])
        elif name == "rzz":
            theta, a, b = args
            if round(theta / PI) % 2:
                self._op(["Z"], [a])
                self._op(["Z"], [b])
        else:
            assert name == "id"
        return self

    def random(self, rng, count):
        n = self.n
        for _ in range(count):
            r = rng.integers(0, 100)
            if n >= 2 and r < 35:
                a, b = (int(v) for v in rng.choice(n, 2, replace=False))
                self.gate(rng.choice(list(TWO) + ["dcx"]), a, b)
            elif n >= 2 and r < 40:
                a, b = (int(v) for v in rng.choice(n, 2, replace=False))
                self.gate("rzz", float(rng.choice([0, PI, -PI, 3 * PI])), a, b)
            elif r < 55:
                q = int(rng.integers(n))
                name = str(rng.choice(["rx", "rz", "p"]))
                self.gate(name, float(rng.integers(-5, 6)) * PI / 2, q)
            elif r < 58:
                self.gate("ry", float(rng.choice([0, PI, -PI])), int(rng.integers(n)))
            elif r < 60:
                self.gate("id", int(rng.integers(n)))
            else:
                self.gate(str(rng.choice(list(ONE))), int(rng.integers(n)))
        return self

    def stim_counts(self, shots, seed):
        c = self.stim.copy()
        c.append("M", range(self.n))
        bits = c.compile_sampler(seed=seed).sample(shots)
        weights = 1 << np.arange(self.n, dtype=np.int64)
        values, counts = np.unique(bits.astype(np.int64) @ weights, return_counts=True)
        return {format(int(v), f"0{self.n}b"): int(k) for v, k in zip(values, counts)}

    def exact(self):
        """Born probabilities of the noiseless state, keyed like counts."""
        sim = stim.TableauSimulator()
        sim.do_circuit(self.stim)
        amps = sim.state_vector(endian="little")
        return {format(i, f"0{self.n}b"): float(abs(a) ** 2)
                for i, a in enumerate(amps) if abs(a) ** 2 > 1e-12}


def tvd(a, b):
    na, nb = sum(a.values()), sum(b.values())
    return 0.5 * sum(abs(a.get(k, 0) / na - b.get(k, 0) / nb) for k in set(a) | set(b))


def tvd_bound(a, b):
    """1.5 times the largest expected distance of two samples of this size
    drawn from one distribution with the union's support size, plus a
    little slack."""
    k, n = len(set(a) | set(b)), min(sum(a.values()), sum(b.values()))
    return 0.75 * math.sqrt(4 * k / (math.pi * n)) + 0.005


def chi2_bound(dof):
    """About the 1 − 1e-6 quantile of chi-square (Wilson–Hilferty)."""
    dof = max(dof, 1)
    return dof * (1 - 2 / (9 * dof) + 4.75 * math.sqrt(2 / (9 * dof))) ** 3


def chi2_exact(counts, probs, shots):
    """Pearson statistic against known probabilities; small bins pooled."""
    assert set(counts) <= set(probs), set(counts) - set(probs)
    obs = np.array([counts.get(k, 0) for k in probs], float)
    exp = np.array(list(probs.values())) * shots
    big = exp >= 5
    o, e = np.append(obs[big], obs[~big].sum()), np.append(exp[big], exp[~big].sum())
    keep = e > 0
    return float(((o - e) ** 2 / np.where(keep, e, 1))[keep].sum()), int(keep.sum() - 1)


def chi2_two_sample(a, b):
    """Homogeneity statistic of two samples of equal size; bins with fewer
    than 10 shots in total pooled."""
    keys = sorted(set(a) | set(b))
    x = np.array([a.get(k, 0) for k in keys], float)
    y = np.array([b.get(k, 0) for k in keys], float)
    small = x + y < 10
    x, y = np.append(x[~small], x[small].sum()), np.append(y[~small], y[small].sum())
    keep = x + y > 0
    return float(((x - y) ** 2 / np.where(keep, x + y, 1))[keep].sum()), int(keep.sum() - 1)


# ------------------------------------------------------------ against stim


@pytest.mark.parametrize("n", [1, 2, 3, 5, 7])
def test_noiseless_counts_follow_the_state(n):
    rng = np.random.default_rng(100 + n)
    shots = 20000
    for trial in range(3):
        t = Twin(n).random(rng, 25 * n)
        counts = kv.stabilizer_counts(t.kivo, shots=shots, seed=trial)
        assert sum(counts.values()) == shots and all(v >= 1 for v in counts.values())
        stat, dof = chi2_exact(counts, t.exact(), shots)
        assert stat < chi2_bound(dof), (stat, dof)
        ref = t.stim_counts(shots, trial)
        assert tvd(counts, ref) < tvd_bound(counts, ref)


@pytest.mark.parametrize("p", [0.03, 0.3, 1.0])
@pytest.mark.parametrize("n", [1, 3, 6])
def test_depolarizing_counts_match_stim(n, p):
    rng = np.random.default_rng(int(1000 * p) + n)
    shots = 20000
    # a GHZ-like core keeps the noiseless distribution far from uniform
    t = Twin(n, p).gate("h", 0)
    for q in range(1, n):
        t.gate("cx", q - 1, q)
    t.random(rng, 2 * n)
    counts = kv.stabilizer_counts(t.kivo, shots, 5, p)
    ref = t.stim_counts(shots, 6)
    stat, dof = chi2_two_sample(counts, ref)
    assert stat < chi2_bound(dof), (stat, dof)
    assert tvd(counts, ref) < tvd_bound(counts, ref)


def test_full_depolarizing_strength_is_uniform_per_touch():
    # One X on one qubit, then X, Y, Z or nothing with probability 1/4 each:
    # the outcome flips back to 0 for X and Y.
    c = kv.Circuit(1)
    c.x(0)
    counts = kv.stabilizer_counts(c, 40000, 3, 1.0)
    assert abs(counts["0"] / 40000 - 0.5) < 0.01


# ------------------------------------------------------------ seeding, threads


def thread_twin():
    return Twin(30).random(np.random.default_rng(9), 300)


def test_seeds_repeat_differ_and_ignore_thread_count():
    c = thread_twin().kivo
    a = kv.stabilizer_counts(c, 4000, 77)
    noisy = kv.stabilizer_counts(c, 700, 77, 0.05)
    assert kv.stabilizer_counts(c, 4000, 77) == a
    assert kv.stabilizer_counts(c, seed=77, shots=700, depolarizing=0.05) == noisy
    assert kv.stabilizer_counts(c, 4000, 78) != a
    assert kv.stabilizer_counts(c, 4000) != kv.stabilizer_counts(c, 4000)
    # The same calls in a process whose pool has a single CPU.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    lines = run_python("""
        import os
        os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
        import kivo_python as kv
        from test_stabilizer import thread_twin
        c = thread_twin().kivo
        print(repr((kv.stabilizer_counts(c, 4000, 77), kv.stabilizer_counts(c, 700, 77, 0.05))))
    """, env=env, cwd=os.path.dirname(os.path.abspath(__file__)))
    assert eval("\n".join(lines)) == (a, noisy)


def test_parallel_calls_and_a_circuit_changed_meanwhile():
    t = Twin(200).random(np.random.default_rng(4), 3000)
    c = t.kivo
    before = circuit_state(c)
    solo = kv.stabilizer_counts(c, 3000, 1, 0.01)
    results = []
    workers = [threading.Thread(target=lambda: results.append(kv.stabilizer_counts(c, 3000, 1, 0.01)))
               for _ in range(2)]
    for w in workers:
        w.start()
    conflicts = 0
    while any(w.is_alive() for w in workers) and conflicts < 3:
        try:
            c.h(200)  # out of range: refused by its check when the circuit is free
        except RuntimeError as e:
            assert str(e) == "Already borrowed"
            conflicts += 1
        except ValueError:
            pass
    for w in workers:
        w.join()
    assert conflicts >= 1
    assert results == [solo, solo]
    assert circuit_state(c) == before


# ------------------------------------------------------------ shapes, keys


def test_shots_zero_no_qubits_and_wide_keys():
    c = kv.Circuit(3)
    c.h(0)
    assert kv.stabilizer_counts(c, 0) == {}
    assert kv.stabilizer_counts(c, shots=0, depolarizing=0.5) == {}
    assert kv.stabilizer_counts(kv.Circuit(0), 12) == {"": 12}
    assert kv.stabilizer_counts(kv.Circuit(0), 5, 1, 1.0) == {"": 5}

    wide = kv.Circuit(130)
    wide.x(129)
    assert kv.stabilizer_counts(wide, 10) == {"1" + "0" * 129: 10}
    # Character 129 − q is the bit of qubit q: H on 5 copied to 64 and 127.
    ghz = kv.Circuit(130)
    ghz.h(5)
    ghz.cx(5, 64)
    ghz.cx(64, 127)
    ghz.x(0)
    counts = kv.stabilizer_counts(ghz, 2000, 3)
    ones = ["0"] * 130
    for q in (5, 64, 127):
        ones[129 - q] = "1"
    zero = ["0"] * 130
    zero[129] = ones[129] = "1"
    assert set(counts) == {"".join(zero), "".join(ones)}
    assert all(len(k) == 130 for k in counts)
    assert sum(counts.values()) == 2000 and abs(counts["".join(ones)] - 1000) < 150


def test_default_shots_and_one_qubit_keys():
    c = kv.Circuit(1)
    c.h(0)
    counts = kv.stabilizer_counts(c, seed=11)
    assert set(counts) == {"0", "1"} and sum(counts.values()) == 1024
    assert kv.stabilizer_counts(c, 1000, 11) == kv.stabilizer_counts(c, 1000, 11)


def test_measurements_end_their_qubits():
    c = kv.Circuit(3)
    c.h(0)
    c.measure(0, 0)
    c.x(1)          # other qubits may still change
    c.cx(1, 2)
    c.measure(1, 1)
    c.id(0)         # converts to nothing
    c.rz(0.0, 1)
    c.measure_all()
    counts = kv.stabilizer_counts(c, 400, 2)
    assert set(counts) == {"110", "111"}


# ------------------------------------------------------------ angle grid


Q = PI / 2


@pytest.mark.parametrize("gate,theta,want", [
    ("rz", Q + 1e-10, "s"), ("rz", -Q, "sdg"), ("rz", PI, "z"), ("rz", 0.0, None),
    ("p", 3 * Q, "sdg"), ("p", 4 * PI, None), ("p", -0.0, None),
    ("rx", -Q, "sxdg"), ("rx", Q, "sx"), ("rx", PI, "x"), ("rx", 5 * Q, "sx"),
    ("ry", PI, "y"), ("ry", -PI, "y"), ("ry", 0.0, None),
    ("rzz", PI, "zz"), ("rzz", -3 * PI, "zz"), ("rzz", 2 * PI, None),
    # Large angles on the grid: 2^20 + 1 and -(2^20 + 3) quarter turns.
    ("rx", (2**20 + 1) * Q, "sx"), ("rz", -(2**20 + 3) * Q, "s"),
])
def test_rotations_on_the_grid(gate, theta, want):
    """Each accepted rotation samples like the gate it stands for, checked
    on a state where that gate's action shows in the counts."""
    def prepared(n):
        c = kv.Circuit(n)
        for q in range(n):
            c.h(q)
            c.s(q)   # |+i>: S, Sdg, Z, X, Y and Sx all act differently
        return c
    n = 2 if gate == "rzz" else 1
    a, b = prepared(n), prepared(n)
    getattr(a, gate)(theta, *range(n))
    if want == "zz":
        b.z(0)
        b.z(1)
    elif want is not None:
        getattr(b, want)(0)
    for q in range(n):
        a.h(q)
        b.h(q)
    assert kv.stabilizer_counts(a, 300, 7) == kv.stabilizer_counts(b, 300, 7)
    assert kv.stabilizer_counts(a, 300, 7, 0.2) == kv.stabilizer_counts(b, 300, 7, 0.2)


@pytest.mark.parametrize("gate,theta,message", [
    ("rz", Q + 1e-8, f"Rz/P({Q + 1e-8!r}) 은 π/2 의 배수 각도만 Clifford 입니다"),
    ("rz", float("nan"), "Rz/P(NaN) 은 π/2 의 배수 각도만 Clifford 입니다"),
    ("p", 0.3, "Rz/P(0.3) 은 π/2 의 배수 각도만 Clifford 입니다"),
    ("rx", float("inf"), "Rx(inf) 은 π/2 의 배수 각도만 Clifford 입니다"),
    ("rx", 1e-7, "Rx(0.0000001) 은 π/2 의 배수 각도만 Clifford 입니다"),
    ("ry", Q, "Ry(1.5707963267948966) (±π/2) 는 stabilizer 백엔드에서 미지원입니다"),
    ("ry", -Q, "Ry(-1.5707963267948966) (±π/2) 는 stabilizer 백엔드에서 미지원입니다"),
    ("ry", 0.3, "Ry(0.3) 은 0 또는 π 만 Clifford 로 지원합니다"),
    ("ry", float("-inf"), "Ry(-inf) 은 0 또는 π 만 Clifford 로 지원합니다"),
    ("rzz", Q, "Rzz(1.5707963267948966) 은 π 의 배수만 Clifford 로 지원합니다"),
    ("rzz", 1.0, "Rzz(1) 은 π 의 배수만 Clifford 로 지원합니다"),
])
def test_rotations_off_the_grid(refused, gate, theta, message):
    c = kv.Circuit(2)
    c.h(0)
    getattr(c, gate)(theta, *range(2 if gate == "rzz" else 1))
    refused(c, ValueError, message, kv.stabilizer_counts, c)


@pytest.mark.parametrize("theta", [1e300, -1e300, 1.797e308, sys.float_info.max, 2.0**53, 1e22,
                                   (2**24 + 2) * Q, 1e6 * PI, 2.0**20 * Q])
def test_large_angles_are_judged_by_their_remainder(theta):
    """Beyond 2^53 every double is a whole number of rounded quarter turns,
    yet few lie on the grid: an angle counts as Clifford when e^(iθ) is
    (within 1e-9 quarter turns) a power of i, as NumPy reduces it."""
    turns = np.angle(np.exp(1j * theta)) / Q
    k = round(turns)
    c = kv.Circuit(1)
    c.h(0)
    c.rz(theta, 0)
    c.h(0)
    c.measure_all()
    if abs(turns - k) > 1e-9:
        with pytest.raises(ValueError, match="π/2 의 배수 각도만 Clifford"):
            kv.stabilizer_counts(c, 10, 1)
        return
    want = kv.Circuit(1)
    want.h(0)
    for _ in range(k % 4):
        want.s(0)
    want.h(0)
    want.measure_all()
    assert kv.stabilizer_counts(c, 300, 3) == kv.stabilizer_counts(want, 300, 3)


# ------------------------------------------------------------ refusals


NON_CLIFFORD_GATES = [
    (lambda c: c.t(0), "T"), (lambda c: c.tdg(1), "Tdg"),
    (lambda c: c.u2(0.1, 0.2, 0), "U2(0.1, 0.2)"),
    (lambda c: c.u(1.0, 0.0, 2.5, 0), "U(1.0, 0.0, 2.5)"),
    (lambda c: c.ch(0, 1), "CH"), (lambda c: c.crx(0.5, 0, 1), "CRx(0.5)"),
    (lambda c: c.cry(0.5, 0, 1), "CRy(0.5)"), (lambda c: c.crz(PI, 0, 1), "CRz(3.141592653589793)"),
    (lambda c: c.cp(Q, 0, 1), "CP(1.5707963267948966)"), (lambda c: c.cu3(0.1, 0.2, 0.3, 0, 1), "CU3(0.1, 0.2, 0.3)"),
    (lambda c: c.cu(0.1, 0.2, 0.3, 0.4, 0, 1), "CU(0.1, 0.2, 0.3, 0.4)"),
    (lambda c: c.rxx(PI, 0, 1), "Rxx(3.141592653589793)"), (lambda c: c.ryy(0.0, 0, 1), "Ryy(0.0)"),
    (lambda c: c.ecr(0, 1), "Ecr"), (lambda c: c.rzx(0.25, 0, 1), "Rzx(0.25)"),
    (lambda c: c.xx_plus_yy(0.5, 0, 1), "XxPlusYy(0.5)"),
    (lambda c: c.xx_minus_yy(0.5, 0, 1), "XxMinusYy(0.5)"),
    (lambda c: c.ccx(0, 1, 2), "Toffoli"), (lambda c: c.cswap(0, 1, 2), "Fredkin"),
]


@pytest.mark.parametrize("add,text", NON_CLIFFORD_GATES)
def test_non_clifford_gates_are_refused(refused, add, text):
    c = kv.Circuit(3)
    c.h(0)
    add(c)
    refused(c, ValueError, NON_CLIFFORD.format(text), kv.stabilizer_counts, c, 10, 1, 0.5)


def _body(*steps):
    b = kv.Circuit(3)
    for name, *args in steps:
        getattr(b, name)(*args)
    return b


INSTRUCTIONS = [
    (lambda c: c.add_noise(kv.NoiseChannel.bit_flip(0.1), 1), "ApplyNoise { channel: BitFlip { p: 0.1 }, target: 1 }"),
    (lambda c: c.add_noise_2q(kv.NoiseChannel2.custom(kraus_arg(np.eye(4))), 0, 1),
     ("prefix", "ApplyNoise2 { channel: Custom { kraus_ops: [")),
    (lambda c: c.reset(2), "Reset { qubit: 2 }"),
    (lambda c: c.apply_unitary(np.eye(2, dtype=complex), [1]), ("prefix", "ApplyUnitary {")),
    (lambda c: (c.x(0), c.c_if_last([0], 1)), ("prefix", "IfEq {")),
    (lambda c: c.add_if_else([0], 1, _body(("x", 0))), ("prefix", "IfElse {")),
    (lambda c: c.add_while_loop([0], 1, _body(("x", 0)), 3), ("prefix", "WhileLoop {")),
    (lambda c: c.add_for_loop(2, _body(("h", 1))), ("prefix", "ForLoop {")),
    (lambda c: c.add_switch([0], [(0, _body(("x", 0)))]), ("prefix", "Switch {")),
    # H(0), Measure(0), H(0): the final measurement would not see the first
    (lambda c: (c.measure(0, 0), c.h(0)), "Measure { qubit: 0, cbit: 0 }"),
    (lambda c: (c.measure(1, 4), c.s(1)), "Measure { qubit: 1, cbit: 4 }"),
    (lambda c: (c.measure_all(), c.cz(2, 0)), "MeasureAll"),
]


@pytest.mark.parametrize("depolarizing", [0.0, 0.3])
@pytest.mark.parametrize("add,text", INSTRUCTIONS)
def test_unsupported_instructions_are_refused(refused, add, text, depolarizing):
    c = kv.Circuit(3)
    c.h(0)
    add(c)
    c.t(0)  # a later non-Clifford gate: the first refusal wins
    err = refused(c, ValueError, None, kv.stabilizer_counts, c, 10, None, depolarizing)
    message = str(err)
    assert message.startswith(UNSUPPORTED), message
    detail = message[len(UNSUPPORTED):]
    if isinstance(text, tuple):
        assert detail.startswith(text[1]), detail
    else:
        assert detail == text


@pytest.mark.parametrize("value", [-0.0, 0.0, 1.0, 0.5])
def test_depolarizing_range_accepted(value):
    c = kv.Circuit(2)
    c.h(0)
    c.cx(0, 1)
    counts = kv.stabilizer_counts(c, 200, 4, value)
    assert sum(counts.values()) == 200
    if value == 0.0:  # -0.0 too: exactly the noiseless run
        assert counts == kv.stabilizer_counts(c, 200, 4)


@pytest.mark.parametrize("value", [1.0000001, float("nan"), -0.1, float("inf"), -1e-300])
def test_depolarizing_range_refused(refused, value):
    c = kv.Circuit(2)
    c.t(0)  # the range check comes before the conversion
    refused(c, ValueError, "depolarizing 은 [0,1] 범위여야 합니다", kv.stabilizer_counts, c,
            depolarizing=value)


def test_argument_conversion():
    c = kv.Circuit(1)
    with pytest.raises(OverflowError):
        kv.stabilizer_counts(c, -1)
    with pytest.raises(OverflowError):
        kv.stabilizer_counts(c, 10, 2**64)
    with pytest.raises(TypeError, match="argument 'seed'"):
        kv.stabilizer_counts(c, 10, "1")
    with pytest.raises(TypeError, match="argument 'depolarizing'"):
        kv.stabilizer_counts(c, 10, None, "0.1")
    with pytest.raises(TypeError, match="argument 'circuit'"):
        kv.stabilizer_counts([c])
    with pytest.raises(TypeError, match="argument 'shots'"):
        kv.stabilizer_counts(c, 1.5)
    with pytest.raises(TypeError):
        kv.stabilizer_counts(c, 1, None, 0.0, 5)
    with pytest.raises(TypeError):
        kv.stabilizer_counts(shots=3)
    assert kv.stabilizer_counts(depolarizing=0, seed=2**64 - 1, shots=3, circuit=c) == {"0": 3}


def test_registration_and_docstring():
    names = kv.__all__
    assert names.index("stabilizer_counts") > names.index("run")
    fn = kv.stabilizer_counts
    assert fn.__module__ == "kivo_python"
    assert fn.__text_signature__ == "(circuit, shots=1024, seed=None, depolarizing=0.0)"
    assert "Aaronson" in fn.__doc__ and "ValueError" in fn.__doc__


def test_memory_refusal_for_huge_circuits(refused):
    c = kv.Circuit(2**40)
    c.h(3)
    err = refused(c, ValueError, None, kv.stabilizer_counts, c, 1)
    assert str(err).startswith("stabilizer_counts: n_qubits 1099511627776 의 tableau 에 "), str(err)
