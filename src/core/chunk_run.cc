#include "core/chunk_run.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "common/error.h"
#include "common/interrupt.h"
#include "common/pool.h"
#include "core/dense_kernel.h"
#include "core/diag_kernel.h"
#include "core/kq_kernel.h"

namespace kivo_core {

namespace {

using kivo_common::fatal;
using kivo_common::SerialLoop;

// An operation in chunk coordinates: qubit chunk_qubits[j] (ascending) is
// bit j of a position in the chunk.
template <class F>
struct Prepared {
  const ChunkOp<F>* op = nullptr;
  std::vector<uint64_t> local;  // chunk positions of the targets (Diagonal: of those inside the chunk)
  // Diagonal: index bits of the targets outside the chunk with their qubits,
  // the index of the full diagonal for each index of the chunk's part, and
  // the layout of that part.
  std::vector<std::pair<uint64_t, uint64_t>> outside;  // (qubit, index bit)
  std::vector<uint64_t> spread;
  detail::DiagLayout layout;
};

void check_targets(const std::vector<uint64_t>& targets, uint64_t n_qubits) {
  if (targets.empty() || targets.size() >= 32) {
    fatal("apply_chunked: operation with " + std::to_string(targets.size()) + " targets");
  }
  for (size_t i = 0; i < targets.size(); ++i) {
    if (targets[i] >= n_qubits || std::find(targets.begin(), targets.begin() + i, targets[i]) != targets.begin() + i) {
      fatal("apply_chunked: target " + std::to_string(targets[i]) + " repeated or out of range (n_qubits=" +
            std::to_string(n_qubits) + ")");
    }
  }
}

template <class F>
std::vector<Prepared<F>> prepare(std::span<const ChunkOp<F>> ops, const int* position, uint64_t n_qubits,
                                 uint64_t chunk_bits) {
  std::vector<Prepared<F>> out(ops.size());
  for (size_t i = 0; i < ops.size(); ++i) {
    const ChunkOp<F>& op = ops[i];
    Prepared<F>& p = out[i];
    p.op = &op;
    check_targets(op.targets, n_qubits);
    const uint64_t k = op.targets.size();
    if (op.kind == ChunkOp<F>::Kind::Dense) {
      if (op.entries.size() != uint64_t{1} << (2 * k)) fatal("apply_chunked: dense entries are not 4^k");
      for (uint64_t t : op.targets) {
        if (position[t] < 0) fatal("apply_chunked: dense target " + std::to_string(t) + " outside the chunk");
        p.local.push_back(static_cast<uint64_t>(position[t]));
      }
      continue;
    }
    if (op.entries.size() != uint64_t{1} << k) fatal("apply_chunked: diagonal entries are not 2^k");
    std::vector<uint64_t> in_bits;
    for (uint64_t b = 0; b < k; ++b) {
      const uint64_t t = op.targets[b];
      if (position[t] < 0) {
        p.outside.emplace_back(t, b);
      } else {
        p.local.push_back(static_cast<uint64_t>(position[t]));
        in_bits.push_back(b);
      }
    }
    p.spread.assign(uint64_t{1} << in_bits.size(), 0);
    for (uint64_t j = 0; j < p.spread.size(); ++j)
      for (size_t b = 0; b < in_bits.size(); ++b) p.spread[j] |= ((j >> b) & 1) << in_bits[b];
    detail::plan_diagonal(p.layout, chunk_bits, p.local);
  }
  return out;
}

// Scratch space of the calling thread, kept between calls.
template <class F>
std::complex<F>* scratch(uint64_t len, int which) {
  thread_local Amplitudes<F> buffers[2];
  Amplitudes<F>& b = buffers[which];
  if (b.size() < len) {
    b = Amplitudes<F>();
    b.resize(len);
  }
  return b.data();
}

// Applies every prepared operation to the chunk at `a` (2^chunk_bits
// amplitudes) whose amplitude 0 has the full index `base`.
template <class F>
void apply_ops(std::complex<F>* a, uint64_t chunk_bits, uint64_t base, const std::vector<Prepared<F>>& ops) {
  const uint64_t len = uint64_t{1} << chunk_bits;
  for (const Prepared<F>& p : ops) {
    const auto& e = p.op->entries;
    if (p.op->kind == ChunkOp<F>::Kind::Dense) {
      if (p.local.size() == 1) {
        const detail::DenseOp<F, 1> op{e.data(), {p.local[0]}, {0, 0}, 0};
        detail::run_dense(SerialLoop{}, a, len, op);
      } else if (p.local.size() == 2) {
        const detail::DenseOp<F, 2> op{e.data(), {p.local[0], p.local[1]}, {0, 0}, 0};
        detail::run_dense(SerialLoop{}, a, len, op);
      } else {
        detail::apply_multi_qubit_raw(SerialLoop{}, a, len, std::span<const std::complex<F>>(e),
                                      std::span<const uint64_t>(p.local));
      }
      continue;
    }
    const std::complex<F>* diag = e.data();
    if (!p.outside.empty()) {
      uint64_t fixed = 0;
      for (const auto& [q, b] : p.outside) fixed |= ((base >> q) & 1) << b;
      std::complex<F>* sub = scratch<F>(p.spread.size(), 1);
      for (size_t j = 0; j < p.spread.size(); ++j) sub[j] = e[fixed | p.spread[j]];
      diag = sub;
    }
    detail::run_diagonal(SerialLoop{}, a, len, diag, p.layout);
  }
}

}  // namespace

template <class F>
void apply_chunked(StateVector<F>& s, std::span<const ChunkOp<F>> ops, std::span<const uint64_t> chunk_qubits) {
  detail::check_state_shape(s);
  const uint64_t n = s.n_qubits;
  std::vector<uint64_t> chunk(chunk_qubits.begin(), chunk_qubits.end());
  std::sort(chunk.begin(), chunk.end());
  if (chunk.empty() || chunk.back() >= n || std::adjacent_find(chunk.begin(), chunk.end()) != chunk.end()) {
    fatal("apply_chunked: chunk qubits must be distinct qubits of the state");
  }
  const uint64_t c = chunk.size();
  int position[64];
  std::fill(position, position + 64, -1);
  for (uint64_t j = 0; j < c; ++j) position[chunk[j]] = static_cast<int>(j);
  const std::vector<Prepared<F>> prepared = prepare(ops, position, n, c);
  if (ops.empty()) return;

  // The chunk is 2^(c - p) pieces of 2^p consecutive amplitudes, p being
  // the number of lowest qubits that all belong to it; piece j of a chunk
  // starts at the chunk's base plus piece_off[j].
  uint64_t p = 0;
  while (p < c && chunk[p] == p) ++p;
  const uint64_t piece = uint64_t{1} << p;
  std::vector<uint64_t> piece_off(uint64_t{1} << (c - p), 0);
  for (uint64_t j = 0; j < piece_off.size(); ++j)
    for (uint64_t i = 0; i < c - p; ++i)
      if ((j >> i) & 1) piece_off[j] |= uint64_t{1} << chunk[p + i];

  std::complex<F>* a = s.amplitudes.data();
  const uint64_t len = uint64_t{1} << c;
  auto body = [&](uint64_t lo, uint64_t hi) {
    const kivo_common::PointsOnThisThread point;
    for (uint64_t g = lo; g < hi; ++g) {
      // A chunk takes the whole run of operations: coarse enough to check.
      point();
      const uint64_t base = simd::insert_zero_bits(g, chunk.data(), static_cast<int>(c));
      if (p == c) {
        apply_ops(a + base, c, base, prepared);
        continue;
      }
      std::complex<F>* buf = scratch<F>(len, 0);
      for (uint64_t j = 0; j < piece_off.size(); ++j)
        std::memcpy(static_cast<void*>(buf + j * piece), a + base + piece_off[j], piece * sizeof(std::complex<F>));
      apply_ops(buf, c, base, prepared);
      for (uint64_t j = 0; j < piece_off.size(); ++j)
        std::memcpy(static_cast<void*>(a + base + piece_off[j]), buf + j * piece, piece * sizeof(std::complex<F>));
    }
  };
  const uint64_t chunks = s.amplitudes.size() >> c;
  if (s.amplitudes.size() >= kivo_common::kParallelThreshold)
    kivo_common::parallel_for(0, chunks, 1, body);
  else
    body(0, chunks);
}

template void apply_chunked(StateVector<float>&, std::span<const ChunkOp<float>>, std::span<const uint64_t>);
template void apply_chunked(StateVector<double>&, std::span<const ChunkOp<double>>, std::span<const uint64_t>);

}  // namespace kivo_core
