#include "gpu/device.h"

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/fmt.h"

#if defined(__SANITIZE_ADDRESS__)
// Sanitizer builds: Mesa's software Vulkan driver and the WebGPU library
// keep allocations of their own until the process ends; they are not ours
// to report. Read by LeakSanitizer in every binary that links this file.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libvulkan_lvp.so\nleak:libwgpu_native-release.so\n";
}
#endif

namespace kivo_gpu {

namespace {

using DeviceResult = kivo_common::Result<std::unique_ptr<GpuDevice>, GpuError>;

// Outcome of a request whose callback the library fires during the call
// (or at the latest during the next processing of instance events).
template <class Handle>
struct Request {
  bool done = false;
  bool ok = false;
  Handle handle = nullptr;
  std::string message;
};

// The callbacks below run inside the library's own frames, which nothing
// may unwind: they are noexcept, and the only step that can fail (copying a
// message text) leaves the text out instead of throwing.
std::string text_of(WGPUStringView v) noexcept {
  try {
    return wgpu_text(v);
  } catch (const std::exception&) {
    return {};
  }
}

void on_adapter(WGPURequestAdapterStatus status, WGPUAdapter adapter, WGPUStringView message,
                void* userdata1, void*) noexcept {
  auto* r = static_cast<Request<WGPUAdapter>*>(userdata1);
  r->done = true;
  r->ok = status == WGPURequestAdapterStatus_Success && adapter != nullptr;
  r->handle = adapter;
  r->message = text_of(message);
}

void on_device(WGPURequestDeviceStatus status, WGPUDevice device, WGPUStringView message,
               void* userdata1, void*) noexcept {
  auto* r = static_cast<Request<WGPUDevice>*>(userdata1);
  r->done = true;
  r->ok = status == WGPURequestDeviceStatus_Success && device != nullptr;
  r->handle = device;
  r->message = text_of(message);
}

std::string_view error_type_name(WGPUErrorType type) {
  switch (type) {
    case WGPUErrorType_Validation: return "Validation";
    case WGPUErrorType_OutOfMemory: return "OutOfMemory";
    case WGPUErrorType_Internal: return "Internal";
    default: return "Unknown";
  }
}

void on_uncaptured(WGPUDevice const*, WGPUErrorType type, WGPUStringView message, void* userdata1,
                   void*) noexcept {
  auto* log = static_cast<DeviceErrorLog*>(userdata1);
  std::string text = text_of(message);
  std::lock_guard<std::mutex> lock(log->mutex);
  ++log->uncaptured;
  try {
    log->last_message = std::string(error_type_name(type)) + ": " + text;
  } catch (const std::exception&) {
    log->last_message.swap(text);
  }
}

void on_lost(WGPUDevice const*, WGPUDeviceLostReason, WGPUStringView message, void* userdata1,
             void*) noexcept {
  auto* log = static_cast<DeviceErrorLog*>(userdata1);
  std::string text = text_of(message);
  std::lock_guard<std::mutex> lock(log->mutex);
  log->lost = true;
  try {
    log->last_message = "device lost: " + text;
  } catch (const std::exception&) {
    log->last_message.swap(text);
  }
}

std::string_view backend_name(WGPUBackendType t) {
  switch (t) {
    case WGPUBackendType_Vulkan: return "Vulkan";
    case WGPUBackendType_OpenGL: return "OpenGL";
    case WGPUBackendType_OpenGLES: return "OpenGLES";
    case WGPUBackendType_Metal: return "Metal";
    case WGPUBackendType_D3D12: return "D3D12";
    default: return "other";
  }
}

std::string_view adapter_type_name(WGPUAdapterType t) {
  switch (t) {
    case WGPUAdapterType_DiscreteGPU: return "discrete GPU";
    case WGPUAdapterType_IntegratedGPU: return "integrated GPU";
    case WGPUAdapterType_CPU: return "CPU";
    default: return "unknown";
  }
}

std::string u64_text(uint64_t v) { return std::to_string(v); }

// ------------------------------------------------------ window-system log
//
// Mesa's device-selection layer, loaded by the Vulkan loader with every
// instance, probes for a Wayland display while adapters are enumerated; when
// XDG_RUNTIME_DIR is unset, the Wayland client library logs "error:
// XDG_RUNTIME_DIR is invalid or not set in the environment." to standard
// error for each probe. A compute device needs no display, so the probes of
// a device acquisition are kept quiet: when the library was first loaded by
// our own instance (nobody else in the process had it, so nobody set its log
// handler), its handler is replaced by one that writes exactly as the
// library's default handler does (the format to standard error) except on a
// thread that is acquiring a device. A library the process had loaded before
// is left alone, and the environment is never touched.

using WlLogFunc = void (*)(const char* format, va_list args);
using WlSetLogHandler = void (*)(WlLogFunc handler);
constexpr const char* kWaylandClient = "libwayland-client.so.0";

thread_local bool t_acquiring_device = false;

void window_system_log(const char* format, va_list args) {
  if (t_acquiring_device) return;
  std::vfprintf(stderr, format, args);
}

class WindowSystemLog {
 public:
  // Before the first instance: whether the process already has the library.
  void before_instance() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ != State::Unchecked) return;
    void* h = dlopen(kWaylandClient, RTLD_LAZY | RTLD_NOLOAD);
    if (h != nullptr) dlclose(h);
    state_ = h != nullptr ? State::LeftAlone : State::Pending;
  }
  // After the first instance: quiets the library our instance loaded. The
  // handle is kept, so the library stays loaded with its new handler.
  void after_instance() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ != State::Pending) return;
    state_ = State::LeftAlone;
    void* h = dlopen(kWaylandClient, RTLD_LAZY | RTLD_NOLOAD);
    if (h == nullptr) return;
    auto set = reinterpret_cast<WlSetLogHandler>(dlsym(h, "wl_log_set_handler_client"));
    if (set == nullptr) {
      dlclose(h);
      return;
    }
    set(&window_system_log);
    state_ = State::Quiet;
  }

 private:
  enum class State { Unchecked, Pending, LeftAlone, Quiet };
  std::mutex mutex_;
  State state_ = State::Unchecked;
};

