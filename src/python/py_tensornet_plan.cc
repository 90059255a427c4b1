/*
 * Exposes planning and distributed amplitude evaluation to Python. The three planning functions
 * bind the same eight parameters, convert them into PlanArgs, choose the optimiser and run the
 * planner on a copy of the circuit with the interpreter lock released. They return either a
 * 4-tuple summary or a dict of profile fields, optionally preceded by the path and the sliced
 * indices. The worker functions compute one worker's partial amplitude. One of them plans again
 * from the same options; the other takes a path and slice list, such as those from
 * tensornet_plan_with_path, which to_path and to_u64_list convert back. Driver errors become
 * ValueError, and a failed conversion returns null at once.
 */
#include "python/py_tensornet_plan.h"

#include <complex>
#include <string>
#include <vector>

#include "python/py_args.h"
#include "python/py_circuit.h"
#include "python/py_class.h"
#include "python/py_error.h"
#include "python/py_gpu_library.h"
#include "python/py_run_checks.h"
#include "python/py_tensornet_common.h"
#include "simulator/tn_plan.h"

namespace kivo_python {

using kivo_simulator::Bitstring;
using kivo_simulator::Circuit;
using kivo_simulator::PlanProfile;
using kivo_simulator::TnResult;
using C64 = std::complex<double>;

namespace {

// The planning options shared by the planning functions and the worker
// that plans on its own: the optimiser (default "hyper"), max_width and
// max_slices.
struct PlanArgs {
  // Planning defaults to the "hyper" optimiser rather than OptimizerArgs' "random-greedy"; the
  // counts and the seed keep their defaults.
  PlanArgs() { optimizer.name = "hyper"; }
  OptimizerArgs optimizer;
  // These defaults are repeated as text in KIVO_PLAN_ARGS below, so a change here must also be
  // made there or the docstring signatures will be wrong.
  double max_width = 27.0;
  uint64_t max_slices = 40;
};

// The optimiser arguments are converted first, then max_width and max_slices from slots width and
// width+1. For example, plan_call passes name 1, trials 2 (iters 3, restarts 4), seed 5 and width
// 6 (max_slices 7), which matches the order of plan_spec.
bool convert_plan_args(PyObject* const* arg, size_t name, size_t trials, size_t seed, size_t width,
                       PlanArgs& out) {
  if (!convert_optimizer(arg, name, trials, seed, out.optimizer)) return false;
  if (arg[width] != nullptr && !to_f64(arg[width], "max_width", out.max_width)) return false;
  if (arg[width + 1] != nullptr && !to_u64(arg[width + 1], "max_slices", out.max_slices)) return false;
  return true;
}

// A path argument: a sequence (not str) of 2-tuples of non-negative integers.
bool to_path(PyObject* obj, kivo_simulator::SsaPath& out) {
  // The items are collected into a tuple so the loop can read them by index; an empty sequence
  // gives an empty path.
  Ref items = sequence_tuple(obj, "path");
  if (!items) return false;
  const Py_ssize_t n = PyTuple_GET_SIZE(items.get());
  // out is sized up front and filled in place. On a failure it is left partly filled, but every
  // caller then returns null and discards it.
  out.resize(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyTuple_GET_ITEM(items.get(), i);
    // Each step must be a tuple of exactly two; error messages for the step and for both of its
    // fields carry the name "path".
    if (!check_tuple(item, "path", 2)) return false;
    auto& step = out[static_cast<size_t>(i)];
    if (!to_u64(PyTuple_GET_ITEM(item, 0), "path", step.first) ||
        !to_u64(PyTuple_GET_ITEM(item, 1), "path", step.second)) {
      return false;
    }
  }
  return true;
}

// Takes ownership of `value`: it is released whether or not the insertion succeeds, because the
// dict keeps its own reference. A null value, from a failed constructor, returns false without
// touching the dict, so callers can pass constructor calls straight in.
bool set_item(PyObject* dict, const char* key, PyObject* value) {
  if (value == nullptr) return false;
  const int rc = PyDict_SetItemString(dict, key, value);
  Py_DECREF(value);
  return rc == 0;
}

// Adds the 24 profile keys, in their fixed order.
bool add_profile(PyObject* d, const PlanProfile& p) {
  // u and f build a Python int or float and hand it to set_item, which owns it from then on.
  auto u = [&](const char* k, uint64_t v) { return set_item(d, k, PyLong_FromUnsignedLongLong(v)); };
  auto f = [&](const char* k, double v) { return set_item(d, k, PyFloat_FromDouble(v)); };
  // The && chain stops at the first failure and leaves the dict holding the keys added so far;
  // plan_call then returns null, and its Ref frees the dict.
  return u("n_qubits", p.n_qubits) && u("gate_count", p.gate_count) &&
         u("tensor_count", p.tensor_count) && u("index_count", p.index_count) &&
         u("initial_candidate_pairs", p.initial_candidate_pairs) && u("path_len", p.path_len) &&
         u("n_slices", p.n_slices) && u("n_configs", p.n_configs) &&
         f("log2_width_per_worker", p.log2_width_per_worker) &&
         f("log10_total_flops", p.log10_total_flops) && f("gateops_s", p.gateops_s) &&
         f("network_s", p.network_s) && f("path_s", p.path_s) && f("slicing_s", p.slicing_s) &&
         f("estimate_s", p.estimate_s) && f("total_s", p.total_s) && u("max_step_m", p.max_step_m) &&
         u("max_step_k", p.max_step_k) && u("max_step_n", p.max_step_n) &&
         u("max_step_output_elems", p.max_step_output_elems) &&
         u("max_step_workspace_elems", p.max_step_workspace_elems) &&
         f("max_step_log10_flops", p.max_step_log10_flops) &&
         u("direct_matmul_fallback_steps", p.direct_matmul_fallback_steps) &&
         u("largest_step_index", p.largest_step_index);
}

// Returns a new list of (i, j) int tuples, or null, in which case the Ref frees the partly filled
// list.
PyObject* path_list(const kivo_simulator::SsaPath& path) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(path.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < path.size(); ++i) {
    PyObject* t = Py_BuildValue("(KK)", static_cast<unsigned long long>(path[i].first),
                                static_cast<unsigned long long>(path[i].second));
    if (t == nullptr) return nullptr;
    // PyList_SET_ITEM steals `t`, so no decref follows. Slots not yet set are still null, which
    // freeing the list tolerates.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), t);
  }
  return list.release();
}

// Same pattern as path_list: one int per label, with the unfilled list released on failure.
PyObject* label_list(const std::vector<kivo_simulator::Label>& labels) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(labels.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < labels.size(); ++i) {
    PyObject* v = PyLong_FromUnsignedLongLong(labels[i]);
    if (v == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), v);
  }
  return list.release();
}

