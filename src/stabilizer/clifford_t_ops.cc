/*
 * Rewrites a Clifford+T circuit as basic gates, carries the Z of each T gate to the end of the
 * circuit by conjugation, and sums the resulting branches into one coefficient per distinct Pauli
 * key. flatten turns every gate kind into H, S, Sdg, X, Y, Z, CX, T or Tdg. decompose walks that
 * list, passing each Clifford gate to a callback and conjugating every Pauli recorded so far.
 * expand_terms reduces the recorded keys to a basis, then sums the 2^t branches per key, either
 * over kernel cosets or one T gate at a time when keys merge heavily. extract_generators and
 * solve_f2 are standalone tableau and GF(2) helpers.
 */
#include "stabilizer/clifford_t_ops.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>

#include "common/error.h"
#include "common/interrupt.h"
#include "common/memory.h"
#include "common/pool.h"
#include "stabilizer/gf2_table.h"
#include "stabilizer/gf2_words.h"

namespace kivo_stabilizer::clifford_t {

namespace {

constexpr double kQuarterTurn = 1.5707963267948966;

BasicOp basic(BasicKind k, size_t a, size_t b = 0) { return BasicOp{k, a, b}; }

void check_qubit(size_t q, size_t n) {
  // Valid qubits are 0..n−1; for example, n = 3 with q = 3 is fatal.
  if (q >= n) {
    kivo_common::fatal("Clifford+T 연산의 qubit " + std::to_string(q) + " 이 큐비트 수 " +
                       std::to_string(n) + " 의 범위 밖입니다");
  }
}

}  // namespace

size_t t_count(std::span<const CliffordTOp> ops) {
  return static_cast<size_t>(std::count_if(ops.begin(), ops.end(), [](const CliffordTOp& op) { return is_t_kind(op.kind); }));
}

std::vector<BasicOp> flatten(std::span<const CliffordTOp> ops) {
  std::vector<BasicOp> out;
  // Most kinds emit one basic op and a few emit up to six, so this reservation is a guess and the
  // vector may still grow.
  out.reserve(ops.size() * 2);
  for (const CliffordTOp& op : ops) {
    const size_t a = op.q0, b = op.q1;
    switch (op.kind) {
      case CtKind::H: out.push_back(basic(BasicKind::H, a)); break;
      case CtKind::S: out.push_back(basic(BasicKind::S, a)); break;
      case CtKind::Sdg: out.push_back(basic(BasicKind::Sdg, a)); break;
      case CtKind::X: out.push_back(basic(BasicKind::X, a)); break;
      case CtKind::Y: out.push_back(basic(BasicKind::Y, a)); break;
      case CtKind::Z: out.push_back(basic(BasicKind::Z, a)); break;
      case CtKind::Sx:
        out.insert(out.end(), {basic(BasicKind::H, a), basic(BasicKind::S, a), basic(BasicKind::H, a)});
        break;
      case CtKind::Sxdg:
        out.insert(out.end(), {basic(BasicKind::H, a), basic(BasicKind::Sdg, a), basic(BasicKind::H, a)});
        break;
      case CtKind::Cnot: out.push_back(basic(BasicKind::CX, a, b)); break;
      case CtKind::Cz:
        out.insert(out.end(), {basic(BasicKind::H, b), basic(BasicKind::CX, a, b), basic(BasicKind::H, b)});
        break;
      case CtKind::Cy:
        out.insert(out.end(), {basic(BasicKind::Sdg, b), basic(BasicKind::CX, a, b), basic(BasicKind::S, b)});
        break;
      case CtKind::Swap:
        out.insert(out.end(), {basic(BasicKind::CX, a, b), basic(BasicKind::CX, b, a), basic(BasicKind::CX, a, b)});
        break;
      case CtKind::Iswap:
        out.insert(out.end(), {basic(BasicKind::S, a), basic(BasicKind::S, b), basic(BasicKind::H, a),
                               basic(BasicKind::CX, a, b), basic(BasicKind::CX, b, a), basic(BasicKind::H, b)});
        break;
      case CtKind::Dcx:
        out.insert(out.end(), {basic(BasicKind::CX, a, b), basic(BasicKind::CX, b, a)});
        break;
      case CtKind::T: out.push_back(basic(BasicKind::T, a)); break;
      case CtKind::Tdg: out.push_back(basic(BasicKind::Tdg, a)); break;
    }
  }
  return out;
}

void conjugate(PackedPauli& p, const BasicOp& op) {
  uint64_t* x = p.x.data();
  uint64_t* z = p.z.data();
  const size_t q = op.a;
  const unsigned xq = gf2::get(x, q), zq = gf2::get(z, q);
  // phase counts powers of i, so d is a number of quarter turns taken mod 4.
  auto add = [&](unsigned d) { p.phase = static_cast<uint8_t>((p.phase + d) & 3); };
  switch (op.kind) {
    case BasicKind::H:
      // H swaps the X and Z bits, and H·X·Z·H = Z·X = −X·Z, so a qubit with both bits set gains
      // two quarter turns.
      add(2 * (xq & zq));
      gf2::put(x, q, zq);
      gf2::put(z, q, xq);
      break;
    case BasicKind::S:
      // S·X·S† = Y = i·X·Z, so an X bit adds one quarter turn and toggles the Z bit; X·Z becomes
      // Y·Z = i·X.
      add(xq);
      gf2::put(z, q, zq ^ xq);
      break;
    case BasicKind::Sdg:
      // S†·X·S = −Y = i^3·X·Z, so this is the S case with three quarter turns.
      add(3 * xq);
      gf2::put(z, q, zq ^ xq);
      break;
    // A Pauli gate only negates letters it anticommutes with: X flips the sign of a Z bit, Z that
    // of an X bit, and Y that of a lone X or a lone Z, but not of X·Z.
    case BasicKind::X: add(2 * zq); break;
    case BasicKind::Y: add(2 * (xq ^ zq)); break;
    case BasicKind::Z: add(2 * xq); break;
    case BasicKind::CX:
      // CX copies an X on the control to the target and a Z on the target to the control; X parts
      // stay X and Z parts stay Z, so the X^x Z^z order and the phase do not change.
      if (xq) gf2::flip(x, op.b);
      if (gf2::get(z, op.b)) gf2::flip(z, q);
      break;
    case BasicKind::T:
    // decompose consumes T kinds before ever calling conjugate.
    case BasicKind::Tdg: break;
  }
}

TDecomposition decompose(size_t n, std::span<const BasicOp> ops,
                         const std::function<void(const BasicOp&)>& clifford) {
  TDecomposition d;
  d.n = n;
  d.words = gf2::words_for(n);
  for (const BasicOp& op : ops) {
    kivo_common::interruption_point();  // a Clifford gate costs up to O(n^2 / 64)
    check_qubit(op.a, n);
    if (op.kind == BasicKind::CX) check_qubit(op.b, n);
    if (op.kind == BasicKind::T || op.kind == BasicKind::Tdg) {
      // The T gate's Z on its qubit is recorded with phase 0; only Clifford gates after it will
      // conjugate it.
      PackedPauli p{std::vector<uint64_t>(d.words, 0), std::vector<uint64_t>(d.words, 0), 0};
      gf2::set(p.z.data(), op.a);
      d.paulis.push_back(std::move(p));
      const bool dagger = op.kind == BasicKind::Tdg;
      d.coef_i.push_back(t_identity_coef(dagger));
      d.coef_z.push_back(t_z_coef(dagger));
      continue;
    }
    // The callback sees every Clifford gate in circuit order; T kinds never reach it.
    clifford(op);
    for (PackedPauli& p : d.paulis) conjugate(p, op);
  }
  return d;
}

void check_fits_memory(const char* what, uint64_t count, uint64_t bytes) {
  const uint64_t physical = kivo_common::physical_memory_bytes();
  // A reported size of 0 skips the check.
  if (physical == 0) return;
  // Computed in 128 bits so the product cannot wrap; for example, 2^62 items of 16 bytes is 2^66
  // bytes, which is then clamped to SIZE_MAX for the report.
  const unsigned __int128 need = static_cast<unsigned __int128>(count) * bytes;
  if (need > physical) {
    kivo_common::allocation_failure(what, need > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(need));
  }
}

// The expansion one T gate at a time: after gate j the coefficients hold
// a_j·old + b_j·P_j·old, P_j multiplied on the left, equal keys merged.
static void expand_merged(const TDecomposition& d, const std::vector<uint64_t>& slot, TermSet& ts) {
  const size_t r = ts.rank, words = d.words, kw = 2 * words;
  const uint64_t n_slots = uint64_t{1} << r;
  const gf2::XorTable key_tab(r, kw, ts.basis.data());
  // Only the x half of each slot's key is kept, because the sign of P_j·X^x Z^z depends only on
  // z_j·x.
  std::vector<uint64_t> xs(n_slots * words);
  kivo_common::parallel_for(0, n_slots, 4096, [&](size_t lo, size_t hi) {
    kivo_common::interruption_point();
    std::vector<uint64_t> key(kw);
    for (size_t s = lo; s < hi; ++s) {
      key_tab.eval(s, key.data());
      std::copy_n(key.data(), words, xs.data() + s * words);
    }
  });
  Complex iphase[4];
  for (int q = 0; q < 4; ++q) iphase[q] = Complex(std::cos(q * kQuarterTurn), std::sin(q * kQuarterTurn));
  std::vector<Complex> cur(n_slots, Complex(0.0, 0.0)), next(n_slots);
  // Before any T gate there is a single term: the identity key at slot 0 with coefficient 1.
  cur[0] = Complex(1.0, 0.0);
  uint64_t reach = 0;  // populated slots lie in the span of the slots seen so far
  for (size_t j = 0; j < d.paulis.size(); ++j) {
    const PackedPauli& p = d.paulis[j];
    const Complex a = d.coef_i[j];
    // b carries P_j's own phase i^phase along with the Z coefficient of the T gate.
    const Complex b = ch_form::cmul(d.coef_z[j], iphase[p.phase & 3]);
    const Complex minus_b(-b.real(), -b.imag());
    const uint64_t sj = slot[j];
    reach |= sj;
    kivo_common::parallel_for(0, n_slots, 4096, [&](size_t lo, size_t hi) {
      kivo_common::interruption_point();
      for (size_t s = lo; s < hi; ++s) {
        // Every slot in the span of the slots seen has no bit outside reach, so a slot with such a
        // bit is certainly empty; the test only skips work and does not find every empty slot.
        if ((s & ~reach) != 0) {
          next[s] = Complex(0.0, 0.0);
          continue;
        }
        // Multiplying by P_j moves a key from slot s^sj to slot s, so each new coefficient is a
        // times the old one at s plus b (with its sign) times the old one at s^sj.
        const size_t from = s ^ sj;
        // P_j · X^x Z^z = i^p_j · (−1)^(z_j·x) · X^(x ⊕ x_j) Z^(z ⊕ z_j).
        const bool sign = gf2::parity_and(p.z.data(), xs.data() + from * words, words);
        const Complex moved = ch_form::cmul(sign ? minus_b : b, cur[from]);
        const Complex kept = ch_form::cmul(a, cur[s]);
        next[s] = Complex(kept.real() + moved.real(), kept.imag() + moved.imag());
      }
    });
    // next is fully rewritten on every pass, so it needs no clearing between gates.
    cur.swap(next);
  }
  ts.coef = std::move(cur);
}

TermSet expand_terms(const TDecomposition& d, size_t term_bytes) {
  const size_t t = d.paulis.size();
  // Branch numbers g, pair_mask and the 1 << t comparison below all need t bits inside a 64-bit
  // word.
  if (t > 62) kivo_common::fatal("expand_terms: T-count " + std::to_string(t) + " 은 62 를 넘을 수 없습니다");
  TermSet ts;
  ts.n = d.n;
  ts.words = d.words;
  const size_t kw = 2 * d.words;

  // A fully reduced basis of the keys: every pivot bit belongs to one basis
  // vector only, so the coordinates of a key are its bits at the pivots.
  std::vector<uint64_t> keys(t * kw);
  // Each recorded Pauli becomes a key of its x words followed by its z words.
  for (size_t j = 0; j < t; ++j) {
    std::copy_n(d.paulis[j].x.data(), d.words, keys.begin() + j * kw);
    std::copy_n(d.paulis[j].z.data(), d.words, keys.begin() + j * kw + d.words);
  }
  std::vector<size_t> pivots;
  std::vector<uint64_t> v(kw);
  for (size_t j = 0; j < t; ++j) {
    std::copy_n(keys.begin() + j * kw, kw, v.begin());
    for (size_t b = 0; b < pivots.size(); ++b)
      if (gf2::get(v.data(), pivots[b])) gf2::xor_into(v.data(), ts.basis.data() + b * kw, kw);
    if (!gf2::any(v.data(), kw)) continue;
    // After reduction v is zero at every existing pivot, so its lowest set bit becomes a new
    // pivot; earlier rows may still hold that bit until the back-substitution below.
    pivots.push_back(gf2::lowest(v.data(), kw));
    ts.basis.insert(ts.basis.end(), v.begin(), v.end());
  }
  const size_t r = pivots.size();
  // This clears pivot i from every earlier row; later rows were already reduced at it when
  // inserted. Afterwards each pivot bit occurs in exactly one basis row.
  for (size_t i = 0; i < r; ++i)
    for (size_t l = 0; l < i; ++l)
      if (gf2::get(ts.basis.data() + l * kw, pivots[i])) gf2::xor_into(ts.basis.data() + l * kw, ts.basis.data() + i * kw, kw);
  ts.rank = r;
  // One Complex per slot (2^r) plus the caller's own per-term bytes.
  check_fits_memory("Clifford+T 항 목록", uint64_t{1} << r, sizeof(Complex) + term_bytes);

  // Slot (coordinates) of each recorded Pauli; a branch's slot is the XOR of
  // the slots of its chosen Paulis.
  std::vector<uint64_t> slot(t, 0), pair_mask(t, 0);
  std::vector<uint8_t> phase(t);
  for (size_t j = 0; j < t; ++j) {
    for (size_t i = 0; i < r; ++i)
      if (gf2::get(keys.data() + j * kw, pivots[i])) slot[j] |= uint64_t{1} << i;
    phase[j] = d.paulis[j].phase;
    // Moving the Z factors of a later Pauli l past the X factors of P_j.
    for (size_t l = j + 1; l < t; ++l)
      if (gf2::parity_and(d.paulis[l].z.data(), d.paulis[j].x.data(), d.words)) pair_mask[j] |= uint64_t{1} << l;
  }

  const uint64_t n_slots = uint64_t{1} << r;
  // With many branches per key, multiplying the T gates in one at a time and
  // merging equal keys as they appear costs t·2^r instead of 2^t; the
  // coefficients then agree with the branch-by-branch sums to rounding.
  if (t >= 8 && static_cast<unsigned __int128>(t) * n_slots * 4 < (static_cast<unsigned __int128>(1) << t)) {
    expand_merged(d, slot, ts);
    return ts;
  }
  // Branches giving the same key differ by a kernel vector of the slot map.
  // With the kernel reduced so that each leading (highest) bit appears in its
  // own vector only, the branches of one key are g0 ⊕ Σ α_i κ_i, g0 the one
  // with zeros at every leading bit, and increasing α walks them in
  // increasing g.
  std::vector<uint64_t> span_vec, span_comb, kernel;
  std::vector<unsigned> span_piv;
  for (size_t j = 0; j < t; ++j) {
    // comb records which recorded Paulis make up s. If s reduces to zero, comb is a set of T gates
    // whose keys cancel, which is a kernel vector.
    uint64_t s = slot[j], comb = uint64_t{1} << j;
    for (size_t b = 0; b < span_piv.size(); ++b)
      if ((s >> span_piv[b]) & 1) {
        s ^= span_vec[b];
        comb ^= span_comb[b];
      }
    if (s == 0) {
      kernel.push_back(comb);
    } else {
      span_piv.push_back(static_cast<unsigned>(std::countr_zero(s)));
      span_vec.push_back(s);
      span_comb.push_back(comb);
    }
  }
  uint64_t leading = 0;
  // comb for gate j has bit j and only lower bits, so kernel vectors have distinct highest bits
  // rising with l. An earlier vector never holds a later leading bit, so clearing the earlier
  // leading bits leaves each leading bit in one vector.
  for (size_t l = 0; l < kernel.size(); ++l) {
    for (size_t i = 0; i < l; ++i) {
      const unsigned lead = 63 - static_cast<unsigned>(std::countl_zero(kernel[i]));
      if ((kernel[l] >> lead) & 1) kernel[l] ^= kernel[i];
    }
    leading |= uint64_t{1} << (63 - std::countl_zero(kernel[l]));
  }
  std::vector<uint64_t> free_bits;
  for (size_t j = 0; j < t; ++j)
    if (!((leading >> j) & 1)) free_bits.push_back(uint64_t{1} << j);
  const gf2::XorTable deposit(free_bits.size(), 1, free_bits.data());
  const gf2::XorTable kernel_tab(kernel.size(), 1, kernel.data());
  const gf2::XorTable slot_tab(t, 1, slot.data());

  // Products of the first `low` coefficients, each formed in order from 1.
  const size_t low = std::min<size_t>(t, 10);
  std::vector<Complex> prefix{Complex(1.0, 0.0)};
  for (size_t j = 0; j < low; ++j) {
    std::vector<Complex> next(prefix.size() * 2);
    for (size_t l = 0; l < prefix.size(); ++l) {
      next[l] = ch_form::cmul(prefix[l], d.coef_i[j]);
      next[l + prefix.size()] = ch_form::cmul(prefix[l], d.coef_z[j]);
    }
    prefix = std::move(next);
  }
  Complex iphase[4];
  for (int q = 0; q < 4; ++q) iphase[q] = Complex(std::cos(q * kQuarterTurn), std::sin(q * kQuarterTurn));

  const uint64_t n_alpha = uint64_t{1} << kernel.size();
  const uint64_t low_mask = (uint64_t{1} << low) - 1;
  ts.coef.assign(n_slots, Complex(0.0, 0.0));
  // Each slot evaluates n_alpha branches, so chunks aim at roughly 4096 branch evaluations, never
  // fewer than one slot.
  const size_t grain = static_cast<size_t>(std::max<uint64_t>(1, 4096 / n_alpha));
  kivo_common::parallel_for(0, n_slots, grain, [&](size_t lo, size_t hi) {
    kivo_common::interruption_point();
    for (size_t m = lo; m < hi; ++m) {
      const uint64_t rep = deposit.eval1(m);
      Complex acc(0.0, 0.0);
      for (uint64_t alpha = 0; alpha < n_alpha; ++alpha) {
        // g's bit at kernel[i]'s leading position equals bit i of alpha, so increasing alpha
        // visits the branches of this key in increasing g.
        const uint64_t g = rep ^ kernel_tab.eval1(alpha);
        Complex coef = prefix[g & low_mask];
        for (size_t j = low; j < t; ++j) coef = ch_form::cmul(coef, ((g >> j) & 1) ? d.coef_z[j] : d.coef_i[j]);
        unsigned ph = 0;
        for (uint64_t bits = g; bits != 0; bits &= bits - 1) {
          const unsigned j = static_cast<unsigned>(std::countr_zero(bits));
          // The branch phase adds each chosen Pauli's phase plus two quarter turns for every later
          // chosen Pauli flagged in pair_mask.
          ph += phase[j] + 2 * static_cast<unsigned>(std::popcount(pair_mask[j] & g));
        }
        const Complex value = ch_form::cmul(coef, iphase[ph & 3]);
        acc = Complex(acc.real() + value.real(), acc.imag() + value.imag());
      }
      // Distinct m reach distinct slots, so the parallel chunks never write the same entry.
      ts.coef[slot_tab.eval1(rep)] = acc;
    }
  });
  return ts;
}

Generators extract_generators(const Tableau& tableau) {
  const size_t n = tableau.n;
  Generators g;
  g.xs.assign(n, std::vector<uint8_t>(n, 0));
  g.zs.assign(n, std::vector<uint8_t>(n, 0));
  g.sign.assign(n, 0);
  for (size_t k = 0; k < n; ++k) {
    unsigned both = 0;
    for (size_t i = 0; i < n; ++i) {
      g.xs[k][i] = tableau.x_bit(n + k, i);
      g.zs[k][i] = tableau.z_bit(n + k, i);
      both += g.xs[k][i] & g.zs[k][i];
    }
    // Y = i·X·Z, so each Y letter adds one quarter turn and a set r bit adds two; for example, +Y
    // gives sign 1 and −Z gives sign 2.
    g.sign[k] = static_cast<uint8_t>((2 * tableau.r[n + k] + both) & 3);
  }
  return g;
}

std::optional<F2Solution> solve_f2(const std::vector<std::vector<uint8_t>>& rows,
                                   std::span<const uint8_t> rhs, size_t ncols) {
  const size_t m = std::min(rows.size(), rhs.size());
  std::vector<std::vector<uint8_t>> aug(m);
  for (size_t i = 0; i < m; ++i) {
    // Column ncols of each augmented row holds the right-hand-side bit.
    if (rows[i].size() < ncols) kivo_common::fatal("solve_f2: 행 길이가 ncols 보다 짧습니다");
    aug[i].assign(rows[i].begin(), rows[i].begin() + static_cast<std::ptrdiff_t>(ncols));
    aug[i].push_back(rhs[i] & 1);
  }
  std::vector<size_t> pivot_col;  // pivot column of row i, for i < rank
  std::vector<uint8_t> is_pivot(ncols, 0);
  size_t pr = 0;
  for (size_t j = 0; j < ncols && pr < m; ++j) {
    size_t r = pr;
    while (r < m && !aug[r][j]) ++r;
    if (r == m) continue;
    std::swap(aug[r], aug[pr]);
    // Gauss–Jordan eliminates the pivot column from every other row, above and below. Columns
    // before j are already zero in the pivot row, so the XOR can start at j.
    for (size_t o = 0; o < m; ++o)
      if (o != pr && aug[o][j])
        for (size_t c = j; c <= ncols; ++c) aug[o][c] ^= aug[pr][c];
    pivot_col.push_back(j);
    is_pivot[j] = 1;
    ++pr;
  }
  // Rows from the rank on have all-zero coefficients, so a set right-hand bit means 0 = 1.
  for (size_t o = pr; o < m; ++o)
    if (aug[o][ncols]) return std::nullopt;
  F2Solution sol;
  sol.c.assign(ncols, 0);
  // Free variables are set to 0 in the particular solution.
  for (size_t i = 0; i < pr; ++i) sol.c[pivot_col[i]] = aug[i][ncols];
  // Each free column f gives one kernel vector with c_f = 1 and each pivot variable equal to row
  // i's bit at f; rows {1,1},{1,1} with rhs {1,1} give c = {1,0} and kernel {1,1}.
  for (size_t f = 0; f < ncols; ++f) {
    if (is_pivot[f]) continue;
    std::vector<uint8_t> k(ncols, 0);
    k[f] = 1;
    for (size_t i = 0; i < pr; ++i)
      if (aug[i][f]) k[pivot_col[i]] = 1;
    sol.kernel.push_back(std::move(k));
  }
  return sol;
}

}  // namespace kivo_stabilizer::clifford_t
