// Number and value texts used in messages and in the text forms of gates,
// instructions and channels.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace kivo_common {

// Debug form of a double, used inside gate and instruction texts: the
// shortest round-trip digits, positional with at least one fraction digit
// when the value is 0 or 1e-4 <= |x| < 1e16 ("1.0", "0.0001", "-0.0",
// "1000000000000000.0"), else exponent form without "+" or leading zeros
// ("1e-5", "1.5e-7", "1e16", "2.5e20"); "NaN", "inf", "-inf".
std::string debug_f64(double x);

// Debug form of a float (same rules, shortest digits of the float).
std::string debug_f32(float x);

// Display form of a double, used for {} placeholders in messages: the
// shortest round-trip digits, never an exponent, no fraction when integral
// ("1", "-1", "0.5", "0.0000001", "-0", "NaN", "inf", "-inf").
std::string display_f64(double x);

// Three-decimal exponent form {:.3e}: 0.75 -> "7.500e-1", 0.02 -> "2.000e-2",
// 0 -> "0.000e0", "NaN", "inf".
std::string sci3(double x);

// Debug form of a text: double-quoted with backslash escapes.
std::string debug_str(std::string_view s);

// Decimal digits of an unsigned 128-bit value (byte counts that may not fit
// 64 bits).
std::string u128_text(unsigned __int128 v);

// "[0, 2, 0]"; "[]" when empty.
std::string list_u64(const std::vector<uint64_t>& xs);

// Replaces each "{}" of `tmpl`, left to right, by the next argument.
// Surplus placeholders stay as written; surplus arguments are ignored.
std::string fill(std::string_view tmpl, std::initializer_list<std::string_view> args);

}  // namespace kivo_common
