// Work inside the WebGPU library that needs a deep stack whatever the
// input: creating a device (the library loads, the Vulkan loader lists the
// adapters, the driver starts: about 48 KiB on the software device) and
// building compute pipelines (the WGSL compiler and the driver's code
// generator: about 28 KiB). A thread started with a small stack (Python's
// threading.stack_size allows 32 KiB) overflows there, so that work runs on
// a thread of its own with an ordinary stack while the caller waits; what
// follows (buffers, passes, read-backs) runs on the caller's thread. The
// work is self-contained: the error scopes it pushes it pops on the same
// thread, and it has no interruption point.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/error.h"
#include "common/stack.h"
#include "gpu/gpu_error.h"

namespace kivo_gpu {

// True on a thread that on_deep_stack started, while its work runs. A fork
// made there is the driver's own (a helper program it starts during device
// creation), whose child executes that program at once: it does not wait
// for the process's other computations (python/py_fork.h), some of which
// may wait for the caller of this work (a second first caller of the same
// backend cache waits for its lock).
bool on_gpu_work_thread();

// Marks this thread as one on_deep_stack started, for the scope.
class GpuWorkThread {
 public:
  GpuWorkThread();
  ~GpuWorkThread();
  GpuWorkThread(const GpuWorkThread&) = delete;
  GpuWorkThread& operator=(const GpuWorkThread&) = delete;
};

// Room left on the caller's stack that holds that work with a wide margin;
// asked only when no thread can be started.
inline constexpr size_t kDeepStackRoom = size_t{512} << 10;

// make(text) where neither is possible: the text names why no thread could
// be started and the caller's room.
GpuError no_deep_stack(GpuError (*make)(std::string), std::string_view why, size_t room);

// Runs `work` (returning a kivo_common::Result<T, GpuError>) on a thread
// with an ordinary stack and returns its result; an exception it throws is
// rethrown here. When no thread can be started, runs it on this thread if
// it has kDeepStackRoom left, else returns the refusal of no_deep_stack.
template <class F>
std::invoke_result_t<F&> on_deep_stack(GpuError (*make)(std::string), F&& work) {
  using R = std::invoke_result_t<F&>;
  std::optional<R> out;
  std::string why;
  auto on_thread = [&] {
    const GpuWorkThread marked;
    out.emplace(work());
  };
  if (kivo_common::run_on_new_stack(kivo_common::kOrdinaryStack, on_thread, &why)) {
    if (!out) kivo_common::fatal("on_deep_stack: the work's thread ended before its work");
    return std::move(*out);
  }
  const size_t room = kivo_common::stack_room();
  if (room >= kDeepStackRoom) return work();
  return R::err(no_deep_stack(make, why, room));
}

}  // namespace kivo_gpu
