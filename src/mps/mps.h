// Mps<F>: a pure n-qubit state held as a matrix product state, in single
// (F = float) or double (F = double) precision, and everything computed on
// it.
//
// The state is ψ(x) = A_0[0, x_0, ·] · A_1[·, x_1, ·] · … · A_{n−1}[·, x_{n−1}, 0]
// with A_k the site tensor of qubit k (qubit 0 = least significant bit of
// the basis index x). Site tensors (Tensor3) are row-major [left][2][right].
// Invariants: tensors[0].left = 1, tensors[n−1].right = 1, neighbouring
// bonds agree, every bond is at least 1. When `center` holds c, every site
// left of c is left-orthonormal and every site right of c right-orthonormal;
// operations that cannot keep this set `center` to empty, and none sets a
// centre that does not hold.
//
// Bonds grow only through apply_two_qubit_adjacent and never beyond
// max_bond_dim there; memory follows the bonds the state actually has, not
// the cap. Gate matrices are complex double (row-major, row = output) in
// both precisions; the float state rounds them just before use.
//
// Operations by area:
//   mps.cc           with_threshold, accessors, apply_one_qubit, 2x2 helpers
//   mps_two_site.cc  apply_two_qubit_adjacent, contract_two_site_block,
//                    apply_gate_to_block
//   mps_canonical.cc canonicalize_center, left/right_normalize_site,
//                    right_canonicalize_inner
//   mps_readout.cc   update_left_env, norm_squared, normalize,
//                    single_qubit_probability, outcome_weights,
//                    collapse_qubit, statevector
//   mps_sample.cc    sample
//   mps_pauli.cc     expectation_pauli, apply_pauli_rotation,
//                    spectrum_after_gate, renyi2_from_spectrum
//
// Violated preconditions (indices out of range and the like) are fatal
// internal errors (kivo_common::FatalError) with the messages given below;
// callers validate user input first.
//
// Threads: an Mps has no locking. Mutating operations need exclusive
// access; const operations may run concurrently on one Mps. The shared
// provider is stateless. Decompositions run on the calling thread; the
// dense products that do not involve a decomposition may fan out over the
// shared pool in fixed chunks, so results never depend on the thread count.
#pragma once

#include <array>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/rng.h"
#include "mps/svd_provider.h"

namespace kivo_mps {

using C64 = std::complex<double>;
using Gate2 = std::array<C64, 4>;   // row-major 2x2, row = output
using Gate4 = std::array<C64, 16>;  // row-major 4x4, index (p_{j+1} << 1) | p_j

// One site tensor: data[(a·2 + p)·right + b] is entry (left a, physical p,
// right b).
template <class F>
struct Tensor3 {
  std::vector<std::complex<F>> data;
  size_t left = 1;
  size_t right = 1;

  // Fatal "Tensor3 data length must equal left * 2 * right" unless
  // data.size() == left·2·right.
  Tensor3(std::vector<std::complex<F>> data, size_t left, size_t right);
};

// Working buffers of the mutating operations, reused from one update to the
// next. Never copied with the state.
template <class F>
struct MpsWorkspace {
  std::vector<std::complex<F>> block;
  std::vector<std::complex<F>> gated;
  std::vector<std::complex<F>> site;
  std::vector<std::complex<F>> factor;
  std::vector<std::complex<F>> qr_tmp;
  MpsSvdProviderOutput<F> svd;
  SvdWorkspace<F> svd_ws;
  linalg::LapackScratch<F> lapack;
};

// Holds a workspace that copies and assignments leave behind.
template <class F>
class WorkspaceSlot {
 public:
  WorkspaceSlot() = default;
  WorkspaceSlot(const WorkspaceSlot&) {}
  WorkspaceSlot(WorkspaceSlot&&) noexcept = default;
  WorkspaceSlot& operator=(const WorkspaceSlot&) { return *this; }
  WorkspaceSlot& operator=(WorkspaceSlot&&) noexcept = default;
  MpsWorkspace<F>& get() {
    if (!w_) w_ = std::make_unique<MpsWorkspace<F>>();
    return *w_;
  }

 private:
  std::unique_ptr<MpsWorkspace<F>> w_;
};

// Left environment: a dense square matrix E[ket][bra], row-major.
template <class F>
struct LeftEnv {
  std::vector<std::complex<F>> m;
  size_t dim = 0;

  static LeftEnv one() { return {{std::complex<F>(1)}, 1}; }
};

// Shots of sample(): entry k of a key is the outcome of qubit k.
using SampleMap = std::map<std::vector<bool>, uint64_t>;

template <class F>
class Mps {
 public:
  using Cx = std::complex<F>;

