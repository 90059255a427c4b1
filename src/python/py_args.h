// Argument binding and conversion shared by every function and method.
//
// Binding maps the positional and keyword arguments of one call onto the
// parameter list of a fixed `ParamSpec`; every parameter may be given by
// position or by keyword. Conversion turns one bound argument into a C++
// value. Every conversion failure names the argument: TypeError (a value of
// the wrong type), OverflowError (out-of-range unsigned integers) and
// ValueError (tuples of the wrong length, a str without a UTF-8 form) carry
// the prefix "argument 'NAME': ".
#pragma once

#include "python/py_ref.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace kivo_python {

inline constexpr size_t kMaxParams = 12;

struct ParamSpec {
  const char* owner = nullptr;  // class of a method, e.g. "Circuit"; null for functions
  const char* func = "";        // function or method name; binding errors show "Circuit.h()"
  std::array<const char*, kMaxParams> names{};
  size_t n = 0;           // number of parameters
  size_t n_required = 0;  // the first n_required have no default
};

// Spec with every parameter required unless `n_required` says fewer.
constexpr ParamSpec make_spec(const char* owner, const char* func,
                              std::initializer_list<const char*> names,
                              size_t n_required = kMaxParams) {
  ParamSpec s;
  s.owner = owner;
  s.func = func;
  for (const char* name : names) s.names[s.n++] = name;
  s.n_required = n_required < s.n ? n_required : s.n;
  return s;
}

// Binds a fast call (positional values followed by keyword values, with their
// names in `kwnames`). `out` receives spec.n borrowed references; a parameter
// with a default that was not given stays null. On a missing, repeated or
// unknown argument sets TypeError naming the function and the argument.
bool bind_fast(const ParamSpec& spec, PyObject* const* args, Py_ssize_t nargs,
               PyObject* kwnames, PyObject** out);

// The same for a classic call with an argument tuple and a keyword dict
// (constructors).
bool bind_tuple(const ParamSpec& spec, PyObject* args, PyObject* kwargs, PyObject** out);

// Sets TypeError "argument 'NAME': " + message.
void raise_argument_error(const char* name, const std::string& message);
// Sets TypeError "argument 'NAME': 'TYPE' object is not " + expected.
void raise_wrong_type(const char* name, PyObject* obj, const char* expected);
// If the pending exception is a TypeError or an OverflowError, replaces it by
// the same type with the message prefixed by "argument 'NAME': ". Other
// exceptions stay as they are.
void prefix_type_error(const char* name);
// Short class name of an object, for messages ("int", "NoiseChannel").
std::string type_name(PyObject* obj);

// Converters; each returns false with a Python exception set.
// Integers: int or any object with __index__; negative or too large values
// raise OverflowError.
bool to_u64(PyObject* obj, const char* name, uint64_t& out);
// Reals: a float or any object with __float__ or __index__.
bool to_f64(PyObject* obj, const char* name, double& out);
// Exactly True or False.
bool to_bool(PyObject* obj, const char* name, bool& out);
// A str, as UTF-8. A str holding a lone surrogate has no UTF-8 form and
// raises ValueError naming the argument.
bool to_str(PyObject* obj, const char* name, std::string& out);

// The elements of a sequence argument (any sequence except str) as a tuple
// owned by the caller, so that code run by later conversions cannot change
// the elements under us. Null with an exception set on failure.
Ref sequence_tuple(PyObject* obj, const char* name);

// A sequence of unsigned 64-bit integers.
bool to_u64_list(PyObject* obj, const char* name, std::vector<uint64_t>& out);

// A sequence of integers 0 to 255 (larger values raise OverflowError).
bool to_u8_list(PyObject* obj, const char* name, std::vector<uint8_t>& out);

// Checks that `obj` is a tuple of exactly `len` elements: TypeError when it
// is not a tuple, ValueError "argument 'NAME': expected tuple of length N,
// but got tuple of length M" otherwise.
bool check_tuple(PyObject* obj, const char* name, size_t len);

}  // namespace kivo_python
