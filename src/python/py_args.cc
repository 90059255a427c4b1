/*
 * Binds the arguments of a Python call to the named slots of a ParamSpec and converts single
 * arguments to C++ values, raising TypeError, ValueError or OverflowError with messages that name
 * the function or argument. bind_fast serves vectorcall entry points and bind_tuple the args-tuple
 * and kwargs-dict form; both clear every slot, place positionals, then keywords through
 * place_keyword, then check the required prefix. Slots hold borrowed references from the call. The
 * to_* converters run per slot, and prefix_type_error and reraise_prefixed rewrite errors raised
 * inside CPython so they begin with "argument 'NAME': ".
 */
#include "python/py_args.h"

#include <cstring>

#include "python/py_error.h"

namespace kivo_python {

namespace {

// Index of the parameter called `key`, or spec.n when there is none.
size_t find_param(const ParamSpec& spec, PyObject* key) {
  // Linear scan comparing the key against each ASCII name; spec.n is the not-found mark, so
  // callers test i == spec.n.
  for (size_t i = 0; i < spec.n; ++i) {
    if (PyUnicode_CompareWithASCIIString(key, spec.names[i]) == 0) return i;
  }
  return spec.n;
}

std::string func_label(const ParamSpec& spec) {
  std::string label = spec.owner != nullptr ? std::string(spec.owner) + "." : std::string();
  // Example: owner "Circuit" and func "run" give "Circuit.run()"; with no owner, "run()".
  return label + spec.func + "()";
}

bool too_many_positional(const ParamSpec& spec, Py_ssize_t nargs) {
  raise_type_error(func_label(spec) + " takes " + std::to_string(spec.n) +
                   " positional arguments but " + std::to_string(nargs) + " were given");
  // Always false, so binders can return its result directly.
  return false;
}

// Stores one keyword argument; false with TypeError set on an unknown or
// repeated name.
bool place_keyword(const ParamSpec& spec, PyObject* key, PyObject* value, PyObject** out) {
  if (!PyUnicode_Check(key)) {
    raise_type_error(func_label(spec) + " keywords must be strings");
    return false;
  }
  size_t i = find_param(spec, key);
  if (i == spec.n) {
    // %U formats the key object itself, so the keyword appears as given; if building the message
    // fails, that failure stays as the pending exception.
    Ref text = Ref::steal(PyUnicode_FromFormat("%s got an unexpected keyword argument '%U'",
                                               func_label(spec).c_str(), key));
    if (text) PyErr_SetObject(PyExc_TypeError, text.get());
    return false;
  }
  // A slot already set means the name was also passed positionally or given twice.
  if (out[i] != nullptr) {
    raise_type_error(func_label(spec) + " got multiple values for argument '" + spec.names[i] +
                     "'");
    return false;
  }
  out[i] = value;
  return true;
}

bool check_required(const ParamSpec& spec, PyObject** out) {
  // Only the first n_required slots are checked, so required parameters must come first in
  // spec.names; later slots stay nullptr when omitted.
  for (size_t i = 0; i < spec.n_required; ++i) {
    if (out[i] == nullptr) {
      raise_type_error(func_label(spec) + " missing required argument '" + spec.names[i] + "'");
      return false;
    }
  }
  return true;
}

}  // namespace

bool bind_fast(const ParamSpec& spec, PyObject* const* args, Py_ssize_t nargs,
               PyObject* kwnames, PyObject** out) {
  // PyVectorcall_NARGS strips the offset flag bit from the count; slots are cleared first so every
  // unbound slot reads nullptr, even after an error.
  nargs = PyVectorcall_NARGS(nargs);
  for (size_t i = 0; i < spec.n; ++i) out[i] = nullptr;
  if (nargs < 0 || static_cast<size_t>(nargs) > spec.n) return too_many_positional(spec, nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
  if (kwnames != nullptr) {
    Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t j = 0; j < nkw; ++j) {
      // In the vectorcall layout keyword values follow the positional ones in args, so value j
      // sits at args[nargs + j] and its name at kwnames[j].
      if (!place_keyword(spec, PyTuple_GET_ITEM(kwnames, j), args[nargs + j], out)) return false;
    }
  }
  return check_required(spec, out);
}

bool bind_tuple(const ParamSpec& spec, PyObject* args, PyObject* kwargs, PyObject** out) {
  for (size_t i = 0; i < spec.n; ++i) out[i] = nullptr;
  // A null args counts as no positional arguments.
  Py_ssize_t nargs = args != nullptr ? PyTuple_GET_SIZE(args) : 0;
  if (static_cast<size_t>(nargs) > spec.n) return too_many_positional(spec, nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = PyTuple_GET_ITEM(args, i);
  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!place_keyword(spec, key, value, out)) return false;
    }
  }
  return check_required(spec, out);
}

