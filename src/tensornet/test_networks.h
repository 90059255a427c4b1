// Networks for the optimiser tests: closed amplitude networks of random
// circuits (one- and two-qubit operations on random qubits), as index lists
// with their dimension map, and a validity check for paths.
#pragma once

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "tensornet/network.h"
#include "tensornet/path.h"
#include "tensornet/planner.h"

namespace kivo_tensornet::testing {

struct Lists {
  std::vector<IndexList> inputs;
  DimMap dims;
};

inline std::vector<GateOp> random_ops(uint64_t n, size_t count, uint64_t seed, double two_qubit = 0.5) {
  std::mt19937_64 rng(seed);
  std::vector<GateOp> ops;
  for (size_t i = 0; i < count; ++i) {
    const bool two = n >= 2 && std::uniform_real_distribution<double>(0, 1)(rng) < two_qubit;
    const uint64_t a = rng() % n;
    uint64_t b = rng() % n;
    while (two && b == a) b = rng() % n;
    std::vector<uint64_t> qs = two ? std::vector<uint64_t>{a, b} : std::vector<uint64_t>{a};
    const size_t d = size_t{1} << qs.size();
    std::vector<C64> m(d * d);
    for (size_t r = 0; r < d; ++r) m[r * d + r] = 1;
    ops.push_back(GateOp::make(std::move(m), std::move(qs)));
  }
  return ops;
}

inline Lists closed_lists(uint64_t n, size_t count, uint64_t seed, double two_qubit = 0.5) {
  const auto ops = random_ops(n, count, seed, two_qubit);
  const auto net = build_amplitude_network(n, ops, std::vector<uint8_t>(n, 0));
  return {index_lists(net), dims_of(net)};
}

// A complete path over n inputs: n - 1 steps, each id consumed once.
inline void expect_complete(const SsaPath& path, size_t n) {
  if (n <= 1) {
    EXPECT_TRUE(path.empty());
    return;
  }
  ASSERT_EQ(path.size(), n - 1);
  std::vector<char> used(2 * n - 1, 0);
  for (size_t s = 0; s < path.size(); ++s) {
    for (uint64_t id : {path[s].first, path[s].second}) {
      ASSERT_LT(id, n + s);
      ASSERT_FALSE(used[id]) << "id " << id << " consumed twice";
      used[id] = 1;
    }
  }
}

}  // namespace kivo_tensornet::testing
