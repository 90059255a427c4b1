// Linked into the test binaries that use the GPU, which have no Python
// layer to find the `wgpu` package: the library's path is the one the build
// found, set before main runs.
#include "gpu/wgpu_api.h"

namespace {

const bool g_path_set = [] {
  kivo_gpu::set_wgpu_library_path(KIVO_WGPU_LIBRARY);
  return true;
}();

}  // namespace
