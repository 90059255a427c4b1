#include "gpu/sv_backend.h"

#include <gtest/gtest.h>

#include <random>

#include "common/test_process.h"
#include "gpu/sv_test_support.h"

namespace kivo_gpu {
namespace {

using testing::apply_reference;
using testing::backend;
using testing::CD;
using testing::expect_near;
using testing::random_op;
using testing::random_state;

std::vector<CD> widen(const std::vector<C32>& s) { return std::vector<CD>(s.begin(), s.end()); }

// Runs `ops` on the backend and on the host model from the same state.
void check_against_reference(const WgpuStatevectorBackend& b, unsigned n, const std::vector<WgpuStatevectorOp>& ops,
                             std::mt19937_64& rng) {
  std::vector<C32> state = random_state(n, rng);
  std::vector<CD> want = widen(state);
  for (const auto& op : ops) apply_reference(want, op);
  GpuStatus st = b.apply_circuit(state, ops);
  ASSERT_FALSE(st) << st->display();
  expect_near(state, want, 2e-5);
}

TEST(SvBackend, RandomOpListsOnOneBuffer) {
  std::mt19937_64 rng(11);
  for (unsigned n = 2; n <= 9; ++n) {
    std::vector<WgpuStatevectorOp> ops;
    for (int i = 0; i < 30; ++i) ops.push_back(random_op(n, rng));
    check_against_reference(backend(), n, ops, rng);
  }
  // One qubit: only one-qubit ops exist.
  std::vector<WgpuStatevectorOp> ops = {sv_op::Single{0, testing::to_f32<4>(testing::random_unitary(2, rng))}};
  check_against_reference(backend(), 1, ops, rng);
}

// With 4 amplitudes per buffer, n = 3..7 qubits take 2, 4, 8, 16 and 32
// buffers. Every qubit is a target, every ordered pair a two-qubit pair,
// and every ordered pair a control and target (not on 32 buffers), so the
// split bits appear as target, control and either pair member.
TEST(SvBackend, SplitPathsCoverEveryQubitRole) {
  std::mt19937_64 rng(12);
  const WgpuStatevectorBackend& b = backend(2);
  ASSERT_EQ(b.chunk_qubits(), 2u);
  for (unsigned n = 3; n <= 7; ++n) {
    std::vector<WgpuStatevectorOp> ops;
    for (unsigned a = 0; a < n; ++a) {
      ops.push_back(sv_op::Single{a, testing::to_f32<4>(testing::random_unitary(2, rng))});
      for (unsigned c = 0; c < n; ++c) {
        if (c == a) continue;
        ops.push_back(sv_op::Two{a, c, testing::to_f32<16>(testing::random_unitary(4, rng))});
        if (n < 7) ops.push_back(sv_op::Controlled1q{a, c, testing::to_f32<4>(testing::random_unitary(2, rng))});
      }
    }
    SCOPED_TRACE(n);
    check_against_reference(b, n, ops, rng);
    // The same list on one buffer gives the same state.
    if (n < 7) {
      std::vector<C32> split = random_state(n, rng), one = split;
      ASSERT_FALSE(b.apply_circuit(split, ops));
      ASSERT_FALSE(backend().apply_circuit(one, ops));
      expect_near(split, widen(one), 1e-5);
    }
  }
}

// The split kernels are compiled when a state first needs them; that
// compilation takes about 28 KiB of stack, more than a small thread has,
// and is done on a thread of its own.
TEST(SvBackend, SplitKernelsFirstNeededOnASmallThread) {
#if defined(__SANITIZE_ADDRESS__)
  constexpr size_t kThread = kivo_common::testing::kSmallThread;
#else
  constexpr size_t kThread = size_t{24} << 10;  // room for the passes, not for the compiler
#endif
  std::mt19937_64 rng(13);
  const WgpuStatevectorBackend& b = backend(3);  // no other test uses 8-amplitude buffers
  std::vector<WgpuStatevectorOp> ops;
  for (unsigned a = 0; a < 5; ++a) {
    ops.push_back(sv_op::Single{a, testing::to_f32<4>(testing::random_unitary(2, rng))});
    ops.push_back(sv_op::Two{a, (a + 3) % 5, testing::to_f32<16>(testing::random_unitary(4, rng))});
  }
  std::vector<C32> state = random_state(5, rng);
  std::vector<CD> want = widen(state);
  for (const auto& op : ops) apply_reference(want, op);
  GpuStatus st = GpuError::Other("not run");
  ASSERT_TRUE(kivo_common::testing::on_thread(kThread, [&] { st = b.apply_circuit(state, ops); }));
  ASSERT_FALSE(st) << st->display();
  expect_near(state, want, 2e-5);
}

TEST(SvBackend, KernelProperties) {
  // A controlled gate leaves every amplitude whose control bit is 0
  // bit-for-bit unchanged.
  std::mt19937_64 rng(14);
  std::vector<C32> s = random_state(5, rng), before = s;
  const std::vector<WgpuStatevectorOp> ops = {
      sv_op::Controlled1q{3, 1, testing::to_f32<4>(testing::random_unitary(2, rng))}};
  ASSERT_FALSE(backend().apply_circuit(s, ops));
  for (size_t i = 0; i < s.size(); ++i) {
    if ((i & 8) == 0) {
      EXPECT_EQ(s[i], before[i]) << i;
    }
  }
  // Two with q0 > q1 is the matrix with the qubits in ascending order and
  // the matrix permuted.
  const auto m = testing::to_f32<16>(testing::random_unitary(4, rng));
  std::array<C32, 16> p;  // the same operator with q0 and q1 exchanged
  auto swap_bits = [](unsigned x) { return ((x & 1) << 1) | (x >> 1); };
  for (unsigned r = 0; r < 4; ++r)
    for (unsigned c = 0; c < 4; ++c) p[4 * swap_bits(r) + swap_bits(c)] = m[4 * r + c];
  std::vector<C32> a = random_state(4, rng), b = a;
  const std::vector<WgpuStatevectorOp> x = {sv_op::Two{3, 1, m}}, y = {sv_op::Two{1, 3, p}};
  ASSERT_FALSE(backend().apply_circuit(a, x));
  ASSERT_FALSE(backend().apply_circuit(b, y));
  expect_near(a, widen(b), 1e-6);
}

TEST(SvBackend, RefusalsLeaveTheStateUnchanged) {
  const std::array<C32, 4> id = {C32(1), C32(0), C32(0), C32(1)};
  std::array<C32, 16> id4{};
  for (int i = 0; i < 4; ++i) id4[5 * i] = 1;
  struct Case {
    const WgpuStatevectorBackend* b;
    unsigned n;
    WgpuStatevectorOp bad;
    const char* want;
  };
  const Case cases[] = {
      {&backend(), 3, sv_op::Single{3, id}, "지원되지 않음: Single: target 3 가 범위 벗어남 (n_qubits=3)"},
      {&backend(), 3, sv_op::Two{1, 1, id4}, "지원되지 않음: Two: q0=1 q1=1 잘못됨"},
      {&backend(), 3, sv_op::Controlled1q{0, 3, id}, "지원되지 않음: Controlled1q: ctrl=0 tgt=3 잘못됨"},
      {&backend(2), 4, sv_op::Single{4, id}, "지원되지 않음: Single: target 4 >= n_qubits 4"},
      {&backend(2), 4, sv_op::Two{4, 0, id4}, "지원되지 않음: Two: q0=4 q1=0 잘못됨 (n_qubits=4)"},
      {&backend(2), 5, sv_op::Controlled1q{2, 2, id}, "지원되지 않음: Controlled1q: ctrl=2 tgt=2 잘못됨 (n_qubits=5)"},
      {&backend(2), 7, sv_op::Two{3, 3, id4}, "지원되지 않음: Two: q0=3 q1=3 잘못됨"},
      {&backend(2), 7, sv_op::Controlled1q{0, 1, id},
       "지원되지 않음: Controlled1q gate (ctrl=0 tgt=1) on N=7 (K=32 path) 는 v0.6.2 에서 미지원 — N≤31 까지 "
       "사용하거나 transpile 로 single-qubit + Z 분해 후 실행하세요. 자세한 내용은 docs/v0.6.2-postmortem.md 참고."},
  };
  std::mt19937_64 rng(16);
  for (const Case& c : cases) {
    std::vector<C32> s = random_state(c.n, rng), before = s;
    const std::vector<WgpuStatevectorOp> ops = {sv_op::Single{0, id}, c.bad};
    GpuStatus st = c.b->apply_circuit(s, ops);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->display(), c.want);
    EXPECT_EQ(s, before);
  }
}

TEST(SvBackend, SizeRefusals) {
  const std::vector<WgpuStatevectorOp> none;
  for (size_t len : {0u, 1u, 6u}) {
    std::vector<C32> s(len);
    GpuStatus st = backend().apply_circuit(s, none);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->display(), "지원되지 않음: state.len() = " + std::to_string(len) + " 는 2^k (k≥1) 이어야 함");
  }
  std::vector<C32> s(8, C32(0));
  EXPECT_FALSE(backend().apply_circuit(s, none));  // empty list: no GPU work
  EXPECT_EQ(backend().check_qubit_count(33)->display(),
            "지원되지 않음: wgpu statevector: N=33 는 single-GPU wgpu Tier-1 한계 (32 GiB statevector) 초과.  "
            "multi-GPU / out-of-core 영역 — backend='cpu' 또는 source 빌드 + cuda backend.");
  // Beyond 32 buffers of the device's chunk the state cannot be held: up
  // to 32 qubits that is the device's binding limit, not the Tier-1 limit.
  const unsigned c = backend().chunk_qubits();
  const uint64_t binding = backend().device().limits().maxStorageBufferBindingSize;
  EXPECT_FALSE(backend().check_qubit_count(c));
  for (unsigned n = c + 6; n <= 32; ++n) {
    SCOPED_TRACE(n);
    ASSERT_LE(sizeof(C32) << c, binding);
    EXPECT_EQ(backend().check_qubit_count(n)->display(),
              "지원되지 않음: wgpu statevector: N=" + std::to_string(n) + " 는 K=" + std::to_string(1ull << (n - c)) +
                  " buffer split 필요하지만 GPU 의 max_storage_buffer_binding_size=" +
                  std::to_string(std::min(binding, backend().device().limits().maxBufferSize)) +
                  " (buffer 당 2^" + std::to_string(c) + " amplitude, K≤32 필요).  더 작은 N 사용 또는 backend='cpu'.");
  }
  // A binding of 4 amplitudes: 7 qubits in 32 buffers, 8 refused as above.
  EXPECT_FALSE(backend(2).check_qubit_count(7));
  EXPECT_EQ(backend(2).check_qubit_count(8)->display(),
            "지원되지 않음: wgpu statevector: N=8 는 K=64 buffer split 필요하지만 GPU 의 "
            "max_storage_buffer_binding_size=32 (buffer 당 2^2 amplitude, K≤32 필요).  더 작은 N 사용 또는 "
            "backend='cpu'.");
  EXPECT_EQ(backend(2).check_qubit_count(32)->display(),
            "지원되지 않음: wgpu statevector: N=32 는 K=1073741824 buffer split 필요하지만 GPU 의 "
            "max_storage_buffer_binding_size=32 (buffer 당 2^2 amplitude, K≤32 필요).  더 작은 N 사용 또는 "
            "backend='cpu'.");
  EXPECT_EQ(backend(2).check_qubit_count(33), backend().check_qubit_count(33));
  // A device with 16 storage slots has no 32-buffer split.
  WgpuStatevectorOptions slots16;
  slots16.chunk_qubits = 2;
  slots16.storage_buffer_slots = 16;
  auto b = WgpuStatevectorBackend::create(slots16);
  ASSERT_TRUE(b);
  EXPECT_FALSE(b.value()->check_qubit_count(6));  // 16 buffers
  EXPECT_EQ(b.value()->check_qubit_count(7)->display(),
            "지원되지 않음: wgpu statevector: N=7 는 K=32 buffer split 필요하지만 GPU 의 "
            "max_storage_buffers_per_shader_stage=16 (≥32 필요).  더 작은 N 사용 또는 backend='cpu'.");
  std::vector<C32> s7(128, C32(0));
  const std::vector<WgpuStatevectorOp> ops = {sv_op::Single{0, {C32(0), C32(1), C32(1), C32(0)}}};
  EXPECT_EQ(b.value()->apply_circuit(s7, ops), b.value()->check_qubit_count(7));
}

