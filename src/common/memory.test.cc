#include "common/memory.h"

#include <gtest/gtest.h>
#include <sys/sysinfo.h>

namespace {

TEST(Memory, PhysicalMemoryIsTheKernelsTotal) {
  // The kernel's own count of usable RAM, in units of mem_unit bytes.
  struct sysinfo info {};
  ASSERT_EQ(sysinfo(&info), 0);
  const uint64_t total = static_cast<uint64_t>(info.totalram) * info.mem_unit;
  ASSERT_GT(total, 0u);
  EXPECT_EQ(kivo_common::physical_memory_bytes(), total);
}

}  // namespace
