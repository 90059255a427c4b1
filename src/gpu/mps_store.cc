/*
 * Keeps the site tensors of a matrix product state in GPU buffers and applies gates to them.
 * WgpuMpsBackend::create acquires one device and builds the contraction and one-qubit pipelines,
 * and cached_wgpu_mps_backend shares one backend process-wide. GpuMpsTensors::create starts every
 * site as |0> with bonds (1, 1) in a two-value buffer. bonds_ is the state shared by every method:
 * it gives each site tensor's shape and is changed only through upload_tensor, which two-qubit
 * updates call after contracting on the GPU and factoring the read-back block on the host. Each
 * path checks device limits and reserves memory before creating buffers.
 */
#include "gpu/mps_store.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "common/checked.h"
#include "common/error.h"
#include "common/fmt.h"
#include "gpu/backend_cache.h"
#include "gpu/record_writer.h"
#include "gpu/shaders.h"

namespace kivo_gpu {

using kivo_common::fill;

namespace {

// Decimal text for values placed into messages.
std::string num(uint64_t v) { return std::to_string(v); }

// What the heap adds to each block it hands out (header and rounding), as
// counted for small host vectors.
constexpr uint64_t kHeapBlock = 32;

// Order must match the buffers bound in apply_two_qubit_adjacent: both site tensors read only, the
// output block, the params record and the gate.
constexpr Binding kContractLayout[] = {Binding::ReadOnlyStorage, Binding::ReadOnlyStorage, Binding::Storage,
                                       Binding::Uniform, Binding::ReadOnlyStorage};
// The site buffer is rewritten in place; the params record follows it.
constexpr Binding kOneQubitLayout[] = {Binding::Storage, Binding::Uniform};
// CopyDst lets buffer_init fill the gate buffer when it is created.
constexpr WGPUBufferUsage kGate = WGPUBufferUsage_Storage | WGPUBufferUsage_CopyDst;

BackendCache<WgpuMpsBackend>& mps_cache() {
  // Allocated once and never deleted, so the cache stays usable even during static destruction at
  // exit.
  static auto* cache = new BackendCache<WgpuMpsBackend>("MPS");
  return *cache;
}

// Gates arrive in double precision but the shaders work on single-precision values, so each part
// is narrowed.
C32 round(std::complex<double> z) { return C32(static_cast<float>(z.real()), static_cast<float>(z.imag())); }

// 2^e, saturating.
size_t pow2_sat(size_t e) {
  // With a 64-bit size_t, digits is 64: e = 62 gives 2^62, and any e from 63 up returns the
  // maximum, so the shift never reaches the sign bit or beyond.
  return e >= std::numeric_limits<size_t>::digits - 1 ? std::numeric_limits<size_t>::max() : size_t{1} << e;
}

// 4x4 SWAP: (0,0), (1,2), (2,1), (3,3).
std::array<std::complex<double>, 16> swap_gate() {
  std::array<std::complex<double>, 16> g{};
  // Index is row·4 + col, so entries 6 and 9 are (1,2) and (2,1): basis states 1 and 2 trade
  // places, exchanging the two sites' physical bits.
  g[0] = g[6] = g[9] = g[15] = 1.0;
  return g;
}

// Reads `bytes` from the start of `staging` after a submission; the store's
// read-back messages.
GpuStatus read_staging(const GpuDevice& d, const Buffer& staging, std::span<std::byte> out) {
  std::vector<PendingMap> maps;
  maps.emplace_back(d, staging.get(), out.size());
  wait_for_maps(d, maps);
  if (auto f = maps[0].failure()) {
    // The failure's first element names the stage that failed; only "recv map" is reported as a
    // receive failure, every other stage as map_async.
    const std::string_view what = f->first == "recv map" ? "map recv failed" : "map_async failed";
    return GpuError::Buffer(fill("{}: {}", {what, f->second}));
  }
  // Bytes are copied out only after the map has succeeded.
  maps[0].copy_to(out);
  return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------- backend

kivo_common::Result<std::shared_ptr<WgpuMpsBackend>, GpuError> WgpuMpsBackend::create() {
  using Out = kivo_common::Result<std::shared_ptr<WgpuMpsBackend>, GpuError>;
  auto acquired = GpuDevice::acquire("tavro-sim wgpu MPS device");
  if (!acquired) return Out::err(acquired.error());
  // The constructor is private, so the object is built with new rather than make_shared.
  std::shared_ptr<WgpuMpsBackend> b(new WgpuMpsBackend());
  b->device_ = std::move(acquired).value();
  struct Entry {
    const char* name;
    std::span<const Binding> layout;
    Pipeline* into;
  };
  const Entry table[] = {{"mps_contract", kContractLayout, &b->contract_},
                         {"mps_1q", kOneQubitLayout, &b->one_qubit_}};
  for (const Entry& e : table) {
    // Each shader gets its own section, so a compile error names the failing shader; the first
    // failure returns and the partly built backend is dropped.
    GpuSection s(*b->device_);
    Pipeline p = s.pipeline(e.name, shader_source(e.name), e.layout);
    if (auto err = s.close()) return Out::err(GpuError::Shader(fill("{}: {}", {e.name, *err})));
    *e.into = std::move(p);
  }
  return Out(std::move(b));
}

kivo_common::Result<std::shared_ptr<WgpuMpsBackend>, GpuError> cached_wgpu_mps_backend() {
  // The factory runs only when the cache holds no backend; later callers share the same one.
  return mps_cache().get_or_create([] { return WgpuMpsBackend::create(); });
}

// ---------------------------------------------------------------- store

GpuMpsTensors::Res<GpuMpsTensors> GpuMpsTensors::create(std::shared_ptr<const WgpuMpsBackend> backend,
                                                        size_t n_sites, size_t max_chi) {
  // Zero sites or a zero cap is caller misuse and is fatal before any device work.
  if (n_sites == 0 || max_chi == 0) {
    kivo_common::fatal(fill("GpuMpsTensors: n_sites={} max_chi={}", {num(n_sites), num(max_chi)}));
  }
  if (GpuStatus e = check_memory(fill("wgpu MPS: site {} 개의 buffer", {num(n_sites)}), footprint(n_sites))) {
    return Res<GpuMpsTensors>::err(*e);
  }
  GpuMpsTensors t;
  t.backend_ = std::move(backend);
  t.max_chi_ = max_chi;
  // A bond pair (1, 1) plus the |0> values {1, 0} form the tensor [1][2][1] with amplitude 1 for p
  // = 0.
  t.bonds_.assign(n_sites, {1, 1});
  t.sites_.resize(n_sites);
  const C32 zero_state[2] = {C32(1.0f, 0.0f), C32(0.0f, 0.0f)};
  GpuSection section(t.device());
  for (size_t i = 0; i < n_sites; ++i) {
    t.sites_[i].buffer = section.buffer_init(fill("mps_site_{}", {num(i)}), usage::kState,
                                             std::as_bytes(std::span(zero_state)));
    // Capacity is counted in complex values, matching the two values just written.
    t.sites_[i].capacity = 2;
  }
  if (auto err = section.close()) return Res<GpuMpsTensors>::err(GpuError::Other(fill("GpuMpsTensors: {}", {*err})));
  return Res<GpuMpsTensors>(std::move(t));
}

Footprint GpuMpsTensors::footprint(uint64_t n_sites) {
  constexpr uint64_t kSite = 2 * sizeof(C32);  // the tensor of bonds (1, 1)
  // Per site: its entry and bonds here, and the read-back's bytes and tensor.
  const Bytes128 host = kivo_common::saturating_mul(
      n_sites, sizeof(Site) + sizeof(std::pair<size_t, size_t>) + 2 * kSite + sizeof(SiteTensor) + kHeapBlock);
  // Device side: n initialised site buffers, n uploads, one staging buffer for all sites and n
  // copies into it.
  return Footprint()
      .buffer_with_contents(kSite, n_sites)
      .writes(kSite, n_sites)
      .buffer(kivo_common::saturating_mul(n_sites, kSite))
      .copies(n_sites)
      .host_bytes(host);
}

GpuStatus GpuMpsTensors::check_uploads(uint64_t values, uint64_t writes) const {
  // The writes' objects, and their contents in all.
  Footprint f = Footprint().writes(0, writes);
  // writes(0, writes) counts only the write objects; their total content is charged here as
  // uploads.
  f.uploads = kivo_common::saturating_mul(values, sizeof(C32));
  return check_memory(fill("wgpu MPS: site {} 개의 upload", {num(writes)}), f);
}

size_t GpuMpsTensors::bond_cap(size_t bond) const {
  const size_t n = n_sites();
  // Bond b lies between sites b−1 and b; bonds 0 and n are the open ends and stay 1.
  if (bond == 0 || bond >= n) return 1;
  // Sites left of bond b span 2^b states and those right of it 2^(n−b). Example: n = 4, max_chi =
  // 3 gives bond 1 → min(2, 8, 3) = 2 and bond 2 → min(4, 4, 3) = 3.
  return std::min({pow2_sat(bond), pow2_sat(n - bond), max_chi_});
}

void GpuMpsTensors::check_site(size_t site, const char* what) const {
  if (site >= n_sites()) {
    kivo_common::fatal(fill("{}: index out of range: site {} of {}", {what, num(site), num(n_sites())}));
  }
}

GpuStatus GpuMpsTensors::upload_tensor(size_t site, std::span<const C32> data, size_t left, size_t right) {
  check_site(site, "upload_tensor");
  // An overflowing product yields no value and is treated as misuse below.
  const auto count = kivo_common::checked_mul(left, 2 * right);
  if (!count || *count != data.size() || left == 0 || right == 0 || left > bond_cap(site) ||
      right > bond_cap(site + 1)) {
    kivo_common::fatal(fill("upload_tensor: site {} with {} values for bonds ({}, {}) (caps {}, {})",
                            {num(site), num(data.size()), num(left), num(right), num(bond_cap(site)),
                             num(bond_cap(site + 1))}));
  }
  Site& s = sites_[site];
  GpuSection section(device());
  // Buffers only grow; a smaller tensor reuses the existing room, with its values at the front.
  if (*count > s.capacity) {
    // Grow by doubling, up to the largest tensor the site can hold.
    const auto cap_count = kivo_common::checked_mul(bond_cap(site), 2 * uint64_t{bond_cap(site + 1)});
    const uint64_t most = cap_count.value_or(~uint64_t{0});
    // Example: capacity 8 and count 12 give max(12, 16) = 16, clipped to the cap product; when
    // that product overflows, only doubling bounds the size.
    const uint64_t capacity = std::min<uint64_t>(std::max<uint64_t>(*count, 2 * s.capacity), most);
    const std::string label = fill("mps_site_{}", {num(site)});
    // The binding limit and memory are checked before the buffer exists, so a refusal leaves the
    // site untouched.
    if (auto e = device().check_storage_binding(label, capacity * sizeof(C32))) return e;
    const Footprint need = Footprint().buffer(capacity * sizeof(C32)).writes(*count * sizeof(C32));
    if (auto e = check_memory(fill("wgpu MPS: site {} 의 buffer", {num(site)}), need)) return e;
    Buffer grown = section.buffer(label, capacity * sizeof(C32), usage::kState);
    // The old contents are not copied across because the write below replaces the whole tensor.
    s.buffer = std::move(grown);
    s.capacity = capacity;
  }
  section.write(s.buffer.get(), 0, std::as_bytes(data));
  if (auto err = section.close()) return GpuError::Other(fill("upload_tensor: {}", {*err}));
  // Bonds are recorded only after the section closes without error.
  bonds_[site] = {left, right};
  return std::nullopt;
}

GpuMpsTensors::Res<std::vector<GpuMpsTensors::SiteTensor>> GpuMpsTensors::download_all() const {
  using Out = Res<std::vector<SiteTensor>>;
  std::vector<SiteTensor> out(n_sites());
  uint64_t total = 0;
  for (size_t i = 0; i < n_sites(); ++i) {
    out[i].left = bonds_[i].first;
    out[i].right = bonds_[i].second;
    // Sizes come from bonds_, not capacity, so only live values are read back.
    out[i].data.resize(out[i].left * 2 * out[i].right);
    total += out[i].data.size() * sizeof(C32);
  }
  if (auto e = device().check_buffer("mps_download_staging", total)) return Out::err(*e);
  // The staging buffer, the mapped bytes' copy and the tensors.
  const Footprint f = Footprint()
                          .buffer(total)
                          .copies(n_sites())
                          .host_bytes(2 * Bytes128{total} + Bytes128{n_sites()} * (sizeof(SiteTensor) + kHeapBlock));
  // The reservation lives until the function returns, covering every buffer below.
  auto held = reserve_memory(fill("wgpu MPS: site {} 개의 read-back", {num(n_sites())}), f);
  if (!held) return Out::err(held.error());
  GpuSection section(device());
  Buffer staging = section.buffer("mps_download_staging", total, usage::kStaging);
  Encoder enc(section, "mps_download");
  uint64_t offset = 0;
  // Tensors are packed back to back in site order; the unpacking loop walks the same offsets.
  for (size_t i = 0; i < n_sites(); ++i) {
    const uint64_t bytes = out[i].data.size() * sizeof(C32);
    enc.copy(sites_[i].buffer.get(), staging.get(), bytes, offset);
    offset += bytes;
  }
  CommandBuffer commands = enc.finish();
  if (auto err = section.close()) return Out::err(GpuError::Other(fill("mps_download: {}", {*err})));
  device().submit(std::move(commands));
  std::vector<std::byte> bytes(total);
  // Blocks until the copy submission finishes and the staging buffer is mapped.
  if (GpuStatus e = read_staging(device(), staging, bytes)) return Out::err(*e);
  offset = 0;
  for (SiteTensor& t : out) {
    std::memcpy(t.data.data(), bytes.data() + offset, t.data.size() * sizeof(C32));
    offset += t.data.size() * sizeof(C32);
  }
  return Out(std::move(out));
}

size_t GpuMpsTensors::max_chi_at(std::span<const size_t> sites) const {
  // Starting at 1 makes an empty list return 1.
  size_t most = 1;
  for (size_t s : sites) {
    check_site(s, "max_chi_at");
    most = std::max({most, bonds_[s].first, bonds_[s].second});
  }
  return most;
}

GpuStatus GpuMpsTensors::apply_one_qubit(size_t site, const std::array<C64, 4>& gate) {
  check_site(site, "apply_one_qubit");
  const auto [left, right] = bonds_[site];
  // One work item per (left, right) pair of the site tensor.
  auto grid = device().plan_grid("mps_1q pass", uint64_t{left} * right);
  if (!grid) return grid.error();
  auto held = reserve_memory(fill("wgpu MPS: site {} 의 1-qubit gate", {num(site)}), Footprint().passes(1));
  if (!held) return held.error();
  RecordWriter w(48);
  // Layout: left at byte 0, right at 4, grid width at 8, then the four gate entries at 16, 24, 32
  // and 40, filling 48 bytes.
  w.u32(0, left).u32(4, right).u32(8, grid.value().dispatches_x);
  for (size_t k = 0; k < 4; ++k) w.c32(16 + 8 * k, round(gate[k]));
  GpuSection section(device());
  Buffer params = section.buffer_init("mps_1q params", usage::kUniform, w.take());
  const WGPUBuffer bound[] = {sites_[site].buffer.get(), params.get()};
  BindGroup group = section.bind_group("mps_1q BG", backend_->one_qubit_, bound);
  Encoder enc(section, "mps_1q dispatch");
  enc.dispatch("mps_1q pass", backend_->one_qubit_, group, grid.value());
  CommandBuffer commands = enc.finish();
  if (auto err = section.close()) return GpuError::Other(fill("mps_1q: {}", {*err}));
  // Submitted without waiting for completion.
  device().submit(std::move(commands));
  return std::nullopt;
}

GpuMpsTensors::Res<double> GpuMpsTensors::apply_two_qubit_adjacent(size_t j, const std::array<C64, 16>& gate,
                                                                   double threshold, size_t max_bond,
                                                                   const GpuSvdProvider& provider) {
  if (j + 1 >= n_sites()) kivo_common::fatal("q1 out of range");
  // chi_m is the bond shared by sites j and j+1; the block's rows index (left bond, p_j) and its
  // columns (p_j+1, right bond).
  const size_t chi_l = bonds_[j].first, chi_m = bonds_[j].second, chi_r = bonds_[j + 1].second;
  const size_t rows = 2 * chi_l, cols = 2 * chi_r;
  const uint64_t total = uint64_t{rows} * cols;
  if (auto e = device().check_storage_binding("mps_contract_out", total * sizeof(C32))) return Res<double>::err(*e);
  auto grid = device().plan_grid("mps_contract pass", total);
  if (!grid) return Res<double>::err(grid.error());
  std::array<C32, 16> g32;
  for (size_t k = 0; k < 16; ++k) g32[k] = round(gate[k]);
  // Five u32s: the three bonds, the block's value count and the grid width.
  const Record params = RecordWriter(32)
                            .u32(0, chi_l).u32(4, chi_m).u32(8, chi_r).u32(12, total)
                            .u32(16, grid.value().dispatches_x).take();
  // The block on the GPU, in staging and on the host; the factors and the
  // two new tensors (rank at most min(rows, cols, max_chi)) and their
  // uploads.
  const uint64_t block_bytes = total * sizeof(C32);
  // Upper bound on the kept rank, used only to size the reservation.
  const uint64_t rank = std::min({rows, cols, max_chi_});
  const uint64_t factor_bytes = (rows + cols) * rank * sizeof(C32);
  const Footprint f = Footprint()
                          .buffer(block_bytes, 2)
                          .buffer_with_contents(128)
                          .buffer_with_contents(32)
                          .passes(1)
                          .copies(1)
                          .host_bytes(Bytes128{block_bytes} + 2 * Bytes128{factor_bytes})
                          .writes(rows * rank * sizeof(C32))
                          .writes(rank * cols * sizeof(C32));
  auto held = reserve_memory(fill("wgpu MPS: site {}, {} 의 2-site update", {num(j), num(j + 1)}), f);
  if (!held) return Res<double>::err(held.error());
  std::vector<C32> block(total);
  {
    // The scope ends the GPU buffers' lifetime before the host SVD and the uploads.
    GpuSection section(device());
    Buffer out = section.buffer("mps_contract_out", total * sizeof(C32), usage::kState);
    Buffer gate_buf = section.buffer_init("mps_contract gate", kGate, std::as_bytes(std::span(g32)));
    Buffer param_buf = section.buffer_init("mps_contract params", usage::kUniform, params);
    const WGPUBuffer bound[] = {sites_[j].buffer.get(), sites_[j + 1].buffer.get(), out.get(), param_buf.get(),
                                gate_buf.get()};
    BindGroup group = section.bind_group("mps_contract BG", backend_->contract_, bound);
    Buffer staging = section.buffer("mps_download_staging", total * sizeof(C32), usage::kStaging);
    Encoder enc(section, "mps_contract dispatch");
    enc.dispatch("mps_contract pass", backend_->contract_, group, grid.value());
    // Recorded after the dispatch in the same encoder, so the copy sees the contraction's results.
    enc.copy(out.get(), staging.get(), total * sizeof(C32));
    CommandBuffer commands = enc.finish();
    if (auto err = section.close()) return Res<double>::err(GpuError::Other(fill("mps_contract: {}", {*err})));
    device().submit(std::move(commands));
    if (GpuStatus e = read_staging(device(), staging, std::as_writable_bytes(std::span(block)))) {
      return Res<double>::err(*e);
    }
  }
  // The provider's rank cap is never above the store's own max_chi.
  const GpuSvdOutput svd = provider.thin_svd(block, rows, cols, threshold, std::min(max_bond, max_chi_));
  const size_t k = svd.rank;
  // Every buffer must hold at least the rank's entries; a rank of 0 cannot form a bond and is
  // fatal.
  if (k == 0 || svd.u.size() < rows * k || svd.s.size() < k || svd.vt.size() < k * cols) {
    kivo_common::fatal(fill("apply_two_qubit_adjacent: index out of range: {} output of rank {} for {}x{}",
                            {provider.debug_text(), num(k), num(rows), num(cols)}));
  }
  // Builds diag(S)·V†, so the singular values go to site j+1 and U stays as is.
  std::vector<C32> right(k * cols);
  // A grown buffer checks itself, against what is free without this update's
  // transients.
  held.value() = MemoryReservation();
  for (size_t b = 0; b < k; ++b) {
    // Row b of V† is scaled by s[b]; for s = {2, 0.5} row 0 doubles and row 1 halves.
    for (size_t t = 0; t < cols; ++t) right[b * cols + t] = svd.s[b] * svd.vt[b * cols + t];
  }
  // Site j becomes (chi_l, 2, k) from U's first rows·k values; a k beyond bond_cap(j + 1) is fatal
  // inside upload_tensor.
  if (GpuStatus e = upload_tensor(j, std::span(svd.u).first(rows * k), chi_l, k)) return Res<double>::err(*e);
  if (GpuStatus e = upload_tensor(j + 1, right, k, chi_r)) return Res<double>::err(*e);
  return Res<double>(svd.truncation_error);
}

GpuMpsTensors::Res<double> GpuMpsTensors::apply_two_qubit_gate(size_t q0, size_t q1, const std::array<C64, 16>& gate,
                                                               double threshold, size_t max_bond,
                                                               const GpuSvdProvider& provider) {
  if (q0 >= q1) kivo_common::fatal(fill("apply_two_qubit_gate: q0={} q1={}", {num(q0), num(q1)}));
  // Neighbouring qubits need a single update, without SWAPs.
  if (q1 - q0 == 1) return apply_two_qubit_adjacent(q0, gate, threshold, max_bond, provider);
  // Built once and shared by every call.
  static const std::array<C64, 16> kSwap = swap_gate();
  double sum = 0.0;
  // Adds each update's discarded weight; the first error stops the chain.
  auto step = [&](size_t j, const std::array<C64, 16>& g) -> GpuStatus {
    auto w = apply_two_qubit_adjacent(j, g, threshold, max_bond, provider);
    if (!w) return w.error();
    sum += w.value();
    return std::nullopt;
  };
  // Example q0 = 1, q1 = 4: SWAPs at j = 3, 2 carry q1's bit to site 2, the gate runs on (1, 2),
  // then SWAPs at 2, 3 carry it back: five updates, 2·(4 − 1) − 1.
  for (size_t j = q1 - 1; j >= q0 + 1; --j) {
    if (GpuStatus e = step(j, kSwap)) return Res<double>::err(*e);
  }
  if (GpuStatus e = step(q0, gate)) return Res<double>::err(*e);
  for (size_t j = q0 + 1; j <= q1 - 1; ++j) {
    if (GpuStatus e = step(j, kSwap)) return Res<double>::err(*e);
  }
  // The total discarded weight of every SWAP and gate update.
  return Res<double>(sum);
}

}  // namespace kivo_gpu
