/*
 * Entry point that runs a circuit on the backend named by engine.backend. run turns every backend
 * failure into a fatal error. run_checked installs a forwarding report hook once and silences
 * fatal reports on the calling thread for the call. It returns CUDA, GPU and sparse failures as
 * error results instead. panic_to_gpu_error and panic_hint turn a caught exception into GpuError
 * text with an advice suffix. On the GPU density backend, circuits with top-level two-qubit noise
 * go to the CPU density path in single precision.
 */
#include "simulator/engine.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>
#include <string>

#include "common/error.h"
#include "common/fmt.h"
#include "simulator/dm_path.h"
#include "simulator/gpu_density_path.h"
#include "simulator/gpu_mps_path.h"
#include "simulator/mps_path.h"
#include "simulator/sparse_path.h"
#include "simulator/gpu_sv_path.h"
#include "simulator/sv_path.h"

namespace kivo_simulator {

using kivo_gpu::GpuError;

namespace {

// Makes the hook installation in ensure_panic_hook_installed happen once per process.
std::once_flag INSTALL;

// SUPPRESS_PANIC_OUTPUT: the thread's kivo_common::fatal_reports_quiet(),
// which a thread started to run part of the call on a stack of its own (the
// GPU device creation) takes over from the calling thread.

// Takes the installed report hook and puts in its place one that owns it
// and forwards to it, except on threads that are inside run_checked.
void install_tavro_sim_panic_hook() {
  // A shared pointer because the lambda must capture it before set_fatal_report_hook returns the
  // old hook that then fills it.
  auto previous = std::make_shared<kivo_common::FatalReportHook>();
  *previous = kivo_common::set_fatal_report_hook([previous](std::string_view message) {
    // A quiet thread drops the report entirely; other threads reach the old hook only if one was
    // installed.
    if (kivo_common::fatal_reports_quiet()) return;
    if (*previous) (*previous)(message);
  });
}

// Sets the thread's flag for the lifetime of the guard; clears it on every
// way out, exceptions included.
class SuppressPanicOutput {
 public:
  SuppressPanicOutput() { kivo_common::set_fatal_reports_quiet(true); }
  // Sets the flag to false rather than restoring its prior value, so with nested guards on one
  // thread the flag is cleared when the inner guard ends.
  ~SuppressPanicOutput() { kivo_common::set_fatal_reports_quiet(false); }
  // Copying is deleted so that only one destructor clears the flag.
  SuppressPanicOutput(const SuppressPanicOutput&) = delete;
  SuppressPanicOutput& operator=(const SuppressPanicOutput&) = delete;
};

// Advice suffixes that panic_to_gpu_error appends after the panic message; panic_hint chooses at
// most one.
constexpr std::string_view kMemoryHint =
    " — GPU/unified memory 부족.  다른 프로세스 종료 후 재시도 또는 method='statevector' (CPU "
    "호스트 RAM) 사용 권장.  사용자 환경에 따라 N 별 sv 크기는 N=28→2 GiB, N=29→4 GiB, N=30→8 "
    "GiB, N=31→16 GiB, N=32→32 GiB (f32) — intermediate buffer 추가 1~2 GiB 필요";
constexpr std::string_view kBufferSizeHint =
    " — 회로 크기가 GPU buffer 한계 초과.  더 작은 N 으로 시도하거나 method='statevector' (CPU) "
    "사용.";
constexpr std::string_view kDispatchHint =
    " — workgroup dispatch 한계 초과.  실 GPU 에선 보통 풀려있음 — driver 업데이트 시도, 또는 "
    "method='statevector' (CPU) 사용.";
constexpr std::string_view kBindingHint =
    " — storage buffer binding 한계 초과.  더 작은 N 으로 시도하거나 method='statevector' (CPU) "
    "사용.";

// A plain substring search that is true as soon as any needle occurs.
bool contains_any(std::string_view haystack, std::initializer_list<std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view n) { return haystack.find(n) != std::string_view::npos; });
}

