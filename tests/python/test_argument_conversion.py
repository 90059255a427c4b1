"""Argument conversion of every module function and Circuit method: in the
order of the documented signature, and every failure naming its argument
(wrong types, tuples of the wrong length, texts without a UTF-8 form)."""

import numpy as np
import pytest

import kivo_python as kv

# A value that converts for each parameter name (the call may still fail
# later, after conversion).
VALID = {
    "circuit": lambda: kv.Circuit(3), "shots": 0, "seed": 1, "precision": "f64", "backend": "statevector",
    "max_bond_dim": 4, "trunc_threshold": 0.0, "sparse_max_entries": 16, "sparse_epsilon": 0.0,
    "bitstring": [0, 0, 0], "bitstrings": [[0, 0, 0]], "terms": [], "optimizer": "greedy", "trials": 1,
    "iters": 1, "restarts": 1, "gpu": False, "max_width": 0.0, "max_slices": 1, "n_workers": 1,
    "worker_id": 0, "path": [], "sliced_indices": [], "depolarizing": 0.0, "low_rank": False,
    "burn_in": 1, "thin": 1, "chains": 1, "disentangle": "fast", "disentangle_sweeps": 1,
    "preprocess": True, "disentangle_objective": "rank", "lookahead": 0,
    # Circuit methods
    "qubit": 0, "cbit": 0, "control": 0, "target": 1, "qubit0": 0, "qubit1": 1, "ctrl1": 0, "ctrl2": 1,
    "target1": 1, "target2": 2, "theta": 0.5, "phi": 0.5, "lambda": 0.5, "gamma": 0.1, "p": 0.1,
    "matrix": lambda: np.eye(2, dtype=complex), "validate": True, "targets": [0],
    "channel": lambda: kv.NoiseChannel.bit_flip(0.1), "q0": 0, "q1": 1, "cbit_indices": [0], "value": 0,
    "then_circuit": lambda: kv.Circuit(3), "else_circuit": None, "body_circuit": lambda: kv.Circuit(3),
    "max_iters": 1, "iterations": 1, "cases": [], "version": "2.0", "qasm": "OPENQASM 2.0;",
    "kraus_ops": [[[(1.0, 0.0), (0.0, 0.0)], [(0.0, 0.0), (1.0, 0.0)]]],
}
IDENTITY4 = [[(float(i == j), 0.0) for j in range(4)] for i in range(4)]
OVERRIDES = {("Circuit", "add_noise_2q", "channel"): lambda: kv.NoiseChannel2.custom([IDENTITY4])}


def parameters(fn):
    """Parameter names of the documented signature ("($self, theta, qubit)"),
    read as text: some are Python keywords (lambda)."""
    inner = fn.__text_signature__.strip()[1:-1]
    names = [part.split("=")[0].strip() for part in inner.split(",") if part.strip()]
    return [n for n in names if n not in ("$self", "$cls", "/", "*")]


def callables():
    """(label, owner name, callable factory, parameter names) of every
    module function and of every Circuit, NoiseChannel and SimulationResult
    member taking two or more arguments, parameters read from the
    documented signature."""
    out = []
    for name in kv.__all__[4:]:
        fn = getattr(kv, name)
        out.append((name, None, lambda fn=fn: fn, parameters(fn)))
    for cls in [kv.Circuit, kv.NoiseChannel, kv.NoiseChannel2]:
        for name, member in vars(cls).items():
            if name.startswith("_") or not callable(member):
                continue
            params = parameters(getattr(cls, name))
            if len(params) < 2:
                continue
            if cls is kv.Circuit:
                factory = lambda name=name: getattr(kv.Circuit(3), name)
            else:
                factory = lambda cls=cls, name=name: getattr(cls, name)
            out.append((f"{cls.__name__}.{name}", cls.__name__, factory, params))
    return out


CALLABLES = callables()


def valid(owner, fn, param):
    v = OVERRIDES.get((owner, fn.split(".")[-1], param), VALID[param])
    return v() if callable(v) else v


def test_every_parameter_has_a_valid_value():
    missing = {p for _, _, _, params in CALLABLES for p in params if p not in VALID}
    assert not missing


