// Readouts of a sparse state: norm, normalisation, one-qubit probability and
// collapse, dense export, Pauli expectation and shot sampling.
#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_map>

#include "common/error.h"
#include "common/fmt.h"
#include "common/interrupt.h"
#include "common/pool.h"
#include "sparse/sparse_state.h"

namespace kivo_sparse {

namespace {

using std::to_string;

// Entries per chunk of the parallel sums; the chunks depend on the entry
// count only, and their sums are added in chunk order.
constexpr size_t kChunk = 4096;

// Squared magnitude re² + im², written out from the parts.
inline double weight(const C64& a) { return a.real() * a.real() + a.imag() * a.imag(); }

// Copies the entries in for_each order so the chunks below can address them by position.
std::vector<AmpTable::Slot> listed(const AmpTable& t) {
  std::vector<AmpTable::Slot> out;
  out.reserve(t.size());
  t.for_each([&](Key k, const C64& a) { out.push_back({k, a}); });
  return out;
}

// Σ term(key, amp) over the entries in table order: serially from `zero`
// below the parallel threshold, else chunk sums (each from `zero`) added
// in chunk order to `zero`.
template <class T, class Term>
T ordered_sum(const AmpTable& t, T zero, Term&& term) {
  // The serial branch and the chunked branch both visit entries in table order. In the chunked
  // branch, 10000 entries give 3 chunks (4096, 4096, 1808). Each chunk is summed alone, and the
  // partial sums are then added in chunk order, so the result does not depend on which thread
  // finishes first.
  if (t.size() < kivo_common::kParallelThreshold) {
    T sum = zero;
    t.for_each([&](Key k, const C64& a) { sum += term(k, a); });
    return sum;
  }
  const std::vector<AmpTable::Slot> entries = listed(t);
  // Ceiling division, so a final partial chunk is still covered.
  const size_t chunks = (entries.size() + kChunk - 1) / kChunk;
  std::vector<T> partial(chunks, zero);
  kivo_common::parallel_for(0, chunks, 1, [&](size_t lo, size_t hi) {
    for (size_t c = lo; c < hi; ++c) {
      T sum = zero;
      const size_t end = std::min(entries.size(), (c + 1) * kChunk);
      for (size_t i = c * kChunk; i < end; ++i) sum += term(entries[i].key, entries[i].amp);
      partial[c] = sum;
    }
  });
  T sum = zero;
  for (const T& p : partial) sum += p;
  return sum;
}

// Complex sums added part by part (no special recovery of infinities).
struct PlainComplex {
  double re = 0.0, im = 0.0;
  PlainComplex& operator+=(const PlainComplex& o) {
    re += o.re;
    im += o.im;
    return *this;
  }
};

// Parity of the set bits of the key, counted over its low and high 64-bit halves.
inline bool odd_parity(Key k) {
  return (std::popcount(static_cast<uint64_t>(k)) + std::popcount(static_cast<uint64_t>(k >> 64))) & 1;
}

}  // namespace

double SparseState::norm_squared() const {
  // Starting from -0.0 makes an empty table report -0.0, whereas any stored entry, even a zero
  // one, turns the sum into +0.0 or more.
  return ordered_sum(amps, -0.0, [](Key, const C64& a) { return weight(a); });
}

void SparseState::normalize() {
  const double total = norm_squared();
  // A total of zero, or a NaN total, leaves the amplitudes untouched rather than scaling them by
  // 1/sqrt(0) or by NaN.
  if (!(total > 0.0) || amps.empty()) return;
  const double c = 1.0 / std::sqrt(total);
  amps.for_each([c](Key, C64& a) { a = C64(a.real() * c, a.imag() * c); });
}

SparseState::QubitWeights SparseState::qubit_weights(uint64_t qubit) const {
  QubitWeights out;
  // A qubit at or past kMaxQubits gets mask 0, so all weight is counted under zero.
  const Key mask = qubit < kMaxQubits ? Key{1} << qubit : 0;
  amps.for_each([&](Key k, const C64& a) {
    const double w = weight(a);
    out.total += w;
    if ((k & mask) != 0) {
      out.one += w;
    } else {
      out.zero += w;
    }
  });
  return out;
}

double SparseState::QubitWeights::prob_one() const {
  // A zero or NaN total yields 0. The clamp keeps rounding in one / total from leaving [0, 1].
  if (!(total > 0.0)) return 0.0;
  double r = one / total;
  if (r < 0.0) r = 0.0;
  if (r > 1.0) r = 1.0;
  return r;
}

double SparseState::prob_one(uint64_t qubit) const {
  return qubit_weights(qubit).prob_one();
}

void SparseState::collapse_qubit(uint64_t qubit, bool outcome) {
  const Key mask = qubit < kMaxQubits ? Key{1} << qubit : 0;
  const Key keep = outcome ? mask : 0;
  // With an out-of-range qubit, mask and keep are both 0, so every entry is kept whatever the
  // outcome. If no entry survives, normalize leaves the empty table as it is.
  amps.retain([&](Key k, const C64&) { return (k & mask) == keep; });
  normalize();
}

kivo_core::StateVector<double> SparseState::to_dense() const {
  if (n_qubits > kMaxDenseQubits) {
    kivo_common::fatal(kivo_common::fill("to_dense(): sparse 상태의 N={} 이 20 을 초과 — dense statevector 비현실적",
                                         {to_string(n_qubits)}));
  }
  kivo_core::StateVector<double> s = kivo_core::StateVector<double>::new_state(n_qubits);
  // Index 0 is cleared so that it is non-zero only when the table stores key 0.
  s.amplitudes[0] = C64(0.0, 0.0);
  amps.for_each([&](Key k, const C64& a) { s.amplitudes[static_cast<size_t>(k)] = a; });
  return s;
}

C64 SparseState::expectation_pauli(std::span<const uint8_t> paulis) const {
  if (paulis.size() != n_qubits) {
    kivo_common::fatal(kivo_common::fill("expectation_pauli: paulis 길이 {} != n_qubits {}",
                                         {to_string(paulis.size()), to_string(n_qubits)}));
  }
  // x marks the qubits that are flipped (X or Y), z marks the qubits that contribute a sign (Y or
  // Z), and n_y counts the Y factors.
  Key x = 0, z = 0;
  unsigned n_y = 0;
  for (size_t q = 0; q < paulis.size(); ++q) {
    const uint8_t code = paulis[q];
    if (code > 3) {
      kivo_common::fatal(kivo_common::fill("invalid Pauli code {} (0=I,1=X,2=Y,3=Z)", {to_string(code)}));
    }
    if (code == 1 || code == 2) x |= Key{1} << q;
    if (code == 2 || code == 3) z |= Key{1} << q;
    if (code == 2) ++n_y;
  }
  if (amps.empty()) return C64(0.0, 0.0);
  // Each stored key k whose partner k ^ x is also stored adds (−1)^popcount(k & z) · (−i)^n_y ·
  // conj(a_k) · a_(k^x). A missing partner adds nothing. Only n_y mod 4 matters because (−i)^4 =
  // 1. For example, with n_y = 1, (−i)(re − i·im) = −im − i·re, which is case 1.
  const unsigned phase = n_y % 4;  // (−i)^phase
  const PlainComplex sum = ordered_sum(amps, PlainComplex{}, [&](Key k, const C64& a) {
    const C64* b = amps.find(k ^ x);
    if (b == nullptr) return PlainComplex{};
    // w = s · (−i)^n_y · conj(a), exact: its parts are ±re, ±im of a.
    double wr, wi;
    switch (phase) {
      case 0: wr = a.real(), wi = -a.imag(); break;
      case 1: wr = -a.imag(), wi = -a.real(); break;
      case 2: wr = -a.real(), wi = a.imag(); break;
      default: wr = a.imag(), wi = a.real(); break;
    }
    // The sign comes from the parity of k's bits on the Z and Y qubits.
    if (odd_parity(k & z)) wr = -wr, wi = -wi;
    // w · b is multiplied out part by part.
    return PlainComplex{wr * b->real() - wi * b->imag(), wr * b->imag() + wi * b->real()};
  });
  return C64(sum.re, sum.im);
}

KeyCounts SparseState::sample_keys(uint64_t shots, kivo_common::RunRng& rng) const {
  KeyCounts out;
  if (shots == 0 || amps.empty()) return out;
  std::vector<Key> keys;
  std::vector<double> cdf;
  keys.reserve(amps.size());
  cdf.reserve(amps.size());
  double run = 0.0;
  amps.for_each([&](Key k, const C64& a) {
    run += weight(a);
    keys.push_back(k);
    cdf.push_back(run);
  });
  constexpr double kSmallest = 2.2250738585072014e-308;  // 2^-1022
  const double last = cdf.back();
  // The total is floored at 2^-1022. A single amplitude of 1e-200 has a weight that underflows to
  // 0, so every h is above the lone running sum of 0. lower_bound then returns the end, and the
  // clamp in draw gives index 0.
  const double total = last > kSmallest ? last : kSmallest;  // NaN gives the smallest too
  const size_t n = keys.size();
  auto draw = [&]() -> size_t {
    const double u = kivo_common::RunRng::unit_f64(rng.next_u64());
    const double h = (1.0 - u) * total;
    // lower_bound finds the first running sum that reaches h. With cumulative sums (0.1, 0.3, 0.6,
    // 1.0), h = 0.45 picks index 2. A zero-weight entry repeats the sum before it, so it is passed
    // over.
    const size_t i = static_cast<size_t>(std::lower_bound(cdf.begin(), cdf.end(), h) - cdf.begin());
    return std::min(i, n - 1);
  };
  // Counted per entry first, so each key is reported once.
  if (n <= std::max<uint64_t>(shots, uint64_t{1} << 16)) {
    std::vector<uint64_t> counts(n, 0);
    kivo_common::for_each_checked(0, shots, 4096, [&](uint64_t) { ++counts[draw()]; });
    for (size_t i = 0; i < n; ++i)
      if (counts[i] != 0) out.emplace_back(keys[i], counts[i]);
  } else {
    std::unordered_map<size_t, uint64_t> counts;
    // There can be at most one distinct index per shot, so the shot count bounds the map's size.
    counts.reserve(static_cast<size_t>(shots));
    kivo_common::for_each_checked(0, shots, 4096, [&](uint64_t) { ++counts[draw()]; });
    std::vector<std::pair<size_t, uint64_t>> drawn(counts.begin(), counts.end());
    std::sort(drawn.begin(), drawn.end());
    for (const auto& [i, c] : drawn) out.emplace_back(keys[i], c);
  }
  return out;
}

}  // namespace kivo_sparse
