// SimulationResult.expectation: the real part of Σ c_k ⟨P_k⟩ on the final
// state of a result, one pass over the state per term. MPS states and
// sparse states pruned with sparse_epsilon > 0 are read normalised; a state
// that is one of several random trajectories is refused.
#include <complex>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/fmt.h"
#include "core/pauli.h"
#include "python/py_args.h"
#include "python/py_error.h"
#include "python/py_result.h"
#include "python/py_terms.h"
#include "python/py_unlocked.h"
#include "simulator/result_norm.h"

namespace kivo_python {

using kivo_simulator::DensityF32;
using kivo_simulator::DensityF64;
using kivo_simulator::MpsF32;
using kivo_simulator::MpsF64;
using kivo_simulator::StatevectorF32;
using kivo_simulator::StatevectorF64;

namespace {

// Where the terms of one result kind are evaluated.
struct PauliSource {
  std::optional<uint64_t> n_qubits;  // nothing: the length check is skipped
  std::string refusal;               // non-empty: the kind holds no state to read
  std::function<std::complex<double>(std::span<const uint8_t>)> evaluate;
  // The squared norm each value is divided by, for kinds whose state may
  // have lost norm (a truncated MPS, a pruned sparse state); computed once
  // per call, only when there are terms. Absent: values are used as they are.
  std::function<double()> norm_sq;
  const char* norm_family = "";  // names the state in the lost-norm refusal
  double norm_floor = 0.0;       // the smallest norm_sq the values keep their precision from
  std::string_view precision;    // the precision norm_floor belongs to
};

// A result whose state is the last of several random trajectories.
std::string mixed_state_text(std::string_view family) {
  return kivo_common::fill(
      "expectation(): {} trajectory (noise/dynamic) 결과는 mixed state 라 observable 기댓값이 정의되지 "
      "않습니다. 정적 회로로 실행하세요",
      {family});
}

template <class F>
PauliSource dense_source(const kivo_core::StateVector<F>& state) {
  PauliSource s;
  s.n_qubits = state.n_qubits;
  s.evaluate = [&state](std::span<const uint8_t> codes) { return kivo_core::expectation_pauli_term(state, codes); };
  return s;
}

// A kept dense vector read as the normalised state it stands for.
template <class F>
PauliSource normalised_dense_source(const kivo_core::StateVector<F>& state, const char* family) {
  PauliSource s = dense_source(state);
  s.norm_sq = [&state] {
    return kivo_simulator::dense_norm_squared(std::span<const std::complex<F>>(state.amplitudes));
  };
  s.norm_family = family;
  s.norm_floor = kivo_simulator::dense_readout_floor<F>(state.n_qubits);
  s.precision = kivo_simulator::precision_name<F>();
  return s;
}

template <class F>
PauliSource density_source(const kivo_core::DensityMatrix<F>& rho) {
  PauliSource s;
  s.n_qubits = rho.n_qubits;
  s.evaluate = [&rho](std::span<const uint8_t> codes) {
    return kivo_core::expectation_pauli_term_density(
        std::span<const std::complex<F>>(rho.data.data(), rho.data.size()), rho.n_qubits, codes);
  };
  return s;
}

template <class R>
PauliSource with_trajectory_check(PauliSource s, const R& r) {
  if (r.random_trajectory && s.refusal.empty()) s.refusal = mixed_state_text(R::kFamily);
  return s;
}

// One overload per result kind.
PauliSource pauli_source(const StatevectorF32& r) { return with_trajectory_check(dense_source(r.state), r); }
PauliSource pauli_source(const StatevectorF64& r) { return with_trajectory_check(dense_source(r.state), r); }
PauliSource pauli_source(const DensityF32& r) { return with_trajectory_check(density_source(r.state), r); }
PauliSource pauli_source(const DensityF64& r) { return with_trajectory_check(density_source(r.state), r); }
PauliSource pauli_source(const kivo_simulator::SparseF64& r) {
  PauliSource s;
  if (r.dense) {
    s.n_qubits = r.dense->n_qubits;
  } else if (r.state) {
    s.n_qubits = r.state->n_qubits;
  }
  if (!r.state) {
    // Trajectory runs keep no sparse state.
    s.refusal = mixed_state_text(kivo_simulator::SparseF64::kFamily);
    return s;
  }
  // The stored sparse state is used even when a dense vector is kept.
  s.evaluate = [state = r.state](std::span<const uint8_t> codes) { return state->expectation_pauli(codes); };
  // Pruning may have dropped weight; without it the state is read as it is.
  if (r.epsilon > 0.0) {
    s.norm_sq = [state = r.state] { return state->norm_squared(); };
    s.norm_family = "sparse";
    s.norm_floor = kivo_simulator::dense_readout_floor<double>(r.state->n_qubits);
    s.precision = kivo_simulator::precision_name<double>();
  }
  return with_trajectory_check(std::move(s), r);
}

// MPS results: the kept dense vector, else the kept MPS; trajectory runs
// above 20 qubits keep neither.
template <class F, class R>
PauliSource mps_source(const R& r) {
  if (r.statevector) return with_trajectory_check(normalised_dense_source(*r.statevector, "MPS"), r);
  if (r.mps) {
    const auto* mps = r.mps.get();
    PauliSource s;
    s.n_qubits = mps->n_qubits;
    s.evaluate = [mps](std::span<const uint8_t> codes) { return mps->expectation_pauli(codes); };
    s.norm_sq = [mps] { return mps->norm_squared(); };
    s.norm_family = "MPS";
    s.norm_floor = kivo_simulator::held_norm_floor<F>();
    s.precision = kivo_simulator::precision_name<F>();
    return with_trajectory_check(std::move(s), r);
  }
  PauliSource s;
  s.refusal =
      "expectation(): MPS 결과에 statevector 도 MPS 도 없습니다 (trajectory/noise 회로는 "
      "expectation 미지원 — mixed state). 정적 회로로 실행하세요";
  return s;
}
PauliSource pauli_source(const MpsF64& r) { return mps_source<double>(r); }
PauliSource pauli_source(const MpsF32& r) { return mps_source<float>(r); }

constexpr ParamSpec kSpec = make_spec("SimulationResult", "expectation", {"terms"});
}  // namespace

PyObject* result_expectation(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    PyObject* arg[1];
    if (!bind_fast(kSpec, args, nargs, kwnames, arg)) return nullptr;
    std::vector<PauliTermArg> terms;
    if (!to_pauli_terms(arg[0], "terms", terms)) return nullptr;

    const PauliSource source =
        std::visit([](const auto& r) { return pauli_source(r); }, result_of(self));
    if (source.n_qubits) {
      for (const PauliTermArg& t : terms) {
        if (t.codes.size() != *source.n_qubits) {
          return raise_value_error(kivo_common::fill(
              "expectation(): Pauli string 길이 {} 가 큐비트 수 {} 와 불일치",
              {std::to_string(t.codes.size()), std::to_string(*source.n_qubits)}));
        }
      }
    }
    if (!source.refusal.empty()) return raise_value_error(source.refusal);
    for (const PauliTermArg& t : terms) {
      for (uint8_t code : t.codes) {
        if (code > 3) {
          return raise_value_error(kivo_common::fill("invalid Pauli code {} (0=I,1=X,2=Y,3=Z)",
                                                     {std::to_string(code)}));
        }
      }
    }

    // The passes below may run on the pool: counted for a fork like the
    // calls that release the lock.
    const HeldLockComputation computing;

    // The values of the normalised state: each ⟨P_k⟩ divided by the squared
    // norm of the state read.
    double norm_sq = 1.0;
    if (!terms.empty() && source.norm_sq) {
      norm_sq = source.norm_sq();
      if (!kivo_simulator::usable_norm(norm_sq, source.norm_floor)) {
        return raise_value_error(kivo_simulator::norm_refusal_text("expectation()", source.norm_family, norm_sq,
                                                                   source.norm_floor, source.precision));
      }
    }

    // Σ c_k·v_k in double precision, term order; only the real part of the
    // sum is returned (for a Hermitian sum the imaginary part is zero).
    // Each term is a pass over the state, so a long sum stops between terms
    // when a signal handler raises (Ctrl-C), like the calls that release the
    // lock.
    double sum_re = 0.0;
    for (const PauliTermArg& t : terms) {
      if (PyErr_CheckSignals() != 0) return nullptr;
      std::complex<double> v = source.evaluate(t.codes);
      if (source.norm_sq) v = {v.real() / norm_sq, v.imag() / norm_sq};
      sum_re += t.re * v.real() - t.im * v.imag();
    }
    return PyFloat_FromDouble(sum_re);
  });
}

}  // namespace kivo_python
