#include "python/py_terms.h"

#include <string>

#include "python/py_args.h"

namespace kivo_python {

namespace {

// A Pauli code list: integers 0 to 255.
bool to_codes(PyObject* obj, const char* name, std::vector<uint8_t>& out) {
  std::vector<uint64_t> values;
  if (!to_u64_list(obj, name, values)) return false;
  out.clear();
  out.reserve(values.size());
  for (uint64_t v : values) {
    if (v > 255) {
      const std::string text =
          std::string("argument '") + name + "': out of range integral type conversion attempted";
      PyErr_SetString(PyExc_OverflowError, text.c_str());
      return false;
    }
    out.push_back(static_cast<uint8_t>(v));
  }
  return true;
}

}  // namespace

bool to_pauli_terms(PyObject* obj, const char* name, std::vector<PauliTermArg>& out) {
  Ref items = sequence_tuple(obj, name);
  if (!items) return false;
  const Py_ssize_t n = PyTuple_GET_SIZE(items.get());
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyTuple_GET_ITEM(items.get(), i);
    if (!check_tuple(item, name, 3)) return false;
    PauliTermArg term;
    if (!to_codes(PyTuple_GET_ITEM(item, 0), name, term.codes) ||
        !to_f64(PyTuple_GET_ITEM(item, 1), name, term.re) ||
        !to_f64(PyTuple_GET_ITEM(item, 2), name, term.im)) {
      return false;
    }
    out.push_back(std::move(term));
  }
  return true;
}

}  // namespace kivo_python
