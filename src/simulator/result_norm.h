// Readouts of a result whose state may have lost norm. A truncated MPS and
// a pruned sparse state are kept as they are (statevector() shows the held
// amplitudes, the MPS statistics report the loss), but expectation values,
// probabilities and samples are properties of the normalised state: each
// readout divides by the squared norm of the state it reads, and a state
// whose squared norm is not a positive finite number has nothing to
// normalise and is refused.
#pragma once

#include <cmath>
#include <complex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kivo_simulator {

// Σ re² + im² in double precision (single-precision parts widened first),
// ascending index.
template <class F>
double dense_norm_squared(std::span<const std::complex<F>> amplitudes);

// (re² + im²) / norm_sq per amplitude, formed in double precision and
// rounded to F.
template <class F>
std::vector<F> normalised_probabilities(std::span<const std::complex<F>> amplitudes, double norm_sq);

// Whether a squared norm can normalise a readout.
inline bool usable_norm(double norm_sq) { return norm_sq > 0.0 && std::isfinite(norm_sq); }

// "{what}: {family} 상태의 norm² 가 양의 유한값이 아니라 (norm²={}) 정규화할 수
// 없습니다. {cause}" — the refusal of a readout such as "expectation()" of a
// state of `family` ("MPS", "sparse"); the cause says what leaves such a
// state without norm and what to do about it.
std::string lost_norm_text(std::string_view what, std::string_view family, double norm_sq);

// Throws the "측정 불가" kivo_common::UserError of the dense path (after
// `prefix`, e.g. "measure: ") with the MPS cause appended, unless norm_sq
// is a positive finite number.
void require_mps_measurable(double norm_sq, std::string_view prefix);

}  // namespace kivo_simulator
