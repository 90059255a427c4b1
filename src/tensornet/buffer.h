// Element storage of tensors: a std::vector of complex doubles whose blocks
// are 64-byte aligned and whose elements are left unwritten by resize(n) and
// the size constructor, because every producer (permutation, matrix
// product, slicing) overwrites all of them. Value-initialised elements are
// obtained with the (n, value) constructor or assign().
#pragma once

#include <complex>
#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace kivo_tensornet {

template <class T>
struct UninitAllocator {
  using value_type = T;
  using is_always_equal = std::true_type;

  UninitAllocator() noexcept = default;
  template <class U>
  UninitAllocator(const UninitAllocator<U>&) noexcept {}

  T* allocate(size_t n) {
    if (n > ~size_t{0} / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t{64}));
  }
  void deallocate(T* p, size_t) noexcept { ::operator delete(p, std::align_val_t{64}); }

  // Construction without arguments writes nothing; everything else as usual.
  template <class U>
  void construct(U*) noexcept {}
  template <class U, class A, class... Args>
  void construct(U* p, A&& a, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(a), std::forward<Args>(args)...);
  }

  template <class U>
  bool operator==(const UninitAllocator<U>&) const noexcept { return true; }
};

using Buffer = std::vector<std::complex<double>, UninitAllocator<std::complex<double>>>;

}  // namespace kivo_tensornet
