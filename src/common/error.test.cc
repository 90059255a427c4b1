/*
 * Checks that fatal() and unreachable() hand their message to the report hook and then throw
 * FatalError, and that a hook that throws or is empty leaves that error unchanged. It also checks
 * the default hook's text on standard error, and that user_error() reaches no hook. Each test puts
 * back the process-wide hook it replaced.
 */
#include "common/error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kivo_common {
namespace {

TEST(FatalReportHook, FatalReportsThenThrows) {
  std::vector<std::string> seen;
  FatalReportHook previous = set_fatal_report_hook([&](std::string_view m) { seen.emplace_back(m); });
  EXPECT_TRUE(static_cast<bool>(previous));  // the default hook was installed

  EXPECT_THROW(fatal("first"), FatalError);
  try {
    unreachable("second");
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "internal error: entered unreachable code: second");
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"first", "internal error: entered unreachable code: second"}));

  // A hook that fails does not change the error that is thrown.
  set_fatal_report_hook([](std::string_view) { throw 1; });
  EXPECT_THROW(fatal("third"), FatalError);
  set_fatal_report_hook(nullptr);  // an empty hook reports nothing
  EXPECT_THROW(fatal("fourth"), FatalError);

  set_fatal_report_hook(previous);
  // Only "first" and the unreachable text were recorded: the throwing hook and the empty hook both
  // left `seen` unchanged.
  EXPECT_EQ(seen.size(), 2u);
}

TEST(FatalReportHook, DefaultHookWritesToStandardError) {
  testing::internal::CaptureStderr();
  default_fatal_report("some message");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "fatal internal error: some message\n");
}

TEST(UserError, ThrowsWithoutReportingAndIsNoFatalError) {
  std::vector<std::string> seen;
  FatalReportHook previous = set_fatal_report_hook([&](std::string_view m) { seen.emplace_back(m); });
  try {
    user_error("측정 불가: probe");
    FAIL() << "no error";
  } catch (const FatalError&) {
    FAIL() << "a user error is not a fatal error";
  } catch (const UserError& e) {
    EXPECT_STREQ(e.what(), "측정 불가: probe");
  }
  set_fatal_report_hook(previous);
  EXPECT_TRUE(seen.empty());
}

}  // namespace
}  // namespace kivo_common
