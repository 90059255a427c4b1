#include "simulator/sv_chunks.h"

#include <algorithm>
#include <bit>
#include <string>
#include <utility>

#include "common/error.h"

namespace kivo_simulator {

namespace {

struct PlanGate {
  size_t index;    // into the instruction list
  uint64_t mask;   // its qubits
  bool diagonal;
};

class Planner {
 public:
  Planner(uint64_t n, const ChunkPlanOptions& opt) : n_(n), opt_(opt) {
    low_mask_ = opt.low_qubits == 0 ? 0 : ~uint64_t{0} >> (64 - opt.low_qubits);
    all_mask_ = ~uint64_t{0} >> (64 - n);
  }

  // Appends the runs that apply `gates` (a stretch between barriers).
  void plan(std::vector<PlanGate> gates, std::vector<ChunkStep>& out) {
    while (!gates.empty()) {
      std::vector<PlanGate> rest;
      out.push_back(one_run(gates, rest));
      gates = std::move(rest);
    }
  }

 private:
  // The next run over `gates`; the gates it leaves go to `rest`, in order.
  ChunkStep one_run(const std::vector<PlanGate>& gates, std::vector<PlanGate>& rest) {
    uint64_t set = low_mask_;
    uint64_t blocked_all = 0, blocked_nondiag = 0, waiting_mask = 0;
    std::vector<size_t> members;                     // positions in `gates`
    std::vector<std::pair<uint64_t, size_t>> waiting;  // (qubit bit, position), oldest first
    std::vector<bool> taken(gates.size(), false);
    auto add_qubits = [&](uint64_t bits) {
      set |= bits;
      if ((waiting_mask & bits) == 0) return;
      waiting_mask &= ~bits;
      for (auto& [bit, pos] : waiting) {
        if ((bits & bit) == 0 || taken[pos]) continue;
        taken[pos] = true;
        members.push_back(pos);
      }
    };
    const size_t scan = std::min(gates.size(), opt_.lookahead);
    for (size_t i = 0; i < scan; ++i) {
      const PlanGate& g = gates[i];
      const bool blocked = (g.mask & blocked_all) != 0 || (!g.diagonal && (g.mask & blocked_nondiag) != 0);
      if (!blocked) {
        if (!g.diagonal && std::popcount(g.mask) == 1 && (g.mask & set) == 0) {
          waiting.emplace_back(g.mask, i);
          waiting_mask |= g.mask;
          continue;
        }
        // Qubits that must join: all of a non-diagonal gate's, and those of
        // a diagonal gate that have waiting gates before it.
        const uint64_t need = (g.diagonal ? g.mask & waiting_mask : g.mask) & ~set;
        if (static_cast<uint64_t>(std::popcount(set | need)) <= opt_.chunk_qubits) {
          add_qubits(need);
          taken[i] = true;
          members.push_back(i);
          continue;
        }
      }
      if (g.diagonal) blocked_nondiag |= g.mask;
      else blocked_all |= g.mask;
      if (blocked_all == all_mask_) break;
    }
    // Room left goes to the waiting gates' qubits, oldest first.
    for (const auto& [bit, pos] : waiting) {
      if (static_cast<uint64_t>(std::popcount(set)) >= opt_.chunk_qubits) break;
      if (!taken[pos]) add_qubits(bit);
    }
    // The set is filled up with the lowest other qubits.
    for (uint64_t q = 0; q < n_ && static_cast<uint64_t>(std::popcount(set)) < opt_.chunk_qubits; ++q)
      set |= uint64_t{1} << q;

    ChunkStep step;
    for (uint64_t q = 0; q < n_; ++q)
      if ((set >> q) & 1) step.chunk_qubits.push_back(q);
    std::sort(members.begin(), members.end());
    for (size_t pos : members) step.members.push_back(gates[pos].index);
    for (size_t i = 0; i < gates.size(); ++i)
      if (!taken[i]) rest.push_back(gates[i]);
    return step;
  }

  const uint64_t n_;
  const ChunkPlanOptions& opt_;
  uint64_t low_mask_ = 0, all_mask_ = 0;
};

}  // namespace

std::vector<ChunkStep> plan_chunks(std::span<const Instruction> instructions, uint64_t n_qubits,
                                   const ChunkPlanOptions& opt, const BlockFusionOptions& fusion) {
  if (opt.chunk_qubits < 1 || opt.chunk_qubits >= n_qubits || n_qubits > 63 || opt.low_qubits > opt.chunk_qubits ||
      opt.lookahead < 1 || opt.low_qubits + fusion.max_dense_qubits > opt.chunk_qubits) {
    kivo_common::fatal("plan_chunks: chunk_qubits " + std::to_string(opt.chunk_qubits) + ", low_qubits " +
                       std::to_string(opt.low_qubits) + " do not fit " + std::to_string(n_qubits) + " qubits");
  }
  std::vector<ChunkStep> out;
  Planner planner(n_qubits, opt);
  std::vector<PlanGate> gates;
  for (size_t i = 0; i < instructions.size(); ++i) {
    const FusibleGate f = classify_for_fusion(instructions[i], n_qubits, fusion);
    if (f.fusible) {
      uint64_t mask = 0;
      for (uint64_t q : f.qubits) mask |= uint64_t{1} << q;
      // A gate wider than a chunk cannot be in a run.
      if (f.diagonal || static_cast<uint64_t>(std::popcount(mask)) <= opt.chunk_qubits) {
        gates.push_back({i, mask, f.diagonal});
        continue;
      }
    }
    planner.plan(std::move(gates), out);
    gates.clear();
    out.push_back({{}, {i}});
  }
  planner.plan(std::move(gates), out);
  return out;
}

}  // namespace kivo_simulator
