// Computational-basis measurement of a dense state vector: shot sampling
// from the final state, and one-qubit collapse and reset for trajectories.
//
// Probabilities are p = re² + im² formed in the state's precision (a
// single-precision p is widened to double afterwards); every sum is a double
// accumulated serially in ascending index order, so a seeded run repeats its
// results bit for bit. Each random choice is one uniform double from the
// run generator. Qubit indices are not checked against n_qubits (callers
// pass qubits the circuit builders accepted); a qubit of 64 or more reads as
// a bit that is never set.
//
// No draw is made from a state whose total probability (the plain sum of
// every p, NaN and infinite p included) is not a positive finite number:
// sampling, collapse and reset then throw kivo_common::UserError before
// drawing or changing the state, with the text
//   "측정 불가: 상태의 전체 확률이 양의 유한값이 아닙니다 (total={}). NaN 각도나 0 행렬 같은 비정상 입력을 확인하세요"
// ({} = display form of the total), prefixed by "measure: " for a collapse
// and by "reset: " for a reset. Such states come from inputs that are only
// wrong in effect, e.g. a NaN rotation angle or a zero matrix.
#pragma once

#include <complex>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/rng.h"
#include "core/statevector.h"

namespace kivo_simulator::measurement {

using kivo_core::StateVector;

// Count key -> number of shots; only keys drawn at least once are present.
using CountMap = std::unordered_map<std::string, uint64_t>;

// (qubit, classical bit) of one trailing Measure instruction.
using MeasurePair = std::pair<uint64_t, uint64_t>;

// Entry i = sum over k <= i of p_k, a NaN p_k counting as 0. Empty input
// gives an empty list.
template <class F>
std::vector<double> build_cdf(std::span<const std::complex<F>> amplitudes);

// The index drawn by the uniform u from a cumulative list c of length L:
// with x = u · c[L-1], the number of entries <= x (0 when x is NaN), capped
// at L-1; 0 for an empty list. (A total of 0 would draw L-1; the sampling
// functions below never get that far.) For a positive finite total and
// u < 1, x stays below c[L-1], so the drawn index k has c[k] > c[k-1]: a
// draw never lands on an amplitude of probability 0. No rounding bound of
// the total applies here: each p_k is formed on its own, not as the
// difference of two sums, and a wide uniform state holds every p_k far
// below the rounding of its total.
uint64_t index_for_uniform(std::span<const double> cdf, double u);

// Draws one uniform and returns index_for_uniform (the draw happens also
// for an empty list).
uint64_t draw_index(std::span<const double> cdf, kivo_common::RunRng& rng);

// `index` in base 2, left-padded with '0' to `width` characters (qubit
// width-1 leftmost). A width above 65535 throws FatalError "Formatting
// argument out of range".
std::string qubit_key(uint64_t index, uint64_t width);

// Throws the UserError above ("측정 불가: ...", after `prefix`) unless
// `total` is a positive finite number.
void require_measurable(double total, std::string_view prefix);

// `shots` draws (draw_index) from a cumulative list, counted under qubit keys
// of `width` characters. The list must not be empty.
CountMap sample_from_cdf(std::span<const double> cdf, uint64_t shots, uint64_t width,
                         kivo_common::RunRng& rng);

// `shots` draws from a cumulative list, counted under classical-bit keys as
// sample_with_cbit_map describes.
CountMap sample_from_cdf_with_cbit_map(std::span<const double> cdf, uint64_t shots,
                                       std::span<const MeasurePair> pairs, uint64_t n_cbits,
                                       kivo_common::RunRng& rng);

// `shots` draws from |amplitude|², counted under qubit keys. No cumulative
// list, no check and no draw when shots is 0.
template <class F>
CountMap sample(const StateVector<F>& state, uint64_t shots, kivo_common::RunRng& rng);

// `shots` draws counted under classical-bit keys of n_cbits characters
// (classical bit n_cbits-1 leftmost). Per draw m every classical bit starts
// at 0 and the pairs are applied in order, each copying bit `qubit` of m
// into its classical bit (later pairs win); pairs with cbit >= n_cbits are
// skipped. No check and no draw when shots is 0.
template <class F>
CountMap sample_with_cbit_map(const StateVector<F>& state, uint64_t shots,
                              std::span<const MeasurePair> pairs, uint64_t n_cbits,
                              kivo_common::RunRng& rng);

// The refusal text of a draw from a state whose total probability `total`
// is not a positive finite number (the text above, without prefix).
std::string not_measurable_text(double total);

// One draw, as a qubit key.
template <class F>
std::string sample_once(const StateVector<F>& state, kivo_common::RunRng& rng);

// Collapses `qubit` with one draw u: outcome 1 when p1 > u · total, unless
// that outcome's weight is not drawable (common/drawable.h: at or below the
// rounding of the total) and the other one is; the other branch is zeroed,
// then normalize. Returns 0 or 1. Allocates nothing.
template <class F>
uint8_t measure_qubit_inplace(StateVector<F>& state, uint64_t qubit, kivo_common::RunRng& rng);

// measure_qubit_inplace, then for outcome 1 the |1> branch is swapped into
// the |0> positions, leaving `qubit` in |0>.
template <class F>
void reset_qubit(StateVector<F>& state, uint64_t qubit, kivo_common::RunRng& rng);

// The two collapsing operations with the uniform already drawn (same checks
// and texts).
template <class F>
uint8_t measure_qubit_with_uniform(StateVector<F>& state, uint64_t qubit, double u);
template <class F>
void reset_qubit_with_uniform(StateVector<F>& state, uint64_t qubit, double u);

}  // namespace kivo_simulator::measurement
