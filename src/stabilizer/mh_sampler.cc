#include "stabilizer/mh_sampler.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>
#include <string_view>
#include <unordered_set>

#include "common/interrupt.h"
#include "common/pool.h"
#include "stabilizer/gf2_words.h"

namespace kivo_stabilizer::clifford_t {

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
  return s;
}

double MhSampler::magnitude(const uint64_t* z) const {
  const Complex a = amp_.sum_sequential(z);
  return std::hypot(a.real(), a.imag());
}

MhChain MhSampler::run_chain(uint64_t index, uint64_t count, uint64_t burn_in, uint64_t thin, uint64_t seed) const {
  MhChain chain;
  if (count == 0) return chain;
  kivo_common::RunRng rng = kivo_common::RunRng::for_item(seed, index);
  const size_t qw = words(), n_moves = move_count(), nq = n();
  const uint64_t* shift = amp_.chform().shift_bits();
  std::vector<uint64_t> x(qw, 0);
  bool found = false;
  // 1. The strings of the terms.
  for (size_t t = 0; t < amp_.size() && !found; ++t) {
    for (size_t w = 0; w < qw; ++w) x[w] = shift[w] ^ amp_.term_x(t)[w];
    found = magnitude(x.data()) > 0;
  }
  // 2. A random walk over the moves from the first term's string.
  if (!found && n_moves > 0) {
    for (size_t w = 0; w < qw; ++w) x[w] = shift[w] ^ (amp_.size() > 0 ? amp_.term_x(0)[w] : 0);
    const uint64_t tries = std::max<uint64_t>(1024, 64 * static_cast<uint64_t>(n_moves));
    for (uint64_t i = 0; i < tries && !found; ++i) {
      gf2::xor_into(x.data(), move(uniform_below(rng, n_moves)), qw);
      found = magnitude(x.data()) > 0;
    }
  }
  // 3. Random strings.
  for (int i = 0; i < 4096 && !found; ++i) {
    std::fill(x.begin(), x.end(), 0);
    for (size_t q = 0; q < nq; ++q)
      if (rng.next_bit()) gf2::set(x.data(), q);
    found = magnitude(x.data()) > 0;
  }
  if (!found) {
    chain.started = false;
    return chain;
  }
  double a = magnitude(x.data());
  const uint64_t step = std::max<uint64_t>(thin, 1);
  const unsigned __int128 steps = static_cast<unsigned __int128>(burn_in) + static_cast<unsigned __int128>(count) * step;
  chain.samples.reserve(count * qw);
  std::vector<uint64_t> y(qw);
  for (unsigned __int128 t = 0; t < steps; ++t) {
    kivo_common::interruption_point();
    if (n_moves > 0) {
      const uint64_t* mv = move(uniform_below(rng, n_moves));
      for (size_t w = 0; w < qw; ++w) y[w] = x[w] ^ mv[w];
      const double a2 = magnitude(y.data());
      bool accept = a2 >= a;
      if (!accept) {
        const double ratio = a2 / a;
        accept = ratio * ratio > rng.next_f64();
      }
      if (accept) {
        x.swap(y);
        a = a2;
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
  check_fits_memory("clifford_t_sample 샘플", shots, words() * sizeof(uint64_t));
  std::vector<MhChain> out(c);
  kivo_common::parallel_for(0, c, 1, [&](size_t lo, size_t hi) {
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
    if (w < 1e-12) continue;
    for (size_t j = 0; j < m; ++j) grand += mean[j];
    grand /= md;
    double between = 0.0;
    for (size_t j = 0; j < m; ++j) between += (mean[j] - grand) * (mean[j] - grand);
    const double b = nm / (md - 1.0) * between;
    const double rq = std::sqrt(((nm - 1.0) / nm * w + b / nm) / w);
    if (rq > r) r = rq;
  }
  return r;
}

SampleDiagnostic clifford_t_sample_diagnostic(size_t n, std::span<const CliffordTOp> ops, uint64_t shots,
                                              uint64_t burn_in, uint64_t thin, uint64_t chains,
                                              std::optional<uint64_t> seed) {
  const MhSampler sampler = MhSampler::build(n, ops);
  const std::vector<MhChain> run = sampler.run_chains(shots, burn_in, thin, chains, seed);
  SampleDiagnostic d;
  d.words = sampler.words();
  const uint64_t c = std::max<uint64_t>(chains, 1);
  for (size_t i = 0; i < run.size(); ++i) {
    const bool asked = shots / c + (i < shots % c ? 1 : 0) > 0;
    d.chains_run += asked;
    d.chains_failed += asked && !run[i].started;
    d.samples.insert(d.samples.end(), run[i].samples.begin(), run[i].samples.end());
    d.count += run[i].count;
  }
  d.r_hat = r_hat(run, n, d.words);
  return d;
}

}  // namespace kivo_stabilizer::clifford_t
