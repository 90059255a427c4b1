/*
 * Builds the disentangler candidates and the per-candidate data a sweep reads repeatedly.
 * build_candidates makes the identity candidate, then for every entangler a representative word on
 * site 0, a representative word moved to site 1, and the entangler, with their 4x4 product.
 * make_candidate_table takes that list and does two things. It groups candidates whose matrices
 * differ by a one-qubit product applied after them, and it records, for each of the 16 local
 * Paulis, the site count after each candidate. lookahead_penalty recomputes the same counts on
 * demand and sums them with decaying weights.
 */
#include "camps/camps_candidates.h"

#include <cmath>
#include <utility>

#include "common/error.h"
#include "common/fmt.h"
#include "core/simd.h"
#include "stabilizer/pauli_op.h"

namespace kivo_camps {

using kivo_core::simd::cmul;
using kivo_stabilizer::CliffordKind;
using kivo_stabilizer::CliffordOp;
using matrices::C64;

namespace {

// The k-th local Pauli in the look-ahead list weighs kDecay^k: 1, 0.7, 0.49, and so on.
constexpr double kDecay = 0.7;
// Absolute tolerance used for both the pivot size and the 2x2 minors in is_local_product.
constexpr double kProductTolerance = 1e-9;

// Representative words are written on local qubit 0, so the ops of the second word are moved to
// local qubit 1 here.
CliffordOp shift_to_site1(const CliffordOp& op) {
  if (op.two_qubit()) {
    kivo_common::fatal(kivo_common::fill("shift_to_site1: {} is not single-qubit",
                                         {kivo_stabilizer::clifford_op_text(op)}));
  }
  return {op.kind, 1, op.q1};
}

// The sites (0, 1 or 2) a local Pauli acts on after G·P·G† for every op.
unsigned support_after(std::span<const CliffordOp> ops, const LocalPauli& p) {
  // LocalPauli order is (x_j, z_j, x_{j+1}, z_{j+1}), so x takes p[0] and p[2], and z takes p[1]
  // and p[3].
  kivo_stabilizer::pauli::PauliOp op = kivo_stabilizer::pauli::PauliOp::identity(2);
  op.x = {p[0], p[2]};
  op.z = {p[1], p[3]};
  // Ops are conjugated in list order, first op first, matching the order in which the candidate
  // matrix is built.
  for (const CliffordOp& g : ops) kivo_stabilizer::conj_gate_forward(op, g);
  return ((op.x[0] | op.z[0]) & 1u) + ((op.x[1] | op.z[1]) & 1u);
}

// Computes a·b†, taking b†[k][j] = conj(b[j][k]). For unitary b, a = (U ⊗ V)·b exactly when this
// product equals U ⊗ V.
Mat4 times_adjoint(const Mat4& a, const Mat4& b) {
  Mat4 m{};
  for (size_t i = 0; i < 4; ++i) {
    for (size_t j = 0; j < 4; ++j) {
      C64 s(0.0, 0.0);
      for (size_t k = 0; k < 4; ++k) s += cmul(a[i * 4 + k], std::conj(b[j * 4 + k]));
      m[i * 4 + j] = s;
    }
  }
  return m;
}

// True when k = U ⊗ V for one-qubit matrices U (high index bit) and V (low
// bit): the realigned matrix R[(r1 c1), (r0 c0)] = k[(r1 r0), (c1 c0)] has
// rank 1.
bool is_local_product(const Mat4& k) {
  // Realignment: row index i packs (r1, c1) and column index j packs (r0, c0), so a product U ⊗ V
  // becomes the outer product of the entries of U and V.
  auto r = [&](size_t i, size_t j) {
    const size_t r1 = i >> 1, c1 = i & 1, r0 = j >> 1, c0 = j & 1;
    return k[(r1 * 2 + r0) * 4 + (c1 * 2 + c0)];
  };
  // The largest-magnitude entry is the pivot, so the minor test divides nothing and compares
  // against the strongest row and column.
  size_t p = 0, q = 0;
  for (size_t i = 0; i < 4; ++i) {
    for (size_t j = 0; j < 4; ++j) {
      if (std::abs(r(i, j)) > std::abs(r(p, q))) p = i, q = j;
    }
  }
  // The negated comparison also returns false for NaN. A matrix with all entries near zero is not
  // treated as a product.
  if (!(std::abs(r(p, q)) > kProductTolerance)) return false;
  for (size_t i = 0; i < 4; ++i) {
    for (size_t j = 0; j < 4; ++j) {
      // Rank 1 holds exactly when every minor through the pivot row and column vanishes. For R =
      // u·vᵀ, u_i v_j·u_p v_q − u_i v_q·u_p v_j = 0.
      if (std::abs(cmul(r(i, j), r(p, q)) - cmul(r(i, q), r(p, j))) > kProductTolerance) return false;
    }
  }
  return true;
}

}  // namespace

std::vector<Candidate> build_candidates(const std::vector<Word>& reps) {
  std::vector<Candidate> out;
  // Matches the count 1 + 4·|reps|²: 145 candidates for the 6 fast representatives and 2305 for
  // the 24 full ones.
  out.reserve(1 + 4 * reps.size() * reps.size());
  // Only this candidate sets is_identity; the loop leaves the default false.
  out.push_back({{}, matrices::identity4(), true});
  const CliffordOp entanglers[4] = {{CliffordKind::Cnot, 0, 1},
                                    {CliffordKind::Cnot, 1, 0},
                                    {CliffordKind::Swap, 0, 1},
                                    {CliffordKind::Iswap, 0, 1}};
  for (const CliffordOp& e : entanglers) {
    for (const Word& a : reps) {
      for (const Word& b : reps) {
        Candidate c;
        c.ops = a;
        for (const CliffordOp& g : b) c.ops.push_back(shift_to_site1(g));
        c.ops.push_back(e);
        c.matrix = matrices::identity4();
        // Each op's matrix multiplies on the left, so the first op ends up rightmost and acts
        // first.
        for (const CliffordOp& g : c.ops) c.matrix = matrices::matmul4(matrices::op_4x4_local(g), c.matrix);
        out.push_back(std::move(c));
      }
    }
  }
  return out;
}

double lookahead_penalty(std::span<const CliffordOp> ops, std::span<const LocalPauli> locals) {
  double penalty = 0.0;
  double weight = 1.0;
  for (const LocalPauli& p : locals) {
    // Recomputed for every call, rather than read from CandidateTable::support_after. For example,
    // X on the control through Cnot(0, 1) becomes X⊗X: after 2, before 1, adding +1·weight.
    // Candidates that shrink support add negative terms.
    const double after = support_after(ops, p);
    const double before = local_support(p);
    penalty += weight * (after - before);
    weight *= kDecay;
  }
  return penalty;
}

CandidateTable make_candidate_table(std::vector<Candidate> candidates) {
  CandidateTable t;
  t.candidates = std::move(candidates);
  const size_t count = t.candidates.size();
  t.spectrum_class.resize(count);
  t.support_after.resize(count);
  for (size_t i = 0; i < count; ++i) {
    const Candidate& c = t.candidates[i];
    // Starts at the current class count, which means "new class" unless a leader matches.
    size_t cls = t.class_leader.size();
    for (size_t k = 0; k < t.class_leader.size(); ++k) {
      const Mat4& leader = t.candidates[t.class_leader[k]].matrix;
      // Only class leaders are compared, and the first match wins. Candidate 0 finds no leaders,
      // so the identity always founds class 0.
      if (is_local_product(times_adjoint(c.matrix, leader))) {
        cls = k;
        break;
      }
    }
    if (cls == t.class_leader.size()) t.class_leader.push_back(i);
    t.spectrum_class[i] = cls;
    for (size_t idx = 0; idx < 16; ++idx) {
      // Bit order matches local_index, so support_after[i][local_index(p)] reads this entry. For
      // example, idx 6 = 0b0110 gives Z on site j and X on site j+1.
      const LocalPauli p = {static_cast<uint8_t>(idx & 1), static_cast<uint8_t>((idx >> 1) & 1),
                            static_cast<uint8_t>((idx >> 2) & 1), static_cast<uint8_t>((idx >> 3) & 1)};
      t.support_after[i][idx] = static_cast<uint8_t>(support_after(c.ops, p));
    }
  }
  return t;
}

}  // namespace kivo_camps
