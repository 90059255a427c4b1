// Fatal internal errors, and user errors found during a computation.
//
// A violated internal invariant (an index out of range inside a builder or a
// kernel, a length mismatch, a state that cannot occur) throws FatalError.
// The Python layer validates user input before it reaches such checks and
// reports any FatalError that still escapes as its internal-error exception.
//
// Before throwing, fatal() and unreachable() hand the message to the
// process-wide report hook. The default hook writes the message to standard
// error; the execution engine replaces it once with a hook that stays silent
// on threads that are running an engine call.
//
// A UserError is not an internal fault: the user's input was accepted but
// made the computation meaningless, and that only shows while it runs (for
// example a state whose total probability is NaN or 0 when it is measured).
// It is never reported through the hook; the Python layer raises it as
// ValueError with its message.
#pragma once

#include <cstddef>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace kivo_common {

class FatalError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class UserError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An allocation that failed, with a message saying what could not be
// allocated and how many bytes it needed. Caught as std::bad_alloc by code
// that only cares that memory ran out; the Python layer raises MemoryError
// with the message.
class AllocationFailure : public std::bad_alloc {
 public:
  explicit AllocationFailure(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// Throws AllocationFailure "{what} 에 필요한 {bytes} bytes 메모리를 할당할 수 없습니다".
[[noreturn]] void allocation_failure(std::string_view what, size_t bytes);

// Whether the fatal reports of this thread are to be kept quiet: set by the
// execution engine while an engine call runs on the thread, and given by
// run_on_new_stack (stack.h) to the thread it starts for its caller. Read by
// the hook the engine installs.
bool fatal_reports_quiet() noexcept;
void set_fatal_reports_quiet(bool quiet) noexcept;

// Receives the message of every fatal() / unreachable() call, on the thread
// that raises it. An empty hook reports nothing.
using FatalReportHook = std::function<void(std::string_view message)>;

// The hook installed at start-up: writes "fatal internal error: <message>"
// and a line break to standard error.
void default_fatal_report(std::string_view message);

// Replaces the process-wide hook and returns the one it replaced, so the
// caller can take ownership of it (and forward to it). Thread safe.
FatalReportHook set_fatal_report_hook(FatalReportHook hook);

// Hands `message` to the current hook. Exceptions thrown by the hook are
// swallowed (all but a thread's forced unwind, which goes on).
void report_fatal(std::string_view message);

// Reports `message`, then throws FatalError carrying it.
[[noreturn]] void fatal(std::string message);

// Throws UserError carrying `message`, without reporting it.
[[noreturn]] void user_error(std::string message);

// Reports and throws "internal error: entered unreachable code: " + detail.
[[noreturn]] void unreachable(std::string_view detail);

}  // namespace kivo_common
