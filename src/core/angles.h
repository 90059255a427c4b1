// Arithmetic on angles that stays exact to rounding for every finite double,
// however large. sin and cos reduce their argument exactly, so a gate with a
// huge angle still has a well-defined matrix; what loses it is adding two
// angles (the sum rounds by up to half a unit in its last place, which is
// whole turns for large angles, or overflows to infinity) and reducing by a
// rounded multiple of π (off by the rounding of π times the number of turns).
// The helpers keep the plain forms wherever those are exact to rounding, so
// ordinary angles give the very same bits as plain arithmetic.
#pragma once

#include <optional>

#include "core/complex.h"

namespace kivo_core {

// The rounding error up to which a sum of angles counts as exact: plain sums
// of angles below about 16384 in magnitude always stay within it.
inline constexpr double kAngleRounding = 0x1p-40;

// Angles up to this magnitude are reduced by a rounded period the ordinary
// way (std::fmod): the error, |x| times about 4e-17, stays below
// kAngleRounding.
inline constexpr double kPlainReductionLimit = 0x1p14;

// x modulo 2π as an angle in [-π, π], from x's own sine and cosine: within a
// few units of rounding for every finite x. NaN for a NaN or infinite x, as
// std::fmod gives.
double wrap_angle_2pi(double x);

// x modulo 4π (the period of the rotations Rx, Ry and Rz) as an angle in
// [-2π, 2π]; NaN for a NaN or infinite x.
double wrap_angle_4pi(double x);

// a + b when that sum is finite and its rounding error is at most
// kAngleRounding; nothing otherwise (a NaN or infinite term included).
std::optional<double> exact_angle_sum(double a, double b);

// e^{i(a+b)} from the exponentials ea = e^{ia} and eb = e^{ib}: the cosine
// and sine of the sum when exact_angle_sum holds (the ordinary form), the
// product ea·eb otherwise.
C64 exp_i_sum(double a, double b, C64 ea, C64 eb);

// A global phase plus another (period 2π): the plain sum when exact to
// rounding or when a term is not finite, else the sum of both terms wrapped
// to [-π, π].
double add_phase(double acc, double x);

}  // namespace kivo_core
