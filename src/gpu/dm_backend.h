// WgpuDensityBackend: density matrices of n qubits evolved on the GPU in
// single precision.
//
// apply_circuit uploads ρ (row-major, 4^n single-precision complex entries,
// qubit q = bit q of a row or column index), records every op of the list
// into one command buffer, submits once and reads ρ back. A unitary costs
// two in-place passes, U·ρ (rows) then ρ·U† (columns; the host supplies the
// conjugates or U†, so no shader transposes); a one-qubit Kraus channel of
// up to four operators costs one pass over the 2x2 blocks of ρ.
//
// Sizes are checked against the device before anything is created: ρ must
// fit one buffer and one storage binding, and every entry index must fit the
// kernels' 32-bit arithmetic (n <= 15). Every argument error is found before
// anything is submitted, so a failed call leaves ρ unchanged. The backend is
// shared by all threads and takes no lock; each call owns its buffers.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "common/result.h"
#include "gpu/device.h"
#include "gpu/footprint.h"
#include "gpu/sv_ops.h"

namespace kivo_gpu {

namespace dm_op {

using Single = sv_op::Single;
using Two = sv_op::Two;
using Controlled1q = sv_op::Controlled1q;

// ρ → Σ K ρ K† over the listed 2x2 operators (row-major m00, m01, m10, m11)
// on `target`; 1 to 4 operators.
struct Kraus1q {
  uint64_t target = 0;
  std::vector<std::array<C32, 4>> kraus_ops;
};

}  // namespace dm_op

// Single, Two and Controlled1q stand for ρ → UρU† with the carried U (the
// matrix conventions of WgpuStatevectorOp).
using WgpuDensityOp = std::variant<dm_op::Single, dm_op::Two, dm_op::Controlled1q, dm_op::Kraus1q>;

struct WgpuDensityOptions {
  // Narrows the first dimension of dispatch grids, so tests reach
  // two-dimensional grids with small matrices.
  std::optional<uint32_t> grid_row;
};

class WgpuDensityBackend {
 public:
  template <class T>
  using Res = kivo_common::Result<T, GpuError>;

  // Acquires the device ("tavro-sim wgpu density device") and builds the
  // seven pipelines. NoAdapter / DeviceCreation from the acquisition, Shader
  // when a pipeline is refused.
  static Res<std::shared_ptr<WgpuDensityBackend>> create(const WgpuDensityOptions& options = {});

  // Applies `ops` in order to ρ (4^n entries). Unsupported for a length
  // other than 4^n, a matrix the device or the kernels cannot hold, invalid
  // ops (first failing op decides), and a footprint beyond the memory; Buffer for read-back failures;
  // Other for a failure the implementation reports while encoding. An empty
  // list succeeds without GPU work.
  GpuStatus apply_circuit(std::span<C32> rho, uint64_t n, std::span<const WgpuDensityOp> ops) const;

  // The refusal apply_circuit gives on size alone for n qubits, or nothing.
  // Callers check it before they allocate a host matrix of 4^n entries.
  GpuStatus check_qubit_count(uint64_t n) const;
  // Compute passes of an op list: two per unitary, one per Kraus channel.
  static uint64_t pass_count(std::span<const WgpuDensityOp> ops);
  // What apply_circuit holds for n qubits (accepted by check_qubit_count)
  // and `passes` passes: ρ's buffer created with it, its staging copy and
  // the passes with their records.
  static Footprint apply_footprint(uint64_t n, uint64_t passes);
  // Unsupported (check_memory) when a run that holds `host_bytes` of its
  // own beside apply_footprint(n, pass_count(ops)) would not fit. Callers
  // check it before they allocate their host matrix.
  GpuStatus check_run_memory(uint64_t n, std::span<const WgpuDensityOp> ops, Bytes128 host_bytes) const;

  const GpuDevice& device() const { return *device_; }

 private:
  WgpuDensityBackend() = default;

  std::unique_ptr<GpuDevice> device_;
  uint32_t grid_row_ = kMaxGridX;
  Pipeline row_1q_, col_1q_, row_2q_, col_2q_, row_ctrl_, col_ctrl_, kraus_;
};

// The process-wide backend (the rules of cached_wgpu_statevector_backend;
// poisoned message "density backend mutex poisoned: ...").
kivo_common::Result<std::shared_ptr<WgpuDensityBackend>, GpuError> cached_wgpu_density_backend();

}  // namespace kivo_gpu
