#include "python/py_run_checks.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <string_view>

#include "common/fmt.h"
#include "mps/mps.h"
#include "simulator/sv_path.h"

namespace kivo_python {

using kivo_simulator::BackendKind;
using kivo_simulator::Circuit;
using kivo_simulator::ExecutionEngine;
using kivo_simulator::is_finite_non_negative;

namespace {

using Engine = kivo_common::Result<ExecutionEngine>;

constexpr std::string_view kBondDimMessage = "max_bond_dim 은 1 이상이어야 합니다";
constexpr std::string_view kMaxEntriesMessage = "sparse_max_entries 는 1 이상이어야 합니다";

bool is_mps(BackendKind kind) { return kind == BackendKind::CpuMps || kind == BackendKind::WgpuMps; }

Engine refuse(std::string_view message) { return Engine::err(std::string(message)); }

// Byte counts of states up to 2^68 bytes do not fit 64 bits.
using Bytes = unsigned __int128;

// The refusal for a state of `kind_name` on n qubits needing `need` bytes
// when the machine has `physical` bytes (0: unknown, never refused).
std::optional<std::string> memory_refusal(std::string_view kind_name, uint64_t n, Bytes need,
                                          uint64_t physical) {
  if (physical == 0 || need <= physical) return std::nullopt;
  return kivo_common::fill(
      "run: n_qubits {} 의 {} 에 {} bytes 가 필요하지만 이 머신의 물리 메모리는 {} bytes 입니다",
      {std::to_string(n), kind_name, kivo_common::u128_text(need), std::to_string(physical)});
}

std::optional<std::string> too_many_qubits(std::string_view kind_name, uint64_t n, uint64_t max) {
  return kivo_common::fill("run: n_qubits {} 는 {} 로 표현할 수 없습니다 (최대 {})",
                           {std::to_string(n), kind_name, std::to_string(max)});
}

// The least one MPS site takes: its tensor and two amplitudes.
template <class F>
constexpr Bytes mps_site_bytes() {
  return sizeof(kivo_mps::Tensor3<F>) + 2 * sizeof(std::complex<F>);
}

// A gate with a NaN or infinite parameter would fill the MPS with
// non-finite numbers that no decomposition can take apart: refused before
// the engine starts, wherever the gate sits in the circuit.
std::optional<std::string> mps_gate_refusal(const Circuit& circuit) {
  const kivo_simulator::Instruction* bad =
      kivo_simulator::find_in_body(circuit.instructions, [](const kivo_simulator::Instruction& ins) {
        const auto* g = ins.get_if<kivo_simulator::ApplyGate>();
        if (g == nullptr) return false;
        for (size_t i = 0; i < g->gate.n_params(); ++i) {
          if (!std::isfinite(g->gate.params[i])) return true;
        }
        return false;
      });
  if (bad == nullptr) return std::nullopt;
  return kivo_common::fill("run: MPS backend 는 유한하지 않은 게이트 파라미터를 처리할 수 없습니다 ({})",
                           {kivo_core::gate_text(bad->get_if<kivo_simulator::ApplyGate>()->gate)});
}

}  // namespace

Engine engine_from_options(const RunOptions& o) {
  if (o.precision != "f64" && o.precision != "f32") {
    return refuse(kivo_common::fill("precision 은 'f32' 또는 'f64' 여야 합니다 (입력: {})",
                                    {kivo_common::debug_str(o.precision)}));
  }
  const std::optional<BackendKind> kind = kivo_simulator::backend_kind_from_name(o.backend);
  if (!kind) {
    return refuse(kivo_common::fill(
        "backend 는 'statevector' / 'density_matrix' / 'wgpu' / 'wgpu_density_matrix' / 'cuda' / "
        "'mps' / 'wgpu_mps' / 'sparse' 여야 합니다 (입력: {})",
        {kivo_common::debug_str(o.backend)}));
  }
  if (is_mps(*kind) && o.max_bond_dim == 0) return refuse(kBondDimMessage);
  if (!is_finite_non_negative(o.trunc_threshold)) {
    return refuse(kivo_common::fill("trunc_threshold 는 유한한 0 이상의 값이어야 합니다 (입력: {})",
                                    {kivo_common::display_f64(o.trunc_threshold)}));
  }
  if (*kind == BackendKind::CpuSparse && o.sparse_max_entries == 0) return refuse(kMaxEntriesMessage);
  if (!is_finite_non_negative(o.sparse_epsilon)) {
    return refuse(kivo_common::fill("sparse_epsilon 는 유한한 0 이상의 값이어야 합니다 (입력: {})",
                                    {kivo_common::display_f64(o.sparse_epsilon)}));
  }
  // The engine's builders need both caps at least 1 whatever the kind.
  if (o.max_bond_dim == 0) return refuse(kBondDimMessage);
  if (o.sparse_max_entries == 0) return refuse(kMaxEntriesMessage);

  return ExecutionEngine::create(o.seed, o.precision == "f64", *kind)
      .with_mps_bond_dim(o.max_bond_dim)
      .with_mps_trunc_threshold(o.trunc_threshold)
      .with_sparse_max_entries(o.sparse_max_entries)
      .with_sparse_epsilon(o.sparse_epsilon);
}

std::optional<std::string> capacity_refusal(const ExecutionEngine& engine, const Circuit& circuit,
                                            uint64_t physical_bytes) {
  // The CUDA kinds never build a state; the engine answers them itself.
  if (engine.backend == BackendKind::CudaStatevector) return std::nullopt;
  const uint64_t n = circuit.n_qubits;
  if (n == 0) return std::string("run: n_qubits 는 1 이상이어야 합니다");
  const Bytes element = engine.use_f64 ? 16 : 8;  // one complex amplitude
  switch (engine.backend) {
    case BackendKind::CpuStatevector: {
      if (n > 63) return too_many_qubits("statevector", n, 63);
      // A trajectory run keeps the last shot's state while the next one runs.
      const Bytes states = kivo_simulator::is_static_eligible(circuit.instructions) ? 1 : 2;
      return memory_refusal("statevector", n, (Bytes{1} << n) * element * states, physical_bytes);
    }
    case BackendKind::CpuDensity: {
      if (n > 31) return too_many_qubits("density_matrix", n, 31);
      // Noise runs statically here; a trajectory run keeps two matrices.
      const Bytes matrices =
          kivo_simulator::is_static_eligible(circuit.instructions, /*noise_is_dynamic=*/false) ? 1 : 2;
      return memory_refusal("density_matrix", n, (Bytes{1} << (2 * n)) * element * matrices, physical_bytes);
    }
    case BackendKind::CpuMps:
    case BackendKind::WgpuMps: {
      // Every qubit is a site of at least two amplitudes; a trajectory run
      // keeps the last shot's MPS while the next one is built. The GPU MPS
      // keeps a single-precision copy on the host.
      const bool f64 = engine.use_f64 && engine.backend == BackendKind::CpuMps;
      const Bytes site = f64 ? mps_site_bytes<double>() : mps_site_bytes<float>();
      const Bytes states = kivo_simulator::is_static_eligible(circuit.instructions) ? 1 : 2;
      if (auto refusal = memory_refusal("mps", n, Bytes{n} * site * states, physical_bytes)) return refusal;
      return mps_gate_refusal(circuit);
    }
    default:
      // GPU kinds check their own device limits; sparse states are bounded
      // by their caps.
      return std::nullopt;
  }
}

}  // namespace kivo_python
