"""OpenQASM against Qiskit's reader and through round trips.

- Generated qelib1 programs (random gates with parameter expressions, user
  gate definitions calling earlier ones, broadcasts over registers,
  measurements) read by Circuit.from_qasm and by qiskit.qasm2.loads: same
  unitary, global phase included, and the same measurement map.
- Round trips: from_qasm(to_qasm(c)) simulates like c in 2.0 and 3.0, and
  Qiskit reads our 2.0 text to c's unitary.
"""

import numpy as np
import pytest
import qiskit.qasm2 as qasm2
from qiskit.quantum_info import Operator

import kivo_python as kv
from statevector_model import GATES, circuit_unitary

# Gates both readers define (Qiskit with its legacy qelib1 extensions), with
# their qubit and parameter counts.
SHARED = {
    "u3": (1, 3), "u2": (1, 2), "u1": (1, 1), "u": (1, 3), "U": (1, 3), "p": (1, 1),
    "id": (1, 0), "x": (1, 0), "y": (1, 0), "z": (1, 0), "h": (1, 0), "s": (1, 0),
    "sdg": (1, 0), "t": (1, 0), "tdg": (1, 0), "rx": (1, 1), "ry": (1, 1), "rz": (1, 1),
    "sx": (1, 0), "sxdg": (1, 0), "cx": (2, 0), "CX": (2, 0), "cz": (2, 0), "cy": (2, 0),
    "swap": (2, 0), "ch": (2, 0), "crx": (2, 1), "cry": (2, 1), "crz": (2, 1),
    "cu1": (2, 1), "cp": (2, 1), "cu3": (2, 3), "cu": (2, 4), "rxx": (2, 1), "rzz": (2, 1),
    "ccx": (3, 0), "cswap": (3, 0), "rccx": (3, 0),
}


def qiskit_read(text):
    return qasm2.loads(text, custom_instructions=qasm2.LEGACY_CUSTOM_INSTRUCTIONS)


class ProgramGen:
    """One random OpenQASM 2.0 program over registers q[3] and r[2]."""

    def __init__(self, seed):
        self.rng = np.random.default_rng(seed)
        self.gates = dict(SHARED)  # grows with the user definitions

    def pick(self, xs):
        return xs[int(self.rng.integers(len(xs)))]

    def expr(self, names, depth=0):
        r = self.rng.random()
        if depth > 2 or r < 0.3:
            leaf = self.pick(["num", "pi", "name", "int"])
            if leaf == "name" and names:
                return self.pick(names)
            if leaf == "pi":
                return "pi"
            if leaf == "int":
                return str(int(self.rng.integers(0, 4)))
            return repr(round(float(self.rng.uniform(-3, 3)), 3))
        if r < 0.45:
            return "-" + self.expr(names, depth + 1)
        if r < 0.6:
            f = self.pick(["sin", "cos", "tan", "exp"])
            return f"{f}({self.expr(names, depth + 1)})"
        if r < 0.65:
            return self.pick(["sqrt(2)", "ln(3)", "ln(pi)"])
        if r < 0.7:
            return f"({self.expr(names, depth + 1)})^2"
        op = self.pick(["+", "-", "*", "/"])
        rhs = self.expr(names, depth + 1) if op != "/" else self.pick(["2", "3", "pi", "4.5"])
        return f"({self.expr(names, depth + 1)} {op} {rhs})"

    def call(self, name, operands, names=()):
        n_qubits, n_params = self.gates[name]
        params = ",".join(self.expr(list(names)) for _ in range(n_params))
        return f"{name}{'(' + params + ')' if n_params else ''} {','.join(operands)};"

    def definition(self, index):
        n_qubits = int(self.rng.integers(1, 4))
        n_params = int(self.rng.integers(0, 3))
        qs = [f"a{i}" for i in range(n_qubits)]
        ps = [f"t{i}" for i in range(n_params)]
        body = []
        for _ in range(int(self.rng.integers(1, 5))):
            name = self.pick([g for g, (k, _) in self.gates.items() if k <= n_qubits])
            k = self.gates[name][0]
            ops = [qs[i] for i in self.rng.permutation(n_qubits)[:k]]
            body.append(self.call(name, ops, ps))
        name = f"g{index}"
        head = f"gate {name}{'(' + ','.join(ps) + ')' if ps else ''} {','.join(qs)}"
        self.gates[name] = (n_qubits, n_params)
        return head + " { " + " ".join(body) + " }"

    def statement(self):
        regs = {"q": 3, "r": 2}
        name = self.pick(list(self.gates))
        k = self.gates[name][0]
        form = self.rng.random()
        if k == 1 and form < 0.3:
            return self.call(name, [self.pick(["q", "r"])])  # broadcast over a register
        if k == 2 and form < 0.3:
            return self.call(name, self.pick([["q[2]", "r"], ["r", "q[0]"]]))
        flat = [f"{reg}[{i}]" for reg, n in regs.items() for i in range(n)]
        ops = [flat[i] for i in self.rng.permutation(len(flat))[:k]]
        return self.call(name, ops)

    def program(self, n_defs, n_stmts):
        lines = ['OPENQASM 2.0;', 'include "qelib1.inc";', "qreg q[3];", "qreg r[2];",
                 "creg c[3];", "creg d[2];"]
        lines += [self.definition(i) for i in range(n_defs)]
        lines += [self.statement() for _ in range(n_stmts)]
        return "\n".join(lines) + "\n"


