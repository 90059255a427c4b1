/*
 * Implements the Tableau's row operations on the packed `x`, `z` and `r` arrays, which every
 * method reads and writes in place. The constructor sizes and fills the identity. The gate methods
 * each take one word-level pass over rows 0..2n−1, updating signs from the old bits before
 * changing them. rowsum is the phase-tracked row product that measure builds on: a random outcome
 * rewrites rows through it, and a determined one accumulates a product in the scratch row.
 * conjugate_pauli multiplies the rows picked by a Pauli's bits, prepend writes such images back
 * through write_row, and apply_pauli_rotation_half updates each anticommuting row.
 */
#include "stabilizer/tableau.h"

#include <bit>
#include <string>
#include <utility>

#include "common/checked.h"
#include "common/error.h"
#include "common/fmt.h"
#include "stabilizer/gf2_words.h"

namespace kivo_stabilizer {

using pauli::PauliOp;

namespace {

// Counts qubits where both masks are set, for example the Y letters of a row or the cross terms of
// a product.
unsigned popcount_and(uint64_t a, uint64_t b) { return static_cast<unsigned>(std::popcount(a & b)); }

// Row k read as a PauliOp phase: (number of Y letters + 2·sign) mod 4.
unsigned row_phase(const uint64_t* xr, const uint64_t* zr, uint8_t sign, size_t words) {
  unsigned y = 0;
  for (size_t w = 0; w < words; ++w) y += popcount_and(xr[w], zr[w]);
  // For example, a row with one Y and sign 1 gives (1 + 2) & 3 = 3, i.e. i³·X·Z.
  return (y + 2u * sign) & 3u;
}

}  // namespace

Tableau::Tableau(size_t n_qubits) : n(n_qubits), words_per_row(gf2::words_for(n_qubits)) {
  // The row count 2n+1 and its word total are checked for overflow before anything is allocated;
  // any overflow is fatal.
  const auto rows2 = kivo_common::checked_mul(n_qubits, 2);
  const auto rows1 = rows2 ? kivo_common::checked_add(*rows2, 1) : std::nullopt;
  const auto total = rows1 ? kivo_common::checked_mul(*rows1, words_per_row) : std::nullopt;
  if (!total) kivo_common::fatal("Tableau: capacity overflow (n=" + std::to_string(n_qubits) + ")");
  x.assign(*total, 0);
  z.assign(*total, 0);
  r.assign(*rows1, 0);
  // The identity: for n = 70, qubit 65 sets bit 1 of word 1 in x-row 65 and in z-row 135.
  for (size_t i = 0; i < n; ++i) {
    x_row(i)[i >> 6] |= uint64_t{1} << (i & 63);
    z_row(n + i)[i >> 6] |= uint64_t{1} << (i & 63);
  }
}

void Tableau::check_qubit(const char* where, size_t q) const {
  if (q >= n) {
    kivo_common::fatal(kivo_common::fill("Tableau::{}: qubit {} 가 범위를 벗어남 (n={})",
                                         {where, std::to_string(q), std::to_string(n)}));
  }
}

void Tableau::check_row(const char* where, size_t k) const {
  if (k >= rows()) {
    kivo_common::fatal(kivo_common::fill("Tableau::{}: row {} 가 범위를 벗어남 (rows={})",
                                         {where, std::to_string(k), std::to_string(rows())}));
  }
}

void Tableau::h(size_t q) {
  check_qubit("h", q);
  const size_t w = q >> 6, b = q & 63;
  const uint64_t m = uint64_t{1} << b;
  for (size_t k = 0; k < 2 * n; ++k) {
    uint64_t& xw = x[k * words_per_row + w];
    uint64_t& zw = z[k * words_per_row + w];
    // The sign is read from the old bits before the exchange, so only Y (both bits set) flips,
    // since H maps Y to −Y.
    r[k] ^= static_cast<uint8_t>(((xw & zw) >> b) & 1);
    // t holds the qubit's bit only where x and z differ; XORing it into both exchanges them.
    const uint64_t t = (xw ^ zw) & m;
    xw ^= t;
    zw ^= t;
  }
}

void Tableau::s(size_t q) {
  check_qubit("s", q);
  const size_t w = q >> 6, b = q & 63;
  const uint64_t m = uint64_t{1} << b;
  for (size_t k = 0; k < 2 * n; ++k) {
    const uint64_t xw = x[k * words_per_row + w];
    uint64_t& zw = z[k * words_per_row + w];
    // S maps Y to −X, so a row with both bits set flips before z ^= x turns X into Y and Y into X.
    r[k] ^= static_cast<uint8_t>(((xw & zw) >> b) & 1);
    zw ^= xw & m;
  }
}

void Tableau::sdg(size_t q) {
  check_qubit("sdg", q);
  const size_t w = q >> 6, b = q & 63;
  const uint64_t m = uint64_t{1} << b;
  for (size_t k = 0; k < 2 * n; ++k) {
    const uint64_t xw = x[k * words_per_row + w];
    uint64_t& zw = z[k * words_per_row + w];
    // Sdg maps X to −Y, so the flip happens where x is set and z is clear.
    r[k] ^= static_cast<uint8_t>(((xw & ~zw) >> b) & 1);
    zw ^= xw & m;
  }
}

void Tableau::cnot(size_t c, size_t t) {
  check_qubit("cnot", c);
  check_qubit("cnot", t);
  if (c == t) kivo_common::fatal("Tableau::cnot: control 와 target 이 같음 (" + std::to_string(c) + ")");
  const size_t wc = c >> 6, bc = c & 63, wt = t >> 6, bt = t & 63;
  for (size_t k = 0; k < 2 * n; ++k) {
    uint64_t* xr = x_row(k);
    uint64_t* zr = z_row(k);
    const uint64_t xc = (xr[wc] >> bc) & 1, zc = (zr[wc] >> bc) & 1;
    const uint64_t xt = (xr[wt] >> bt) & 1, zt = (zr[wt] >> bt) & 1;
    // All four bits are read before the two XORs below, which change x_t and z_c.
    r[k] ^= static_cast<uint8_t>(xc & zt & (xt ^ zc ^ 1));
    xr[wt] ^= xc << bt;
    zr[wc] ^= zt << bc;
  }
}

void Tableau::pauli(CliffordKind kind, size_t q) {
  check_qubit("apply", q);
  const size_t w = q >> 6, b = q & 63;
  // The masks select the anticommuting bit: X keeps only z_q, Z keeps only x_q, and Y keeps both,
  // giving x_q ⊕ z_q.
  const uint64_t mx = kind == CliffordKind::X ? 0 : ~uint64_t{0};
  const uint64_t mz = kind == CliffordKind::Z ? 0 : ~uint64_t{0};
  for (size_t k = 0; k < 2 * n; ++k) {
    const uint64_t v = (x[k * words_per_row + w] & mx) ^ (z[k * words_per_row + w] & mz);
    r[k] ^= static_cast<uint8_t>((v >> b) & 1);
  }
}

void Tableau::apply(const CliffordOp& op) { for_each_step(op, *this); }

void Tableau::write_row(size_t k, const PauliOp& image) {
  uint64_t* xr = x_row(k);
  uint64_t* zr = z_row(k);
  for (size_t w = 0; w < words_per_row; ++w) xr[w] = zr[w] = 0;
  for (size_t j = 0; j < n; ++j) {
    xr[j >> 6] |= uint64_t{image.x[j]} << (j & 63);
    zr[j >> 6] |= uint64_t{image.z[j]} << (j & 63);
  }
  // The image must be Hermitian, so d is 0 or 2 mod 4 and its bit 1 is the sign. The uint8
  // wraparound keeps d correct mod 4. Example: phase 3 with one Y gives d = 2, r = 1, i.e. −Y.
  const uint8_t d = static_cast<uint8_t>(image.phase - static_cast<uint8_t>(image.both_count()));
  r[k] = static_cast<uint8_t>((d >> 1) & 1);
}

void Tableau::prepend(const CliffordOp& op) {
  check_qubit("prepend", op.q0);
  if (op.two_qubit()) {
    check_qubit("prepend", op.q1);
    if (op.q0 == op.q1) kivo_common::fatal("Tableau::prepend: 같은 qubit 의 2-qubit op " + clifford_op_text(op));
  }
  // All images are built from the unchanged tableau before any row is written. Writing row c early
  // would corrupt the conjugate_pauli call for the second qubit of a two-qubit op.
  const size_t qubits[2] = {op.q0, op.q1};
  const size_t count = op.two_qubit() ? 2 : 1;
  std::vector<std::pair<size_t, PauliOp>> images;
  for (size_t i = 0; i < count; ++i) {
    const size_t c = qubits[i];
    PauliOp px = PauliOp::x_on(n, c);
    conj_gate_forward(px, op);
    images.emplace_back(c, conjugate_pauli(px.x, px.z, px.phase));
    PauliOp pz = PauliOp::z_on(n, c);
    conj_gate_forward(pz, op);
    images.emplace_back(n + c, conjugate_pauli(pz.x, pz.z, pz.phase));
  }
  for (const auto& [row, image] : images) write_row(row, image);
}

void Tableau::rowsum(size_t h_row, size_t i_row) {
  check_row("rowsum", h_row);
  check_row("rowsum", i_row);
  uint64_t* xh = x_row(h_row);
  uint64_t* zh = z_row(h_row);
  const uint64_t* xi = x_row(i_row);
  const uint64_t* zi = z_row(i_row);
  // Σ g ≡ Y_i + Y_h + 2·|z_i ∧ x_h| − Y_product (mod 4), Y counting qubits
  // with both bits: the product of the Hermitian forms i^(xz)·X^x·Z^z.
  uint64_t sum = 2u * r[h_row] + 2u * r[i_row];
  for (size_t w = 0; w < words_per_row; ++w) {
    const uint64_t x1 = xi[w], z1 = zi[w], x2 = xh[w], z2 = zh[w];
    const uint64_t x3 = x1 ^ x2, z3 = z1 ^ z2;
    sum += popcount_and(x1, z1) + popcount_and(x2, z2) + 2u * popcount_and(z1, x2) -
           popcount_and(x3, z3);
    xh[w] = x3;
    zh[w] = z3;
  }
  // For commuting rows the sum is 0 or 2 mod 4; any nonzero value becomes sign 1.
  r[h_row] = (sum & 3) == 0 ? 0 : 1;
}

uint8_t Tableau::measure(size_t q, kivo_common::RunRng& rng) {
  check_qubit("measure", q);
  const size_t w = q >> 6, b = q & 63;
  // p = 2n marks that no stabilizer has an x bit on q, which means the outcome is determined.
  size_t p = 2 * n;
  for (size_t k = n; k < 2 * n; ++k) {
    if ((x[k * words_per_row + w] >> b) & 1) {
      p = k;
      break;
    }
  }
  if (p < 2 * n) {
    for (size_t k = 0; k < 2 * n; ++k) {
      // Every other row anticommuting with Z_q, destabilizers included, is multiplied by row p so
      // it commutes afterwards.
      if (k != p && ((x[k * words_per_row + w] >> b) & 1)) rowsum(k, p);
    }
    // The old stabilizer p moves to destabilizer slot p−n, and row p becomes ±Z_q with the drawn
    // sign.
    const size_t d = p - n;
    for (size_t j = 0; j < words_per_row; ++j) {
      x_row(d)[j] = x_row(p)[j];
      z_row(d)[j] = z_row(p)[j];
      x_row(p)[j] = 0;
      z_row(p)[j] = 0;
    }
    r[d] = r[p];
    z_row(p)[w] = uint64_t{1} << b;
    // Only this branch draws, taking exactly one 32-bit value per random measurement.
    const uint8_t outcome = static_cast<uint8_t>(rng.next_u32() >> 31);
    r[p] = outcome;
    return outcome;
  }
  // The scratch row is zeroed and then accumulates the stabilizers n+k whose destabilizer k has an
  // x bit on q. Its sign is the outcome, and rows 0..2n−1 are left unchanged.
  const size_t scratch = 2 * n;
  for (size_t j = 0; j < words_per_row; ++j) x_row(scratch)[j] = z_row(scratch)[j] = 0;
  r[scratch] = 0;
  for (size_t k = 0; k < n; ++k) {
    if ((x[k * words_per_row + w] >> b) & 1) rowsum(scratch, n + k);
  }
  return r[scratch];
}

PauliOp Tableau::row_as_pauli(size_t k) const {
  check_row("row_as_pauli", k);
  PauliOp p = PauliOp::identity(n);
  for (size_t j = 0; j < n; ++j) {
    p.x[j] = static_cast<uint8_t>(x_bit(k, j));
    p.z[j] = static_cast<uint8_t>(z_bit(k, j));
  }
  p.phase = static_cast<uint8_t>(row_phase(x_row(k), z_row(k), r[k], words_per_row));
  return p;
}

namespace {

void check_lengths(std::span<const uint8_t> xs, std::span<const uint8_t> zs, size_t n) {
  if (xs.size() != n) kivo_common::fatal("x 길이는 큐비트 수와 같아야 합니다");
  if (zs.size() != n) kivo_common::fatal("z 길이는 큐비트 수와 같아야 합니다");
}

// A Pauli string packed like a tableau row, with a PauliOp phase.
struct PackedPauli {
  std::vector<uint64_t> x, z;
  unsigned phase = 0;

