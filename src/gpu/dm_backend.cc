/*
 * Runs a list of density-matrix ops on the GPU. Each op is validated and becomes one or two
 * compute passes (a pipeline, a packed uniform record and an invocation count). Only after every
 * op passes are the size, memory and grid checks made. All passes are then encoded into one
 * command buffer over a single storage buffer holding ρ, and submitted once. The buffer is copied
 * to staging, mapped, and copied into the caller's span only at the very end, so every earlier
 * return leaves ρ as it was. The seven pipelines are built once in create and shared by every
 * call.
 */
#include "gpu/dm_backend.h"

#include <algorithm>
#include <cstring>

#include "common/fmt.h"
#include "gpu/backend_cache.h"
#include "gpu/record_writer.h"
#include "gpu/shaders.h"
#include "gpu/sv_records.h"

namespace kivo_gpu {

using kivo_common::fill;

namespace {

std::string num(uint64_t v) { return std::to_string(v); }

// Entry indices r·dim + c of the kernels are 32-bit: dim² < 2^32.
constexpr uint64_t kMaxDensityQubits = 15;

// Binding 0 is ρ's storage buffer and binding 1 the pass's uniform record, in the order
// apply_circuit lists them in `bound`.
constexpr Binding kLayout[] = {Binding::Storage, Binding::Uniform};

// Heap-allocated and never destroyed, so the cached backend outlives static destruction.
BackendCache<WgpuDensityBackend>& density_cache() {
  static auto* cache = new BackendCache<WgpuDensityBackend>("density");
  return *cache;
}

// Conjugates entry by entry without transposing. The column pass of a one-qubit unitary receives
// conj(U) in the same row-major layout as U.
std::array<C32, 4> conj4(const std::array<C32, 4>& m) {
  return {std::conj(m[0]), std::conj(m[1]), std::conj(m[2]), std::conj(m[3])};
}

// The full adjoint: out[4r + c] = conj(m[4c + r]); e.g. out[1] = conj(m[4]). Two-qubit column
// passes receive U† itself.
std::array<C32, 16> adjoint4(const std::array<C32, 16>& m) {
  std::array<C32, 16> out;
  for (size_t r = 0; r < 4; ++r) {
    for (size_t c = 0; c < 4; ++c) out[4 * r + c] = std::conj(m[4 * c + r]);
  }
  return out;
}

// One compute pass of apply_circuit.
struct Pass {
  // Points at a pipeline member of the backend, so a Pass is only valid while that backend lives.
  const Pipeline* pipeline;
  // The uniform bytes of the pass. apply_circuit writes its dispatch count into them after grid
  // planning.
  Record record;
  // Threads the pass needs; apply_circuit hands it to plan_grid.
  uint64_t invocations;
};

// A 48-byte layout: target bit mask at 0, dim at 4, n at 8, the dispatch count at 12 (patched
// later), and four complex entries from 16 to 48.
Record head_1q(uint64_t target, uint64_t dim, uint64_t n, const std::array<C32, 4>& m) {
  return RecordWriter(48).u32(0, uint64_t{1} << target).u32(4, dim).u32(8, n).matrix(16, m).take();
}

// A 160-byte layout: both bit masks, dim, the three pair masks, dim/4 at 24, the dispatch count at
// 28, and sixteen complex entries from 32 to 160. dispatches_offset recognises this layout by its
// 160-byte size alone.
Record head_2q(const dm_op::Two& t, uint64_t dim, const std::array<C32, 16>& m) {
  const PairMasks k = pair_masks(t.q0, t.q1);
  return RecordWriter(160)
      .u32(0, uint64_t{1} << t.q0).u32(4, uint64_t{1} << t.q1).u32(8, dim)
      .u32(12, k.lo).u32(16, k.mid).u32(20, k.hi).u32(24, dim / 4)
      .matrix(32, m).take();
}

// Same 48-byte shape as head_1q, with the control mask at 0, the target mask at 4 and dim at 8.
Record head_ctrl(const dm_op::Controlled1q& c, uint64_t dim, const std::array<C32, 4>& m) {
  return RecordWriter(48).u32(0, uint64_t{1} << c.ctrl).u32(4, uint64_t{1} << c.tgt).u32(8, dim).matrix(16, m).take();
}

// Room for four matrices (16 + 4·32 = 144 bytes). The count at byte 8 tells how many slots are
// meaningful, which is why plan_op refuses more than four.
Record kraus_record(const dm_op::Kraus1q& k, uint64_t dim) {
  RecordWriter w(144);
  w.u32(0, uint64_t{1} << k.target).u32(4, dim).u32(8, k.kraus_ops.size());
  // Matrix i starts at 16 + 32i: 16, 48, 80, 112.
  for (size_t i = 0; i < k.kraus_ops.size(); ++i) w.matrix(16 + 32 * i, k.kraus_ops[i]);
  return w.take();
}

// The name of n qubits with `passes` passes in memory refusals.
std::string memory_subject(uint64_t n, uint64_t passes) {
  // The `what` label that check_memory and reserve_memory put into their refusal text.
  return fill("wgpu density: N={} 의 density matrix 와 pass {} 개", {num(n), num(passes)});
}

// The dispatches_x field sits at byte 12 of the one-qubit, controlled and
// Kraus records and at byte 28 of the two-qubit records.
size_t dispatches_offset(const Record& r) { return r.size() == 160 ? 28 : 12; }

// Checks one op against n qubits and appends its passes.
GpuStatus plan_op(const WgpuDensityOp& op, uint64_t n, uint64_t dim, const Pipeline* const pipes[7],
                  std::vector<Pass>& out) {
  // A one-qubit row or column pass runs one thread per pair of entries: half·dim threads, e.g. 8
  // for n = 2.
  const uint64_t half = dim / 2;
  if (const auto* s = std::get_if<dm_op::Single>(&op)) {
    if (s->target >= n) {
      return GpuError::Unsupported(fill("Single target {} >= n_qubits {}", {num(s->target), num(n)}));
    }
    // The row pass gets U and the column pass conj(U); both work in place on the same buffer.
    out.push_back({pipes[0], head_1q(s->target, dim, n, s->matrix), half * dim});
    out.push_back({pipes[1], head_1q(s->target, dim, n, conj4(s->matrix)), half * dim});
  } else if (const auto* t = std::get_if<dm_op::Two>(&op)) {
    // Equal qubits are refused along with out-of-range ones, before pair_masks is ever computed
    // for them.
    if (t->q0 >= n || t->q1 >= n || t->q0 == t->q1) {
      return GpuError::Unsupported(fill("Two q0={} q1={} 잘못됨", {num(t->q0), num(t->q1)}));
    }
    // One thread per group of four entries along a column, for every column: (dim/4)·dim, e.g. 2·8
    // = 16 for n = 3.
    out.push_back({pipes[2], head_2q(*t, dim, t->matrix), dim / 4 * dim});
    out.push_back({pipes[3], head_2q(*t, dim, adjoint4(t->matrix)), dim / 4 * dim});
  } else if (const auto* c = std::get_if<dm_op::Controlled1q>(&op)) {
    if (c->ctrl >= n || c->tgt >= n || c->ctrl == c->tgt) {
      return GpuError::Unsupported(fill("Controlled1q ctrl={} tgt={} 잘못됨", {num(c->ctrl), num(c->tgt)}));
    }
    // Controlled passes start one thread per matrix entry (dim·dim).
    out.push_back({pipes[4], head_ctrl(*c, dim, c->matrix), dim * dim});
    out.push_back({pipes[5], head_ctrl(*c, dim, conj4(c->matrix)), dim * dim});
  } else {
    const auto& k = std::get<dm_op::Kraus1q>(op);
    if (k.target >= n) {
      return GpuError::Unsupported(fill("Kraus1q target {} >= n_qubits {}", {num(k.target), num(n)}));
    }
    // The record has four matrix slots, so only 1 to 4 operators fit.
    if (k.kraus_ops.empty() || k.kraus_ops.size() > 4) {
      return GpuError::Unsupported(fill("Kraus1q: ops 개수 {} (1..=4 만 지원)", {num(k.kraus_ops.size())}));
    }
    // One thread per 2×2 block of ρ over the target's bit: half·half, e.g. 2·2 = 4 blocks for n =
    // 2.
    out.push_back({pipes[6], kraus_record(k, dim), half * half});
  }
  // Success is an empty status. On an earlier refusal, passes already appended stay in `out`, but
  // apply_circuit returns at once.
  return std::nullopt;
}

}  // namespace

WgpuDensityBackend::Res<std::shared_ptr<WgpuDensityBackend>> WgpuDensityBackend::create(
    const WgpuDensityOptions& options) {
  using Out = Res<std::shared_ptr<WgpuDensityBackend>>;
  auto acquired = GpuDevice::acquire("tavro-sim wgpu density device");
  if (!acquired) return Out::err(acquired.error());
  // The constructor is private, so the object is built with new rather than make_shared.
  std::shared_ptr<WgpuDensityBackend> b(new WgpuDensityBackend());
  b->device_ = std::move(acquired).value();
  // An absent option means kMaxGridX. A 0 is raised to 1, and anything larger than kMaxGridX is
  // lowered to it.
  b->grid_row_ = std::clamp(options.grid_row.value_or(kMaxGridX), 1u, kMaxGridX);
  // Each name serves as the shader source key, the pipeline label and the error prefix, and is
  // paired with the member that receives it.
  const std::pair<const char*, Pipeline*> table[] = {
      {"density_unitary_1q_row", &b->row_1q_},     {"density_unitary_1q_col", &b->col_1q_},
      {"density_unitary_2q_row", &b->row_2q_},     {"density_unitary_2q_col", &b->col_2q_},
      {"density_controlled_1q_row", &b->row_ctrl_}, {"density_controlled_1q_col", &b->col_ctrl_},
      {"density_kraus_1q", &b->kraus_}};
  for (const auto& [name, into] : table) {
    // Each pipeline is built in a section of its own, so a refused shader is reported under its
    // own name. The half-built backend is then dropped with the error.
    GpuSection s(*b->device_);
    Pipeline p = s.pipeline(name, shader_source(name), kLayout);
    if (auto err = s.close()) return Out::err(GpuError::Shader(fill("{}: {}", {name, *err})));
    *into = std::move(p);
  }
  return Out(std::move(b));
}

GpuStatus WgpuDensityBackend::check_qubit_count(uint64_t n) const {
  // Tested first, so the shift below stays at most 2^30 entries and cannot overflow.
  if (n > kMaxDensityQubits) {
    return GpuError::Unsupported(fill(
        "wgpu density: N={} 는 GPU density matrix 한계 (N≤{}) 초과 — backend='density_matrix' (CPU) 사용",
        {num(n), num(kMaxDensityQubits)}));
  }
  const uint64_t bytes = (uint64_t{1} << (2 * n)) * sizeof(C32);
  return device_->check_storage_binding("density apply_circuit storage", bytes);
}

// Must agree with the passes plan_op emits (two per unitary, one per channel), because
// check_run_memory sizes a run from it before any plan exists.
uint64_t WgpuDensityBackend::pass_count(std::span<const WgpuDensityOp> ops) {
  uint64_t passes = 0;
  for (const WgpuDensityOp& op : ops) passes += std::holds_alternative<dm_op::Kraus1q>(op) ? 1 : 2;
  return passes;
}

// Counts ρ's buffer created with its contents, the staging buffer, one staging copy and every
// pass. Host bytes per pass are the plan structs plus the largest record (160 bytes) and 32 more.
// min(n, 30) keeps the shift below 64 bits.
Footprint WgpuDensityBackend::apply_footprint(uint64_t n, uint64_t passes) {
  // check_qubit_count refuses more than 15 qubits first; beyond that the
  // size only has to stay large.
  const uint64_t bytes = uint64_t{sizeof(C32)} << (2 * std::min<uint64_t>(n, 30));
  // Per pass: its plan (record and grid) on the host.
  return Footprint().buffer_with_contents(bytes).buffer(bytes).copies(1).passes(passes).host_bytes(
      kivo_common::saturating_mul(passes, sizeof(Pass) + sizeof(Grid) + 160 + 32));
}

GpuStatus WgpuDensityBackend::check_run_memory(uint64_t n, std::span<const WgpuDensityOp> ops,
                                               Bytes128 host_bytes) const {
  // Unlike apply_circuit, this only checks and holds nothing; the caller's own host bytes are
  // added to the footprint.
  const uint64_t passes = pass_count(ops);
  return check_memory(memory_subject(n, passes), apply_footprint(n, passes).host_bytes(host_bytes));
}

GpuStatus WgpuDensityBackend::apply_circuit(std::span<C32> rho, uint64_t n, std::span<const WgpuDensityOp> ops) const {
  // Checked before dim is computed, because 1 << n is undefined for n ≥ 64; e.g. n = 64 gets the
  // size refusal rather than a length mismatch.
  if (n > kMaxDensityQubits) return check_qubit_count(n);
  const uint64_t dim = uint64_t{1} << n;
  if (rho.size() != dim * dim) {
    return GpuError::Unsupported(fill("rho.len() = {} 가 dim²={} 와 다름", {num(rho.size()), num(dim * dim)}));
  }
  // Returns before the device checks, so an empty list succeeds for any accepted n with a matching
  // length.
  if (ops.empty()) return std::nullopt;
  // Indexed by plan_op in exactly this order: row then column for 1q, 2q and controlled, then
  // Kraus.
  const Pipeline* const pipes[7] = {&row_1q_, &col_1q_, &row_2q_, &col_2q_, &row_ctrl_, &col_ctrl_, &kraus_};
  std::vector<Pass> passes;
  // Two passes per op is the most plan_op can add, so the vector never grows past this.
  passes.reserve(2 * ops.size());
  for (const WgpuDensityOp& op : ops) {
    if (GpuStatus e = plan_op(op, n, dim, pipes, passes)) return e;
  }
  // Runs after planning, so an invalid op is reported ahead of a device-size refusal.
  if (GpuStatus e = check_qubit_count(n)) return e;
  // `held` lives until the function returns, so other threads count this run for its whole GPU
  // work and read-back.
  auto held = reserve_memory(memory_subject(n, passes.size()), apply_footprint(n, passes.size()));
  if (!held) return held.error();
  std::vector<Grid> grids;
  grids.reserve(passes.size());
  for (Pass& p : passes) {
    auto g = device_->plan_grid("density op pass", p.invocations, grid_row_);
    if (!g) return g.error();
    grids.push_back(g.value());
    // Copies the four bytes of the grid's x dispatch count into the record slot that head_* left
    // for it: byte 28 for 160-byte records, otherwise 12.
    std::memcpy(p.record.data() + dispatches_offset(p.record), &g.value().dispatches_x, 4);
  }

  const uint64_t bytes = rho.size_bytes();
  GpuSection section(*device_);
  // ρ is uploaded once, and every pass then works in place on this buffer.
  Buffer storage = section.buffer_init("density apply_circuit storage", usage::kState, std::as_bytes(rho));
  Buffer staging = section.buffer("density staging", bytes, usage::kStaging);
  std::vector<Buffer> uniforms;
  std::vector<BindGroup> groups;
  uniforms.reserve(passes.size());
  groups.reserve(passes.size());
  Encoder enc(section, "density apply_circuit encoder");
  for (size_t i = 0; i < passes.size(); ++i) {
    uniforms.push_back(section.buffer_init("density uniform", usage::kUniform, passes[i].record));
    const WGPUBuffer bound[] = {storage.get(), uniforms.back().get()};
    groups.push_back(section.bind_group("density bg", *passes[i].pipeline, bound));
    // All dispatches go into one encoder in op order; each pass sees the storage contents the
    // previous pass left.
    enc.dispatch("density op pass", *passes[i].pipeline, groups.back(), grids[i]);
  }
  // Recorded after the last dispatch, so the staging copy holds the final ρ.
  enc.copy(storage.get(), staging.get(), bytes);
  CommandBuffer commands = enc.finish();
  // Encoding errors surface when the section closes, before submission, so ρ is still untouched.
  if (auto err = section.close()) return GpuError::Other(fill("density apply_circuit: {}", {*err}));
  device_->submit(std::move(commands));

  std::vector<PendingMap> maps;
  maps.emplace_back(*device_, staging.get(), bytes);
  // Blocks until the staging map either completes or fails.
  wait_for_maps(*device_, maps);
  if (auto f = maps[0].failure()) return GpuError::Buffer(std::string(f->first) + ": " + f->second);
  // The only write to the caller's ρ.
  maps[0].copy_to(std::as_writable_bytes(rho));
  return std::nullopt;
}

kivo_common::Result<std::shared_ptr<WgpuDensityBackend>, GpuError> cached_wgpu_density_backend() {
  // The cached instance is built with default options, i.e. full-width grid rows.
  return density_cache().get_or_create([] { return WgpuDensityBackend::create(); });
}

}  // namespace kivo_gpu
