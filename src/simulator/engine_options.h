// ExecutionEngine: the options of one simulation call, and the backend kinds.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kivo_simulator {

// Which backend runs a circuit. Values and order are fixed.
enum class BackendKind : uint8_t {
  CpuStatevector,   // "statevector", "cpu"
  CpuDensity,       // "density_matrix", "density"
  WgpuStatevector,  // "wgpu", "wgpu_statevector"
  WgpuDensity,      // "wgpu_density_matrix", "wgpu_density"
  CudaStatevector,  // "cuda", "custatevec", "cuda_statevector"
  CpuMps,           // "mps", "mps_statevector"
  WgpuMps,          // "wgpu_mps"
  CpuSparse,        // "sparse", "sparse_statevector"
};

// The kind a backend name selects (exact, case-sensitive match), or nothing.
std::optional<BackendKind> backend_kind_from_name(std::string_view name);

// The first accepted name of a kind ("statevector", "density_matrix", ...).
std::string_view backend_kind_name(BackendKind kind);

// Whether a kind may run on a GPU (the three WebGPU kinds).
constexpr bool uses_gpu(BackendKind kind) {
  return kind == BackendKind::WgpuStatevector || kind == BackendKind::WgpuDensity || kind == BackendKind::WgpuMps;
}

// True when a double option value is +0.0, -0.0, or a positive finite value
// (decided on the bit pattern, so every NaN and infinity is refused).
bool is_finite_non_negative(double x);

struct ExecutionEngine {
  std::optional<uint64_t> seed;           // absent: operating-system entropy
  uint64_t max_bond_dim = 64;             // MPS bond cap
  double mps_trunc_threshold = 0.0;       // MPS singular-value threshold
  uint64_t sparse_max_entries = 16777216; // sparse amplitude cap (2^24)
  double sparse_epsilon = 0.0;            // sparse pruning threshold
  bool use_f64 = true;                    // set by the creator
  BackendKind backend = BackendKind::CpuStatevector;  // set by the creator

  // The engine with the defaults above and the creator's three choices.
  static ExecutionEngine create(std::optional<uint64_t> seed, bool use_f64, BackendKind backend);

  // Each returns a copy with one field replaced and checks only that value;
  // a refused value throws FatalError:
  //   0 -> "max_bond_dim must be >= 1"
  ExecutionEngine with_mps_bond_dim(uint64_t max_bond_dim) const;
  //   not finite or negative -> "mps_trunc_threshold must be finite and >= 0.0 (got {})"
  ExecutionEngine with_mps_trunc_threshold(double threshold) const;
  //   0 -> "sparse_max_entries must be >= 1"
  ExecutionEngine with_sparse_max_entries(uint64_t max_entries) const;
  //   not finite or negative -> "sparse_epsilon must be finite and >= 0.0 (got {})"
  ExecutionEngine with_sparse_epsilon(double epsilon) const;
};

}  // namespace kivo_simulator