// ---- tensornet_plan, tensornet_plan_profile, tensornet_plan_with_path ----

enum class PlanForm { Summary, Profile, WithPath };

// The three planning functions share their arguments and differ in what
// they return.
PyObject* plan_call(const ParamSpec& spec, PlanForm form, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    PyObject* arg[kMaxParams];
    // arg has one slot per parameter of `spec`. The converters below treat a null slot as an
    // absent optional argument.
    if (!bind_fast(spec, args, nargs, kwnames, arg)) return nullptr;
    SharedBorrow borrow;
    const Circuit* circuit = to_circuit_shared(arg[0], "circuit", borrow);
    if (circuit == nullptr) return nullptr;
    PlanArgs pa;
    // The slot numbers follow plan_spec: optimizer 1, trials 2, seed 5, max_width 6. Because seed
    // (5) comes after name (1), the seed is converted last.
    if (!convert_plan_args(arg, 1, 2, 5, 6, pa)) return nullptr;
    auto optimizer = parse_optimizer(pa.optimizer);
    // An unknown optimiser name raises ValueError before any planning starts and before the
    // circuit is copied.
    if (!optimizer) return raise_value_error(optimizer.error());
    // Read while the lock is still held, then passed to the planner together with max_slices and
    // max_width.
    const uint64_t memory = physical_memory_bytes();
    if (form == PlanForm::Summary) {
      // The lambda works on the copy made by without_lock, not on the borrowed circuit, so the
      // planner never reads the Python-owned circuit while the lock is released.
      auto r = without_lock(*circuit, [&](const Circuit& c) {
        return kivo_simulator::plan_amplitude(c, optimizer.value(), pa.max_slices, pa.max_width, memory);
      });
      if (!r) return raise_value_error(r.error());
      const auto& s = r.value();
      // K converts the two unsigned counts. The tuple is (n_slices, n_configs,
      // log2_width_per_worker, log10_total_flops).
      return Py_BuildValue("(KKdd)", static_cast<unsigned long long>(s.n_slices),
                           static_cast<unsigned long long>(s.n_configs), s.log2_width_per_worker,
                           s.log10_total_flops);
    }
    // Profile and WithPath both call the with-path planner, which returns the plan and its profile
    // together; only WithPath uses the plan.
    auto r = without_lock(*circuit, [&](const Circuit& c) {
      return kivo_simulator::plan_amplitude_with_path(c, optimizer.value(), pa.max_slices, pa.max_width,
                                                      memory);
    });
    if (!r) return raise_value_error(r.error());
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) return nullptr;
    // Only WithPath adds "path" and "sliced_indices". They are inserted before the profile keys,
    // so they come first in the dict's order.
    if (form == PlanForm::WithPath) {
      if (!set_item(dict.get(), "path", path_list(r.value().plan.path)) ||
          !set_item(dict.get(), "sliced_indices", label_list(r.value().plan.sliced))) {
        return nullptr;
      }
    }
    if (!add_profile(dict.get(), r.value().profile)) return nullptr;
    return dict.release();
  });
}

