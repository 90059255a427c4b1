/*
 * Plans and runs sliced tensor-network amplitudes. Planning turns the circuit into gate operations
 * under the memory budget, builds the closed network of the all-zero bitstring, and lets search
 * choose among the optimiser's candidate paths. The winner is the one with the fewest sliced
 * labels, then the lowest cost. The summary and profile forms report that plan's sizes, costs and
 * phase timings. Running rebuilds the network for the requested bitstring after checking its
 * length and the worker id, then sums the configurations of the whole range or of one worker's
 * block through sliced_sum, with a plan chosen here or handed in. Each running entry point has a
 * CPU form with CpuMatmul and a GPU form that passes the GpuMatmul from with_gpu_matmul to the
 * same template.
 */
#include "simulator/tn_plan.h"

#include <tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <unordered_map>
#include <utility>

#include "common/error.h"
#include "common/fmt.h"
#include "simulator/tn_gpu_matmul.h"

namespace kivo_simulator {

namespace tn = kivo_tensornet;
using C64 = std::complex<double>;
using kivo_common::fill;

namespace {

// Adding s·log10(2) to a log10 flop count multiplies the count by the 2^s configurations of s
// sliced labels.
constexpr double kLog10Of2 = 0.3010299956639812;
// Bytes of one std::complex<double> element.
constexpr double kBytesPerElement = 16;

using Clock = std::chrono::steady_clock;

// Wall time since t0 in seconds, on the monotonic steady clock.
double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Phase timings of the slice search; null when not wanted.
struct SearchTimes {
  // Seconds summed over every candidate of one search call. plan_amplitude_with_path adds its
  // final estimate to estimate_s as well.
  double path_s = 0, slicing_s = 0, estimate_s = 0;
};

// Copies every index list with the sliced labels dropped. Tensor order and the order of the
// remaining labels are kept, so the result still lines up with the path's tensor ids. A sliced
// label is fixed within a configuration, so it no longer adds to sizes or costs.
std::vector<tn::IndexList> without(const std::vector<tn::IndexList>& lists, const std::vector<Label>& sliced) {
  std::vector<tn::IndexList> out;
  out.reserve(lists.size());
  for (const tn::IndexList& l : lists) {
    tn::IndexList r;
    r.reserve(l.size());
    for (Label x : l)
      if (std::find(sliced.begin(), sliced.end(), x) == sliced.end()) r.push_back(x);
    out.push_back(std::move(r));
  }
  return out;
}

// For each candidate, choose_slices picks labels under max_slices and max_width, and the cost is
// log10 of the reduced path's flops times 2^s. Example: two candidates with 3 slices each and
// log10 flops 9.0 and 8.5 tie on count, and the second wins with 8.5 + 0.903. Fewer slices beat
// any cost. Strict comparisons keep the earlier candidate on a tie.
SlicedPlan search(const tn::CircuitNetwork& net, const std::vector<tn::IndexList>& lists,
                  const tn::DimMap& dims, const PathOptimizer& optimizer, uint64_t max_slices,
                  double max_width, SearchTimes& times) {
  Clock::time_point t0 = Clock::now();
  std::vector<SsaPath> candidates;
  if (const auto* h = std::get_if<tn::optimizer::Hyper>(&optimizer)) {
    candidates = tn::candidate_paths(lists, dims, h->count, h->seed);
  } else {
    candidates.push_back(tn::find_path_for(lists, dims, optimizer));
  }
  times.path_s += seconds_since(t0);
  // With no candidate there would be nothing to keep, so this ends as a fatal error rather than a
  // message.
  if (candidates.empty()) kivo_common::fatal("at least one candidate path");
  std::optional<SlicedPlan> kept;
  double kept_cost = 0;
  for (SsaPath& candidate : candidates) {
    t0 = Clock::now();
    // Slices are chosen on the full network; only the cost below uses the reduced lists.
    std::vector<Label> sliced = tn::choose_slices(net, candidate, max_slices, max_width);
    times.slicing_s += seconds_since(t0);
    const auto reduced = without(lists, sliced);
    t0 = Clock::now();
    const double cost = tn::estimate_cost(reduced, dims, candidate).log10_flops +
                        static_cast<double>(sliced.size()) * kLog10Of2;
    times.estimate_s += seconds_since(t0);
    // An empty kept means the first candidate is always taken.
    if (!kept || sliced.size() < kept->sliced.size() ||
        (sliced.size() == kept->sliced.size() && cost < kept_cost)) {
      // Moving the candidate out is harmless because the loop never reads it again.
      kept = SlicedPlan{std::move(candidate), std::move(sliced)};
      kept_cost = cost;
    }
  }
  // kept is set here because candidates is not empty and the first candidate is always kept.
  return std::move(*kept);
}

// Refusal for more sliced labels than kMaxSlices: 1 << s on a uint64_t cannot count 2^s
// configurations once s reaches 64.
std::string slice_count_message(size_t s) {
  return fill("tensornet slicing: slice 개수 {} > 상한 {} — 2^|S| configuration 이 u64 를 넘어 열거 불가",
              {std::to_string(s), std::to_string(tn::kMaxSlices)});
}

std::optional<std::string> bitstring_refusal(const Circuit& circuit, const Bitstring& bitstring) {
  // Only an exact length match passes; the message names both lengths.
  if (bitstring.size() == circuit.n_qubits) return std::nullopt;
  return fill("tensornet amplitude: bitstring 길이 {} != n_qubits {}",
              {std::to_string(bitstring.size()), std::to_string(circuit.n_qubits)});
}

std::optional<std::string> worker_refusal(uint64_t n_workers, uint64_t worker_id) {
  // n_workers 0 counts as one worker, so worker_id 0 passes with n_workers 0 while worker_id 1 is
  // refused. The message still shows the 0 as given.
  if (worker_id < std::max<uint64_t>(n_workers, 1)) return std::nullopt;
  return fill("worker_id {} >= n_workers {}", {std::to_string(worker_id), std::to_string(n_workers)});
}

// The closed network of the bitstring after the checks in their order: the
// bitstring's length, the worker id (when a worker asks), the conversion,
// the network's size.
TnResult<tn::CircuitNetwork> checked_network(const Circuit& circuit, const Bitstring& bitstring,
                                             std::optional<std::pair<uint64_t, uint64_t>> worker,
                                             uint64_t memory_bytes) {
  using R = TnResult<tn::CircuitNetwork>;
  // The cheap checks come before network_gateops, so a bad bitstring or id is reported even when
  // the network would not fit the budget.
  if (auto refusal = bitstring_refusal(circuit, bitstring)) return R::err(std::move(*refusal));
  if (worker) {
    if (auto refusal = worker_refusal(worker->first, worker->second)) return R::err(std::move(*refusal));
  }
  // network_gateops refuses a network beyond memory_bytes before it is built; its message is
  // passed on unchanged.
  auto ops = network_gateops(circuit, memory_bytes);
  if (!ops) return R::err(ops.error());
  return tn::build_amplitude_network(circuit.n_qubits, ops.value(), bitstring);
}

// Multiplies by e^{iφ}. A zero phase returns z untouched, with no cos/sin rounding.
C64 with_global_phase(C64 z, double phi) { return phi == 0.0 ? z : z * C64(std::cos(phi), std::sin(phi)); }

// The sum over configurations [start, end) of the plan, with the global
// phase, after the memory checks: one configuration must fit the budget,
// and configurations run side by side only while that many fit together.
template <tn::MatmulProvider P>
TnResult<C64> sliced_sum(const Circuit& circuit, const tn::CircuitNetwork& net, const SlicedPlan& plan,
                         uint64_t start, uint64_t end, uint64_t memory_bytes, const P& provider) {
  // An empty block, such as a worker with no share, adds zero without any memory check or
  // contraction.
  if (start >= end) return C64(0.0, 0.0);
  // Sizes are measured without the sliced labels, because each configuration fixes them.
  const auto reduced = without(tn::index_lists(net), plan.sliced);
  const auto dims = tn::dims_of(net);
  // Refuses when even one configuration's contraction does not fit memory_bytes.
  if (auto refusal = contraction_memory_refusal(reduced, dims, plan.path, memory_bytes)) {
    return TnResult<C64>::err(std::move(*refusal));
  }
  // Peak bytes of one configuration: the element count from peak_elements times 16.
  const double peak = tn::peak_elements(reduced, dims, plan.path) * kBytesPerElement;
  // At most as many configurations run at once as there are in the range, and at most the arena's
  // concurrency.
  const double side_by_side = std::min<double>(static_cast<double>(end - start),
                                               tbb::this_task_arena::max_concurrency());
  // Example: a 16 MB peak with 100 configurations on 8 threads needs 128 MB at once. A 100 MB
  // budget then runs them one at a time. A budget of 0 is unchecked, so the range always runs in
  // parallel.
  const bool parallel = memory_bytes == 0 || peak * side_by_side <= static_cast<double>(memory_bytes);
  // The phase is applied once to the sum. Because the sum is linear, every worker can apply it to
  // its share and the shares still add up to the amplitude.
  const C64 sum = tn::contract_sliced_amplitude_range_with(net, plan.path, plan.sliced, start, end, provider, parallel);
  return with_global_phase(sum, circuit.global_phase);
}

}  // namespace

// Plans on the network as given; the search timings are discarded.
SlicedPlan select_sliced_path(const tn::CircuitNetwork& network, const PathOptimizer& optimizer,
                              uint64_t max_slices, double max_width) {
  SearchTimes times;
  return search(network, tn::index_lists(network), tn::dims_of(network), optimizer, max_slices,
                max_width, times);
}

TnResult<PlanSummary> plan_amplitude(const Circuit& circuit, const PathOptimizer& optimizer,
                                     uint64_t max_slices, double max_width, uint64_t memory_bytes) {
  using R = TnResult<PlanSummary>;
  auto ops = network_gateops(circuit, memory_bytes);
  if (!ops) return R::err(ops.error());
  // Plans on the all-zero bitstring, so no bitstring is needed to plan.
  const auto net = tn::build_amplitude_network(circuit.n_qubits, ops.value(), Bitstring(circuit.n_qubits, 0));
  const SlicedPlan plan = select_sliced_path(net, optimizer, max_slices, max_width);
  // The cost covers a single configuration, because the sliced labels are removed.
  const tn::PathCost cost =
      tn::estimate_cost(without(tn::index_lists(net), plan.sliced), tn::dims_of(net), plan.path);
  // This check comes before the shift below, so 1 << s never reaches 64 bits.
  if (plan.sliced.size() > tn::kMaxSlices) return R::err(slice_count_message(plan.sliced.size()));
  PlanSummary s;
  s.n_slices = plan.sliced.size();
  s.n_configs = uint64_t{1} << s.n_slices;
  s.log2_width_per_worker = cost.log2_width;
  // Example: s = 4 gives 16 configurations and adds log10(16) ≈ 1.204 to the per-configuration
  // log10 flops.
  s.log10_total_flops = std::log10(static_cast<double>(s.n_configs)) + cost.log10_flops;
  return s;
}

namespace {

// Saturating multiply: on overflow it gives 2^64−1 instead of a wrapped value. An oversized step
// then still compares as the largest and exceeds kMatmulWorkspaceLimit.
uint64_t sat_mul(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? ~uint64_t{0} : r;
}

// Saturating add, with the same 2^64−1 ceiling as sat_mul.
uint64_t sat_add(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? ~uint64_t{0} : r;
}

// Number of distinct unordered pairs of tensors sharing at least one label.
uint64_t sharing_pairs(const std::vector<tn::IndexList>& lists) {
  // Maps each label to the tensors holding it, in tensor order. A tensor that lists a label twice
  // appears twice.
  std::unordered_map<Label, std::vector<uint64_t>> holders;
  for (size_t t = 0; t < lists.size(); ++t)
    for (Label x : lists[t]) holders[x].push_back(t);
  // Each pair is stored as (smaller, larger) and self-pairs are skipped. Sorting and unique then
  // count each unordered pair once, even when two tensors share several labels.
  std::vector<std::pair<uint64_t, uint64_t>> pairs;
  for (const auto& [x, at] : holders)
    for (size_t a = 0; a < at.size(); ++a)
      for (size_t b = a + 1; b < at.size(); ++b)
        if (at[a] != at[b]) pairs.emplace_back(std::min(at[a], at[b]), std::max(at[a], at[b]));
  std::sort(pairs.begin(), pairs.end());
  // Example: tensors 0 and 1 share i and j, and tensors 1 and 2 share l. That gives (0,1), (0,1),
  // (1,2) before unique and 2 after.
  return static_cast<uint64_t>(std::unique(pairs.begin(), pairs.end()) - pairs.begin());
}

// Replays the path on the reduced lists and records the step with the
// largest matrix-product workspace.
void record_steps(std::vector<tn::IndexList> lists, const tn::DimMap& dims, const SsaPath& path,
                  PlanProfile& p) {
  // SSA slots: ids 0..n−1 are the input tensors, and each step appends its result as the next id.
  std::vector<std::optional<tn::IndexList>> slots(lists.size());
  for (size_t i = 0; i < lists.size(); ++i) slots[i] = std::move(lists[i]);
  // An id that is out of range or already consumed is a fatal error, as in the contraction itself.
  auto take = [&](uint64_t id) {
    if (id >= slots.size()) kivo_common::fatal("ssa profile: consumed");
    if (!slots[id]) kivo_common::fatal("ssa profile: consumed");
    tn::IndexList l = std::move(*slots[id]);
    slots[id].reset();
    return l;
  };
  // Multiplies the dims of l's labels that are in other (shared) or not in other (not shared). An
  // empty product is 1, and a zero product is also reported as 1.
  auto product = [&](const tn::IndexList& l, const tn::IndexList& other, bool shared) {
    uint64_t v = 1;
    for (Label x : l)
      if ((std::find(other.begin(), other.end(), x) != other.end()) == shared) v = sat_mul(v, dims.get(x));
    return v == 0 ? uint64_t{1} : v;
  };
  for (size_t pos = 0; pos < path.size(); ++pos) {
    const tn::IndexList a = take(path[pos].first);
    const tn::IndexList b = take(path[pos].second);
    // Example: a = {i:2, j:4} and b = {j:4, l:8} give m = 2, k = 4, n = 8, out = 16, workspace 8 +
    // 32 + 16 = 56, and 64 flops.
    const uint64_t m = product(a, b, false), k = product(a, b, true), n = product(b, a, false);
    const uint64_t out = sat_mul(m, n);
    const uint64_t work = sat_add(sat_add(sat_mul(m, k), sat_mul(k, n)), out);
    // Strictly greater keeps the first of equal steps. Since the profile starts at 1, a step whose
    // workspace is 1 is never recorded.
    if (work > p.max_step_workspace_elems) {
      p.max_step_m = m, p.max_step_k = k, p.max_step_n = n;
      p.max_step_output_elems = out;
      p.max_step_workspace_elems = work;
      p.largest_step_index = pos;
      const double flops = static_cast<double>(m) * static_cast<double>(k) * static_cast<double>(n);
      p.max_step_log10_flops = flops > 0 ? std::log10(flops) : 0.0;
    }
    // Counted for every step over the limit, not only the largest one.
    if (work > kMatmulWorkspaceLimit) ++p.direct_matmul_fallback_steps;
    // The result's labels take the next SSA id, so later steps can refer to it.
    slots.emplace_back(tn::sym_contract(a, b, dims).result);
  }
}

}  // namespace

TnResult<PlanWithProfile> plan_amplitude_with_path(const Circuit& circuit, const PathOptimizer& optimizer,
                                                   uint64_t max_slices, double max_width,
                                                   uint64_t memory_bytes) {
  using R = TnResult<PlanWithProfile>;
  // Taken before any phase, so total_s is at least the sum of the phase timings.
  const Clock::time_point start = Clock::now();
  PlanProfile p;
  Clock::time_point t0 = Clock::now();
  auto ops = network_gateops(circuit, memory_bytes);
  if (!ops) return R::err(ops.error());
  p.gateops_s = seconds_since(t0);
  t0 = Clock::now();
  const auto net = tn::build_amplitude_network(circuit.n_qubits, ops.value(), Bitstring(circuit.n_qubits, 0));
  p.network_s = seconds_since(t0);
  const auto dims = tn::dims_of(net);
  const auto lists = tn::index_lists(net);
  p.n_qubits = circuit.n_qubits;
  p.gate_count = ops.value().size();
  p.tensor_count = net.tensors.size();
  p.index_count = dims.size();
  // Counted on the full lists, before any slicing.
  p.initial_candidate_pairs = sharing_pairs(lists);
  SearchTimes times;
  // Reuses the lists and dims computed above instead of rebuilding them from the network.
  SlicedPlan plan = search(net, lists, dims, optimizer, max_slices, max_width, times);
  const auto reduced = without(lists, plan.sliced);
  t0 = Clock::now();
  const tn::PathCost cost = tn::estimate_cost(reduced, dims, plan.path);
  times.estimate_s += seconds_since(t0);
  p.path_s = times.path_s;
  p.slicing_s = times.slicing_s;
  p.estimate_s = times.estimate_s;
  // Timings are already recorded; the check still comes before the shift below.
  if (plan.sliced.size() > tn::kMaxSlices) return R::err(slice_count_message(plan.sliced.size()));
  p.path_len = plan.path.size();
  p.n_slices = plan.sliced.size();
  p.n_configs = uint64_t{1} << p.n_slices;
  p.log2_width_per_worker = cost.log2_width;
  p.log10_total_flops = cost.log10_flops + std::log10(static_cast<double>(p.n_configs));
  // record_steps takes its own copy of the reduced lists and consumes it while replaying the path.
  record_steps(reduced, dims, plan.path, p);
  p.total_s = seconds_since(start);
  return PlanWithProfile{std::move(plan), p};
}

// Drops the plan and keeps only its profile; errors are passed on unchanged.
TnResult<PlanProfile> plan_amplitude_profile(const Circuit& circuit, const PathOptimizer& optimizer,
                                             uint64_t max_slices, double max_width, uint64_t memory_bytes) {
  auto r = plan_amplitude_with_path(circuit, optimizer, max_slices, max_width, memory_bytes);
  if (!r) return TnResult<PlanProfile>::err(r.error());
  return r.value().profile;
}

namespace {

template <tn::MatmulProvider P>
TnResult<C64> sliced_with(const Circuit& circuit, const Bitstring& bitstring, const PathOptimizer& optimizer,
                          uint64_t max_slices, double max_width, uint64_t memory_bytes, const P& provider) {
  auto net = checked_network(circuit, bitstring, std::nullopt, memory_bytes);
  if (!net) return TnResult<C64>::err(net.error());
  const SlicedPlan plan = select_sliced_path(net.value(), optimizer, max_slices, max_width);
  // Here the count is guarded by tn::assert_slice_count before the shift, not turned into a
  // message as in the worker forms.
  tn::assert_slice_count(plan.sliced);
  return sliced_sum(circuit, net.value(), plan, 0, uint64_t{1} << plan.sliced.size(), memory_bytes, provider);
}

template <tn::MatmulProvider P>
TnResult<C64> worker_with(const Circuit& circuit, const Bitstring& bitstring, const PathOptimizer& optimizer,
                          uint64_t max_slices, double max_width, uint64_t n_workers, uint64_t worker_id,
                          uint64_t memory_bytes, const P& provider) {
  using R = TnResult<C64>;
  // Passing the pair makes checked_network check the worker id before building the network.
  auto net = checked_network(circuit, bitstring, std::make_pair(n_workers, worker_id), memory_bytes);
  if (!net) return R::err(net.error());
  const SlicedPlan plan = select_sliced_path(net.value(), optimizer, max_slices, max_width);
  if (plan.sliced.size() > tn::kMaxSlices) return R::err(slice_count_message(plan.sliced.size()));
  // worker_range gives this worker's contiguous [lo, hi) block of the 2^s configurations.
  const auto [lo, hi] = tn::worker_range(uint64_t{1} << plan.sliced.size(), n_workers, worker_id);
  return sliced_sum(circuit, net.value(), plan, lo, hi, memory_bytes, provider);
}

template <tn::MatmulProvider P>
TnResult<C64> worker_with_plan_with(const Circuit& circuit, const Bitstring& bitstring, const SsaPath& path,
                                    const std::vector<Label>& sliced, uint64_t n_workers, uint64_t worker_id,
                                    uint64_t memory_bytes, const P& provider) {
  using R = TnResult<C64>;
  auto net = checked_network(circuit, bitstring, std::make_pair(n_workers, worker_id), memory_bytes);
  if (!net) return R::err(net.error());
  // The count is checked before plan_refusal and before the shift, so a plan with too many labels
  // gets the slice-count message.
  if (sliced.size() > tn::kMaxSlices) return R::err(slice_count_message(sliced.size()));
  // Refuses a path or sliced labels that do not match this network, for example a path too short
  // for its tensor count.
  if (auto refusal = tn::plan_refusal(net.value(), path, sliced)) return R::err(std::move(*refusal));
  const auto [lo, hi] = tn::worker_range(uint64_t{1} << sliced.size(), n_workers, worker_id);
  return sliced_sum(circuit, net.value(), SlicedPlan{path, sliced}, lo, hi, memory_bytes, provider);
}

}  // namespace

TnResult<C64> run_amplitude_sliced(const Circuit& circuit, const Bitstring& bitstring,
                                   const PathOptimizer& optimizer, uint64_t max_slices, double max_width,
                                   uint64_t memory_bytes) {
  return sliced_with(circuit, bitstring, optimizer, max_slices, max_width, memory_bytes, tn::CpuMatmul{});
}

TnResult<C64> run_amplitude_sliced_gpu(const Circuit& circuit, const Bitstring& bitstring,
                                       const PathOptimizer& optimizer, uint64_t max_slices,
                                       double max_width, uint64_t memory_bytes) {
  // The same template runs with the GpuMatmul as provider; with_gpu_matmul returns the lambda's
  // result.
  return with_gpu_matmul<C64>([&](const GpuMatmul& gpu) {
    return sliced_with(circuit, bitstring, optimizer, max_slices, max_width, memory_bytes, gpu);
  });
}

TnResult<C64> run_amplitude_worker(const Circuit& circuit, const Bitstring& bitstring,
                                   const PathOptimizer& optimizer, uint64_t max_slices, double max_width,
                                   uint64_t n_workers, uint64_t worker_id, uint64_t memory_bytes) {
  return worker_with(circuit, bitstring, optimizer, max_slices, max_width, n_workers, worker_id,
                     memory_bytes, tn::CpuMatmul{});
}

TnResult<C64> run_amplitude_worker_gpu(const Circuit& circuit, const Bitstring& bitstring,
                                       const PathOptimizer& optimizer, uint64_t max_slices,
                                       double max_width, uint64_t n_workers, uint64_t worker_id,
                                       uint64_t memory_bytes) {
  return with_gpu_matmul<C64>([&](const GpuMatmul& gpu) {
    return worker_with(circuit, bitstring, optimizer, max_slices, max_width, n_workers, worker_id,
                       memory_bytes, gpu);
  });
}

TnResult<C64> run_amplitude_worker_with_plan(const Circuit& circuit, const Bitstring& bitstring,
                                             const SsaPath& path, const std::vector<Label>& sliced,
                                             uint64_t n_workers, uint64_t worker_id, uint64_t memory_bytes) {
  return worker_with_plan_with(circuit, bitstring, path, sliced, n_workers, worker_id, memory_bytes,
                               tn::CpuMatmul{});
}

TnResult<C64> run_amplitude_worker_with_plan_gpu(const Circuit& circuit, const Bitstring& bitstring,
                                                 const SsaPath& path, const std::vector<Label>& sliced,
                                                 uint64_t n_workers, uint64_t worker_id,
                                                 uint64_t memory_bytes) {
  return with_gpu_matmul<C64>([&](const GpuMatmul& gpu) {
    return worker_with_plan_with(circuit, bitstring, path, sliced, n_workers, worker_id, memory_bytes, gpu);
  });
}

}  // namespace kivo_simulator
