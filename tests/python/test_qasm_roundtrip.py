"""What Circuit.to_qasm writes, Circuit.from_qasm reads back as the same
circuit, in OpenQASM 2.0 and 3.0.

- Extreme parameters (beyond 2^63 and 2^64, near the limits of a double,
  subnormal, negative zero, multiples of pi) read back bit for bit, in our
  reader and in Qiskit's OpenQASM 2.0 reader.
- Numbers without text (NaN, infinities) are refused by to_qasm.
- For-loop counts, switch labels and condition values up to 2^64 - 1 read
  back; condition values a register cannot hold are refused.
- A conditional gate of every kind reads back and acts as the NumPy
  model's matrix when its condition holds, and not at all otherwise (gates
  the library reads as several instructions are written as those, each
  under the condition).
- A circuit of more qubits than a program may declare is refused, as is
  one whose text would pass the reader's lowering work budget (the work
  of a body grows with the bodies around it).
- Random circuits with control flow over the gates that read back as
  themselves: same instructions (repr keeps -0.0 apart from 0.0), same
  global phase (3.0), same registers; writing the read circuit again gives
  the same text.

Not kept, by the nature of the formats: the 2.0 global phase (a comment),
a while loop's iteration cap (always 256 when read), for loops of zero
iterations (not written), and gates the library reads through a
decomposition (sx, p, u2, cy, ch, crx, cry, crz, cp, cu3, cu), which
test_qasm_differential.py checks by their unitaries. Of these, measure_all
(one measurement per qubit), a 3.0 global phase of -0 (read as 0) and sx /
sxdg under a condition or in a body (no global phase) are checked here
against to_qasm's docstring.
"""

import math
import sys

import numpy as np
import pytest
import qiskit.qasm2 as qasm2

import kivo_python as kv
from statevector_model import GATES, apply

VERSIONS = ("2.0", "3.0")

EXTREME = [
    0.0, -0.0, 5e-324, -5e-324, 2.2250738585072014e-308, 2.225073858507201e-308, 1e-300,
    1e-7, 0.1, 1 / 3, math.pi, -math.pi, 2 * math.pi, math.pi / 2, 1e6 * math.pi, -7 * math.pi / 3,
    2.0**53, 2.0**53 + 2, 2.0**63 - 1024, 2.0**63, -2.0**63, 2.0**64, -2.0**64, 2.0**64 + 4096,
    1.2345678901234567e29, 1e300, -1e300, sys.float_info.max, -sys.float_info.max,
]


def state(c):
    return repr((c.instructions_nested(), c.num_qubits()))


def registers(text):
    """The register declaration lines of a written text (qubits and bits)."""
    return [line for line in text.splitlines()
            if line.startswith(("qreg", "creg", "qubit[", "bit["))]


def read_back(c, version):
    text = c.to_qasm(version)
    back = kv.Circuit.from_qasm(text)
    assert state(back) == state(c), text
    again = back.to_qasm(version)
    assert registers(again) == registers(text)
    if version == "3.0":
        assert back.global_phase == c.global_phase
        assert again == text
    else:
        assert back.global_phase == 0.0  # the phase is only a comment in 2.0
    return text, back


def with_parameter(v):
    c = kv.Circuit(3)
    c.rx(v, 0)
    c.ry(-v, 1)
    c.rz(v, 2)
    c.u(v, -v, v / 3, 1)
    c.rzz(v, 0, 2)
    c.rzx(-v, 2, 1)
    c.xx_plus_yy(v, 1, 0)
    c.xx_minus_yy(v, 0, 1)
    c.global_phase = v
    return c


@pytest.mark.parametrize("version", VERSIONS)
def test_extreme_parameters_read_back_bit_for_bit(version):
    for v in EXTREME:
        text, back = read_back(with_parameter(v), version)
        params = [p for _, _, p in back.instructions()]
        assert math.copysign(1, params[0][0]) == math.copysign(1, v), (v, text)
        if version == "2.0":
            # Another reader: Qiskit's, on the same text.
            ref = qasm2.loads(text, custom_instructions=qasm2.LEGACY_CUSTOM_INSTRUCTIONS)
            theirs = [float(p) for i in ref.data for p in i.operation.params]
            assert theirs == [p for ps in params for p in ps], (v, text)


