/*
 * Checks the byte layouts the record builders produce by reading fields back at their offsets, and
 * checks that pair_masks spreads group indices over exactly the indices with both chosen bits
 * clear. counting_matrix fills entry k with (k, −k), so a float read from a matrix region tells
 * which entry and which part sits at that offset.
 */
#include "gpu/sv_records.h"

#include <gtest/gtest.h>

#include <cstring>

namespace kivo_gpu {
namespace {

// Reads the field in host byte order; the records are little-endian, so these checks read them
// correctly on a little-endian host.
uint32_t u32_at(const Record& r, size_t off) {
  uint32_t v;
  std::memcpy(&v, r.data() + off, 4);
  return v;
}

float f32_at(const Record& r, size_t off) {
  float v;
  std::memcpy(&v, r.data() + off, 4);
  return v;
}

std::array<C32, 16> counting_matrix() {
  std::array<C32, 16> m;
  for (int k = 0; k < 16; ++k) m[k] = C32(static_cast<float>(k), -static_cast<float>(k));
  return m;
}

TEST(SvRecords, PairMasksInsertZeroBitsAtBothQubits) {
  // For every pair of a 6-qubit register, the masks spread the group
  // indices over exactly the indices whose two bits are zero.
  for (uint64_t a = 0; a < 6; ++a) {
    for (uint64_t b = 0; b < 6; ++b) {
      if (a == b) continue;
      const PairMasks m = pair_masks(a, b);
      std::vector<uint32_t> bases;
      // Six qubits leave 16 groups; each expands to a base index, and the vector is compared in
      // order against the 16 of 64 indices with bits a and b both zero, so the mapping must also
      // be increasing.
      for (uint32_t k = 0; k < 16; ++k) bases.push_back(((k & m.hi) << 2) | ((k & m.mid) << 1) | (k & m.lo));
      std::vector<uint32_t> want;
      for (uint32_t i = 0; i < 64; ++i) {
        if (((i >> a) & 1) == 0 && ((i >> b) & 1) == 0) want.push_back(i);
      }
      EXPECT_EQ(bases, want) << a << "," << b;
    }
  }
}

TEST(SvRecords, TwoQubitLayouts) {
  const sv_op::Two op{5, 2, counting_matrix()};
  const Record one = two_qubit_record(op, 10, 0);
  ASSERT_EQ(one.size(), 160u);
  // q0 = 5 gives mask 32 and q1 = 2 gives 4; n = 10 gives dimension 1024 and 1024 / 4 = 256 groups
  // at offset 24.
  EXPECT_EQ(u32_at(one, 0), 32u);
  EXPECT_EQ(u32_at(one, 4), 4u);
  EXPECT_EQ(u32_at(one, 8), 1024u);
  EXPECT_EQ(u32_at(one, 24), 256u);
  // Entry 7 starts 8·7 bytes past the matrix at 32; its imaginary part is 4 bytes later.
  EXPECT_EQ(f32_at(one, 32 + 8 * 7), 7.0f);
  EXPECT_EQ(f32_at(one, 32 + 8 * 7 + 4), -7.0f);

  const Record k2 = two_qubit_k2_record(op, 6, 65535);
  ASSERT_EQ(k2.size(), 192u);
  EXPECT_EQ(u32_at(k2, 28), 32u);     // half_dim
  EXPECT_EQ(u32_at(k2, 32), 0u);      // padding: the accessors place each amplitude
  EXPECT_EQ(u32_at(k2, 36), 65535u);  // dispatches_x
  EXPECT_EQ(f32_at(k2, 64 + 8 * 15), 15.0f);

  const Record k32 = two_qubit_kn_record(sv_op::Two{0, 31, counting_matrix()}, 32, 32, 0);
  // For n = 32 the dimension 2^32 does not fit and reads back as 0, while 2^30 groups and 32 − 5 =
  // 27 offset bits do.
  EXPECT_EQ(u32_at(k32, 8), 0u);           // 2^32 truncated
  EXPECT_EQ(u32_at(k32, 24), 1u << 30);    // n_groups
  EXPECT_EQ(u32_at(k32, 28), 27u);         // offset_bits
  EXPECT_EQ(u32_at(k32, 32), (1u << 27) - 1);
}

TEST(SvRecords, OneQubitAndResidentLayouts) {
  const std::array<C32, 4> m = {C32(1, 2), C32(3, 4), C32(5, 6), C32(7, 8)};
  const Record s32 = single_qubit_kn_record(sv_op::Single{3, m}, 32, 32, 65535);
  // k = 32 stores 2^31 rather than 2^32; k = 8 with n = 30 stores 2^30 and 30 − 3 = 27 offset
  // bits.
  EXPECT_EQ(u32_at(s32, 4), 1u << 31);  // the pair count
  const Record s8 = single_qubit_kn_record(sv_op::Single{3, m}, 30, 8, 0);
  EXPECT_EQ(u32_at(s8, 4), 1u << 30);
  EXPECT_EQ(u32_at(s8, 8), 27u);
  EXPECT_EQ(f32_at(s8, 32 + 8 * 3 + 4), 8.0f);
  const Record c2 = controlled_k2_record(sv_op::Controlled1q{2, 4, m}, 5, 7);
  EXPECT_EQ(u32_at(c2, 12), 16u);  // half_dim
  EXPECT_EQ(u32_at(c2, 16), 0u);   // padding
  EXPECT_EQ(u32_at(c2, 20), 7u);   // dispatches_x
  const Record col = collapse_record(4, 1, 64, 0.5f, 65535);
  ASSERT_EQ(col.size(), 32u);
  EXPECT_EQ(u32_at(col, 0), 16u);
  EXPECT_EQ(f32_at(col, 12), 0.5f);
  EXPECT_EQ(u32_at(col, 16), 65535u);
  const Record ph = philox_record(9, 0x0123456789abcdefull);
  // The seed's low word sits at 4 and its high word at 8.
  EXPECT_EQ(u32_at(ph, 4), 0x89abcdefu);
  EXPECT_EQ(u32_at(ph, 8), 0x01234567u);
}

}  // namespace
}  // namespace kivo_gpu
