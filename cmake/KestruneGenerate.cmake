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

# The SPU generator and the build step that turns an SPU image into one
# generated file of region functions.
#
#   kestrune_generate_spu(<target> IMAGE_NAME <name> FLOAT_MODE host|exact
#       ELF <SPU ELF file>
#     | EXECUTABLE <executable> AT <guest address or symbol>
#     | EXECUTABLE <executable> RANGE <guest address> <length> LS <LS address>
#       [ENTRIES <LS address>...] [DEPENDS <files or targets>...])
#
# adds the image's generated file to <target>, an OBJECT library made by the
# first call, and the image to the target's registration lists
# (generated/spu/spu_images.h): images read from an SPU ELF are program
# images, ids 1, 2, ... in call order, registered under their two
# fingerprints; raw code ranges (the audio programs) follow them as overlays.
# Numbers are hexadecimal. A program that links <target> registers its images
# before main, in place of the empty lists of kestrune_generated. An input
# the generator refuses (a truncated header, a segment outside local store,
# an entry outside its text, a range past the executable's end) fails the
# build with the reason.
set(_kestrune_spu_gen_src ${CMAKE_CURRENT_LIST_DIR}/../tools/spu_gen)
add_library(kestrune_spu_gen_core STATIC
  ${_kestrune_spu_gen_src}/sgen_image.cpp
  ${_kestrune_spu_gen_src}/sgen_regions.cpp
  ${_kestrune_spu_gen_src}/sgen_emit.cpp)
target_include_directories(kestrune_spu_gen_core PUBLIC ${CMAKE_SOURCE_DIR})
target_compile_options(kestrune_spu_gen_core PRIVATE ${KESTRUNE_WARNINGS})
# The executable reader is the PPU generator's; the fingerprints are the
# workload registry's, computed as the runtime computes them.
target_link_libraries(kestrune_spu_gen_core PUBLIC kestrune_ppu_gen_core spu_asm_lib kestrune_hle)
add_executable(kestrune_spu_gen ${_kestrune_spu_gen_src}/main.cpp)
target_compile_options(kestrune_spu_gen PRIVATE ${KESTRUNE_WARNINGS})
target_link_libraries(kestrune_spu_gen PRIVATE kestrune_spu_gen_core)

function(kestrune_generate_spu target)
  set(args ${ARGN})
  if(target STREQUAL "TARGET")
    list(POP_FRONT args target)
  endif()
  cmake_parse_arguments(G "" "IMAGE_NAME;FLOAT_MODE;ELF;EXECUTABLE;AT;LS" "RANGE;ENTRIES;DEPENDS" ${args})
  set(what "kestrune_generate_spu(${target} IMAGE_NAME ${G_IMAGE_NAME})")
  if(NOT G_IMAGE_NAME)
    message(FATAL_ERROR "kestrune_generate_spu(${target}): IMAGE_NAME is required")
  endif()
  if(NOT G_FLOAT_MODE STREQUAL "host" AND NOT G_FLOAT_MODE STREQUAL "exact")
    message(FATAL_ERROR "${what}: FLOAT_MODE is host or exact")
  endif()
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${target})
  set(out ${dir}/${G_IMAGE_NAME}.cpp)
  set(facts ${dir}/${G_IMAGE_NAME}.facts)
  set(gen --name ${G_IMAGE_NAME} --float ${G_FLOAT_MODE} --out ${out} --facts ${facts})
  set(deps kestrune_spu_gen ${G_DEPENDS})
  if(G_ELF AND NOT G_EXECUTABLE)
    list(APPEND gen --elf ${G_ELF})
    list(APPEND deps ${G_ELF})
  elseif(G_EXECUTABLE AND NOT G_ELF AND G_AT AND NOT G_RANGE AND NOT G_LS)
    list(APPEND gen --executable ${G_EXECUTABLE} --at ${G_AT})
    list(APPEND deps ${G_EXECUTABLE})
  elseif(G_EXECUTABLE AND NOT G_ELF AND NOT G_AT AND G_LS)
    list(LENGTH G_RANGE n)
    if(NOT n EQUAL 2)
      message(FATAL_ERROR "${what}: RANGE takes a guest address and a length")
    endif()
    list(GET G_RANGE 0 range_address)
    list(GET G_RANGE 1 range_length)
    list(APPEND gen --executable ${G_EXECUTABLE} --range ${range_address} ${range_length} --ls ${G_LS})
    list(APPEND deps ${G_EXECUTABLE})
  else()
    message(FATAL_ERROR "${what}: give ELF <file>, EXECUTABLE <file> AT <address>, "
                        "or EXECUTABLE <file> RANGE <address> <length> LS <address>")
  endif()
  foreach(e IN LISTS G_ENTRIES)
    list(APPEND gen --entry ${e})
  endforeach()

  # The generator leaves an unchanged file untouched, so the stamp is the
  # output and the file a byproduct: an unchanged image is not recompiled.
  add_custom_command(OUTPUT ${dir}/${G_IMAGE_NAME}.stamp
    BYPRODUCTS ${out} ${facts}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND kestrune_spu_gen ${gen}
    COMMAND ${CMAKE_COMMAND} -E touch ${dir}/${G_IMAGE_NAME}.stamp
    DEPENDS ${deps}
    COMMENT "Generating SPU code of ${G_IMAGE_NAME}"
    VERBATIM)
  add_custom_target(${target}_${G_IMAGE_NAME} DEPENDS ${dir}/${G_IMAGE_NAME}.stamp)

  if(NOT TARGET ${target})
    add_library(${target} OBJECT)
    target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC kestrune_spu)
    # Whole regions stay in one piece for the diagnostics (they name a host
    # address by the function below it); the host does not fuse a product
    # and a sum of host float mode.
    target_compile_options(${target} PRIVATE ${KESTRUNE_WARNINGS} -ffp-contract=off ${KESTRUNE_GENERATED_ARCH_FLAGS})
    if(KESTRUNE_HAS_NO_PARTITION)
      target_compile_options(${target} PRIVATE -fno-reorder-blocks-and-partition)
    endif()
    if(KESTRUNE_SANITIZE STREQUAL "tsan")
      # ThreadSanitizer does not model the fence of sync and dsync.
      target_compile_options(${target} PRIVATE -Wno-tsan)
    endif()
    set_target_properties(${target} PROPERTIES KESTRUNE_SPU_DIR ${dir})
    cmake_language(EVAL CODE "cmake_language(DEFER CALL _kestrune_spu_image_list [[${target}]])")
  endif()
  target_sources(${target} PRIVATE ${out})
  add_dependencies(${target} ${target}_${G_IMAGE_NAME})
  set_property(TARGET ${target} APPEND PROPERTY KESTRUNE_SPU_FACTS ${facts})
  set_property(TARGET ${target} APPEND PROPERTY KESTRUNE_SPU_IMAGE_STAMPS ${dir}/${G_IMAGE_NAME}.stamp)