  std::optional<size_t> center;                         // orthogonality centre, if known
  std::vector<Tensor3<F>> tensors;                      // entry k = site of qubit k
  std::shared_ptr<const MpsSvdProvider<F>> svd_provider;
  size_t n_qubits = 0;
  size_t max_bond_dim = 1;
  double trunc_threshold = 0.0;
  double truncation_error_sum = 0.0;  // discarded weight, unnormalised; only grows

  // |0…0⟩ on n qubits with the CPU provider, centre unknown. Fatal, in this
  // order: "Mps requires n_qubits >= 1", "Mps requires max_bond_dim >= 1",
  // "Mps trunc_threshold must be finite and >= 0.0 (got {})".
  static Mps with_threshold(size_t n_qubits, size_t max_bond_dim, double trunc_threshold);

  // ---- sites (mps.cc) ----
  // Replaces a site (centre becomes unknown first); fatal "set_tensor: site
  // out of range", then the Tensor3 length check. Bonds are not checked
  // against the neighbours: callers replace whole chains.
  void set_tensor(size_t site, size_t left, size_t right, std::vector<Cx> data);
  std::pair<size_t, size_t> tensor_dims(size_t site) const;      // "tensor_dims: site out of range"
  std::span<const Cx> tensor_data_slice(size_t site) const;      // "tensor_data_slice: site out of range"
  size_t observed_max_bond_dim() const;                          // largest bond; 1 without sites

  // Applies a 2x2 gate to the physical index of site q ("qubit {} out of
  // range for {} qubits"). A gate that fails is_unitary_2x2 empties the
  // centre; nothing is truncated.
  void apply_one_qubit(const Gate2& gate, size_t q);

  // ---- two-site update (mps_two_site.cc) ----
  // Applies a 4x4 gate to sites j and j+1 and splits the block again with
  // the provider (threshold trunc_threshold, rank cap max_bond_dim), adding
  // the discarded weight to truncation_error_sum. Unless no truncation is
  // possible (n <= 125, threshold 0.0 and max_bond_dim >= 2^(⌊n/2⌋+1)), the
  // centre is first moved to j and ends at j+1; otherwise it ends unknown.
  // Fatal "apply_two_qubit_adjacent: q0={} q1={} out of range for {} qubits
  // (Stage 1 supports only adjacent sites)".
  void apply_two_qubit_adjacent(const Gate4& gate, size_t j);
  // The block of sites j and j+1, entry (a, p, p', c) at a·4R + (2p + p')·R + c,
  // with its outer bonds (L, R). Read only. Fatal "contract_two_site_block:
  // q0={} q1={} out of range for {} qubits".
  struct Block {
    std::vector<Cx> data;
    size_t left;
    size_t right;
  };
  Block contract_two_site_block(size_t j) const;

  // ---- canonical forms (mps_canonical.cc) ----
  // Makes site c the orthogonality centre without truncating
  // ("canonicalize_center: c out of range").
  void canonicalize_center(size_t c);
  // Splits site j by SVD, keeping the left-orthonormal factor there and
  // moving diag(s)·V† into site j+1; returns the singular values. Centre and
  // error sum untouched. Fatal "left_normalize_site: j+1 out of range".
  std::vector<F> left_normalize_site(size_t j);
  // Splits site j (j >= 1) by SVD, keeping the right-orthonormal V† there
  // and moving U·diag(s) into site j−1; returns the singular values. Fatal
  // "right_normalize_site: j out of range".
  std::vector<F> right_normalize_site(size_t j);
  // Right-orthonormalises sites n−1 … 1 by SVD with `threshold` (no rank
  // cap), adding the dropped weight to the error sum; centre becomes 0.
  void right_canonicalize_inner(double threshold);

  // ---- readout (mps_readout.cc) ----
  double norm_squared() const;  // ⟨ψ|ψ⟩
  // Scales site 0 to unit norm when the squared norm is positive (centre
  // becomes unknown); otherwise nothing.
  void normalize();
  // Unnormalised weight of outcome 1 (clamped at 0 below; NaN kept), exact
  // when the sites right of `target` are right-orthonormal. Fatal
  // "single_qubit_probability: target out of range".
  F single_qubit_probability(size_t target) const;
  // Unnormalised weights of outcomes 0 and 1, each summed on its own (entry
  // 1 is single_qubit_probability bit for bit). Same precondition. Fatal
  // "outcome_weights: target out of range".
  std::array<F, 2> outcome_weights(size_t target) const;
  // Projects the qubit on `outcome` and rescales to unit norm; returns the
  // outcome's probability, or 0 when nothing was projected (squared norm or
  // outcome weight not positive). Same precondition. Fatal
  // "collapse_qubit: target out of range".
  F collapse_qubit(size_t target, bool outcome);
  // The 2^n amplitudes (bit k of the index = qubit k). Fatal
  // "Mps::statevector() is debug-only and limited to n_qubits <= 20" above
  // 20 qubits.
  std::vector<Cx> statevector() const;

