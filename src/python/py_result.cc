/*
 * Exposes a finished simulation's result to Python as the read-only SimulationResult class. Every
 * method and property reads the wrapped variant through result_of and dispatches with std::visit
 * to an overload chosen by the result kind. Depending on the kind and the request, the answer is a
 * new NumPy array, a ValueError that names what to call instead, or None for a property the kind
 * does not have. Probabilities of states that may have lost norm are first checked against the
 * lost-norm rule and then returned normalised. The class object is built on first use and cached,
 * and wrap_result creates instances that own a heap copy of the result, which result_dealloc
 * frees.
 */
#include "python/py_result.h"

#include <algorithm>
#include <array>
#include <complex>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/dm_channels.h"
#include "python/py_array.h"
#include "python/py_class.h"
#include "python/py_error.h"
#include "simulator/result_norm.h"

namespace kivo_python {

using kivo_simulator::DensityF32;
using kivo_simulator::DensityF64;
using kivo_simulator::MpsF32;
using kivo_simulator::MpsF64;
using kivo_simulator::SimulationResult;
using kivo_simulator::SparseF64;
using kivo_simulator::StatevectorF32;
using kivo_simulator::StatevectorF64;

namespace {

// Family and precision of the result kinds, in their fixed order.
constexpr std::array<std::string_view, 7> kBackends = {
    "statevector", "statevector", "density_matrix", "density_matrix", "mps", "mps", "sparse"};
// The two MPS entries are listed f64 then f32, unlike the other families. This matches the order
// of MpsF64 and MpsF32 in the variant, which the static_assert below checks.
constexpr std::array<std::string_view, 7> kPrecisions = {"f32", "f64", "f32", "f64",
                                                         "f64", "f32", "f64"};

// The place of a kind in the fixed order, or kBackends.size().
constexpr size_t kind_position(std::string_view family, std::string_view precision) {
  // The search is linear over the seven pairs. For example, ("mps", "f32") matches only at index
  // 5, and an unknown pair falls through to return 7.
  for (size_t i = 0; i < kBackends.size(); ++i) {
    if (kBackends[i] == family && kPrecisions[i] == precision) return i;
  }
  // Returning the table size acts as a "not found" sentinel. kinds_in_order treats any position at
  // or past it as failure.
  return kBackends.size();
}

// Every variant is a known kind, and the variants follow the fixed order
// (kinds of engines not built yet may be missing).
template <size_t... I>
constexpr bool kinds_in_order(std::index_sequence<I...>) {
  // The positions of every variant alternative are computed at compile time from each
  // alternative's kFamily and kPrecision constants.
  constexpr size_t pos[] = {kind_position(std::variant_alternative_t<I, SimulationResult>::kFamily,
                                          std::variant_alternative_t<I, SimulationResult>::kPrecision)...};
  for (size_t i = 0; i < sizeof...(I); ++i) {
    // Positions must be known and strictly increasing. Gaps are allowed, so {0, 1, 4, 5} passes
    // while {1, 0} or a repeated kind fails. This keeps result_family and result_precision in step
    // with these tables.
    if (pos[i] >= kBackends.size() || (i > 0 && pos[i - 1] >= pos[i])) return false;
  }
  return true;
}
// A mismatch stops the build rather than mislabelling backend or precision at run time.
static_assert(kinds_in_order(std::make_index_sequence<std::variant_size_v<SimulationResult>>{}),
              "result kinds out of step with the backend / precision tables");

// These refusal texts are raised as ValueError when the kind lacks the dense data a method needs.
// Each one names the method to use instead.
constexpr const char* kNoMpsStatevector =
    "statevector(): MPS 결과가 N>20 이라 dense statevector 가 없습니다. counts() 를 사용하거나 "
    "N≤20 회로로 다시 실행하세요";
constexpr const char* kNoMpsProbabilities =
    "probabilities(): MPS 결과가 N>20 이라 dense probabilities 가 없습니다. counts() 를 사용하세요";
constexpr const char* kNoStatevectorDensity =
    "statevector(): density backend 결과입니다. density_matrix() 를 사용하세요";
constexpr const char* kNoStatevectorSparse =
    "statevector(): sparse 결과가 N>20 이라 dense statevector 가 없습니다. counts() 를 사용하거나 N≤20 "
    "회로로 다시 실행하세요";
constexpr const char* kNoProbabilitiesSparse =
    "probabilities(): sparse 결과가 N>20 이라 dense probabilities 가 없습니다. counts() 를 사용하세요";
constexpr const char* kNoDensity =
    "density_matrix(): statevector backend 결과입니다. statevector() 를 사용하거나 "
    "backend='density_matrix' 로 실행하세요";

// ---- arrays of one dense state ----------------------------------------------

template <class F>
PyObject* amplitude_array(const kivo_core::StateVector<F>& state) {
  // The amplitudes are copied into a fresh 1-D array of the same complex precision. The caller
  // gets its own array, not a view of the result.
  const auto& a = state.amplitudes;
  return new_array<std::complex<F>>(a.size(),
                                    [&](std::complex<F>* out) { std::copy(a.begin(), a.end(), out); });
}

// |amplitude|² computed in the state's own precision.
template <class F>
PyObject* probability_array(const kivo_core::StateVector<F>& state) {
  // Example: an amplitude of 0.6 + 0.8i gives 0.36 + 0.64 = 1.0. No normalisation happens here, so
  // callers use this only for states that keep their norm.
  const std::complex<F>* a = state.amplitudes.data();
  return new_array<F>(state.amplitudes.size(), [&](F* out) {
    for (size_t i = 0, n = state.amplitudes.size(); i < n; ++i) {
      const F re = a[i].real();
      const F im = a[i].imag();
      out[i] = re * re + im * im;
    }
  });
}

// |amplitude|² / ⟨ψ|ψ⟩ for a kept vector whose state may have lost norm (a
// truncated MPS, a state pruned with sparse_epsilon > 0): the probabilities
// of the normalised state, if the lost-norm rule reads a state of squared
// norm `norm_sq` as its engine computed it (simulator/result_norm.h).
template <class F>
PyObject* normalised_probability_array(const kivo_core::StateVector<F>& state, double norm_sq, const char* family) {
  // The state is refused before any array is allocated when its squared norm fails readable_norm
  // for precision F. The error text names probabilities() and the family.
  if (!kivo_simulator::readable_norm<F>(norm_sq)) {
    return raise_value_error(kivo_simulator::norm_refusal_text<F>("probabilities()", family, norm_sq));
  }
  // The scale exponent derived from norm_sq is handed to normalised_probabilities, which produces
  // one value per amplitude.
  const std::vector<F> p = kivo_simulator::normalised_probabilities(std::span<const std::complex<F>>(state.amplitudes),
                                                                    kivo_simulator::unit_scale_exponent(norm_sq));
  return new_array<F>(p.size(), [&](F* out) { std::copy(p.begin(), p.end(), out); });
}

// ---- arrays of one density matrix ----------------------------------------------

// max(Re ρ_ii, 0) in double precision for both precisions.
template <class F>
PyObject* diagonal_array(const kivo_core::DensityMatrix<F>& rho) {
  // Both precisions yield double probabilities here, so the dtype is float64 even for f32 density
  // results.
  const std::vector<double> p = kivo_core::diagonal_probabilities(rho);
  return new_array<double>(p.size(), [&](double* out) { std::copy(p.begin(), p.end(), out); });
}

// The row-major data is copied flat, and reshape_square then turns it into a (dim, dim) array
// labelled "density_matrix".
template <class F>
PyObject* matrix_array(const kivo_core::DensityMatrix<F>& rho) {
  const auto& a = rho.data;
  PyObject* flat = new_array<std::complex<F>>(
      a.size(), [&](std::complex<F>* out) { std::copy(a.begin(), a.end(), out); });
  return reshape_square(flat, rho.dim, "density_matrix");
}

// ---- what each kind answers (one overload per kind) ---------------------------

PyObject* statevector_of(const StatevectorF32& r) { return amplitude_array(r.state); }
// std::visit needs one overload of each of the three *_of functions for every variant kind. Adding
// a kind without them fails to compile.
PyObject* statevector_of(const StatevectorF64& r) { return amplitude_array(r.state); }

PyObject* probabilities_of(const StatevectorF32& r) { return probability_array(r.state); }
PyObject* probabilities_of(const StatevectorF64& r) { return probability_array(r.state); }

// Statevector results hold no density matrix and always refuse with the same text.
PyObject* density_matrix_of(const StatevectorF32&) { return raise_value_error(kNoDensity); }
PyObject* density_matrix_of(const StatevectorF64&) { return raise_value_error(kNoDensity); }

PyObject* statevector_of(const DensityF32&) { return raise_value_error(kNoStatevectorDensity); }
PyObject* statevector_of(const DensityF64&) { return raise_value_error(kNoStatevectorDensity); }
// Density results answer probabilities() from the diagonal rather than from amplitudes.
PyObject* probabilities_of(const DensityF32& r) { return diagonal_array(r.state); }
PyObject* probabilities_of(const DensityF64& r) { return diagonal_array(r.state); }
PyObject* density_matrix_of(const DensityF32& r) { return matrix_array(r.state); }
PyObject* density_matrix_of(const DensityF64& r) { return matrix_array(r.state); }

PyObject* statevector_of(const SparseF64& r) {
  // A sparse result answers only when it kept a dense vector; otherwise it raises.
  return r.dense ? amplitude_array(*r.dense) : raise_value_error(kNoStatevectorSparse);
}
PyObject* probabilities_of(const SparseF64& r) {
  if (!r.dense) return raise_value_error(kNoProbabilitiesSparse);
  // Without pruning the held state keeps its norm and is read as it is.
  if (r.epsilon <= 0.0) return probability_array(*r.dense);
  // When epsilon > 0, the squared norm comes from the sparse state via sparse_norm_squared, not
  // from the kept dense vector.
  return normalised_probability_array(*r.dense, kivo_simulator::sparse_norm_squared(r), "sparse");
}
PyObject* density_matrix_of(const SparseF64&) { return raise_value_error(kNoDensity); }

// MPS results answer from their dense vector, kept up to 20 qubits.
template <class F>
PyObject* mps_statevector(const kivo_simulator::MpsFields<F>& r) {
  // With no kept dense vector the result raises instead of contracting the MPS here.
  return r.statevector ? amplitude_array(*r.statevector) : raise_value_error(kNoMpsStatevector);
}
template <class F>
PyObject* mps_probabilities(const kivo_simulator::MpsFields<F>& r) {
  // The dense copy was contracted from the MPS whose squared norm the
  // result reports.
  return r.statevector ? normalised_probability_array(*r.statevector, r.final_norm_sq, "MPS")
                       : raise_value_error(kNoMpsProbabilities);
}
// MPS probabilities are always read normalised, with no epsilon test, because truncation by the
// bond limit or the threshold can lose norm.
PyObject* statevector_of(const MpsF64& r) { return mps_statevector(r); }
PyObject* statevector_of(const MpsF32& r) { return mps_statevector(r); }
PyObject* probabilities_of(const MpsF64& r) { return mps_probabilities(r); }
PyObject* probabilities_of(const MpsF32& r) { return mps_probabilities(r); }
PyObject* density_matrix_of(const MpsF64&) { return raise_value_error(kNoDensity); }
PyObject* density_matrix_of(const MpsF32&) { return raise_value_error(kNoDensity); }

// ---- methods -------------------------------------------------------------------

PyObject* counts(PyObject* self, PyObject*) {
  // If creating a key or value fails, or PyDict_SetItem fails, the function returns null. The dict
  // Ref then drops the partly filled dict. PyDict_SetItem takes its own references, so k and v are
  // dropped at the end of each iteration.
  return guard([&]() -> PyObject* {
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) return nullptr;
    // Each entry becomes a str key and an int value. The dict order follows result_counts'
    // iteration order.
    for (const auto& [key, count] : kivo_simulator::result_counts(result_of(self))) {
      Ref k = Ref::steal(
          PyUnicode_FromStringAndSize(key.data(), static_cast<Py_ssize_t>(key.size())));
      Ref v = Ref::steal(PyLong_FromUnsignedLongLong(count));
      if (!k || !v || PyDict_SetItem(dict.get(), k.get(), v.get()) < 0) return nullptr;
    }
    return dict.release();
  });
}

// This works like probabilities and density_matrix below: the visit picks the overload by kind,
// and any raise_value_error path returns null with the exception set.
PyObject* statevector(PyObject* self, PyObject*) {
  return guard([&] {
    return std::visit([](const auto& r) { return statevector_of(r); }, result_of(self));
  });
}

PyObject* probabilities(PyObject* self, PyObject*) {
  return guard([&] {
    return std::visit([](const auto& r) { return probabilities_of(r); }, result_of(self));
  });
}

PyObject* density_matrix(PyObject* self, PyObject*) {
  return guard([&] {
    return std::visit([](const auto& r) { return density_matrix_of(r); }, result_of(self));
  });
}

// ---- properties ----------------------------------------------------------------

// Python int for counts and dimensions, float for norms and thresholds.
template <class T>
PyObject* py_value(T v) {
  // Only uint64_t and double fields are accepted. Calling it with a field of another type fails to
  // compile here.
  static_assert(std::is_same_v<T, uint64_t> || std::is_same_v<T, double>);
  if constexpr (std::is_same_v<T, double>) {
    return PyFloat_FromDouble(v);
  } else {
    return PyLong_FromUnsignedLongLong(v);
  }
}
// The size is passed explicitly, so the string_view needs no terminating NUL.
PyObject* py_text(std::string_view s) {
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

// get(kind) for the kinds whose variant carries the field get reads, None
// for every other kind.
template <class Get>
PyObject* field_or_none(PyObject* self, Get get) {
  // field_or_none checks each kind separately: where get is invocable on the kind, the kind
  // answers its field.
  return guard([&]() -> PyObject* {
    return std::visit(
        [&](const auto& r) -> PyObject* {
          // Each getter lambda's return type is written as decltype(py_value(r.field)). For a kind
          // without that field this substitution fails, making the lambda non-invocable, and the
          // kind falls to None. Example: sparse_nnz on an MpsF64 result returns None.
          if constexpr (std::is_invocable_v<Get&, decltype(r)>) {
            return get(r);
          } else {
            Py_RETURN_NONE;
          }
        },
        result_of(self));
  });
}

// The backend and precision strings come from result_family and result_precision, which the
// static_assert keeps in step with the tables above.
PyObject* get_backend(PyObject* self, void*) {
  return guard([&] { return py_text(kivo_simulator::result_family(result_of(self))); });
}
PyObject* get_precision(PyObject* self, void*) {
  return guard([&] { return py_text(kivo_simulator::result_precision(result_of(self))); });
}
PyObject* get_mps_max_bond_dim(PyObject* self, void*) {
  return field_or_none(self, [](const auto& r) -> decltype(py_value(r.max_bond_dim)) {
    return py_value(r.max_bond_dim);
  });
}
PyObject* get_mps_final_norm_sq(PyObject* self, void*) {
  return field_or_none(self, [](const auto& r) -> decltype(py_value(r.final_norm_sq)) {
    return py_value(r.final_norm_sq);
  });
}
PyObject* get_mps_truncation_error_sum(PyObject* self, void*) {
  return field_or_none(self, [](const auto& r) -> decltype(py_value(r.truncation_error_sum)) {
    return py_value(r.truncation_error_sum);
  });
}
PyObject* get_mps_trunc_threshold(PyObject* self, void*) {
  return field_or_none(self, [](const auto& r) -> decltype(py_value(r.trunc_threshold)) {
    return py_value(r.trunc_threshold);
  });
}
PyObject* get_mps_observed_max_bond_dim(PyObject* self, void*) {
  return field_or_none(self, [](const auto& r) -> decltype(py_value(r.observed_max_bond_dim)) {
    return py_value(r.observed_max_bond_dim);
  });
}
PyObject* get_sparse_nnz(PyObject* self, void*) {
  return field_or_none(self, [](const auto& r) -> decltype(py_value(r.nnz)) {
    return py_value(r.nnz);
  });
}
PyObject* get_sparse_peak_nnz(PyObject* self, void*) {
  return field_or_none(self, [](const auto& r) -> decltype(py_value(r.peak_nnz)) {
    return py_value(r.peak_nnz);
  });
}

// Each docstring opens with "name($self)\n--\n\n", which CPython reads as the text signature. The
// all-null entry ends the table.
PyMethodDef kMethods[] = {
    {"counts", &counts, METH_NOARGS,
     "counts($self)\n--\n\n측정 횟수를 bitstring (str) → 횟수 (int) dict 로 돌려줍니다. 호출할 "
     "때마다 새 dict 를 만들며, 키 순서는 정해져 있지 않습니다."},
    {"statevector", &statevector, METH_NOARGS,
     "statevector($self)\n--\n\n최종 상태 벡터를 길이 2^n 의 새 1차원 NumPy 배열로 돌려줍니다 "
     "(f32 결과는 complex64, f64 결과는 complex128). 큐비트 q 는 인덱스의 비트 q 입니다. "
     "trajectory 로 실행된 결과 (순수 상태 backend 의 noise, 회로 중간 측정, reset, 제어 흐름) 는 "
     "마지막 trajectory 의 상태만 들고 있으므로 그 trajectory 의 상태이며, shots 전체의 분포가 "
     "아닙니다 (분포는 counts())."},
    {"probabilities", &probabilities, METH_NOARGS,
     "probabilities($self)\n--\n\n각 기저 상태의 확률을 새 1차원 NumPy 배열로 돌려줍니다. "
     "statevector 결과는 결과 precision 의 |진폭|² (float32 / float64), density 결과는 "
     "대각 성분 (float64) 입니다. MPS 결과와 sparse_epsilon > 0 인 sparse 결과는 truncation 이나 "
     "가지치기로 norm 이 줄었을 수 있어 |진폭|² / ⟨ψ|ψ⟩ (정규화된 상태의 확률) 를 돌려주며, norm² 가 "
     "precision 의 가장 작은 정규수 (f32 1.2e-38, f64 2.2e-308) 보다 작은 상태는 expectation 과 샘플링처럼 "
     "ValueError 로 거부합니다 (규칙은 mps_final_norm_sq 참고). "
     "trajectory 로 실행된 결과 (순수 상태 backend 의 noise, 회로 중간 측정, reset, 제어 흐름) 는 "
     "마지막 trajectory 의 상태만 들고 있으므로 그 trajectory 의 확률이며, shots 전체의 분포가 "
     "아닙니다 (분포는 counts())."},
    {"density_matrix", &density_matrix, METH_NOARGS,
     "density_matrix($self)\n--\n\n최종 밀도 행렬을 (2^n, 2^n) 모양의 새 NumPy 배열 (행 우선) 로 "
     "돌려줍니다. density backend 결과에서만 사용할 수 있습니다."},
    {"expectation", as_cfunction(&result_expectation), METH_FASTCALL | METH_KEYWORDS,
     "expectation($self, terms)\n--\n\nPauli 합 H = Σ c_k P_k 의 기댓값의 실수부를 돌려줍니다. "
     "terms 는 (paulis, coeff_re, coeff_im) 튜플의 시퀀스이고, paulis 의 q 번째 원소가 큐비트 q "
     "의 Pauli 코드 (0=I, 1=X, 2=Y, 3=Z) 입니다. MPS 결과와 sparse_epsilon > 0 인 sparse 결과는 "
     "정규화된 상태의 값 (⟨ψ|H|ψ⟩ / ⟨ψ|ψ⟩) 이며, norm² 가 precision 의 가장 작은 정규수 (f32 1.2e-38, "
     "f64 2.2e-308) 보다 작은 상태는 probabilities() 와 샘플링처럼 ValueError 입니다 (규칙은 "
     "mps_final_norm_sq 참고). trajectory 가 무작위 선택 (측정, 그리고 순수 "
     "상태 backend 에서는 noise 와 reset) 을 한 결과는 마지막 trajectory 의 상태만 들고 있어 "
     "(mixed state) ValueError 입니다."},
    {nullptr, nullptr, 0, nullptr},
};

// Every setter is null, so all attributes are read-only, and assigning one raises AttributeError.
PyGetSetDef kGetSet[] = {
    {"backend", &get_backend, nullptr,
     "결과의 backend 종류: 'statevector', 'density_matrix', 'mps' 또는 'sparse'.", nullptr},
    {"precision", &get_precision, nullptr, "결과 상태의 정밀도: 'f32' 또는 'f64'.", nullptr},
    {"mps_max_bond_dim", &get_mps_max_bond_dim, nullptr,
     "MPS 결과에 설정된 bond 차원 한계. MPS 가 아닌 결과는 None.", nullptr},
    {"mps_final_norm_sq", &get_mps_final_norm_sq, nullptr,
     "최종 MPS 의 norm 제곱 (실행 precision 으로 계산; 20 큐비트 초과 정적 실행에 shots 가 있으면 "
     "샘플링한 right-canonical MPS 의 값). 1.0 보다 작으면 bond 차원 한계 때문에 정확도가 손실된 "
     "것입니다. norm 을 잃은 상태에는 한 규칙이 적용됩니다: 이 값이 precision 의 가장 작은 정규수 "
     "(f32 1.2e-38, f64 2.2e-308) 이상이면 probabilities(), expectation 과 shot 샘플링이 모두 정규화된 "
     "상태로 답하고, 그보다 작으면 (0 포함) 모두 같은 ValueError 로 거부합니다. 상태로 가중치를 정하는 "
     "trajectory 의 선택 (측정, reset, damping·Kraus noise) 도 그 시점 상태의 norm² 로 같은 규칙을 "
     "따르고, sparse_epsilon > 0 인 sparse 결과도 sparse 상태의 norm² (f64) 로 같습니다. MPS 가 아닌 "
     "결과는 None.",
     nullptr},
    {"mps_truncation_error_sum", &get_mps_truncation_error_sum, nullptr,
     "실행 중 모든 분해에서 버려진 특이값 제곱의 합. 손실이 없으면 0. MPS 가 아닌 결과는 None.",
     nullptr},
    {"mps_trunc_threshold", &get_mps_trunc_threshold, nullptr,
     "MPS 특이값 절단 임계값. 0.0 이면 bond 차원 한계만 절단합니다. MPS 가 아닌 결과는 None.",
     nullptr},
    {"mps_observed_max_bond_dim", &get_mps_observed_max_bond_dim, nullptr,
     "회로가 끝났을 때 MPS 에 남은 가장 큰 내부 bond 차원. 임계값을 설정하면 보통 한계보다 "
     "작습니다. MPS 가 아닌 결과는 None.",
     nullptr},
    {"sparse_nnz", &get_sparse_nnz, nullptr,
     "sparse 결과의 최종 저장 진폭 수. sparse 가 아닌 결과는 None.", nullptr},
    {"sparse_peak_nnz", &get_sparse_peak_nnz, nullptr,
     "sparse 실행 중 저장된 진폭 수의 최댓값. sparse 가 아닌 결과는 None.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The type is read before tp_free, because self must not be touched after it is freed.
void result_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  delete reinterpret_cast<PySimulationResult*>(self)->value;
  type->tp_free(self);
  // The instance's reference to its class is dropped only after the memory is released.
  Py_DECREF(type);
}

// Because tp_new is no_constructor, instances are not created from Python; wrap_result makes them.
PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "시뮬레이션 결과 클래스. statevector(), probabilities(), density_matrix() 가 "
                    "돌려주는 NumPy 배열의 dtype 은 결과의 precision 을 따릅니다.")},
    {Py_tp_new, as_slot(&no_constructor)},
    {Py_tp_dealloc, as_slot(&result_dealloc)},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kGetSet},
    {0, nullptr},
};

