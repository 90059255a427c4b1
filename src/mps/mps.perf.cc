// Micro-benchmark of the MPS engine: a 1D random brickwork (random one-qubit
// unitaries on every qubit, then CNOT on alternating neighbour pairs) at a
// bond cap, timed per phase. Not a test.
//
//   kivo_mps_perf [n] [depth] [cap] [shots] [threshold]
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "common/rng.h"
#include "mps/mps.h"

namespace {

using kivo_mps::C64;
using kivo_mps::Gate2;
using kivo_mps::Gate4;
using kivo_mps::Mps;

// Draws three angles uniformly in [0, 2π) and builds a general single-qubit unitary from them. Its
// columns are orthonormal, so the centre rule treats each gate as unitary up to rounding.
Gate2 random_u(std::mt19937_64& rng) {
  std::uniform_real_distribution<double> a(0, 2 * M_PI);
  const double t = a(rng), p = a(rng), l = a(rng);
  const double c = std::cos(t / 2), s = std::sin(t / 2);
  return {C64(c), -std::polar(s, l), std::polar(s, p), std::polar(c, p + l)};
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

// The defaults are n 50, depth 10, cap 32, 1000 shots and threshold 0.0. Text that does not parse
// reads as 0, so n or cap equal to 0 hits the with_threshold fatal errors.
int main(int argc, char** argv) {
  const size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 50;
  const size_t depth = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 10;
  const size_t cap = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 32;
  const uint64_t shots = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 1000;
  const double threshold = argc > 5 ? std::strtod(argv[5], nullptr) : 0.0;
  // The fixed seed makes every run time the same circuit.
  std::mt19937_64 rng(1);
  Gate4 cx{};
  // With index (p_{j+1} << 1) | p_j, this CNOT flips qubit j+1 whenever qubit j is 1. For example,
  // index 1 maps to index 3.
  cx[0] = cx[1 * 4 + 3] = cx[2 * 4 + 2] = cx[3 * 4 + 1] = 1;

  Mps<double> m = Mps<double>::with_threshold(n, cap, threshold);
  auto t0 = std::chrono::steady_clock::now();
  for (size_t layer = 0; layer < depth; ++layer) {
    for (size_t q = 0; q < n; ++q) m.apply_one_qubit(random_u(rng), q);
    // Even layers pair (0,1), (2,3) and so on, while odd layers pair (1,2), (3,4) and so on, which
    // gives the brickwork pattern.
    for (size_t j = layer % 2; j + 1 < n; j += 2) m.apply_two_qubit_adjacent(cx, j);
  }
  const double t_gates = seconds_since(t0);
  t0 = std::chrono::steady_clock::now();
  const double norm = m.norm_squared();
  const double t_norm = seconds_since(t0);
  t0 = std::chrono::steady_clock::now();
  // sample needs sites 1 … n−1 right-orthonormal, so this sweep must run first. With a positive
  // threshold it also adds to truncation_error_sum.
  m.right_canonicalize_inner(threshold);
  const double t_canon = seconds_since(t0);
  kivo_common::RunRng r = kivo_common::RunRng::from_seed(3);
  t0 = std::chrono::steady_clock::now();
  const auto samples = m.sample(shots, r);
  const double t_sample = seconds_since(t0);
  std::printf("n=%zu depth=%zu cap=%zu: gates %.3f s, norm %.3f s, canonicalise %.3f s, %llu shots %.3f s\n",
              n, depth, cap, t_gates, t_norm, t_canon, static_cast<unsigned long long>(shots), t_sample);
  std::printf("norm^2 %.12f  truncation error %.6g  max bond %zu  distinct samples %zu\n", norm,
              m.truncation_error_sum, m.observed_max_bond_dim(), samples.size());
  return 0;
}