WindowSystemLog& window_system_log_state() {
  static auto* s = new WindowSystemLog();  // never destroyed
  return *s;
}

// Marks the calling thread as acquiring a device for the scope.
struct AcquiringDevice {
  AcquiringDevice() { t_acquiring_device = true; }
  ~AcquiringDevice() { t_acquiring_device = false; }
};

// ------------------------------------------------------------ live devices

// Every device this process created and has not released, so process exit
// can wait for the work queued on each.
struct LiveDevices {
  std::mutex mutex;
  std::vector<std::pair<const WgpuApi*, WGPUDevice>> list;
};

LiveDevices& live_devices() {
  static auto* d = new LiveDevices();  // never destroyed: used during exit
  return *d;
}

void add_live_device(const WgpuApi* api, WGPUDevice device) {
  LiveDevices& d = live_devices();
  std::lock_guard<std::mutex> lock(d.mutex);
  d.list.emplace_back(api, device);
}

void remove_live_device(WGPUDevice device) {
  LiveDevices& d = live_devices();
  std::lock_guard<std::mutex> lock(d.mutex);
  std::erase_if(d.list, [&](const auto& e) { return e.second == device; });
}

}  // namespace

void finish_device_work_for_exit() noexcept {
  try {
    LiveDevices& d = live_devices();
    std::lock_guard<std::mutex> lock(d.mutex);
    // The library is closed to every other thread now; these calls bypass
    // the count.
    for (const auto& [api, device] : d.list) api->DevicePoll.raw(device, WGPU_TRUE, nullptr);
  } catch (const std::exception&) {
  }
}

