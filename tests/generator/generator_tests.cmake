# The differential kernels: one PowerPC object, linked into a static Linux
# program that qemu-ppc64 runs and into an image of the platform's form that
# the generator translates into the library the runtime test links.
find_program(KT_PPU_GCC powerpc64-linux-gnu-gcc REQUIRED)

set(src ${CMAKE_SOURCE_DIR}/tests/generator/fixtures)
set(out ${CMAKE_BINARY_DIR}/tests/generator)
file(MAKE_DIRECTORY ${out})

set(objs)
foreach(k kernels special fp vmx tables atomics)
  add_custom_command(OUTPUT ${out}/${k}.o
    COMMAND ${KT_PPU_GCC} -O2 -mcpu=cell -maltivec -c ${src}/${k}.c -o ${out}/${k}.o
    DEPENDS ${src}/${k}.c ${src}/kernels.h VERBATIM)
  list(APPEND objs ${out}/${k}.o)
endforeach()
add_custom_command(OUTPUT ${out}/image_libc.o
  COMMAND ${KT_PPU_GCC} -O2 -mcpu=cell -fno-tree-loop-distribute-patterns -c ${src}/image_libc.c -o ${out}/image_libc.o
  DEPENDS ${src}/image_libc.c VERBATIM)
foreach(s image_start edges)
  add_custom_command(OUTPUT ${out}/${s}.o
    COMMAND ${KT_PPU_GCC} -I${CMAKE_SOURCE_DIR} -c ${src}/${s}.S -o ${out}/${s}.o
    DEPENDS ${src}/${s}.S ${CMAKE_SOURCE_DIR}/demo/ppu_import_stub.inc VERBATIM)
endforeach()
list(APPEND objs ${out}/edges.o)

add_custom_command(OUTPUT ${out}/kernels_linux
  COMMAND ${KT_PPU_GCC} -O2 -static -pthread ${src}/linux_main.c ${objs} -o ${out}/kernels_linux
  DEPENDS ${src}/linux_main.c ${src}/kernels.h ${objs} VERBATIM)
# Linked low in the guest map; libgcc's helpers are guest code like the rest.
add_custom_command(OUTPUT ${out}/kernels_image.elf
  COMMAND ${KT_PPU_GCC} -nostdlib -static -Wl,-Ttext-segment=0x10000 -Wl,-e,entry_desc -Wl,--build-id=none
          ${out}/image_start.o ${objs} ${out}/image_libc.o -lgcc -o ${out}/kernels_image.elf
  DEPENDS ${out}/image_start.o ${out}/image_libc.o ${objs} VERBATIM)
add_custom_target(kestrune_generator_fixtures ALL DEPENDS ${out}/kernels_linux ${out}/kernels_image.elf)

kestrune_generate_ppu(kestrune_ppu_kernels
  ELF ${out}/kernels_image.elf
  ENTRIES_FROM_SYMBOLS
  STUBS ${src}/image_stubs.txt
  DEPENDS kestrune_generator_fixtures)

if(TARGET ppu_gen_test)
  target_compile_definitions(ppu_gen_test PRIVATE
    KT_KERNELS_IMAGE="${out}/kernels_image.elf" KT_KERNELS_STUBS="${src}/image_stubs.txt")
  add_dependencies(ppu_gen_test kestrune_generator_fixtures)
endif()
if(TARGET ppu_diff_test)
  target_link_libraries(ppu_diff_test PRIVATE kestrune_ppu_kernels kestrune_ppu_gen_core)
  add_dependencies(ppu_diff_test kestrune_generator_fixtures)
  target_compile_definitions(ppu_diff_test PRIVATE
    KT_KERNELS_IMAGE="${out}/kernels_image.elf" KT_KERNELS_LINUX="${out}/kernels_linux"
    KT_KERNELS_GENERATED="$<TARGET_PROPERTY:kestrune_ppu_kernels,KESTRUNE_PPU_DIR>")
endif()

# The inline forms and the inline load test are tested as generated code is
# compiled.
foreach(t ppu_inline_forms_test ppu_window_test ppu_fast_path_test)
  if(TARGET ${t})
    target_compile_options(${t} PRIVATE ${KESTRUNE_GENERATED_ARCH_FLAGS})
  endif()
endforeach()
