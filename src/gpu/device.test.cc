/*
 * Exercises the device layer end to end: acquiring a Vulkan device and running the single_qubit
 * kernel through the section, encode, submit and map path; errors captured in sections without
 * ending the process, with the device still usable afterwards; limit-check messages that name the
 * object; a missing library reported as DeviceCreation; and the workgroup grid rule. Tests after
 * the first get their own device from the device() helper, and every pipeline is built in a
 * separate section that must close clean before it is used.
 */
#include "gpu/device.h"

#include <gtest/gtest.h>

#include <complex>
#include <vector>

#include "gpu/shaders.h"

namespace kivo_gpu {
namespace {

TEST(Device, AcquiresAVulkanAdapterAndRunsAKernel) {
  auto dev = GpuDevice::acquire("test device");
  ASSERT_TRUE(dev) << dev.error().display();
  EXPECT_NE(dev.value()->adapter_description().find("Vulkan"), std::string::npos);
  EXPECT_GE(dev.value()->limits().maxStorageBuffersPerShaderStage, 8u);
  GpuDevice& d = *dev.value();
  // Binding order must match the buffer order given to bind_group below: binding 0 is the state
  // buffer, binding 1 the uniform.
  const Binding layout[] = {Binding::Storage, Binding::Uniform};
  GpuSection build(d);
  Pipeline p = build.pipeline("single_qubit", shader_source("single_qubit"), layout);
  // close() returning nothing means none of the scopes caught an error, so the pipeline can be
  // used in later sections.
  ASSERT_FALSE(build.close());

  std::vector<std::complex<float>> state = {{1, 0}, {0, 0}, {0, 0}, {0, 0}};
  // r is 1/sqrt(2) as a float; the uniform's matrix holds (re, im) pairs for rows [r, r] and [r,
  // -r].
  const float r = 0.70710677f;
  // 4 u32 fields plus 8 floats make 48 bytes, the same size as the uniform buffer in the error
  // test; four complex floats make the 32-byte state and staging size.
  struct {
    uint32_t stride, n, dx, pad;
    float m[8];
  } rec = {1, 4, 0, 0, {r, 0, r, 0, r, 0, -r, 0}};
  GpuSection s(d);
  Buffer sb = s.buffer_init("state", usage::kState, std::as_bytes(std::span(state)));
  Buffer ub = s.buffer_init("uniform", usage::kUniform, std::as_bytes(std::span(&rec, 1)));
  Buffer staging = s.buffer("staging", 32, usage::kStaging);
  const WGPUBuffer bufs[] = {sb.get(), ub.get()};
  BindGroup bg = s.bind_group("bg", p, bufs);
  Encoder enc(s, "enc");
  // Two invocations give ceil(2/64) = 1 workgroup, a one-dimensional grid {1, 1, 0}.
  enc.dispatch("op", p, bg, workgroup_grid(2));
  enc.copy(sb.get(), staging.get(), 32);
  CommandBuffer cb = enc.finish();
  // Submission follows only a clean close, as the device's three-step rule requires.
  ASSERT_FALSE(s.close());
  d.submit(std::move(cb));
  std::vector<PendingMap> maps;
  // The mapping is requested after submission and completed by the polls in wait_for_maps.
  maps.emplace_back(d, staging.get(), 32);
  wait_for_maps(d, maps);
  ASSERT_FALSE(maps[0].failure());
  maps[0].copy_to(std::as_writable_bytes(std::span(state)));
  // From amplitudes (1, 0) the matrix gives r*1 + r*0 = r for index 0 and r*1 - r*0 = r for index
  // 1; index 2 stays zero.
  EXPECT_NEAR(state[0].real(), r, 1e-6);
  EXPECT_NEAR(state[1].real(), r, 1e-6);
  EXPECT_EQ(state[2], std::complex<float>(0, 0));
}

}  // namespace
}  // namespace kivo_gpu

