# Writes OUTPUT, a C++ source holding every WGSL file of SHADER_DIR as a
# string constant, named by its file name without ".wgsl". Run at build time
# (cmake -P) whenever a shader or a part changes.
#
# WGSL has no include, so shared code is spliced in here: a line
# "//@include NAME" in a shader, or in a part, is replaced by the text of
# SHADER_DIR/parts/NAME.wgsl. A part goes into a shader once: a later line
# naming a part already spliced into that shader is dropped, so parts may
# name the parts they use. parts/prelude.wgsl is appended to every shader.
# A line naming a part that does not exist, a marker left in a text, and a
# part that no shader uses stop the build.
cmake_minimum_required(VERSION 3.21)
file(GLOB shader_files "${SHADER_DIR}/*.wgsl")
list(SORT shader_files)
file(GLOB part_files "${SHADER_DIR}/parts/*.wgsl")
file(READ "${SHADER_DIR}/parts/prelude.wgsl" prelude)
set(used_parts prelude)
set(body "")
foreach(f IN LISTS shader_files)
  get_filename_component(name "${f}" NAME_WE)
  file(READ "${f}" text)
  # A leading newline lets a marker on the first line match like the others.
  set(text "\n${text}")
  set(spliced "")
  while(TRUE)
    string(REGEX MATCH "\n//@include ([a-z0-9_]+)\n" marker "${text}")
    if(NOT marker)
      break()
    endif()
    set(part "${CMAKE_MATCH_1}")
    set(replacement "")
    if(NOT part IN_LIST spliced)
      if(NOT EXISTS "${SHADER_DIR}/parts/${part}.wgsl")
        message(FATAL_ERROR "${name}.wgsl: no part parts/${part}.wgsl")
      endif()
      file(READ "${SHADER_DIR}/parts/${part}.wgsl" replacement)
      list(APPEND spliced "${part}")
    endif()
    # The marker line (and its newline) gives way to the part's lines.
    string(FIND "${text}" "${marker}" at)
    string(LENGTH "${marker}" marker_length)
    math(EXPR after_at "${at} + ${marker_length}")
    string(SUBSTRING "${text}" 0 ${at} before)
    string(SUBSTRING "${text}" ${after_at} -1 after)
    set(text "${before}\n${replacement}\n${after}")
  endwhile()
  string(SUBSTRING "${text}" 1 -1 text)
  if(text MATCHES "//@include")
    message(FATAL_ERROR "${name}.wgsl: a //@include line that names no part (one line, lower-case name)")
  endif()
  list(APPEND used_parts ${spliced})
  string(APPEND body "    {\"${name}\", R\"kivo_wgsl(${text}\n${prelude})kivo_wgsl\"},\n")
endforeach()
foreach(f IN LISTS part_files)
  get_filename_component(part "${f}" NAME_WE)
  if(NOT part IN_LIST used_parts)
    message(FATAL_ERROR "parts/${part}.wgsl: no shader uses it")
  endif()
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
