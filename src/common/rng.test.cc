/*
 * Checks RunRng against a plain scalar ChaCha written out in the test itself. The reference block
 * function is first pinned to fixed bytes at 20 rounds. Its 12-round key stream, keyed through an
 * independently written PCG32 expansion, must then match next_u32, next_u64, next_f64 and fill_u32
 * word for word, including across buffer refills. Other tests pin the work-item seed formula, the
 * edges of the unit-double mapping, and that entropy-keyed generators and thread seeds differ.
 */
#include "common/rng.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

namespace {

using kivo_common::RunRng;
using Key = std::array<uint8_t, 32>;
using Nonce = std::array<uint8_t, 12>;

// Reference ChaCha block function in the 32-bit counter / 96-bit nonce
// layout, written word by word from the published algorithm.
std::array<uint8_t, 64> ref_block(const Key& key, uint32_t counter, const Nonce& nonce,
                                  int rounds) {
  // The high byte is widened to uint32_t before its shift, so a byte of 0x80 or more is not
  // shifted into the sign bit of an int.
  auto le = [](const uint8_t* p) {
    return static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16) | static_cast<uint32_t>(p[3]) << 24;
  };
  // These are the same four constants that kSigma holds in rng.cc.
  uint32_t s[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (int i = 0; i < 8; ++i) s[4 + i] = le(&key[4 * i]);
  // A 32-bit counter and a 96-bit nonce; with a zero nonce this is the generator's layout for
  // block numbers below 2^32, whose high counter half is 0.
  s[12] = counter;
  for (int i = 0; i < 3; ++i) s[13 + i] = le(&nonce[4 * i]);
  // Work on a copy, because s is still needed for the final addition.
  uint32_t w[16];
  for (int i = 0; i < 16; ++i) w[i] = s[i];
  auto qr = [&w](int a, int b, int c, int d) {
    w[a] += w[b]; w[d] ^= w[a]; w[d] = std::rotl(w[d], 16);
    w[c] += w[d]; w[b] ^= w[c]; w[b] = std::rotl(w[b], 12);
    w[a] += w[b]; w[d] ^= w[a]; w[d] = std::rotl(w[d], 8);
    w[c] += w[d]; w[b] ^= w[c]; w[b] = std::rotl(w[b], 7);
  };
  // Each pass is a column round plus a diagonal round, so 12 rounds take six passes and 20 take
  // ten.
  for (int r = 0; r < rounds; r += 2) {
    qr(0, 4, 8, 12); qr(1, 5, 9, 13); qr(2, 6, 10, 14); qr(3, 7, 11, 15);
    qr(0, 5, 10, 15); qr(1, 6, 11, 12); qr(2, 7, 8, 13); qr(3, 4, 9, 14);
  }
  std::array<uint8_t, 64> out{};
  for (int i = 0; i < 16; ++i) {
    // Feed-forward addition of the input word, then four bytes little-endian.
    const uint32_t v = w[i] + s[i];
    for (int b = 0; b < 4; ++b) out[4 * i + b] = static_cast<uint8_t>(v >> (8 * b));
  }
  return out;
}

// The ChaCha12 key stream as 32-bit words, with block counter n in word 12
// and zeros in words 13 to 15 (the generator's 64-bit counter, high half 0).
std::vector<uint32_t> ref_words(const Key& key, size_t n_words) {
  std::vector<uint32_t> words;
  // Blocks start at 0, as counter_ does in a new generator; whole blocks are made and then cut,
  // e.g. 700 words take 44 blocks (704 words), resized to 700.
  for (uint32_t blk = 0; words.size() < n_words; ++blk) {
    const auto bytes = ref_block(key, blk, Nonce{}, 12);
    for (int i = 0; i < 16; ++i)
      words.push_back(bytes[4 * i] | bytes[4 * i + 1] << 8 | bytes[4 * i + 2] << 16 |
                      static_cast<uint32_t>(bytes[4 * i + 3]) << 24);
  }
  words.resize(n_words);
  return words;
}

// PCG32 seed expansion: advance, then emit the rotated xorshift word.
Key ref_seed_key(uint64_t seed) {
  Key key{};
  uint64_t st = seed;
  for (int i = 0; i < 8; ++i) {
    // The state is advanced before each word is taken, as in seed_to_key. The constants are
    // written in hexadecimal and the rotation uses std::rotr, so the two implementations agree
    // only if both forms are right.
    st = st * 0x5851F42D4C957F2Dull + 0xA17654E46FBE17F3ull;
    // The rotation is the top five bits of the state (0 to 31); std::rotr needs no masking for a
    // rotation of 0.
    const uint32_t w = std::rotr(static_cast<uint32_t>(((st >> 18) ^ st) >> 27),
                                 static_cast<int>(st >> 59));
    for (int b = 0; b < 4; ++b) key[4 * i + b] = static_cast<uint8_t>((w >> (8 * b)) & 0xff);
  }
  return key;
}

// The block uses 20 rounds and a non-zero nonce, so this pins ref_block's quarter rounds and word
// layout before the generator tests trust it at 12 rounds.
TEST(RefChaCha, MatchesPublishedBlockVector) {
  Key key{};
  for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(i);
  const Nonce nonce = {0, 0, 0, 0x09, 0, 0, 0, 0x4a, 0, 0, 0, 0};
  const std::array<uint8_t, 64> expected = {
      0x10, 0xf1, 0xe7, 0xe4, 0xd1, 0x3b, 0x59, 0x15, 0x50, 0x0f, 0xdd, 0x1f, 0xa3, 0x20, 0x71, 0xc4,
      0xc7, 0xd1, 0xf4, 0xc7, 0x33, 0xc0, 0x68, 0x03, 0x04, 0x22, 0xaa, 0x9a, 0xc3, 0xd4, 0x6c, 0x4e,
      0xd2, 0x82, 0x64, 0x46, 0x07, 0x9f, 0xaa, 0x09, 0x14, 0xc2, 0xd7, 0x05, 0xd9, 0x8b, 0x02, 0xa2,
      0xb5, 0x12, 0x9c, 0xd1, 0xde, 0x16, 0x4e, 0xb9, 0xcb, 0xd0, 0x83, 0xe8, 0xa2, 0x50, 0x3c, 0x4e};
  EXPECT_EQ(ref_block(key, 1, nonce, 20), expected);
}

TEST(RunRng, SeedExpansion) {
  // Key of seed 0, worked out by hand from the PCG32 recurrence.
  const Key seed0 = {0xec, 0xf2, 0x73, 0xf9, 0x81, 0xb5, 0xcd, 0x45, 0x87, 0xf0, 0x46,
                     0x73, 0x06, 0xad, 0x6c, 0xad, 0xd0, 0xd0, 0xa3, 0xe3, 0x33, 0x17,
                     0xe7, 0x67, 0xf2, 0x9b, 0xea, 0x72, 0xd7, 0x8a, 0x7d, 0xfe};
  // The hard-coded key pins seed_to_key independently of both implementations.
  EXPECT_EQ(RunRng::seed_to_key(0), seed0);
  // The all-ones seed exercises the wrapping multiply-add.
  for (uint64_t seed : {uint64_t{0}, uint64_t{1}, uint64_t{42}, ~uint64_t{0}})
    EXPECT_EQ(RunRng::seed_to_key(seed), ref_seed_key(seed)) << seed;
  EXPECT_NE(RunRng::seed_to_key(0), RunRng::seed_to_key(1));
}

class RunRngStream : public ::testing::TestWithParam<uint64_t> {};

TEST_P(RunRngStream, WordsMatchReferenceKeyStream) {
  // 640 words are ten fills of the 64-word buffer.
  const auto ref = ref_words(ref_seed_key(GetParam()), 640);
  RunRng rng = RunRng::from_seed(GetParam());
  for (size_t i = 0; i < ref.size(); ++i) ASSERT_EQ(rng.next_u32(), ref[i]) << "word " << i;
}

TEST_P(RunRngStream, U64DrawsStraddleRefills) {
  const auto ref = ref_words(ref_seed_key(GetParam()), 700);
  // One odd word first, so every refill boundary falls inside a 64-bit draw.
  RunRng rng = RunRng::from_seed(GetParam());
  size_t w = 0;
  // After this draw idx_ is odd, so each 64-bit draw that reaches idx_ 63 fails the two-word fast
  // path and goes through two next_u32 calls across a refill.
  ASSERT_EQ(rng.next_u32(), ref[w++]);
  while (w + 2 <= ref.size()) {
    const uint64_t want = ref[w] | static_cast<uint64_t>(ref[w + 1]) << 32;
    ASSERT_EQ(rng.next_u64(), want) << "words " << w << ".." << w + 1;
    w += 2;
  }
  // 63 words then one 64-bit draw: the last word of one refill is the low half.
  RunRng b = RunRng::from_seed(GetParam());
  // idx_ is then 63: lo is buf_[63], refill() runs, and hi is the new buf_[0], which is stream
  // word 64.
  for (int i = 0; i < 63; ++i) b.next_u32();
  EXPECT_EQ(b.next_u64(), ref[63] | static_cast<uint64_t>(ref[64]) << 32);
}

TEST_P(RunRngStream, DoublesAreTopBitsOfDraws) {
  const auto ref = ref_words(ref_seed_key(GetParam()), 400);
  RunRng rng = RunRng::from_seed(GetParam());
  for (size_t w = 0; w + 2 <= ref.size(); w += 2) {
    const uint64_t bits = ref[w] | static_cast<uint64_t>(ref[w + 1]) << 32;
    // Computed with ldexp rather than unit_f64's hex-float literal, so the mapping is checked
    // independently.
    const double want = std::ldexp(static_cast<double>(bits >> 11), -53);
    const double got = rng.next_f64();
    ASSERT_EQ(got, want);
    ASSERT_GE(got, 0.0);
    ASSERT_LT(got, 1.0);
  }
}

// The seeds are 0, 1 and all ones.
INSTANTIATE_TEST_SUITE_P(Seeds, RunRngStream,
                         ::testing::Values(uint64_t{0}, uint64_t{1}, ~uint64_t{0}));

TEST(RunRng, ExplicitKeyMatchesReference) {
  Key key{};
  // A non-trivial byte pattern feeds the key constructor directly, with no seed expansion; 300
  // words end part-way through a buffer.
  for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(7 * i + 3);
  const auto ref = ref_words(key, 300);
  RunRng rng(key);
  for (size_t i = 0; i < ref.size(); ++i) ASSERT_EQ(rng.next_u32(), ref[i]) << i;
}

TEST(RunRng, SameSeedSameSequenceDifferentSeedsDiffer) {
  // create with a value must give exactly the from_seed stream.
  RunRng a = RunRng::from_seed(12345), b = RunRng::create(12345);
  RunRng c = RunRng::from_seed(0), d = RunRng::from_seed(1);
  int same01 = 0;
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(a.next_u64(), b.next_u64());
    // Counts equal 64-bit draws between seeds 0 and 1; any match would point to the seed being
    // ignored.
    same01 += c.next_u64() == d.next_u64();
  }
  EXPECT_EQ(same01, 0);
}

