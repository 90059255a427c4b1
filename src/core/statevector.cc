#include "core/statevector.h"

#include <sys/mman.h>

#include <cmath>
#include <limits>
#include <new>
#include <string>

#include "common/error.h"
#include "common/fmt.h"
#include "common/pool.h"

namespace kivo_core {

namespace detail {
namespace {

constexpr size_t kAlign = 64;
constexpr size_t kPage = 4096;
constexpr size_t kHugePage = size_t{2} << 20;

size_t round_up(size_t x, size_t to) { return (x + to - 1) / to * to; }

}  // namespace

void* allocate_aligned_bytes(size_t bytes) {
  if (bytes < kMappedBytes) {
    void* p = ::operator new(bytes, std::align_val_t{kAlign}, std::nothrow);
    if (p == nullptr) kivo_common::allocation_failure("상태 버퍼", bytes);
    return p;
  }
  if (bytes > std::numeric_limits<size_t>::max() / 2) kivo_common::allocation_failure("상태 버퍼", bytes);
  // Map one huge page more than needed and trim, so the block starts on a
  // huge-page boundary and transparent huge pages can back all of it.
  const size_t size = round_up(bytes, kPage);
  const size_t reserve = size + kHugePage;
  void* raw = ::mmap(nullptr, reserve, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) kivo_common::allocation_failure("상태 버퍼", bytes);
  const auto start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = round_up(start, kHugePage);
  if (aligned > start) ::munmap(raw, aligned - start);
  const uintptr_t tail = aligned + size;
  if (start + reserve > tail) ::munmap(reinterpret_cast<void*>(tail), start + reserve - tail);
  ::madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(aligned);
}

void release_aligned_bytes(void* p, size_t bytes) noexcept {
  if (p == nullptr) return;
  if (bytes < kMappedBytes) {
    ::operator delete(p, std::align_val_t{kAlign});
    return;
  }
  ::munmap(p, round_up(bytes, kPage));
}

}  // namespace detail

template <class F>
StateVector<F> StateVector<F>::new_state(uint64_t n) {
  if (n == 0) kivo_common::fatal("qubit 수는 1 이상이어야 합니다");
  if (n >= 64) {
    kivo_common::fatal(kivo_common::fill("qubit 수 {} 는 statevector 로 표현 불가 (usize 한계)",
                                         {std::to_string(n)}));
  }
  // 2^n entries of 2·sizeof(F) bytes must stay below 2^63 bytes.
  const uint64_t entry_shift = sizeof(F) == 4 ? 3 : 4;
  if (n + entry_shift >= 63) kivo_common::fatal("capacity overflow");
  const size_t len = size_t{1} << n;
  StateVector s;
  AlignedAllocator<std::complex<F>> alloc;
  // Mapped blocks arrive as zero pages: no need to write the zeros.
  if (len * sizeof(std::complex<F>) >= detail::kMappedBytes) alloc.skip_default_construct(len);
  s.amplitudes = Amplitudes<F>(len, alloc);
  s.amplitudes[0] = std::complex<F>(F(1), F(0));
  s.n_qubits = n;
  return s;
}

template <class F>
void StateVector<F>::normalize() {
  std::complex<F>* a = amplitudes.data();
  const size_t len = amplitudes.size();
  if (len == 0) return;

  double sum = 0.0;
  for (size_t i = 0; i < len; ++i) {
    const double re = static_cast<double>(a[i].real());
    const double im = static_cast<double>(a[i].imag());
    sum += re * re + im * im;
  }

  double norm;
  if (sum > 0.0 && std::isfinite(sum)) {
    norm = std::sqrt(sum);
  } else {
    // The squared norm overflowed or underflowed although the components may
    // be finite: sum the squares of components scaled by the largest one.
    double m = 0.0;
    for (size_t i = 0; i < len; ++i) {
      const double re = std::abs(static_cast<double>(a[i].real()));
      const double im = std::abs(static_cast<double>(a[i].imag()));
      if (re > m) m = re;  // NaN compares false and is skipped
      if (im > m) m = im;
    }
    if (m == 0.0 || !std::isfinite(m)) return;
    double t = 0.0;
    for (size_t i = 0; i < len; ++i) {
      const double re = static_cast<double>(a[i].real()) / m;
      const double im = static_cast<double>(a[i].imag()) / m;
      t += re * re + im * im;
    }
    norm = m * std::sqrt(t);
    if (norm == 0.0 || !std::isfinite(norm)) return;
  }

  const F f = static_cast<F>(1.0 / norm);
  // Element-wise scaling: the pool's split cannot change any result bit.
  auto scale = [a, f](size_t lo, size_t hi) {
    for (size_t i = lo; i < hi; ++i) a[i] = std::complex<F>(a[i].real() * f, a[i].imag() * f);
  };
  if (len < kivo_common::kParallelThreshold) {
    scale(0, len);
  } else {
    kivo_common::parallel_for(0, len, size_t{1} << 16, scale);
  }
}

template struct StateVector<float>;
template struct StateVector<double>;

}  // namespace kivo_core
