#include "python/py_run.h"

#include <optional>
#include <utility>

#include "python/py_args.h"
#include "python/py_circuit.h"
#include "python/py_class.h"
#include "python/py_error.h"
#include "python/py_gpu_library.h"
#include "python/py_result.h"
#include "python/py_run_checks.h"
#include "python/py_unlocked.h"
#include "simulator/engine.h"

namespace kivo_python {

using kivo_simulator::Circuit;
using kivo_simulator::RunResult;

namespace {

constexpr ParamSpec kRunSpec =
    make_spec(nullptr, "run",
              {"circuit", "shots", "seed", "precision", "backend", "max_bond_dim",
               "trunc_threshold", "sparse_max_entries", "sparse_epsilon"},
              1);

// Converts the bound arguments after `circuit` and `shots`; defaults stay
// where an argument was not given.
bool convert_options(PyObject* const* arg, RunOptions& o) {
  if (arg[2] != nullptr && arg[2] != Py_None) {
    uint64_t seed = 0;
    if (!to_u64(arg[2], "seed", seed)) return false;
    o.seed = seed;
  }
  return (arg[3] == nullptr || to_str(arg[3], "precision", o.precision)) &&
         (arg[4] == nullptr || to_str(arg[4], "backend", o.backend)) &&
         (arg[5] == nullptr || to_u64(arg[5], "max_bond_dim", o.max_bond_dim)) &&
         (arg[6] == nullptr || to_f64(arg[6], "trunc_threshold", o.trunc_threshold)) &&
         (arg[7] == nullptr || to_u64(arg[7], "sparse_max_entries", o.sparse_max_entries)) &&
         (arg[8] == nullptr || to_f64(arg[8], "sparse_epsilon", o.sparse_epsilon));
}

// Runs the engine on `copy` without the interpreter lock and drops the copy
// before the lock is taken back. Nothing thrown leaves the unlocked region:
// a C++ exception is carried out and rethrown under the lock, where the
// call's guard turns it into a Python exception.
RunResult run_unlocked(const kivo_simulator::ExecutionEngine& engine,
                       std::optional<Circuit>& copy, uint64_t shots) {
  return call_unlocked([&] {
    // Dropped inside the unlocked region, whatever way the run ends.
    struct Drop {
      std::optional<Circuit>& c;
      ~Drop() { c.reset(); }
    } drop{copy};
    return kivo_simulator::run_checked(engine, *copy, shots);
  });
}

PyObject* run(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    PyObject* arg[kMaxParams];
    if (!bind_fast(kRunSpec, args, nargs, kwnames, arg)) return nullptr;
    // Held shared until the call returns, so the circuit cannot change
    // while the engine runs on its copy.
    SharedBorrow borrow;
    const Circuit* circuit = to_circuit_shared(arg[0], "circuit", borrow);
    if (circuit == nullptr) return nullptr;
    uint64_t shots = 1024;
    if (arg[1] != nullptr && !to_u64(arg[1], "shots", shots)) return nullptr;
    RunOptions options;
    if (!convert_options(arg, options)) return nullptr;

    auto engine = engine_from_options(options);
    if (!engine) return raise_value_error(engine.error());
    if (auto refusal = capacity_refusal(engine.value(), *circuit, physical_memory_bytes())) {
      return raise_value_error(*refusal);
    }
    if (kivo_simulator::uses_gpu(engine.value().backend) && !locate_gpu_library()) return nullptr;

    std::optional<Circuit> copy(std::in_place, *circuit);
    RunResult outcome = run_unlocked(engine.value(), copy, shots);
    if (!outcome) return raise_value_error(outcome.error().display());
    return wrap_result(std::move(outcome).value());
  });
}

PyMethodDef g_run_def = {
    "run", as_cfunction(&run), METH_FASTCALL | METH_KEYWORDS,
    "run(circuit, shots=1024, seed=None, precision=\"f64\", backend=\"statevector\", "
    "max_bond_dim=64, trunc_threshold=0.0, sparse_max_entries=16777216, sparse_epsilon=0.0)\n"
    "--\n\n"
    "회로를 시뮬레이션하고 SimulationResult 를 돌려줍니다. shots 는 측정 샘플 수 (0 이면 "
    "최종 상태만), seed 가 None 이면 OS 엔트로피로 난수를 초기화합니다. precision 은 'f32' 또는 "
    "'f64', backend 는 'statevector' / 'density_matrix' / 'wgpu' / 'wgpu_density_matrix' / "
    "'cuda' / 'mps' / 'wgpu_mps' / 'sparse' 중 하나입니다. max_bond_dim 과 trunc_threshold 는 "
    "MPS backend 의 bond 차원 한계와 특이값 절단 임계값, sparse_max_entries 와 sparse_epsilon 은 "
    "sparse backend 의 최대 진폭 수와 가지치기 임계값입니다. trunc_threshold 의 기본값 0.0 은 "
    "수치적으로 0 인 특이값까지 max_bond_dim 안에서 모두 남기므로, 상태의 Schmidt rank 가 작아도 "
    "bond 가 한도까지 커지고 그만큼 느려집니다 (상태는 같습니다. 예: 50 큐비트 depth-10 brickwork, "
    "max_bond_dim=64 에서 10 배 이상). 다른 MPS 시뮬레이터의 기본 절단과 같게 하려면 "
    "trunc_threshold=1e-8 (1e-8 미만의 특이값을 버림, 버린 값 하나의 가중치는 1e-16 미만) 을 "
    "주십시오. MPS 와 sparse_epsilon > 0 인 sparse 실행에서 norm² 가 precision 의 가장 작은 정규수 "
    "(f32 1.2e-38, f64 2.2e-308) 보다 작아진 상태는 shot 샘플링과 상태로 가중치를 정하는 trajectory "
    "의 선택 (측정, reset, damping·Kraus noise) 이 ValueError 로 거부합니다 (결과의 readout 도 같은 "
    "규칙, SimulationResult.mps_final_norm_sq 참고). 계산하는 동안 GIL 을 해제하며, "
    "그동안 회로를 변경하려는 다른 스레드는 RuntimeError 를 받습니다. 옵션 오류와 backend 오류는 "
    "ValueError 로 보고됩니다."};

}  // namespace

PyMethodDef* run_method_def() { return &g_run_def; }

}  // namespace kivo_python
