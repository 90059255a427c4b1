#include "tensornet/draws.h"

#include <bit>

namespace kivo_tensornet {

double uniform_range(RunRng& rng, double lo, double hi) {
  const double scale = hi - lo;
  for (;;) {
    const uint64_t bits = (rng.next_u64() >> 12) | 0x3FF0000000000000ull;
    const double r = std::bit_cast<double>(bits) - 1.0;
    const double x = r * scale + lo;
    if (x < hi) return x;
  }
}

uint64_t uniform_index(RunRng& rng, uint64_t m) {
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
