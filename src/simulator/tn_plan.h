// Sliced contraction plans of the tensor-network driver: the path chosen
// together with the labels to slice under a width limit, plan summaries and
// planning profiles, and sliced amplitudes, whole or as one worker's share
// of the configurations.
//
// Plans are made on the closed network of the all-zero bitstring. Labels
// and tensor order depend only on the circuit, so one plan serves every
// bitstring of it: a parent plans once and hands (path, sliced labels) to
// every worker, and the workers' partial amplitudes add up to the
// amplitude. A plan handed in by a caller is checked against the circuit's
// network before use; a path or label that does not belong to it is
// refused with a message.
//
// Failures a user can cause come back as messages (Result error), faults
// as FatalError, as in the rest of the driver.
#pragma once

#include <complex>
#include <cstdint>
#include <vector>

#include "simulator/tn_backend.h"
#include "tensornet/slicing.h"

namespace kivo_simulator {

using kivo_tensornet::Label;
using kivo_tensornet::SsaPath;

// A path and the labels sliced along it (in slicing order).
struct SlicedPlan {
  SsaPath path;
  std::vector<Label> sliced;
};

// (number of sliced labels, 2^s configurations, log2 of the largest
// intermediate of one configuration, log10 of the flops of all of them).
struct PlanSummary {
  uint64_t n_slices = 0;
  uint64_t n_configs = 1;
  double log2_width_per_worker = 0;
  double log10_total_flops = 0;
};

// Sizes, costs and phase timings of one planning call.
struct PlanProfile {
  uint64_t n_qubits = 0;
  uint64_t gate_count = 0;
  uint64_t tensor_count = 0;
  uint64_t index_count = 0;
  uint64_t initial_candidate_pairs = 0;
  uint64_t path_len = 0;
  uint64_t n_slices = 0;
  uint64_t n_configs = 1;
  double log2_width_per_worker = 0;
  double log10_total_flops = 0;
  double gateops_s = 0;
  double network_s = 0;
  double path_s = 0;
  double slicing_s = 0;
  double estimate_s = 0;
  double total_s = 0;
  // The matrix product of the step with the largest workspace (first such).
  uint64_t max_step_m = 1;
  uint64_t max_step_k = 1;
  uint64_t max_step_n = 1;
  uint64_t max_step_output_elems = 1;
  uint64_t max_step_workspace_elems = 1;
  double max_step_log10_flops = 0;
  // Steps whose workspace exceeds the blocked-product limit of CpuMatmul.
  uint64_t direct_matmul_fallback_steps = 0;
  uint64_t largest_step_index = 0;
};

struct PlanWithProfile {
  SlicedPlan plan;
  PlanProfile profile;
};

// Workspace (m·k + k·n + m·n elements) above which a step counts in
// direct_matmul_fallback_steps.
inline constexpr uint64_t kMatmulWorkspaceLimit = 8'000'000;

// The candidate paths of the optimiser (Hyper: its candidates as they come;
// others: the one planned path), each with choose_slices; the one with the
// fewest sliced labels, then the lowest cost over all configurations, wins
// (ties keep the earlier).
SlicedPlan select_sliced_path(const kivo_tensornet::CircuitNetwork& network,
                              const PathOptimizer& optimizer, uint64_t max_slices, double max_width);

// The planning operations refuse a network larger than `memory_bytes` (0:
// not checked) before building it.
TnResult<PlanSummary> plan_amplitude(const Circuit& circuit, const PathOptimizer& optimizer,
                                     uint64_t max_slices, double max_width, uint64_t memory_bytes);

TnResult<PlanWithProfile> plan_amplitude_with_path(const Circuit& circuit,
                                                   const PathOptimizer& optimizer,
                                                   uint64_t max_slices, double max_width,
                                                   uint64_t memory_bytes);

TnResult<PlanProfile> plan_amplitude_profile(const Circuit& circuit, const PathOptimizer& optimizer,
                                             uint64_t max_slices, double max_width, uint64_t memory_bytes);

// <bitstring|C|0...0> summed over every configuration of the chosen plan.
// A configuration larger than `memory_bytes` (0: not checked) is refused;
// configurations run side by side only while that many fit together.
TnResult<std::complex<double>> run_amplitude_sliced(const Circuit& circuit, const Bitstring& bitstring,
                                                    const PathOptimizer& optimizer,
                                                    uint64_t max_slices, double max_width,
                                                    uint64_t memory_bytes);

// The GPU form (large products on the shared GPU matrix multiply; the GPU
// is obtained before any other check, as in run_amplitude_gpu).
TnResult<std::complex<double>> run_amplitude_sliced_gpu(const Circuit& circuit, const Bitstring& bitstring,
                                                        const PathOptimizer& optimizer,
                                                        uint64_t max_slices, double max_width,
                                                        uint64_t memory_bytes);

// The share of worker `worker_id` of `n_workers` (0 taken as 1): the sum
// over its contiguous block of configurations of the plan it chooses.
TnResult<std::complex<double>> run_amplitude_worker(const Circuit& circuit, const Bitstring& bitstring,
                                                    const PathOptimizer& optimizer,
                                                    uint64_t max_slices, double max_width,
                                                    uint64_t n_workers, uint64_t worker_id,
                                                    uint64_t memory_bytes);

TnResult<std::complex<double>> run_amplitude_worker_gpu(const Circuit& circuit, const Bitstring& bitstring,
                                                        const PathOptimizer& optimizer,
                                                        uint64_t max_slices, double max_width,
                                                        uint64_t n_workers, uint64_t worker_id,
                                                        uint64_t memory_bytes);

// The same with a plan computed once by the caller.
TnResult<std::complex<double>> run_amplitude_worker_with_plan(
    const Circuit& circuit, const Bitstring& bitstring, const SsaPath& path,
    const std::vector<Label>& sliced, uint64_t n_workers, uint64_t worker_id, uint64_t memory_bytes);

TnResult<std::complex<double>> run_amplitude_worker_with_plan_gpu(
    const Circuit& circuit, const Bitstring& bitstring, const SsaPath& path,
    const std::vector<Label>& sliced, uint64_t n_workers, uint64_t worker_id, uint64_t memory_bytes);

}  // namespace kivo_simulator
