// Raw SPUs. Provisional: no raw SPU exists yet, so no register is served.
#include "runtime/spu/spu_raw.h"

namespace {
raw_spu_slot s_raw[k_raw_spu_count];
}  // namespace

raw_spu_slot* spu_raw_slot(uint32_t id) { return id < k_raw_spu_count ? &s_raw[id] : nullptr; }

int spu_raw_reg_load(uint32_t ea, uint32_t* out) {
    (void)ea;
    (void)out;
    return 0;
}

void spu_raw_reg_store(uint32_t ea, uint32_t value, uint32_t width) {
    (void)ea;
    (void)value;
    (void)width;
}

// No raw SPU can be started yet, so no image is kept for one.
void spu_raw_note_image(uint32_t src_ea, uint32_t entry) {
    (void)src_ea;
    (void)entry;
}
