/*
 * Caches each thread's stack bounds once, so stack_room can give the distance from the caller's
 * frame down to the stack's low end. Runs a body on a freshly mapped stack, with a guard page
 * below it, on a thread that the caller joins. Before the thread starts, the caller copies its
 * quiet flag and every registered inherited state into a Job on its own stack. run_job applies
 * these on the new thread, runs the body and keeps any exception, which the caller rethrows after
 * the join and the unmap.
 */
#include "common/stack.h"

#include <pthread.h>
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
  // Set even when the lookup fails, so a failure is not retried on every call.
  bool read = false;
  uintptr_t low = 0;
  uintptr_t high = 0;  // 0: unknown
};

thread_local StackBounds t_bounds;

void read_bounds(StackBounds& b) {
  b.read = true;
  pthread_attr_t attr;
  // On failure high stays 0, which stack_room reports as SIZE_MAX.
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
  void* addr = nullptr;
  size_t size = 0;
  if (pthread_attr_getstack(&attr, &addr, &size) == 0 && addr != nullptr && size != 0) {
    b.low = reinterpret_cast<uintptr_t>(addr);
    b.high = b.low + size;
  }
  pthread_attr_destroy(&attr);
}

// Filled by inherit_on_new_stacks and read without a lock by callers and by new threads.
InheritedThreadState g_inherited[kMaxInheritedStates];
size_t g_inherited_count = 0;

// One body to run on a thread of its own, and what became of it.
struct Job {
  void (*body)(void*);
  void* context;
  bool quiet;  // the caller's fatal_reports_quiet()
  uint64_t inherited[kMaxInheritedStates];  // captured on the caller
  // Written by the new thread and read by the caller only after pthread_join.
  std::exception_ptr failure;
};

void* run_job(void* p) {
  auto* job = static_cast<Job*>(p);
  set_fatal_reports_quiet(job->quiet);
  // Index i matches the capture made by the caller in the same registration order.
  for (size_t i = 0; i < g_inherited_count; ++i) g_inherited[i].apply(job->inherited[i]);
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

void inherit_on_new_stacks(InheritedThreadState state) {
  if (g_inherited_count == kMaxInheritedStates) fatal("inherit_on_new_stacks: too many kinds");
  g_inherited[g_inherited_count++] = state;
}

bool run_on_new_stack(size_t bytes, void (*body)(void*), void* context, std::string* why) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // Rounded up to whole pages, e.g. with 4096-byte pages, 10000 bytes give 12288 usable bytes and
  // a 16384-byte mapping.
  const size_t usable = (bytes + page - 1) / page * page;
  const size_t total = usable + page;  // the lowest page is the guard
  void* base = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK,
                    -1, 0);
  if (base == MAP_FAILED) {
    if (why != nullptr) *why = errno_text("mmap", errno);
    return false;
  }
  auto* low = static_cast<char*>(base);
  // The stack grows down, so an overflow runs into this inaccessible lowest page and faults.
  if (mprotect(low, page, PROT_NONE) != 0) {
    if (why != nullptr) *why = errno_text("mprotect", errno);
    munmap(base, total);
    return false;
  }
  pthread_attr_t attr;
  const char* step = "pthread_attr_init";
  int rc = pthread_attr_init(&attr);
  if (rc == 0) {
    step = "pthread_attr_setstack";
    rc = pthread_attr_setstack(&attr, low + page, usable);
    // The Job lives on the caller's stack; this holds only because the caller joins before it
    // returns.
    Job job{body, context, fatal_reports_quiet(), {}, nullptr};
    for (size_t i = 0; i < g_inherited_count; ++i) job.inherited[i] = g_inherited[i].capture();
    pthread_t thread;
    if (rc == 0) {
      step = "pthread_create";
      rc = pthread_create(&thread, &attr, run_job, &job);
    }
    pthread_attr_destroy(&attr);
    if (rc == 0) {
      // The join must come before munmap, because the thread runs on this mapping until it ends;
      // the rethrow comes after, so the mapping is released even when the body failed.
      pthread_join(thread, nullptr);
      munmap(base, total);
      if (job.failure) std::rethrow_exception(job.failure);
      return true;
    }
  }
  // rc is the error code that the pthread call returned, and step names the call that failed.
  if (why != nullptr) *why = errno_text(step, rc);
  munmap(base, total);
  return false;
}

// Kept out of line, so the frame it measures is a real frame below its caller.
__attribute__((noinline)) size_t stack_room() {
  StackBounds& b = t_bounds;
  if (!b.read) read_bounds(b);
  const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  // A frame outside the cached bounds, e.g. on a ucontext stack, gives SIZE_MAX.
  if (b.high == 0 || here < b.low || here >= b.high) return SIZE_MAX;
  return here - b.low;
}

}  // namespace kivo_common
