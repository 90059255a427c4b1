#include "tensornet/permute.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/error.h"
#include "common/pool.h"

namespace kivo_tensornet {

namespace {

using C64 = std::complex<double>;

// Elements per pool task.
constexpr uint64_t kGrainElements = uint64_t{1} << 14;
// Side of the square blocks of the transpose.
constexpr uint64_t kTile = 8;

// Mixed-radix walk over the outer axes of a permutation: for each outer
// position, the offsets of its first element in the input and the output.
struct Outer {
  std::vector<uint64_t> dims, in_strides, out_strides;

  uint64_t count() const {
    uint64_t c = 1;
    for (uint64_t d : dims) c *= d;
    return c;
  }

  // Calls f(in_offset, out_offset) for the outer positions o0 .. o1-1.
  template <class F>
  void walk(uint64_t o0, uint64_t o1, F&& f) const {
    const size_t r = dims.size();
    std::vector<uint64_t> idx(r, 0);
    uint64_t in = 0, out = 0, rem = o0;
    for (size_t i = r; i-- > 0;) {
      idx[i] = rem % dims[i];
      rem /= dims[i];
      in += idx[i] * in_strides[i];
      out += idx[i] * out_strides[i];
    }
    for (uint64_t o = o0; o < o1; ++o) {
      f(in, out);
      for (size_t i = r; i-- > 0;) {
        in += in_strides[i];
        out += out_strides[i];
        if (++idx[i] < dims[i]) break;
        in -= dims[i] * in_strides[i];
        out -= dims[i] * out_strides[i];
        idx[i] = 0;
      }
    }
  }
};

void check_perm(std::span<const size_t> perm) {
  std::vector<char> seen(perm.size(), 0);
  for (size_t p : perm) {
    if (p >= perm.size() || seen[p]) kivo_common::fatal("permute: perm 이 0..rank-1 의 순열이 아닙니다");
    seen[p] = 1;
  }
}

}  // namespace

void permute_into(std::span<const C64> in, std::span<const uint64_t> dims,
                  std::span<const size_t> perm, C64* out) {
  if (perm.size() != dims.size()) kivo_common::fatal("permute: perm 길이가 rank 와 다릅니다");
  check_perm(perm);
  uint64_t count = 1;
  bool has_zero = false;
  for (uint64_t d : dims) {
    if (d == 0) has_zero = true;
    count *= d == 0 ? 1 : d;
  }
  if (in.size() < (has_zero ? 1 : count)) kivo_common::fatal("permute: data 가 dims 보다 짧습니다");
  if (has_zero || count <= 1) {
    out[0] = in[0];
    return;
  }

  // Keep the axes longer than 1, renumbered in input order.
  std::vector<size_t> compact(dims.size(), 0);
  size_t r = 0;
  for (size_t i = 0; i < dims.size(); ++i)
    if (dims[i] > 1) compact[i] = r++;
  std::vector<size_t> order;  // output order over the kept axes
  order.reserve(r);
  for (size_t p : perm)
    if (dims[p] > 1) order.push_back(compact[p]);
  std::vector<uint64_t> kept_dims;
  kept_dims.reserve(r);
  for (uint64_t d : dims)
    if (d > 1) kept_dims.push_back(d);

  // Fuse runs of output axes that are consecutive input axes: each group is
  // an input range [first, first + len).
  struct Group { size_t first, len; uint64_t dim; };
  std::vector<Group> groups;  // in output order
  for (size_t j = 0; j < r; ++j) {
    if (!groups.empty() && order[j] == groups.back().first + groups.back().len) {
      groups.back().len += 1;
      groups.back().dim *= kept_dims[order[j]];
    } else {
      groups.push_back({order[j], 1, kept_dims[order[j]]});
    }
  }
  const size_t g = groups.size();
  if (g <= 1) {
    std::memcpy(static_cast<void*>(out), in.data(), count * sizeof(C64));
    return;
  }
  // Input order of the groups: rank of each group's first axis.
  std::vector<size_t> by_input(g);
  for (size_t j = 0; j < g; ++j) by_input[j] = j;
  std::sort(by_input.begin(), by_input.end(),
            [&](size_t x, size_t y) { return groups[x].first < groups[y].first; });
  std::vector<uint64_t> in_stride(g), out_stride(g);
  uint64_t s = 1;
  for (size_t t = g; t-- > 0;) {
    in_stride[by_input[t]] = s;
    s *= groups[by_input[t]].dim;
  }
  s = 1;
  for (size_t j = g; j-- > 0;) {
    out_stride[j] = s;
    s *= groups[j].dim;
  }

  const size_t a = by_input[g - 1];  // output position of the input's fastest group
  const size_t b = g - 1;            // the output's fastest group
  if (a == b) {
    // Contiguous rows of the last group, copied whole.
    Outer outer;
    for (size_t j = 0; j + 1 < g; ++j) {
      outer.dims.push_back(groups[j].dim);
      outer.in_strides.push_back(in_stride[j]);
      outer.out_strides.push_back(out_stride[j]);
    }
    const uint64_t row = groups[b].dim;
    const uint64_t rows = outer.count();
    const uint64_t grain = std::max<uint64_t>(1, kGrainElements / row);
    const C64* src = in.data();
    kivo_common::parallel_for(0, rows, grain, [&](size_t lo, size_t hi) {
      outer.walk(lo, hi, [&](uint64_t i0, uint64_t o0) {
        std::memcpy(static_cast<void*>(out + o0), src + i0, row * sizeof(C64));
      });
    });
    return;
  }

  // Blocked transpose of groups a (input-contiguous) and b (output-contiguous)
  // for every position of the other groups.
  Outer outer;
  for (size_t j = 0; j < g; ++j) {
    if (j == a || j == b) continue;
    outer.dims.push_back(groups[j].dim);
    outer.in_strides.push_back(in_stride[j]);
    outer.out_strides.push_back(out_stride[j]);
  }
  const uint64_t da = groups[a].dim, db = groups[b].dim;
  const uint64_t sa_out = out_stride[a];  // output stride of group a
  const uint64_t sb_in = in_stride[b];    // input stride of group b
  const C64* src = in.data();
  // Transposes the values a0 .. a1-1 of group a, all values of group b.
  auto strip = [&](uint64_t i0, uint64_t o0, uint64_t a0, uint64_t a1) {
    for (uint64_t ta = a0; ta < a1; ta += kTile) {
      const uint64_t ta1 = std::min(a1, ta + kTile);
      for (uint64_t tb = 0; tb < db; tb += kTile) {
        const uint64_t tb1 = std::min(db, tb + kTile);
        for (uint64_t ia = ta; ia < ta1; ++ia) {
          C64* dst = out + o0 + ia * sa_out;
          const C64* col = src + i0 + ia;
          for (uint64_t ib = tb; ib < tb1; ++ib) dst[ib] = col[ib * sb_in];
        }
      }
    }
  };
  constexpr uint64_t kBand = 64;
  if (da <= kBand) {
    const uint64_t grain = std::max<uint64_t>(1, kGrainElements / (da * db));
    kivo_common::parallel_for(0, outer.count(), grain, [&](size_t lo, size_t hi) {
      outer.walk(lo, hi, [&](uint64_t i0, uint64_t o0) { strip(i0, o0, 0, da); });
    });
    return;
  }
  // Long group a: tasks are (outer position, band of 64 values of a).
  const uint64_t bands = (da + kBand - 1) / kBand;
  const uint64_t grain = std::max<uint64_t>(1, kGrainElements / (kBand * db));
  kivo_common::parallel_for(0, outer.count() * bands, grain, [&](size_t lo, size_t hi) {
    for (uint64_t u = lo; u < hi;) {
      const uint64_t o = u / bands;
      const uint64_t last = std::min<uint64_t>(hi, (o + 1) * bands);
      outer.walk(o, o + 1, [&](uint64_t i0, uint64_t o0) {
        for (uint64_t band = u - o * bands; band < last - o * bands; ++band)
          strip(i0, o0, band * kBand, std::min(da, (band + 1) * kBand));
      });
      u = last;
    }
  });
}

}  // namespace kivo_tensornet
