#include "simulator/measurement.h"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "common/error.h"
#include "common/fmt.h"

namespace kivo_simulator::measurement {

namespace {

// Widest key accepted by qubit_key.
constexpr uint64_t kMaxKeyWidth = 65535;
// Distinct-index counting uses a dense table up to this many amplitudes (or
// up to kDenseCountMax when there are at least as many shots as amplitudes),
// a hash table beyond.
constexpr size_t kDenseCountAlways = size_t{1} << 16;
constexpr size_t kDenseCountMax = size_t{1} << 22;

constexpr std::string_view kNotMeasurable =
    "측정 불가: 상태의 전체 확률이 양의 유한값이 아닙니다 (total={}). NaN 각도나 0 행렬 같은 "
    "비정상 입력을 확인하세요";
constexpr std::string_view kSamplePrefix = "";
constexpr std::string_view kMeasurePrefix = "measure: ";
constexpr std::string_view kResetPrefix = "reset: ";

// Bit `qubit` of an index; qubits of 64 and more name no bit.
inline uint64_t bit_mask(uint64_t qubit) { return qubit < 64 ? uint64_t{1} << qubit : 0; }

// p = re² + im² in the precision of the amplitude, then widened.
template <class F>
inline double probability(const std::complex<F>& a) {
  const F re = a.real();
  const F im = a.imag();
  return static_cast<double>(re * re + im * im);
}

// Draws `shots` indices from `cdf` in order and calls emit(index, count)
// once for every distinct index drawn. Counting first and formatting each
// key once gives the same map as a key update per shot.
template <class Emit>
void count_draws(std::span<const double> cdf, uint64_t shots, kivo_common::RunRng& rng,
                 Emit&& emit) {
  const size_t len = cdf.size();
  if (len <= kDenseCountAlways || (len <= kDenseCountMax && len <= shots)) {
    std::vector<uint64_t> counts(std::max<size_t>(len, 1), 0);
    for (uint64_t s = 0; s < shots; ++s) ++counts[draw_index(cdf, rng)];
    for (size_t i = 0; i < counts.size(); ++i) {
      if (counts[i] != 0) emit(static_cast<uint64_t>(i), counts[i]);
    }
    return;
  }
  std::unordered_map<uint64_t, uint64_t> counts;
  counts.reserve(static_cast<size_t>(std::min<uint64_t>(shots, kDenseCountMax)));
  for (uint64_t s = 0; s < shots; ++s) ++counts[draw_index(cdf, rng)];
  for (const auto& [index, count] : counts) emit(index, count);
}

// The cumulative list of build_cdf; `total` receives the plain sum of all p
// (NaN and infinite p included).
template <class F>
std::vector<double> cdf_and_total(std::span<const std::complex<F>> amplitudes, double& total) {
  std::vector<double> cdf(amplitudes.size());
  double run = 0.0;
  total = 0.0;
  for (size_t i = 0; i < amplitudes.size(); ++i) {
    const double p = probability(amplitudes[i]);
    total += p;
    run += p > 0.0 ? p : 0.0;  // NaN adds 0
    cdf[i] = run;
  }
  return cdf;
}

// The cumulative list of a state that is about to be sampled.
template <class F>
std::vector<double> measurable_cdf(const StateVector<F>& state) {
  double total = 0.0;
  std::vector<double> cdf =
      cdf_and_total(std::span<const std::complex<F>>(state.amplitudes), total);
  require_measurable(total, kSamplePrefix);
  return cdf;
}

template <class F, class Draw>
uint8_t collapse(StateVector<F>& state, uint64_t qubit, std::string_view prefix, Draw&& draw) {
  std::complex<F>* a = state.amplitudes.data();
  const size_t len = state.amplitudes.size();
  const uint64_t mask = bit_mask(qubit);

  double p1 = 0.0;
  double total = 0.0;
  for (size_t i = 0; i < len; ++i) {
    const double p = probability(a[i]);
    total += p;
    if ((i & mask) != 0) p1 += p;
  }
  require_measurable(total, prefix);

  const double u = draw();
  const uint8_t outcome = p1 > u * total ? 1 : 0;

  const uint64_t keep = outcome != 0 ? mask : 0;
  for (size_t i = 0; i < len; ++i) {
    if ((i & mask) != keep) a[i] = std::complex<F>(F(0), F(0));
  }
  state.normalize();
  return outcome;
}

template <class F, class Draw>
void reset(StateVector<F>& state, uint64_t qubit, Draw&& draw) {
  if (collapse(state, qubit, kResetPrefix, std::forward<Draw>(draw)) == 0) return;
  // Outcome 1 needs an index with the bit set, so 2^qubit < len here.
  std::complex<F>* a = state.amplitudes.data();
  const size_t len = state.amplitudes.size();
  const size_t half = static_cast<size_t>(bit_mask(qubit));
  for (size_t base = 0; base < len; base += 2 * half) {
    for (size_t k = base; k < base + half; ++k) std::swap(a[k], a[k + half]);
  }
}

}  // namespace

// Refuses a draw from a state whose total probability is 0, NaN or infinite:
// any index drawn from it would be made up.
void require_measurable(double total, std::string_view prefix) {
  if (total > 0.0 && std::isfinite(total)) return;
  std::string message(prefix);
  message += kivo_common::fill(kNotMeasurable, {kivo_common::display_f64(total)});
  kivo_common::user_error(std::move(message));
}

CountMap sample_from_cdf(std::span<const double> cdf, uint64_t shots, uint64_t width,
                         kivo_common::RunRng& rng) {
  CountMap counts;
  count_draws(cdf, shots, rng, [&](uint64_t index, uint64_t count) {
    counts[qubit_key(index, width)] += count;
  });
  return counts;
}

CountMap sample_from_cdf_with_cbit_map(std::span<const double> cdf, uint64_t shots,
                                       std::span<const MeasurePair> pairs, uint64_t n_cbits,
                                       kivo_common::RunRng& rng) {
  CountMap counts;
  std::vector<uint8_t> bits(static_cast<size_t>(n_cbits));
  count_draws(cdf, shots, rng, [&](uint64_t index, uint64_t count) {
    std::fill(bits.begin(), bits.end(), uint8_t{0});
    for (const auto& [qubit, cbit] : pairs) {
      if (cbit < n_cbits) bits[static_cast<size_t>(cbit)] = (index & bit_mask(qubit)) != 0 ? 1 : 0;
    }
    std::string key(bits.size(), '0');
    for (size_t c = 0; c < bits.size(); ++c) {
      if (bits[c] != 0) key[bits.size() - 1 - c] = '1';
    }
    counts[std::move(key)] += count;
  });
  return counts;
}

template <class F>
std::vector<double> build_cdf(std::span<const std::complex<F>> amplitudes) {
  double total = 0.0;
  return cdf_and_total(amplitudes, total);
}

uint64_t index_for_uniform(std::span<const double> cdf, double u) {
  if (cdf.empty()) return 0;
  const double x = u * cdf.back();
  if (std::isnan(x)) return 0;
  const size_t k = static_cast<size_t>(std::upper_bound(cdf.begin(), cdf.end(), x) - cdf.begin());
  return static_cast<uint64_t>(std::min(k, cdf.size() - 1));
}

uint64_t draw_index(std::span<const double> cdf, kivo_common::RunRng& rng) {
  return index_for_uniform(cdf, rng.next_f64());
}

std::string qubit_key(uint64_t index, uint64_t width) {
  if (width > kMaxKeyWidth) kivo_common::fatal("Formatting argument out of range");
  uint64_t digits = 1;
  while (digits < 64 && (index >> digits) != 0) ++digits;
  const size_t len = static_cast<size_t>(std::max(width, digits));
  std::string key(len, '0');
  for (uint64_t b = 0; b < digits; ++b) {
    if (((index >> b) & 1) != 0) key[len - 1 - b] = '1';
  }
  return key;
}

template <class F>
CountMap sample(const StateVector<F>& state, uint64_t shots, kivo_common::RunRng& rng) {
  if (shots == 0) return {};
  const std::vector<double> cdf = measurable_cdf(state);
  return sample_from_cdf(cdf, shots, state.n_qubits, rng);
}

template <class F>
CountMap sample_with_cbit_map(const StateVector<F>& state, uint64_t shots,
                              std::span<const MeasurePair> pairs, uint64_t n_cbits,
                              kivo_common::RunRng& rng) {
  if (shots == 0) return {};
  const std::vector<double> cdf = measurable_cdf(state);
  return sample_from_cdf_with_cbit_map(cdf, shots, pairs, n_cbits, rng);
}

template <class F>
std::string sample_once(const StateVector<F>& state, kivo_common::RunRng& rng) {
  const std::vector<double> cdf = measurable_cdf(state);
  return qubit_key(draw_index(cdf, rng), state.n_qubits);
}

template <class F>
uint8_t measure_qubit_inplace(StateVector<F>& state, uint64_t qubit, kivo_common::RunRng& rng) {
  return collapse(state, qubit, kMeasurePrefix, [&rng] { return rng.next_f64(); });
}

template <class F>
void reset_qubit(StateVector<F>& state, uint64_t qubit, kivo_common::RunRng& rng) {
  reset(state, qubit, [&rng] { return rng.next_f64(); });
}

template <class F>
uint8_t measure_qubit_with_uniform(StateVector<F>& state, uint64_t qubit, double u) {
  return collapse(state, qubit, kMeasurePrefix, [u] { return u; });
}

template <class F>
void reset_qubit_with_uniform(StateVector<F>& state, uint64_t qubit, double u) {
  reset(state, qubit, [u] { return u; });
}

#define KIVO_MEASUREMENT_INSTANTIATE(F)                                                          \
  template std::vector<double> build_cdf<F>(std::span<const std::complex<F>>);                 \
  template CountMap sample<F>(const StateVector<F>&, uint64_t, kivo_common::RunRng&);          \
  template CountMap sample_with_cbit_map<F>(const StateVector<F>&, uint64_t,                   \
                                            std::span<const MeasurePair>, uint64_t,            \
                                            kivo_common::RunRng&);                             \
  template std::string sample_once<F>(const StateVector<F>&, kivo_common::RunRng&);           \
  template uint8_t measure_qubit_inplace<F>(StateVector<F>&, uint64_t, kivo_common::RunRng&); \
  template void reset_qubit<F>(StateVector<F>&, uint64_t, kivo_common::RunRng&);              \
  template uint8_t measure_qubit_with_uniform<F>(StateVector<F>&, uint64_t, double);          \
  template void reset_qubit_with_uniform<F>(StateVector<F>&, uint64_t, double);

KIVO_MEASUREMENT_INSTANTIATE(float)
KIVO_MEASUREMENT_INSTANTIATE(double)

#undef KIVO_MEASUREMENT_INSTANTIATE

}  // namespace kivo_simulator::measurement
