"""Clifford+T amplitudes, expectations and Markov-chain samples against the
dense state-vector engine."""

import math
import random

import numpy as np
import pytest

import kivo_python as kv
from conftest import run_python

PAULI = {
    "I": np.eye(2),
    "X": np.array([[0, 1], [1, 0]]),
    "Y": np.array([[0, -1j], [1j, 0]]),
    "Z": np.diag([1, -1]),
}


def random_clifford_t(rng, n, gates, t_count, phase=0.0):
    """A circuit over every accepted gate form with exactly t_count T kinds."""
    c = kv.Circuit(n)
    c.global_phase = phase
    slots = set(rng.sample(range(gates + t_count), t_count))
    for i in range(gates + t_count):
        q = rng.randrange(n)
        if i in slots:
            rng.choice([c.t, c.tdg, lambda a: c.p(math.pi / 4, a),
                        lambda a: c.p(-math.pi / 4, a)])(q)
            continue
        one = [c.h, c.x, c.y, c.z, c.s, c.sdg, c.sx, c.sxdg, c.id,
               lambda a: c.rx(rng.choice([-1, 1, 2, 3]) * math.pi / 2, a),
               lambda a: c.rz(rng.choice([-1, 1, 2, 5]) * math.pi / 2, a),
               lambda a: c.p(rng.choice([2, 4, 6]) * math.pi / 4, a)]
        if n > 1 and rng.random() < 0.4:
            r = rng.choice([x for x in range(n) if x != q])
            rng.choice([c.cx, c.cz, c.cy, c.swap, c.iswap, c.dcx])(q, r)
        else:
            rng.choice(one)(q)
    return c


def dense(c):
    return kv.run(c, shots=0).statevector()


def bits(index, n):
    return [(index >> q) & 1 for q in range(n)]


def pauli_matrix(text):
    m = np.eye(1)
    for ch in text:  # leftmost character is the highest qubit
        m = np.kron(m, PAULI[ch])
    return m


@pytest.mark.parametrize("seed", range(8))
def test_amplitudes_match_dense_with_global_phase(seed):
    rng = random.Random(seed)
    n = rng.randint(1, 6)
    t = rng.randint(0, 12)
    c = random_clifford_t(rng, n, rng.randint(10, 40), t, phase=rng.uniform(-3, 3))
    psi = dense(c)
    for i in range(len(psi)):
        fast = complex(*kv.clifford_t_amplitude(c, bits(i, n)))
        assert abs(fast - psi[i]) < 1e-9, (i, fast, psi[i])
        if t <= 8:
            low = complex(*kv.clifford_t_amplitude(c, bits(i, n), low_rank=True))
            assert abs(low - psi[i]) < 1e-9, (i, low, psi[i])


@pytest.mark.parametrize("seed", range(6))
def test_expectations_match_dense(seed):
    rng = random.Random(100 + seed)
    n = rng.randint(1, 5)
    c = random_clifford_t(rng, n, rng.randint(10, 30), rng.randint(0, 8))
    psi = dense(c)
    terms = [("".join(rng.choice("IXYZ") for _ in range(n)), rng.uniform(-1, 1),
              rng.uniform(-1, 1)) for _ in range(6)]
    want = sum(complex(re, im) * np.vdot(psi, pauli_matrix(p) @ psi) for p, re, im in terms)
    got = complex(*kv.clifford_t_expectation(c, terms))
    assert abs(got - want) < 1e-9
    assert kv.clifford_t_expectation(c, []) == (0.0, 0.0)


def test_expectation_reads_the_rightmost_character_as_qubit_0():
    c = kv.Circuit(2)
    c.x(1)
    assert complex(*kv.clifford_t_expectation(c, [("ZI", 1.0, 0.0)])) == pytest.approx(-1.0, abs=1e-15)
    assert complex(*kv.clifford_t_expectation(c, [("IZ", 1.0, 0.0)])) == pytest.approx(1.0, abs=1e-15)


def test_samples_follow_the_born_distribution():
    rng = random.Random(7)
    c = random_clifford_t(rng, 4, 30, 5)
    probs = np.abs(dense(c)) ** 2
    counts, r_hat = kv.clifford_t_sample(c, shots=20000, burn_in=200, chains=8, seed=3)
    assert sum(counts.values()) == 20000
    freq = np.zeros(16)
    for key, v in counts.items():
        assert len(key) == 4
        freq[int(key, 2)] = v / 20000
    assert 0.5 * np.abs(freq - probs).sum() < 0.05
    assert r_hat is not None and 1.0 <= r_hat < 1.1


