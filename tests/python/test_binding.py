"""The binding layer itself: argument binding and conversion, docstrings and
text signatures, module registration, borrow flags, and the limits the
binding adds on top of the per-method checks."""

import importlib
import inspect
import sys
from fractions import Fraction

import numpy as np
import pytest

import kivo_python as kv
from conftest import circuit_state, run_python

# ------------------------------------------------------------ module


CLASSES = ["Circuit", "SimulationResult", "NoiseChannel", "NoiseChannel2"]
FUNCTIONS = ["run", "tensornet_amplitude", "tensornet_run", "tensornet_expectation",
             "tensornet_contraction_cost", "tensornet_plan", "tensornet_plan_profile",
             "tensornet_plan_with_path", "tensornet_amplitude_worker",
             "tensornet_amplitude_worker_with_plan", "stabilizer_counts", "clifford_t_amplitude",
             "clifford_t_expectation", "clifford_t_sample", "camps_expectation",
             "tensornet_amplitude_batch"]


def test_module_registers_the_classes_in_order():
    assert kv.__all__ == CLASSES + FUNCTIONS
    assert kv.__doc__ == ""
    for name in CLASSES:
        cls = getattr(kv, name)
        assert isinstance(cls, type) and cls.__module__ == "kivo_python"
    for name in FUNCTIONS:
        fn = getattr(kv, name)
        assert callable(fn) and fn.__module__ == "kivo_python"


def test_second_initialisation_returns_the_same_module():
    first = sys.modules.pop("kivo_python")
    try:
        again = importlib.import_module("kivo_python")
        assert again is first
        assert again.__all__ == CLASSES + FUNCTIONS
    finally:
        sys.modules["kivo_python"] = first


def test_import_in_a_sub_interpreter_is_refused():
    out = "\n".join(run_python("""
        import _xxsubinterpreters as interpreters
        import kivo_python
        sub = interpreters.create()
        try:
            interpreters.run_string(sub, "import kivo_python")
        except Exception as e:
            print("refused:", e)
        else:
            print("accepted")
    """))
    assert out.startswith("refused:") and "ImportError" in out, out


@pytest.mark.parametrize("cls", [kv.SimulationResult, kv.NoiseChannel, kv.NoiseChannel2])
def test_classes_without_constructor(cls):
    with pytest.raises(TypeError, match="No constructor defined for " + cls.__name__):
        cls()


@pytest.mark.parametrize("cls", [kv.Circuit, kv.SimulationResult, kv.NoiseChannel,
                                 kv.NoiseChannel2])
def test_classes_are_immutable(cls):
    with pytest.raises(TypeError):
        cls.__new__ = staticmethod(lambda c, *a: object.__new__(c))
    with pytest.raises(TypeError):
        cls.extra = 1
    with pytest.raises(TypeError):
        object.__new__(cls)


def test_no_uninitialised_instance_can_be_made():
    # Replacing __new__ used to make instances whose C++ part was never
    # built; calling a method on one crashed the interpreter.
    assert run_python("""
        import kivo_python as kv
        for cls in (kv.Circuit, kv.SimulationResult, kv.NoiseChannel, kv.NoiseChannel2):
            try:
                cls.__new__ = staticmethod(lambda c, *a: object.__new__(c))
            except TypeError:
                pass
        print(kv.Circuit(2).num_qubits())
    """) == ["2"]


# ------------------------------------------------------------ docstrings


def circuit_methods():
    return [n for n, v in vars(kv.Circuit).items()
            if not n.startswith("_") and callable(v)]


def test_class_docstring_and_signature():
    assert kv.Circuit.__doc__ == "Python에서 사용 가능한 양자 회로 클래스."
    assert kv.Circuit.__text_signature__ == "(n_qubits)"
    assert str(inspect.signature(kv.Circuit)) == "(n_qubits)"
    assert kv.NoiseChannel.__doc__ and kv.NoiseChannel2.__doc__ and kv.SimulationResult.__doc__


