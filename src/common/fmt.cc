#include "common/fmt.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace kivo_common {
namespace {

// Shortest round-trip digits of x in the given notation.
template <class F>
std::string shortest(F x, std::chars_format f) {
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, x, f);
  return std::string(buf, r.ptr);
}

// "1.5e-07" / "1e+16" -> "1.5e-7" / "1e16".
std::string tidy_exponent(const std::string& s) {
  size_t e = s.find('e');
  if (e == std::string::npos) return s;
  std::string mant = s.substr(0, e);
  int exp = std::atoi(s.c_str() + e + 1);
  return mant + "e" + std::to_string(exp);
}

// The shortest round-trip digits of a finite x written out positionally:
// 1e23 -> "100000000000000000000000" (not its exact binary value
// 99999999999999991611392), 1e-7 -> "0.0000001", -0.0 -> "-0".
template <class F>
std::string positional(F x) {
  const std::string sci = shortest(x, std::chars_format::scientific);
  const size_t e = sci.find('e');
  const bool negative = sci[0] == '-';
  std::string digits;
  for (size_t i = negative ? 1 : 0; i < e; ++i) {
    if (sci[i] != '.') digits += sci[i];
  }
  // The decimal point stands after `point` digits (may be <= 0 or past the end).
  const long point = std::atol(sci.c_str() + e + 1) + 1;
  const long len = static_cast<long>(digits.size());
  std::string out = negative ? "-" : "";
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (point >= len) {
    out += digits;
    out.append(static_cast<size_t>(point - len), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(point));
    out += '.';
    out += digits.substr(static_cast<size_t>(point));
  }
  return out;
}

template <class F>
std::string debug_float(F x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  F a = std::fabs(x);
  if (a == 0 || (a >= F(1e-4) && a < F(1e16))) {
    std::string s = positional(x);
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
  }
  return tidy_exponent(shortest(x, std::chars_format::scientific));
}

// Length of the UTF-8 sequence that starts with byte c (1 for a stray
// continuation byte, which is passed through as it is).
size_t utf8_length(unsigned char c) {
  if (c >= 0xF0) return 4;
  if (c >= 0xE0) return 3;
  if (c >= 0xC0) return 2;
  return 1;
}

}  // namespace

std::string debug_f64(double x) { return debug_float(x); }
std::string debug_f32(float x) { return debug_float(x); }

std::string display_f64(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  return positional(x);
}

std::string sci3(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3e", x);
  return tidy_exponent(buf);
}

std::string debug_str(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\0': out += "\\0"; ++i; continue;
      default: break;
    }
    // Control characters (C0, DEL and the C1 range U+0080..U+009F, which
    // UTF-8 writes as C2 80..C2 9F) are escaped; everything else is copied.
    unsigned code = 0x100;
    size_t len = utf8_length(c);
    if (c < 0x20 || c == 0x7f) {
      code = c;
    } else if (c == 0xC2 && i + 1 < s.size()) {
      const auto next = static_cast<unsigned char>(s[i + 1]);
      if (next >= 0x80 && next <= 0x9F) code = next;
    }
    if (code < 0x100) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", code);
      out += buf;
    } else {
      out.append(s.substr(i, std::min(len, s.size() - i)));
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string u128_text(unsigned __int128 v) {
  std::string digits;
  do {
    digits.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  } while (v != 0);
  return std::string(digits.rbegin(), digits.rend());
}

std::string list_u64(const std::vector<uint64_t>& xs) {
  std::string out = "[";
  for (size_t i = 0; i < xs.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(xs[i]);
  }
  out += ']';
  return out;
}

std::string fill(std::string_view tmpl, std::initializer_list<std::string_view> args) {
  std::string out;
  out.reserve(tmpl.size() + 32);
  auto it = args.begin();
  size_t i = 0;
  while (i < tmpl.size()) {
    if (it != args.end() && tmpl[i] == '{' && i + 1 < tmpl.size() && tmpl[i + 1] == '}') {
      out += *it++;
      i += 2;
    } else {
      out += tmpl[i++];
    }
  }
  return out;
}

}  // namespace kivo_common
