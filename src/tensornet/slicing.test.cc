/*
 * Tests slicing on small hand-built label networks and on random circuits. They cover
 * choose_slices's tie-breaking, its refusal to pick open labels, its workspace bound from width 16
 * and its 63-label cap. They check the validation messages and the order they come in, and
 * slice_tensor_if_needed's element addressing. Sliced sums must equal the unsliced contraction
 * and, bit for bit, a reference of whole-configuration contractions grouped into the documented
 * pieces. Interruption, plan_refusal and worker_range's overflow-free partition are tested too;
 * fatal_text turns a FatalError into its message so messages compare exactly.
 */
#include "tensornet/slicing.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "common/error.h"
#include "common/interrupt.h"
#include "tensornet/planner.h"

namespace kivo_tensornet {
namespace {

using kivo_common::FatalError;

// A network of the given label lists (every dimension 2), with random data.
CircuitNetwork label_network(const std::vector<IndexList>& lists, uint64_t seed = 1) {
  // A fixed seed makes the data, and so every expected value, repeat from run to run.
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> g;
  CircuitNetwork net;
  for (const IndexList& l : lists) {
    std::vector<uint64_t> dims(l.size(), 2);
    Buffer data(element_count(dims));
    for (auto& z : data) z = C64(g(rng), g(rng));
    net.tensors.push_back(Tensor::make(l, dims, std::move(data)));
  }
  return net;
}

// A closed circuit network of random (non-unitary) dense gates.
CircuitNetwork random_circuit(uint64_t n, size_t count, uint64_t seed) {
  // Every third gate acts on one qubit, the rest on two distinct qubits; each gate's matrix has
  // 4^q random entries scaled by 0.5, and the output bits are random too.
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> g;
  std::vector<GateOp> ops;
  for (size_t i = 0; i < count; ++i) {
    const uint64_t a = rng() % n;
    uint64_t b = rng() % n;
    while (b == a) b = rng() % n;
    std::vector<uint64_t> qs = i % 3 == 0 ? std::vector<uint64_t>{a} : std::vector<uint64_t>{a, b};
    std::vector<C64> m(size_t{1} << (2 * qs.size()));
    for (auto& z : m) z = C64(g(rng), g(rng)) * 0.5;
    ops.push_back(GateOp::make(std::move(m), std::move(qs)));
  }
  std::vector<uint8_t> bits(n);
  for (auto& b : bits) b = rng() & 1;
  return build_amplitude_network(n, ops, bits);
}

// Returns "(no error)" when nothing throws, so a failing comparison shows that case plainly.
std::string fatal_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const FatalError& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(ChooseSlices, GainsThenHitsThenSmallerLabel) {
  // Intermediates {4,5}, {4,6}, {1,2,3}, {5,6}: labels 4, 5, 6 gain 4 over
  // two intermediates, 1, 2, 3 gain 4 over one; more hits wins, then the
  // smaller label.
  const CircuitNetwork net = label_network(
      {{4, 5, 7}, {7}, {4, 6, 8}, {8}, {1, 2, 3, 9}, {9}, {1, 2, 3}, {5, 6}});
  // Steps make ids 8..14; steps 4 to 6 contract fully to scalars, so only the four listed
  // intermediates are wider than 1.5.
  const SsaPath path = {{0, 1}, {2, 3}, {4, 5}, {8, 9}, {10, 6}, {11, 7}, {12, 13}};
  EXPECT_EQ(choose_slices(net, path, 1, 1.5), (std::vector<Label>{4}));
  // After 4, the intermediates are {5}, {6}, {1,2,3}, {5,6}, and label 1 gains 4. Then {2,3} and
  // {5,6} each give a gain of 2 with one hit, so 2 wins as the smaller label. Then {5,6} gives 5,
  // and {6} has width 1, which fits.
  EXPECT_EQ(choose_slices(net, path, 10, 1.5), (std::vector<Label>{4, 1, 2, 5}));
  // Repeated calls agree even though scores are kept in an unordered map.
  EXPECT_EQ(choose_slices(net, path, 10, 1.5), choose_slices(net, path, 10, 1.5));
  EXPECT_TRUE(choose_slices(net, path, 0, 1.5).empty());
  EXPECT_TRUE(choose_slices(net, path, 10, 3.0).empty());  // widest is exactly 3
  // With no steps there is nothing to score, so a width limit that width 0 cannot meet still ends
  // with no labels.
  EXPECT_TRUE(choose_slices(net, {}, 10, -1.0).empty());
}

TEST(ChooseSlices, OpenLabelsAreNeverChosen) {
  const CircuitNetwork net = label_network({{1, 2}, {2, 3}});
  // The result {1,3} is too wide, but labels 1 and 3 each belong to a single tensor, and 2 is not
  // in the result.
  EXPECT_TRUE(choose_slices(net, {{0, 1}}, 5, 0.5).empty());
}

TEST(ChooseSlices, WorkspaceBoundFromSixteen) {
  // One step of 2^17 + 2^17 + 1 elements with a scalar result.
  IndexList all;
  for (Label x = 1; x <= 17; ++x) all.push_back(x);
  const CircuitNetwork net = label_network({all, all});
  // The workspace 2^17+2^17+1 falls to 131073, then 65537 (still over 65536 with its slack), then
  // 32769, which fits, so three labels are chosen. Ties on gain and hits go to the smallest
  // labels.
  EXPECT_EQ(choose_slices(net, {{0, 1}}, 40, 16.0), (std::vector<Label>{1, 2, 3}));
  // Below 16 the workspace bound is off, and the scalar result's width 0 fits.
  EXPECT_TRUE(choose_slices(net, {{0, 1}}, 40, 15.9).empty());
  EXPECT_TRUE(choose_slices(net, {{0, 1}}, 40, 10.0).empty());
}

TEST(ChooseSlices, BoundsTheWidthAndCapsAt63) {
  const CircuitNetwork net = random_circuit(10, 80, 3);
  const SsaPath path = find_path(net, optimizer::Greedy{});
  const auto lists = index_lists(net);
  const auto dims = dims_of(net);
  // Confirms the greedy path is wide enough that slicing has work to do.
  ASSERT_GT(estimate_cost(lists, dims, path).log2_width, 6.0);
  const auto sliced = choose_slices(net, path, 40, 4.0);
  ASSERT_FALSE(sliced.empty());
  std::vector<IndexList> reduced;
  for (IndexList l : lists) {
    // The inputs with the sliced labels removed must give a path no wider than the limit.
    std::erase_if(l, [&](Label x) { return std::find(sliced.begin(), sliced.end(), x) != sliced.end(); });
    reduced.push_back(l);
  }
  EXPECT_LE(estimate_cost(reduced, dims, path).log2_width, 4.0);
  // A width of -1 can never be met, so labels are added until the 63 cap stops it.
  EXPECT_EQ(choose_slices(net, path, 100, -1.0).size(), 63u);
  // Id 1 is used twice, which replay_shapes refuses.
  EXPECT_EQ(fatal_text([&] { choose_slices(net, {{0, 1}, {1, 2}}, 5, 1.0); }), "ssa consumed");
}

TEST(SliceRange, ChecksInOrder) {
  std::vector<Label> s64;
  for (Label x = 0; x < 64; ++x) s64.push_back(x);
  const std::vector<Label> s63(s64.begin(), s64.end() - 1);
  // 63 labels are allowed, giving 2^63 configurations.
  EXPECT_EQ(validate_slice_range(s63, 0, 0), uint64_t{1} << 63);
  EXPECT_EQ(validate_slice_range({7, 8}, 0, 4), 4u);
  // The count is checked first, even for an empty range.
  EXPECT_EQ(fatal_text([&] { validate_slice_range(s64, 0, 0); }),
            "sliced index 개수 64 > 상한 63 — 2^|S| configuration 이 u64 를 넘어 열거 불가");
  EXPECT_EQ(fatal_text([&] { assert_slice_count(s64); }),
            "sliced index 개수 64 > 상한 63 — 2^|S| configuration 이 u64 를 넘어 열거 불가");
  // Repeats are checked before the range.
  EXPECT_EQ(fatal_text([] { validate_slice_range({7, 8, 7}, 0, 0); }),
            "sliced index 7 중복 — 각 slice 축은 고유해야 함");
  EXPECT_EQ(fatal_text([] { validate_slice_range({7, 8}, 3, 2); }), "slice range start 3 > end 2");
  EXPECT_EQ(fatal_text([] { validate_slice_range({7, 8}, 0, 5); }),
            "slice range end 5 > 유효 configuration 수 2^2 = 4");
}

TEST(SliceTensor, PicksTheAddressedElements) {
  const CircuitNetwork net = label_network({{1, 2, 3}});
  const Tensor& t = net.tensors[0];
  // A label the tensor lacks, or an empty map, leaves nothing to slice.
  EXPECT_FALSE(slice_tensor_if_needed(t, {{9, 1}}).has_value());
  EXPECT_FALSE(slice_tensor_if_needed(t, {}).has_value());
  const auto mid = slice_tensor_if_needed(t, {{2, 1}, {9, 0}});
  ASSERT_TRUE(mid.has_value());
  EXPECT_EQ(mid->indices, (std::vector<Label>{1, 3}));
  for (uint64_t a = 0; a < 2; ++a)
    for (uint64_t c = 0; c < 2; ++c) EXPECT_EQ(mid->data[a * 2 + c], t.data[a * 4 + 2 + c]);
  const auto scalar = slice_tensor_if_needed(t, {{1, 1}, {2, 0}, {3, 1}});
  ASSERT_TRUE(scalar.has_value());
  EXPECT_TRUE(scalar->indices.empty());
  ASSERT_EQ(scalar->size(), 1u);
  // Fixed (1, 0, 1) addresses 4 + 0 + 1 = 5.
  EXPECT_EQ(scalar->data[0], t.data[5]);
}

TEST(SlicedSum, EqualsTheUnslicedContraction) {
  for (uint64_t seed : {1u, 2u, 3u}) {
    const CircuitNetwork net = random_circuit(7, 40, seed);
    const SsaPath path = find_path(net, optimizer::Greedy{});
    const C64 want = contract_ssa(net.tensors, path).data[0];
    const auto sliced = choose_slices(net, path, 5, 3.0);
    // At least four configurations, so the range splits below are real.
    ASSERT_GE(sliced.size(), 2u);
    const uint64_t n = uint64_t{1} << sliced.size();
    const double tol = 1e-10 * std::max(1.0, std::abs(want));
    EXPECT_LT(std::abs(contract_sliced_amplitude(net, path, sliced) - want), tol);
    EXPECT_LT(std::abs(contract_sliced_amplitude(net, path, sliced, false) - want), tol);
    // An empty list is one configuration: the plain contraction.
    EXPECT_LT(std::abs(contract_sliced_amplitude(net, path, {}) - want), tol);
    const C64 parts = contract_sliced_amplitude_range(net, path, sliced, 0, 1) +
                      contract_sliced_amplitude_range(net, path, sliced, 1, n);
    EXPECT_LT(std::abs(parts - want), tol);
    // An empty range gives exactly zero.
    EXPECT_EQ(contract_sliced_amplitude_range(net, path, sliced, 2, 2), C64(0, 0));
    // Serial and parallel sums cut the range the same way.
    EXPECT_EQ(contract_sliced_amplitude(net, path, sliced), contract_sliced_amplitude(net, path, sliced, false));
    // Against each configuration contracted whole (sliced copies of every
    // tensor, the plain path execution), added the same way: the shared
    // steps change nothing, bit for bit.
    std::vector<C64> values;
    for (uint64_t c = 0; c < n; ++c) {
      std::unordered_map<Label, uint64_t> fixed;
      for (size_t i = 0; i < sliced.size(); ++i) fixed[sliced[i]] = (c >> i) & 1;
      std::vector<Tensor> copies;
      for (const Tensor& t : net.tensors) copies.push_back(slice_tensor_if_needed(t, fixed).value_or(t));
      values.push_back(contract_ssa(copies, path).data[0]);
    }
    // With at most 32 configurations, each is its own piece (below 1024), and 0 plus a value is
    // exact. So pairwise_sum over the single values is the documented sum, bit for bit.
    EXPECT_EQ(contract_sliced_amplitude(net, path, sliced), detail::pairwise_sum(values));
    // A label the network lacks is summed over like a free index: twice the
    // value, which is why callers' lists are checked (plan_refusal).
    std::vector<Label> extra = sliced;
    extra.push_back(1'000'000);
    // Label 1000000 appears in no tensor, so both of its bit values give the same configuration
    // value and the sum doubles.
    EXPECT_LT(std::abs(contract_sliced_amplitude(net, path, extra) - 2.0 * want), 2 * tol);
    ASSERT_TRUE(plan_refusal(net, path, extra).has_value());
    EXPECT_EQ(*plan_refusal(net, path, extra),
              "sliced index 1000000 는 이 회로의 텐서 네트워크에 없는 index 입니다");
    EXPECT_FALSE(plan_refusal(net, path, sliced).has_value());
  }
}

// The values of configurations [start, end), each contracted whole.
std::vector<C64> configuration_values(const CircuitNetwork& net, const SsaPath& path,
                                      const std::vector<Label>& sliced, uint64_t start, uint64_t end) {
  std::vector<C64> values;
  for (uint64_t c = start; c < end; ++c) {
    std::unordered_map<Label, uint64_t> fixed;
    for (size_t i = 0; i < sliced.size(); ++i) fixed[sliced[i]] = (c >> i) & 1;
    std::vector<Tensor> copies;
    for (const Tensor& t : net.tensors) copies.push_back(slice_tensor_if_needed(t, fixed).value_or(t));
    values.push_back(contract_ssa(copies, path).data[0]);
  }
  return values;
}

TEST(SlicedSum, LongPiecesAddTheirValuesInOrderWhateverTheRounds) {
  // More configurations than pieces, so that each piece holds several and
  // the parallel sum advances them over several rounds.
  const CircuitNetwork net = random_circuit(6, 24, 4);
  const SsaPath path = find_path(net, optimizer::Greedy{});
  // Width 0 forces all 11 labels, giving 2048 configurations: two per piece.
  const auto sliced = choose_slices(net, path, 11, 0.0);
  ASSERT_EQ(sliced.size(), 11u);
  const uint64_t n = uint64_t{1} << sliced.size();
  // The second range has 2040 configurations: base 1 and extra 1016, so most pieces hold two and
  // the rest hold one.
  for (const auto& [start, end] : {std::pair<uint64_t, uint64_t>{0, n}, {3, n - 5}}) {
    const std::vector<C64> values = configuration_values(net, path, sliced, start, end);
    // Pieces as the sum documents them: 1024 contiguous runs, the first
    // count % 1024 one longer, each summed in increasing c, then pairwise.
    const uint64_t count = end - start, base = count / 1024, extra = count % 1024;
    std::vector<C64> pieces;
    size_t at = 0;
    for (uint64_t p = 0; p < 1024; ++p) {
      C64 s(0.0, 0.0);
      // Each piece starts from zero and adds its values in increasing c, as the sum does.
      for (uint64_t k = 0; k < base + (p < extra ? 1 : 0); ++k) s += values[at++];
      pieces.push_back(s);
    }
    ASSERT_EQ(at, values.size());
    const C64 want = detail::pairwise_sum(pieces);
    // Exact equality in both modes shows the rounds do not change the sum.
    EXPECT_EQ(contract_sliced_amplitude_range(net, path, sliced, start, end), want);
    EXPECT_EQ(contract_sliced_amplitude_range(net, path, sliced, start, end, false), want);
  }
}

TEST(SlicedSum, StopsWhenInterruptedAndWorksAfterwards) {
  const CircuitNetwork net = random_circuit(6, 24, 4);
  const SsaPath path = find_path(net, optimizer::Greedy{});
  const auto sliced = choose_slices(net, path, 11, 0.0);
  const C64 want = contract_sliced_amplitude(net, path, sliced);
  for (bool parallel : {true, false}) {
    uint64_t polls = 0;
    // The callback counts its calls and asks to stop at the second.
    auto stop = [](void* n) { return ++*static_cast<uint64_t*>(n) >= 2; };
    {
      kivo_common::InterruptScope scope(stop, &polls, std::chrono::nanoseconds(0));
      EXPECT_THROW(contract_sliced_amplitude(net, path, sliced, parallel), kivo_common::Interrupted);
    }
    // Exactly two polls: the sum stops at the first stop request.
    EXPECT_EQ(polls, 2u);
    // Once the scope has ended, the same call gives the same result again.
    EXPECT_EQ(contract_sliced_amplitude(net, path, sliced, parallel), want);
  }
  // The planner's searches stop as well.
  const std::vector<IndexList> lists = index_lists(net);
  const DimMap dims = dims_of(net);
  for (const PathOptimizer& opt :
       {PathOptimizer(optimizer::RandomGreedy{uint64_t{1} << 50, 1}),
        PathOptimizer(optimizer::SimulatedAnnealing{uint64_t{1} << 50, 2, 1}),
        PathOptimizer(optimizer::Partition{uint64_t{1} << 50, 1}),
        PathOptimizer(optimizer::Hyper{uint64_t{1} << 40, 1})}) {
    // The callback always asks to stop, and the budgets are huge, so only the interrupt can end
    // each search.
    kivo_common::InterruptScope scope([](void*) { return true; }, nullptr, std::chrono::nanoseconds(0));
    EXPECT_THROW(find_path_for(lists, dims, opt), kivo_common::Interrupted) << opt.index();
  }
}

TEST(PlanRefusal, RefusesPathsThatAreNotCompleteForTheNetwork) {
  const CircuitNetwork net = label_network({{1, 2}, {2, 3}, {3, 1}});
  // {0,1} makes id 3 and {2,3} makes id 4, so this path is complete and the labels are distinct.
  EXPECT_FALSE(plan_refusal(net, {{0, 1}, {2, 3}}, {1, 2}).has_value());
  // No tensors and an empty path are accepted, since the expected length is 0.
  EXPECT_FALSE(plan_refusal(CircuitNetwork{}, {}, {}).has_value());
  const std::vector<std::pair<SsaPath, std::string>> cases = {
      {{{0, 1}}, "path 길이 1 != 텐서 수 3 - 1 — 이 회로의 완전한 축약 경로가 아닙니다"},
      {{{0, 1}, {2, 3}, {4, 0}}, "path 길이 3 != 텐서 수 3 - 1 — 이 회로의 완전한 축약 경로가 아닙니다"},
      {{{0, 1}, {2, 4}}, "path 단계 1 의 텐서 id 4 는 아직 없습니다 (그 시점의 id 는 0 .. 3)"},
      {{{0, 0}, {1, 2}}, "path 단계 0 의 텐서 id 0 는 이미 축약되었습니다"},
      {{{0, 1}, {1, 2}}, "path 단계 1 의 텐서 id 1 는 이미 축약되었습니다"},
      {{{0, 1}, {2, ~uint64_t{0}}}, "path 단계 1 의 텐서 id 18446744073709551615 는 아직 없습니다 (그 시점의 id 는 0 .. 3)"},
  };
  for (const auto& [path, message] : cases) {
    const auto got = plan_refusal(net, path, {});
    ASSERT_TRUE(got.has_value()) << message;
    EXPECT_EQ(*got, message);
  }
  // Repeats are refused before the path would be examined.
  EXPECT_EQ(*plan_refusal(net, {{0, 1}, {2, 3}}, {2, 2}), "sliced index 2 중복 — 각 slice 축은 고유해야 함");
}

TEST(WorkerRange, ContiguousSharesWithoutOverflow) {
  using R = std::pair<uint64_t, uint64_t>;
  // For total 4 and 3 workers, per is 2.
  EXPECT_EQ(worker_range(4, 3, 0), R(0, 2));
  EXPECT_EQ(worker_range(4, 3, 1), R(2, 4));
  EXPECT_EQ(worker_range(4, 3, 2), R(4, 4));
  // Zero workers count as one.
  EXPECT_EQ(worker_range(1, 0, 0), R(0, 1));
  EXPECT_EQ(worker_range(1, 5, 0), R(0, 1));
  EXPECT_EQ(worker_range(1, 5, 4), R(1, 1));
  const uint64_t top = uint64_t{1} << 63, most = ~uint64_t{0};
  // per = ceil(total / w) must not wrap for the largest counts.
  EXPECT_EQ(worker_range(top, most, 0), R(0, 1));
  EXPECT_EQ(worker_range(top, most, top - 1), R(top - 1, top));
  // (2^64 - 2) * 1 exceeds 2^63, so start is clamped to total and the range is empty.
  EXPECT_EQ(worker_range(top, most, most - 1), R(top, top));
  // per is top/3 + 1, so worker 2 starts at 2*per and ends at top.
  EXPECT_EQ(worker_range(top, 3, 2), R(2 * (top / 3 + 1), top));
  EXPECT_EQ(worker_range(top, 1, 0), R(0, top));
  // Every configuration belongs to exactly one worker.
  for (uint64_t total : {1u, 2u, 8u, 64u})
    for (uint64_t w : {1u, 3u, 5u, 8u, 100u}) {
      uint64_t next = 0;
      for (uint64_t id = 0; id < w; ++id) {
        const auto [lo, hi] = worker_range(total, w, id);
        EXPECT_EQ(lo, next);
        EXPECT_LE(lo, hi);
        next = hi;
      }
      EXPECT_EQ(next, total);
    }
}

}  // namespace
}  // namespace kivo_tensornet
