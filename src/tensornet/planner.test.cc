/*
 * Checks the planner's dispatch: every selector returns a complete path that repeats exactly, one-
 * and two-tensor networks are handled, the post-pass switches at 400 tensors, and dims_of keeps
 * the last dimension seen per label. Paths are compared against direct calls to the optimisers and
 * subtree_reconfigure, so any change in the post-pass settings fails here.
 */
#include "tensornet/planner.h"

#include <gtest/gtest.h>

#include "common/error.h"
#include "tensornet/optimal.h"
#include "tensornet/reconfigure.h"
#include "tensornet/sparse_greedy.h"
#include "tensornet/test_networks.h"

namespace kivo_tensornet {
namespace {

using testing::closed_lists;
using testing::expect_complete;
using testing::Lists;
namespace o = optimizer;

// Optimal is left out of this list, so the loops below never run the exact search. It is tested
// only on the six-tensor network.
std::vector<PathOptimizer> all_selectors(uint64_t seed) {
  return {o::Greedy{}, o::SparseGreedy{}, o::SparseGreedyRefined{}, o::SparseFlopsGreedy{},
          o::RandomGreedy{4, seed}, o::SimulatedAnnealing{6, 2, seed}, o::Partition{3, seed},
          o::Hyper{1, seed}};
}

TEST(Planner, EverySelectorGivesACompleteSeededPath) {
  const Lists l = closed_lists(4, 22, 21);
  for (const PathOptimizer& opt : all_selectors(5)) {
    const SsaPath p = find_path_for(l.inputs, l.dims, opt);
    expect_complete(p, l.inputs.size());
    // Running the same selector twice must give an equal path; the variant index labels a failure.
    EXPECT_EQ(p, find_path_for(l.inputs, l.dims, opt)) << opt.index();
  }
  for (const PathOptimizer& opt : all_selectors(1)) {
    // Below four tensors no post-pass runs. One tensor needs no step, and two need the single step
    // (0, 1).
    EXPECT_TRUE(find_path_for({{3}}, DimMap{}, opt).empty());
    EXPECT_EQ(find_path_for({{3}, {3}}, DimMap{}, opt), (SsaPath{{0, 1}}));
  }
  EXPECT_EQ(find_path_for(l.inputs, l.dims, o::Hyper{0, 9}),
            find_path_for(l.inputs, l.dims, o::Hyper{1, 9}));
  const Lists small = closed_lists(2, 2, 4);  // 6 tensors
  EXPECT_EQ(find_path_for(small.inputs, small.dims, o::Optimal{}), optimal_path(small.inputs, small.dims));
}

TEST(Planner, PostPassThresholdAt400Tensors) {
  // 10 qubits: 20 input and projection vectors plus the operations.
  for (size_t ops : {380u, 381u}) {
    // 380 operations give 400 tensors, the largest size with the full post-pass (k 10, 8 rounds).
    // 381 give 401 tensors, where SparseGreedy returns its raw path and SparseGreedyRefined gets k
    // 8 and 4 rounds.
    const Lists l = closed_lists(10, ops, 77);
    const size_t n = l.inputs.size();
    ASSERT_EQ(n, 20 + ops);
    const SsaPath raw = sparse_greedy_path_impl(l.inputs, l.dims, false);
    const SsaPath got = find_path_for(l.inputs, l.dims, o::SparseGreedy{});
    if (n <= 400) {
      EXPECT_EQ(got, subtree_reconfigure(l.inputs, l.dims, raw, 10, 8));
    } else {
      EXPECT_EQ(got, raw);
      EXPECT_EQ(find_path_for(l.inputs, l.dims, o::SparseGreedyRefined{}),
                subtree_reconfigure(l.inputs, l.dims, raw, 8, 4));
    }
  }
}

TEST(Planner, DimsOfTakesTheLastDimension) {
  CircuitNetwork net;
  net.tensors.push_back(Tensor::make({4}, {2}, std::vector<C64>(2)));
  net.tensors.push_back(Tensor::make({4, 9}, {3, 5}, std::vector<C64>(15)));
  const DimMap d = dims_of(net);
  // Label 4 is set to 2, then to 3 by the second tensor. Label 7 was never set, so it reads as the
  // default 2 and is not counted in size.
  EXPECT_EQ(d.get(4), 3u);
  EXPECT_EQ(d.get(9), 5u);
  EXPECT_EQ(d.get(7), 2u);
  EXPECT_EQ(d.size(), 2u);
}

}  // namespace
}  // namespace kivo_tensornet
