/*
 * Turns each gate kind into the two updates an Mps accepts: a 2x2 matrix on one site, or a 4x4
 * matrix on two neighbouring sites. One-qubit kinds go straight to apply_one_qubit. Other
 * two-qubit kinds take their matrix from gate_matrix, pair_matrix reorients it for the (min, max)
 * site order, and apply_two_qubit_via_swap_chain applies it. Toffoli and Fredkin are built from CX
 * and one-qubit updates. The templates are instantiated for float and double at the end.
 */
#include "simulator/mps_adapter.h"

#include <algorithm>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/fmt.h"
#include "simulator/gate_matrix.h"

namespace kivo_simulator {

using kivo_core::Gate;
using kivo_core::GateKind;
using kivo_mps::Mps;

namespace {

Gate4 to_gate4(const std::vector<C64>& m) {
  // A two-qubit kind must produce 16 entries; any other size is a fatal internal error.
  if (m.size() != 16) kivo_common::fatal("MPS adapter: a two-qubit kind without a 4x4 matrix");
  Gate4 g;
  std::copy(m.begin(), m.end(), g.begin());
  return g;
}

Gate4 swap_matrix() {
  Gate4 s{};
  // Row-major SWAP: exchanges basis states 1 and 2 and leaves 0 and 3 fixed.
  s[0] = s[1 * 4 + 2] = s[2 * 4 + 1] = s[3 * 4 + 3] = 1.0;
  return s;
}

Gate2 one_qubit_matrix(GateKind kind) {
  // Built with no parameters; used here only for H, T and Tdg.
  const auto m = kivo_core::matrix_2x2<double>(Gate{kind, {}});
  return {m[0], m[1], m[2], m[3]};
}

void require_targets(const Gate& gate, std::span<const uint64_t> targets) {
  // Only the number of targets is checked, and extra targets are ignored.
  const size_t need = gate.n_qubits();
  if (targets.size() < need) {
    kivo_common::fatal(kivo_common::fill("apply_gate_to_mps: {} needs target index {} (got {} targets)",
                                         {kivo_core::gate_text(gate), std::to_string(targets.size()),
                                          std::to_string(targets.size())}));
  }
}

}  // namespace

Gate4 swap_conjugate(const Gate4& m) {
  // kSwap exchanges index 1 with 2, which swaps the two qubit bits of an index. For example,
  // out[1·4 + 0] = m[2·4 + 0].
  static constexpr size_t kSwap[4] = {0, 2, 1, 3};
  Gate4 out;
  for (size_t r = 0; r < 4; ++r) {
    for (size_t c = 0; c < 4; ++c) out[r * 4 + c] = m[kSwap[r] * 4 + kSwap[c]];
  }
  return out;
}

Gate4 pair_matrix(const Gate& gate, uint64_t t0, uint64_t t1) {
  // gate_matrix puts the first operand (a controlled kind's control) on
  // index bit 0.
  const Gate4 m = to_gate4(gate_matrix(gate));
  // For a CNOT on targets (2, 1), t0 > t1, so the swap conjugate is used and the control lands on
  // the high bit, the bit of site 2.
  return t0 < t1 ? m : swap_conjugate(m);
}

Gate4 cx_pair_matrix(uint64_t control, uint64_t target) {
  return pair_matrix(Gate{GateKind::CNOT, {}}, control, target);
}

template <class F>
void apply_two_qubit_via_swap_chain(Mps<F>& mps, const Gate4& g, uint64_t lo, uint64_t hi) {
  // Checked before any update, so a rejected call leaves the MPS unchanged.
  if (!(lo < hi) || hi >= mps.n_qubits) {
    kivo_common::fatal(kivo_common::fill(
        "apply_two_qubit_via_swap_chain: qubits lo={} hi={} must satisfy lo < hi < n_qubits={}",
        {std::to_string(lo), std::to_string(hi), std::to_string(mps.n_qubits)}));
  }
  if (hi == lo + 1) {
    mps.apply_two_qubit_adjacent(g, lo);
    return;
  }
  // Built once and shared by every call and both precisions.
  static const Gate4 swap = swap_matrix();
  // Carry qubit hi down to site lo + 1, moving the qubits between up by one.
  for (uint64_t j = hi - 1; j > lo; --j) mps.apply_two_qubit_adjacent(swap, j);
  mps.apply_two_qubit_adjacent(g, lo);
  for (uint64_t j = lo + 1; j < hi; ++j) mps.apply_two_qubit_adjacent(swap, j);
}

template <class F>
void apply_two_qubit_to_mps(Mps<F>& mps, const Gate4& g, uint64_t a, uint64_t b) {
  if (b < a) {
    // The swap conjugate moves a onto the high bit once the pair is ordered as (b, a).
    apply_two_qubit_via_swap_chain(mps, swap_conjugate(g), b, a);
  } else {
    apply_two_qubit_via_swap_chain(mps, g, a, b);
  }
}

template <class F>
void decompose_toffoli_to_mps(Mps<F>& mps, uint64_t c1, uint64_t c2, uint64_t t) {
  static const Gate2 h = one_qubit_matrix(GateKind::H);
  static const Gate2 tg = one_qubit_matrix(GateKind::T);
  static const Gate2 tdg = one_qubit_matrix(GateKind::Tdg);
  // Each CX is oriented by cx_pair_matrix and routed through the chain, so distant control and
  // target pairs cost extra swap updates.
  auto cx = [&](uint64_t control, uint64_t target) {
    apply_two_qubit_via_swap_chain(mps, cx_pair_matrix(control, target), std::min(control, target),
                                   std::max(control, target));
  };
  mps.apply_one_qubit(h, t);
  cx(c2, t);
  mps.apply_one_qubit(tdg, t);
  cx(c1, t);
  mps.apply_one_qubit(tg, t);
  cx(c2, t);
  mps.apply_one_qubit(tdg, t);
  cx(c1, t);
  mps.apply_one_qubit(tg, c2);
  mps.apply_one_qubit(tg, t);
  cx(c1, c2);
  mps.apply_one_qubit(h, t);
  mps.apply_one_qubit(tg, c1);
  mps.apply_one_qubit(tdg, c2);
  cx(c1, c2);
}

template <class F>
void apply_gate_to_mps(Mps<F>& mps, const Gate& gate, std::span<const uint64_t> targets) {
  require_targets(gate, targets);
  if (kivo_core::is_one_qubit(gate.kind)) {
    const auto m = kivo_core::matrix_2x2<double>(gate);
    // The 2x2 entries are passed in the same order matrix_2x2 returns them.
    mps.apply_one_qubit({m[0], m[1], m[2], m[3]}, targets[0]);
    return;
  }
  if (gate.kind == GateKind::Toffoli) {
    decompose_toffoli_to_mps(mps, targets[0], targets[1], targets[2]);
    return;
  }
  if (gate.kind == GateKind::Fredkin) {
    // A CX with control targets[2] and target targets[1] before and after a Toffoli whose controls
    // are targets[0] and targets[1].
    const Gate4 cx = cx_pair_matrix(targets[2], targets[1]);
    const uint64_t lo = std::min(targets[1], targets[2]);
    const uint64_t hi = std::max(targets[1], targets[2]);
    apply_two_qubit_via_swap_chain(mps, cx, lo, hi);
    decompose_toffoli_to_mps(mps, targets[0], targets[1], targets[2]);
    apply_two_qubit_via_swap_chain(mps, cx, lo, hi);
    return;
  }
  const uint64_t t0 = targets[0];
  const uint64_t t1 = targets[1];
  // Any other kind is a two-qubit gate. pair_matrix orients it so that t0 keeps the gate's first
  // role after the targets are ordered.
  apply_two_qubit_via_swap_chain(mps, pair_matrix(gate, t0, t1), std::min(t0, t1), std::max(t0, t1));
}

// Explicit instantiations, so the template bodies can stay in this file.
#define KIVO_MPS_ADAPTER(F)                                                                       \
  template void apply_gate_to_mps<F>(Mps<F>&, const Gate&, std::span<const uint64_t>);            \
  template void apply_two_qubit_via_swap_chain<F>(Mps<F>&, const Gate4&, uint64_t, uint64_t);     \
  template void apply_two_qubit_to_mps<F>(Mps<F>&, const Gate4&, uint64_t, uint64_t);             \
  template void decompose_toffoli_to_mps<F>(Mps<F>&, uint64_t, uint64_t, uint64_t);
KIVO_MPS_ADAPTER(float)
KIVO_MPS_ADAPTER(double)
#undef KIVO_MPS_ADAPTER

}  // namespace kivo_simulator
