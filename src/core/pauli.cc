/*
 * Computes the expectation of one Pauli string on a state vector or a density matrix without
 * building a matrix. The per-qubit codes become an X mask, a Z mask and a power of i, so each
 * amplitude pairs with exactly one partner at index i XOR x. parse_codes validates and packs the
 * codes. term and the density loop then apply the phase and the Z-parity sign. sum_ascending,
 * sum_interleaved and the chunked pool pass fix the order of additions, so a given input always
 * yields the same bits.
 */
#include "core/pauli.h"

#include <algorithm>
#include <bit>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/fmt.h"
#include "common/pool.h"

namespace kivo_core {

namespace {

using kivo_common::fatal;
using kivo_common::fill;
using std::to_string;

// Packed form of a code list, where bit q of each mask comes from qubit q's code. Example: codes
// {2, 2} give x = z = 0b11 and phase 2, so YY acts as −1 times the Z-parity sign times a swap of
// |j> with |j XOR 3>.
struct PauliMasks {
  uint64_t x = 0;      // qubits with X or Y
  uint64_t z = 0;      // qubits with Y or Z
  unsigned phase = 0;  // n_y mod 4: the phase is i^phase
};

PauliMasks parse_codes(std::span<const uint8_t> paulis, uint64_t n_qubits, const char* routine) {
  // Length is checked before any code is read, so a list that has the wrong length and also holds
  // a bad code reports the length.
  if (paulis.size() != n_qubits) {
    fatal(fill("{}: paulis 길이 ({}) 는 n_qubits ({}) 와 같아야 함",
               {routine, to_string(paulis.size()), to_string(n_qubits)}));
  }
  PauliMasks p;
  unsigned n_y = 0;
  for (size_t q = 0; q < paulis.size(); ++q) {
    const uint8_t code = paulis[q];
    if (code > 3) fatal(fill("invalid Pauli code {} (0=I,1=X,2=Y,3=Z)", {to_string(code)}));
    // Beyond 63 qubits no valid state exists; the caller's shape check
    // reports it after the codes are read.
    const uint64_t bit = q < 64 ? uint64_t{1} << q : 0;
    // Codes are only ever 0 to 3 past the check above, so each code sets at most one of these two
    // tests per mask.
    if (code == 1 || code == 2) p.x |= bit;
    if (code == 2 || code == 3) p.z |= bit;
    if (code == 2) ++n_y;
  }
  p.phase = n_y % 4;
  return p;
}

// i^phase · (re + i·im), exact.
inline void times_phase(unsigned phase, double& re, double& im) {
  // Copies are needed because re and im are overwritten in turn. Each case is only a swap and/or a
  // negation, so no rounding occurs. Example: phase 1 maps (2, 3) to (−3, 2), which is i·(2+3i).
  const double r = re, i = im;
  switch (phase) {
    case 0: break;
    case 1: re = -i; im = r; break;
    case 2: re = -r; im = -i; break;
    default: re = i; im = -r; break;
  }
}

inline bool odd_parity(uint64_t v) { return (std::popcount(v) & 1) != 0; }

// Term i: (s(j)·p·conj(ψ_i))·ψ_j with j = i XOR x.
template <class F>
inline void term(const std::complex<F>* a, uint64_t i, const PauliMasks& p, double& re, double& im) {
  // w is conj(ψ_i) times P's entry linking j to i. The sign is read from j because P sends |j> to
  // |i>, and the product with ψ_j is then formed in double.
  const uint64_t j = i ^ p.x;
  double wr = static_cast<double>(a[i].real());
  double wi = -static_cast<double>(a[i].imag());
  times_phase(p.phase, wr, wi);
  if (odd_parity(p.z & j)) {
    wr = -wr;
    wi = -wi;
  }
  const double hr = static_cast<double>(a[j].real());
  const double hi = static_cast<double>(a[j].imag());
  re = wr * hr - wi * hi;
  im = wr * hi + wi * hr;
}

// Real and imaginary parts summed separately in ascending i.
template <class F>
std::complex<double> sum_ascending(const std::complex<F>* a, uint64_t lo, uint64_t hi, const PauliMasks& p) {
  double sum_re = 0.0, sum_im = 0.0;
  for (uint64_t i = lo; i < hi; ++i) {
    double re, im;
    term(a, i, p, re, im);
    sum_re += re;
    sum_im += im;
  }
  return {sum_re, sum_im};
}

// Four interleaved partial sums (i mod 4), added at the end: a fixed order
// that keeps four additions in flight. hi − lo is a multiple of 4.
template <class F>
std::complex<double> sum_interleaved(const std::complex<F>* a, uint64_t lo, uint64_t hi,
                                     const PauliMasks& p) {
  double re[4] = {0.0, 0.0, 0.0, 0.0}, im[4] = {0.0, 0.0, 0.0, 0.0};
  // Starting at lo in steps of 4, slot k always receives the indices congruent to lo + k, so the
  // grouping of additions depends only on lo and hi.
  for (uint64_t i = lo; i < hi; i += 4) {
    for (int k = 0; k < 4; ++k) {
      double tr, ti;
      term(a, i + k, p, tr, ti);
      re[k] += tr;
      im[k] += ti;
    }
  }
  return {(re[0] + re[1]) + (re[2] + re[3]), (im[0] + im[1]) + (im[2] + im[3])};
}

}  // namespace

template <class F>
std::complex<double> expectation_pauli_term(const StateVector<F>& state, std::span<const uint8_t> paulis) {
  const PauliMasks p = parse_codes(paulis, state.n_qubits, "expectation_pauli_term");
  const std::complex<F>* a = state.amplitudes.data();
  const uint64_t len = state.amplitudes.size();
  if (state.n_qubits >= 64 || len != (uint64_t{1} << state.n_qubits)) {
    fatal("state vector holds " + to_string(len) + " amplitudes, not 2^" + to_string(state.n_qubits));
  }
  // Small states take one serial ascending sum, whose rounding differs from the chunked path but
  // is equally repeatable.
  if (len < kivo_common::kParallelThreshold) return sum_ascending(a, 0, len, p);

  // Fixed chunks (at most 1024, at least 4096 amplitudes each; len and chunk
  // are powers of two) summed on the pool, then added in chunk order.
  const uint64_t chunk = std::max<uint64_t>(uint64_t{1} << 12, len >> 10);
  const uint64_t n_chunks = len / chunk;
  std::vector<std::complex<double>> partial(n_chunks);
  // Each chunk writes only its own slot of partial, so the result does not depend on which worker
  // handles which chunk.
  kivo_common::parallel_for(0, n_chunks, 1, [&](size_t lo, size_t hi) {
    for (size_t c = lo; c < hi; ++c) partial[c] = sum_interleaved(a, c * chunk, (c + 1) * chunk, p);
  });
  // Chunk sums are added serially in index order, which keeps the final rounding independent of
  // scheduling.
  double re = 0.0, im = 0.0;
  for (const auto& v : partial) {
    re += v.real();
    im += v.imag();
  }
  return {re, im};
}

template <class F>
std::complex<double> expectation_pauli_term_density(std::span<const std::complex<F>> entries,
                                                    uint64_t n_qubits, std::span<const uint8_t> paulis) {
  const PauliMasks p = parse_codes(paulis, n_qubits, "expectation_pauli_term_density");
  // An empty entry list returns zero once the codes pass their checks, before any shape check.
  if (entries.empty()) return {0.0, 0.0};
  // n_qubits below 32 keeps the shift 2·n_qubits within 64 bits, and the size must equal 4^n
  // exactly.
  if (n_qubits >= 32 || entries.size() != (uint64_t{1} << (2 * n_qubits))) {
    fatal("density matrix holds " + to_string(entries.size()) + " entries, not 4^" + to_string(n_qubits));
  }
  const uint64_t dim = uint64_t{1} << n_qubits;
  double sum_re = 0.0, sum_im = 0.0;
  for (uint64_t i = 0; i < dim; ++i) {
    // Column i of P is nonzero only in row i XOR x, so row i of ρP has one diagonal contribution,
    // ρ(i, i XOR x). The sign is read from i, P's column.
    const std::complex<F> e = entries[i * dim + (i ^ p.x)];
    double re = static_cast<double>(e.real());
    double im = static_cast<double>(e.imag());
    times_phase(p.phase, re, im);
    if (odd_parity(p.z & i)) {
      re = -re;
      im = -im;
    }
    sum_re += re;
    sum_im += im;
  }
  return {sum_re, sum_im};
}

// Templates are defined only in this file, so only these float and double instantiations are
// available to other files.
template std::complex<double> expectation_pauli_term(const StateVector<float>&, std::span<const uint8_t>);
template std::complex<double> expectation_pauli_term(const StateVector<double>&, std::span<const uint8_t>);
template std::complex<double> expectation_pauli_term_density(std::span<const std::complex<float>>, uint64_t,
                                                             std::span<const uint8_t>);
template std::complex<double> expectation_pauli_term_density(std::span<const std::complex<double>>, uint64_t,
                                                             std::span<const uint8_t>);

}  // namespace kivo_core
