// Fork of a process that uses the module. Every computation passes the
// fork gate (python/py_unlocked.h); the hooks here close it around each
// fork, installed once per process at import:
//  - os.fork and every other fork made through CPython's fork hooks: the
//    `before` hook releases the interpreter lock, closes the gate and waits
//    until the other threads' computations have ended (the main thread's
//    interrupt poll can take the lock meanwhile), then takes the lock back;
//    the `after_in_parent` hook opens the gate again.
//  - a fork made without those hooks (a thread the interpreter does not run,
//    a library calling fork() directly): the process's own fork handlers
//    close and open the gate the same way, when the forking thread does not
//    hold the interpreter lock. A thread that holds it while forking this
//    way (CPython's fork-and-exec of a subprocess) does not wait: a running
//    computation may need the lock to end, and such a child runs no
//    computation before it executes its program. Nor does the GPU driver's
//    fork from the thread that creates a device (gpu/deep_stack.h), while
//    a second first caller of that backend may wait for its creation.
//  - in the child, before anything else runs there, the gate is reset: it
//    counts only the forking thread's computations.
// Two threads may prepare forks at once; each waits for the other threads'
// computations only. A thread that forks from inside its own computation (a
// signal handler run by the interrupt poll) does not wait for it; a fork of
// another thread prepared meanwhile does, and that computation goes on once
// the first fork has happened, so neither waits for the other for ever.
#pragma once

#include "python/py_ref.h"

namespace kivo_python {

// Registers the hooks, once per process; lock held. False with a Python
// exception set when the interpreter refuses them.
bool install_fork_hooks();

// True while this thread prepares a fork (between closing the gate and
// opening it again).
bool forking_on_this_thread();

}  // namespace kivo_python
