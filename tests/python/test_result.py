"""SimulationResult of the state-vector kinds: arrays, counts, properties."""

import gc

import numpy as np
import pytest

import kivo_python as kv
from statevector_model import random_mirror

NO_DENSITY = ("density_matrix(): statevector backend 결과입니다. statevector() 를 사용하거나 "
              "backend='density_matrix' 로 실행하세요")
DTYPES = {"f64": (np.complex128, np.float64), "f32": (np.complex64, np.float32)}


def result(n=3, precision="f64", shots=0, seed=1, measure=False):
    m = random_mirror(np.random.default_rng(n), n, 20)
    if measure:
        m.circuit.measure_all()
    return kv.run(m.circuit, shots=shots, seed=seed, precision=precision), m.state


def test_one_qubit_zero_state():
    r = kv.run(kv.Circuit(1), shots=0)
    sv = r.statevector()
    assert sv.dtype == np.complex128 and sv.shape == (2,)
    assert sv.tolist() == [1 + 0j, 0j]
    p = r.probabilities()
    assert p.dtype == np.float64 and p.tolist() == [1.0, 0.0]
    with pytest.raises(ValueError) as info:
        r.density_matrix()
    assert str(info.value) == NO_DENSITY
    with pytest.raises(ValueError):  # the same again: the result is unchanged
        r.density_matrix()
    assert r.counts() == {}


@pytest.mark.parametrize("precision", ["f64", "f32"])
def test_arrays_follow_the_result_precision(precision):
    r, state = result(5, precision)
    ctype, rtype = DTYPES[precision]
    sv = r.statevector()
    assert sv.dtype == ctype and sv.shape == (32,) and sv.ndim == 1
    np.testing.assert_allclose(sv, state, atol=1e-5)
    p = r.probabilities()
    assert p.dtype == rtype and p.shape == (32,)
    # re² + im² in the result's own precision, bit for bit
    re, im = sv.real, sv.imag
    assert np.array_equal(p, re * re + im * im)
    assert (r.backend, r.precision) == ("statevector", precision)


@pytest.mark.parametrize("name", ["mps_max_bond_dim", "mps_final_norm_sq",
                                  "mps_truncation_error_sum", "mps_trunc_threshold",
                                  "mps_observed_max_bond_dim", "sparse_nnz", "sparse_peak_nnz"])
@pytest.mark.parametrize("precision", ["f64", "f32"])
def test_statistics_of_other_backends_are_none(name, precision):
    r, _ = result(2, precision)
    assert getattr(r, name) is None


@pytest.mark.parametrize("name", ["backend", "precision", "mps_max_bond_dim", "sparse_nnz"])
def test_properties_are_read_only(name):
    r, _ = result(1)
    with pytest.raises(AttributeError):
        setattr(r, name, None)
    assert kv.SimulationResult.__dict__[name].__doc__


def test_counts_is_a_fresh_dict_each_call():
    r, state = result(4, shots=3000, measure=True)
    a = r.counts()
    b = r.counts()
    assert a == b and a is not b
    assert all(type(k) is str and len(k) == 4 for k in a)
    assert all(type(v) is int and v > 0 for v in a.values())
    assert sum(a.values()) == 3000
    a.clear()
    a["x"] = 1
    assert r.counts() == b
    # every observed outcome has non-zero probability
    assert all(np.abs(state[int(k, 2)]) ** 2 > 1e-12 for k in b)


@pytest.mark.parametrize("method", ["statevector", "probabilities"])
def test_arrays_are_writable_independent_copies(method):
    r, _ = result(3)
    a = getattr(r, method)()
    keep = a.copy()
    assert a.flags.writeable and a.flags.c_contiguous
    assert a.base is not None  # the buffer belongs to an owner object
    a[:] = 7
    b = getattr(r, method)()
    assert np.array_equal(b, keep) and not np.shares_memory(a, b)
    # arrays outlive the result object
    del r
    gc.collect()
    assert np.array_equal(b, keep) and np.all(a == 7)


def test_method_docstrings():
    for name in ["counts", "statevector", "probabilities", "density_matrix"]:
        assert getattr(kv.SimulationResult, name).__text_signature__ == "($self)"
    assert kv.SimulationResult.expectation.__text_signature__ == "($self, terms)"
    r, _ = result(1)
    with pytest.raises(TypeError):
        r.counts(1)


def test_large_result_round_trip():
    """A 20-qubit state: arrays of 2^20 entries, one pass each."""
    c = kv.Circuit(20)
    for q in range(20):
        c.h(q)
    r = kv.run(c, shots=0, precision="f32")
    sv = r.statevector()
    assert sv.shape == (2**20,)
    np.testing.assert_allclose(sv, np.full(2**20, 2**-10, dtype=np.complex64), rtol=1e-6)
    np.testing.assert_allclose(r.probabilities().sum(dtype=np.float64), 1.0, rtol=1e-5)


@pytest.mark.parametrize("backend", ["statevector", "sparse", "mps", "density_matrix", "wgpu", "wgpu_mps"])
def test_trajectory_results_hold_the_last_trajectorys_state(backend):
    """h 0, measure 0, h 1 mid-circuit: the shots split between the two
    outcomes of qubit 0, while the arrays are one branch, |m> (x) |+>."""
    c = kv.Circuit(2)
    c.h(0)
    c.measure(0, 0)
    c.h(1)
    r = kv.run(c, shots=400, seed=9, backend=backend)
    assert set(r.counts()) == {"0", "1"}
    plus = np.full(2, 2**-0.5)
    branches = [np.kron(plus, np.eye(2)[m]) for m in (0, 1)]  # qubit 0 is the low bit
    p = r.probabilities()
    assert any(np.allclose(p, b * b, atol=1e-6) for b in branches), p
    if backend != "density_matrix":
        sv = r.statevector()
        assert any(np.allclose(sv, b, atol=1e-6) for b in branches), sv
    for name in ["statevector", "probabilities"]:
        doc = getattr(kv.SimulationResult, name).__doc__
        assert "마지막 trajectory" in doc and "counts()" in doc, name
