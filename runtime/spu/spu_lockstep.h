// SPU lockstep scheduling: with SPU_LOCKSTEP the contexts inside a driver
// run one at a time, passing a token.
//
// Provisional: the mode is off; every entry point returns at once.
#pragma once

#include <cstdint>

struct spu_context;

// -1 undecided, 0 off, 1 on.
extern int32_t g_xq_lockstep_on;

int xq_lockstep_enabled(void);
void xq_lockstep_register(spu_context* ctx);
void xq_lockstep_unregister(spu_context* ctx);
void xq_lockstep_tick_slow(spu_context* ctx);
static inline void xq_lockstep_tick(spu_context* ctx) {
    if (__builtin_expect(__atomic_load_n(&g_xq_lockstep_on, __ATOMIC_RELAXED) > 0, 0)) xq_lockstep_tick_slow(ctx);
}
void xq_lockstep_block_begin(spu_context* ctx);
void xq_lockstep_block_end(spu_context* ctx);
