#include "gpu/gpu_process.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "gpu/device.h"

namespace kivo_gpu {

namespace {

// Set before the library is first loaded; inherited by forked children.
std::atomic<bool> g_started{false};
// Set in a child forked after g_started.
std::atomic<bool> g_forked_child{false};
std::atomic<bool> g_closed{false};
std::atomic<int64_t> g_in_flight{0};

// Runs in the child right after fork, on its only thread: the parent's calls
// in flight are not the child's.
void after_fork_in_child() {
  if (g_started.load(std::memory_order_relaxed)) g_forked_child.store(true, std::memory_order_relaxed);
  g_in_flight.store(0, std::memory_order_relaxed);
}

// In a forked child: the exit handlers the driver and its libraries
// registered in the parent were inherited, and they wait for, or free the
// state of, threads the child does not have. Registered from the exit hook
// (after all of them), this handler runs before them and ends the process
// with its exit status once stdio is flushed.
void end_forked_child_before_inherited_handlers(int status, void*) {
  fflush(nullptr);
  _exit(status);
}

[[noreturn]] void park_forever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

}  // namespace

void note_gpu_use() {
  static std::once_flag once;
  std::call_once(once, [] { pthread_atfork(nullptr, nullptr, after_fork_in_child); });
  g_started.store(true, std::memory_order_seq_cst);
}

bool gpu_forked_child() { return g_forked_child.load(std::memory_order_relaxed); }

GpuError forked_child_error() {
  return GpuError::Unsupported(
      "이 프로세스는 GPU 를 이미 사용한 부모 프로세스에서 fork 로 만들어졌습니다. 부모가 만든 GPU "
      "device 와 그 스레드는 fork 된 자식 프로세스에 없으므로 자식에서는 GPU backend 를 쓸 수 "
      "없습니다 — multiprocessing 은 'spawn' start method 를 사용하세요 "
      "(multiprocessing.get_context(\"spawn\")), 또는 부모에서 GPU 를 쓰기 전에 fork 하세요.");
}

LibraryCall::LibraryCall() {
  g_in_flight.fetch_add(1, std::memory_order_seq_cst);
  if (g_closed.load(std::memory_order_seq_cst)) {
    g_in_flight.fetch_sub(1, std::memory_order_seq_cst);
    park_forever();
  }
}

LibraryCall::~LibraryCall() { g_in_flight.fetch_sub(1, std::memory_order_seq_cst); }

bool gpu_closed_for_exit() { return g_closed.load(std::memory_order_seq_cst); }

int64_t library_calls_in_flight() { return g_in_flight.load(std::memory_order_seq_cst); }

void close_gpu_for_exit() noexcept {
  g_closed.store(true, std::memory_order_seq_cst);
  if (!g_started.load(std::memory_order_seq_cst)) return;
  if (gpu_forked_child()) {
    static std::atomic<bool> registered{false};
    if (!registered.exchange(true)) on_exit(end_forked_child_before_inherited_handlers, nullptr);
    return;
  }
  while (g_in_flight.load(std::memory_order_seq_cst) > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  finish_device_work_for_exit();
}

}  // namespace kivo_gpu