DeviceResult GpuDevice::acquire(std::string_view label) {
  auto loaded = wgpu_api();
  if (!loaded) return DeviceResult::err(loaded.error());
  const WgpuApi& api = *loaded.value();

  std::unique_ptr<GpuDevice> dev(new GpuDevice());
  dev->api_ = &api;
  dev->log_ = std::make_shared<DeviceErrorLog>();
  const AcquiringDevice acquiring;
  WindowSystemLog& window_log = window_system_log_state();
  window_log.before_instance();

  // Vulkan only: without a Vulkan driver the library would otherwise fall
  // back to an OpenGL adapter without 64-bit integers and with fewer
  // storage buffers.
  WGPUInstanceExtras extras{};
  extras.chain.sType = static_cast<WGPUSType>(WGPUSType_InstanceExtras);
  extras.backends = WGPUInstanceBackend_Vulkan;
  extras.flags = WGPUInstanceFlag_Default;
  WGPUInstanceDescriptor instance_desc = WGPU_INSTANCE_DESCRIPTOR_INIT;
  instance_desc.nextInChain = &extras.chain;
  dev->instance_ = api.CreateInstance(&instance_desc);
  window_log.after_instance();
  if (dev->instance_ == nullptr) return DeviceResult::err(GpuError::NoAdapter());

  Request<WGPUAdapter> adapter_req;
  WGPURequestAdapterOptions options = WGPU_REQUEST_ADAPTER_OPTIONS_INIT;
  options.powerPreference = WGPUPowerPreference_HighPerformance;
  options.forceFallbackAdapter = WGPU_FALSE;
  options.backendType = WGPUBackendType_Vulkan;
  WGPURequestAdapterCallbackInfo adapter_cb = WGPU_REQUEST_ADAPTER_CALLBACK_INFO_INIT;
  adapter_cb.mode = WGPUCallbackMode_AllowProcessEvents;
  adapter_cb.callback = on_adapter;
  adapter_cb.userdata1 = &adapter_req;
  api.InstanceRequestAdapter(dev->instance_, &options, adapter_cb);
  if (!adapter_req.done) api.InstanceProcessEvents(dev->instance_);
  if (!adapter_req.done || !adapter_req.ok) {
    if (adapter_req.handle != nullptr) api.AdapterRelease(adapter_req.handle);
    return DeviceResult::err(GpuError::NoAdapter());
  }
  WGPUAdapter adapter = adapter_req.handle;
  struct AdapterGuard {
    const WgpuApi& api;
    WGPUAdapter a;
    ~AdapterGuard() { api.AdapterRelease(a); }
  } adapter_guard{api, adapter};

  WGPUAdapterInfo info = WGPU_ADAPTER_INFO_INIT;
  if (api.AdapterGetInfo(adapter, &info) != WGPUStatus_Success) {
    return DeviceResult::err(GpuError::NoAdapter());
  }
  const WGPUBackendType backend = info.backendType;
  dev->description_ = kivo_common::fill("{} ({}, {})", {wgpu_text(info.device), backend_name(backend),
                                                        adapter_type_name(info.adapterType)});
  api.AdapterInfoFreeMembers(info);
  if (backend != WGPUBackendType_Vulkan) return DeviceResult::err(GpuError::NoAdapter());

  // The adapter's own limits: asking for more than it offers fails.
  WGPULimits limits = WGPU_LIMITS_INIT;
  if (api.AdapterGetLimits(adapter, &limits) != WGPUStatus_Success) {
    return DeviceResult::err(GpuError::DeviceCreation("adapter limits unavailable"));
  }
  limits.nextInChain = nullptr;

  Request<WGPUDevice> device_req;
  WGPUDeviceDescriptor desc = WGPU_DEVICE_DESCRIPTOR_INIT;
  desc.label = wgpu_str(label);
  desc.requiredLimits = &limits;
  desc.deviceLostCallbackInfo.mode = WGPUCallbackMode_AllowSpontaneous;
  desc.deviceLostCallbackInfo.callback = on_lost;
  desc.deviceLostCallbackInfo.userdata1 = dev->log_.get();
  desc.uncapturedErrorCallbackInfo.callback = on_uncaptured;
  desc.uncapturedErrorCallbackInfo.userdata1 = dev->log_.get();
  WGPURequestDeviceCallbackInfo device_cb = WGPU_REQUEST_DEVICE_CALLBACK_INFO_INIT;
  device_cb.mode = WGPUCallbackMode_AllowProcessEvents;
  device_cb.callback = on_device;
  device_cb.userdata1 = &device_req;
  api.AdapterRequestDevice(adapter, &desc, device_cb);
  if (!device_req.done) api.InstanceProcessEvents(dev->instance_);
  if (!device_req.done || !device_req.ok) {
    if (device_req.handle != nullptr) api.DeviceRelease(device_req.handle);
    return DeviceResult::err(GpuError::DeviceCreation(
        device_req.done ? "RequestDeviceError(" + kivo_common::debug_str(device_req.message) + ")"
                        : std::string("RequestDeviceError(\"no answer\")")));
  }
  dev->device_ = device_req.handle;
  add_live_device(&api, dev->device_);
  dev->queue_ = api.DeviceGetQueue(dev->device_);
  WGPULimits granted = WGPU_LIMITS_INIT;
  if (api.DeviceGetLimits(dev->device_, &granted) == WGPUStatus_Success) {
    granted.nextInChain = nullptr;
    dev->limits_ = granted;
  } else {
    dev->limits_ = limits;
  }
  return DeviceResult(std::move(dev));
}

