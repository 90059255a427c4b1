// The GPU state-vector run path ("wgpu", "wgpu_statevector"): single
// precision, chosen from the circuit alone among three modes:
//   - static: the whole gate list in one GPU call, shots drawn on the host
//     from the final state;
//   - resident shots (gates, measurements and resets only, at most
//     chunk_qubits qubits, at least one measurement or reset): each shot's
//     state stays on the GPU, measured and reset there with uniforms drawn
//     on the GPU from one 64-bit seed per shot;
//   - hybrid shots (everything else): runs of gates go to the GPU, every
//     other instruction runs on the host through the CPU interpreter.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/result.h"
#include "gpu/sv_backend.h"
#include "simulator/circuit.h"
#include "simulator/simulation_result.h"

namespace kivo_simulator {

using GpuSvBackendResult = kivo_common::Result<std::shared_ptr<kivo_gpu::WgpuStatevectorBackend>, kivo_gpu::GpuError>;
// Where a run obtains its backend: the process-wide cache, or (tests) a
// backend of their own.
using GpuSvBackendSource = std::function<GpuSvBackendResult()>;

// Appends the one operation of `gate` on `targets` (operand order, control
// first): Single for one-qubit kinds, Controlled1q for the controlled
// one-qubit kinds, Two for the 4x4 kinds (CZ included), all in single
// precision. Toffoli and Fredkin are Unsupported and append nothing. Fewer
// targets than the kind needs is a fatal internal error.
kivo_gpu::GpuStatus convert_gate_to_wgpu_ops(const Gate& gate, std::span<const uint64_t> targets,
                                             std::vector<kivo_gpu::WgpuStatevectorOp>& ops);

// The ops of a run of ApplyGate instructions, fused into blocks of at most
// two qubits (one dispatch each, entries rounded to single precision once);
// gates the fusion passes through are converted one by one (Toffoli and
// Fredkin are then the conversion's Unsupported error).
kivo_common::Result<std::vector<kivo_gpu::WgpuStatevectorOp>, kivo_gpu::GpuError> fused_gpu_ops(
    std::span<const Instruction> gates, uint64_t n_qubits);

// Runs `circuit` for `shots` shots (at least one simulation; counts only
// when shots > 0). The result holds the final state (of the last shot on
// the shot paths). Every failure of the GPU or of the circuit's conversion
// is a GpuError; the run's generator is seeded from `seed` or OS entropy.
kivo_common::Result<StatevectorF32, kivo_gpu::GpuError> run_wgpu_statevector(
    std::optional<uint64_t> seed, const Circuit& circuit, uint64_t shots,
    const GpuSvBackendSource& source = kivo_gpu::cached_wgpu_statevector_backend);

// The line the run writes to standard error for states of 4 GiB and more
// (n >= 29), or nothing.
std::optional<std::string> wgpu_memory_notice(uint64_t n_qubits);

}  // namespace kivo_simulator
