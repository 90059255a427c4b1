// Shot sampling of a right-canonical MPS.
//
// One shot walks the chain from site 0, deciding each qubit from the
// weights of its two outcomes under the bits already drawn. Because every
// shot starts from the 1x1 environment [1] and keeps one branch per site,
// its left environment stays of rank one, E = vᵀ·conj(v), so the sampler
// carries the row vector v instead: the outcome weights are ‖v·A_p‖² (the
// traces of the two environments) and dividing E by the kept weight w is
// dividing v by √w. That is the same computation up to rounding at O(χ²)
// instead of O(χ³) per site.
//
// Shots are independent given their draws: the draws of a round of shots
// are taken from the generator first, in shot order and site order, and the
// shots then run in fixed batches on the pool, each batch advancing the
// vectors of its shots together through one product per site and outcome.
// The batches do not depend on the thread count, so neither do the bits.
#include <algorithm>
#include <cmath>
#include <vector>

#include "common/drawable.h"
#include "common/interrupt.h"
#include "common/pool.h"
#include "mps/mps.h"

namespace kivo_mps {
namespace {

constexpr uint64_t kRoundShots = 4096;      // shots whose draws are taken at once, at most
constexpr uint64_t kRoundDraws = 1 << 22;   // and at most this many draws (but one shot)
constexpr size_t kBatchShots = 64;          // shots advanced together

template <class F>
void run_batch(const std::vector<Tensor3<F>>& tensors, const double* uniforms, size_t n_shots,
               uint8_t* bits) {
  using Cx = std::complex<F>;
  const size_t n = tensors.size();
  std::vector<Cx> v(n_shots, Cx(1));  // n_shots x 1
  std::vector<Cx> w0;
  std::vector<Cx> w1;
  size_t chi = 1;
  for (size_t k = 0; k < n; ++k) {
    const Tensor3<F>& t = tensors[k];
    const size_t r = t.right;
    w0.resize(n_shots * r);
    w1.resize(n_shots * r);
    linalg::gemm<F>(linalg::Op::None, linalg::Op::None, n_shots, r, chi, v.data(), chi, t.data.data(),
                    2 * r, w0.data(), r);
    linalg::gemm<F>(linalg::Op::None, linalg::Op::None, n_shots, r, chi, v.data(), chi,
                    t.data.data() + r, 2 * r, w1.data(), r);
    v.resize(n_shots * r);
    for (size_t s = 0; s < n_shots; ++s) {
      const Cx* x0 = w0.data() + s * r;
      const Cx* x1 = w1.data() + s * r;
      double q0 = 0.0;
      double q1 = 0.0;
      for (size_t c = 0; c < r; ++c) {
        q0 += static_cast<double>(x0[c].real() * x0[c].real() + x0[c].imag() * x0[c].imag());
        q1 += static_cast<double>(x1[c].real() * x1[c].real() + x1[c].imag() * x1[c].imag());
      }
      q0 = q0 > 0.0 ? q0 : 0.0;  // NaN and negative weights count as 0
      q1 = q1 > 0.0 ? q1 : 0.0;
      const double total = q0 + q1;
      const double u = uniforms[s * n + k];
      const bool bit = total <= 0.0 ? u >= 0.5
                                    : kivo_common::drawable_bit<F>(q0, q1, u >= q0 / total ? 1 : 0) != 0;
      bits[s * n + k] = bit ? 1 : 0;
      const double w = bit ? q1 : q0;
      const Cx* kept = bit ? x1 : x0;
      Cx* dst = v.data() + s * r;
      if (w > 0.0) {
        const F scale = F(1) / std::sqrt(static_cast<F>(w));
        for (size_t c = 0; c < r; ++c) dst[c] = kept[c] * scale;
      } else {
        std::copy(kept, kept + r, dst);
      }
    }
    chi = r;
  }
}

}  // namespace

template <class F>
SampleMap Mps<F>::sample(uint64_t shots, kivo_common::RunRng& rng) const {
  SampleMap out;
  const size_t n = n_qubits;
  std::vector<double> uniforms;
  std::vector<uint8_t> bits;
  for (uint64_t done = 0; done < shots;) {
    kivo_common::interruption_point();
    const uint64_t per_round = std::clamp<uint64_t>(kRoundDraws / n, 1, kRoundShots);
    const size_t round = static_cast<size_t>(std::min(per_round, shots - done));
    uniforms.resize(round * n);
    for (double& u : uniforms) u = rng.next_f64();
    bits.assign(round * n, 0);
    const size_t batches = (round + kBatchShots - 1) / kBatchShots;
    kivo_common::parallel_for(0, batches, 1, [&](size_t lo, size_t hi) {
      for (size_t b = lo; b < hi; ++b) {
        kivo_common::interruption_point();
        const size_t s0 = b * kBatchShots;
        const size_t ns = std::min(kBatchShots, round - s0);
        run_batch<F>(tensors, uniforms.data() + s0 * n, ns, bits.data() + s0 * n);
      }
    });
    std::vector<bool> key(n);
    for (size_t s = 0; s < round; ++s) {
      for (size_t k = 0; k < n; ++k) key[k] = bits[s * n + k] != 0;
      ++out[key];
    }
    done += round;
  }
  return out;
}

template SampleMap Mps<float>::sample(uint64_t, kivo_common::RunRng&) const;
template SampleMap Mps<double>::sample(uint64_t, kivo_common::RunRng&) const;

}  // namespace kivo_mps
