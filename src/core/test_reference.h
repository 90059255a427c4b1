// Test-only helpers of the core tests: random states and matrices, a dense
// 2^n x 2^n operator built from Kronecker products, the plain per-pair
// update rules written as whole-index scans, and bitwise comparison.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "common/error.h"
#include "core/statevector.h"

namespace kivo_core::testref {

using CD = std::complex<double>;

// Row-major square matrix in double precision.
struct Dense {
  uint64_t dim = 0;
  std::vector<CD> a;
  CD& at(uint64_t r, uint64_t c) { return a[r * dim + c]; }
  CD at(uint64_t r, uint64_t c) const { return a[r * dim + c]; }
};

inline Dense zeros(uint64_t dim) { return {dim, std::vector<CD>(dim * dim)}; }

inline Dense identity(uint64_t dim) {
  Dense d = zeros(dim);
  for (uint64_t i = 0; i < dim; ++i) d.at(i, i) = 1.0;
  return d;
}

inline Dense kron(const Dense& x, const Dense& y) {
  Dense d = zeros(x.dim * y.dim);
  for (uint64_t r = 0; r < d.dim; ++r)
    for (uint64_t c = 0; c < d.dim; ++c) d.at(r, c) = x.at(r / y.dim, c / y.dim) * y.at(r % y.dim, c % y.dim);
  return d;
}

inline Dense matmul(const Dense& x, const Dense& y) {
  Dense d = zeros(x.dim);
  for (uint64_t r = 0; r < x.dim; ++r)
    for (uint64_t k = 0; k < x.dim; ++k)
      for (uint64_t c = 0; c < x.dim; ++c) d.at(r, c) += x.at(r, k) * y.at(k, c);
  return d;
}

inline Dense plus(const Dense& x, const Dense& y, double ky = 1.0) {
  Dense d = x;
  for (size_t i = 0; i < d.a.size(); ++i) d.a[i] += ky * y.a[i];
  return d;
}

// A random d x d unitary, row-major: Gram-Schmidt on the columns of a matrix
// of complex Gaussian entries.
inline std::vector<CD> random_unitary(size_t d, std::mt19937_64& rng) {
  std::normal_distribution<double> nd;
  std::vector<CD> m(d * d);
  for (auto& z : m) z = CD(nd(rng), nd(rng));
  for (size_t c = 0; c < d; ++c) {
    for (size_t p = 0; p < c; ++p) {
      CD dot = 0;
      for (size_t r = 0; r < d; ++r) dot += std::conj(m[r * d + p]) * m[r * d + c];
      for (size_t r = 0; r < d; ++r) m[r * d + c] -= dot * m[r * d + p];
    }
    double norm = 0;
    for (size_t r = 0; r < d; ++r) norm += std::norm(m[r * d + c]);
    for (size_t r = 0; r < d; ++r) m[r * d + c] /= std::sqrt(norm);
  }
  return m;
}

// Full operator of a 2^k x 2^k matrix m (row-major) acting on `targets`
// (targets[b] = bit b of m's index) of n qubits: the sum over entries of
// m(r, c) times the Kronecker product (qubit n-1 leftmost) of |r_b><c_b| on
// each target and the identity elsewhere.
inline Dense embed(const std::vector<CD>& m, const std::vector<uint64_t>& targets, uint64_t n) {
  const uint64_t d = uint64_t{1} << targets.size();
  Dense total = zeros(uint64_t{1} << n);
  for (uint64_t r = 0; r < d; ++r) {
    for (uint64_t c = 0; c < d; ++c) {
      if (m[r * d + c] == CD(0.0)) continue;
      Dense term = identity(1);
      for (uint64_t q = n; q-- > 0;) {
        Dense f = identity(2);
        for (size_t b = 0; b < targets.size(); ++b) {
          if (targets[b] == q) {
            f = zeros(2);
            f.at((r >> b) & 1, (c >> b) & 1) = 1.0;
          }
        }
        term = kron(term, f);
      }
      for (size_t i = 0; i < term.a.size(); ++i) total.a[i] += m[r * d + c] * term.a[i];
    }
  }
  return total;
}

// I + P·(U − I) with P the projector onto all `controls` being 1.
inline Dense controlled(const Dense& u, const std::vector<uint64_t>& controls, uint64_t n) {
  const std::vector<CD> p1 = {0.0, 0.0, 0.0, 1.0};
  Dense p = identity(uint64_t{1} << n);
  for (uint64_t c : controls) p = matmul(p, embed(p1, {c}, n));
  const Dense id = identity(uint64_t{1} << n);
  return plus(id, matmul(p, plus(u, id, -1.0)));
}

template <class F>
std::vector<CD> apply(const Dense& op, const std::vector<std::complex<F>>& v) {
  std::vector<CD> out(op.dim);
  for (uint64_t r = 0; r < op.dim; ++r)
    for (uint64_t c = 0; c < op.dim; ++c) out[r] += op.at(r, c) * CD(v[c]);
  return out;
}

template <class F>
std::vector<CD> widen(const std::vector<std::complex<F>>& v) {
  return std::vector<CD>(v.begin(), v.end());
}

template <class F>
std::vector<std::complex<F>> random_vector(std::mt19937_64& rng, uint64_t len) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<std::complex<F>> v(len);
  for (auto& x : v) x = std::complex<F>(static_cast<F>(u(rng)), static_cast<F>(u(rng)));
  return v;
}

