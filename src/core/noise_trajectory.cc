/*
 * Runs one quantum-trajectory noise step on a state vector in place, in float or double. Each
 * public entry point wraps its source of the uniform draw, either RunRng::next_f64 or a fixed u,
 * in a lambda and hands it to one of three internal steps; each step calls that lambda exactly
 * once, after its argument checks. Pauli-type one-qubit channels map the draw straight to X, Y or
 * Z. The other one-qubit channels and raw operator lists weigh each Kraus operator by ‖Kψ‖², pick
 * one from the cumulative weights scaled by the draw, let drawable_outcome adjust the pick, then
 * apply it and normalise. Two-qubit channels do the same with 4×4 operators, weighed on a scratch
 * copy of the state.
 */
#include "core/noise_trajectory.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <type_traits>
#include <vector>

#include "common/drawable.h"
#include "common/error.h"
#include "common/fmt.h"
#include "core/gates.h"

namespace kivo_core {

namespace {

// Floor of the total weight, so that a branch is chosen even when every
// weight is 0 (the last one; normalize then copes with the result).
constexpr double kMinTotalWeight = 1e-300;

// Merges several lambdas into one callable, so std::visit below runs the lambda whose parameter
// type matches the variant's active alternative.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
// Deduction guide, so Overloaded{...} can be written without template arguments.
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// Running sums of max(w_i, 0), a NaN weight adding 0; `weights` keeps the
// terms added.
void accumulate(std::vector<double>& cumulative, std::vector<double>& weights, double w, double& run) {
  // `w > 0.0` is false for negatives and for NaN, so both add 0. For example, weights 0.25, NaN,
  // 0.75 give cumulative 0.25, 0.25, 1.0 and terms 0.25, 0, 0.75.
  const double term = w > 0.0 ? w : 0.0;
  run += term;
  cumulative.push_back(run);
  weights.push_back(term);
}

// Total of the cumulative list, raised to the floor when smaller or NaN.
double total_weight(const std::vector<double>& cumulative) {
  const double t = cumulative.back();
  return t >= kMinTotalWeight ? t : kMinTotalWeight;
}

// Product and sum in precision F, one term at a time:
// (ar·br − ai·bi, ar·bi + ai·br).
template <class F>
inline std::complex<F> mul(const std::complex<F>& x, const std::complex<F>& y) {
  // Keeps every product and sum in F, so a float state is weighed in float arithmetic and only
  // widened to double when its moduli are summed.
  return {x.real() * y.real() - x.imag() * y.imag(), x.real() * y.imag() + x.imag() * y.real()};
}
template <class F>
inline F norm_sq(const std::complex<F>& z) {
  return z.real() * z.real() + z.imag() * z.imag();
}

// ‖K ψ‖² on `target`, over the pairs (j, j + 2^target) in ascending j. The
// two squared moduli of a pair are formed in precision F and added to the
// double sum.
template <class F>
double kraus_weight(const StateVector<F>& s, const Matrix2<F>& k, uint64_t target) {
  const std::complex<F>* a = s.amplitudes.data();
  const size_t len = s.amplitudes.size();
  // Each pair differs only in bit `target`. For target 1 and 8 amplitudes, half is 2 and the loops
  // visit (0,2), (1,3), (4,6), (5,7).
  const size_t half = size_t{1} << target;
  double w = 0.0;
  for (size_t base = 0; base < len; base += 2 * half) {
    for (size_t j = base; j < base + half; ++j) {
      const std::complex<F> x = a[j];
      const std::complex<F> y = a[j + half];
      // k is row-major, so c0 and c1 are what the amplitudes at j and j + half would become. The
      // state itself is not modified here.
      const std::complex<F> c0 = mul(k[0], x) + mul(k[1], y);
      const std::complex<F> c1 = mul(k[2], x) + mul(k[3], y);
      // The double sum always runs in this fixed order, so repeated runs give the same weight bit
      // for bit.
      w += static_cast<double>(norm_sq(c0)) + static_cast<double>(norm_sq(c1));
    }
  }
  return w;
}

// Squared norm of a whole state, components widened to double first.
template <class F>
double squared_norm(const StateVector<F>& s) {
  double w = 0.0;
  for (const std::complex<F>& z : s.amplitudes) {
    const double re = static_cast<double>(z.real());
    const double im = static_cast<double>(z.imag());
    w += re * re + im * im;
  }
  return w;
}

template <class F, class Draw>
void kraus_step(StateVector<F>& s, std::span<const Matrix2<F>> ops, uint64_t target,
                Draw&& draw) {
  // Both checks run before draw is called, so a refused call leaves the state and the generator
  // untouched.
  if (target >= s.n_qubits) {
    kivo_common::fatal(
        kivo_common::fill("apply_kraus_single_qubit: target {} 가 범위 벗어남 (n_qubits={})",
                          {std::to_string(target), std::to_string(s.n_qubits)}));
  }
  if (ops.empty()) kivo_common::fatal("apply_kraus_single_qubit: kraus_ops 가 비었음");

  std::vector<double> cumulative;
  std::vector<double> weights;
  cumulative.reserve(ops.size());
  weights.reserve(ops.size());
  double run = 0.0;
  // Every weight is computed on the unchanged state before the single draw.
  for (const Matrix2<F>& k : ops) accumulate(cumulative, weights, kraus_weight(s, k, target), run);
  const double total = total_weight(cumulative);

  // For 0 <= u < 1, r lies in [0, total).
  const double r = total * draw();
  // The number of cumulative weights <= r (none for a NaN r), capped at
  // the last operator.
  size_t chosen = 0;
  if (!std::isnan(r)) {
    // upper_bound returns the first cumulative weight strictly above r, so an r equal to a
    // boundary moves on to the next branch. For example, weights 0.25, 0.25 with u = 0.5 give r =
    // 0.25 and index 1.
    chosen = static_cast<size_t>(std::upper_bound(cumulative.begin(), cumulative.end(), r) -
                                 cumulative.begin());
  }
  // The cap covers an r at or past the last cumulative weight, as when every weight is 0. There,
  // cumulative 0, 0 leaves no entry above r, so upper_bound returns 2, which is capped to 1.
  // drawable_outcome then moves a pick off any branch that is not drawable.
  chosen = kivo_common::drawable_outcome<F>(weights, std::min(chosen, ops.size() - 1));

  apply_single_qubit_gate(s, ops[chosen], target);
  // Restores unit norm after the chosen operator shrank it; an all-zero result stays zero, as the
  // tests check.
  s.normalize();
}

template <class F, class Draw>
void one_qubit_step(const NoiseChannel& channel, StateVector<F>& s, uint64_t target,
                    Draw&& draw) {
  // Checked here as well as in kraus_step because the Pauli variants never reach kraus_step and
  // must also refuse before drawing.
  if (target >= s.n_qubits) {
    kivo_common::fatal(
        kivo_common::fill("NoiseChannel::apply_to: target {} 가 범위 벗어남 (n_qubits={})",
                          {std::to_string(target), std::to_string(s.n_qubits)}));
  }
  auto pauli = [&](GateKind kind) {
    // Applies the Pauli without normalising; a Pauli matrix keeps the norm anyway.
    apply_single_qubit_gate(s, matrix_2x2<F>(Gate::make(kind)), target);
  };
  auto kraus = [&] {
    // The operators are rebuilt in precision F on every call.
    const std::vector<Matrix2<F>> ops = channel.kraus_operators<F>();
    kraus_step(s, std::span<const Matrix2<F>>(ops), target, draw);
  };
  std::visit(Overloaded{
                 [&](const NoiseChannel::BitFlip& c) {
                   // The comparison is strict: p = 0 never flips, p = 1 always flips for u < 1,
                   // and u = p leaves the state unchanged.
                   if (c.p > draw()) pauli(GateKind::X);
                 },
                 [&](const NoiseChannel::PhaseFlip& c) {
                   if (c.p > draw()) pauli(GateKind::Z);
                 },
                 [&](const NoiseChannel::Depolarizing& c) {
                   const double u = draw();
                   // Splits the draw into a no-op band [0, m) and three Pauli bands of width q =
                   // p/4. With p = 1, m = 0.25, and X, Y and Z take [0.25, 0.5), [0.5, 0.75) and
                   // [0.75, 1).
                   const double m = 1.0 - 0.75 * c.p;
                   const double q = 0.25 * c.p;
                   // A u equal to m goes to the X band, since m > u fails.
                   if (m > u) return;
                   if (u < m + q) {
                     pauli(GateKind::X);
                   } else if (u < (m + q) + q) {
                     pauli(GateKind::Y);
                   } else {
                     pauli(GateKind::Z);
                   }
                 },
                 [&](const NoiseChannel::AmplitudeDamping&) { kraus(); },
                 [&](const NoiseChannel::PhaseDamping&) { kraus(); },
                 [&](const NoiseChannel::GeneralizedAmplitudeDamping&) { kraus(); },
                 [&](const NoiseChannel::Custom&) { kraus(); },
             },
             channel.variant());
}

template <class F, class Draw>
void two_qubit_step(const NoiseChannel2& channel, StateVector<F>& s, uint64_t q0, uint64_t q1,
                    Draw&& draw) {
  const std::vector<Kraus4>& stored = channel.kraus_ops();
  if (stored.empty()) kivo_common::unreachable("NoiseChannel2 without Kraus operators");
  // Each stored operator is converted to F entry by entry: 16 row-major entries per operator.
  std::vector<Matrix4<F>> ops(stored.size());
  for (size_t i = 0; i < stored.size(); ++i) {
    for (size_t e = 0; e < 16; ++e) {
      ops[i][e] = std::complex<F>(static_cast<F>(stored[i][e].real()),
                                  static_cast<F>(stored[i][e].imag()));
    }
  }

  std::vector<double> cumulative;
  std::vector<double> weights;
  cumulative.reserve(ops.size());
  weights.reserve(ops.size());
  {
    // One scratch state, refilled from the state for every operator.
    StateVector<F> scratch;
    scratch.n_qubits = s.n_qubits;
    double run = 0.0;
    for (const Matrix4<F>& k : ops) {
      // Reset to the input state for each operator, so every weight is ‖K_i ψ‖² of the original
      // state. An invalid qubit pair is refused by this kernel call, before the draw.
      scratch.amplitudes = s.amplitudes;
      apply_two_qubit_gate(scratch, k, q0, q1);
      accumulate(cumulative, weights, squared_norm(scratch), run);
    }
  }
  const double total = total_weight(cumulative);

  const double r = total * draw();
  // The first operator whose cumulative weight exceeds r, else the last.
  size_t chosen = ops.size() - 1;
  for (size_t i = 0; i < cumulative.size(); ++i) {
    if (cumulative[i] > r) {
      chosen = i;
      break;
    }
  }
  // Moved off a branch that is not drawable, as in kraus_step.
  chosen = kivo_common::drawable_outcome<F>(weights, chosen);

  apply_two_qubit_gate(s, ops[chosen], q0, q1);
  s.normalize();
}

}  // namespace

template <class F>
void apply_to(const NoiseChannel& channel, StateVector<F>& state, uint64_t target,
              kivo_common::RunRng& rng) {
  // Each call of this lambda advances rng by one next_f64, and the step calls it once.
  one_qubit_step(channel, state, target, [&rng] { return rng.next_f64(); });
}

template <class F>
void apply_to(const NoiseChannel2& channel, StateVector<F>& state, uint64_t q0, uint64_t q1,
              kivo_common::RunRng& rng) {
  two_qubit_step(channel, state, q0, q1, [&rng] { return rng.next_f64(); });
}

template <class F>
void apply_kraus_single_qubit(StateVector<F>& state, std::span<const Matrix2<F>> kraus_ops,
                              uint64_t target, kivo_common::RunRng& rng) {
  kraus_step(state, kraus_ops, target, [&rng] { return rng.next_f64(); });
}

template <class F>
void apply_to_with_uniform(const NoiseChannel& channel, StateVector<F>& state, uint64_t target,
                           double u) {
  // Returns u on every call. Since the step calls it once, the result equals the generator version
  // fed u = rng.next_f64().
  one_qubit_step(channel, state, target, [u] { return u; });
}

template <class F>
void apply_to_with_uniform(const NoiseChannel2& channel, StateVector<F>& state, uint64_t q0,
                           uint64_t q1, double u) {
  two_qubit_step(channel, state, q0, q1, [u] { return u; });
}

template <class F>
void apply_kraus_single_qubit_with_uniform(StateVector<F>& state,
                                           std::span<const Matrix2<F>> kraus_ops, uint64_t target,
                                           double u) {
  kraus_step(state, kraus_ops, target, [u] { return u; });
}

// Explicitly instantiates each public template, so the definitions can stay in this file. Each one
// is instantiated for float and for double below.
#define KIVO_NOISE_TRAJECTORY_INSTANTIATE(F)                                                     \
  template void apply_to<F>(const NoiseChannel&, StateVector<F>&, uint64_t,                     \
                            kivo_common::RunRng&);                                               \
  template void apply_to<F>(const NoiseChannel2&, StateVector<F>&, uint64_t, uint64_t,          \
                            kivo_common::RunRng&);                                               \
  template void apply_kraus_single_qubit<F>(StateVector<F>&, std::span<const Matrix2<F>>,       \
                                            uint64_t, kivo_common::RunRng&);                     \
  template void apply_to_with_uniform<F>(const NoiseChannel&, StateVector<F>&, uint64_t,        \
                                         double);                                                \
  template void apply_to_with_uniform<F>(const NoiseChannel2&, StateVector<F>&, uint64_t,       \
                                         uint64_t, double);                                      \
  template void apply_kraus_single_qubit_with_uniform<F>(StateVector<F>&,                       \
                                                         std::span<const Matrix2<F>>, uint64_t, \
                                                         double);

KIVO_NOISE_TRAJECTORY_INSTANTIATE(float)
KIVO_NOISE_TRAJECTORY_INSTANTIATE(double)

#undef KIVO_NOISE_TRAJECTORY_INSTANTIATE

}  // namespace kivo_core