def test_sampling_is_repeatable_and_keyed_high_qubit_first():
    c = kv.Circuit(3)
    c.x(2)
    c.h(0)
    c.t(0)
    first = kv.clifford_t_sample(c, shots=300, seed=11)
    assert first == kv.clifford_t_sample(c, shots=300, seed=11)
    assert set(first[0]) <= {"100", "101"}
    assert kv.clifford_t_sample(c, shots=0) == ({}, None)
    counts, r_hat = kv.clifford_t_sample(c, shots=5, chains=0, seed=1)
    assert sum(counts.values()) == 5 and r_hat is None


def toffoli(c, a, b, t):
    """The seven-T Toffoli decomposition."""
    c.h(t)
    c.cx(b, t)
    c.tdg(t)
    c.cx(a, t)
    c.t(t)
    c.cx(b, t)
    c.tdg(t)
    c.cx(a, t)
    c.t(b)
    c.t(t)
    c.h(t)
    c.cx(a, b)
    c.t(a)
    c.tdg(b)
    c.cx(a, b)


def analytic_cases():
    """Circuits with their exact distributions worked out by hand (index bit q
    is qubit q): flat ones, where every local proposal is accepted, and
    supports that single bit flips do not connect."""
    cases = []
    for n in (1, 2, 3):
        c = kv.Circuit(n)
        for q in range(n):
            c.h(q)
        cases.append((f"flat {n}", c, np.full(2 ** n, 2.0 ** -n)))
    c = kv.Circuit(3)
    c.h(0)
    c.h(1)
    toffoli(c, 0, 1, 2)
    probs = np.zeros(8)
    for a in (0, 1):
        for b in (0, 1):
            probs[a | b << 1 | (a & b) << 2] = 0.25
    cases.append(("toffoli on |++0>", c, probs))
    c = kv.Circuit(4)  # (|0000> + |1111>)/sqrt(2), phases from T and S
    c.h(0)
    c.t(0)
    c.s(0)
    for q in range(1, 4):
        c.cx(0, q)
    probs = np.zeros(16)
    probs[0] = probs[15] = 0.5
    cases.append(("ghz", c, probs))
    return cases


def sampled(c, n_states, **kwargs):
    counts, r_hat = kv.clifford_t_sample(c, **kwargs)
    shots = sum(counts.values())
    freq = np.zeros(n_states)
    for key, v in counts.items():
        freq[int(key, 2)] += v / shots
    return freq, shots, r_hat


def assert_close_to(probs, freq, shots, label):
    """Total variation within twice the sampling noise sqrt(support/shots)."""
    support = np.count_nonzero(probs > 1e-12)
    tv = 0.5 * np.abs(freq - probs).sum()
    assert tv < 2 * math.sqrt(support / shots), (label, tv)
    assert set(np.flatnonzero(freq)) <= set(np.flatnonzero(probs > 1e-12)), label


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_sampler_defaults_match_exact_distributions(seed):
    for label, c, probs in analytic_cases():
        freq, shots, r_hat = sampled(c, len(probs), seed=seed)
        assert shots == 1024
        assert_close_to(probs, freq, shots, label)
        # Every string of the support is reached, both parities included.
        assert set(np.flatnonzero(freq)) == set(np.flatnonzero(probs)), label
        assert r_hat is not None and 1.0 <= r_hat < 1.1, label


def random_sparse_circuit(rng, n):
    """Some qubits in superposition, then Toffolis with T and CX gates between
    them: supports of at most half the strings, often with strings that no
    single bit flip reaches from the rest."""
    c = kv.Circuit(n)
    for q in rng.sample(range(n), rng.randint(2, 3)):
        c.h(q)
    for _ in range(2):
        a, b, t = rng.sample(range(n), 3)
        toffoli(c, a, b, t)
        if rng.random() < 0.5:
            c.t(rng.randrange(n))
        if rng.random() < 0.5:
            a, b = rng.sample(range(n), 2)
            c.cx(a, b)
    return c


@pytest.mark.parametrize("seed", range(8))
def test_sampler_defaults_on_random_sparse_supports(seed):
    rng = random.Random(seed)
    n = rng.randint(4, 7)
    c = random_sparse_circuit(rng, n)
    probs = np.abs(dense(c)) ** 2
    amps = np.array([complex(*kv.clifford_t_amplitude(c, bits(i, n))) for i in range(2 ** n)])
    assert np.allclose(np.abs(amps) ** 2, probs, atol=1e-12)
    assert np.count_nonzero(probs > 1e-12) <= 2 ** n // 2
    for kwargs in ({}, {"shots": 20000, "chains": 8}):
        freq, shots, r_hat = sampled(c, len(probs), seed=seed, **kwargs)
        assert_close_to(probs, freq, shots, kwargs)
        assert r_hat is not None and r_hat < 1.1


