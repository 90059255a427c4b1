// One WebGPU device of a GPU engine, and the guarded way every engine uses
// it.
//
// wgpu-native aborts the whole process on a validation error that nobody
// captures, and on the submission of a command buffer whose encoding was
// invalid. So every engine works in three steps:
//   1. check sizes and dispatches against the device's limits first
//      (check_buffer, check_storage_binding, check_grid: GpuError::Unsupported);
//   2. create buffers, bind groups and pipelines and encode the command
//      buffer inside a GpuSection, which captures everything the
//      implementation reports (validation, out of memory, internal) in error
//      scopes, and close it;
//   3. submit only when the section closed clean; otherwise release
//      everything unsubmitted and return the error.
// An uncaptured-error handler is installed as well, so an error outside any
// section is recorded instead of ending the process.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "gpu/dispatch.h"
#include "gpu/gpu_error.h"
#include "gpu/wgpu_api.h"

namespace kivo_gpu {

// Release of each handle kind through the loaded table.
inline void wgpu_release(const WgpuApi& a, WGPUBuffer h) { a.BufferRelease(h); }
inline void wgpu_release(const WgpuApi& a, WGPUBindGroup h) { a.BindGroupRelease(h); }
inline void wgpu_release(const WgpuApi& a, WGPUBindGroupLayout h) { a.BindGroupLayoutRelease(h); }
inline void wgpu_release(const WgpuApi& a, WGPUPipelineLayout h) { a.PipelineLayoutRelease(h); }
inline void wgpu_release(const WgpuApi& a, WGPUShaderModule h) { a.ShaderModuleRelease(h); }
inline void wgpu_release(const WgpuApi& a, WGPUComputePipeline h) { a.ComputePipelineRelease(h); }
inline void wgpu_release(const WgpuApi& a, WGPUCommandEncoder h) { a.CommandEncoderRelease(h); }
inline void wgpu_release(const WgpuApi& a, WGPUCommandBuffer h) { a.CommandBufferRelease(h); }
inline void wgpu_release(const WgpuApi& a, WGPUComputePassEncoder h) { a.ComputePassEncoderRelease(h); }

// Owning handle: releases its object when destroyed. Move-only.
template <class H>
class Owned {
 public:
  Owned() = default;
  Owned(const WgpuApi* api, H h) : api_(api), h_(h) {}
  Owned(Owned&& o) noexcept : api_(o.api_), h_(std::exchange(o.h_, nullptr)) {}
  Owned& operator=(Owned&& o) noexcept {
    if (this != &o) {
      reset();
      api_ = o.api_;
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() { reset(); }

  H get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  void reset() {
    if (h_ != nullptr) wgpu_release(*api_, std::exchange(h_, nullptr));
  }

 private:
  const WgpuApi* api_ = nullptr;
  H h_ = nullptr;
};

using Buffer = Owned<WGPUBuffer>;
using BindGroup = Owned<WGPUBindGroup>;
using CommandBuffer = Owned<WGPUCommandBuffer>;

// Buffer usages, as the implementation spells them.
namespace usage {
inline constexpr WGPUBufferUsage kState = WGPUBufferUsage_Storage | WGPUBufferUsage_CopyDst | WGPUBufferUsage_CopySrc;
inline constexpr WGPUBufferUsage kStaging = WGPUBufferUsage_MapRead | WGPUBufferUsage_CopyDst;
inline constexpr WGPUBufferUsage kUniform = WGPUBufferUsage_Uniform | WGPUBufferUsage_CopyDst;
}  // namespace usage

// What one binding of a compute pipeline's bind group layout is.
enum class Binding : uint8_t { Storage, ReadOnlyStorage, Uniform };

// A compute pipeline together with its bind group layout (used again for
// every bind group made for it).
struct Pipeline {
  Owned<WGPUComputePipeline> pipeline;
  Owned<WGPUBindGroupLayout> layout;
  std::vector<Binding> bindings;
};

// Errors the implementation reported outside any error scope, and device
// loss. Shared with the device's callbacks.
struct DeviceErrorLog {
  std::mutex mutex;
  uint64_t uncaptured = 0;
  std::string last_message;
  bool lost = false;
};

class GpuDevice {
 public:
  // Acquires a Vulkan adapter and a device labelled `label` with the
  // adapter's own limits. NoAdapter when the library finds no Vulkan adapter
  // (or only a non-Vulkan one); DeviceCreation when the library cannot be
  // loaded or the adapter refuses the device, with the implementation's
  // reason.
  static kivo_common::Result<std::unique_ptr<GpuDevice>, GpuError> acquire(std::string_view label);

  ~GpuDevice();
  GpuDevice(const GpuDevice&) = delete;
  GpuDevice& operator=(const GpuDevice&) = delete;

  const WgpuApi& api() const { return *api_; }
  WGPUDevice handle() const { return device_; }
  const WGPULimits& limits() const { return limits_; }
  // "llvmpipe (LLVM 15.0.6, 256 bits) (Vulkan, CPU)" and the like.
  const std::string& adapter_description() const { return description_; }

  // Size checks against the device limits; each returns the Unsupported
  // error naming the object's label, or nothing.
  std::optional<GpuError> check_buffer(std::string_view label, uint64_t bytes) const;
  std::optional<GpuError> check_storage_binding(std::string_view label, uint64_t bytes) const;
  std::optional<GpuError> check_grid(std::string_view label, const Grid& grid) const;
  // The grid of a dispatch of `invocations` work items (checked_grid), also
  // checked against the per-dimension limit; Unsupported when a 32-bit
  // index cannot address it or the device refuses the grid.
  kivo_common::Result<Grid, GpuError> plan_grid(std::string_view label, uint64_t invocations,
                                                uint32_t row = kMaxGridX) const;

  WGPUQueue queue() const { return queue_; }

  // Submits one command buffer that a clean GpuSection produced.
  void submit(CommandBuffer&& commands) const;
  // Blocks until all submitted work of the device is done.
  void poll_wait() const;

  // Number of errors that reached the uncaptured-error handler so far, and
  // the text of the last one.
  uint64_t uncaptured_errors() const;
  std::string last_uncaptured_error() const;

 private:
  GpuDevice() = default;
  const WgpuApi* api_ = nullptr;
  std::shared_ptr<DeviceErrorLog> log_;
  WGPUInstance instance_ = nullptr;
  WGPUDevice device_ = nullptr;
  WGPUQueue queue_ = nullptr;
  WGPULimits limits_{};
  std::string description_;
};

// The encoding part of one operation: pushes validation, out-of-memory and
// internal error scopes on construction and pops them in close() (or in the
// destructor, on an early way out), so everything created or encoded
// through it is captured. Error scopes belong to the calling thread; a
// section is used by one thread only.
class GpuSection {
 public:
  explicit GpuSection(const GpuDevice& device);
  ~GpuSection();
  GpuSection(const GpuSection&) = delete;
  GpuSection& operator=(const GpuSection&) = delete;

  const GpuDevice& device() const { return dev_; }

  Buffer buffer(std::string_view label, uint64_t bytes, WGPUBufferUsage usage);
  // A buffer created with its contents (bytes.size() a multiple of 4).
  Buffer buffer_init(std::string_view label, WGPUBufferUsage usage, std::span<const std::byte> bytes);
  // A buffer of `size` bytes (a multiple of 4) that starts with `prefix`
  // and is zero beyond it.
  Buffer buffer_init(std::string_view label, WGPUBufferUsage usage, uint64_t size,
                     std::span<const std::byte> prefix);
  // A bind group on the pipeline's layout: binding i = buffers[i], whole.
  BindGroup bind_group(std::string_view label, const Pipeline& pipeline,
                       std::span<const WGPUBuffer> buffers);
  // A compute pipeline from WGSL text with entry point "main" and one bind
  // group of the given bindings; labels "{name} shader", "{name} bgl",
  // "{name} pl", "{name} pipeline".
  Pipeline pipeline(std::string_view name, std::string_view wgsl, std::span<const Binding> bindings);

  // Queues a write of `bytes` into `buffer` at `offset` (both multiples of
  // 4), ordered before the next submission.
  void write(WGPUBuffer buffer, uint64_t offset, std::span<const std::byte> bytes);

  // Pops the scopes; the first error any of them (or this section) caught,
  // as the implementation's text, else nothing. Call once.
  std::optional<std::string> close();

  // Records a failure found on the host side (an unmappable buffer).
  void fail(std::string message);

 private:
  void pop_all(std::optional<std::string>* first);
  const GpuDevice& dev_;
  int pushed_ = 0;
  uint64_t uncaptured_at_start_ = 0;
  std::optional<std::string> local_failure_;
};

// A command encoder used inside a GpuSection.
class Encoder {
 public:
  Encoder(GpuSection& section, std::string_view label);
  // One compute pass: pipeline, bind group 0, dispatch (grid.x, grid.y, 1).
  void dispatch(std::string_view pass_label, const Pipeline& pipeline, const BindGroup& group,
                const Grid& grid);
  void copy(WGPUBuffer from, WGPUBuffer to, uint64_t bytes, uint64_t to_offset = 0);
  CommandBuffer finish();

 private:
  const WgpuApi* api_;
  Owned<WGPUCommandEncoder> enc_;
};

// One read mapping of a staging buffer: requested by map_read, completed by
// a later poll_wait of the device.
class PendingMap {
 public:
  struct State {
    std::atomic<bool> done{false};
    WGPUMapAsyncStatus status = WGPUMapAsyncStatus_Success;
    std::string message;
  };

  // Requests the mapping of bytes [0, size) of `staging`.
  PendingMap(const GpuDevice& device, WGPUBuffer staging, uint64_t size);

  bool done() const;
  // After poll_wait: nothing when mapped, else the failure text in the
  // form of the read-back messages: {"recv map", debug text} when the
  // mapping never completed, {"map_async", debug text} when it failed.
  std::optional<std::pair<std::string_view, std::string>> failure() const;
  // Copies the mapped bytes out (size() bytes into out) and unmaps.
  void copy_to(std::span<std::byte> out);
  uint64_t size() const { return size_; }

 private:
  const GpuDevice& dev_;
  WGPUBuffer staging_;
  uint64_t size_;
  std::shared_ptr<State> state_;  // written by the callback
  std::optional<std::string> refused_;
};

// Polls the device until every mapping has answered (or, after a few
// blocking polls, about ten seconds have passed; an unanswered mapping then
// reports "recv map").
void wait_for_maps(const GpuDevice& device, std::span<const PendingMap> maps);

// Waits until every device this process created and still holds has
// finished the work queued on it. Only for close_gpu_for_exit (the library
// is closed to every other thread then).
void finish_device_work_for_exit() noexcept;

}  // namespace kivo_gpu
