"""camps_expectation: expectations against the dense state vector (NumPy on
run(..., shots=0).statevector()) in every disentangle mode and objective,
the statistics dict, Clifford-only circuits, truncation, and every
refusal."""

import math
import random

import numpy as np
import pytest

import kivo_python as kv
from conftest import last_instruction_text

PI = math.pi
STATS = {"observed_max_bond_dim", "truncation_error_sum", "n_rotations", "n_disentanglers",
         "n_rotations_raw", "n_clifford_absorbed", "lookahead", "n_bond_visits"}

PAULI = [np.eye(2), np.array([[0, 1], [1, 0]]), np.array([[0, -1j], [1j, 0]]), np.diag([1, -1])]


def pauli_expectation(psi, codes):
    """<psi|P|psi> with codes[q] acting on qubit q (amplitude bit q)."""
    n = len(codes)
    ket = psi.reshape([2] * n)  # axis n-1-q is qubit q
    out = ket
    for q, c in enumerate(codes):
        if c:
            out = np.moveaxis(np.tensordot(PAULI[c], out, axes=([1], [n - 1 - q])), 0, n - 1 - q)
    value = np.vdot(ket, out)
    assert abs(value.imag) < 1e-9
    return value.real


def dense_value(circuit, terms):
    psi = kv.run(circuit, shots=0).statevector()
    return sum(re * pauli_expectation(psi, codes) for codes, re, _ in terms)


# Every supported gate: (method, number of qubits, number of angles).
GATES = [("h", 1, 0), ("x", 1, 0), ("y", 1, 0), ("z", 1, 0), ("s", 1, 0), ("sdg", 1, 0),
         ("sx", 1, 0), ("sxdg", 1, 0), ("id", 1, 0), ("t", 1, 0), ("tdg", 1, 0), ("rx", 1, 1),
         ("ry", 1, 1), ("rz", 1, 1), ("p", 1, 1), ("u2", 1, 2), ("u", 1, 3), ("cx", 2, 0),
         ("cz", 2, 0), ("cy", 2, 0), ("swap", 2, 0), ("iswap", 2, 0), ("dcx", 2, 0),
         ("crz", 2, 1), ("cp", 2, 1), ("rxx", 2, 1), ("ryy", 2, 1), ("rzz", 2, 1),
         ("ccx", 3, 0), ("cswap", 3, 0)]


def random_circuit(rng, n, length):
    c = kv.Circuit(n)
    for _ in range(length):
        name, arity, n_angles = rng.choice(GATES)
        qubits = rng.sample(range(n), arity)
        # some angles on the π/4 grid, so preprocessing finds Clifford rotations
        angles = [rng.choice([rng.uniform(-PI, PI), rng.randint(-4, 4) * PI / 4])
                  for _ in range(n_angles)]
        getattr(c, name)(*angles, *qubits)
    return c


def random_terms(rng, n, count):
    return [([rng.randrange(4) for _ in range(n)], rng.uniform(-2, 2), 0.0) for _ in range(count)]


def ghz(n):
    c = kv.Circuit(n)
    c.h(0)
    for q in range(n - 1):
        c.cx(q, q + 1)
    return c


# ------------------------------------------------------------ against the dense state

CONFIGS = [("off", "rank", 0, True), ("off", "rank", 0, False),
           ("fast", "rank", 0, True), ("fast", "rank", 3, False), ("fast", "entropy", 2, True),
           ("full", "rank", 2, True), ("full", "entropy", 0, False), ("FULL", "Rank", 1, True)]


@pytest.mark.parametrize("mode,objective,lookahead,preprocess", CONFIGS)
def test_random_circuits_match_dense(mode, objective, lookahead, preprocess):
    rng = random.Random(f"{mode}{objective}{lookahead}{preprocess}")
    for n, length in [(4, 40), (7, 60), (10, 70)]:
        c = random_circuit(rng, n, length)
        terms = random_terms(rng, n, 8)
        value, stats = kv.camps_expectation(c, terms, max_bond_dim=1024, disentangle=mode,
                                            disentangle_sweeps=2, preprocess=preprocess,
                                            disentangle_objective=objective, lookahead=lookahead)
        assert value == pytest.approx(dense_value(c, terms), abs=1e-8)
        assert set(stats) == STATS and all(type(v) is float for v in stats.values())
        assert stats["truncation_error_sum"] == 0.0
        assert stats["n_rotations"] <= stats["n_rotations_raw"]
        if mode.lower() == "off":
            assert stats["n_bond_visits"] == 0 and stats["n_disentanglers"] == 0
        else:
            assert stats["n_bond_visits"] > 0
        assert stats["lookahead"] == (lookahead if mode.lower() != "off" and objective.lower() == "rank"
                                      else 0.0)


