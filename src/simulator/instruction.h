// The instruction set. An instruction owns everything it holds (lists,
// nested bodies, its gate or channel); only the Kraus lists of Custom
// channels are shared between copies. Copying is deep.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/complex.h"
#include "core/gates.h"
#include "core/noise.h"

namespace kivo_simulator {

using kivo_core::C64;
using kivo_core::Gate;
using kivo_core::NoiseChannel;
using kivo_core::NoiseChannel2;

struct Instruction;
using Body = std::vector<Instruction>;

// An owned, deep-copied pointer to one value (the single-instruction body of
// IfEq).
template <class T>
class Box {
 public:
  Box(T value) : p_(std::make_unique<T>(std::move(value))) {}
  Box(const Box& o) : p_(std::make_unique<T>(*o.p_)) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& o) {
    if (this != &o) p_ = std::make_unique<T>(*o.p_);
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }

 private:
  std::unique_ptr<T> p_;
};

struct ApplyGate { Gate gate; std::vector<uint64_t> targets; };
// 4^k entries, row-major; bit j of an index belongs to targets[j].
struct ApplyUnitary { std::vector<C64> matrix; std::vector<uint64_t> targets; };
struct ApplyNoise { NoiseChannel channel; uint64_t target; };
struct ApplyNoise2 { NoiseChannel2 channel; uint64_t q0; uint64_t q1; };
struct Measure { uint64_t qubit; uint64_t cbit; };
struct MeasureAll {};
struct Reset { uint64_t qubit; };
struct IfEq { std::vector<uint64_t> cbit_indices; uint64_t value; Box<Instruction> body; };
struct IfElse {
  std::vector<uint64_t> cbit_indices;
  uint64_t value;
  Body then_body;
  std::optional<Body> else_body;
};
struct WhileLoop { std::vector<uint64_t> cbit_indices; uint64_t value; Body body; uint64_t max_iters; };
struct ForLoop { uint64_t iterations; Body body; };
using SwitchCase = std::pair<std::optional<uint64_t>, Body>;
struct Switch { std::vector<uint64_t> cbit_indices; std::vector<SwitchCase> cases; };

struct Instruction {
  using Variant = std::variant<ApplyGate, ApplyUnitary, ApplyNoise, ApplyNoise2, Measure,
                               MeasureAll, Reset, IfEq, IfElse, WhileLoop, ForLoop, Switch>;
  Variant v;

  template <class T, class = std::enable_if_t<!std::is_same_v<std::decay_t<T>, Instruction>>>
  Instruction(T&& x) : v(std::forward<T>(x)) {}
  Instruction(const Instruction&) = default;
  Instruction(Instruction&&) noexcept = default;
  Instruction& operator=(const Instruction&) = default;
  Instruction& operator=(Instruction&&) noexcept = default;

  template <class T> bool is() const { return std::holds_alternative<T>(v); }
  template <class T> const T* get_if() const { return std::get_if<T>(&v); }
  template <class T> T* get_if() { return std::get_if<T>(&v); }
};

// Control-flow bodies nest at most this deep. Copying, printing, exporting
// and releasing instructions recurse through the bodies, so the bound keeps
// every such walk far from the stack limit.
inline constexpr size_t kMaxNestingDepth = 64;

// 0 for a plain instruction; 1 + the deepest body instruction for control
// flow (an empty body counts 0).
size_t nesting_depth(const Instruction& ins);
size_t body_nesting_depth(const Body& body);

// Text form, e.g. "ApplyGate { gate: CNOT, targets: [0, 1] }", "MeasureAll".
std::string instruction_text(const Instruction& ins);
std::string body_text(const Body& body);  // "[...]"

}  // namespace kivo_simulator