// The trailing count equals the number of leading parameters without a default in the docstring
// signatures: 1 here, 4 for the worker, 6 for the worker with a plan.
constexpr ParamSpec plan_spec(const char* name) {
  // This order fixes the slot numbers that plan_call passes to convert_plan_args as (arg, 1, 2, 5,
  // 6, ...).
  return make_spec(nullptr, name,
                   {"circuit", "optimizer", "trials", "iters", "restarts", "seed", "max_width", "max_slices"}, 1);
}

// The three specs differ only in the function name they carry.
constexpr ParamSpec kPlanSpec = plan_spec("tensornet_plan");
constexpr ParamSpec kProfileSpec = plan_spec("tensornet_plan_profile");
constexpr ParamSpec kWithPathSpec = plan_spec("tensornet_plan_with_path");

PyObject* tensornet_plan(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return plan_call(kPlanSpec, PlanForm::Summary, args, nargs, kwnames);
}

PyObject* tensornet_plan_profile(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return plan_call(kProfileSpec, PlanForm::Profile, args, nargs, kwnames);
}

PyObject* tensornet_plan_with_path(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return plan_call(kWithPathSpec, PlanForm::WithPath, args, nargs, kwnames);
}

// ---- tensornet_amplitude_worker ----

constexpr ParamSpec kWorkerSpec =
    make_spec(nullptr, "tensornet_amplitude_worker",
              {"circuit", "bitstring", "n_workers", "worker_id", "optimizer", "trials", "iters",
               "restarts", "seed", "max_width", "max_slices", "gpu"},
              4);