def test_disentangling_keeps_bonds_small():
    # A random Clifford layer then T gates: with the mode off every rotation
    # lands on a spread-out Pauli, with fast the disentanglers undo most of it.
    rng = random.Random(4)
    n = 12
    c = kv.Circuit(n)
    for _ in range(3):
        for q in range(n):
            getattr(c, rng.choice(["h", "s", "sx"]))(q)
        for q in range(0, n - 1, 2):
            c.cx(q, q + 1)
        for q in range(1, n - 1, 2):
            c.cz(q, q + 1)
    for q in range(0, n, 3):
        c.t(q)
    terms = random_terms(rng, n, 10) + [([3] * n, 1.0, 0.0)]
    want = dense_value(c, terms)
    results = {}
    for mode in ["off", "fast", "full"]:
        value, stats = kv.camps_expectation(c, terms, max_bond_dim=4096, trunc_threshold=1e-12,
                                            disentangle=mode)
        assert value == pytest.approx(want, abs=1e-8)
        results[mode] = stats["observed_max_bond_dim"]
    assert results["fast"] < results["off"] and results["full"] <= results["fast"]


def test_clifford_only_circuits_stay_at_bond_one():
    n = 40
    c = ghz(n)
    rng = random.Random(2)
    for _ in range(200):
        name = rng.choice(["h", "s", "sdg", "x", "y", "z", "sx", "sxdg", "cx", "cz", "cy", "swap",
                           "iswap", "dcx"])
        arity = 2 if name in ("cx", "cz", "cy", "swap", "iswap", "dcx") else 1
        getattr(c, name)(*rng.sample(range(n), arity))
    value, stats = kv.camps_expectation(c, [([3] * n, 1.0, 0.0)])
    assert stats["observed_max_bond_dim"] == 1.0 and stats["n_rotations"] == 0.0
    assert value in (-1.0, 0.0, 1.0)

    value, stats = kv.camps_expectation(ghz(n), [([3] + [0] * (n - 2) + [3], 1.0, 0.0),
                                                ([1] * n, 0.5, 0.0), ([3] + [0] * (n - 1), 1.0, 0.0)])
    assert value == 1.5 and stats["observed_max_bond_dim"] == 1.0

    small = ghz(6)
    small.x(0)
    small.rz(PI / 2, 3)  # a Clifford rotation: absorbed, the MPS untouched
    small.sdg(2)
    terms = [([1, 2, 1, 0, 3, 3], 1.0, 0.0), ([3, 0, 0, 0, 0, 3], 2.0, 0.0), ([3] + [0] * 5, 1.0, 0.0)]
    value, stats = kv.camps_expectation(small, terms)
    assert value == pytest.approx(dense_value(small, terms), abs=1e-12)
    assert stats["n_rotations"] == 0.0 and stats["n_clifford_absorbed"] == 1.0

    one = kv.Circuit(1)
    one.x(0)
    assert kv.camps_expectation(one, [([3], 1.0, 0.0)])[0] == -1.0


def test_truncation_is_reported():
    rng = random.Random(8)
    c = random_circuit(rng, 10, 150)
    terms = random_terms(rng, 10, 4)
    exact, _ = kv.camps_expectation(c, terms, max_bond_dim=1024, disentangle="off")
    value, stats = kv.camps_expectation(c, terms, max_bond_dim=2, disentangle="off")
    assert stats["observed_max_bond_dim"] <= 2 and stats["truncation_error_sum"] > 0
    assert value != pytest.approx(exact, abs=1e-6)


# ------------------------------------------------------------ statistics


def stats_of(circuit, **kw):
    return kv.camps_expectation(circuit, [], **kw)


