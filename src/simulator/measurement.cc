#include "simulator/measurement.h"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "common/drawable.h"
#include "common/error.h"
#include "common/fmt.h"
#include "common/interrupt.h"

namespace kivo_simulator::measurement {

namespace {

// Widest key accepted by qubit_key.
constexpr uint64_t kMaxKeyWidth = 65535;
// Distinct-index counting uses a dense table up to this many amplitudes (or
// up to kDenseCountMax when there are at least as many shots as amplitudes),
// a hash table beyond.
constexpr size_t kDenseCountAlways = size_t{1} << 16;
constexpr size_t kDenseCountMax = size_t{1} << 22;
// Shots drawn between two interruption points.
constexpr uint64_t kShotsPerPoint = 4096;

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

// Draws indices by the rule of index_for_uniform over the running sums of
// the probabilities, without holding the whole cumulative list when there
// are far fewer shots than amplitudes: only the running sum at the end of
// each block of `block` amplitudes is kept, and a draw finds its block by
// binary search over those, then re-adds the probabilities inside the block
// in the same order from the same start value. The sums are the same
// doubles as the full list's, so every draw picks the same index, while the
// state is read once plus one block per shot.
template <class F>
class CdfSampler {
 public:
  CdfSampler(std::span<const std::complex<F>> amplitudes, uint64_t shots)
      : a_(amplitudes), block_(block_size(amplitudes.size(), shots)) {
    const size_t len = a_.size();
    ends_.resize(len == 0 ? 0 : (len + block_ - 1) / block_);
    double run = 0.0;
    for (size_t b = 0; b < ends_.size(); ++b) {
      const size_t end = std::min(len, (b + 1) * block_);
      for (size_t i = b * block_; i < end; ++i) {
        const double p = probability(a_[i]);
        total_ += p;
        run += p > 0.0 ? p : 0.0;  // NaN adds 0
      }
      ends_[b] = run;
    }
  }

  // The plain sum of all probabilities (NaN and infinite ones included).
  double total() const { return total_; }

  uint64_t draw(kivo_common::RunRng& rng) const {
    const double u = rng.next_f64();
    if (ends_.empty()) return 0;
    const size_t len = a_.size();
    const double x = u * ends_.back();
    if (std::isnan(x)) return 0;
    const size_t b =
        static_cast<size_t>(std::upper_bound(ends_.begin(), ends_.end(), x) - ends_.begin());
    if (b == ends_.size()) return static_cast<uint64_t>(len - 1);
    if (block_ == 1) return static_cast<uint64_t>(b);
    double run = b == 0 ? 0.0 : ends_[b - 1];
    const size_t end = std::min(len, (b + 1) * block_);
    for (size_t i = b * block_; i < end; ++i) {
      const double p = probability(a_[i]);
      run += p > 0.0 ? p : 0.0;
      if (run > x) return static_cast<uint64_t>(i);
    }
    return static_cast<uint64_t>(end - 1);  // not reached: ends_[b] > x
  }

 private:
  // One entry per amplitude while the shots are at least len/64 (the list is
  // then cheap next to the draws); otherwise blocks of about len/shots
  // amplitudes, so the re-adding costs at most one more pass over the state.
  static size_t block_size(size_t len, uint64_t shots) {
    if (len <= kDenseCountAlways || shots >= len / 64) return 1;
    size_t block = 64;
    const uint64_t target = len / std::max<uint64_t>(shots, 1);
    while (block * 2 <= target && block < (size_t{1} << 20)) block *= 2;
    return block;
  }

