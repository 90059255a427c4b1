/*
 * Gives unbiased indices in [0, m) by rejecting draws whose low product half exceeds zone.
 */
#include "tensornet/draws.h"

#include <bit>

namespace kivo_tensornet {

uint64_t uniform_index(RunRng& rng, uint64_t m) {
  // Shifting m so its top bit is set and subtracting 1 gives the rejection limit.
  const uint64_t zone = (m << std::countl_zero(m)) - 1;
  for (;;) {
    const unsigned __int128 p = static_cast<unsigned __int128>(rng.next_u64()) * m;
    if (static_cast<uint64_t>(p) <= zone) return static_cast<uint64_t>(p >> 64);
  }
}

uint32_t uniform_index32(RunRng& rng, uint32_t m) {
  const uint32_t zone = (m << std::countl_zero(m)) - 1;
  for (;;) {
    const uint64_t p = static_cast<uint64_t>(rng.next_u32()) * m;
    if (static_cast<uint32_t>(p) <= zone) return static_cast<uint32_t>(p >> 32);
  }
}

}  // namespace kivo_tensornet
