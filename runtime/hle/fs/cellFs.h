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

// The standard context row of a cellFs function (its name as registered),
// for handlers registered in front of it that pass calls on; null for an
// unknown name.
struct ppu_context;
void (*cellFs_standard_handler(const char* name))(ppu_context*);

// The current position of descriptor `fd`, for a host file or a file of the
// game image; false for any other descriptor.
bool cellFs_fd_position(uint64_t fd, uint64_t* pos);
// The data offset and size in the game image of a descriptor open on a
// file of it; false for any other descriptor.
bool cellFs_fd_image(uint64_t fd, uint64_t* data_offset, uint64_t* size);

// The guest path at `ea` as the open and stat handlers read it: at most
// 1,023 bytes into `out` (1,024 bytes), up to a NUL or the end of guest
// memory. False for a longer one, which the handlers refuse.
bool cellFs_guest_path(uint64_t ea, char* out);
// Brings every page of a host view of guest memory in before a bulk copy,
// as the read handlers do: one byte per 4 KiB step and the last byte.
void cellFs_touch_pages(uint8_t* p, uint64_t n);

// Copies the NUL-terminated guest text at `ea` into `out`; false when it
// leaves guest memory or does not end within `cap` bytes.
bool guest_text(uint64_t ea, char* out, size_t cap);