def test_counters():
    c = kv.Circuit(3)
    c.h(0)
    c.h(1)
    c.ccx(0, 1, 2)
    value, s = stats_of(c)
    assert value == 0.0 and s["n_rotations_raw"] == 7.0
    s = stats_of(c, preprocess=False)[1]
    assert s["n_rotations"] == 7.0 and s["n_clifford_absorbed"] == 0.0

    f = kv.Circuit(3)
    f.cswap(0, 1, 2)
    assert stats_of(f)[1]["n_rotations_raw"] == 7.0

    rz = kv.Circuit(1)
    rz.rz(PI / 2, 0)
    s = stats_of(rz)[1]
    assert (s["n_clifford_absorbed"], s["n_rotations"], s["n_rotations_raw"]) == (1.0, 0.0, 1.0)
    s = stats_of(rz, preprocess=False)[1]
    assert (s["n_clifford_absorbed"], s["n_rotations"]) == (0.0, 1.0)

    # +0.3 and −0.3 on the same Z merge away; p drops its global phase
    m = kv.Circuit(2)
    m.rz(0.3, 1)
    m.p(-0.3, 1)
    s = stats_of(m)[1]
    assert (s["n_rotations_raw"], s["n_rotations"]) == (2.0, 0.0)

    spread = kv.Circuit(6)
    spread.h(2)
    spread.cx(2, 5)
    spread.t(5)  # image X2 Z5 on a product state: one sweep over bonds 2, 3, 4, nothing applied
    assert stats_of(spread, disentangle_sweeps=3)[1]["n_bond_visits"] == 3.0
    s = stats_of(spread, disentangle="off", lookahead=5)[1]
    assert (s["lookahead"], s["n_bond_visits"], s["n_disentanglers"]) == (0.0, 0.0, 0.0)
    assert stats_of(spread, lookahead=5)[1]["lookahead"] == 5.0
    assert stats_of(spread, lookahead=5, disentangle_objective="Entropy")[1]["lookahead"] == 0.0


def test_terms_and_measurements():
    c = kv.Circuit(2)
    c.ry(0.7, 0)
    c.measure_all()
    # ([1, 0], 2.0, 0.0) counts 2·<X0>
    value, _ = kv.camps_expectation(c, [([1, 0], 2.0, 0.0)])
    assert value == pytest.approx(2 * math.sin(0.7), abs=1e-12)
    m = kv.Circuit(2)
    m.h(0)
    m.measure(0, 0)
    m.measure(1, 1)
    assert kv.camps_expectation(m, [([1, 0], 1.0, 0.0)])[0] == pytest.approx(1.0)
    # Large coefficients scale the rounding of the imaginary part with them.
    big = random_circuit(random.Random(1), 6, 40)
    terms = [(codes, 1e15 * re, 0.0) for codes, re, _ in random_terms(random.Random(3), 6, 6)]
    value, _ = kv.camps_expectation(big, terms)
    assert value == pytest.approx(dense_value(big, terms), rel=1e-9, abs=1e6)


def test_imaginary_parts_of_coefficients_are_ignored():
    # Every <P> is real, so Re Σ c<P> = Σ Re(c)<P>: the imaginary part is
    # read and plays no part, whatever its value.
    c = kv.Circuit(2)
    c.ry(0.7, 0)
    for im in (5.0, -1e300, math.inf, math.nan):
        value, _ = kv.camps_expectation(c, [([1, 0], 2.0, im)])
        assert value == pytest.approx(2 * math.sin(0.7), abs=1e-12)
    rng = random.Random(21)
    circuit = random_circuit(rng, 5, 40)
    terms = [(codes, re, rng.uniform(-3, 3)) for codes, re, _ in random_terms(rng, 5, 8)]
    psi = kv.run(circuit, shots=0).statevector()
    want = sum(complex(re, im) * pauli_expectation(psi, codes) for codes, re, im in terms).real
    value, _ = kv.camps_expectation(circuit, terms)
    assert value == pytest.approx(want, abs=1e-9)
    # the same terms on a state-vector result give the same value
    assert kv.run(circuit, shots=0).expectation(terms) == pytest.approx(value, abs=1e-9)


def test_a_norm_lost_to_truncation_is_a_value_error():
    # A bond cap of 1 drops part of |++> at every ZZ rotation until nothing is left.
    c = kv.Circuit(2)
    c.h(0)
    c.h(1)
    for _ in range(3000):
        c.rzz(1.0, 0, 1)
    text = refusal(c, [([3, 3], 1.0, 0.0)], max_bond_dim=1, preprocess=False)
    assert text.startswith("camps_expectation: 상태의 norm² 가 양의 유한값이 아닙니다 (norm²=0)"), text
    assert "truncation" in text and "max_bond_dim=1" in text
    # without terms there is nothing to normalise; with a larger cap nothing is lost
    assert kv.camps_expectation(c, [], max_bond_dim=1, preprocess=False)[0] == 0.0
    value, _ = kv.camps_expectation(c, [([3, 3], 1.0, 0.0), ([1, 1], 1.0, 0.0)], preprocess=False)
    assert value == pytest.approx(dense_value(c, [([3, 3], 1.0, 0.0), ([1, 1], 1.0, 0.0)]), abs=1e-6)


