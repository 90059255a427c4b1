// The WebGPU entry points of wgpu-native, loaded from its shared library on
// first GPU use (never at import), so a machine without the library still
// imports the module and gets a GpuError from the GPU backends.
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

// The path of the library found when the module was built.
std::string_view default_wgpu_library_path();

// The table of the library at default_wgpu_library_path(), loaded on the
// first successful call and kept until the process ends. A library that
// cannot be opened, or lacks an entry point, is GpuError::DeviceCreation
// naming the path and the loader's reason; nothing is kept, so the next call
// tries again. In a child forked after GPU use had begun: forked_child_error().
kivo_common::Result<const WgpuApi*, GpuError> wgpu_api();

// Loads a table from `path` without keeping it in the process-wide slot
// (the library, once opened, stays mapped until the process ends).
kivo_common::Result<std::unique_ptr<WgpuApi>, GpuError> load_wgpu_api(const std::string& path);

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
