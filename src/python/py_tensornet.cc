/*
 * Exposes five tensor-network module functions: a single amplitude, a statevector run with
 * sampling, a Pauli-sum expectation, a contraction-cost estimate and a batch of amplitudes. Each
 * one binds its arguments through a ParamSpec, borrows the circuit shared, converts the optimizer
 * options with convert_optimizer, parses the optimizer and reads physical memory. It then runs the
 * simulator inside without_lock and turns a failed result into ValueError. Amplitudes come back as
 * (re, im) tuples through complex_tuple, and tensornet_run wraps a StatevectorF64 as a
 * SimulationResult.
 */
#include "python/py_tensornet.h"

#include <complex>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/fmt.h"
#include "python/py_args.h"
#include "python/py_circuit.h"
#include "python/py_class.h"
#include "python/py_error.h"
#include "python/py_gpu_library.h"
#include "python/py_result.h"
#include "python/py_run_checks.h"
#include "python/py_tensornet_common.h"
#include "simulator/tn_backend.h"
#include "simulator/tn_plan.h"
#include "simulator/tn_sample.h"

namespace kivo_python {

using kivo_simulator::Bitstring;
using kivo_simulator::Circuit;
using kivo_simulator::PathOptimizer;
using kivo_simulator::PauliTerm;
using kivo_simulator::TnResult;
using C64 = std::complex<double>;

namespace {

// out is sized first and each element is converted in place. The first element that fails stops
// the loop and leaves out partly filled; the caller then returns nullptr with the error already
// set.
bool to_bitstrings(PyObject* obj, std::vector<Bitstring>& out) {
  Ref items = sequence_tuple(obj, "bitstrings");
  if (!items) return false;
  const Py_ssize_t n = PyTuple_GET_SIZE(items.get());
  out.resize(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i)
    if (!to_bitstring(PyTuple_GET_ITEM(items.get(), i), "bitstrings", out[i])) return false;
  return true;
}

// Each item must be a 3-tuple (text, re, im) whose last two fields form the coefficient; for
// example, ("ZZ", 0.5, -1.0) gives text "ZZ" and coeff 0.5 − 1i. A malformed item stops the loop
// with the Python error set.
bool to_terms(PyObject* obj, std::vector<PauliTerm>& out) {
  Ref items = sequence_tuple(obj, "terms");
  if (!items) return false;
  const Py_ssize_t n = PyTuple_GET_SIZE(items.get());
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyTuple_GET_ITEM(items.get(), i);
    if (!check_tuple(item, "terms", 3)) return false;
    PauliTerm t;
    double re = 0, im = 0;
    if (!to_str(PyTuple_GET_ITEM(item, 0), "terms", t.text) ||
        !to_f64(PyTuple_GET_ITEM(item, 1), "terms", re) || !to_f64(PyTuple_GET_ITEM(item, 2), "terms", im)) {
      return false;
    }
    t.coeff = C64(re, im);
    out.push_back(std::move(t));
  }
  return true;
}

// ---- tensornet_amplitude ----

constexpr ParamSpec kAmplitudeSpec =
    make_spec(nullptr, "tensornet_amplitude",
              {"circuit", "bitstring", "optimizer", "trials", "iters", "restarts", "seed", "gpu",
               "max_width", "max_slices"},
              2);

PyObject* tensornet_amplitude(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    PyObject* arg[kMaxParams];
    // Each unset optional argument stays nullptr in arg, which is why conversions below test for
    // nullptr before overwriting a default.
    if (!bind_fast(kAmplitudeSpec, args, nargs, kwnames, arg)) return nullptr;
    // The shared borrow lasts until the function returns, so the circuit cannot change while
    // without_lock runs with the lock released.
    SharedBorrow borrow;
    const Circuit* circuit = to_circuit_shared(arg[0], "circuit", borrow);
    if (circuit == nullptr) return nullptr;
    Bitstring bits;
    if (!to_bitstring(arg[1], "bitstring", bits)) return nullptr;
    OptimizerArgs oa;
    // The three indices match this spec's positions for optimizer, trials (with iters and restarts
    // following it) and seed: 2, 3 and 6 here.
    if (!convert_optimizer(arg, 2, 3, 6, oa)) return nullptr;
    bool gpu = false;
    // A max_width of 0 selects the unsliced contraction; any positive value selects the sliced
    // one, which is capped by max_slices.
    double max_width = 0.0;
    uint64_t max_slices = 30;
    if (!to_flag(arg[7], "gpu", gpu)) return nullptr;
    if (arg[8] != nullptr && !to_f64(arg[8], "max_width", max_width)) return nullptr;
    if (arg[9] != nullptr && !to_u64(arg[9], "max_slices", max_slices)) return nullptr;
    auto optimizer = parse_optimizer(oa);
    if (!optimizer) return raise_value_error(optimizer.error());
    // The GPU library is looked up while the lock is still held; on failure the function returns
    // nullptr with the error that the lookup left.
    if (gpu && !locate_gpu_library()) return nullptr;
    // Physical memory is read once, under the lock, and passed to whichever driver runs.
    const uint64_t memory = physical_memory_bytes();
    // All four branches return the same TnResult<C64>, so the lambda has one return type.
    TnResult<C64> r = without_lock(*circuit, [&](const Circuit& c) {
      if (max_width > 0) {
        return gpu ? kivo_simulator::run_amplitude_sliced_gpu(c, bits, optimizer.value(), max_slices, max_width, memory)
                   : kivo_simulator::run_amplitude_sliced(c, bits, optimizer.value(), max_slices, max_width, memory);
      }
      return gpu ? kivo_simulator::run_amplitude_gpu(c, bits, optimizer.value(), memory)
                 : kivo_simulator::run_amplitude(c, bits, optimizer.value(), memory);
    });
    if (!r) return raise_value_error(r.error());
    return complex_tuple(r.value());
  });
}

