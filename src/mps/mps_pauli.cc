// Pauli-string expectation, Pauli rotations and post-gate spectra.
#include <cmath>
#include <string>

#include "common/error.h"
#include "common/fmt.h"
#include "common/interrupt.h"
#include "core/simd.h"
#include "mps/mps.h"
#include "mps/mps_env.h"

namespace kivo_mps {

using kivo_common::fatal;
using kivo_common::fill;
using kivo_core::simd::cmul;

namespace {

// Aborts through fatal when the string length differs from the qubit count. The message keeps the
// left/right layout the tests compare against, with `what` as its prefix.
void check_length(const char* what, size_t len, size_t n) {
  if (len != n) {
    fatal(fill("assertion `left == right` failed: {} paulis len must equal n_qubits\n  left: {}\n right: {}",
               {what, std::to_string(len), std::to_string(n)}));
  }
}

}  // namespace

template <class F>
std::complex<double> Mps<F>::expectation_pauli(std::span<const uint8_t> paulis) const {
  check_length("expectation_pauli:", paulis.size(), n_qubits);
  // The ket side is the state with P applied site by site; only one site of
  // it exists at a time, since each is absorbed at once.
  static constexpr unsigned kBoth[2] = {0, 1};
  LeftEnv<F> env = LeftEnv<F>::one();
  LeftEnv<F> next;
  std::vector<Cx> tmp;
  for (size_t k = 0; k < n_qubits; ++k) {
    const uint8_t code = paulis[k];
    // Codes are checked as the sweep reaches them. The method is const, so failing part-way
    // changes nothing.
    if (code > 3) fatal(fill("invalid Pauli code {} (0=I,1=X,2=Y,3=Z)", {std::to_string(code)}));
    if (code == 0) {
      // Identity sites skip the copy and gate, feeding the same tensor as ket and bra.
      absorb_site<F>(env, tensors[k], tensors[k], kBoth, next, tmp);
    } else {
      // The copy keeps the bra side and the const member unchanged.
      Tensor3<F> ket = tensors[k];
      apply_gate_to_site(ket, pauli_2x2(code));
      absorb_site<F>(env, ket, tensors[k], kBoth, next, tmp);
    }
    // Swapping reuses both buffers, since absorb_site resizes and overwrites its output.
    std::swap(env, next);
  }
  // With a final right bond of 1 the environment is 1x1, so m[0] is the whole contraction.
  return {static_cast<double>(env.m[0].real()), static_cast<double>(env.m[0].imag())};
}

// Applies exp(−iθ/2·P) = c·I − i·s·P with c = cos(θ/2), s = sin(θ/2). It takes the cheapest route
// the support allows: a global phase, a one-site gate, an adjacent two-site gate, or a bond-2
// operator followed by recompression.
template <class F>
void Mps<F>::apply_pauli_rotation(std::span<const uint8_t> paulis, double theta)
  requires std::is_same_v<F, double>
{
  check_length("apply_pauli_rotation:", paulis.size(), n_qubits);
  for (uint8_t code : paulis) {
    if (code > 3) fatal("apply_pauli_rotation: pauli codes must be in 0..=3");
  }
  // Support holds the non-identity sites in ascending order, so front() and back() bound the
  // operator.
  std::vector<size_t> support;
  for (size_t k = 0; k < n_qubits; ++k) {
    if (paulis[k] != 0) support.push_back(k);
  }
  const double c = std::cos(theta * 0.5);
  const double s = std::sin(theta * 0.5);
  const C64 minus_is(0.0, -s);

  if (support.empty()) {  // a global phase e^(−iθ/2)
    const C64 phase(c, -s);
    for (C64& z : tensors[0].data) z = cmul(phase, z);
    return;
  }
  // Example: θ = π and X give c ≈ 0 and s = 1, so u = −i·X and |0⟩ maps to −i|1⟩.
  if (support.size() == 1) {
    const Gate2 p = pauli_2x2(paulis[support[0]]);
    Gate2 u;
    for (size_t r = 0; r < 2; ++r) {
      for (size_t k = 0; k < 2; ++k) u[r * 2 + k] = C64(r == k ? c : 0.0, 0.0) + cmul(minus_is, p[r * 2 + k]);
    }
    apply_one_qubit(u, support[0]);
    return;
  }
  // Two support sites that are not neighbours fall through to the wide path.
  if (support.size() == 2 && support[1] == support[0] + 1) {
    const size_t j = support[0];
    const Gate2 p0 = pauli_2x2(paulis[j]);
    const Gate2 p1 = pauli_2x2(paulis[j + 1]);
    Gate4 g;
    for (size_t r = 0; r < 4; ++r) {
      for (size_t k = 0; k < 4; ++k) {
        // The gate index is r = 2·(bit of site j+1) + (bit of site j), so the high halves index p1
        // and the low halves index p0.
        const C64 pp = cmul(cmul(minus_is, p1[(r >> 1) * 2 + (k >> 1)]), p0[(r & 1) * 2 + (k & 1)]);
        g[r * 4 + k] = C64(r == k ? c : 0.0, 0.0) + pp;
      }
    }
    apply_two_qubit_adjacent(g, j);
    return;
  }

  // Wide support: a bond-2 operator over first … last. Bond index 0 carries
  // the identity chain, index 1 the Pauli chain; the last site attaches the
  // coefficients c and −i·s.
  const size_t first = support.front();
  const size_t last = support.back();
  const Gate2 id = pauli_2x2(0);
  // Every site in first..last is rewritten, including identity sites inside the range, which carry
  // pauli_2x2(0) on both chains. Operator bond index w is interleaved as the low bit of each
  // doubled bond: new index 2·a + w.
  for (size_t f = first; f <= last; ++f) {
    const Gate2 pf = pauli_2x2(paulis[f]);
    struct Entry {
      size_t wl;
      size_t wr;
      Gate2 m;
    };
    Entry entries[2];
    // The first site splits into both chains. Middle sites keep each chain on its own index. The
    // last site folds both chains back into index 0, weighted c and −i·s.
    if (f == first) {
      entries[0] = {0, 0, id};
      entries[1] = {0, 1, pf};
    } else if (f < last) {
      entries[0] = {0, 0, id};
      entries[1] = {1, 1, pf};
    } else {
      entries[0] = {0, 0, scale2(id, C64(c, 0.0))};
      entries[1] = {1, 0, scale2(pf, minus_is)};
    }
    const Tensor3<double>& t = tensors[f];
    // Outer bonds of the range carry no operator index and keep their size.
    const size_t nl = f != first ? 2 * t.left : t.left;
    const size_t nr = f != last ? 2 * t.right : t.right;
    std::vector<C64> out(nl * 2 * nr, C64(0.0, 0.0));
    for (const Entry& e : entries) {
      for (size_t a = 0; a < t.left; ++a) {
        for (size_t cc = 0; cc < t.right; ++cc) {
          const size_t a2 = f != first ? 2 * a + e.wl : a;
          const size_t c2 = f != last ? 2 * cc + e.wr : cc;
          // x0 and x1 are the two physical components at (a, cc). Output component p is row p of
          // the 2x2 applied to them.
          const C64 x0 = t.data[(2 * a) * t.right + cc];
          const C64 x1 = t.data[(2 * a + 1) * t.right + cc];
          for (size_t p = 0; p < 2; ++p) {
            // A site's two entries differ in wl or wr. Because the range always has at least two
            // sites, they write disjoint slots, so assignment rather than accumulation suffices.
            out[(2 * a2 + p) * nr + c2] = cmul(e.m[p * 2], x0) + cmul(e.m[p * 2 + 1], x1);
          }
        }
      }
    }
    set_tensor(f, nl, nr, std::move(out));
  }
  // Bonds inside the range are now doubled. After canonicalizing, each identity two-site gate
  // re-decomposes one bond, left to right; the cap-2 test expects bonds back within the cap.
  right_canonicalize_inner(trunc_threshold);
  Gate4 identity{};
  // Stride 5 hits the diagonal of a row-major 4x4: 0, 5, 10, 15.
  for (size_t i = 0; i < 4; ++i) identity[i * 5] = C64(1.0, 0.0);
  for (size_t j = 0; j + 1 < n_qubits; ++j) {
    kivo_common::interruption_point();  // one decomposition per bond
    apply_two_qubit_adjacent(identity, j);
  }
  // The sweep ends on the last bond, so the centre is the last site.
  center = n_qubits - 1;
}

// Applies the gate to a two-site block and reshapes it to (2·left) x (2·right). It returns the
// singular values scaled to unit 2-norm. An all-zero block returns its zero values unscaled.
template <class F>
std::vector<double> Mps<F>::spectrum_after_gate(std::span<const Cx> block, size_t left, size_t right,
                                                const Gate4& gate) const
  requires std::is_same_v<F, double>
{
  const std::vector<C64> x = apply_gate_to_block<double>(block, left, right, gate);
  const size_t rows = 2 * left;
  const size_t cols = 2 * right;
  const MpsSvdProviderOutput<double> out =
      svd_provider->thin_svd(x, rows, cols, 0.0, std::min(rows, cols));
  std::vector<double> s = out.s;
  double q = 0.0;
  for (double v : s) q += v * v;
  if (!(q <= 0.0)) {
    const double norm = std::sqrt(q);
    for (double& v : s) v /= norm;
  }
  return s;
}

// Computes −log Σ s⁴, where the s² of a unit spectrum are the Schmidt weights. Example: {1/√2,
// 1/√2} gives Σ = 1/4 + 1/4 = 1/2, so the result is log 2. Empty, all-zero and {1} spectra return
// 0.
double renyi2_from_spectrum(std::span<const double> spectrum) {
  if (spectrum.empty()) return 0.0;
  double q = 0.0;
  for (double v : spectrum) q += ((v * v) * v) * v;
  if (q <= 0.0) return 0.0;
  return -std::log(q);
}

// Rotation and spectra are instantiated only for double, matching their requires clauses.
template std::complex<double> Mps<float>::expectation_pauli(std::span<const uint8_t>) const;
template std::complex<double> Mps<double>::expectation_pauli(std::span<const uint8_t>) const;
template void Mps<double>::apply_pauli_rotation(std::span<const uint8_t>, double);
template std::vector<double> Mps<double>::spectrum_after_gate(std::span<const C64>, size_t, size_t,
                                                              const Gate4&) const;

}  // namespace kivo_mps