PyObject* tensornet_amplitude_worker(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    PyObject* arg[kMaxParams];
    if (!bind_fast(kWorkerSpec, args, nargs, kwnames, arg)) return nullptr;
    SharedBorrow borrow;
    const Circuit* circuit = to_circuit_shared(arg[0], "circuit", borrow);
    if (circuit == nullptr) return nullptr;
    Bitstring bits;
    uint64_t n_workers = 0, worker_id = 0;
    PlanArgs pa;
    bool gpu = false;
    // The slots follow kWorkerSpec: optimizer 4, trials 5 (iters 6, restarts 7), seed 8, max_width
    // 9 (max_slices 10), gpu 11. Conversion stops at the first failure, leaving the remaining
    // slots unread.
    if (!to_bitstring(arg[1], "bitstring", bits) || !to_u64(arg[2], "n_workers", n_workers) ||
        !to_u64(arg[3], "worker_id", worker_id) || !convert_plan_args(arg, 4, 5, 8, 9, pa) ||
        !to_flag(arg[11], "gpu", gpu)) {
      return nullptr;
    }
    auto optimizer = parse_optimizer(pa.optimizer);
    if (!optimizer) return raise_value_error(optimizer.error());
    // The GPU library is located only when gpu is true, with the lock held and before the circuit
    // is copied; a failed lookup returns null at once.
    if (gpu && !locate_gpu_library()) return nullptr;
    const uint64_t memory = physical_memory_bytes();
    TnResult<C64> r = without_lock(*circuit, [&](const Circuit& c) {
      // The CPU and GPU drivers share one signature, so the choice is a plain function pointer
      // taken on the unlocked thread.
      auto run = gpu ? kivo_simulator::run_amplitude_worker_gpu : kivo_simulator::run_amplitude_worker;
      return run(c, bits, optimizer.value(), pa.max_slices, pa.max_width, n_workers, worker_id, memory);
    });
    if (!r) return raise_value_error(r.error());
    return complex_tuple(r.value());
  });
}

// ---- tensornet_amplitude_worker_with_plan ----

constexpr ParamSpec kWithPlanSpec =
    make_spec(nullptr, "tensornet_amplitude_worker_with_plan",
              {"circuit", "bitstring", "path", "sliced_indices", "n_workers", "worker_id", "gpu"}, 6);

PyObject* tensornet_amplitude_worker_with_plan(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                               PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    PyObject* arg[kMaxParams];
    if (!bind_fast(kWithPlanSpec, args, nargs, kwnames, arg)) return nullptr;
    SharedBorrow borrow;
    const Circuit* circuit = to_circuit_shared(arg[0], "circuit", borrow);
    if (circuit == nullptr) return nullptr;
    Bitstring bits;
    kivo_simulator::SsaPath path;
    std::vector<uint64_t> sliced;
    uint64_t n_workers = 0, worker_id = 0;
    bool gpu = false;
    // The slots follow kWithPlanSpec: path 2, sliced_indices 3, n_workers 4, worker_id 5, gpu 6.
    // No optimiser is parsed, because the given path and slices take the place of planning.
    if (!to_bitstring(arg[1], "bitstring", bits) || !to_path(arg[2], path) ||
        !to_u64_list(arg[3], "sliced_indices", sliced) || !to_u64(arg[4], "n_workers", n_workers) ||
        !to_u64(arg[5], "worker_id", worker_id) || !to_flag(arg[6], "gpu", gpu)) {
      return nullptr;
    }
    if (gpu && !locate_gpu_library()) return nullptr;
    const uint64_t memory = physical_memory_bytes();
    TnResult<C64> r = without_lock(*circuit, [&](const Circuit& c) {
      auto run = gpu ? kivo_simulator::run_amplitude_worker_with_plan_gpu
                     : kivo_simulator::run_amplitude_worker_with_plan;
      return run(c, bits, path, sliced, n_workers, worker_id, memory);
    });
    if (!r) return raise_value_error(r.error());
    return complex_tuple(r.value());
  });
}

// Every function here uses the fast-call convention with keywords, which matches their (args,
// nargs, kwnames) signatures.
constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

// Parameter text with defaults, shared by the docstring signatures. It must match the PlanArgs and
// OptimizerArgs defaults, since nothing ties them together.
#define KIVO_PLAN_ARGS \
  "optimizer=\"hyper\", trials=32, iters=200, restarts=4, seed=None, max_width=27.0, max_slices=40"

