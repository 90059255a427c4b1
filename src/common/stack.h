// Threads' stacks. Threads started with small stacks (128 KiB is common,
// Python allows 32 KiB) cannot hold what the main thread's 8 MiB can:
//  - code that recurses on input (the OpenQASM reader) checks the room left
//    at each level and refuses input nested deeper than the thread's stack
//    can hold, instead of overflowing it;
//  - work inside other libraries that needs a deep stack whatever the input
//    (a GPU driver starting, a shader compiler, Python imports) runs on a
//    thread of its own with an ordinary stack, which the caller waits for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace kivo_common {

// Bytes of this thread's stack below the caller's frame, or SIZE_MAX when
// the thread's stack bounds are unknown or the caller runs elsewhere (on a
// stack of its own making). The bounds are read once per thread.
size_t stack_room();

// What a thread of the main thread's kind gets: libraries whose work
// recurses deeply (a GPU driver starting, a shader compiler, a chain of
// Python imports) are written for it.
inline constexpr size_t kOrdinaryStack = size_t{8} << 20;

// Runs body(context) on a new thread whose stack holds `bytes` (mapped for
// this call, with a guard page below it, and unmapped again after it) and
// waits for the thread to end. The thread works for its caller: it starts
// with the caller's signal mask and takes over the caller's thread-local
// state of every kind registered with inherit_on_new_stacks (and its
// fatal_reports_quiet()). An exception thrown by `body` is rethrown here.
// Returns false without running `body` when the thread cannot be started
// (no memory or address space for its stack, no thread left); `why` then
// says why. A body that does not return (its thread ended by a forced
// unwind) counts as run: a caller that needs to know records the body's end
// itself.
bool run_on_new_stack(size_t bytes, void (*body)(void*), void* context, std::string* why);

// One kind of thread-local state that such a thread takes over: `capture`
// reads it on the caller before the thread starts, `apply` sets it on the
// thread before the body runs.
struct InheritedThreadState {
  uint64_t (*capture)();
  void (*apply)(uint64_t);
};

// Registers a kind; during static initialisation only (the list is read
// without a lock). At most kMaxInheritedStates kinds.
inline constexpr size_t kMaxInheritedStates = 4;
void inherit_on_new_stacks(InheritedThreadState state);

// The same for any callable.
template <class F>
bool run_on_new_stack(size_t bytes, F&& body, std::string* why) {
  using Body = std::remove_reference_t<F>;
  void* context = const_cast<void*>(static_cast<const void*>(std::addressof(body)));
  return run_on_new_stack(
      bytes, [](void* p) { (*static_cast<Body*>(p))(); }, context, why);
}

}  // namespace kivo_common
