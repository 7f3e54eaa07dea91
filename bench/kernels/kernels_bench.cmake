# The benchmark's kernels: one PowerPC object, linked into a static Linux
# program for qemu-ppc64 and into an image of the platform's form that the
# generator translates for ppu_kernels_bench; the same C is compiled for the
# host into the benchmark itself.
find_program(KB_PPU_GCC powerpc64-linux-gnu-gcc)
if(NOT KB_PPU_GCC OR NOT TARGET ppu_kernels_bench)
  return()
endif()

set(src ${CMAKE_SOURCE_DIR}/bench/kernels)
set(out ${CMAKE_BINARY_DIR}/bench/kernels)
file(MAKE_DIRECTORY ${out})
# Separate roundings everywhere, so that the three ways compute the same bits.
set(flags -O2 -mcpu=cell -maltivec -ffp-contract=off -fno-tree-loop-distribute-patterns)

add_custom_command(OUTPUT ${out}/bench_kernels.o
  COMMAND ${KB_PPU_GCC} ${flags} -c ${src}/bench_kernels.c -o ${out}/bench_kernels.o
  DEPENDS ${src}/bench_kernels.c ${src}/bench_kernels.h VERBATIM)
add_custom_command(OUTPUT ${out}/image_libc.o
  COMMAND ${KB_PPU_GCC} -O2 -mcpu=cell -fno-tree-loop-distribute-patterns
          -c ${CMAKE_SOURCE_DIR}/tests/generator/fixtures/image_libc.c -o ${out}/image_libc.o
  DEPENDS ${CMAKE_SOURCE_DIR}/tests/generator/fixtures/image_libc.c VERBATIM)
add_custom_command(OUTPUT ${out}/bench_image.o
  COMMAND ${KB_PPU_GCC} -c ${src}/bench_image.S -o ${out}/bench_image.o
  DEPENDS ${src}/bench_image.S VERBATIM)
add_custom_command(OUTPUT ${out}/bench_kernels_linux
  COMMAND ${KB_PPU_GCC} ${flags} -static ${src}/bench_linux_main.c ${out}/bench_kernels.o -o ${out}/bench_kernels_linux
  DEPENDS ${src}/bench_linux_main.c ${src}/bench_kernels.h ${out}/bench_kernels.o VERBATIM)
add_custom_command(OUTPUT ${out}/bench_image.elf
  COMMAND ${KB_PPU_GCC} -nostdlib -static -Wl,-Ttext-segment=0x10000 -Wl,-e,entry_desc -Wl,--build-id=none
          ${out}/bench_image.o ${out}/bench_kernels.o ${out}/image_libc.o -lgcc -o ${out}/bench_image.elf
  DEPENDS ${out}/bench_image.o ${out}/bench_kernels.o ${out}/image_libc.o VERBATIM)
add_custom_target(kestrune_bench_kernels ALL DEPENDS ${out}/bench_kernels_linux ${out}/bench_image.elf)

kestrune_generate_ppu(kestrune_ppu_bench_kernels
  ELF ${out}/bench_image.elf
  ENTRIES_FROM_SYMBOLS
  DEPENDS kestrune_bench_kernels)

target_sources(ppu_kernels_bench PRIVATE ${src}/bench_kernels.c)
# Natively with the same instructions the generated code may use.
set_source_files_properties(${src}/bench_kernels.c PROPERTIES
  COMPILE_OPTIONS "-ffp-contract=off;-fno-tree-loop-distribute-patterns;${KESTRUNE_GENERATED_ARCH_FLAGS}")
target_link_libraries(ppu_kernels_bench PRIVATE kestrune_ppu_bench_kernels kestrune_ppu_gen_core)
add_dependencies(ppu_kernels_bench kestrune_bench_kernels)
target_compile_definitions(ppu_kernels_bench PRIVATE
  KB_IMAGE="${out}/bench_image.elf" KB_LINUX="${out}/bench_kernels_linux")
