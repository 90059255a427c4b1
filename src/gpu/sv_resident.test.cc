#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "gpu/sv_backend.h"
#include "gpu/sv_test_support.h"

namespace kivo_gpu {
namespace {

using testing::backend;
using testing::philox;
using testing::philox_unit;

const std::array<C32, 4> kH = {C32(0.70710677f), C32(0.70710677f), C32(0.70710677f), C32(-0.70710677f)};
const std::array<C32, 4> kX = {C32(0), C32(1), C32(1), C32(0)};

Buffer zero_state(uint64_t n_amplitudes) {
  auto b = backend().create_zero_state_buffer(n_amplitudes);
  EXPECT_TRUE(b);
  return std::move(b).value();
}

std::vector<C32> download(const Buffer& b, uint64_t n_amplitudes) {
  std::vector<C32> out(n_amplitudes);
  EXPECT_FALSE(backend().download_state_buffer(b, out));
  return out;
}

// Writes `amps` into a fresh resident buffer by way of a one-buffer state.
Buffer buffer_holding(const std::vector<C32>& amps) {
  Buffer b = zero_state(amps.size());
  GpuSection s(backend().device());
  Encoder enc(s, "test upload");
  Buffer src = s.buffer_init("test source", usage::kState, std::as_bytes(std::span(amps)));
  enc.copy(src.get(), b.get(), amps.size() * sizeof(C32));
  CommandBuffer cb = enc.finish();
  EXPECT_FALSE(s.close());
  backend().device().submit(std::move(cb));
  return b;
}

TEST(SvResident, ZeroStateAndOps) {
  Buffer b = zero_state(2);
  EXPECT_EQ(download(b, 2), (std::vector<C32>{C32(1, 0), C32(0, 0)}));
  // Apply a random list and compare with the host model.
  std::mt19937_64 rng(21);
  Buffer c = zero_state(32);
  std::vector<WgpuStatevectorOp> ops;
  for (int i = 0; i < 25; ++i) ops.push_back(testing::random_op(5, rng));
  ASSERT_FALSE(backend().apply_ops_to_buffer(c, ops, 32));
  std::vector<testing::CD> want(32);
  want[0] = 1;
  for (const auto& op : ops) testing::apply_reference(want, op);
  testing::expect_near(download(c, 32), want, 2e-5);
}

TEST(SvResident, Refusals) {
  Buffer b = zero_state(8);
  std::array<C32, 16> id4{};
  for (int i = 0; i < 4; ++i) id4[5 * i] = 1;
  struct Case {
    WgpuStatevectorOp bad;
    const char* want;
  };
  const Case cases[] = {
      {sv_op::Single{3, kX}, "지원되지 않음: Single: target 3 범위 초과 (n_qubits=3)"},
      {sv_op::Two{0, 0, id4}, "지원되지 않음: Two: q0=0 q1=0 잘못됨"},
      {sv_op::Controlled1q{5, 1, kX}, "지원되지 않음: Controlled1q: ctrl=5 tgt=1 잘못됨"},
  };
  for (const Case& c : cases) {
    // The third op is invalid: nothing of the list is submitted.
    const std::vector<WgpuStatevectorOp> ops = {sv_op::Single{0, kX}, sv_op::Single{1, kX}, c.bad};
    GpuStatus st = backend().apply_ops_to_buffer(b, ops, 8);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->display(), c.want);
    EXPECT_EQ(download(b, 8)[0], C32(1, 0));
  }
  // An empty list succeeds whatever the size; a non-empty one above the
  // one-buffer size is refused.
  EXPECT_FALSE(backend().apply_ops_to_buffer(b, {}, uint64_t{1} << 40));
  const unsigned c = backend().chunk_qubits();
  const std::vector<WgpuStatevectorOp> one = {sv_op::Single{0, kX}};
  EXPECT_EQ(backend().apply_ops_to_buffer(b, one, uint64_t{2} << c)->display(),
            "지원되지 않음: apply_ops_to_buffer: GPU-resident path 는 K=1 (N≤" + std::to_string(c) +
                ") 만 지원 (N=" + std::to_string(c + 1) + ")");
}

TEST(SvResident, Measurement) {
  for (float r : {0.25f, 0.75f}) {
    Buffer b = zero_state(2);
    ASSERT_FALSE(backend().apply_ops_to_buffer(b, std::vector<WgpuStatevectorOp>{sv_op::Single{0, kH}}, 2));
    EXPECT_NEAR(backend().compute_qubit_prob_zero(b, 2, 0).value(), 0.5, 1e-6);
    EXPECT_NEAR(backend().compute_norm_squared(b, 2).value(), 1.0, 1e-6);
    const uint8_t outcome = backend().measure_qubit_gpu(b, 2, 0, r).value();
    EXPECT_EQ(outcome, r < 0.5f ? 0 : 1);
    const std::vector<C32> s = download(b, 2);
    EXPECT_NEAR(std::abs(s[outcome]), 1.0, 1e-6);
    EXPECT_EQ(s[1 - outcome], C32(0, 0));
  }

  // All weight on outcome 0: every r below 1 gives 0.
  for (float r : {0.0f, 0.5f, 0.99999994f}) {
    Buffer b = zero_state(4);
    EXPECT_EQ(backend().measure_qubit_gpu(b, 4, 1, r).value(), 0);
  }
  // r equal to p gives 1: p = 0.5 exactly for four amplitudes of 0.5.
  {
    Buffer b = buffer_holding(std::vector<C32>(4, C32(0.5f)));
    EXPECT_EQ(backend().measure_qubit_gpu(b, 4, 0, 0.5f).value(), 1);
  }
  // All-zero state: p = 1, outcome 0, the state stays zero.
  {
    Buffer b = buffer_holding({C32(0), C32(0), C32(0), C32(0)});
    EXPECT_EQ(backend().measure_qubit_gpu(b, 4, 0, 0.9f).value(), 0);
    EXPECT_EQ(download(b, 4), std::vector<C32>(4, C32(0)));
  }
  // A norm drifted to 0.98 is measured relative to it and renormalised.
  {
    const float a = std::sqrt(0.49f);
    Buffer b = buffer_holding({C32(a), C32(0), C32(0), C32(a)});
    EXPECT_NEAR(backend().compute_norm_squared(b, 4).value(), 0.98, 1e-6);
    EXPECT_EQ(backend().measure_qubit_gpu(b, 4, 0, 0.49f).value(), 0);  // p = 0.5
    EXPECT_NEAR(backend().compute_norm_squared(b, 4).value(), 1.0, 1e-6);
  }
  // A norm drifted above 1 with all weight on 0: the outcome is 0 for every
  // r (clamping the weight at 1 before dividing would pick outcome 1 for
  // r >= 1 / 1.1 and zero the state).
  {
    const float a = std::sqrt(0.55f);
    Buffer b = buffer_holding({C32(a), C32(0), C32(a), C32(0)});
    EXPECT_EQ(backend().measure_qubit_gpu(b, 4, 0, 0.95f).value(), 0);
    EXPECT_NEAR(backend().compute_norm_squared(b, 4).value(), 1.0, 1e-6);
  }
  // The residue that a rotation by pi leaves in single precision (weight
  // about 2e-15) is no outcome: r = 0 lands on it (0 < p) and takes outcome
  // 1 instead, whose amplitude stays.
  {
    Buffer b = buffer_holding({C32(-4.371139e-8f), C32(1.0f)});
    EXPECT_EQ(backend().measure_qubit_gpu(b, 2, 0, 0.0f).value(), 1);
    const std::vector<C32> s = download(b, 2);
    EXPECT_EQ(s[0], C32(0, 0));
    EXPECT_NEAR(std::abs(s[1]), 1.0, 1e-6);
  }
  // Arguments of the reductions and the collapse.
  Buffer b = zero_state(8);
  EXPECT_EQ(backend().collapse_qubit(b, 8, 0, 2, 1.0f)->display(),
            "지원되지 않음: collapse_qubit: outcome 2 은 0 또는 1 이어야 함");
  EXPECT_EQ(backend().measure_qubit_gpu(b, 6, 0, 0.5f).error().display(),
            "지원되지 않음: n_amplitudes = 6 는 2^k (k≥1) 이어야 함");
  EXPECT_EQ(backend().compute_qubit_prob_zero(b, 8, 3).error().display(),
            "지원되지 않음: qubit 3 범위 밖 (n_qubits=3)");
  EXPECT_EQ(backend().collapse_qubit(b, 1, 0, 0, 1.0f)->display(),
            "지원되지 않음: n_amplitudes = 1 는 2^k (k≥1) 이어야 함");
}

TEST(SvResident, Philox) {
  // The published known-answer vectors of Philox4x32-10.
  EXPECT_EQ(philox({0, 0, 0, 0}, {0, 0}), (std::array<uint32_t, 4>{0x6627e8d5, 0xe169c58d, 0xbc57ac4c, 0x9b00dbd8}));
  EXPECT_EQ(philox({~0u, ~0u, ~0u, ~0u}, {~0u, ~0u}),
            (std::array<uint32_t, 4>{0x408f276d, 0x41c83b0e, 0xa20bc7c6, 0x6d5451fd}));
  EXPECT_EQ(philox({0x243f6a88, 0x85a308d3, 0x13198a2e, 0x03707344}, {0xa4093822, 0x299f31d0}),
            (std::array<uint32_t, 4>{0xd16cfe09, 0x94fdcceb, 0x5001e420, 0x24126ea1}));
  // The GPU stream with seed 0: block 0 is the first vector.
  const std::vector<float> u = backend().generate_uniforms(0, 4).value();
  EXPECT_EQ(u, (std::vector<float>{philox_unit(0x6627e8d5), philox_unit(0xe169c58d), philox_unit(0xbc57ac4c),
                                   philox_unit(0x9b00dbd8)}));
  // Every uniform is word k % 4 of block k / 4 of the seed's stream.
  EXPECT_TRUE(backend().generate_uniforms(7, 0).value().empty());
  for (uint64_t seed : {uint64_t{1}, uint64_t{0x123456789abcdef0}, ~uint64_t{0}}) {
    const std::vector<float> u = backend().generate_uniforms(seed, 1003).value();
    ASSERT_EQ(u.size(), 1003u);
    for (uint32_t k = 0; k < u.size(); ++k) {
      const auto w = philox({k / 4, 0, 0, 0}, {static_cast<uint32_t>(seed), static_cast<uint32_t>(seed >> 32)});
      ASSERT_EQ(u[k], philox_unit(w[k % 4])) << k;
    }
    EXPECT_EQ(backend().generate_uniforms(seed, 5).value(), std::vector<float>(u.begin(), u.begin() + 5));
  }
  EXPECT_EQ(backend().generate_uniforms(3, 16776961).error().display(),
            "buffer IO 실패: generate_uniforms: count 16776961 가 1D dispatch 한계를 초과");
}

}  // namespace
}  // namespace kivo_gpu