@pytest.mark.parametrize("bad", [math.nan, math.inf, -math.inf])
def test_numbers_without_text_are_refused(bad, refused):
    for version in VERSIONS:
        c = kv.Circuit(2)
        c.h(0)
        c.rxx(bad, 0, 1)
        text = "NaN" if math.isnan(bad) else ("inf" if bad > 0 else "-inf")
        refused(c, ValueError, f"to_qasm: qasm export error: rxx parameter {text} cannot be "
                "expressed in OpenQASM (only finite numbers can be written)", c.to_qasm, version)
        body = kv.Circuit(2)
        body.u(0.5, bad, 1, 1)
        loop = kv.Circuit(2)
        loop.add_for_loop(3, body)
        with pytest.raises(ValueError, match="u3 parameter"):
            loop.to_qasm("3.0")
        phase = kv.Circuit(1)
        phase.global_phase = bad
        refused(phase, ValueError, f"to_qasm: qasm export error: global phase {text} cannot be "
                "expressed in OpenQASM (only finite numbers can be written)", phase.to_qasm, "3.0")
        assert f"// global_phase: {text}\n" in phase.to_qasm("2.0")


def register_of(width):
    """A circuit whose classical register is exactly `width` bits."""
    c = kv.Circuit(1)
    c.measure(0, width - 1)
    return c


def one_gate(name="x"):
    b = kv.Circuit(1)
    getattr(b, name)(0)
    return b


@pytest.mark.parametrize("iterations", [1, 2, 2**62, 2**63 - 1, 2**63, 2**63 + 1, 2**64 - 2,
                                        2**64 - 1])
def test_for_loop_counts_read_back(iterations):
    c = kv.Circuit(1)
    c.add_for_loop(iterations, one_gate("h"))
    inner = kv.Circuit(1)
    inner.add_for_loop(iterations, one_gate("y"))
    c.add_for_loop(3, inner)
    text, _ = read_back(c, "3.0")
    assert text.count("for int _ in [") == 3
    with pytest.raises(ValueError, match="doesn't support for loop"):
        c.to_qasm("2.0")


CASE_VALUES = [0, 1, 2**32, 2**63 - 1, 2**63, 2**63 + 1, 2**64 - 1]


def test_switch_labels_and_condition_values_up_to_2_to_64_read_back():
    bits = list(range(64))
    c = register_of(64)
    c.add_switch(bits, [(v, one_gate("x")) for v in CASE_VALUES] + [(None, one_gate("z"))])
    for v in CASE_VALUES:
        c.add_while_loop(bits, v, one_gate("s"), 256)
        c.add_if_else(bits, v, one_gate("t"), one_gate("tdg"))
        c.h(0)
        c.c_if_last(bits, v)
    read_back(c, "3.0")
    only_ifs = register_of(64)
    for v in CASE_VALUES:
        only_ifs.sdg(0)
        only_ifs.c_if_last(bits, v)
    read_back(only_ifs, "2.0")


@pytest.mark.parametrize("width", [1, 2, 7, 63])
def test_condition_values_the_register_cannot_hold_are_refused(width, refused):
    bits = list(range(width))
    fits = 2**width - 1
    for value, ok in [(fits, True), (fits + 1, False), (2**64 - 1, False)]:
        c = register_of(width)
        c.x(0)
        c.c_if_last(bits, value)
        d = register_of(width)
        d.add_while_loop(bits, value, one_gate(), 256)
        e = register_of(width)
        e.add_if_else(bits, value, one_gate(), None)
        for circuit, what, version in [(c, "IfEq", "2.0"), (d, "WhileLoop", "3.0"),
                                       (e, "IfElse", "3.0")]:
            if ok:
                read_back(circuit, version)
            else:
                refused(circuit, ValueError,
                        f"to_qasm: qasm export error: {what} condition value {value} cannot be "
                        f"expressed in OpenQASM — its {width} condition bits hold at most {fits}",
                        circuit.to_qasm, version)
    # A switch label no register value equals reads back as it is.
    s = register_of(width)
    s.add_switch(bits, [(fits + 1, one_gate())])
    read_back(s, "3.0")