TEST(RunRng, UnitDoubleEdges) {
  EXPECT_EQ(RunRng::unit_f64(0), 0.0);
  // All ones maps to (2^53 − 1)·2^-53, the largest output, which is still below 1.
  EXPECT_EQ(RunRng::unit_f64(~uint64_t{0}), 1.0 - std::ldexp(1.0, -53));
  EXPECT_LT(RunRng::unit_f64(~uint64_t{0}), 1.0);
  EXPECT_EQ(RunRng::unit_f64(uint64_t{1} << 11), std::ldexp(1.0, -53));
  EXPECT_EQ(RunRng::unit_f64((uint64_t{1} << 11) - 1), 0.0);  // low 11 bits dropped
  EXPECT_EQ(RunRng::unit_f64(uint64_t{1} << 63), 0.5);
}

TEST(RunRng, EntropyGeneratorsDiffer) {
  // create(nullopt) takes the from_entropy path.
  RunRng a = RunRng::from_entropy(), b = RunRng::create(std::nullopt);
  std::vector<uint64_t> xa, xb;
  for (int i = 0; i < 4; ++i) {
    xa.push_back(a.next_u64());
    xb.push_back(b.next_u64());
  }
  EXPECT_NE(xa, xb);
  // Also rules out a generator keyed with an all-zero buffer left unfilled.
  EXPECT_NE(xa, std::vector<uint64_t>(4, 0));
}

