/*
 * Exercises BackendCache with a plain Engine. A failed creation is retried on the next call. Eight
 * simultaneous first callers get a single engine. A creator that throws leaves the cache poisoned
 * for good.
 */
#include "gpu/backend_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace kivo_gpu {
namespace {

struct Engine {
  int id;
};
using Res = BackendCache<Engine>::Res;

TEST(BackendCache, FailedCreationIsNotKept) {
  BackendCache<Engine> cache("statevector");
  int calls = 0;
  auto fail = [&] {
    ++calls;
    return Res::err(GpuError::NoAdapter());
  };
  EXPECT_EQ(cache.get_or_create(fail).error(), GpuError::NoAdapter());
  EXPECT_EQ(cache.get_or_create(fail).error(), GpuError::NoAdapter());
  // Both failing calls ran the creator, showing that nothing was stored.
  EXPECT_EQ(calls, 2);
  auto ok = [&] {
    ++calls;
    return Res(std::make_shared<Engine>(Engine{7}));
  };
  auto a = cache.get_or_create(ok).value();
  auto b = cache.get_or_create(ok).value();
  EXPECT_EQ(a, b);
  // Only the first successful call ran its creator; the second got the same pointer back.
  EXPECT_EQ(calls, 3);
}

TEST(BackendCache, ConcurrentFirstCallersShareOneEngine) {
  BackendCache<Engine> cache("density");
  std::atomic<int> calls{0};
  std::vector<std::shared_ptr<Engine>> got(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      got[t] = cache.get_or_create([&] {
        ++calls;
        return Res(std::make_shared<Engine>(Engine{1}));
      }).value();
    });
  }
  for (auto& th : threads) th.join();
  // The lock makes seven threads wait, so the creator runs once.
  EXPECT_EQ(calls.load(), 1);
  for (const auto& e : got) EXPECT_EQ(e, got[0]);
}

TEST(BackendCache, FatalCreationPoisonsForGood) {
  BackendCache<Engine> cache("MPS");
  EXPECT_THROW(cache.get_or_create([]() -> Res { throw std::runtime_error("boom"); }), std::runtime_error);
  for (int i = 0; i < 2; ++i) {
    Res r = cache.get_or_create([] { return Res(std::make_shared<Engine>(Engine{1})); });
    ASSERT_FALSE(r);
    // The successful creator never runs again; display() prefixes "GPU error: " to the kind "MPS".
    EXPECT_EQ(r.error().display(), "GPU error: MPS backend mutex poisoned: poisoned lock: another task failed inside");
  }
}

}  // namespace
}  // namespace kivo_gpu
