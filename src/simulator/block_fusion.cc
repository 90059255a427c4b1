/*
 * Rewrites an instruction span into fused operations and applies them to a state vector.
 * BlockFuser::run cuts the input at barriers into runs of fusible Items, and each barrier becomes
 * a Pass entry pointing into the input. Within a run, fuse_run keeps the remaining items in a
 * doubly linked list whose head is always the seed; best_candidate compares the scan_dense and
 * scan_diagonal results, emit multiplies out the winner, and its members are unlinked. The
 * per-qubit scratch arrays are shared by every scan and are reset by bumping stamp_ rather than by
 * clearing them. apply_fused_op then dispatches each entry to the core kernels.
 */
#include "simulator/block_fusion.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <limits>
#include <span>
#include <string>
#include <type_traits>
#include <unordered_map>

#include "common/error.h"
#include "core/operations.h"
#include "simulator/gate_matrix.h"
#include "simulator/sv_adapters.h"

namespace kivo_simulator {
namespace {

// Plain complex product (no special recovery of infinities).
inline C64 mul(C64 a, C64 b) {
  return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

// ---- Small matrix helpers ----

// Row-major 2x2 product a · b.
std::array<C64, 4> mul2(const std::array<C64, 4>& a, const std::array<C64, 4>& b) {
  std::array<C64, 4> m;
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 2; ++c) m[r * 2 + c] = mul(a[r * 2], b[c]) + mul(a[r * 2 + 1], b[2 + c]);
  return m;
}

// g <- g · (p on bit t), g being gd x gd row-major.
void right_multiply_one(std::vector<C64>& g, size_t gd, size_t t, const std::array<C64, 4>& p) {
  // The one-qubit factor only mixes column pairs (c0, c0|bit), so each row is updated pairwise in
  // place; for example, t = 1 and gd = 4 pair columns 0 with 2 and 1 with 3.
  const size_t bit = size_t{1} << t;
  for (size_t r = 0; r < gd; ++r) {
    C64* row = g.data() + r * gd;
    for (size_t c0 = 0; c0 < gd; ++c0) {
      if (c0 & bit) continue;
      const C64 a0 = row[c0], a1 = row[c0 | bit];
      row[c0] = mul(a0, p[0]) + mul(a1, p[2]);
      row[c0 | bit] = mul(a0, p[1]) + mul(a1, p[3]);
    }
  }
}

std::vector<C64> identity(size_t d) {
  std::vector<C64> m(d * d);
  // The vector is value-initialised, so every off-diagonal entry is already zero.
  for (size_t i = 0; i < d; ++i) m[i * d + i] = 1.0;
  return m;
}

// ---- The pass ----

constexpr size_t kNone = static_cast<size_t>(-1);

// A fusible gate or unitary.
struct Item {
  std::vector<uint64_t> qubits;  // operand order, global indices
  std::vector<uint32_t> ids;     // the same qubits as dense local ids
  std::vector<C64> own;          // matrix of an ApplyGate
  // When this points at `own`, it stays valid as Items are moved into items_, because moving a
  // vector hands over its buffer.
  const C64* matrix = nullptr;   // own.data() or the unitary's entries
  // Set only for gates no wider than max_diagonal_qubits, so a wide diagonal unitary is treated as
  // dense.
  bool diag = false;
  bool dense_ok = true;          // every qubit may be in a Dense block
};

// Fills qubits, matrix and diag of `it` from `ins`, or returns false when
// `ins` is a barrier: not a gate or unitary, too wide, malformed, or on a
// qubit outside the register.
bool read_item(const Instruction& ins, uint64_t n, const BlockFusionOptions& opt, Item& it) {
  size_t width = 0;
  if (const auto* g = ins.get_if<ApplyGate>()) {
    width = g->gate.n_qubits();
    if (g->targets.size() < width) return false;
    // An ApplyGate uses only its first n_qubits() targets; any further targets are not read.
    it.qubits.assign(g->targets.begin(), g->targets.begin() + static_cast<ptrdiff_t>(width));
    it.own = gate_matrix(g->gate);
    it.matrix = it.own.data();
  } else if (const auto* u = ins.get_if<ApplyUnitary>()) {
    width = u->targets.size();
    const size_t limit = std::max(opt.max_dense_qubits, opt.max_diagonal_qubits);
    // The entry count must be 4^width; for example, width 3 needs 1 << 6 = 64 entries.
    if (width == 0 || width > limit || u->matrix.size() != (size_t{1} << (2 * width))) return false;
    it.qubits = u->targets;
    it.matrix = u->matrix.data();
  } else {
    return false;
  }
  // Each operand must be inside the register and distinct from the earlier ones; widths are small,
  // so the quadratic check is cheap.
  for (size_t a = 0; a < width; ++a) {
    if (it.qubits[a] >= n) return false;
    for (size_t b = 0; b < a; ++b)
      if (it.qubits[a] == it.qubits[b]) return false;
  }
  const size_t d = size_t{1} << width;
  it.diag = width <= opt.max_diagonal_qubits && is_diagonal_matrix(it.matrix, d);
  // A gate wider than max_dense_qubits stays fusible only if it is exactly diagonal and within
  // max_diagonal_qubits.
  return width <= opt.max_dense_qubits || it.diag;
}

struct Candidate {
  // The members are kept ascending so that emit multiplies them in program order.
  std::vector<size_t> members;  // item indices, ascending
  std::vector<uint32_t> ids;    // the block's qubits
  bool all_diag = false;
};

class BlockFuser {
 public:
  BlockFuser(std::span<const Instruction> in, uint64_t n, const BlockFusionOptions& opt)
      : in_(in), n_(n), opt_(opt) {}

