#include "python/py_gpu_exit.h"

#include "gpu/gpu_process.h"
#include "python/py_unlocked.h"

namespace kivo_python {

namespace {

void close_gpu_at_exit() { kivo_gpu::close_gpu_for_exit(); }

bool g_added = false;  // guarded by the interpreter lock

}  // namespace

void ensure_gpu_exit_hook() {
  if (g_added) return;
  g_added = true;
  add_exit_step(close_gpu_at_exit);
}

}  // namespace kivo_python
