#include "gpu/shaders.h"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "gpu/sv_backend.h"

namespace kivo_gpu {
namespace {

// Every text that reaches the device, by the name of its kernel: the
// embedded shaders, with the split-kernel templates expanded for each
// buffer count.
std::vector<std::pair<std::string, std::string>> device_texts() {
  std::vector<std::pair<std::string, std::string>> out;
  for (size_t i = 0; i < detail::kEmbeddedShaderCount; ++i) {
    const std::string name(detail::kEmbeddedShaders[i].name);
    if (!name.ends_with("_kn")) {
      out.emplace_back(name, std::string(detail::kEmbeddedShaders[i].text));
      continue;
    }
    for (unsigned k : {4u, 8u, 16u, 32u}) {
      out.emplace_back(name.substr(0, name.size() - 2) + "k" + std::to_string(k), split_shader_source(name, k));
    }
  }
  return out;
}

// How often each function is defined in a WGSL text ("fn NAME(").
std::map<std::string, int> definitions(const std::string& text) {
  std::map<std::string, int> out;
  for (size_t at = text.find("fn "); at != std::string::npos; at = text.find("fn ", at + 3)) {
    if (at > 0 && (std::isalnum(static_cast<unsigned char>(text[at - 1])) || text[at - 1] == '_')) continue;
    size_t end = at + 3;
    while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '_')) ++end;
    if (end > at + 3 && end < text.size() && text[end] == '(') ++out[text.substr(at + 3, end - at - 3)];
  }
  return out;
}

// Whether a text holds a template placeholder such as {NAME} or {K}.
bool has_placeholder(const std::string& text) {
  for (size_t at = text.find('{'); at != std::string::npos; at = text.find('{', at + 1)) {
    size_t end = at + 1;
    while (end < text.size() && (std::isupper(static_cast<unsigned char>(text[end])) || text[end] == '_')) ++end;
    if (end > at + 1 && end < text.size() && text[end] == '}') return true;
  }
  return false;
}

// The entry point of a text: from "@compute" to the end of its body.
std::string entry_point(const std::string& text) {
  const size_t from = text.find("@compute");
  const size_t to = text.find("\n}\n", from);
  if (from == std::string::npos || to == std::string::npos) return {};
  return text.substr(from, to + 3 - from);
}

TEST(Shaders, TextsThatReachTheDeviceAreComplete) {
  const auto texts = device_texts();
  EXPECT_EQ(texts.size(), 32u);  // 20 shaders and 3 templates for 4 buffer counts
  for (const auto& [name, text] : texts) {
    SCOPED_TRACE(name);
    // Each begins with a comment line naming it.
    EXPECT_EQ(text.rfind("// " + name + ": ", 0), 0u) << text.substr(0, 60);
    // Every composition marker and template placeholder is resolved.
    EXPECT_EQ(text.find("//@"), std::string::npos);
    EXPECT_FALSE(has_placeholder(text));
    // Shared code is spliced in once: each function, main included, is
    // defined exactly once.
    std::map<std::string, int> defined = definitions(text);
    EXPECT_EQ(defined["main"], 1);
    for (const auto& [fn, count] : defined) EXPECT_EQ(count, 1) << fn;
  }
}

// The buffer layouts of a kernel differ only in how an index reaches its
// buffer: each gate kernel runs one entry point on one, two and K buffers,
// and the two reductions share theirs.
TEST(Shaders, KernelVariantsRunOneEntryPoint) {
  std::map<std::string, std::string> by_name;
  for (const auto& [name, text] : device_texts()) by_name[name] = entry_point(text);
  const std::vector<std::vector<std::string>> families = {
      {"single_qubit", "single_qubit_k2", "single_qubit_k4", "single_qubit_k8", "single_qubit_k16",
       "single_qubit_k32"},
      {"two_qubit", "two_qubit_k2", "two_qubit_k4", "two_qubit_k8", "two_qubit_k16", "two_qubit_k32"},
      {"controlled_1q", "controlled_1q_k2", "controlled_1q_k4", "controlled_1q_k8", "controlled_1q_k16"},
      {"norm_reduction", "qubit_prob_reduction"},
  };
  for (const auto& family : families) {
    const std::string& first = by_name.at(family.front());
    ASSERT_FALSE(first.empty()) << family.front();
    for (const std::string& name : family) EXPECT_EQ(by_name.at(name), first) << name;
  }
}

}  // namespace
}  // namespace kivo_gpu
