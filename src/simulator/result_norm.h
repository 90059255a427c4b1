// Readouts of a result whose state may have lost norm. A truncated MPS and
// a pruned sparse state are kept as they are (statevector() shows the held
// amplitudes, the MPS statistics report the loss), but expectation values,
// probabilities and samples are properties of the normalised state: each
// readout divides by the squared norm of the state it reads.
//
// One rule decides whether such a state is read at all, by every readout
// and every draw alike (probabilities, expectation, shot sampling, the
// measurement, reset and noise draws of trajectories): its squared norm,
// as the engine holding the state computes it in its own precision F (an
// MPS contracting its site tensors, a sparse state summing its weights),
// must be a finite number at least F's smallest normal number
// (norm_floor). Below it that computation has rounded into the subnormal
// range, where each rounding errs by up to ε_F times the floor, so by more
// than ε_F of the norm: the norm and the weights it would normalise are
// wrong, not merely imprecise (at 0 there is nothing left to normalise).
// At or above the floor every readout answers, and keeps its precision:
// a dense copy of the state is first rescaled by a power of two (exact)
// to a squared norm near 1, so none of its squares or products is formed
// in the subnormal range.
#pragma once

#include <complex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/statevector.h"

namespace kivo_simulator {

// F's smallest normal number, the least squared norm a state is read with.
template <class F>
double norm_floor();

// Whether a state of squared norm `norm_sq` (computed in F) is read: a
// finite number at least norm_floor<F>() (so positive). NaN is not.
template <class F>
bool readable_norm(double norm_sq);

// The refusal of a state of `family` ("MPS", "sparse") whose squared norm
// fails readable_norm<F>, led by `what` (a readout such as
// "expectation()", or a draw such as "measure: 측정 불가"):
//   "{what}: {family} 상태의 norm² 가 양의 유한값이 아니라 (norm²={}) 정규화할 수 없습니다. {cause}"
// when it is not a positive finite number, else
//   "{what}: {family} 상태의 norm² ({}) 가 {f32|f64} 로 정확히 정규화할 수 있는 하한 {} 보다 작습니다. {cause}"
// The cause says what leaves such a state without norm and what helps.
template <class F>
std::string norm_refusal_text(std::string_view what, std::string_view family, double norm_sq);

// Throws that refusal as kivo_common::UserError unless readable_norm<F>.
template <class F>
void require_readable_norm(double norm_sq, std::string_view what, std::string_view family);

// The exponent k for which 4^k·norm_sq lies in [1/2, 4): 0 for squared
// norms already in that range (a state that kept its norm is read as it
// is), and 0 for a norm_sq that is not a positive finite number.
int unit_scale_exponent(double norm_sq);

// `state` with every amplitude multiplied by 2^k. For the k of
// unit_scale_exponent of the state's squared norm this is exact: no
// amplitude can overflow, and none loses a bit (scaling up is exact).
template <class F>
kivo_core::StateVector<F> scaled_state(const kivo_core::StateVector<F>& state, int k);

// Σ |2^k·a|² in double precision (single-precision parts widened first),
// ascending index.
template <class F>
double dense_norm_squared(std::span<const std::complex<F>> amplitudes, int k = 0);

// |2^k·a|² / Σ |2^k·a|² per amplitude, formed in double precision and
// rounded to F: the probabilities of the normalised state.
template <class F>
std::vector<F> normalised_probabilities(std::span<const std::complex<F>> amplitudes, int k);

}  // namespace kivo_simulator
