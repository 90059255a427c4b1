/*
 * Implements fuse_gates with a single-pass Fuser that keeps, for each qubit, a pending 2x2 product
 * of the one-target gates and unitaries seen since that qubit was last touched. Each instruction
 * goes to step. It either multiplies into a slot (accumulate), empties two slots into a 4x4
 * product for a fusible gate (take, fold), or emits the pending matrices of the qubits an
 * instruction touches (flush, flush_all) before copying it. listed_ records which slots may hold a
 * matrix, so flush_all need not scan every qubit. A Fuser is used once, because run moves out_
 * away.
 */
#include "simulator/fusion.h"

#include <algorithm>
#include <array>
#include <string>

#include "common/error.h"
#include "common/interrupt.h"
#include "core/two_qubit_matrix.h"

namespace kivo_simulator {
namespace {

using M2 = std::array<C64, 4>;   // row-major 2x2
using M4 = std::array<C64, 16>;  // row-major 4x4, first target = index bit 0

// take returns this for an empty slot, so fold treats a qubit with nothing pending as unchanged.
constexpr M2 kIdentity = {C64(1, 0), C64(0, 0), C64(0, 0), C64(1, 0)};

// Plain complex product (no special recovery of infinities).
inline C64 mul(C64 a, C64 b) {
  return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

// Returns a·b, so passing the later matrix as a gives a product that applies b first.
M2 mul2(const M2& a, const M2& b) {
  M2 m;
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 2; ++c) m[r * 2 + c] = mul(a[r * 2], b[c]) + mul(a[r * 2 + 1], b[2 + c]);
  return m;
}

// g · (p1 ⊗ p0), where p0 acts on index bit 0 and p1 on index bit 1.
M4 fold(const M4& g, const M2& p0, const M2& p1) {
  // k = p1 ⊗ p0: entry (a,b) multiplies p1 at the high bits of a and b by p0 at the low bits; e.g.
  // a=2, b=3 gives p1[1][1]·p0[0][1].
  M4 k;
  for (int a = 0; a < 4; ++a)
    for (int b = 0; b < 4; ++b)
      k[a * 4 + b] = mul(p1[(a >> 1) * 2 + (b >> 1)], p0[(a & 1) * 2 + (b & 1)]);
  M4 m;
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) {
      C64 sum = mul(g[r * 4], k[c]);
      for (int j = 1; j < 4; ++j) sum += mul(g[r * 4 + j], k[j * 4 + c]);
      m[r * 4 + c] = sum;
    }
  }
  return m;
}

// Merges one lambda per instruction alternative into a single visitor for std::visit in step; the
// deduction guide below lets Overloaded{...} deduce Fs from the lambdas.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

class Fuser {
 public:
  Fuser(const std::vector<Instruction>& in, uint64_t n_qubits) : in_(in), n_(n_qubits) {
    // Only one-target operations create pending matrices, so slots are
    // needed up to the highest such in-range qubit and no further.
    uint64_t hi = 0;
    for (const Instruction& ins : in_) {
      const std::vector<uint64_t>* t = nullptr;
      if (const auto* g = ins.get_if<ApplyGate>()) t = &g->targets;
      if (const auto* u = ins.get_if<ApplyUnitary>()) t = &u->targets;
      // Out-of-range qubits are left out of hi; accumulate's check throws on them before any slot
      // is indexed.
      if (t != nullptr && t->size() == 1 && (*t)[0] < n_) hi = std::max(hi, (*t)[0] + 1);
    }
    // listed_ never holds more than hi entries, since each slot is queued at most once between
    // flush_all calls.
    slots_.resize(hi);
    listed_.reserve(hi);
    out_.reserve(in_.size());
  }

  std::vector<Instruction> run() {
    // Steps through the list in order with for_each_checked from common/interrupt.h, then emits
    // whatever is still pending at the end.
    kivo_common::for_each_checked(0, in_.size(), 1024, [&](uint64_t i) { step(in_[i]); });
    flush_all();
    return std::move(out_);
  }

 private:
  // m only means something while pending is set. listed can stay true after a one-qubit flush, so
  // a later accumulate on the same qubit does not queue it twice.
  struct Slot {
    M2 m;
    bool pending = false;
    bool listed = false;  // queued in listed_ since the last flush_all
  };

  void check(uint64_t q) const {
    if (q >= n_) {
      kivo_common::fatal("fuse_gates: qubit index " + std::to_string(q) +
                         " out of range for " + std::to_string(n_) + " qubits");
    }
  }

  // The pending matrix of q becomes m · pending.
  void accumulate(uint64_t q, const M2& m) {
    check(q);
    Slot& s = slots_[q];  // q < slots_.size() by construction
    if (s.pending) {
      // The new matrix acts after what is pending, so it goes on the left: H then T on q leaves
      // T·H.
      s.m = mul2(m, s.m);
      return;
    }
    s.m = m;
    s.pending = true;
    if (!s.listed) {
      s.listed = true;
      listed_.push_back(q);
    }
  }

