/*
 * Builds, checks and prints one- and two-qubit noise channels. Each parametric constructor tests
 * its arguments with in_unit_range and, on failure, returns a refusal built by range_error. The
 * custom constructors run kraus_list_problem and then move the accepted list into a shared_ptr to
 * const, so every copy of the channel points at one list. kraus_operators turns the variant into
 * double-precision Kraus matrices through kraus_f64 and then rounds each part to F. text renders
 * parametric channels with record and custom lists with custom_text, operator_text and
 * complex_text.
 */
#include "core/noise.h"

#include <cmath>
#include <string>
#include <type_traits>

#include "common/fmt.h"

namespace kivo_core {
namespace {

using kivo_common::Result;

// The value is formatted with display_f64, not debug_f64 as in record, so the test expects 2.0 to
// appear as "2" here but 1.0 as "1.0" in text().
template <class T>
Result<T> range_error(std::string_view name, std::string_view field, double x) {
  return Result<T>::err(kivo_common::fill("{}: {} must be in [0, 1], got {}",
                                          {name, field, kivo_common::display_f64(x)}));
}

// NaN fails both comparisons; -0.0 passes.
bool in_unit_range(double x) { return 0.0 <= x && x <= 1.0; }

// Validates a Kraus list of n x n operators (n = 2 or 4): non-empty, finite,
// and sum K^dagger K equal to the identity within 1e-9 entry by entry.
// Returns the refusal text, or an empty string when the list is valid.
template <size_t N>
std::string kraus_list_problem(const std::vector<std::array<C64, N * N>>& ops,
                               std::string_view prefix, std::string_view identity) {
  // The checks run in a fixed order: empty list, then finiteness of every operator, then the
  // completeness sum. A NaN in a later operator is therefore reported before an earlier operator's
  // sum error, and no NaN ever reaches the sums.
  if (ops.empty()) {
    return std::string(prefix) + ": Kraus 연산자가 1개 이상 필요합니다";
  }
  for (size_t k = 0; k < ops.size(); ++k) {
    for (const C64& z : ops[k]) {
      if (!std::isfinite(z.real()) || !std::isfinite(z.imag())) {
        return kivo_common::fill("{}: Kraus 연산자 {} 에 비유한 원소 (NaN/Inf) 가 있습니다",
                                 {prefix, std::to_string(k)});
      }
    }
  }
  // S_rc = sum_k sum_j conj(K_jr) * K_jc
  std::array<double, N * N> sr{}, si{};
  // conj(a)·b is expanded by hand: the real part is ar·br + ai·bi and the imaginary part is ar·bi
  // − ai·br. For 0.5·X only K_10 and K_01 are nonzero, so S_00 = 0.25, which deviates by 0.75 at
  // [0][0].
  for (const auto& m : ops) {
    for (size_t r = 0; r < N; ++r) {
      for (size_t c = 0; c < N; ++c) {
        for (size_t j = 0; j < N; ++j) {
          const C64 a = m[j * N + r];
          const C64 b = m[j * N + c];
          sr[r * N + c] += a.real() * b.real() + a.imag() * b.imag();
          si[r * N + c] += a.real() * b.imag() - a.imag() * b.real();
        }
      }
    }
  }
  // Entries are scanned row-major and the first one over the tolerance is reported. For {1, 0.01,
  // 0, 1.5}, S_01 = 0.01 is found at [0][1] before S_11 = 2.2501. hypot gives the modulus of the
  // complex deviation.
  for (size_t r = 0; r < N; ++r) {
    for (size_t c = 0; c < N; ++c) {
      const double delta = r == c ? 1.0 : 0.0;
      const double dev = std::hypot(sr[r * N + c] - delta, si[r * N + c]);
      // The comparison is strict, so a deviation of exactly 1e-9 passes, while (1+1e-9)² − 1 ≈
      // 2e-9 is refused.
      if (dev > 1e-9) {
        return kivo_common::fill(
            "{}: Kraus 연산자가 trace-preserving 이 아닙니다 (Σ K_i† K_i ≠ {}, [{}][{}] 차이 {})",
            {prefix, identity, std::to_string(r), std::to_string(c), kivo_common::sci3(dev)});
      }
    }
  }
  // An empty string means the list is valid, and the callers test problem.empty().
  return {};
}

// Multiplies both parts of each of the four entries by the real factor s.
Kraus2 scaled(double s, const Kraus2& m) {
  Kraus2 out;
  for (size_t i = 0; i < 4; ++i) out[i] = C64(s * m[i].real(), s * m[i].imag());
  return out;
}

// The Pauli matrices in row-major order; kY holds −i at (0,1) and i at (1,0).
const Kraus2 kI = {C64(1, 0), C64(0, 0), C64(0, 0), C64(1, 0)};
const Kraus2 kX = {C64(0, 0), C64(1, 0), C64(1, 0), C64(0, 0)};
const Kraus2 kY = {C64(0, 0), C64(0, -1), C64(0, 1), C64(0, 0)};
const Kraus2 kZ = {C64(1, 0), C64(0, 0), C64(0, 0), C64(-1, 0)};

// Each parametric case relies on its constructor having kept the parameters in [0, 1], so every
// sqrt argument is non-negative.
std::vector<Kraus2> kraus_f64(const NoiseChannel::Variant& v) {
  using NC = NoiseChannel;
  if (auto* c = std::get_if<NC::BitFlip>(&v)) {
    return {scaled(std::sqrt(1.0 - c->p), kI), scaled(std::sqrt(c->p), kX)};
  }
  if (auto* c = std::get_if<NC::PhaseFlip>(&v)) {
    return {scaled(std::sqrt(1.0 - c->p), kI), scaled(std::sqrt(c->p), kZ)};
  }
  if (auto* c = std::get_if<NC::Depolarizing>(&v)) {
    const double q = std::sqrt(0.25 * c->p);
    return {scaled(std::sqrt(1.0 - 0.75 * c->p), kI), scaled(q, kX), scaled(q, kY),
            scaled(q, kZ)};
  }
  // K0 = diag(1, √(1−γ)) and K1 carries √γ at row 0, column 1, moving |1⟩ to |0⟩.
  if (auto* c = std::get_if<NC::AmplitudeDamping>(&v)) {
    return {Kraus2{C64(1, 0), C64(0, 0), C64(0, 0), C64(std::sqrt(1.0 - c->gamma), 0)},
            Kraus2{C64(0, 0), C64(std::sqrt(c->gamma), 0), C64(0, 0), C64(0, 0)}};
  }
  if (auto* c = std::get_if<NC::PhaseDamping>(&v)) {
    return {Kraus2{C64(1, 0), C64(0, 0), C64(0, 0), C64(std::sqrt(1.0 - c->gamma), 0)},
            Kraus2{C64(0, 0), C64(0, 0), C64(0, 0), C64(std::sqrt(c->gamma), 0)}};
  }
  // The pair weighted by √p damps toward |0⟩ (√γ at row 0, column 1). The pair weighted by √(1−p)
  // mirrors it, with √γ at row 1, column 0.
  if (auto* c = std::get_if<NC::GeneralizedAmplitudeDamping>(&v)) {
    const double sg = std::sqrt(c->gamma), sng = std::sqrt(1.0 - c->gamma);
    const double sp = std::sqrt(c->p), snp = std::sqrt(1.0 - c->p);
    return {scaled(sp, Kraus2{C64(1, 0), C64(0, 0), C64(0, 0), C64(sng, 0)}),
            scaled(sp, Kraus2{C64(0, 0), C64(sg, 0), C64(0, 0), C64(0, 0)}),
            scaled(snp, Kraus2{C64(sng, 0), C64(0, 0), C64(0, 0), C64(1, 0)}),
            scaled(snp, Kraus2{C64(0, 0), C64(0, 0), C64(sg, 0), C64(0, 0)})};
  }
  // Custom is the only alternative left. Returning the dereferenced const vector by value copies
  // the stored list.
  return *std::get<NC::Custom>(v).kraus_ops;
}

// "[[a, b], [c, d]]" for a row-major n x n operator.
template <size_t N>
std::string operator_text(const std::array<C64, N * N>& m) {
  // Each row is bracketed, and its entries are rendered by complex_text and joined with ", ".
  std::string out = "[";
  for (size_t r = 0; r < N; ++r) {
    if (r > 0) out += ", ";
    out += '[';
    for (size_t c = 0; c < N; ++c) {
      if (c > 0) out += ", ";
      out += complex_text(m[r * N + c]);
    }
    out += ']';
  }
  out += ']';
  return out;
}

template <size_t N>
std::string custom_text(const std::vector<std::array<C64, N * N>>& ops) {
  std::string out = "Custom { kraus_ops: [";
  for (size_t k = 0; k < ops.size(); ++k) {
    if (k > 0) out += ", ";
    out += operator_text<N>(ops[k]);
  }
  out += "] }";
  return out;
}

// Produces "Name { field: value }", with the value in debug_f64 form, e.g. "BitFlip { p: 0.1 }".
std::string record(std::string_view name, std::string_view field, double x) {
  return std::string(name) + " { " + std::string(field) + ": " + kivo_common::debug_f64(x) +
         " }";
}

}  // namespace

Result<NoiseChannel> NoiseChannel::bit_flip(double p) {
  if (!in_unit_range(p)) return range_error<NoiseChannel>("bit_flip", "p", p);
  return NoiseChannel(BitFlip{p});
}

Result<NoiseChannel> NoiseChannel::phase_flip(double p) {
  if (!in_unit_range(p)) return range_error<NoiseChannel>("phase_flip", "p", p);
  return NoiseChannel(PhaseFlip{p});
}

Result<NoiseChannel> NoiseChannel::depolarizing(double p) {
  if (!in_unit_range(p)) return range_error<NoiseChannel>("depolarizing", "p", p);
  return NoiseChannel(Depolarizing{p});
}

Result<NoiseChannel> NoiseChannel::amplitude_damping(double gamma) {
  if (!in_unit_range(gamma)) {
    return range_error<NoiseChannel>("amplitude_damping", "gamma", gamma);
  }
  return NoiseChannel(AmplitudeDamping{gamma});
}

Result<NoiseChannel> NoiseChannel::phase_damping(double gamma) {
  if (!in_unit_range(gamma)) return range_error<NoiseChannel>("PhaseDamping", "gamma", gamma);
  return NoiseChannel(PhaseDamping{gamma});
}

// gamma is checked before p, so when both are out of range only gamma is reported.
Result<NoiseChannel> NoiseChannel::generalized_amplitude_damping(double gamma, double p) {
  if (!in_unit_range(gamma)) {
    return range_error<NoiseChannel>("GeneralizedAmplitudeDamping", "gamma", gamma);
  }
  if (!in_unit_range(p)) return range_error<NoiseChannel>("GeneralizedAmplitudeDamping", "p", p);
  return NoiseChannel(GeneralizedAmplitudeDamping{gamma, p});
}

// The prefix "custom" and the identity name "I" go into the refusal text. Moving the vector into
// make_shared keeps its buffer, which ListIsSharedNotCopied checks.
Result<NoiseChannel> NoiseChannel::custom(std::vector<Kraus2> kraus_ops) {
  std::string problem = kraus_list_problem<2>(kraus_ops, "custom", "I");
  if (!problem.empty()) return Result<NoiseChannel>::err(std::move(problem));
  return NoiseChannel(
      Custom{std::make_shared<const std::vector<Kraus2>>(std::move(kraus_ops))});
}

// The operators are always computed in double and only then cast part by part, so the float result
// equals the rounded double values exactly.
template <class F>
std::vector<std::array<std::complex<F>, 4>> NoiseChannel::kraus_operators() const {
  const std::vector<Kraus2> ops = kraus_f64(v_);
  std::vector<std::array<std::complex<F>, 4>> out(ops.size());
  for (size_t k = 0; k < ops.size(); ++k) {
    for (size_t i = 0; i < 4; ++i) {
      out[k][i] = std::complex<F>(static_cast<F>(ops[k][i].real()),
                                  static_cast<F>(ops[k][i].imag()));
    }
  }
  return out;
}

// Only float and double are instantiated.
template std::vector<std::array<C32, 4>> NoiseChannel::kraus_operators<float>() const;
template std::vector<std::array<C64, 4>> NoiseChannel::kraus_operators<double>() const;

std::string NoiseChannel::text() const {
  if (auto* c = std::get_if<BitFlip>(&v_)) return record("BitFlip", "p", c->p);
  if (auto* c = std::get_if<PhaseFlip>(&v_)) return record("PhaseFlip", "p", c->p);
  if (auto* c = std::get_if<Depolarizing>(&v_)) return record("Depolarizing", "p", c->p);
  if (auto* c = std::get_if<AmplitudeDamping>(&v_)) {
    return record("AmplitudeDamping", "gamma", c->gamma);
  }
  if (auto* c = std::get_if<PhaseDamping>(&v_)) return record("PhaseDamping", "gamma", c->gamma);
  if (auto* c = std::get_if<GeneralizedAmplitudeDamping>(&v_)) {
    return "GeneralizedAmplitudeDamping { gamma: " + kivo_common::debug_f64(c->gamma) +
           ", p: " + kivo_common::debug_f64(c->p) + " }";
  }
  return custom_text<2>(*std::get<Custom>(v_).kraus_ops);
}

// Uses the same validation with 4×4 operators, with the prefix "custom2" and "I₄" in messages.
Result<NoiseChannel2> NoiseChannel2::custom(std::vector<Kraus4> kraus_ops) {
  std::string problem = kraus_list_problem<4>(kraus_ops, "custom2", "I₄");
  if (!problem.empty()) return Result<NoiseChannel2>::err(std::move(problem));
  return NoiseChannel2(
      Custom{std::make_shared<const std::vector<Kraus4>>(std::move(kraus_ops))});
}

std::string NoiseChannel2::text() const { return custom_text<4>(*c_.kraus_ops); }

std::string complex_text(C64 z) {
  return "Complex { re: " + kivo_common::debug_f64(z.real()) +
         ", im: " + kivo_common::debug_f64(z.imag()) + " }";
}

}  // namespace kivo_core
