#include "gpu/wgpu_api.h"

#include <dlfcn.h>

#include <memory>
#include <mutex>

#include "common/fmt.h"

namespace kivo_gpu {

namespace {

using ApiResult = kivo_common::Result<const WgpuApi*, GpuError>;
using LoadResult = kivo_common::Result<std::unique_ptr<WgpuApi>, GpuError>;

LoadResult load_failure(const std::string& path, std::string_view reason) {
  return LoadResult::err(GpuError::DeviceCreation(kivo_common::fill(
      "wgpu-native 라이브러리를 불러올 수 없습니다 ({}): {}", {path, reason})));
}

// dlerror() text of the last failure, or a fixed text when there is none.
std::string loader_reason() {
  const char* e = dlerror();
  return e != nullptr ? std::string(e) : std::string("unknown dlopen failure");
}

std::mutex g_mutex;
const WgpuApi* g_api = nullptr;  // set once, never freed

}  // namespace

std::string_view default_wgpu_library_path() { return KIVO_WGPU_LIBRARY; }

LoadResult load_wgpu_api(const std::string& path) {
  // RTLD_LOCAL keeps the library's symbols out of the global namespace;
  // RTLD_NODELETE keeps it mapped for callbacks that may still arrive.
  void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (lib == nullptr) return load_failure(path, loader_reason());
  auto api = std::make_unique<WgpuApi>();
#define KIVO_WGPU_LOAD(name)                                                           \
  api->name.raw = reinterpret_cast<decltype(api->name.raw)>(dlsym(lib, "wgpu" #name)); \
  if (api->name.raw == nullptr) return load_failure(path, "wgpu" #name " 이(가) 없음");
  KIVO_WGPU_FUNCTIONS(KIVO_WGPU_LOAD)
#undef KIVO_WGPU_LOAD
  return LoadResult(std::move(api));
}

ApiResult wgpu_api() {
  // Before the lock: in a forked child the parent may have held it.
  if (gpu_forked_child()) return ApiResult::err(forked_child_error());
  note_gpu_use();
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_api != nullptr) return ApiResult(g_api);
  // Loading runs the library's initialisers: one call into it.
  const LibraryCall call;
  LoadResult loaded = load_wgpu_api(std::string(default_wgpu_library_path()));
  if (!loaded) return ApiResult::err(loaded.error());
  g_api = std::move(loaded).value().release();
  return ApiResult(g_api);
}

}  // namespace kivo_gpu
