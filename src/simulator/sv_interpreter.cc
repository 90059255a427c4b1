#include "simulator/sv_interpreter.h"

#include <string>
#include <vector>

#include "common/error.h"
#include "common/fmt.h"
#include "core/noise_trajectory.h"
#include "simulator/measurement.h"
#include "simulator/sv_adapters.h"

namespace kivo_simulator {

using kivo_core::StateVector;

uint64_t pack_condition(std::span<const uint64_t> cbit_indices, std::span<const uint8_t> cbits) {
  if (cbit_indices.size() > 64) {
    kivo_common::fatal(kivo_common::fill("pack_condition: cbit_indices 는 64 개 이하여야 함 (got {})",
                                         {std::to_string(cbit_indices.size())}));
  }
  uint64_t v = 0;
  for (size_t k = 0; k < cbit_indices.size(); ++k) {
    const uint64_t idx = cbit_indices[k];
    if (idx < cbits.size() && cbits[idx] != 0) v |= uint64_t{1} << k;
  }
  return v;
}

namespace {

void check_qubit(const char* what, uint64_t qubit, uint64_t n_qubits) {
  if (qubit < n_qubits) return;
  kivo_common::fatal(kivo_common::fill("dispatch_instruction: {} qubit {} 가 범위 초과 (n_qubits={})",
                                       {what, std::to_string(qubit), std::to_string(n_qubits)}));
}

// One pending unit of control flow. A Sequence frame walks a body; a While
// or For frame re-enters its loop body (through a new Sequence frame) while
// the loop goes on.
struct Frame {
  enum class Kind : uint8_t { Sequence, While, For };
  Kind kind;
  const Body* body;                  // the list walked, or the loop body
  size_t next = 0;                   // Sequence: index of the next instruction
  const WhileLoop* loop = nullptr;   // While: the loop
  uint64_t count = 0;                // While: bodies run so far; For: bodies left
};

template <class F>
class Interpreter {
 public:
  Interpreter(StateVector<F>& state, std::span<uint8_t> cbits, kivo_common::RunRng& rng)
      : state_(state), cbits_(cbits), rng_(rng) {}

  void run(const Instruction& root) {
    enter(root);
    while (const Instruction* ins = next_instruction()) enter(*ins);
  }

 private:
  uint64_t pack(const std::vector<uint64_t>& indices) const { return pack_condition(indices, cbits_); }

  void push_body(const Body* body) {
    if (!body->empty()) stack_.push_back(Frame{Frame::Kind::Sequence, body});
  }

  // Executes a plain instruction at once, or turns control flow into frames.
  void enter(const Instruction& first) {
    const Instruction* ins = &first;
    // A chain of IfEq is followed in a loop: each link tests its own
    // condition and hands over to its single-instruction body.
    while (const IfEq* c = ins->get_if<IfEq>()) {
      if (pack(c->cbit_indices) != c->value) return;
      ins = &*c->body;
    }
    std::visit([&](const auto& x) { execute(x); }, ins->v);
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
          if (f.count < f.loop->max_iters && pack(f.loop->cbit_indices) == f.loop->value) {
            ++f.count;
            push_body(f.body);  // f is not used after this point
          } else {
            stack_.pop_back();
          }
          break;
        case Frame::Kind::For:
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

  void execute(const ApplyGate& g) { apply_gate_typed<F>(state_, g.gate, g.targets); }
  void execute(const ApplyUnitary& u) { apply_unitary_typed<F>(state_, u.matrix, u.targets); }
  void execute(const ApplyNoise& n) { kivo_core::apply_to<F>(n.channel, state_, n.target, rng_); }
  void execute(const ApplyNoise2& n) { kivo_core::apply_to<F>(n.channel, state_, n.q0, n.q1, rng_); }

  void execute(const Measure& m) {
    check_qubit("Measure", m.qubit, state_.n_qubits);
    const uint8_t b = measurement::measure_qubit_inplace<F>(state_, m.qubit, rng_);
    if (m.cbit < cbits_.size()) cbits_[m.cbit] = b;
  }

  void execute(const MeasureAll&) {
    for (uint64_t q = 0; q < state_.n_qubits; ++q) {
      const uint8_t b = measurement::measure_qubit_inplace<F>(state_, q, rng_);
      if (q < cbits_.size()) cbits_[q] = b;
    }
  }

  void execute(const Reset& r) {
    check_qubit("Reset", r.qubit, state_.n_qubits);
    measurement::reset_qubit<F>(state_, r.qubit, rng_);
  }

  void execute(const IfEq&) { kivo_common::unreachable("IfEq reached the instruction executor"); }

  void execute(const IfElse& c) {
    if (pack(c.cbit_indices) == c.value) {
      push_body(&c.then_body);
    } else if (c.else_body) {
      push_body(&*c.else_body);
    }
  }

  void execute(const WhileLoop& w) {
    // An empty body cannot change the condition or the state: nothing to run.
    if (w.body.empty() || w.max_iters == 0) return;
    stack_.push_back(Frame{Frame::Kind::While, &w.body, 0, &w, 0});
  }

  void execute(const ForLoop& l) {
    if (l.body.empty() || l.iterations == 0) return;
    stack_.push_back(Frame{Frame::Kind::For, &l.body, 0, nullptr, l.iterations});
  }

  void execute(const Switch& s) {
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
  }

  StateVector<F>& state_;
  std::span<uint8_t> cbits_;
  kivo_common::RunRng& rng_;
  std::vector<Frame> stack_;  // allocated only when control flow is entered
};

}  // namespace

template <class F>
void dispatch_instruction(const Instruction& ins, StateVector<F>& state, std::span<uint8_t> cbits,
                          kivo_common::RunRng& rng) {
  Interpreter<F>(state, cbits, rng).run(ins);
}

template void dispatch_instruction<float>(const Instruction&, StateVector<float>&, std::span<uint8_t>,
                                          kivo_common::RunRng&);
template void dispatch_instruction<double>(const Instruction&, StateVector<double>&,
                                           std::span<uint8_t>, kivo_common::RunRng&);

}  // namespace kivo_simulator
