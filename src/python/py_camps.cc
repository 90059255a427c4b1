/*
 * Implements the module function camps_expectation. It binds nine parameters, converts each given
 * one and maps the two option strings to enum values. It then checks the terms, the circuit's
 * dynamic instructions, the sweep count and the tableau memory, in that order. Last, it hands
 * local copies of the instructions and terms to the engine through call_unlocked and returns a
 * (value, stats dict) tuple. A shared borrow keeps the circuit from being mutated from the moment
 * it is converted until the function returns.
 */
#include "python/py_camps.h"

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "camps/camps_run.h"
#include "common/checked.h"
#include "common/fmt.h"
#include "python/py_args.h"
#include "python/py_circuit.h"
#include "python/py_class.h"
#include "python/py_error.h"
#include "python/py_run_checks.h"
#include "python/py_terms.h"
#include "python/py_unlocked.h"

namespace kivo_python {

using kivo_camps::CampsOptions;
using kivo_camps::DisentangleMode;
using kivo_camps::DisentangleObjective;

namespace {

// Only circuit and terms are required; the other seven stay null when omitted, and their defaults
// come from CampsOptions or the strings set below.
constexpr ParamSpec kSpec = make_spec(
    nullptr, "camps_expectation",
    {"circuit", "terms", "max_bond_dim", "trunc_threshold", "disentangle", "disentangle_sweeps",
     "preprocess", "disentangle_objective", "lookahead"},
    2);

// Folds only ASCII A–Z, so "FULL" becomes "full"; any other byte of the UTF-8 text is left
// unchanged and fails the match below.
std::string ascii_lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// The first refusal among the terms, each checked completely before the
// next: length, codes, then the real part of the coefficient, which must be
// finite (an infinite one would turn the zero imaginary part of a Pauli
// value into NaN). The imaginary part is read and ignored: the observable
// is taken as Hermitian, and since every ⟨P⟩ is real,
// Re Σ c_k⟨P_k⟩ = Σ Re(c_k)⟨P_k⟩ exactly.
std::optional<std::string> term_refusal(const std::vector<PauliTermArg>& terms, uint64_t n) {
  for (const PauliTermArg& t : terms) {
    // For example, n = 3 with a term of 2 codes is refused with "2 != 3" before its codes or
    // coefficient are looked at.
    if (t.codes.size() != n) {
      return kivo_common::fill("term codes 길이 {} != n_qubits {}",
                               {std::to_string(t.codes.size()), std::to_string(n)});
    }
    for (uint8_t code : t.codes) {
      if (code > 3) return std::string("codes 는 0..=3 (I/X/Y/Z) 여야 합니다");
    }
    if (!std::isfinite(t.re)) {
      return kivo_common::fill("term 계수의 실수부는 유한해야 합니다 (입력 {})",
                               {kivo_common::display_f64(t.re)});
    }
  }
  return std::nullopt;
}

// Refuses a qubit count whose tableaux (D, the applied disentanglers, the
// look-ahead frame: two bits per qubit per row, 2n + 1 rows each) would not
// fit the machine.
std::optional<std::string> memory_refusal(uint64_t n, uint64_t physical) {
  using kivo_common::Bytes128;
  // Example n = 100: words = 2, rows 2·100 + 1 = 201, per row 16·2 + 1 = 33 bytes, need = 3 × 201
  // × 33 = 19899 bytes.
  const Bytes128 words = (Bytes128{n} + 63) / 64;
  const Bytes128 need = kivo_common::saturating_mul(3, 2 * Bytes128{n} + 1, 16 * words + 1);
  // A physical size of 0 is treated as unknown and never refuses.
  if (physical == 0 || need <= physical) return std::nullopt;
  return kivo_common::fill(
      "camps_expectation: n_qubits {} 의 tableau 에 {} bytes 가 필요하지만 이 머신의 물리 메모리는 "
      "{} bytes 입니다",
      {std::to_string(n), kivo_common::u128_text(need), std::to_string(physical)});
}

// Every statistic is stored as a Python float, counts included.
PyObject* stats_dict(const kivo_camps::CampsStats& s) {
  const std::pair<const char*, double> entries[] = {
      {"observed_max_bond_dim", static_cast<double>(s.observed_max_bond_dim)},
      {"truncation_error_sum", s.truncation_error_sum},
      {"n_rotations", static_cast<double>(s.n_rotations)},
      {"n_disentanglers", static_cast<double>(s.n_disentanglers)},
      {"n_rotations_raw", static_cast<double>(s.n_rotations_raw)},
      {"n_clifford_absorbed", static_cast<double>(s.n_clifford_absorbed)},
      {"lookahead", static_cast<double>(s.lookahead)},
      {"n_bond_visits", static_cast<double>(s.n_bond_visits)},
  };
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  for (const auto& [key, value] : entries) {
    Ref v = Ref::steal(PyFloat_FromDouble(value));
    // On failure the Ref drops the partly filled dict.
    if (!v || PyDict_SetItemString(dict.get(), key, v.get()) < 0) return nullptr;
  }
  return dict.release();
}

PyObject* camps_expectation(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    // bind_fast writes kSpec.n = 9 entries; omitted optional parameters stay null.
    PyObject* arg[kMaxParams];
    if (!bind_fast(kSpec, args, nargs, kwnames, arg)) return nullptr;
    // Held shared until the call returns.
    SharedBorrow borrow;
    // Fails with TypeError for a non-Circuit, or RuntimeError while a writer holds it.
    const kivo_simulator::Circuit* circuit = to_circuit_shared(arg[0], "circuit", borrow);
    if (circuit == nullptr) return nullptr;
    std::vector<PauliTermArg> terms;
    if (!to_pauli_terms(arg[1], "terms", terms)) return nullptr;
    CampsOptions o;
    std::string disentangle = "fast";
    std::string objective = "rank";
    // Every conversion runs before any value check, so a wrong type is reported ahead of a bad
    // value.
    if (arg[2] != nullptr && !to_u64(arg[2], "max_bond_dim", o.max_bond_dim)) return nullptr;
    if (arg[3] != nullptr && !to_f64(arg[3], "trunc_threshold", o.trunc_threshold)) return nullptr;
    if (arg[4] != nullptr && !to_str(arg[4], "disentangle", disentangle)) return nullptr;
    if (arg[5] != nullptr && !to_u64(arg[5], "disentangle_sweeps", o.disentangle_sweeps)) return nullptr;
    if (arg[6] != nullptr && !to_bool(arg[6], "preprocess", o.preprocess)) return nullptr;
    if (arg[7] != nullptr && !to_str(arg[7], "disentangle_objective", objective)) return nullptr;
    if (arg[8] != nullptr && !to_u64(arg[8], "lookahead", o.lookahead)) return nullptr;

    // Matching is case-insensitive: "Off", "OFF" and "off" all select Off.
    disentangle = ascii_lower(std::move(disentangle));
    if (disentangle == "off") {
      o.mode = DisentangleMode::Off;
    } else if (disentangle == "fast") {
      o.mode = DisentangleMode::Fast;
    } else if (disentangle == "full") {
      o.mode = DisentangleMode::Full;
    } else {
      return raise_value_error(kivo_common::fill("disentangle 은 'off'/'fast'/'full' 중 하나여야 합니다 (입력 {})",
                                                 {kivo_common::debug_str(disentangle)}));
    }
    objective = ascii_lower(std::move(objective));
    if (objective == "rank") {
      o.objective = DisentangleObjective::Rank;
    } else if (objective == "entropy") {
      o.objective = DisentangleObjective::Entropy;
    } else {
      return raise_value_error(
          kivo_common::fill("disentangle_objective 는 'rank'/'entropy' 중 하나여야 합니다 (입력 {})",
                            {kivo_common::debug_str(objective)}));
    }
    // Checks run in this order, and the first failing one decides the ValueError.
    const uint64_t n = circuit->n_qubits;
    if (auto refusal = term_refusal(terms, n)) return raise_value_error(*refusal);
    if (circuit->has_dynamic()) {
      return raise_value_error(
          "camps 는 expectation 전용 백엔드입니다 - mid-circuit measure / reset / control-flow 는 "
          "지원하지 않습니다");
    }
    // A sweep count of 0 is refused here instead of being passed on to the engine.
    if (o.disentangle_sweeps == 0) return raise_value_error("disentangle_sweeps 는 1 이상이어야 합니다");
    if (auto refusal = memory_refusal(n, physical_memory_bytes())) return raise_value_error(*refusal);

    std::vector<kivo_camps::PauliTerm> engine_terms;
    engine_terms.reserve(terms.size());
    // The codes are moved out of `terms`, which is not read again.
    for (PauliTermArg& t : terms) engine_terms.push_back({std::move(t.codes), t.re});
    const std::vector<kivo_simulator::Instruction> instructions = circuit->instructions;
    // The docstring states that the GIL is released during the computation; the lambda uses only
    // local copies and options, not Python objects.
    auto outcome = call_unlocked([&] {
      auto r = kivo_camps::camps_expectation(instructions, n, engine_terms, o);
      return r;
    });
    // An engine error string becomes a ValueError with that text.
    if (!outcome) return raise_value_error(outcome.error());
    Ref value = Ref::steal(PyFloat_FromDouble(outcome.value().value));
    Ref stats = Ref::steal(stats_dict(outcome.value().stats));
    // If either object failed, the other one is dropped by its Ref.
    if (!value || !stats) return nullptr;
    // PyTuple_Pack takes its own references; the Refs release theirs on return.
    return PyTuple_Pack(2, value.get(), stats.get());
  });
}

