// The RSX 2D engines. The classes' registers and transfers are not kept
// yet; the walker's bulk-copy helpers are.
#include "runtime/hle/gcm/gcm_2d.h"

#include "runtime/core/vm.h"
#include "runtime/core/vm_stamp.h"
#include "runtime/hle/spurs/sync_lines.h"

void gcm_2d_method(uint32_t, uint32_t, uint32_t) {}

uint32_t gcm_2d_inline_dest(uint32_t) { return 0; }

void gcm_row_copy(uint32_t dst, uint32_t src, uint32_t len) {
    if (!len) return;
    uint8_t* d = vm_host_range(dst, len);
    const uint8_t* s = vm_host_range(src, len);
    if (!d || !s) return;
    sync_lines_store(d, dst, s, len);
    ps3_guest_stamp(dst, len);
}

int gcm_bulk_ram(uint32_t ea, uint32_t len) {
    const uint64_t end = (uint64_t)ea + len;
    if (ea < 0x10000 || (ea & 3) || end > 0xE0000000ull) return 0;
    if (ppu_vm_size && end > ppu_vm_size) return 0;
    const uint64_t ctrl = (uint64_t)ppu_hle_inject_base + 0x2000;
    return end <= ctrl || ea >= ctrl + 0x1000 ? 1 : 0;
}
