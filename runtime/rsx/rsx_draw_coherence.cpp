#include "runtime/rsx/rsx_draw_coherence.h"

#include <cstdio>

#include "runtime/core/switches.h"
#include "runtime/core/vm.h"
#include "runtime/core/vm_stamp.h"
#include "runtime/hle/gcm/cellGcmSys.h"

namespace {

ps3_cap s_cap_alias;

uint64_t stamp(const uint64_t* s) { return __atomic_load_n(s, __ATOMIC_RELAXED); }

} // namespace

int eng_pages_dirty(uint32_t main, uint32_t offset, uint64_t length, uint64_t generation) {
    if (!vm_base || !generation) return 1;
    const uint32_t ea = cellGcmResolveLocated(!main, offset);
    if (!ea || !length || uint64_t(ea) + length > 0x100000000ull) return 1;
    const uint64_t last = uint64_t(ea) + length - 1;
    const uint32_t first_page = ea >> 12, last_page = uint32_t(last >> 12);
    for (uint32_t p = first_page;; ++p) {
        if (stamp(&g_guest_page_gen[p]) > generation) {
            const bool vram = p >= VM_VRAM_FIRST_PAGE && p <= VM_VRAM_LAST_PAGE;
            if (!vram || (p != first_page && p != last_page)) return 1;
            // An edge page of local memory: only its lines inside the range count.
            const uint32_t l0 = p == first_page ? (ea >> 7) & 31 : 0;
            const uint32_t l1 = p == last_page ? uint32_t(last >> 7) & 31 : 31;
            for (uint32_t l = l0; l <= l1; ++l)
                if (stamp(vm_vram_line_stamp(p, l)) > generation) return 1;
        }
        if (p == last_page) break;
    }
    return 0;
}

int eng_target_stale(uint32_t main, uint32_t offset, uint32_t pitch, uint32_t row_bytes, uint32_t rows,
                     uint64_t generation) {
    if (!row_bytes || !rows || !generation || !vm_base) return 0;
    if (!cellGcmResolveLocated(!main, offset)) return 0;
    const uint64_t footprint = uint64_t(rows - 1) * (pitch ? pitch : row_bytes) + row_bytes;
    if (footprint < 0x100000000ull && !eng_pages_dirty(main, offset, footprint, generation)) return 0;
    if (ps3_cap_first(&s_cap_alias, 12))
        fprintf(stderr, "[RSX alias] guest newer %u:%08x pitch=%u row=%u h=%u\n", main, offset, pitch, row_bytes, rows);
    return 1;
}
