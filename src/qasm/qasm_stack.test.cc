// Threads with small stacks: text nested as deep as the bounds allow is
// read where the stack holds it and refused with a ValueError-kind error
// where it does not, never overflowing the stack. Each shape is run on
// threads whose stacks range from the smallest the system allows to 1 MiB.
#include "qasm/qasm_stack.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qasm/qasm_export.h"
#include "qasm/qasm_lower.h"
#include "qasm/qasm_parser.h"

namespace kivo_qasm {
namespace {

// Runs f on a new thread with a stack of `stack_bytes`; false when no such
// thread can be made (the address sanitizer needs more).
bool on_thread(size_t stack_bytes, const std::function<void()>& f) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  auto run = [](void* p) -> void* {
    (*static_cast<const std::function<void()>*>(p))();
    return nullptr;
  };
  pthread_t t;
  const bool made = pthread_attr_setstacksize(&attr, stack_bytes) == 0 &&
                    pthread_create(&t, &attr, run, const_cast<std::function<void()>*>(&f)) == 0;
  if (made) pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
  return made;
}

// What a new thread takes of its stack before it runs: the C library keeps
// the thread's static TLS there (large in a sanitized build). Measured on
// the stack the thread really has, which may be one the C library kept
// from an earlier thread.
size_t thread_overhead() {
  static const size_t overhead = [] {
    size_t used = 0;
    on_thread(size_t{1} << 20, [&] {
      const size_t room = kivo_common::stack_room();
      pthread_attr_t attr;
      void* addr = nullptr;
      size_t size = 0;
      if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
      if (pthread_attr_getstack(&attr, &addr, &size) == 0 && size > room) used = size - room;
      pthread_attr_destroy(&attr);
    });
    return used;
  }();
  return overhead;
}

// Stacks from what barely runs a thread up to what holds every bound.
std::vector<size_t> stack_sizes() {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's own calls (a stack trace on each allocation) need more
  // than the smallest stacks hold.
  const size_t floor = 48 << 10;
#else
  const size_t floor = 8 << 10;
#endif
  const long least = sysconf(_SC_THREAD_STACK_MIN);
  const size_t first =
      (std::max<size_t>(least > 0 ? least : 0, thread_overhead() + floor) + 4095) / 4096 * 4096;
  std::vector<size_t> sizes;
  for (size_t s = first; s <= first + (192 << 10); s += 4 << 10) sizes.push_back(s);
  sizes.push_back(first + (1 << 20));
  return sizes;
}

using Op = std::function<std::string()>;

// What a reader or writer called with too little stack left says.
const std::string kTooSmall = "this thread's stack is too small for the OpenQASM";

// make_op(), called on this thread, gives an operation that returns the
// error's text, or "" when it succeeded. Run on each stack, it succeeds, is
// refused at its start for too small a stack, or is refused with `deeper`
// (which some run must show when `shown`; none may when `deeper` is empty);
// the largest stack succeeds.
void sweep(const std::function<Op()>& make_op, const std::string& deeper, bool shown = true) {
  size_t deep_refusals = 0;
  std::string error;
  for (size_t size : stack_sizes()) {
    error = "not run";
    const Op op = make_op();
    if (!on_thread(size, [&] { error = op(); })) continue;
    if (error.empty() || error.find(kTooSmall) != std::string::npos) continue;
    ++deep_refusals;
    EXPECT_FALSE(deeper.empty()) << size << ": " << error;
    EXPECT_NE(error.find(deeper), std::string::npos) << size << ": " << error;
  }
  EXPECT_EQ(error, "") << "on the largest stack";
  if (!deeper.empty() && shown) {
    EXPECT_GT(deep_refusals, 0u);
  }
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

const std::string kHead = "OPENQASM 3; qubit[1] q; bit[2] c; ";
const std::string kStatements = "statements nested deeper than this thread's stack allows";

std::string error_of(const QasmResult<kivo_simulator::Circuit>& r) {
  return r ? "" : r.error().display();
}

TEST(SmallStacks, NestedBodiesAreReadOrRefused) {
  // Each text, and whether its circuit nests control flow as deep (a box
  // leaves none).
  const std::vector<std::pair<std::string, bool>> texts = {
      {kHead + repeat("if (c == 0) {", 64) + "x q;" + repeat("}", 64), true},
      {kHead + repeat("if (c == 0) { } else {", 64) + "x q;" + repeat("}", 64), true},
      {kHead + "if (c == 0) { }" + repeat(" else if (c == 0) { x q; }", 63), true},
      {kHead + repeat("for int i in [0:1] {", 63) + " if (c == 0) x q;" + repeat("}", 63), true},
      {kHead + repeat("switch (c) { case 0 {", 64) + "x q;" + repeat("} }", 64), true},
      {kHead + repeat("box {", 64) + "x q;" + repeat("}", 64), false},
      {kHead + "def f() {" + repeat("while (c == 1) {", 63) + "x q;" + repeat("}", 63) + "} f();",
       true},
  };
  for (const auto& [text, nested_circuit] : texts) {
    SCOPED_TRACE(text.substr(0, 80));
    ASSERT_TRUE(parse_qasm(text));
    // The parser, then the lowering and the writer on a program read on an
    // ordinary stack.
    sweep([&]() -> Op { return [&] { return error_of(parse_qasm(text)); }; }, kStatements);
    sweep(
        [&]() -> Op {
          auto prog = std::make_shared<Program>(parse_source(text).value());
          return [prog] { return error_of(lower_program(std::move(*prog))); };
        },
        kStatements);
    const kivo_simulator::Circuit c = parse_qasm(text).value();
    sweep(
        [&]() -> Op {
          return [&] {
            auto out = try_circuit_to_qasm(c, true);
            return out ? std::string() : out.error().display();
          };
        },
        "control flow nested deeper than this thread's stack allows", nested_circuit);
  }
}

TEST(SmallStacks, GateExpansionIsReadOrRefused) {
  std::string text = "qreg q[1];";
  for (int i = 1; i <= 16; ++i) {
    text.append(" gate g").append(std::to_string(i)).append("(t) a { ");
    if (i == 16) {
      text.append("rx(t) a; }");
    } else {
      text.append("g").append(std::to_string(i + 1)).append("(t / 2) a; }");
    }
  }
  text += " g1(1) q;";
  ASSERT_TRUE(parse_qasm(text));
  // The program is read on the thread itself: the parser does not recurse
  // on gate definitions.
  sweep([&]() -> Op { return [&] { return error_of(parse_qasm(text)); }; },
        "expanded deeper than this thread's stack allows (up to 16 levels on a larger stack)");
}

TEST(SmallStacks, ExpressionsDoNotUseTheStack) {
  // Each nesting and the depth it reaches at the bound of 512 levels.
  const std::vector<std::pair<std::string, int>> nests = {
      {"(", 511}, {"sin(", 511}, {"-(", 255}, {"2**(", 255}};
  for (const auto& [nest, n] : nests) {
    const std::string text = "qreg q[1]; rx(" + repeat(nest, n) + "1" + repeat(")", n) + ") q;";
    ASSERT_TRUE(parse_qasm(text)) << nest;
    sweep([&]() -> Op { return [&] { return error_of(parse_qasm(text)); }; }, "");
  }
}

}  // namespace
}  // namespace kivo_qasm
