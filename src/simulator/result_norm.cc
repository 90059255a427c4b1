#include "simulator/result_norm.h"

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

void require_mps_measurable(double norm_sq, std::string_view prefix) {
  if (usable_norm(norm_sq)) return;
  std::string message(prefix);
  message += measurement::not_measurable_text(norm_sq);
  // The dense text closes with a hint at NaN angles and zero matrices; an
  // MPS more often loses its norm to truncation.
  message += " (MPS 는 bond 차원 truncation 으로도 norm 을 잃습니다 — max_bond_dim 을 늘리거나 precision='f64' "
             "로 다시 실행하세요)";
  kivo_common::user_error(std::move(message));
}

template double dense_norm_squared<float>(std::span<const std::complex<float>>);
template double dense_norm_squared<double>(std::span<const std::complex<double>>);
template std::vector<float> normalised_probabilities<float>(std::span<const std::complex<float>>, double);
template std::vector<double> normalised_probabilities<double>(std::span<const std::complex<double>>, double);

}  // namespace kivo_simulator
