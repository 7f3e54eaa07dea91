// Write stamps of guest memory.
#include "runtime/core/vm_stamp.h"

uint64_t g_guest_gen = 1;
uint64_t g_guest_page_gen[VM_STAMP_PAGES];
uint64_t g_vram_line_gen[(VM_VRAM_LAST_PAGE - VM_VRAM_FIRST_PAGE + 1) * VM_VRAM_LINES_PER_PAGE];

void ps3_guest_stamp(uint32_t ea, uint64_t len) { vm_stamp_range(ea, len); }
