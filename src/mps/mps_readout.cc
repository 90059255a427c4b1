// Norm, one-qubit probabilities, collapse and the dense readout, all built
// on left environments.
#include <algorithm>
#include <cmath>
#include <string>

#include "common/error.h"
#include "common/fmt.h"
#include "common/pool.h"
#include "mps/mps.h"
#include "mps/mps_env.h"

namespace kivo_mps {

using kivo_common::fatal;

// Folds one site into a left environment. E is the dim x dim matrix of the bonds before the site,
// and `physical` chooses which physical values are summed: both for a norm, one for a branch
// weight. Site data is laid out (left, physical, right), and tmp is caller scratch reused across
// sites. Mismatched dimensions abort; an empty selection yields a zero r x r environment.
template <class F>
void absorb_site(const LeftEnv<F>& env, const Tensor3<F>& ket, const Tensor3<F>& bra,
                 std::span<const unsigned> physical, LeftEnv<F>& out, std::vector<std::complex<F>>& tmp) {
  using Cx = std::complex<F>;
  const size_t l = ket.left;
  const size_t r = ket.right;
  if (env.dim != l || bra.left != l || bra.right != r) {
    fatal("update_left_env: environment and site dimensions do not match");
  }
  // Rᵀ = Σ_p B_p† · (Eᵀ · A_p), then R = (Rᵀ)ᵀ. A_p is the l x r slice of
  // the site for physical value p: row stride 2r, offset p·r.
  tmp.resize(l * r + r * r);
  Cx* y = tmp.data();
  Cx* rt = y + l * r;
  bool first = true;
  for (unsigned p : physical) {
    const Cx* a = ket.data.data() + p * r;
    const Cx* b = bra.data.data() + p * r;
    // Leading dimension 2r skips over the other physical value's rows.
    linalg::gemm<F>(linalg::Op::Trans, linalg::Op::None, l, r, l, env.m.data(), l, a, 2 * r, y, r);
    // The first product overwrites rt (beta 0) and later ones add to it (beta 1), so rt needs no
    // zeroing.
    linalg::gemm<F>(linalg::Op::ConjTrans, linalg::Op::None, r, r, l, b, 2 * r, y, r, rt, r,
                    first ? F(0) : F(1));
    first = false;
  }
  out.dim = r;
  out.m.resize(r * r);
  if (first) {
    std::fill(out.m.begin(), out.m.end(), Cx(0));
    return;
  }
  // Transposes rt into the row-major output.
  for (size_t c = 0; c < r; ++c) {
    for (size_t d = 0; d < r; ++d) out.m[c * r + d] = rt[d * r + c];
  }
}

// Without `physical` both values are summed. With 0 or 1, kValue + p gives a one-element span. Any
// other value is reported as unreachable.
template <class F>
LeftEnv<F> update_left_env(const LeftEnv<F>& env, const Tensor3<F>& tensor,
                           std::optional<unsigned> physical) {
  static constexpr unsigned kBoth[2] = {0, 1};
  static constexpr unsigned kValue[2] = {0, 1};
  std::span<const unsigned> chosen(kBoth, 2);
  if (physical) {
    if (*physical > 1) kivo_common::unreachable("physical must be 0 or 1");
    chosen = std::span<const unsigned>(kValue + *physical, 1);
  }
  LeftEnv<F> out;
  std::vector<std::complex<F>> tmp;
  absorb_site<F>(env, tensor, tensor, chosen, out, tmp);
  return out;
}

template <class F>
double Mps<F>::norm_squared() const {
  // norm_squared is ⟨ψ|ψ⟩ read from the final 1x1 environment.
  LeftEnv<F> env = LeftEnv<F>::one();
  LeftEnv<F> next;
  std::vector<Cx> tmp;
  static constexpr unsigned kBoth[2] = {0, 1};
  for (size_t k = 0; k < n_qubits; ++k) {
    absorb_site<F>(env, tensors[k], tensors[k], kBoth, next, tmp);
    std::swap(env, next);
  }
  return static_cast<double>(env.m[0].real());
}

template <class F>
void Mps<F>::normalize() {
  const double n2 = norm_squared();
  if (n2 <= 0.0) return;
  center.reset();
  F s;
  if constexpr (std::is_same_v<F, double>) {
    s = 1.0 / std::sqrt(n2);
  } else {
    s = F(1) / std::sqrt(static_cast<F>(n2));
  }
  for (Cx& z : tensors[0].data) z *= s;
}

namespace {

// The left environment of sites 0 … target−1 (both physical values).
template <class F>
LeftEnv<F> env_before(const std::vector<Tensor3<F>>& tensors, size_t target, std::vector<std::complex<F>>& tmp) {
  LeftEnv<F> env = LeftEnv<F>::one();
  LeftEnv<F> next;
  static constexpr unsigned kBoth[2] = {0, 1};
  for (size_t k = 0; k < target; ++k) {
    absorb_site<F>(env, tensors[k], tensors[k], kBoth, next, tmp);
    std::swap(env, next);
  }
  return env;
}

// The weight of physical value p at `site` after `env`: the trace of the
// environment it leads to, summed in F and clamped at 0 below (NaN kept).
template <class F>
F branch_weight(const LeftEnv<F>& env, const Tensor3<F>& site, unsigned p, std::vector<std::complex<F>>& tmp) {
  // NaN fails `w < 0` and is returned as is.
  static constexpr unsigned kValue[2] = {0, 1};
  LeftEnv<F> next;
  absorb_site<F>(env, site, site, std::span<const unsigned>(kValue + p, 1), next, tmp);
  F w = 0;
  for (size_t i = 0; i < next.dim; ++i) w += next.m[i * next.dim + i].real();
  return w < F(0) ? F(0) : w;
}

}  // namespace

template <class F>
F Mps<F>::single_qubit_probability(size_t target) const {
  if (target >= n_qubits) fatal("single_qubit_probability: target out of range");
  std::vector<Cx> tmp;
  return branch_weight(env_before(tensors, target, tmp), tensors[target], 1, tmp);
}

template <class F>
std::array<F, 2> Mps<F>::outcome_weights(size_t target) const {
  if (target >= n_qubits) fatal("outcome_weights: target out of range");
  std::vector<Cx> tmp;
  const LeftEnv<F> env = env_before(tensors, target, tmp);
  return {branch_weight(env, tensors[target], 0, tmp), branch_weight(env, tensors[target], 1, tmp)};
}

template <class F>
F Mps<F>::collapse_qubit(size_t target, bool outcome) {
  if (target >= n_qubits) fatal("collapse_qubit: target out of range");
  const F p1 = single_qubit_probability(target);
  const F norm = static_cast<F>(norm_squared());
  // With a zero norm nothing changes, the centre included.
  if (norm <= F(0)) return F(0);
  center.reset();
  const F p = outcome ? p1 : norm - p1;
  // The centre is already cleared here, but the tensors stay untouched when the chosen weight is
  // zero.
  if (p <= F(0)) return F(0);
  const F s = F(1) / std::sqrt(p);
  Tensor3<F>& t = tensors[target];
  const size_t keep = outcome ? 1 : 0;
  // The other physical slice is zeroed and the kept one rescaled, row by row over the left bond.
  for (size_t a = 0; a < t.left; ++a) {
    Cx* kept = t.data.data() + (2 * a + keep) * t.right;
    Cx* other = t.data.data() + (2 * a + 1 - keep) * t.right;
    for (size_t c = 0; c < t.right; ++c) {
      kept[c] *= s;
      other[c] = Cx(0);
    }
  }
  return p / norm;
}

template <class F>
std::vector<typename Mps<F>::Cx> Mps<F>::statevector() const {
  if (n_qubits > 20) fatal("Mps::statevector() is debug-only and limited to n_qubits <= 20");
  // Rows of a partial vector are the bit strings of the sites absorbed so
  // far, columns the open right bond. Absorbing site f stacks v·A_0 over
  // v·A_1. Rows are computed in fixed blocks (so the split does not depend
  // on the pool), in parallel once the new vector has 32 entries or more.
  constexpr size_t kRowBlock = 1024;
  std::vector<Cx> v{Cx(1)};
  std::vector<Cx> next;
  size_t chi = 1;
  size_t rows = 1;  // 2^f
  for (size_t f = 0; f < n_qubits; ++f) {
    const Tensor3<F>& t = tensors[f];
    if (t.left != chi) {
      fatal(kivo_common::fill("assertion `left == right` failed: MPS bond dimension mismatch at site {}\n  left: {}\n right: {}",
                              {std::to_string(f), std::to_string(t.left), std::to_string(chi)}));
    }
    if (t.right == 0) fatal("chunk size must be non-zero");
    const size_t r = t.right;
    // The new bit goes above the existing ones (index b·rows + row), so qubit q ends up as bit q
    // of the amplitude index.
    next.assign(2 * rows * r, Cx(0));
    const size_t blocks = (rows + kRowBlock - 1) / kRowBlock;
    auto body = [&](size_t lo, size_t hi) {
      for (size_t blk = lo; blk < hi; ++blk) {
        const size_t r0 = blk * kRowBlock;
        // The last block may be shorter than kRowBlock.
        const size_t nr = std::min(kRowBlock, rows - r0);
        for (size_t b = 0; b < 2; ++b) {
          linalg::gemm<F>(linalg::Op::None, linalg::Op::None, nr, r, chi, v.data() + r0 * chi, chi,
                          t.data.data() + b * r, 2 * r, next.data() + (b * rows + r0) * r, r);
        }
      }
    };
    if (next.size() < 32) {
      body(0, blocks);
    } else {
      kivo_common::parallel_for(0, blocks, 1, body);
    }
    std::swap(v, next);
    chi = r;
    rows *= 2;
  }
  // A right bond other than 1 on the last site means the chain is not closed.
  if (chi != 1) fatal(kivo_common::fill("MPS final right bond must be 1, got {}", {std::to_string(chi)}));
  return v;
}

// Instantiates every readout routine for float and double.
#define KIVO_MPS_READOUT(F)                                                                     \
  template void absorb_site<F>(const LeftEnv<F>&, const Tensor3<F>&, const Tensor3<F>&,        \
                               std::span<const unsigned>, LeftEnv<F>&, std::vector<std::complex<F>>&); \
  template LeftEnv<F> update_left_env<F>(const LeftEnv<F>&, const Tensor3<F>&, std::optional<unsigned>); \
  template double Mps<F>::norm_squared() const;                                                 \
  template void Mps<F>::normalize();                                                            \
  template F Mps<F>::single_qubit_probability(size_t) const;                                    \
  template std::array<F, 2> Mps<F>::outcome_weights(size_t) const;                              \
  template F Mps<F>::collapse_qubit(size_t, bool);                                              \
  template std::vector<Mps<F>::Cx> Mps<F>::statevector() const;
KIVO_MPS_READOUT(float)
KIVO_MPS_READOUT(double)
#undef KIVO_MPS_READOUT

}  // namespace kivo_mps
