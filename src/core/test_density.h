// Test-only helpers of the density-matrix tests: random matrices, their
// dense double-precision copies, adjoints and the entry list.
#pragma once

#include <complex>
#include <random>
#include <vector>

#include "core/density_matrix.h"
#include "core/test_reference.h"

namespace kivo_core::testdm {

using testref::CD;
using testref::Dense;

template <class F>
double tolerance() {
  return sizeof(F) == 4 ? 2e-5 : 1e-12;
}

// A matrix of random entries (neither Hermitian nor of trace 1): the
// kernels are linear maps and are checked on every entry.
template <class F>
DensityMatrix<F> random_matrix(std::mt19937_64& rng, uint64_t n) {
  DensityMatrix<F> m = DensityMatrix<F>::new_matrix(n);
  const auto v = testref::random_vector<F>(rng, m.data.size());
  std::copy(v.begin(), v.end(), m.data.begin());
  return m;
}

template <class F>
Dense dense_of(const DensityMatrix<F>& m) {
  Dense d = testref::zeros(m.dim);
  for (size_t i = 0; i < m.data.size(); ++i) d.a[i] = CD(m.data[i]);
  return d;
}

inline Dense adjoint(const Dense& u) {
  Dense d = testref::zeros(u.dim);
  for (uint64_t r = 0; r < u.dim; ++r)
    for (uint64_t c = 0; c < u.dim; ++c) d.at(r, c) = std::conj(u.at(c, r));
  return d;
}

template <class F>
std::vector<std::complex<F>> entries(const DensityMatrix<F>& m) {
  return {m.data.begin(), m.data.end()};
}

}  // namespace kivo_core::testdm