def without_measurements(c):
    """A copy of a circuit (read from text) with its measurements dropped."""
    out = kv.Circuit(c.num_qubits())
    for name, qubits, params in c.instructions():
        if name != "measure":
            getattr(out, name)(*params, *qubits)
    out.global_phase = c.global_phase
    return out


@pytest.mark.parametrize("seed", range(40))
def test_generated_programs_match_qiskit(seed):
    gen = ProgramGen(seed)
    text = gen.program(n_defs=int(gen.rng.integers(0, 5)), n_stmts=int(gen.rng.integers(5, 25)))
    text += "measure q -> c;\nmeasure r[1] -> d[0];\nmeasure r[0] -> d[1];\n"
    ref = qiskit_read(text)
    ours = kv.Circuit.from_qasm(text)
    # Measurements: the same (qubit, bit) pairs in the same order.
    ref_measures = [(ref.find_bit(i.qubits[0]).index, ref.find_bit(i.clbits[0]).index)
                    for i in ref.data if i.operation.name == "measure"]
    our_measures = [(q[0], int(p[0])) for name, q, p in ours.instructions() if name == "measure"]
    assert our_measures == ref_measures
    unitary = Operator(ref.remove_final_measurements(inplace=False)).data
    np.testing.assert_allclose(circuit_unitary(without_measurements(ours)), unitary, atol=1e-9,
                               err_msg=text)


def test_power_operator_of_version_2_matches_qiskit():
    text = ('OPENQASM 2.0; include "qelib1.inc"; qreg q[1];'
            "rx(-2^2) q[0]; rx(2^3^0.5) q[0]; ry(2^-1 + 1) q[0]; rz(-(0.5)^3*2) q[0];")
    ref = [float(i.operation.params[0]) for i in qiskit_read(text).data]
    ours = [p[0] for _, _, p in kv.Circuit.from_qasm(text).instructions()]
    assert ours == pytest.approx(ref, rel=0, abs=1e-15)
    assert ours == pytest.approx([-4.0, 2 ** 3 ** 0.5, 1.5, -0.25])


def random_circuit(rng, n, n_ops):
    c = kv.Circuit(n)
    names = [g for g, (arity, _, _) in GATES.items() if arity <= n]
    for _ in range(n_ops):
        name = names[int(rng.integers(len(names)))]
        arity, n_params, _ = GATES[name]
        qs = [int(q) for q in rng.permutation(n)[:arity]]
        params = [float(v) for v in rng.uniform(-2 * np.pi, 2 * np.pi, n_params)]
        getattr(c, name)(*params, *qs)
    c.global_phase = float(rng.uniform(-3, 3))
    return c


@pytest.mark.parametrize("seed", range(12))
def test_round_trips_keep_the_unitary(seed):
    rng = np.random.default_rng(100 + seed)
    c = random_circuit(rng, 3, 60)  # every one of the 39 gate kinds
    u = circuit_unitary(c)
    v3 = kv.Circuit.from_qasm(c.to_qasm("3.0"))
    np.testing.assert_allclose(circuit_unitary(v3), u, atol=1e-9)
    # OpenQASM 2.0 keeps the global phase only as a comment.
    text = c.to_qasm()
    no_phase = u * np.exp(-1j * c.global_phase)
    np.testing.assert_allclose(circuit_unitary(kv.Circuit.from_qasm(text)), no_phase, atol=1e-9)
    np.testing.assert_allclose(Operator(qiskit_read(text)).data, no_phase, atol=1e-9)
    # From the second round trip on, the text stays the same (in 2.0 up to
    # the phase comment, which the reader skips).
    def lines(text):
        return [line for line in text.splitlines() if not line.startswith("//")]

    for version in ("2.0", "3.0"):
        once = kv.Circuit.from_qasm(c.to_qasm(version)).to_qasm(version)
        twice = kv.Circuit.from_qasm(once).to_qasm(version)
        assert lines(twice) == lines(once)
        assert version == "2.0" or twice == once


def dynamic_circuit(rng, v3):
    """Conditions compare the whole classical register, as OpenQASM's
    `c == N` does."""
    c = random_circuit(rng, 3, 10)
    for q in range(3):
        c.measure(q, q)
    c.h(2)
    c.c_if_last([0, 1, 2], int(rng.integers(8)))
    c.reset(1)
    c.ry(0.7, 1)
    if v3:
        body = random_circuit(rng, 3, 4)
        body.measure(2, 1)
        c.add_if_else([0, 1, 2], int(rng.integers(8)), body, random_circuit(rng, 3, 3))
        c.add_for_loop(2, random_circuit(rng, 3, 3))
        case = random_circuit(rng, 3, 2)
        c.add_switch([0, 1, 2], [(1, case), (None, random_circuit(rng, 3, 2))])
    c.measure_all()
    return c


@pytest.mark.parametrize("v3", [False, True])
def test_round_trips_of_dynamic_circuits_count_alike(v3):
    rng = np.random.default_rng(7 + v3)
    for _ in range(4):
        c = dynamic_circuit(rng, v3)
        back = kv.Circuit.from_qasm(c.to_qasm("3.0" if v3 else "2.0"))
        want = kv.run(c, shots=400, seed=11).counts()
        assert kv.run(back, shots=400, seed=11).counts() == want