  // ---- sampling (mps_sample.cc) ----
  // `shots` samples of all qubits from a right-canonical state (sites 1 …
  // n−1 right-orthonormal; site 0 may carry any norm). Draws exactly one
  // uniform per qubit per shot from `rng`, shot after shot, in site order;
  // bit k is 1 when u >= w0 / (w0 + w1) (a fair coin when both weights
  // vanish), unless that outcome's weight is not drawable (common/drawable.h)
  // and the other one's is. Shots run in parallel on the pool, each with the draws it
  // would take in order.
  SampleMap sample(uint64_t shots, kivo_common::RunRng& rng) const;

  // Frees the working buffers kept for the next update (a state that is
  // only read from now on need not hold them).
  void release_workspace() { ws_ = WorkspaceSlot<F>(); }

  // ---- Pauli operations (mps_pauli.cc) ----
  // ⟨ψ|P|ψ⟩ (not divided by the norm) for one code per qubit (0 I, 1 X,
  // 2 Y, 3 Z). Fatal: a length other than n_qubits ("expectation_pauli:
  // paulis len must equal n_qubits"), a code above 3 ("invalid Pauli code {}
  // (0=I,1=X,2=Y,3=Z)").
  std::complex<double> expectation_pauli(std::span<const uint8_t> paulis) const;
  // Applies exp(−iθ/2·P): a phase for P = I, a 2x2 gate on one site, a 4x4
  // update on two neighbouring sites, else a bond-2 operator over the span
  // followed by right_canonicalize_inner(trunc_threshold) and a left-to-right
  // sweep of identity updates that truncates to max_bond_dim (centre ends at
  // n−1). Double precision only. Fatal "apply_pauli_rotation: paulis len
  // must equal n_qubits", "apply_pauli_rotation: pauli codes must be in 0..=3".
  void apply_pauli_rotation(std::span<const uint8_t> paulis, double theta)
    requires std::is_same_v<F, double>;
  // The singular values, normalised to unit 2-norm (unscaled when that norm
  // is not positive), of a two-site block after `gate`, without truncation.
  // Uses only the provider. Double precision only.
  std::vector<double> spectrum_after_gate(std::span<const Cx> block, size_t left, size_t right,
                                          const Gate4& gate) const
    requires std::is_same_v<F, double>;

 private:
  // Moves the centre one site by QR / LQ (no truncation, no error added).
  void shift_center_right(size_t j);
  void shift_center_left(size_t j);
  // The right split of site i (threshold t, no cap); returns its dropped weight.
  double right_split(size_t i, double threshold, std::vector<F>* values);

  WorkspaceSlot<F> ws_;
};

// True when the columns of m are orthonormal within 1e-9 (strict tests, so
// a NaN entry fails).
bool is_unitary_2x2(const Gate2& m);
// Every entry of m times s.
Gate2 scale2(const Gate2& m, C64 s);
// I, X, Y, Z for codes 0..3; fatal "pauli_2x2: code must be 0..=3, got {}".
Gate2 pauli_2x2(uint8_t code);

// Absorbs one site into a left environment: Σ_p A_pᵀ·E·conj(A_p) over the
// chosen physical values (both when `physical` is empty, 0 then 1). A value
// other than 0 or 1 is the fatal error "internal error: entered unreachable
// code: physical must be 0 or 1".
template <class F>
LeftEnv<F> update_left_env(const LeftEnv<F>& env, const Tensor3<F>& tensor,
                           std::optional<unsigned> physical);

// The gated two-site block as a row-major (2L) x (2R) matrix (row 2a + q,
// column q'·R + c). The float instance rounds the gate first.
template <class F>
std::vector<std::complex<F>> apply_gate_to_block(std::span<const std::complex<F>> block, size_t left,
                                                 size_t right, const Gate4& gate);

// −ln Σ s⁴ of a spectrum; 0.0 for an empty list or a non-positive sum.
double renyi2_from_spectrum(std::span<const double> spectrum);

}  // namespace kivo_mps
