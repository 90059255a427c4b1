// Leak-check suppressions of this test binary: Mesa's software Vulkan
// driver keeps allocations of its own until the process ends. Read by
// LeakSanitizer in sanitizer builds; an unused function otherwise.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libvulkan_lvp.so\nleak:libwgpu_native-release.so\n";
}
