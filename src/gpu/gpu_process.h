// The GPU across the life of the process: process exit and fork.
//
// Exit. While the process exits, the libraries under the WebGPU library
// (the Vulkan loader, the driver, the software device's code generator)
// run their destructors; a thread that is inside one of them meanwhile
// (compiling a shader, loading the driver, waiting for a dispatch) crashes
// the process. So every call into the WebGPU library is counted while it
// runs (LibraryCall, taken by the entry-point table of wgpu_api.h), and
// close_gpu_for_exit, run by the interpreter's exit hook before any library
// destructor, closes the library for good: it waits until no call is in
// flight and every device has finished its queued work. A thread that
// reaches the library after that never enters it: it stays parked until
// the process ends (it is a daemon thread of an exiting interpreter; no
// other thread can get there).
//
// Fork. A forked child has no copy of the threads the driver started in
// its parent, so a device created (or the library loaded) before the fork
// never answers in the child. Once GPU use has begun in a process, a child
// forked from it refuses every GPU backend with forked_child_error() before
// touching any lock or handle inherited from the parent; a child of a
// process that never used the GPU uses it normally. CPU work is not
// affected.
#pragma once

#include <cstdint>

#include "gpu/gpu_error.h"

namespace kivo_gpu {

// Records that this process begins to use the WebGPU library (called before
// it is first loaded) and installs the fork handler, once.
void note_gpu_use();

// True in a process forked after GPU use had begun in its parent (or in an
// ancestor).
bool gpu_forked_child();

// The refusal of every GPU backend in such a child: Unsupported, naming the
// cause and the 'spawn' start method.
GpuError forked_child_error();

// One call into the WebGPU library, counted while it runs. Once the library
// has been closed for exit, the constructor does not return.
class LibraryCall {
 public:
  LibraryCall();
  ~LibraryCall();
  LibraryCall(const LibraryCall&) = delete;
  LibraryCall& operator=(const LibraryCall&) = delete;
};

// Closes the WebGPU library for the rest of the process: later calls never
// enter it; waits until the calls in flight have left it and every live
// device has finished the work queued on it. Safe to call more than once.
// In a child forked after GPU use, it waits for nothing; instead it makes
// the process's exit end right after the handlers registered later than
// this call, skipping the inherited ones of the driver, which would wait
// for (or free the state of) the parent's threads. Meant for the
// interpreter's exit hook (no exception leaves it).
void close_gpu_for_exit() noexcept;

// Whether close_gpu_for_exit has begun.
bool gpu_closed_for_exit();

// Number of calls into the library in flight right now (tests).
int64_t library_calls_in_flight();

}  // namespace kivo_gpu