// ---- tensornet_run ----

constexpr ParamSpec kRunSpec = make_spec(
    nullptr, "tensornet_run",
    {"circuit", "shots", "seed", "optimizer", "trials", "iters", "restarts", "gpu"}, 1);

// Returns a SimulationResult built from the full statevector and, when shots are given, sampled
// counts.
PyObject* tensornet_run(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    PyObject* arg[kMaxParams];
    if (!bind_fast(kRunSpec, args, nargs, kwnames, arg)) return nullptr;
    SharedBorrow borrow;
    const Circuit* circuit = to_circuit_shared(arg[0], "circuit", borrow);
    if (circuit == nullptr) return nullptr;
    // The default of 0 still goes through tn_sample_counts; the docstring describes sampling only
    // for shots greater than 0.
    uint64_t shots = 0;
    if (arg[1] != nullptr && !to_u64(arg[1], "shots", shots)) return nullptr;
    OptimizerArgs oa;
    // In this spec the seed precedes the optimizer, hence the indices 3, 4 and 2.
    if (!convert_optimizer(arg, 3, 4, 2, oa)) return nullptr;
    bool gpu = false;
    if (!to_flag(arg[7], "gpu", gpu)) return nullptr;
    auto optimizer = parse_optimizer(oa);
    if (!optimizer) return raise_value_error(optimizer.error());
    if (gpu && !locate_gpu_library()) return nullptr;
    const uint64_t memory = physical_memory_bytes();
    // The run fills `out` and returns the driver's message on failure.
    std::optional<kivo_simulator::StatevectorF64> out;
    const std::string error = without_lock(*circuit, [&](const Circuit& c) -> std::string {
      auto sv = gpu ? kivo_simulator::run_statevector_gpu(c, optimizer.value(), memory)
                    : kivo_simulator::run_statevector(c, optimizer.value(), memory);
      if (!sv) return sv.error();
      // The same oa.seed that configures the path optimizer also seeds the sampling.
      auto counts = kivo_simulator::tn_sample_counts(sv.value(), shots, oa.seed);
      if (!counts) return counts.error();
      // Both the counts and the state are moved into the result, so no large copy is made.
      out.emplace(kivo_simulator::StatevectorF64{std::move(counts).value(), std::move(sv).value()});
      return {};
    });
    if (!out) return raise_value_error(error);
    return wrap_result(std::move(*out));
  });
}

// ---- tensornet_expectation ----

constexpr ParamSpec kExpectationSpec =
    make_spec(nullptr, "tensornet_expectation",
              {"circuit", "terms", "optimizer", "trials", "iters", "restarts", "seed"}, 2);

PyObject* tensornet_expectation(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    PyObject* arg[kMaxParams];
    if (!bind_fast(kExpectationSpec, args, nargs, kwnames, arg)) return nullptr;
    SharedBorrow borrow;
    const Circuit* circuit = to_circuit_shared(arg[0], "circuit", borrow);
    if (circuit == nullptr) return nullptr;
    std::vector<PauliTerm> terms;
    // Terms are converted under the lock, before any work starts, so a malformed term raises
    // without running the contraction.
    if (!to_terms(arg[1], terms)) return nullptr;
    OptimizerArgs oa;
    if (!convert_optimizer(arg, 2, 3, 6, oa)) return nullptr;
    auto optimizer = parse_optimizer(oa);
    if (!optimizer) return raise_value_error(optimizer.error());
    const uint64_t memory = physical_memory_bytes();
    TnResult<C64> r = without_lock(*circuit, [&](const Circuit& c) {
      return kivo_simulator::run_expectation(c, terms, optimizer.value(), memory);
    });
    if (!r) return raise_value_error(r.error());
    return complex_tuple(r.value());
  });
}

