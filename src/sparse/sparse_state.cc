#include "sparse/sparse_state.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <string>

#include "common/fmt.h"
#include "common/pool.h"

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

// Groups of up to this many targets are updated inside the table.
constexpr uint64_t kMaxInPlaceTargets = 6;

// Slots per chunk of the parallel passes.
constexpr size_t kSlotGrain = size_t{1} << 14;

// Runs body(lo, hi) over the table's slots, on the pool for large tables.
template <class Body>
void over_slots(const AmpTable& t, Body&& body) {
  if (t.size() < kivo_common::kParallelThreshold) {
    body(size_t{0}, t.slot_count());
  } else {
    kivo_common::parallel_for(0, t.slot_count(), kSlotGrain, body);
  }
}

// Whether pruning removes an amplitude: an exact zero for eps <= 0, else
// re² + im² <= eps² (a NaN never).
inline bool negligible(const C64& a, double eps) {
  return eps <= 0.0 ? is_zero(a) : a.real() * a.real() + a.imag() * a.imag() <= eps * eps;
}

// Removes the negligible amplitudes, rebuilding the table only when there
// are some. Passes that write amplitudes note whether they wrote a
// negligible one (`found`) and spare this search.
void prune(AmpTable& t, double eps, std::optional<bool> found = std::nullopt) {
  if (!found) {
    std::atomic<bool> any{false};
    over_slots(t, [&](size_t lo, size_t hi) {
      for (size_t i = lo; i < hi && !any.load(std::memory_order_relaxed); ++i) {
        if (t.occupied(i) && negligible(t.amp_at(i), eps)) any.store(true, std::memory_order_relaxed);
      }
    });
    found = any.load();
  }
  if (*found) t.retain([eps](Key, const C64& a) { return !negligible(a, eps); });
}

// The matrix's non-zero entries by column, and its orbits: the classes of
// local indices linked by non-zero entries (an amplitude at one index of an
// orbit only ever feeds indices of the same orbit).
struct Columns {
  std::vector<std::vector<std::pair<uint64_t, C64>>> rows;  // rows[c]: (r, M[r][c])
  std::vector<uint32_t> orbit_of;                            // by local index
  std::vector<std::vector<uint64_t>> orbits;                 // members, ascending
  std::vector<bool> fixed;  // orbit is one index whose only entry is exactly 1

  Columns(std::span<const C64> matrix, uint64_t d) : rows(d), orbit_of(d) {
    std::vector<uint64_t> parent(d);
    for (uint64_t i = 0; i < d; ++i) parent[i] = i;
    auto root = [&](uint64_t i) {
      while (parent[i] != i) i = parent[i] = parent[parent[i]];
      return i;
    };
    for (uint64_t c = 0; c < d; ++c)
      for (uint64_t r = 0; r < d; ++r) {
        const C64 m = matrix[r * d + c];
        if (is_zero(m)) continue;
        rows[c].emplace_back(r, m);
        parent[root(r)] = root(c);
      }
    std::vector<uint32_t> id(d, UINT32_MAX);
    for (uint64_t i = 0; i < d; ++i) {
      const uint64_t top = root(i);
      if (id[top] == UINT32_MAX) {
        id[top] = static_cast<uint32_t>(orbits.size());
        orbits.emplace_back();
      }
      orbit_of[i] = id[top];
      orbits[id[top]].push_back(i);
    }
    for (const auto& o : orbits) {
      const uint64_t l = o[0];
      fixed.push_back(o.size() == 1 && rows[l].size() == 1 && rows[l][0].second == C64(1.0, 0.0));
    }
  }
};