TEST_P(RunRngStream, BulkFillContinuesTheStream) {
  // Bulk reads of every size, starting at every buffer position class, and
  // single draws between them, follow the reference key stream word for word.
  const auto ref = ref_words(ref_seed_key(GetParam()), 6000);
  RunRng rng = RunRng::from_seed(GetParam());
  size_t w = 0;
  std::vector<uint32_t> got;
  // Sizes run from 0 (a no-op), past the 64-word buffer, up to several whole wide groups going
  // straight into the output; the two single draws after each read move the buffer position, so
  // successive reads start at different offsets.
  for (size_t count : {0, 1, 5, 63, 64, 127, 128, 129, 300, 1000, 7, 2048}) {
    got.assign(count, 0);
    rng.fill_u32(got.data(), count);
    for (size_t i = 0; i < count; ++i) ASSERT_EQ(got[i], ref[w + i]) << count << " at " << i;
    w += count;
    ASSERT_EQ(rng.next_u32(), ref[w++]);
    // next_bit is the top bit of the next word.
    ASSERT_EQ(rng.next_bit(), ref[w++] >> 31);
  }
  ASSERT_EQ(rng.next_u64(), ref[w] | static_cast<uint64_t>(ref[w + 1]) << 32);
}

TEST(RunRng, WorkItemSeeds) {
  // Item i of base seed s is keyed from s · 0x9E3779B97F4A7C15 + i + 1,
  // wrapping.
  const uint64_t golden = 0x9E3779B97F4A7C15ull;
  for (uint64_t seed : {uint64_t{0}, uint64_t{7}, ~uint64_t{0}}) {
    for (uint64_t item : {uint64_t{0}, uint64_t{1}, uint64_t{1000}, ~uint64_t{0}}) {
      RunRng a = RunRng::for_item(seed, item);
      // The formula wraps modulo 2^64: seed 0 with item all ones gives 0 + (2^64 − 1) + 1 = 0, the
      // same key as from_seed(0).
      RunRng b = RunRng::from_seed(seed * golden + item + 1);
      for (int i = 0; i < 3; ++i) ASSERT_EQ(a.next_u64(), b.next_u64()) << seed << " " << item;
    }
  }
  RunRng c = RunRng::for_item(5, 0), d = RunRng::for_item(5, 1);
  EXPECT_NE(c.next_u64(), d.next_u64());
}

TEST(RunRng, ThreadSeedsDiffer) {
  // Both calls are on one thread, so the second draw continues the same thread_local stream.
  const uint64_t a = RunRng::thread_seed(), b = RunRng::thread_seed();
  EXPECT_NE(a, b);
}

}  // namespace
