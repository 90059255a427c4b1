/*
 * Exercises the engine entry points end to end on the CPU backends, the refused CUDA kind and the
 * mapping of caught errors to GpuError. Each run_checked test also checks the thread's
 * panic-output flag afterwards, because run_checked must clear it after success, FatalError,
 * UserError and Interrupted alike. The hint strings and trailer below are compared verbatim with
 * what panic_to_gpu_error builds, so a change to those texts must be mirrored here. Interruption
 * tests install an InterruptScope whose poll callback counts its calls through a void pointer.
 */
#include "simulator/engine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "common/error.h"
#include "common/interrupt.h"

namespace kivo_simulator {
namespace {

using kivo_gpu::GpuError;
using kivo_core::GateKind;

// Appended after the hint, or after the bare message when there is no hint, to every message
// panic_to_gpu_error builds, whatever the payload kind.
const std::string kTrailer = "\n  (이 에러는 v0.5.1 부터 PyValueError 로 노출됨)";
// Expected verbatim after a panic message classified as out of memory; the hint tests concatenate
// these constants rather than matching substrings.
const std::string kMemoryHint =
    " — GPU/unified memory 부족.  다른 프로세스 종료 후 재시도 또는 method='statevector' (CPU 호스트 "
    "RAM) 사용 권장.  사용자 환경에 따라 N 별 sv 크기는 N=28→2 GiB, N=29→4 GiB, N=30→8 GiB, "
    "N=31→16 GiB, N=32→32 GiB (f32) — intermediate buffer 추가 1~2 GiB 필요";
const std::string kBufferHint =
    " — 회로 크기가 GPU buffer 한계 초과.  더 작은 N 으로 시도하거나 method='statevector' (CPU) 사용.";
const std::string kDispatchHint =
    " — workgroup dispatch 한계 초과.  실 GPU 에선 보통 풀려있음 — driver 업데이트 시도, 또는 "
    "method='statevector' (CPU) 사용.";
const std::string kBindingHint =
    " — storage buffer binding 한계 초과.  더 작은 N 으로 시도하거나 method='statevector' (CPU) 사용.";

// Bell pair: measuring both qubits yields only "00" or "11", which every count check in this file
// relies on.
Circuit bell() {
  Circuit c;
  c.n_qubits = 2;
  c.h(0);
  c.cx(0, 1);
  c.measure_all();
  return c;
}

// Seed 17 is fixed for every engine here, so two runs of the same circuit draw the same samples;
// APollThatNeverStopsChangesNoResult depends on that.
ExecutionEngine engine_for(BackendKind kind, bool use_f64 = true) {
  return ExecutionEngine::create(17, use_f64, kind);
}

TEST(RunChecked, CpuStatevectorRunsInTheChosenPrecision) {
  for (bool f64 : {true, false}) {
    const RunResult r = run_checked(engine_for(BackendKind::CpuStatevector, f64), bell(), 100);
    ASSERT_TRUE(r.ok());
    // The result records which precision the statevector path ran in, and every shot lands in the
    // counts, so they must sum to the shot count.
    EXPECT_EQ(result_precision(r.value()), f64 ? "f64" : "f32");
    uint64_t sum = 0;
    for (const auto& [k, v] : result_counts(r.value())) {
      EXPECT_TRUE(k == "00" || k == "11") << k;
      sum += v;
    }
    EXPECT_EQ(sum, 100u);
  }
}

// An empty circuit and a valid one get the same error, so the CUDA kind is refused before the
// circuit is looked at.
TEST(RunChecked, CudaAlwaysFailsWithAMessageChosenByPrecision) {
  Circuit empty;  // no qubits: any simulation would fail, CUDA never gets that far
  for (const Circuit& c : {empty, bell()}) {
    const RunResult r64 = run_checked(engine_for(BackendKind::CudaStatevector, true), c, 10);
    ASSERT_FALSE(r64.ok());
    EXPECT_EQ(r64.error(),
              GpuError::Unsupported("cuda statevector f64: tavro-sim 이 'gpu-cuda' feature 없이 빌드됨"));
    // display() puts a prefix before the Unsupported text, and run later embeds this displayed
    // form in its FatalError.
    EXPECT_EQ(r64.error().display(),
              "지원되지 않음: cuda statevector f64: tavro-sim 이 'gpu-cuda' feature 없이 빌드됨");

    const RunResult r32 = run_checked(engine_for(BackendKind::CudaStatevector, false), c, 10);
    ASSERT_FALSE(r32.ok());
    EXPECT_EQ(r32.error().kind(), GpuError::Kind::Unsupported);
    // The f32 message goes on past this sentence, so only its head is pinned, and its length must
    // exceed the head by more than 10 characters.
    const std::string head = "cuda statevector: tavro-sim 이 'gpu-cuda' feature 없이 빌드됨.";
    const std::string& m = r32.error().message();
    EXPECT_EQ(m.substr(0, head.size()), head);
    EXPECT_GT(m.size(), head.size() + 10);
  }
}

TEST(RunChecked, DensityAndSparseKinds) {
  for (bool f64 : {false, true}) {
    const RunResult d = run_checked(engine_for(BackendKind::CpuDensity, f64), bell(), 10);
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(f64 ? std::holds_alternative<DensityF64>(d.value()) : std::holds_alternative<DensityF32>(d.value()),
              true);
    const RunResult s = run_checked(engine_for(BackendKind::CpuSparse, f64), bell(), 10);
    ASSERT_TRUE(s.ok());
    EXPECT_TRUE(std::holds_alternative<SparseF64>(s.value()));  // double precision either way
  }
  // The sparse path's error text comes back as Unsupported from run_checked
  // and stops run with a fatal error around it.
  Circuit wide;
  // 129 qubits is one past the sparse limit, so this error comes from the sparse path itself.
  wide.n_qubits = 129;
  const std::string limit = "sparse 백엔드는 N ≤ 128 만 지원합니다 (입력 N=129) — u128 basis-state 키 범위 초과";
  const RunResult r = run_checked(engine_for(BackendKind::CpuSparse), wide, 1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), GpuError::Unsupported(limit));
  try {
    // run wraps the same text in a FatalError with its own fixed prefix instead of returning it.
    run(engine_for(BackendKind::CpuSparse), wide, 1);
    FAIL() << "no error";
  } catch (const kivo_common::FatalError& e) {
    EXPECT_EQ(e.what(), "sparse backend 실패: " + limit);
  }
}

// run has no error channel: a CUDA kind becomes a FatalError carrying the backend label, a failure
// prefix and GpuError's display text; for f32 only the prefix is compared because the message
// continues.
TEST(Run, CudaStopsWithTheDisplayTextOfItsError) {
  try {
    run(engine_for(BackendKind::CudaStatevector, true), bell(), 1);
    FAIL() << "no error";
  } catch (const kivo_common::FatalError& e) {
    EXPECT_STREQ(e.what(),
                 "cuda statevector f64 backend 실패: 지원되지 않음: cuda statevector f64: tavro-sim 이 "
                 "'gpu-cuda' feature 없이 빌드됨");
  }
  try {
    run(engine_for(BackendKind::CudaStatevector, false), bell(), 1);
    FAIL() << "no error";
  } catch (const kivo_common::FatalError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("cuda statevector backend 실패: 지원되지 않음: cuda statevector: ", 0), 0u);
  }
}

