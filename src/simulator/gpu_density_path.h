// The GPU density-matrix run path ("wgpu_density_matrix", "wgpu_density"),
// single precision, static circuits only: gates act as ρ → UρU† and
// one-qubit noise channels exactly as Σ K ρ K†, the whole list in one GPU
// call from |0…0><0…0|; every shot is then drawn on the host from the final
// diagonal. (Circuits with two-qubit noise are sent to the CPU
// single-precision density path by the engine before they reach here.)
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "common/result.h"
#include "gpu/dm_backend.h"
#include "simulator/circuit.h"
#include "simulator/simulation_result.h"

namespace kivo_simulator {

using GpuDensityBackendResult =
    kivo_common::Result<std::shared_ptr<kivo_gpu::WgpuDensityBackend>, kivo_gpu::GpuError>;
using GpuDensityBackendSource = std::function<GpuDensityBackendResult()>;

// Refusals, in this order, all before the GPU is touched: a circuit that is
// not static (Reset, control flow, anything after a measurement); then, in
// circuit order, Toffoli / Fredkin and ApplyUnitary; then the backend's
// size limits (checked before the host matrix is allocated) and its op
// checks. All are GpuError::Unsupported.
kivo_common::Result<DensityF32, kivo_gpu::GpuError> run_wgpu_density(
    std::optional<uint64_t> seed, const Circuit& circuit, uint64_t shots,
    const GpuDensityBackendSource& source = kivo_gpu::cached_wgpu_density_backend);

}  // namespace kivo_simulator
