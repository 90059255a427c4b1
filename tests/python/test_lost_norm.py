"""One verdict per state whose norm truncation (MPS) or a shrinking matrix
(sparse, pruned readouts) has nearly or wholly lost: every readout of the
result (probabilities, expectation), static sampling and the draws of
trajectories either all answer, with the values of the normalised state,
or all refuse with the same text after their own lead. The verdict is read
off the squared norm the engine holds (mps_final_norm_sq for an MPS): a
state is answered when it is at least the smallest normal number of the
precision. Each table spans both sides of that floor in each precision,
and the sizes around the 20-qubit dense copy of the results."""

import re

import numpy as np
import pytest

import kivo_python as kv
from statevector_model import X, apply

NC = kv.NoiseChannel
TINY = {p: float(np.finfo(np.float32 if p == "f32" else np.float64).tiny) for p in ("f32", "f64")}
TOL = {"f32": 2e-5, "f64": 1e-10}
FLOOR_EXPONENT = {"f32": 126, "f64": 1022}  # the floors are 2^-126 and 2^-1022
ANGLE = 0.7  # ry angle of the last qubit, which no truncation touches
P1 = (1 - np.cos(ANGLE)) / 2  # its weight of outcome 1
SIZES = [2, 20, 21, 24]
LEAD = r"(probabilities\(\)|expectation\(\)|(?:measure: |reset: |noise: )?측정 불가): "


def known_part(n):
    """ry on the last qubit and h on qubits 2 to 9 (those below the last):
    qubits no truncation touches, whose values are known exactly, and which
    spread the state over many amplitudes."""
    c = kv.Circuit(n)
    if n > 2:
        c.ry(ANGLE, n - 1)
    for q in range(2, min(n - 1, 10)):
        c.h(q)
    return c


def halvings(n, k):
    """The known part, then k pairs (h 0, cx 0 1): with max_bond_dim=1 each
    pair keeps one of two equal Schmidt terms of qubits 0 and 1 and so
    halves the squared norm."""
    c = known_part(n)
    for _ in range(k):
        c.h(0)
        c.cx(0, 1)
    return c


def shrunk(n, e):
    """The known part, h on qubit 0 and 2^-e·I on qubit 1 (sparse only):
    squared norm 2^-2e."""
    c = known_part(n)
    c.h(0)
    c.apply_unitary(np.eye(2, dtype=complex) * 2.0 ** -e, [1])
    return c


def attempt(fn):
    try:
        return fn(), None
    except ValueError as e:
        return None, str(e)


def normalised(psi):
    """The held amplitudes as a unit vector, rescaled by their largest
    magnitude first so that NumPy's squares stay in the normal range."""
    psi = psi.astype(complex)
    psi = psi / np.max(np.abs(psi))
    return psi / np.linalg.norm(psi)


def with_tail(make, n, tail):
    """The circuit of `make` followed by `tail` ((method, *args), qubit -1
    standing for the last)."""
    c = make()
    for method, *args in tail:
        getattr(c, method)(*[n - 1 if isinstance(a, int) and a == -1 else a for a in args])
    return c


# trajectory tails: the draw that meets the state first (a mid-circuit
# measurement, a reset, a damping branch), and the fraction of outcome 1 of
# the last qubit's measurement, from its weight p1 before the tail
TRAJECTORY_TAILS = [
    ([("measure", -1, 0), ("x", 0)], lambda p1: p1),
    ([("reset", 0), ("measure", -1, 0)], lambda p1: p1),
    ([("add_noise", NC.amplitude_damping(0.5), -1), ("measure", -1, 0)], lambda p1: p1 / 2),
]


def runs_of(make, n, kw, seed, static_tails, trajectories=True):
    """The runs that draw from the state: static sampling, then (unless
    left out) the trajectory tails."""
    tails = list(static_tails) + ([t for t, _ in TRAJECTORY_TAILS] if trajectories else [])
    names = [f"shots {i}" for i in range(len(static_tails))]
    names += [f"trajectory {i}" for i in range(len(tails) - len(static_tails))]
    shots = [400] * len(static_tails) + [30] * (len(tails) - len(static_tails))
    return {name: (lambda t=t, s=s: kv.run(with_tail(make, n, t), shots=s, seed=seed, **kw).counts())
            for name, t, s in zip(names, tails, shots)}


def oracle(r, n, answers):
    """The normalised held state (20 qubits or fewer) and the weight of
    outcome 1 of the last qubit."""
    if not answers or n > 20:
        return None, P1
    psi = normalised(r.statevector())
    return psi, float(np.sum(np.abs(psi[(np.arange(psi.size) >> (n - 1)) & 1 == 1]) ** 2))


def readouts(r, n, runs):
    """Every readout of one state: name -> (value, refusal text)."""
    terms = [([0] * (n - 1) + [3], 1.0, 0.0), ([0] * n, 0.25, 0.0), ([0, 0, 1] + [0] * (n - 3), 0.5, 0.0)]
    if n == 2:
        terms = [([0, 3], 1.0, 0.0), ([0, 0], 0.25, 0.0), ([1, 0], 0.5, 0.0)]
    out = {"expectation": attempt(lambda: (terms, r.expectation(terms)))}
    if n <= 20:
        out["probabilities"] = attempt(r.probabilities)
    for name, fn in runs.items():
        out[name] = attempt(fn)
    return out


