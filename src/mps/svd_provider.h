// The singular-value provider of the MPS engine and its truncation rule.
//
// Every split of an MPS site or two-site block goes through one provider
// interface, MpsSvdProvider<F>. CpuSvdProvider<F> is the engine's one
// implementation: an untruncated thin SVD by a chain of up to three routes,
// each but the last accepted only by svd_contract_holds (svd_routes.h):
//   1. the library's divide-and-conquer SVD (LAPACK ?gesdd through OpenBLAS);
//   2. the Gram route (gram_svd);
//   3. one-sided Jacobi (jacobi_svd), used unchanged.
// The library's SVD takes no tolerance or iteration limit of its own: its
// convergence report and the acceptance test decide whether route 2 follows.
//
// Truncation rule, with the m = min(rows, cols) values in non-increasing
// order: a threshold > 0 keeps the leading run of values >= threshold (the
// run stops at the first smaller value or NaN; the float instance compares
// in single precision after converting the threshold); a threshold <= 0 or
// NaN keeps all. The kept count is k = min(max_rank, m, run), raised to 1
// when 0, so the largest value always survives. The discarded weight is the
// sum of the squares of the dropped values, in double precision, index order.
#pragma once

#include <complex>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "mps/linalg.h"

namespace kivo_mps {

// The result of thin_svd. Fields in this order.
template <class F>
struct MpsSvdProviderOutput {
  std::vector<std::complex<F>> u;   // rows x rank, row-major; column j = j-th left vector
  std::vector<F> s;                 // the kept values, non-increasing
  std::vector<std::complex<F>> vt;  // rank x cols, row-major
  double truncation_error = 0.0;    // sum of the squares of the dropped values
  size_t rank = 0;                  // 1 <= rank <= min(rows, cols)
};

// Working memory a provider may reuse from one call to the next (it only
// grows). A caller that decomposes in a loop keeps one and passes it to
// every call; providers that need none ignore it.
template <class F>
struct SvdWorkspace {
  std::vector<std::complex<F>> a;   // the input in the library's layout
  std::vector<std::complex<F>> u;
  std::vector<std::complex<F>> vt;
  std::vector<F> s;
  std::vector<std::complex<F>> test;  // the acceptance test's products
  linalg::LapackScratch<F> lapack;
};

template <class F>
class MpsSvdProvider {
 public:
  virtual ~MpsSvdProvider() = default;

  // The provider's name for diagnostics.
  virtual std::string debug_text() const = 0;

  // Thin SVD of the row-major rows x cols matrix `a` (exactly rows·cols
  // entries, rows and cols >= 1), truncated by `threshold` and `max_rank`
  // (0 acts as 1), written into `out`, whose buffers are reused. Stateless
  // and safe to call from several threads with distinct outputs and
  // workspaces.
  virtual void thin_svd_into(std::span<const std::complex<F>> a, size_t rows, size_t cols,
                             double threshold, size_t max_rank, MpsSvdProviderOutput<F>& out,
                             SvdWorkspace<F>& workspace) const = 0;

  // The same, returning a fresh record.
  MpsSvdProviderOutput<F> thin_svd(std::span<const std::complex<F>> a, size_t rows, size_t cols,
                                   double threshold, size_t max_rank) const {
    MpsSvdProviderOutput<F> out;
    SvdWorkspace<F> workspace;
    thin_svd_into(a, rows, cols, threshold, max_rank, out, workspace);
    return out;
  }
};

// The CPU provider. Its debug text is "CpuSvdProvider". A non-finite entry
// in the input is the fatal internal error "reliable_svd: 입력 행렬({}×{})에
// 비유한값(NaN/inf) — 호출자가 손상된 텐서를 전달했습니다" (rows, cols); a view
// of the wrong length or an empty shape is a fatal internal error.
template <class F>
class CpuSvdProvider final : public MpsSvdProvider<F> {
 public:
  std::string debug_text() const override { return "CpuSvdProvider"; }
  void thin_svd_into(std::span<const std::complex<F>> a, size_t rows, size_t cols, double threshold,
                     size_t max_rank, MpsSvdProviderOutput<F>& out,
                     SvdWorkspace<F>& workspace) const override;
  using MpsSvdProvider<F>::thin_svd;
};

// The untruncated step of CpuSvdProvider: the route chain above. Writes U
// (rows x m) into ws.u, σ (m values) into ws.s and V† (m x cols) into ws.vt,
// all row-major. Returns the route that produced them (1, 2 or 3).
template <class F>
int reliable_svd(std::span<const std::complex<F>> a, size_t rows, size_t cols, SvdWorkspace<F>& ws);

// The kept count of the truncation rule for the values `s`.
template <class F>
size_t truncation_rank(std::span<const F> s, double threshold, size_t max_rank);

}  // namespace kivo_mps
