/*
 * A per-thread flag, set for the lifetime of a GpuWorkThread, is what on_gpu_work_thread reports.
 * no_deep_stack builds the refusal text from the ordinary stack size, the reason and the room
 * left.
 */
#include "gpu/deep_stack.h"

#include "common/fmt.h"

namespace kivo_gpu {

namespace {
thread_local bool t_gpu_work = false;
}  // namespace

bool on_gpu_work_thread() { return t_gpu_work; }

GpuWorkThread::GpuWorkThread() { t_gpu_work = true; }

GpuWorkThread::~GpuWorkThread() { t_gpu_work = false; }

GpuError no_deep_stack(GpuError (*make)(std::string), std::string_view why, size_t room) {
  return make(kivo_common::fill(
      "GPU 초기화에 필요한 stack ({} bytes) 을 가진 thread 를 시작할 수 없고 ({}), 이 thread 에 남은 stack {} "
      "bytes 는 {} bytes 보다 작습니다",
      {std::to_string(kivo_common::kOrdinaryStack), why, std::to_string(room), std::to_string(kDeepStackRoom)}));
}

}  // namespace kivo_gpu
