"""A small dense state-vector simulator written with NumPy, used as the
oracle of the run tests. Gate matrices are written from their textbook
definitions; qubit q is bit q of an amplitude index, and in a k-qubit matrix
the first operand is the least significant bit."""

import numpy as np

import kivo_python as kv

I2 = np.eye(2, dtype=complex)
X = np.array([[0, 1], [1, 0]], dtype=complex)
Y = np.array([[0, -1j], [1j, 0]])
Z = np.diag([1, -1]).astype(complex)
H = np.array([[1, 1], [1, -1]], dtype=complex) / np.sqrt(2)
PAULI = [I2, X, Y, Z]


def expm_hermitian(h, t):
    """exp(-i t h) for a Hermitian h."""
    w, v = np.linalg.eigh(h)
    return (v * np.exp(-1j * t * w)) @ v.conj().T


def rx(t):
    return expm_hermitian(X, t / 2)


def ry(t):
    return expm_hermitian(Y, t / 2)


def rz(t):
    return np.diag([np.exp(-0.5j * t), np.exp(0.5j * t)])


def phase(lam):
    return np.diag([1, np.exp(1j * lam)])


def u3(t, p, lam):
    c, s = np.cos(t / 2), np.sin(t / 2)
    return np.array([[c, -s * np.exp(1j * lam)],
                     [s * np.exp(1j * p), c * np.exp(1j * (p + lam))]])


def on_a(m):
    """A one-qubit operator on the first operand of a two-qubit gate."""
    return np.kron(I2, m)


def on_b(m):
    return np.kron(m, I2)


def controlled(u):
    """Control = first operand (bit 0), target = second (bit 1)."""
    m = np.eye(4, dtype=complex)
    m[np.ix_([1, 3], [1, 3])] = u
    return m


def permutation(k, f):
    """The k-qubit matrix mapping basis bits (b0, b1, ...) to f(bits)."""
    m = np.zeros((2**k, 2**k), dtype=complex)
    for j in range(2**k):
        bits = [(j >> i) & 1 for i in range(k)]
        out = f(bits)
        m[sum(b << i for i, b in enumerate(out)), j] = 1
    return m


CNOT = controlled(X)
CNOT_BA = permutation(2, lambda b: [b[0] ^ b[1], b[1]])
XX, YY, ZZ = np.kron(X, X), np.kron(Y, Y), np.kron(Z, Z)

# name: (method, operand count, parameter count, matrix of the parameters)
GATES = {
    "h": (1, 0, lambda: H),
    "x": (1, 0, lambda: X),
    "y": (1, 0, lambda: Y),
    "z": (1, 0, lambda: Z),
    "s": (1, 0, lambda: phase(np.pi / 2)),
    "sdg": (1, 0, lambda: phase(-np.pi / 2)),
    "t": (1, 0, lambda: phase(np.pi / 4)),
    "tdg": (1, 0, lambda: phase(-np.pi / 4)),
    "sx": (1, 0, lambda: np.exp(0.25j * np.pi) * rx(np.pi / 2)),
    "sxdg": (1, 0, lambda: np.exp(-0.25j * np.pi) * rx(-np.pi / 2)),
    "rx": (1, 1, rx),
    "ry": (1, 1, ry),
    "rz": (1, 1, rz),
    "p": (1, 1, phase),
    "u2": (1, 2, lambda p, lam: u3(np.pi / 2, p, lam)),
    "u": (1, 3, u3),
    "id": (1, 0, lambda: I2),
    "cx": (2, 0, lambda: CNOT),
    "cz": (2, 0, lambda: np.diag([1, 1, 1, -1]).astype(complex)),
    "cy": (2, 0, lambda: controlled(Y)),
    "ch": (2, 0, lambda: controlled(H)),
    "crx": (2, 1, lambda t: controlled(rx(t))),
    "cry": (2, 1, lambda t: controlled(ry(t))),
    "crz": (2, 1, lambda t: controlled(rz(t))),
    "cp": (2, 1, lambda lam: controlled(phase(lam))),
    "cu3": (2, 3, lambda t, p, lam: controlled(u3(t, p, lam))),
    "cu": (2, 4, lambda t, p, lam, g: controlled(np.exp(1j * g) * u3(t, p, lam))),
    "swap": (2, 0, lambda: permutation(2, lambda b: [b[1], b[0]])),
    "iswap": (2, 0, lambda: expm_hermitian(XX + YY, -np.pi / 4)),
    "rxx": (2, 1, lambda t: expm_hermitian(XX, t / 2)),
    "ryy": (2, 1, lambda t: expm_hermitian(YY, t / 2)),
    "rzz": (2, 1, lambda t: expm_hermitian(ZZ, t / 2)),
    "dcx": (2, 0, lambda: CNOT_BA @ CNOT),
    "ecr": (2, 0, lambda: (on_a(X) - on_a(Y) @ on_b(X)) / np.sqrt(2)),
    "rzx": (2, 1, lambda t: expm_hermitian(on_a(Z) @ on_b(X), t / 2)),
    "xx_plus_yy": (2, 1, lambda t: expm_hermitian(XX + YY, t / 4)),
    "xx_minus_yy": (2, 1, lambda t: expm_hermitian(XX - YY, t / 4)),
    "ccx": (3, 0, lambda: permutation(3, lambda b: [b[0], b[1], b[2] ^ (b[0] & b[1])])),
    "cswap": (3, 0, lambda: permutation(
        3, lambda b: [b[0], b[2], b[1]] if b[0] else b)),
}
assert len(GATES) == 39