  // Alternates between a run of fusible items, ended by the first barrier, and that barrier as its
  // own Pass entry. Local qubit ids and stamps are not reset between runs.
  std::vector<FusedOp> run() {
    size_t i = 0;
    while (i < in_.size()) {
      items_.clear();
      for (; i < in_.size(); ++i) {
        if (!add_item(in_[i])) break;
      }
      fuse_run();
      if (i < in_.size()) {
        FusedOp p;
        p.instruction = &in_[i];
        out_.push_back(std::move(p));
        ++i;
      }
    }
    // out_ is moved out, so run is meant to be called once per fuser.
    return std::move(out_);
  }

 private:
  // Records `ins` as a fusible item, or returns false for a barrier.
  bool add_item(const Instruction& ins) {
    Item it;
    if (!read_item(ins, n_, opt_, it)) return false;
    for (uint64_t q : it.qubits) {
      it.ids.push_back(local_id(q));
      // dense_ok is cleared as soon as any operand's bit in dense_qubits is 0.
      it.dense_ok = it.dense_ok && ((opt_.dense_qubits >> q) & 1) != 0;
    }
    items_.push_back(std::move(it));
    return true;
  }

  uint32_t local_id(uint64_t q) {
    // Ids are handed out densely in first-seen order. A new id gets zero in every stamp array, and
    // zero never matches a live stamp because stamp_ is incremented before its first use.
    auto [pos, inserted] = ids_.try_emplace(q, static_cast<uint32_t>(global_.size()));
    if (inserted) {
      global_.push_back(q);
      blocked_all_.push_back(0);
      blocked_nondiag_.push_back(0);
      deferred_.push_back(0);
      in_block_.push_back(0);
      gain_.push_back(0);
    }
    return pos->second;
  }

  // ---- Fusion of one run of items ----

  void fuse_run() {
    // Every candidate contains the seed (the head), so each round removes at least one item and
    // the loop ends.
    const size_t m = items_.size();
    if (m == 0) return;
    next_.resize(m);
    prev_.resize(m);
    for (size_t j = 0; j < m; ++j) {
      next_[j] = j + 1 < m ? j + 1 : kNone;
      prev_[j] = j == 0 ? kNone : j - 1;
    }
    head_ = 0;
    while (head_ != kNone) {
      const Candidate c = best_candidate(head_);
      emit(c);
      for (size_t j : c.members) unlink(j);
    }
  }

