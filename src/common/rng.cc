#include "common/rng.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/error.h"

namespace kivo_common {

namespace {

constexpr int kRounds = 12;
constexpr unsigned kLanes = 4;  // blocks per refill
constexpr uint32_t kSigma[4] = {0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u};

inline uint32_t load_le32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

// One state word of L consecutive blocks (GCC vector extension; lane l =
// block l).
template <unsigned L>
struct LanesOf;
template <>
struct LanesOf<4> {
  typedef uint32_t type __attribute__((vector_size(16)));
};
template <>
struct LanesOf<8> {
  typedef uint32_t type __attribute__((vector_size(32)));
};
template <>
struct LanesOf<16> {
  typedef uint32_t type __attribute__((vector_size(64)));
};
template <unsigned L>
using Lanes = typename LanesOf<L>::type;

// Vectors are passed by reference only, so no vector crosses a call
// boundary by value (its ABI would depend on the instruction set).
template <int C, class V>
inline void xor_rotl(V& d, const V& a) {
  const V v = d ^ a;
  d = (v << C) | (v >> (32 - C));
}

template <class V>
inline void quarter(V& a, V& b, V& c, V& d) {
  a += b; xor_rotl<16>(d, a);
  c += d; xor_rotl<12>(b, c);
  a += b; xor_rotl<8>(d, a);
  c += d; xor_rotl<7>(b, c);
}

// One step of the lane transpose of L vectors: the lanes of a with bit D set
// trade places with the lanes of b with bit D clear.
template <unsigned L, unsigned D, class V>
inline void butterfly(V& a, V& b) {
  V ma, mb;
  for (unsigned l = 0; l < L; ++l) {
    ma[l] = (l & D) ? L + (l ^ D) : l;
    mb[l] = (l & D) ? L + l : (l ^ D);
  }
  const V na = __builtin_shuffle(a, b, ma);
  b = __builtin_shuffle(a, b, mb);
  a = na;
}

// r[i][l] := r[l][i] for an L × L block of lanes.
template <unsigned L, unsigned D, class V>
inline void transpose_lanes(V* r) {
  if constexpr (D > 0) {
    for (unsigned i = 0; i < L; ++i) {
      if ((i & D) == 0) butterfly<L, D>(r[i], r[i | D]);
    }
    transpose_lanes<L, D / 2>(r);
  }
}

// The ChaCha12 blocks `counter` to `counter` + L − 1 of `key`, computed side
// by side, written to out[16·l + i] (word i of block l), so `out` holds the
// key stream in order.
template <unsigned L>
void chacha_blocks(const std::array<uint32_t, 8>& key, uint64_t counter, uint32_t* out) {
  using V = Lanes<L>;
  V init[16];
  for (int i = 0; i < 4; ++i) init[i] = V{} + kSigma[i];
  for (int i = 0; i < 8; ++i) init[4 + i] = V{} + key[i];
  for (unsigned l = 0; l < L; ++l) {
    const uint64_t ctr = counter + l;
    init[12][l] = static_cast<uint32_t>(ctr);
    init[13][l] = static_cast<uint32_t>(ctr >> 32);
  }
  init[14] = V{};
  init[15] = V{};
  V x[16];
  for (int i = 0; i < 16; ++i) x[i] = init[i];
  for (int r = 0; r < kRounds; r += 2) {
    quarter(x[0], x[4], x[8], x[12]);
    quarter(x[1], x[5], x[9], x[13]);
    quarter(x[2], x[6], x[10], x[14]);
    quarter(x[3], x[7], x[11], x[15]);
    quarter(x[0], x[5], x[10], x[15]);
    quarter(x[1], x[6], x[11], x[12]);
    quarter(x[2], x[7], x[8], x[13]);
    quarter(x[3], x[4], x[9], x[14]);
  }
  for (int i = 0; i < 16; ++i) x[i] += init[i];
  // Words g·L .. g·L + L − 1 of every block: transposed, vector x[g·L + l]
  // holds them for block l.
  for (unsigned g = 0; g < 16 / L; ++g) {
    transpose_lanes<L, L / 2>(x + g * L);
    for (unsigned l = 0; l < L; ++l) std::memcpy(out + 16 * l + g * L, &x[g * L + l], sizeof(V));
  }
}

#if defined(__AVX512F__)
constexpr unsigned kWideLanes = 16;  // blocks per step of fill_u32
#else
constexpr unsigned kWideLanes = 8;
#endif

}  // namespace

RunRng::RunRng(const std::array<uint8_t, 32>& key) {
  for (int i = 0; i < 8; ++i) key_[i] = load_le32(key.data() + 4 * i);
}

std::array<uint8_t, 32> RunRng::seed_to_key(uint64_t seed) {
  std::array<uint8_t, 32> key{};
  uint64_t state = seed;
  for (int i = 0; i < 8; ++i) {
    state = state * 6364136223846793005ull + 11634580027462260723ull;
    const uint32_t xorshifted = static_cast<uint32_t>(((state >> 18) ^ state) >> 27);
    const unsigned rot = static_cast<unsigned>(state >> 59);
    const uint32_t word = (xorshifted >> rot) | (xorshifted << ((32 - rot) & 31));
    for (int b = 0; b < 4; ++b) key[4 * i + b] = static_cast<uint8_t>(word >> (8 * b));
  }
  return key;
}

RunRng RunRng::from_seed(uint64_t seed) { return RunRng(seed_to_key(seed)); }

RunRng RunRng::from_entropy() {
  std::array<uint8_t, 32> key{};
  size_t got = 0;
  while (got < key.size()) {
    const ssize_t n = getrandom(key.data() + got, key.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      fatal("RunRng::from_entropy: getrandom failed: " + std::string(std::strerror(errno)));
    }
    if (n == 0) fatal("RunRng::from_entropy: getrandom returned no bytes");
    got += static_cast<size_t>(n);
  }
  return RunRng(key);
}

RunRng RunRng::create(std::optional<uint64_t> seed) {
  return seed ? from_seed(*seed) : from_entropy();
}

// The next four blocks of the key stream into the buffer.
void RunRng::refill() {
  chacha_blocks<kLanes>(key_, counter_, buf_.data());
  counter_ += kLanes;
  idx_ = 0;
}

uint32_t RunRng::next_u32() {
  if (idx_ >= buf_.size()) refill();
  return buf_[idx_++];
}

uint64_t RunRng::next_u64() {
  if (idx_ + 2 <= buf_.size()) {
    const uint64_t v = buf_[idx_] | (static_cast<uint64_t>(buf_[idx_ + 1]) << 32);
    idx_ += 2;
    return v;
  }
  const uint64_t lo = next_u32();
  const uint64_t hi = next_u32();
  return lo | (hi << 32);
}

double RunRng::next_f64() { return unit_f64(next_u64()); }

void RunRng::fill_u32(uint32_t* out, size_t count) {
  // What is left in the buffer comes first; then whole groups of blocks go
  // straight to `out`; the tail comes from a fresh buffer, whose remainder
  // the following draws use.
  while (count > 0 && idx_ < buf_.size()) {
    *out++ = buf_[idx_++];
    --count;
  }
  constexpr size_t kWideWords = 16 * kWideLanes;
  while (count >= kWideWords) {
    chacha_blocks<kWideLanes>(key_, counter_, out);
    counter_ += kWideLanes;
    out += kWideWords;
    count -= kWideWords;
  }
  while (count > 0) *out++ = next_u32(), --count;
}

RunRng RunRng::for_item(uint64_t seed, uint64_t item) {
  return from_seed(seed * 0x9E3779B97F4A7C15ull + item + 1);
}

uint64_t RunRng::thread_seed() {
  thread_local RunRng rng = from_entropy();
  return rng.next_u64();
}

}  // namespace kivo_common