constexpr std::string_view kCudaF64Message =
    "cuda statevector f64: tavro-sim 이 'gpu-cuda' feature 없이 빌드됨";
constexpr std::string_view kCudaF32Message =
    "cuda statevector: tavro-sim 이 'gpu-cuda' feature 없이 빌드됨. NVIDIA GPU 와 cuQuantum 이 "
    "설치된 머신에서 'gpu-cuda' feature 를 켜고 다시 빌드해야 합니다.";

// Both messages become Unsupported errors; only the text depends on the precision.
GpuError cuda_error(bool use_f64) {
  return GpuError::Unsupported(std::string(use_f64 ? kCudaF64Message : kCudaF32Message));
}

// Looks only at the top-level list; two-qubit noise inside a control-flow body does not count.
bool has_top_level_noise2(const Circuit& circuit) {
  return std::any_of(circuit.instructions.begin(), circuit.instructions.end(),
                     [](const Instruction& ins) { return ins.is<ApplyNoise2>(); });
}

}  // namespace

void ensure_panic_hook_installed() { std::call_once(INSTALL, install_tavro_sim_panic_hook); }

bool suppress_panic_output() { return kivo_common::fatal_reports_quiet(); }

std::string_view panic_hint(std::string_view message) {
  std::string lower(message);
  for (char& ch : lower) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  // Memory patterns are matched on an ASCII-lowercased copy, so "Out Of Memory" matches. Groups
  // are tried in order, so a message containing both "oom" and "Buffer size" gets the memory hint.
  if (contains_any(lower, {"out of memory", "outofmemory", "oom", "not enough memory",
                           "memory allocation failed"})) {
    return kMemoryHint;
  }
  // These three groups are matched case-sensitively on the original message.
  if (contains_any(message, {"Buffer size", "max buffer size"})) return kBufferSizeHint;
  if (contains_any(message, {"dispatch group size", "workgroups_per_dimension"})) return kDispatchHint;
  if (contains_any(message, {"buffer_binding_size", "Buffer binding"})) return kBindingHint;
  return {};
}

// Builds the text "<context> panic: <message><hint>" plus a fixed note. std::exception,
// std::string and non-null C-string payloads supply the message; a null payload or any other type
// keeps the placeholder.
GpuError panic_to_gpu_error(std::string_view context, std::exception_ptr payload) {
  std::string message = "(non-string panic payload)";
  try {
    if (payload) std::rethrow_exception(payload);
  } catch (const std::exception& e) {
    message = e.what();
  } catch (const std::string& s) {
    message = s;
  } catch (const char* s) {
    if (s != nullptr) message = s;
  } catch (...) {
  }
  payload = nullptr;  // the payload is released here
  std::string text(context);
  text += " panic: ";
  text += message;
  text += panic_hint(message);
  text += "\n  (이 에러는 v0.5.1 부터 PyValueError 로 노출됨)";
  return GpuError::Other(std::move(text));
}

