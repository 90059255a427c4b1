/*
 * Tests the wgpu-native loader: version text, the library's place inside the package, the rule
 * that the first path set stays, and loading the library at that path with the right and wrong
 * expected versions. The path is the one the test binary sets before main. version_of reads
 * wgpuGetVersion straight through dlopen, so the loader's answer can be checked against what the
 * library itself reports.
 */
#include "gpu/wgpu_api.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

namespace kivo_gpu {
namespace {

// wgpuGetVersion of the library at `path`, read without the table (the
// library stays mapped, as the table keeps it).
uint32_t version_of(const std::string& path) {
  // RTLD_NODELETE keeps the library mapped after the handle is dropped, as the loader keeps it. A
  // library that cannot be opened, or has no wgpuGetVersion, gives 0.
  void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (lib == nullptr) return 0;
  auto get = reinterpret_cast<uint32_t (*)()>(dlsym(lib, "wgpuGetVersion"));
  return get != nullptr ? get() : 0;
}

// Every load error's display must start with this text, which names the path; both refusal tests
// check it.
std::string prefix_of(const std::string& path) {
  return "wgpu device 생성 실패: wgpu-native 라이브러리를 불러올 수 없습니다 (" + path + "): ";
}

TEST(WgpuApi, VersionTextHasOneComponentPerByte) {
  struct Case {
    uint32_t version;
    const char* text;
  };
  const Case cases[] = {
      {0x1d000101u, "29.0.1.1"}, {0u, "0.0.0.0"}, {0xffffffffu, "255.255.255.255"},
      {0x01020304u, "1.2.3.4"},  {0x00ff0010u, "0.255.0.16"},
  };
  for (const Case& c : cases) EXPECT_EQ(wgpu_version_text(c.version), c.text);
}

TEST(WgpuApi, LibraryPathIsInsideThePackageResources) {
  EXPECT_EQ(wgpu_library_in_package("/x/site-packages/wgpu"),
            "/x/site-packages/wgpu/resources/libwgpu_native-release.so");
  // A trailing slash on the package folder is not doubled.
  EXPECT_EQ(wgpu_library_in_package("/x/wgpu/"), "/x/wgpu/resources/libwgpu_native-release.so");
}

TEST(WgpuApi, ThePathSetFirstStays) {
  const std::string first = wgpu_library_path();
  // The path is already set before main, so the second set below must change nothing.
  ASSERT_TRUE(wgpu_library_path_set());
  set_wgpu_library_path("/elsewhere/libwgpu_native-release.so");
  EXPECT_EQ(wgpu_library_path(), first);
}

TEST(WgpuApi, TheLibraryOfTheBuildHasTheExpectedVersion) {
  const std::string path = wgpu_library_path();
  // The raw version is compared first, so a mismatch prints the library's own version before the
  // loader is tried.
  EXPECT_EQ(version_of(path), expected_wgpu_version()) << wgpu_version_text(version_of(path));
  auto r = load_wgpu_api(path);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r.value()->GetVersion(), expected_wgpu_version());
  ASSERT_TRUE(wgpu_api()) << wgpu_api().error().display();
}

TEST(WgpuApi, ALibraryOfAnotherVersionIsRefusedNamingBothVersions) {
  const std::string path = wgpu_library_path();
  const uint32_t real = version_of(path);
  ASSERT_NE(real, 0u);
  // Expecting another version than the library's is the same as meeting a
  // library of another version.
  for (uint32_t expected : {real + 1, real - 1, real ^ 0x01000000u, real ^ 0x00010000u}) {
    auto r = load_wgpu_api(path, expected);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), GpuError::Kind::DeviceCreation);
    const std::string text = r.error().display();
    // rfind at position 0 checks that the text starts with the prefix.
    EXPECT_EQ(text.rfind(prefix_of(path), 0), 0u) << text;
    EXPECT_NE(text.find("버전 " + wgpu_version_text(real) + " 입니다"), std::string::npos) << text;
    EXPECT_NE(text.find("wgpu-native " + wgpu_version_text(expected) + " (PyPI 패키지 wgpu==" +
                        std::string(wgpu_package_version()) + ")"),
              std::string::npos)
        << text;
  }
}

TEST(WgpuApi, ALibraryWithoutAVersionIsRefused) {
  // Any shared library without the entry point.
  auto r = load_wgpu_api("libm.so.6");
  ASSERT_FALSE(r);
  // The message names wgpuGetVersion, the first entry point the loader looks up.
  EXPECT_EQ(r.error().display(), prefix_of("libm.so.6") + "wgpuGetVersion 이(가) 없음");
}

}  // namespace
}  // namespace kivo_gpu
