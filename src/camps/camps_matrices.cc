/*
 * Supplies the small dense matrices behind the CAMPS candidates. One-qubit Clifford kinds get
 * their 2x2 matrix from the core gate of the same name. Words multiply into G_k⋯G_1, and
 * op_4x4_local places a one-qubit matrix on either index bit of the 4x4 basis b0 + 2·b1, with
 * two-qubit kinds written out entry by entry. full_1q_reps searches words in H and S breadth-first
 * and keeps one word per matrix up to a global phase, compared through phase_key.
 */
#include "camps/camps_matrices.h"

#include <cmath>
#include <cstdint>

#include "common/error.h"
#include "common/fmt.h"
#include "core/gates.h"
#include "core/simd.h"

namespace kivo_camps::matrices {

using kivo_core::simd::cmul;
using kivo_stabilizer::CliffordKind;
using kivo_stabilizer::CliffordOp;
using kivo_stabilizer::clifford_op_text;

namespace {

// The number of one-qubit Cliffords up to a global phase.
constexpr size_t kFullCount = 24;
// Cap on the search depth. The expected list in the tests reaches its 24th word at length 6.
constexpr size_t kMaxLevels = 8;

// A one-qubit op on local qubit 0, with q1 also 0.
CliffordOp one(CliffordKind kind) { return {kind, 0, 0}; }

Mat2 matmul2(const Mat2& a, const Mat2& b) {
  Mat2 m;
  for (size_t i = 0; i < 2; ++i) {
    for (size_t k = 0; k < 2; ++k) m[i * 2 + k] = cmul(a[i * 2], b[k]) + cmul(a[i * 2 + 1], b[2 + k]);
  }
  return m;
}

// The search key of a matrix: its entries with the phase of the first
// non-negligible one removed, times 10^6, rounded half away from zero.
std::array<int64_t, 8> phase_key(const Mat2& m) {
  // Dividing by the unit phase of the first non-negligible entry gives A and e^{iφ}·A the same
  // key. Rounding onto a 10⁻⁶ grid absorbs floating-point noise from the products.
  C64 u(1.0, 0.0);
  for (const C64& e : m) {
    const double a = std::abs(e);
    if (a > 1e-9) {
      u = e / a;
      break;
    }
  }
  const C64 uc = std::conj(u);
  std::array<int64_t, 8> key;
  for (size_t i = 0; i < 4; ++i) {
    const C64 v = cmul(m[i], uc);
    key[2 * i] = std::llround(v.real() * 1000000.0);
    key[2 * i + 1] = std::llround(v.imag() * 1000000.0);
  }
  return key;
}

void check_local(const CliffordOp& op, size_t q) {
  if (q > 1) {
    kivo_common::fatal(kivo_common::fill("two_qubit_4x4: {} 의 local qubit {} 가 범위를 벗어남",
                                         {clifford_op_text(op), std::to_string(q)}));
  }
}

}  // namespace

std::vector<Word> fast_1q_reps() {
  const CliffordOp h = one(CliffordKind::H), s = one(CliffordKind::S);
  return {{}, {h}, {s}, {h, s}, {s, h}, {h, s, h}};
}

std::vector<Word> full_1q_reps() {
  const CliffordOp h = one(CliffordKind::H), s = one(CliffordKind::S);
  std::vector<Word> found;
  std::vector<std::array<int64_t, 8>> keys;
  // Level d holds every word of length d. Each word, kept or not, is extended by H and then by S,
  // which yields shortest-first, H-before-S order.
  std::vector<Word> level{{}};
  for (size_t depth = 0; found.size() < kFullCount && depth < kMaxLevels; ++depth) {
    std::vector<Word> next;
    for (const Word& w : level) {
      const auto key = phase_key(word_2x2(w));
      bool seen = false;
      // Linear scan; at most 24 keys are ever stored.
      for (const auto& k : keys) seen = seen || k == key;
      if (!seen) {
        found.push_back(w);
        keys.push_back(key);
        // Returns as soon as the 24th distinct class appears, without finishing the level.
        if (found.size() == kFullCount) return found;
      }
      Word wh = w, ws = w;
      wh.push_back(h);
      ws.push_back(s);
      next.push_back(std::move(wh));
      next.push_back(std::move(ws));
    }
    level = std::move(next);
  }
  // Reached only if kMaxLevels runs out first, in which case fewer than 24 words are returned.
  return found;
}

Mat2 single_qubit_2x2(const CliffordOp& op) {
  using kivo_core::GateKind;
  // kGates[k] is taken as the gate for CliffordKind value k, so the first eight kind values must
  // stay in this order.
  static constexpr GateKind kGates[8] = {GateKind::H, GateKind::S, GateKind::Sdg, GateKind::X,
                                         GateKind::Y, GateKind::Z, GateKind::Sx,  GateKind::Sxdg};
  const size_t k = static_cast<size_t>(op.kind);
  if (k > 7) {
    kivo_common::fatal(kivo_common::fill("single_qubit_2x2: {} is not a single-qubit op",
                                         {clifford_op_text(op)}));
  }
  return kivo_core::matrix_2x2<double>(kivo_core::Gate::make(kGates[k]));
}

Mat2 word_2x2(std::span<const CliffordOp> word) {
  // Starts from the identity, so an empty word gives I. Each op multiplies on the left.
  Mat2 m = {C64(1.0, 0.0), C64(0.0, 0.0), C64(0.0, 0.0), C64(1.0, 0.0)};
  for (const CliffordOp& g : word) m = matmul2(single_qubit_2x2(g), m);
  return m;
}

Mat4 identity4() {
  Mat4 m{};
  // Indices 0, 5, 10 and 15 are the diagonal.
  for (size_t i = 0; i < 4; ++i) m[i * 5] = C64(1.0, 0.0);
  return m;
}

Mat4 op_4x4_local(const CliffordOp& op) {
  if (op.two_qubit()) return two_qubit_4x4(op);
  const Mat2 g = single_qubit_2x2(op);
  Mat4 m{};
  for (size_t r = 0; r < 4; ++r) {
    for (size_t c = 0; c < 4; ++c) {
      // Bit 0 of an index belongs to local qubit 0 and bit 1 to local qubit 1. The gate fills
      // entries only where the untouched bit agrees. For example, H with q0 = 1 maps column 0 to
      // rows 0 and 2.
      const size_t r0 = r & 1, r1 = r >> 1, c0 = c & 1, c1 = c >> 1;
      if (op.q0 == 0) {
        if (r1 == c1) m[r * 4 + c] = g[r0 * 2 + c0];
      } else if (r0 == c0) {
        m[r * 4 + c] = g[r1 * 2 + c1];
      }
    }
  }
  return m;
}

Mat4 two_qubit_4x4(const CliffordOp& op) {
  // a is the control and b the target for Cnot and Cy.
  const size_t a = op.q0, b = op.q1;
  Mat4 m{};
  const C64 one(1.0, 0.0);
  switch (op.kind) {
    case CliffordKind::Cnot:
    case CliffordKind::Cz:
    case CliffordKind::Cy:
      check_local(op, a);
      check_local(op, b);
      for (size_t c = 0; c < 4; ++c) {
        // The bits of a and b are read from the input (column) index.
        const size_t ba = (c >> a) & 1, bb = (c >> b) & 1;
        if (op.kind == CliffordKind::Cz) {
          m[c * 4 + c] = ba && bb ? -one : one;
        } else if (!ba) {
          m[c * 4 + c] = one;
        } else {
          // A set control flips the target bit. For Cy, Y|0⟩ = i|1⟩ and Y|1⟩ = −i|0⟩. For example,
          // Cy(0, 1) sends column 1 to row 3 with i.
          const size_t row = c ^ (size_t{1} << b);
          m[row * 4 + c] = op.kind == CliffordKind::Cnot ? one : (bb ? C64(0.0, -1.0) : C64(0.0, 1.0));
        }
      }
      return m;
    case CliffordKind::Swap:
      // Exchanges basis states 1 and 2 and fixes 0 and 3.
      m[0] = m[1 * 4 + 2] = m[2 * 4 + 1] = m[15] = one;
      return m;
    case CliffordKind::Iswap:
      m[0] = m[15] = one;
      // |01⟩ and |10⟩ swap with a factor i.
      m[1 * 4 + 2] = m[2 * 4 + 1] = C64(0.0, 1.0);
      return m;
    case CliffordKind::Dcx:
      // Cnot(a, b) acts first, as the rightmost factor.
      return matmul4(two_qubit_4x4({CliffordKind::Cnot, b, a}), two_qubit_4x4({CliffordKind::Cnot, a, b}));
    default:
      kivo_common::fatal(kivo_common::fill("two_qubit_4x4: {} is not a supported two-qubit op",
                                           {clifford_op_text(op)}));
  }
}

Mat4 matmul4(const Mat4& a, const Mat4& b) {
  Mat4 m{};
  for (size_t i = 0; i < 4; ++i) {
    for (size_t k = 0; k < 4; ++k) {
      const C64 aik = a[i * 4 + k];
      // These matrices are mostly zeros, so exact-zero entries are skipped.
      if (aik == C64(0.0, 0.0)) continue;
      for (size_t j = 0; j < 4; ++j) m[i * 4 + j] += cmul(aik, b[k * 4 + j]);
    }
  }
  return m;
}

}  // namespace kivo_camps::matrices