def check(results, answers, psi, p1, tol):
    verdicts = {name: err is None for name, (_, err) in results.items()}
    assert set(verdicts.values()) == {answers}, {name: err for name, (_, err) in results.items()}
    if not answers:
        bodies = set()
        for name, (_, err) in results.items():
            m = re.match(LEAD + "(.*)$", err)
            assert m, (name, err)
            bodies.add(re.sub(r"[0-9][0-9.e+-]*", "#", m.group(2)))
        assert len(bodies) == 1, bodies
        return
    terms, got = results["expectation"][0]
    if psi is not None:
        want = 0.0
        for codes, re_, _ in terms:
            v = psi
            for q, code in enumerate(codes):
                if code == 1:
                    v = apply(v, X, [q])
                elif code == 3:
                    v = v * np.where((np.arange(psi.size) >> q) & 1, -1, 1)
            want += re_ * np.vdot(psi, v).real
        np.testing.assert_allclose(results["probabilities"][0], np.abs(psi) ** 2, atol=1e-6)
    else:
        want = np.cos(ANGLE) + 0.25 + 0.5  # X on qubit 2, in |+>
    assert got == pytest.approx(want, abs=10 * tol)
    for name, (counts, _) in results.items():
        if name.startswith("shots"):
            shots = sum(counts.values())
            for key in counts:
                assert psi is None or 2 ** len(key) < psi.size or abs(psi[int(key, 2)]) ** 2 > 1e-9, (name, key)
            ones = sum(v for key, v in counts.items() if key[0] == "1") / shots
            assert abs(ones - p1) < 5 * np.sqrt(p1 * (1 - p1) / shots) + 1e-9, (name, ones, p1)
        elif name.startswith("trajectory"):
            frac = TRAJECTORY_TAILS[int(name.split()[1])][1](p1)
            shots = sum(counts.values())
            ones = counts.get("1", 0) / shots
            assert abs(ones - frac) < 5 * np.sqrt(frac * (1 - frac) / shots) + 1e-9, (name, ones, frac)


# backend, precision, pairs of halvings: an MPS squared norm of 2^-k, above
# the floor (2^-126 in f32, 2^-1022 in f64), just below it (subnormal), and
# gone (0)
MPS_CASES = ([("mps", "f32", k) for k in (120, 124, 128, 200)]
             + [("mps", "f64", k) for k in (1020, 1024, 1100)]
             + [("wgpu_mps", "f32", k) for k in (124, 128, 200)])


@pytest.mark.parametrize("n", SIZES)
@pytest.mark.parametrize("backend, precision, k", MPS_CASES)
def test_one_verdict_per_mps_state(backend, precision, k, n):
    kw = dict(backend=backend, precision=precision, max_bond_dim=1, trunc_threshold=0.0)
    make = lambda: halvings(n, k)  # noqa: E731
    r = kv.run(make(), shots=0, **kw)
    norm = r.mps_final_norm_sq
    answers = norm >= TINY[precision]
    assert answers == (k <= FLOOR_EXPONENT[precision]), norm  # the side the case was built for
    assert norm > 0 or not answers
    # wgpu_mps hands trajectories to the CPU f32 MPS of the "mps" rows.
    runs = runs_of(make, n, kw, k, [[("measure_all",)], [("measure", -1, 0)]], backend == "mps")
    psi, p1 = oracle(r, n, answers)
    check(readouts(r, n, runs), answers, psi, p1, TOL[precision])


# 2^-e on qubit 1: a sparse squared norm of 2^-2e, above 2^-1022, just below
# it, and far below (still positive)
SPARSE_CASES = [(510, True), (512, False), (530, False)]


@pytest.mark.parametrize("n", SIZES)
@pytest.mark.parametrize("e, answers", SPARSE_CASES)
def test_one_verdict_per_pruned_sparse_state(e, answers, n):
    kw = dict(backend="sparse", sparse_epsilon=1e-300)
    make = lambda: shrunk(n, e)  # noqa: E731
    r = kv.run(make(), shots=0, **kw)
    runs = runs_of(make, n, kw, e, [[("measure_all",)]])
    psi, p1 = oracle(r, n, answers)
    check(readouts(r, n, runs), answers, psi, p1, TOL["f64"])


def test_the_rule_is_said_where_users_look():
    floors = [f"{np.finfo(t).tiny:.1e}" for t in (np.float32, np.float64)]  # "1.2e-38", "2.2e-308"
    docs = [kv.run.__doc__, kv.SimulationResult.probabilities.__doc__,
            kv.SimulationResult.expectation.__doc__, kv.SimulationResult.mps_final_norm_sq.__doc__]
    for doc in docs:
        assert all(floor in doc for floor in floors) and "ValueError" in doc, doc
    for doc in docs[:3]:
        assert "mps_final_norm_sq" in doc, doc  # where the rule is said in full
    assert "trajectory" in docs[3] and "sparse" in docs[3]