def test_unseeded_sampling_matches_too():
    _, c, probs = analytic_cases()[3]  # the Toffoli
    freq, shots, _ = sampled(c, len(probs))
    assert_close_to(probs, freq, shots, "unseeded")


def test_chains_start_from_their_own_strings():
    # One-step chains on a flat distribution: a shared start string would give
    # first samples one flip away from it, one parity only.
    c = kv.Circuit(3)
    for q in range(3):
        c.h(q)
    counts, _ = kv.clifford_t_sample(c, shots=64, burn_in=0, thin=1, chains=64, seed=4)
    assert len(counts) >= 6
    assert {key.count("1") % 2 for key in counts} == {0, 1}


def test_no_chain_starts_on_a_zero_that_rounding_left():
    # These states have exact zeros whose term sums round to about 1e-17;
    # a chain started on one records it when there is no burn-in.
    undo = kv.Circuit(3)
    for q in range(3):
        undo.h(q)
        undo.t(q)
        undo.tdg(q)
        undo.h(q)
    rng = random.Random(12)
    circuits = [analytic_cases()[3][1], undo] + [random_sparse_circuit(rng, 5) for _ in range(4)]
    for c in circuits:
        probs = np.abs(dense(c)) ** 2
        n = c.num_qubits()
        for seed in range(3):
            counts, _ = kv.clifford_t_sample(c, shots=200, burn_in=0, thin=1, chains=200, seed=seed)
            assert sum(counts.values()) == 200
            assert all(probs[int(key, 2)] > 1e-12 for key in counts), (n, seed, counts)


def test_a_huge_thin_costs_nothing_when_each_chain_holds_one_sample():
    # Sample j is the string after step burn_in + j·thin: with one sample per
    # chain only the first burn_in + 1 steps matter. In a child process, so
    # a chain that runs on through the unused stride cannot hang the suite.
    lines = run_python("""
        import kivo_python as kv
        c = kv.Circuit(3)
        for q in range(3):
            c.h(q)
        c.t(0)
        c.cx(0, 1)
        c.t(1)
        c.h(1)
        a = kv.clifford_t_sample(c, shots=4, burn_in=3, thin=2 ** 62, chains=4, seed=5)
        b = kv.clifford_t_sample(c, shots=4, burn_in=3, thin=1, chains=4, seed=5)
        print(a == b, sum(a[0].values()))
    """, timeout=60)
    assert lines == ["True 4"]


def test_chain_count_allocates_nothing_up_front():
    c = kv.Circuit(2)
    c.h(0)
    c.t(0)
    c.cx(0, 1)
    for chains in (0, 4, 2 ** 40, 2 ** 64 - 1):
        assert kv.clifford_t_sample(c, shots=0, chains=chains) == ({}, None)
    counts, r_hat = kv.clifford_t_sample(c, shots=10, chains=2 ** 64 - 1, seed=1)
    assert sum(counts.values()) == 10 and set(counts) <= {"00", "11"} and r_hat is None
    with pytest.raises(MemoryError):
        kv.clifford_t_sample(c, shots=2 ** 63, chains=2 ** 64 - 1, seed=1)
    with pytest.raises(OverflowError):
        kv.clifford_t_sample(c, chains=2 ** 64)


def test_conversion_phases_and_forms():
    cases = [
        (lambda c: (c.h(0), c.rx(math.pi / 2, 0)), None),
        (lambda c: c.rz(math.pi, 0), None),
        (lambda c: c.rz(-math.pi / 2, 0), None),
        (lambda c: c.rx(2 * math.pi, 0), None),
        (lambda c: (c.h(0), c.p(3 * math.pi / 4, 0)), None),
        (lambda c: c.rx(math.pi / 2 + 1e-10, 0), None),
    ]
    for build, _ in cases:
        c = kv.Circuit(1)
        build(c)
        psi = dense(c)
        for i in range(2):
            got = complex(*kv.clifford_t_amplitude(c, [i]))
            assert abs(got - psi[i]) < 1e-8


def test_bitstring_bytes_other_than_one_count_as_zero():
    c = kv.Circuit(2)
    c.h(0)
    c.t(0)
    c.cx(0, 1)
    for low_rank in (False, True):
        assert kv.clifford_t_amplitude(c, [2, 255], low_rank) == kv.clifford_t_amplitude(c, [0, 0], low_rank)


