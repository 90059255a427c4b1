// New NumPy arrays over fresh buffers. Each array is one-dimensional and
// writable, and owns its buffer through a base object that frees it when
// the array is released; the data is written once, straight into that
// buffer, so nothing is copied a second time.
#pragma once

#include "python/py_ref.h"

#include <complex>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace kivo_python {

enum class ArrayDtype { Float32, Float64, Complex64, Complex128 };

namespace detail {
// Wraps `buffer` (from std::malloc, `n` elements of `dtype`) in a new array
// and hands the buffer to it, also on failure. Null with an exception set.
PyObject* adopt_buffer(void* buffer, size_t n, ArrayDtype dtype);
// MemoryError "NumPy 배열 버퍼 ({n} 개 × {elem} bytes) 를 할당할 수 없습니다"; returns null.
PyObject* raise_array_memory_error(size_t n, size_t elem);
}  // namespace detail

template <class T>
constexpr ArrayDtype dtype_of();
template <>
constexpr ArrayDtype dtype_of<float>() { return ArrayDtype::Float32; }
template <>
constexpr ArrayDtype dtype_of<double>() { return ArrayDtype::Float64; }
template <>
constexpr ArrayDtype dtype_of<std::complex<float>>() { return ArrayDtype::Complex64; }
template <>
constexpr ArrayDtype dtype_of<std::complex<double>>() { return ArrayDtype::Complex128; }

// A new 1-D array of n elements of T; fill(T* data) writes every element.
// Null with MemoryError (or NumPy's error) set on failure.
template <class T, class Fill>
PyObject* new_array(size_t n, Fill&& fill) {
  if (n > static_cast<size_t>(PY_SSIZE_T_MAX) / sizeof(T)) {
    return detail::raise_array_memory_error(n, sizeof(T));
  }
  void* buffer = std::malloc(n == 0 ? 1 : n * sizeof(T));
  if (buffer == nullptr) return detail::raise_array_memory_error(n, sizeof(T));
  try {
    fill(static_cast<T*>(buffer));
  } catch (...) {
    std::free(buffer);
    throw;
  }
  return detail::adopt_buffer(buffer, n, dtype_of<T>());
}

// Reshapes a new 1-D array of dim² elements (a reference the call takes
// over; null passes through) to (dim, dim) in C order. A failed reshape
// raises ValueError "{context} reshape: " followed by NumPy's message.
PyObject* reshape_square(PyObject* array, size_t dim, const char* context);

}  // namespace kivo_python
