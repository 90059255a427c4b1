/*
 * Implements WgpuMatmulBackend. create acquires a device and compiles the complex_matmul pipeline.
 * matmul checks the sizes, reserves memory, narrows the operands to single precision and uploads
 * them. It then dispatches one pass, copies C to a staging buffer and maps that buffer back to the
 * host. kLayout fixes the binding order: A and B read-only, C writable, then a 32-byte uniform
 * record of sizes. The process keeps one backend in matmul_cache, made on first use through
 * cached_wgpu_matmul_backend.
 */
#include "gpu/matmul_backend.h"

#include <algorithm>

#include "common/checked.h"
#include "common/error.h"
#include "common/fmt.h"
#include "gpu/backend_cache.h"
#include "gpu/footprint.h"
#include "gpu/record_writer.h"
#include "gpu/shaders.h"

namespace kivo_gpu {

using kivo_common::fill;

namespace {

std::string num(uint64_t v) { return std::to_string(v); }

// The order must match the bound array in matmul: A, B, C, params.
constexpr Binding kLayout[] = {Binding::ReadOnlyStorage, Binding::ReadOnlyStorage, Binding::Storage,
                               Binding::Uniform};
constexpr WGPUBufferUsage kInput = WGPUBufferUsage_Storage;
constexpr WGPUBufferUsage kOutput = WGPUBufferUsage_Storage | WGPUBufferUsage_CopySrc;
// The kernel indexes with 32 bits, so every element count must stay below 2^32.
constexpr uint64_t kIndexLimit = uint64_t{1} << 32;

BackendCache<WgpuMatmulBackend>& matmul_cache() {
  // Allocated once and never freed here, so no destructor of the cache runs at process exit.
  static auto* cache = new BackendCache<WgpuMatmulBackend>("matmul");
  return *cache;
}

// Each real and imaginary part is cast to float on the host; this is the only rounding of the
// operands.
std::vector<C32> narrow(std::span<const WgpuMatmulBackend::C64> xs) {
  std::vector<C32> out(xs.size());
  for (size_t i = 0; i < xs.size(); ++i) {
    out[i] = C32(static_cast<float>(xs[i].real()), static_cast<float>(xs[i].imag()));
  }
  return out;
}

}  // namespace

WgpuMatmulBackend::Res<std::shared_ptr<WgpuMatmulBackend>> WgpuMatmulBackend::create(
    const WgpuMatmulOptions& options) {
  using Out = Res<std::shared_ptr<WgpuMatmulBackend>>;
  auto acquired = GpuDevice::acquire("tavro-sim wgpu matmul device");
  if (!acquired) return Out::err(acquired.error());
  std::shared_ptr<WgpuMatmulBackend> b(new WgpuMatmulBackend());
  b->device_ = std::move(acquired).value();
  // A missing grid_row means kMaxGridX, and any value is clamped to [1, kMaxGridX]: 0 becomes 1.
  b->grid_row_ = std::clamp(options.grid_row.value_or(kMaxGridX), 1u, kMaxGridX);
  GpuSection s(*b->device_);
  b->pipeline_ = s.pipeline("complex_matmul", shader_source("complex_matmul"), kLayout);
  // Errors gathered by the section while building the pipeline come back from close and become a
  // Shader error prefixed with "complex_matmul: ".
  if (auto err = s.close()) return Out::err(GpuError::Shader(fill("complex_matmul: {}", {*err})));
  return Out(std::move(b));
}

WgpuMatmulBackend::Res<std::vector<WgpuMatmulBackend::C64>> WgpuMatmulBackend::matmul(
    uint64_t m, uint64_t k, uint64_t n, std::span<const C64> a, std::span<const C64> b) const {
  using Out = Res<std::vector<C64>>;
  // The products are checked, so a wrapped m·k cannot match a.size() by accident; a mismatch is
  // fatal rather than a returned error.
  const auto mk = kivo_common::checked_mul(m, k), kn = kivo_common::checked_mul(k, n);
  if (!mk || !kn || a.size() != *mk || b.size() != *kn) {
    kivo_common::fatal(fill("matmul: operands of {} and {} values for m={} k={} n={}",
                            {num(a.size()), num(b.size()), num(m), num(k), num(n)}));
  }
  // This return comes before the index check, so m = 0 with any k returns an empty result.
  if (m == 0 || n == 0) return Out(std::vector<C64>{});
  const auto mn = kivo_common::checked_mul(m, n);
  // For example, m = n = 65536 gives m·n = 2^32, which is not below the limit and is refused
  // before any GPU work.
  if (!mn || *mn >= kIndexLimit || *mk >= kIndexLimit || *kn >= kIndexLimit) {
    return Out::err(GpuError::Unsupported(
        fill("matmul: m={} k={} n={} 는 32-bit index 한계 (m·n, m·k, k·n < 2^32) 초과", {num(m), num(k), num(n)})));
  }
  // An empty inner dimension leaves every sum empty.
  if (k == 0) return Out(std::vector<C64>(*mn));
  const GpuDevice& d = *device_;
  // Each buffer is checked against the device's binding limit before anything is allocated, so an
  // oversized call fails without GPU work.
  if (auto e = d.check_storage_binding("matmul A", *mk * sizeof(C32))) return Out::err(*e);
  if (auto e = d.check_storage_binding("matmul B", *kn * sizeof(C32))) return Out::err(*e);
  if (auto e = d.check_storage_binding("matmul C", *mn * sizeof(C32))) return Out::err(*e);
  // Spreads mn invocations over a grid whose rows are at most grid_row_ workgroups wide.
  auto grid = d.plan_grid("matmul pass", *mn, grid_row_);
  if (!grid) return Out::err(grid.error());

  // The single-precision operands on the host and in buffers, the product
  // in a buffer, in staging, on the host and widened (also the caller's
  // copy of it).
  const uint64_t c_bytes = *mn * sizeof(C32);
  // Bytes128 keeps these sums from overflowing 64 bits.
  const Bytes128 operand_bytes = Bytes128{*mk + *kn} * sizeof(C32);
  // Two filled input buffers, C counted twice (storage and staging), the 32-byte params record,
  // one pass and one copy. The host bytes cover the narrowed operands, the float readback and two
  // double-precision copies of C.
  const Footprint f = Footprint()
                          .buffer_with_contents(*mk * sizeof(C32))
                          .buffer_with_contents(*kn * sizeof(C32))
                          .buffer(c_bytes, 2)
                          .buffer_with_contents(32)
                          .passes(1)
                          .copies(1)
                          .host_bytes(operand_bytes + Bytes128{c_bytes} + 2 * Bytes128{*mn} * sizeof(C64));
  // held stays in scope through the upload, dispatch and readback, so the memory stays counted for
  // all of that work.
  auto held = reserve_memory(fill("matmul: m={} k={} n={}", {num(m), num(k), num(n)}), f);
  if (!held) return Out::err(held.error());
  const std::vector<C32> a32 = narrow(a), b32 = narrow(b);
  // Field offsets: m at 0, k at 4, n at 8, mn at 12, dispatches_x at 16. With n ≥ 1, m and n are
  // at most mn, so each value fits in a u32 after the index check.
  const Record params = RecordWriter(32).u32(0, m).u32(4, k).u32(8, n).u32(12, *mn).u32(16, grid.value().dispatches_x).take();
  GpuSection section(d);
  Buffer ba = section.buffer_init("matmul A", kInput, std::as_bytes(std::span(a32)));
  Buffer bb = section.buffer_init("matmul B", kInput, std::as_bytes(std::span(b32)));
  Buffer bc = section.buffer("matmul C", c_bytes, kOutput);
  Buffer bp = section.buffer_init("matmul params", usage::kUniform, params);
  const WGPUBuffer bound[] = {ba.get(), bb.get(), bc.get(), bp.get()};
  BindGroup group = section.bind_group("matmul BG", pipeline_, bound);
  Encoder enc(section, "matmul dispatch");
  enc.dispatch("matmul pass", pipeline_, group, grid.value());
  Buffer staging = section.buffer("matmul staging", c_bytes, usage::kStaging);
  enc.copy(bc.get(), staging.get(), c_bytes);
  CommandBuffer commands = enc.finish();
  // Errors from creating buffers, the bind group or the encoder surface here as Other, and nothing
  // is submitted.
  if (auto err = section.close()) return Out::err(GpuError::Other(fill("matmul: {}", {*err})));
  d.submit(std::move(commands));

  std::vector<PendingMap> maps;
  maps.emplace_back(d, staging.get(), c_bytes);
  // Blocks until the staging map has completed or failed; only then is failure() meaningful.
  wait_for_maps(d, maps);
  if (auto f = maps[0].failure()) {
    return Out::err(GpuError::Buffer(fill("matmul staging map failed: {}: {}", {f->first, f->second})));
  }
  std::vector<C32> c32(*mn);
  maps[0].copy_to(std::as_writable_bytes(std::span(c32)));
  // Each float of the result is widened back to double.
  return Out(std::vector<C64>(c32.begin(), c32.end()));
}

kivo_common::Result<std::shared_ptr<WgpuMatmulBackend>, GpuError> cached_wgpu_matmul_backend() {
  return matmul_cache().get_or_create([] { return WgpuMatmulBackend::create(); });
}

}  // namespace kivo_gpu
