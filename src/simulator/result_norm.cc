/*
 * Decides whether a squared norm is read at all: it must be finite and at least F's smallest
 * normal value. If it is not, a refusal naming the readout, the family and a cause is built and
 * thrown as a user error. For dense amplitudes that pass, unit_scale_exponent picks one
 * power-of-two exponent k. scaled_state, dense_norm_squared and normalised_probabilities all apply
 * that same 2^k, so squares are formed near 1 and the factor cancels in each ratio.
 */
#include "simulator/result_norm.h"

#include <cmath>
#include <limits>
#include <type_traits>

#include "common/error.h"
#include "common/fmt.h"

namespace kivo_simulator {

namespace {

bool positive_finite(double x) { return x > 0.0 && std::isfinite(x); }

// What helps: more bond dimension always; double precision only where the
// run was in single precision.
template <class F>
std::string_view mps_advice() {
  return std::is_same_v<F, float> ? "max_bond_dim 을 늘리거나 precision='f64' 로 다시 실행하세요"
                                  : "max_bond_dim 을 늘려 다시 실행하세요";
}

// Any family other than "MPS" gets the sparse wording, and `lost` picks the no-norm-left text over
// the nearly-all-lost one.
template <class F>
std::string cause(std::string_view family, bool lost) {
  if (family == "MPS") {
    const std::string_view what = lost ? "bond 차원 truncation 으로 norm 이 사라졌거나 NaN 각도 같은 비정상 입력입니다. "
                                       : "bond 차원 truncation 으로 norm 이 거의 모두 사라졌습니다. ";
    return std::string(what) + std::string(mps_advice<F>());
  }
  return lost ? "가지치기 (sparse_epsilon) 나 0 행렬 같은 연산으로 진폭이 모두 사라졌거나 NaN 각도 같은 비정상 입력입니다"
              : "가지치기 (sparse_epsilon) 나 비유니터리 행렬로 norm 이 거의 모두 사라졌습니다";
}

}  // namespace

template <class F>
double norm_floor() {
  // numeric_limits::min is the smallest positive normal value, not the most negative one: about
  // 1.18e-38 for float and 2.2250738585072014e-308 for double, widened to double exactly.
  return static_cast<double>(std::numeric_limits<F>::min());
}

template <class F>
bool readable_norm(double norm_sq) {
  return std::isfinite(norm_sq) && norm_sq >= norm_floor<F>();
}

template <class F>
std::string norm_refusal_text(std::string_view what, std::string_view family, double norm_sq) {
  // Zero, negatives, NaN and infinities take the first text, so a positive finite value reaching
  // the second is below the floor. Negative zero compares equal to 0.0 and is printed as 0.
  if (!positive_finite(norm_sq)) {
    return kivo_common::fill("{}: {} 상태의 norm² 가 양의 유한값이 아니라 (norm²={}) 정규화할 수 없습니다. {}",
                             {what, family, kivo_common::display_f64(norm_sq == 0.0 ? 0.0 : norm_sq),
                              cause<F>(family, true)});
  }
  return kivo_common::fill("{}: {} 상태의 norm² ({}) 가 {} 로 정확히 정규화할 수 있는 하한 {} 보다 작습니다. {}",
                           {what, family, kivo_common::debug_f64(norm_sq), std::is_same_v<F, float> ? "f32" : "f64",
                            kivo_common::debug_f64(norm_floor<F>()), cause<F>(family, false)});
}

template <class F>
void require_readable_norm(double norm_sq, std::string_view what, std::string_view family) {
  if (!readable_norm<F>(norm_sq)) kivo_common::user_error(norm_refusal_text<F>(what, family, norm_sq));
}

int unit_scale_exponent(double norm_sq) {
  if (!positive_finite(norm_sq)) return 0;
  // ilogb gives e with norm_sq in [2^e, 2^(e+1)). With k = −e/2, an even e lands 4^k·norm_sq in
  // [1,2), an odd negative e in [1/2,1) and an odd positive e in [2,4). Example: 0.3 has e = −2,
  // so k = 1 and 4·0.3 = 1.2.
  return -std::ilogb(norm_sq) / 2;  // toward 0: exponents −1, 0 and 1 give 0
}

template <class F>
kivo_core::StateVector<F> scaled_state(const kivo_core::StateVector<F>& state, int k) {
  kivo_core::StateVector<F> out;
  out.n_qubits = state.n_qubits;
  out.amplitudes.resize(state.amplitudes.size());
  for (size_t i = 0; i < state.amplitudes.size(); ++i) {
    const std::complex<F>& a = state.amplitudes[i];
    out.amplitudes[i] = {std::ldexp(a.real(), k), std::ldexp(a.imag(), k)};
  }
  return out;
}

namespace {

// |2^k·a|² in double precision.
template <class F>
double scaled_weight(const std::complex<F>& a, int k) {
  // Widening before ldexp scales and squares a float amplitude in double; in float a square such
  // as (3e-30)² = 9e-60 would underflow to 0.
  const double re = std::ldexp(static_cast<double>(a.real()), k);
  const double im = std::ldexp(static_cast<double>(a.imag()), k);
  return re * re + im * im;
}

}  // namespace

template <class F>
double dense_norm_squared(std::span<const std::complex<F>> amplitudes, int k) {
  double sum = 0.0;
  for (const std::complex<F>& a : amplitudes) sum += scaled_weight(a, k);
  return sum;
}

template <class F>
std::vector<F> normalised_probabilities(std::span<const std::complex<F>> amplitudes, int k) {
  const double norm_sq = dense_norm_squared(amplitudes, k);
  std::vector<F> out(amplitudes.size());
  // The numerator and the sum carry the same 4^k factor, so it cancels and only the range the
  // squares are formed in changes. The quotient is rounded to F last.
  for (size_t i = 0; i < amplitudes.size(); ++i) out[i] = static_cast<F>(scaled_weight(amplitudes[i], k) / norm_sq);
  return out;
}

// Explicit instantiations: the templates are defined only in this file, so only float and double
// uses link.
#define KIVO_RESULT_NORM(F)                                                                            \
  template double norm_floor<F>();                                                                     \
  template bool readable_norm<F>(double);                                                              \
  template std::string norm_refusal_text<F>(std::string_view, std::string_view, double);               \
  template void require_readable_norm<F>(double, std::string_view, std::string_view);                  \
  template kivo_core::StateVector<F> scaled_state<F>(const kivo_core::StateVector<F>&, int);           \
  template double dense_norm_squared<F>(std::span<const std::complex<F>>, int);                        \
  template std::vector<F> normalised_probabilities<F>(std::span<const std::complex<F>>, int);
KIVO_RESULT_NORM(float)
KIVO_RESULT_NORM(double)
#undef KIVO_RESULT_NORM

}  // namespace kivo_simulator