def apply(state, matrix, targets):
    """Applies a 2^k x 2^k matrix (targets[0] = least significant bit)."""
    n = state.size.bit_length() - 1
    k = len(targets)
    psi = state.reshape([2] * n)  # axis j holds qubit n-1-j
    axes = [n - 1 - q for q in reversed(targets)]  # matrix bit order, msb first
    m = np.asarray(matrix).reshape([2] * (2 * k))
    out = np.tensordot(m, psi, axes=(list(range(k, 2 * k)), axes))
    return np.moveaxis(out, list(range(k)), axes).reshape(-1)


def zero_state(n):
    psi = np.zeros(2**n, dtype=complex)
    psi[0] = 1
    return psi


def random_unitary(rng, dim):
    a = rng.normal(size=(dim, dim)) + 1j * rng.normal(size=(dim, dim))
    q, r = np.linalg.qr(a)
    return q * (np.diag(r) / np.abs(np.diag(r)))


class Mirror:
    """A kv.Circuit and its NumPy state built side by side."""

    def __init__(self, n):
        self.circuit = kv.Circuit(n)
        self.state = zero_state(n)

    def gate(self, name, params, qubits):
        arity, _, matrix = GATES[name]
        assert len(qubits) == arity
        getattr(self.circuit, name)(*params, *qubits)
        self.state = apply(self.state, matrix(*params), qubits)

    def apply_unitary(self, m, qubits):
        self.circuit.apply_unitary(m, list(qubits))
        self.state = apply(self.state, m, qubits)

    def unitary(self, m, qubit):
        # Decomposed into rotations; the phase they lack goes to global_phase.
        self.circuit.unitary(m, qubit)
        self.state = apply(self.state, m, [qubit])

    def add_phase(self, phi):
        self.circuit.global_phase += phi
        self.state = self.state * np.exp(1j * phi)


def random_mirror(rng, n, n_ops, start=None):
    """A random circuit over every gate that fits in n qubits, in a shuffled
    round-robin so each such gate appears, plus arbitrary unitaries."""
    m = start if start is not None else Mirror(n)
    names = [g for g, (arity, _, _) in GATES.items() if arity <= n]
    order = []
    while len(order) < n_ops:
        order += list(rng.permutation(names)) + ["apply_unitary", "unitary"]
    for name in order[:n_ops]:
        if name == "apply_unitary":
            k = int(rng.integers(1, min(n, 3) + 1))
            qs = [int(q) for q in rng.permutation(n)[:k]]
            m.apply_unitary(random_unitary(rng, 2**k), qs)
        elif name == "unitary":
            m.unitary(random_unitary(rng, 2), int(rng.integers(n)))
        else:
            arity, n_params, _ = GATES[name]
            qs = [int(q) for q in rng.permutation(n)[:arity]]
            params = [float(v) for v in rng.uniform(-2 * np.pi, 2 * np.pi, n_params)]
            m.gate(name, params, qs)
    return m


def pauli_matrix(codes):
    """The operator of a code list, element q acting on qubit q."""
    out = np.array([[1]], dtype=complex)
    for c in codes:
        out = np.kron(PAULI[c], out)
    return out


def circuit_unitary(circuit):
    """The unitary of a circuit of gates (global phase included), built from
    instructions() with the matrices above, all columns at once."""
    n = circuit.num_qubits()
    u = np.eye(2**n, dtype=complex).reshape([2] * n + [2**n])  # axis j: qubit n-1-j
    for name, qubits, params in circuit.instructions():
        k = len(qubits)
        axes = [n - 1 - q for q in reversed(qubits)]
        m = np.asarray(GATES[name][2](*params)).reshape([2] * (2 * k))
        u = np.moveaxis(np.tensordot(m, u, axes=(list(range(k, 2 * k)), axes)), list(range(k)), axes)
    return u.reshape(2**n, 2**n) * np.exp(1j * circuit.global_phase)
