// The two-site gate update: contract sites j and j+1, apply a 4x4 gate to
// their physical indices, split the block again by a truncated SVD.
#include <algorithm>
#include <string>

#include "common/error.h"
#include "common/fmt.h"
#include "common/pool.h"
#include "core/simd.h"
#include "mps/mps.h"

namespace kivo_mps {
namespace {

using kivo_core::simd::cadd;
using kivo_core::simd::cmul;

// Chunks of a loop over left bond indices run on the pool only when the
// work (left bond times right bond) reaches this size.
constexpr size_t kSerialWork = size_t{1} << 14;

// Calls body(lo, hi) over left indices [0, n_left): serially below the
// cut-off, else on the pool in fixed chunks (each chunk writes its own rows,
// so the result does not depend on the split).
template <class Body>
void for_left_chunks(size_t n_left, size_t work, size_t chunk_len, Body&& body) {
  if (chunk_len == 0) kivo_common::fatal("chunk size must be non-zero");
  if (work < kSerialWork) {
    body(0, n_left);
    return;
  }
  const size_t grain = std::max<size_t>(1, 4096 / chunk_len);
  kivo_common::parallel_for(0, n_left, grain, body);
}

template <class F>
std::array<std::complex<F>, 16> round_gate(const Gate4& g) {
  std::array<std::complex<F>, 16> out;
  for (size_t i = 0; i < 16; ++i) {
    out[i] = {static_cast<F>(g[i].real()), static_cast<F>(g[i].imag())};
  }
  return out;
}

// out (2L x 2R) = the gated block; the input block is read only.
template <class F>
void gate_block_into(const std::complex<F>* theta, size_t left, size_t right, const Gate4& gate,
                     std::complex<F>* out) {
  using Cx = std::complex<F>;
  const auto g = round_gate<F>(gate);
  // Input sub-rows in the order (p, p') = (0,0), (0,1), (1,0), (1,1) and
  // their gate columns (p' << 1) | p.
  static constexpr size_t kCol[4] = {0, 2, 1, 3};
  const size_t r4 = 4 * right;
  for_left_chunks(left, left * right, r4, [&](size_t lo, size_t hi) {
    for (size_t a = lo; a < hi; ++a) {
      const Cx* in = theta + a * r4;
      Cx* dst = out + a * r4;
      for (size_t c = 0; c < right; ++c) {
        const Cx x[4] = {in[c], in[right + c], in[2 * right + c], in[3 * right + c]};
        for (size_t o = 0; o < 4; ++o) {
          // Output sub-row o = 2q + q' holds gate row (q' << 1) | q.
          const size_t row = kCol[o];
          Cx acc(0);
          for (size_t i = 0; i < 4; ++i) acc = cadd(acc, cmul(g[row * 4 + kCol[i]], x[i]));
          dst[o * right + c] = acc;
        }
      }
    }
  });
}

// The two sites' block (2L x 2R): one product of site j read as (2L x χ)
// and site j+1 read as (χ x 2R).
template <class F>
void contract_into(const Tensor3<F>& a, const Tensor3<F>& b, std::complex<F>* out) {
  linalg::gemm<F>(linalg::Op::None, linalg::Op::None, 2 * a.left, 2 * b.right, a.right, a.data.data(),
                  a.right, b.data.data(), 2 * b.right, out, 2 * b.right);
}

template <class F>
void check_bond(const Tensor3<F>& a, const Tensor3<F>& b, size_t j) {
  if (a.right != b.left) {
    kivo_common::fatal(kivo_common::fill("MPS bond mismatch between sites {} and {}: {} != {}",
                                         {std::to_string(j), std::to_string(j + 1),
                                          std::to_string(a.right), std::to_string(b.left)}));
  }
}

}  // namespace

template <class F>
std::vector<std::complex<F>> apply_gate_to_block(std::span<const std::complex<F>> block, size_t left,
                                                 size_t right, const Gate4& gate) {
  if (block.size() != left * 4 * right) kivo_common::fatal("apply_gate_to_block: block length mismatch");
  std::vector<std::complex<F>> out(block.size());
  gate_block_into<F>(block.data(), left, right, gate, out.data());
  return out;
}

template <class F>
typename Mps<F>::Block Mps<F>::contract_two_site_block(size_t j) const {
  if (j + 1 >= n_qubits) {
    kivo_common::fatal(kivo_common::fill("contract_two_site_block: q0={} q1={} out of range for {} qubits",
                                         {std::to_string(j), std::to_string(j + 1), std::to_string(n_qubits)}));
  }
  const Tensor3<F>& a = tensors[j];
  const Tensor3<F>& b = tensors[j + 1];
  check_bond(a, b, j);
  Block out{std::vector<Cx>(a.left * 4 * b.right), a.left, b.right};
  contract_into(a, b, out.data.data());
  return out;
}

template <class F>
void Mps<F>::apply_two_qubit_adjacent(const Gate4& gate, size_t j) {
  if (j + 1 >= n_qubits) {
    kivo_common::fatal(kivo_common::fill(
        "apply_two_qubit_adjacent: q0={} q1={} out of range for {} qubits (Stage 1 supports only "
        "adjacent sites)",
        {std::to_string(j), std::to_string(j + 1), std::to_string(n_qubits)}));
  }
  // No singular value can be dropped when the cap is at least twice the
  // largest bond an exact chain needs and the threshold is zero.
  const bool exact = n_qubits <= 125 && trunc_threshold == 0.0 &&
                     max_bond_dim >= (uint64_t{2} << (n_qubits / 2));
  if (exact) {
    center.reset();
  } else {
    canonicalize_center(j);
  }
  MpsWorkspace<F>& w = ws_.get();
  Tensor3<F>& a = tensors[j];
  Tensor3<F>& b = tensors[j + 1];
  check_bond(a, b, j);
  const size_t left = a.left;
  const size_t right = b.right;
  const size_t n = left * 4 * right;
  if (w.block.size() < n) w.block.resize(n);
  if (w.gated.size() < n) w.gated.resize(n);
  contract_into(a, b, w.block.data());
  gate_block_into<F>(w.block.data(), left, right, gate, w.gated.data());

  svd_provider->thin_svd_into({w.gated.data(), n}, 2 * left, 2 * right, trunc_threshold, max_bond_dim,
                              w.svd, w.svd_ws);
  const MpsSvdProviderOutput<F>& s = w.svd;
  truncation_error_sum += s.truncation_error;
  const size_t k = s.rank;
  // Site j keeps U ([L][2][k]); site j+1 gets diag(s)·V† ([k][2][R]).
  a.data.assign(s.u.begin(), s.u.end());
  a.right = k;
  b.data.resize(k * 2 * right);
  const size_t r2 = 2 * right;
  for (size_t l = 0; l < k; ++l) {
    const F sl = s.s[l];
    const Cx* src = s.vt.data() + l * r2;
    Cx* dst = b.data.data() + l * r2;
    for (size_t c = 0; c < r2; ++c) dst[c] = src[c] * sl;
  }
  b.left = k;
  if (a.data.size() != a.left * 2 * a.right || b.data.size() != b.left * 2 * b.right) {
    kivo_common::fatal("Tensor3 data length must equal left * 2 * right");
  }
  if (!exact) center = j + 1;
}

template std::vector<std::complex<float>> apply_gate_to_block<float>(std::span<const std::complex<float>>,
                                                                     size_t, size_t, const Gate4&);
template std::vector<std::complex<double>> apply_gate_to_block<double>(
    std::span<const std::complex<double>>, size_t, size_t, const Gate4&);
template Mps<float>::Block Mps<float>::contract_two_site_block(size_t) const;
template Mps<double>::Block Mps<double>::contract_two_site_block(size_t) const;
template void Mps<float>::apply_two_qubit_adjacent(const Gate4&, size_t);
template void Mps<double>::apply_two_qubit_adjacent(const Gate4&, size_t);

}  // namespace kivo_mps
