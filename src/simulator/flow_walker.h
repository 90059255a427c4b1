// The classical control flow shared by every trajectory interpreter: walks
// one instruction and the bodies below it on an explicit frame stack (so
// the native stack depth does not grow with nesting) and hands each plain
// instruction (gate, unitary, noise, measurement, reset) to an executor.
//
// Rules: a condition packs the listed classical bits into an integer (bit
// k set when index k names an existing, non-zero classical bit) and
// compares it for equality; IfEq runs its single body instruction, IfElse
// its then or else body; a while loop stops silently after max_iters
// bodies; a for loop runs its body `iterations` times; a switch runs the
// first case whose label equals the packed value, else the last case
// without a label, else nothing.
//
// The executor provides execute(const T&) for T = ApplyGate, ApplyUnitary,
// ApplyNoise, ApplyNoise2, Measure, MeasureAll and Reset, each returning
// void, or bool where false stops the whole walk (the executor keeps the
// reason). The classical bits are read through `cbits`, which the executor
// may change between calls.
//
// Every walk and every loop iteration is an interruption point
// (common/interrupt.h), so a caller can stop a loop of any length.
#pragma once

#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

#include "common/error.h"
#include "common/interrupt.h"
#include "simulator/instruction.h"

namespace kivo_simulator {

// The integer whose bit k is set when classical bit cbit_indices[k] exists
// (index < cbits.size()) and is non-zero. More than 64 indices throw
// FatalError.
uint64_t pack_condition(std::span<const uint64_t> cbit_indices, std::span<const uint8_t> cbits);

template <class Exec>
class FlowWalker {
 public:
  FlowWalker(Exec& exec, std::span<const uint8_t> cbits) : exec_(exec), cbits_(cbits) {}

  // Runs `root` and everything it enters; false when the executor stopped.
  bool run(const Instruction& root) {
    point_();
    if (!enter(root)) return false;
    while (const Instruction* ins = next_instruction()) {
      if (!enter(*ins)) return false;
    }
    return true;
  }

 private:
  // One pending unit of control flow. A Sequence frame walks a body; a While
  // or For frame re-enters its loop body (through a new Sequence frame) while
  // the loop goes on.
  struct Frame {
    enum class Kind : uint8_t { Sequence, While, For };
    Kind kind;
    const Body* body;                 // the list walked, or the loop body
    size_t next = 0;                  // Sequence: index of the next instruction
    const WhileLoop* loop = nullptr;  // While: the loop
    uint64_t count = 0;               // While: bodies run so far; For: bodies left
  };

  uint64_t pack(const std::vector<uint64_t>& indices) const { return pack_condition(indices, cbits_); }

  void push_body(const Body* body) {
    if (!body->empty()) stack_.push_back(Frame{Frame::Kind::Sequence, body});
  }

  // Executes a plain instruction at once, or turns control flow into frames.
  bool enter(const Instruction& first) {
    const Instruction* ins = &first;
    // A chain of IfEq is followed in a loop: each link tests its own
    // condition and hands over to its single-instruction body.
    while (const IfEq* c = ins->get_if<IfEq>()) {
      if (pack(c->cbit_indices) != c->value) return true;
      ins = &*c->body;
    }
    return std::visit([&](const auto& x) { return step(x); }, ins->v);
  }

  template <class T>
  bool step(const T& x) {
    if constexpr (std::is_void_v<decltype(exec_.execute(x))>) {
      exec_.execute(x);
      return true;
    } else {
      return exec_.execute(x);
    }
  }

  bool step(const IfEq&) { kivo_common::unreachable("IfEq reached the instruction executor"); }

  bool step(const IfElse& c) {
    if (pack(c.cbit_indices) == c.value) {
      push_body(&c.then_body);
    } else if (c.else_body) {
      push_body(&*c.else_body);
    }
    return true;
  }

  bool step(const WhileLoop& w) {
    // An empty body cannot change the condition or the state: nothing to run.
    if (w.body.empty() || w.max_iters == 0) return true;
    stack_.push_back(Frame{Frame::Kind::While, &w.body, 0, &w, 0});
    return true;
  }

  bool step(const ForLoop& l) {
    if (l.body.empty() || l.iterations == 0) return true;
    stack_.push_back(Frame{Frame::Kind::For, &l.body, 0, nullptr, l.iterations});
    return true;
  }

  bool step(const Switch& s) {
    const uint64_t v = pack(s.cbit_indices);
    const Body* chosen = nullptr;
    const Body* last_default = nullptr;
    for (const auto& [label, body] : s.cases) {
      if (!label) {
        last_default = &body;
      } else if (*label == v) {
        chosen = &body;
        break;
      }
    }
    // With no matching label the whole list has been scanned: take its last
    // default, if any.
    if (!chosen) chosen = last_default;
    if (chosen) push_body(chosen);
    return true;
  }

  const Instruction* next_instruction() {
    while (!stack_.empty()) {
      Frame& f = stack_.back();
      switch (f.kind) {
        case Frame::Kind::Sequence:
          if (f.next < f.body->size()) return &(*f.body)[f.next++];
          stack_.pop_back();
          break;
        case Frame::Kind::While:
          point_();
          if (f.count < f.loop->max_iters && pack(f.loop->cbit_indices) == f.loop->value) {
            ++f.count;
            push_body(f.body);  // f is not used after this point
          } else {
            stack_.pop_back();
          }
          break;
        case Frame::Kind::For:
          point_();
          if (f.count > 0) {
            --f.count;
            push_body(f.body);
          } else {
            stack_.pop_back();
          }
          break;
      }
    }
    return nullptr;
  }

  Exec& exec_;
  std::span<const uint8_t> cbits_;
  std::vector<Frame> stack_;  // allocated only when control flow is entered
  kivo_common::PointsOnThisThread point_;
};

// Walks `ins` with `exec` over the classical bits `cbits`.
template <class Exec>
bool walk_instruction(const Instruction& ins, Exec& exec, std::span<const uint8_t> cbits) {
  return FlowWalker<Exec>(exec, cbits).run(ins);
}

}  // namespace kivo_simulator
