/*
 * Checks the gate table and the one-qubit matrices against values built independently. A reference
 * assembles each matrix from Pauli matrices, rotation exponentials and products. The tests compare
 * the library's closed forms with it over a fixed sample of angles, at huge and non-finite angles,
 * and in single precision. Separate tables repeat every kind's names and counts, the parameter
 * check of Gate::make, the error for multi-qubit kinds and the text forms, so any change to the
 * library table shows up here as a mismatch.
 */
#include "core/gates.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <vector>

#include "common/error.h"

namespace kivo_core {
namespace {

using M = std::array<C64, 4>;
constexpr double kPi = std::numbers::pi;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// The imaginary unit, used to build Y and the rotation exponentials.
const C64 kI1(0.0, 1.0);

// Reference matrices built from Pauli matrices, exponentials and products,
// independently of the closed forms used by matrix_2x2.
M mul(const M& a, const M& b) {
  // Row-major 2x2 product: entry (i, j) = Σ_k a[i][k]·b[k][j].
  return {a[0] * b[0] + a[1] * b[2], a[0] * b[1] + a[1] * b[3],
          a[2] * b[0] + a[3] * b[2], a[2] * b[1] + a[3] * b[3]};
}
M scale(C64 k, const M& a) { return {k * a[0], k * a[1], k * a[2], k * a[3]}; }
M add(const M& a, const M& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2], a[3] + b[3]}; }

const M kId = {1.0, 0.0, 0.0, 1.0};
const M kPx = {0.0, 1.0, 1.0, 0.0};
const M kPy = {0.0, -kI1, kI1, 0.0};
const M kPz = {1.0, 0.0, 0.0, -1.0};

// exp(-i a/2 P) for a Pauli P (P^2 = I).
M pauli_rot(const M& p, double a) {
  // Because P² = I, the exponential series collapses to cos(a/2)·I − i·sin(a/2)·P.
  return add(scale(std::cos(a / 2), kId), scale(-kI1 * std::sin(a / 2), p));
}
// diag(1, e^{il}), the form shared by S, Sdg, T, Tdg and P.
M phase(double l) { return {1.0, 0.0, 0.0, std::polar(1.0, l)}; }
// U(theta, phi, lambda) = e^{i(phi+lambda)/2} Rz(phi) Ry(theta) Rz(lambda).
M u3(double t, double f, double l) {
  // The leading phase makes the top-left entry the real cos(θ/2), the same form the library's U
  // uses.
  return scale(std::polar(1.0, (f + l) / 2),
               mul(pauli_rot(kPz, f), mul(pauli_rot(kPy, t), pauli_rot(kPz, l))));
}

M reference(const Gate& g) {
  const double* a = g.params.data();
  switch (g.kind) {
    case GateKind::H: return scale(1.0 / std::sqrt(2.0), add(kPx, kPz));
    case GateKind::X: return kPx;
    case GateKind::Y: return kPy;
    case GateKind::Z: return kPz;
    case GateKind::S: return phase(kPi / 2);
    case GateKind::Sdg: return phase(-kPi / 2);
    case GateKind::T: return phase(kPi / 4);
    case GateKind::Tdg: return phase(-kPi / 4);
    // Rx(π/2) times the phase e^{iπ/4}: the rotation's r and −i·r become (0.5, 0.5) and (0.5,
    // −0.5).
    case GateKind::Sx: return scale(std::polar(1.0, kPi / 4), pauli_rot(kPx, kPi / 2));
    case GateKind::Sxdg: return scale(std::polar(1.0, -kPi / 4), pauli_rot(kPx, -kPi / 2));
    case GateKind::Rx: return pauli_rot(kPx, a[0]);
    case GateKind::Ry: return pauli_rot(kPy, a[0]);
    case GateKind::Rz: return pauli_rot(kPz, a[0]);
    case GateKind::P: return phase(a[0]);
    // U2 is checked as U with θ fixed at π/2.
    case GateKind::U2: return u3(kPi / 2, a[0], a[1]);
    case GateKind::U: return u3(a[0], a[1], a[2]);
    case GateKind::Id: return kId;
    // Multi-qubit kinds have no reference, and sample_gates never asks for one.
    default: ADD_FAILURE() << "no reference"; return kId;
  }
}