def signature_names(fn):
    """Parameter names of a text signature. Read by hand: some names (lambda)
    are Python keywords, which inspect.signature cannot parse."""
    text = fn.__text_signature__
    assert text.startswith("(") and text.endswith(")"), text
    return [p.split("=")[0].strip() for p in text[1:-1].split(",") if p.strip()]


def test_every_method_has_a_text_signature_that_binds():
    """The signature line and the names the binder accepts must agree: every
    method called with only keywords, taken from its own signature, gets
    past binding (its conversion then fails on a value no parameter takes)."""
    class Unconvertible:
        pass

    assert str(inspect.signature(kv.Circuit.h)) == "(self, /, qubit)"
    for name in circuit_methods():
        params = signature_names(getattr(kv.Circuit, name))
        if isinstance(vars(kv.Circuit)[name], staticmethod):  # from_qasm
            assert params[0] != "$self", name
        else:
            assert params[0] == "$self", name
            params = params[1:]
        kwargs = {p: Unconvertible() for p in params}
        if not kwargs:
            continue
        with pytest.raises(TypeError, match=r"^argument '"):
            getattr(kv.Circuit(1), name)(**kwargs)
    for cls in (kv.NoiseChannel, kv.NoiseChannel2):
        for name in vars(cls):
            if name.startswith("_"):
                continue
            fn = getattr(cls, name)
            params = signature_names(fn)
            assert params and params[0] != "$self", (cls, name)
            with pytest.raises(TypeError, match=r"^argument '"):
                fn(**{p: Unconvertible() for p in params})


def test_gate_methods_sit_between_num_qubits_and_measure():
    names = circuit_methods()
    start, end = names.index("num_qubits"), names.index("measure")
    gates = names[start + 1:end]
    assert len(gates) == 39
    assert gates[:3] == ["h", "x", "y"] and gates[-2:] == ["ccx", "cswap"]


def test_method_docstring_layout():
    assert kv.Circuit.h.__text_signature__ == "($self, qubit)"
    assert kv.Circuit.h.__doc__ is None  # nothing after the separator
    assert kv.Circuit.unitary.__text_signature__ == "($self, matrix, qubit, validate=True)"
    assert kv.Circuit.unitary.__doc__.startswith("2×2")
    assert kv.NoiseChannel.bit_flip.__text_signature__ == "(p)"
    assert kv.Circuit.measure_all.__text_signature__ == "($self)"
    assert "라디안" in kv.Circuit.global_phase.__doc__


# ------------------------------------------------------------ binding


@pytest.mark.parametrize("call, pattern", [
    (lambda c: c.rx(0.5), r"^Circuit\.rx\(\) missing required argument 'qubit'$"),
    (lambda c: c.rx(0.5, 0, 1), r"^Circuit\.rx\(\) takes 2 positional arguments but 3 were given$"),
    (lambda c: c.rx(0.5, theta=0.5), r"^Circuit\.rx\(\) got multiple values for argument 'theta'$"),
    (lambda c: c.rx(0.5, 0, angle=1), r"^Circuit\.rx\(\) got an unexpected keyword argument 'angle'$"),
    (lambda c: kv.Circuit(), r"^Circuit\(\) missing required argument 'n_qubits'$"),
    (lambda c: kv.Circuit(1, n_qubits=1), r"^Circuit\(\) got multiple values for argument 'n_qubits'$"),
    (lambda c: c.measure_all(0), r"takes no arguments"),
    (lambda c: kv.NoiseChannel.bit_flip(q=0.1), r"^NoiseChannel\.bit_flip\(\) got an unexpected"),
])
def test_binding_errors_name_function_and_argument(call, pattern):
    c = kv.Circuit(2)
    with pytest.raises(TypeError, match=pattern):
        call(c)
    assert c.instructions() == []


