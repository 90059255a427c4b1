/*
 * Builds and edits a matrix product state of qubits. Each site holds a Tensor3 indexed by left
 * bond a, physical bit s and right bond b, at (2·a + s)·right + b. with_threshold puts every qubit
 * in state 0 with bonds of size 1. set_tensor replaces a site and clears center. apply_one_qubit
 * applies a 2x2 gate in place and clears center only for a gate that is_unitary_2x2 rejects. Gate2
 * holds four double-precision complex entries in row-major order; apply_gate_to_site narrows them
 * to the state's precision F.
 */
#include "mps/mps.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "common/error.h"
#include "common/fmt.h"
#include "core/simd.h"
#include "mps/mps_env.h"

namespace kivo_mps {

using kivo_common::fatal;
using kivo_common::fill;
using kivo_core::simd::cmul;

template <class F>
Tensor3<F>::Tensor3(std::vector<std::complex<F>> d, size_t l, size_t r)
    : data(std::move(d)), left(l), right(r) {
  // A length mismatch is fatal: left 2 and right 3 need exactly 12 entries.
  if (data.size() != left * 2 * right) fatal("Tensor3 data length must equal left * 2 * right");
}

template <class F>
Mps<F> Mps<F>::with_threshold(size_t n_qubits, size_t max_bond_dim, double trunc_threshold) {
  if (n_qubits == 0) fatal("Mps requires n_qubits >= 1");
  if (max_bond_dim == 0) fatal("Mps requires max_bond_dim >= 1");
  // isfinite rejects NaN and both infinities, which the test against 0.0 alone would let through.
  if (!std::isfinite(trunc_threshold) || trunc_threshold < 0.0) {
    fatal(fill("Mps trunc_threshold must be finite and >= 0.0 (got {})",
               {kivo_common::display_f64(trunc_threshold)}));
  }
  Mps m;
  m.tensors.reserve(n_qubits);
  for (size_t k = 0; k < n_qubits; ++k) {
    // Each site is the 1 x 2 x 1 tensor (1, 0), amplitude 1 for bit 0, so the whole state is all
    // zeros.
    m.tensors.emplace_back(std::vector<Cx>{Cx(1), Cx(0)}, 1, 1);
  }
  m.svd_provider = std::make_shared<CpuSvdProvider<F>>();
  m.n_qubits = n_qubits;
  m.max_bond_dim = max_bond_dim;
  m.trunc_threshold = trunc_threshold;
  return m;
}

template <class F>
void Mps<F>::set_tensor(size_t site, size_t left, size_t right, std::vector<Cx> data) {
  if (site >= n_qubits) fatal("set_tensor: site out of range");
  // The new sizes are not checked against the neighbouring sites, so the caller must keep the
  // bonds matching. center is cleared whatever the new data is.
  center.reset();
  tensors[site] = Tensor3<F>(std::move(data), left, right);
}

template <class F>
std::pair<size_t, size_t> Mps<F>::tensor_dims(size_t site) const {
  if (site >= n_qubits) fatal("tensor_dims: site out of range");
  return {tensors[site].left, tensors[site].right};
}

template <class F>
std::span<const typename Mps<F>::Cx> Mps<F>::tensor_data_slice(size_t site) const {
  if (site >= n_qubits) fatal("tensor_data_slice: site out of range");
  return tensors[site].data;
}

template <class F>
size_t Mps<F>::observed_max_bond_dim() const {
  // An empty list of tensors reports 1. Otherwise the result is the largest left or right size
  // over all sites: a fresh state gives 1.
  size_t best = 1;
  if (tensors.empty()) return best;
  best = 0;
  for (const Tensor3<F>& t : tensors) best = std::max({best, t.left, t.right});
  return best;
}

template <class F>
void Mps<F>::apply_one_qubit(const Gate2& gate, size_t q) {
  if (q >= n_qubits) {
    fatal(fill("qubit {} out of range for {} qubits", {std::to_string(q), std::to_string(n_qubits)}));
  }
  // Only a gate that is_unitary_2x2 accepts keeps center; any other gate clears it before the site
  // changes.
  if (!is_unitary_2x2(gate)) center.reset();
  apply_gate_to_site(tensors[q], gate);
}

template <class F>
void apply_gate_to_site(Tensor3<F>& t, const Gate2& gate) {
  using Cx = std::complex<F>;
  // Each entry is narrowed from double to F, so a float state applies a rounded gate.
  const Cx g00(static_cast<F>(gate[0].real()), static_cast<F>(gate[0].imag()));
  const Cx g01(static_cast<F>(gate[1].real()), static_cast<F>(gate[1].imag()));
  const Cx g10(static_cast<F>(gate[2].real()), static_cast<F>(gate[2].imag()));
  const Cx g11(static_cast<F>(gate[3].real()), static_cast<F>(gate[3].imag()));
  const size_t r = t.right;
  for (size_t a = 0; a < t.left; ++a) {
    Cx* row0 = t.data.data() + (2 * a) * r;
    Cx* row1 = row0 + r;
    for (size_t b = 0; b < r; ++b) {
      // Both physical values at (a, b) are read before either is written, since each output needs
      // both inputs.
      const Cx x0 = row0[b];
      const Cx x1 = row1[b];
      // For X, {0, 1, 1, 0}, row 0 takes x1 and row 1 takes x0, which swaps the two rows.
      row0[b] = cmul(g00, x0) + cmul(g01, x1);
      row1[b] = cmul(g10, x0) + cmul(g11, x1);
    }
  }
}

bool is_unitary_2x2(const Gate2& m) {
  auto abs2 = [](C64 z) { return z.real() * z.real() + z.imag() * z.imag(); };
  // This checks that both columns have unit norm and that their inner product is zero, each to
  // within 1e-9. The comparisons are negated, so NaN entries count as not unitary. For example,
  // the identity scaled by 2 gives d0 = 3 and fails.
  const double d0 = std::abs(abs2(m[0]) + abs2(m[2]) - 1.0);
  if (!(d0 < 1e-9)) return false;
  const double d1 = std::abs(abs2(m[1]) + abs2(m[3]) - 1.0);
  if (!(d1 < 1e-9)) return false;
  const C64 c = cmul(std::conj(m[0]), m[1]) + cmul(std::conj(m[2]), m[3]);
  return std::hypot(c.real(), c.imag()) < 1e-9;
}

Gate2 scale2(const Gate2& m, C64 s) {
  Gate2 out;
  for (size_t i = 0; i < 4; ++i) {
    const double re = m[i].real();
    const double im = m[i].imag();
    // This is the complex product (s.re + i·s.im)(re + i·im), written out.
    out[i] = C64(s.real() * re - s.imag() * im, s.imag() * re + s.real() * im);
  }
  return out;
}

Gate2 pauli_2x2(uint8_t code) {
  const C64 o(0, 0);
  const C64 one(1, 0);
  const C64 i(0, 1);
  switch (code) {
    // Codes 0 to 3 give I, X, Y and Z, in row-major order.
    case 0: return {one, o, o, one};
    case 1: return {o, one, one, o};
    case 2: return {o, -i, i, o};
    case 3: return {one, o, o, -one};
    default: fatal(fill("pauli_2x2: code must be 0..=3, got {}", {std::to_string(code)}));
  }
}

// These explicit instantiations for float and double let other files link these templates without
// seeing their definitions.
template void apply_gate_to_site<float>(Tensor3<float>&, const Gate2&);
template void apply_gate_to_site<double>(Tensor3<double>&, const Gate2&);
template struct Tensor3<float>;
template struct Tensor3<double>;
template Mps<float> Mps<float>::with_threshold(size_t, size_t, double);
template Mps<double> Mps<double>::with_threshold(size_t, size_t, double);
#define KIVO_MPS_SITE_OPS(F)                                                                   \
  template void Mps<F>::set_tensor(size_t, size_t, size_t, std::vector<Mps<F>::Cx>);           \
  template std::pair<size_t, size_t> Mps<F>::tensor_dims(size_t) const;                        \
  template std::span<const Mps<F>::Cx> Mps<F>::tensor_data_slice(size_t) const;                \
  template size_t Mps<F>::observed_max_bond_dim() const;                                       \
  template void Mps<F>::apply_one_qubit(const Gate2&, size_t);
KIVO_MPS_SITE_OPS(float)
KIVO_MPS_SITE_OPS(double)
#undef KIVO_MPS_SITE_OPS

}  // namespace kivo_mps
