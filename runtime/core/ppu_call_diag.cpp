// Call diagnostics. Provisional: guest stack walking arrives with the
// loader's function lookup, so a dump prints nothing yet.
#include "runtime/core/ppu_call_diag.h"

void ppu_dump_guest_stack(ppu_context* ctx, const char* label) {
    (void)ctx;
    (void)label;
}
