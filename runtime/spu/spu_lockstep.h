// SPU lockstep scheduling: with SPU_LOCKSTEP the contexts inside a driver
// run one at a time, passing a token round-robin; each holder keeps it for
// a quantum of dispatches or until it blocks.
#pragma once

#include <cstdint>

struct spu_context;

// -1 undecided, 0 off, 1 on.
extern int32_t g_xq_lockstep_on;

// Decides the mode once per process; 1 on, 0 off.
int xq_lockstep_enabled(void);
// The driver starts running ctx: returns once ctx holds the token (at once
// when off, ungated, or nested on a thread whose outer run holds the turn).
void xq_lockstep_register(spu_context* ctx);
// The run ends: frees the slot, handing the token on when ctx held it.
void xq_lockstep_unregister(spu_context* ctx);
void xq_lockstep_tick_slow(spu_context* ctx);
// One dispatch; at the quantum's end the token passes and comes back.
static inline void xq_lockstep_tick(spu_context* ctx) {
    if (__builtin_expect(__atomic_load_n(&g_xq_lockstep_on, __ATOMIC_RELAXED) != 0, 0)) xq_lockstep_tick_slow(ctx);
}
// Around every blocking wait: begin gives the token up, end waits for it.
void xq_lockstep_block_begin(spu_context* ctx);
void xq_lockstep_block_end(spu_context* ctx);

// Read-outs of the scheduler's state, for tests and reports.
struct xq_lockstep_state {
    const spu_context* holder;
    uint64_t quantum;
    uint64_t passes;
    uint32_t used_slots;
};
xq_lockstep_state xq_lockstep_read_state(void);
