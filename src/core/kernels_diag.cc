// Diagonal kernel: one streaming pass multiplying every amplitude by its
// diagonal entry.
//
// The state is cut into blocks of 2^kBlockBits amplitudes. Targets inside a
// block ("low") contribute to the diagonal index through a table indexed by
// the position in the block; the others ("high") are fixed for the whole
// block and contribute one value computed once per block. Without low
// targets a block is one broadcast multiply; low targets at or above
// kLaneBits give one entry per register; targets inside a register take
// one entry per lane. The product is simd::cmul(d, a), which rounds exactly
// like a·d (each product and each sum in it is commutative).
#include <algorithm>
#include <string>

#include "common/error.h"
#include "common/fmt.h"
#include "core/dense_kernel.h"
#include "core/diag_kernel.h"
#include "core/operations.h"

namespace kivo_core {

namespace {

using kivo_common::fatal;
using kivo_common::fill;
using std::to_string;

}  // namespace

namespace kernels {

template <class F, class Loop>
void apply_diagonal_gate_with(const Loop& loop, StateVector<F>& s, std::span<const std::complex<F>> diag,
                              std::span<const uint64_t> targets) {
  if (targets.empty()) fatal("apply_diagonal_gate: targets 는 비어 있을 수 없음");
  const uint64_t k = targets.size();
  if (k >= 64 || diag.size() != uint64_t{1} << k) {
    fatal(fill("apply_diagonal_gate: diag 는 2^k 개여야 함 (got {}, want {})",
               {to_string(diag.size()), k < 64 ? to_string(uint64_t{1} << k) : "2^" + to_string(k)}));
  }
  for (size_t i = 0; i < k; ++i) {
    const uint64_t t = targets[i];
    if (t >= s.n_qubits) {
      fatal(fill("apply_diagonal_gate: target {} 가 범위 초과 (n_qubits={})",
                 {to_string(t), to_string(s.n_qubits)}));
    }
    if (std::find(targets.begin(), targets.begin() + i, t) != targets.begin() + i)
      fatal(fill("apply_diagonal_gate: 중복 target {}", {to_string(t)}));
  }
  detail::check_state_shape(s);
  // From here k <= n_qubits <= 63.

  detail::DiagLayout g;
  detail::plan_diagonal(g, s.n_qubits, targets);
  detail::run_diagonal(loop, s.amplitudes.data(), s.amplitudes.size(), diag.data(), g);
}

}  // namespace kernels

template <class F>
void apply_diagonal_gate(StateVector<F>& s, std::span<const std::complex<F>> diag,
                         std::span<const uint64_t> targets) {
  if (s.amplitudes.size() >= kivo_common::kParallelThreshold)
    kernels::apply_diagonal_gate_with(kivo_common::PoolLoop{}, s, diag, targets);
  else
    kernels::apply_diagonal_gate_with(kivo_common::SerialLoop{}, s, diag, targets);
}

#define KIVO_INSTANTIATE(F)                                                                              \
  template void kernels::apply_diagonal_gate_with(const kivo_common::SerialLoop&, StateVector<F>&,       \
                                                  std::span<const std::complex<F>>,                      \
                                                  std::span<const uint64_t>);                            \
  template void kernels::apply_diagonal_gate_with(const kivo_common::PoolLoop&, StateVector<F>&,         \
                                                  std::span<const std::complex<F>>,                      \
                                                  std::span<const uint64_t>);                            \
  template void apply_diagonal_gate(StateVector<F>&, std::span<const std::complex<F>>, std::span<const uint64_t>);

KIVO_INSTANTIATE(float)
KIVO_INSTANTIATE(double)

#undef KIVO_INSTANTIATE

}  // namespace kivo_core