  void unlink(size_t j) {
    // The removed node's own links are left stale; they are never read again, because scans start
    // from head_.
    if (prev_[j] != kNone) next_[prev_[j]] = next_[j];
    else head_ = next_[j];
    if (next_[j] != kNone) prev_[next_[j]] = prev_[j];
  }

  bool cost_is_dense(const Candidate& c) const {
    // This matches the kind choice in emit, so the cost used for ranking is the cost of what is
    // actually emitted.
    return !(c.all_diag && c.ids.size() <= opt_.max_diagonal_qubits);
  }

  double cost(const Candidate& c) const {
    const size_t k = c.ids.size();
    if (c.all_diag && k <= opt_.max_diagonal_qubits) return opt_.diagonal_cost;
    // check_options guarantees an entry here, since a dense candidate never has more than
    // max_dense_qubits qubits.
    return opt_.dense_cost[k];
  }

  Candidate best_candidate(size_t seed) {
    Candidate best;
    double best_ratio = 0.0;
    double best_weight = 0.0;
    auto consider = [&](Candidate&& c) {
      if (c.members.empty()) return;
      double weight = 0.0;
      const bool dense = cost_is_dense(c);
      for (size_t j : c.members) {
        const Item& it = items_[j];
        // A diagonal gate counts diagonal_weight only in a dense-cost block; in a diagonal block,
        // a one-qubit diagonal gate counts one_qubit_weight. With the defaults, a 2-qubit dense
        // block of one CNOT and two one-qubit gates scores 1.0 / 1.5 ≈ 0.67, and a 3-qubit block
        // of three two-qubit gates scores 1.3 / 3 ≈ 0.43.
        weight += dense && it.diag ? opt_.diagonal_weight : it.qubits.size() == 1 ? opt_.one_qubit_weight : 1.0;
      }
      // A zero total weight gives an infinite ratio, so such a candidate wins only if nothing
      // better is found.
      const double ratio = weight > 0.0 ? cost(c) / weight : std::numeric_limits<double>::infinity();
      // The first candidate is always taken. A later one replaces it only on a strictly lower
      // ratio, or on an equal ratio with strictly more weight.
      if (best.members.empty() || ratio < best_ratio || (ratio == best_ratio && weight > best_weight)) {
        best_ratio = ratio;
        best_weight = weight;
        best = std::move(c);
      }
    };
    const Item& s = items_[seed];
    // A candidate that stayed below its limit is also the candidate of
    // every larger limit. A seed outside the dense qubits (a diagonal gate
    // by contract) only seeds a diagonal block.
    for (const bool join_disjoint : {true, false}) {
      // A diagonal seed outside the dense qubits skips all dense scans. A non-diagonal one still
      // scans, but only dense_ok gates may join it, so it comes back alone.
      if (!s.dense_ok && s.diag) break;
      for (size_t limit = s.ids.size(); limit <= opt_.max_dense_qubits; ++limit) {
        Candidate c = scan_dense(seed, limit, join_disjoint);
        // A candidate that did not fill `limit` would come out the same at larger limits, so the
        // widening stops there.
        const bool saturated = c.ids.size() == limit;
        consider(std::move(c));
        if (!saturated) break;
      }
    }
    if (s.diag) consider(scan_diagonal(seed));
    return best;
  }

  // Comparing against the current stamp avoids clearing in_block_ before every scan.
  bool in_block(uint32_t q) const { return in_block_[q] == stamp_; }

