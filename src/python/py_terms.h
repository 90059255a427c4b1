// Conversion of Pauli-sum arguments: a sequence of (codes, re, im) tuples,
// codes being a sequence of integers 0..255 (one per qubit).
#pragma once

#include <cstdint>
#include <vector>

#include "python/py_ref.h"

namespace kivo_python {

struct PauliTermArg {
  std::vector<uint8_t> codes;  // element q: Pauli code of qubit q
  double re = 0.0;
  double im = 0.0;
};

// A str in place of a sequence and an element that is not a 3-tuple raise
// TypeError; a tuple of another length ValueError; a code above 255
// OverflowError; each prefixed with the argument's name.
bool to_pauli_terms(PyObject* obj, const char* name, std::vector<PauliTermArg>& out);

}  // namespace kivo_python