template <class F>
StateVector<F> random_state(std::mt19937_64& rng, uint64_t n) {
  StateVector<F> s = StateVector<F>::new_state(n);
  const auto v = random_vector<F>(rng, s.amplitudes.size());
  std::copy(v.begin(), v.end(), s.amplitudes.begin());
  return s;
}

template <class F>
std::vector<std::complex<F>> amps(const StateVector<F>& s) {
  return {s.amplitudes.begin(), s.amplitudes.end()};
}

// Plain complex product and sum in precision F.
template <class F>
std::complex<F> mul(std::complex<F> m, std::complex<F> a) {
  return {m.real() * a.real() - m.imag() * a.imag(), m.real() * a.imag() + m.imag() * a.real()};
}
template <class F>
std::complex<F> add(std::complex<F> x, std::complex<F> y) {
  return {x.real() + y.real(), x.imag() + y.imag()};
}

// Matrix of 2^k x 2^k on `targets`, applied to every index whose target bits
// are 0 and whose control bits are 1, in a scan over all indices. With
// from_zero each output starts from complex zero (the k-qubit rule),
// otherwise from the first term.
template <class F>
void rule_apply(std::vector<std::complex<F>>& v, const std::vector<std::complex<F>>& m,
                const std::vector<uint64_t>& targets, const std::vector<uint64_t>& controls,
                bool from_zero) {
  const uint64_t d = uint64_t{1} << targets.size();
  uint64_t tmask = 0, cmask = 0;
  for (uint64_t t : targets) tmask |= uint64_t{1} << t;
  for (uint64_t c : controls) cmask |= uint64_t{1} << c;
  std::vector<uint64_t> off(d, 0);
  for (uint64_t j = 0; j < d; ++j)
    for (size_t b = 0; b < targets.size(); ++b)
      if ((j >> b) & 1) off[j] += uint64_t{1} << targets[b];
  std::vector<std::complex<F>> in(d);
  for (uint64_t i = 0; i < v.size(); ++i) {
    if ((i & tmask) != 0 || (i & cmask) != cmask) continue;
    for (uint64_t c = 0; c < d; ++c) in[c] = v[i + off[c]];
    for (uint64_t r = 0; r < d; ++r) {
      std::complex<F> acc = from_zero ? add(std::complex<F>(0, 0), mul(m[r * d], in[0])) : mul(m[r * d], in[0]);
      for (uint64_t c = 1; c < d; ++c) acc = add(acc, mul(m[r * d + c], in[c]));
      v[i + off[r]] = acc;
    }
  }
}

// Bitwise equality of two amplitude lists; two NaN components count as
// equal whatever their payloads.
template <class F>
::testing::AssertionResult same_bits(const std::vector<std::complex<F>>& x,
                                     const std::vector<std::complex<F>>& y) {
  if (x.size() != y.size()) return ::testing::AssertionFailure() << "sizes differ";
  for (size_t i = 0; i < x.size(); ++i) {
    const F px[2] = {x[i].real(), x[i].imag()};
    const F py[2] = {y[i].real(), y[i].imag()};
    for (int k = 0; k < 2; ++k) {
      if (px[k] != px[k] && py[k] != py[k]) continue;
      if (std::memcmp(&px[k], &py[k], sizeof(F)) != 0) {
        return ::testing::AssertionFailure()
               << "entry " << i << (k ? " im: " : " re: ") << px[k] << " vs " << py[k];
      }
    }
  }
  return ::testing::AssertionSuccess();
}

template <class F>
::testing::AssertionResult near(const std::vector<std::complex<F>>& x, const std::vector<CD>& ref,
                                double tol) {
  if (x.size() != ref.size()) return ::testing::AssertionFailure() << "sizes differ";
  for (size_t i = 0; i < x.size(); ++i) {
    if (std::abs(CD(x[i]) - ref[i]) > tol)
      return ::testing::AssertionFailure() << "entry " << i << ": " << CD(x[i]) << " vs " << ref[i];
  }
  return ::testing::AssertionSuccess();
}

template <class Fn>
::testing::AssertionResult fails_with(Fn&& fn, const std::string& message) {
  try {
    fn();
  } catch (const kivo_common::FatalError& e) {
    if (e.what() == message) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "message: " << e.what();
  }
  return ::testing::AssertionFailure() << "no error";
}

// Replaces real and imaginary parts, each with probability 1/one_in, by a
// signed zero, an infinity, NaN, -1 or the smallest subnormal, so a kernel
// can be checked to follow the plain IEEE rule on them.
template <class F>
void sprinkle_specials(std::vector<std::complex<F>>& v, std::mt19937_64& rng, unsigned one_in) {
  const F specials[] = {F(0), -F(0), std::numeric_limits<F>::infinity(), -std::numeric_limits<F>::infinity(),
                        std::numeric_limits<F>::quiet_NaN(), F(-1), std::numeric_limits<F>::denorm_min()};
  std::uniform_int_distribution<size_t> pick(0, std::size(specials) - 1);
  for (auto& x : v) {
    if (rng() % one_in == 0) x.real(specials[pick(rng)]);
    if (rng() % one_in == 0) x.imag(specials[pick(rng)]);
  }
}

}  // namespace kivo_core::testref
