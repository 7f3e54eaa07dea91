# The SPU programs of the SPU tests, assembled at build time by spu_asm into
# SPU ELF files that the kit reads (kt::spu_fixture).
file(GLOB spu_fixture_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/spu/fixtures/*.s)
set(spu_fixture_dir ${CMAKE_CURRENT_BINARY_DIR}/spu_fixtures)
set(spu_fixture_elfs)
foreach(src IN LISTS spu_fixture_srcs)
  get_filename_component(name ${src} NAME_WE)
  set(elf ${spu_fixture_dir}/${name}.elf)
  add_custom_command(OUTPUT ${elf}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${spu_fixture_dir}
    COMMAND spu_asm ${src} ${elf}
    DEPENDS ${src} spu_asm
    COMMENT "Assembling SPU fixture ${name}")
  list(APPEND spu_fixture_elfs ${elf})
endforeach()
add_custom_target(spu_fixtures DEPENDS ${spu_fixture_elfs})
add_dependencies(kestrune_testkit_spu spu_fixtures)
target_compile_definitions(kestrune_testkit_spu PRIVATE KT_SPU_FIXTURE_DIR="${spu_fixture_dir}")
