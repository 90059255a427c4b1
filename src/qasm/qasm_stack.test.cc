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

void on_thread(size_t stack_bytes, const std::function<void()>& f) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, stack_bytes), 0);
  pthread_t t;
  auto run = [](void* p) -> void* {
    (*static_cast<const std::function<void()>*>(p))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&t, &attr, run, const_cast<std::function<void()>*>(&f)), 0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
}

std::vector<size_t> stack_sizes() {
  const long least = sysconf(_SC_THREAD_STACK_MIN);
  const size_t first = (std::max<size_t>(least > 0 ? least : 0, 16 << 10) + 4095) / 4096 * 4096;
  std::vector<size_t> sizes;
  for (size_t s = first; s <= (160 << 10); s += 4 << 10) sizes.push_back(s);
  sizes.push_back(256 << 10);
  sizes.push_back(1 << 20);
  return sizes;
}

using Op = std::function<std::string()>;

// make_op(), called on this thread, gives an operation that returns the
// error's text, or "" when it succeeded. Every run of it on a small stack
// succeeds or fails with `refusal` (an empty refusal: every run succeeds),
// the smallest stacks refuse and the largest succeeds.
void sweep(const std::function<Op()>& make_op, const std::string& refusal) {
  size_t refusals = 0;
  std::string error;
  for (size_t size : stack_sizes()) {
    error = "not run";
    const Op op = make_op();
    on_thread(size, [&] { error = op(); });
    if (error.empty()) continue;
    ++refusals;
    EXPECT_FALSE(refusal.empty()) << size << ": " << error;
    EXPECT_NE(error.find(refusal), std::string::npos) << size << ": " << error;
  }
  EXPECT_EQ(error, "") << "on the largest stack";
  if (!refusal.empty()) {
    EXPECT_GT(refusals, 0u);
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
  const std::vector<std::string> texts = {
      kHead + repeat("if (c == 0) {", 64) + "x q;" + repeat("}", 64),
      kHead + repeat("if (c == 0) { } else {", 64) + "x q;" + repeat("}", 64),
      kHead + "if (c == 0) { }" + repeat(" else if (c == 0) { x q; }", 63),
      kHead + repeat("for int i in [0:1] {", 63) + " if (c == 0) x q;" + repeat("}", 63),
      kHead + repeat("switch (c) { case 0 {", 64) + "x q;" + repeat("} }", 64),
      kHead + repeat("box {", 64) + "x q;" + repeat("}", 64),
      kHead + "def f() {" + repeat("while (c == 1) {", 63) + "x q;" + repeat("}", 63) + "} f();",
  };
  for (const std::string& text : texts) {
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
        "control flow nested deeper than this thread's stack allows");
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
