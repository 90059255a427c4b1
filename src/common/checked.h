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

// Byte counts that are only compared against a machine's memory: products
// of up to three 64-bit factors, saturated at the largest 128-bit value
// instead of wrapping.
using Bytes128 = unsigned __int128;

inline Bytes128 saturating_mul(Bytes128 a, Bytes128 b) {
  Bytes128 r;
  if (__builtin_mul_overflow(a, b, &r)) return ~Bytes128{0};
  return r;
}

template <class... More>
Bytes128 saturating_mul(Bytes128 a, Bytes128 b, More... more) {
  return saturating_mul(saturating_mul(a, b), static_cast<Bytes128>(more)...);
}

}  // namespace kivo_common