  // Grows a block from `seed` over later remaining gates, `limit` qubits at
  // most (see the header).
  Candidate scan_dense(size_t seed, size_t limit, bool join_disjoint) {
    // The new stamp invalidates every mark left by earlier scans in O(1).
    ++stamp_;
    Candidate c;
    c.members.push_back(seed);
    std::vector<std::pair<uint32_t, size_t>> deferred;  // (qubit, item)
    auto add_qubit = [&](uint32_t q) {
      in_block_[q] = stamp_;
      c.ids.push_back(q);
      // deferred_[q] only records that the local list holds entries for q, so the list is searched
      // only when needed. Every deferred gate on q joins together once q joins.
      if (deferred_[q] != stamp_) return;
      for (const auto& [dq, j] : deferred)
        if (dq == q) c.members.push_back(j);
    };
    for (uint32_t q : items_[seed].ids) add_qubit(q);
    size_t n_blocked = 0;
    size_t scanned = 0;
    // Deferred gates also count toward the lookahead, since `continue` still runs the increment.
    for (size_t j = next_[seed]; j != kNone && scanned < opt_.lookahead; j = next_[j], ++scanned) {
      const Item& it = items_[j];
      bool blocked = false;
      size_t extra = 0;
      for (uint32_t q : it.ids) {
        // A gate is blocked if a skipped non-diagonal gate came before it on any of its qubits, or
        // if it is non-diagonal and a skipped diagonal gate did.
        if (blocked_all_[q] == stamp_ || (!it.diag && blocked_nondiag_[q] == stamp_)) blocked = true;
        if (!in_block(q)) ++extra;
      }
      if (!blocked) {
        // The only qubit of this one-qubit gate is outside the block. A blocked one-qubit gate
        // never reaches this point, so a deferred gate always precedes any blocker on its qubit.
        if (extra == 1 && it.ids.size() == 1 && it.dense_ok) {
          // Deferred: joins if and when its qubit joins.
          deferred_[it.ids[0]] = stamp_;
          deferred.emplace_back(it.ids[0], j);
          continue;
        }
        const bool fits = c.ids.size() + extra <= limit && it.dense_ok;
        // Without join_disjoint, a gate must share at least one qubit with the block.
        if (fits && (join_disjoint || extra < it.ids.size())) {
          c.members.push_back(j);
          for (uint32_t q : it.ids)
            if (!in_block(q)) add_qubit(q);
          continue;
        }
      }
      for (uint32_t q : it.ids) {
        if (it.diag) {
          // A skipped diagonal gate holds back only later non-diagonal gates on its qubits,
          // because diagonal gates commute.
          blocked_nondiag_[q] = stamp_;
        } else if (blocked_all_[q] != stamp_) {
          blocked_all_[q] = stamp_;
          // n_blocked counts each qubit at most once, however many skipped gates block it.
          ++n_blocked;
        }
      }
      // Nothing later can join: every qubit is blocked, or all the block's
      // qubits are blocked and it cannot take new ones.
      if (n_blocked == global_.size()) break;
      // A full block (or one that takes no disjoint gates) can only absorb gates entirely on its
      // own qubits, and every such gate would now be blocked.
      if ((c.ids.size() == limit || !join_disjoint) &&
          std::all_of(c.ids.begin(), c.ids.end(), [&](uint32_t q) { return blocked_all_[q] == stamp_; })) {
        break;
      }
    }
    if (join_disjoint) {
      // Spare room goes to the deferred one-qubit gates, oldest first.
      for (size_t i = 0; i < deferred.size() && c.ids.size() < limit; ++i) {
        if (!in_block(deferred[i].first)) add_qubit(deferred[i].first);
      }
    }
    // Deferred gates are appended after later members, so sorting restores program order.
    std::sort(c.members.begin(), c.members.end());
    c.all_diag = std::all_of(c.members.begin(), c.members.end(), [&](size_t j) { return items_[j].diag; });
    return c;
  }

