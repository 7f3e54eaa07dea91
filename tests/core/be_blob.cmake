# The byte-order reference blob of vm_access_test, assembled at build time
# by the PowerPC assembler and extracted as raw bytes.
find_program(KESTRUNE_PPC_AS powerpc64-linux-gnu-as REQUIRED)
find_program(KESTRUNE_PPC_OBJCOPY powerpc64-linux-gnu-objcopy REQUIRED)
set(be_blob_src ${CMAKE_CURRENT_SOURCE_DIR}/core/be_blob.s)
set(be_blob_obj ${CMAKE_CURRENT_BINARY_DIR}/be_blob.o)
set(be_blob_bin ${CMAKE_CURRENT_BINARY_DIR}/be_blob.bin)
add_custom_command(OUTPUT ${be_blob_bin}
  COMMAND ${KESTRUNE_PPC_AS} -a64 -mbig -o ${be_blob_obj} ${be_blob_src}
  COMMAND ${KESTRUNE_PPC_OBJCOPY} -O binary -j .data ${be_blob_obj} ${be_blob_bin}
  DEPENDS ${be_blob_src}
  COMMENT "Assembling the big-endian reference blob")
add_custom_target(be_blob DEPENDS ${be_blob_bin})
add_dependencies(vm_access_test be_blob)
target_compile_definitions(vm_access_test PRIVATE KESTRUNE_BE_BLOB="${be_blob_bin}")
