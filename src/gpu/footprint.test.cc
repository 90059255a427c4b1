/*
 * Tests the memory checks of footprint.h. check_memory must refuse a host footprint larger than
 * the machine's physical memory with an Unsupported error that names both sizes. reserve_memory
 * must share the room an address-space limit leaves among the reservations in flight, and give
 * back a reservation's bytes once it is released. The limit test runs in a forked child through
 * in_child, so the lowered RLIMIT_AS never reaches the test binary, and the child's exit status
 * names the step that failed.
 */
#include "gpu/footprint.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/sysinfo.h>

#include <string>

#include "common/fmt.h"
#include "common/test_process.h"

namespace kivo_gpu {
namespace {

using kivo_common::testing::in_child;
using kivo_common::testing::status_bytes;

constexpr uint64_t kMiB = uint64_t{1} << 20;

// True only when s holds an error of kind Unsupported whose message contains part; a status with
// no error gives false.
bool refused_for(const GpuStatus& s, const std::string& part) {
  return s && s->kind() == GpuError::Kind::Unsupported && s->message().find(part) != std::string::npos;
}

TEST(Footprint, BeyondThePhysicalMemoryIsRefused) {
  struct sysinfo info {};
  ASSERT_EQ(sysinfo(&info), 0);
  // sysinfo counts totalram in units of mem_unit bytes, so the product is the physical memory in
  // bytes, and one byte more is the smallest size that must be refused.
  const uint64_t total = static_cast<uint64_t>(info.totalram) * info.mem_unit;
  const GpuStatus s = check_memory("x", Footprint().host_bytes(total + 1));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->display(), kivo_common::fill("지원되지 않음: x 에 메모리 {} bytes 가 필요하지만 이 머신의 물리 메모리는 {} "
                                            "bytes 입니다",
                                            {std::to_string(total + 1), std::to_string(total)}));
}

// Under an address-space limit the room is what is left of it less the
// reserve, and what operations in flight hold counts until released.
TEST(Footprint, ReservationsShareTheRoomUnderALimit) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's shadow mappings dwarf the limit";
#endif
  const int status = in_child([] {
    struct rlimit r {};
    getrlimit(RLIMIT_AS, &r);
    // The limit is the current virtual size plus the uncounted reserve plus 512 MiB, which leaves
    // about 512 MiB of room. So 600 MiB is refused, two 200 MiB parts (400 MiB) fit, and a third
    // part (600 MiB in all) does not.
    r.rlim_cur = status_bytes("VmSize") + kUncountedReserve + 512 * kMiB;
    if (setrlimit(RLIMIT_AS, &r) != 0) return 1;
    const Footprint part = Footprint().host_bytes(200 * kMiB);
    // check_memory returns nullopt when the footprint fits, so nullopt here means the 600 MiB
    // check wrongly passed.
    if (check_memory("x", Footprint().host_bytes(600 * kMiB)) == std::nullopt) return 2;
    auto first = reserve_memory("a", part);
    auto second = reserve_memory("b", part);
    if (!first || !second) return 3;
    auto third = reserve_memory("c", part);
    // The refusal must name the RLIMIT_AS limit and the 400 MiB that first and second hold
    // together.
    if (third || !refused_for(third.error(), "RLIMIT_AS 한계까지") ||
        !refused_for(third.error(),
                     kivo_common::fill("진행 중인 다른 GPU 작업이 {} bytes 사용 중", {std::to_string(400 * kMiB)}))) {
      return 4;
    }
    // Assigning an empty reservation releases first's 200 MiB, so the same request for c now fits
    // (200 held plus 200 asked).
    first.value() = MemoryReservation();  // released
    if (!reserve_memory("c", part)) return 5;
    return 0;
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace kivo_gpu
