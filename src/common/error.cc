#include "common/error.h"

namespace kivo_common {

void fatal(std::string message) { throw FatalError(std::move(message)); }

void unreachable(std::string_view detail) {
  std::string m = "internal error: entered unreachable code: ";
  m += detail;
  throw FatalError(std::move(m));
}

}  // namespace kivo_common
