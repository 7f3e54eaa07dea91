# The SPU images of the generator's tests, translated at build time into
# kestrune_spu_test_images: every SPU program of the tests, the demo and the
# benchmarks, and seeded random programs, each in both float modes, so that
# spu_gen_diff_test runs each generated program against the interpreter.
set(spu_images_dir ${CMAKE_CURRENT_BINARY_DIR}/spu_test_images)
file(MAKE_DIRECTORY ${spu_images_dir})

# The random programs: IMAGES images of 128 programs per float mode, fewer
# in the sanitizer builds, whose code compiles slowly. The seed is fixed, so
# every build replays the same programs.
add_executable(spu_random_programs ${CMAKE_CURRENT_SOURCE_DIR}/spu/gen/spu_random_programs.cpp)
target_include_directories(spu_random_programs PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_options(spu_random_programs PRIVATE ${KESTRUNE_WARNINGS})
if(KESTRUNE_SANITIZE STREQUAL "none")
  set(spu_random_images 8)
else()
  set(spu_random_images 4)
endif()
set(spu_random_sources)
math(EXPR last "${spu_random_images} - 1")
foreach(mode host exact)
  foreach(k RANGE ${last})
    list(APPEND spu_random_sources ${spu_images_dir}/rnd_${mode}_${k}.s)
  endforeach()
endforeach()
add_custom_command(OUTPUT ${spu_random_sources}
  COMMAND spu_random_programs 0x53505547 ${spu_random_images} 128 ${spu_images_dir}
  DEPENDS spu_random_programs
  COMMENT "Writing the random SPU programs"
  VERBATIM)

# An SPU program to translate in both float modes: its ELF and what makes it.
function(spu_test_image name elf)
  foreach(mode host exact)
    kestrune_generate_spu(kestrune_spu_test_images IMAGE_NAME ${name}_${mode} FLOAT_MODE ${mode} ELF ${elf}
      DEPENDS ${ARGN})
  endforeach()
endfunction()

foreach(src IN LISTS spu_random_sources)
  get_filename_component(stem ${src} NAME_WE)
  set(elf ${spu_images_dir}/${stem}.elf)
  add_custom_command(OUTPUT ${elf} COMMAND spu_asm ${src} ${elf} DEPENDS ${src} spu_asm VERBATIM)
  string(REGEX REPLACE "^rnd_(host|exact)_" "" k ${stem})
  string(REGEX MATCH "^rnd_(host|exact)" mode_part ${stem})
  string(REPLACE "rnd_" "" mode ${mode_part})
  kestrune_generate_spu(kestrune_spu_test_images IMAGE_NAME rnd${k}_${mode} FLOAT_MODE ${mode} ELF ${elf}
    DEPENDS ${elf})
endforeach()

# The tests' fixtures (spu_fixtures.cmake assembles them).
foreach(src IN LISTS spu_fixture_srcs)
  get_filename_component(name ${src} NAME_WE)
  spu_test_image(fix_${name} ${spu_fixture_dir}/${name}.elf ${spu_fixture_dir}/${name}.elf)
endforeach()

# The benchmarks' kernels.
file(GLOB spu_bench_srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bench/spu/*.s)
foreach(src IN LISTS spu_bench_srcs)
  get_filename_component(name ${src} NAME_WE)
  set(elf ${spu_images_dir}/bench_${name}.elf)
  add_custom_command(OUTPUT ${elf} COMMAND spu_asm ${src} ${elf} DEPENDS ${src} spu_asm VERBATIM)
  spu_test_image(bench_${name} ${elf} ${elf})
endforeach()

# The demo's programs, from the ELFs its build assembles.
if(TARGET kestrune_demo_guest)
  foreach(name spu_demo spurs_pm spurs_job spurs_task spu_calc)
    spu_test_image(demo_${name} ${CMAKE_BINARY_DIR}/demo/spu/${name}.elf kestrune_demo_guest)
  endforeach()
endif()

foreach(test spu_gen_diff_test spu_gen_edges_test)
  if(TARGET ${test})
    target_link_libraries(${test} PRIVATE kestrune_spu_test_images)
    target_compile_definitions(${test} PRIVATE KT_SPU_TEST_IMAGES="${spu_images_dir}"
      KT_SPU_FIXTURE_DIR="${spu_fixture_dir}" KT_DEMO_SPU_DIR="${CMAKE_BINARY_DIR}/demo/spu"
      KT_SPU_GENERATED="$<TARGET_PROPERTY:kestrune_spu_test_images,KESTRUNE_SPU_DIR>")
  endif()
endforeach()

# The generator's own test runs it as the build does.
if(TARGET spu_gen_tool_test)
  add_dependencies(spu_gen_tool_test kestrune_spu_gen)
  target_compile_definitions(spu_gen_tool_test PRIVATE KT_SPU_GEN="$<TARGET_FILE:kestrune_spu_gen>")
endif()
