#include "simulator/result_norm.h"

#include <algorithm>
#include <limits>
#include <type_traits>

#include "common/error.h"
#include "common/fmt.h"
#include "simulator/measurement.h"

namespace kivo_simulator {

template <class F>
double dense_norm_squared(std::span<const std::complex<F>> amplitudes) {
  double sum = 0.0;
  for (const std::complex<F>& a : amplitudes) {
    const double re = static_cast<double>(a.real());
    const double im = static_cast<double>(a.imag());
    sum += re * re + im * im;
  }
  return sum;
}

template <class F>
std::vector<F> normalised_probabilities(std::span<const std::complex<F>> amplitudes, double norm_sq) {
  std::vector<F> out(amplitudes.size());
  for (size_t i = 0; i < amplitudes.size(); ++i) {
    const double re = static_cast<double>(amplitudes[i].real());
    const double im = static_cast<double>(amplitudes[i].imag());
    out[i] = static_cast<F>((re * re + im * im) / norm_sq);
  }
  return out;
}

namespace {

std::string_view lost_norm_cause(std::string_view family) {
  if (family == "MPS") {
    return "bond 차원 truncation 으로 norm 이 사라졌거나 NaN 각도 같은 비정상 입력입니다. max_bond_dim 을 "
           "늘리거나 precision='f64' 로 다시 실행하세요";
  }
  return "가지치기 (sparse_epsilon) 나 0 행렬 같은 연산으로 진폭이 모두 사라졌거나 NaN 각도 같은 비정상 입력입니다";
}

}  // namespace

std::string lost_norm_text(std::string_view what, std::string_view family, double norm_sq) {
  return kivo_common::fill("{}: {} 상태의 norm² 가 양의 유한값이 아니라 (norm²={}) 정규화할 수 없습니다. {}",
                           {what, family, kivo_common::display_f64(norm_sq == 0.0 ? 0.0 : norm_sq), lost_norm_cause(family)});
}

template <class F>
double held_norm_floor() {
  return static_cast<double>(std::numeric_limits<F>::min());
}

namespace {

// 2^n·x, n capped where every floor has long overflowed.
double per_amplitude(double x, uint64_t n_qubits) {
  return std::ldexp(x, static_cast<int>(std::min<uint64_t>(n_qubits, 4096)));
}

}  // namespace

template <class F>
double dense_readout_floor(uint64_t n_qubits) {
  const double amplitude = held_norm_floor<F>();
  return per_amplitude(std::max(amplitude * amplitude, held_norm_floor<double>()), n_qubits);
}

template <class F>
double dense_sampling_floor(uint64_t n_qubits) {
  return per_amplitude(held_norm_floor<F>(), n_qubits);
}

template <class F>
std::string_view precision_name() {
  return std::is_same_v<F, float> ? "f32" : "f64";
}

std::string norm_refusal_text(std::string_view what, std::string_view family, double norm_sq, double floor,
                              std::string_view precision) {
  if (!usable_norm(norm_sq)) return lost_norm_text(what, family, norm_sq);
  const std::string_view cause =
      family == "MPS" ? "bond 차원 truncation 으로 norm 이 거의 모두 사라졌습니다. max_bond_dim 을 늘리거나 "
                        "precision='f64' 로 다시 실행하세요"
                      : "가지치기 (sparse_epsilon) 나 비유니터리 행렬로 norm 이 거의 모두 사라졌습니다";
  return kivo_common::fill("{}: {} 상태의 norm² ({}) 가 {} 로 정확히 정규화할 수 있는 하한 {} 보다 작습니다. {}",
                           {what, family, kivo_common::debug_f64(norm_sq), precision,
                            kivo_common::debug_f64(floor), cause});
}

template <class F>
void require_mps_measurable(double norm_sq, double floor, std::string_view prefix) {
  if (usable_norm(norm_sq, floor)) return;
  std::string message(prefix);
  if (usable_norm(norm_sq)) {
    message += kivo_common::fill("측정 불가: 상태의 전체 확률 {} 이 {} 로 정확히 샘플링할 수 있는 하한 {} 보다 작습니다",
                                 {kivo_common::debug_f64(norm_sq), precision_name<F>(),
                                  kivo_common::debug_f64(floor)});
  } else {
    message += measurement::not_measurable_text(norm_sq);
  }
  // The dense text closes with a hint at NaN angles and zero matrices; an
  // MPS more often loses its norm to truncation.
  message += " (MPS 는 bond 차원 truncation 으로도 norm 을 잃습니다 — max_bond_dim 을 늘리거나 precision='f64' "
             "로 다시 실행하세요)";
  kivo_common::user_error(std::move(message));
}

template double held_norm_floor<float>();
template double held_norm_floor<double>();
template double dense_readout_floor<float>(uint64_t);
template double dense_readout_floor<double>(uint64_t);
template double dense_sampling_floor<float>(uint64_t);
template double dense_sampling_floor<double>(uint64_t);
template std::string_view precision_name<float>();
template std::string_view precision_name<double>();
template void require_mps_measurable<float>(double, double, std::string_view);
template void require_mps_measurable<double>(double, double, std::string_view);
template double dense_norm_squared<float>(std::span<const std::complex<float>>);
template double dense_norm_squared<double>(std::span<const std::complex<double>>);
template std::vector<float> normalised_probabilities<float>(std::span<const std::complex<float>>, double);
template std::vector<double> normalised_probabilities<double>(std::span<const std::complex<double>>, double);

}  // namespace kivo_simulator