double max_diff(const M& a, const M& b) {
  double d = 0;
  // Largest modulus of an entrywise difference, the measure every tolerance below is applied to.
  for (size_t i = 0; i < 4; ++i) d = std::max(d, std::abs(a[i] - b[i]));
  return d;
}

// Every one-qubit kind, with several parameter sets for the parametrised ones.
std::vector<Gate> sample_gates() {
  std::vector<Gate> out;
  // Kinds 0..16 are exactly the one-qubit kinds: 53 gates in all, 11 without parameters and 7 each
  // for the four one-angle kinds, U2 and U.
  for (int k = 0; k <= 16; ++k) {
    const auto kind = static_cast<GateKind>(k);
    // The angles include 0, π and values outside [−2π, 2π] such as 7.0 and −4.4.
    const std::vector<double> angles = {0.0, 0.3, -1.2, kPi, 2.5, 7.0, -4.4};
    switch (gate_param_count(kind)) {
      case 0: out.push_back(Gate::make(kind)); break;
      case 1:
        for (double a : angles) out.push_back(Gate::make(kind, {a}));
        break;
      case 2:
        for (size_t i = 0; i < angles.size(); ++i)
          out.push_back(Gate::make(kind, {angles[i], angles[(i + 3) % angles.size()]}));
        break;
      case 3:
        for (size_t i = 0; i < angles.size(); ++i)
          out.push_back(Gate::make(kind, {angles[i], angles[(i + 2) % angles.size()],
                                          angles[(i + 5) % angles.size()]}));
        break;
    }
  }
  return out;
}

TEST(GateMatrix, MatchesIndependentDefinitions) {
  for (const Gate& g : sample_gates()) {
    // 1e-15 is a few double rounding steps at magnitude 1, so the closed forms and the products
    // must agree to rounding.
    EXPECT_LT(max_diff(matrix_2x2<double>(g), reference(g)), 1e-15) << gate_text(g);
  }
}

TEST(GateMatrix, ExactConstants) {
  // Exact equality: these entries come from literals or from cos(0) and sin(0), so no rounding may
  // enter.
  constexpr double r = 0.7071067811865476;
  EXPECT_EQ(matrix_2x2<double>(Gate::make(GateKind::X)), kPx);
  EXPECT_EQ(matrix_2x2<double>(Gate::make(GateKind::Y)), kPy);
  EXPECT_EQ(matrix_2x2<double>(Gate::make(GateKind::Z)), kPz);
  EXPECT_EQ(matrix_2x2<double>(Gate::make(GateKind::Id)), kId);
  EXPECT_EQ(matrix_2x2<double>(Gate::make(GateKind::H)), (M{r, r, r, -r}));
  EXPECT_EQ(matrix_2x2<double>(Gate::make(GateKind::T))[3], C64(r, r));
  EXPECT_EQ(matrix_2x2<double>(Gate::make(GateKind::Tdg))[3], C64(r, -r));
  EXPECT_EQ(matrix_2x2<double>(Gate::make(GateKind::Sx)),
            (M{C64(0.5, 0.5), C64(0.5, -0.5), C64(0.5, -0.5), C64(0.5, 0.5)}));
  // Rz(0) holds exactly because sin(−0.0) = −0.0 in its first entry compares equal to 0.
  EXPECT_EQ(matrix_2x2<double>(Gate::make(GateKind::Rz, {0.0})), kId);
  EXPECT_EQ(matrix_2x2<double>(Gate::make(GateKind::P, {0.0})), kId);
}

TEST(GateMatrix, RxPiKeepsRoundedCosine) {
  const M m = matrix_2x2<double>(Gate::make(GateKind::Rx, {kPi}));
  // π is rounded, so the double cosine of π/2 is a tiny nonzero; the matrix must keep it on both
  // diagonal entries, while sin(π/2) rounds to exactly 1.
  const double c = std::cos(kPi / 2);
  EXPECT_NE(c, 0.0);
  EXPECT_EQ(m[0], C64(c, 0.0));
  EXPECT_EQ(m[3], C64(c, 0.0));
  EXPECT_EQ(m[1], C64(0.0, -1.0));
  EXPECT_EQ(m[2], C64(0.0, -1.0));
}

