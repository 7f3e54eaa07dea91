# The PPU generator and the build step that turns a PowerPC executable into a
# library of generated code.
#
#   kestrune_generate_ppu(<target>
#       ELF <executable>
#       ENTRIES <entry list> | ENTRIES_FROM_SYMBOLS
#       [STUBS <import-stub list>] [TOC <hex>] [CODE_START <hex> CODE_END <hex>]
#       [KEEP_GOING] [DEPENDS <files or targets>...])
#
# makes <target>, an OBJECT library of the sixteen generated files and the
# function table, generated into the build tree. A program that links it gets
# the generated `function_table` and `function_table_count`: object files
# come before every archive on the link line, so the archive member of
# kestrune_generated that holds the empty provisional table is never pulled
# in. A program links either the empty table or a generated one, never both.
#
# The application is built for the game the same way: configure with
# -DKESTRUNE_PPU_ELF=<the game's executable> and its lists (below); its
# generated library then takes the place of the bundled demo's (demo/). For the
# title: its entry list (KESTRUNE_PPU_ENTRIES), the import stubs of
# tools/ppu_gen/data/KXPA41862_stubs.txt, TOC 0x6BF858 and the code range
# 0x10200 to 0x555CE8. The build stops with the list of every instruction
# the generator does not translate, unless KESTRUNE_PPU_KEEP_GOING is on.

set(_kestrune_gen_src ${CMAKE_CURRENT_LIST_DIR}/../tools/ppu_gen)
add_library(kestrune_ppu_gen_core STATIC
  ${_kestrune_gen_src}/pgen_elf.cpp
  ${_kestrune_gen_src}/pgen_ppc.cpp
  ${_kestrune_gen_src}/pgen_emit.cpp
  ${_kestrune_gen_src}/pgen_analysis.cpp
  ${_kestrune_gen_src}/pgen_program.cpp
  ${_kestrune_gen_src}/pgen_identity.cpp)
target_include_directories(kestrune_ppu_gen_core PUBLIC ${CMAKE_SOURCE_DIR})
# The code range's digest is the platform's SHA-256.
target_link_libraries(kestrune_ppu_gen_core PUBLIC kestrune_platform)
target_compile_options(kestrune_ppu_gen_core PRIVATE ${KESTRUNE_WARNINGS})

add_executable(kestrune_ppu_gen ${_kestrune_gen_src}/main.cpp)
target_compile_options(kestrune_ppu_gen PRIVATE ${KESTRUNE_WARNINGS})
# The runtime's NID routine names the imports of a stub list given by name.
target_link_libraries(kestrune_ppu_gen PRIVATE kestrune_ppu_gen_core kestrune_core)

# On an x86-64 host whose processor has them, generated code uses the
# x86-64-v3 instructions (AVX2, FMA): guest fused multiply-adds become one
# instruction each, and vector images move through byte shuffles.
include(CheckCSourceRuns)
set(KESTRUNE_GENERATED_ARCH_FLAGS "")
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64)$")
  set(CMAKE_REQUIRED_FLAGS "-march=x86-64-v3")
  check_c_source_runs([=[
int main(void) {
  __builtin_cpu_init();
  return !(__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"));
}]=] KESTRUNE_HOST_X86_64_V3)
  unset(CMAKE_REQUIRED_FLAGS)
  if(KESTRUNE_HOST_X86_64_V3)
    set(KESTRUNE_GENERATED_ARCH_FLAGS -march=x86-64-v3)
  endif()
endif()

function(kestrune_generate_ppu target)
  cmake_parse_arguments(G "ENTRIES_FROM_SYMBOLS;KEEP_GOING" "ELF;ENTRIES;STUBS;TOC;CODE_START;CODE_END" "DEPENDS" ${ARGN})
  if(NOT G_ELF)
    message(FATAL_ERROR "kestrune_generate_ppu(${target}): ELF is required")
  endif()
  if(G_ENTRIES_FROM_SYMBOLS AND G_ENTRIES OR NOT G_ENTRIES_FROM_SYMBOLS AND NOT G_ENTRIES)
    message(FATAL_ERROR "kestrune_generate_ppu(${target}): give either ENTRIES or ENTRIES_FROM_SYMBOLS")
  endif()

  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${target})
  set(args --elf ${G_ELF} --out ${dir} --report ${dir}/report.txt)
  set(deps kestrune_ppu_gen ${G_ELF} ${G_DEPENDS})
  if(G_ENTRIES_FROM_SYMBOLS)
    list(APPEND args --entries-from-symbols --write-entries ${dir}/entries.txt)
  else()
    list(APPEND args --entries ${G_ENTRIES})
    list(APPEND deps ${G_ENTRIES})
  endif()
  if(G_STUBS)
    list(APPEND args --stubs ${G_STUBS})
    list(APPEND deps ${G_STUBS})
  endif()
  if(G_TOC)
    list(APPEND args --toc ${G_TOC})
  endif()
  if(G_CODE_START OR G_CODE_END)
    list(APPEND args --code-start ${G_CODE_START} --code-end ${G_CODE_END})
  endif()
  if(G_KEEP_GOING)
    list(APPEND args --keep-going)
  endif()

  set(sources ${dir}/ppu_function_table.cpp ${dir}/ppu_code_identity.cpp)
  foreach(k RANGE 1 16)
    string(LENGTH "${k}" len)
    if(len EQUAL 1)
      set(k "0${k}")
    endif()
    list(APPEND sources ${dir}/ppu_generated_${k}.cpp)
  endforeach()

  # The generator leaves unchanged files untouched, so the stamp is the
  # output and the sources are byproducts: an unchanged file is not rebuilt.
  add_custom_command(OUTPUT ${dir}/generated.stamp
    BYPRODUCTS ${sources} ${dir}/ppu_generated.h ${dir}/report.txt
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND kestrune_ppu_gen ${args}
    COMMAND ${CMAKE_COMMAND} -E touch ${dir}/generated.stamp
    DEPENDS ${deps}
    COMMENT "Generating PPU code from ${G_ELF}"
    VERBATIM)
  add_custom_target(${target}_sources DEPENDS ${dir}/generated.stamp)

  add_library(${target} OBJECT ${sources})
  add_dependencies(${target} ${target}_sources)
  target_include_directories(${target} PUBLIC ${dir} ${CMAKE_SOURCE_DIR})
  # Known branch targets are reached by comparisons: the compiler must not
  # turn a run of them back into a table of host addresses. Nor may it merge
  # the loads of neighbouring registers from the context into one wide load:
  # at every function entry that load would read words the caller has just
  # stored one by one, which the host cannot forward, and stall.
  target_compile_options(${target} PRIVATE ${KESTRUNE_WARNINGS} -fno-jump-tables -fno-tree-slp-vectorize
                         ${KESTRUNE_GENERATED_ARCH_FLAGS})
  if(KESTRUNE_SANITIZE STREQUAL "tsan")
    # ThreadSanitizer does not model the guest barrier's host fence; GCC
    # warns about it wherever generated code holds a sync.
    target_compile_options(${target} PRIVATE -Wno-tsan)
  endif()
  set_target_properties(${target} PROPERTIES KESTRUNE_PPU_DIR ${dir})