  // Empties q's slot and returns its matrix, the identity when empty.
  M2 take(uint64_t q) {
    check(q);
    // take and flush can be called for in-range qubits that never had a one-target operation, and
    // those lie beyond slots_.
    if (q >= slots_.size() || !slots_[q].pending) return kIdentity;
    slots_[q].pending = false;
    return slots_[q].m;
  }

  void flush(uint64_t q) {
    check(q);
    if (q >= slots_.size() || !slots_[q].pending) return;
    slots_[q].pending = false;
    const M2& m = slots_[q].m;
    // Emitted as a one-target unitary whose four entries are the row-major pending product.
    out_.push_back(ApplyUnitary{std::vector<C64>(m.begin(), m.end()), {q}});
  }

  void flush_if_in_range(uint64_t q) {
    // Qubits out of range in copied instructions are skipped without error: Measure on qubit 7 of
    // 4 qubits flushes nothing.
    if (q < n_) flush(q);
  }

  // Same output as flushing every qubit 0 .. n-1 in ascending order: only
  // the queued qubits can hold a pending matrix.
  void flush_all() {
    std::sort(listed_.begin(), listed_.end());
    for (uint64_t q : listed_) {
      flush(q);
      // Clearing listed lets the next accumulate on q queue it again.
      slots_[q].listed = false;
    }
    listed_.clear();
  }

  void step(const Instruction& ins) {
    std::visit(
        Overloaded{
            [&](const ApplyGate& g) {
              const std::vector<uint64_t>& t = g.targets;
              if (t.size() == 1) {
                accumulate(t[0], kivo_core::matrix_2x2<double>(g.gate));
              } else if (t.size() == 2 && kivo_core::has_matrix_4x4(g.gate.kind)) {
                // Both targets are range-checked before either slot is emptied.
                check(t[0]);
                check(t[1]);
                // The first target is index bit 0 and pending matrices act before the gate, so the
                // result is g·(p1⊗p0); an empty slot contributes the identity.
                const M2 p0 = take(t[0]);
                const M2 p1 = take(t[1]);
                const M4 m = fold(kivo_core::matrix_4x4<double>(g.gate), p0, p1);
                out_.push_back(ApplyUnitary{std::vector<C64>(m.begin(), m.end()), {t[0], t[1]}});
              } else if (t.size() == 2) {
                flush(t[0]);
                flush(t[1]);
                out_.push_back(ins);
              } else {
                // Gates with three or more targets (or none) skip out-of-range qubits instead of
                // throwing.
                for (uint64_t q : t) flush_if_in_range(q);
                out_.push_back(ins);
              }
            },
            [&](const ApplyUnitary& u) {
              if (u.targets.size() == 1) {
                // Only the first four entries are read; a longer matrix is accepted and its
                // remaining entries are ignored.
                if (u.matrix.size() < 4) {
                  kivo_common::fatal("fuse_gates: one-target ApplyUnitary has " +
                                     std::to_string(u.matrix.size()) +
                                     " matrix entries, needs 4");
                }
                accumulate(u.targets[0], {u.matrix[0], u.matrix[1], u.matrix[2], u.matrix[3]});
                return;
              }
              for (uint64_t q : u.targets) flush_if_in_range(q);
              out_.push_back(ins);
            },
            [&](const ApplyNoise& n) {
              flush_if_in_range(n.target);
              out_.push_back(ins);
            },
            [&](const ApplyNoise2& n) {
              flush_if_in_range(n.q0);
              flush_if_in_range(n.q1);
              out_.push_back(ins);
            },
            [&](const Measure& m) {
              flush_if_in_range(m.qubit);
              out_.push_back(ins);
            },
            [&](const Reset& r) {
              flush_if_in_range(r.qubit);
              out_.push_back(ins);
            },
            // Touch every qubit; bodies are copied as they are.
            [&](const MeasureAll&) { flush_all_then_copy(ins); },
            [&](const IfEq&) { flush_all_then_copy(ins); },
            [&](const IfElse&) { flush_all_then_copy(ins); },
            [&](const WhileLoop&) { flush_all_then_copy(ins); },
            [&](const ForLoop&) { flush_all_then_copy(ins); },
            [&](const Switch&) { flush_all_then_copy(ins); },
        },
        ins.v);
  }

  void flush_all_then_copy(const Instruction& ins) {
    flush_all();
    out_.push_back(ins);
  }

  // in_ is a reference, so the Fuser must not outlive the input list.
  const std::vector<Instruction>& in_;
  const uint64_t n_;
  // Indexed by qubit and sized once in the constructor.
  std::vector<Slot> slots_;
  std::vector<uint64_t> listed_;
  std::vector<Instruction> out_;
};

}  // namespace

std::vector<Instruction> fuse_gates(const std::vector<Instruction>& instructions,
                                    uint64_t n_qubits) {
  return Fuser(instructions, n_qubits).run();
}

}  // namespace kivo_simulator
