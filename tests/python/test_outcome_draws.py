"""A draw never lands on an outcome that holds no weight.

In single precision the weights of a measurement's two outcomes need not add
up to the norm they are compared against (an MPS contracts the norm over the
whole chain, the weight of one outcome over part of it), so a uniform near 1
could land on an outcome of weight 0: its projection had no norm and the run
was refused as if the state had lost it. The circuits below keep a qubit in
a definite state and measure or damp it again and again; their counts are
checked against a NumPy model of the qubits involved."""

import numpy as np
import pytest

import kivo_python as kv
from conftest import chi_square
from statevector_model import H

NC = kv.NoiseChannel


def kraus_of(name):
    """The textbook Kraus operators of the channels used here."""
    if name == "amplitude_damping":
        g = 1.0
        return NC.amplitude_damping(g), [np.diag([1, np.sqrt(1 - g)]), np.array([[0, np.sqrt(g)], [0, 0]])]
    if name == "phase_damping":
        g = 1.0
        return NC.phase_damping(g), [np.diag([1, np.sqrt(1 - g)]), np.diag([0, np.sqrt(g)])]
    g, p = 0.5, 0.0
    return NC.generalized_amplitude_damping(g, p), [
        np.sqrt(p) * np.diag([1, np.sqrt(1 - g)]), np.sqrt(p) * np.array([[0, np.sqrt(g)], [0, 0]]),
        np.sqrt(1 - p) * np.diag([np.sqrt(1 - g), 1]), np.sqrt(1 - p) * np.array([[0, 0], [np.sqrt(g), 0]])]


def remeasure(n):
    """q0 measured into c0 and, after a gate elsewhere, again into c1; q1
    into c2. Keys c2 c1 c0."""
    c = kv.Circuit(n)
    c.h(0)
    c.measure(0, 0)
    c.h(1)
    c.measure(0, 1)
    c.measure(1, 2)
    p = np.abs(H[:, 0]) ** 2
    probs = np.zeros(8)
    for a in range(2):
        for b in range(2):
            probs[b << 2 | a << 1 | a] = p[a] * p[b]
    return c, probs


def measure_all_again(n):
    """The shape first reported: q0 measured, a gate on q1, then every qubit
    measured (keys of n characters)."""
    c = kv.Circuit(n)
    c.h(0)
    c.measure(0, 0)
    c.h(1)
    c.measure_all()
    p = np.abs(H[:, 0]) ** 2
    probs = np.zeros(2 ** n)
    probs[:4] = np.kron(p, p)
    return c, probs


def damped(name, n, reps=20):
    """q0 prepared in |1>, then damped `reps` times (re-excited by X before
    each full-strength amplitude damping, left alone for the others, whose
    generalised form gets an X pair around each damping); q0 measured into
    c0 and q1 (after H) into c1. Keys c1 c0."""
    channel, kraus = kraus_of(name)
    c = kv.Circuit(n)
    rho = np.diag([0.0, 1.0]).astype(complex)
    for q in range(1, n):
        c.h(q)
    if name != "amplitude_damping":
        c.x(0)
    for _ in range(reps):
        if name == "amplitude_damping":
            c.x(0)
        c.add_noise(channel, 0)
        rho = sum(k @ rho @ k.conj().T for k in kraus)
        if name == "generalized_amplitude_damping":
            c.x(0)  # an identity pair: the next damping finds |1> again
            c.x(0)
    c.measure(0, 0)
    c.h(n - 1)
    c.measure(1, 1)
    p0 = np.array([rho[0, 0].real, rho[1, 1].real])
    p1 = np.abs(H[:, 0]) ** 2
    return c, np.kron(p1, p0)


FAMILIES = {
    "remeasure": remeasure,
    "measure_all_again": measure_all_again,
    "amplitude_damping": lambda n: damped("amplitude_damping", n),
    "phase_damping": lambda n: damped("phase_damping", n),
    "generalized_amplitude_damping": lambda n: damped("generalized_amplitude_damping", n),
}


def check_counts(counts, probs, shots):
    """Only outcomes of positive probability, in proportions that pass a
    chi-square test (0.9999 quantile with at most 3 degrees of freedom is
    below 22)."""
    width = int(np.log2(len(probs)))
    impossible = {k: v for k, v in counts.items() if probs[int(k, 2)] == 0 or len(k) != width}
    assert not impossible, impossible
    stat, dof = chi_square(counts, probs, shots)
    assert dof <= 3 and stat < 22, (stat, dof, counts)


# Seeded single-precision runs that were refused with "측정 불가: ...
# (total=0)" and lost every count: a draw near 1 landed on the outcome of
# weight 0 of a qubit measured (or damped) again.
@pytest.mark.parametrize("backend, family, n, seed, shots", [
    ("mps", "measure_all_again", 3, 403, 30853),
    ("wgpu_mps", "measure_all_again", 3, 403, 30853),
    ("mps", "amplitude_damping", 40, 46, 200),
    ("wgpu_mps", "amplitude_damping", 40, 47, 200),
    ("mps", "phase_damping", 40, 46, 200),
    ("mps", "generalized_amplitude_damping", 80, 47, 200),
])
def test_seeded_runs_that_were_refused_keep_their_counts(backend, family, n, seed, shots):
    c, probs = FAMILIES[family](n)
    r = kv.run(c, shots=shots, seed=seed, backend=backend, precision="f32")
    check_counts(r.counts(), probs, shots)
    # the run's other draws are what they were: the same seed repeats them
    assert kv.run(c, shots=shots, seed=seed, backend=backend, precision="f32").counts() == r.counts()


ENGINES = [("statevector", "f32", 4), ("statevector", "f64", 4), ("density", "f32", 3), ("density", "f64", 3),
           ("sparse", "f64", 8), ("mps", "f32", 40), ("mps", "f64", 40), ("wgpu", "f32", 4),
           ("wgpu_mps", "f32", 40)]
DRAWN = ["remeasure", "amplitude_damping", "phase_damping", "generalized_amplitude_damping"]


# "wgpu" measures on the GPU only in circuits without noise; with noise it
# hands the channels to the single-precision CPU kernels of "statevector".
@pytest.mark.parametrize("backend, precision, n, family", [
    (b, p, n, f) for b, p, n in ENGINES for f in DRAWN if b != "wgpu" or f == "remeasure"])
def test_every_engine_draws_only_outcomes_that_hold_weight(backend, precision, n, family):
    c, probs = FAMILIES[family](n)
    shots = 300
    r = kv.run(c, shots=shots, seed=46, backend=backend, precision=precision)
    check_counts(r.counts(), probs, shots)


def test_static_mps_sampling_of_definite_qubits():
    """Shots drawn site by site from a 24-qubit MPS: the qubits flipped by X
    always read 1, the others (after H) are fair coins."""
    n, shots = 24, 2000
    c = kv.Circuit(n)
    for q in range(n):
        (c.x if q % 3 == 0 else c.h)(q)
    c.measure_all()
    for precision in ("f32", "f64"):
        counts = kv.run(c, shots=shots, seed=5, backend="mps", precision=precision).counts()
        bits = np.array([[int(ch) for ch in key[::-1]] for key, v in counts.items() for _ in range(v)])
        assert bits.shape == (shots, n)
        assert bits[:, ::3].all()
        ones = bits[:, [q for q in range(n) if q % 3]].mean(axis=0)
        assert np.all(np.abs(ones - 0.5) < 5 * np.sqrt(0.25 / shots)), ones
