#include "gpu/wgpu_api.h"

#include <dlfcn.h>

#include <atomic>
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

// What to install instead, for the messages.
std::string install_advice() {
  return kivo_common::fill("pip install wgpu=={}", {wgpu_package_version()});
}

std::mutex g_mutex;
const WgpuApi* g_api = nullptr;  // set once, never freed
// Set once, never freed; an atomic pointer rather than a locked string so
// that setting it needs no lock a forked child could inherit taken.
constinit std::atomic<const std::string*> g_path{nullptr};

}  // namespace

uint32_t expected_wgpu_version() { return KIVO_WGPU_NATIVE_VERSION; }

std::string_view wgpu_package_version() { return KIVO_WGPU_PACKAGE_VERSION; }

std::string wgpu_version_text(uint32_t version) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out += '.';
    out += std::to_string((version >> shift) & 0xffu);
  }
  return out;
}

std::string wgpu_library_in_package(std::string_view package_dir) {
  std::string path(package_dir);
  if (!path.empty() && path.back() != '/') path += '/';
  return path + "resources/libwgpu_native-release.so";
}

void set_wgpu_library_path(std::string path) {
  auto fresh = std::make_unique<const std::string>(std::move(path));
  const std::string* expected = nullptr;
  if (g_path.compare_exchange_strong(expected, fresh.get(), std::memory_order_acq_rel)) fresh.release();
}

bool wgpu_library_path_set() { return g_path.load(std::memory_order_acquire) != nullptr; }

std::string wgpu_library_path() {
  const std::string* path = g_path.load(std::memory_order_acquire);
  return path != nullptr ? *path : std::string();
}

LoadResult load_wgpu_api(const std::string& path, uint32_t version) {
  // RTLD_LOCAL keeps the library's symbols out of the global namespace;
  // RTLD_NODELETE keeps it mapped for callbacks that may still arrive.
  void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (lib == nullptr) return load_failure(path, loader_reason());
  auto api = std::make_unique<WgpuApi>();
#define KIVO_WGPU_LOAD(name)                                                           \
  api->name.raw = reinterpret_cast<decltype(api->name.raw)>(dlsym(lib, "wgpu" #name)); \
  if (api->name.raw == nullptr) return load_failure(path, "wgpu" #name " 이(가) 없음");
  // The version first: the other entry points of another version may have
  // other signatures.
  KIVO_WGPU_LOAD(GetVersion)
  const uint32_t found = api->GetVersion.raw();
  if (found != version) {
    return load_failure(
        path, kivo_common::fill("버전 {} 입니다. 이 모듈은 wgpu-native {} (PyPI 패키지 wgpu=={}) 에 맞춰 "
                                "빌드되었습니다 — {} 로 맞는 버전을 설치하세요",
                                {wgpu_version_text(found), wgpu_version_text(version), wgpu_package_version(),
                                 install_advice()}));
  }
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
  const std::string* path = g_path.load(std::memory_order_acquire);
  if (path == nullptr) {
    return ApiResult::err(GpuError::DeviceCreation(kivo_common::fill(
        "wgpu-native 라이브러리를 찾을 수 없습니다: GPU backend 는 PyPI 패키지 wgpu=={} 의 wgpu-native 를 "
        "씁니다 — {} 로 설치하세요",
        {wgpu_package_version(), install_advice()})));
  }
  // Loading runs the library's initialisers: one call into it.
  const LibraryCall call;
  LoadResult loaded = load_wgpu_api(*path);
  if (!loaded) return ApiResult::err(loaded.error());
  g_api = std::move(loaded).value().release();
  return ApiResult(g_api);
}

}  // namespace kivo_gpu
