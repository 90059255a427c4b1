// Scoring spectra of the disentangling sweeps: the singular values across a
// bond of a two-site block after a 4x4 gate, computed without vectors.
#pragma once

#include <complex>
#include <cstddef>
#include <span>
#include <vector>

#include "camps/camps_matrices.h"
#include "mps/mps.h"

namespace kivo_camps {

// Reusable LAPACK buffers of one scoring task.
struct SpectrumScratch {
  std::vector<std::complex<double>> a;  // the gated block, destroyed by the decomposition
  std::vector<std::complex<double>> work;
  std::vector<double> rwork;
  std::vector<int> iwork;
};

// The singular values, largest first, of the block (entries [a, p_j,
// p_(j+1), c], outer bonds left and right) after `gate`, reshaped to
// (2·left) x (2·right), divided by their 2-norm (unscaled when that norm is
// 0): the values of Mps::spectrum_after_gate, to rounding. Values only, by
// the library's divide-and-conquer driver; when that does not converge, the
// MPS's own reliable decomposition answers instead.
std::vector<double> bond_spectrum(const kivo_mps::Mps<double>& mps,
                                  std::span<const std::complex<double>> block, size_t left,
                                  size_t right, const matrices::Mat4& gate, SpectrumScratch& scratch);

// The Rényi-2 entropy −ln Σ s⁴ of that normalised spectrum without the
// decomposition: Σ s⁴ / (Σ s²)² = ‖X·X†‖²_F / (tr X·X†)² for the gated block
// X (0 when X is zero). Equal to renyi2_from_spectrum of bond_spectrum to
// rounding.
double bond_renyi2(std::span<const std::complex<double>> block, size_t left, size_t right,
                   const matrices::Mat4& gate, SpectrumScratch& scratch);

}  // namespace kivo_camps