  // The diagonal candidate of a diagonal seed (see the header).
  Candidate scan_diagonal(size_t seed) {
    // The first phase pools the diagonal gates that no skipped non-diagonal gate precedes on any
    // of their qubits. Every non-diagonal gate is skipped here and blocks its qubits.
    ++stamp_;
    std::vector<size_t> pool{seed};
    size_t n_blocked = 0;
    size_t scanned = 0;
    for (size_t j = next_[seed]; j != kNone && scanned < opt_.lookahead; j = next_[j], ++scanned) {
      const Item& it = items_[j];
      if (it.diag) {
        if (std::none_of(it.ids.begin(), it.ids.end(), [&](uint32_t q) { return blocked_all_[q] == stamp_; })) {
          pool.push_back(j);
        }
        continue;
      }
      for (uint32_t q : it.ids) {
        if (blocked_all_[q] != stamp_) {
          blocked_all_[q] = stamp_;
          ++n_blocked;
        }
      }
      if (n_blocked == global_.size()) break;
    }

    Candidate c;
    c.all_diag = true;
    for (uint32_t q : items_[seed].ids) {
      in_block_[q] = stamp_;
      c.ids.push_back(q);
    }
    const size_t limit = opt_.max_diagonal_qubits;
    std::vector<uint32_t> touched;
    // Each round adds either one qubit, or all the outside qubits of the fallback gate, and stops
    // at the limit or when neither applies.
    while (c.ids.size() < limit) {
      // gain_[q]: pooled gates that adding q alone would complete.
      touched.clear();
      size_t fallback = kNone;
      for (size_t j : pool) {
        uint32_t outside = 0;
        size_t n_out = 0;
        for (uint32_t q : items_[j].ids) {
          if (!in_block(q)) {
            outside = q;
            ++n_out;
          }
        }
        if (n_out == 1) {
          // touched lists the qubits whose gain_ was raised, so only those counters are reset
          // afterwards. For example, with block {0} and pooled gates on {0,1}, {0,1} and {0,2},
          // gain[1] = 2 and gain[2] = 1.
          if (gain_[outside]++ == 0) touched.push_back(outside);
        } else if (n_out > 1 && fallback == kNone && c.ids.size() + n_out <= limit) {
          // The fallback is the first pooled gate, in pool order, whose outside qubits still fit
          // in the block together.
          fallback = j;
        }
      }
      uint32_t pick = 0;
      size_t pick_gain = 0;
      for (uint32_t q : touched) {
        // The comparison is strict, so on a tie the qubit touched first, in pool order, wins.
        if (gain_[q] > pick_gain) {
          pick_gain = gain_[q];
          pick = q;
        }
        gain_[q] = 0;
      }
      if (pick_gain > 0) {
        in_block_[pick] = stamp_;
        c.ids.push_back(pick);
      } else if (fallback != kNone) {
        for (uint32_t q : items_[fallback].ids) {
          if (!in_block(q)) {
            in_block_[q] = stamp_;
            c.ids.push_back(q);
          }
        }
      } else {
        break;
      }
    }
    // The seed and every pooled gate lying wholly inside the grown block become members; pool
    // order is already ascending.
    for (size_t j : pool) {
      const auto& ids = items_[j].ids;
      if (std::all_of(ids.begin(), ids.end(), [&](uint32_t q) { return in_block(q); })) c.members.push_back(j);
    }
    return c;
  }

  // ---- Building the block's matrix ----