GpuDevice::~GpuDevice() {
  if (device_ != nullptr) remove_live_device(device_);
  if (queue_ != nullptr) api_->QueueRelease(queue_);
  if (device_ != nullptr) api_->DeviceRelease(device_);
  if (instance_ != nullptr) api_->InstanceRelease(instance_);
}

std::optional<GpuError> GpuDevice::check_buffer(std::string_view label, uint64_t bytes) const {
  if (bytes <= limits_.maxBufferSize) return std::nullopt;
  return GpuError::Unsupported(kivo_common::fill(
      "buffer {} 의 크기 {} bytes 가 device 한계 max_buffer_size={} 를 초과합니다",
      {kivo_common::debug_str(label), u64_text(bytes), u64_text(limits_.maxBufferSize)}));
}

std::optional<GpuError> GpuDevice::check_storage_binding(std::string_view label, uint64_t bytes) const {
  if (auto e = check_buffer(label, bytes)) return e;
  if (bytes <= limits_.maxStorageBufferBindingSize) return std::nullopt;
  return GpuError::Unsupported(kivo_common::fill(
      "storage binding {} 의 크기 {} bytes 가 device 한계 max_storage_buffer_binding_size={} 를 "
      "초과합니다",
      {kivo_common::debug_str(label), u64_text(bytes), u64_text(limits_.maxStorageBufferBindingSize)}));
}

std::optional<GpuError> GpuDevice::check_grid(std::string_view label, const Grid& grid) const {
  const uint32_t max = limits_.maxComputeWorkgroupsPerDimension;
  if (grid.x <= max && grid.y <= max) return std::nullopt;
  return GpuError::Unsupported(kivo_common::fill(
      "dispatch {} 의 workgroup 격자 ({}, {}, 1) 가 device 한계 max_compute_workgroups_per_dimension={} "
      "를 초과합니다",
      {kivo_common::debug_str(label), u64_text(grid.x), u64_text(grid.y), u64_text(max)}));
}

kivo_common::Result<Grid, GpuError> GpuDevice::plan_grid(std::string_view label, uint64_t invocations,
                                                         uint32_t row) const {
  using Out = kivo_common::Result<Grid, GpuError>;
  const std::optional<Grid> g = checked_grid(invocations, row);
  if (!g) {
    return Out::err(GpuError::Unsupported(kivo_common::fill(
        "dispatch {} 의 invocation 수 {} 가 32-bit index 한계 (2^32) 를 초과합니다",
        {kivo_common::debug_str(label), u64_text(invocations)})));
  }
  if (auto e = check_grid(label, *g)) return Out::err(std::move(*e));
  return Out(*g);
}

