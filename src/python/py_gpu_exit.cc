#include "python/py_gpu_exit.h"

#include "gpu/gpu_process.h"
#include "python/py_ref.h"

namespace kivo_python {

namespace {

void close_gpu_at_exit() { kivo_gpu::close_gpu_for_exit(); }

bool g_registered = false;  // guarded by the interpreter lock

}  // namespace

void ensure_gpu_exit_hook() {
  if (g_registered) return;
  // Py_AtExit fails only when its table is full; the GPU then works as
  // before, without the wait at exit.
  g_registered = true;
  Py_AtExit(close_gpu_at_exit);
}

}  // namespace kivo_python