// Grids whose rows hold 3 workgroups of 64 (instead of 65535): every
// kernel kind takes the two-dimensional grid with small states, and
// reads its row width from dispatches_x.
TEST(SvBackend, TwoDimensionalGrids) {
  WgpuStatevectorOptions narrow;
  narrow.grid_row = 3;
  auto made = WgpuStatevectorBackend::create(narrow);
  ASSERT_TRUE(made);
  const WgpuStatevectorBackend& b = *made.value();
  EXPECT_EQ(b.grid(1024), (Grid{3, 6, 3}));
  std::mt19937_64 rng(17);
  for (unsigned n : {9u, 11u}) {
    std::vector<WgpuStatevectorOp> ops;
    for (int i = 0; i < 20; ++i) ops.push_back(random_op(n, rng));
    check_against_reference(b, n, ops, rng);
  }
  const uint64_t dim = 1024;
  const std::array<C32, 4> x = {C32(0), C32(1), C32(1), C32(0)};
  const std::vector<WgpuStatevectorOp> ops = {sv_op::Single{9, x}, sv_op::Controlled1q{9, 0, x}};
  auto buffer = b.create_zero_state_buffer(dim);
  ASSERT_TRUE(buffer);
  ASSERT_FALSE(b.apply_ops_to_buffer(buffer.value(), ops, dim));
  EXPECT_EQ(b.compute_norm_squared(buffer.value(), dim).value(), 1.0);
  EXPECT_EQ(b.compute_qubit_prob_zero(buffer.value(), dim, 0).value(), 0.0);
  EXPECT_EQ(b.measure_qubit_gpu(buffer.value(), dim, 9, 0.5f).value(), 1);
  std::vector<C32> back(dim);
  ASSERT_FALSE(b.download_state_buffer(buffer.value(), back));
  for (uint64_t i = 0; i < dim; ++i) EXPECT_EQ(back[i], C32(i == 513 ? 1.0f : 0.0f)) << i;
}

}  // namespace
}  // namespace kivo_gpu
