// Steps that a call takes once per process, the first time they are
// needed, and that import Python modules: fetching NumPy's array interface
// (the first array readout or array argument) and the search for the GPU
// library (the first GPU call). Both run through run_first_use_step:
//  - Fork: the step is a computation that forks wait for
//    (ForkOnlyComputation, py_unlocked.h), so a fork made by another thread
//    meanwhile waits until the imports are over. A child forked in the
//    middle of an import would inherit the module's import lock, held for
//    good by a thread it does not have, and its own next import of that
//    module would wait for ever. The interpreter's exit does not wait for
//    it.
//  - Small stacks: NumPy's import alone takes about 30 KiB of stack, all
//    that a thread of Python's smallest stack size (32 KiB) has. On a thread
//    with less than kFirstUseRoom left, the step runs on a thread of its own
//    with an ordinary stack, which takes the interpreter lock for it while
//    this thread waits with the lock released. From the interpreter's exit
//    on (its atexit handlers) no such thread starts: on a thread with less
//    room the step is refused.
#pragma once

#include "python/py_ref.h"

#include <cstddef>

namespace kivo_python {

// Registers, once per process, the atexit handler that waits for the
// steps running on threads of their own and lets no later one start such a
// thread (it could not take the interpreter lock safely once the
// interpreter finalises). Lock held; false with a Python exception
// set when the registration fails.
bool install_first_use_exit_hook();

// Stack room below which a first-use step runs on a thread of its own.
inline constexpr size_t kFirstUseRoom = size_t{256} << 10;

// Runs step(context), which returns false with a Python exception set when
// it fails, as above, and returns what it returns. Lock held. Also false,
// with the exception set, when a signal handler raised while the step
// waited for a fork (Ctrl-C), or when the step needs a thread of its own
// and none can be started (no address space, or the interpreter exits):
// `refusal` (an exception type) then names `what` the step is and why.
bool run_first_use_step(bool (*step)(void*), void* context, const char* what, PyObject* refusal);

}  // namespace kivo_python
