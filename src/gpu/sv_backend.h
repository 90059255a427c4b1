// WgpuStatevectorBackend: dense single-precision state vectors on the GPU.
//
// apply_circuit uploads a host state, records one compute pass per
// operation in one command encoder, submits once, waits and copies the
// result back. A state lives in one storage buffer when the device can bind
// it whole; larger states are split over K = 2, 4, 8, 16 or 32 buffers of
// 2^chunk_qubits amplitudes each, addressed by kernels that see all K at
// once. chunk_qubits is at most 27 (1 GiB buffers) and smaller when the
// device binds less (lavapipe binds 128 MiB: 24 qubits per buffer).
//
// The resident operations keep one state of at most chunk_qubits qubits in
// a GPU buffer across gates, measurements and resets (the per-shot path of
// the execution engine), with uniform numbers drawn on the GPU by
// Philox4x32-10.
//
// Every argument error is found before anything is submitted, so a failed
// call leaves the caller's state (and a resident buffer) unchanged. The
// backend is shared by all threads of the process and takes no lock: each
// call creates its own buffers; the device and queue accept calls from any
// thread.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "gpu/device.h"
#include "gpu/footprint.h"
#include "gpu/sv_ops.h"
#include "gpu/sv_records.h"

namespace kivo_gpu {

namespace sv_detail {
struct PassPlan;
}  // namespace sv_detail

struct WgpuStatevectorOptions {
  // Caps the qubits of one state buffer below what the device allows, so
  // tests reach the split paths with small states.
  std::optional<unsigned> chunk_qubits;
  // Caps the storage-buffer slots the split kernels may use below the
  // device's, as on devices with fewer slots.
  std::optional<uint32_t> storage_buffer_slots;
  // Narrows the first dimension of dispatch grids (65535 workgroups), so
  // tests reach two-dimensional grids with small states.
  std::optional<uint32_t> grid_row;
};

class WgpuStatevectorBackend {
 public:
  template <class T>
  using Res = kivo_common::Result<T, GpuError>;

  // Acquires the device ("tavro-sim wgpu device") and builds the pipelines
  // of the one-buffer kernels, the reductions, the collapse and the
  // generator. NoAdapter / DeviceCreation from the acquisition; Shader when
  // the implementation rejects a shader or pipeline. The split kernels of a
  // buffer count K are built once, by the first state that needs K buffers
  // (only states above chunk_qubits do), and exist only for the K the
  // device has storage-buffer slots for.
  static Res<std::shared_ptr<WgpuStatevectorBackend>> create(const WgpuStatevectorOptions& options = {});

  // Applies `ops` in order to the 2^N amplitudes of `state` (N >= 1).
  // Unsupported for a length that is not 2^N, N above 32 or above what the
  // device can hold, invalid qubits, and a call whose buffers and passes
  // (apply_footprint) the memory cannot hold; Buffer for read-back failures;
  // Other for a failure the implementation reports while encoding.
  GpuStatus apply_circuit(std::span<C32> state, std::span<const WgpuStatevectorOp> ops) const;

  // Qubits of the largest state one buffer holds.
  unsigned chunk_qubits() const { return chunk_qubits_; }
  // The refusal apply_circuit gives on size alone for an N-qubit state with
  // a non-empty op list, or nothing: N above 32 (the Tier-1 limit); N of at
  // most 32 that would need more than 32 buffers of what one binding holds
  // (the binding limit); a buffer count whose kernels the device has no
  // storage-buffer slots for (the slot limit). Callers check it before they
  // build a host state of 2^N amplitudes.
  GpuStatus check_qubit_count(uint64_t n) const;
  // What apply_circuit holds for an N-qubit state (N accepted by
  // check_qubit_count) and `passes` passes: the state's buffers created with
  // it, their staging copies and the passes (one per op; the resident state,
  // its download staging and one flush of `passes` ops hold no more).
  Footprint apply_footprint(uint64_t n, uint64_t passes) const;
  // Unsupported (check_memory) when a run that holds `host_bytes` of its
  // own beside apply_footprint(n, passes) would not fit. Callers check it
  // before they build their host state.
  GpuStatus check_run_memory(uint64_t n, uint64_t passes, Bytes128 host_bytes) const;

  // ---- resident state (at most chunk_qubits qubits, one buffer) ----
  // Each operation below is refused (Unsupported) before it creates
  // anything when what it holds does not fit the memory (footprint.h).

