#include "common/stack.h"

#include <pthread.h>

#include <cstdint>

namespace kivo_common {
namespace {

// The usable range of this thread's stack (the guard area excluded).
struct StackBounds {
  bool read = false;
  uintptr_t low = 0;
  uintptr_t high = 0;  // 0: unknown
};

thread_local StackBounds t_bounds;

void read_bounds(StackBounds& b) {
  b.read = true;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
  void* addr = nullptr;
  size_t size = 0;
  if (pthread_attr_getstack(&attr, &addr, &size) == 0 && addr != nullptr && size != 0) {
    b.low = reinterpret_cast<uintptr_t>(addr);
    b.high = b.low + size;
  }
  pthread_attr_destroy(&attr);
}

}  // namespace

__attribute__((noinline)) size_t stack_room() {
  StackBounds& b = t_bounds;
  if (!b.read) read_bounds(b);
  const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  if (b.high == 0 || here < b.low || here >= b.high) return SIZE_MAX;
  return here - b.low;
}

}  // namespace kivo_common
