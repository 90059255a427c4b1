// Fatal internal errors.
//
// A violated internal invariant (an index out of range inside a builder or a
// kernel, a length mismatch, a state that cannot occur) throws FatalError.
// The Python layer validates user input before it reaches such checks and
// reports any FatalError that still escapes as its internal-error exception.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace kivo_common {

class FatalError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws FatalError carrying `message`.
[[noreturn]] void fatal(std::string message);

// Throws FatalError with "internal error: entered unreachable code: " + detail.
[[noreturn]] void unreachable(std::string_view detail);

}  // namespace kivo_common
