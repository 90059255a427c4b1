// One-qubit, two-qubit, controlled and doubly controlled kernels: argument
// checks, then the shared dense engine.
#include "core/operations.h"

#include <string>

#include "common/error.h"
#include "common/fmt.h"
#include "core/dense_kernel.h"

namespace kivo_core {

namespace {

using kivo_common::fatal;
using kivo_common::fill;
using std::to_string;

bool is_large(uint64_t len) { return len >= kivo_common::kParallelThreshold; }

}  // namespace

namespace kernels {

template <class F, class Loop>
void apply_single_qubit_gate_with(const Loop& loop, StateVector<F>& s, const Matrix2<F>& m,
                                  uint64_t target) {
  if (target >= s.n_qubits) {
    fatal(fill("apply_single_qubit_gate: target {} out of range (n_qubits={})",
               {to_string(target), to_string(s.n_qubits)}));
  }
  detail::check_state_shape(s);
  const detail::DenseOp<F, 1> op{m.data(), {target}, {0, 0}, 0};
  detail::run_dense(loop, s.amplitudes.data(), s.amplitudes.size(), op);
}

template <class F, class Loop>
void apply_two_qubit_gate_with(const Loop& loop, StateVector<F>& s, const Matrix4<F>& m,
                               uint64_t qubit0, uint64_t qubit1) {
  if (qubit0 == qubit1) fatal(fill("apply_two_qubit_gate: qubit0 == qubit1 ({})", {to_string(qubit0)}));
  if (qubit0 >= s.n_qubits || qubit1 >= s.n_qubits) {
    fatal(fill("apply_two_qubit_gate: 큐비트 인덱스 범위 초과 (qubit0={}, qubit1={}, n_qubits={})",
               {to_string(qubit0), to_string(qubit1), to_string(s.n_qubits)}));
  }
  detail::check_state_shape(s);
  const detail::DenseOp<F, 2> op{m.data(), {qubit0, qubit1}, {0, 0}, 0};
  detail::run_dense(loop, s.amplitudes.data(), s.amplitudes.size(), op);
}

template <class F, class Loop>
void apply_controlled_gate_with(const Loop& loop, StateVector<F>& s, const Matrix2<F>& m,
                                uint64_t control, uint64_t target) {
  if (control == target) fatal(fill("apply_controlled_gate: control == target ({})", {to_string(control)}));
  if (control >= s.n_qubits || target >= s.n_qubits) {
    fatal(fill("apply_controlled_gate: 큐비트 인덱스 범위 초과 (control={}, target={}, n_qubits={})",
               {to_string(control), to_string(target), to_string(s.n_qubits)}));
  }
  detail::check_state_shape(s);
  const detail::DenseOp<F, 1> op{m.data(), {target}, {control, 0}, 1};
  detail::run_dense(loop, s.amplitudes.data(), s.amplitudes.size(), op);
}

template <class F, class Loop>
void apply_doubly_controlled_gate_with(const Loop& loop, StateVector<F>& s, const Matrix2<F>& m,
                                       uint64_t control1, uint64_t control2, uint64_t target) {
  if (control1 == control2 || control1 == target || control2 == target) {
    fatal(fill("apply_doubly_controlled_gate: 큐비트 중복 (control1={}, control2={}, target={})",
               {to_string(control1), to_string(control2), to_string(target)}));
  }
  if (control1 >= s.n_qubits || control2 >= s.n_qubits || target >= s.n_qubits) {
    fatal(fill("apply_doubly_controlled_gate: 큐비트 인덱스 범위 초과 (n_qubits={})",
               {to_string(s.n_qubits)}));
  }
  detail::check_state_shape(s);
  const detail::DenseOp<F, 1> op{m.data(), {target}, {control1, control2}, 2};
  detail::run_dense(loop, s.amplitudes.data(), s.amplitudes.size(), op);
}

}  // namespace kernels

template <class F>
void apply_single_qubit_gate(StateVector<F>& s, const Matrix2<F>& m, uint64_t target) {
  if (is_large(s.amplitudes.size()))
    kernels::apply_single_qubit_gate_with(kivo_common::PoolLoop{}, s, m, target);
  else
    kernels::apply_single_qubit_gate_with(kivo_common::SerialLoop{}, s, m, target);
}

template <class F>
void apply_two_qubit_gate(StateVector<F>& s, const Matrix4<F>& m, uint64_t qubit0, uint64_t qubit1) {
  if (is_large(s.amplitudes.size()))
    kernels::apply_two_qubit_gate_with(kivo_common::PoolLoop{}, s, m, qubit0, qubit1);
  else
    kernels::apply_two_qubit_gate_with(kivo_common::SerialLoop{}, s, m, qubit0, qubit1);
}

template <class F>
void apply_controlled_gate(StateVector<F>& s, const Matrix2<F>& m, uint64_t control, uint64_t target) {
  if (is_large(s.amplitudes.size()))
    kernels::apply_controlled_gate_with(kivo_common::PoolLoop{}, s, m, control, target);
  else
    kernels::apply_controlled_gate_with(kivo_common::SerialLoop{}, s, m, control, target);
}

template <class F>
void apply_doubly_controlled_gate(StateVector<F>& s, const Matrix2<F>& m, uint64_t control1,
                                  uint64_t control2, uint64_t target) {
  if (is_large(s.amplitudes.size()))
    kernels::apply_doubly_controlled_gate_with(kivo_common::PoolLoop{}, s, m, control1, control2, target);
  else
    kernels::apply_doubly_controlled_gate_with(kivo_common::SerialLoop{}, s, m, control1, control2, target);
}

#define KIVO_INSTANTIATE_LOOP(F, LOOP)                                                              \
  template void kernels::apply_single_qubit_gate_with(const LOOP&, StateVector<F>&, const Matrix2<F>&, \
                                                      uint64_t);                                     \
  template void kernels::apply_two_qubit_gate_with(const LOOP&, StateVector<F>&, const Matrix4<F>&,    \
                                                   uint64_t, uint64_t);                              \
  template void kernels::apply_controlled_gate_with(const LOOP&, StateVector<F>&, const Matrix2<F>&,   \
                                                    uint64_t, uint64_t);                             \
  template void kernels::apply_doubly_controlled_gate_with(const LOOP&, StateVector<F>&,               \
                                                           const Matrix2<F>&, uint64_t, uint64_t,    \
                                                           uint64_t);

#define KIVO_INSTANTIATE(F)                                                                         \
  KIVO_INSTANTIATE_LOOP(F, kivo_common::SerialLoop)                                                 \
  KIVO_INSTANTIATE_LOOP(F, kivo_common::PoolLoop)                                                   \
  template void apply_single_qubit_gate(StateVector<F>&, const Matrix2<F>&, uint64_t);              \
  template void apply_two_qubit_gate(StateVector<F>&, const Matrix4<F>&, uint64_t, uint64_t);       \
  template void apply_controlled_gate(StateVector<F>&, const Matrix2<F>&, uint64_t, uint64_t);      \
  template void apply_doubly_controlled_gate(StateVector<F>&, const Matrix2<F>&, uint64_t, uint64_t, \
                                             uint64_t);

KIVO_INSTANTIATE(float)
KIVO_INSTANTIATE(double)

#undef KIVO_INSTANTIATE
#undef KIVO_INSTANTIATE_LOOP

}  // namespace kivo_core
