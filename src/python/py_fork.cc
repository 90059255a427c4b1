#include "python/py_fork.h"

#include <pthread.h>

#include <cxxabi.h>

#include "gpu/deep_stack.h"
#include "python/py_unlocked.h"

namespace kivo_python {

namespace {

// Who closed the gate for this thread's fork, if anyone.
enum class Closer { kNone, kPythonHook, kForkHandler };
thread_local Closer t_closer = Closer::kNone;

void close_gate(Closer by) {
  computation_gate().close_for_fork(computations_on_this_thread());
  t_closer = by;
}

void open_gate(Closer by) noexcept {
  if (t_closer != by) return;
  t_closer = Closer::kNone;
  computation_gate().open_after_fork();
}

// ---- CPython's fork hooks (lock held) ----

PyObject* before_fork(PyObject*, PyObject*) {
  if (t_closer != Closer::kNone) Py_RETURN_NONE;
  PyThreadState* state = PyEval_SaveThread();
  close_gate(Closer::kPythonHook);
  try {
    PyEval_RestoreThread(state);
  } catch (abi::__forced_unwind&) {
    // A daemon thread ended by the interpreter's exit: it will not fork.
    open_gate(Closer::kPythonHook);
    throw;
  }
  Py_RETURN_NONE;
}

PyObject* after_fork_in_parent(PyObject*, PyObject*) {
  open_gate(Closer::kPythonHook);
  Py_RETURN_NONE;
}

PyMethodDef g_before_def = {"_kivo_before_fork", before_fork, METH_NOARGS, nullptr};
PyMethodDef g_after_def = {"_kivo_after_fork_in_parent", after_fork_in_parent, METH_NOARGS, nullptr};

// ---- the process's fork handlers ----

void prepare_fork() {
  // Closed already by CPython's hook, a thread that holds the lock, or the
  // GPU driver's own fork (see py_fork.h). PyGILState_Check says yes also
  // when it cannot tell (no interpreter any more): then nothing is waited
  // for either.
  if (t_closer != Closer::kNone || PyGILState_Check() || kivo_gpu::on_gpu_work_thread()) return;
  close_gate(Closer::kForkHandler);
}

void after_fork_in_parent_handler() { open_gate(Closer::kForkHandler); }

void after_fork_in_child_handler() {
  t_closer = Closer::kNone;
  computation_gate().reset_in_child(computations_on_this_thread());
}

bool g_handlers_installed = false;
bool g_hooks_installed = false;

}  // namespace

bool forking_on_this_thread() { return t_closer != Closer::kNone; }

bool install_fork_hooks() {
  if (!g_handlers_installed) {
    g_handlers_installed = true;
    pthread_atfork(prepare_fork, after_fork_in_parent_handler, after_fork_in_child_handler);
  }
  if (g_hooks_installed) return true;
  Ref os = Ref::steal(PyImport_ImportModule("os"));
  if (!os) return false;
  Ref register_at_fork = Ref::steal(PyObject_GetAttrString(os.get(), "register_at_fork"));
  Ref before = Ref::steal(PyCFunction_New(&g_before_def, nullptr));
  Ref after = Ref::steal(PyCFunction_New(&g_after_def, nullptr));
  Ref args = Ref::steal(PyTuple_New(0));
  if (!register_at_fork || !before || !after || !args) return false;
  Ref kwargs = Ref::steal(Py_BuildValue("{s:O,s:O}", "before", before.get(), "after_in_parent", after.get()));
  if (!kwargs) return false;
  Ref done = Ref::steal(PyObject_Call(register_at_fork.get(), args.get(), kwargs.get()));
  if (!done) return false;
  g_hooks_installed = true;
  return true;
}

}  // namespace kivo_python
