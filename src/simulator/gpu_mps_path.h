// The GPU MPS run path ("wgpu_mps"), single precision.
//
// A circuit with noise, or one that is not static, runs whole on the CPU
// single-precision MPS trajectory path (no GPU is touched). A static circuit
// keeps its site tensors in GPU memory (GpuMpsTensors): one-qubit gates run
// there; a two-qubit gate is contracted on the GPU and split on the host
// (CpuSvdAdapter) once the largest bond among the sites it spans has reached
// 8, and below that goes through a CPU copy of the state (download, the CPU
// SWAP chain, upload). A CPU Mps<float> beside the store accumulates the
// discarded weight and receives the final tensors for the readout, which is
// the static CPU MPS readout (dense vector and counts up to 20 qubits, MPS
// samples beyond; the result keeps the final MPS).
//
// Every failure is a GpuError: the backend's creation, the device's limits,
// read-back, and a refused instruction.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "common/result.h"
#include "gpu/mps_store.h"
#include "mps/mps.h"
#include "simulator/circuit.h"
#include "simulator/engine_options.h"
#include "simulator/simulation_result.h"

namespace kivo_simulator {

// The GPU store's provider: hands every decomposition to the MPS engine's
// single-precision CPU provider, unchanged.
class CpuSvdAdapter final : public kivo_gpu::GpuSvdProvider {
 public:
  std::string debug_text() const override { return "CpuSvdAdapter"; }
  kivo_gpu::GpuSvdOutput thin_svd(std::span<const kivo_gpu::C32> matrix, size_t rows, size_t cols, double threshold,
                                  size_t max_rank) const override;
};

// Bond dimension from which two-qubit gates are contracted on the GPU.
inline constexpr size_t kGpuMpsSwitchBond = 8;

using GpuMpsBackendResult = kivo_common::Result<std::shared_ptr<kivo_gpu::WgpuMpsBackend>, kivo_gpu::GpuError>;
using GpuMpsBackendSource = std::function<GpuMpsBackendResult()>;

// Applies g (index bit 0 = lo) to qubits lo < hi of the state the store
// holds: on the GPU when the largest bond over sites lo..hi is at least 8,
// else on the CPU copy `mps` (every site downloaded, the SWAP chain applied,
// every site uploaded again). Discarded weight goes to
// mps.truncation_error_sum.
kivo_gpu::GpuStatus dispatch_2q_gate_on_gpu(kivo_gpu::GpuMpsTensors& tensors, kivo_mps::Mps<float>& mps,
                                            const kivo_mps::Gate4& g, uint64_t lo, uint64_t hi,
                                            const kivo_gpu::GpuSvdProvider& provider);

// A Toffoli gate (controls c0, c1, target t) as 6 CX and 9 one-qubit gates.
kivo_gpu::GpuStatus decompose_toffoli_to_gpu_mps(kivo_gpu::GpuMpsTensors& tensors, kivo_mps::Mps<float>& mps,
                                                 uint64_t c0, uint64_t c1, uint64_t t,
                                                 const kivo_gpu::GpuSvdProvider& provider);

kivo_common::Result<MpsF32, kivo_gpu::GpuError> run_wgpu_mps(
    const ExecutionEngine& engine, const Circuit& circuit, uint64_t shots,
    const GpuMpsBackendSource& source = kivo_gpu::cached_wgpu_mps_backend);

}  // namespace kivo_simulator