TEST(GateMatrix, EquivalentParametrisations) {
  for (double t : {0.0, 0.4, -2.1, kPi}) {
    // With φ = −π/2 and λ = π/2, e^{iφ} = −i and e^{iλ} = i, so both off-diagonals become
    // −i·sin(θ/2) and the last entry's phase cancels to 1, which is Rx(θ).
    EXPECT_LT(max_diff(matrix_2x2<double>(Gate::make(GateKind::U, {t, -kPi / 2, kPi / 2})),
                       matrix_2x2<double>(Gate::make(GateKind::Rx, {t}))),
              1e-15);
  }
  // U2(0, π) gives r, −r·e^{iπ} = r, r, r·e^{iπ} = −r, which is H.
  EXPECT_LT(max_diff(matrix_2x2<double>(Gate::make(GateKind::U2, {0.0, kPi})),
                     matrix_2x2<double>(Gate::make(GateKind::H))),
            1e-15);
}

// Angles whose sums overflow or lose whole turns still give the exact
// matrices: the reference takes each angle's exponential on its own, from
// the long-double sine and cosine.
TEST(GateMatrix, HugeFiniteAnglesGiveTheExactMatrix) {
  using LC = std::complex<long double>;
  // φ + λ is never formed here, so rows whose sum overflows, like 1e308 + 1e308, still have a
  // finite reference.
  auto e = [](double x) { return LC(std::cos(static_cast<long double>(x)), std::sin(static_cast<long double>(x))); };
  auto u = [&](double t, double f, double l) {
    const long double c = std::cos(static_cast<long double>(t) / 2), s = std::sin(static_cast<long double>(t) / 2);
    return std::array<LC, 4>{LC(c), -s * e(l), s * e(f), c * (e(f) * e(l))};
  };
  const double big = std::numeric_limits<double>::max();
  // Rows are (θ, φ, λ), and U2 uses the last two; the sums cancel to 0, overflow, or lose the
  // small angle, as 0x1p60 + 0.1 rounds the 0.1 away.
  const double angles[][3] = {
      {0.5, 1.797e308, -1.797e308}, {1.0, 1e308, 1e308},     {1.0, -1e308, -1e308},
      {-2.0, big, big},             {0.3, 1e300, 3e299},     {1e308, 2.5, -1e300},
      {big, -big, 0.7},             {kPi, 0x1p60, 0.1},      {2.0, 1e16, 1.0},
  };
  for (const auto& a : angles) {
    const Gate gates[] = {Gate::make(GateKind::U, {a[0], a[1], a[2]}),
                          Gate::make(GateKind::U2, {a[1], a[2]})};
    for (const Gate& g : gates) {
      const auto want = g.kind == GateKind::U ? u(a[0], a[1], a[2]) : u(kPi / 2, a[1], a[2]);
      const M got = matrix_2x2<double>(g);
      for (size_t i = 0; i < 4; ++i) {
        // The double result is widened and held to the same 1e-15 bound as ordinary angles.
        EXPECT_LT(std::abs(LC(got[i].real(), got[i].imag()) - want[i]), 1e-15L) << gate_text(g) << " entry " << i;
      }
    }
  }
}

// Bit patterns, so that NaN entries compare equal to NaN entries.
bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(GateMatrix, SinglePrecisionIsRoundedDouble) {
  std::vector<Gate> gates = sample_gates();
  // A NaN, an infinity and a large angle, whose rounded double entries the float matrix must still
  // reproduce bit for bit.
  gates.push_back(Gate::make(GateKind::U, {kNaN, 1.0, kInf}));
  gates.push_back(Gate::make(GateKind::Rz, {1e30}));
  for (const Gate& g : gates) {
    const auto d = matrix_2x2<double>(g);
    const auto f = matrix_2x2<float>(g);
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_TRUE(same_bits(f[i].real(), static_cast<float>(d[i].real()))) << gate_text(g);
      EXPECT_TRUE(same_bits(f[i].imag(), static_cast<float>(d[i].imag()))) << gate_text(g);
    }
  }
  const auto t = matrix_2x2<float>(Gate::make(GateKind::T));
  // r rounded to float, in both components of T's phase entry.
  EXPECT_EQ(t[3], C32(0.70710677f, 0.70710677f));
}