@pytest.mark.parametrize("label, owner, factory, params", CALLABLES, ids=[c[0] for c in CALLABLES])
def test_conversion_follows_the_signature(label, owner, factory, params):
    # Parameters before i convert, parameters from i on cannot: the first
    # failure reported is always parameter i.
    for i, name in enumerate(params):
        kwargs = {p: valid(owner, label, p) for p in params[:i]}
        kwargs.update({p: object() for p in params[i:]})
        with pytest.raises(TypeError) as info:
            factory()(**kwargs)
        assert str(info.value).startswith(f"argument '{name}': "), (label, name, str(info.value))


def test_tensornet_run_converts_its_seed_before_the_optimizer():
    c = kv.Circuit(1)
    with pytest.raises(OverflowError, match="^argument 'seed': "):
        kv.tensornet_run(c, seed=-1, optimizer=5, trials=-1, iters=-1, restarts=-1)
    with pytest.raises(TypeError, match="^argument 'seed': "):
        kv.tensornet_run(c, 0, "x", 5)
    with pytest.raises(TypeError, match="^argument 'optimizer': "):
        kv.tensornet_run(c, 0, 7, 5, -1)


def _result():
    c = kv.Circuit(1)
    c.h(0)
    return kv.run(c, shots=0)


# (call, argument, expected length, given length)
TUPLE_LENGTHS = [
    (lambda: _result().expectation([([3], 1.0)]), "terms", 3, 2),
    (lambda: kv.camps_expectation(kv.Circuit(1), [([3], 1.0, 0.0, 0.0)]), "terms", 3, 4),
    (lambda: kv.clifford_t_expectation(kv.Circuit(1), [("Z", 1.0)]), "terms", 3, 2),
    (lambda: kv.tensornet_expectation(kv.Circuit(1), [("Z",)]), "terms", 3, 1),
    (lambda: kv.tensornet_amplitude_worker_with_plan(kv.Circuit(1), [0], [(0, 1, 2)], [], 1, 0), "path", 2, 3),
    (lambda: kv.Circuit(1).add_switch([0], [(0,)]), "cases", 2, 1),
    (lambda: kv.NoiseChannel.custom([[[(1.0, 0.0, 0.0), (0.0, 0.0)], [(0.0, 0.0), (1.0, 0.0)]]]), "kraus_ops", 2, 3),
    (lambda: kv.NoiseChannel2.custom([[[(1.0,)] * 4] * 4]), "kraus_ops", 2, 1),
]


@pytest.mark.parametrize("call, name, want, got", TUPLE_LENGTHS,
                         ids=["expectation", "camps", "clifford_t", "tensornet", "path", "cases", "kraus",
                              "kraus2"])
def test_tuple_length_errors_name_the_argument(call, name, want, got):
    with pytest.raises(ValueError) as info:
        call()
    assert str(info.value) == (f"argument '{name}': expected tuple of length {want}, "
                               f"but got tuple of length {got}")


LONE = "X\ud800"  # a lone surrogate: a str without a UTF-8 form

# (call, argument) of every text argument
TEXTS = [
    (lambda: kv.tensornet_expectation(kv.Circuit(2), [(LONE, 1.0, 0.0)]), "terms"),
    (lambda: kv.clifford_t_expectation(kv.Circuit(2), [(LONE, 1.0, 0.0)]), "terms"),
    (lambda: kv.run(kv.Circuit(1), precision=LONE), "precision"),
    (lambda: kv.run(kv.Circuit(1), backend=LONE), "backend"),
    (lambda: kv.tensornet_run(kv.Circuit(1), optimizer=LONE), "optimizer"),
    (lambda: kv.tensornet_plan(kv.Circuit(1), optimizer=LONE), "optimizer"),
    (lambda: kv.camps_expectation(kv.Circuit(1), [], disentangle=LONE), "disentangle"),
    (lambda: kv.camps_expectation(kv.Circuit(1), [], disentangle_objective=LONE), "disentangle_objective"),
    (lambda: kv.Circuit.from_qasm("OPENQASM 2.0;\n// " + LONE), "qasm"),
    (lambda: kv.Circuit(1).to_qasm(LONE), "version"),
]


@pytest.mark.parametrize("call, name", TEXTS, ids=[f"{i}-{t[1]}" for i, t in enumerate(TEXTS)])
def test_texts_without_utf8_form_name_the_argument(call, name):
    with pytest.raises(ValueError) as info:
        call()
    text = str(info.value)
    assert text.startswith(f"argument '{name}': ") and "surrogates not allowed" in text, text
    assert not isinstance(info.value, UnicodeError)
