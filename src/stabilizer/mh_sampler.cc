#include "stabilizer/mh_sampler.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <string_view>
#include <unordered_set>

#include "common/interrupt.h"
#include "common/pool.h"
#include "stabilizer/gf2_words.h"

namespace kivo_stabilizer::clifford_t {

namespace {

// Draws of the independent proposal a chain makes to find its start string
// before it falls back to the deterministic search.
constexpr int kStartDraws = 4096;

bool words_less(const uint64_t* a, const uint64_t* b, size_t words) {
  for (size_t w = 0; w < words; ++w)
    if (a[w] != b[w]) return a[w] < b[w];
  return false;
}

}  // namespace

uint64_t uniform_below(kivo_common::RunRng& rng, uint64_t m) {
  const uint64_t zone = (m << std::countl_zero(m)) - 1;
  for (;;) {
    const unsigned __int128 prod = static_cast<unsigned __int128>(rng.next_u64()) * m;
    if (static_cast<uint64_t>(prod) <= zone) return static_cast<uint64_t>(prod >> 64);
  }
}

MhSampler MhSampler::build(size_t n, std::span<const CliffordTOp> ops) {
  MhSampler s;
  s.amp_ = NearCliffordAmp::build(n, ops, /*sorted=*/true);
  const size_t qw = s.amp_.words();
  std::unordered_set<std::string_view> seen;
  std::vector<std::vector<uint64_t>> candidates;
  auto consider = [&](std::vector<uint64_t> v) {
    if (!gf2::any(v.data(), qw)) return;
    candidates.push_back(std::move(v));
  };
  const ch_form::ChForm& ch = s.amp_.chform();
  for (size_t j = 0; j < ch.n_vars(); ++j) consider(std::vector<uint64_t>(ch.column(j), ch.column(j) + qw));
  if (s.amp_.size() > 0) {
    const uint64_t* first = s.amp_.term_x(0);
    for (size_t t = 0; t < s.amp_.size(); ++t) {
      std::vector<uint64_t> v(s.amp_.term_x(t), s.amp_.term_x(t) + qw);
      gf2::xor_into(v.data(), first, qw);
      consider(std::move(v));
    }
  }
  for (size_t q = 0; q < n; ++q) {
    std::vector<uint64_t> v(qw, 0);
    gf2::set(v.data(), q);
    consider(std::move(v));
  }
  // Candidates keep their order; a repeat is dropped.
  for (const auto& v : candidates) {
    const std::string_view bytes(reinterpret_cast<const char*>(v.data()), qw * sizeof(uint64_t));
    if (seen.insert(bytes).second) s.moves_.insert(s.moves_.end(), v.begin(), v.end());
  }

  // Group the terms by coset: sort by (key, stored index), so each group
  // keeps the stored order and the result does not depend on the pool.
  const size_t count = s.amp_.size();
  const uint64_t* high = s.amp_.eval().high_mask();
  std::vector<uint64_t> key(count * qw);
  for (size_t t = 0; t < count; ++t)
    for (size_t w = 0; w < qw; ++w) key[t * qw + w] = s.amp_.term_tx(t)[w] & high[w];
  s.members_.resize(count);
  std::iota(s.members_.begin(), s.members_.end(), uint64_t{0});
  kivo_common::parallel_sort(s.members_.begin(), s.members_.end(), [&](uint64_t a, uint64_t b) {
    const uint64_t *ka = key.data() + a * qw, *kb = key.data() + b * qw;
    if (words_less(ka, kb, qw)) return true;
    if (words_less(kb, ka, qw)) return false;
    return a < b;
  });
  std::vector<double> mass;
  for (size_t i = 0; i < count; ++i) {
    const uint64_t t = s.members_[i];
    const uint64_t* kt = key.data() + t * qw;
    if (i == 0 || !std::equal(kt, kt + qw, s.keys_.end() - static_cast<std::ptrdiff_t>(qw))) {
      s.keys_.insert(s.keys_.end(), kt, kt + qw);
      s.first_.push_back(i);
      mass.push_back(0.0);
    }
    mass.back() += std::norm(s.amp_.coef(t));
  }
  s.first_.push_back(count);
  // Half of the proposal is uniform over the cosets, so every coset of a
  // term can be proposed whatever its coefficients; half follows the
  // coefficients' weight, which is each coset's exact mass when its terms
  // do not interfere.
  const size_t d = mass.size();
  const double total = std::accumulate(mass.begin(), mass.end(), 0.0);
  s.weight_.resize(d);
  s.cumulative_.resize(d);
  s.noise_.resize(d);
  double run = 0.0;
  for (size_t j = 0; j < d; ++j) {
    const double share = total > 0 && std::isfinite(total) ? mass[j] / total : 1.0 / static_cast<double>(d);
    s.weight_[j] = 0.5 / static_cast<double>(d) + 0.5 * share;
    run += s.weight_[j];
    s.cumulative_[j] = run;
    s.noise_[j] = s.amp_.rounding_bound(s.first_[j + 1] - s.first_[j]);
  }
  return s;
}

double MhSampler::magnitude(const uint64_t* x, size_t& coset) const {
  const size_t qw = words();
  const NearCliffordAmp::Query q = amp_.prepare(x);
  std::vector<uint64_t> w(q.w0);
  const uint64_t* high = amp_.eval().high_mask();
  for (size_t i = 0; i < qw; ++i) w[i] &= high[i];
  const size_t d = coset_count();
  size_t lo = 0, hi = d;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (words_less(keys_.data() + mid * qw, w.data(), qw)) lo = mid + 1;
    else hi = mid;
  }
  if (lo == d || !std::equal(w.begin(), w.end(), keys_.data() + lo * qw)) {
    coset = gf2::npos;
    return 0.0;
  }
  coset = lo;
  return magnitude_in(q, x, lo);
}

