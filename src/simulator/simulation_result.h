// SimulationResult: what one engine run returns, one variant per backend
// family and precision. Each variant holds the measurement counts and the
// final state the run keeps.
//
// The variants keep one fixed order (state vector, density matrix, MPS,
// sparse; f32 before f64 except for MPS). Variants of engines not built yet
// are absent, so consumers go by the variant type, never by its index.
//
// `random_trajectory` marks a final state that is the last of several
// trajectories which made random choices (a measurement, and on the
// pure-state backends also a reset or a noise branch): it is one sample of
// a mixed state, not the state the circuit prepares, so no expectation
// value may be read from it. Trajectories without a random choice all end
// in the same state, which stays usable.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>

#include "core/density_matrix.h"
#include "core/statevector.h"
#include "mps/mps.h"
#include "simulator/measurement.h"
#include "sparse/sparse_state.h"

namespace kivo_simulator {

using measurement::CountMap;

struct StatevectorF32 {
  static constexpr std::string_view kFamily = "statevector";
  static constexpr std::string_view kPrecision = "f32";
  CountMap counts;
  kivo_core::StateVector<float> state;
  bool random_trajectory = false;
};

struct StatevectorF64 {
  static constexpr std::string_view kFamily = "statevector";
  static constexpr std::string_view kPrecision = "f64";
  CountMap counts;
  kivo_core::StateVector<double> state;
  bool random_trajectory = false;
};

struct DensityF32 {
  static constexpr std::string_view kFamily = "density_matrix";
  static constexpr std::string_view kPrecision = "f32";
  CountMap counts;
  kivo_core::DensityMatrix<float> state;
  bool random_trajectory = false;
};

struct DensityF64 {
  static constexpr std::string_view kFamily = "density_matrix";
  static constexpr std::string_view kPrecision = "f64";
  CountMap counts;
  kivo_core::DensityMatrix<double> state;
  bool random_trajectory = false;
};

// A matrix-product-state run: the final MPS (static runs only), the
// configured cap and threshold, the final squared norm (of the kept MPS, or
// of the one the dense state was contracted from: what the lost-norm rule
// of the readouts judges), the discarded weight, the largest bond at the
// end, and the dense final state of circuits of at most 20 qubits.
template <class F>
struct MpsFields {
  std::shared_ptr<const kivo_mps::Mps<F>> mps;
  uint64_t max_bond_dim = 0;
  double trunc_threshold = 0.0;
  double final_norm_sq = 0.0;
  double truncation_error_sum = 0.0;
  uint64_t observed_max_bond_dim = 1;
  CountMap counts;
  std::optional<kivo_core::StateVector<F>> statevector;
  bool random_trajectory = false;
};

struct MpsF64 : MpsFields<double> {
  static constexpr std::string_view kFamily = "mps";
  static constexpr std::string_view kPrecision = "f64";
};

struct MpsF32 : MpsFields<float> {
  static constexpr std::string_view kFamily = "mps";
  static constexpr std::string_view kPrecision = "f32";
};

struct SparseF64 {
  static constexpr std::string_view kFamily = "sparse";
  static constexpr std::string_view kPrecision = "f64";
  std::shared_ptr<const kivo_sparse::SparseState> state;  // static runs only
  uint64_t nnz = 0;                                         // stored amplitudes at the end
  uint64_t peak_nnz = 0;                                    // the most stored at any time
  CountMap counts;
  std::optional<kivo_core::StateVector<double>> dense;      // 20 qubits or fewer
  // The run's pruning threshold: above 0 the held state may have lost norm
  // (at 0 only exact zeros are dropped).
  double epsilon = 0.0;
  bool random_trajectory = false;
};

using SimulationResult =
    std::variant<StatevectorF32, StatevectorF64, DensityF32, DensityF64, MpsF64, MpsF32, SparseF64>;

// "statevector", ... for the held variant.
std::string_view result_family(const SimulationResult& r);
// "f32" or "f64" for the held variant.
std::string_view result_precision(const SimulationResult& r);
// The counts of any variant.
const CountMap& result_counts(const SimulationResult& r);
// The random_trajectory mark of any variant.
bool result_is_random_trajectory(const SimulationResult& r);
// The squared norm of a sparse result's state as the sparse state sums it
// (the same number its shots were drawn by); a trajectory result keeps no
// sparse state, only the dense copy of its last one, summed in index order;
// 0 when it keeps neither.
double sparse_norm_squared(const SparseF64& r);

}  // namespace kivo_simulator
