// cellFs's registration.
#pragma once

#include <cstddef>
#include <cstdint>

// Registers the file-system context rows.
void ppu_fs_register_upstream(void);

// Copies the NUL-terminated guest text at `ea` into `out`; false when it
// leaves guest memory or does not end within `cap` bytes.
bool guest_text(uint64_t ea, char* out, size_t cap);