def test_a_nearly_lost_norm_gives_the_value_or_a_value_error():
    # The same losses with an untouched qubit in ry(0.7): <Z2> + <X0> is
    # cos(0.7) + 1 (the capped pair stays |++>) while the norm is well held,
    # and as it sinks through double's subnormal range every answer is
    # either that value or the refusal.
    want = np.cos(0.7) + 1
    answered = []
    for m in range(2660, 2860, 8):
        c = kv.Circuit(3)
        c.h(0)
        c.h(1)
        c.ry(0.7, 2)
        for _ in range(m):
            c.rzz(1.0, 0, 1)
        try:
            value, _ = kv.camps_expectation(c, [([0, 0, 3], 1.0, 0.0), ([1, 0, 0], 1.0, 0.0)], max_bond_dim=1,
                                            preprocess=False)
        except ValueError as e:
            assert str(e).startswith("camps_expectation: 상태의 norm²"), str(e)
            assert "truncation" in str(e)
        else:
            assert value == pytest.approx(want, abs=1e-9), m
            answered.append(m)
    assert answered[:2] == [2660, 2668] and 2844 not in answered and 2852 not in answered


# ------------------------------------------------------------ refusals


def refusal(circuit, terms=(), **kw):
    with pytest.raises(ValueError) as info:
        kv.camps_expectation(circuit, list(terms), **kw)
    return str(info.value)


UNSUPPORTED_GATE = ("camps 는 expectation 전용 백엔드입니다 — 미지원 게이트 {}. 지원: Clifford "
                    "(H/X/Y/Z/S/Sdg/Sx/Sxdg/CX/CZ/CY/SWAP/iSWAP/DCX) + 회전 "
                    "(rz/rx/ry/p/t/tdg/u/u2/rzz/rxx/ryy/cp/crz) + Toffoli/Fredkin")
DYNAMIC = ("camps 는 expectation 전용 백엔드입니다 - mid-circuit measure / reset / control-flow 는 "
           "지원하지 않습니다")
INSTRUCTION = "camps 는 expectation 전용 백엔드입니다 — noise/dynamic/측정 명령 미지원: "


def test_option_and_term_refusals():
    c = kv.Circuit(2)
    c.t(0)
    assert kv.camps_expectation(c, [], disentangle="FAST")[1]["n_rotations"] == 1.0
    assert refusal(c, disentangle="Fast ") == \
        "disentangle 은 'off'/'fast'/'full' 중 하나여야 합니다 (입력 \"fast \")"
    assert refusal(c, disentangle="FAST!") == \
        "disentangle 은 'off'/'fast'/'full' 중 하나여야 합니다 (입력 \"fast!\")"
    assert refusal(c, disentangle_objective="Rényi") == \
        "disentangle_objective 는 'rank'/'entropy' 중 하나여야 합니다 (입력 \"rényi\")"
    assert refusal(c, [([3, 0], 1.0, 0.0), ([3], 1.0, 0.0)]) == "term codes 길이 1 != n_qubits 2"
    assert refusal(c, [([3, 4], 1.0, 0.0)]) == "codes 는 0..=3 (I/X/Y/Z) 여야 합니다"
    # the first term is checked completely before the second
    assert refusal(c, [([0, 4], 1.0, 0.0), ([0], 1.0, 0.0)]) == "codes 는 0..=3 (I/X/Y/Z) 여야 합니다"
    for bad, text in [(math.nan, "NaN"), (math.inf, "inf")]:
        assert refusal(c, [([1, 0], bad, 0.0)]) == f"term 계수의 실수부는 유한해야 합니다 (입력 {text})"
    assert refusal(c, disentangle_sweeps=0) == "disentangle_sweeps 는 1 이상이어야 합니다"
    assert refusal(kv.Circuit(1), disentangle_sweeps=0) == "disentangle_sweeps 는 1 이상이어야 합니다"
    # options the MPS cannot take
    assert refusal(c, max_bond_dim=0) == "max_bond_dim 은 1 이상이어야 합니다"
    for bad, text in [(-1e-3, "-0.001"), (math.nan, "NaN"), (math.inf, "inf"), (-math.inf, "-inf")]:
        assert refusal(c, trunc_threshold=bad) == \
            f"trunc_threshold 는 유한한 0 이상의 값이어야 합니다 (입력: {text})"
    assert refusal(kv.Circuit(0)) == "camps_expectation: n_qubits 는 1 이상이어야 합니다"
    # tableaux beyond the machine's memory are refused before anything is allocated
    assert refusal(kv.Circuit(2 ** 22)).startswith(
        "camps_expectation: n_qubits 4194304 의 tableau 에 26388307378179 bytes 가 필요하지만")


