// How the Clifford+T engines read a circuit.
//
// A circuit arrives as a CliffordTOp list (the CliffordOp kinds 0..13 plus T
// and Tdg) and is flattened into a handful of basic operations. Every T or
// T† is written as a·I + b·Z on its qubit; the Z is carried to the end of the
// circuit by conjugating it through every later Clifford operation, so the
// circuit's state becomes Σ_g coef_g · P_g · C|0…0>, C the Clifford part and
// P_g the product of the chosen Paulis (the latest T gate leftmost).
//
// The expansion keeps its 2^t branches in reduced form: the keys (x, z) of
// the products are linear in the branch number g, so the distinct keys form a
// GF(2) space of dimension r (the rank of the recorded Paulis) and are
// indexed by their coordinates in a reduced basis. The coefficient of a key
// is the sum, in increasing g, of coef_g · i^phase_g over the branches that
// give it (the product of the a_j and b_j taken for j = 0, 1, … in order),
// exactly as a hash map filled branch by branch would hold it.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "stabilizer/ch_form.h"
#include "stabilizer/tableau.h"

namespace kivo_stabilizer::clifford_t {

using Complex = std::complex<double>;

// Kinds 0..13 are the CliffordOp kinds with the same numbers; 14 T, 15 Tdg.
enum class CtKind : uint8_t {
  H = 0, S = 1, Sdg = 2, X = 3, Y = 4, Z = 5, Sx = 6, Sxdg = 7,
  Cnot = 8, Cz = 9, Cy = 10, Swap = 11, Iswap = 12, Dcx = 13,
  T = 14, Tdg = 15,
};

struct CliffordTOp {
  CtKind kind = CtKind::H;
  size_t q0 = 0;
  size_t q1 = 0;  // two-qubit kinds (8..13) only
  bool operator==(const CliffordTOp&) const = default;
};

inline bool is_t_kind(CtKind k) { return k == CtKind::T || k == CtKind::Tdg; }
size_t t_count(std::span<const CliffordTOp> ops);

enum class BasicKind : uint8_t { H = 0, S = 1, Sdg = 2, X = 3, Y = 4, Z = 5, CX = 6, T = 7, Tdg = 8 };

struct BasicOp {
  BasicKind kind = BasicKind::H;
  size_t a = 0;
  size_t b = 0;  // CX target
  bool operator==(const BasicOp&) const = default;
};

// Sx → H S H, Sxdg → H Sdg H, Cz → H(b) CX H(b), Cy → Sdg(b) CX S(b),
// Swap → three CX, Iswap → S(a) S(b) H(a) CX(a,b) CX(b,a) H(b), Dcx → two CX.
std::vector<BasicOp> flatten(std::span<const CliffordTOp> ops);

// T = a·I + b·Z with a + b = 1 and a − b = e^(iπ/4); T† the conjugates.
inline constexpr double kTIdentityRe = 0.8535533905932737;
inline constexpr double kTZRe = 0.14644660940672624;
inline constexpr double kTIm = 0.3535533905932738;
inline Complex t_identity_coef(bool dagger) { return {kTIdentityRe, dagger ? -kTIm : kTIm}; }
inline Complex t_z_coef(bool dagger) { return {kTZRe, dagger ? kTIm : -kTIm}; }

// i^phase · X^x · Z^z on n qubits, packed 64 qubits to a word.
struct PackedPauli {
  std::vector<uint64_t> x, z;
  uint8_t phase = 0;
};

// p := G·p·G† for a Clifford basic operation G (T kinds change nothing).
void conjugate(PackedPauli& p, const BasicOp& op);

// The recorded Paulis of the T gates, each carried to the end of the
// circuit, and their branch coefficients.
struct TDecomposition {
  size_t n = 0;
  size_t words = 1;  // words of an n-bit vector
  std::vector<PackedPauli> paulis;
  std::vector<Complex> coef_i, coef_z;
};

// Walks the basic operations in order: a Clifford one is passed to
// `clifford` and conjugates every Pauli recorded so far; a T kind records Z
// on its qubit. A qubit at or beyond n is a fatal internal error.
TDecomposition decompose(size_t n, std::span<const BasicOp> ops,
                         const std::function<void(const BasicOp&)>& clifford);

// The distinct Pauli terms Σ coef · X^x Z^z of a decomposition.
struct TermSet {
  size_t n = 0;
  size_t words = 1;          // words of x (and of z)
  size_t rank = 0;           // r: there are 2^r terms
  std::vector<uint64_t> basis;  // r keys of 2·words words, x then z, fully reduced
  std::vector<Complex> coef;    // 2^r; term s has the key XOR of basis[i] over the bits i of s

  size_t size() const { return coef.size(); }
  size_t key_words() const { return 2 * words; }
};

// The term expansion. More than 62 T gates is a fatal internal error; a term
// list that cannot fit in memory throws kivo_common::AllocationFailure.
// `term_bytes` is the memory each term will take in the caller's own lists,
// counted in that check.
TermSet expand_terms(const TDecomposition& d, size_t term_bytes = 0);

// Refuses (kivo_common::AllocationFailure naming `what`) a list of `count`
// items of `bytes` each that exceeds the machine's physical memory.
void check_fits_memory(const char* what, uint64_t count, uint64_t bytes);

// Stabilizer generators of a tableau (stabilizer rows n..2n−1): generator g
// is i^sign[g] · X^xs[g] · Z^zs[g], sign = (2·r + number of Y letters) mod 4.
struct Generators {
  std::vector<std::vector<uint8_t>> xs, zs;
  std::vector<uint8_t> sign;
};
Generators extract_generators(const Tableau& tableau);

// Gauss–Jordan over GF(2) of rows · c = rhs (only the first min(rows, rhs)
// rows take part): a particular solution and a basis of the homogeneous
// solutions, or nothing when the system is inconsistent.
struct F2Solution {
  std::vector<uint8_t> c;
  std::vector<std::vector<uint8_t>> kernel;
};
std::optional<F2Solution> solve_f2(const std::vector<std::vector<uint8_t>>& rows,
                                   std::span<const uint8_t> rhs, size_t ncols);

}  // namespace kivo_stabilizer::clifford_t
