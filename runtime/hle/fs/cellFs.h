// cellFs's registration.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Registers the file-system context rows (cellFs_ctx.cpp), in front of the
// plain rows of the library.
void ppu_fs_register_upstream(void);

// The descriptor table's size: descriptors are slot numbers below it.
constexpr int FS_MAX_FD = 256;
// The host stream of each host-file descriptor, null for every other slot.
extern FILE* g_files[FS_MAX_FD];

// Copies the NUL-terminated guest text at `ea` into `out`; false when it
// leaves guest memory or does not end within `cap` bytes.
bool guest_text(uint64_t ea, char* out, size_t cap);
