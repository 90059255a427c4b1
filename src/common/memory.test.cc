#include "common/memory.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/sysinfo.h>

#include <cstring>

#include "common/test_process.h"

namespace {

using kivo_common::testing::in_child;
using kivo_common::testing::status_bytes;

TEST(Memory, PhysicalMemoryIsTheKernelsTotal) {
  // The kernel's own count of usable RAM, in units of mem_unit bytes.
  struct sysinfo info {};
  ASSERT_EQ(sysinfo(&info), 0);
  const uint64_t total = static_cast<uint64_t>(info.totalram) * info.mem_unit;
  ASSERT_GT(total, 0u);
  EXPECT_EQ(kivo_common::physical_memory_bytes(), total);
}

// Whether a private writable mapping of `bytes` can be made now.
bool can_map(uint64_t bytes) {
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return false;
  munmap(p, bytes);
  return true;
}

constexpr uint64_t kMiB = uint64_t{1} << 20;

// With one limit set a given headroom above what is mapped now, the room is
// that headroom (less what the reading itself maps), and the kernel agrees:
// a mapping a little larger than the room fails, a little smaller succeeds.
TEST(Memory, LimitRoomIsWhatTheKernelStillMaps) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's shadow mappings dwarf the limits";
#endif
  struct Case {
    int resource;
    const char* key;
    const char* name;
  };
  for (const Case& c : {Case{RLIMIT_AS, "VmSize", "RLIMIT_AS"}, Case{RLIMIT_DATA, "VmData", "RLIMIT_DATA"}}) {
    const int status = in_child([&] {
      const uint64_t headroom = 256 * kMiB;
      struct rlimit r {};
      getrlimit(c.resource, &r);
      r.rlim_cur = status_bytes(c.key) + headroom;
      if (setrlimit(c.resource, &r) != 0) return 1;
      const auto room = kivo_common::limit_room();
      if (!room || std::strcmp(room->limit, c.name) != 0) return 2;
      if (room->bytes > headroom || room->bytes < headroom - 16 * kMiB) return 3;
      if (can_map(room->bytes + 16 * kMiB)) return 4;
      if (!can_map(room->bytes - 16 * kMiB)) return 5;
      return 0;
    });
    EXPECT_EQ(status, 0) << c.name;
  }
}

TEST(Memory, NoLimitNoRoom) {
  const int status = in_child([] {
    for (int resource : {RLIMIT_AS, RLIMIT_DATA}) {
      struct rlimit r {};
      getrlimit(resource, &r);
      if (r.rlim_max != RLIM_INFINITY) return 10;  // cannot be lifted here
      r.rlim_cur = RLIM_INFINITY;
      if (setrlimit(resource, &r) != 0) return 1;
    }
    return kivo_common::limit_room() ? 2 : 0;
  });
  if (status == 10) GTEST_SKIP() << "a hard memory limit is set";
  EXPECT_EQ(status, 0);
}

}  // namespace