// The thread's flag starts false and must be false again both after a successful run and after a
// run that throws FatalError.
TEST(PanicHook, FlagIsClearedOnEveryWayOut) {
  EXPECT_FALSE(suppress_panic_output());
  ASSERT_TRUE(run_checked(engine_for(BackendKind::CpuStatevector), bell(), 1).ok());
  EXPECT_FALSE(suppress_panic_output());
  Circuit no_qubits;  // the state constructor refuses 0 qubits
  EXPECT_THROW(run_checked(engine_for(BackendKind::CpuStatevector), no_qubits, 1),
               kivo_common::FatalError);
  EXPECT_FALSE(suppress_panic_output());
}

// While run_checked runs, a fatal report on this thread writes nothing to stderr.
TEST(PanicHook, ReportsAreSilentInsideRunCheckedOnly) {
  Circuit no_qubits;
  testing::internal::CaptureStderr();
  EXPECT_THROW(run_checked(engine_for(BackendKind::CpuStatevector), no_qubits, 1),
               kivo_common::FatalError);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  testing::internal::CaptureStderr();
  // Outside any engine call the flag is false, so the report text does reach stderr before the
  // FatalError propagates.
  EXPECT_THROW(kivo_common::fatal("probe outside the engine"), kivo_common::FatalError);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("probe outside the engine"), std::string::npos);
}

