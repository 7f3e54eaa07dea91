# The demo's import stubs, system-call wrappers and the generator's stub list,
# made at configure time from the *.imports lists of the base program and of
# each road. Each list line is `import SYMBOL NAME-OR-NID` or
# `syscall SYMBOL NUMBER`; '#' starts a comment line.
function(kestrune_demo_imports asm_out stubs_out)
  set(asm "/* Made from the demo's *.imports lists; edit those. */\n#include \"ppu_import_stub.inc\"\n\n")
  string(APPEND asm "        .macro  IMPORT name\n        .section .data.imports, \"aw\", @progbits\n"
                    "        .p2align 2\n.Lslot_\\name:\n        .long   0\n"
                    "        PPU_IMPORT_STUB \\name, .Lslot_\\name\n        .endm\n\n")
  string(APPEND asm "        .macro  SYSCALL name, number\n        .section .text, \"ax\", @progbits\n"
                    "        .p2align 2\n        .globl  \\name\n        .type   \\name, @function\n\\name:\n"
                    "        li      11, \\number\n        sc\n        blr\n        .size   \\name, . - \\name\n"
                    "        .endm\n\n")
  set(stubs "# Made from the demo's *.imports lists: stub symbol, import name or NID.\n")
  set(seen "")
  foreach(list_file IN LISTS ARGN)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${list_file})
    file(STRINGS ${list_file} lines)
    foreach(line IN LISTS lines)
      string(STRIP "${line}" line)
      if(line STREQUAL "" OR line MATCHES "^#")
        continue()
      endif()
      string(REGEX REPLACE "[ \t]+" ";" fields "${line}")
      list(LENGTH fields n)
      list(GET fields 0 kind)
      if(NOT n EQUAL 3 OR NOT kind MATCHES "^(import|syscall)$")
        message(FATAL_ERROR "${list_file}: not `import SYMBOL NAME` or `syscall SYMBOL NUMBER`: ${line}")
      endif()
      list(GET fields 1 symbol)
      list(GET fields 2 what)
      if(symbol IN_LIST seen)
        message(FATAL_ERROR "${list_file}: ${symbol} is listed twice")
      endif()
      list(APPEND seen ${symbol})
      if(kind STREQUAL "import")
        string(APPEND asm "        IMPORT  ${symbol}\n")
        string(APPEND stubs "${symbol} ${what}\n")
      else()
        string(APPEND asm "        SYSCALL ${symbol}, ${what}\n")
      endif()
    endforeach()
  endforeach()
  # Written only when changed, so a re-configure rebuilds nothing.
  file(WRITE ${asm_out}.new "${asm}")
  file(WRITE ${stubs_out}.new "${stubs}")
  configure_file(${asm_out}.new ${asm_out} COPYONLY)
  configure_file(${stubs_out}.new ${stubs_out} COPYONLY)
endfunction()
