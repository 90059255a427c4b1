"""Name tables of the OpenQASM reader under names chosen to collide.

The standard library's string hash has no key: names that share one of its
hash buckets can be found by brute force, and a table built on it then walks
the whole chain at every lookup (ten thousand such names and a million
references took minutes). The child process below finds such names itself,
with the C++ standard library's own hash, builds texts of a few megabytes
that look each name up a million times (registers in the lowering, def names
and gate parameters in the parser), and must read or refuse every text well
within the timeout."""

import json
import subprocess

import pytest

from conftest import python_process

TIMEOUT = 60  # seconds for the whole child; about 4 s are expected

CHILD = r"""
import ctypes, json, time
import numpy as np
import kivo_python as kv

MUL = 0xC6A4A7935BD1E995
SEED = 0xC70F6907  # the seed of libstdc++'s std::hash of strings
BUCKETS = 10273  # libstdc++'s bucket count for 5088 to 10273 entries
COUNT = 10_000
M = 1_000_000

# libstdc++'s own hash of a byte string, to check the names found.
hash_bytes = ctypes.CDLL("libstdc++.so.6")._ZSt11_Hash_bytesPKvmm
hash_bytes.restype = ctypes.c_size_t
hash_bytes.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_size_t]


def std_hash(b):
    return hash_bytes(b, len(b), SEED)


def colliders(target, count):
    # Seven lower-case letters: the whole name is the hash's tail word.
    u = np.uint64
    want = u(std_hash(target.encode()) % BUCKETS)
    start = u(SEED ^ (7 * MUL % 2**64))
    letters = np.arange(26, dtype=u) + u(ord("a"))
    i = np.arange(26**3, dtype=u)
    tails = (letters[i % 26] << u(32)) | (letters[i // 26 % 26] << u(40)) | (letters[i // 676] << u(48))
    h = np.empty_like(tails)
    t = np.empty_like(tails)
    found = []
    head = 0
    with np.errstate(over="ignore"):
        while len(found) < count:
            word = u(sum((ord("a") + head // 26**k % 26) << (8 * k) for k in range(4)))
            head += 1
            np.bitwise_xor(tails, start ^ word, out=h)
            for _ in range(2):
                np.multiply(h, u(MUL), out=h)
                np.right_shift(h, u(47), out=t)
                np.bitwise_xor(h, t, out=h)
            np.floor_divide(h, u(BUCKETS), out=t)
            np.multiply(t, u(BUCKETS), out=t)
            np.subtract(h, t, out=h)
            found += [(int(tails[j]) | int(word)).to_bytes(7, "little").decode()
                      for j in np.flatnonzero(h == want)]
    names = found[:count]
    want = int(want)
    assert all(std_hash(n.encode()) % BUCKETS == want for n in names)
    return names


names = colliders("a", COUNT)
texts = {
    # "a" is declared first: the standard table keeps it deep in its chain.
    "registers": "qreg q[1]; qreg a[0]; " + "".join(f"qreg {n}[0]; " for n in names)
                 + "h " + "a," * (M - 1) + "a;",
    "defs": "qreg q[1]; gate a r { x r; } "
            + "".join(f"def {n}() {{ }} gate {n} r {{ }} " for n in names) + "a q; " * (M // 2),
    "parameters": "qreg q[1]; gate g(a, " + ",".join(names) + ") r { U(" + "a," * (M - 1) + "a) r; }",
}
for name, text in texts.items():
    start = time.perf_counter()
    try:
        c = kv.Circuit.from_qasm(text)
        ops = c.instructions()
        result = ["read", c.num_qubits(), ops[:3], len(ops)]
    except ValueError as e:
        result = ["refused", str(e)]
    print(json.dumps([name, text.index("h a,") + 1 if name == "registers" else 0, result,
                      time.perf_counter() - start]), flush=True)
"""


def test_names_colliding_in_the_standard_hash_are_read_quickly():
    try:
        proc = python_process(CHILD, timeout=TIMEOUT)
    except subprocess.TimeoutExpired as e:
        pytest.fail(f"timed out after {TIMEOUT} s; finished: {e.stdout}")
    assert proc.returncode == 0, proc.stderr[-2000:]
    results = {}
    for line in proc.stdout.splitlines():
        name, col, result, seconds = json.loads(line)
        print(f"{name:12s} {seconds:7.3f} s")
        results[name] = (col, result)
    m = 1_000_000
    col, result = results["registers"]
    assert result == ["refused", f"qasm gate 'h' at line 1:{col} expected 1 qubits, got {m}"]
    assert results["defs"][1] == ["read", 1, [["x", [0], []]] * 3, m // 2]
    assert results["parameters"][1] == ["read", 1, [], 0]
