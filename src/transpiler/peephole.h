// Peephole optimiser: local rewrites of one-qubit gates that stand next to
// each other in the instruction list (identities dropped, inverse pairs
// cancelled, pairs and same-axis rotations merged, H·X·H and H·Z·H replaced
// by one gate), repeated in whole passes. Every rewrite keeps the circuit's
// unitary exactly, global phase included.
#pragma once

#include <cstdint>

#include "simulator/circuit.h"

namespace kivo_transpiler::peephole {

struct PeepholeStats {
  uint64_t passes = 0;   // passes made
  uint64_t removed = 0;  // gates removed without replacement
  uint64_t merged = 0;   // rewrites that replaced two or three gates by one
};

// Rewrites `circuit` in place. Passes repeat while a pass changes the number
// of instructions or merges something, at most `max_iters` times (none for
// 0). Only top-level instructions are looked at; every input is accepted.
PeepholeStats peephole_optimize(kivo_simulator::Circuit& circuit, uint64_t max_iters);

}  // namespace kivo_transpiler::peephole
