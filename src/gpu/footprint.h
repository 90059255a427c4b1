// What a GPU operation holds at its peak, and the check of it against the
// memory the process may use, made before anything is created.
//
// The WebGPU implementation allocates host memory for every object it makes
// and ends the process when such an allocation fails, so the engines count
// their objects and buffers first and refuse (Unsupported) what would not
// fit. Costs per object, measured as the least address-space headroom
// (RLIMIT_AS) 20,000 objects need on wgpu-native 29 over Mesa's software
// Vulkan device, rounded up by an eighth:
//   buffer                                        1448 B -> 1632 B
//   buffer created with its contents              3408 B -> 3840 B
//   queued buffer write, until submitted          1927 B -> 2176 B
//   buffer copy in a command buffer               1226 B -> 1376 B
//   compute pass with its uniform buffer and
//   bind group, until it has run                 17826 B -> 20096 B
// A buffer's contents take twice their size in address space on that device
// and once in memory (128 MiB buffers need 256 MiB of headroom); contents
// copied in (a buffer created with them, a queued write) take their size once
// more, in the implementation's upload copy. Device buffers are counted as
// host memory whatever the adapter: on a discrete GPU that overstates the
// host's share by the storage buffers, never understates it.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/checked.h"
#include "common/result.h"
#include "gpu/sv_ops.h"

namespace kivo_gpu {

using kivo_common::Bytes128;

struct Footprint {
  Bytes128 host = 0;     // the engine's own host copies
  Bytes128 uploads = 0;  // upload copies of buffer contents
  Bytes128 buffers = 0;  // buffer contents
  Bytes128 objects = 0;  // the implementation's cost per object

  // `count` buffers of `bytes` each.
  Footprint& buffer(Bytes128 bytes, uint64_t count = 1);
  // `count` buffers of `bytes` each, created with their contents.
  Footprint& buffer_with_contents(Bytes128 bytes, uint64_t count = 1);
  // `count` queued writes of `bytes` each.
  Footprint& writes(Bytes128 bytes, uint64_t count = 1);
  // `count` buffer copies recorded in command buffers.
  Footprint& copies(uint64_t count);
  // `count` compute passes, each with a small uniform buffer and a bind
  // group of its own.
  Footprint& passes(uint64_t count);
  Footprint& host_bytes(Bytes128 bytes);
  Footprint& operator+=(const Footprint& o);

  // Address space the process maps for it, and memory it touches.
  Bytes128 address_space() const;
  Bytes128 memory() const;
};

// Address space kept free beside every counted footprint under a limit: the
// implementation's and the run's small allocations that are not counted.
inline constexpr uint64_t kUncountedReserve = uint64_t{64} << 20;

// Unsupported naming `what` ("{what} 에 메모리 ... bytes 가 필요하지만 ...")
// when the footprint, together with what the GPU operations in flight hold
// (MemoryReservation), exceeds the machine's physical memory, or the room
// left under RLIMIT_AS / RLIMIT_DATA less kUncountedReserve.
GpuStatus check_memory(std::string_view what, const Footprint& f);

// A checked footprint held while its operation runs, so that operations on
// other threads count it. Move-only; released when destroyed.
class MemoryReservation {
 public:
  MemoryReservation() = default;
  MemoryReservation(MemoryReservation&& o) noexcept;
  MemoryReservation& operator=(MemoryReservation&& o) noexcept;
  MemoryReservation(const MemoryReservation&) = delete;
  MemoryReservation& operator=(const MemoryReservation&) = delete;
  ~MemoryReservation();

 private:
  friend kivo_common::Result<MemoryReservation, GpuError> reserve_memory(std::string_view what, const Footprint& f);
  void release();
  Bytes128 address_space_ = 0, memory_ = 0;
};

// check_memory, then holds the footprint until the reservation is destroyed.
kivo_common::Result<MemoryReservation, GpuError> reserve_memory(std::string_view what, const Footprint& f);

}  // namespace kivo_gpu
