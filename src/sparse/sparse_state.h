// The sparse state vector: up to 128 qubits, storing only the basis states
// whose amplitude is non-zero, with a cap on the number stored.
//
// apply_matrix is the one operation that applies gates: a dense 2^k x 2^k
// matrix (row = output, targets[0] = least significant bit of its index).
// It recognises diagonal matrices (applied in place, no growth) and
// permutation matrices (each column and each row exactly one non-zero
// element: a new table of the same size), and applies any other matrix by
// scattering every stored amplitude over its column, bounded by a transient
// limit of twice max_entries, then pruning and checking the cap. An element
// is zero when both parts compare equal to 0.0; complex products are
// (a.re·b.re − a.im·b.im, a.re·b.im + a.im·b.re).
//
// The readouts (sparse_readout.cc) work on the stored entries only. The
// sums of norm_squared, normalize and expectation_pauli run serially in
// table order below 8192 entries; from 8192 on the entries are listed and
// cut into fixed chunks (a function of the count only) summed on the pool
// and added in chunk order, so a given state always gives the same bits.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/result.h"
#include "common/rng.h"
#include "core/statevector.h"
#include "sparse/sparse_table.h"

namespace kivo_sparse {

inline constexpr uint64_t kMaxQubits = 128;
// Largest number of targets apply_matrix accepts.
inline constexpr uint64_t kMaxMatrixQubits = 30;
// The dense export holds at most this many qubits.
inline constexpr uint64_t kMaxDenseQubits = 20;

class SparseError {
 public:
  struct QubitLimit {
    uint64_t n_qubits;
  };
  struct EntryLimit {
    uint64_t nnz;
    uint64_t max_entries;
  };
  struct InvalidGate {
    std::string message;
  };
  using Variant = std::variant<QubitLimit, EntryLimit, InvalidGate>;

  SparseError(Variant v) : v_(std::move(v)) {}
  const Variant& variant() const { return v_; }

  // "sparse 백엔드는 N ≤ 128 만 지원합니다 (입력 N={}) — u128 basis-state 키 범위 초과",
  // "sparse 백엔드: 비영 진폭 수(nnz={})가 max_entries={} 를 초과했습니다 — ...",
  // "sparse 백엔드: 잘못된 게이트 — {}".
  std::string display() const;

  bool operator==(const SparseError& o) const { return display() == o.display(); }

 private:
  Variant v_;
};

// (basis index, shots drawn) for every index drawn at least once.
using KeyCounts = std::vector<std::pair<Key, uint64_t>>;

struct SparseState {
  AmpTable amps;
  uint64_t n_qubits = 0;
  uint64_t max_entries = 0;
  uint64_t peak_nnz = 0;

  // {0: 1} on n qubits (0 is accepted); more than 128 qubits gives QubitLimit.
  static kivo_common::Result<SparseState, SparseError> create(uint64_t n_qubits, uint64_t max_entries);

  uint64_t nnz() const { return amps.size(); }

  // Applies the matrix; nothing on success. Argument errors (InvalidGate,
  // in the order: no targets, more than 30, matrix length not 4^k, then per
  // target out of range before repeated) leave the state as it was; an
  // EntryLimit leaves it with no stored amplitudes. eps is the pruning
  // threshold (finite, not negative): eps <= 0 removes exact zeros, eps > 0
  // every amplitude with re² + im² <= eps² (NaN stays). Permutations never
  // prune.
  std::optional<SparseError> apply_matrix(std::span<const uint64_t> targets, std::span<const C64> matrix,
                                          double eps);

  // Σ re² + im² (an empty state gives -0.0).
  double norm_squared() const;
  // Scales to unit norm when the norm is positive; otherwise no change.
  void normalize();
  // The stored weight of each outcome of `qubit` and of the whole state,
  // each summed on its own, serially in table order.
  struct QubitWeights {
    double zero = 0.0;
    double one = 0.0;
    double total = 0.0;
    // one / total clamped to [0, 1] (0 when total is not positive; a NaN
    // ratio stays NaN).
    double prob_one() const;
  };
  QubitWeights qubit_weights(uint64_t qubit) const;
  // Probability that `qubit` reads 1: qubit_weights(qubit).prob_one().
  double prob_one(uint64_t qubit) const;
  // Drops the entries whose bit `qubit` differs from the outcome, then
  // normalizes. peak_nnz is not touched.
  void collapse_qubit(uint64_t qubit, bool outcome);
  // The dense double-precision state. More than 20 qubits throws FatalError
  // "to_dense(): sparse 상태의 N={} 이 20 을 초과 — dense statevector 비현실적".
  kivo_core::StateVector<double> to_dense() const;
  // <ψ|P|ψ> of the stored state (codes 0 = I, 1 = X, 2 = Y, 3 = Z, one per
  // qubit). A list whose length is not n_qubits throws FatalError
  // "expectation_pauli: paulis 길이 {} != n_qubits {}", a code above 3
  // "invalid Pauli code {} (0=I,1=X,2=Y,3=Z)".
  C64 expectation_pauli(std::span<const uint8_t> paulis) const;
  // `shots` draws of one 64-bit value each: u = (x >> 11)·2^-53,
  // h = (1 − u)·total, the first entry (table order) whose running weight
  // reaches h. No draw for 0 shots or an empty state.
  KeyCounts sample_keys(uint64_t shots, kivo_common::RunRng& rng) const;
};

}  // namespace kivo_sparse
