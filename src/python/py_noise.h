// The Python classes NoiseChannel and NoiseChannel2: immutable wrappers of
// one channel value, made only through their static constructors.
#pragma once

#include "python/py_ref.h"

#include "core/noise.h"

namespace kivo_python {

struct PyNoiseChannel {
  PyObject_HEAD
  kivo_core::NoiseChannel* channel;  // owned; set by the static constructors
};

struct PyNoiseChannel2 {
  PyObject_HEAD
  kivo_core::NoiseChannel2* channel;
};

// The class objects, created on first call and kept for the process.
// Borrowed references; null with an exception set on failure.
PyTypeObject* noise_channel_type();
PyTypeObject* noise_channel2_type();

// Argument conversion for the circuit's noise methods: `obj` must be an
// instance of the class, else TypeError "argument 'NAME': ...". The channel
// objects never change, so no borrow is needed while reading them.
const kivo_core::NoiseChannel* as_noise_channel(PyObject* obj, const char* name);
const kivo_core::NoiseChannel2* as_noise_channel2(PyObject* obj, const char* name);

}  // namespace kivo_python
