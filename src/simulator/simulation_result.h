// SimulationResult: what one engine run returns, one variant per backend
// family and precision. Each variant holds the measurement counts and the
// final state the run keeps.
//
// The variant list grows as backends are added: the density-matrix, MPS and
// sparse variants take their places after the two state-vector variants
// when their engines are built, so variant indices stay stable.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <variant>

#include "core/density_matrix.h"
#include "core/statevector.h"
#include "simulator/measurement.h"
#include "sparse/sparse_state.h"

namespace kivo_simulator {

using measurement::CountMap;

struct StatevectorF32 {
  static constexpr std::string_view kFamily = "statevector";
  static constexpr std::string_view kPrecision = "f32";
  CountMap counts;
  kivo_core::StateVector<float> state;
};

struct StatevectorF64 {
  static constexpr std::string_view kFamily = "statevector";
  static constexpr std::string_view kPrecision = "f64";
  CountMap counts;
  kivo_core::StateVector<double> state;
};

struct DensityF32 {
  static constexpr std::string_view kFamily = "density_matrix";
  static constexpr std::string_view kPrecision = "f32";
  CountMap counts;
  kivo_core::DensityMatrix<float> state;
};

struct DensityF64 {
  static constexpr std::string_view kFamily = "density_matrix";
  static constexpr std::string_view kPrecision = "f64";
  CountMap counts;
  kivo_core::DensityMatrix<double> state;
};

struct SparseF64 {
  static constexpr std::string_view kFamily = "sparse";
  static constexpr std::string_view kPrecision = "f64";
  std::shared_ptr<const kivo_sparse::SparseState> state;  // static runs only
  uint64_t nnz = 0;                                         // stored amplitudes at the end
  uint64_t peak_nnz = 0;                                    // the most stored at any time
  CountMap counts;
  std::optional<kivo_core::StateVector<double>> dense;      // 20 qubits or fewer
};

// The MPS variants (MpsF64, MpsF32) take their places before SparseF64.
using SimulationResult = std::variant<StatevectorF32, StatevectorF64, DensityF32, DensityF64, SparseF64>;

// "statevector", ... for the held variant.
std::string_view result_family(const SimulationResult& r);
// "f32" or "f64" for the held variant.
std::string_view result_precision(const SimulationResult& r);
// The counts of any variant.
const CountMap& result_counts(const SimulationResult& r);

}  // namespace kivo_simulator