void GpuDevice::submit(CommandBuffer&& commands) const {
  const WGPUCommandBuffer cb = commands.get();
  api_->QueueSubmit(queue_, 1, &cb);
  commands.reset();
}

void GpuDevice::poll_wait() const { api_->DevicePoll(device_, WGPU_TRUE, nullptr); }

uint64_t GpuDevice::uncaptured_errors() const {
  std::lock_guard<std::mutex> lock(log_->mutex);
  return log_->uncaptured;
}

std::string GpuDevice::last_uncaptured_error() const {
  std::lock_guard<std::mutex> lock(log_->mutex);
  return log_->last_message;
}

// ---------------------------------------------------------------- sections

namespace {

// wgpu-native refuses the internal-error filter (it panics on it), so
// sections capture validation and out-of-memory errors; internal errors
// reach the uncaptured-error handler, which a section also checks.
constexpr WGPUErrorFilter kFilters[] = {WGPUErrorFilter_Validation, WGPUErrorFilter_OutOfMemory};

struct PopResult {
  bool done = false;
  std::optional<std::string> error;
};

void on_pop(WGPUPopErrorScopeStatus status, WGPUErrorType type, WGPUStringView message,
            void* userdata1, void*) noexcept {
  auto* r = static_cast<PopResult*>(userdata1);
  r->done = true;
  if (status == WGPUPopErrorScopeStatus_Success && type == WGPUErrorType_NoError) return;
  try {
    r->error = status != WGPUPopErrorScopeStatus_Success
                   ? "error scope: " + text_of(message)
                   : std::string(error_type_name(type)) + ": " + text_of(message);
  } catch (const std::exception&) {
    r->error.emplace();  // an error without its text
  }
}

}  // namespace

namespace {

// Pops `count` scopes (the callback fires during the call) and returns the
// first error any of them caught.
std::optional<std::string> pop_scopes(const GpuDevice& dev, int count) {
  std::optional<std::string> first;
  for (; count > 0; --count) {
    PopResult r;
    WGPUPopErrorScopeCallbackInfo cb = WGPU_POP_ERROR_SCOPE_CALLBACK_INFO_INIT;
    cb.mode = WGPUCallbackMode_AllowSpontaneous;
    cb.callback = on_pop;
    cb.userdata1 = &r;
    dev.api().DevicePopErrorScope(dev.handle(), cb);
    if (first) continue;
    if (!r.done) {
      first = std::string("error scope: no answer");
    } else if (r.error) {
      first = std::move(r.error);
    }
  }
  return first;
}

void push_scopes(const GpuDevice& dev) {
  for (WGPUErrorFilter f : kFilters) dev.api().DevicePushErrorScope(dev.handle(), f);
}

constexpr int kScopeCount = static_cast<int>(std::size(kFilters));

}  // namespace

GpuSection::GpuSection(const GpuDevice& device) : dev_(device) {
  uncaptured_at_start_ = dev_.uncaptured_errors();
  push_scopes(dev_);
  pushed_ = kScopeCount;
}

GpuSection::~GpuSection() { pop_all(nullptr); }

void GpuSection::pop_all(std::optional<std::string>* first) {
  std::optional<std::string> e = pop_scopes(dev_, pushed_);
  pushed_ = 0;
  if (first != nullptr && !*first) *first = std::move(e);
}

std::optional<std::string> GpuSection::close() {
  std::optional<std::string> first = local_failure_;
  pop_all(&first);
  if (!first && dev_.uncaptured_errors() != uncaptured_at_start_) first = dev_.last_uncaptured_error();
  return first;
}

void GpuSection::fail(std::string message) {
  if (!local_failure_) local_failure_ = std::move(message);
}

Buffer GpuSection::buffer(std::string_view label, uint64_t bytes, WGPUBufferUsage usage) {
  WGPUBufferDescriptor d = WGPU_BUFFER_DESCRIPTOR_INIT;
  d.label = wgpu_str(label);
  d.usage = usage;
  d.size = bytes;
  d.mappedAtCreation = WGPU_FALSE;
  return Buffer(&dev_.api(), dev_.api().DeviceCreateBuffer(dev_.handle(), &d));
}