// Applies the matrix orbit by orbit inside the table, when every amplitude
// it produces lands on a key that is already stored (the usual case for a
// gate on a state that already spans its targets): no entry moves, so no
// table is rebuilt. The stored keys that differ only in target bits and
// whose local indices share an orbit are updated together, once, by the
// member with the smallest local index; each output sums its contributions
// from complex zero in the table order of the members — the order, and so
// the rounding, of the scatter of the general path. A permutation assigns
// each product directly, as its path does. Entries of a fixed orbit are
// left as they are (the scatter would only turn a -0.0 part into +0.0).
// Groups are disjoint, so the pool may update them in any order. Returns
// false, changing nothing, when some output key is absent (which cannot
// happen when every basis state is stored).
bool apply_in_place(AmpTable& t, std::span<const uint64_t> targets, const Columns& cols,
                    std::span<const Key> offsets, Key target_mask, bool permutation, double eps,
                    bool every_key_stored, std::atomic<bool>& wrote_negligible) {
  std::atomic<bool> closed{true};
  if (!every_key_stored) {
    over_slots(t, [&](size_t lo, size_t hi) {
      for (size_t i = lo; i < hi && closed.load(std::memory_order_relaxed); ++i) {
        if (!t.occupied(i)) continue;
        const Key key = t.key_at(i);
        const uint64_t l = local_index(key, targets);
        if (cols.fixed[cols.orbit_of[l]]) continue;
        const Key base = key & ~target_mask;
        for (const auto& [r, m] : cols.rows[l]) {
          if (r != l && t.find_slot(base | offsets[r]) == AmpTable::kNoSlot) {
            closed.store(false, std::memory_order_relaxed);
            return;
          }
        }
      }
    });
  }
  if (!closed.load()) return false;
  over_slots(t, [&](size_t lo, size_t hi) {
    constexpr size_t kMax = size_t{1} << kMaxInPlaceTargets;
    size_t slot[kMax];
    uint64_t order[kMax];
    C64 in[kMax];
    C64 out[kMax];
    bool small = false;
    for (size_t i = lo; i < hi; ++i) {
      if (!t.occupied(i)) continue;
      const Key key = t.key_at(i);
      const uint64_t l = local_index(key, targets);
      const uint32_t orbit = cols.orbit_of[l];
      if (cols.fixed[orbit]) {
        if (!permutation) small |= negligible(t.amp_at(i), eps);
        continue;
      }
      const Key base = key & ~target_mask;
      const std::vector<uint64_t>& members = cols.orbits[orbit];
      bool owner = true;
      for (size_t j = 0; j < members.size() && members[j] < l && owner; ++j)
        owner = t.find_slot(base | offsets[members[j]]) == AmpTable::kNoSlot;
      if (!owner) continue;
      uint64_t present = 0;
      for (uint64_t m : members) {
        slot[m] = m == l ? i : (m < l ? AmpTable::kNoSlot : t.find_slot(base | offsets[m]));
        if (slot[m] == AmpTable::kNoSlot) continue;
        in[m] = t.amp_at(slot[m]);
        out[m] = C64(0.0, 0.0);
        order[present++] = m;
      }
      std::sort(order, order + present, [&](uint64_t a, uint64_t b) { return slot[a] < slot[b]; });
      for (uint64_t j = 0; j < present; ++j) {
        const uint64_t c = order[j];
        for (const auto& [r, m] : cols.rows[c]) {
          const C64 p = mul(m, in[c]);
          out[r] = permutation ? p : C64(out[r].real() + p.real(), out[r].imag() + p.imag());
        }
      }
      for (uint64_t j = 0; j < present; ++j) {
        t.amp_at(slot[order[j]]) = out[order[j]];
        small |= negligible(out[order[j]], eps);
      }
    }
    if (small) wrote_negligible.store(true, std::memory_order_relaxed);
  });
  return true;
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
    std::atomic<bool> small{false};
    over_slots(amps, [&](size_t lo, size_t hi) {
      bool found = false;
      for (size_t i = lo; i < hi; ++i) {
        if (!amps.occupied(i)) continue;
        const uint64_t l = local_index(amps.key_at(i), targets);
        const C64 a = mul(matrix[l * d + l], amps.amp_at(i));
        amps.amp_at(i) = a;
        found |= negligible(a, eps);
      }
      if (found) small.store(true, std::memory_order_relaxed);
    });
    prune(amps, eps, small.load());
    peak_nnz = std::max<uint64_t>(peak_nnz, amps.size());
    return std::nullopt;
  }

  const Columns cols(matrix, d);
  std::vector<Key> offsets(d);
  for (uint64_t r = 0; r < d; ++r) offsets[r] = spread(r, targets);
  std::atomic<bool> small{false};
  const bool full = n_qubits < 64 && amps.size() == (uint64_t{1} << n_qubits);
  if (k <= kMaxInPlaceTargets &&
      apply_in_place(amps, targets, cols, offsets, target_mask, permutation, eps, full, small)) {
    if (!permutation) prune(amps, eps, small.load());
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
  uint64_t widest = 0;
  for (const auto& rows : cols.rows) widest = std::max<uint64_t>(widest, rows.size());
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
    for (const auto& [r, m] : cols.rows[l]) {
      C64& e = next.get_or_insert(base | offsets[r]);
      const C64 p = mul(m, a);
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
