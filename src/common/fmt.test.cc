/*
 * Pins the exact texts of the formatters: the debug and display forms of doubles and floats across
 * the positional and exponent ranges, the three-decimal exponent form, quoted text with escapes,
 * unsigned lists, 128-bit values and placeholder filling. Each table case names its expected text
 * when it fails.
 */
#include "common/fmt.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace kivo_common {
namespace {

const double kNan = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

TEST(Fmt, DebugForm) {
  struct Case { double x; const char* text; };
  // The range bounds are 1e-4 and 1e16: 0.0001 and 1e15 stay positional with ".0" added, while
  // 1e16, and 9.999999999999999e-5 just below 1e-4, switch to exponent form with no "+" or leading
  // zero.
  const Case cases[] = {
      {1.0, "1.0"},        {0.5, "0.5"},       {100.0, "100.0"},     {0.0001, "0.0001"},
      {1e15, "1000000000000000.0"},            {1e16, "1e16"},       {2.5e20, "2.5e20"},
      {1e-5, "1e-5"},      {1.5e-7, "1.5e-7"}, {-0.0, "-0.0"},       {0.0, "0.0"},
      {-1.5, "-1.5"},      {0.1, "0.1"},       {kNan, "NaN"},        {kInf, "inf"},
      {-kInf, "-inf"},     {-1e-300, "-1e-300"}, {0.30000000000000004, "0.30000000000000004"},
      {9.999999999999999e-5, "9.999999999999999e-5"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_f64(c.x), c.text) << c.text;
  EXPECT_EQ(debug_f32(0.70710677f), "0.70710677");
  EXPECT_EQ(debug_f32(1.0f), "1.0");
}

TEST(Fmt, DisplayForm) {
  struct Case { double x; const char* text; };
  // 1e23 and -2^60 show their shortest round-trip digits padded with zeros, not their exact binary
  // values. The literal 9007199254740993.0 is 2^53 + 1, which no double holds, so it already
  // rounds to 9007199254740992.
  const Case cases[] = {
      {2.0, "2"},          {-1.0, "-1"},        {0.5, "0.5"},   {1e-7, "0.0000001"},
      {1.5, "1.5"},        {-0.1, "-0.1"},      {kNan, "NaN"},  {kInf, "inf"},
      {-kInf, "-inf"},     {1e20, "100000000000000000000"},     {0.1, "0.1"},
      {-0.0, "-0"},        {1e23, "100000000000000000000000"},
      {-1152921504606846976.0, "-1152921504606847000"},
      {9007199254740993.0, "9007199254740992"},  {123456.789, "123456.789"},
  };
  for (const auto& c : cases) EXPECT_EQ(display_f64(c.x), c.text) << c.text;
  // The largest finite double: its 17 shortest digits, then zeros.
  EXPECT_EQ(display_f64(std::numeric_limits<double>::max()),
            "17976931348623157" + std::string(292, '0'));
  // The smallest subnormal has the shortest digits "5" and exponent -324. That makes the point
  // -323, so positional() writes "0.", then 323 zeros, then "5".
  EXPECT_EQ(display_f64(5e-324), "0." + std::string(323, '0') + "5");
  EXPECT_EQ(debug_f64(9999999999999998.0), "9999999999999998.0");
}

TEST(Fmt, Sci3) {
  EXPECT_EQ(sci3(0.75), "7.500e-1");
  EXPECT_EQ(sci3(0.02), "2.000e-2");
  EXPECT_EQ(sci3(0.0), "0.000e0");
  EXPECT_EQ(sci3(1e-10), "1.000e-10");
  EXPECT_EQ(sci3(12346.0), "1.235e4");
  EXPECT_EQ(sci3(12345.0), "1.234e4");  // exact tie rounds to even
  EXPECT_EQ(sci3(-3.0), "-3.000e0");
  EXPECT_EQ(sci3(kNan), "NaN");
}

TEST(Fmt, TextsAndLists) {
  EXPECT_EQ(debug_str("a\"b\\c\n"), "\"a\\\"b\\\\c\\n\"");
  EXPECT_EQ(debug_str("rx"), "\"rx\"");
  // Every control character (C0, DEL, C1) is escaped; other text is copied.
  EXPECT_EQ(debug_str("\x01\x1f\x7f"), "\"\\u{1}\\u{1f}\\u{7f}\"");
  EXPECT_EQ(debug_str("a\u0085b\u009f\u0080"), "\"a\\u{85}b\\u{9f}\\u{80}\"");
  // U+00A0 is also written with a leading C2 byte, but its second byte is above 9F, so it is
  // copied as it stands, like the longer sequences.
  EXPECT_EQ(debug_str("\u00a0\uac00\U0001F600\t"), "\"\u00a0\uac00\U0001F600\\t\"");
  EXPECT_EQ(list_u64({0, 2, 0}), "[0, 2, 0]");
  EXPECT_EQ(list_u64({}), "[]");
  EXPECT_EQ(list_u64({18446744073709551615ull}), "[18446744073709551615]");
  EXPECT_EQ(u128_text(0), "0");
  EXPECT_EQ(u128_text(static_cast<unsigned __int128>(1) << 68), "295147905179352825856");
  EXPECT_EQ(fill("{}: {} must be in [0, 1], got {}", {"bit_flip", "p", "1.5"}),
            "bit_flip: p must be in [0, 1], got 1.5");
  EXPECT_EQ(fill("a {} b {}", {"1"}), "a 1 b {}");
}

}  // namespace
}  // namespace kivo_common