// The first docstring line "name(signature)\n--\n\n" gives Python a text signature for
// introspection.
PyMethodDef g_def = {
    "camps_expectation", as_cfunction(&camps_expectation), METH_FASTCALL | METH_KEYWORDS,
    "camps_expectation(circuit, terms, max_bond_dim=64, trunc_threshold=0.0, disentangle=\"fast\", "
    "disentangle_sweeps=1, preprocess=True, disentangle_objective=\"rank\", lookahead=0)\n"
    "--\n\n"
    "CAMPS (Clifford-augmented MPS) 로 near-Clifford 회로가 |0…0⟩ 에서 만드는 상태 ψ 에 대한 "
    "Pauli 합 H 의 기댓값 ⟨ψ|H|ψ⟩ 를 계산하여 (값, 통계 dict) 를 돌려줍니다. 상태는 C·|φ_MPS⟩ 로 "
    "표현되며, Clifford 부분 C 는 adjoint tableau D = C† 로 암시적으로 추적되고 비-Clifford 회전만 "
    "MPS 에 작용합니다. 각 회전 뒤에는 2-site Clifford disentangler 가 얽힘 (bond dimension) 을 "
    "낮추므로, T 개수가 많아도 얽힘이 천천히 자라는 회로는 큐비트 수가 커도 다룰 수 있습니다. "
    "terms 는 (codes, re, im) 튜플의 리스트이고 codes[q] 는 {0=I, 1=X, 2=Y, 3=Z}, 큐비트 번호 = "
    "site 번호입니다. 관측량은 Hermitian 으로 가정하므로 계수는 실수부 re 만 쓰이고 im 은 읽기만 하고 "
    "무시합니다 (⟨P⟩ 가 실수이므로 Re Σ c_k⟨P_k⟩ = Σ Re(c_k)⟨P_k⟩). disentangle 은 \"off\"/\"fast\"/\"full\", disentangle_objective 는 "
    "\"rank\"/\"entropy\" 이고, lookahead 는 rank 목적에서 다음 회전 몇 개의 Pauli 를 보고 "
    "disentangler 를 고를지 정합니다. 통계 dict 의 키: observed_max_bond_dim, truncation_error_sum, "
    "n_rotations, n_disentanglers, n_rotations_raw, n_clifford_absorbed, lookahead, n_bond_visits. "
    "trunc_threshold 의 기본값 0.0 은 수치적으로 0 인 특이값도 남기므로 disentangler 가 얽힘을 "
    "풀어도 bond 가 줄지 않아 매우 느릴 수 있습니다 (값은 같습니다. 예: 20 큐비트 brickwork 에서 "
    "약 100 배, 40 큐비트에서 수백 배). 다른 MPS 시뮬레이터의 기본 절단과 같게 하려면 "
    "trunc_threshold=1e-8 (1e-8 미만의 특이값을 버림, 버린 값 하나의 가중치는 1e-16 미만) 을 "
    "주십시오. "
    "계산하는 동안 GIL 을 해제합니다. noise, 동적 회로 (mid-circuit measure / reset / control-flow), "
    "임의 unitary 와 미지원 게이트는 ValueError 로 거부됩니다."};

}  // namespace

// The definition is static, so the pointer stays valid for the process.
PyMethodDef* camps_expectation_method_def() { return &g_def; }

}  // namespace kivo_python