// Four threads run at once; each must see its own flag cleared after its own call, whatever the
// other threads are doing.
TEST(PanicHook, ConcurrentCallsEachClearTheirOwnFlag) {
  std::vector<std::thread> threads;
  std::vector<int> ok(4, 0);
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([i, &ok] {
      const bool ran = run_checked(engine_for(BackendKind::CpuStatevector), bell(), 8).ok();
      // ok holds int rather than bool because vector<bool> packs elements into shared bits, which
      // concurrent writes from different threads would race on.
      ok[i] = ran && !suppress_panic_output();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, std::vector<int>(4, 1));
}

// h(0); rx(NaN, 0) on two qubits, then measure_all. With `reset_first` a
// reset of qubit 1 comes first, which sends the run down the trajectory path.
Circuit nan_rotation(bool reset_first) {
  Circuit c;
  c.n_qubits = 2;
  c.n_cbits = 2;
  if (reset_first) c.reset(1);
  c.h(0);
  c.rx(0, std::numeric_limits<double>::quiet_NaN());
  c.measure_all();
  return c;
}

// A NaN rotation makes the total probability NaN, so sampling refuses the state with a UserError
// that passes through run_checked unchanged, prints no fatal report and leaves the flag cleared.
TEST(RunChecked, UnmeasurableStatePassesThroughAsUserError) {
  const std::string sentence =
      "측정 불가: 상태의 전체 확률이 양의 유한값이 아닙니다 (total=NaN). NaN 각도나 0 행렬 같은 "
      "비정상 입력을 확인하세요";
  struct Case {
    bool trajectory;
    std::string message;  // the trajectory collapses qubit by qubit
  };
  const Case cases[] = {{false, sentence}, {true, "measure: " + sentence}};
  for (const Case& c : cases) {
    for (bool f64 : {true, false}) {
      SCOPED_TRACE(testing::Message() << "trajectory " << c.trajectory << " f64 " << f64);
      testing::internal::CaptureStderr();
      try {
        run_checked(engine_for(BackendKind::CpuStatevector, f64), nan_rotation(c.trajectory), 10);
        ADD_FAILURE() << "no error";
      } catch (const kivo_common::UserError& e) {
        EXPECT_EQ(e.what(), c.message);
      }
      EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // no fatal report
      EXPECT_FALSE(suppress_panic_output());
    }
  }
  // Nothing is sampled with zero shots on the static path: the NaN state
  // comes back.
  const RunResult r = run_checked(engine_for(BackendKind::CpuStatevector), nan_rotation(false), 0);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(result_counts(r.value()).empty());
  // engine_for defaults use_f64 to true, which is why this result is read as StatevectorF64.
  EXPECT_TRUE(std::isnan(std::get<StatevectorF64>(r.value()).state.amplitudes[0].real()));
}

// Pins which hint each message receives: a message matching both the memory and the buffer-size
// texts gets the memory hint, and some lowercase or unrelated texts get none, so any change to
// panic_hint's matching must keep every case here.
TEST(PanicToGpuError, HintTable) {
  struct Case {
    std::string message;
    const std::string* hint;  // nullptr: no hint
  };
  const Case cases[] = {
      {"wgpu: Buffer size 123 exceeds", &kBufferHint},
      {"max buffer size reached", &kBufferHint},
      {"device OUT OF MEMORY", &kMemoryHint},
      {"OutOfMemory", &kMemoryHint},
      {"not enough memory for state", &kMemoryHint},
      {"Memory Allocation Failed", &kMemoryHint},
      {"zoom level", &kMemoryHint},
      {"out of memory and Buffer size", &kMemoryHint},
      {"buffer size too large", nullptr},
      {"dispatch group size 70000", &kDispatchHint},
      {"limit workgroups_per_dimension", &kDispatchHint},
      {"buffer_binding_size exceeded", &kBindingHint},
      {"Buffer binding 3 too big", &kBindingHint},
      {"index out of range", nullptr},
  };
  for (const auto& c : cases) {
    // A FatalError payload contributes its what() text as the message.
    const GpuError e =
        panic_to_gpu_error("wgpu density", std::make_exception_ptr(kivo_common::FatalError(c.message)));
    EXPECT_EQ(e, GpuError::Other("wgpu density panic: " + c.message + (c.hint ? *c.hint : "") + kTrailer))
        << c.message;
  }
}

// An int payload carries no text, so the placeholder is used; a thrown std::string and a thrown
// const char* both contribute their text.
TEST(PanicToGpuError, PayloadKinds) {
  EXPECT_EQ(panic_to_gpu_error("wgpu statevector", std::make_exception_ptr(42)).message(),
            "wgpu statevector panic: (non-string panic payload)" + kTrailer);
  EXPECT_EQ(panic_to_gpu_error("wgpu statevector", std::make_exception_ptr(std::string("owned"))).message(),
            "wgpu statevector panic: owned" + kTrailer);
  const char* constant = "constant";
  EXPECT_EQ(panic_to_gpu_error("x", std::make_exception_ptr(constant)).message(),
            "x panic: constant" + kTrailer);
}

// A lambda that throws through fatal becomes GpuError::Other with the buffer-size hint, while an
// error the lambda returns itself is passed on as it is, not rewrapped.
TEST(RunGuarded, CaughtFatalErrorBecomesOther) {
  const RunResult r = run_guarded("wgpu statevector", []() -> RunResult {
    kivo_common::fatal("Buffer size 9 > 8");
  });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), GpuError::Other("wgpu statevector panic: Buffer size 9 > 8" + kBufferHint + kTrailer));
  const RunResult passed = run_guarded("wgpu density", [] { return RunResult::err(GpuError::NoAdapter()); });
  EXPECT_EQ(passed.error(), GpuError::NoAdapter());
}

