// SPU lockstep scheduling (provisional: off).
#include "runtime/spu/spu_lockstep.h"

int32_t g_xq_lockstep_on = 0;

int xq_lockstep_enabled(void) { return 0; }
void xq_lockstep_register(spu_context*) {}
void xq_lockstep_unregister(spu_context*) {}
void xq_lockstep_tick_slow(spu_context*) {}
void xq_lockstep_block_begin(spu_context*) {}
void xq_lockstep_block_end(spu_context*) {}