// The only flag is Py_TPFLAGS_DEFAULT, so the class cannot be subclassed. The instance size covers
// the object header plus the owned pointer.
PyType_Spec kSpec = {"kivo_python.SimulationResult", sizeof(PySimulationResult), 0,
                     Py_TPFLAGS_DEFAULT, kSlots};

// The cached class object is kept for the rest of the process once it is built.
PyTypeObject* g_type = nullptr;

}  // namespace

PyTypeObject* simulation_result_type() {
  // If make_type fails, g_type stays null, so the next call tries again.
  if (g_type == nullptr) g_type = make_type(&kSpec, "SimulationResult");
  return g_type;
}

PyObject* wrap_result(SimulationResult value) {
  PyTypeObject* type = simulation_result_type();
  if (type == nullptr) return nullptr;
  // The result is moved to the heap before allocation. If tp_alloc fails, owned still deletes it
  // on return, so nothing leaks.
  auto owned = std::make_unique<SimulationResult>(std::move(value));
  auto* self = reinterpret_cast<PySimulationResult*>(type->tp_alloc(type, 0));
  if (self == nullptr) return nullptr;
  // Ownership passes to the instance only once it exists, and result_dealloc deletes the value
  // later.
  self->value = owned.release();
  return reinterpret_cast<PyObject*>(self);
}

}  // namespace kivo_python