  void emit(const Candidate& c) {
    std::vector<uint64_t> targets;
    for (uint32_t q : c.ids) targets.push_back(global_[q]);
    // Sorting makes targets[b] bit b of the block index, which lets bit_of locate a qubit by
    // binary search.
    std::sort(targets.begin(), targets.end());
    const size_t k = targets.size();
    const size_t d = size_t{1} << k;
    // Bit of a qubit in the block's index.
    auto bit_of = [&](uint64_t q) {
      return static_cast<size_t>(std::lower_bound(targets.begin(), targets.end(), q) - targets.begin());
    };
    FusedOp op;
    op.targets = targets;
    if (c.all_diag && k <= opt_.max_diagonal_qubits) {
      op.kind = FusedOp::Kind::Diagonal;
      op.entries.assign(d, C64(1.0, 0.0));
      diagonal_product(op.entries, c.members, bit_of);
      out_.push_back(std::move(op));
      return;
    }
    op.kind = FusedOp::Kind::Dense;
    // Each gate is multiplied on the left of the identity in member order, so the product ends up
    // as G_last ··· G_first.
    op.entries = identity(d);
    // One-qubit gates wait in pending[bit] and are folded into the next
    // wider gate on their qubit (or applied at the end), which saves most
    // sweeps over the block matrix.
    std::vector<std::array<C64, 4>> pending(k);
    std::vector<bool> has_pending(k, false);
    std::vector<C64> folded;
    for (size_t j : c.members) {
      const Item& it = items_[j];
      const size_t g = it.qubits.size();
      if (g == 1) {
        const size_t b = bit_of(it.qubits[0]);
        const std::array<C64, 4> m1 = {it.matrix[0], it.matrix[1], it.matrix[2], it.matrix[3]};
        // A later one-qubit gate goes on the left of the earlier ones it follows.
        pending[b] = has_pending[b] ? mul2(m1, pending[b]) : m1;
        has_pending[b] = true;
        continue;
      }
      // G · (⊗ pending on the gate's qubits); bit t of a local index
      // belongs to qubits[t].
      const size_t gd = size_t{1} << g;
      const C64* gm = it.matrix;
      bool any = false;
      for (uint64_t q : it.qubits) any = any || has_pending[bit_of(q)];
      if (any) {
        // This computes the gate times the tensor product of its pending factors, because those
        // one-qubit gates act before it.
        folded.assign(it.matrix, it.matrix + gd * gd);
        for (size_t t = 0; t < g; ++t) {
          const size_t b = bit_of(it.qubits[t]);
          if (!has_pending[b]) continue;
          right_multiply_one(folded, gd, t, pending[b]);
          has_pending[b] = false;
        }
        gm = folded.data();
      }
      if (it.diag && !any) {
        // A stride of gd + 1 picks the diagonal of a row-major gd × gd matrix; for gd = 4, these
        // are entries 0, 5, 10 and 15.
        scale(op.entries, d, d, it.qubits, gm, gd + 1, bit_of);
      } else {
        left_multiply(op.entries, d, it.qubits, gm, bit_of);
      }
    }
    for (size_t b = 0; b < k; ++b) {
      // No later member touches a bit that still has a pending factor, since such a member would
      // have folded it. Applying the factor last therefore keeps the order on that qubit.
      if (has_pending[b]) left_multiply(op.entries, d, {targets[b]}, pending[b].data(), bit_of);
    }
    // A product that comes out exactly diagonal within the diagonal limit, such as a gate followed
    // by its inverse, is stored as a diagonal instead.
    if (k <= opt_.max_diagonal_qubits && is_diagonal_matrix(op.entries.data(), d)) {
      std::vector<C64> diag(d);
      for (size_t i = 0; i < d; ++i) diag[i] = op.entries[i * d + i];
      op.kind = FusedOp::Kind::Diagonal;
      op.entries = std::move(diag);
    }
    out_.push_back(std::move(op));
  }

  // diag *= the diagonals of `members`. Gates on the same qubit set are
  // multiplied together first, so each set costs one sweep over `diag`.
  template <class BitOf>
  void diagonal_product(std::vector<C64>& diag, const std::vector<size_t>& members, const BitOf& bit_of) {
    struct Group {
      std::vector<uint64_t> qubits;  // ascending
      std::vector<C64> diag;
    };
    std::vector<Group> groups;
    for (size_t j : members) {
      const Item& it = items_[j];
      std::vector<uint64_t> key = it.qubits;
      std::sort(key.begin(), key.end());
      // Groups are found by a linear search over the sorted qubit sets.
      auto g = std::find_if(groups.begin(), groups.end(), [&](const Group& x) { return x.qubits == key; });
      const size_t gd = size_t{1} << key.size();
      if (g == groups.end()) {
        groups.push_back({key, std::vector<C64>(gd, C64(1.0, 0.0))});
        g = groups.end() - 1;
      }
      // Bit b of the gate's index is bit pos[b] of the group's index.
      std::vector<size_t> pos(it.qubits.size());
      for (size_t b = 0; b < pos.size(); ++b)
        pos[b] = static_cast<size_t>(std::find(key.begin(), key.end(), it.qubits[b]) - key.begin());
      for (size_t s = 0; s < gd; ++s) {
        size_t t = 0;
        // Remaps the gate's index bits into the group's sorted order. For qubits (5, 2) with key
        // (2, 5), pos = {1, 0}, so gate index s = 1 (qubit 5 set) becomes t = 2.
        for (size_t b = 0; b < pos.size(); ++b) t |= ((s >> b) & 1) << pos[b];
        // Diagonals commute, so the order of these factors does not change the result.
        g->diag[t] = mul(it.matrix[s * gd + s], g->diag[t]);
      }
    }
    // With cols = 1, diag is treated as a d × 1 column, and each group costs one sweep.
    for (const Group& g : groups) scale(diag, diag.size(), 1, g.qubits, g.diag.data(), 1, bit_of);
  }

