#include "qasm/qasm_names.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace kivo_qasm {
namespace {

// The key 00 01 .. 0f and the messages 00 01 .. (n-1) of the reference
// paper's test vectors, for n = 0 .. 15.
TEST(SipHash, MatchesTheReferenceVectors) {
  const SipKey key{0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull};
  const uint64_t expected[16] = {
      0x726fdb47dd0e0e31, 0x74f839c593dc67fd, 0x0d6c8009d9a94f5a, 0x85676696d7fb7e2d,
      0xcf2794e0277187b7, 0x18765564cd99a68d, 0xcbc9466e58fee3ce, 0xab0200f58b01d137,
      0x93f5f5799a932462, 0x9e0082df0ba9e4b0, 0x7a5dbbc594ddb9f3, 0xf4b32f46226bada7,
      0x751e8fbc860ee5fb, 0x14ea5627c0843d90, 0xf723ca908e7af2ee, 0xa129ca6149be45e5};
  std::string msg;
  for (int n = 0; n < 16; ++n) {
    EXPECT_EQ((siphash<2, 4>(key, msg)), expected[n]) << n;
    msg.push_back(static_cast<char>(n));
  }
}

TEST(SipHash, TheProcessKeyIsSharedByThreads) {
  const uint64_t here = siphash<1, 3>(process_name_key(), "qreg");
  uint64_t there = 0;
  std::thread([&] { there = siphash<1, 3>(process_name_key(), "qreg"); }).join();
  EXPECT_EQ(here, there);
  EXPECT_NE((siphash<1, 3>(process_name_key(), "qreg")), (siphash<1, 3>(SipKey{}, "qreg")));
}

// `count` seven-letter names that the standard library's string hash puts in
// the bucket of `target`, in a table of `buckets` buckets: found by trying
// names in order.
std::vector<std::string> colliding_names(std::string_view target, size_t count, size_t buckets) {
  const std::hash<std::string_view> h;
  const size_t want = h(target) % buckets;
  std::vector<std::string> out;
  std::string name(7, 'a');
  while (out.size() < count) {
    if (name != target && h(name) % buckets == want) out.push_back(name);
    for (char& c : name) {  // the next name, as an odometer counts
      if (c != 'z') {
        ++c;
        break;
      }
      c = 'a';
    }
  }
  return out;
}

// The bucket count a standard hash table ends with after `n` insertions.
size_t standard_buckets(size_t n) {
  std::unordered_map<std::string, int> m;
  for (size_t i = 0; i < n; ++i) m.emplace(std::to_string(i), 0);
  return m.bucket_count();
}

TEST(NameTable, NamesCollidingInTheStandardHashCostAFewProbes) {
  const size_t n = 2000, n_absent = 500;
  // The first n are inserted; the others collide as well but are absent.
  const std::vector<std::string> names =
      colliding_names("a", n + n_absent, standard_buckets(n + 1));
  // In a standard table they all share one bucket, which every lookup of
  // "a" walks.
  std::unordered_map<std::string, int> standard;
  standard.emplace("a", -1);
  for (size_t i = 0; i < n; ++i) standard.emplace(names[i], 0);
  ASSERT_EQ(standard.bucket_size(standard.bucket("a")), n + 1);

  NameTable<int> table;
  table.emplace("a", -1);
  for (size_t i = 0; i < n; ++i) ASSERT_TRUE(table.emplace(names[i], static_cast<int>(i)));
  // One name's probe count depends only on the key; a run of 64 occupied
  // slots in a table at most half full is all but impossible.
  const uint64_t before = table.index().probes();
  ASSERT_EQ(*table.find("a"), -1);
  EXPECT_LE(table.index().probes() - before, 64u);

  // Over all names, present and absent, a lookup costs about two probes.
  const uint64_t start = table.index().probes();
  for (size_t i = 0; i < n; ++i) ASSERT_EQ(*table.find(names[i]), static_cast<int>(i));
  EXPECT_LE(table.index().probes() - start, 3 * n);
  const uint64_t miss = table.index().probes();
  for (size_t i = n; i < n + n_absent; ++i) EXPECT_EQ(table.find(names[i]), nullptr);
  EXPECT_LE(table.index().probes() - miss, 5 * n_absent);
}

TEST(NameTable, FindsEveryNameItHolds) {
  // Names that differ only in one late byte, in their length, or hold any
  // byte; values keep their addresses while the table grows.
  std::vector<std::string> names = {"", "a", "A", "a ", std::string(1, '\0'), std::string(2, '\0'),
                                    "\xc3\xa9t\xc3\xa9"};
  for (int i = 0; i < 2000; ++i) names.push_back(std::string(64, 'x') + std::to_string(i));
  NameTable<size_t> table;
  std::vector<const size_t*> addresses;
  for (size_t i = 0; i < names.size(); ++i) {
    ASSERT_TRUE(table.emplace(names[i], i));
    addresses.push_back(table.find(names[i]));
  }
  EXPECT_EQ(table.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    const size_t* v = table.find(names[i]);
    ASSERT_NE(v, nullptr) << i;
    EXPECT_EQ(*v, i);
    EXPECT_EQ(v, addresses[i]);
  }
  EXPECT_EQ(table.find("b"), nullptr);
  EXPECT_EQ(table.find(std::string(64, 'x')), nullptr);
  EXPECT_EQ(table.find(std::string(3, '\0')), nullptr);

  // A repeated name keeps its first value unless assigned.
  EXPECT_FALSE(table.emplace("a", 99));
  EXPECT_EQ(*table.find("a"), 1u);
  table.assign("a", 7);
  table.assign("new", 8);
  EXPECT_EQ(*table.find("a"), 7u);
  EXPECT_EQ(*table.find("new"), 8u);
  EXPECT_EQ(table.size(), names.size() + 1);

  const NameTable<int> empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty.find("a"), nullptr);
  EXPECT_FALSE(empty.contains(""));
}

}  // namespace
}  // namespace kivo_qasm
