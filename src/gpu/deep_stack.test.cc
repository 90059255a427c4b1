#include "gpu/deep_stack.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <memory>
#include <stdexcept>

#include "common/result.h"
#include "common/stack.h"
#include "common/test_process.h"
#include "gpu/backend_cache.h"

namespace kivo_gpu {
namespace {

using Room = kivo_common::Result<size_t, GpuError>;

using kivo_common::testing::kSmallThread;
using kivo_common::testing::on_thread;

TEST(DeepStack, WorkOfASmallThreadRunsOnAnOrdinaryStack) {
  Room got = Room::err(GpuError::Other("not run"));
  ASSERT_TRUE(on_thread(kSmallThread, [&] {
    got = on_deep_stack(&GpuError::DeviceCreation, [] { return Room(kivo_common::stack_room()); });
  }));
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_GT(got.value(), kivo_common::kOrdinaryStack - (size_t{64} << 10));
  // Errors and exceptions of the work come back as they are.
  EXPECT_EQ(on_deep_stack(&GpuError::Shader, [] { return Room::err(GpuError::NoAdapter()); }).error(),
            GpuError::NoAdapter());
  EXPECT_THROW(on_deep_stack(&GpuError::Shader, []() -> Room { throw std::runtime_error("fatal"); }),
               std::runtime_error);
}

TEST(DeepStack, CacheCreationRunsOnAnOrdinaryStack) {
  struct Engine {
    size_t room;
  };
  BackendCache<Engine> cache("statevector");
  std::shared_ptr<Engine> engine;
  ASSERT_TRUE(on_thread(kSmallThread, [&] {
    auto r = cache.get_or_create([] {
      return kivo_common::Result<std::shared_ptr<Engine>, GpuError>(
          std::make_shared<Engine>(Engine{kivo_common::stack_room()}));
    });
    if (r) engine = r.value();
  }));
  ASSERT_TRUE(engine);
  EXPECT_GT(engine->room, kivo_common::kOrdinaryStack - (size_t{64} << 10));
}

#if !defined(__SANITIZE_ADDRESS__)  // the sanitizer reserves far more address space than any limit here
// With no address space for a new stack: the work runs on a thread that has
// the room for it and is refused, with the reason, on one that has not.
TEST(DeepStack, WithoutANewThreadOnlyARoomyCallerRunsTheWork) {
  const int status = kivo_common::testing::in_child([] {
    // Room for a small thread, not for an ordinary stack.
    const rlim_t used = kivo_common::testing::status_bytes("VmSize");
    const rlimit limit{used + (rlim_t{2} << 20), used + (rlim_t{2} << 20)};
    if (setrlimit(RLIMIT_AS, &limit) != 0) return 3;
    int runs = 0;
    auto work = [&] {
      ++runs;
      return Room(kivo_common::stack_room());
    };
    const Room here = on_deep_stack(&GpuError::DeviceCreation, work);
    if (!here || here.value() < kDeepStackRoom || runs != 1) return 4;
    Room small = Room(0);
    if (!on_thread(size_t{64} << 10, [&] { small = on_deep_stack(&GpuError::DeviceCreation, work); })) return 5;
    if (small || runs != 1) return 6;
    const std::string text = small.error().display();
    if (text.rfind("wgpu device 생성 실패: GPU 초기화에 필요한 stack (8388608 bytes) 을 가진 thread 를 시작할 수 "
                   "없고 (mmap: ",
                   0) != 0) {
      return 7;
    }
    if (text.find("bytes 는 524288 bytes 보다 작습니다") == std::string::npos) return 8;
    return 0;
  });
  EXPECT_EQ(status, 0);
}
#endif

}  // namespace
}  // namespace kivo_gpu
