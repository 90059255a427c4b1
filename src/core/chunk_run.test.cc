/*
 * Checks that apply_chunked gives the same bits as applying each operation to the whole state
 * through the public kernels, for float and double. random_ops builds random runs and apply_whole
 * is the one-operation-at-a-time reference they are compared against. Chunk sets of several shapes
 * are covered, with and without special values in the entries. A run on the pool must also match a
 * run on one thread, and malformed runs must throw FatalError while leaving the amplitudes
 * untouched.
 */
#include "core/chunk_run.h"

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "common/error.h"
#include "core/operations.h"
#include "core/test_reference.h"

namespace kivo_core {
namespace {

template <class F>
class ChunkRunTest : public ::testing::Test {};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(ChunkRunTest, Precisions);

// The operation applied to the whole state by the public kernels.
template <class F>
void apply_whole(StateVector<F>& s, const ChunkOp<F>& op) {
  const auto& e = op.entries;
  const auto& t = op.targets;
  // Diagonal operations of any width go to apply_diagonal_gate, and dense ones go to the kernel
  // for their target count, matching the kernels whose arithmetic chunk_run.h promises to
  // reproduce.
  if (op.kind == ChunkOp<F>::Kind::Diagonal) {
    apply_diagonal_gate<F>(s, e, t);
  } else if (t.size() == 1) {
    apply_single_qubit_gate<F>(s, {e[0], e[1], e[2], e[3]}, t[0]);
  } else if (t.size() == 2) {
    // A two-target dense op has exactly 16 row-major entries, so the copy fills the Matrix4
    // completely.
    Matrix4<F> m;
    std::copy(e.begin(), e.end(), m.begin());
    apply_two_qubit_gate<F>(s, m, t[0], t[1]);
  } else {
    apply_multi_qubit_gate<F>(s, e, t);
  }
}

// `count` random operations: dense ones of 1..5 targets among the chunk
// qubits, diagonal ones of 1..6 targets anywhere.
template <class F>
std::vector<ChunkOp<F>> random_ops(std::mt19937_64& rng, uint64_t n, const std::vector<uint64_t>& chunk, int count,
                                   bool specials) {
  std::vector<ChunkOp<F>> ops;
  std::vector<uint64_t> all(n);
  for (uint64_t q = 0; q < n; ++q) all[q] = q;
  for (int i = 0; i < count; ++i) {
    ChunkOp<F> op;
    // About one operation in three is diagonal, and its targets may be any qubit, so qubits
    // outside the chunk get exercised.
    if (rng() % 3 == 0) {
      op.kind = ChunkOp<F>::Kind::Diagonal;
      std::shuffle(all.begin(), all.end(), rng);
      // Taking 1 + rng() % 6 entries of the shuffled list gives 1 to 6 distinct targets, which
      // needs n of at least 6.
      op.targets.assign(all.begin(), all.begin() + 1 + static_cast<long>(rng() % 6));
      op.entries = testref::random_vector<F>(rng, uint64_t{1} << op.targets.size());
    } else {
      std::vector<uint64_t> c = chunk;
      std::shuffle(c.begin(), c.end(), rng);
      // Dense targets come only from the chunk, between 1 and min(5, chunk size); for example, a
      // chunk of 6 qubits gives 1 to 5 targets.
      op.targets.assign(c.begin(), c.begin() + 1 + static_cast<long>(rng() % std::min<uint64_t>(5, c.size())));
      op.entries = testref::random_vector<F>(rng, uint64_t{1} << (2 * op.targets.size()));
    }
    if (specials) testref::sprinkle_specials(op.entries, rng, 16);
    ops.push_back(std::move(op));
  }
  return ops;
}

// Chunk sets of every shape: the lowest qubits (chunks in place), low
// qubits with high ones (gathered pieces), and sets without qubit 0; on a
// serial-size state and a pool-size one. The chunked run gives the bits of
// the operations applied one by one.
TYPED_TEST(ChunkRunTest, MatchesOperationsAppliedOneByOne) {
  using F = TypeParam;
  std::mt19937_64 rng(31);
  struct Case {
    uint64_t n;
    std::vector<uint64_t> chunk;
  };
  // The cases cover the lowest qubits in place, low qubits plus high ones (e.g. 0..3 then 9, 7
  // gives pieces of 16), sets without qubit 0, and one chunk spanning all 13 qubits; unsorted
  // lists check the sorting.
  const Case cases[] = {
      {10, {0, 1, 2, 3, 4, 5}},       {10, {0, 1, 2, 3, 9, 7}},  {10, {1, 3, 4, 6, 8, 9}},
      {13, {0, 1, 2, 3, 4, 5, 6, 7}}, {13, {0, 1, 2, 12, 5, 8}}, {13, {12, 11, 10, 9, 8, 7, 6}},
      {13, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
  };
  for (const Case& c : cases) {
    for (bool specials : {false, true}) {
      SCOPED_TRACE("n=" + std::to_string(c.n) + " chunk qubits " + std::to_string(c.chunk.size()) +
                   (specials ? " with special values" : ""));
      const auto ops = random_ops<F>(rng, c.n, c.chunk, 24, specials);
      StateVector<F> whole = testref::random_state<F>(rng, c.n);
      StateVector<F> chunked = whole;
      for (const auto& op : ops) apply_whole(whole, op);
      apply_chunked<F>(chunked, ops, c.chunk);
      EXPECT_TRUE(testref::same_bits(testref::amps(chunked), testref::amps(whole)));
    }
  }
}

// Chunks go to the pool in any order and on any thread: one thread gives
// the same bits.
TYPED_TEST(ChunkRunTest, OneThreadGivesTheSameBits) {
  using F = TypeParam;
  std::mt19937_64 rng(33);
  const uint64_t n = 16;
  // Qubits 0..5 make pieces of 64 amplitudes, and qubits 14 and 9 make four pieces per chunk.
  const std::vector<uint64_t> chunk = {0, 1, 2, 3, 4, 5, 14, 9};
  const auto ops = random_ops<F>(rng, n, chunk, 12, false);
  StateVector<F> pool = testref::random_state<F>(rng, n);
  StateVector<F> serial = pool;
  apply_chunked<F>(pool, ops, chunk);
  {
    // The one-thread limit holds only until this scope ends.
    tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
    apply_chunked<F>(serial, ops, chunk);
  }
  EXPECT_TRUE(testref::same_bits(testref::amps(serial), testref::amps(pool)));
}

TYPED_TEST(ChunkRunTest, RefusesBadRunsBeforeChangingTheState) {
  using F = TypeParam;
  using Kind = typename ChunkOp<F>::Kind;
  std::mt19937_64 rng(32);
  const uint64_t n = 6;
  const ChunkOp<F> good{Kind::Dense, {0}, testref::random_vector<F>(rng, 4)};
  const ChunkOp<F> outside{Kind::Dense, {0, 4}, testref::random_vector<F>(rng, 16)};
  const ChunkOp<F> repeated{Kind::Diagonal, {1, 1}, testref::random_vector<F>(rng, 4)};
  const ChunkOp<F> short_diag{Kind::Diagonal, {5}, testref::random_vector<F>(rng, 3)};
  struct Case {
    std::vector<ChunkOp<F>> ops;
    std::vector<uint64_t> chunk;
  };
  // Each bad op follows a good one, so the checks must run before anything is applied; the
  // remaining cases use an out-of-range, a repeated or no chunk qubit.
  const Case cases[] = {
      {{good, outside}, {0, 1, 2}}, {{good, repeated}, {0, 1}}, {{good, short_diag}, {0, 1}},
      {{good}, {0, 6}},             {{good}, {0, 2, 2}},        {{good}, {}},
  };
  for (const Case& c : cases) {
    StateVector<F> s = testref::random_state<F>(rng, n);
    const auto before = testref::amps(s);
    EXPECT_THROW(apply_chunked<F>(s, c.ops, c.chunk), kivo_common::FatalError);
    // Comparing against the earlier snapshot shows that no chunk was partly written.
    EXPECT_TRUE(testref::same_bits(testref::amps(s), before));
  }
}

}  // namespace
}  // namespace kivo_core
