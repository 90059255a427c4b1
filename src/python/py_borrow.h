// Run-time borrow tracking for Python objects that wrap mutable C++ values.
// An object may be held by any number of readers or by one writer. The flag
// is atomic so that a reader on a thread that released the interpreter lock
// is seen by every other thread.
#pragma once

#include "python/py_error.h"

#include <atomic>
#include <cstdint>
#include <utility>

namespace kivo_python {

class BorrowFlag {
 public:
  // Readers count up from 0; a writer holds the flag at kExclusive.
  bool try_shared() {
    int64_t cur = state_.load(std::memory_order_relaxed);
    while (cur != kExclusive) {
      if (state_.compare_exchange_weak(cur, cur + 1, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
        return true;
      }
    }
    return false;
  }
  void release_shared() { state_.fetch_sub(1, std::memory_order_release); }

  bool try_exclusive() {
    int64_t expected = 0;
    return state_.compare_exchange_strong(expected, kExclusive, std::memory_order_acquire,
                                          std::memory_order_relaxed);
  }
  void release_exclusive() { state_.store(0, std::memory_order_release); }

 private:
  static constexpr int64_t kExclusive = -1;
  std::atomic<int64_t> state_{0};
};

// A held reader borrow, released when the guard goes out of scope.
class SharedBorrow {
 public:
  SharedBorrow() = default;
  SharedBorrow(const SharedBorrow&) = delete;
  SharedBorrow& operator=(const SharedBorrow&) = delete;
  SharedBorrow(SharedBorrow&& o) noexcept : flag_(std::exchange(o.flag_, nullptr)) {}
  SharedBorrow& operator=(SharedBorrow&& o) noexcept {
    if (this != &o) {
      reset();
      flag_ = std::exchange(o.flag_, nullptr);
    }
    return *this;
  }
  ~SharedBorrow() { reset(); }

  // Takes the flag shared; on conflict sets RuntimeError and returns false.
  bool acquire(BorrowFlag& flag) {
    reset();
    if (!flag.try_shared()) {
      raise_runtime_error("Already mutably borrowed");
      return false;
    }
    flag_ = &flag;
    return true;
  }

 private:
  void reset() {
    if (flag_ != nullptr) std::exchange(flag_, nullptr)->release_shared();
  }
  BorrowFlag* flag_ = nullptr;
};

// A held writer borrow, released when the guard goes out of scope.
class ExclusiveBorrow {
 public:
  ExclusiveBorrow() = default;
  ExclusiveBorrow(const ExclusiveBorrow&) = delete;
  ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;
  ~ExclusiveBorrow() {
    if (flag_ != nullptr) flag_->release_exclusive();
  }

  // Takes the flag exclusively; on conflict sets RuntimeError and returns
  // false.
  bool acquire(BorrowFlag& flag) {
    if (flag_ != nullptr) return true;
    if (!flag.try_exclusive()) {
      raise_runtime_error("Already borrowed");
      return false;
    }
    flag_ = &flag;
    return true;
  }

 private:
  BorrowFlag* flag_ = nullptr;
};

}  // namespace kivo_python
