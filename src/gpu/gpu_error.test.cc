/*
 * Pins the text and numbering of GpuError: one display string per kind, the enum values 0 to 5 in
 * declaration order, and debug's escaping of quotes, backslashes and newlines, while non-ASCII
 * text passes through unchanged.
 */
#include "gpu/gpu_error.h"

#include <gtest/gtest.h>

namespace kivo_gpu {
namespace {

TEST(GpuError, DisplayTextPerKind) {
  struct Case {
    GpuError err;
    const char* want;
  };
  // Buffer("") keeps the prefix with its trailing space, and Other keeps its raw newline, because
  // display escapes nothing.
  const Case cases[] = {
      {GpuError::NoAdapter(),
       "no GPU adapter found (Vulkan / Metal / DX12 ICD 부재 — mesa-vulkan-drivers 같은 software "
       "adapter 설치 필요할 수 있음)"},
      {GpuError::DeviceCreation("x"), "wgpu device 생성 실패: x"},
      {GpuError::Shader("bad wgsl"), "shader compile / pipeline 실패: bad wgsl"},
      {GpuError::Buffer(""), "buffer IO 실패: "},
      {GpuError::Unsupported("n=40"), "지원되지 않음: n=40"},
      {GpuError::Other("line1\nline2"), "GPU error: line1\nline2"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.display(), c.want);
}

// Kind is a uint8_t whose numbers are checked here, so reordering or inserting enumerators changes
// these values and fails the test.
TEST(GpuError, KindsKeepTheirOrder) {
  EXPECT_EQ(static_cast<int>(GpuError::NoAdapter().kind()), 0);
  EXPECT_EQ(static_cast<int>(GpuError::DeviceCreation("").kind()), 1);
  EXPECT_EQ(static_cast<int>(GpuError::Shader("").kind()), 2);
  EXPECT_EQ(static_cast<int>(GpuError::Buffer("").kind()), 3);
  EXPECT_EQ(static_cast<int>(GpuError::Unsupported("").kind()), 4);
  EXPECT_EQ(static_cast<int>(GpuError::Other("").kind()), 5);
}

TEST(GpuError, DebugTextQuotesAndEscapesTheMessage) {
  EXPECT_EQ(GpuError::NoAdapter().debug(), "NoAdapter");
  EXPECT_EQ(GpuError::Unsupported("msg").debug(), "Unsupported(\"msg\")");
  EXPECT_EQ(GpuError::DeviceCreation("a \"b\" \\ c\n").debug(),
            "DeviceCreation(\"a \\\"b\\\" \\\\ c\\n\")");
  // The Hangul text stays as its UTF-8 bytes; only quotes, backslashes and control characters are
  // expected to be escaped.
  EXPECT_EQ(GpuError::Other("한글").debug(), "Other(\"한글\")");
  EXPECT_EQ(GpuError::Shader("").debug(), "Shader(\"\")");
  EXPECT_EQ(GpuError::Buffer("x").debug(), "Buffer(\"x\")");
}

}  // namespace
}  // namespace kivo_gpu
