/*
 * Fast samplers. The noiseless circuit runs once on column-packed generators, which become an
 * OutcomeMap; each shot then only draws its random measurements and evaluates the map. With
 * depolarizing noise, a NoiseProgram runs Pauli frames for up to 64 shots side by side, and their
 * X bits, transposed to per-shot words, flip the map's outcomes. Shots are seeded from the base
 * seed and the shot index in both paths.
 */
#include "stabilizer/stab_sampler.h"

#include <algorithm>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/interrupt.h"
#include "common/rng.h"
#include "stabilizer/bit_matrix.h"
#include "stabilizer/gf2_words.h"
#include "stabilizer/stab_generators.h"
#include "stabilizer/stab_noise.h"
#include "stabilizer/stab_outcome_map.h"
#include "stabilizer/stab_shots.h"

namespace kivo_stabilizer {

using kivo_common::RunRng;

namespace {

void check_ops(size_t n, std::span<const CliffordOp> ops) {
  for (const CliffordOp& op : ops) {
    // Ops are checked before any work, even for zero shots; a qubit at or beyond n or a two-qubit
    // op on one qubit is fatal.
    if (max_qubit(op) >= n || (op.two_qubit() && op.q0 == op.q1)) {
      kivo_common::fatal("sample_counts: " + clifford_op_text(op) + " 가 n=" + std::to_string(n) +
                         " 에 맞지 않음");
    }
  }
}

OutcomeMap noiseless_map(size_t n, std::span<const CliffordOp> ops) {
  StabilizerGenerators gens(n);
  kivo_common::PointEvery point(64);
  for (const CliffordOp& op : ops) {
    point();
    gens.apply(op);
  }
  return OutcomeMap::from_generators(gens.rows());
}

}  // namespace

OutcomeCounts sample_counts(size_t n, std::span<const CliffordOp> ops, uint64_t shots,
                            std::optional<uint64_t> seed) {
  check_ops(n, ops);
  if (shots == 0) return OutcomeTable(gf2::words_for(n)).take(n);
  const uint64_t base = seed ? *seed : RunRng::thread_seed();
  const OutcomeMap map = noiseless_map(n, ops);
  const size_t k = map.random_qubits().size();
  // The chunk size comes from a per-shot cost of 64 plus k draws plus the key words.
  const uint64_t chunk = shots_per_chunk(64 + k + map.key_words());
  return run_shots(n, map.key_words(), shots, chunk, [&] {
    // Each worker gets its own draws buffer from the outer factory; the lambda is mutable because
    // it writes that buffer.
    return [&map, base, k, draws = std::vector<uint32_t>(k)](uint64_t shot, uint64_t* key) mutable {
      RunRng rng = RunRng::for_item(base, shot);
      // Exactly k draws per shot, draw j feeding random qubit j in ascending order.
      rng.fill_u32(draws.data(), k);
      map.outcomes(draws.data(), key);
    };
  });
}

OutcomeCounts sample_counts_depolarizing(size_t n, std::span<const CliffordOp> ops, uint64_t shots,
                                         std::optional<uint64_t> seed, double p) {
  // Delegates before checking; sample_counts performs the same check.
  if (p <= 0) return sample_counts(n, ops, shots, seed);
  check_ops(n, ops);
  if (shots == 0) return OutcomeTable(gf2::words_for(n)).take(n);
  const uint64_t base = seed ? *seed : RunRng::thread_seed();
  const OutcomeMap map = noiseless_map(n, ops);
  const NoiseProgram program(n, ops, p);
  const size_t k = map.random_qubits().size();
  const size_t words = map.key_words();
  // Whole batches of 64 shots per chunk where a shot is cheap; where it is
  // not, chunks of at most one batch, small enough to keep the pool busy.
  uint64_t chunk = shots_per_chunk(64 + k + words + 2 * program.draws() + program.steps() / 64);
  // A cost allowing 200 shots rounds down to 192, three whole batches. A cost allowing only 10
  // shots gives clamp(shots / 32, 1, 64) instead, e.g. 31 for 1000 shots.
  chunk = chunk >= 64 ? chunk / 64 * 64 : std::clamp<uint64_t>(shots / 32, 1, 64);
  return run_shot_ranges(n, words, shots, chunk, [&] {
    return [&map, &program, base, n, k, words](uint64_t begin, uint64_t end, OutcomeTable& table) {
      std::vector<RunRng> rngs;
      std::vector<uint64_t> fx(n), fz(n), frames(64 * words), block(64), key(words);
      std::vector<uint32_t> draws(k);
      // Batches of 64 within the range; the last one may be short: [0, 100) gives 64 lanes, then
      // 36.
      for (uint64_t first = begin; first < end; first += 64) {
        kivo_common::interruption_point();
        const size_t lanes = static_cast<size_t>(std::min<uint64_t>(64, end - first));
        rngs.clear();
        // program.run first consumes draws() values from each generator; the measurement draws
        // below then come from the same stream.
        for (size_t s = 0; s < lanes; ++s) rngs.push_back(RunRng::for_item(base, first + s));
        program.run(rngs, fx.data(), fz.data());
        // frames[s·words + w]: shot s's X bits of qubits 64w .. 64w + 63.
        for (size_t w = 0; w < words; ++w) {
          // fx[q] holds shot s in bit s; transpose64 turns 64 qubit words into 64 shot words, with
          // qubits beyond n padded with zeros.
          for (size_t i = 0; i < 64; ++i) block[i] = 64 * w + i < n ? fx[64 * w + i] : 0;
          transpose64(block.data());
          for (size_t s = 0; s < lanes; ++s) frames[s * words + w] = block[s];
        }
        for (size_t s = 0; s < lanes; ++s) {
          // Each shot's measurement draws follow its noise draws, the order the direct sampler
          // uses.
          rngs[s].fill_u32(draws.data(), k);
          map.outcomes_with_frame(draws.data(), frames.data() + s * words, key.data());
          table.add(key.data());
        }
      }
    };
  });
}

}  // namespace kivo_stabilizer