def test_keywords_in_any_order_and_defaults():
    m = np.array([[0, 1], [1, 0]], dtype=complex)
    a, b = kv.Circuit(3), kv.Circuit(3)
    a.cu(0.1, 0.2, 0.3, 0.4, 2, 0)
    b.cu(target=0, gamma=0.4, control=2, theta=0.1, **{"lambda": 0.3, "phi": 0.2})
    a.unitary(m, 1)
    b.unitary(validate=True, qubit=1, matrix=m)
    a.add_if_else([0], 1, kv.Circuit(3))
    b.add_if_else([0], 1, kv.Circuit(3), else_circuit=None)
    assert circuit_state(a) == circuit_state(b)


class Index:
    """An integer-like object that is not an int."""

    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


@pytest.mark.parametrize("value, expected", [
    (True, 1), (np.int64(2), 2), (np.uint64(2**64 - 1), 2**64 - 1), (Index(7), 7), (2**64 - 1, 2**64 - 1),
])
def test_unsigned_integers_accept_int_like_objects(value, expected):
    assert kv.Circuit(value).num_qubits() == expected


@pytest.mark.parametrize("value, exc", [
    (-1, OverflowError),
    (2**64, OverflowError),
    (Index(-1), OverflowError),
    (2.0, TypeError),
    ("3", TypeError),
    (np.float64(1.0), TypeError),
])
def test_unsigned_integer_refusals(value, exc):
    # Every conversion error names the argument, overflow included.
    with pytest.raises(exc) as info:
        kv.Circuit(value)
    assert type(info.value) is exc
    assert str(info.value).startswith("argument 'n_qubits': ")


@pytest.mark.parametrize("value, expected", [
    (1, 1.0), (True, 1.0), (Fraction(1, 4), 0.25), (np.float32(0.5), 0.5), (Index(3), 3.0),
])
def test_reals_accept_anything_float_accepts(value, expected):
    c = kv.Circuit(1)
    c.rx(value, 0)
    c.global_phase = value
    assert c.instructions()[0][2] == [expected] and c.global_phase == expected


def test_real_conversion_errors():
    c = kv.Circuit(1)
    with pytest.raises(TypeError, match=r"^argument 'theta': "):
        c.rx(1j, 0)
    with pytest.raises(OverflowError):  # not a TypeError, so not prefixed
        c.rx(10**400, 0)
    with pytest.raises(TypeError):
        c.global_phase = "1.0"
    assert c.instructions() == [] and c.global_phase == 0.0


@pytest.mark.parametrize("seq", [[0, 1], (0, 1), range(2), np.array([0, 1]), [Index(0), np.int8(1)]])
def test_sequences_of_any_kind(seq):
    c = kv.Circuit(2)
    c.x(0)
    c.c_if_last(seq, 3)
    assert c.instructions_nested() == [("if_eq", (0,), ((0, 1), 3, "x", ()))]


@pytest.mark.parametrize("seq, exc, message", [
    ("01", TypeError, "argument 'cbit_indices': a str is not accepted as a sequence"),
    ({0, 1}, TypeError, "argument 'cbit_indices': 'set' object is not a sequence"),
    ([0, "1"], TypeError, ("prefix", "argument 'cbit_indices': ")),
    ([0, -1], OverflowError, None),
])
def test_sequence_refusals(refused, seq, exc, message):
    c = kv.Circuit(2)
    c.x(0)
    refused(c, exc, message, c.c_if_last, seq, 3)


def test_tuple_elements_need_exact_tuples():
    c, b = kv.Circuit(1), kv.Circuit(1)
    with pytest.raises(ValueError) as info:
        c.add_switch([0], [(0, b, 1)])
    assert str(info.value) == "argument 'cases': expected tuple of length 2, but got tuple of length 3"
    with pytest.raises(ValueError, match="^argument 'kraus_ops': expected tuple of length 2, but got tuple of length 1$"):
        kv.NoiseChannel.custom([[[(1.0,), (0.0, 0.0)], [(0.0, 0.0), (1.0, 0.0)]]])
    with pytest.raises(TypeError, match="^argument 'cases': 'list' object is not a tuple$"):
        c.add_switch([0], [[0, b]])
    assert c.instructions_nested() == []


