// The lock line, the reservation bitmap and the hooks into the SPU runtime.
#include "runtime/core/vm_lockline.h"

#include "runtime/core/ppu_resv.h"
#include "runtime/core/spin.h"

// Holds the lock line and the reservation bitmap, and forwards the store protocol's requests to
// whichever SPU runtime hooks are installed. Both notify functions share one path, which breaks
// PPU reservations first and then tells the SPU holders. The caller must already hold the lock
// line.
uint8_t g_lockline = 0;
uint8_t s_coh_bitmap[SPU_COH_BITMAP_BYTES];
uint8_t s_coh_armed = 0;
spu_coh_trace_fn g_spu_coh_trace = nullptr;

namespace {

void idle_notify(void*, uint32_t, const spu_context*, int) {}
int idle_reg_load(void*, uint32_t, uint32_t*) { return 0; }
void idle_reg_store(void*, uint32_t, uint32_t, uint32_t) {}

const vm_spu_hooks k_idle = {nullptr, idle_notify, idle_reg_load, idle_reg_store};
// Never null: the idle record stands in when nothing is installed, so the calls through it need no
// test.
const vm_spu_hooks* s_hooks = &k_idle;

// `except` is the holder that keeps its reservation; null spares none.
void notify(uint32_t ea, const spu_context* except, int count_losses) {
    spu_coh_trace(SPU_COH_NOTIFY, ea, nullptr);
    ppu_resv_break_line(ea);
    s_hooks->notify_holders(s_hooks->user, ea, except, count_losses);
}

}  // namespace

void vm_spu_hooks_install(const vm_spu_hooks* hooks) { s_hooks = hooks ? hooks : &k_idle; }

int vm_raw_spu_reg_load(uint32_t ea, uint32_t* out) { return s_hooks->raw_reg_load(s_hooks->user, ea, out); }

void vm_raw_spu_reg_store(uint32_t ea, uint32_t value, uint32_t width) {
    s_hooks->raw_reg_store(s_hooks->user, ea, value, width);
}

void spu_lockline_lock(void) {
    ps3_spin_take(&g_lockline);
    spu_coh_trace(SPU_COH_LOCK, 0, nullptr);
}

void spu_lockline_unlock(void) {
    spu_coh_trace(SPU_COH_UNLOCK, 0, nullptr);
    ps3_spin_release(&g_lockline);
}

void spu_coh_notify_write(uint32_t ea) { notify(ea, nullptr, 1); }

void spu_coh_notify_write_except(uint32_t ea, spu_context* writer) { notify(ea, writer, 0); }