Buffer GpuSection::buffer_init(std::string_view label, WGPUBufferUsage usage,
                               std::span<const std::byte> bytes) {
  return buffer_init(label, usage, bytes.size(), bytes);
}

Buffer GpuSection::buffer_init(std::string_view label, WGPUBufferUsage usage, uint64_t size,
                               std::span<const std::byte> prefix) {
  const WgpuApi& api = dev_.api();
  WGPUBufferDescriptor d = WGPU_BUFFER_DESCRIPTOR_INIT;
  d.label = wgpu_str(label);
  d.usage = usage;
  d.size = size;
  d.mappedAtCreation = WGPU_TRUE;
  // Mapping a buffer whose creation failed ends the process, so the
  // creation gets scopes of its own, checked before the mapping.
  push_scopes(dev_);
  Buffer b(&api, api.DeviceCreateBuffer(dev_.handle(), &d));
  if (auto err = pop_scopes(dev_, kScopeCount)) {
    fail(*err);
    return b;
  }
  if (!b) {
    fail(kivo_common::fill("buffer {} could not be created", {kivo_common::debug_str(label)}));
    return b;
  }
  // A buffer mapped at creation starts zeroed.
  void* dst = size == 0 ? nullptr : api.BufferGetMappedRange(b.get(), 0, size);
  if (dst == nullptr && size != 0) {
    fail(kivo_common::fill("buffer {} could not be mapped at creation", {kivo_common::debug_str(label)}));
    return b;
  }
  if (dst != nullptr) std::memcpy(dst, prefix.data(), std::min<uint64_t>(prefix.size(), size));
  api.BufferUnmap(b.get());
  return b;
}

void GpuSection::write(WGPUBuffer buffer, uint64_t offset, std::span<const std::byte> bytes) {
  dev_.api().QueueWriteBuffer(dev_.queue(), buffer, offset, bytes.data(), bytes.size());
}

BindGroup GpuSection::bind_group(std::string_view label, const Pipeline& pipeline,
                                 std::span<const WGPUBuffer> buffers) {
  if (buffers.size() != pipeline.bindings.size()) {
    kivo_common::fatal(kivo_common::fill("bind group {}: {} buffers for {} bindings",
                                         {kivo_common::debug_str(label), u64_text(buffers.size()),
                                          u64_text(pipeline.bindings.size())}));
  }
  std::vector<WGPUBindGroupEntry> entries(buffers.size());
  for (size_t i = 0; i < buffers.size(); ++i) {
    entries[i] = WGPU_BIND_GROUP_ENTRY_INIT;
    entries[i].binding = static_cast<uint32_t>(i);
    entries[i].buffer = buffers[i];
    entries[i].offset = 0;
    entries[i].size = WGPU_WHOLE_SIZE;
  }
  WGPUBindGroupDescriptor d = WGPU_BIND_GROUP_DESCRIPTOR_INIT;
  d.label = wgpu_str(label);
  d.layout = pipeline.layout.get();
  d.entryCount = entries.size();
  d.entries = entries.data();
  return BindGroup(&dev_.api(), dev_.api().DeviceCreateBindGroup(dev_.handle(), &d));
}

