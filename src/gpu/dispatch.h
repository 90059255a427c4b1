// Dispatch sizing shared by every GPU kernel: workgroups of 64 invocations,
// and a second grid dimension once one dimension would exceed 65535
// workgroups.
#pragma once

#include <cstdint>
#include <optional>

namespace kivo_gpu {

inline constexpr uint32_t kWorkgroupSize = 64;
inline constexpr uint32_t kMaxGridX = 65535;

// A dispatch (x, y, 1) and the value of the kernels' `dispatches_x` field:
// 0 for a one-dimensional grid (linear index = gid.x), 65535 for a
// two-dimensional one (linear index = gid.x + gid.y * 65535 * 64).
struct Grid {
  uint32_t x = 1;
  uint32_t y = 1;
  uint32_t dispatches_x = 0;
  bool operator==(const Grid&) const = default;
};

// The grid for `invocations` work items: g = ceil(I / 64) workgroups, at
// least one; (g, 1) while g <= 65535, else (65535, ceil(g / 65535)).
// `row` replaces 65535 as the widest first dimension (tests use narrow rows
// to reach two-dimensional grids with small states; the kernels read the
// row width from dispatches_x).
inline Grid workgroup_grid(uint32_t invocations, uint32_t row = kMaxGridX) {
  const uint64_t g = (uint64_t{invocations} + kWorkgroupSize - 1) / kWorkgroupSize;
  if (g == 0) return {1, 1, 0};
  if (g <= row) return {static_cast<uint32_t>(g), 1, 0};
  return {row, static_cast<uint32_t>((g + row - 1) / row), row};
}

// The grid for an invocation count taken in 64 bits, or nothing when a
// kernel's 32-bit linear index could not address it: 2^32 invocations or
// more, or a grid whose indices (gid.x + gid.y · row · 64) would pass 2^32
// and wrap onto work items already covered. A count cut to 32 bits before
// this check could turn into 0 and dispatch nothing without a word.
inline std::optional<Grid> checked_grid(uint64_t invocations, uint32_t row = kMaxGridX) {
  if (invocations >= (uint64_t{1} << 32)) return std::nullopt;
  const Grid g = workgroup_grid(static_cast<uint32_t>(invocations), row);
  if (uint64_t{g.x} * g.y * kWorkgroupSize > (uint64_t{1} << 32)) return std::nullopt;
  return g;
}

}  // namespace kivo_gpu
