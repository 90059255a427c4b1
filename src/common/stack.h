// How much of the calling thread's stack is left. Code that recurses on
// input (the OpenQASM reader) checks it at each level and refuses input
// nested deeper than the thread's stack can hold, instead of overflowing
// it: threads started with small stacks (128 KiB is common) cannot hold
// what the main thread's 8 MiB can.
#pragma once

#include <cstddef>

namespace kivo_common {

// Bytes of this thread's stack below the caller's frame, or SIZE_MAX when
// the thread's stack bounds are unknown or the caller runs elsewhere (on a
// stack of its own making). The bounds are read once per thread.
size_t stack_room();

}  // namespace kivo_common
