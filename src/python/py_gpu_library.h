// Where the GPU backends find wgpu-native: in the installed PyPI package
// `wgpu` the module is built against, located at run time through the
// import system (the package is not imported), so the module works wherever
// pip put that package, also after an isolated build whose temporary
// environment is gone.
#pragma once

#include "python/py_ref.h"

namespace kivo_python {

// Call with the interpreter lock held before a call that may use the GPU
// releases it. Until a path has been handed to the GPU component, looks for
// the `wgpu` package on the interpreter's import path and hands over the
// library's path inside it; once handed over it stays for the process. A
// package that is not found hands over nothing (the GPU call then reports
// the missing library as its error, and the next call looks again).
// Returns false with the Python exception set only when the search raised
// one that is not an Exception (KeyboardInterrupt, SystemExit), or with
// ValueError when a thread with an ordinary stack was needed for the search
// and none could be started (py_first_use.h, which the search runs under).
bool locate_gpu_library();

}  // namespace kivo_python