// Python takes __text_signature__ from the "name(...)\n--\n\n" prefix of a builtin's docstring, so
// this prefix must stay in exactly that form.
PyMethodDef g_plan_def = {
    "tensornet_plan", as_cfunction(&tensornet_plan), kFast,
    "tensornet_plan(circuit, " KIVO_PLAN_ARGS ")\n--\n\n"
    "축약 경로와 slicing 할 index 를 함께 고른 계획을 요약해 (n_slices, n_configs, "
    "log2_width_per_worker, log10_flops) 튜플로 돌려줍니다: slicing 된 index 수, configuration 수 "
    "2^n_slices, configuration 하나의 최대 중간 텐서 크기의 log2, 모든 configuration 을 합친 "
    "연산량의 log10. index 는 모든 중간 텐서가 2^max_width 원소 이하가 될 때까지 (max_width ≥ 16 "
    "이면 각 행렬곱의 두 피연산자와 결과를 합친 원소 수도) 하나씩 고르되 최대 max_slices 개 "
    "(많아야 63 개) 까지이므로, 그 한도에 이르거나 더 줄일 index 가 없으면 "
    "log2_width_per_worker 가 max_width 보다 클 수 있습니다."};

PyMethodDef g_profile_def = {
    "tensornet_plan_profile", as_cfunction(&tensornet_plan_profile), kFast,
    "tensornet_plan_profile(circuit, " KIVO_PLAN_ARGS ")\n--\n\n"
    "분산 slicing 계획과, 큰 네트워크에서 계획 단계의 병목을 보여주는 분석 (게이트 변환, 네트워크 "
    "구성, 경로 탐색, slicing, 비용 추정에 걸린 초, 가장 큰 행렬곱 단계의 크기) 을 dict 로 "
    "돌려줍니다."};

PyMethodDef g_with_path_def = {
    "tensornet_plan_with_path", as_cfunction(&tensornet_plan_with_path), kFast,
    "tensornet_plan_with_path(circuit, " KIVO_PLAN_ARGS ")\n--\n\n"
    "tensornet_plan_profile 의 dict 앞에 재사용할 수 있는 \"path\" ((i, j) 튜플의 리스트) 와 "
    "\"sliced_indices\" (index 번호의 리스트) 를 더해 돌려줍니다. 부모가 한 번 계획해 같은 회로와 "
    "함께 각 worker 의 tensornet_amplitude_worker_with_plan 에 넘깁니다."};

PyMethodDef g_worker_def = {
    "tensornet_amplitude_worker", as_cfunction(&tensornet_amplitude_worker), kFast,
    "tensornet_amplitude_worker(circuit, bitstring, n_workers, worker_id, " KIVO_PLAN_ARGS
    ", gpu=False)\n--\n\n"
    "n_workers 개 worker 중 worker_id 번이 맡은 slice configuration 들의 부분 진폭을 (re, im) "
    "튜플로 돌려줍니다. 모든 worker 의 부분 진폭을 더하면 진폭 ⟨bitstring|C|0…0⟩ 입니다. 각 "
    "worker 가 같은 옵션으로 스스로 계획합니다. gpu=True 이면 큰 행렬곱을 GPU 에서 단정밀도로 "
    "계산합니다."};

PyMethodDef g_with_plan_def = {
    "tensornet_amplitude_worker_with_plan", as_cfunction(&tensornet_amplitude_worker_with_plan), kFast,
    "tensornet_amplitude_worker_with_plan(circuit, bitstring, path, sliced_indices, n_workers, "
    "worker_id, gpu=False)\n--\n\n"
    "부모가 tensornet_plan_with_path 로 한 번 계산한 path 와 sliced_indices 를 재사용해, worker "
    "worker_id 의 부분 진폭을 (re, im) 튜플로 돌려줍니다. 이 회로의 네트워크에 맞지 않는 path 나 "
    "index 는 ValueError 로 거절됩니다. gpu=True 이면 큰 행렬곱을 GPU 에서 단정밀도로 "
    "계산합니다."};

#undef KIVO_PLAN_ARGS

}  // namespace

// Each returns a pointer to a static definition in this file, which lives as long as the process.
PyMethodDef* tensornet_plan_method_def() { return &g_plan_def; }
PyMethodDef* tensornet_plan_profile_method_def() { return &g_profile_def; }
PyMethodDef* tensornet_plan_with_path_method_def() { return &g_with_path_def; }
PyMethodDef* tensornet_amplitude_worker_method_def() { return &g_worker_def; }
PyMethodDef* tensornet_amplitude_worker_with_plan_method_def() { return &g_with_plan_def; }

}  // namespace kivo_python