  // A buffer "resident state" holding |0...0>. n_amplitudes must be a power
  // of two of at least 2 (else a fatal internal error); Unsupported when the
  // device cannot bind it.
  Res<Buffer> create_zero_state_buffer(uint64_t n_amplitudes) const;
  // Records and submits the ops without waiting. An empty list does nothing.
  GpuStatus apply_ops_to_buffer(const Buffer& buffer, std::span<const WgpuStatevectorOp> ops,
                                uint64_t n_amplitudes) const;
  // Squared norm: partial sums per 64 amplitudes on the GPU, added on the
  // host in double precision.
  Res<double> compute_norm_squared(const Buffer& buffer, uint64_t n_amplitudes) const;
  // Unnormalised weight of `qubit` = 0, clamped to [0, 1].
  Res<double> compute_qubit_prob_zero(const Buffer& buffer, uint64_t n_amplitudes, uint64_t qubit) const;
  // Measures `qubit` with the uniform r in [0, 1): outcome 0 when r < p0 / s
  // (p = 1 when s <= 1e-30), unless that outcome's weight (p0, or s − p0)
  // is not drawable (common/drawable.h) and the other one's is; then
  // collapses and renormalises by the kept weight. Returns the outcome.
  Res<uint8_t> measure_qubit_gpu(const Buffer& buffer, uint64_t n_amplitudes, uint64_t qubit, float r) const;
  // Keeps the amplitudes whose `qubit` bit equals `outcome`, scaled by
  // inv_sqrt_prob, zeroes the rest; finished on the GPU when it returns.
  GpuStatus collapse_qubit(const Buffer& buffer, uint64_t n_amplitudes, uint64_t qubit, uint8_t outcome,
                           float inv_sqrt_prob) const;
  // Copies the whole state (out.size() amplitudes) to the host.
  GpuStatus download_state_buffer(const Buffer& buffer, std::span<C32> out) const;
  // `count` uniforms in [0, 1), multiples of 2^-24: uniform k is word k % 4
  // of Philox4x32-10 at counter (k / 4, 0, 0, 0) with key (seed low, seed
  // high). Buffer when count needs more than 65535 workgroups.
  Res<std::vector<float>> generate_uniforms(uint64_t seed, uint64_t count) const;

  const GpuDevice& device() const { return *device_; }
  // The dispatch grid of this backend for `invocations` work items.
  Grid grid(uint32_t invocations) const { return workgroup_grid(invocations, grid_row_); }

 private:
  struct SplitPipelines {
    Pipeline single, two;
    std::optional<Pipeline> controlled;  // none for 32 buffers
  };

  WgpuStatevectorBackend() = default;
  static Res<Pipeline> build_pipeline(const GpuDevice& d, std::string_view name, std::string_view wgsl,
                                      std::span<const Binding> layout);
  // Whether the device has the storage-buffer slots for K split buffers.
  bool has_split(unsigned k) const;
  // The split kernels of K buffers, built on first use (a failed build is
  // returned and tried again by the next call).
  Res<std::shared_ptr<const SplitPipelines>> split_pipelines(unsigned k) const;
  // The pass of one checked op on a one-buffer state of n qubits.
  sv_detail::PassPlan plan_one_buffer(const WgpuStatevectorOp& op, unsigned n) const;
  GpuStatus apply_one_buffer(std::span<C32> state, std::span<const WgpuStatevectorOp> ops, unsigned n) const;
  GpuStatus apply_split(std::span<C32> state, std::span<const WgpuStatevectorOp> ops, unsigned n,
                        unsigned k) const;
  GpuStatus check_resident_qubit(uint64_t n_amplitudes, uint64_t qubit) const;
  // One reduction of a resident state: norm (norm = true) or probability
  // of 0 of a qubit.
  struct Reduction {
    const Pipeline* pipeline;
    Record record;
    bool norm;
  };
  // Runs the reductions in one submission with one read-back; each result
  // is the double-precision sum of its per-workgroup partial sums.
  Res<std::vector<double>> reduce(const Buffer& buffer, uint64_t n_amplitudes,
                                  std::span<const Reduction> reductions) const;
  // Queues the collapse kernel without waiting for it.
  GpuStatus submit_collapse(const Buffer& buffer, uint64_t n_amplitudes, uint64_t qubit, uint8_t outcome,
                            float inv_sqrt_prob) const;

  std::unique_ptr<GpuDevice> device_;
  unsigned chunk_qubits_ = 0;
  uint64_t binding_bytes_ = 0;  // the binding size chunk_qubits_ comes from
  uint32_t storage_slots_ = 0;
  uint32_t grid_row_ = kMaxGridX;
  Pipeline single_, two_, controlled_;
  mutable std::mutex split_mutex_;
  mutable std::map<unsigned, std::shared_ptr<const SplitPipelines>> split_;  // by buffer count K
  Pipeline norm_, collapse_, qubit_prob_, philox_;
};

// The process-wide backend: created by the first successful call and kept
// until the process ends; a failed creation is returned and not kept, so
// the next call tries again. A creation that ended in a fatal error leaves
// the cache poisoned: every later call returns Other("statevector backend
// mutex poisoned: poisoned lock: another task failed inside").
kivo_common::Result<std::shared_ptr<WgpuStatevectorBackend>, GpuError> cached_wgpu_statevector_backend();

// The WGSL text of a split kernel for k buffers, from its template
// ("single_qubit_kn", "two_qubit_kn", "controlled_1q_kn"): k storage
// bindings state_b0.. and the uniform at binding k.
std::string split_shader_source(std::string_view template_name, unsigned k);

}  // namespace kivo_gpu
