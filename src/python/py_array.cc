/*
 * Creates NumPy arrays that take over std::malloc buffers, and reshapes flat arrays to square
 * ones. adopt_buffer first wraps the buffer in a capsule, so every later failure path frees it by
 * dropping that capsule. It then builds the array over the same memory and makes the capsule the
 * array's base, so releasing the array releases the capsule and frees the buffer. reshape_square
 * consumes its input reference and turns a reshape failure into a ValueError that carries the
 * caller's context.
 */
#include "python/py_numpy_api.h"
#include "python/py_array.h"

#include "python/py_error.h"
#include "python/py_numpy.h"

#include <string>

namespace kivo_python {

namespace {

constexpr const char* kCapsuleName = "kivo_python.array_buffer";

// Capsule destructor; the pointer is looked up under the same name it was stored with.
void free_buffer(PyObject* capsule) { std::free(PyCapsule_GetPointer(capsule, kCapsuleName)); }

int numpy_type(ArrayDtype dtype) {
  switch (dtype) {
    case ArrayDtype::Float32: return NPY_FLOAT32;
    case ArrayDtype::Float64: return NPY_FLOAT64;
    case ArrayDtype::Complex64: return NPY_COMPLEX64;
    case ArrayDtype::Complex128: return NPY_COMPLEX128;
  }
  // Reached only for a value outside the four enumerators.
  return NPY_FLOAT64;
}

}  // namespace

PyObject* detail::adopt_buffer(void* buffer, size_t n, ArrayDtype dtype) {
  Ref owner = Ref::steal(PyCapsule_New(buffer, kCapsuleName, &free_buffer));
  // No capsule means nobody owns the buffer yet, so it is freed here.
  if (!owner) {
    std::free(buffer);
    return nullptr;
  }
  // From here the capsule frees the buffer whenever it is released.
  if (!ensure_numpy()) return nullptr;
  npy_intp dims[1] = {static_cast<npy_intp>(n)};
  Ref array = Ref::steal(PyArray_SimpleNewFromData(1, dims, numpy_type(dtype), buffer));
  if (!array) return nullptr;
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), owner.release()) < 0) {
    return nullptr;  // the reference was stolen even on failure
  }
  return array.release();
}

PyObject* detail::raise_array_memory_error(size_t n, size_t elem) {
  return raise_memory_error("NumPy 배열 버퍼 (" + std::to_string(n) + " 개 × " + std::to_string(elem) +
                            " bytes) 를 할당할 수 없습니다");
}

PyObject* reshape_square(PyObject* array, size_t dim, const char* context) {
  // The reference is taken over at once, so the flat array is dropped on every return; a null
  // input returns null with the caller's error still set.
  Ref flat = Ref::steal(array);
  if (!flat) return nullptr;
  npy_intp dims[2] = {static_cast<npy_intp>(dim), static_cast<npy_intp>(dim)};
  PyArray_Dims shape = {dims, 2};
  PyObject* square = PyArray_Newshape(reinterpret_cast<PyArrayObject*>(flat.get()), &shape, NPY_ANYORDER);
  if (square != nullptr) return square;
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* trace = nullptr;
  // Fetching clears the pending error so that its text can be read and a new one raised; the three
  // Refs drop the old type, value and traceback. For context "unitary" the result reads "unitary
  // reshape: " followed by NumPy's message.
  PyErr_Fetch(&type, &value, &trace);
  Ref t = Ref::steal(type), v = Ref::steal(value), tb = Ref::steal(trace);
  Ref text = Ref::steal(v ? PyObject_Str(v.get()) : nullptr);
  const char* message = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
  if (message == nullptr) return nullptr;  // the new error stays set
  return raise_value_error(std::string(context) + " reshape: " + message);
}

}  // namespace kivo_python
