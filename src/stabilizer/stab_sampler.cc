#include "stabilizer/stab_sampler.h"

#include <string>
#include <vector>

#include "common/error.h"
#include "common/rng.h"
#include "stabilizer/stab_generators.h"
#include "stabilizer/stab_noise.h"
#include "stabilizer/stab_outcome_map.h"
#include "stabilizer/stab_shots.h"

namespace kivo_stabilizer {

using kivo_common::RunRng;

namespace {

size_t key_words_for(size_t n) { return n == 0 ? 1 : (n + 63) / 64; }

void check_ops(size_t n, std::span<const CliffordOp> ops) {
  for (const CliffordOp& op : ops) {
    if (max_qubit(op) >= n || (op.two_qubit() && op.q0 == op.q1)) {
      kivo_common::fatal("sample_counts: " + clifford_op_text(op) + " 가 n=" + std::to_string(n) +
                         " 에 맞지 않음");
    }
  }
}

OutcomeMap noiseless_map(size_t n, std::span<const CliffordOp> ops) {
  StabilizerGenerators gens(n);
  for (const CliffordOp& op : ops) gens.apply(op);
  return OutcomeMap::from_generators(gens.rows());
}

}  // namespace

OutcomeCounts sample_counts(size_t n, std::span<const CliffordOp> ops, uint64_t shots,
                            std::optional<uint64_t> seed) {
  check_ops(n, ops);
  if (shots == 0) return OutcomeTable(key_words_for(n)).take(n);
  const uint64_t base = seed ? *seed : RunRng::thread_seed();
  const OutcomeMap map = noiseless_map(n, ops);
  const size_t k = map.random_qubits().size();
  const uint64_t chunk = shots_per_chunk(64 + k + map.key_words());
  return run_shots(n, map.key_words(), shots, chunk, [&] {
    return [&map, base, k, draws = std::vector<uint32_t>(k)](uint64_t shot, uint64_t* key) mutable {
      RunRng rng = RunRng::for_item(base, shot);
      rng.fill_u32(draws.data(), k);
      map.outcomes(draws.data(), key);
    };
  });
}

OutcomeCounts sample_counts_depolarizing(size_t n, std::span<const CliffordOp> ops, uint64_t shots,
                                         std::optional<uint64_t> seed, double p) {
  if (p <= 0) return sample_counts(n, ops, shots, seed);
  check_ops(n, ops);
  if (shots == 0) return OutcomeTable(key_words_for(n)).take(n);
  const uint64_t base = seed ? *seed : RunRng::thread_seed();
  const OutcomeMap map = noiseless_map(n, ops);
  const NoiseProgram program(n, ops, p);
  const size_t k = map.random_qubits().size();
  const size_t words = map.key_words();
  const uint64_t chunk = shots_per_chunk(64 + k + words + n + 2 * program.draws() + program.steps());
  return run_shots(n, words, shots, chunk, [&] {
    struct Worker {
      const OutcomeMap& map;
      const NoiseProgram& program;
      uint64_t base;
      std::vector<uint32_t> draws;
      std::vector<uint8_t> fx_bytes, fz_bytes;
      std::vector<uint64_t> fx;
      void operator()(uint64_t shot, uint64_t* key) {
        DrawStream stream(RunRng::for_item(base, shot));
        program.run(stream, fx_bytes, fz_bytes, fx.data());
        stream.read(draws.data(), draws.size());
        map.outcomes_with_frame(draws.data(), fx.data(), key);
      }
    };
    return Worker{map, program, base, std::vector<uint32_t>(k), {}, {}, std::vector<uint64_t>(words)};
  });
}

}  // namespace kivo_stabilizer
