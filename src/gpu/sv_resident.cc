// The resident operations of the GPU state-vector engine: a state of at
// most chunk_qubits qubits kept in one GPU buffer for a whole shot, with
// reductions, collapse and uniform numbers computed on the GPU.
#include <algorithm>
#include <bit>
#include <cmath>

#include "common/drawable.h"
#include "common/error.h"
#include "common/fmt.h"
#include "gpu/sv_backend.h"
#include "gpu/sv_internal.h"

namespace kivo_gpu {

using kivo_common::fill;
using sv_detail::Wording;

namespace {

std::string num(uint64_t v) { return std::to_string(v); }

// Usage of buffers a kernel writes and that are then copied into a staging buffer: storage for the
// binding, copy source for the copy.
constexpr WGPUBufferUsage kResult = WGPUBufferUsage_Storage | WGPUBufferUsage_CopySrc;

// For a power of two this is its log2: 1024 amplitudes give 10 qubits.
unsigned qubits_of(uint64_t n_amplitudes) { return static_cast<unsigned>(std::countr_zero(n_amplitudes)); }

// Maps one staging buffer after a submission and copies it out; the
// read-back messages of the resident operations.
GpuStatus read_back(const GpuDevice& device, const Buffer& staging, std::span<std::byte> out) {
  // One mapping of the whole staging buffer, waited on at once; the caller submits the copy into
  // `staging` before this call.
  std::vector<PendingMap> maps;
  maps.emplace_back(device, staging.get(), out.size());
  wait_for_maps(device, maps);
  // On a mapping failure its two parts are joined by ": " into a Buffer error, and `out` is not
  // written.
  if (auto f = maps[0].failure()) return GpuError::Buffer(std::string(f->first) + ": " + f->second);
  maps[0].copy_to(out);
  return std::nullopt;
}

}  // namespace

GpuStatus WgpuStatevectorBackend::check_resident_qubit(uint64_t n_amplitudes, uint64_t qubit) const {
  // Zero, one and non-powers of two are refused: 6 amplitudes fail, 8 pass.
  if (n_amplitudes < 2 || !std::has_single_bit(n_amplitudes)) {
    return GpuError::Unsupported(fill("n_amplitudes = {} 는 2^k (k≥1) 이어야 함", {num(n_amplitudes)}));
  }
  const unsigned n = qubits_of(n_amplitudes);
  // The qubit must be below log2 of the amplitude count: with 8 amplitudes only qubits 0 to 2
  // pass.
  if (qubit >= n) return GpuError::Unsupported(fill("qubit {} 범위 밖 (n_qubits={})", {num(qubit), num(n)}));
  return std::nullopt;
}

WgpuStatevectorBackend::Res<Buffer> WgpuStatevectorBackend::create_zero_state_buffer(uint64_t n_amplitudes) const {
  // An invalid size goes to kivo_common::fatal rather than being returned as an error as in the
  // other operations here.
  if (n_amplitudes < 2 || !std::has_single_bit(n_amplitudes)) {
    kivo_common::fatal(fill("create_zero_state_buffer: n_amplitudes = {}", {num(n_amplitudes)}));
  }
  // Eight bytes per amplitude: 1024 amplitudes take 8192 bytes.
  const uint64_t bytes = n_amplitudes * sizeof(C32);
  // The binding check and the memory reservation both come before the section opens, so a refusal
  // creates no GPU object.
  if (auto e = device_->check_storage_binding("resident state", bytes)) return Res<Buffer>::err(*e);
  auto held = reserve_memory(fill("wgpu statevector: N={} 의 resident state", {num(qubits_of(n_amplitudes))}),
                             Footprint().buffer_with_contents(bytes));
  if (!held) return Res<Buffer>::err(held.error());
  GpuSection section(*device_);
  // Contents of a buffer mapped at creation start zeroed; only amplitude 0
  // is written.
  const C32 one(1.0f, 0.0f);
  Buffer b = section.buffer_init("resident state", usage::kState, bytes, std::as_bytes(std::span(&one, 1)));
  // An error reported while the section was open is returned as Other through section_error
  // instead of the buffer.
  if (auto err = section.close()) return Res<Buffer>::err(sv_detail::section_error("create_zero_state_buffer", *err));
  return Res<Buffer>(std::move(b));
}

GpuStatus WgpuStatevectorBackend::apply_ops_to_buffer(const Buffer& buffer, std::span<const WgpuStatevectorOp> ops,
                                                      uint64_t n_amplitudes) const {
  // An empty list returns before any check, so it succeeds with no GPU work whatever n_amplitudes
  // is.
  if (ops.empty()) return std::nullopt;
  const unsigned n = qubits_of(n_amplitudes);
  // The resident state is one buffer, so only states of at most chunk_qubits_ qubits are accepted
  // here.
  if (n > chunk_qubits_) {
    return GpuError::Unsupported(fill("apply_ops_to_buffer: GPU-resident path 는 K=1 (N≤{}) 만 지원 (N={})",
                                      {num(chunk_qubits_), num(n)}));
  }
  std::vector<sv_detail::PassPlan> plans;
  plans.reserve(ops.size());
  // Every op is checked, planned and its grid checked before memory is reserved or any GPU object
  // made; the first refusal returns with nothing submitted, so the buffer keeps its contents.
  for (const WgpuStatevectorOp& op : ops) {
    if (auto e = sv_detail::check_op(op, n, Wording::Resident)) return e;
    plans.push_back(plan_one_buffer(op, n));
    if (auto e = device_->check_grid("apply_ops_to_buffer op", plans.back().grid)) return e;
  }
  // One pass per op is reserved, with no buffers, since the state buffer already exists.
  auto held = reserve_memory(fill("wgpu statevector: resident state 의 pass {} 개", {num(plans.size())}),
                             Footprint().passes(plans.size()));
  if (!held) return held.error();
  GpuSection section(*device_);
  std::vector<Buffer> uniforms;
  std::vector<BindGroup> groups;
  uniforms.reserve(plans.size());
  groups.reserve(plans.size());
  Encoder enc(section, "apply_ops_to_buffer encoder");
  // Each pass gets its own uniform buffer and bind group, binding the state buffer and that pass's
  // record; passes are encoded in list order into one command buffer, so the ops take effect in
  // that order.
  for (const sv_detail::PassPlan& p : plans) {
    uniforms.push_back(section.buffer_init("uniform", usage::kUniform, p.record));
    const WGPUBuffer bound[] = {buffer.get(), uniforms.back().get()};
    groups.push_back(section.bind_group("bg", *p.pipeline, bound));
    enc.dispatch("apply_ops_to_buffer op", *p.pipeline, groups.back(), p.grid);
  }
  CommandBuffer commands = enc.finish();
  if (auto err = section.close()) return sv_detail::section_error("apply_ops_to_buffer", *err);
  // Submitted without waiting; a later reduction or download of the buffer is queued behind these
  // passes.
  device_->submit(std::move(commands));
  return std::nullopt;
}

WgpuStatevectorBackend::Res<std::vector<double>> WgpuStatevectorBackend::reduce(
    const Buffer& buffer, uint64_t n_amplitudes, std::span<const Reduction> reductions) const {
  using Out = Res<std::vector<double>>;
  // The grid has one invocation per amplitude and is shared by every reduction of the call.
  const Grid g = grid(static_cast<uint32_t>(n_amplitudes));
  // reductions[0] names the first pass in the grid check and the labels, so at least one reduction
  // is required; the callers here pass one or two.
  const char* first_pass = reductions[0].norm ? "norm reduction" : "qubit_prob reduction";
  if (auto e = device_->check_grid(first_pass, g)) return Out::err(*e);
  // One partial sum per workgroup of the grid: with rows of 3 workgroups, 1024 amplitudes give
  // Grid{3, 6, 3}, so 18 floats or 72 bytes per reduction.
  const uint64_t parts = uint64_t{g.x} * g.y;
  const uint64_t bytes = parts * sizeof(float);
  const std::string prefix = reductions[0].norm ? "compute_norm" : "qubit_prob";
  // Per reduction: its partial sums in a buffer, in staging and on the host.
  const uint64_t count = reductions.size();
  // Per reduction a partial buffer, a pass, a copy and its share of the host floats, plus one
  // staging buffer sized for all of them.
  auto held = reserve_memory(fill("wgpu statevector: N={} 의 {} reduction", {num(qubits_of(n_amplitudes)), prefix}),
                             Footprint().buffer(bytes, count).buffer(bytes * count).passes(count).copies(count).host_bytes(
                                 bytes * count));
  if (!held) return Out::err(held.error());
  GpuSection section(*device_);
  // One staging buffer holds every reduction's partials back to back, so one mapping serves the
  // whole call.
  Buffer staging = section.buffer(prefix + " staging", bytes * reductions.size(), usage::kStaging);
  std::vector<Buffer> partials, uniforms;
  std::vector<BindGroup> groups;
  Encoder enc(section, prefix + " encoder");
  for (const Reduction& r : reductions) {
    partials.push_back(section.buffer(r.norm ? "compute_norm partial" : "qubit_prob partial", bytes, kResult));
    uniforms.push_back(section.buffer_init("uniform", usage::kUniform, r.record));
    const WGPUBuffer bound[] = {buffer.get(), partials.back().get(), uniforms.back().get()};
    groups.push_back(section.bind_group(r.norm ? "norm bg" : "qubit_prob bg", *r.pipeline, bound));
    enc.dispatch(r.norm ? "norm reduction" : "qubit_prob reduction", *r.pipeline, groups.back(), g);
  }
  // The copies follow all dispatches in the same encoder; partial i lands at offset i·bytes, e.g.
  // the second of two 72-byte sets at 72.
  for (size_t i = 0; i < partials.size(); ++i) enc.copy(partials[i].get(), staging.get(), bytes, i * bytes);
  CommandBuffer commands = enc.finish();
  if (auto err = section.close()) return Out::err(sv_detail::section_error(prefix, *err));
  device_->submit(std::move(commands));
  // sums[i·parts + k] is partial k of reduction i, matching the staging layout.
  std::vector<float> sums(parts * reductions.size());
  if (auto e = read_back(*device_, staging, std::as_writable_bytes(std::span(sums)))) return Out::err(*e);
  // Each total is the double-precision sum of its partials in index order.
  std::vector<double> totals(reductions.size(), 0.0);
  for (size_t i = 0; i < reductions.size(); ++i) {
    for (uint64_t k = 0; k < parts; ++k) totals[i] += static_cast<double>(sums[i * parts + k]);
  }
  return Out(std::move(totals));
}

WgpuStatevectorBackend::Res<double> WgpuStatevectorBackend::compute_norm_squared(const Buffer& buffer,
                                                                                 uint64_t n_amplitudes) const {
  const Grid g = grid(static_cast<uint32_t>(n_amplitudes));
  // The record's dispatches_x comes from the same grid computation reduce repeats for the same
  // n_amplitudes, so both agree.
  const Reduction r[] = {{&norm_, norm_record(n_amplitudes, g.dispatches_x), true}};
  auto sums = reduce(buffer, n_amplitudes, r);
  if (!sums) return Res<double>::err(sums.error());
  return Res<double>(sums.value()[0]);
}

WgpuStatevectorBackend::Res<double> WgpuStatevectorBackend::compute_qubit_prob_zero(const Buffer& buffer,
                                                                                    uint64_t n_amplitudes,
                                                                                    uint64_t qubit) const {
  if (auto e = check_resident_qubit(n_amplitudes, qubit)) return Res<double>::err(*e);
  const Grid g = grid(static_cast<uint32_t>(n_amplitudes));
  const Reduction r[] = {{&qubit_prob_, qubit_prob_record(n_amplitudes, qubit, g.dispatches_x), false}};
  auto sums = reduce(buffer, n_amplitudes, r);
  if (!sums) return Res<double>::err(sums.error());
  const double p = sums.value()[0];
  // NaN is returned as it is; any other sum is clamped to [0, 1], so 1.0000002 becomes 1.
  return Res<double>(std::isnan(p) ? p : std::clamp(p, 0.0, 1.0));
}

WgpuStatevectorBackend::Res<uint8_t> WgpuStatevectorBackend::measure_qubit_gpu(const Buffer& buffer,
                                                                               uint64_t n_amplitudes,
                                                                               uint64_t qubit, float r) const {
  if (auto e = check_resident_qubit(n_amplitudes, qubit)) return Res<uint8_t>::err(*e);
  // Both reductions in one submission and one read-back.
  const Grid g = grid(static_cast<uint32_t>(n_amplitudes));
  // The order fixes the indices read below: sums[0] is the weight of outcome 0 and sums[1] the
  // norm.
  const Reduction both[] = {{&qubit_prob_, qubit_prob_record(n_amplitudes, qubit, g.dispatches_x), false},
                            {&norm_, norm_record(n_amplitudes, g.dispatches_x), true}};
  auto sums = reduce(buffer, n_amplitudes, both);
  if (!sums) return Res<uint8_t>::err(sums.error());
  // The weight of outcome 0 is clamped only at 0 before it is divided by
  // the norm: clamping it at 1 first would let a state whose norm drifted
  // above 1 draw an outcome of zero weight.
  const double p0 = std::isnan(sums.value()[0]) ? sums.value()[0] : std::max(sums.value()[0], 0.0);
  const double s = sums.value()[1];
  // With a norm at or below 1e-30, p stays 1, so any r in [0, 1) asks for outcome 0. Example: p0 =
  // 0.3, s = 1.2 gives p = 0.25, and r = 0.2 asks for 0.
  double p = 1.0;
  if (s > 1e-30) {
    const double q = p0 / s;
    p = std::isnan(q) ? q : std::clamp(q, 0.0, 1.0);
  }
  // Both sums run the same reduction tree, the weight of 0 with the
  // amplitudes of outcome 1 left out, so s − p0 is exactly 0 when outcome 1
  // holds nothing, and otherwise its weight up to the rounding of the
  // partial sums. A draw never lands on an outcome that is not drawable.
  const double w1 = std::max(s - p0, 0.0);
  // The requested outcome and both weights go to drawable_bit, whose result is the outcome used;
  // e.g. s = 1.2 and p0 = 0.3 give w1 = 0.9.
  const uint8_t outcome = kivo_common::drawable_bit<float>(p0, w1, static_cast<double>(r) < p ? 0 : 1);
  const double w = outcome == 0 ? p0 : w1;
  // The scale is 1/sqrt of the chosen outcome's weight, floored at 1e-30 so a zero weight gives
  // 1e15 rather than infinity; a weight of 0.25 gives 2.
  const float inv = static_cast<float>(1.0 / std::sqrt(std::max(w, 1e-30)));
  // The collapse is queued behind the reductions; the next read-back of the
  // buffer waits for it.
  if (auto e = submit_collapse(buffer, n_amplitudes, qubit, outcome, inv)) return Res<uint8_t>::err(*e);
  return Res<uint8_t>(outcome);
}

GpuStatus WgpuStatevectorBackend::collapse_qubit(const Buffer& buffer, uint64_t n_amplitudes, uint64_t qubit,
                                                 uint8_t outcome, float inv_sqrt_prob) const {
  if (auto e = check_resident_qubit(n_amplitudes, qubit)) return e;
  // Only 0 and 1 are outcomes; this check is here because measure_qubit_gpu produces its outcome
  // itself and calls submit_collapse directly.
  if (outcome > 1) {
    return GpuError::Unsupported(fill("collapse_qubit: outcome {} 은 0 또는 1 이어야 함", {num(outcome)}));
  }
  if (auto e = submit_collapse(buffer, n_amplitudes, qubit, outcome, inv_sqrt_prob)) return e;
  // This path calls poll_wait after submitting, which measure_qubit_gpu does not.
  device_->poll_wait();
  return std::nullopt;
}

GpuStatus WgpuStatevectorBackend::submit_collapse(const Buffer& buffer, uint64_t n_amplitudes, uint64_t qubit,
                                                  uint8_t outcome, float inv_sqrt_prob) const {
  const Grid g = grid(static_cast<uint32_t>(n_amplitudes));
  // Grid check and reservation come before the section, so a refusal queues nothing.
  if (auto e = device_->check_grid("collapse renormalize", g)) return e;
  auto held = reserve_memory(fill("wgpu statevector: N={} 의 collapse", {num(qubits_of(n_amplitudes))}),
                             Footprint().passes(1));
  if (!held) return held.error();
  GpuSection section(*device_);
  // The record carries the qubit mask, the kept outcome, the size and the scale inv_sqrt_prob
  // applied to the kept amplitudes.
  Buffer uniform = section.buffer_init(
      "uniform", usage::kUniform, collapse_record(qubit, outcome, n_amplitudes, inv_sqrt_prob, g.dispatches_x));
  const WGPUBuffer bound[] = {buffer.get(), uniform.get()};
  BindGroup group = section.bind_group("collapse bg", collapse_, bound);
  Encoder enc(section, "collapse encoder");
  enc.dispatch("collapse renormalize", collapse_, group, g);
  CommandBuffer commands = enc.finish();
  if (auto err = section.close()) return sv_detail::section_error("collapse_qubit", *err);
  // Submitted without waiting; later work on the buffer is queued behind it.
  device_->submit(std::move(commands));
  return std::nullopt;
}

GpuStatus WgpuStatevectorBackend::download_state_buffer(const Buffer& buffer, std::span<C32> out) const {
  // The span's length decides how many bytes are copied, starting at the first byte of `buffer`.
  const uint64_t bytes = out.size() * sizeof(C32);
  // The staging buffer is only a copy target, not bound, so its size is checked as a buffer rather
  // than as a storage binding.
  if (auto e = device_->check_buffer("resident download staging", bytes)) return e;
  auto held = reserve_memory(fill("wgpu statevector: N={} 의 resident state download", {num(qubits_of(out.size()))}),
                             Footprint().buffer(bytes).copies(1));
  if (!held) return held.error();
  GpuSection section(*device_);
  Buffer staging = section.buffer("resident download staging", bytes, usage::kStaging);
  Encoder enc(section, "resident download encoder");
  enc.copy(buffer.get(), staging.get(), bytes);
  CommandBuffer commands = enc.finish();
  if (auto err = section.close()) return sv_detail::section_error("download_state_buffer", *err);
  device_->submit(std::move(commands));
  // read_back writes `out` only when the mapping succeeds.
  return read_back(*device_, staging, std::as_writable_bytes(out));
}

WgpuStatevectorBackend::Res<std::vector<float>> WgpuStatevectorBackend::generate_uniforms(uint64_t seed,
                                                                                          uint64_t count) const {
  using Out = Res<std::vector<float>>;
  // A count of zero returns an empty vector without touching the GPU.
  if (count == 0) return Out(std::vector<float>{});
  // Four numbers per block, rounded up, then blocks per workgroup rounded up: count 10 gives 3
  // blocks.
  const uint64_t blocks = (count + 3) / 4;
  const uint64_t groups = (blocks + kWorkgroupSize - 1) / kWorkgroupSize;
  // This kernel is dispatched on one row only (y = 1), so a count needing more workgroups than a
  // row holds is refused here.
  if (groups > kMaxGridX) {
    return Out::err(GpuError::Buffer(fill("generate_uniforms: count {} 가 1D dispatch 한계를 초과", {num(count)})));
  }
  // philox_record has no dispatches_x field, so the grid's is left 0.
  const Grid g{static_cast<uint32_t>(groups), 1, 0};
  if (auto e = device_->check_grid("philox rng", g)) return Out::err(*e);
  // The result holds exactly count floats, not a whole number of blocks.
  const uint64_t bytes = count * sizeof(float);
  if (auto e = device_->check_storage_binding("philox result", bytes)) return Out::err(*e);
  // Result and staging buffers of `bytes` each, the 16-byte uniform, one pass, one copy and the
  // host vector.
  auto held = reserve_memory(fill("generate_uniforms: count {}", {num(count)}),
                             Footprint().buffer(bytes, 2).buffer_with_contents(16).passes(1).copies(1).host_bytes(bytes));
  if (!held) return Out::err(held.error());
  GpuSection section(*device_);
  Buffer result = section.buffer("philox result", bytes, kResult);
  Buffer staging = section.buffer("philox staging", bytes, usage::kStaging);
  Buffer uniform = section.buffer_init("uniform", usage::kUniform, philox_record(static_cast<uint32_t>(count), seed));
  const WGPUBuffer bound[] = {result.get(), uniform.get()};
  BindGroup group = section.bind_group("philox bg", philox_, bound);
  Encoder enc(section, "philox encoder");
  enc.dispatch("philox rng", philox_, group, g);
  // The copy follows the dispatch in the same encoder, so staging receives the generated numbers.
  enc.copy(result.get(), staging.get(), bytes);
  CommandBuffer commands = enc.finish();
  if (auto err = section.close()) return Out::err(sv_detail::section_error("generate_uniforms", *err));
  device_->submit(std::move(commands));
  std::vector<float> out(count);
  if (auto e = read_back(*device_, staging, std::as_writable_bytes(std::span(out)))) return Out::err(*e);
  return Out(std::move(out));
}

}  // namespace kivo_gpu
