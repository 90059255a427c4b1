// What the tensor-network module functions share: the optimiser arguments
// and their names, flags and bitstrings, the unlocked call on a copy of
// the circuit and (re, im) tuples.
#pragma once

#include "python/py_ref.h"

#include <complex>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "common/result.h"
#include "python/py_unlocked.h"
#include "simulator/tn_backend.h"

namespace kivo_python {

// The optimiser arguments of one call; absent arguments keep these.
struct OptimizerArgs {
  std::string name = "random-greedy";
  uint64_t trials = 32;
  uint64_t iters = 200;
  uint64_t restarts = 4;
  std::optional<uint64_t> seed;
};

// The selector an optimiser name stands for (the seed None becomes 0), or
// the message refusing the name.
kivo_common::Result<kivo_simulator::PathOptimizer> parse_optimizer(const OptimizerArgs& a);

// Converts the optimiser arguments found at the given positions of `arg`
// (iters and restarts follow trials; seed may be None) in the order of
// those positions; absent arguments keep their values.
bool convert_optimizer(PyObject* const* arg, size_t name, size_t trials, size_t seed, OptimizerArgs& out);

// An absent flag keeps its value.
bool to_flag(PyObject* obj, const char* name, bool& out);

// A bitstring argument: a sequence (not str) of integers 0 to 255.
bool to_bitstring(PyObject* obj, const char* name, kivo_simulator::Bitstring& out);

PyObject* complex_tuple(std::complex<double> z);

// Runs fn(copy) on a copy of the circuit with the interpreter lock
// released; the copy is dropped before the lock is taken back.
template <class Fn>
auto without_lock(const kivo_simulator::Circuit& circuit, Fn&& fn) {
  std::optional<kivo_simulator::Circuit> copy(std::in_place, circuit);
  return call_unlocked([&] {
    // Dropped inside the unlocked region, whatever way fn ends.
    struct Drop {
      std::optional<kivo_simulator::Circuit>& c;
      ~Drop() { c.reset(); }
    } drop{copy};
    return fn(*copy);
  });
}

}  // namespace kivo_python