// Every failure here is fatal, and GPU and sparse errors are formatted into the fatal message.
SimulationResult run(const ExecutionEngine& engine, const Circuit& circuit, uint64_t shots) {
  switch (engine.backend) {
    case BackendKind::CpuStatevector:
      return run_cpu_statevector(engine, circuit, shots);
    case BackendKind::CpuDensity:
      return run_cpu_density(engine, circuit, shots);
    case BackendKind::CpuMps:
      return run_cpu_mps(engine, circuit, shots);
    // Always fails: cuda_error is built without any attempt to run.
    case BackendKind::CudaStatevector:
      kivo_common::fatal(kivo_common::fill(
          engine.use_f64 ? "cuda statevector f64 backend 실패: {}" : "cuda statevector backend 실패: {}",
          {cuda_error(engine.use_f64).display()}));
    case BackendKind::WgpuStatevector: {
      auto r = run_wgpu_statevector(engine.seed, circuit, shots);
      if (!r) kivo_common::fatal(kivo_common::fill("wgpu statevector backend 실패: {}", {r.error().display()}));
      return std::move(r).value();
    }
    case BackendKind::WgpuDensity: {
      if (has_top_level_noise2(circuit)) {
        // A copy, so the caller's engine keeps its precision; forcing single precision yields the
        // same result variant as the GPU density path.
        ExecutionEngine f32 = engine;
        f32.use_f64 = false;
        return run_cpu_density(f32, circuit, shots);
      }
      auto r = run_wgpu_density(engine.seed, circuit, shots);
      if (!r) kivo_common::fatal(kivo_common::fill("wgpu density backend 실패: {}", {r.error().display()}));
      return std::move(r).value();
    }
    case BackendKind::WgpuMps: {
      auto r = run_wgpu_mps(engine, circuit, shots);
      if (!r) kivo_common::fatal(kivo_common::fill("wgpu MPS backend 실패: {}", {r.error().display()}));
      return std::move(r).value();
    }
    case BackendKind::CpuSparse: {
      auto r = run_sparse_dispatch(engine, circuit, shots);
      if (!r.ok()) kivo_common::fatal(kivo_common::fill("sparse backend 실패: {}", {r.error()}));
      return std::move(r).value();
    }
  }
  // Reached only when backend holds a value outside the enumerators handled above.
  kivo_common::unreachable("backend kind out of range");
}

// Dispatches like run, but CPU backends still go through run, so their failures stay fatal. CUDA
// returns its error directly, the GPU paths are wrapped by run_guarded under a context name, and
// sparse errors become Unsupported.
RunResult run_checked(const ExecutionEngine& engine, const Circuit& circuit, uint64_t shots) {
  ensure_panic_hook_installed();
  // Declared before the switch so that the flag is cleared on every return and every exception.
  SuppressPanicOutput suppress;
  switch (engine.backend) {
    case BackendKind::CpuStatevector:
    case BackendKind::CpuDensity:
    case BackendKind::CpuMps:
      return RunResult(run(engine, circuit, shots));
    case BackendKind::CudaStatevector:
      return RunResult::err(cuda_error(engine.use_f64));
    case BackendKind::WgpuStatevector:
      return run_guarded("wgpu statevector", [&]() -> RunResult {
        auto r = run_wgpu_statevector(engine.seed, circuit, shots);
        if (!r) return RunResult::err(r.error());
        return RunResult(SimulationResult(std::move(r).value()));
      });
    case BackendKind::WgpuDensity:
      // Two-qubit noise has no GPU kernel: such circuits run on the CPU
      // single-precision density path, with the same result variant.
      if (has_top_level_noise2(circuit)) return RunResult(run(engine, circuit, shots));
      return run_guarded("wgpu density", [&]() -> RunResult {
        auto r = run_wgpu_density(engine.seed, circuit, shots);
        if (!r) return RunResult::err(r.error());
        return RunResult(SimulationResult(std::move(r).value()));
      });
    case BackendKind::WgpuMps:
      // Guarded like the other GPU paths, so a missing GPU or a device
      // limit is the user's ValueError, not an internal error.
      return run_guarded("wgpu MPS", [&]() -> RunResult {
        auto r = run_wgpu_mps(engine, circuit, shots);
        if (!r) return RunResult::err(r.error());
        return RunResult(SimulationResult(std::move(r).value()));
      });
    case BackendKind::CpuSparse: {
      auto r = run_sparse_dispatch(engine, circuit, shots);
      // Sparse failures are reported as Unsupported GpuErrors carrying the sparse error text.
      if (!r.ok()) return RunResult::err(GpuError::Unsupported(r.error()));
      return RunResult(std::move(r).value());
    }
  }
  kivo_common::unreachable("backend kind out of range");
}

}  // namespace kivo_simulator
