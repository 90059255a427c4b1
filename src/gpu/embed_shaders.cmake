# Writes OUTPUT, a C++ source holding every WGSL file of SHADER_DIR as a
# string constant, named by its file name without ".wgsl", with the shared
# functions of prelude.wgsl appended to each. Run at build time (cmake -P)
# whenever a shader changes.
file(GLOB shader_files "${SHADER_DIR}/*.wgsl")
list(REMOVE_ITEM shader_files "${SHADER_DIR}/prelude.wgsl")
list(SORT shader_files)
file(READ "${SHADER_DIR}/prelude.wgsl" prelude)
set(body "")
foreach(f IN LISTS shader_files)
  get_filename_component(name "${f}" NAME_WE)
  file(READ "${f}" text)
  string(APPEND body "    {\"${name}\", R\"kivo_wgsl(${text}\n${prelude})kivo_wgsl\"},\n")
endforeach()
list(LENGTH shader_files count)
file(WRITE "${OUTPUT}.tmp"
"// Generated from src/gpu/shaders/*.wgsl by embed_shaders.cmake; do not edit.
#include \"gpu/shaders.h\"

namespace kivo_gpu::detail {

const EmbeddedShader kEmbeddedShaders[] = {
${body}};
const size_t kEmbeddedShaderCount = ${count};

}  // namespace kivo_gpu::detail
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