  std::span<const std::complex<F>> a_;
  size_t block_;
  std::vector<double> ends_;
  double total_ = 0.0;
};

// Draws `shots` indices in order and calls emit(index, count) once for every
// distinct index drawn. Counting first and formatting each key once gives
// the same map as a key update per shot.
template <class Sampler, class Emit>
void count_draws(const Sampler& sampler, size_t len, uint64_t shots, kivo_common::RunRng& rng,
                 Emit&& emit) {
  if (len <= kDenseCountAlways || (len <= kDenseCountMax && len <= shots)) {
    std::vector<uint64_t> counts(std::max<size_t>(len, 1), 0);
    kivo_common::for_each_checked(0, shots, kShotsPerPoint, [&](uint64_t) { ++counts[sampler.draw(rng)]; });
    for (size_t i = 0; i < counts.size(); ++i) {
      if (counts[i] != 0) emit(static_cast<uint64_t>(i), counts[i]);
    }
    return;
  }
  std::unordered_map<uint64_t, uint64_t> counts;
  counts.reserve(static_cast<size_t>(std::min<uint64_t>(shots, kDenseCountMax)));
  kivo_common::for_each_checked(0, shots, kShotsPerPoint, [&](uint64_t) { ++counts[sampler.draw(rng)]; });
  for (const auto& [index, count] : counts) emit(index, count);
}

// Draws from a whole cumulative list (draw_index).
struct ListSampler {
  std::span<const double> cdf;
  uint64_t draw(kivo_common::RunRng& rng) const { return draw_index(cdf, rng); }
};

// `shots` draws counted under qubit keys of `width` characters.
template <class Sampler>
CountMap count_qubit_keys(const Sampler& sampler, size_t len, uint64_t shots, uint64_t width,
                          kivo_common::RunRng& rng) {
  CountMap counts;
  count_draws(sampler, len, shots, rng, [&](uint64_t index, uint64_t count) {
    counts[qubit_key(index, width)] += count;
  });
  return counts;
}

// `shots` draws counted under classical-bit keys (see sample_with_cbit_map).
template <class Sampler>
CountMap count_cbit_keys(const Sampler& sampler, size_t len, uint64_t shots,
                         std::span<const MeasurePair> pairs, uint64_t n_cbits, kivo_common::RunRng& rng) {
  CountMap counts;
  std::vector<uint8_t> bits(static_cast<size_t>(n_cbits));
  count_draws(sampler, len, shots, rng, [&](uint64_t index, uint64_t count) {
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

// The cumulative list of build_cdf.
template <class F>
std::vector<double> cdf_of(std::span<const std::complex<F>> amplitudes) {
  std::vector<double> cdf(amplitudes.size());
  double run = 0.0;
  for (size_t i = 0; i < amplitudes.size(); ++i) {
    const double p = probability(amplitudes[i]);
    run += p > 0.0 ? p : 0.0;  // NaN adds 0
    cdf[i] = run;
  }
  return cdf;
}

// The sampler of a state that is about to be sampled `shots` times.
template <class F>
CdfSampler<F> measurable_sampler(const StateVector<F>& state, uint64_t shots) {
  CdfSampler<F> sampler(std::span<const std::complex<F>>(state.amplitudes), shots);
  require_measurable(sampler.total(), kSamplePrefix);
  return sampler;
}

template <class F, class Draw>
uint8_t collapse(StateVector<F>& state, uint64_t qubit, std::string_view prefix, Draw&& draw) {
  std::complex<F>* a = state.amplitudes.data();
  const size_t len = state.amplitudes.size();
  const uint64_t mask = bit_mask(qubit);

  double p0 = 0.0;
  double p1 = 0.0;
  double total = 0.0;
  for (size_t i = 0; i < len; ++i) {
    const double p = probability(a[i]);
    total += p;
    if ((i & mask) != 0) {
      p1 += p;
    } else {
      p0 += p;
    }
  }
  require_measurable(total, prefix);

  const double u = draw();
  const uint8_t drawn = p1 > u * total ? 1 : 0;
  // Never onto a branch that holds only rounding (its normalisation would
  // scale that rounding up to the whole state).
  const uint8_t outcome = kivo_common::drawable_bit<F>(p0, p1, drawn);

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

void require_measurable(double total, std::string_view prefix) {
  if (total > 0.0 && std::isfinite(total)) return;
  std::string message(prefix);
  message += kivo_common::fill(kNotMeasurable, {kivo_common::display_f64(total)});
  kivo_common::user_error(std::move(message));
}

CountMap sample_from_cdf(std::span<const double> cdf, uint64_t shots, uint64_t width,
                         kivo_common::RunRng& rng) {
  return count_qubit_keys(ListSampler{cdf}, cdf.size(), shots, width, rng);
}

CountMap sample_from_cdf_with_cbit_map(std::span<const double> cdf, uint64_t shots,
                                       std::span<const MeasurePair> pairs, uint64_t n_cbits,
                                       kivo_common::RunRng& rng) {
  return count_cbit_keys(ListSampler{cdf}, cdf.size(), shots, pairs, n_cbits, rng);
}

template <class F>
std::vector<double> build_cdf(std::span<const std::complex<F>> amplitudes) {
  return cdf_of(amplitudes);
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

std::string not_measurable_text(double total) {
  return kivo_common::fill(kNotMeasurable, {kivo_common::display_f64(total)});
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
  return count_qubit_keys(measurable_sampler(state, shots), state.amplitudes.size(), shots, state.n_qubits,
                          rng);
}

template <class F>
CountMap sample_with_cbit_map(const StateVector<F>& state, uint64_t shots,
                              std::span<const MeasurePair> pairs, uint64_t n_cbits,
                              kivo_common::RunRng& rng) {
  if (shots == 0) return {};
  return count_cbit_keys(measurable_sampler(state, shots), state.amplitudes.size(), shots, pairs, n_cbits,
                         rng);
}

template <class F>
std::string sample_once(const StateVector<F>& state, kivo_common::RunRng& rng) {
  const CdfSampler<F> sampler = measurable_sampler(state, 1);
  return qubit_key(sampler.draw(rng), state.n_qubits);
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
