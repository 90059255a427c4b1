// Depolarizing noise of the stabilizer sampler as a Pauli frame.
//
// Noise Paulis only flip signs of the tableau, so a noisy shot's state is
// F·U|0…0>, U the noiseless circuit and F the product of the noise Paulis
// carried to the end of the circuit: every gate G maps the frame to G·F·G†
// (phases do not matter), every noise Pauli N multiplies it. Each shot draws
// one 64-bit value per qubit an op touches, in op order (q0 before q1), and
// turns it into a uniform double u: X when u < p·0.25, else Y when
// u < p·0.5, else Z when u < (p·3)·0.25, else nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/rng.h"
#include "stabilizer/clifford_op.h"

namespace kivo_stabilizer {

// The key stream of one generator, read through a local buffer; the words
// come in exactly the order of next_u32 / next_u64 on the generator.
class DrawStream {
 public:
  explicit DrawStream(kivo_common::RunRng rng) : rng_(std::move(rng)) {}

  uint64_t u64() {
    if (pos_ + 2 <= kBuffer) {
      const uint64_t v = buf_[pos_] | (static_cast<uint64_t>(buf_[pos_ + 1]) << 32);
      pos_ += 2;
      return v;
    }
    const uint64_t lo = u32();
    return lo | (static_cast<uint64_t>(u32()) << 32);
  }
  uint32_t u32() {
    if (pos_ == kBuffer) refill();
    return buf_[pos_++];
  }
  // The next `count` words.
  void read(uint32_t* out, size_t count) {
    while (count > 0 && pos_ < kBuffer) *out++ = buf_[pos_++], --count;
    rng_.fill_u32(out, count);
  }

 private:
  static constexpr size_t kBuffer = 1024;
  void refill() {
    rng_.fill_u32(buf_, kBuffer);
    pos_ = 0;
  }
  kivo_common::RunRng rng_;
  uint32_t buf_[kBuffer];
  size_t pos_ = kBuffer;
};

class NoiseProgram {
 public:
  // The frame steps of `ops` (qubits below n) with noise of strength p.
  NoiseProgram(size_t n, std::span<const CliffordOp> ops, double p);

  // 64-bit draws per shot: one per qubit touched by each op.
  uint64_t draws() const { return draws_; }
  size_t steps() const { return steps_.size(); }

  // One shot: runs the frame through the ops and their noise, consuming
  // draws() 64-bit draws, and leaves the frame's X bits packed in fx
  // (⌈n/64⌉ words, at least 1). fx_bytes and fz_bytes are n-byte scratch.
  void run(DrawStream& stream, std::vector<uint8_t>& fx_bytes, std::vector<uint8_t>& fz_bytes,
           uint64_t* fx) const;

 private:
  enum class Kind : uint8_t { H, S, Sx, Cnot, Cz, Swap, Noise };
  struct Step {
    Kind kind;
    size_t a;
    size_t b;
  };
  size_t n_;
  double t_x_, t_y_, t_z_;
  uint64_t draws_ = 0;
  std::vector<Step> steps_;
};

}  // namespace kivo_stabilizer