// ---- tensornet_contraction_cost ----

constexpr ParamSpec kCostSpec =
    make_spec(nullptr, "tensornet_contraction_cost",
              {"circuit", "optimizer", "trials", "iters", "restarts", "seed"}, 1);

PyObject* tensornet_contraction_cost(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    PyObject* arg[kMaxParams];
    if (!bind_fast(kCostSpec, args, nargs, kwnames, arg)) return nullptr;
    SharedBorrow borrow;
    const Circuit* circuit = to_circuit_shared(arg[0], "circuit", borrow);
    if (circuit == nullptr) return nullptr;
    OptimizerArgs oa;
    // This spec has no data argument, so the optimizer fields start at position 1 and the seed is
    // at 5.
    if (!convert_optimizer(arg, 1, 2, 5, oa)) return nullptr;
    auto optimizer = parse_optimizer(oa);
    if (!optimizer) return raise_value_error(optimizer.error());
    const uint64_t memory = physical_memory_bytes();
    auto r = without_lock(*circuit, [&](const Circuit& c) {
      return kivo_simulator::contraction_cost(c, optimizer.value(), memory);
    });
    if (!r) return raise_value_error(r.error());
    // Builds a 2-tuple of floats from the pair, in the order (log10_flops, log2_width) that the
    // docstring gives.
    return Py_BuildValue("(dd)", r.value().first, r.value().second);
  });
}

// ---- tensornet_amplitude_batch ----

constexpr ParamSpec kBatchSpec =
    make_spec(nullptr, "tensornet_amplitude_batch",
              {"circuit", "bitstrings", "optimizer", "trials", "iters", "restarts", "seed"}, 2);

PyObject* tensornet_amplitude_batch(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    PyObject* arg[kMaxParams];
    if (!bind_fast(kBatchSpec, args, nargs, kwnames, arg)) return nullptr;
    SharedBorrow borrow;
    const Circuit* circuit = to_circuit_shared(arg[0], "circuit", borrow);
    if (circuit == nullptr) return nullptr;
    std::vector<Bitstring> bits;
    // The bitstrings are converted in input order, and the returned list keeps that order.
    if (!to_bitstrings(arg[1], bits)) return nullptr;
    OptimizerArgs oa;
    if (!convert_optimizer(arg, 2, 3, 6, oa)) return nullptr;
    auto optimizer = parse_optimizer(oa);
    if (!optimizer) return raise_value_error(optimizer.error());
    const uint64_t memory = physical_memory_bytes();
    auto r = without_lock(*circuit, [&](const Circuit& c) {
      return kivo_simulator::run_amplitude_batch(c, bits, optimizer.value(), memory);
    });
    if (!r) return raise_value_error(r.error());
    // The list is created at full size with empty slots, and PyList_SET_ITEM takes ownership of
    // each tuple. If a tuple fails, returning drops the list, which releases the items already set
    // and skips the empty slots.
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(r.value().size())));
    if (!list) return nullptr;
    for (size_t i = 0; i < r.value().size(); ++i) {
      PyObject* t = complex_tuple(r.value()[i]);
      if (t == nullptr) return nullptr;
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), t);
    }
    return list.release();
  });
}

// All five functions take vectorcall arguments with keyword names, matching their (self, args,
// nargs, kwnames) signature.
constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

