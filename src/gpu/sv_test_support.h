// Test-only helpers of the GPU state-vector tests: the process's test
// backends, random unitaries and operation lists, and a double-precision
// host model of the operations written as plain whole-index scans.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "gpu/sv_backend.h"

namespace kivo_gpu::testing {

using CD = std::complex<double>;

// One backend per chunk size for the whole test binary (device creation
// and pipeline compilation cost tens of milliseconds each).
inline const WgpuStatevectorBackend& backend(std::optional<unsigned> chunk_qubits = std::nullopt) {
  // Kept until the process ends, like the process-wide cache.
  static auto* made = new std::map<unsigned, std::shared_ptr<WgpuStatevectorBackend>>();
  const unsigned key = chunk_qubits.value_or(0);
  auto& slot = (*made)[key];
  if (!slot) {
    WgpuStatevectorOptions options;
    options.chunk_qubits = chunk_qubits;
    auto created = WgpuStatevectorBackend::create(options);
    if (!created) {
      ADD_FAILURE() << created.error().display();
      std::abort();
    }
    slot = created.value();
  }
  return *slot;
}

// A Haar-ish random d x d unitary: Gram-Schmidt on a random complex matrix
// (rows orthonormalised), row-major.
inline std::vector<CD> random_unitary(size_t d, std::mt19937_64& rng) {
  std::normal_distribution<double> g;
  std::vector<CD> m(d * d);
  for (auto& z : m) z = {g(rng), g(rng)};
  for (size_t r = 0; r < d; ++r) {
    for (size_t p = 0; p < r; ++p) {
      CD dot = 0;
      for (size_t c = 0; c < d; ++c) dot += std::conj(m[p * d + c]) * m[r * d + c];
      for (size_t c = 0; c < d; ++c) m[r * d + c] -= dot * m[p * d + c];
    }
    double norm = 0;
    for (size_t c = 0; c < d; ++c) norm += std::norm(m[r * d + c]);
    for (size_t c = 0; c < d; ++c) m[r * d + c] /= std::sqrt(norm);
  }
  return m;
}

template <size_t N>
std::array<C32, N> to_f32(const std::vector<CD>& m) {
  std::array<C32, N> out;
  for (size_t i = 0; i < N; ++i) out[i] = C32(static_cast<float>(m[i].real()), static_cast<float>(m[i].imag()));
  return out;
}

// A random single, two-qubit or controlled op on n >= 2 qubits.
inline WgpuStatevectorOp random_op(unsigned n, std::mt19937_64& rng, bool controlled = true) {
  std::uniform_int_distribution<unsigned> q(0, n - 1);
  const unsigned kind = std::uniform_int_distribution<unsigned>(0, controlled ? 2 : 1)(rng);
  const unsigned a = q(rng);
  unsigned b = q(rng);
  while (b == a) b = q(rng);
  if (kind == 0) return sv_op::Single{a, to_f32<4>(random_unitary(2, rng))};
  if (kind == 1) return sv_op::Two{a, b, to_f32<16>(random_unitary(4, rng))};
  return sv_op::Controlled1q{a, b, to_f32<4>(random_unitary(2, rng))};
}

// The operation applied to a double-precision state by scanning every
// index (qubit q = bit q; the matrix in single precision, widened).
inline void apply_reference(std::vector<CD>& s, const WgpuStatevectorOp& op) {
  auto bit = [](uint64_t i, uint64_t q) { return (i >> q) & 1; };
  std::vector<CD> out(s.size());
  for (uint64_t i = 0; i < s.size(); ++i) {
    if (const auto* x = std::get_if<sv_op::Single>(&op)) {
      const uint64_t r = bit(i, x->target), base = i & ~(uint64_t{1} << x->target);
      for (uint64_t c = 0; c < 2; ++c) out[i] += CD(x->matrix[2 * r + c]) * s[base | (c << x->target)];
    } else if (const auto* t = std::get_if<sv_op::Two>(&op)) {
      const uint64_t r = bit(i, t->q0) | (bit(i, t->q1) << 1);
      const uint64_t base = i & ~(uint64_t{1} << t->q0) & ~(uint64_t{1} << t->q1);
      for (uint64_t c = 0; c < 4; ++c) {
        out[i] += CD(t->matrix[4 * r + c]) * s[base | ((c & 1) << t->q0) | ((c >> 1) << t->q1)];
      }
    } else {
      const auto& k = std::get<sv_op::Controlled1q>(op);
      if (bit(i, k.ctrl) == 0) {
        out[i] = s[i];
        continue;
      }
      const uint64_t r = bit(i, k.tgt), base = i & ~(uint64_t{1} << k.tgt);
      for (uint64_t c = 0; c < 2; ++c) out[i] += CD(k.matrix[2 * r + c]) * s[base | (c << k.tgt)];
    }
  }
  s = std::move(out);
}

// A random normalised state of n qubits, in single precision.
inline std::vector<C32> random_state(unsigned n, std::mt19937_64& rng) {
  std::normal_distribution<double> g;
  std::vector<CD> s(uint64_t{1} << n);
  double norm = 0;
  for (auto& z : s) {
    z = {g(rng), g(rng)};
    norm += std::norm(z);
  }
  std::vector<C32> out(s.size());
  for (size_t i = 0; i < s.size(); ++i) out[i] = C32(s[i] / std::sqrt(norm));
  return out;
}

inline void expect_near(const std::vector<C32>& got, const std::vector<CD>& want, double tol) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_NEAR(got[i].real(), want[i].real(), tol) << "amplitude " << i;
    ASSERT_NEAR(got[i].imag(), want[i].imag(), tol) << "amplitude " << i;
  }
}

// Philox4x32-10 written from its published definition, for comparison.
inline std::array<uint32_t, 4> philox(std::array<uint32_t, 4> c, std::array<uint32_t, 2> k) {
  for (int r = 0; r < 10; ++r) {
    if (r > 0) {
      k[0] += 0x9E3779B9u;
      k[1] += 0xBB67AE85u;
    }
    const uint64_t p0 = uint64_t{0xD2511F53u} * c[0], p1 = uint64_t{0xCD9E8D57u} * c[2];
    c = {static_cast<uint32_t>(p1 >> 32) ^ c[1] ^ k[0], static_cast<uint32_t>(p1),
         static_cast<uint32_t>(p0 >> 32) ^ c[3] ^ k[1], static_cast<uint32_t>(p0)};
  }
  return c;
}

// The uniform a Philox output word becomes: (w >> 8) · 2^-24.
inline float philox_unit(uint32_t w) { return static_cast<float>(w >> 8) * 0x1.0p-24f; }

}  // namespace kivo_gpu::testing
