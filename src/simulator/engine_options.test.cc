/*
 * Checks that every accepted name selects its kind and near misses select none, the defaults
 * create fills in, and that each with_ method accepts or refuses its value with the exact
 * FatalError text while leaving the other fields as they were.
 */
#include "simulator/engine_options.h"

#include <gtest/gtest.h>

#include <bit>
#include <limits>
#include <string>

#include "common/error.h"

namespace kivo_simulator {
namespace {

TEST(BackendKind, NamesSelectTheirKinds) {
  struct Case {
    const char* name;
    BackendKind kind;
  };
  const Case cases[] = {
      {"statevector", BackendKind::CpuStatevector}, {"cpu", BackendKind::CpuStatevector},
      {"density_matrix", BackendKind::CpuDensity},  {"density", BackendKind::CpuDensity},
      {"wgpu", BackendKind::WgpuStatevector},       {"wgpu_statevector", BackendKind::WgpuStatevector},
      {"wgpu_density_matrix", BackendKind::WgpuDensity}, {"wgpu_density", BackendKind::WgpuDensity},
      {"cuda", BackendKind::CudaStatevector},       {"custatevec", BackendKind::CudaStatevector},
      {"cuda_statevector", BackendKind::CudaStatevector}, {"mps", BackendKind::CpuMps},
      {"mps_statevector", BackendKind::CpuMps},     {"wgpu_mps", BackendKind::WgpuMps},
      {"sparse", BackendKind::CpuSparse},           {"sparse_statevector", BackendKind::CpuSparse},
  };
  for (const auto& c : cases) EXPECT_EQ(backend_kind_from_name(c.name), c.kind) << c.name;
  // Matching is exact: empty, differently cased, space-padded and unknown names all give nullopt.
  for (const char* bad : {"", "CPU", "Statevector", "statevector ", "gpu", "cuda_density", "mps_gpu"}) {
    EXPECT_EQ(backend_kind_from_name(bad), std::nullopt) << bad;
  }
  // The enum's values and one-byte size are fixed, so CpuSparse must stay 7.
  EXPECT_EQ(static_cast<int>(BackendKind::CpuSparse), 7);
  EXPECT_EQ(sizeof(BackendKind), 1u);
}

TEST(ExecutionEngine, CreateFillsTheDefaults) {
  const auto e = ExecutionEngine::create(std::nullopt, false, BackendKind::CpuMps);
  EXPECT_EQ(e.seed, std::nullopt);
  EXPECT_EQ(e.max_bond_dim, 64u);
  EXPECT_EQ(e.mps_trunc_threshold, 0.0);
  EXPECT_EQ(e.sparse_max_entries, 16777216u);
  EXPECT_EQ(e.sparse_epsilon, 0.0);
  EXPECT_FALSE(e.use_f64);
  EXPECT_EQ(e.backend, BackendKind::CpuMps);
}

// Returns the FatalError text, or "(accepted)" when fn returns normally, so refusals and
// acceptances compare as strings.
std::string fatal_text(auto&& fn) {
  try {
    fn();
  } catch (const kivo_common::FatalError& e) {
    return e.what();
  }
  return "(accepted)";
}

TEST(ExecutionEngine, DoubleOptionsAcceptFiniteNonNegativeOnly) {
  const auto base = ExecutionEngine::create(5, true, BackendKind::CpuSparse);
  const double ok[] = {0.0, -0.0, std::numeric_limits<double>::denorm_min(),
                       std::numeric_limits<double>::max(), 1e-9};
  for (double v : ok) {
    const auto a = base.with_mps_trunc_threshold(v);
    // Compared bit for bit so that -0.0 is shown to be stored as -0.0, not merely as a value equal
    // to 0.0.
    EXPECT_EQ(std::bit_cast<uint64_t>(a.mps_trunc_threshold), std::bit_cast<uint64_t>(v));
    // Setting one double option leaves the other at its default.
    EXPECT_EQ(a.sparse_epsilon, 0.0);
    const auto b = base.with_sparse_epsilon(v);
    EXPECT_EQ(std::bit_cast<uint64_t>(b.sparse_epsilon), std::bit_cast<uint64_t>(v));
    EXPECT_EQ(b.mps_trunc_threshold, 0.0);
    EXPECT_EQ(b.seed, 5u);
  }
  struct Bad {
    double v;
    std::string text;
  };
  // Either NaN sign is shown as "NaN", and -1e-300 appears in the message as a plain decimal with
  // 299 zeros after the point, never in exponent form.
  const Bad bad[] = {
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {-std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {-1.5, "-1.5"},
      {-1e-300, "-0." + std::string(299, '0') + "1"},
  };
  for (const auto& b : bad) {
    EXPECT_EQ(fatal_text([&] { base.with_mps_trunc_threshold(b.v); }),
              "mps_trunc_threshold must be finite and >= 0.0 (got " + b.text + ")");
    EXPECT_EQ(fatal_text([&] { base.with_sparse_epsilon(b.v); }),
              "sparse_epsilon must be finite and >= 0.0 (got " + b.text + ")");
  }
}

TEST(ExecutionEngine, CountOptionsRefuseZero) {
  const auto base = ExecutionEngine::create(std::nullopt, true, BackendKind::CpuStatevector);
  EXPECT_EQ(base.with_mps_bond_dim(1).max_bond_dim, 1u);
  EXPECT_EQ(base.with_sparse_max_entries(1).sparse_max_entries, 1u);
  // Replacing one count option keeps the other at its default.
  EXPECT_EQ(base.with_mps_bond_dim(1).sparse_max_entries, 16777216u);
  EXPECT_EQ(fatal_text([&] { base.with_mps_bond_dim(0); }), "max_bond_dim must be >= 1");
  EXPECT_EQ(fatal_text([&] { base.with_sparse_max_entries(0); }), "sparse_max_entries must be >= 1");
}

}  // namespace
}  // namespace kivo_simulator
