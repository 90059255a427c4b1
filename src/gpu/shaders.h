// The WGSL compute shaders of the GPU engines (src/gpu/shaders/*.wgsl),
// compiled into the program at build time.
#pragma once

#include <cstddef>
#include <string_view>

namespace kivo_gpu {

namespace detail {
struct EmbeddedShader {
  std::string_view name;
  std::string_view text;
};
extern const EmbeddedShader kEmbeddedShaders[];
extern const size_t kEmbeddedShaderCount;
}  // namespace detail

// The text of the shader file `name`.wgsl; an unknown name is a fatal
// internal error.
std::string_view shader_source(std::string_view name);

}  // namespace kivo_gpu
