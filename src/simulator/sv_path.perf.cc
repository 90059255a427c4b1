// Micro-benchmark of the static state-vector path on the circuits of
// bench/statevector.py (same structure, angles from std::mt19937_64): time of
// run_typed_unitary (no shots), and what fusion made of the circuit (dense
// blocks by width, diagonal blocks, pass-through gates, complex products
// per amplitude, and the chunked runs, i.e. passes over memory).
// Usage: kivo_simulator_sv_path_perf [min_n [max_n [filter]]] (default 22 24;
// a filter keeps the rows whose "circuit prec" text contains it).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "common/rng.h"
#include "simulator/block_fusion.h"
#include "simulator/sv_chunks.h"
#include "simulator/sv_path.h"

namespace {

using namespace kivo_simulator;
using Clock = std::chrono::steady_clock;

void random_u(Circuit& c, std::mt19937_64& rng, uint64_t q) {
  std::uniform_real_distribution<double> a(0.0, 2.0 * std::numbers::pi);
  const double t = a(rng), p = a(rng), l = a(rng);
  c.u(q, t, p, l);
}

Circuit qft(uint64_t n, std::mt19937_64& rng) {
  Circuit c;
  c.n_qubits = n;
  for (uint64_t q = 0; q < n; ++q) random_u(c, rng, q);
  for (uint64_t j = n; j-- > 0;) {
    c.h(j);
    for (uint64_t k = j; k-- > 0;) c.cp(k, j, std::numbers::pi / std::ldexp(1.0, static_cast<int>(j - k)));
  }
  for (uint64_t i = 0; i < n / 2; ++i) c.swap(i, n - 1 - i);
  return c;
}

Circuit brick(uint64_t n, std::mt19937_64& rng, int depth = 20) {
  Circuit c;
  c.n_qubits = n;
  std::uniform_real_distribution<double> coin(0.0, 1.0);
  for (int layer = 0; layer < depth; ++layer) {
    for (uint64_t q = 0; q < n; ++q) random_u(c, rng, q);
    for (uint64_t i = layer % 2; i + 1 < n; i += 2) {
      if (coin(rng) < 0.5) c.cz(i, i + 1);
      else c.cx(i, i + 1);
    }
  }
  return c;
}

// Counts of fused operations and their arithmetic: complex products per
// amplitude (2^k for a dense block of k qubits, 1 for a diagonal).
struct Tally {
  size_t dense[11] = {}, diag = 0, pass = 0, runs = 0;
  void add(const std::vector<FusedOp>& ops) {
    for (const FusedOp& op : ops) {
      if (op.kind == FusedOp::Kind::Dense) ++dense[op.targets.size()];
      else if (op.kind == FusedOp::Kind::Diagonal) ++diag;
      else ++pass;
    }
  }
  std::string text() const {
    std::string s;
    size_t products = diag;
    for (size_t k = 1; k <= 10; ++k) {
      if (dense[k] > 0) s += " d" + std::to_string(k) + ":" + std::to_string(dense[k]);
      products += dense[k] << k;
    }
    s += " diag:" + std::to_string(diag) + " pass:" + std::to_string(pass) + " products/amp:" + std::to_string(products);
    if (runs > 0) s += " runs:" + std::to_string(runs);
    return s;
  }
};

// What the static path makes of the circuit.
template <class F>
std::string fusion_summary(const Circuit& c, const StaticRunOptions& opt) {
  Tally t;
  const auto plan = chunk_plan_options(opt, c.n_qubits, sizeof(std::complex<F>));
  if (!plan) {
    const uint64_t bytes = (uint64_t{1} << c.n_qubits) * sizeof(std::complex<F>);
    t.add(fuse_blocks(c.instructions, c.n_qubits, bytes <= opt.cached_state_bytes ? opt.cached_blocks : opt.blocks));
    return t.text();
  }
  for (const ChunkStep& step : plan_chunks(c.instructions, c.n_qubits, *plan, opt.chunk_blocks)) {
    if (step.chunk_qubits.empty()) {
      ++t.pass;
      continue;
    }
    ++t.runs;
    std::vector<Instruction> members;
    for (size_t i : step.members) members.push_back(c.instructions[i]);
    BlockFusionOptions f = opt.chunk_blocks;
    f.dense_qubits = 0;
    for (uint64_t q : step.chunk_qubits) f.dense_qubits |= uint64_t{1} << q;
    t.add(fuse_blocks(members, c.n_qubits, f));
  }
  return t.text() + " chunk:" + std::to_string(plan->chunk_qubits) + "/" + std::to_string(plan->low_qubits);
}

bool fusion_only = false;

template <class F>
void row(const char* name, const Circuit& c, const std::string& filter, const StaticRunOptions& opt) {
  const std::string tag = std::string(name) + (sizeof(F) == 4 ? " f32" : " f64");
  if (!filter.empty() && tag.find(filter) == std::string::npos) return;
  if (fusion_only) {
    std::printf("%-10s %3llu %s\n", tag.c_str(), static_cast<unsigned long long>(c.n_qubits),
                fusion_summary<F>(c, opt).c_str());
    return;
  }
  double best = 1e30;
  for (int i = 0; i < 4; ++i) {
    kivo_common::RunRng rng = kivo_common::RunRng::from_seed(1);
    const auto t0 = Clock::now();
    auto r = run_typed_unitary<F>(c, 0, rng, opt);
    const double t = std::chrono::duration<double>(Clock::now() - t0).count();
    if (i > 0) best = std::min(best, t);
  }
  std::printf("%-10s %3llu %9.2f ms %s\n", tag.c_str(), static_cast<unsigned long long>(c.n_qubits), best * 1e3,
              fusion_summary<F>(c, opt).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t lo = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 22;
  const uint64_t hi = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 24;
  const std::string filter = argc > 3 ? argv[3] : "";
  // KIVO_NO_CHUNKS=1 times the path without chunked runs; KIVO_FUSION_ONLY=1
  // prints the fusion summary without timing; KIVO_CHUNK_FUSION="c1,c2,..,
  // cK;diag_cost;one_qubit_weight;diagonal_weight" sets the fusion inside
  // chunked runs (K = max_dense_qubits).
  StaticRunOptions opt;
  if (std::getenv("KIVO_NO_CHUNKS") != nullptr) opt.chunk_min_qubits = 0;
  if (const char* f = std::getenv("KIVO_CHUNK_FUSION")) {
    BlockFusionOptions& b = opt.chunk_blocks;
    std::string text = f;
    std::vector<std::string> parts;
    for (size_t at = 0;;) {
      const size_t semi = text.find(';', at);
      parts.push_back(text.substr(at, semi - at));
      if (semi == std::string::npos) break;
      at = semi + 1;
    }
    b.dense_cost = {0.0};
    for (size_t at = 0; at < parts[0].size();) {
      size_t used = 0;
      b.dense_cost.push_back(std::stod(parts[0].substr(at), &used));
      at += used + 1;
    }
    b.max_dense_qubits = b.dense_cost.size() - 1;
    if (parts.size() > 1) b.diagonal_cost = std::stod(parts[1]);
    if (parts.size() > 2) b.one_qubit_weight = std::stod(parts[2]);
    if (parts.size() > 3) b.diagonal_weight = std::stod(parts[3]);
  }
  fusion_only = std::getenv("KIVO_FUSION_ONLY") != nullptr;
  for (uint64_t n = lo; n <= hi; ++n) {
    std::mt19937_64 rng(n);
    const Circuit q = qft(n, rng), b = brick(n, rng);
    row<double>("qft", q, filter, opt);
    row<float>("qft", q, filter, opt);
    row<double>("brick", b, filter, opt);
    row<float>("brick", b, filter, opt);
  }
  return 0;
}
