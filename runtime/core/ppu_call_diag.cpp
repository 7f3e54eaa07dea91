// Call diagnostics. Provisional: the switches are recognised, the hooks and
// dumps print nothing yet; they arrive with the diagnostics work.
#include "runtime/core/ppu_call_diag.h"

#include <cstdlib>

uint32_t ppu_calldiag_switches(void) {
    uint32_t m = 0;
    if (getenv("BCTRL_RING") || getenv("PS3_BREADCRUMB")) m |= PPU_CALLDIAG_RECORD;
    if (getenv("PS3_CALLTRACE")) m |= PPU_CALLDIAG_TRACE;
    if (getenv("FLOW_FORCE_RTCFG") || getenv("SPURS_TRACE") || getenv("PS3_PRX_CALLTRACE")) m |= PPU_CALLDIAG_RANGES;
    if (getenv("PPU_RETWATCH")) m |= PPU_CALLDIAG_RETWATCH;
    return m;
}

void ppu_calldiag_record(ppu_context*, uint32_t) {}
void ppu_calldiag_trace(ppu_context*, uint32_t) {}
void ppu_calldiag_ranges(ppu_context*, uint32_t) {}
void ppu_calldiag_retwatch(ppu_context*, uint32_t) {}

void icall_hist(ppu_context*, uint32_t, int) {}
void ppu_cscheck_call(ppu_context* ctx, void (*dispatch)(ppu_context*)) { dispatch(ctx); }

void ppu_unresolved_dump(ppu_context*, uint32_t) {}
void ppu_dump_guest_stack(ppu_context*, const char*) {}
void ppu_dump_bctrl_ring(uint64_t, const char*) {}