def test_circuit_refusals():
    for build in [lambda c: (c.measure(0, 0), c.h(1)), lambda c: c.reset(0),
                  lambda c: (c.x(0), c.c_if_last([0], 1))]:
        c = kv.Circuit(2)
        build(c)
        assert refusal(c, disentangle_sweeps=0) == DYNAMIC  # before the sweep count
    noisy = kv.Circuit(2)
    noisy.add_noise(kv.NoiseChannel.bit_flip(0.1), 0)
    assert refusal(noisy) == INSTRUCTION + last_instruction_text(noisy)
    u = kv.Circuit(2)
    u.apply_unitary(np.eye(4, dtype=complex), [0, 1])
    assert refusal(u).startswith(INSTRUCTION + "ApplyUnitary")
    for name, args, text in [("ch", (0, 1), "CH"), ("crx", (0.5, 0, 1), "CRx(0.5)"),
                             ("cry", (0.5, 0, 1), "CRy(0.5)"), ("ecr", (0, 1), "Ecr"),
                             ("rzx", (1.0, 0, 1), "Rzx(1.0)"),
                             ("xx_plus_yy", (0.5, 0, 1), "XxPlusYy(0.5)"),
                             ("xx_minus_yy", (0.5, 0, 1), "XxMinusYy(0.5)"),
                             ("cu3", (1.0, 2.0, 3.0, 0, 1), "CU3(1.0, 2.0, 3.0)")]:
        c = kv.Circuit(2)
        c.h(0)
        getattr(c, name)(*args)
        # the gate refusal comes before the options the MPS cannot take
        assert refusal(c, max_bond_dim=0) == UNSUPPORTED_GATE.format(text)
    for bad, text in [(math.nan, "NaN"), (math.inf, "inf")]:
        c = kv.Circuit(2)
        c.u(0.1, bad, 0.2, 1)
        assert refusal(c) == f"camps 는 유한하지 않은 게이트 파라미터를 처리할 수 없습니다 (U(0.1, {text}, 0.2))"


def test_argument_conversion():
    c = kv.Circuit(1)
    assert kv.camps_expectation.__text_signature__ == (
        '(circuit, terms, max_bond_dim=64, trunc_threshold=0.0, disentangle="fast", '
        'disentangle_sweeps=1, preprocess=True, disentangle_objective="rank", lookahead=0)')
    assert kv.camps_expectation.__doc__.startswith("CAMPS (Clifford-augmented MPS)")
    by_keyword = kv.camps_expectation(terms=[([1], 1.0, 0.0)], circuit=c, lookahead=2)
    assert by_keyword == kv.camps_expectation(c, [([1], 1.0, 0.0)], 64, 0.0, "fast", 1, True, "rank", 2)
    with pytest.raises(TypeError, match="argument 'terms'"):
        kv.camps_expectation(c, "XZ")
    with pytest.raises(OverflowError, match="argument 'terms'"):
        kv.camps_expectation(c, [([256], 1.0, 0.0)])
    with pytest.raises(ValueError, match="^argument 'terms': expected tuple of length 3, but got tuple of length 2$"):
        kv.camps_expectation(c, [([1], 1.0)])
    with pytest.raises(OverflowError):
        kv.camps_expectation(c, [], max_bond_dim=-1)
    with pytest.raises(TypeError, match="argument 'preprocess'"):
        kv.camps_expectation(c, [], preprocess=1)
    with pytest.raises(TypeError, match="argument 'disentangle'"):
        kv.camps_expectation(c, [], disentangle=0)
    with pytest.raises(TypeError, match="argument 'circuit'"):
        kv.camps_expectation(None, [])
