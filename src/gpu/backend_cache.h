// The get-or-create rule of the process-wide GPU backend caches.
//
// A cache holds at most one engine, created by the first successful call
// while the cache's lock is held (concurrent first callers wait and get the
// same engine). A failed creation returns its error and stores nothing, so
// the next call tries again. A creation that ends in an exception (a fatal
// internal error) marks the cache poisoned and lets the exception continue;
// every later call then returns GpuError::Other with the cache's poisoned
// message. A thread's forced unwind (the thread is ending) passes through
// without poisoning. The creation runs on a thread with an ordinary stack
// (deep_stack.h), so a caller on a small stack gets its engine too. In a
// child forked after GPU use had begun, every call returns
// forked_child_error() without touching the lock, which a thread of the
// parent may have held at the fork.
#pragma once

#include <cxxabi.h>

#include <memory>
#include <mutex>
#include <string_view>

#include "common/fmt.h"
#include "common/result.h"
#include "gpu/deep_stack.h"
#include "gpu/gpu_error.h"
#include "gpu/gpu_process.h"

namespace kivo_gpu {

template <class Engine>
class BackendCache {
 public:
  using Res = kivo_common::Result<std::shared_ptr<Engine>, GpuError>;

  // `kind` names the engine in the poisoned message ("statevector",
  // "density", "MPS", "matmul").
  explicit BackendCache(std::string_view kind) : kind_(kind) {}

  template <class Create>
  Res get_or_create(Create&& create) {
    if (gpu_forked_child()) return Res::err(forked_child_error());
    std::lock_guard<std::mutex> lock(mutex_);
    if (poisoned_) {
      return Res::err(GpuError::Other(kivo_common::fill(
          "{} backend mutex poisoned: {}", {kind_, "poisoned lock: another task failed inside"})));
    }
    if (engine_) return Res(engine_);
    try {
      Res created = on_deep_stack(&GpuError::DeviceCreation, create);
      if (created) engine_ = created.value();
      return created;
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }

 private:
  std::string_view kind_;
  std::mutex mutex_;
  bool poisoned_ = false;
  std::shared_ptr<Engine> engine_;
};

}  // namespace kivo_gpu
