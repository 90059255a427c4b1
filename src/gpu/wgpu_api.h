// The WebGPU entry points of wgpu-native, loaded from its shared library on
// first GPU use (never at import), so a machine without the library still
// imports the module and gets a GpuError from the GPU backends.
//
// The library is the one of the PyPI package `wgpu` (pinned), found at run
// time: the embedding layer hands its path over (set_wgpu_library_path)
// before the first GPU use. The C API changes between wgpu-native versions
// and a call through a table of another version can end the process, so a
// library whose wgpuGetVersion differs from the version of the headers this
// is built against is refused before any other entry point is looked up.
//
// Every call of this component goes through the table; nothing links
// against the library. Entry points that abort the process in the wgpu-native
// version this is built against (wgpuInstanceWaitAny,
// wgpuShaderModuleGetCompilationInfo, wgpuDeviceCreateComputePipelineAsync,
// wgpuBufferReadMappedRange, the instance-feature queries) are left out on
// purpose.
//
// Each entry of the table counts as a LibraryCall (gpu_process.h) while it
// runs, so process exit can wait until no thread is inside the library.
#pragma once

#include <wgpu.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"
#include "gpu/gpu_error.h"
#include "gpu/gpu_process.h"

namespace kivo_gpu {

#define KIVO_WGPU_FUNCTIONS(X)                                                          \
  X(GetVersion)                                                                         \
  X(CreateInstance) X(InstanceRequestAdapter) X(InstanceProcessEvents) X(InstanceRelease) \
  X(AdapterGetInfo) X(AdapterGetLimits) X(AdapterRequestDevice) X(AdapterRelease)       \
  X(AdapterInfoFreeMembers)                                                             \
  X(DeviceGetLimits) X(DeviceGetQueue) X(DevicePoll) X(DevicePushErrorScope)            \
  X(DevicePopErrorScope) X(DeviceRelease)                                               \
  X(DeviceCreateBuffer) X(DeviceCreateBindGroup) X(DeviceCreateBindGroupLayout)         \
  X(DeviceCreatePipelineLayout) X(DeviceCreateShaderModule)                             \
  X(DeviceCreateComputePipeline) X(DeviceCreateCommandEncoder)                          \
  X(BufferGetMappedRange) X(BufferGetConstMappedRange) X(BufferMapAsync) X(BufferUnmap) \
  X(BufferRelease)                                                                      \
  X(BindGroupRelease) X(BindGroupLayoutRelease) X(PipelineLayoutRelease)                \
  X(ShaderModuleRelease) X(ComputePipelineRelease)                                      \
  X(CommandEncoderBeginComputePass) X(CommandEncoderCopyBufferToBuffer)                 \
  X(CommandEncoderFinish) X(CommandEncoderRelease) X(CommandBufferRelease)              \
  X(ComputePassEncoderSetPipeline) X(ComputePassEncoderSetBindGroup)                    \
  X(ComputePassEncoderDispatchWorkgroups) X(ComputePassEncoderEnd)                      \
  X(ComputePassEncoderRelease)                                                          \
  X(QueueSubmit) X(QueueWriteBuffer) X(QueueRelease)

// One entry point of the library: calling it calls `raw` as one
// LibraryCall.
template <class Fn>
struct LibraryEntry;
template <class R, class... A>
struct LibraryEntry<R (*)(A...)> {
  R (*raw)(A...) = nullptr;
  R operator()(A... args) const {
    const LibraryCall call;
    return raw(args...);
  }
};

// One entry per entry point, named without the "wgpu" prefix:
// api.DeviceCreateBuffer(...) calls wgpuDeviceCreateBuffer.
struct WgpuApi {
#define KIVO_WGPU_MEMBER(name) LibraryEntry<decltype(&::wgpu##name)> name;
  KIVO_WGPU_FUNCTIONS(KIVO_WGPU_MEMBER)
#undef KIVO_WGPU_MEMBER
};

// The wgpu-native version of the headers this is built against, as
// wgpuGetVersion reports it: one byte per component, major first
// (0x1d000101 is 29.0.1.1).
uint32_t expected_wgpu_version();
// The version of the `wgpu` package that ships that library ("0.32.0").
std::string_view wgpu_package_version();
// "29.0.1.1" for 0x1d000101.
std::string wgpu_version_text(uint32_t version);

// The library's path inside the folder of an installed `wgpu` package.
std::string wgpu_library_in_package(std::string_view package_dir);

// Sets where wgpu_api() loads the library from. The first path set stays
// for the rest of the process; later calls change nothing. Lock-free, so it
// is safe in a forked child.
void set_wgpu_library_path(std::string path);
// Whether a path has been set.
bool wgpu_library_path_set();
// The path set, or the empty text.
std::string wgpu_library_path();

// The table of the library at the path set, loaded on the first successful
// call and kept until the process ends. No path set (the `wgpu` package is
// not installed), a library that cannot be opened, one of another version
// or one that lacks an entry point is GpuError::DeviceCreation naming the
// path and the reason; nothing is kept, so the next call tries again. In a
// child forked after GPU use had begun: forked_child_error().
kivo_common::Result<const WgpuApi*, GpuError> wgpu_api();

// Loads a table from `path` without keeping it in the process-wide slot
// (the library, once opened, stays mapped until the process ends), refusing
// a library whose wgpuGetVersion is not `version`.
kivo_common::Result<std::unique_ptr<WgpuApi>, GpuError> load_wgpu_api(
    const std::string& path, uint32_t version = expected_wgpu_version());

// A string view of a NUL-free text for the C API.
inline WGPUStringView wgpu_str(std::string_view s) { return WGPUStringView{s.data(), s.size()}; }
// The text of a view returned by the library (not NUL-terminated; a null
// data pointer is the empty text).
inline std::string wgpu_text(WGPUStringView v) {
  if (v.data == nullptr) return {};
  if (v.length == WGPU_STRLEN) return std::string(v.data);
  return std::string(v.data, v.length);
}

}  // namespace kivo_gpu
