// Dense pure state: 2^n complex amplitudes in single or double precision.
//
// Qubit q is bit q of an amplitude index (qubit 0 least significant). The
// amplitude list has exactly 2^n_qubits entries and never changes length;
// nothing keeps the norm at 1 (kernels apply whatever matrix they are given,
// callers that apply non-unitary operators call normalize themselves).
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace kivo_core {

namespace detail {
// 64-byte aligned storage. Blocks of kMappedBytes and more are mapped
// directly (fresh zero pages, huge pages requested). Failure throws
// std::bad_alloc.
inline constexpr size_t kMappedBytes = size_t{4} << 20;
void* allocate_aligned_bytes(size_t bytes);
void release_aligned_bytes(void* p, size_t bytes) noexcept;
}  // namespace detail

// Standard allocator handing out 64-byte aligned blocks, so vector loads on
// amplitude lists never split a cache line.
//
// skip_default_construct(n) makes the next n value-initialisations no-ops;
// StateVector::new_state uses it on freshly mapped (already zero) blocks so
// that a large state is not written twice: its pages are first touched by
// the pool threads of the first gate. Copies made for a container copy
// start with nothing to skip.
template <class T>
struct AlignedAllocator {
  using value_type = T;
  using is_always_equal = std::true_type;
  using propagate_on_container_move_assignment = std::true_type;

  AlignedAllocator() noexcept = default;
  template <class U>
  AlignedAllocator(const AlignedAllocator<U>&) noexcept {}
  AlignedAllocator(const AlignedAllocator&) noexcept = default;
  AlignedAllocator& operator=(const AlignedAllocator&) noexcept = default;

  T* allocate(size_t n) {
    if (n > max_size()) throw std::bad_array_new_length();
    return static_cast<T*>(detail::allocate_aligned_bytes(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) noexcept { detail::release_aligned_bytes(p, n * sizeof(T)); }
  static constexpr size_t max_size() noexcept { return ~size_t{0} / sizeof(T); }

  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    if constexpr (sizeof...(Args) == 0) {
      if (skip_ > 0) {
        --skip_;
        return;
      }
    }
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  void skip_default_construct(size_t n) noexcept { skip_ = n; }
  AlignedAllocator select_on_container_copy_construction() const noexcept { return {}; }

  template <class U>
  bool operator==(const AlignedAllocator<U>&) const noexcept { return true; }

 private:
  size_t skip_ = 0;
};

// Amplitude list of a state: a std::vector with 64-byte aligned storage.
template <class F>
using Amplitudes = std::vector<std::complex<F>, AlignedAllocator<std::complex<F>>>;

template <class F>
struct StateVector {
  Amplitudes<F> amplitudes;  // entry i = amplitude of basis state i
  uint64_t n_qubits = 0;

  // |0...0> on n qubits. n = 0 throws FatalError "qubit 수는 1 이상이어야
  // 합니다"; n >= 64 throws FatalError "qubit 수 {n} 는 statevector 로 표현
  // 불가 (usize 한계)"; a byte size of 2^63 or more throws FatalError
  // "capacity overflow"; a smaller request that cannot be met throws
  // std::bad_alloc.
  static StateVector new_state(uint64_t n);

  // Rescales to unit norm in place. The norm is summed in double precision in
  // ascending index order. When that sum is zero, infinite or NaN, a scaled
  // sum (components divided by the largest magnitude) is tried instead; an
  // all-zero state or one with an infinite or NaN component stays unchanged.
  // Never fails.
  void normalize();
};

extern template struct StateVector<float>;
extern template struct StateVector<double>;

using StateVectorF32 = StateVector<float>;
using StateVectorF64 = StateVector<double>;

}  // namespace kivo_core