endfunction()

# The registration lists of a target's images, once every image is known.
function(_kestrune_spu_image_list target)
  get_target_property(dir ${target} KESTRUNE_SPU_DIR)
  get_target_property(facts ${target} KESTRUNE_SPU_FACTS)
  get_target_property(stamps ${target} KESTRUNE_SPU_IMAGE_STAMPS)
  add_custom_command(OUTPUT ${dir}/spu_image_list.stamp
    BYPRODUCTS ${dir}/spu_image_list.cpp
    COMMAND kestrune_spu_gen --list ${dir}/spu_image_list.cpp ${facts}
    COMMAND ${CMAKE_COMMAND} -E touch ${dir}/spu_image_list.stamp
    DEPENDS kestrune_spu_gen ${stamps}
    COMMENT "Writing the SPU image lists of ${target}"
    VERBATIM)
  add_custom_target(${target}_list DEPENDS ${dir}/spu_image_list.stamp)
  target_sources(${target} PRIVATE ${dir}/spu_image_list.cpp)
  add_dependencies(${target} ${target}_list)
endfunction()

# The application for the game's executable.
set(KESTRUNE_PPU_ELF "" CACHE FILEPATH "Executable whose PowerPC code is generated into the application")
set(KESTRUNE_PPU_ENTRIES "" CACHE FILEPATH "Its sorted entry list (empty: derived from its function symbols)")
set(KESTRUNE_PPU_STUBS "" CACHE FILEPATH "Its import-stub list")
set(KESTRUNE_PPU_TOC "" CACHE STRING "Its module TOC (empty: the entry descriptor's)")
set(KESTRUNE_PPU_CODE_START "" CACHE STRING "Start of the code range (empty: the lowest entry)")
set(KESTRUNE_PPU_CODE_END "" CACHE STRING "End of the code range (empty: the end of the highest entry's section)")
option(KESTRUNE_PPU_KEEP_GOING "Build the application even when instructions are left untranslated (they are listed)" OFF)
option(KESTRUNE_SPU_GAME_IMAGES "Translate the game's SPU images from its executable into the application" ON)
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
  # The title's seven SPU images (generated/spu/spu_images.h): the five
  # program images at their guest addresses, ids 1 to 5, then the two audio
  # programs' code, both loaded at LS 0x32D80.
  if(KESTRUNE_SPU_GAME_IMAGES)
    foreach(image spu_0000_at_0063C400:host spu_0001_at_00653000:exact spu_0002_at_0065D580:exact
                  spu_0003_at_00666C00:exact spu_0004_at_00668E00:exact)
      string(REPLACE ":" ";" image ${image})
      list(GET image 0 name)
      list(GET image 1 mode)
      string(SUBSTRING ${name} 12 8 address)
      kestrune_generate_spu(kestrune_spu_game IMAGE_NAME ${name} FLOAT_MODE ${mode}
        EXECUTABLE ${KESTRUNE_PPU_ELF} AT ${address})
    endforeach()
    kestrune_generate_spu(kestrune_spu_game IMAGE_NAME telvoro_audio_pcm FLOAT_MODE host
      EXECUTABLE ${KESTRUNE_PPU_ELF} RANGE 00676C80 1FC0 LS 32D80)
    kestrune_generate_spu(kestrune_spu_game IMAGE_NAME telvoro_audio_mix FLOAT_MODE host
      EXECUTABLE ${KESTRUNE_PPU_ELF} RANGE 00678E80 1310 LS 32D80)
    target_link_libraries(kestrune PRIVATE kestrune_spu_game)
  endif()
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
