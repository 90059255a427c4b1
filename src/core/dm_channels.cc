/*
 * Applies Kraus channels, reset to |0⟩ and projective measurement to a density matrix, and reads
 * its trace and diagonal. kraus_superoperator turns a Kraus list into a superoperator built in
 * double. That superoperator is rounded to the matrix precision and applied as one gate to the
 * 2n-qubit vector view, on the column and row copies of the targets. Reset and measurement instead
 * rewrite rows of the matrix directly, on the calling thread below kParallelThreshold entries and
 * through parallel_for above it.
 */
#include "core/dm_channels.h"

#include <algorithm>
#include <array>
#include <type_traits>
#include <string>

#include "common/drawable.h"
#include "common/error.h"
#include "common/fmt.h"
#include "common/pool.h"

namespace kivo_core {

namespace {

using kivo_common::fatal;
using std::to_string;

// Rows per parallel chunk of the row-wise passes below.
constexpr size_t kRowGrainEntries = size_t{1} << 15;

// Plain complex product in double precision.
inline C64 mul(C64 a, C64 b) {
  // Written out as four products and two sums rather than through std::complex multiplication, so
  // each term is formed by exactly this arithmetic.
  return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

// The superoperator of a list of d x d operators in precision F, rounded to F.
template <class F, size_t N>
std::vector<std::complex<F>> superoperator_of(std::span<const std::array<std::complex<F>, N>> kraus,
                                              size_t d) {
  // Entries are widened to double and concatenated, N per operator in list order, which is the
  // layout kraus_superoperator reads; its result is rounded back to F entry by entry.
  std::vector<C64> ops;
  ops.reserve(kraus.size() * N);
  for (const auto& k : kraus)
    for (const auto& z : k) ops.emplace_back(static_cast<double>(z.real()), static_cast<double>(z.imag()));
  const std::vector<C64> s = kraus_superoperator(ops, d);
  std::vector<std::complex<F>> out(s.size());
  for (size_t i = 0; i < s.size(); ++i)
    out[i] = std::complex<F>(static_cast<F>(s[i].real()), static_cast<F>(s[i].imag()));
  return out;
}

// Applies a superoperator on the vector targets, as a diagonal pass when it
// is diagonal.
template <class F>
void apply_superoperator(DensityMatrix<F>& m, std::span<const std::complex<F>> s,
                         std::span<const uint64_t> targets) {
  // dd is 2^targets: 4 for a one-qubit channel and 16 for two, and s holds dd² entries. The scan
  // stops at the first nonzero off-diagonal entry; the outer condition ends the row loop after the
  // inner break.
  const size_t dd = size_t{1} << targets.size();
  bool diagonal = true;
  for (size_t r = 0; r < dd && diagonal; ++r)
    for (size_t c = 0; c < dd; ++c)
      if (r != c && s[r * dd + c] != std::complex<F>(F(0), F(0))) {
        diagonal = false;
        break;
      }
  DensityVectorView<F> view(m);
  // A diagonal superoperator takes the streaming diagonal kernel. Otherwise two targets fit the
  // dense two-qubit kernel and four go through the general multi-qubit kernel.
  if (diagonal) {
    std::vector<std::complex<F>> diag(dd);
    for (size_t i = 0; i < dd; ++i) diag[i] = s[i * dd + i];
    apply_diagonal_gate<F>(view.vector(), diag, targets);
  } else if (targets.size() == 2) {
    Matrix4<F> m4;
    std::copy(s.begin(), s.end(), m4.begin());
    apply_two_qubit_gate(view.vector(), m4, targets[0], targets[1]);
  } else {
    apply_multi_qubit_gate<F>(view.vector(), s, targets);
  }
}

// Calls row(r) for every row index r in [0, dim) whose bit q is clear, on
// the pool for large matrices; rows are disjoint, so the split changes no
// result.
template <class Row>
void for_rows_with_bit_clear(uint64_t dim, uint64_t q, Row&& row) {
  // Each g in [0, dim/2) becomes a row with 0 inserted at bit q: with q = 1 (low = 1), g = 3
  // (0b11) maps to 0b101 = 5. A chunk is kRowGrainEntries / dim rows, at least one.
  const uint64_t half = dim / 2;
  const uint64_t low = (uint64_t{1} << q) - 1;
  const size_t grain = std::max<size_t>(1, kRowGrainEntries / dim);
  auto body = [&](size_t lo, size_t hi) {
    for (size_t g = lo; g < hi; ++g) row(((g & ~low) << 1) | (g & low));
  };
  if (dim * dim < kivo_common::kParallelThreshold) {
    body(0, half);
  } else {
    kivo_common::parallel_for(0, half, grain, body);
  }
}

template <class F>
void check_measured_qubit(const DensityMatrix<F>& m, uint64_t q) {
  if (q >= m.n_qubits) fatal("assertion failed: q < self.n_qubits");
}

}  // namespace

std::vector<C64> kraus_superoperator(std::span<const C64> ops, size_t d) {
  const size_t dd = d * d;
  // d = 0, or a count that is not a whole number of d x d operators, is fatal; an empty list
  // passes and yields an all-zero superoperator.
  if (d == 0 || ops.size() % dd != 0) {
    fatal(kivo_common::fill("kraus_superoperator: 연산자 원소 수 {} 는 {} 의 배수여야 함",
                            {to_string(ops.size()), to_string(dd)}));
  }
  std::vector<C64> s(dd * dd);
  for (size_t k = 0; k < ops.size() / dd; ++k) {
    const C64* K = ops.data() + k * dd;
    for (size_t r = 0; r < d; ++r)
      for (size_t c = 0; c < d; ++c)
        for (size_t r2 = 0; r2 < d; ++r2)
          for (size_t c2 = 0; c2 < d; ++c2) {
            // Index c + d·r keeps the column (bra) index in the low bits and the row (ket) index
            // above, matching target lists that start with the column qubits. Summed over
            // operators this is ρ'[r,c] = Σ K[r,r2]·ρ[r2,c2]·conj(K[c,c2]); one identity operator
            // with d = 2 gives the 4 x 4 identity.
            C64& e = s[(c + d * r) * dd + (c2 + d * r2)];
            e += mul(K[r * d + r2], std::conj(K[c * d + c2]));
          }
  }
  return s;
}

template <class F>
void apply_kraus_1q(DensityMatrix<F>& m, std::span<const Matrix2<F>> kraus, uint64_t q) {
  if (q >= m.n_qubits) {
    fatal(kivo_common::fill("apply_kraus_1q: target {} 가 범위 벗어남 (n_qubits={})",
                            {to_string(q), to_string(m.n_qubits)}));
  }
  // Range is checked before emptiness, so a bad target is reported even with no operators.
  if (kraus.empty()) fatal("apply_kraus_1q: kraus 가 비었음");
  const std::vector<std::complex<F>> s = superoperator_of<F, 4>(kraus, 2);
  const uint64_t targets[2] = {q, q + m.n_qubits};
  apply_superoperator<F>(m, s, targets);
}

template <class F>
void apply_kraus_2q(DensityMatrix<F>& m, std::span<const Matrix4<F>> kraus, uint64_t q0, uint64_t q1) {
  if (q0 == q1) fatal(kivo_common::fill("apply_kraus_2q: q0 == q1 ({})", {to_string(q0)}));
  const uint64_t n = m.n_qubits;
  if (q0 >= n || q1 >= n) {
    fatal(kivo_common::fill("apply_kraus_2q: target 범위 벗어남 (n_qubits={})", {to_string(n)}));
  }
  if (kraus.empty()) fatal("apply_kraus_2q: kraus 가 비었음");
  const std::vector<std::complex<F>> s = superoperator_of<F, 16>(kraus, 4);
  // Local bits 0–1 are the column qubits and bits 2–3 the row qubits, matching c + 4·r, with q0 as
  // bit 0 of each half.
  const uint64_t targets[4] = {q0, q1, q0 + n, q1 + n};
  apply_superoperator<F>(m, s, targets);
}

template <class F>
void reset_qubit(DensityMatrix<F>& m, uint64_t q) {
  check_measured_qubit(m, q);
  const uint64_t dim = m.dim;
  const uint64_t bit = uint64_t{1} << q;
  std::complex<F>* a = m.data.data();
  const std::complex<F> zero(F(0), F(0));
  for_rows_with_bit_clear(dim, q, [&](uint64_t r) {
    std::complex<F>* r0 = a + r * dim;
    std::complex<F>* r1 = a + (r + bit) * dim;
    // Reset to |0⟩: ρ[r,c] with bit q clear in both gains ρ[r+bit, c+bit], which keeps the trace,
    // and every entry with bit q set in row or column is cleared. hi steps over column blocks of
    // 2·bit; each call owns rows r and r + bit, so chunks never share an entry.
    for (uint64_t hi = 0; hi < dim; hi += 2 * bit) {
      for (uint64_t c = hi; c < hi + bit; ++c) {
        r0[c] = r0[c] + r1[c + bit];
        r0[c + bit] = zero;
        r1[c] = zero;
        r1[c + bit] = zero;
      }
    }
  });
}

template <class F>
uint8_t measure_collapse_with_uniform(DensityMatrix<F>& m, uint64_t q, double u) {
  check_measured_qubit(m, q);
  const uint64_t dim = m.dim;
  const uint64_t bit = uint64_t{1} << q;
  std::complex<F>* a = m.data.data();
  double p0 = 0.0;
  double ones = 0.0;  // the diagonal of outcome 1, summed on its own
  // p0 and ones sum the diagonal with bit q clear and set, in double and in index order.
  for (uint64_t i = 0; i < dim; ++i) {
    const double d = static_cast<double>(a[i * dim + i].real());
    if ((i & bit) == 0) {
      p0 += d;
    } else {
      ones += d;
    }
  }
  double trace = density_trace(m);
  if constexpr (std::is_same_v<F, float>) trace = static_cast<double>(static_cast<float>(trace));
  const double diff = trace - p0;
  const double p1 = diff > 0.0 ? diff : 0.0;  // NaN gives 0
  // p1 is a difference: rounding the trace to single precision alone leaves
  // up to half its last place there when outcome 1 holds nothing. An outcome
  // is kept only when both its weight as scaled below and its own diagonal
  // are drawable.
  const double w0 = p0 > 0.0 ? p0 : 0.0;
  const double w1 = std::min(p1, ones > 0.0 ? ones : 0.0);
  // The proposed outcome is 0 when p0 > u·(p0 + p1). With p0 = 0.25, p1 = 0.75 and u = 0.3, the
  // test 0.25 > 0.3 is false, so 1 is proposed; drawable_bit then decides from the weights w0 and
  // w1.
  const uint8_t outcome = kivo_common::drawable_bit<F>(w0, w1, p0 > u * (p0 + p1) ? 0 : 1);

  const double p = outcome == 0 ? p0 : p1;
  // When p is 0, f is infinite and unused: scale stays false and kept entries stay as they are.
  // Real and imaginary parts are scaled separately.
  const bool scale = p > 0.0;
  const F f = static_cast<F>(1.0 / p);
  const uint64_t keep = outcome == 0 ? 0 : bit;
  const std::complex<F> zero(F(0), F(0));
  // Rows of the other branch are cleared whole; kept rows keep the columns
  // of the outcome (scaled) and clear the others.
  auto row = [&](size_t lo, size_t hi) {
    for (size_t r = lo; r < hi; ++r) {
      std::complex<F>* e = a + r * dim;
      if ((r & bit) != keep) {
        std::fill(e, e + dim, zero);
        continue;
      }
      for (uint64_t c = 0; c < dim; ++c) {
        if ((c & bit) != keep) {
          e[c] = zero;
        } else if (scale) {
          e[c] = std::complex<F>(e[c].real() * f, e[c].imag() * f);
        }
      }
    }
  };
  if (dim * dim < kivo_common::kParallelThreshold) {
    row(0, dim);
  } else {
    kivo_common::parallel_for(0, dim, std::max<size_t>(1, kRowGrainEntries / dim), row);
  }
  return outcome;
}

template <class F>
uint8_t measure_collapse(DensityMatrix<F>& m, uint64_t q, kivo_common::RunRng& rng) {
  // Checked before next_f64 is called, so an invalid q does not advance the generator.
  check_measured_qubit(m, q);
  return measure_collapse_with_uniform(m, q, rng.next_f64());
}

template <class F>
std::vector<double> diagonal_probabilities(const DensityMatrix<F>& m) {
  std::vector<double> p(m.dim);
  for (uint64_t i = 0; i < m.dim; ++i) {
    const double d = static_cast<double>(m.data[i * m.dim + i].real());
    // Negative and NaN entries become 0; nothing is normalised by the trace.
    p[i] = d > 0.0 ? d : 0.0;
  }
  return p;
}

template <class F>
double density_trace(const DensityMatrix<F>& m) {
  double t = 0.0;
  for (uint64_t i = 0; i < m.dim; ++i) t += static_cast<double>(m.data[i * m.dim + i].real());
  return t;
}

#define KIVO_DM_CHANNELS_INSTANTIATE(F)                                                            \
  template void apply_kraus_1q<F>(DensityMatrix<F>&, std::span<const Matrix2<F>>, uint64_t);      \
  template void apply_kraus_2q<F>(DensityMatrix<F>&, std::span<const Matrix4<F>>, uint64_t,       \
                                  uint64_t);                                                       \
  template void reset_qubit<F>(DensityMatrix<F>&, uint64_t);                                       \
  template uint8_t measure_collapse<F>(DensityMatrix<F>&, uint64_t, kivo_common::RunRng&);         \
  template uint8_t measure_collapse_with_uniform<F>(DensityMatrix<F>&, uint64_t, double);          \
  template std::vector<double> diagonal_probabilities<F>(const DensityMatrix<F>&);                 \
  template double density_trace<F>(const DensityMatrix<F>&);

KIVO_DM_CHANNELS_INSTANTIATE(float)
KIVO_DM_CHANNELS_INSTANTIATE(double)

#undef KIVO_DM_CHANNELS_INSTANTIATE

}  // namespace kivo_core
