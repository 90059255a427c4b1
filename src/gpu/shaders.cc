/*
 * Finds a shader's text by a linear scan of the embedded name table; an unknown name is a fatal
 * internal error.
 */
#include "gpu/shaders.h"

#include <string>

#include "common/error.h"

namespace kivo_gpu {

std::string_view shader_source(std::string_view name) {
  for (size_t i = 0; i < detail::kEmbeddedShaderCount; ++i) {
    if (detail::kEmbeddedShaders[i].name == name) return detail::kEmbeddedShaders[i].text;
  }
  kivo_common::fatal("unknown shader " + std::string(name));
}

}  // namespace kivo_gpu