namespace kivo_gpu {
namespace {

std::unique_ptr<GpuDevice> device() {
  auto d = GpuDevice::acquire("test device");
  EXPECT_TRUE(d) << d.error().display();
  return std::move(d).value();
}

// A kernel that the device still runs, after an error was captured.
void expect_usable(const GpuDevice& d) {
  const Binding layout[] = {Binding::Storage, Binding::Uniform};
  GpuSection s(d);
  s.pipeline("single_qubit", shader_source("single_qubit"), layout);
  EXPECT_FALSE(s.close());
}

TEST(Device, ErrorsAreCapturedNotFatal) {
  auto d = device();
  // A WGSL syntax error.
  const Binding one[] = {Binding::Storage};
  GpuSection shader(*d);
  shader.pipeline("broken", "@compute @workgroup_size(64) fn main( { this is not wgsl", one);
  const auto err = shader.close();
  ASSERT_TRUE(err);
  EXPECT_NE(err->find("Validation"), std::string::npos) << *err;
  expect_usable(*d);
  // An invalid dispatch: finished, captured, released unsubmitted.
  const Binding layout[] = {Binding::Storage, Binding::Uniform};
  GpuSection build(*d);
  Pipeline p = build.pipeline("single_qubit", shader_source("single_qubit"), layout);
  ASSERT_FALSE(build.close());

  GpuSection s(*d);
  Buffer state = s.buffer("state", 64, usage::kState);
  Buffer uniform = s.buffer("uniform", 48, usage::kUniform);
  const WGPUBuffer bound[] = {state.get(), uniform.get()};
  BindGroup bg = s.bind_group("bg", p, bound);
  Encoder enc(s, "enc");
  // One workgroup over the per-dimension limit; the error surfaces at close, and cb is released
  // unsubmitted when it goes out of scope.
  const Grid too_wide{d->limits().maxComputeWorkgroupsPerDimension + 1, 1, 0};
  enc.dispatch("op", p, bg, too_wide);
  CommandBuffer cb = enc.finish();
  EXPECT_TRUE(s.close());
  expect_usable(*d);
  // A buffer above the device limit, created mapped (mapping an invalid
  // buffer would end the process).
  GpuSection big(*d);
  // Adding 4 keeps the size a multiple of 4 while exceeding the limit; the empty prefix leaves the
  // buffer all zero.
  Buffer b = big.buffer_init("huge", usage::kState, d->limits().maxBufferSize + 4, {});
  EXPECT_TRUE(big.close());
  expect_usable(*d);
}

TEST(Device, LimitChecksNameTheObject) {
  auto d = device();
  const WGPULimits& lim = d->limits();
  EXPECT_FALSE(d->check_buffer("a", lim.maxBufferSize));
  EXPECT_EQ(d->check_buffer("a", lim.maxBufferSize + 1)->display(),
            "지원되지 않음: buffer \"a\" 의 크기 " + std::to_string(lim.maxBufferSize + 1) +
                " bytes 가 device 한계 max_buffer_size=" + std::to_string(lim.maxBufferSize) + " 를 초과합니다");
  EXPECT_FALSE(d->check_storage_binding("s", lim.maxStorageBufferBindingSize));
  if (lim.maxStorageBufferBindingSize < lim.maxBufferSize) {
    EXPECT_EQ(d->check_storage_binding("s", lim.maxStorageBufferBindingSize + 1)->display(),
              "지원되지 않음: storage binding \"s\" 의 크기 " + std::to_string(lim.maxStorageBufferBindingSize + 1) +
                  " bytes 가 device 한계 max_storage_buffer_binding_size=" +
                  std::to_string(lim.maxStorageBufferBindingSize) + " 를 초과합니다");
  }
  const uint32_t max = lim.maxComputeWorkgroupsPerDimension;
  // The limit itself is accepted on both axes; the reported grid shows the third dimension as 1.
  EXPECT_FALSE(d->check_grid("g", {max, max, 0}));
  EXPECT_EQ(d->check_grid("g", {1, max + 1, 0})->display(),
            "지원되지 않음: dispatch \"g\" 의 workgroup 격자 (1, " + std::to_string(max + 1) +
                ", 1) 가 device 한계 max_compute_workgroups_per_dimension=" + std::to_string(max) + " 를 초과합니다");
}

TEST(Device, MissingLibraryIsADeviceCreationError) {
  auto r = load_wgpu_api("/nonexistent/libwgpu_native.so");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), GpuError::Kind::DeviceCreation);
  // rfind(..., 0) == 0 checks only the prefix; the loader's own reason follows it.
  EXPECT_EQ(r.error().display().rfind(
                "wgpu device 생성 실패: wgpu-native 라이브러리를 불러올 수 없습니다 (/nonexistent/libwgpu_native.so): ", 0),
            0u)
      << r.error().display();
}

TEST(Dispatch, GridRule) {
  struct Case {
    uint32_t invocations;
    Grid want;
  };
  // 65 items need ceil(65/64) = 2 workgroups; 4194241 gives g = 65536 > 65535, so y =
  // ceil(65536/65535) = 2; ~0u gives g = 67108864 and y = ceil(67108864/65535) = 1025.
  const Case cases[] = {
      {0, {1, 1, 0}},
      {1, {1, 1, 0}},
      {64, {1, 1, 0}},
      {65, {2, 1, 0}},
      {4194240, {65535, 1, 0}},      // exactly 65535 workgroups
      {4194241, {65535, 2, 65535}},  // one item more
      {1u << 21, {32768, 1, 0}},     // single-qubit kernel at 22 qubits
      {1u << 22, {65535, 2, 65535}}, // single-qubit kernel at 23 qubits
      {1u << 26, {65535, 17, 65535}},
      {1u << 25, {65535, 9, 65535}},
      {1u << 27, {65535, 33, 65535}},
      {~0u, {65535, 1025, 65535}},
  };
  for (const Case& c : cases) EXPECT_EQ(workgroup_grid(c.invocations), c.want) << c.invocations;
}

}  // namespace
}  // namespace kivo_gpu