  PackedPauli(std::span<const uint8_t> xs, std::span<const uint8_t> zs, size_t words)
      : x(words, 0), z(words, 0) {
    for (size_t j = 0; j < xs.size(); ++j) {
      x[j >> 6] |= uint64_t{xs[j] & 1u} << (j & 63);
      z[j >> 6] |= uint64_t{zs[j] & 1u} << (j & 63);
    }
  }

  PauliOp unpack(size_t n) const {
    PauliOp p = PauliOp::identity(n);
    for (size_t j = 0; j < n; ++j) {
      p.x[j] = static_cast<uint8_t>((x[j >> 6] >> (j & 63)) & 1);
      p.z[j] = static_cast<uint8_t>((z[j >> 6] >> (j & 63)) & 1);
    }
    p.phase = static_cast<uint8_t>(phase & 3);
    return p;
  }
};

}  // namespace

PauliOp Tableau::conjugate_pauli(std::span<const uint8_t> xs, std::span<const uint8_t> zs,
                                 uint8_t phase) const {
  check_lengths(xs, zs, n);
  // Empty spans leave acc as the identity with zero bits; only the phase is seeded.
  PackedPauli acc(std::span<const uint8_t>(), std::span<const uint8_t>(), words_per_row);
  acc.phase = phase & 3u;
  // acc := acc · row k, as PauliOp::mul does it.
  auto mul_row = [&](size_t k) {
    const uint64_t* xr = x_row(k);
    const uint64_t* zr = z_row(k);
    unsigned cross = 0;
    for (size_t w = 0; w < words_per_row; ++w) {
      // Each z bit of acc meeting an x bit of the row contributes a factor −1 when the row's X is
      // moved past acc's Z.
      cross += popcount_and(acc.z[w], xr[w]);
      acc.x[w] ^= xr[w];
      acc.z[w] ^= zr[w];
    }
    // The phase may exceed 3 here; unpack keeps only its low two bits.
    acc.phase += row_phase(xr, zr, r[k], words_per_row) + 2u * (cross & 1u);
  };
  // Taking the X row before the Z row for each qubit matches the X^x Z^z order of the input.
  for (size_t i = 0; i < n; ++i) {
    if (xs[i] & 1) mul_row(i);
    if (zs[i] & 1) mul_row(n + i);
  }
  return acc.unpack(n);
}

void Tableau::apply_pauli_rotation_half(std::span<const uint8_t> xs, std::span<const uint8_t> zs,
                                        int64_t k) {
  check_lengths(xs, zs, n);
  // This gives a non-negative residue, e.g. k = −1 gives e = 3 and k = 6 gives e = 2.
  const unsigned e = static_cast<unsigned>(((k % 4) + 4) % 4);
  if (e == 0) return;
  const PackedPauli p(xs, zs, words_per_row);
  unsigned p_both = 0;
  for (size_t w = 0; w < words_per_row; ++w) p_both += popcount_and(p.x[w], p.z[w]);
  // P's PauliOp phase is its Y count mod 4, which makes i^phase·X^x Z^z the Hermitian P with sign
  // +.
  const unsigned p_phase = p_both & 3u;
  for (size_t m = 0; m < 2 * n; ++m) {
    uint64_t* xr = x_row(m);
    uint64_t* zr = z_row(m);
    unsigned anti = 0;
    for (size_t w = 0; w < words_per_row; ++w) {
      anti += popcount_and(p.x[w], zr[w]) + popcount_and(p.z[w], xr[w]);
    }
    if ((anti & 1) == 0) continue;
    if (e == 2) {
      // For e = 2, R = −i·P, and conjugating an anticommuting row gives its negation.
      r[m] ^= 1;
      continue;
    }
    // P·Q with PauliOp::mul (P on the left), times −i (e = 1) or +i (e = 3).
    unsigned cross = 0, both = 0;
    const unsigned q_phase = row_phase(xr, zr, r[m], words_per_row);
    for (size_t w = 0; w < words_per_row; ++w) {
      cross += popcount_and(p.z[w], xr[w]);
      xr[w] ^= p.x[w];
      zr[w] ^= p.z[w];
      both += popcount_and(xr[w], zr[w]);
    }
    // The final term is 3 for −i (e = 1) and 1 for +i (e = 3). The new sign is then read from bit
    // 1 of phase minus the Y count of the product, as in write_row.
    const unsigned phase = p_phase + q_phase + 2u * (cross & 1u) + (e == 1 ? 3u : 1u);
    r[m] = static_cast<uint8_t>(((phase - both) >> 1) & 1u);
  }
}

}  // namespace kivo_stabilizer
