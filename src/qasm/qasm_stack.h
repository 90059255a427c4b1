// The reader and the writer recurse once per level of nested statement
// bodies and gate expansion. Each level first checks that the calling
// thread's stack has room for it: a thread with a small stack refuses text
// nested deeper than it can hold, with an error like that of the nesting
// bound, instead of overflowing its stack. On an ordinary stack every text
// within the bounds of qasm_limits.h is read (expressions do not recurse).
#pragma once

#include <cstddef>

#include "common/stack.h"

namespace kivo_qasm {

// What a level of recursion may still need below the check, with the error
// it may throw: the frames that do not recurse, a message and the unwinding.
// The address sanitizer's frames are several times larger.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr size_t kStackReserve = 64 * 1024;
#else
inline constexpr size_t kStackReserve = 16 * 1024;
#endif

// True when the calling thread's stack cannot take another level.
inline bool stack_exhausted() { return kivo_common::stack_room() < kStackReserve; }

// The refusal of a reader called with less than that left.
inline constexpr const char* kStackTooSmallToRead =
    "this thread's stack is too small for the OpenQASM reader";

}  // namespace kivo_qasm