# ------------------------------------------------------------ borrowing


class Reentrant:
    """Integer-like object whose __index__ first runs `action` (recording
    what it raised) - a way to act on circuits while a call holds them."""

    def __init__(self, action):
        self.action = action
        self.error = None

    def __index__(self):
        try:
            self.action()
        except RuntimeError as e:
            self.error = str(e)
        return 0


def test_changing_a_circuit_held_shared_is_refused():
    c, body = kv.Circuit(1), kv.Circuit(1)
    r = Reentrant(lambda: body.h(0))
    c.add_while_loop([0], 0, body, r)  # max_iters converts while body is held
    assert r.error == "Already borrowed"
    assert body.instructions() == []
    body.h(0)  # released afterwards
    assert len(body.instructions()) == 1


@pytest.mark.parametrize("action, message", [
    (lambda c: c.instructions(), "Already mutably borrowed"),
    (lambda c: c.global_phase, "Already mutably borrowed"),
    (lambda c: c.x(0), "Already borrowed"),
    (lambda c: setattr(c, "global_phase", 1.0), "Already borrowed"),
])
def test_a_circuit_being_changed_cannot_be_read_or_changed(action, message):
    c = kv.Circuit(2)
    r = Reentrant(lambda: action(c))
    c.h(r)
    assert r.error == message
    assert c.instructions() == [("h", [0], [])] and c.global_phase == 0.0


def test_global_phase_converts_before_borrowing():
    c = kv.Circuit(1)

    class Real:
        def __float__(self):
            c.h(0)  # the circuit is not yet held
            return 2.0

    c.global_phase = Real()
    assert c.global_phase == 2.0 and len(c.instructions()) == 1


# ------------------------------------------------------------ limits


def nested_body(depth):
    """A one-qubit circuit whose single instruction nests `depth` loops."""
    b = kv.Circuit(1)
    b.h(0)
    for _ in range(depth):
        outer = kv.Circuit(1)
        outer.add_for_loop(1, b)
        b = outer
    return b


def body_on(n, q):
    b = kv.Circuit(n)
    b.h(q)
    return b


LIMIT = "{}: cbit 인덱스 {} 가 한계를 넘음 (최대 65535)"


@pytest.mark.parametrize("call, message", [
    (lambda c, b: c.measure(0, 65536), LIMIT.format("measure", 65536)),
    (lambda c, b: c.measure(0, 2**64 - 1), LIMIT.format("measure", 2**64 - 1)),
    (lambda c, b: c.c_if_last([0, 70000], 1), LIMIT.format("c_if_last", 70000)),
    (lambda c, b: c.add_if_else([1, 65536], 0, b), LIMIT.format("add_if_else", 65536)),
    (lambda c, b: c.add_while_loop([65536], 0, b, 1), LIMIT.format("add_while_loop", 65536)),
    (lambda c, b: c.add_switch([65536], []), LIMIT.format("add_switch", 65536)),
    # the documented checks of the index list come first
    (lambda c, b: c.c_if_last([], 1), "c_if_last: cbit_indices 가 비어 있을 수 없습니다"),
    (lambda c, b: c.add_switch([65536], [(None, b), (None, b)]), "add_switch: multiple default cases"),
    (lambda c, b: c.add_while_loop([65536] * 65, 0, b, 1),
     "control-flow condition: cbit_indices > 64 (u64 packing)"),
])
def test_classical_bit_limit(refused, call, message):
    c = kv.Circuit(2)
    c.h(0)
    b = body_on(2, 1)
    refused(c, ValueError, message, call, c, b)


