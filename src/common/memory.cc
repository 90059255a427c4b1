/*
 * Measures the memory that a structure of user-chosen size is checked against.
 * physical_memory_bytes multiplies sysconf's page count by the page size. limit_room reads the
 * soft RLIMIT_AS and RLIMIT_DATA, subtracts from each what /proc/self/statm says is mapped now,
 * and returns the smaller room with the name of its limit.
 */
#include "common/memory.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

namespace kivo_common {

namespace {

// VmSize and VmData in bytes, from /proc/self/statm (pages: size, resident,
// shared, text, lib, data).
bool mapped_bytes(uint64_t& size, uint64_t& data) {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return false;
  unsigned long long pages[6] = {};
  // Fields are page counts; only the first (total size) and sixth (data) are used, and fewer than
  // six parsed fields makes the whole reading fail.
  const int got = std::fscanf(f, "%llu %llu %llu %llu %llu %llu", &pages[0], &pages[1], &pages[2], &pages[3],
                              &pages[4], &pages[5]);
  std::fclose(f);
  const long page = sysconf(_SC_PAGESIZE);
  if (got != 6 || page <= 0) return false;
  size = pages[0] * static_cast<uint64_t>(page);
  data = pages[5] * static_cast<uint64_t>(page);
  return true;
}

// The soft limit, or nothing when it is unlimited.
std::optional<uint64_t> soft_limit(int resource) {
  struct rlimit r {};
  if (getrlimit(resource, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<uint64_t>(r.rlim_cur);
}

}  // namespace

uint64_t physical_memory_bytes() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return 0;
  // The 128-bit product cannot wrap, so a total beyond 64 bits saturates at the largest uint64_t
  // value.
  const unsigned __int128 total =
      static_cast<unsigned __int128>(static_cast<uint64_t>(pages)) * static_cast<uint64_t>(page_size);
  return total > ~uint64_t{0} ? ~uint64_t{0} : static_cast<uint64_t>(total);
}

std::optional<LimitRoom> limit_room() {
  const std::optional<uint64_t> as = soft_limit(RLIMIT_AS), data = soft_limit(RLIMIT_DATA);
  if (!as && !data) return std::nullopt;
  uint64_t size = 0, private_data = 0;
  // An unreadable statm counts as nothing mapped, so each room falls back to its full limit.
  if (!mapped_bytes(size, private_data)) size = private_data = 0;
  // Usage already over the limit gives zero room rather than an unsigned wraparound.
  auto room = [](uint64_t limit, uint64_t used) { return limit > used ? limit - used : 0; };
  std::optional<LimitRoom> out;
  if (as) out = LimitRoom{room(*as, size), "RLIMIT_AS"};
  // RLIMIT_DATA wins only when its room is strictly smaller, so a tie keeps RLIMIT_AS; e.g. AS
  // room 1 GiB and data room 512 MiB gives RLIMIT_DATA.
  if (data && (!out || room(*data, private_data) < out->bytes)) out = LimitRoom{room(*data, private_data), "RLIMIT_DATA"};
  return out;
}

}  // namespace kivo_common
