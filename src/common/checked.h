// Checked size arithmetic for sizes computed from user numbers.
#pragma once

#include <cstdint>
#include <optional>

namespace kivo_common {

inline std::optional<uint64_t> checked_add(uint64_t a, uint64_t b) {
  uint64_t r;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}

inline std::optional<uint64_t> checked_mul(uint64_t a, uint64_t b) {
  uint64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

// 2^k, or nothing when k >= 64.
inline std::optional<uint64_t> checked_pow2(uint64_t k) {
  if (k >= 64) return std::nullopt;
  return uint64_t{1} << k;
}

// 4^k, or nothing when k >= 32.
inline std::optional<uint64_t> checked_pow4(uint64_t k) {
  if (k >= 32) return std::nullopt;
  return uint64_t{1} << (2 * k);
}

}  // namespace kivo_common
