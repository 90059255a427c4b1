/*
 * Packs the classical bits named by a condition into one integer, taking bit k from the k-th
 * index.
 */
#include "simulator/flow_walker.h"

#include <string>

#include "common/fmt.h"

namespace kivo_simulator {

uint64_t pack_condition(std::span<const uint64_t> cbit_indices, std::span<const uint8_t> cbits) {
  if (cbit_indices.size() > 64) {
    kivo_common::fatal(kivo_common::fill("pack_condition: cbit_indices 는 64 개 이하여야 함 (got {})",
                                         {std::to_string(cbit_indices.size())}));
  }
  uint64_t v = 0;
  for (size_t k = 0; k < cbit_indices.size(); ++k) {
    const uint64_t idx = cbit_indices[k];
    // An index past the end of cbits reads as 0; for example, indices {2, 0} with cbits {1, 0, 1}
    // give 0b11 = 3.
    if (idx < cbits.size() && cbits[idx] != 0) v |= uint64_t{1} << k;
  }
  return v;
}

}  // namespace kivo_simulator
