// SimulationResult.expectation: the real part of Σ c_k ⟨P_k⟩ on the final
// state of a result, one pass over the state per term.
#include <complex>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "common/fmt.h"
#include "core/pauli.h"
#include "python/py_args.h"
#include "python/py_error.h"
#include "python/py_result.h"
#include "python/py_terms.h"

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
  const char* missing_state = nullptr;  // refusal when the kind kept no usable state
  std::function<std::complex<double>(std::span<const uint8_t>)> evaluate;
};

template <class F>
PauliSource dense_source(const kivo_core::StateVector<F>& state) {
  return {state.n_qubits, nullptr, [&state](std::span<const uint8_t> codes) {
            return kivo_core::expectation_pauli_term(state, codes);
          }};
}

template <class F>
PauliSource density_source(const kivo_core::DensityMatrix<F>& rho) {
  return {rho.n_qubits, nullptr, [&rho](std::span<const uint8_t> codes) {
            return kivo_core::expectation_pauli_term_density(
                std::span<const std::complex<F>>(rho.data.data(), rho.data.size()), rho.n_qubits, codes);
          }};
}

// One overload per result kind.
PauliSource pauli_source(const StatevectorF32& r) { return dense_source(r.state); }
PauliSource pauli_source(const StatevectorF64& r) { return dense_source(r.state); }
PauliSource pauli_source(const DensityF32& r) { return density_source(r.state); }
PauliSource pauli_source(const DensityF64& r) { return density_source(r.state); }
PauliSource pauli_source(const kivo_simulator::SparseF64& r) {
  PauliSource s;
  if (r.dense) {
    s.n_qubits = r.dense->n_qubits;
  } else if (r.state) {
    s.n_qubits = r.state->n_qubits;
  }
  if (!r.state) {
    s.missing_state =
        "expectation(): sparse trajectory (noise/dynamic) 결과는 mixed state 라 observable 기댓값이 정의되지 "
        "않습니다. 정적 회로로 실행하세요";
    return s;
  }
  // The stored sparse state is used even when a dense vector is kept.
  s.evaluate = [state = r.state](std::span<const uint8_t> codes) { return state->expectation_pauli(codes); };
  return s;
}

// MPS results: the kept dense vector, else the kept MPS; trajectory runs
// keep neither.
template <class F>
PauliSource mps_source(const kivo_simulator::MpsFields<F>& r) {
  if (r.statevector) return dense_source(*r.statevector);
  if (r.mps) {
    const kivo_mps::Mps<F>* mps = r.mps.get();
    return {mps->n_qubits, nullptr,
            [mps](std::span<const uint8_t> codes) { return mps->expectation_pauli(codes); }};
  }
  return {std::nullopt,
          "expectation(): MPS 결과에 statevector 도 MPS 도 없습니다 (trajectory/noise 회로는 "
          "expectation 미지원 — mixed state). 정적 회로로 실행하세요",
          nullptr};
}
PauliSource pauli_source(const MpsF64& r) { return mps_source(r); }
PauliSource pauli_source(const MpsF32& r) { return mps_source(r); }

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
    if (source.missing_state != nullptr) return raise_value_error(source.missing_state);
    for (const PauliTermArg& t : terms) {
      for (uint8_t code : t.codes) {
        if (code > 3) {
          return raise_value_error(kivo_common::fill("invalid Pauli code {} (0=I,1=X,2=Y,3=Z)",
                                                     {std::to_string(code)}));
        }
      }
    }

    // Σ c_k·v_k in double precision, term order; only the real part of the
    // sum is returned (for a Hermitian sum the imaginary part is zero).
    double sum_re = 0.0;
    for (const PauliTermArg& t : terms) {
      const std::complex<double> v = source.evaluate(t.codes);
      sum_re += t.re * v.real() - t.im * v.imag();
    }
    return PyFloat_FromDouble(sum_re);
  });
}

}  // namespace kivo_python
