#include "common/stack.h"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>

#include <cxxabi.h>

#include "common/error.h"

namespace kivo_common {
namespace {

// The usable range of this thread's stack (the guard area excluded).
struct StackBounds {
  bool read = false;
  uintptr_t low = 0;
  uintptr_t high = 0;  // 0: unknown
};

thread_local StackBounds t_bounds;

void read_bounds(StackBounds& b) {
  b.read = true;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
  void* addr = nullptr;
  size_t size = 0;
  if (pthread_attr_getstack(&attr, &addr, &size) == 0 && addr != nullptr && size != 0) {
    b.low = reinterpret_cast<uintptr_t>(addr);
    b.high = b.low + size;
  }
  pthread_attr_destroy(&attr);
}

// One body to run on a thread of its own, and what became of it.
struct Job {
  void (*body)(void*);
  void* context;
  bool quiet;  // the caller's fatal_reports_quiet()
  std::exception_ptr failure;
};

void* run_job(void* p) {
  auto* job = static_cast<Job*>(p);
  set_fatal_reports_quiet(job->quiet);
  try {
    job->body(job->context);
  } catch (abi::__forced_unwind&) {
    throw;  // the thread is being ended: let it end
  } catch (...) {
    job->failure = std::current_exception();
  }
  return nullptr;
}

std::string errno_text(const char* step, int error) {
  return std::string(step) + ": " + std::strerror(error);
}

}  // namespace

bool run_on_new_stack(size_t bytes, void (*body)(void*), void* context, std::string* why) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t usable = (bytes + page - 1) / page * page;
  const size_t total = usable + page;  // the lowest page is the guard
  void* base = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK,
                    -1, 0);
  if (base == MAP_FAILED) {
    if (why != nullptr) *why = errno_text("mmap", errno);
    return false;
  }
  auto* low = static_cast<char*>(base);
  if (mprotect(low, page, PROT_NONE) != 0) {
    if (why != nullptr) *why = errno_text("mprotect", errno);
    munmap(base, total);
    return false;
  }
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc == 0) {
    rc = pthread_attr_setstack(&attr, low + page, usable);
    Job job{body, context, fatal_reports_quiet(), nullptr};
    pthread_t thread;
    if (rc == 0) {
      sigset_t all, before;
      sigfillset(&all);
      pthread_sigmask(SIG_SETMASK, &all, &before);
      rc = pthread_create(&thread, &attr, run_job, &job);
      pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }
    pthread_attr_destroy(&attr);
    if (rc == 0) {
      pthread_join(thread, nullptr);
      munmap(base, total);
      if (job.failure) std::rethrow_exception(job.failure);
      return true;
    }
  }
  if (why != nullptr) *why = errno_text("pthread_create", rc);
  munmap(base, total);
  return false;
}

__attribute__((noinline)) size_t stack_room() {
  StackBounds& b = t_bounds;
  if (!b.read) read_bounds(b);
  const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  if (b.high == 0 || here < b.low || here >= b.high) return SIZE_MAX;
  return here - b.low;
}

}  // namespace kivo_common