double MhSampler::magnitude_in(const uint64_t* x, size_t coset) const {
  return magnitude_in(amp_.prepare(x), x, coset);
}

double MhSampler::magnitude_in(const NearCliffordAmp::Query& q, const uint64_t* x, size_t coset) const {
  const std::span<const uint64_t> terms(members_.data() + first_[coset], first_[coset + 1] - first_[coset]);
  const Complex a = amp_.sum_listed(q, x, terms);
  return std::hypot(a.real(), a.imag());
}

size_t MhSampler::propose(kivo_common::RunRng& rng, uint64_t* y) const {
  const size_t qw = words(), d = coset_count();
  size_t j = 0;
  if (d > 1) {
    const double u = rng.next_f64() * cumulative_.back();
    j = static_cast<size_t>(std::upper_bound(cumulative_.begin(), cumulative_.end(), u) - cumulative_.begin());
    j = std::min(j, d - 1);
  }
  const uint64_t* shift = amp_.chform().shift_bits();
  const uint64_t* rep = amp_.term_x(members_[first_[j]]);
  for (size_t w = 0; w < qw; ++w) y[w] = shift[w] ^ rep[w];
  // A uniform point of the coset: a uniform combination of A's columns.
  const size_t k = amp_.chform().n_vars();
  for (size_t base = 0; base < k; base += 64) {
    uint64_t r = rng.next_u64();
    if (k - base < 64) r &= (uint64_t{1} << (k - base)) - 1;
    for (; r != 0; r &= r - 1) gf2::xor_into(y, amp_.chform().column(base + std::countr_zero(r)), qw);
  }
  return j;
}

