// Micro-benchmark of the dense state-vector kernels: time per pass, the
// memory rate (state bytes read + written per second) next to a pooled
// memcpy of the same size, and the time relative to one pass of a one-qubit
// gate on the middle qubit. Usage: kivo_core_operations_perf [min_n [max_n
// [filter]]] (default 24 26; with a filter only the rows whose name contains
// it run, besides the memcpy and one-qubit references).
//
// With min_n = "cache" (and optionally a filter) it prints instead the arithmetic cost of the kernels
// on a state that stays in a core's L2 cache (2^15 amplitudes), on the
// calling thread: nanoseconds of thread CPU time per amplitude, which a
// loaded machine disturbs far less than wall time.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

#include "common/pool.h"
#include "core/operations.h"
#include "core/pauli.h"
#include "core/statevector.h"

namespace {

using namespace kivo_core;
using Clock = std::chrono::steady_clock;

// Best of `reps` runs after one warm-up, in seconds.
double best_time(const std::function<void()>& fn, int reps = 5) {
  fn();
  double best = 1e30;
  for (int i = 0; i < reps; ++i) {
    const auto t0 = Clock::now();
    fn();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

// The discrete Fourier transform on k qubits: unitary, so repeated passes
// keep the amplitudes in range.
template <class F>
std::vector<std::complex<F>> fourier_matrix(uint64_t k) {
  const uint64_t d = uint64_t{1} << k;
  std::vector<std::complex<F>> m(d * d);
  for (uint64_t r = 0; r < d; ++r)
    for (uint64_t c = 0; c < d; ++c)
      m[r * d + c] = std::complex<F>(
          std::polar(1.0 / std::sqrt(double(d)), 2 * std::numbers::pi * double(r * c % d) / double(d)));
  return m;
}

template <class F>
void run(uint64_t n, const std::string& filter) {
  using C = std::complex<F>;
  StateVector<F> s = StateVector<F>::new_state(n);
  const uint64_t len = s.amplitudes.size();
  for (uint64_t i = 0; i < len; ++i) s.amplitudes[i] = C(F(1e-4) * F(i % 97), F(-1e-4) * F(i % 89));
  const double bytes = static_cast<double>(len * sizeof(C));

  Amplitudes<F> dst(len);
  const double t_copy_pool = best_time([&] {
    kivo_common::parallel_for(0, len, uint64_t{1} << 16, [&](size_t lo, size_t hi) {
      std::memcpy(dst.data() + lo, s.amplitudes.data() + lo, (hi - lo) * sizeof(C));
    });
  });
  const double t_copy_one = best_time([&] { std::memcpy(dst.data(), s.amplitudes.data(), len * sizeof(C)); });
  const double copy_rate = 2 * bytes / t_copy_pool / 1e9;

  const Matrix2<F> h = {C(F(0.70710677)), C(F(0.70710677)), C(F(0.70710677)), C(F(-0.70710677))};
  const uint64_t mid = n / 2, top = n - 1;
  const double t_1q = best_time([&] { apply_single_qubit_gate(s, h, mid); });

  const char* prec = sizeof(F) == 4 ? "f32" : "f64";
  auto row = [&](const std::string& name, double touched_fraction, double t) {
    const double rate = 2 * bytes * touched_fraction / t / 1e9;
    std::printf("%-3llu %-4s %-30s %9.2f %8.1f %7.0f%% %7.2f\n", static_cast<unsigned long long>(n), prec,
                name.c_str(), t * 1e3, rate, 100.0 * rate / copy_rate, t / t_1q);
  };
  // Runs and reports fn unless the filter excludes `name`.
  auto timed = [&](const std::string& name, double touched_fraction, const std::function<void()>& fn) {
    if (filter.empty() || name.find(filter) != std::string::npos) row(name, touched_fraction, best_time(fn));
  };
  row("memcpy (pool)", 1.0, t_copy_pool);
  row("memcpy (one thread)", 1.0, t_copy_one);
  row("1q t=" + std::to_string(mid) + " (reference)", 1.0, t_1q);

  Matrix4<F> m4;
  for (int i = 0; i < 16; ++i) m4[i] = C(F(0.25) * F(i % 5), F(-0.125) * F(i % 3));

  for (uint64_t t : {uint64_t{0}, uint64_t{1}, uint64_t{2}, mid, top}) {
    timed("1q t=" + std::to_string(t), 1.0, [&] { apply_single_qubit_gate(s, h, t); });
  }
  timed("1q t=" + std::to_string(mid) + " one thread", 1.0,
        [&] { kernels::apply_single_qubit_gate_with(kivo_common::SerialLoop{}, s, h, mid); });
  const std::pair<uint64_t, uint64_t> pairs[] = {{0, 1}, {1, 0}, {0, mid}, {mid, top}, {top, mid - 1}};
  for (auto [a, b] : pairs) {
    timed("2q " + std::to_string(a) + "," + std::to_string(b), 1.0, [&] { apply_two_qubit_gate(s, m4, a, b); });
  }
  for (auto [c, t] : pairs) {
    timed("controlled c=" + std::to_string(c) + " t=" + std::to_string(t), 0.5,
          [&] { apply_controlled_gate(s, h, c, t); });
  }
  timed("doubly controlled 0,1,2", 0.25, [&] { apply_doubly_controlled_gate(s, h, 0, 1, 2); });
  timed("doubly controlled " + std::to_string(top) + "," + std::to_string(mid) + ",3", 0.25,
        [&] { apply_doubly_controlled_gate(s, h, top, mid, 3); });
  timed("controlled swap 0,1,2", 0.25, [&] { apply_controlled_swap(s, 0, 1, 2); });
  timed("controlled swap 3," + std::to_string(mid) + "," + std::to_string(top), 0.25,
        [&] { apply_controlled_swap(s, 3, mid, top); });
  // k-qubit dense gates: targets inside a register (low), spread, and on
  // the highest qubits.
  for (uint64_t k : {3, 4, 5}) {
    const std::vector<C> m = fourier_matrix<F>(k);
    std::vector<uint64_t> low(k), spread(k), high(k);
    for (uint64_t b = 0; b < k; ++b) {
      low[b] = b;
      spread[b] = b * (n - 1) / (k - 1);
      high[b] = n - k + b;
    }
    for (const auto& [tag, ts] : {std::pair{"low", low}, std::pair{"spread", spread}, std::pair{"high", high}}) {
      timed("kq k=" + std::to_string(k) + " " + tag, 1.0, [&] { apply_multi_qubit_gate<F>(s, m, ts); });
    }
  }
  // Diagonal gates: targets from qubit 0 up (low) and spread over the state.
  for (uint64_t k : {2, 6, 10}) {
    const uint64_t d = uint64_t{1} << k;
    std::vector<C> diag(d);
    for (uint64_t i = 0; i < d; ++i) diag[i] = C(std::polar(1.0, 0.1 * double(i)));
    std::vector<uint64_t> low(k), spread(k);
    for (uint64_t b = 0; b < k; ++b) {
      low[b] = b;
      spread[b] = b * (n - 1) / (k - 1);
    }
    for (const auto& [tag, ts] : {std::pair{"low", low}, std::pair{"spread", spread}}) {
      timed("diag k=" + std::to_string(k) + " " + tag, 1.0, [&] { apply_diagonal_gate<F>(s, diag, ts); });
    }
  }
  std::vector<uint8_t> codes(n, 0);
  codes[0] = 1;
  codes[mid] = 2;
  codes[top] = 3;
  timed("pauli expectation (read only)", 0.5, [&] { (void)expectation_pauli_term(s, codes); });
  timed("normalize (serial sum)", 1.5, [&] { s.normalize(); });
  if (filter.empty()) row("new_state (allocate + zero)", 0.5, best_time([&] { (void)StateVector<F>::new_state(n); }, 3));
}

// Thread CPU seconds of the best of `reps` runs after one warm-up.
double best_cpu_time(const std::function<void()>& fn, int reps = 7) {
  auto now = [] {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
  };
  fn();
  double best = 1e30;
  for (int i = 0; i < reps; ++i) {
    const double t0 = now();
    fn();
    best = std::min(best, now() - t0);
  }
  return best;
}

// In-cache cost per amplitude of each kernel on the calling thread.
template <class F>
void run_cached(const std::string& filter) {
  using C = std::complex<F>;
  using kivo_common::SerialLoop;
  const uint64_t n = 15;
  StateVector<F> s = StateVector<F>::new_state(n);
  const uint64_t len = s.amplitudes.size();
  for (uint64_t i = 0; i < len; ++i) s.amplitudes[i] = C(F(1e-4) * F(i % 97), F(-1e-4) * F(i % 89));
  const char* prec = sizeof(F) == 4 ? "f32" : "f64";
  const Amplitudes<F> start = s.amplitudes;
  auto row = [&](const std::string& name, const std::function<void()>& fn) {
    if (!filter.empty() && name.find(filter) == std::string::npos) return;
    s.amplitudes = start;
    // 16 passes per timed run, so that the clock's resolution does not matter.
    const double t = best_cpu_time([&] {
      for (int i = 0; i < 16; ++i) fn();
    });
    std::printf("%-4s %-30s %8.3f ns/amp\n", prec, name.c_str(), t / 16 / static_cast<double>(len) * 1e9);
  };
  const Matrix2<F> h = {C(F(0.70710677)), C(F(0.70710677)), C(F(0.70710677)), C(F(-0.70710677))};
  for (uint64_t t : {uint64_t{0}, uint64_t{1}, uint64_t{2}, uint64_t{3}, uint64_t{9}})
    row("1q t=" + std::to_string(t), [&] { kernels::apply_single_qubit_gate_with(SerialLoop{}, s, h, t); });
  Matrix4<F> m4;
  // A unitary (CNOT times H on both qubits), so repeated passes keep the
  // amplitudes in range.
  const F r = F(0.5);
  const F hh[16] = {r, r, r, r, r, -r, r, -r, r, r, -r, -r, r, -r, -r, r};
  const int swap23[4] = {0, 1, 3, 2};
  for (int i = 0; i < 16; ++i) m4[i] = C(hh[swap23[i / 4] * 4 + i % 4]);
  for (auto [a, b] : {std::pair<uint64_t, uint64_t>{0, 1}, {1, 9}, {5, 9}})
    row("2q " + std::to_string(a) + "," + std::to_string(b),
        [&] { kernels::apply_two_qubit_gate_with(SerialLoop{}, s, m4, a, b); });
  for (uint64_t k = 3; k <= 6; ++k) {
    const std::vector<C> m = fourier_matrix<F>(k);
    std::vector<uint64_t> low(k), mixed(k), high(k);
    for (uint64_t b = 0; b < k; ++b) {
      low[b] = b;
      mixed[b] = b % 2 == 0 ? b / 2 : n - 1 - b / 2;
      high[b] = n - k + b;
    }
    for (const auto& [tag, ts] : {std::pair{"low", low}, std::pair{"mixed", mixed}, std::pair{"high", high}}) {
      row("kq k=" + std::to_string(k) + " " + tag,
          [&] { kernels::apply_multi_qubit_gate_with<F>(SerialLoop{}, s, m, ts); });
    }
  }
  std::vector<C> diag(4);
  for (uint64_t i = 0; i < 4; ++i) diag[i] = C(std::polar(1.0, 0.1 * double(i)));
  for (const std::vector<uint64_t>& ts : {std::vector<uint64_t>{0, 1}, std::vector<uint64_t>{5, 9}})
    row("diag k=2 " + std::to_string(ts[0]) + "," + std::to_string(ts[1]),
        [&] { kernels::apply_diagonal_gate_with<F>(SerialLoop{}, s, diag, ts); });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "cache") {
    const std::string filter = argc > 2 ? argv[2] : "";
    run_cached<float>(filter);
    run_cached<double>(filter);
    return 0;
  }
  const uint64_t lo = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 24;
  const uint64_t hi = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 26;
  const std::string filter = argc > 3 ? argv[3] : "";
  std::printf("%-3s %-4s %-30s %9s %8s %8s %7s\n", "n", "prec", "kernel", "ms", "GB/s", "memcpy", "x 1q");
  for (uint64_t n = lo; n <= hi; ++n) {
    run<float>(n, filter);
    run<double>(n, filter);
  }
  return 0;
}