Pipeline GpuSection::pipeline(std::string_view name, std::string_view wgsl,
                              std::span<const Binding> bindings) {
  const WgpuApi& api = dev_.api();
  const std::string n(name);
  const std::string shader_label = n + " shader", bgl_label = n + " bgl", pl_label = n + " pl",
                    pipeline_label = n + " pipeline";

  WGPUShaderSourceWGSL source = WGPU_SHADER_SOURCE_WGSL_INIT;
  source.code = wgpu_str(wgsl);
  WGPUShaderModuleDescriptor module_desc = WGPU_SHADER_MODULE_DESCRIPTOR_INIT;
  module_desc.nextInChain = &source.chain;
  module_desc.label = wgpu_str(shader_label);
  Owned<WGPUShaderModule> module(&api, api.DeviceCreateShaderModule(dev_.handle(), &module_desc));

  std::vector<WGPUBindGroupLayoutEntry> entries(bindings.size());
  for (size_t i = 0; i < bindings.size(); ++i) {
    entries[i] = WGPU_BIND_GROUP_LAYOUT_ENTRY_INIT;
    entries[i].binding = static_cast<uint32_t>(i);
    entries[i].visibility = WGPUShaderStage_Compute;
    entries[i].buffer.hasDynamicOffset = WGPU_FALSE;
    entries[i].buffer.minBindingSize = 0;
    switch (bindings[i]) {
      case Binding::Storage: entries[i].buffer.type = WGPUBufferBindingType_Storage; break;
      case Binding::ReadOnlyStorage: entries[i].buffer.type = WGPUBufferBindingType_ReadOnlyStorage; break;
      case Binding::Uniform: entries[i].buffer.type = WGPUBufferBindingType_Uniform; break;
    }
  }
  WGPUBindGroupLayoutDescriptor bgl_desc = WGPU_BIND_GROUP_LAYOUT_DESCRIPTOR_INIT;
  bgl_desc.label = wgpu_str(bgl_label);
  bgl_desc.entryCount = entries.size();
  bgl_desc.entries = entries.data();
  Pipeline out;
  out.layout = Owned<WGPUBindGroupLayout>(&api, api.DeviceCreateBindGroupLayout(dev_.handle(), &bgl_desc));
  out.bindings.assign(bindings.begin(), bindings.end());

  const WGPUBindGroupLayout layouts[] = {out.layout.get()};
  WGPUPipelineLayoutDescriptor pl_desc = WGPU_PIPELINE_LAYOUT_DESCRIPTOR_INIT;
  pl_desc.label = wgpu_str(pl_label);
  pl_desc.bindGroupLayoutCount = 1;
  pl_desc.bindGroupLayouts = layouts;
  Owned<WGPUPipelineLayout> pl(&api, api.DeviceCreatePipelineLayout(dev_.handle(), &pl_desc));

  WGPUComputePipelineDescriptor cp_desc = WGPU_COMPUTE_PIPELINE_DESCRIPTOR_INIT;
  cp_desc.label = wgpu_str(pipeline_label);
  cp_desc.layout = pl.get();
  cp_desc.compute.module = module.get();
  cp_desc.compute.entryPoint = wgpu_str("main");
  out.pipeline = Owned<WGPUComputePipeline>(&api, api.DeviceCreateComputePipeline(dev_.handle(), &cp_desc));
  return out;
}

// ---------------------------------------------------------------- encoding

Encoder::Encoder(GpuSection& section, std::string_view label) : api_(&section.device().api()) {
  WGPUCommandEncoderDescriptor d = WGPU_COMMAND_ENCODER_DESCRIPTOR_INIT;
  d.label = wgpu_str(label);
  enc_ = Owned<WGPUCommandEncoder>(api_, api_->DeviceCreateCommandEncoder(section.device().handle(), &d));
}

void Encoder::dispatch(std::string_view pass_label, const Pipeline& pipeline, const BindGroup& group,
                       const Grid& grid) {
  WGPUComputePassDescriptor d = WGPU_COMPUTE_PASS_DESCRIPTOR_INIT;
  d.label = wgpu_str(pass_label);
  Owned<WGPUComputePassEncoder> pass(api_, api_->CommandEncoderBeginComputePass(enc_.get(), &d));
  api_->ComputePassEncoderSetPipeline(pass.get(), pipeline.pipeline.get());
  api_->ComputePassEncoderSetBindGroup(pass.get(), 0, group.get(), 0, nullptr);
  api_->ComputePassEncoderDispatchWorkgroups(pass.get(), grid.x, grid.y, 1);
  api_->ComputePassEncoderEnd(pass.get());
}

