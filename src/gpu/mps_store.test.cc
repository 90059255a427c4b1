#include "gpu/mps_store.h"

#include <gtest/gtest.h>

#include <random>

#include "common/error.h"
#include "gpu/sv_test_support.h"

namespace kivo_gpu {
namespace {

using testing::CD;
using C64 = std::complex<double>;

std::shared_ptr<const WgpuMpsBackend> backend() {
  static auto* b = [] {
    auto created = WgpuMpsBackend::create();
    if (!created) {
      ADD_FAILURE() << created.error().display();
      std::abort();
    }
    return new std::shared_ptr<const WgpuMpsBackend>(created.value());
  }();
  return *b;
}

// An exact factorisation M = U·I·V† with rank min(rows, cols): U = M and
// V† = I when cols <= rows, else U = I and V† = M. Every call reports a
// discarded weight of 0.125, and records its shape.
class ExactProvider : public GpuSvdProvider {
 public:
  mutable std::vector<std::pair<size_t, size_t>> calls;
  std::string debug_text() const override { return "ExactProvider"; }
  GpuSvdOutput thin_svd(std::span<const C32> m, size_t rows, size_t cols, double, size_t max_rank) const override {
    calls.emplace_back(rows, cols);
    GpuSvdOutput out;
    const size_t k = std::min(rows, cols);
    EXPECT_LE(k, max_rank);
    out.rank = k;
    out.s.assign(k, 1.0f);
    out.truncation_error = 0.125;
    std::vector<C32> id(k * k);
    for (size_t i = 0; i < k; ++i) id[i * k + i] = 1;
    if (cols <= rows) {
      out.u.assign(m.begin(), m.end());
      out.vt = id;
    } else {
      out.u = id;
      out.vt.assign(m.begin(), m.end());
    }
    return out;
  }
};

// The dense state of downloaded site tensors (qubit k = bit k).
std::vector<CD> contract(const std::vector<GpuMpsTensors::SiteTensor>& sites) {
  std::vector<CD> acc = {1.0};  // [prefix index][bond]
  size_t bond = 1, prefix = 1;
  for (const auto& t : sites) {
    EXPECT_EQ(t.left, bond);
    std::vector<CD> next(prefix * 2 * t.right);
    for (size_t x = 0; x < prefix; ++x) {
      for (size_t a = 0; a < t.left; ++a) {
        for (size_t p = 0; p < 2; ++p) {
          for (size_t b = 0; b < t.right; ++b) {
            next[((p * prefix) + x) * t.right + b] += acc[x * t.left + a] * CD(t.data[(a * 2 + p) * t.right + b]);
          }
        }
      }
    }
    acc = std::move(next);
    prefix *= 2;
    bond = t.right;
  }
  return acc;
}

std::array<C64, 16> random_gate4(std::mt19937_64& rng) {
  std::array<C64, 16> g;
  const auto u = testing::random_unitary(4, rng);
  std::copy(u.begin(), u.end(), g.begin());
  return g;
}

TEST(MpsStore, GatesAgreeWithADenseModel) {
  std::mt19937_64 rng(51);
  const size_t n = 6;
  auto made = GpuMpsTensors::create(backend(), n, 64);
  ASSERT_TRUE(made);
  GpuMpsTensors& t = made.value();
  const size_t none[1] = {};
  EXPECT_EQ(t.max_chi_at(std::span(none, 0)), 1u);
  std::vector<CD> want(size_t{1} << n);
  want[0] = 1;
  ExactProvider provider;
  double weight = 0;
  for (int step = 0; step < 24; ++step) {
    const size_t q0 = std::uniform_int_distribution<size_t>(0, n - 2)(rng);
    const size_t q1 = std::uniform_int_distribution<size_t>(q0 + 1, n - 1)(rng);
    const auto g1 = testing::random_unitary(2, rng);
    const std::array<C64, 4> one = {g1[0], g1[1], g1[2], g1[3]};
    ASSERT_FALSE(t.apply_one_qubit(q1, one));
    testing::apply_reference(want, sv_op::Single{q1, testing::to_f32<4>(g1)});
    const auto g = random_gate4(rng);
    provider.calls.clear();
    auto w = t.apply_two_qubit_gate(q0, q1, g, 0.0, 64, provider);
    ASSERT_TRUE(w) << w.error().display();
    // 2·(q1 − q0) − 1 updates, each reporting 0.125.
    EXPECT_EQ(provider.calls.size(), 2 * (q1 - q0) - 1);
    EXPECT_EQ(w.value(), 0.125 * static_cast<double>(provider.calls.size()));
    weight += w.value();
    testing::apply_reference(want, sv_op::Two{q0, q1, testing::to_f32<16>(std::vector<CD>(g.begin(), g.end()))});
  }
  auto sites = t.download_all();
  ASSERT_TRUE(sites);
  const std::vector<CD> got = contract(sites.value());
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(std::abs(got[i] - want[i]), 0.0, 1e-4) << i;
  // Bonds stay within what the chain can have: min(2^b, 2^(n-b)).
  for (size_t s = 0; s < n; ++s) {
    EXPECT_LE(sites.value()[s].left, t.bond_cap(s));
    EXPECT_LE(sites.value()[s].right, t.bond_cap(s + 1));
  }
  EXPECT_EQ(t.bond_cap(3), 8u);
}

TEST(MpsStore, UpdateShapesAndBondCaps) {
  // With the exact provider a neighbour update keeps rank min(2·chi_l,
  // 2·chi_r): the bonds after it are (chi_l, k) and (k, chi_r).
  auto made = GpuMpsTensors::create(backend(), 4, 3);
  GpuMpsTensors& t = made.value();
  ExactProvider provider;
  std::mt19937_64 rng(52);
  ASSERT_TRUE(t.apply_two_qubit_adjacent(1, random_gate4(rng), 0.0, 3, provider));
  auto sites = t.download_all();
  EXPECT_EQ(sites.value()[1].right, 2u);
  EXPECT_EQ(sites.value()[2].left, 2u);
  EXPECT_EQ(sites.value()[1].data.size(), 1u * 2 * 2);
  const size_t pair[] = {1, 2};
  EXPECT_EQ(t.max_chi_at(pair), 2u);
  // The cap of 3 bounds every bond, whatever the caller's max_bond.
  EXPECT_EQ(t.bond_cap(2), 3u);
  EXPECT_EQ(t.bond_cap(1), 2u);
  EXPECT_EQ(t.bond_cap(0), 1u);
  EXPECT_EQ(t.bond_cap(4), 1u);
}

TEST(MpsStore, CapBeyondTheStateDoesNotSizeBuffers) {
  // A cap of 2^62 on 200 sites: buffers start at one site's |0> and grow
  // only with the bonds, so creation and gates cost a few bytes, also where
  // the largest possible tensor (2^62 · 2 · 2^62 values) has no size.
  auto made = GpuMpsTensors::create(backend(), 200, size_t{1} << 62);
  ASSERT_TRUE(made);
  ExactProvider provider;
  std::mt19937_64 rng(53);
  ASSERT_TRUE(made.value().apply_two_qubit_gate(3, 5, random_gate4(rng), 0.0, size_t{1} << 62, provider));
  ASSERT_TRUE(made.value().apply_two_qubit_gate(99, 101, random_gate4(rng), 0.0, size_t{1} << 62, provider));
  EXPECT_EQ(made.value().bond_cap(20), size_t{1} << 20);
  EXPECT_EQ(made.value().bond_cap(100), size_t{1} << 62);
  auto sites = made.value().download_all();
  ASSERT_TRUE(sites);
  EXPECT_EQ(sites.value()[100].left, 2u);
}

TEST(MpsStore, MisuseIsFatal) {
  auto made = GpuMpsTensors::create(backend(), 3, 4);
  GpuMpsTensors& t = made.value();
  ExactProvider provider;
  std::mt19937_64 rng(54);
  EXPECT_THROW(t.apply_two_qubit_adjacent(2, random_gate4(rng), 0.0, 4, provider), kivo_common::FatalError);
  EXPECT_THROW(t.apply_two_qubit_gate(1, 3, random_gate4(rng), 0.0, 4, provider), kivo_common::FatalError);
  const std::vector<C32> four(4);
  EXPECT_THROW(t.upload_tensor(3, four, 1, 2), kivo_common::FatalError);
  EXPECT_THROW(t.upload_tensor(0, four, 2, 1), kivo_common::FatalError);  // left bond of site 0 is 1
  EXPECT_THROW(t.upload_tensor(1, four, 1, 1), kivo_common::FatalError);  // length
  EXPECT_FALSE(t.upload_tensor(0, four, 1, 2));
}

}  // namespace
}  // namespace kivo_gpu