TEST(GateMatrix, NonFiniteAnglesPropagate) {
  struct Case {
    Gate g;
    std::array<bool, 4> finite;  // which entries stay finite
  };
  // Entries built from literal zeros stay finite: Rz(−∞) keeps its zero off-diagonals while cos(∞)
  // makes the diagonal NaN, P(NaN) spoils only the last entry, a non-finite φ reaches entries 2
  // and 3 and λ entries 1 and 3, and a NaN θ spoils all four.
  const Case cases[] = {
      {Gate::make(GateKind::Rx, {kNaN}), {false, false, false, false}},
      {Gate::make(GateKind::Ry, {kInf}), {false, false, false, false}},
      {Gate::make(GateKind::Rz, {-kInf}), {false, true, true, false}},
      {Gate::make(GateKind::P, {kNaN}), {true, true, true, false}},
      {Gate::make(GateKind::U2, {kNaN, 0.0}), {true, true, false, false}},
      {Gate::make(GateKind::U2, {0.0, kInf}), {true, false, true, false}},
      {Gate::make(GateKind::U, {kNaN, 0.0, 0.0}), {false, false, false, false}},
      {Gate::make(GateKind::U, {0.5, kInf, 0.0}), {true, true, false, false}},
  };
  for (const Case& c : cases) {
    const M m = matrix_2x2<double>(c.g);
    for (size_t i = 0; i < 4; ++i) {
      const bool fin = std::isfinite(m[i].real()) && std::isfinite(m[i].imag());
      EXPECT_EQ(fin, c.finite[i]) << gate_text(c.g) << " entry " << i;
    }
  }
}

TEST(GateMatrix, MultiQubitKindsAreFatal) {
  for (int k = 17; k < static_cast<int>(kGateKindCount); ++k) {
    const auto kind = static_cast<GateKind>(k);
    // The slots are filled by hand because the count is known only at run time and Gate::make
    // takes an initializer list; every slot gets 0.5.
    std::vector<double> ps(gate_param_count(kind), 0.5);
    Gate g;
    g.kind = kind;
    for (size_t i = 0; i < ps.size(); ++i) g.params[i] = ps[i];
    for (int prec = 0; prec < 2; ++prec) {
      try {
        if (prec == 0) matrix_2x2<double>(g);
        else matrix_2x2<float>(g);
        // Reached only when this precision did not throw.
        ADD_FAILURE() << "no error for " << gate_text(g);
      } catch (const kivo_common::FatalError& e) {
        EXPECT_STREQ(e.what(), "matrix_2x2는 단일 큐비트 게이트에만 사용 가능");
      }
    }
  }
}

