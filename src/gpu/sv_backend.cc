/*
 * Runs dense statevector circuits on the GPU. create acquires the device, derives chunk_qubits
 * from the smaller of its binding and buffer limits, and compiles the one-buffer, reduction,
 * collapse and generator pipelines. The kernels for K split buffers are compiled on first need
 * under split_mutex_ and kept in split_. apply_circuit checks the length and qubit count, then
 * sends a state of at most chunk_qubits qubits to apply_one_buffer, which checks every op and
 * turns each into a PassPlan. run_passes then checks limits and memory, uploads the state, encodes
 * one dispatch per plan, submits once and copies the result back.
 */
#include "gpu/sv_backend.h"

#include <algorithm>
#include <bit>

#include "common/fmt.h"
#include "gpu/backend_cache.h"
#include "gpu/deep_stack.h"
#include "gpu/shaders.h"
#include "gpu/sv_internal.h"

namespace kivo_gpu {

using kivo_common::fill;
using sv_detail::PassPlan;
using sv_detail::Wording;

namespace {

// Decimal text of a number, for the fill placeholders of messages.
std::string num(uint64_t v) { return std::to_string(v); }

// Caps a buffer even on devices that bind more: a 2 GiB binding would give 28 qubits, which is cut
// here to 27.
constexpr unsigned kMaxChunkQubits = 27;  // 2^27 amplitudes = 1 GiB per buffer
// 2^32 amplitudes of 8 bytes each make the 32 GiB state that too_large names; above this,
// check_qubit_count refuses before it computes any buffer count.
constexpr unsigned kMaxQubits = 32;
// Largest buffer count the split kernels address: 27-qubit chunks times 32 buffers reach exactly
// the 32-qubit limit.
constexpr unsigned kMaxSplit = 32;

// Binding 0 is the read-write state and binding 1 the op's uniform record; a reduction reads the
// state, writes per-workgroup partial sums and takes the uniform last.
constexpr Binding kOneBuffer[] = {Binding::Storage, Binding::Uniform};
constexpr Binding kReduction[] = {Binding::ReadOnlyStorage, Binding::Storage, Binding::Uniform};

// K read-write state bindings followed by the uniform at binding K, matching the bound array of
// run_passes, whose last entry is the uniform; K = 4 gives five entries.
std::vector<Binding> split_layout(unsigned k) {
  std::vector<Binding> b(k, Binding::Storage);
  b.push_back(Binding::Uniform);
  return b;
}

// floor(log2(x)) for x >= 1.
unsigned floor_log2(uint64_t x) { return 63 - static_cast<unsigned>(std::countl_zero(x)); }

GpuError too_large(uint64_t n) {
  return GpuError::Unsupported(fill(
      "wgpu statevector: N={} 는 single-GPU wgpu Tier-1 한계 (32 GiB statevector) 초과.  multi-GPU / "
      "out-of-core 영역 — backend='cpu' 또는 source 빌드 + cuda backend.",
      {num(n)}));
}

// N = 32 with K = 32 has a message of its own; every other missing K reports the count needed
// beside the device's slots.
GpuError no_split_kernels(uint64_t n, unsigned k, uint32_t slots) {
  if (n == 32 && k == 32) {
    return GpuError::Unsupported(fill(
        "wgpu statevector: N=32 는 K=32 buffer split 필요하지만 GPU 의 "
        "max_storage_buffers_per_shader_stage={} (≥32 필요).  Intel Arc (16) / lavapipe (16) 등에서 "
        "N=32 미지원.  N≤31 사용 또는 backend='cpu' / cuda.",
        {num(slots)}));
  }
  return GpuError::Unsupported(fill(
      "wgpu statevector: N={} 는 K={} buffer split 필요하지만 GPU 의 "
      "max_storage_buffers_per_shader_stage={} (≥{} 필요).  더 작은 N 사용 또는 backend='cpu'.",
      {num(n), num(k), num(slots), num(k)}));
}

// N of at most 32 qubits whose buffers of 2^chunk amplitudes (what one
// binding of the device holds) would number more than the 32 the split
// kernels address.
GpuError binding_too_small(uint64_t n, uint64_t k, uint64_t binding_bytes, unsigned chunk) {
  // k is 64-bit because it can exceed 32 here: 24-qubit chunks and N = 32 give K = 256.
  return GpuError::Unsupported(fill(
      "wgpu statevector: N={} 는 K={} buffer split 필요하지만 GPU 의 "
      "max_storage_buffer_binding_size={} (buffer 당 2^{} amplitude, K≤32 필요).  더 작은 N 사용 또는 "
      "backend='cpu'.",
      {num(n), num(k), num(binding_bytes), num(chunk)}));
}

// Never destroyed: the engine lives until the process ends, and nothing of
// it runs at exit.
BackendCache<WgpuStatevectorBackend>& statevector_cache() {
  // A function-local static is initialised once even with concurrent first callers, so every
  // thread shares this one cache.
  static auto* cache = new BackendCache<WgpuStatevectorBackend>("statevector");
  return *cache;
}

}  // namespace

// ---------------------------------------------------------------- shared

namespace sv_detail {

// Returns nothing for a valid op. The wording chooses only the message text, except Split32, which
// refuses every Controlled1q whatever its qubits because 32-buffer pipelines carry no controlled
// kernel. Any op that is neither Single nor Two is read as Controlled1q.
GpuStatus check_op(const WgpuStatevectorOp& op, uint64_t n, Wording wording) {
  if (const auto* s = std::get_if<sv_op::Single>(&op)) {
    // Qubits are unsigned, so the upper bound is the whole range check.
    if (s->target < n) return std::nullopt;
    switch (wording) {
      case Wording::OneBuffer:
        return GpuError::Unsupported(fill("Single: target {} 가 범위 벗어남 (n_qubits={})", {num(s->target), num(n)}));
      case Wording::Resident:
        return GpuError::Unsupported(fill("Single: target {} 범위 초과 (n_qubits={})", {num(s->target), num(n)}));
      default:
        return GpuError::Unsupported(fill("Single: target {} >= n_qubits {}", {num(s->target), num(n)}));
    }
  }
  if (const auto* t = std::get_if<sv_op::Two>(&op)) {
    // Both qubits must be in range and distinct; q0 = q1 is refused like an out-of-range qubit.
    if (t->q0 < n && t->q1 < n && t->q0 != t->q1) return std::nullopt;
    if (wording == Wording::Split) {
      return GpuError::Unsupported(fill("Two: q0={} q1={} 잘못됨 (n_qubits={})", {num(t->q0), num(t->q1), num(n)}));
    }
    return GpuError::Unsupported(fill("Two: q0={} q1={} 잘못됨", {num(t->q0), num(t->q1)}));
  }
  const auto& c = std::get<sv_op::Controlled1q>(op);
  // This runs before the range test, so even valid control and target qubits are refused on this
  // path.
  if (wording == Wording::Split32) {
    return GpuError::Unsupported(fill(
        "Controlled1q gate (ctrl={} tgt={}) on N={} (K=32 path) 는 v0.6.2 에서 미지원 — N≤31 까지 "
        "사용하거나 transpile 로 single-qubit + Z 분해 후 실행하세요. 자세한 내용은 "
        "docs/v0.6.2-postmortem.md 참고.",
        {num(c.ctrl), num(c.tgt), num(n)}));
  }
  if (c.ctrl < n && c.tgt < n && c.ctrl != c.tgt) return std::nullopt;
  if (wording == Wording::Split) {
    return GpuError::Unsupported(
        fill("Controlled1q: ctrl={} tgt={} 잘못됨 (n_qubits={})", {num(c.ctrl), num(c.tgt), num(n)}));
  }
  return GpuError::Unsupported(fill("Controlled1q: ctrl={} tgt={} 잘못됨", {num(c.ctrl), num(c.tgt)}));
}

// Work items per op: one per amplitude pair for Single, one per group of four for Two, and one per
// amplitude otherwise; 8 amplitudes give 4, 2 and 8.
uint64_t invocations(const WgpuStatevectorOp& op, uint64_t n_amplitudes) {
  if (std::holds_alternative<sv_op::Single>(op)) return n_amplitudes / 2;
  if (std::holds_alternative<sv_op::Two>(op)) return n_amplitudes / 4;
  return n_amplitudes;
}

// Wraps the text a section reports at close as Other, prefixed by the operation name.
GpuError section_error(std::string_view operation, const std::string& text) {
  return GpuError::Other(fill("{}: {}", {operation, text}));
}

// Each of the K chunks is held twice, once as a state buffer created with its contents and once as
// a staging buffer, plus K copies and the passes; 2^20 amplitudes in one buffer give two 8 MiB
// buffers.
Footprint passes_footprint(uint64_t state_bytes, unsigned k, uint64_t passes) {
  const uint64_t chunk = state_bytes / k;
  return Footprint().buffer_with_contents(chunk, k).buffer(chunk, k).copies(k).passes(passes);
}

std::string memory_subject(uint64_t n, uint64_t passes) {
  return fill("wgpu statevector: N={} 의 state 와 pass {} 개", {num(n), num(passes)});
}

// Expects state.size() to be a power of two divisible by k and every plan to come from a checked
// op. Limits and memory are checked before any buffer exists, creation errors surface at close
// before submission, and amplitudes are copied back only after every map succeeded, so on any
// error the caller's state is unchanged.
GpuStatus run_passes(const GpuDevice& device, std::span<C32> state, unsigned k,
                     std::span<const PassPlan> plans, const std::string& prefix) {
  const uint64_t chunk = state.size() / k;
  const uint64_t bytes = chunk * sizeof(C32);
  // Buffer suffix for labels and map errors: none for one buffer, lo/hi for two, and b0, b1 and so
  // on beyond that.
  auto part = [k](unsigned b) -> std::string {
    if (k == 1) return "";
    if (k == 2) return b == 0 ? "lo" : "hi";
    return fill("b{}", {num(b)});
  };
  auto label = [&](const char* what, unsigned b) {
    return k == 1 ? prefix + " " + what : prefix + " " + what + "_" + part(b);
  };
  // All chunks have the same size, so checking the first buffer's binding covers every one.
  if (auto e = device.check_storage_binding(label("state", 0), bytes)) return e;
  for (const PassPlan& p : plans) {
    // Every pass's grid is checked before anything is created, so one oversized op refuses the
    // whole call.
    if (auto e = device.check_grid(prefix + " op", p.grid)) return e;
  }
  const std::string group_label = k == 1 ? std::string("bg") : fill("k{} bg", {num(k)});
  // The qubit count for the message is the trailing-zero count of the power-of-two length: 2^20
  // amplitudes give N = 20.
  auto held = reserve_memory(memory_subject(static_cast<uint64_t>(std::countr_zero(state.size())), plans.size()),
                             passes_footprint(state.size_bytes(), k, plans.size()));
  if (!held) return held.error();

  GpuSection section(device);
  std::vector<Buffer> states, stagings;
  // Buffer b is created holding amplitudes [b·chunk, (b+1)·chunk) of the host state.
  for (unsigned b = 0; b < k; ++b) {
    states.push_back(section.buffer_init(label("state", b), usage::kState,
                                         std::as_bytes(state.subspan(b * chunk, chunk))));
    stagings.push_back(section.buffer(label("staging", b), bytes, usage::kStaging));
  }
  // Slots 0..k-1 hold the state buffers for every pass; slot k is overwritten with each pass's
  // uniform before that pass's bind group is made.
  std::vector<WGPUBuffer> bound(k + 1);
  for (unsigned b = 0; b < k; ++b) bound[b] = states[b].get();
  std::vector<Buffer> uniforms;
  std::vector<BindGroup> groups;
  // Each pass's uniform buffer and bind group stay in these vectors until the function returns.
  uniforms.reserve(plans.size());
  groups.reserve(plans.size());
  Encoder enc(section, prefix + " encoder");
  // One dispatch per op in one encoder, in op order, on the same state buffers.
  for (const PassPlan& p : plans) {
    uniforms.push_back(section.buffer_init("uniform", usage::kUniform, p.record));
    bound[k] = uniforms.back().get();
    groups.push_back(section.bind_group(group_label, *p.pipeline, bound));
    enc.dispatch(prefix + " op", *p.pipeline, groups.back(), p.grid);
  }
  // After the last pass, each state buffer is copied whole into its staging buffer; only the
  // staging buffers are read back.
  for (unsigned b = 0; b < k; ++b) enc.copy(states[b].get(), stagings[b].get(), bytes);
  CommandBuffer commands = enc.finish();
  // Errors recorded while creating and encoding are returned here, before submission, leaving the
  // caller's state untouched.
  if (auto err = section.close()) return section_error(prefix, *err);
  device.submit(std::move(commands));

  std::vector<PendingMap> maps;
  maps.reserve(k);
  // Every staging buffer is mapped before a single wait for all of them.
  for (unsigned b = 0; b < k; ++b) maps.emplace_back(device, stagings[b].get(), bytes);
  wait_for_maps(device, maps);
  // A failed map returns before any copy, so the state is updated either in full or not at all.
  for (unsigned b = 0; b < k; ++b) {
    if (auto f = maps[b].failure()) {
      const std::string where = k == 1 ? std::string(f->first) : std::string(f->first) + " " + part(b);
      return GpuError::Buffer(where + ": " + f->second);
    }
  }
  for (unsigned b = 0; b < k; ++b) {
    maps[b].copy_to(std::as_writable_bytes(state.subspan(b * chunk, chunk)));
  }
  return std::nullopt;
}

}  // namespace sv_detail

// ---------------------------------------------------------------- creation

WgpuStatevectorBackend::Res<std::shared_ptr<WgpuStatevectorBackend>> WgpuStatevectorBackend::create(
    const WgpuStatevectorOptions& options) {
  using Out = Res<std::shared_ptr<WgpuStatevectorBackend>>;
  auto acquired = GpuDevice::acquire("tavro-sim wgpu device");
  if (!acquired) return Out::err(acquired.error());
  // Uses new rather than make_shared because the constructor is private.
  std::shared_ptr<WgpuStatevectorBackend> b(new WgpuStatevectorBackend());
  b->device_ = std::move(acquired).value();
  const GpuDevice& d = *b->device_;
  const WGPULimits& lim = d.limits();

  // The largest power-of-two state one buffer holds and one binding sees.
  const uint64_t bytes = std::min(lim.maxStorageBufferBindingSize, lim.maxBufferSize);
  // Qubits of the largest power-of-two state the smaller limit holds: a 128 MiB limit gives
  // floor_log2(2^24) = 24; a limit under 16 bytes falls back to 1.
  unsigned chunk = bytes >= 16 ? floor_log2(bytes / sizeof(C32)) : 1;
  chunk = std::min(chunk, kMaxChunkQubits);
  b->binding_bytes_ = bytes;
  // The option only narrows: a value at or above the device's chunk is ignored, 0 becomes 1, and
  // binding_bytes_ becomes that chunk's size, so 3 qubits give 64 bytes.
  if (options.chunk_qubits && *options.chunk_qubits < chunk) {
    // A narrower chunk (a test's cap) stands for a binding of its size.
    chunk = std::max(*options.chunk_qubits, 1u);
    b->binding_bytes_ = sizeof(C32) << chunk;
  }
  b->chunk_qubits_ = chunk;
  // An unset option uses kMaxGridX; any value is clamped to [1, kMaxGridX].
  b->grid_row_ = std::clamp(options.grid_row.value_or(kMaxGridX), 1u, kMaxGridX);
  // The option can lower the device's slot count but never raise it.
  b->storage_slots_ = std::min(lim.maxStorageBuffersPerShaderStage,
                               options.storage_buffer_slots.value_or(lim.maxStorageBuffersPerShaderStage));

  std::optional<GpuError> failure;
  // Once a build has failed, later ones are skipped and return empty pipelines, so only the first
  // error is reported.
  auto build = [&](std::string_view name, std::string_view wgsl, std::span<const Binding> layout) {
    if (failure) return Pipeline{};
    auto p = build_pipeline(d, name, wgsl, layout);
    if (!p) {
      failure = p.error();
      return Pipeline{};
    }
    return std::move(p).value();
  };
  b->single_ = build("single_qubit", shader_source("single_qubit"), kOneBuffer);
  b->two_ = build("two_qubit", shader_source("two_qubit"), kOneBuffer);
  b->controlled_ = build("controlled_1q", shader_source("controlled_1q"), kOneBuffer);
  b->norm_ = build("norm_reduction", shader_source("norm_reduction"), kReduction);
  b->collapse_ = build("collapse_renormalize", shader_source("collapse_renormalize"), kOneBuffer);
  b->qubit_prob_ = build("qubit_prob_reduction", shader_source("qubit_prob_reduction"), kReduction);
  b->philox_ = build("philox_rng", shader_source("philox_rng"), kOneBuffer);
  if (failure) return Out::err(std::move(*failure));
  return Out(std::move(b));
}

// Errors from compiling the shader or making the pipeline surface at close and are returned as
// Shader, prefixed by the kernel name.
WgpuStatevectorBackend::Res<Pipeline> WgpuStatevectorBackend::build_pipeline(const GpuDevice& d, std::string_view name,
                                                                             std::string_view wgsl,
                                                                             std::span<const Binding> layout) {
  GpuSection s(d);
  Pipeline p = s.pipeline(name, wgsl, layout);
  if (auto err = s.close()) return Res<Pipeline>::err(GpuError::Shader(fill("{}: {}", {name, *err})));
  return Res<Pipeline>(std::move(p));
}

// Each split kernel binds k storage buffers, so k must fit the slots; check_qubit_count passes
// only powers of two.
bool WgpuStatevectorBackend::has_split(unsigned k) const {
  return k >= 2 && k <= kMaxSplit && k <= storage_slots_;
}

WgpuStatevectorBackend::Res<std::shared_ptr<const WgpuStatevectorBackend::SplitPipelines>>
WgpuStatevectorBackend::split_pipelines(unsigned k) const {
  using Out = Res<std::shared_ptr<const SplitPipelines>>;
  // The lock is held through compilation, so concurrent first requests for one K compile it once
  // and the rest find it in split_.
  std::lock_guard<std::mutex> lock(split_mutex_);
  if (auto it = split_.find(k); it != split_.end()) return Out(it->second);
  // Compiled on a thread with an ordinary stack: the caller's may be small.
  auto built = on_deep_stack(&GpuError::Shader, [&]() -> Out {
    const std::vector<Binding> layout = split_layout(k);
    auto sp = std::make_shared<SplitPipelines>();
    auto build = [&](std::string_view tmpl, Pipeline& into) -> GpuStatus {
      // "single_qubit_kn" -> "single_qubit_k8"; two buffers have kernels of
      // their own.
      std::string name(tmpl);
      name.replace(name.size() - 1, 1, num(k));
      // Two buffers use the embedded shader of that name, such as single_qubit_k2; larger counts
      // expand the template.
      auto p = build_pipeline(*device_, name, k == 2 ? shader_source(name) : split_shader_source(tmpl, k), layout);
      if (!p) return p.error();
      into = std::move(p).value();
      return std::nullopt;
    };
    if (auto e = build("single_qubit_kn", sp->single)) return Out::err(*e);
    if (auto e = build("two_qubit_kn", sp->two)) return Out::err(*e);
    if (k != 32) {  // 32 buffers have no controlled kernel
      sp->controlled.emplace();
      if (auto e = build("controlled_1q_kn", *sp->controlled)) return Out::err(*e);
    }
    return Out(std::shared_ptr<const SplitPipelines>(std::move(sp)));
  });
  // Only a success is kept; a failure is returned, and the next call compiles again.
  if (built) split_.emplace(k, built.value());
  return built;
}

kivo_common::Result<std::shared_ptr<WgpuStatevectorBackend>, GpuError> cached_wgpu_statevector_backend() {
  // Creation uses default options, so the shared backend has the device's own chunk, slots and
  // grid row.
  return statevector_cache().get_or_create([] { return WgpuStatevectorBackend::create(); });
}

// ---------------------------------------------------------------- routing

GpuStatus WgpuStatevectorBackend::check_qubit_count(uint64_t n) const {
  // The order decides the message: size above 32 first, then a buffer count above 32, then slots.
  // With 24-qubit chunks, N = 26 needs K = 4, and N = 32 needs K = 256, which is refused as
  // binding_too_small.
  if (n > kMaxQubits) return too_large(n);
  if (n <= chunk_qubits_) return std::nullopt;
  const uint64_t k = uint64_t{1} << (n - chunk_qubits_);
  if (k > kMaxSplit) return binding_too_small(n, k, binding_bytes_, chunk_qubits_);
  if (!has_split(static_cast<unsigned>(k))) {
    return no_split_kernels(n, static_cast<unsigned>(k), storage_slots_);
  }
  return std::nullopt;
}

Footprint WgpuStatevectorBackend::apply_footprint(uint64_t n, uint64_t passes) const {
  // check_qubit_count refuses more than 32 qubits first; beyond that the
  // count only has to stay large.
  const unsigned q = static_cast<unsigned>(std::min<uint64_t>(n, 60));
  // q is capped at 60 so that 8 << q stays within 64 bits, and the shift for k at 31 so that it
  // fits an unsigned; 30 qubits over 27-qubit chunks give k = 8.
  const unsigned k = q <= chunk_qubits_ ? 1 : 1u << std::min(q - chunk_qubits_, 31u);
  return sv_detail::passes_footprint(uint64_t{sizeof(C32)} << q, k, passes);
}

GpuStatus WgpuStatevectorBackend::check_run_memory(uint64_t n, uint64_t passes, Bytes128 host_bytes) const {
  return check_memory(sv_detail::memory_subject(n, passes), apply_footprint(n, passes).host_bytes(host_bytes));
}

GpuStatus WgpuStatevectorBackend::apply_circuit(std::span<C32> state,
                                                std::span<const WgpuStatevectorOp> ops) const {
  const uint64_t len = state.size();
  // Lengths 0 and 1 and non-powers of two such as 6 are refused.
  if (len < 2 || !std::has_single_bit(len)) {
    return GpuError::Unsupported(fill("state.len() = {} 는 2^k (k≥1) 이어야 함", {num(len)}));
  }
  // An empty list returns before any size check, so even a state past every limit succeeds
  // untouched.
  if (ops.empty()) return std::nullopt;
  // N is the trailing-zero count of the power-of-two length; 1024 amplitudes give N = 10.
  const unsigned n = static_cast<unsigned>(std::countr_zero(len));
  if (auto e = check_qubit_count(n)) return e;
  if (n <= chunk_qubits_) return apply_one_buffer(state, ops, n);
  // K = 2^(N − chunk_qubits): 26 qubits over 24-qubit chunks give 4 buffers.
  return apply_split(state, ops, n, 1u << (n - chunk_qubits_));
}

GpuStatus WgpuStatevectorBackend::apply_one_buffer(std::span<C32> state,
                                                   std::span<const WgpuStatevectorOp> ops,
                                                   unsigned n) const {
  std::vector<PassPlan> plans;
  plans.reserve(ops.size());
  for (const WgpuStatevectorOp& op : ops) {
    // Every op is checked before anything is created, so an invalid op anywhere refuses the whole
    // list.
    if (auto e = sv_detail::check_op(op, n, Wording::OneBuffer)) return e;
    plans.push_back(plan_one_buffer(op, n));
  }
  return sv_detail::run_passes(*device_, state, 1, plans, "apply_circuit");
}

sv_detail::PassPlan WgpuStatevectorBackend::plan_one_buffer(const WgpuStatevectorOp& op, unsigned n) const {
  // The invocation count fits 32 bits because one buffer holds at most 2^27 amplitudes; the record
  // carries the grid's dispatches_x beside the op's qubits.
  const Grid g = grid(static_cast<uint32_t>(sv_detail::invocations(op, uint64_t{1} << n)));
  // The plan points at the backend's own pipeline member, so it stays valid only while the backend
  // lives.
  if (const auto* s = std::get_if<sv_op::Single>(&op)) return {&single_, single_qubit_record(*s, n, g.dispatches_x), g};
  if (const auto* t = std::get_if<sv_op::Two>(&op)) return {&two_, two_qubit_record(*t, n, g.dispatches_x), g};
  return {&controlled_, controlled_record(std::get<sv_op::Controlled1q>(op), n, g.dispatches_x), g};
}

}  // namespace kivo_gpu