MhChain MhSampler::run_chain(uint64_t index, uint64_t count, uint64_t burn_in, uint64_t thin, uint64_t seed) const {
  MhChain chain;
  if (count == 0) return chain;
  kivo_common::RunRng rng = kivo_common::RunRng::for_item(seed, index);
  const size_t qw = words(), n_moves = move_count();
  std::vector<uint64_t> x(qw, 0), y(qw), best(qw, 0);
  size_t cx = 0, cy = 0, best_coset = gf2::npos;
  double a = 0.0, best_a = 0.0;
  // A start needs a magnitude above the rounding of its coset's sum: below
  // it the string may be a zero of the state. The largest magnitude seen is
  // kept as the last resort.
  auto found = [&] {
    if (a > best_a) {
      best_a = a;
      best = x;
      best_coset = cx;
    }
    return a > noise_[cx];
  };
  bool started = false;
  // 1. Draws of the independent proposal, so the chains start apart.
  for (int i = 0; i < kStartDraws && !started && coset_count() > 0; ++i) {
    kivo_common::interruption_point();
    cx = propose(rng, x.data());
    a = magnitude_in(x.data(), cx);
    started = found();
  }
  // 2. The strings of the terms.
  const uint64_t* shift = amp_.chform().shift_bits();
  for (size_t t = 0; t < amp_.size() && !started; ++t) {
    kivo_common::interruption_point();
    for (size_t w = 0; w < qw; ++w) x[w] = shift[w] ^ amp_.term_x(t)[w];
    a = magnitude(x.data(), cx);
    started = a > 0.0 && found();
  }
  // 3. A random walk over the moves from the first term's string.
  if (!started && n_moves > 0) {
    for (size_t w = 0; w < qw; ++w) x[w] = shift[w] ^ (amp_.size() > 0 ? amp_.term_x(0)[w] : 0);
    const uint64_t tries = std::max<uint64_t>(1024, 64 * static_cast<uint64_t>(n_moves));
    for (uint64_t i = 0; i < tries && !started; ++i) {
      kivo_common::interruption_point();
      gf2::xor_into(x.data(), move(uniform_below(rng, n_moves)), qw);
      a = magnitude(x.data(), cx);
      started = a > 0.0 && found();
    }
  }
  if (!started) {
    if (best_a == 0.0) {
      chain.started = false;
      return chain;
    }
    x = best;
    a = best_a;
    cx = best_coset;
  }
  const uint64_t step = std::max<uint64_t>(thin, 1);
  // The last sample is the string after step burn_in + (count − 1)·step:
  // the thin − 1 steps a full last stride would add after it only draw.
  const unsigned __int128 steps =
      static_cast<unsigned __int128>(burn_in) + static_cast<unsigned __int128>(count - 1) * step + 1;
  chain.samples.reserve(count * qw);
  for (unsigned __int128 t = 0; t < steps; ++t) {
    kivo_common::interruption_point();
    // With n = 0 there is one string and nothing to propose.
    if (n_moves > 0) {
      bool accept = false;
      double a2 = 0.0;
      if (rng.next_bit() == 0) {
        const uint64_t* mv = move(uniform_below(rng, n_moves));
        for (size_t w = 0; w < qw; ++w) y[w] = x[w] ^ mv[w];
        a2 = magnitude(y.data(), cy);
        accept = a2 >= a;
        if (!accept) {
          const double ratio = a2 / a;
          accept = ratio * ratio > rng.next_f64();
        }
      } else {
        cy = propose(rng, y.data());
        a2 = magnitude_in(y.data(), cy);
        // π(y)·q(x) / (π(x)·q(y)) with q(z) = w_{coset(z)} · 2^(−k).
        const double r = a2 / a, ratio = r * r * (weight_[cx] / weight_[cy]);
        accept = a2 > 0 && (ratio >= 1 || ratio > rng.next_f64());
      }
      if (accept) {
        x.swap(y);
        a = a2;
        cx = cy;
      }
    }
    if (t >= burn_in && (t - burn_in) % step == 0) {
      chain.samples.insert(chain.samples.end(), x.begin(), x.end());
      ++chain.count;
    }
  }
  return chain;
}

