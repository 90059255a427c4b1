// Building the uniform records of the GPU kernels: little-endian 32-bit
// fields at fixed byte offsets, padding zero, complex entries as (re, im)
// f32 pairs.
#pragma once

#include <array>
#include <bit>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace kivo_gpu {

using Record = std::vector<std::byte>;

static_assert(std::endian::native == std::endian::little, "records are written in host order");

class RecordWriter {
 public:
  explicit RecordWriter(size_t bytes) : r_(bytes, std::byte{0}) {}
  RecordWriter& u32(size_t offset, uint64_t v) {
    const uint32_t x = static_cast<uint32_t>(v);  // callers pass values below 2^32 or truncate by design
    std::memcpy(r_.data() + offset, &x, 4);
    return *this;
  }
  RecordWriter& f32(size_t offset, float v) {
    std::memcpy(r_.data() + offset, &v, 4);
    return *this;
  }
  RecordWriter& c32(size_t offset, std::complex<float> z) { return f32(offset, z.real()).f32(offset + 4, z.imag()); }
  template <size_t N>
  RecordWriter& matrix(size_t offset, const std::array<std::complex<float>, N>& m) {
    for (size_t k = 0; k < N; ++k) c32(offset + 8 * k, m[k]);
    return *this;
  }
  Record take() { return std::move(r_); }

 private:
  Record r_;
};

}  // namespace kivo_gpu
