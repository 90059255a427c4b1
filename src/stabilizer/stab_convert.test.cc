/*
 * Tests quarter_turns on grid points, tolerance edges and non-finite angles, and tests huge angles
 * against a long-double oracle. It checks convert_circuit's op list for every gate kind and
 * accepted rotation angle. It also checks the refusal of gates acting on qubits after Measure or
 * MeasureAll.
 */
#include "stabilizer/stab_convert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <string>

namespace kivo_stabilizer {
namespace {

using kivo_simulator::Circuit;
using Ops = std::vector<CliffordOp>;

constexpr double kPi = 3.141592653589793;
constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(StabConvert, QuarterTurnGrid) {
  const struct {
    double theta;
    std::optional<unsigned> k;
  } cases[] = {
      {0.0, 0u}, {-0.0, 0u}, {kPi / 2, 1u}, {kPi / 2 + 1e-10, 1u}, {kPi / 2 + 1e-8, std::nullopt},
      {kPi, 2u}, {-kPi / 2, 3u}, {-kPi, 2u}, {3 * kPi / 2, 3u}, {2 * kPi, 0u}, {-7 * kPi / 2, 1u},
      {kPi / 4, std::nullopt}, {0.3, std::nullopt}, {kNaN, std::nullopt}, {kInf, std::nullopt},
      {-kInf, std::nullopt},
      // t = 2.5 ± tiny rounds away from zero, then sits 0.5 off the grid.
      {2.5 * 1.5707963267948966, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(quarter_turns(c.theta), c.k) << c.theta;
}

// Large angles are judged by their remainder modulo 2π: beyond 2^53 every
// double is a whole number of (rounded) quarter turns, yet few of them lie
// on the grid. The oracle reduces with the long-double sine and cosine.
TEST(StabConvert, LargeAnglesOnAndOffTheGrid) {
  auto oracle = [](double theta) -> std::optional<unsigned> {
    const long double x = theta;
    // atan2 of sine and cosine yields the remainder in (−π, π], independent of the size of θ.
    const long double t = std::atan2(std::sin(x), std::cos(x)) / (std::numbers::pi_v<long double> / 2);
    const long double r = std::round(t);
    if (std::fabs(t - r) > 1e-9L) return std::nullopt;
    // Folds negative quarter turns into 0..3, for example −1 to 3.
    return static_cast<unsigned>((static_cast<long long>(r) % 4 + 4) % 4);
  };
  const double quarter = kPi / 2;
  const double cases[] = {1e300, -1e300, 1.797e308, std::numeric_limits<double>::max(), 0x1p53, 1e22,
                          0x1p20 * quarter, (0x1p20 + 1) * quarter, -(0x1p20 + 3) * quarter,
                          (0x1p24 + 2) * quarter, 1e6 * kPi, 20000.0};
  size_t on_grid = 0;
  for (double theta : cases) {
    EXPECT_EQ(quarter_turns(theta), oracle(theta)) << theta;
    // Counts oracle hits so the assertion below can show that some cases land on the grid.
    on_grid += oracle(theta).has_value();
  }
  EXPECT_GE(on_grid, 4u);  // both outcomes are exercised
}

TEST(StabConvert, GateTable) {
  Circuit c;
  c.n_qubits = 3;
  c.h(0); c.x(1); c.y(2); c.z(0); c.s(1); c.sdg(2); c.sx(0); c.sxdg(1);
  c.cx(0, 2); c.cz(2, 1); c.cy(1, 0); c.swap(0, 1); c.iswap(2, 0); c.dcx(1, 2);
  c.id(0);
  c.rx(0, 0.0); c.rx(1, kPi / 2); c.rx(2, kPi); c.rx(0, -kPi / 2);
  c.ry(1, kPi); c.ry(2, 0.0);
  // p(0, 4π) is 8 quarter turns, so k = 0 and no op is emitted.
  c.rz(0, kPi / 2 + 1e-10); c.rz(1, kPi); c.p(2, 3 * kPi / 2); c.p(0, 4 * kPi);
  // Rzz(π) becomes Z on both targets, and Rzz(0) emits nothing.
  c.rzz(0, 2, kPi); c.rzz(1, 2, 0.0);
  const auto got = convert_circuit(c);
  ASSERT_TRUE(got.ok()) << got.error();
  using K = CliffordKind;
  // Id, the zero angles and p(0, 4π) add no entries, so this list is shorter than the gate calls.
  const Ops want = {
      {K::H, 0, 0}, {K::X, 1, 0}, {K::Y, 2, 0}, {K::Z, 0, 0}, {K::S, 1, 0}, {K::Sdg, 2, 0},
      {K::Sx, 0, 0}, {K::Sxdg, 1, 0}, {K::Cnot, 0, 2}, {K::Cz, 2, 1}, {K::Cy, 1, 0},
      {K::Swap, 0, 1}, {K::Iswap, 2, 0}, {K::Dcx, 1, 2},
      {K::Sx, 1, 0}, {K::X, 2, 0}, {K::Sxdg, 0, 0}, {K::Y, 1, 0},
      {K::S, 0, 0}, {K::Z, 1, 0}, {K::Sdg, 2, 0}, {K::Z, 0, 0}, {K::Z, 2, 0},
  };
  EXPECT_EQ(got.value(), want);
}

TEST(StabConvert, MeasurementsMustEndTheirQubit) {
  Circuit ok;
  ok.n_qubits = 3;
  ok.h(0); ok.measure(0, 0); ok.h(1); ok.cx(1, 2); ok.measure(1, 1); ok.id(0); ok.rz(1, 0.0);
  ok.measure_all();
  const auto converted = convert_circuit(ok);
  ASSERT_TRUE(converted.ok()) << converted.error();
  // h(0), h(1) and cx(1,2) remain. id(0) and rz(1, 0) emit no ops, so they never touch a measured
  // qubit.
  EXPECT_EQ(converted.value().size(), 3u);

  Circuit bad;
  bad.n_qubits = 3;
  // Qubit 2 is measured but never touched again. cx(1,0) hits qubit 0, measured by the third
  // instruction.
  bad.measure(2, 5); bad.h(0); bad.measure(0, 0); bad.cx(1, 0);
  const auto refused = convert_circuit(bad);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), std::string(kUnsupportedInstruction) + "Measure { qubit: 0, cbit: 0 }");

  Circuit after_all;
  after_all.n_qubits = 2;
  // The first MeasureAll counts as a measurement of every qubit.
  after_all.measure_all(); after_all.x(1);
  EXPECT_EQ(convert_circuit(after_all).error(), std::string(kUnsupportedInstruction) + "MeasureAll");
}

}  // namespace
}  // namespace kivo_stabilizer