TEST(GateKinds, NamesAndCounts) {
  struct Row {
    const char* name;
    const char* export_name;
    size_t params;
    size_t qubits;
  };
  // An independent copy of the kind table, so a reorder of the enum or of the library table fails
  // row by row.
  const Row rows[kGateKindCount] = {
      {"H", "h", 0, 1},         {"X", "x", 0, 1},          {"Y", "y", 0, 1},
      {"Z", "z", 0, 1},         {"S", "s", 0, 1},          {"Sdg", "sdg", 0, 1},
      {"T", "t", 0, 1},         {"Tdg", "tdg", 0, 1},      {"Sx", "sx", 0, 1},
      {"Sxdg", "sxdg", 0, 1},   {"Rx", "rx", 1, 1},        {"Ry", "ry", 1, 1},
      {"Rz", "rz", 1, 1},       {"P", "p", 1, 1},          {"U2", "u2", 2, 1},
      {"U", "u", 3, 1},         {"Id", "id", 0, 1},        {"CNOT", "cx", 0, 2},
      {"CZ", "cz", 0, 2},       {"CY", "cy", 0, 2},        {"CH", "ch", 0, 2},
      {"CRx", "crx", 1, 2},     {"CRy", "cry", 1, 2},      {"CRz", "crz", 1, 2},
      {"CP", "cp", 1, 2},       {"CU3", "cu3", 3, 2},      {"CU", "cu", 4, 2},
      {"SWAP", "swap", 0, 2},   {"ISwap", "iswap", 0, 2},  {"Rxx", "rxx", 1, 2},
      {"Ryy", "ryy", 1, 2},     {"Rzz", "rzz", 1, 2},      {"Dcx", "dcx", 0, 2},
      {"Ecr", "ecr", 0, 2},     {"Rzx", "rzx", 1, 2},      {"XxPlusYy", "xx_plus_yy", 1, 2},
      {"XxMinusYy", "xx_minus_yy", 1, 2},                  {"Toffoli", "ccx", 0, 3},
      {"Fredkin", "cswap", 0, 3},
  };
  for (size_t k = 0; k < kGateKindCount; ++k) {
    const auto kind = static_cast<GateKind>(k);
    EXPECT_EQ(gate_kind_name(kind), rows[k].name);
    EXPECT_EQ(gate_export_name(kind), rows[k].export_name);
    EXPECT_EQ(gate_param_count(kind), rows[k].params) << rows[k].name;
    EXPECT_EQ(gate_qubit_count(kind), rows[k].qubits) << rows[k].name;
    // The one-qubit boundary falls between Id (16) and CNOT (17).
    EXPECT_EQ(is_one_qubit(kind), k <= 16);
  }
}

TEST(GateKinds, MakeChecksParameterCount) {
  // CU is the only kind that uses all four slots.
  const Gate g = Gate::make(GateKind::CU, {1.0, 2.0, 3.0, 0.5});
  EXPECT_EQ(g.params, (std::array<double, 4>{1.0, 2.0, 3.0, 0.5}));
  // Too few, too many and a wrong nonzero count all throw.
  EXPECT_THROW(Gate::make(GateKind::Rx), kivo_common::FatalError);
  EXPECT_THROW(Gate::make(GateKind::H, {1.0}), kivo_common::FatalError);
  EXPECT_THROW(Gate::make(GateKind::U, {1.0, 2.0}), kivo_common::FatalError);
}

TEST(GateText, Table) {
  struct Case {
    Gate g;
    const char* text;
  };
  // A negative zero keeps its sign, whole numbers keep ".0", very small and very large magnitudes
  // switch to exponent form, and NaN and infinities print as NaN, inf and -inf.
  const Case cases[] = {
      {Gate::make(GateKind::H), "H"},
      {Gate::make(GateKind::Sdg), "Sdg"},
      {Gate::make(GateKind::CNOT), "CNOT"},
      {Gate::make(GateKind::SWAP), "SWAP"},
      {Gate::make(GateKind::ISwap), "ISwap"},
      {Gate::make(GateKind::Toffoli), "Toffoli"},
      {Gate::make(GateKind::Fredkin), "Fredkin"},
      {Gate::make(GateKind::Id), "Id"},
      {Gate::make(GateKind::Rx, {0.5}), "Rx(0.5)"},
      {Gate::make(GateKind::Rx, {2.0}), "Rx(2.0)"},
      {Gate::make(GateKind::Rz, {-0.0}), "Rz(-0.0)"},
      {Gate::make(GateKind::P, {0.00001}), "P(1e-5)"},
      {Gate::make(GateKind::U2, {0.1, 0.2}), "U2(0.1, 0.2)"},
      {Gate::make(GateKind::U, {kNaN, 0.0, kInf}), "U(NaN, 0.0, inf)"},
      {Gate::make(GateKind::XxMinusYy, {0.25}), "XxMinusYy(0.25)"},
      {Gate::make(GateKind::CU, {1.0, 2.0, 3.0, 0.5}), "CU(1.0, 2.0, 3.0, 0.5)"},
      {Gate::make(GateKind::CRy, {-kInf}), "CRy(-inf)"},
      {Gate::make(GateKind::Rzz, {1e16}), "Rzz(1e16)"},
  };
  for (const Case& c : cases) EXPECT_EQ(gate_text(c.g), c.text);
}

}  // namespace
}  // namespace kivo_core
