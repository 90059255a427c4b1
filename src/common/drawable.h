// Which outcome a random draw may land on.
//
// An engine picks an outcome (a measured bit, a Kraus branch, one bit of a
// sampled shot) by comparing one uniform with weights it has formed in its
// working precision F. Weights formed separately need not add up to the
// total the uniform is compared against, so a draw may land, with a chance
// of the order of F's rounding, on an outcome whose weight is 0 or nothing
// but rounding. Projecting onto such an outcome leaves a state with no norm
// (which the next readout refuses as lost) or rounding noise scaled up to a
// whole state.
//
// An outcome is therefore drawable only when its weight is above the
// rounding bound of the total, ε_F · total (ε_F: the machine epsilon of F).
// That is the error rounding leaves on weights formed in F wherever the
// total lies above the lost-norm floor (simulator/result_norm.h), so an
// outcome at or below the bound holds nothing that rounding could not have
// put there. A draw that lands on an outcome that is not drawable takes the
// nearest drawable outcome after it, else the nearest before it. The
// uniform is the same and is still drawn once, so every draw that landed on
// a drawable outcome stays exactly as it was.
//
// The rule judges the weights as the caller forms them for the outcome
// itself (each summed on its own) and, where the projection scales by a
// weight formed otherwise (a difference of sums), that one too: both must
// be drawable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kivo_common {

// ε_F · total (NaN for a NaN total).
template <class F>
double rounding_bound(double total);

// Whether an outcome of weight `w` may be drawn out of `total`: w above
// rounding_bound<F>(total); false when either is NaN.
template <class F>
bool drawable(double w, double total);

// The outcome a draw lands on once moved off outcomes that are not
// drawable: `chosen` when weights[chosen] is drawable out of the sum of
// `weights`, else the nearest drawable index after it, else the nearest
// before it. `chosen` itself when no outcome is drawable (weights that sum
// to 0, or a NaN among them: the caller's own rule for such states stands)
// or when it is out of range. Weights are expected non-negative.
template <class F>
size_t drawable_outcome(std::span<const double> weights, size_t chosen);

// The two-outcome form: `chosen` (0 or 1), or the other outcome when the
// chosen one is not drawable and the other is.
template <class F>
uint8_t drawable_bit(double w0, double w1, uint8_t chosen);

}  // namespace kivo_common
