/*
 * Checks CondValue's decimal reading and printing at word boundaries (2^64 and 2^128), with
 * leading zeros, with separators and at 1024 words. It also checks bit_length on a few values.
 */
#include "qasm/qasm_ast.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kivo_qasm {
namespace {

TEST(CondValue, DecimalRoundTrip) {
  struct Case {
    std::string text;
    std::vector<uint64_t> limbs;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"18446744073709551616", {0, 1}, "18446744073709551616"},
      {"18446744073709551615", {~uint64_t{0}}, "18446744073709551615"},
      {"000", {0}, "0"},
      {"0000018446744073709551616", {0, 1}, "18446744073709551616"},
      {"1_000", {1000}, "1000"},
      // 2^128 - 1 and 2^128
      {"340282366920938463463374607431768211455", {~uint64_t{0}, ~uint64_t{0}},
       "340282366920938463463374607431768211455"},
      {"340282366920938463463374607431768211456", {0, 0, 1}, "340282366920938463463374607431768211456"},
      {"1234567890123456789012345678901234567890", {}, "1234567890123456789012345678901234567890"},
      {"100000000000000000000000000000000000000000", {}, "100000000000000000000000000000000000000000"},
  };
  for (const Case& c : cases) {
    const CondValue v = CondValue::from_decimal_str(c.text);
    // An empty expected-limb list means only the printed text is checked for that case.
    if (!c.limbs.empty()) {
      EXPECT_EQ(v.limbs, c.limbs) << c.text;
    }
    EXPECT_EQ(v.to_string(), c.shown) << c.text;
    // as_u64 has a value exactly when the parse left a single word, since the parse trims high
    // zero words.
    EXPECT_EQ(v.as_u64().has_value(), v.limbs.size() == 1) << c.text;
  }
  EXPECT_EQ(CondValue::from_decimal_str("18446744073709551616").bit_length(), 65u);
  EXPECT_EQ(CondValue::from_decimal_str("0").bit_length(), 0u);
  EXPECT_EQ(CondValue::from_u64(5).bit_length(), 3u);
}

TEST(CondValue, LargestRegisterValueReadsAndPrintsQuickly) {
  // 2^65536 - 1 has 19729 digits: its text must round-trip.
  CondValue v;
  // 1024 all-ones words make 2^65536 - 1, which exercises many passes of both conversions.
  v.limbs.assign(1024, ~uint64_t{0});
  const std::string text = v.to_string();
  EXPECT_EQ(text.size(), 19729u);
  // Reading the printed text back must give the identical 1024 words.
  EXPECT_EQ(CondValue::from_decimal_str(text).limbs, v.limbs);
  EXPECT_EQ(CondValue::from_decimal_str(text).bit_length(), 65536u);
}

}  // namespace
}  // namespace kivo_qasm
