// SPU calls, interrupts and the checks made before every dispatch.
//
// An SPU call runs its callee from inside the caller's host function: a
// direct host call of the callee's region (or the resolver), then
// spu_drain_call(), which drains the slot until control is back at the
// return PC. Interrupts are taken before a dispatch when enabled and an
// enabled event is pending; their return restores the registers and, when
// the interrupt was taken inside a drain call at a lower depth, unwinds back
// into that drain call.
#pragma once

#include <cstdint>

#include "runtime/spu/spu_context.h"
#include "runtime/spu/spu_registry.h"

// A drain call's record of a taken interrupt, on its host stack.
struct spu_drain_frame {
    spu_drain_frame* prev;  // the context's irq_unwind before this frame
    uint32_t call_depth;
    int32_t image_id;
};

// Returns once control is back at ret_pc (18 bits); does not return on a
// halt or restart.
void spu_drain_call(spu_context* ctx, uint32_t ret_pc);
// image_id = pinned_image when non-zero, else `saved`.
void spu_img_restore(spu_context* ctx, int32_t saved);
// Records pc among the drain sites; halts when call_depth reached the limit
// (SPU_HOST_DEPTH_MAX, 2000).
void spu_depth_guard(spu_context* ctx);

// The per-dispatch check: recent PCs, stack resets, the job end at LS 0 and
// the dispatch traces. The common path is inline.
struct spu_launch_switches {
    int8_t read;         // 0 until spu_launch_switches_read() ran; the rest is set before
    int8_t no_ls0_end;   // SPU_NO_LS0_END
    int8_t traced;       // some dispatch trace is on
};
extern spu_launch_switches g_spu_launch;
extern thread_local constinit uint32_t t_recent[32];
extern thread_local constinit uint32_t t_recent_n;
void spu_launch_switches_read(void);
void spu_launch_ls0_end(spu_context* ctx);
void spu_launch_traces(spu_context* ctx, spu_fn next);
static inline void spu_task_launch_check(spu_context* ctx, spu_fn next) {
    uint32_t pc = ctx->pc & 0x3FFFF;
    t_recent[t_recent_n++ & 31] = pc;
    if (__builtin_expect(g_spu_stack_reset_n != 0, 0)) spu_check_stack_reset(ctx, next);
    if (__builtin_expect(!__atomic_load_n(&g_spu_launch.read, __ATOMIC_ACQUIRE), 0)) spu_launch_switches_read();
    if (!g_spu_launch.no_ls0_end) {
        uint32_t before = ctx->dispatch_count++;
        if (__builtin_expect(before != 0 && pc == 0, 0) && !ctx->pm_mode && ctx->image_id >= 1)
            spu_launch_ls0_end(ctx);
    }
    if (__builtin_expect(g_spu_launch.traced, 0)) spu_launch_traces(ctx, next);
}

// Interrupts.
static inline bool spu_interrupt_pending(const spu_context* ctx) {
    return ctx->int_enabled &&
           (__atomic_load_n(&ctx->event_status, __ATOMIC_RELAXED) & __atomic_load_n(&ctx->event_mask, __ATOMIC_RELAXED));
}
// The function to run instead of next: the resolver at the vector when the
// interrupt is taken (int_enabled is then 0), else next.
spu_fn spu_take_interrupt(spu_context* ctx, spu_fn next);
void spu_irq_regs_forget(spu_context* ctx);
// At the start of each branch resolution; 1 when it restored the snapshot.
int spu_irq_regs_maybe_restore(spu_context* ctx);
static inline int spu_irq_regs_check(spu_context* ctx) {
    return __builtin_expect(ctx->irq_saved != 0, 0) ? spu_irq_regs_maybe_restore(ctx) : 0;
}

// SPU_SN_DEFER (0 when unset or negative).
uint32_t spu_sn_defer_ticks(void);
// A list stall-and-notify event of ctx: the next SPU_SN_DEFER interrupt
// checks of ctx are skipped.
void spu_sn_defer_note(spu_context* ctx);
// SPU_TAILRET begins with '1'.
int spu_tailret_enabled(void);
// The min(max, count, 32) most recent dispatch PCs of this thread, oldest first.
uint32_t spu_recent_pcs(uint32_t* dst, uint32_t max);
