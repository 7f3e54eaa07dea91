#include "runtime/rsx/rsx_draw_program.h"

#include "runtime/core/vm.h"
#include "runtime/hle/gcm/cellGcmSys.h"
#include "runtime/rsx/rsx_dispatch.h"
#include "runtime/rsx/rsx_fp_format.h"

int eng_fragment_program(const rsx_dispatch* d, eng_fp_located* out) {
    *out = eng_fp_located{nullptr, 0, 0, 0};
    uint32_t in_main = 0;
    const uint32_t offset = rsx_dsp_fragment_program(d, &in_main);
    if (!offset) return 0;
    const uint32_t ea = cellGcmResolveLocated(!in_main, offset);
    if (!ea || !vm_host_range(ea, 16)) return 0;
    // The measurement reads only bytes the checked range admits: up to the
    // end of guest memory, and short of a page without access.
    const uint64_t limit = vm_limit();
    uint64_t window = limit - ea < ENG_FP_MAX_BYTES ? limit - ea : ENG_FP_MAX_BYTES;
    const uint8_t* p = vm_host_range(ea, window);
    while (!p && window > 16) {
        const uint64_t last_page = (uint64_t(ea) + window - 1) & ~uint64_t((1u << VM_PAGE_SHIFT) - 1);
        window = last_page > uint64_t(ea) + 16 ? last_page - ea : 16;
        p = vm_host_range(ea, window);
    }
    if (!p) return 0;
    const uint32_t size = rsx_fp_program_size(p, uint32_t(window));
    if (!size) return 0;
    *out = eng_fp_located{p, size, ea, in_main};
    return 1;
}
