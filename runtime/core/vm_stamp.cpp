// Write stamps of guest memory.
#include "runtime/core/vm_stamp.h"

#include "platform/host_barrier.h"

uint64_t g_guest_gen = 1;
// Decided before main, while no guest thread stores yet.
uint8_t g_vm_stamp_writer_fence = host_process_barrier_available() ? 0 : 1;

uint64_t vm_stamp_take(void) {
    uint64_t g = __atomic_fetch_add(&g_guest_gen, 1, __ATOMIC_SEQ_CST);
    if (!__atomic_load_n(&g_vm_stamp_writer_fence, __ATOMIC_RELAXED)) host_process_barrier();
    return g;
}
uint64_t g_guest_page_gen[VM_STAMP_PAGES];
uint64_t g_vram_line_gen[(VM_VRAM_LAST_PAGE - VM_VRAM_FIRST_PAGE + 1) * VM_VRAM_LINES_PER_PAGE];

void ps3_guest_stamp(uint32_t ea, uint64_t len) { vm_stamp_range(ea, len); }
