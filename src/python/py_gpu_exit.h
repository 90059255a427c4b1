// The interpreter-exit hook of the GPU backends.
//
// Daemon threads may still be inside a GPU call when the main thread ends
// the interpreter. The hook, run by the interpreter at the very end of its
// finalisation (before the process's library destructors), closes the GPU
// library and waits for the calls in flight (kivo_gpu::close_gpu_for_exit).
// It is registered on first GPU use, not at import.
#pragma once

namespace kivo_python {

// Registers the hook once per process. Called with the interpreter lock
// held by every entry point before it hands work to a GPU backend.
void ensure_gpu_exit_hook();

}  // namespace kivo_python
