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
#include <cstdint>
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
// is a positive finite number at least `floor` (one of the floors below,
// for precision F).
template <class F>
void require_mps_measurable(double norm_sq, double floor, std::string_view prefix);

// The smallest squared norm from which a readout keeps its precision. A
// state that has lost nearly all its norm holds tiny numbers; where its
// arithmetic rounds them into the subnormal range, each rounding errs by up
// to the smallest subnormal number, which is epsilon times the smallest
// normal one. Above these floors those errors are at most epsilon against
// the norm, like any other rounding; below them they grow until the values
// are wrong, not just imprecise.
//  - held: a norm the state computes in F itself (an MPS contracting its
//    site tensors, or drawing from its environments): F's smallest normal
//    number;
//  - dense readout: a vector of 2^n amplitudes in F whose products are
//    formed in double: 2^n times the larger of F's smallest normal number
//    squared (the amplitudes' own subnormal spacing) and double's smallest
//    normal number (that of the products);
//  - dense sampling: the same vector sampled with probabilities |a|² formed
//    in F: 2^n times F's smallest normal number.
template <class F>
double held_norm_floor();
template <class F>
double dense_readout_floor(uint64_t n_qubits);
template <class F>
double dense_sampling_floor(uint64_t n_qubits);
// "f32" or "f64", as the precision option names it.
template <class F>
std::string_view precision_name();

inline bool usable_norm(double norm_sq, double floor) { return usable_norm(norm_sq) && norm_sq >= floor; }

// The refusal of a readout whose squared norm fails usable_norm(norm_sq,
// floor): lost_norm_text when it is not a positive finite number, else a
// text naming the floor of `precision` it lies below.
std::string norm_refusal_text(std::string_view what, std::string_view family, double norm_sq, double floor,
                              std::string_view precision);

}  // namespace kivo_simulator
