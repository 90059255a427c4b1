#include "common/memory.h"

#include <unistd.h>

namespace kivo_common {

uint64_t physical_memory_bytes() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return 0;
  const unsigned __int128 total =
      static_cast<unsigned __int128>(static_cast<uint64_t>(pages)) * static_cast<uint64_t>(page_size);
  return total > ~uint64_t{0} ? ~uint64_t{0} : static_cast<uint64_t>(total);
}

}  // namespace kivo_common
