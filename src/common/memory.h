// The memory a structure whose size a user chose is checked against before
// it is allocated: the machine's physical memory, and the room the process
// has left under its own limits.
#pragma once

#include <cstdint>
#include <optional>

namespace kivo_common {

// All of the machine's physical memory in bytes (not what is free now), or
// 0 when the system does not say.
uint64_t physical_memory_bytes();

// The room left under the process's own limits: RLIMIT_AS less the address
// space mapped now (VmSize), and RLIMIT_DATA less the private writable
// memory mapped now (VmData). Every mapping counts against them, reserved or
// touched, and an allocation beyond them fails however much memory the
// machine has free.
struct LimitRoom {
  uint64_t bytes = 0;      // the smaller of the rooms
  const char* limit = "";  // the limit it comes from: "RLIMIT_AS" or "RLIMIT_DATA"
};

// Nothing when neither limit is set. When the mapped sizes cannot be read,
// the room is the limit itself.
std::optional<LimitRoom> limit_room();

}  // namespace kivo_common