  // Offsets, inside the block's index, of the local indices of a gate on
  // `qubits` (bit b of a local index = qubits[b]); *mask = their union.
  template <class BitOf>
  static std::vector<size_t> offsets(const std::vector<uint64_t>& qubits, const BitOf& bit_of, size_t* mask) {
    const size_t gd = size_t{1} << qubits.size();
    std::vector<size_t> off(gd, 0);
    *mask = 0;
    for (size_t b = 0; b < qubits.size(); ++b) {
      // For example, qubits (3, 1) with bit_of(3) = 2 and bit_of(1) = 0 give off = {0, 4, 1, 5}
      // and a mask of 5.
      const size_t bit = size_t{1} << bit_of(qubits[b]);
      *mask |= bit;
      for (size_t s = 0; s < gd; ++s)
        if ((s >> b) & 1) off[s] |= bit;
    }
    return off;
  }

  // Multiplies row r of the d-row matrix `m` (`cols` columns) by the
  // diagonal entry f[s * stride] of a gate on `qubits`, s = the gate's bits
  // of r.
  template <class BitOf>
  static void scale(std::vector<C64>& m, size_t d, size_t cols, const std::vector<uint64_t>& qubits,
                    const C64* f, size_t stride, const BitOf& bit_of) {
    size_t mask = 0;
    const std::vector<size_t> off = offsets(qubits, bit_of, &mask);
    // r0 runs over the indices whose gate bits are all zero. r0 | off[s] then visits each row
    // once, with the gate's bits set to s.
    for (size_t r0 = 0; r0 < d; ++r0) {
      if (r0 & mask) continue;
      for (size_t s = 0; s < off.size(); ++s) {
        const C64 x = f[s * stride];
        C64* row = m.data() + (r0 | off[s]) * cols;
        for (size_t c = 0; c < cols; ++c) row[c] = mul(x, row[c]);
      }
    }
  }

  // m <- (the gate `g` on `qubits`, embedded in the block) · m.
  template <class BitOf>
  static void left_multiply(std::vector<C64>& m, size_t d, const std::vector<uint64_t>& qubits, const C64* g,
                            const BitOf& bit_of) {
    size_t mask = 0;
    const std::vector<size_t> off = offsets(qubits, bit_of, &mask);
    const size_t gd = off.size();
    std::vector<C64> v(gd);
    for (size_t r0 = 0; r0 < d; ++r0) {
      if (r0 & mask) continue;
      for (size_t c = 0; c < d; ++c) {
        // The column's gd entries in this subspace are copied first, so the results can be written
        // back in place.
        for (size_t s = 0; s < gd; ++s) v[s] = m[(r0 | off[s]) * d + c];
        for (size_t t = 0; t < gd; ++t) {
          const C64* row = g + t * gd;
          C64 acc(0.0, 0.0);
          for (size_t s = 0; s < gd; ++s) acc += mul(row[s], v[s]);
          m[(r0 | off[t]) * d + c] = acc;
        }
      }
    }
  }

