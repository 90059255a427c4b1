// Metropolis–Hastings sampling of |<x|U|0…0>|² for Clifford+T circuits.
//
// Several independent chains walk over basis strings by XORing proposal
// moves (the columns of the CH-form's matrix, the differences of the term
// strings, the unit strings) and accept by the ratio of exact squared
// amplitude magnitudes. Chain i draws from its own generator seeded from the
// caller's seed and i, so samples and R-hat do not depend on the number of
// threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/rng.h"
#include "stabilizer/clifford_t_amp.h"

namespace kivo_stabilizer::clifford_t {

// One chain's result: `samples` packed strings of `words` words each.
struct MhChain {
  std::vector<uint64_t> samples;
  size_t count = 0;
  bool started = true;  // false when no start string was found
};

class MhSampler {
 public:
  static MhSampler build(size_t n, std::span<const CliffordTOp> ops);

  size_t n() const { return amp_.n(); }
  size_t words() const { return amp_.words(); }
  size_t move_count() const { return moves_.size() / amp_.words(); }
  const uint64_t* move(size_t i) const { return moves_.data() + i * amp_.words(); }
  const NearCliffordAmp& amp() const { return amp_; }

  // max(chains, 1) chains on the pool, chain i producing ⌊shots / c⌋ samples
  // plus one for i < shots mod c; without a seed the base seed is one draw
  // from this thread's entropy-seeded generator.
  std::vector<MhChain> run_chains(uint64_t shots, uint64_t burn_in, uint64_t thin, uint64_t chains,
                                  std::optional<uint64_t> seed) const;

 private:
  double magnitude(const uint64_t* z) const;
  MhChain run_chain(uint64_t index, uint64_t count, uint64_t burn_in, uint64_t thin, uint64_t seed) const;

  NearCliffordAmp amp_;
  std::vector<uint64_t> moves_;  // distinct nonzero strings, in insertion order
};

// A uniform index below m (m > 0) by the widening multiply with rejection.
uint64_t uniform_below(kivo_common::RunRng& rng, uint64_t m);

// The Gelman–Rubin potential scale reduction, the maximum over qubits;
// nothing for fewer than two chains or a chain with fewer than two samples.
std::optional<double> r_hat(const std::vector<MhChain>& chains, size_t n, size_t words);

struct SampleDiagnostic {
  size_t words = 1;
  std::vector<uint64_t> samples;  // all chains' samples in chain order
  size_t count = 0;
  std::optional<double> r_hat;
  size_t chains_run = 0;     // chains that were asked for samples
  size_t chains_failed = 0;  // of those, chains that found no start string
};

SampleDiagnostic clifford_t_sample_diagnostic(size_t n, std::span<const CliffordTOp> ops, uint64_t shots,
                                              uint64_t burn_in, uint64_t thin, uint64_t chains,
                                              std::optional<uint64_t> seed);

}  // namespace kivo_stabilizer::clifford_t
