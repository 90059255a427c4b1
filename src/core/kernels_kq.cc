// k-qubit dense kernel and controlled swap.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "common/checked.h"
#include "common/error.h"
#include "common/fmt.h"
#include "core/dense_kernel.h"
#include "core/kq_kernel.h"
#include "core/operations.h"

namespace kivo_core {

namespace {

using kivo_common::fatal;
using kivo_common::fill;
using std::to_string;

// Largest k whose groups use fixed-size buffers and may run on the pool.
constexpr size_t kMaxBufferedTargets = detail::kMaxKqVecTargets;

// Targets sorted ascending, used to enumerate group bases; 64 slots cover any k that passes
// validation, and validation keeps k below 32.
struct GroupLayout {
  uint64_t sorted[64];  // ascending target positions
  int k;
};

// off[j] = sum of 2^targets[b] over the bits b set in j, j < 2^k.
inline void fill_offsets(std::span<const uint64_t> targets, uint64_t* off) {
  // Offsets follow list order, not sorted order: with targets {3,0}, off = {0, 8, 1, 9}, so bit b
  // of column j is read at qubit targets[b]. off needs 2^k slots.
  const uint64_t dim = uint64_t{1} << targets.size();
  for (uint64_t j = 0; j < dim; ++j) {
    off[j] = 0;
    for (size_t b = 0; b < targets.size(); ++b)
      if ((j >> b) & 1) off[j] += uint64_t{1} << targets[b];
  }
}

// Scalar rule: gather the group, then out_r = 0 + Σ_c m(r, c)·in[c] in
// ascending c, then scatter.
template <class F>
inline void apply_group(std::complex<F>* a, uint64_t base, const std::complex<F>* m,
                        const uint64_t* off, uint64_t dim, std::complex<F>* in) {
  using C = std::complex<F>;
  // The whole group is gathered first because each row's store overwrites an amplitude that later
  // rows still read.
  for (uint64_t c = 0; c < dim; ++c) in[c] = a[base + off[c]];
  for (uint64_t r = 0; r < dim; ++r) {
    C acc(F(0), F(0));
    // The matrix is row-major: entry (r, c) sits at r·dim + c.
    const C* row = m + r * dim;
    for (uint64_t c = 0; c < dim; ++c) acc = simd::cadd(acc, simd::cmul(row[c], in[c]));
    a[base + off[r]] = acc;
  }
}

// Groups of a k <= kMaxBufferedTargets gate: the vector engine on the widest
// registers that pay and for which the state has at least kLaneBits
// non-target qubits, else one group at a time.
template <class F, class Loop>
void run_buffered(const Loop& loop, std::complex<F>* a, uint64_t len, std::span<const std::complex<F>> matrix,
                  std::span<const uint64_t> targets, const GroupLayout& g) {
  const int k = g.k;
  const uint64_t dim = uint64_t{1} << k;
  detail::KqLayout layout;
  // Offsets use the caller's list order, while g.sorted supplies the ascending positions that the
  // engines use to enumerate bases.
  fill_offsets(targets, layout.off);
#if KIVO_HAVE_AVX512
  // With a target among the lowest qubits the lanes are gathered one by
  // one, which costs 512-bit registers more than they gain up to k = 3.
  constexpr int kLaneBits512 = simd::Vec512<F>::kLaneBits;
  // len >> k is the number of groups, which must fill at least one register. With k ≤ 3, the
  // 512-bit path also needs the lowest target at or above the lane bits.
  if (len >> k >= static_cast<uint64_t>(simd::Vec512<F>::kLanes) &&
      (k > 3 || g.sorted[0] >= static_cast<uint64_t>(kLaneBits512))) {
    detail::run_kq<simd::Vec512<F>>(loop, a, len, matrix, g.sorted, k, layout);
    return;
  }
#endif
#if KIVO_HAVE_AVX2
  // When compiled in, 256-bit registers take over once the groups fill one register; otherwise the
  // scalar loop below runs.
  if (len >> k >= static_cast<uint64_t>(simd::Vec<F>::kLanes)) {
    detail::run_kq<simd::Vec<F>>(loop, a, len, matrix, g.sorted, k, layout);
    return;
  }
#endif
  // Chunks hold about kGrainAmplitudes amplitudes whatever k is, since each group has 2^k; the max
  // keeps the grain at one group or more when the shift reaches zero.
  const uint64_t grain = std::max<uint64_t>(1, detail::kGrainAmplitudes >> k);
  loop(0, len >> k, grain, [&](uint64_t lo, uint64_t hi) {
    // Declared inside the chunk body, so chunks running at the same time on the pool each get
    // their own gather buffer.
    std::complex<F> in[1 << kMaxBufferedTargets];
    detail::for_each_base(lo, hi, g.sorted, k, 0,
                          [&](uint64_t base) { apply_group(a, base, matrix.data(), layout.off, dim, in); });
  });
}

}  // namespace

namespace detail {

// Takes raw amplitudes and does no checks of its own; the caller validates the targets and the
// matrix size first.
template <class F, class Loop>
void apply_multi_qubit_raw(const Loop& loop, std::complex<F>* a, uint64_t len,
                           std::span<const std::complex<F>> matrix, std::span<const uint64_t> targets) {
  using C = std::complex<F>;
  const uint64_t k = targets.size();
  GroupLayout layout;
  layout.k = static_cast<int>(k);
  std::copy(targets.begin(), targets.end(), layout.sorted);
  // Sorting a copy leaves the list order intact for fill_offsets, which must map matrix bits to
  // targets as listed.
  simd::sort_positions(layout.sorted, layout.k);
  const uint64_t dim = uint64_t{1} << k;

  if (k <= kMaxBufferedTargets) {
    run_buffered(loop, a, len, matrix, targets, layout);
    return;
  }
  // Wide gates run serially with heap buffers sized for one group.
  std::vector<uint64_t> off(dim);
  fill_offsets(targets, off.data());
  std::vector<C> in(dim);
  for_each_base(0, len >> k, layout.sorted, layout.k, 0, [&](uint64_t base) {
    apply_group(a, base, matrix.data(), off.data(), dim, in.data());
  });
}

}  // namespace detail

namespace kernels {

template <class F, class Loop>
void apply_multi_qubit_gate_with(const Loop& loop, StateVector<F>& s,
                                 std::span<const std::complex<F>> matrix,
                                 std::span<const uint64_t> targets) {
  if (targets.empty()) fatal("apply_multi_qubit_gate: targets 는 비어 있을 수 없음");
  const uint64_t k = targets.size();
  // When want is empty, the size message prints 4^k instead of a number.
  const std::optional<uint64_t> want = kivo_common::checked_pow4(k);
  if (!want || matrix.size() != *want) {
    fatal(fill("apply_multi_qubit_gate: matrix 는 2^k × 2^k 여야 함 (got {}, want {})",
               {to_string(matrix.size()), want ? to_string(*want) : "4^" + to_string(k)}));
  }
  for (size_t i = 0; i < k; ++i) {
    const uint64_t t = targets[i];
    if (t >= s.n_qubits) {
      fatal(fill("apply_multi_qubit_gate: target {} 가 범위 초과 (n_qubits={})",
                 {to_string(t), to_string(s.n_qubits)}));
    }
    // Each target is compared only with the ones before it, so a repeat is reported at its second
    // occurrence, after any earlier out-of-range target.
    if (std::find(targets.begin(), targets.begin() + i, t) != targets.begin() + i)
      fatal(fill("apply_multi_qubit_gate: 중복 target {}", {to_string(t)}));
  }
  detail::check_state_shape(s);
  // From here k <= n_qubits <= 63 and 4^k entries exist, so k < 32.
  detail::apply_multi_qubit_raw(loop, s.amplitudes.data(), s.amplitudes.size(), matrix, targets);
}

// Swaps the amplitude pairs whose control bit is 1 and whose two target bits differ; all other
// amplitudes stay where they are.
template <class F, class Loop>
void apply_controlled_swap_with(const Loop& loop, StateVector<F>& s, uint64_t control,
                                uint64_t target1, uint64_t target2) {
  // Duplicate qubits are reported before out-of-range ones, and both before any amplitude moves.
  if (control == target1 || control == target2 || target1 == target2) {
    fatal(fill("apply_controlled_swap: 큐비트 중복 (control={}, target1={}, target2={})",
               {to_string(control), to_string(target1), to_string(target2)}));
  }
  if (control >= s.n_qubits || target1 >= s.n_qubits || target2 >= s.n_qubits) {
    fatal(fill("apply_controlled_swap: 큐비트 인덱스 범위 초과 (n_qubits={})", {to_string(s.n_qubits)}));
  }
  detail::check_state_shape(s);
  uint64_t pos[3] = {control, target1, target2};
  simd::sort_positions(pos, 3);
  std::complex<F>* a = s.amplitudes.data();
  const uint64_t ctrl = uint64_t{1} << control;
  // Example: control 0, target1 2 and target2 1 give o1 = 1 + 4 = 5 and o2 = 1 + 2 = 3, so a[base
  // + 5] trades places with a[base + 3].
  const uint64_t o1 = ctrl + (uint64_t{1} << target1);
  const uint64_t o2 = ctrl + (uint64_t{1} << target2);
  // Each group of eight amplitudes spanned by the three qubits holds exactly one pair to swap.
  const uint64_t groups = s.amplitudes.size() >> 3;
  // A run is the set of groups sharing all bits above pos[0]. With pos[0] = 3, run_mask = 7 and
  // groups 0..7 form one run; with pos[0] = 0, every run is a single group.
  const uint64_t run_mask = (uint64_t{1} << pos[0]) - 1;
  loop(0, groups, std::max<uint64_t>(1, detail::kGrainAmplitudes >> 3), [&](uint64_t lo, uint64_t hi) {
    // Consecutive groups within a run have consecutive bases: swap them as
    // two contiguous ranges.
    uint64_t g = lo;
    while (g < hi) {
      // (g | run_mask) + 1 is the start of the next run; clipping to hi keeps a chunk inside its
      // own groups.
      const uint64_t run_end = std::min(hi, (g | run_mask) + 1);
      const uint64_t base = simd::insert_zero_bits(g, pos, 3);
      std::swap_ranges(a + base + o1, a + base + o1 + (run_end - g), a + base + o2);
      g = run_end;
    }
  });
}

}  // namespace kernels

template <class F>
void apply_multi_qubit_gate(StateVector<F>& s, std::span<const std::complex<F>> matrix,
                            std::span<const uint64_t> targets) {
  // The pool takes only buffered widths; wider gates run serially in apply_multi_qubit_raw in
  // either case.
  if (s.amplitudes.size() >= kivo_common::kParallelThreshold && targets.size() <= kMaxBufferedTargets)
    kernels::apply_multi_qubit_gate_with(kivo_common::PoolLoop{}, s, matrix, targets);
  else
    kernels::apply_multi_qubit_gate_with(kivo_common::SerialLoop{}, s, matrix, targets);
}

template <class F>
void apply_controlled_swap(StateVector<F>& s, uint64_t control, uint64_t target1, uint64_t target2) {
  if (s.amplitudes.size() >= kivo_common::kParallelThreshold)
    kernels::apply_controlled_swap_with(kivo_common::PoolLoop{}, s, control, target1, target2);
  else
    kernels::apply_controlled_swap_with(kivo_common::SerialLoop{}, s, control, target1, target2);
}

#define KIVO_INSTANTIATE_LOOP(F, LOOP)                                                              \
  template void detail::apply_multi_qubit_raw(const LOOP&, std::complex<F>*, uint64_t,              \
                                              std::span<const std::complex<F>>, std::span<const uint64_t>); \
  template void kernels::apply_multi_qubit_gate_with(const LOOP&, StateVector<F>&,                  \
                                                     std::span<const std::complex<F>>,              \
                                                     std::span<const uint64_t>);                    \
  template void kernels::apply_controlled_swap_with(const LOOP&, StateVector<F>&, uint64_t, uint64_t, \
                                                    uint64_t);

// Explicit instantiations for float and double with both loop policies let other files, such as
// the tests that call the _with forms directly, link against these templates.
#define KIVO_INSTANTIATE(F)                                                                         \
  KIVO_INSTANTIATE_LOOP(F, kivo_common::SerialLoop)                                                 \
  KIVO_INSTANTIATE_LOOP(F, kivo_common::PoolLoop)                                                   \
  template void apply_multi_qubit_gate(StateVector<F>&, std::span<const std::complex<F>>,           \
                                       std::span<const uint64_t>);                                  \
  template void apply_controlled_swap(StateVector<F>&, uint64_t, uint64_t, uint64_t);

KIVO_INSTANTIATE(float)
KIVO_INSTANTIATE(double)

#undef KIVO_INSTANTIATE
#undef KIVO_INSTANTIATE_LOOP

}  // namespace kivo_core