def test_classical_bit_limit_is_inclusive_below():
    c = kv.Circuit(1)
    c.measure(0, 65535)
    c.h(0)
    c.c_if_last([65535], 1)
    assert c.instructions()[0] == ("measure", [0], [65535.0])


BODY_QUBIT = "{}: body 의 qubit 인덱스 {} 가 범위를 벗어남 (n_qubits=2)"


@pytest.mark.parametrize("call, message", [
    (lambda c, ok, big: c.add_if_else([0], 0, big), BODY_QUBIT.format("add_if_else", 4)),
    (lambda c, ok, big: c.add_if_else([0], 0, ok, big), BODY_QUBIT.format("add_if_else", 4)),
    (lambda c, ok, big: c.add_while_loop([0], 0, big, 1), BODY_QUBIT.format("add_while_loop", 4)),
    (lambda c, ok, big: c.add_for_loop(1, big), BODY_QUBIT.format("add_for_loop", 4)),
    (lambda c, ok, big: c.add_switch([0], [(0, ok), (None, big)]),
     BODY_QUBIT.format("add_switch", 4)),
    # the documented checks come first
    (lambda c, ok, big: c.add_if_else([], 0, big), "add_if_else: cbit_indices empty"),
])
def test_body_qubits_must_fit_the_circuit(refused, call, message):
    c = kv.Circuit(2)
    refused(c, ValueError, message, call, c, body_on(2, 1), body_on(5, 4))


def test_body_from_a_larger_circuit_within_range_is_accepted():
    c = kv.Circuit(2)
    c.add_for_loop(1, body_on(5, 1))
    assert c.instructions_nested() == [("for_loop", (), (1, (("h", (1,), ()),)))]


def test_nesting_depth_limit(refused):
    deepest = nested_body(63)  # its instruction nests 63 loops
    c = kv.Circuit(1)
    c.add_for_loop(1, deepest)  # 64: accepted
    ops = c.instructions_nested()
    for _ in range(64):
        (name, _, (_, body)), = ops
        assert name == "for_loop"
        ops = body
    assert ops == (("h", (0,), ()),)
    too_deep = kv.Circuit(1)
    refused(too_deep, ValueError, "add_if_else: 제어 흐름 중첩 깊이가 한계 64 를 넘음",
            too_deep.add_if_else, [0], 0, kv.Circuit(1), c)


@pytest.mark.parametrize("k, dim_text", [(63, str(2**63)), (64, "2^64"), (200, "2^200")])
def test_apply_unitary_shape_message_for_many_targets(refused, k, dim_text):
    c = kv.Circuit(300)
    refused(c, ValueError, f"unitary: matrix shape [2, 2] 가 targets 수 {k} (2^k = {dim_text}) 와 불일치",
            c.apply_unitary, np.eye(2, dtype=complex), list(range(k)))


@pytest.mark.parametrize("n", [2**64 - 1, 2**61])
def test_export_of_measure_all_on_huge_circuits(n):
    c = kv.Circuit(n)
    c.measure_all()
    with pytest.raises(MemoryError, match=f"^항목 {n} 개의 list/tuple 을 만들 수 없습니다$"):
        c.instructions()
    with pytest.raises(MemoryError, match="list/tuple"):
        c.instructions_nested()
    assert c.num_qubits() == n


@pytest.mark.parametrize("call, exc", [
    (lambda c: kv.run(c, shots=-1), OverflowError),
    (lambda c: kv.run(c, seed=2**64), OverflowError),
    (lambda c: kv.run(c, max_bond_dim=-3), OverflowError),
    (lambda c: c.measure(0, -1), OverflowError),
    (lambda c: c.h(-1), OverflowError),
])
def test_overflow_errors_name_the_argument(call, exc):
    c = kv.Circuit(1)
    with pytest.raises(exc) as info:
        call(c)
    assert type(info.value) is exc
    assert str(info.value).startswith("argument '"), str(info.value)