// UserError bypasses the conversion, so bad user input reaches the caller as UserError even inside
// a GPU guard.
TEST(RunGuarded, UserErrorIsRethrownUnchanged) {
  try {
    run_guarded("wgpu statevector", []() -> RunResult { kivo_common::user_error("측정 불가: probe"); });
    FAIL() << "no error";
  } catch (const kivo_common::UserError& e) {
    EXPECT_STREQ(e.what(), "측정 불가: probe");
  }
}

// Interrupted is rethrown so that a requested stop is not reported as a GPU failure.
TEST(RunGuarded, InterruptedIsRethrownUnchanged) {
  EXPECT_THROW(run_guarded("wgpu statevector", []() -> RunResult { throw kivo_common::Interrupted(); }),
               kivo_common::Interrupted);
}

// Circuits that would run for ages: a loop of 2^62 iterations, a while loop
// of as many, trajectories and static draws of 2^40 shots.
Circuit for_loop_circuit() {
  Circuit body;
  body.n_qubits = 2;
  body.h(0);
  body.cx(0, 1);
  Circuit c;
  c.n_qubits = 2;
  c.add_for_loop(uint64_t{1} << 62, body.instructions);
  c.measure_all();
  return c;
}

Circuit while_loop_circuit() {
  Circuit body;
  body.n_qubits = 2;
  body.x(1);
  Circuit c;
  c.n_qubits = 2;
  c.measure(0, 0);
  c.add_while_loop({0}, 0, body.instructions, uint64_t{1} << 62);
  return c;
}

