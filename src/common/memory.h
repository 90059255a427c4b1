// The machine's physical memory: what a structure whose size a user chose
// is checked against before it is allocated.
#pragma once

#include <cstdint>

namespace kivo_common {

// All of the machine's physical memory in bytes (not what is free now), or
// 0 when the system does not say.
uint64_t physical_memory_bytes();

}  // namespace kivo_common
