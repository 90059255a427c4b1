// Test support (not part of the library): a dense state vector driven by
// CliffordTOp lists, and random Clifford+T circuits. Basis index bit q is
// qubit q.
#pragma once

#include <cmath>
#include <complex>
#include <cstddef>
#include <random>
#include <vector>

#include "stabilizer/clifford_t_ops.h"

namespace kivo_stabilizer::clifford_t::testing {

using Cx = std::complex<double>;

// Builds the full 2^n amplitude vector by starting at |0…0> and applying each flattened basic op
// in order, so memory doubles with every added qubit.
inline std::vector<Cx> dense_state(size_t n, const std::vector<CliffordTOp>& ops) {
  std::vector<Cx> a(size_t{1} << n, 0.0);
  a[0] = 1.0;
  const double r = 1.0 / std::sqrt(2.0);
  // Applies a 2×2 matrix to qubit q by pairing each index i that has bit q clear with j = i plus
  // bit q; for q = 1, index 4 pairs with 6.
  auto one = [&](size_t q, Cx m00, Cx m01, Cx m10, Cx m11) {
    for (size_t i = 0; i < a.size(); ++i)
      if (!((i >> q) & 1)) {
        const size_t j = i | (size_t{1} << q);
        const Cx u = a[i], v = a[j];
        a[i] = m00 * u + m01 * v;
        a[j] = m10 * u + m11 * v;
      }
  };
  // Swaps the two amplitudes of each pair that differs only in bit t, wherever bit c is set.
  auto cx = [&](size_t c, size_t t) {
    for (size_t i = 0; i < a.size(); ++i)
      if (((i >> c) & 1) && !((i >> t) & 1)) std::swap(a[i], a[i | (size_t{1} << t)]);
  };
  for (const BasicOp& op : flatten(ops)) {
    const Cx I(0, 1);
    switch (op.kind) {
      case BasicKind::H: one(op.a, r, r, r, -r); break;
      case BasicKind::S: one(op.a, 1, 0, 0, I); break;
      case BasicKind::Sdg: one(op.a, 1, 0, 0, -I); break;
      case BasicKind::X: one(op.a, 0, 1, 1, 0); break;
      case BasicKind::Y: one(op.a, 0, -I, I, 0); break;
      case BasicKind::Z: one(op.a, 1, 0, 0, -1); break;
      case BasicKind::CX: cx(op.a, op.b); break;
      // Multiplies only the |1> amplitude, by e^{iπ/4} here and by its conjugate for Tdg.
      case BasicKind::T: one(op.a, 1, 0, 0, std::polar(1.0, M_PI / 4)); break;
      case BasicKind::Tdg: one(op.a, 1, 0, 0, std::polar(1.0, -M_PI / 4)); break;
    }
  }
  return a;
}

// A random circuit over every kind with exactly t T-kind operations.
inline std::vector<CliffordTOp> random_circuit(std::mt19937_64& rng, size_t n, size_t cliffords, size_t t) {
  std::vector<CliffordTOp> ops;
  size_t placed_t = 0;
  const size_t total = cliffords + t;
  for (size_t i = 0; i < total; ++i) {
    // A T kind goes in with probability (T still to place)/(slots left); once these are equal the
    // test always passes, so exactly t are placed.
    const bool want_t = placed_t < t && (rng() % (total - i)) < t - placed_t;
    CliffordTOp op;
    op.q0 = rng() % n;
    if (want_t) {
      op.kind = (rng() & 1) ? CtKind::T : CtKind::Tdg;
      ++placed_t;
    } else {
      const unsigned k = n > 1 ? rng() % 14 : rng() % 8;
      op.kind = static_cast<CtKind>(k);
      // Adds an offset of 1 to n−1 modulo n, so q1 never equals q0; for n = 3 and q0 = 2, an
      // offset of 1 gives q1 = 0.
      if (k > 7) op.q1 = (op.q0 + 1 + rng() % (n - 1)) % n;
    }
    ops.push_back(op);
  }
  return ops;
}

// Entry q is bit q of i, matching the basis order of dense_state.
inline std::vector<uint8_t> bits_of(size_t i, size_t n) {
  std::vector<uint8_t> x(n);
  for (size_t q = 0; q < n; ++q) x[q] = (i >> q) & 1;
  return x;
}

}  // namespace kivo_stabilizer::clifford_t::testing
