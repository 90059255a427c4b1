#include "stabilizer/stab_noise.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

namespace kivo_stabilizer {

namespace {

// The number of 53-bit integers m with m·2^−53 < t: m·2^−53 < t exactly when
// m < ⌈t·2^53⌉ (scaling by 2^53 is exact); none for t ≤ 0 or NaN, all for
// t ≥ 1.
uint64_t threshold(double t) {
  if (!(t > 0)) return 0;
  if (t >= 1) return uint64_t{1} << 53;
  return static_cast<uint64_t>(std::ceil(std::ldexp(t, 53)));
}

}  // namespace

NoiseProgram::NoiseProgram(size_t n, std::span<const CliffordOp> ops, double p)
    : n_(n), t_x_(threshold(p * 0.25)), t_y_(threshold(p * 0.5)), t_z_(threshold((p * 3) * 0.25)) {
  // The frame ignores phases: s and sdg act alike, Pauli gates not at all.
  struct Builder {
    std::vector<Step>& steps;
    void h(size_t q) { steps.push_back(Step{Kind::H, q, 0}); }
    void s(size_t q) { steps.push_back(Step{Kind::S, q, 0}); }
    void sdg(size_t q) { s(q); }
    void cnot(size_t c, size_t t) { steps.push_back(Step{Kind::Cnot, c, t}); }
    void pauli(CliffordKind, size_t) {}
  } builder{steps_};
  auto step = [&](Kind k, size_t a) { steps_.push_back(Step{k, a, 0}); };
  for (const CliffordOp& op : ops) {
    const size_t a = op.q0, b = op.q1;
    for_each_step(op, builder);
    step(Kind::Noise, a);
    ++draws_;
    if (op.two_qubit()) {
      step(Kind::Noise, b);
      ++draws_;
    }
  }
}

void NoiseProgram::run(std::span<kivo_common::RunRng> rngs, uint64_t* fx, uint64_t* fz) const {
  for (size_t q = 0; q < n_; ++q) fx[q] = fz[q] = 0;
  // For the touches of the current block: bit s of xs[j] / zs[j] is set
  // when shot s's noise flips the X / Z part of the frame. X for m < t_x,
  // Y for t_x <= m < t_y, Z for t_y <= m < t_z (m the draw's top 53 bits):
  // the X part flips below t_y, the Z part from t_x to below t_z.
  uint64_t xs[kBlock], zs[kBlock];
  uint32_t words[2 * kBlock];
  const uint64_t tx = t_x_, ty = t_y_, tz = t_z_;
  // m < t_z exactly when the whole draw is at most (t_z << 11) − 1.
  const uint64_t any_noise = tz == 0 ? 0 : tz >= (uint64_t{1} << 53) ? ~uint64_t{0} : (tz << 11) - 1;
  uint64_t done = 0;        // touches classified so far
  size_t j = 0, j_end = 0;  // next touch in the block, block length
  for (const Step& st : steps_) {
    const size_t a = st.a, b = st.b;
    switch (st.kind) {
      case Kind::H: std::swap(fx[a], fz[a]); break;
      case Kind::S: fz[a] ^= fx[a]; break;
      case Kind::Cnot: fx[b] ^= fx[a]; fz[a] ^= fz[b]; break;
      case Kind::Noise:
        if (j == j_end) {
          j_end = static_cast<size_t>(std::min<uint64_t>(kBlock, draws_ - done));
          done += j_end;
          j = 0;
          for (size_t t = 0; t < j_end; ++t) xs[t] = zs[t] = 0;
          for (size_t s = 0; s < rngs.size(); ++s) {
            rngs[s].fill_u32(words, 2 * j_end);
            const uint64_t bit = uint64_t{1} << s;
            if (tz == 0) continue;  // the draws are taken, but never give a Pauli
            for (size_t t = 0; t < j_end; ++t) {
              uint64_t v;  // words 2t (low half) and 2t + 1 (high half)
              std::memcpy(&v, words + 2 * t, sizeof v);
              if (v <= any_noise) {  // some Pauli: rare for weak noise
                const uint64_t m = v >> 11;
                xs[t] |= m < ty ? bit : 0;
                zs[t] |= m >= tx ? bit : 0;
              }
            }
          }
        }
        fx[a] ^= xs[j];
        fz[a] ^= zs[j];
        ++j;
        break;
    }
  }
}

}  // namespace kivo_stabilizer
