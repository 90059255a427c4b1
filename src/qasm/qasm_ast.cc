/*
 * Converts CondValue's base-2^64 words to and from decimal text. Parsing multiplies the value by
 * 10^19 and adds each full 19-digit chunk, then handles the shorter final chunk the same way.
 * Printing divides the whole value by 10^19 on each pass and takes the remainder as the next 19
 * digits, least significant first.
 */
#include "qasm/qasm_ast.h"

#include <algorithm>

namespace kivo_qasm {
namespace {

// Keeps at least one word, so the value 0 stays {0}.
void trim(std::vector<uint64_t>& limbs) {
  while (limbs.size() > 1 && limbs.back() == 0) limbs.pop_back();
}

// Decimal digits are taken 19 at a time (10^19 < 2^64), so reading and
// writing a value of d digits costs d / 19 passes over its words.
constexpr uint64_t kChunk = 10000000000000000000ull;  // 10^19
constexpr int kChunkDigits = 19;

// value = value * mul + add.
void mul_add(std::vector<uint64_t>& limbs, uint64_t mul, uint64_t add) {
  unsigned __int128 carry = add;
  for (uint64_t& w : limbs) {
    const unsigned __int128 t = static_cast<unsigned __int128>(w) * mul + carry;
    w = static_cast<uint64_t>(t);
    carry = t >> 64;
  }
  // Since mul and add are each below 2^64, the final carry fits in one word, so at most one word
  // is added per call.
  if (carry != 0) limbs.push_back(static_cast<uint64_t>(carry));
}

}  // namespace

CondValue CondValue::from_decimal_str(std::string_view text) {
  CondValue v;
  uint64_t chunk = 0, scale = 1;
  for (char c : text) {
    // Skipping non-digits makes "1_000" read as 1000.
    if (c < '0' || c > '9') continue;
    chunk = chunk * 10 + static_cast<uint64_t>(c - '0');
    scale *= 10;
    if (scale == kChunk) {
      mul_add(v.limbs, scale, chunk);
      chunk = 0;
      scale = 1;
    }
  }
  // A partial chunk scales by 10^k for its k digits: "12345" left over gives value * 100000 +
  // 12345.
  if (scale > 1) mul_add(v.limbs, scale, chunk);
  trim(v.limbs);
  return v;
}

std::optional<uint64_t> CondValue::as_u64() const {
  for (size_t i = 1; i < limbs.size(); ++i)
    if (limbs[i] != 0) return std::nullopt;
  // Assumes at least one word, as CondValue's default {0} provides; zero upper words still count
  // as fitting.
  return limbs[0];
}

uint64_t CondValue::bit_length() const {
  size_t top = limbs.size();
  while (top > 0 && limbs[top - 1] == 0) --top;
  if (top == 0) return 0;
  // For {0, 1}: top is 2, the top word has 63 leading zeros, so the result is 64 + 1 = 65.
  return 64 * (top - 1) + (64 - static_cast<uint64_t>(__builtin_clzll(limbs[top - 1])));
}

std::string CondValue::to_string() const {
  if (auto v = as_u64()) return std::to_string(*v);
  std::vector<uint64_t> w = limbs;
  trim(w);
  std::string digits;  // least significant first
  // Each pass divides from the most significant word down, carrying the remainder into the next
  // lower word.
  while (!(w.size() == 1 && w[0] == 0)) {
    unsigned __int128 rem = 0;
    for (size_t i = w.size(); i-- > 0;) {
      const unsigned __int128 cur = (rem << 64) | w[i];
      w[i] = static_cast<uint64_t>(cur / kChunk);
      rem = cur % kChunk;
    }
    if (w.size() > 1 && w.back() == 0) w.pop_back();
    auto r = static_cast<uint64_t>(rem);
    const bool last = w.size() == 1 && w[0] == 0;
    // Lower chunks are padded to 19 digits with zeros. The last, most significant chunk stops once
    // r reaches 0, so the text has no leading zeros.
    for (int k = 0; k < kChunkDigits && (!last || r != 0); ++k) {
      digits += static_cast<char>('0' + r % 10);
      r /= 10;
    }
  }
  std::reverse(digits.begin(), digits.end());
  return digits;
}

}  // namespace kivo_qasm
