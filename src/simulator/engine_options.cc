/*
 * Maps backend names to kinds through one table searched linearly in both directions, checks
 * double options by their bit pattern, and builds ExecutionEngine values. Each with_ method checks
 * one value, then copies the engine and replaces only that field, leaving the original untouched.
 */
#include "simulator/engine_options.h"

#include <array>
#include <bit>
#include <limits>
#include <string>
#include <utility>

#include "common/error.h"
#include "common/fmt.h"

namespace kivo_simulator {

namespace {

// One row of the name table; a kind with several accepted names takes several rows.
struct NamedKind {
  std::string_view name;
  BackendKind kind;
};

// Every accepted name; the first name of each kind is its canonical one.
constexpr std::array<NamedKind, 16> kNames = {{
    {"statevector", BackendKind::CpuStatevector},
    {"cpu", BackendKind::CpuStatevector},
    {"density_matrix", BackendKind::CpuDensity},
    {"density", BackendKind::CpuDensity},
    {"wgpu", BackendKind::WgpuStatevector},
    {"wgpu_statevector", BackendKind::WgpuStatevector},
    {"wgpu_density_matrix", BackendKind::WgpuDensity},
    {"wgpu_density", BackendKind::WgpuDensity},
    {"cuda", BackendKind::CudaStatevector},
    {"custatevec", BackendKind::CudaStatevector},
    {"cuda_statevector", BackendKind::CudaStatevector},
    {"mps", BackendKind::CpuMps},
    {"mps_statevector", BackendKind::CpuMps},
    {"wgpu_mps", BackendKind::WgpuMps},
    {"sparse", BackendKind::CpuSparse},
    {"sparse_statevector", BackendKind::CpuSparse},
}};

// Throws FatalError naming the option and showing the value through display_f64 when it is NaN,
// infinite or negative.
void check_double_option(const char* name, double x) {
  if (is_finite_non_negative(x)) return;
  kivo_common::fatal(kivo_common::fill("{} must be finite and >= 0.0 (got {})",
                                       {name, kivo_common::display_f64(x)}));
}

}  // namespace

// Linear search over the 16 rows; each name appears once, so the first exact match is the only
// one.
std::optional<BackendKind> backend_kind_from_name(std::string_view name) {
  for (const auto& nk : kNames) {
    if (nk.name == name) return nk.kind;
  }
  return std::nullopt;
}

// Returns the first row of the kind, so row order decides the canonical name; all eight kinds have
// rows, so only a value outside the enum reaches unreachable.
std::string_view backend_kind_name(BackendKind kind) {
  for (const auto& nk : kNames) {
    if (nk.kind == kind) return nk.name;
  }
  kivo_common::unreachable("backend kind out of range");
}

bool is_finite_non_negative(double x) {
  const uint64_t bits = std::bit_cast<uint64_t>(x);
  const uint64_t max_finite = std::bit_cast<uint64_t>(std::numeric_limits<double>::max());
  // Every pattern with the sign bit set is above max_finite's pattern, as are infinity (all
  // exponent bits set, zero fraction) and every NaN, so the comparison passes only +0.0 and
  // positive finite values; -0.0, whose pattern is 1<<63, is let through by its own test.
  return bits == 0 || bits == (uint64_t{1} << 63) || bits <= max_finite;
}

ExecutionEngine ExecutionEngine::create(std::optional<uint64_t> seed, bool use_f64,
                                        BackendKind backend) {
  ExecutionEngine e;
  e.seed = seed;
  e.use_f64 = use_f64;
  e.backend = backend;
  return e;
}

// Zero is refused before the copy; the copy keeps every other field, so with_ calls can be
// chained.
ExecutionEngine ExecutionEngine::with_mps_bond_dim(uint64_t max_bond_dim_) const {
  if (max_bond_dim_ == 0) kivo_common::fatal("max_bond_dim must be >= 1");
  ExecutionEngine e = *this;
  e.max_bond_dim = max_bond_dim_;
  return e;
}

ExecutionEngine ExecutionEngine::with_mps_trunc_threshold(double threshold) const {
  check_double_option("mps_trunc_threshold", threshold);
  ExecutionEngine e = *this;
  e.mps_trunc_threshold = threshold;
  return e;
}

ExecutionEngine ExecutionEngine::with_sparse_max_entries(uint64_t max_entries) const {
  if (max_entries == 0) kivo_common::fatal("sparse_max_entries must be >= 1");
  ExecutionEngine e = *this;
  e.sparse_max_entries = max_entries;
  return e;
}

ExecutionEngine ExecutionEngine::with_sparse_epsilon(double epsilon) const {
  check_double_option("sparse_epsilon", epsilon);
  ExecutionEngine e = *this;
  e.sparse_epsilon = epsilon;
  return e;
}

}  // namespace kivo_simulator
