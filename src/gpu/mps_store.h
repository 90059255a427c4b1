// The GPU-resident MPS store: the site tensors of a matrix product state
// kept in GPU memory in single precision, for the "wgpu_mps" backend.
//
// One-qubit gates run in place on the GPU. A two-qubit gate on neighbouring
// sites j, j+1 is contracted with the two site tensors on the GPU; the
// (2·chi_l) × (2·chi_r) block is read back, split on the host by a thin SVD
// with truncation through GpuSvdProvider, and U goes to site j, diag(S)·V†
// to site j+1. Gates on sites further apart are routed by SWAP updates
// (each a full truncating update) that bring q1 next to q0 and back.
//
// Site tensors are row-major [left][2][right], element (l, p, r) at
// (l·2 + p)·right + r. Each site's buffer holds the tensor it currently has
// and grows when an update needs more (never beyond the largest bond the
// state can have there: min(2^site, 2^(n−site), max_chi) on each side), so
// memory follows the bonds the state reaches, not the cap the user gave.
// Sizes are checked against the device, and what the store, its updates and
// read-backs hold against the memory the process may use (footprint.h),
// before anything is created (Unsupported); read-back failures are Buffer
// errors; misuse by the caller
// (a site out of range, a tensor whose length or bonds do not fit) is a
// fatal internal error.
#pragma once

#include <array>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "gpu/device.h"
#include "gpu/footprint.h"
#include "gpu/sv_ops.h"

namespace kivo_gpu {

// The result of GpuSvdProvider::thin_svd, fields in this order.
struct GpuSvdOutput {
  std::vector<C32> u;   // rows × rank, row-major
  std::vector<float> s;  // the kept singular values, non-increasing
  std::vector<C32> vt;  // rank × cols, row-major
  double truncation_error = 0.0;  // sum of the squares of the dropped values
  size_t rank = 0;
};

// Where the store's host-side decompositions come from. Implementations
// are stateless.
class GpuSvdProvider {
 public:
  virtual ~GpuSvdProvider() = default;
  virtual std::string debug_text() const = 0;
  // Thin SVD of the row-major rows × cols matrix, truncated by `threshold`
  // and `max_rank` (at least one value kept).
  virtual GpuSvdOutput thin_svd(std::span<const C32> matrix, size_t rows, size_t cols, double threshold,
                                size_t max_rank) const = 0;
};

// The engine: device ("tavro-sim wgpu MPS device") and the contraction and
// one-qubit pipelines. Shared and read only.
class WgpuMpsBackend {
 public:
  static kivo_common::Result<std::shared_ptr<WgpuMpsBackend>, GpuError> create();
  const GpuDevice& device() const { return *device_; }

 private:
  friend class GpuMpsTensors;
  WgpuMpsBackend() = default;
  std::unique_ptr<GpuDevice> device_;
  Pipeline contract_, one_qubit_;
};

// The process-wide backend (poisoned message "MPS backend mutex poisoned:
// ...").
kivo_common::Result<std::shared_ptr<WgpuMpsBackend>, GpuError> cached_wgpu_mps_backend();

class GpuMpsTensors {
 public:
  using C64 = std::complex<double>;
  template <class T>
  using Res = kivo_common::Result<T, GpuError>;

  struct SiteTensor {
    std::vector<C32> data;  // left · 2 · right values
    size_t left = 1;
    size_t right = 1;
  };

  // n_sites buffers ("mps_site_{i}") holding |0> with bonds (1, 1);
  // max_chi (at least 1) caps every bond. Fatal for n_sites 0 or max_chi 0;
  // Unsupported when footprint(n_sites) does not fit.
  static Res<GpuMpsTensors> create(std::shared_ptr<const WgpuMpsBackend> backend, size_t n_sites, size_t max_chi);
  // What a store of n sites holds with every bond 1: its buffers, one
  // upload and one read-back of every site.
  static Footprint footprint(uint64_t n_sites);

  // Refuses (Unsupported) queuing `writes` uploads of `values` complex
  // values in all before the next submission (a whole state uploaded again).
  GpuStatus check_uploads(uint64_t values, uint64_t writes) const;

  size_t n_sites() const { return bonds_.size(); }
  // The largest bond a site can have on its left (bond_cap(site)) or right
  // (bond_cap(site + 1)) side.
  size_t bond_cap(size_t bond) const;

  // Writes a site's tensor and records its bonds; the buffer grows when the
  // tensor needs more room. Fatal for a site out of range, a length other
  // than left·2·right or a bond beyond its cap; Unsupported when the device
  // or the memory cannot hold a grown buffer.
  GpuStatus upload_tensor(size_t site, std::span<const C32> data, size_t left, size_t right);
  // Every site's tensor, in site order, read back in one submission.
  Res<std::vector<SiteTensor>> download_all() const;
  // The largest left or right bond over the listed sites; 1 for none.
  size_t max_chi_at(std::span<const size_t> sites) const;

  // A 2x2 gate (row = output) on a site's physical index, queued without
  // waiting.
  GpuStatus apply_one_qubit(size_t site, const std::array<C64, 4>& gate);
  // A 4x4 gate (index 2·b1 + b0, b0 the bit of q0) on q0 < q1; returns the
  // summed discarded weight of the 2·(q1 − q0) − 1 updates. max_bond is
  // the provider's rank cap (at most max_chi is used).
  Res<double> apply_two_qubit_gate(size_t q0, size_t q1, const std::array<C64, 16>& gate, double threshold,
                                   size_t max_bond, const GpuSvdProvider& provider);
  // One truncating update of sites j, j+1 ("q1 out of range" when j + 1 is
  // not a site); returns the provider's discarded weight.
  Res<double> apply_two_qubit_adjacent(size_t j, const std::array<C64, 16>& gate, double threshold,
                                       size_t max_bond, const GpuSvdProvider& provider);

 private:
  GpuMpsTensors() = default;
  struct Site {
    Buffer buffer;
    uint64_t capacity = 0;  // complex values
  };
  const GpuDevice& device() const { return backend_->device(); }
  void check_site(size_t site, const char* what) const;

  std::shared_ptr<const WgpuMpsBackend> backend_;
  std::vector<Site> sites_;
  std::vector<std::pair<size_t, size_t>> bonds_;
  size_t max_chi_ = 1;
};

}  // namespace kivo_gpu
