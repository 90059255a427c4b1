#include "sparse/sparse_state.h"

#include <algorithm>
#include <limits>
#include <string>

#include "common/fmt.h"

namespace kivo_sparse {

namespace {

using kivo_common::fill;
using std::to_string;

inline bool is_zero(C64 z) { return z.real() == 0.0 && z.imag() == 0.0; }

inline C64 mul(C64 a, C64 b) {
  return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

inline Key bit(uint64_t q) { return Key{1} << q; }

// Local index of `key` for the targets: bit j = bit targets[j] of the key.
inline uint64_t local_index(Key key, std::span<const uint64_t> targets) {
  uint64_t l = 0;
  for (size_t j = 0; j < targets.size(); ++j) l |= static_cast<uint64_t>((key >> targets[j]) & 1) << j;
  return l;
}

// The bits of local index r spread onto the targets.
inline Key spread(uint64_t r, std::span<const uint64_t> targets) {
  Key k = 0;
  for (size_t j = 0; j < targets.size(); ++j)
    if ((r >> j) & 1) k |= bit(targets[j]);
  return k;
}

void prune(AmpTable& t, double eps) {
  if (eps <= 0.0) {
    t.retain([](Key, const C64& a) { return !is_zero(a); });
  } else {
    const double e2 = eps * eps;
    t.retain([e2](Key, const C64& a) { return !(a.real() * a.real() + a.imag() * a.imag() <= e2); });
  }
}

std::optional<SparseError> invalid(std::string message) {
  return SparseError(SparseError::InvalidGate{std::move(message)});
}

}  // namespace

std::string SparseError::display() const {
  if (const auto* q = std::get_if<QubitLimit>(&v_)) {
    return fill("sparse 백엔드는 N ≤ {} 만 지원합니다 (입력 N={}) — u128 basis-state 키 범위 초과",
                {to_string(kMaxQubits), to_string(q->n_qubits)});
  }
  if (const auto* e = std::get_if<EntryLimit>(&v_)) {
    return fill(
        "sparse 백엔드: 비영 진폭 수(nnz={})가 max_entries={} 를 초과했습니다 — 이 회로는 sparse-friendly "
        "하지 않습니다. method='statevector' 또는 method='mps' 를 권장합니다 (또는 sparse_max_entries 를 "
        "늘리세요).",
        {to_string(e->nnz), to_string(e->max_entries)});
  }
  return fill("sparse 백엔드: 잘못된 게이트 — {}", {std::get<InvalidGate>(v_).message});
}

kivo_common::Result<SparseState, SparseError> SparseState::create(uint64_t n_qubits, uint64_t max_entries) {
  using R = kivo_common::Result<SparseState, SparseError>;
  if (n_qubits > kMaxQubits) return R::err(SparseError(SparseError::QubitLimit{n_qubits}));
  SparseState s;
  s.amps.insert_new(0, C64(1.0, 0.0));
  s.n_qubits = n_qubits;
  s.max_entries = max_entries;
  s.peak_nnz = 1;
  return s;
}

std::optional<SparseError> SparseState::apply_matrix(std::span<const uint64_t> targets,
                                                     std::span<const C64> matrix, double eps) {
  const uint64_t k = targets.size();
  if (k == 0) return invalid("qubits 가 비었음");
  if (k > kMaxMatrixQubits) {
    return invalid(fill("행렬이 작용하는 큐비트 수 k={} 가 상한 {} 를 초과",
                        {to_string(k), to_string(kMaxMatrixQubits)}));
  }
  const uint64_t d = uint64_t{1} << k;
  if (matrix.size() != d * d) {
    return invalid(fill("행렬 크기 {} != 2^k × 2^k = {}", {to_string(matrix.size()), to_string(d * d)}));
  }
  for (size_t j = 0; j < k; ++j) {
    if (targets[j] >= n_qubits) {
      return invalid(fill("큐비트 인덱스 {} 가 범위 밖 (n={})", {to_string(targets[j]), to_string(n_qubits)}));
    }
    if (std::find(targets.begin(), targets.begin() + static_cast<ptrdiff_t>(j), targets[j]) !=
        targets.begin() + static_cast<ptrdiff_t>(j)) {
      return invalid(fill("큐비트 인덱스 중복: {}", {to_string(targets[j])}));
    }
  }
  Key target_mask = 0;
  for (uint64_t t : targets) target_mask |= bit(t);

  // Classification by the values: per column its non-zero rows.
  bool diagonal = true;
  bool permutation = true;
  std::vector<uint64_t> row_hits(d, 0);
  std::vector<uint64_t> col_nnz(d, 0);
  std::vector<uint64_t> row_of(d, 0);
  for (uint64_t r = 0; r < d; ++r) {
    for (uint64_t c = 0; c < d; ++c) {
      if (is_zero(matrix[r * d + c])) continue;
      if (r != c) diagonal = false;
      ++col_nnz[c];
      ++row_hits[r];
      row_of[c] = r;
    }
  }
  for (uint64_t i = 0; i < d && permutation; ++i) permutation = col_nnz[i] == 1 && row_hits[i] == 1;

  if (diagonal) {
    amps.for_each([&](Key key, C64& a) {
      const uint64_t l = local_index(key, targets);
      a = mul(matrix[l * d + l], a);
    });
    prune(amps, eps);
    peak_nnz = std::max<uint64_t>(peak_nnz, amps.size());
    return std::nullopt;
  }

  if (permutation) {
    std::vector<Key> row_bits(d);
    for (uint64_t c = 0; c < d; ++c) row_bits[c] = spread(row_of[c], targets);
    AmpTable next(amps.size());
    amps.for_each([&](Key key, const C64& a) {
      const uint64_t l = local_index(key, targets);
      next.insert_new((key & ~target_mask) | row_bits[l], mul(matrix[row_of[l] * d + l], a));
    });
    amps = std::move(next);
    peak_nnz = std::max<uint64_t>(peak_nnz, amps.size());
    return std::nullopt;
  }

  // General path: scatter every stored amplitude over its matrix column.
  const uint64_t transient =
      max_entries > std::numeric_limits<uint64_t>::max() / 2 ? std::numeric_limits<uint64_t>::max() : 2 * max_entries;
  struct Term {
    Key bits;
    C64 m;
  };
  std::vector<std::vector<Term>> column(d);
  uint64_t widest = 0;
  for (uint64_t c = 0; c < d; ++c) {
    for (uint64_t r = 0; r < d; ++r) {
      const C64 m = matrix[r * d + c];
      if (!is_zero(m)) column[c].push_back(Term{spread(r, targets), m});
    }
    widest = std::max<uint64_t>(widest, column[c].size());
  }
  AmpTable old = std::move(amps);
  amps = AmpTable();
  // Reserved ahead for the contributions that land on fresh indices, up to
  // four times the old count (beyond that the table grows by doubling).
  const uint64_t max_u64 = std::numeric_limits<uint64_t>::max();
  uint64_t ahead = old.size() > max_u64 / std::max<uint64_t>(widest, 1) ? max_u64 : old.size() * widest;
  ahead = std::min<uint64_t>(ahead, std::max<uint64_t>(4 * static_cast<uint64_t>(old.size()), 4096));
  ahead = std::min<uint64_t>(ahead, transient == max_u64 ? transient : transient + 1);
  if (n_qubits < 64) ahead = std::min<uint64_t>(ahead, uint64_t{1} << n_qubits);
  AmpTable next(static_cast<size_t>(ahead));
  std::optional<SparseError> failure;
  old.for_each([&](Key key, const C64& a) {
    if (failure) return;
    const uint64_t l = local_index(key, targets);
    const Key base = key & ~target_mask;
    for (const Term& t : column[l]) {
      C64& e = next.get_or_insert(base | t.bits);
      const C64 p = mul(t.m, a);
      e = C64(e.real() + p.real(), e.imag() + p.imag());
      if (next.size() > transient) {
        failure = SparseError(SparseError::EntryLimit{next.size(), max_entries});
        return;
      }
    }
  });
  if (failure) return failure;  // the state keeps no amplitudes
  old = AmpTable();
  prune(next, eps);
  if (next.size() > max_entries) return SparseError(SparseError::EntryLimit{next.size(), max_entries});
  amps = std::move(next);
  peak_nnz = std::max<uint64_t>(peak_nnz, amps.size());
  return std::nullopt;
}

}  // namespace kivo_sparse