std::string type_name(PyObject* obj) {
  const char* full = Py_TYPE(obj)->tp_name;
  const char* dot = std::strrchr(full, '.');
  // Drops the module prefix of tp_name: "numpy.ndarray" gives "ndarray", and a name without dots
  // is returned whole.
  return dot != nullptr ? dot + 1 : full;
}

void raise_argument_error(const char* name, const std::string& message) {
  std::string text = "argument '";
  text += name;
  text += "': ";
  text += message;
  raise_type_error(text);
}

void raise_wrong_type(const char* name, PyObject* obj, const char* expected) {
  std::string message = "'";
  message += type_name(obj);
  message += "' object is not ";
  message += expected;
  raise_argument_error(name, message);
}

namespace {

// Replaces the pending exception by `kind` with its message prefixed by
// "argument 'NAME': ".
void reraise_prefixed(const char* name, PyObject* kind) {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  // Normalising makes the value an exception instance so str() yields its message; the three Refs
  // release the old exception once the new one is set.
  PyErr_NormalizeException(&type, &value, &tb);
  Ref type_ref = Ref::steal(type);
  Ref value_ref = Ref::steal(value);
  Ref tb_ref = Ref::steal(tb);
  Ref text = value ? Ref::steal(PyObject_Str(value)) : Ref();
  // If str() fails, its error is dropped and a generic message naming the argument is raised
  // instead.
  if (!text) {
    PyErr_Clear();
    raise_argument_error(name, "conversion failed");
    return;
  }
  Ref prefixed = Ref::steal(PyUnicode_FromFormat("argument '%s': %U", name, text.get()));
  if (prefixed) PyErr_SetObject(kind, prefixed.get());
}

}  // namespace

void prefix_type_error(const char* name) {
  // Only OverflowError and TypeError, with their subclasses, are rewritten; any other pending
  // exception passes through unchanged.
  PyObject* kind = PyErr_ExceptionMatches(PyExc_OverflowError) ? PyExc_OverflowError
                   : PyErr_ExceptionMatches(PyExc_TypeError)  ? PyExc_TypeError
                                                              : nullptr;
  if (kind != nullptr) reraise_prefixed(name, kind);
}

bool to_u64(PyObject* obj, const char* name, uint64_t& out) {
  // A PyLong is borrowed as is; anything else goes through __index__, so a float is refused with
  // TypeError rather than truncated.
  Ref index = PyLong_Check(obj) ? Ref::borrow(obj) : Ref::steal(PyNumber_Index(obj));
  if (!index) {
    prefix_type_error(name);
    return false;
  }
  unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  // −1 is also the valid value 2^64−1, so only a pending error marks failure; negative or
  // too-large ints raise OverflowError here, which then gets the argument prefix.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    prefix_type_error(name);
    return false;
  }
  out = static_cast<uint64_t>(v);
  return true;
}

