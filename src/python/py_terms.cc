/*
 * Converts a Python sequence of (codes, re, im) tuples into PauliTermArg values and stops at the
 * first bad element.
 */
#include "python/py_terms.h"

#include <utility>

#include "python/py_args.h"

namespace kivo_python {

bool to_pauli_terms(PyObject* obj, const char* name, std::vector<PauliTermArg>& out) {
  Ref items = sequence_tuple(obj, name);
  if (!items) return false;
  const Py_ssize_t n = PyTuple_GET_SIZE(items.get());
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyTuple_GET_ITEM(items.get(), i);
    if (!check_tuple(item, name, 3)) return false;
    PauliTermArg term;
    if (!to_u8_list(PyTuple_GET_ITEM(item, 0), name, term.codes) ||
        !to_f64(PyTuple_GET_ITEM(item, 1), name, term.re) ||
        !to_f64(PyTuple_GET_ITEM(item, 2), name, term.im)) {
      return false;
    }
    // Terms are appended, so earlier contents of `out` stay. On a failure, the terms converted
    // before it also stay in `out`.
    out.push_back(std::move(term));
  }
  return true;
}

}  // namespace kivo_python