def test_measurements_only_at_the_end():
    c = kv.Circuit(2)
    c.h(0)
    c.measure(0, 0)
    c.measure_all()
    assert kv.clifford_t_amplitude(c, [1, 0])[0] == pytest.approx(math.sqrt(0.5))
    c.x(1)
    with pytest.raises(ValueError) as info:
        kv.clifford_t_amplitude(c, [1, 0])
    assert str(info.value) == ("near-Clifford 백엔드는 측정 뒤에 게이트를 둘 수 없습니다 (측정은 회로 끝에만): "
                               "Measure { qubit: 0, cbit: 0 }")


def expect_error(exc, text, fn, *args, **kwargs):
    with pytest.raises(exc) as info:
        fn(*args, **kwargs)
    assert str(info.value) == text


def test_refusal_messages():
    c = kv.Circuit(2)
    c.rx(0.3, 0)
    expect_error(ValueError, "Rx(0.3) 은 π/2 배수만 지원", kv.clifford_t_amplitude, c, [0, 0])
    # The length check comes before the conversion.
    expect_error(ValueError, "bitstring 길이 1 != n_qubits 2", kv.clifford_t_amplitude, c, [0])
    for gate, text in [(lambda c: c.rz(float("inf"), 0), "Rz(inf) 은 π/2 배수만 지원 (T 는 t 게이트 사용)"),
                       (lambda c: c.p(float("nan"), 0), "P(NaN) 은 π/4 배수만 지원"),
                       (lambda c: c.ry(0.0, 0),
                        "near-Clifford 백엔드 미지원 게이트 Ry(0.0) (Clifford + T/Tdg 만)")]:
        c = kv.Circuit(1)
        gate(c)
        expect_error(ValueError, text, kv.clifford_t_expectation, c, [("Z", 1.0, 0.0)])
    c = kv.Circuit(1)
    c.reset(0)
    expect_error(ValueError, "near-Clifford 백엔드는 Clifford+T 게이트만 지원합니다: Reset { qubit: 0 }",
                 kv.clifford_t_sample, c)
    c = kv.Circuit(2)
    expect_error(ValueError, "pauli 문자열 길이 3 != n_qubits 2", kv.clifford_t_expectation, c, [("ZZZ", 1, 0)])
    expect_error(ValueError, "지원하지 않는 Pauli 문자 'z' (I/X/Y/Z)", kv.clifford_t_expectation, c, [("zi", 1, 0)])
    expect_error(ValueError, "지원하지 않는 Pauli 문자 'é' (I/X/Y/Z)", kv.clifford_t_expectation, c, [("é", 1, 0)])
    with pytest.raises(TypeError):
        kv.clifford_t_amplitude(c, "00")
    with pytest.raises(OverflowError):
        kv.clifford_t_amplitude(c, [0, 256])
    with pytest.raises(OverflowError):
        kv.clifford_t_sample(c, shots=-1)


def t_circuit(count):
    c = kv.Circuit(1)
    c.h(0)
    for _ in range(count):
        c.t(0)
    return c


def test_t_count_limits():
    assert kv.clifford_t_amplitude(t_circuit(30), [0])[0] == pytest.approx(math.sqrt(0.5))
    expect_error(ValueError, "T-count=31 이 너무 큽니다 (≤30)", kv.clifford_t_amplitude, t_circuit(31), [0])
    expect_error(ValueError, "T-count=51 이 너무 큽니다 (≤50)", kv.clifford_t_amplitude, t_circuit(51), [0], True)
    assert kv.clifford_t_expectation(t_circuit(16), [("X", 1, 0)])[0] == pytest.approx(1.0)  # T^16 = I
    expect_error(ValueError, "expectation 은 T-count ≤ 16 만 지원합니다 (입력 17): 비용 2^(2t)",
                 kv.clifford_t_expectation, t_circuit(17), [])
    counts, _ = kv.clifford_t_sample(t_circuit(30), shots=10, seed=1)
    assert sum(counts.values()) == 10
    expect_error(ValueError, "T-count=31 이 너무 큽니다 (≤30)", kv.clifford_t_sample, t_circuit(31))


def test_functions_are_registered_in_order_with_signatures():
    names = kv.__all__
    i = names.index("stabilizer_counts")
    assert names[i + 1:i + 4] == ["clifford_t_amplitude", "clifford_t_expectation", "clifford_t_sample"]
    assert kv.clifford_t_amplitude.__text_signature__ == "(circuit, bitstring, low_rank=False)"
    assert kv.clifford_t_expectation.__text_signature__ == "(circuit, terms)"
    assert kv.clifford_t_sample.__text_signature__ == "(circuit, shots=1024, burn_in=1000, thin=2, chains=4, seed=None)"
