/*
 * Implements the state-vector gate adapters for float and double precision. apply_gate_typed
 * passes the gate to the header's apply_gate_with with a small sink struct that forwards each call
 * to the matching kivo_core kernel. controlled_block builds the 2x2 block for controlled kinds,
 * copying their rotation parameters onto a one-qubit gate. apply_unitary_typed checks the matrix
 * length against 4^k, converts the entries to F, and sends one or two targets to the fixed-size
 * kernels and any other count to the general multi-qubit kernel. The explicit instantiations at
 * the end provide the float and double definitions that the header declares.
 */
#include "simulator/sv_adapters.h"

#include <array>
#include <cmath>
#include <complex>
#include <string>
#include <vector>

#include "common/checked.h"
#include "common/error.h"
#include "common/fmt.h"
#include "core/operations.h"
#include "core/two_qubit_matrix.h"

namespace kivo_simulator {

using kivo_core::Gate;
using kivo_core::GateKind;
using kivo_core::StateVector;

namespace {

// The one-qubit gate of `kind` with the first `n` parameters of `gate`.
Gate one_qubit_block(GateKind kind, const Gate& gate) {
  // Only the first gate_param_count(kind) parameters are copied, and the rest keep their default
  // values. For CU this leaves out params[3] (gamma), which is applied separately below.
  Gate g;
  g.kind = kind;
  for (size_t i = 0; i < kivo_core::gate_param_count(kind); ++i) g.params[i] = gate.params[i];
  return g;
}

template <class F>
void apply_multi_exact(StateVector<F>& state, std::span<const kivo_core::C64> matrix,
                       std::span<const uint64_t> targets) {
  // In double precision the C64 matrix goes to the kernel as it is. Otherwise each entry is
  // converted into a temporary of std::complex<F>, which rounds every entry for float.
  if constexpr (std::is_same_v<F, double>) {
    kivo_core::apply_multi_qubit_gate<double>(state, matrix, targets);
  } else {
    std::vector<std::complex<F>> m(matrix.size());
    for (size_t i = 0; i < matrix.size(); ++i) m[i] = std::complex<F>(matrix[i]);
    kivo_core::apply_multi_qubit_gate<F>(state, m, targets);
  }
}

// The state-vector kernels, as the sink of apply_gate_with.
template <class F>
struct StatevectorKernels {
  // The sink holds a reference to the state, so it must not outlive it. apply_gate_typed builds it
  // as a temporary for a single dispatch.
  StateVector<F>& s;
  void one(const kivo_core::Matrix2<F>& m, uint64_t t) { kivo_core::apply_single_qubit_gate(s, m, t); }
  void controlled(const kivo_core::Matrix2<F>& m, uint64_t c, uint64_t t) {
    kivo_core::apply_controlled_gate(s, m, c, t);
  }
  void doubly_controlled(const kivo_core::Matrix2<F>& m, uint64_t c1, uint64_t c2, uint64_t t) {
    kivo_core::apply_doubly_controlled_gate(s, m, c1, c2, t);
  }
  void controlled_swap(uint64_t c, uint64_t t1, uint64_t t2) { kivo_core::apply_controlled_swap(s, c, t1, t2); }
  void two(const kivo_core::Matrix4<F>& m, uint64_t q0, uint64_t q1) {
    kivo_core::apply_two_qubit_gate(s, m, q0, q1);
  }
};

}  // namespace

void require_gate_targets(const char* who, const Gate& gate, std::span<const uint64_t> targets, size_t need) {
  // Having more targets than `need` is accepted, and the caller then reads only the first `need`
  // of them.
  if (targets.size() >= need) return;
  kivo_common::fatal(kivo_common::fill(
      "{}: {} 는 target {} 개가 필요함 (got {})",
      {who, kivo_core::gate_kind_name(gate.kind), std::to_string(need), std::to_string(targets.size())}));
}

// The 2x2 block a controlled kind applies where its control is 1.
template <class F>
kivo_core::Matrix2<F> controlled_block(const Gate& gate) {
  switch (gate.kind) {
    case GateKind::CNOT: return kivo_core::matrix_2x2<F>(Gate{GateKind::X, {}});
    case GateKind::CY: return kivo_core::matrix_2x2<F>(Gate{GateKind::Y, {}});
    case GateKind::CH: return kivo_core::matrix_2x2<F>(Gate{GateKind::H, {}});
    case GateKind::CRx: return kivo_core::matrix_2x2<F>(one_qubit_block(GateKind::Rx, gate));
    case GateKind::CRy: return kivo_core::matrix_2x2<F>(one_qubit_block(GateKind::Ry, gate));
    case GateKind::CRz: return kivo_core::matrix_2x2<F>(one_qubit_block(GateKind::Rz, gate));
    case GateKind::CP: return kivo_core::matrix_2x2<F>(one_qubit_block(GateKind::P, gate));
    case GateKind::CU3: return kivo_core::matrix_2x2<F>(one_qubit_block(GateKind::U, gate));
    case GateKind::CU: {
      // U(theta, phi, lambda) times e^(i gamma); the phase factor comes from
      // double-precision trigonometry, the product is formed in F.
      auto m = kivo_core::matrix_2x2<F>(one_qubit_block(GateKind::U, gate));
      // Each entry is multiplied by cos(gamma) + i·sin(gamma). For example, with gamma = π/2 we
      // get pr ≈ 0 and pi = 1, so an entry a+bi becomes -b+ai, which is the entry times i.
      const double gamma = gate.params[3];
      const F pr = static_cast<F>(std::cos(gamma));
      const F pi = static_cast<F>(std::sin(gamma));
      for (auto& z : m) {
        const F re = z.real() * pr - z.imag() * pi;
        const F im = z.real() * pi + z.imag() * pr;
        z = {re, im};
      }
      return m;
    }
    default:
      // apply_gate_with calls this only for the nine controlled kinds listed above, so any other
      // kind reaching this point is an internal error.
      kivo_common::unreachable("controlled_block called with a kind that has no 2x2 block");
  }
}

template <class F>
void apply_gate_typed(StateVector<F>& state, const Gate& gate, std::span<const uint64_t> targets) {
  apply_gate_with<F>("apply_gate_typed", gate, targets, StatevectorKernels<F>{state});
}

template <class F>
void apply_unitary_typed(StateVector<F>& state, std::span<const kivo_core::C64> matrix,
                         std::span<const uint64_t> targets) {
  const size_t k = targets.size();
  if (k == 0) {
    apply_multi_exact<F>(state, matrix, targets);  // the kernel refuses empty targets
    return;
  }
  // checked_pow4 returns no value when 4^k would overflow, so that case is rejected before the
  // length is compared. For example, k = 3 needs exactly 64 entries.
  const auto want = kivo_common::checked_pow4(k);
  if (!want) {
    kivo_common::fatal(kivo_common::fill("apply_unitary_typed: target {} 개는 지원 범위 초과 (최대 31)",
                                         {std::to_string(k)}));
  }
  if (matrix.size() != *want) {
    kivo_common::fatal(kivo_common::fill(
        "apply_unitary_typed: matrix 는 2^k × 2^k 여야 함 (got {}, want {})",
        {std::to_string(matrix.size()), std::to_string(*want)}));
  }
  // Both fixed-size branches copy the row-major entries unchanged, with targets[0] as the least
  // significant index bit. Range and distinctness of the targets are left to the kernels.
  if (k == 1) {
    kivo_core::Matrix2<F> m;
    for (size_t i = 0; i < 4; ++i) m[i] = std::complex<F>(matrix[i]);
    kivo_core::apply_single_qubit_gate(state, m, targets[0]);
  } else if (k == 2) {
    kivo_core::Matrix4<F> m;
    for (size_t i = 0; i < 16; ++i) m[i] = std::complex<F>(matrix[i]);
    kivo_core::apply_two_qubit_gate(state, m, targets[0], targets[1]);
  } else {
    apply_multi_exact<F>(state, matrix, targets);
  }
}

// These instantiations are where the float and double definitions used by other files come from.
template kivo_core::Matrix2<float> controlled_block<float>(const Gate&);
template kivo_core::Matrix2<double> controlled_block<double>(const Gate&);
template void apply_gate_typed<float>(StateVector<float>&, const Gate&, std::span<const uint64_t>);
template void apply_gate_typed<double>(StateVector<double>&, const Gate&, std::span<const uint64_t>);
template void apply_unitary_typed<float>(StateVector<float>&, std::span<const kivo_core::C64>,
                                         std::span<const uint64_t>);
template void apply_unitary_typed<double>(StateVector<double>&, std::span<const kivo_core::C64>,
                                          std::span<const uint64_t>);

}  // namespace kivo_simulator
