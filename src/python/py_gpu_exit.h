// The interpreter-exit step of the GPU backends.
//
// Daemon threads may still be inside a GPU call when the main thread ends
// the interpreter. Once the exit hook of the unlocked computations
// (py_unlocked.h) has stopped them all, this step closes the GPU library and
// waits for the device work still queued (kivo_gpu::close_gpu_for_exit). It
// is added on first GPU use, not at import.
#pragma once

namespace kivo_python {

// Adds the step once per process. Called with the interpreter lock held by
// every entry point before it hands work to a GPU backend.
void ensure_gpu_exit_hook();

}  // namespace kivo_python
