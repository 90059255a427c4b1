// Test-only helpers of the MPS tests: random matrices with chosen singular
// values, a plain dense state-vector reference, and fatal-message capture.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "common/error.h"
#include "mps/mps.h"

namespace kivo_mps::testutil {

using CD = std::complex<double>;

// The message of the FatalError `fn` throws, or "" (and a test failure).
inline std::string fatal_message(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const kivo_common::FatalError& e) {
    return e.what();
  }
  ADD_FAILURE() << "no FatalError";
  return "";
}

inline std::vector<CD> random_matrix(size_t rows, size_t cols, std::mt19937_64& rng) {
  std::normal_distribution<double> nd;
  std::vector<CD> a(rows * cols);
  for (CD& z : a) z = CD(nd(rng), nd(rng));
  return a;
}

// rows x cols (rows >= cols) with orthonormal columns (Gram–Schmidt).
inline std::vector<CD> random_isometry(size_t rows, size_t cols, std::mt19937_64& rng) {
  std::vector<CD> a = random_matrix(rows, cols, rng);
  for (size_t j = 0; j < cols; ++j) {
    for (size_t i = 0; i < j; ++i) {
      CD dot = 0;
      for (size_t k = 0; k < rows; ++k) dot += std::conj(a[k * cols + i]) * a[k * cols + j];
      for (size_t k = 0; k < rows; ++k) a[k * cols + j] -= dot * a[k * cols + i];
    }
    double nrm = 0;
    for (size_t k = 0; k < rows; ++k) nrm += std::norm(a[k * cols + j]);
    nrm = std::sqrt(nrm);
    for (size_t k = 0; k < rows; ++k) a[k * cols + j] /= nrm;
  }
  return a;
}

// A rows x cols matrix U·diag(sigma)·V† with random isometries U and V;
// sigma has min(rows, cols) entries.
inline std::vector<CD> matrix_with_values(size_t rows, size_t cols, const std::vector<double>& sigma,
                                          std::mt19937_64& rng) {
  const size_t m = sigma.size();
  const std::vector<CD> u = random_isometry(rows, m, rng);
  const std::vector<CD> v = random_isometry(cols, m, rng);
  std::vector<CD> a(rows * cols);
  for (size_t i = 0; i < rows; ++i)
    for (size_t j = 0; j < cols; ++j)
      for (size_t l = 0; l < m; ++l) a[i * cols + j] += u[i * m + l] * sigma[l] * std::conj(v[j * m + l]);
  return a;
}

template <class F>
std::vector<std::complex<F>> cast(const std::vector<CD>& a) {
  std::vector<std::complex<F>> out(a.size());
  for (size_t i = 0; i < a.size(); ++i) out[i] = {static_cast<F>(a[i].real()), static_cast<F>(a[i].imag())};
  return out;
}

// Largest |x_i − y_i|.
template <class F, class G>
double max_diff(const std::vector<std::complex<F>>& x, const std::vector<std::complex<G>>& y) {
  EXPECT_EQ(x.size(), y.size());
  double d = 0;
  for (size_t i = 0; i < std::min(x.size(), y.size()); ++i) {
    d = std::max(d, std::abs(CD(x[i].real(), x[i].imag()) - CD(y[i].real(), y[i].imag())));
  }
  return d;
}

// ---- dense reference ------------------------------------------------------

struct Dense {
  size_t n = 0;
  std::vector<CD> amp;
  explicit Dense(size_t n_qubits) : n(n_qubits), amp(size_t{1} << n_qubits) { amp[0] = 1; }

  void apply1(const Gate2& g, size_t q) {
    const size_t bit = size_t{1} << q;
    for (size_t i = 0; i < amp.size(); ++i) {
      if (i & bit) continue;
      const CD x0 = amp[i];
      const CD x1 = amp[i | bit];
      amp[i] = g[0] * x0 + g[1] * x1;
      amp[i | bit] = g[2] * x0 + g[3] * x1;
    }
  }
  // Index bit 0 of the 4x4 matrix is qubit a, bit 1 qubit b.
  void apply2(const Gate4& g, size_t a, size_t b) {
    const size_t ba = size_t{1} << a;
    const size_t bb = size_t{1} << b;
    for (size_t i = 0; i < amp.size(); ++i) {
      if (i & (ba | bb)) continue;
      const size_t idx[4] = {i, i | ba, i | bb, i | ba | bb};
      CD x[4];
      for (int k = 0; k < 4; ++k) x[k] = amp[idx[k]];
      for (int r = 0; r < 4; ++r) {
        CD acc = 0;
        for (int k = 0; k < 4; ++k) acc += g[r * 4 + k] * x[k];
        amp[idx[r]] = acc;
      }
    }
  }
};

// A random 2x2 or 4x4 unitary.
inline Gate2 random_gate2(std::mt19937_64& rng) {
  const std::vector<CD> u = random_isometry(2, 2, rng);
  return {u[0], u[1], u[2], u[3]};
}
inline Gate4 random_gate4(std::mt19937_64& rng) {
  const std::vector<CD> u = random_isometry(4, 4, rng);
  Gate4 g;
  for (size_t i = 0; i < 16; ++i) g[i] = u[i];
  return g;
}

inline Gate4 cnot_low_control() {  // control = bit 0, target = bit 1
  Gate4 g{};
  g[0] = g[1 * 4 + 3] = g[2 * 4 + 2] = g[3 * 4 + 1] = 1;
  return g;
}

inline Gate2 hadamard() {
  const double h = 1 / std::sqrt(2.0);
  return {CD(h), CD(h), CD(h), CD(-h)};
}

}  // namespace kivo_mps::testutil
