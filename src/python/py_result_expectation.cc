// SimulationResult.expectation: the real part of Σ c_k ⟨P_k⟩ on the final
// state of a result, one pass over the state per term. MPS states and
// sparse states pruned with sparse_epsilon > 0 are read normalised; a state
// that is one of several random trajectories is refused.
#include <cmath>
#include <complex>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/fmt.h"
#include "common/result.h"
#include "core/pauli.h"
#include "python/py_args.h"
#include "python/py_error.h"
#include "python/py_result.h"
#include "python/py_terms.h"
#include "python/py_unlocked.h"
#include "simulator/result_norm.h"
#include "simulator/simulation_result.h"
#include "sparse/sparse_state.h"

namespace kivo_python {

using kivo_simulator::DensityF32;
using kivo_simulator::DensityF64;
using kivo_simulator::MpsF32;
using kivo_simulator::MpsF64;
using kivo_simulator::StatevectorF32;
using kivo_simulator::StatevectorF64;

namespace {

using Evaluate = std::function<std::complex<double>(std::span<const uint8_t>)>;

// Where the terms of one result kind are evaluated.
struct PauliSource {
  std::optional<uint64_t> n_qubits;  // nothing: the length check is skipped
  std::string refusal;               // non-empty: the kind holds no state to read
  // Called once, only when there are terms: the evaluator of ⟨P⟩ for one
  // term's codes, or (for kinds whose state may have lost norm, read
  // normalised) the refusal of a state the lost-norm rule does not read.
  std::function<kivo_common::Result<Evaluate>()> prepare;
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
  s.prepare = [&state]() -> kivo_common::Result<Evaluate> {
    return Evaluate(
        [&state](std::span<const uint8_t> codes) { return kivo_core::expectation_pauli_term(state, codes); });
  };
  return s;
}

// ⟨P⟩ of one term on a state read normalised below.
template <class F>
std::complex<double> expectation_of(const kivo_core::StateVector<F>& state, std::span<const uint8_t> codes) {
  return kivo_core::expectation_pauli_term(state, codes);
}
std::complex<double> expectation_of(const kivo_sparse::SparseState& state, std::span<const uint8_t> codes) {
  return state.expectation_pauli(codes);
}

// ⟨P⟩ / ⟨ψ|ψ⟩ of `state`, whose squared norm its engine computed as
// `norm_sq`, if the lost-norm rule reads it (simulator/result_norm.h).
// `state` is read rescaled to a squared norm near 1 by a power of two
// (exact; a copy only where it lost norm), and divided by its own squared
// norm then.
template <class F, class State, class Scale, class Norm>
kivo_common::Result<Evaluate> normalised(std::shared_ptr<const State> state, double norm_sq, const char* family,
                                         Scale&& scale, Norm&& norm_of) {
  if (!kivo_simulator::readable_norm<F>(norm_sq)) {
    return kivo_common::Result<Evaluate>::err(
        kivo_simulator::norm_refusal_text<F>("expectation()", family, norm_sq));
  }
  if (const int k = kivo_simulator::unit_scale_exponent(norm_sq); k != 0) state = scale(*state, k);
  const double read_norm_sq = norm_of(*state);
  return Evaluate([state, read_norm_sq](std::span<const uint8_t> codes) {
    const std::complex<double> v = expectation_of(*state, codes);
    return std::complex<double>(v.real() / read_norm_sq, v.imag() / read_norm_sq);
  });
}

// A kept dense vector read as the normalised state it stands for.
template <class F>
PauliSource normalised_dense_source(const kivo_core::StateVector<F>& state, double norm_sq, const char* family) {
  PauliSource s;
  s.n_qubits = state.n_qubits;
  s.prepare = [&state, norm_sq, family] {
    // Not owned: the result outlives the call.
    std::shared_ptr<const kivo_core::StateVector<F>> held(&state, [](const kivo_core::StateVector<F>*) {});
    return normalised<F>(
        held, norm_sq, family,
        [](const kivo_core::StateVector<F>& v, int k) {
          return std::make_shared<const kivo_core::StateVector<F>>(kivo_simulator::scaled_state(v, k));
        },
        [](const kivo_core::StateVector<F>& v) {
          return kivo_simulator::dense_norm_squared(std::span<const std::complex<F>>(v.amplitudes));
        });
  };
  return s;
}

template <class F>
PauliSource density_source(const kivo_core::DensityMatrix<F>& rho) {
  PauliSource s;
  s.n_qubits = rho.n_qubits;
  s.prepare = [&rho]() -> kivo_common::Result<Evaluate> {
    return Evaluate([&rho](std::span<const uint8_t> codes) {
      return kivo_core::expectation_pauli_term_density(
          std::span<const std::complex<F>>(rho.data.data(), rho.data.size()), rho.n_qubits, codes);
    });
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
  using kivo_sparse::SparseState;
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
  // Pruning may have dropped weight; without it the state is read as it is.
  if (r.epsilon > 0.0) {
    s.prepare = [&r] {
      return normalised<double>(
          std::shared_ptr<const SparseState>(r.state), kivo_simulator::sparse_norm_squared(r), "sparse",
          [](const SparseState& v, int k) {
            auto scaled = std::make_shared<SparseState>(v);
            scaled->amps.for_each([k](kivo_sparse::Key, kivo_sparse::C64& a) {
              a = kivo_sparse::C64(std::ldexp(a.real(), k), std::ldexp(a.imag(), k));
            });
            return std::shared_ptr<const SparseState>(std::move(scaled));
          },
          [](const SparseState& v) { return v.norm_squared(); });
    };
  } else {
    s.prepare = [state = r.state]() -> kivo_common::Result<Evaluate> {
      return Evaluate([state](std::span<const uint8_t> codes) { return state->expectation_pauli(codes); });
    };
  }
  return with_trajectory_check(std::move(s), r);
}

// MPS results: the kept dense vector, else the kept MPS; trajectory runs
// above 20 qubits keep neither. Either is judged by the squared norm the
// result reports: that of the kept MPS, or of the MPS the dense copy was
// contracted from.
template <class F, class R>
PauliSource mps_source(const R& r) {
  if (r.statevector) {
    return with_trajectory_check(normalised_dense_source(*r.statevector, r.final_norm_sq, "MPS"), r);
  }
  if (r.mps) {
    const auto* mps = r.mps.get();
    PauliSource s;
    s.n_qubits = mps->n_qubits;
    s.prepare = [mps, norm_sq = r.final_norm_sq]() -> kivo_common::Result<Evaluate> {
      if (!kivo_simulator::readable_norm<F>(norm_sq)) {
        return kivo_common::Result<Evaluate>::err(
            kivo_simulator::norm_refusal_text<F>("expectation()", "MPS", norm_sq));
      }
      return Evaluate([mps, norm_sq](std::span<const uint8_t> codes) {
        const std::complex<double> v = mps->expectation_pauli(codes);
        return std::complex<double>(v.real() / norm_sq, v.imag() / norm_sq);
      });
    };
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

    if (terms.empty()) return PyFloat_FromDouble(0.0);
    // The passes below may run on the pool: counted for a fork like the
    // calls that release the lock.
    const HeldLockComputation computing;
    kivo_common::Result<Evaluate> evaluate = source.prepare();
    if (!evaluate) return raise_value_error(evaluate.error());

    // Σ c_k·v_k in double precision, term order; only the real part of the
    // sum is returned (for a Hermitian sum the imaginary part is zero).
    // Each term is a pass over the state, so a long sum stops between terms
    // when a signal handler raises (Ctrl-C), like the calls that release the
    // lock.
    double sum_re = 0.0;
    for (const PauliTermArg& t : terms) {
      if (PyErr_CheckSignals() != 0) return nullptr;
      const std::complex<double> v = evaluate.value()(t.codes);
      sum_re += t.re * v.real() - t.im * v.imag();
    }
    return PyFloat_FromDouble(sum_re);
  });
}

}  // namespace kivo_python