void Encoder::copy(WGPUBuffer from, WGPUBuffer to, uint64_t bytes, uint64_t to_offset) {
  api_->CommandEncoderCopyBufferToBuffer(enc_.get(), from, 0, to, to_offset, bytes);
}

CommandBuffer Encoder::finish() {
  WGPUCommandBufferDescriptor d = WGPU_COMMAND_BUFFER_DESCRIPTOR_INIT;
  return CommandBuffer(api_, api_->CommandEncoderFinish(enc_.get(), &d));
}

// ---------------------------------------------------------------- read-back

namespace {

void on_map(WGPUMapAsyncStatus status, WGPUStringView message, void* userdata1, void*) noexcept {
  // The callback owns one reference to the shared state, so it may arrive
  // after the waiting side has given up.
  auto* holder = static_cast<std::shared_ptr<PendingMap::State>*>(userdata1);
  PendingMap::State& s = **holder;
  s.status = status;
  s.message = text_of(message);
  s.done.store(true, std::memory_order_release);
  delete holder;
}

std::string map_status_name(WGPUMapAsyncStatus s) {
  switch (s) {
    case WGPUMapAsyncStatus_Success: return "Success";
    case WGPUMapAsyncStatus_CallbackCancelled: return "CallbackCancelled";
    case WGPUMapAsyncStatus_Error: return "Error";
    case WGPUMapAsyncStatus_Aborted: return "Aborted";
    default: return "Unknown";
  }
}

}  // namespace

PendingMap::PendingMap(const GpuDevice& device, WGPUBuffer staging, uint64_t size)
    : dev_(device), staging_(staging), size_(size), state_(std::make_shared<State>()) {
  WGPUBufferMapCallbackInfo cb = WGPU_BUFFER_MAP_CALLBACK_INFO_INIT;
  cb.mode = WGPUCallbackMode_AllowProcessEvents;
  cb.callback = on_map;
  cb.userdata1 = new std::shared_ptr<State>(state_);
  GpuSection section(device);
  device.api().BufferMapAsync(staging, WGPUMapMode_Read, 0, size, cb);
  // A refused request (also answered through the callback) is reported as
  // a mapping failure.
  refused_ = section.close();
}

std::optional<std::pair<std::string_view, std::string>> PendingMap::failure() const {
  if (refused_) {
    return std::pair<std::string_view, std::string>{"map_async", "Refused(" + kivo_common::debug_str(*refused_) + ")"};
  }
  if (!state_->done.load(std::memory_order_acquire)) {
    return std::pair<std::string_view, std::string>{"recv map", "RecvError"};
  }
  if (state_->status != WGPUMapAsyncStatus_Success) {
    return std::pair<std::string_view, std::string>{
        "map_async", map_status_name(state_->status) + "(" + kivo_common::debug_str(state_->message) + ")"};
  }
  return std::nullopt;
}

bool PendingMap::done() const { return state_->done.load(std::memory_order_acquire); }

void wait_for_maps(const GpuDevice& device, std::span<const PendingMap> maps) {
  // One blocking poll completes the work and runs the callbacks. Another
  // thread's poll may be delivering ours meanwhile (several threads read
  // back from one device), so the waiting goes on, yielding, for a while
  // before an unanswered mapping is given up.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (int round = 0;; ++round) {
    device.poll_wait();
    bool all = true;
    for (const PendingMap& m : maps) all = all && m.done();
    if (all) return;
    if (round >= 4 && std::chrono::steady_clock::now() > give_up) return;
    if (round >= 4) std::this_thread::yield();
  }
}

void PendingMap::copy_to(std::span<std::byte> out) {
  const WgpuApi& api = dev_.api();
  const void* src = api.BufferGetConstMappedRange(staging_, 0, size_);
  if (src == nullptr || out.size() != size_) {
    kivo_common::fatal("mapped staging buffer range does not suit the read-back");
  }
  std::memcpy(out.data(), src, size_);
  api.BufferUnmap(staging_);
}

}  // namespace kivo_gpu
