#include "python/py_gpu_library.h"

#include <string>

#include "gpu/wgpu_api.h"
#include "python/py_first_use.h"

namespace kivo_python {

namespace {

// After a failed step of the search: an ordinary exception means the
// package cannot be found (for example a `wgpu` module without a spec in
// sys.modules); anything else (KeyboardInterrupt) ends the call.
bool not_found() {
  if (!PyErr_ExceptionMatches(PyExc_Exception)) return false;
  PyErr_Clear();
  return true;
}

// The first folder of the package's search locations, encoded as the file
// system names it; empty if there is none.
bool first_location(PyObject* locations, std::string& out) {
  Ref list = Ref::steal(PySequence_List(locations));
  if (!list) return false;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.get()); ++i) {
    PyObject* item = PyList_GET_ITEM(list.get(), i);
    if (!PyUnicode_Check(item)) continue;
    Ref bytes = Ref::steal(PyUnicode_EncodeFSDefault(item));
    if (!bytes) return false;
    out.assign(PyBytes_AS_STRING(bytes.get()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.get())));
    return true;
  }
  return true;
}

bool search(void*) {
  if (kivo_gpu::wgpu_library_path_set()) return true;
  Ref util = Ref::steal(PyImport_ImportModule("importlib.util"));
  if (!util) return not_found();
  Ref spec = Ref::steal(PyObject_CallMethod(util.get(), "find_spec", "s", "wgpu"));
  if (!spec) return not_found();
  if (spec.get() == Py_None) return true;
  Ref locations = Ref::steal(PyObject_GetAttrString(spec.get(), "submodule_search_locations"));
  if (!locations) return not_found();
  if (locations.get() == Py_None) return true;  // a module, not the package
  std::string folder;
  if (!first_location(locations.get(), folder)) return not_found();
  if (!folder.empty()) kivo_gpu::set_wgpu_library_path(kivo_gpu::wgpu_library_in_package(folder));
  return true;
}

}  // namespace

bool locate_gpu_library() {
  if (kivo_gpu::wgpu_library_path_set()) return true;
  return run_first_use_step(&search, nullptr, "wgpu library 검색", PyExc_ValueError);
}

}  // namespace kivo_python