Circuit noisy_circuit() {
  Circuit c;
  c.n_qubits = 2;
  c.h(0);
  c.add_noise(kivo_core::NoiseChannel::depolarizing(0.1).value(), 0);
  c.measure_all();
  return c;
}

// Each case would run for a very long time; the callback asks to stop on its third poll, and every
// backend and precision must then throw Interrupted.
TEST(RunChecked, LongRunsStopAtTheirNextInterruptionPoint) {
  struct Case {
    BackendKind kind;
    Circuit circuit;
    uint64_t shots;
  };
  // 2^40 shots is far more than could finish, so only an interruption ends these runs.
  const uint64_t many = uint64_t{1} << 40;
  const std::vector<Case> cases = {
      {BackendKind::CpuStatevector, for_loop_circuit(), 1},
      {BackendKind::CpuStatevector, while_loop_circuit(), 1},
      {BackendKind::CpuStatevector, noisy_circuit(), many},
      {BackendKind::CpuStatevector, bell(), many},
      {BackendKind::CpuDensity, for_loop_circuit(), 1},
      {BackendKind::CpuDensity, bell(), many},
      {BackendKind::CpuSparse, for_loop_circuit(), 1},
      {BackendKind::CpuSparse, bell(), many},
      {BackendKind::CpuMps, for_loop_circuit(), 1},
      {BackendKind::CpuMps, noisy_circuit(), many},
  };
  for (const Case& c : cases) {
    for (bool f64 : {true, false}) {
      uint64_t polls = 0;
      // The callback increments the uint64_t that the scope hands back as void*, and returning
      // true from the third call requests the stop.
      auto stop_at_third = [](void* n) { return ++*static_cast<uint64_t*>(n) >= 3; };
      {
        kivo_common::InterruptScope scope(stop_at_third, &polls, std::chrono::nanoseconds(0));
        EXPECT_THROW(run_checked(engine_for(c.kind, f64), c.circuit, c.shots), kivo_common::Interrupted)
            << static_cast<int>(c.kind);
        EXPECT_TRUE(scope.stop_requested());
      }
      // Exactly three polls: once the stop is requested, the callback is not called again.
      EXPECT_EQ(polls, 3u);
      EXPECT_FALSE(suppress_panic_output());
      // Nothing is left behind: the next run works.
      const RunResult r = run_checked(engine_for(c.kind, f64), bell(), 64);
      ASSERT_TRUE(r.ok());
      uint64_t sum = 0;
      for (const auto& [k, v] : result_counts(r.value())) {
        EXPECT_TRUE(k == "00" || k == "11") << k;
        sum += v;
      }
      EXPECT_EQ(sum, 64u);
    }
  }
}

// A callback that only counts and never asks to stop must not change the sampled counts: with the
// same seed, runs with and without the scope agree on every CPU backend.
TEST(RunChecked, APollThatNeverStopsChangesNoResult) {
  uint64_t polls = 0;
  auto never = [](void* n) {
    ++*static_cast<uint64_t*>(n);
    return false;
  };
  Circuit body;
  body.n_qubits = 2;
  body.h(0);
  body.cx(0, 1);
  body.measure(1, 1);
  Circuit c;
  c.n_qubits = 2;
  c.add_for_loop(300, body.instructions);
  c.measure_all();
  for (BackendKind kind : {BackendKind::CpuStatevector, BackendKind::CpuDensity, BackendKind::CpuSparse,
                           BackendKind::CpuMps}) {
    const RunResult plain = run_checked(engine_for(kind), c, 20);
    // Starts as an error only because RunResult needs a value before the block below assigns it.
    RunResult watched = RunResult::err(GpuError::NoAdapter());
    {
      kivo_common::InterruptScope scope(never, &polls, std::chrono::nanoseconds(0));
      watched = run_checked(engine_for(kind), c, 20);
    }
    ASSERT_TRUE(plain.ok() && watched.ok());
    EXPECT_EQ(result_counts(plain.value()), result_counts(watched.value()));
  }
  // The callback was reached at least once, so the scope really was active during these runs.
  EXPECT_GT(polls, 0u);
}

}  // namespace
}  // namespace kivo_simulator
