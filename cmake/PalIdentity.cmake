# Writes OUT, the header of the identity of the one executable the launcher
# accepts: the size and SHA-256 of the file ELF, or the given SIZE and
# SHA256. The header is rewritten only when its text changes.
#
#   cmake -DOUT=... (-DELF=... | -DSIZE=... -DSHA256=...) -P PalIdentity.cmake
if(ELF)
  file(SIZE "${ELF}" SIZE)
  file(SHA256 "${ELF}" SHA256)
endif()
string(TOLOWER "${SHA256}" SHA256)
if(NOT SIZE MATCHES "^[0-9]+$" OR NOT SHA256 MATCHES "^[0-9a-f]+$")
  message(FATAL_ERROR "the accepted executable's identity needs a size and a SHA-256 of 64 hex digits")
endif()
string(LENGTH "${SHA256}" digits)
if(NOT digits EQUAL 64)
  message(FATAL_ERROR "KESTRUNE_PAL_ELF_SHA256 must have 64 hex digits")
endif()
set(text "// Written by cmake/PalIdentity.cmake.\n#pragma once\n\n#define KESTRUNE_PAL_ELF_SIZE ${SIZE}ull\n#define KESTRUNE_PAL_ELF_SHA256 \"${SHA256}\"\n")
set(old "")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
