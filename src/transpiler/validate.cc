/*
 * Decides whether a row-major 2x2 complex matrix is unitary by forming M·M† and measuring each
 * entry's distance from the identity. is_unitary_2x2 returns nothing when all four are within tol,
 * else the worst entry as an UnitarityError that text() renders.
 */
#include "transpiler/validate.h"

#include <cmath>
#include <limits>
#include <string>

#include "common/fmt.h"

namespace kivo_transpiler::validate {

std::string UnitarityError::text() const {
  using kivo_common::display_f64;
  return kivo_common::fill(
      "matrix is not unitary: (M·M†)[{},{}] = {}+{}i (expected {}+{}i, |error|={}, tol={})",
      {std::to_string(row), std::to_string(col), display_f64(got.real()), display_f64(got.imag()),
       display_f64(expected.real()), display_f64(expected.imag()), kivo_common::sci3(error),
       kivo_common::sci3(tol)});
}

std::optional<UnitarityError> is_unitary_2x2(const std::array<C64, 4>& m, double tol) {
  for (size_t i = 0; i < 4; ++i) {
    // A non-finite entry returns at once, before any product is formed, with row and col taken
    // from its place in m, expected 0 and error NaN.
    if (!std::isfinite(m[i].real()) || !std::isfinite(m[i].imag())) {
      return UnitarityError{m[i], C64(0.0, 0.0), i / 2, i % 2,
                            std::numeric_limits<double>::quiet_NaN(), tol};
    }
  }
  auto abs2 = [](C64 z) { return z.real() * z.real() + z.imag() * z.imag(); };
  // a * conj(b)
  auto mul_conj = [](C64 a, C64 b) {
    return C64(a.real() * b.real() + a.imag() * b.imag(),
               a.imag() * b.real() - a.real() * b.imag());
  };
  const C64 p00(abs2(m[0]) + abs2(m[1]), 0.0);
  const C64 p01 = mul_conj(m[0], m[2]) + mul_conj(m[1], m[3]);
  const C64 p10 = std::conj(p01);
  const C64 p11(abs2(m[2]) + abs2(m[3]), 0.0);
  const std::array<C64, 4> p = {p00, p01, p10, p11};

  std::optional<UnitarityError> worst;
  for (size_t i = 0; i < 4; ++i) {
    const size_t r = i / 2, c = i % 2;
    const double delta = r == c ? 1.0 : 0.0;
    const double dev = std::hypot(p[i].real() - delta, p[i].imag());
    // A NaN deviation fails dev > tol, so isfinite catches it; an overflow such as 1e200 squared
    // makes P00 infinite, which fails either way.
    const bool fails = dev > tol || !std::isfinite(dev);
    if (!fails) continue;
    // Strict >: for diag(2,2), both (0,0) and (1,1) deviate by 3, and the earlier entry is kept.
    if (!worst || dev > worst->error) {
      worst = UnitarityError{p[i], C64(delta, 0.0), r, c, dev, tol};
    }
  }
  return worst;
}

}  // namespace kivo_transpiler::validate
