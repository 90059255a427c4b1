/*
 * Checks parallel_for and parallel_sort against plain serial results: every index is visited
 * exactly once by chunks no longer than the grain, a range within one grain runs as a single call
 * on the caller, a thrown chunk reaches the caller and leaves the pool working, and both loop
 * shapes compute the same kernel. A child forked after the pool started must split the range into
 * the pool's chunks, in order, on its own thread.
 */
#include "common/pool.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace {

using kivo_common::parallel_for;

// Runs parallel_for over [begin, end) and checks every index is visited
// exactly once by chunks no longer than the grain.
void expect_exact_cover(size_t begin, size_t end, size_t grain) {
  const size_t n = end;
  // One slot past `end` lets the check see that `end` itself is never visited; for a reversed
  // range like 9..4 every slot must stay zero.
  auto hits = std::make_unique<std::atomic<int>[]>(n + 1);
  std::atomic<bool> bad_chunk{false};
  // parallel_for raises a grain of 0 to 1, so chunks must then be single indices.
  const size_t max_len = grain == 0 ? 1 : grain;
  parallel_for(begin, end, grain, [&](size_t lo, size_t hi) {
    if (lo >= hi || hi > end || lo < begin || hi - lo > max_len) bad_chunk = true;
    // The `i <= n` bound keeps a chunk that runs past `end` from writing outside the array; it is
    // already flagged above.
    for (size_t i = lo; i < hi && i <= n; ++i) hits[i].fetch_add(1, std::memory_order_relaxed);
  });
  EXPECT_FALSE(bad_chunk) << begin << ".." << end << " grain " << grain;
  for (size_t i = 0; i <= n; ++i)
    ASSERT_EQ(hits[i].load(), (i >= begin && i < end) ? 1 : 0) << "index " << i;
}

TEST(ParallelFor, CoversRangeExactlyOnce) {
  struct Case { size_t begin, end, grain; };
  // Grain 0, an empty range (5..5) and a reversed one (9..4) exercise the early returns.
  for (const Case& c : {Case{0, 100000, 64}, Case{3, 50003, 1000}, Case{0, 4097, 1},
                        Case{7, 20000, 0}, Case{5, 5, 16}, Case{9, 4, 16}})
    expect_exact_cover(c.begin, c.end, c.grain);
}

TEST(ParallelFor, SmallRangeRunsOnceOnCallingThread) {
  const auto caller = std::this_thread::get_id();
  int calls = 0;
  size_t got_lo = 99, got_hi = 99;
  bool same_thread = false;
  // 74 - 10 = 64 equals the grain, so the `end - begin <= grain` branch makes one direct call.
  parallel_for(10, 74, 64, [&](size_t lo, size_t hi) {
    ++calls;  // plain int: a second or concurrent call would be a bug anyway
    got_lo = lo;
    got_hi = hi;
    same_thread = std::this_thread::get_id() == caller;
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(got_lo, 10u);
  EXPECT_EQ(got_hi, 74u);
  EXPECT_TRUE(same_thread);
}

TEST(ParallelFor, ExceptionReachesCallerAndPoolStaysUsable) {
  for (int round = 0; round < 3; ++round) {
    EXPECT_THROW(
        {
          parallel_for(0, 1 << 16, 128, [](size_t lo, size_t hi) {
            // Only the one chunk holding 40000 throws; the cover check afterwards shows
            // cancellation left the pool usable, three rounds in a row.
            if (lo <= 40000 && 40000 < hi) throw std::runtime_error("chunk failed");
          });
        },
        std::runtime_error);
    expect_exact_cover(0, 1 << 15, 100);
  }
}

// A kernel written once for either loop shape.
template <class Loop>
std::vector<double> kernel(Loop loop, size_t n) {
  std::vector<double> out(n);
  loop(0, n, 256, [&](size_t lo, size_t hi) {
    for (size_t i = lo; i < hi; ++i) out[i] = std::sin(0.001 * static_cast<double>(i)) * i;
  });
  return out;
}

TEST(ParallelFor, SerialAndPoolLoopsAgree) {
  // n = 100 is below the grain of 256, so it runs serially, while 50000 goes to the pool.
  for (size_t n : {size_t{0}, size_t{100}, size_t{50000}}) {
    const auto a = kernel(kivo_common::SerialLoop{}, n);
    const auto b = kernel(kivo_common::PoolLoop{}, n);
    ASSERT_EQ(a.size(), n);
    EXPECT_EQ(a, b) << n;
  }
}

using Chunks = std::vector<std::pair<size_t, size_t>>;

// The chunks a loop hands to its body, in the order they start, and whether
// they all ran on the calling thread.
Chunks chunks_of(size_t begin, size_t end, size_t grain, bool& on_caller) {
  Chunks chunks;
  std::mutex m;
  const auto caller = std::this_thread::get_id();
  on_caller = true;
  parallel_for(begin, end, grain, [&](size_t lo, size_t hi) {
    // Chunks may arrive from several worker threads at once.
    const std::lock_guard<std::mutex> lock(m);
    chunks.emplace_back(lo, hi);
    on_caller = on_caller && std::this_thread::get_id() == caller;
  });
  return chunks;
}

TEST(ParallelFor, AChildForkedAfterThePoolStartedRunsItsLoopsOnItsOwnThread) {
  bool on_caller = false;
  // This call also makes the process's first pool_usable call, which installs the fork handler
  // that marks the child.
  Chunks pool = chunks_of(3, 200003, 1000, on_caller);
  // Pool chunks arrive in any order; sorting them makes them comparable with the child's serial
  // split, which yields them in ascending order.
  std::sort(pool.begin(), pool.end());
  std::vector<uint64_t> values(100000);
  std::mt19937_64 rng(7);
  for (uint64_t& v : values) v = rng();
  std::vector<uint64_t> sorted = values;
  std::sort(sorted.begin(), sorted.end());
  ASSERT_TRUE(kivo_common::pool_usable());

  const pid_t pid = fork();
  if (pid == 0) {
    // The same chunks as the pool made, in order, on this thread.
    int code = 0;
    if (kivo_common::pool_usable()) code = 1;
    if (code == 0 && (chunks_of(3, 200003, 1000, on_caller) != pool || !on_caller)) code = 2;
    kivo_common::parallel_sort(values.begin(), values.end(), [](uint64_t a, uint64_t b) { return a < b; });
    if (code == 0 && values != sorted) code = 3;
    // _exit hands the code straight to waitpid without running the child's copy of the parent's
    // exit handlers.
    _exit(code);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The fork handler runs only in the child, so the parent keeps its pool.
  EXPECT_TRUE(kivo_common::pool_usable());
  kivo_common::parallel_sort(values.begin(), values.end(), [](uint64_t a, uint64_t b) { return a < b; });
  EXPECT_EQ(values, sorted);
}

}  // namespace