# Gates the reader gives back as themselves: (builder, qubits, parameters).
SAME_GATES = [
    ("h", 1, 0), ("x", 1, 0), ("y", 1, 0), ("z", 1, 0), ("s", 1, 0), ("sdg", 1, 0), ("t", 1, 0),
    ("tdg", 1, 0), ("id", 1, 0), ("rx", 1, 1), ("ry", 1, 1), ("rz", 1, 1), ("u", 1, 3),
    ("cx", 2, 0), ("cz", 2, 0), ("swap", 2, 0), ("iswap", 2, 0), ("dcx", 2, 0), ("ecr", 2, 0),
    ("rxx", 2, 1), ("ryy", 2, 1), ("rzz", 2, 1), ("rzx", 2, 1), ("xx_plus_yy", 2, 1),
    ("xx_minus_yy", 2, 1), ("ccx", 3, 0), ("cswap", 3, 0),
]
N_QUBITS = 4


class RandomCircuit:
    def __init__(self, seed, v3, n_cbits):
        self.rng = np.random.default_rng(seed)
        self.v3 = v3
        self.bits = list(range(n_cbits))

    def angle(self):
        if self.rng.random() < 0.25:
            return EXTREME[int(self.rng.integers(len(EXTREME)))]
        return float(self.rng.uniform(-10, 10))

    def u64(self):
        return int.from_bytes(self.rng.bytes(8), "little")

    def value(self):
        return self.u64() % 2**len(self.bits)

    def gate(self, c):
        name, arity, n_params = SAME_GATES[int(self.rng.integers(len(SAME_GATES)))]
        qubits = [int(q) for q in self.rng.permutation(N_QUBITS)[:arity]]
        getattr(c, name)(*[self.angle() for _ in range(n_params)], *qubits)

    def body(self, depth):
        c = kv.Circuit(N_QUBITS)
        for _ in range(int(self.rng.integers(0, 4))):
            self.op(c, depth + 1)
        return c

    def op(self, c, depth):
        r = self.rng.random()
        if r < 0.5 or (not self.bits and r < 0.8):
            self.gate(c)
        elif r < 0.6 and self.bits:
            c.measure(int(self.rng.integers(N_QUBITS)), int(self.rng.integers(len(self.bits))))
        elif r < 0.65:
            c.reset(int(self.rng.integers(N_QUBITS)))
        elif r < 0.75 and self.bits:
            self.gate(c)
            c.c_if_last(self.bits, self.value())
        elif not self.v3 or depth > 3:
            self.gate(c)
        elif r < 0.8:
            c.add_for_loop(max(1, self.u64()) if self.rng.random() < 0.3 else
                           int(self.rng.integers(1, 5)), self.body(depth))
        elif not self.bits:
            self.gate(c)
        elif r < 0.87:
            other = self.body(depth) if self.rng.random() < 0.5 else None
            c.add_if_else(self.bits, self.value(), self.body(depth), other)
        elif r < 0.93:
            c.add_while_loop(self.bits, self.value(), self.body(depth), 256)
        else:
            labels = [self.u64() for _ in range(int(self.rng.integers(0, 4)))]
            cases = [(v, self.body(depth)) for v in labels]
            if self.rng.random() < 0.5:
                cases.append((None, self.body(depth)))
            c.add_switch(self.bits, cases)

    def circuit(self):
        c = kv.Circuit(N_QUBITS)
        if self.bits:
            c.measure(0, len(self.bits) - 1)  # the register is all of c
        for _ in range(25):
            self.op(c, 0)
        c.global_phase = self.angle()
        return c


@pytest.mark.parametrize("version", VERSIONS)
@pytest.mark.parametrize("seed", range(8))
def test_random_circuits_read_back(version, seed):
    n_cbits = [0, 1, 3, 64][seed % 4]
    c = RandomCircuit(1000 * seed + 17, version == "3.0", n_cbits).circuit()
    read_back(c, version)


def final_state(c):
    return kv.run(c, shots=0, seed=5).statevector()


