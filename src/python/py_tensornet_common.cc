/*
 * Turns the optimiser arguments of a tensor-network call into a path-optimiser selector, and holds
 * small converters that the module functions share. convert_optimizer fills an OptimizerArgs from
 * the bound argument slots. parse_optimizer then maps its name, written with hyphens or with
 * underscores, to one selector that carries the trials, iters, restarts and seed it uses. An
 * unknown name comes back as an error Result rather than a raised exception, so each caller
 * decides how to raise it.
 */
#include "python/py_tensornet_common.h"

#include <algorithm>
#include <initializer_list>
#include <string_view>

#include "common/fmt.h"
#include "python/py_args.h"

namespace kivo_python {

using kivo_simulator::Bitstring;
using kivo_simulator::PathOptimizer;
using C64 = std::complex<double>;

namespace {

namespace opt = kivo_tensornet::optimizer;

// `name` as given, or with every hyphen written as an underscore.
bool name_matches(std::string_view given, std::string_view name) {
  // The exact match comes first because the loop below requires an underscore wherever `name` has
  // a hyphen. "sparse-greedy" passes here and "sparse_greedy" passes the loop. A mixed form such
  // as "sparse_greedy-refined" fails both.
  if (given == name) return true;
  if (given.size() != name.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char want = name[i] == '-' ? '_' : name[i];
    if (given[i] != want) return false;
  }
  return true;
}

}  // namespace

kivo_common::Result<PathOptimizer> parse_optimizer(const OptimizerArgs& a) {
  // An absent or None seed reaches the optimisers as 0.
  const uint64_t seed = a.seed.value_or(0);
  const std::string& n = a.name;
  auto is = [&](std::initializer_list<std::string_view> names) {
    for (std::string_view x : names)
      if (name_matches(n, x)) return true;
    return false;
  };
  // Checked in order, and the first match wins. Only random-greedy, sa, partition and hyper read
  // the counts and the seed; greedy and the sparse variants take none of them.
  if (is({"greedy"})) return PathOptimizer(opt::Greedy{});
  if (is({"sparse-greedy", "fast-greedy"})) return PathOptimizer(opt::SparseGreedy{});
  if (is({"sparse-greedy-refined", "fast-greedy-refined"})) return PathOptimizer(opt::SparseGreedyRefined{});
  if (is({"sparse-flops-greedy", "fast-flops-greedy"})) return PathOptimizer(opt::SparseFlopsGreedy{});
  if (is({"random-greedy"})) return PathOptimizer(opt::RandomGreedy{a.trials, seed});
  if (is({"sa", "simulated-annealing"})) return PathOptimizer(opt::SimulatedAnnealing{a.iters, a.restarts, seed});
  if (is({"partition", "hgp"})) return PathOptimizer(opt::Partition{a.trials, seed});
  // restarts=0 is raised to 1 for hyper; the other selectors get restarts as given.
  if (is({"hyper", "auto"})) return PathOptimizer(opt::Hyper{std::max<uint64_t>(a.restarts, 1), seed});
  // Any other name, the empty string included, becomes an error that quotes the name as given; the
  // planning functions raise it as ValueError.
  return kivo_common::Result<PathOptimizer>::err(kivo_common::fill(
      "optimizer 는 'greedy' / 'sparse-greedy' / 'sparse-greedy-refined' / 'sparse-flops-greedy' / "
      "'random-greedy' / 'sa' / 'partition' / 'hyper' 여야 합니다 (입력: {})",
      {kivo_common::debug_str(n)}));
}

bool convert_optimizer(PyObject* const* arg, size_t name, size_t trials, size_t seed,
                       OptimizerArgs& out) {
  auto convert_seed = [&] {
    if (arg[seed] == nullptr || arg[seed] == Py_None) return true;
    uint64_t s = 0;
    if (!to_u64(arg[seed], "seed", s)) return false;
    out.seed = s;
    return true;
  };
  // Signature order: the seed stands either before the optimiser name
  // (tensornet_run) or after restarts.
  const bool seed_first = seed < name;
  if (seed_first && !convert_seed()) return false;
  // A null slot means the argument was absent, so the OptimizerArgs default stays. Only the seed
  // also treats None as absent.
  if (arg[name] != nullptr && !to_str(arg[name], "optimizer", out.name)) return false;
  if (arg[trials] != nullptr && !to_u64(arg[trials], "trials", out.trials)) return false;
  // iters and restarts are read from the two slots after trials, so every parameter spec must list
  // trials, iters and restarts next to each other in that order.
  if (arg[trials + 1] != nullptr && !to_u64(arg[trials + 1], "iters", out.iters)) return false;
  if (arg[trials + 2] != nullptr && !to_u64(arg[trials + 2], "restarts", out.restarts)) return false;
  // When the seed comes after the name, it is converted last, so the first error reported follows
  // the signature order.
  return seed_first || convert_seed();
}

// A null (absent) flag returns true and leaves `out` unchanged.
bool to_flag(PyObject* obj, const char* name, bool& out) { return obj == nullptr || to_bool(obj, name, out); }

PyObject* complex_tuple(C64 z) { return Py_BuildValue("(dd)", z.real(), z.imag()); }

bool to_bitstring(PyObject* obj, const char* name, Bitstring& out) { return to_u8_list(obj, name, out); }

}  // namespace kivo_python
