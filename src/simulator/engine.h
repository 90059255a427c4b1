// The engine's entry points: run_checked (the one entry of a simulation
// request) and the unchecked driver run beneath it, plus the process-wide
// panic hook and the mapping of fatal errors caught in GPU runs to GpuError.
#pragma once

#include <cxxabi.h>

#include <cstdint>
#include <exception>
#include <string_view>
#include <utility>

#include "common/error.h"
#include "common/interrupt.h"
#include "common/result.h"
#include "gpu/gpu_error.h"
#include "simulator/circuit.h"
#include "simulator/engine_options.h"
#include "simulator/simulation_result.h"

namespace kivo_simulator {

using RunResult = kivo_common::Result<SimulationResult, kivo_gpu::GpuError>;

// Installs the engine's panic hook once per process, marks the calling
// thread as running an engine call for the duration (fatal-error reports
// raised on this thread are then silent; the flag is cleared on every way
// out), and routes by engine.backend. Backends that cannot run here come
// back as GpuError::Unsupported, and so do the sparse path's errors (its
// message text, "sparse backend 실패: {}" in run); fatal errors of the CPU paths pass through
// as kivo_common::FatalError, and a kivo_common::UserError raised during the
// computation (an unmeasurable state) passes through unchanged.
RunResult run_checked(const ExecutionEngine& engine, const Circuit& circuit, uint64_t shots);

// The unchecked driver: routes by engine.backend and engine.use_f64 and
// turns every failure into a FatalError, except a UserError, which passes
// through.
SimulationResult run(const ExecutionEngine& engine, const Circuit& circuit, uint64_t shots);

// Runs the engine's hook installation if no call has run it yet in this
// process; concurrent callers wait for the first one.
void ensure_panic_hook_installed();

// The calling thread's SUPPRESS_PANIC_OUTPUT flag (true exactly while
// run_checked runs on this thread).
bool suppress_panic_output();

// GpuError::Other for a fatal error caught in a guarded GPU run:
// "{context} panic: {message}{hint}\n  (이 에러는 v0.5.1 부터 PyValueError 로 노출됨)".
// The message is the payload's text (a std::exception's what(), a thrown
// std::string or C string), else "(non-string panic payload)"; the hint is
// chosen from the message (memory, buffer size, dispatch, binding, none).
kivo_gpu::GpuError panic_to_gpu_error(std::string_view context, std::exception_ptr payload);

// The hint appended for a panic message, possibly empty.
std::string_view panic_hint(std::string_view message);

// Runs fn() (returning a RunResult) and turns anything it throws into
// panic_to_gpu_error(context, ...), except a UserError, which is the user's
// failure rather than the backend's, Interrupted (the caller asked the run
// to stop), both rethrown as they are, and a thread's forced unwind, which
// must go on. The guard of the GPU run paths.
template <class Fn>
RunResult run_guarded(std::string_view context, Fn&& fn) {
  try {
    return std::forward<Fn>(fn)();
  } catch (const kivo_common::UserError&) {
    throw;
  } catch (const kivo_common::Interrupted&) {
    throw;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    return RunResult::err(panic_to_gpu_error(context, std::current_exception()));
  }
}

}  // namespace kivo_simulator
