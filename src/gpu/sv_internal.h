// Pieces shared by the files of the GPU state-vector engine (not used
// outside it): operation checks, and the common host flow of the
// one-buffer and split paths.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "gpu/device.h"
#include "gpu/footprint.h"
#include "gpu/sv_ops.h"
#include "gpu/sv_records.h"

namespace kivo_gpu::sv_detail {

// Which wording an operation check uses: the one-buffer path, the split
// paths of 2 to 16 buffers, the 32-buffer path, or the resident path.
enum class Wording { OneBuffer, Split, Split32, Resident };

// The qubits of `op` against the state's n qubits: in range and distinct.
// Unsupported with the path's message, else nothing.
GpuStatus check_op(const WgpuStatevectorOp& op, uint64_t n, Wording wording);

// Invocations of one dispatch of each kind: one per pair, per group of
// four, per amplitude.
uint64_t invocations(const WgpuStatevectorOp& op, uint64_t n_amplitudes);

// One compute pass of a path.
struct PassPlan {
  const Pipeline* pipeline;
  Record record;
  Grid grid;
};

// What run_passes holds for a state of `state_bytes` in k buffers and
// `passes` passes: the buffers created with the state, their staging copies,
// the passes and the copies.
Footprint passes_footprint(uint64_t state_bytes, unsigned k, uint64_t passes);

// The name of an N-qubit state with `passes` passes in memory refusals.
std::string memory_subject(uint64_t n, uint64_t passes);

// Uploads `state` into k buffers of state.size() / k amplitudes, runs the
// passes in order, copies every buffer into its staging buffer, submits
// once, maps all staging buffers, polls once and copies them back into
// `state`. `prefix` is "apply_circuit" (k = 1) or "apply_circuit_k{k}";
// buffer labels, bind group labels and the read-back messages follow the
// path's naming. The state is written only when every mapping succeeded.
// Unsupported, before anything is created, when passes_footprint does not
// fit the memory the process may use.
GpuStatus run_passes(const GpuDevice& device, std::span<C32> state, unsigned k,
                     std::span<const PassPlan> plans, const std::string& prefix);

// "Other" for a failure the implementation reported inside a section.
GpuError section_error(std::string_view operation, const std::string& text);

}  // namespace kivo_gpu::sv_detail
