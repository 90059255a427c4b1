/*
 * Checks matmul against a double-precision host product of the float-rounded operands. The cases
 * cover small shapes, two-dimensional grids forced by a grid row of 3, the device's own grid
 * boundary, empty shapes, the 2^32 refusal and four threads sharing one backend. backend() keeps
 * one backend per grid row for the whole binary.
 */
#include "gpu/matmul_backend.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <thread>

namespace kivo_gpu {
namespace {

using C64 = WgpuMatmulBackend::C64;

// Backends are made lazily, one per grid_row value. A creation failure aborts the binary, since
// every test needs a device.
const WgpuMatmulBackend& backend(uint32_t grid_row = kMaxGridX) {
  static auto* made = new std::map<uint32_t, std::shared_ptr<WgpuMatmulBackend>>();
  auto& slot = (*made)[grid_row];
  if (!slot) {
    auto created = WgpuMatmulBackend::create({grid_row});
    if (!created) {
      ADD_FAILURE() << created.error().display();
      std::abort();
    }
    slot = created.value();
  }
  return *slot;
}

std::vector<C64> random_matrix(size_t count, std::mt19937_64& rng) {
  std::normal_distribution<double> g;
  std::vector<C64> m(count);
  for (auto& z : m) z = {g(rng), g(rng)};
  return m;
}

// The product of the single-precision roundings, in double precision.
std::vector<C64> host_product(uint64_t m, uint64_t k, uint64_t n, const std::vector<C64>& a,
                              const std::vector<C64>& b) {
  // Rounds each operand the way the backend does before multiplying, so float versus double
  // accumulation is the only difference left. With l outside j, each sum runs over k in increasing
  // order.
  auto r = [](C64 z) { return C64(static_cast<float>(z.real()), static_cast<float>(z.imag())); };
  std::vector<C64> c(m * n);
  for (uint64_t i = 0; i < m; ++i) {
    for (uint64_t l = 0; l < k; ++l) {
      for (uint64_t j = 0; j < n; ++j) c[i * n + j] += r(a[i * k + l]) * r(b[l * n + j]);
    }
  }
  return c;
}

void check_product(const WgpuMatmulBackend& be, uint64_t m, uint64_t k, uint64_t n, std::mt19937_64& rng) {
  const std::vector<C64> a = random_matrix(m * k, rng), b = random_matrix(k * n, rng);
  auto got = be.matmul(m, k, n, a, b);
  ASSERT_TRUE(got) << got.error().display();
  const std::vector<C64> want = host_product(m, k, n, a, b);
  ASSERT_EQ(got.value().size(), want.size());
  // The tolerance grows with k: k = 130 allows 1.31e-3.
  const double tol = 1e-5 * static_cast<double>(k) + 1e-5;
  for (size_t i = 0; i < want.size(); ++i) {
    ASSERT_NEAR(got.value()[i].real(), want[i].real(), tol) << m << "x" << k << "x" << n << " at " << i;
    ASSERT_NEAR(got.value()[i].imag(), want[i].imag(), tol) << m << "x" << k << "x" << n << " at " << i;
  }
}

TEST(Matmul, AgreesWithHostProduct) {
  std::mt19937_64 rng(41);
  const uint64_t shapes[][3] = {{1, 1, 1}, {1, 7, 1}, {3, 5, 2}, {8, 8, 8}, {17, 4, 33}, {64, 32, 65}, {2, 130, 3}};
  for (const auto& s : shapes) check_product(backend(), s[0], s[1], s[2], rng);
}

TEST(Matmul, TwoDimensionalGridWritesEveryElementOnce) {
  std::mt19937_64 rng(42);
  // Rows of 3 workgroups: outputs above 192 elements take two-dimensional
  // grids with a partly filled last row.
  const uint64_t shapes[][3] = {{1, 3, 193}, {17, 5, 13}, {31, 2, 29}, {40, 9, 40}};
  // With a row of 3 workgroups of 64, 193 outputs need 4 workgroups: a full row and a second row
  // holding one. 40·40 = 1600 outputs need 25 workgroups, so 8 full rows and a ninth with one.
  for (const auto& s : shapes) check_product(backend(3), s[0], s[1], s[2], rng);
  // The device's own boundary: 65535 workgroups of 64 = 4,194,240 outputs
  // are one row; one more output takes a second row.
  EXPECT_EQ(*checked_grid(4194240), (Grid{65535, 1, 0}));
  EXPECT_EQ(*checked_grid(4194241), (Grid{65535, 2, 65535}));
  const uint64_t n = 4194241;
  std::vector<C64> a = {C64(2.0, -1.0)}, b(n);
  // j % 1000 keeps every value a small integer, so the float products are exact and compare equal.
  for (uint64_t j = 0; j < n; ++j) b[j] = C64(static_cast<double>(j % 1000), 1.0);
  auto got = backend().matmul(1, 1, n, a, b);
  ASSERT_TRUE(got) << got.error().display();
  for (uint64_t j = 0; j < n; ++j) {
    const C64 want = C64(2.0, -1.0) * b[j];
    ASSERT_EQ(got.value()[j], want) << j;  // exact: small integers
  }
}

TEST(Matmul, EmptyAndDegenerateShapes) {
  const std::vector<C64> none;
  // m or n zero: an empty result, whatever k is.
  EXPECT_TRUE(backend().matmul(0, 3, 5, none, std::vector<C64>(15)).value().empty());
  EXPECT_TRUE(backend().matmul(4, 2, 0, std::vector<C64>(8), none).value().empty());
  // k zero: every sum is empty.
  EXPECT_EQ(backend().matmul(2, 0, 3, none, none).value(), std::vector<C64>(6));
  // One element: the single-precision product, widened.
  const C64 x(1.0 / 3.0, 0.1), y(-2.5, 1.0 / 7.0);
  auto one = backend().matmul(1, 1, 1, std::vector<C64>{x}, std::vector<C64>{y});
  const float xr = static_cast<float>(x.real()), xi = static_cast<float>(x.imag());
  const float yr = static_cast<float>(y.real()), yi = static_cast<float>(y.imag());
  // The expected value is built in float from 0.0f in this order, so the result must match it
  // exactly.
  EXPECT_EQ(one.value()[0], C64((0.0f + xr * yr) - xi * yi, (0.0f + xr * yi) + xi * yr));
  // Beyond single precision: an infinity enters the sum.
  auto inf = backend().matmul(1, 1, 1, std::vector<C64>{C64(1e300, 0)}, std::vector<C64>{C64(1, 0)});
  // 1e300 is beyond float range, so its narrowed value is infinite and the product stays infinite
  // after widening.
  EXPECT_TRUE(std::isinf(inf.value()[0].real()));
}

TEST(Matmul, SizesBeyondTheIndicesAreRefusedBeforeTheGpu) {
  // m·n of 2^32 would wrap the kernel's total to 0 and dispatch nothing.
  const std::vector<C64> a(65536), b(65536);
  // 65536 · 65536 = 2^32, the first count that is not below the limit.
  auto r = backend().matmul(65536, 1, 65536, a, b);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "지원되지 않음: matmul: m=65536 k=1 n=65536 는 32-bit index 한계 (m·n, m·k, k·n < 2^32) 초과");
}

TEST(Matmul, ConcurrentCallsDoNotMix) {
  const WgpuMatmulBackend& be = backend();
  constexpr int kThreads = 4;
  std::vector<std::vector<C64>> as(kThreads), bs(kThreads), got(kThreads);
  std::vector<std::string> errors(kThreads);
  std::mt19937_64 rng(43);
  const uint64_t m = 48, k = 24, n = 40;
  for (int t = 0; t < kThreads; ++t) {
    as[t] = random_matrix(m * k, rng);
    bs[t] = random_matrix(k * n, rng);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread touches only its own slots of as, bs, got and errors, so no lock is needed; all
    // five repeats must give identical results.
    threads.emplace_back([&, t] {
      for (int rep = 0; rep < 5; ++rep) {
        auto r = be.matmul(m, k, n, as[t], bs[t]);
        if (!r) {
          errors[t] = r.error().display();
          return;
        }
        if (rep > 0 && r.value() != got[t]) {
          errors[t] = "repeat differs";
          return;
        }
        got[t] = std::move(r).value();
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(errors[t], "") << t;
    const std::vector<C64> want = host_product(m, k, n, as[t], bs[t]);
    // An absolute bound of 1e-4 on the modulus of the difference, loose enough for k = 24 summed
    // in float.
    for (size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(std::abs(got[t][i] - want[i]), 0.0, 1e-4) << t;
  }
}

}  // namespace
}  // namespace kivo_gpu
