// One- and two-qubit noise channels: validating constructors, Kraus
// operators and text forms. The Kraus list of a Custom channel is built once
// and shared, immutable, by every copy.
#pragma once

#include <array>
#include <complex>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "common/result.h"
#include "core/complex.h"

namespace kivo_core {

using Kraus2 = std::array<C64, 4>;   // row-major 2x2
using Kraus4 = std::array<C64, 16>;  // row-major 4x4, q0 = bit 0 of the index

class NoiseChannel {
 public:
  struct BitFlip { double p; };
  struct PhaseFlip { double p; };
  struct Depolarizing { double p; };
  struct AmplitudeDamping { double gamma; };
  struct PhaseDamping { double gamma; };
  struct GeneralizedAmplitudeDamping { double gamma; double p; };
  struct Custom { std::shared_ptr<const std::vector<Kraus2>> kraus_ops; };
  using Variant = std::variant<BitFlip, PhaseFlip, Depolarizing, AmplitudeDamping,
                               PhaseDamping, GeneralizedAmplitudeDamping, Custom>;

  // Each refuses a value unless 0 <= x <= 1 with
  // "{name}: {field} must be in [0, 1], got {value}".
  static kivo_common::Result<NoiseChannel> bit_flip(double p);
  static kivo_common::Result<NoiseChannel> phase_flip(double p);
  static kivo_common::Result<NoiseChannel> depolarizing(double p);
  static kivo_common::Result<NoiseChannel> amplitude_damping(double gamma);
  static kivo_common::Result<NoiseChannel> phase_damping(double gamma);
  static kivo_common::Result<NoiseChannel> generalized_amplitude_damping(double gamma, double p);
  // Non-empty, finite, trace preserving within 1e-9.
  static kivo_common::Result<NoiseChannel> custom(std::vector<Kraus2> kraus_ops);

  const Variant& variant() const { return v_; }

  // Kraus operators in precision F (computed in double, then rounded).
  template <class F>
  std::vector<std::array<std::complex<F>, 4>> kraus_operators() const;

  // "BitFlip { p: 0.1 }", "Custom { kraus_ops: [[[Complex { re: 1.0, im: 0.0 }, ...]]] }".
  std::string text() const;

 private:
  explicit NoiseChannel(Variant v) : v_(std::move(v)) {}
  Variant v_;
};

class NoiseChannel2 {
 public:
  struct Custom { std::shared_ptr<const std::vector<Kraus4>> kraus_ops; };

  static kivo_common::Result<NoiseChannel2> custom(std::vector<Kraus4> kraus_ops);

  const Custom& custom_value() const { return c_; }
  const std::vector<Kraus4>& kraus_ops() const { return *c_.kraus_ops; }
  std::string text() const;

 private:
  explicit NoiseChannel2(Custom c) : c_(std::move(c)) {}
  Custom c_;
};

// "Complex { re: 1.0, im: -0.5 }"
std::string complex_text(C64 z);

}  // namespace kivo_core