@pytest.mark.parametrize("version", VERSIONS)
def test_conditional_gates_of_every_kind_read_back(version):
    """q0 is measured as 1 into the 1-bit register c; a gate on q1..q3 under
    `c == 1` acts, the same gate under `c == 0` does not."""
    rng = np.random.default_rng(42)
    for name, (arity, n_params, matrix) in GATES.items():
        params = [float(v) for v in rng.uniform(-3, 3, n_params)]
        targets = [int(q) for q in rng.permutation([1, 2, 3])[:arity]]
        c = kv.Circuit(4)
        angles = rng.uniform(-3, 3, (3, 3))
        for q in (1, 2, 3):  # a state no gate leaves alone
            c.u(*angles[q - 1], q)
        c.x(0)
        c.measure(0, 0)
        for value in (1, 0):
            getattr(c, name)(*params, *targets)
            c.c_if_last([0], value)
        text = c.to_qasm(version)
        back = kv.Circuit.from_qasm(text)
        want = np.zeros(16, dtype=complex)
        want[1] = 1
        for q in (1, 2, 3):
            want = apply(want, GATES["u"][2](*angles[q - 1]), [q])
        want = apply(want, matrix(*params), targets)
        # Inside a condition the library's forms drop a gate's global phase
        # (sx, sxdg), which no measurement tells apart.
        for got in (final_state(c), final_state(back)):
            assert abs(np.vdot(want, got)) == pytest.approx(1, abs=1e-9), (name, text)
        assert back.to_qasm(version) == kv.Circuit.from_qasm(back.to_qasm(version)).to_qasm(version)


def test_more_qubits_than_a_program_declares_are_refused(refused):
    kv.Circuit.from_qasm(kv.Circuit(2**20).to_qasm())
    for n in (2**20 + 1, 2**64 - 1):
        c = kv.Circuit(n)
        for version in VERSIONS:
            refused(c, ValueError, f"to_qasm: qasm export error: a circuit of {n} qubits cannot be "
                    "read back (an OpenQASM program declares at most 1048576 qubits)",
                    c.to_qasm, version)


def measured_in_64_loops(n):
    c = kv.Circuit(n)
    c.measure_all()
    for _ in range(64):
        outer = kv.Circuit(n)
        outer.add_for_loop(2, c)
        c = outer
    return c


def test_texts_past_the_readers_work_budget_are_refused():
    # 4096 measurements inside 64 loops read back; 2^20 of them would make
    # the reader spend about 200 million steps.
    text = measured_in_64_loops(4096).to_qasm("3.0")
    assert kv.Circuit.from_qasm(text).to_qasm("3.0") == text
    with pytest.raises(ValueError) as info:
        measured_in_64_loops(2**20).to_qasm("3.0")
    assert str(info.value) == ("to_qasm: qasm export error: the circuit's text cannot be read "
                               "back: it exceeds the lowering work budget of 67108864 steps")


@pytest.mark.parametrize("version", VERSIONS)
def test_the_documented_exceptions_read_back_as_documented(version):
    doc = kv.Circuit.to_qasm.__doc__
    c = kv.Circuit(3)
    c.h(0)
    c.measure_all()
    back = kv.Circuit.from_qasm(c.to_qasm(version))
    assert back.instructions() == [("h", [0], []), *[("measure", [q], [float(q)]) for q in range(3)]]
    assert "measure_all" in doc
    c = kv.Circuit(1)
    c.global_phase = -0.0
    back = kv.Circuit.from_qasm(c.to_qasm(version))
    assert math.copysign(1.0, back.global_phase) == 1.0
    assert "-0" in doc
    for gate, turn in (("sx", 0.25), ("sxdg", -0.25)):
        # Qubit 0 reads 1, so the conditional gate (and the if/else body) acts.
        bodies = ["if"] if version == "2.0" else ["if", "if_else"]
        for form in bodies:
            c = kv.Circuit(2)
            c.x(0)
            c.measure(0, 0)
            if form == "if":
                getattr(c, gate)(1)
                c.c_if_last([0], 1)
            else:
                body = kv.Circuit(2)
                getattr(body, gate)(1)
                c.add_if_else([0], 1, body, None)
            back = kv.Circuit.from_qasm(c.to_qasm(version))
            a = kv.run(c, shots=1, seed=1).statevector()
            b = kv.run(back, shots=1, seed=1).statevector()
            # The same state but for the gate's global phase e^{i turn pi}.
            np.testing.assert_allclose(a, np.exp(1j * turn * np.pi) * b, atol=1e-12)
    assert "sx / sxdg" in doc