// Each docstring starts with a signature line followed by "--" and a blank line, the form CPython
// reads as the text signature.
PyMethodDef g_amplitude_def = {
    "tensornet_amplitude", as_cfunction(&tensornet_amplitude), kFast,
    "tensornet_amplitude(circuit, bitstring, optimizer=\"random-greedy\", trials=32, iters=200, "
    "restarts=4, seed=None, gpu=False, max_width=0.0, max_slices=30)\n--\n\n"
    "텐서 네트워크 축약으로 진폭 ⟨bitstring|C|0…0⟩ 를 (re, im) 튜플로 계산합니다. 상태 벡터가 "
    "담기지 않는 깊거나 큰 회로에 적합합니다. bitstring 의 원소 q 는 큐비트 q 의 값 (0 또는 1) "
    "입니다. optimizer 는 축약 경로 탐색기 이름이며 trials / iters / restarts / seed 가 그 "
    "설정입니다. max_width > 0 이면 index 를 하나씩 골라 slicing 하고 configuration 별 축약을 "
    "합산합니다: 모든 중간 텐서가 2^max_width 원소 이하가 될 때까지 (max_width ≥ 16 이면 각 "
    "행렬곱의 두 피연산자와 결과를 합친 원소 수도) 고르되, 최대 max_slices 개 (많아야 63 개) "
    "까지입니다. 그 한도에 이르거나 더 줄일 index 가 없으면 중간 텐서가 2^max_width 보다 클 수 "
    "있습니다 (tensornet_plan 의 log2_width_per_worker 로 확인). gpu=True 이면 큰 행렬곱을 GPU "
    "에서 단정밀도로 계산합니다."};

PyMethodDef g_run_def = {
    "tensornet_run", as_cfunction(&tensornet_run), kFast,
    "tensornet_run(circuit, shots=0, seed=None, optimizer=\"random-greedy\", trials=32, iters=200, "
    "restarts=4, gpu=False)\n--\n\n"
    "적은 큐비트 수의 회로를 텐서 네트워크 축약으로 상태 벡터까지 계산하고, shots > 0 이면 그 "
    "상태에서 측정 결과를 샘플링해 SimulationResult 로 돌려줍니다. seed 는 경로 탐색기와 샘플링에 "
    "함께 쓰입니다 (None 이면 탐색기는 0, 샘플링은 OS 엔트로피). counts 의 키는 회로의 측정과 "
    "관계없이 모든 큐비트의 비트열 (qubit n-1 … qubit 0) 입니다 (run 은 classical bit 순). "
    "상태 벡터 전체 (2^n 원소) 를 만들므로, 그 상태가 메모리에 들어가지 않는 넓은 회로는 "
    "ValueError 이며 tensornet_amplitude / tensornet_amplitude_batch 로 필요한 진폭만 계산할 수 "
    "있습니다. gpu=True 이면 큰 행렬곱을 GPU 에서 단정밀도로 계산합니다."};

PyMethodDef g_expectation_def = {
    "tensornet_expectation", as_cfunction(&tensornet_expectation), kFast,
    "tensornet_expectation(circuit, terms, optimizer=\"random-greedy\", trials=32, iters=200, "
    "restarts=4, seed=None)\n--\n\n"
    "깊은 회로의 Pauli 합 기대값 ⟨ψ|H|ψ⟩ 를 텐서 네트워크 축약으로 계산해 (re, im) 튜플로 "
    "돌려줍니다. terms 는 [(pauli_string, coeff_re, coeff_im), …] 이며 문자열의 가장 오른쪽 "
    "문자가 큐비트 0 입니다."};

PyMethodDef g_cost_def = {
    "tensornet_contraction_cost", as_cfunction(&tensornet_contraction_cost), kFast,
    "tensornet_contraction_cost(circuit, optimizer=\"random-greedy\", trials=32, iters=200, "
    "restarts=4, seed=None)\n--\n\n"
    "선택된 축약 경로의 예상 비용 (log10_flops, log2_width) 를 돌려줍니다. 회로가 텐서 네트워크 "
    "엔진에 적합한지 판단하는 데 쓰며, width 는 가장 큰 중간 텐서의 큐비트 수입니다."};

PyMethodDef g_batch_def = {
    "tensornet_amplitude_batch", as_cfunction(&tensornet_amplitude_batch), kFast,
    "tensornet_amplitude_batch(circuit, bitstrings, optimizer=\"random-greedy\", trials=32, "
    "iters=200, restarts=4, seed=None)\n--\n\n"
    "여러 bitstring 의 진폭을 한 번의 경로 최적화와 병렬 축약으로 계산해 (re, im) 튜플의 리스트로 "
    "돌려줍니다 (입력 순서). cross-entropy benchmarking 처럼 진폭을 많이 계산할 때 적합합니다."};

}  // namespace

// Each accessor returns the address of its static method description, which lives for the process.
PyMethodDef* tensornet_amplitude_method_def() { return &g_amplitude_def; }
PyMethodDef* tensornet_run_method_def() { return &g_run_def; }
PyMethodDef* tensornet_expectation_method_def() { return &g_expectation_def; }
PyMethodDef* tensornet_contraction_cost_method_def() { return &g_cost_def; }
PyMethodDef* tensornet_amplitude_batch_method_def() { return &g_batch_def; }

}  // namespace kivo_python
