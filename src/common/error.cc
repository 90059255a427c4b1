#include "common/error.h"

#include <cxxabi.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <utility>

namespace kivo_common {

namespace {

// The slot holds a shared pointer so that a report can copy it out under the
// lock and call it without holding the lock (a hook may itself fail).
struct HookSlot {
  std::mutex mu;
  std::shared_ptr<const FatalReportHook> hook =
      std::make_shared<const FatalReportHook>(default_fatal_report);
};

HookSlot& slot() {
  static HookSlot* s = new HookSlot();  // never destroyed: usable during exit
  return *s;
}

thread_local bool t_quiet = false;

}  // namespace

bool fatal_reports_quiet() noexcept { return t_quiet; }

void set_fatal_reports_quiet(bool quiet) noexcept { t_quiet = quiet; }

void default_fatal_report(std::string_view message) {
  std::string line = "fatal internal error: ";
  line += message;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

FatalReportHook set_fatal_report_hook(FatalReportHook hook) {
  auto fresh = std::make_shared<const FatalReportHook>(std::move(hook));
  std::shared_ptr<const FatalReportHook> old;
  {
    std::lock_guard<std::mutex> lock(slot().mu);
    old = std::exchange(slot().hook, std::move(fresh));
  }
  return old ? *old : FatalReportHook{};
}

void report_fatal(std::string_view message) {
  try {
    std::shared_ptr<const FatalReportHook> hook;
    {
      std::lock_guard<std::mutex> lock(slot().mu);
      hook = slot().hook;
    }
    if (hook && *hook) (*hook)(message);
  } catch (abi::__forced_unwind&) {
    throw;  // the thread is ending: let it
  } catch (...) {
  }
}

void fatal(std::string message) {
  report_fatal(message);
  throw FatalError(std::move(message));
}

void user_error(std::string message) { throw UserError(std::move(message)); }

void allocation_failure(std::string_view what, size_t bytes) {
  std::string message(what);
  message += " 에 필요한 ";
  message += std::to_string(bytes);
  message += " bytes 메모리를 할당할 수 없습니다";
  throw AllocationFailure(std::move(message));
}

void unreachable(std::string_view detail) {
  std::string m = "internal error: entered unreachable code: ";
  m += detail;
  report_fatal(m);
  throw FatalError(std::move(m));
}

}  // namespace kivo_common