endfunction()

# The application for the game's executable.
set(KESTRUNE_PPU_ELF "" CACHE FILEPATH "Executable whose PowerPC code is generated into the application")
set(KESTRUNE_PPU_ENTRIES "" CACHE FILEPATH "Its sorted entry list (empty: derived from its function symbols)")
set(KESTRUNE_PPU_STUBS "" CACHE FILEPATH "Its import-stub list")
set(KESTRUNE_PPU_TOC "" CACHE STRING "Its module TOC (empty: the entry descriptor's)")
set(KESTRUNE_PPU_CODE_START "" CACHE STRING "Start of the code range (empty: the lowest entry)")
set(KESTRUNE_PPU_CODE_END "" CACHE STRING "End of the code range (empty: the end of the highest entry's section)")
option(KESTRUNE_PPU_KEEP_GOING "Build the application even when instructions are left untranslated (they are listed)" OFF)
if(KESTRUNE_PPU_ELF)
  set(game_args ELF ${KESTRUNE_PPU_ELF})
  if(KESTRUNE_PPU_ENTRIES)
    list(APPEND game_args ENTRIES ${KESTRUNE_PPU_ENTRIES})
  else()
    list(APPEND game_args ENTRIES_FROM_SYMBOLS)
  endif()
  foreach(opt STUBS TOC CODE_START CODE_END)
    if(KESTRUNE_PPU_${opt})
      list(APPEND game_args ${opt} ${KESTRUNE_PPU_${opt}})
    endif()
  endforeach()
  if(KESTRUNE_PPU_KEEP_GOING)
    list(APPEND game_args KEEP_GOING)
  endif()
  kestrune_generate_ppu(kestrune_ppu_game ${game_args})
  target_link_libraries(kestrune PRIVATE kestrune_ppu_game)
endif()

# The generator's tests need its library and the generated kernels; their
# programs are made by tests/, so they are wired up once the whole tree is read.
function(_kestrune_generator_tests)
  if(TARGET ppu_gen_test)
    target_link_libraries(ppu_gen_test PRIVATE kestrune_ppu_gen_core)
  endif()
  include(${CMAKE_SOURCE_DIR}/tests/generator/generator_tests.cmake OPTIONAL)
endfunction()
if(KESTRUNE_BUILD_TESTS)
  cmake_language(DEFER CALL _kestrune_generator_tests)
endif()
# Likewise the benchmark of generated code against native code and qemu.
function(_kestrune_generator_bench)
  include(${CMAKE_SOURCE_DIR}/bench/kernels/kernels_bench.cmake OPTIONAL)
endfunction()
if(KESTRUNE_BUILD_BENCH)
  cmake_language(DEFER CALL _kestrune_generator_bench)
endif()
