// The run random generator: ChaCha12 keyed from a 64-bit seed through eight
// PCG32 steps, or from 32 bytes of operating-system entropy.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace kivo_common {

class RunRng {
 public:
  // Seeded generator (PCG32 expansion of the seed into the 256-bit key).
  static RunRng from_seed(uint64_t seed);
  // Key from getrandom(); throws FatalError when the OS source fails.
  static RunRng from_entropy();
  // from_seed when a seed is given, else from_entropy.
  static RunRng create(std::optional<uint64_t> seed);
  // Generator over an explicit key (block counter 0, stream 0).
  explicit RunRng(const std::array<uint8_t, 32>& key);
  // Generator of parallel work item `item` (a shot, a Markov chain) of a run
  // with base seed `seed`: from_seed(seed · 0x9E3779B97F4A7C15 + item + 1),
  // wrapping, so that results do not depend on the number of threads.
  static RunRng for_item(uint64_t seed, uint64_t item);
  // One 64-bit draw from this thread's own generator, keyed from OS entropy
  // on the thread's first call: the base seed of a run without a seed.
  static uint64_t thread_seed();

  // Next 32-bit output word of the key stream.
  uint32_t next_u32();
  // Next two words, the first as the low half.
  uint64_t next_u64();
  // The most significant bit of one 32-bit draw.
  uint32_t next_bit() { return next_u32() >> 31; }
  // The next `count` words, exactly as `count` calls of next_u32 would
  // return them; whole blocks are computed eight at a time straight into
  // `out`.
  void fill_u32(uint32_t* out, size_t count);
  // (next_u64() >> 11) * 2^-53, in [0, 1).
  double next_f64();
  // The uniform double of one 64-bit draw: (bits >> 11) * 2^-53.
  static double unit_f64(uint64_t bits) { return static_cast<double>(bits >> 11) * 0x1.0p-53; }

  // The 32-byte key that from_seed derives from `seed`.
  static std::array<uint8_t, 32> seed_to_key(uint64_t seed);

 private:
  void refill();
  std::array<uint32_t, 8> key_{};
  uint64_t counter_ = 0;  // next block number
  std::array<uint32_t, 64> buf_{};
  unsigned idx_ = 64;
};

}  // namespace kivo_common
