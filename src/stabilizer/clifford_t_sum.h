// Deterministic parallel sums of complex values for the Clifford+T engines:
// the index range is cut into fixed pieces, each piece is summed in order on
// the pool and the partial sums are added pairwise, so the result does not
// depend on the number of threads.
#pragma once

#include <algorithm>
#include <complex>
#include <cstddef>
#include <utility>
#include <vector>

#include "common/interrupt.h"
#include "common/pool.h"

namespace kivo_stabilizer::clifford_t {

inline std::complex<double> add(std::complex<double> a, std::complex<double> b) {
  return {a.real() + b.real(), a.imag() + b.imag()};
}

// Adds neighbours pairwise until one value is left; 0 for none.
inline std::complex<double> pairwise_total(std::vector<std::complex<double>> parts) {
  if (parts.empty()) return {0.0, 0.0};
  while (parts.size() > 1) {
    std::vector<std::complex<double>> next((parts.size() + 1) / 2);
    for (size_t i = 0; i < next.size(); ++i)
      next[i] = 2 * i + 1 < parts.size() ? add(parts[2 * i], parts[2 * i + 1]) : parts[2 * i];
    parts = std::move(next);
  }
  return parts[0];
}

// Σ over i in [0, count) with acc = step(acc, i), pieces of `piece` indices;
// every piece is an interruption point.
template <class Step>
std::complex<double> piecewise_sum(size_t count, size_t piece, Step&& step) {
  if (piece == 0) piece = 1;
  const size_t pieces = (count + piece - 1) / piece;
  std::vector<std::complex<double>> part(pieces, std::complex<double>(0.0, 0.0));
  kivo_common::parallel_for(0, pieces, 1, [&](size_t lo, size_t hi) {
    for (size_t p = lo; p < hi; ++p) {
      kivo_common::interruption_point();
      std::complex<double> acc(0.0, 0.0);
      const size_t end = std::min(count, (p + 1) * piece);
      for (size_t i = p * piece; i < end; ++i) acc = step(acc, i);
      part[p] = acc;
    }
  });
  return pairwise_total(std::move(part));
}

}  // namespace kivo_stabilizer::clifford_t