  const std::span<const Instruction> in_;
  const uint64_t n_;
  const BlockFusionOptions& opt_;
  std::vector<FusedOp> out_;
  std::vector<Item> items_;
  std::vector<size_t> next_, prev_;
  size_t head_ = kNone;
  // Per local qubit id.
  std::unordered_map<uint64_t, uint32_t> ids_;
  std::vector<uint64_t> global_;
  std::vector<uint64_t> blocked_all_, blocked_nondiag_, in_block_, deferred_;
  std::vector<size_t> gain_;
  uint64_t stamp_ = 0;
};

void check_options(const BlockFusionOptions& opt) {
  // Each option is checked against its allowed range before any fusion work starts.
  if (opt.max_dense_qubits < 1 || opt.max_dense_qubits > 10) {
    kivo_common::fatal("fuse_blocks: max_dense_qubits must be 1..10, got " +
                       std::to_string(opt.max_dense_qubits));
  }
  if (opt.max_diagonal_qubits < 1 || opt.max_diagonal_qubits > 20) {
    kivo_common::fatal("fuse_blocks: max_diagonal_qubits must be 1..20, got " +
                       std::to_string(opt.max_diagonal_qubits));
  }
  // dense_cost is indexed by width up to max_dense_qubits, so it needs max_dense_qubits + 1
  // entries; the default of 5 uses all 6 entries.
  if (opt.dense_cost.size() <= opt.max_dense_qubits) {
    kivo_common::fatal("fuse_blocks: dense_cost needs an entry for every width up to " +
                       std::to_string(opt.max_dense_qubits));
  }
}

}  // namespace

FusibleGate classify_for_fusion(const Instruction& ins, uint64_t n_qubits, const BlockFusionOptions& opt) {
  // This uses the same test as the fusion pass, but ignores dense_qubits and fills no local ids.
  Item it;
  FusibleGate out;
  if (!read_item(ins, n_qubits, opt, it)) return out;
  out.fusible = true;
  out.diagonal = it.diag;
  out.qubits = std::move(it.qubits);
  return out;
}

std::vector<FusedOp> fuse_blocks(std::span<const Instruction> instructions, uint64_t n_qubits,
                                 const BlockFusionOptions& opt) {
  // Bad options are reported before the fuser touches any instruction.
  check_options(opt);
  return BlockFuser(instructions, n_qubits, opt).run();
}

template <class F>
void apply_fused_op(kivo_core::StateVector<F>& state, const FusedOp& op) {
  using CF = std::complex<F>;
  const std::span<const uint64_t> t(op.targets);
  switch (op.kind) {
    case FusedOp::Kind::Dense: {
      // One- and two-qubit dense ops use the dedicated kernels; the entry-count checks guard the
      // fixed-size copies.
      if (op.targets.size() == 1 && op.entries.size() == 4) {
        kivo_core::Matrix2<F> m;
        for (size_t i = 0; i < 4; ++i) m[i] = CF(op.entries[i]);
        kivo_core::apply_single_qubit_gate<F>(state, m, t[0]);
      } else if (op.targets.size() == 2 && op.entries.size() == 16) {
        kivo_core::Matrix4<F> m;
        for (size_t i = 0; i < 16; ++i) m[i] = CF(op.entries[i]);
        kivo_core::apply_two_qubit_gate<F>(state, m, t[0], t[1]);
      } else if constexpr (std::is_same_v<F, double>) {
        kivo_core::apply_multi_qubit_gate<double>(state, op.entries, t);
      } else {
        // For non-double precision, a converted copy of the entries is built for this call.
        const std::vector<CF> m(op.entries.begin(), op.entries.end());
        kivo_core::apply_multi_qubit_gate<F>(state, m, t);
      }
      return;
    }
    case FusedOp::Kind::Diagonal: {
      if constexpr (std::is_same_v<F, double>) {
        kivo_core::apply_diagonal_gate<double>(state, op.entries, t);
      } else {
        const std::vector<CF> diag(op.entries.begin(), op.entries.end());
        kivo_core::apply_diagonal_gate<F>(state, diag, t);
      }
      return;
    }
    // A Pass entry falls through to the instruction dispatch below; the other kinds return inside
    // the switch.
    case FusedOp::Kind::Pass:
      break;
  }
  if (op.instruction != nullptr) {
    if (const auto* g = op.instruction->get_if<ApplyGate>()) {
      apply_gate_typed<F>(state, g->gate, g->targets);
      return;
    }
    if (const auto* u = op.instruction->get_if<ApplyUnitary>()) {
      apply_unitary_typed<F>(state, u->matrix, u->targets);
      return;
    }
  }
  // Reached for a Pass entry that has no instruction or holds something other than a gate or
  // unitary.
  kivo_common::fatal("apply_fused_op: pass-through entry is not a gate or unitary");
}

// The explicit instantiations let the template's definition stay in this file.
template void apply_fused_op<float>(kivo_core::StateVector<float>&, const FusedOp&);
template void apply_fused_op<double>(kivo_core::StateVector<double>&, const FusedOp&);

}  // namespace kivo_simulator
