# qv_embed(<target> <name> FILES <file>... [BASE_DIR <dir>] [BROTLI])
#
# Turns files into a generated C++ source with one byte array each, compiled into <target>.
# The generated header "embed_<name>.h" (on <target>'s include path) declares
#
#   std::span<const qv::EmbeddedFile> qv::embedded::<name>();
#
# with one entry per file, in the order given. An entry's path is the file's path relative to
# BASE_DIR (default: the file's name alone), with forward slashes. With BROTLI the bytes are
# stored Brotli-compressed (the `brotli` command-line tool, quality 11) and `brotli` is true;
# `size` is always the original size. <name> must be a C++ identifier.
#
# Everything runs in CMake script mode and with the build machine's `brotli`, so the cross build
# needs no tools built for the target. The files are re-embedded when they change.

set(QV_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

if(NOT CMAKE_SCRIPT_MODE_FILE)
  function(qv_embed target name)
    cmake_parse_arguments(E "BROTLI" "BASE_DIR" "FILES" ${ARGN})
    if(NOT name MATCHES "^[A-Za-z_][A-Za-z0-9_]*$")
      message(FATAL_ERROR "qv_embed: name `${name}` is not a C++ identifier")
    endif()
    if(NOT E_FILES)
      message(FATAL_ERROR "qv_embed(${name}): no FILES")
    endif()
    set(brotli_tool "")
    if(E_BROTLI)
      find_program(QV_BROTLI_TOOL brotli REQUIRED)
      set(brotli_tool ${QV_BROTLI_TOOL})
    endif()

    set(files "")
    set(paths "")
    foreach(f ${E_FILES})
      get_filename_component(abs ${f} ABSOLUTE)
      if(E_BASE_DIR)
        get_filename_component(base ${E_BASE_DIR} ABSOLUTE)
        file(RELATIVE_PATH rel ${base} ${abs})
      else()
        get_filename_component(rel ${abs} NAME)
      endif()
      list(APPEND files ${abs})
      list(APPEND paths ${rel})
    endforeach()

    set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/embed)
    set(common ${CMAKE_BINARY_DIR}/embed-common/qv_embedded_file.h)
    # Rewritten only when it changes, so that nothing recompiles needlessly.
    file(WRITE ${common}.tmp [=[#pragma once
// One file embedded into the program at build time (cmake/Embed.cmake).
#include <cstddef>
#include <span>
#include <string_view>

namespace qv {

struct EmbeddedFile {
  std::string_view path;                // relative path, forward slashes
  std::span<const unsigned char> data;  // the stored bytes
  bool brotli = false;                  // data is Brotli-compressed
  std::size_t size = 0;                 // size of the original file
};

}  // namespace qv
]=])
    file(COPY_FILE ${common}.tmp ${common} ONLY_IF_DIFFERENT)
    file(REMOVE ${common}.tmp)

    # Lists travel to the script joined with '|' (paths never contain it here).
    string(REPLACE ";" "|" files_arg "${files}")
    string(REPLACE ";" "|" paths_arg "${paths}")
    add_custom_command(
      OUTPUT ${out_dir}/embed_${name}.cpp ${out_dir}/embed_${name}.h
      COMMAND ${CMAKE_COMMAND} -DQV_EMBED_NAME=${name} "-DQV_EMBED_FILES=${files_arg}"
              "-DQV_EMBED_PATHS=${paths_arg}" -DQV_EMBED_BROTLI=${brotli_tool}
              -DQV_EMBED_OUT=${out_dir} -P ${QV_EMBED_SCRIPT}
      DEPENDS ${files} ${QV_EMBED_SCRIPT}
      COMMENT "Embedding ${name}"
      VERBATIM)
    target_sources(${target} PRIVATE ${out_dir}/embed_${name}.cpp ${out_dir}/embed_${name}.h)
    target_include_directories(${target} PUBLIC ${out_dir} ${CMAKE_BINARY_DIR}/embed-common)
  endfunction()
  return()
endif()

# ---- script mode: writes embed_<name>.cpp/.h ----
cmake_minimum_required(VERSION 3.25)

string(REPLACE "|" ";" files "${QV_EMBED_FILES}")
string(REPLACE "|" ";" paths "${QV_EMBED_PATHS}")
file(MAKE_DIRECTORY ${QV_EMBED_OUT})

set(arrays "")
set(entries "")
set(index 0)
foreach(f ${files})
  list(GET paths ${index} rel)
  file(SIZE ${f} original_size)
  set(stored ${f})
  set(is_brotli false)
  if(QV_EMBED_BROTLI)
    set(stored ${QV_EMBED_OUT}/${QV_EMBED_NAME}_${index}.br)
    execute_process(COMMAND ${QV_EMBED_BROTLI} --force --quality=11 --output=${stored} ${f}
                    RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "brotli failed on ${f}: ${rc}")
    endif()
    set(is_brotli true)
  endif()
  file(READ ${stored} hex HEX)
  string(LENGTH "${hex}" hex_length)
  if(hex_length EQUAL 0)
    # An empty file still needs an array of at least one byte; its span stays empty.
    set(bytes "0")
    set(count 0)
  else()
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    # Twenty bytes per line keeps the generated source readable in a debugger.
    string(REGEX REPLACE "((0x..,){20})" "\\1\n    " bytes "${bytes}")
    math(EXPR count "${hex_length} / 2")
  endif()
  string(APPEND arrays "alignas(16) const unsigned char k${index}[] = {\n    ${bytes}};\n")
  string(REPLACE "\\" "\\\\" rel_escaped "${rel}")
  string(REPLACE "\"" "\\\"" rel_escaped "${rel_escaped}")
  string(APPEND entries
         "    {\"${rel_escaped}\", std::span<const unsigned char>(k${index}, ${count}), "
         "${is_brotli}, ${original_size}},\n")
  math(EXPR index "${index} + 1")
endforeach()

file(WRITE ${QV_EMBED_OUT}/embed_${QV_EMBED_NAME}.h.tmp
"#pragma once
// Generated by cmake/Embed.cmake: do not edit.
#include <span>

#include \"qv_embedded_file.h\"

namespace qv::embedded {
std::span<const EmbeddedFile> ${QV_EMBED_NAME}();
}  // namespace qv::embedded
")
file(WRITE ${QV_EMBED_OUT}/embed_${QV_EMBED_NAME}.cpp.tmp
"// Generated by cmake/Embed.cmake: do not edit.
#include \"embed_${QV_EMBED_NAME}.h\"

namespace qv::embedded {
namespace {
${arrays}
const EmbeddedFile kFiles[] = {
${entries}};
}  // namespace

std::span<const EmbeddedFile> ${QV_EMBED_NAME}() { return kFiles; }
}  // namespace qv::embedded
")
foreach(ext h cpp)
  file(COPY_FILE ${QV_EMBED_OUT}/embed_${QV_EMBED_NAME}.${ext}.tmp
       ${QV_EMBED_OUT}/embed_${QV_EMBED_NAME}.${ext} ONLY_IF_DIFFERENT)
  file(REMOVE ${QV_EMBED_OUT}/embed_${QV_EMBED_NAME}.${ext}.tmp)
endforeach()
