// Test support (not part of the library): dense matrices of Clifford ops and
// Pauli strings on a few qubits, and random op lists, so tableau results can
// be checked against plain matrix products. Basis index bit q is qubit q.
#pragma once

#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "stabilizer/clifford_op.h"
#include "stabilizer/pauli_op.h"
#include "stabilizer/tableau.h"

namespace kivo_stabilizer::testing {

using Cx = std::complex<double>;

struct Dense {
  size_t dim = 0;
  std::vector<Cx> a;  // row-major, row = output
  explicit Dense(size_t d) : dim(d), a(d * d, 0.0) {}
  static Dense identity(size_t d) {
    Dense m(d);
    for (size_t i = 0; i < d; ++i) m.at(i, i) = 1.0;
    return m;
  }
  Cx& at(size_t r, size_t c) { return a[r * dim + c]; }
  Cx at(size_t r, size_t c) const { return a[r * dim + c]; }
};

inline Dense operator*(const Dense& l, const Dense& r) {
  Dense m(l.dim);
  for (size_t i = 0; i < l.dim; ++i)
    for (size_t k = 0; k < l.dim; ++k)
      for (size_t j = 0; j < l.dim; ++j) m.at(i, j) += l.at(i, k) * r.at(k, j);
  return m;
}

inline Dense adjoint(const Dense& m) {
  Dense t(m.dim);
  for (size_t i = 0; i < m.dim; ++i)
    for (size_t j = 0; j < m.dim; ++j) t.at(j, i) = std::conj(m.at(i, j));
  return t;
}

inline double distance(const Dense& l, const Dense& r) {
  double d = 0;
  for (size_t i = 0; i < l.a.size(); ++i) d = std::max(d, std::abs(l.a[i] - r.a[i]));
  return d;
}

// 2x2 matrix g acting on qubit q of n.
inline Dense one_qubit(size_t n, size_t q, const Cx g[4]) {
  const size_t d = size_t{1} << n;
  Dense m(d);
  for (size_t c = 0; c < d; ++c) {
    const size_t b = (c >> q) & 1;
    for (size_t o = 0; o < 2; ++o) m.at((c & ~(size_t{1} << q)) | (o << q), c) += g[o * 2 + b];
  }
  return m;
}

// 4x4 matrix g on (a, b), a the least significant bit of g's index.
inline Dense two_qubit(size_t n, size_t a, size_t b, const Cx g[16]) {
  const size_t d = size_t{1} << n;
  Dense m(d);
  for (size_t c = 0; c < d; ++c) {
    const size_t in = ((c >> a) & 1) | (((c >> b) & 1) << 1);
    const size_t rest = c & ~(size_t{1} << a) & ~(size_t{1} << b);
    for (size_t o = 0; o < 4; ++o) {
      m.at(rest | ((o & 1) << a) | ((o >> 1) << b), c) += g[o * 4 + in];
    }
  }
  return m;
}

inline Dense op_matrix(size_t n, const CliffordOp& op) {
  const Cx i(0, 1), h = 1 / std::sqrt(2.0);
  const Cx p = Cx(0.5, 0.5), m = Cx(0.5, -0.5);
  const size_t a = op.q0, b = op.q1;
  auto one = [&](std::initializer_list<Cx> g) { return one_qubit(n, a, std::data(g)); };
  auto cnot = [&](size_t c, size_t t) {
    const Cx g[16] = {1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0};  // control = low bit
    return two_qubit(n, c, t, g);
  };
  switch (op.kind) {
    case CliffordKind::H: return one({h, h, h, -h});
    case CliffordKind::S: return one({1, 0, 0, i});
    case CliffordKind::Sdg: return one({1, 0, 0, -i});
    case CliffordKind::X: return one({0, 1, 1, 0});
    case CliffordKind::Y: return one({0, -i, i, 0});
    case CliffordKind::Z: return one({1, 0, 0, -1});
    case CliffordKind::Sx: return one({p, m, m, p});
    case CliffordKind::Sxdg: return one({m, p, p, m});
    case CliffordKind::Cnot: return cnot(a, b);
    case CliffordKind::Cz: {
      const Cx g[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, -1};
      return two_qubit(n, a, b, g);
    }
    case CliffordKind::Cy: {
      // index = a | b << 1: Y on b where a = 1.
      const Cx g[16] = {1, 0, 0, 0, 0, 0, 0, -i, 0, 0, 1, 0, 0, i, 0, 0};
      return two_qubit(n, a, b, g);
    }
    case CliffordKind::Swap: {
      const Cx g[16] = {1, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 1};
      return two_qubit(n, a, b, g);
    }
    case CliffordKind::Iswap: {
      const Cx g[16] = {1, 0, 0, 0, 0, 0, i, 0, 0, i, 0, 0, 0, 0, 0, 1};
      return two_qubit(n, a, b, g);
    }
    case CliffordKind::Dcx: return cnot(b, a) * cnot(a, b);
  }
  return Dense(0);
}

// The Hermitian Pauli of tableau row k: (−1)^r · ⊗ {I, X, Z, Y}.
inline Dense row_matrix(const Tableau& t, size_t k) {
  const Cx i(0, 1);
  Dense m = Dense::identity(size_t{1} << t.n);
  for (size_t q = 0; q < t.n; ++q) {
    const bool x = t.x_bit(k, q), z = t.z_bit(k, q);
    if (!x && !z) continue;
    const Cx X[4] = {0, 1, 1, 0}, Z[4] = {1, 0, 0, -1}, Y[4] = {0, -i, i, 0};
    m = one_qubit(t.n, q, x && z ? Y : x ? X : Z) * m;
  }
  if (t.r[k]) for (Cx& v : m.a) v = -v;
  return m;
}

// i^phase · Π_q X^x Z^z.
inline Dense pauli_matrix(const pauli::PauliOp& p) {
  const size_t n = p.size();
  const Cx X[4] = {0, 1, 1, 0}, Z[4] = {1, 0, 0, -1};
  Dense m = Dense::identity(size_t{1} << n);
  for (size_t q = 0; q < n; ++q) {
    if (p.z[q]) m = one_qubit(n, q, Z) * m;
    if (p.x[q]) m = one_qubit(n, q, X) * m;
  }
  const Cx ph = std::pow(Cx(0, 1), static_cast<int>(p.phase));
  for (Cx& v : m.a) v *= ph;
  return m;
}

// A uniformly chosen op of every kind on n >= 2 qubits (one-qubit kinds
// only when n = 1).
inline CliffordOp random_op(std::mt19937_64& rng, size_t n) {
  const size_t kinds = n >= 2 ? kCliffordKindCount : 8;
  const auto kind = static_cast<CliffordKind>(rng() % kinds);
  const size_t a = rng() % n;
  size_t b = 0;
  if (is_two_qubit(kind)) {
    b = rng() % (n - 1);
    if (b >= a) ++b;
  }
  return CliffordOp{kind, a, b};
}

inline std::vector<CliffordOp> random_ops(std::mt19937_64& rng, size_t n, size_t count) {
  std::vector<CliffordOp> ops;
  for (size_t i = 0; i < count; ++i) ops.push_back(random_op(rng, n));
  return ops;
}

}  // namespace kivo_stabilizer::testing