bool to_f64(PyObject* obj, const char* name, double& out) {
  // Exact floats are read directly; ints, float subclasses and objects with __float__ go through
  // PyFloat_AsDouble, where −1.0 needs PyErr_Occurred to tell error from value.
  if (PyFloat_CheckExact(obj)) {
    out = PyFloat_AS_DOUBLE(obj);
    return true;
  }
  double v = PyFloat_AsDouble(obj);
  if (v == -1.0 && PyErr_Occurred()) {
    prefix_type_error(name);
    return false;
  }
  out = v;
  return true;
}

bool to_bool(PyObject* obj, const char* name, bool& out) {
  // Only True and False are accepted; 0, 1 and other truthy objects are refused.
  if (!PyBool_Check(obj)) {
    raise_wrong_type(name, obj, "a bool");
    return false;
  }
  out = obj == Py_True;
  return true;
}

bool to_str(PyObject* obj, const char* name, std::string& out) {
  if (!PyUnicode_Check(obj)) {
    raise_wrong_type(name, obj, "a str");
    return false;
  }
  Py_ssize_t len = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(obj, &len);
  if (utf8 == nullptr) {
    // A str that has no UTF-8 form (a lone surrogate) is a value that cannot
    // be converted: ValueError (the family of the codec's own error), naming
    // the argument.
    if (PyErr_ExceptionMatches(PyExc_UnicodeError)) {
      reraise_prefixed(name, PyExc_ValueError);
    } else {
      prefix_type_error(name);
    }
    return false;
  }
  // Copied with its length so embedded NUL characters survive, into storage out owns rather than
  // the buffer held by obj.
  out.assign(utf8, static_cast<size_t>(len));
  return true;
}

Ref sequence_tuple(PyObject* obj, const char* name) {
  // A str is itself a sequence of characters, so it is refused by name before the generic sequence
  // check.
  if (PyUnicode_Check(obj)) {
    raise_argument_error(name, "a str is not accepted as a sequence");
    return Ref();
  }
  if (!PySequence_Check(obj)) {
    raise_wrong_type(name, obj, "a sequence");
    return Ref();
  }
  // Materialising once as a tuple gives stable indexing for the converters that follow.
  Ref items = Ref::steal(PySequence_Tuple(obj));
  if (!items) prefix_type_error(name);
  return items;
}

bool to_u64_list(PyObject* obj, const char* name, std::vector<uint64_t>& out) {
  Ref items = sequence_tuple(obj, name);
  if (!items) return false;
  Py_ssize_t n = PyTuple_GET_SIZE(items.get());
  std::vector<uint64_t> values;
  values.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    uint64_t v = 0;
    if (!to_u64(PyTuple_GET_ITEM(items.get(), i), name, v)) return false;
    values.push_back(v);
  }
  // Values go to a local vector first, so out is unchanged when any item fails; errors name the
  // whole argument, not the item's position.
  out = std::move(values);
  return true;
}

bool to_u8_list(PyObject* obj, const char* name, std::vector<uint8_t>& out) {
  std::vector<uint64_t> values;
  if (!to_u64_list(obj, name, values)) return false;
  out.clear();
  out.reserve(values.size());
  for (uint64_t v : values) {
    // Negative ints already failed in the 64-bit conversion with OverflowError; 256 and above fail
    // here with the same exception type.
    if (v > 255) {
      PyErr_Format(PyExc_OverflowError, "argument '%s': out of range integral type conversion attempted",
                   name);
      return false;
    }
    out.push_back(static_cast<uint8_t>(v));
  }
  return true;
}

bool check_tuple(PyObject* obj, const char* name, size_t len) {
  if (!PyTuple_Check(obj)) {
    raise_wrong_type(name, obj, "a tuple");
    return false;
  }
  size_t got = static_cast<size_t>(PyTuple_GET_SIZE(obj));
  // A wrong type is TypeError but a wrong length is ValueError; PyTuple_Check also accepts tuple
  // subclasses.
  if (got != len) {
    raise_value_error(std::string("argument '") + name + "': expected tuple of length " +
                      std::to_string(len) + ", but got tuple of length " + std::to_string(got));
    return false;
  }
  return true;
}

}  // namespace kivo_python
