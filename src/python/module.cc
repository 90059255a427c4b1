// Module initialisation: the module object is created once per process, in
// the first interpreter that imports it, and registers its classes and then
// its functions in a fixed order, then installs the fork hooks
// (python/py_fork.h) and the atexit handler of the first-use steps
// (python/py_first_use.h). Nothing else (NumPy table, thread pool, engines)
// is created here; each is made on first use.
#include <atomic>
#include <cstdint>

#include "gpu/gpu_process.h"
#include "python/py_camps.h"
#include "python/py_circuit.h"
#include "python/py_clifford_t.h"
#include "python/py_error.h"
#include "python/py_first_use.h"
#include "python/py_fork.h"
#include "python/py_noise.h"
#include "python/py_ref.h"
#include "python/py_result.h"
#include "python/py_run.h"
#include "python/py_stabilizer.h"
#include "python/py_tensornet.h"
#include "python/py_tensornet_plan.h"
#include "python/py_unlocked.h"

namespace kivo_python {

namespace {

// Interpreter that first initialised the module; -1 until then.
std::atomic<int64_t> g_interpreter{-1};
// The module object, kept for the process once initialisation succeeded.
PyObject* g_module = nullptr;

// The exit hook's last step (py_unlocked.h), once no computation is left:
// closes the GPU library after its calls in flight and queued device work,
// if a GPU backend was used.
void close_gpu_at_exit() { kivo_gpu::close_gpu_for_exit(); }

PyModuleDef g_def = {
    PyModuleDef_HEAD_INIT,
    "kivo_python",  // m_name
    "",             // m_doc
    0,              // m_size: no per-module state
    nullptr,        // m_methods: functions are added by the module body
    nullptr,        // m_slots
    nullptr,        // m_traverse
    nullptr,        // m_clear
    nullptr,        // m_free
};

// Appends `name` to the module's __all__ (created on first use), then sets
// the attribute.
bool add_public(PyObject* module, const char* name, PyObject* value) {
  PyObject* dict = PyModule_GetDict(module);  // borrowed
  PyObject* all = PyDict_GetItemString(dict, "__all__");  // borrowed
  if (all == nullptr) {
    Ref fresh = Ref::steal(PyList_New(0));
    if (!fresh || PyDict_SetItemString(dict, "__all__", fresh.get()) < 0) return false;
    all = fresh.get();  // the dict holds it now
  }
  if (!PyList_Check(all)) {
    PyErr_SetString(PyExc_TypeError, "__all__ must be a list");
    return false;
  }
  Ref text = Ref::steal(PyUnicode_FromString(name));
  if (!text || PyList_Append(all, text.get()) < 0) return false;
  return PyObject_SetAttrString(module, name, value) == 0;
}

struct ClassEntry {
  const char* name;
  PyTypeObject* (*type)();
};

// Registration order of the classes.
constexpr ClassEntry kClasses[] = {
    {"Circuit", &circuit_type},
    {"SimulationResult", &simulation_result_type},
    {"NoiseChannel", &noise_channel_type},
    {"NoiseChannel2", &noise_channel2_type},
};

// Registration order of the module functions.
constexpr PyMethodDef* (*kFunctions[])() = {
    &run_method_def,
    &tensornet_amplitude_method_def,
    &tensornet_run_method_def,
    &tensornet_expectation_method_def,
    &tensornet_contraction_cost_method_def,
    &tensornet_plan_method_def,
    &tensornet_plan_profile_method_def,
    &tensornet_plan_with_path_method_def,
    &tensornet_amplitude_worker_method_def,
    &tensornet_amplitude_worker_with_plan_method_def,
    &stabilizer_counts_method_def,  // 11th
    &clifford_t_amplitude_method_def,
    &clifford_t_expectation_method_def,
    &clifford_t_sample_method_def,
    &camps_expectation_method_def,  // 15th
    &tensornet_amplitude_batch_method_def,  // 16th
};

bool module_body(PyObject* module) {
  for (const ClassEntry& c : kClasses) {
    PyTypeObject* type = c.type();
    if (type == nullptr) return false;
    if (!add_public(module, c.name, reinterpret_cast<PyObject*>(type))) return false;
  }
  Ref module_name = Ref::steal(PyModule_GetNameObject(module));
  if (!module_name) return false;
  for (PyMethodDef* (*def)() : kFunctions) {
    PyMethodDef* d = def();
    Ref fn = Ref::steal(PyCFunction_NewEx(d, module, module_name.get()));
    if (!fn || !add_public(module, d->ml_name, fn.get())) return false;
  }
  return true;
}

PyObject* init() {
  int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (id == -1 && PyErr_Occurred()) return nullptr;
  int64_t expected = -1;
  if (!g_interpreter.compare_exchange_strong(expected, id) && expected != id) {
    PyErr_SetString(PyExc_ImportError,
                    "kivo_python does not support sub-interpreters; it can only be imported "
                    "in the interpreter that first imported it");
    return nullptr;
  }
  if (g_module != nullptr) {
    Py_INCREF(g_module);
    return g_module;
  }
  Ref module = Ref::steal(PyModule_Create(&g_def));
  if (!module || !module_body(module.get()) || !install_fork_hooks() || !install_first_use_exit_hook()) {
    return nullptr;
  }
  g_module = module.release();
  add_exit_step(close_gpu_at_exit);
  Py_INCREF(g_module);
  return g_module;
}

}  // namespace

}  // namespace kivo_python

PyMODINIT_FUNC PyInit_kivo_python(void) { return kivo_python::guard(&kivo_python::init); }