std::vector<MhChain> MhSampler::run_chains(uint64_t shots, uint64_t burn_in, uint64_t thin, uint64_t chains,
                                           std::optional<uint64_t> seed) const {
  const uint64_t base = seed ? *seed : kivo_common::RunRng::thread_seed();
  const uint64_t c = std::max<uint64_t>(chains, 1);
  const uint64_t per = shots / c, rem = shots % c;
  const uint64_t busy = std::min(c, shots);
  check_fits_memory("clifford_t_sample 샘플", shots, words() * sizeof(uint64_t));
  check_fits_memory("clifford_t_sample chain", busy, sizeof(MhChain));
  std::vector<MhChain> out(static_cast<size_t>(busy));
  kivo_common::parallel_for(0, out.size(), 1, [&](size_t lo, size_t hi) {
    for (size_t i = lo; i < hi; ++i) out[i] = run_chain(i, per + (i < rem ? 1 : 0), burn_in, thin, base);
  });
  return out;
}

std::optional<double> r_hat(const std::vector<MhChain>& chains, size_t n, size_t words) {
  const size_t m = chains.size();
  if (m < 2) return std::nullopt;
  size_t nmin = SIZE_MAX;
  for (const MhChain& ch : chains) nmin = std::min(nmin, ch.count);
  if (nmin < 2) return std::nullopt;
  if (n == 0) return 1.0;
  const double md = static_cast<double>(m), nm = static_cast<double>(nmin);
  double r = 1.0;
  std::vector<double> mean(m), var(m);
  for (size_t q = 0; q < n; ++q) {
    for (size_t j = 0; j < m; ++j) {
      const MhChain& ch = chains[j];
      auto bit = [&](size_t s) { return gf2::get(ch.samples.data() + s * words, q) ? 1.0 : 0.0; };
      double sum = 0.0;
      for (size_t s = 0; s < ch.count; ++s) sum += bit(s);
      mean[j] = sum / static_cast<double>(ch.count);
      double sq = 0.0;
      for (size_t s = 0; s < ch.count; ++s) {
        const double dlt = bit(s) - mean[j];
        sq += dlt * dlt;
      }
      var[j] = sq / static_cast<double>(ch.count - 1);
    }
    double w = 0.0, grand = 0.0;
    for (size_t j = 0; j < m; ++j) w += var[j];
    w /= md;
    for (size_t j = 0; j < m; ++j) grand += mean[j];
    grand /= md;
    double between = 0.0;
    for (size_t j = 0; j < m; ++j) between += (mean[j] - grand) * (mean[j] - grand);
    if (w < 1e-12) {
      // Every chain is constant on this qubit: fine when they agree, never
      // mixed when they do not.
      if (between > 0) return std::numeric_limits<double>::infinity();
      continue;
    }
    const double b = nm / (md - 1.0) * between;
    const double rq = std::sqrt(((nm - 1.0) / nm * w + b / nm) / w);
    if (rq > r) r = rq;
  }
  return r;
}

SampleDiagnostic clifford_t_sample_diagnostic(size_t n, std::span<const CliffordTOp> ops, uint64_t shots,
                                              uint64_t burn_in, uint64_t thin, uint64_t chains,
                                              std::optional<uint64_t> seed) {
  SampleDiagnostic d;
  if (shots == 0) return d;
  const MhSampler sampler = MhSampler::build(n, ops);
  std::vector<MhChain> run = sampler.run_chains(shots, burn_in, thin, chains, seed);
  d.words = sampler.words();
  // With more chains than shots some chains hold no sample: no R-hat.
  if (std::max<uint64_t>(chains, 1) <= shots) d.r_hat = r_hat(run, n, d.words);
  size_t total = 0;
  for (const MhChain& ch : run) total += ch.count;
  d.samples.reserve(total * d.words);
  for (MhChain& ch : run) {
    d.chains_run += 1;
    d.chains_failed += !ch.started;
    d.samples.insert(d.samples.end(), ch.samples.begin(), ch.samples.end());
    d.count += ch.count;
    std::vector<uint64_t>().swap(ch.samples);
  }
  return d;
}

}  // namespace kivo_stabilizer::clifford_t
