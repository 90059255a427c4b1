// The shot loop shared by the samplers: shots run as parallel work items in
// fixed chunks, each chunk counting its outcomes in its own table; the
// tables are merged in chunk order, a bounded wave of chunks at a time, so
// memory does not grow with the number of shots and the counts (and their
// order of first appearance) do not depend on the number of threads.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "common/interrupt.h"
#include "common/pool.h"
#include "stabilizer/stab_counts.h"

namespace kivo_stabilizer {

// Shots per chunk for shots costing about `work` elementary steps each:
// chunks of roughly 2^16 steps, between 1 and 4096 shots.
inline uint64_t shots_per_chunk(uint64_t work) {
  const uint64_t w = std::max<uint64_t>(work, 1);
  return std::clamp<uint64_t>((uint64_t{1} << 16) / w, 1, 4096);
}

// Runs shots 0..shots−1. make_worker() is called once per chunk and returns
// a callable worker(begin, end, table) that adds the outcomes of shots
// begin..end−1 to `table`. Every chunk is an interruption point.
template <class MakeWorker>
OutcomeCounts run_shot_ranges(size_t n_qubits, size_t key_words, uint64_t shots, uint64_t chunk,
                              MakeWorker&& make_worker) {
  constexpr uint64_t kWaveChunks = 256;
  OutcomeTable total(key_words);
  chunk = std::max<uint64_t>(chunk, 1);
  const uint64_t n_chunks = shots / chunk + (shots % chunk != 0 ? 1 : 0);
  for (uint64_t first = 0; first < n_chunks;) {
    const size_t wave = static_cast<size_t>(std::min(kWaveChunks, n_chunks - first));
    std::vector<OutcomeTable> tables(wave, OutcomeTable(key_words));
    kivo_common::parallel_for(0, wave, 1, [&](size_t lo, size_t hi) {
      for (size_t c = lo; c < hi; ++c) {
        kivo_common::interruption_point();
        auto worker = make_worker();
        // (first + c) · chunk stays below `shots`, so nothing wraps.
        const uint64_t begin = (first + c) * chunk;
        worker(begin, begin + std::min(chunk, shots - begin), tables[c]);
      }
    });
    for (const OutcomeTable& t : tables) total.merge(t);
    first += wave;
    kivo_common::interruption_point();
  }
  return std::move(total).take(n_qubits);
}

// The same with a per-shot worker(shot, key) that writes the outcome of
// one shot into key[0..key_words).
template <class MakeWorker>
OutcomeCounts run_shots(size_t n_qubits, size_t key_words, uint64_t shots, uint64_t chunk,
                        MakeWorker&& make_worker) {
  return run_shot_ranges(n_qubits, key_words, shots, chunk, [&] {
    return [worker = make_worker(), key = std::vector<uint64_t>(key_words)](
               uint64_t begin, uint64_t end, OutcomeTable& table) mutable {
      for (uint64_t shot = begin; shot < end; ++shot) {
        worker(shot, key.data());
        table.add(key.data());
      }
    };
  });
}

}  // namespace kivo_stabilizer
