// SPU calls (the drain), interrupts, the depth guard and the dispatch check.
#include "runtime/spu/spu_call.h"

#include <atomic>
#include <mutex>
#include <cstdio>
#include <cstring>

#include "runtime/core/switches.h"
#include "runtime/spu/spu_driver.h"
#include "runtime/spu/spu_lockstep.h"
#include "runtime/spu/spu_mfc.h"
#include "runtime/spu/spu_ls.h"
#include "runtime/spu/spu_profile.h"
#include "runtime/spu/spu_unwind.h"

// Runs SPU callees to completion inside their caller's host frame, takes and returns from
// interrupts, and does the slower part of the check before a dispatch. spu_drain_call keeps
// running whatever function sits in g_spu_trampoline_fn until the pc is back at the return
// address. When an interrupt is taken there, spu_take_interrupt saves the registers and diverts to
// the vector, and the drain call links its frame into ctx->irq_unwind. spu_irq_regs_maybe_restore
// later puts the registers back and, from a deeper call, throws to the linked frame.
spu_launch_switches g_spu_launch = {};
thread_local constinit uint32_t t_recent[32] = {};
thread_local constinit uint32_t t_recent_n = 0;

namespace {

// The context and count of the interrupt checks still to skip.
std::atomic<spu_context*> g_sn_defer_ctx{nullptr};
// Both values form one process-wide slot, so a later spu_sn_defer_note replaces the context and
// count of an earlier one.
std::atomic<uint32_t> g_sn_defer{0};

bool irq_trace() { return PS3_SWITCH("SPU_IRQTRACE"); }

// Pops the frame when it is the innermost; every way out of a drain call
// passes here, so irq_unwind never names a frame that is gone.
struct frame_guard {
    spu_context* ctx;
    spu_drain_frame* frame;
    void pop() {
        // Does nothing when the frame was never linked or is already popped, so explicit calls and
        // the destructor can both run.
        if (ctx->irq_unwind == frame) ctx->irq_unwind = frame->prev;
    }
    ~frame_guard() { pop(); }
};

// Returns when control is back at ret, or the chain ended outside any
// generated function (restarted through the driver).
void drain_loop(spu_context* ctx, uint32_t ret, frame_guard* guard) {
    spu_drain_frame* frame = guard->frame;
    spu_fn next = g_spu_trampoline_fn;
    for (;;) {
        // The resolver is pending and the pc is already the return address, so the callee has
        // returned. The slot is emptied because the caller's own host code continues from here,
        // not a dispatch.
        if (next == spu_indirect_branch && (ctx->pc & 0x3FFFF) == ret) {
            g_spu_trampoline_fn = nullptr;
            return;
        }
        if (next) {
            if (__builtin_expect(spu_stop_requested(ctx), 0)) {
                spu_halt(ctx);
                return;
            }
            // Emptied before the run, so that a function left in the slot afterwards can only be a
            // new request.
            g_spu_trampoline_fn = nullptr;
            ctx->interp_stop_pc = ret;
            xq_lockstep_tick(ctx);
            // Comes before the interrupt check, so the pc recorded is the one about to be
            // dispatched, even when an interrupt then diverts to the vector.
            spu_task_launch_check(ctx, next);
            spu_fn run = next;
            if (__builtin_expect(spu_interrupt_pending(ctx), 0)) {
                run = spu_take_interrupt(ctx, next);
                // int_enabled was non-zero on entry to this branch, so 0 now means the interrupt
                // was really taken. A frame already at the head is not linked again, since its
                // prev would then point to itself.
                if (ctx->int_enabled == 0 && ctx->irq_unwind != frame) {
                    frame->prev = ctx->irq_unwind;
                    frame->call_depth = ctx->call_depth;
                    frame->image_id = ctx->image_id;
                    ctx->irq_unwind = frame;
                }
            }
            run(ctx);
            next = g_spu_trampoline_fn;
            continue;
        }
        // A stop or a fault inside the call ended the run: nothing returns to
        // the caller, whose frame the halt unwinds.
        if (ctx->status == 2 || ctx->status == 4) {
            spu_halt(ctx);
            return;
        }
        uint32_t pc = ctx->pc & 0x3FFFF;
        if (pc == ret) return;
        // The overlay image is searched first, so its function wins over one at the same pc in
        // image_id.
        spu_fn f = ctx->ovl_image ? spu_lookup(pc, ctx->ovl_image) : nullptr;
        if (!f) f = spu_lookup(pc, ctx->image_id);
        if (f) {
            static ps3_cap s_cap;
            if (ps3_cap_first(&s_cap, 8))
                fprintf(stderr, "[spu] drain-resume return_pc=0x%05X at lifted entry 0x%05X img=%d depth=%d ovl=%d\n",
                        ret, pc, ctx->image_id, ctx->call_depth, ctx->ovl_image);
            // The lookup only shows that the pc has an entry. What runs is the resolver, after the
            // next pass has made its stop, launch and interrupt checks.
            next = g_spu_trampoline_fn = spu_indirect_branch;
            continue;
        }
        // Popped before the restart, so irq_unwind no longer names this frame when the driver
        // takes over.
        guard->pop();
        ctx->interp_stop_pc = 0;
        spu_restart_dispatch(ctx);
        return;
    }
}

uint64_t depth_limit() {
    static const uint64_t limit = ps3_env_u64("SPU_HOST_DEPTH_MAX", 2000);
    return limit;
}

// The drain sites, for the depth report.
std::atomic<uint32_t> s_sites[24];
std::atomic<uint32_t> s_sites_n{0};
std::atomic<bool> s_depth_told{false};

// Dispatch traces.
int64_t s_exit_img = -1, s_step_img = -1;
uint32_t s_step_from = 0;
bool s_step_from_set = false, s_jobdrain = false, s_pm_flow = false;
std::atomic<uint32_t> s_exit_ring[64];
std::atomic<uint32_t> s_exit_n{0};

// One line: the head, then " %05X" for the last min(count, keep) PCs of a
// process-wide ring, oldest first.
void print_pcs(const char* head, const std::atomic<uint32_t>* ring, uint32_t size, const std::atomic<uint32_t>& count,
               uint32_t keep) {
    // Holds 64 entries of six characters each plus 64 for the head. The PCs stored in the rings
    // are masked to 18 bits, so five hex digits are enough.
    char line[64 * 6 + 64];
    int len = snprintf(line, sizeof line, "%s", head);
    uint32_t total = count.load(std::memory_order_relaxed);
    uint32_t k = total < keep ? total : keep;
    // With 70 PCs counted, size 64 and keep 32, i runs from 38 to 69 and reads slots 38 to 63,
    // then 0 to 5.
    for (uint32_t i = total - k; i < total; i++)
        len += snprintf(line + len, sizeof line - len, " %05X", ring[i % size].load(std::memory_order_relaxed));
    snprintf(line + len, sizeof line - len, "\n");
    fputs(line, stderr);
}

}  // namespace

void spu_drain_call(spu_context* ctx, uint32_t ret_pc) {
    spu_depth_guard(ctx);
    uint32_t ret = ret_pc & 0x3FFFF;
    spu_drain_frame frame{nullptr, 0, 0};
    frame_guard guard{ctx, &frame};
    for (;;) {
        try {
            drain_loop(ctx, ret, &guard);
            break;
        } catch (const spu_iret_unwind& u) {
            // An unwind aimed at an outer drain call passes through, and the guard's destructor
            // unlinks this frame on the way.
            if (u.frame != &frame) throw;
            // The deeper host calls are gone, so depth and image return to their values when the
            // interrupt was taken. The pc already equals the interrupted one, so with the resolver
            // in the slot drain_loop resumes there, or returns at once if that pc is ret.
            ctx->call_depth = frame.call_depth;
            spu_set_image_id(ctx, frame.image_id);
            g_spu_trampoline_fn = spu_indirect_branch;
            guard.pop();
            ctx->interp_stop_pc = 0;
        }
    }
    guard.pop();
    ctx->interp_stop_pc = 0;
}

void spu_img_restore(spu_context* ctx, int32_t saved) { spu_set_image_id(ctx, ctx->pinned_image ? ctx->pinned_image : saved); }

void spu_depth_guard(spu_context* ctx) {
    uint32_t n = s_sites_n.fetch_add(1, std::memory_order_relaxed);
    s_sites[n % 24].store(ctx->pc & 0x3FFFF, std::memory_order_relaxed);
    // With the default limit, depth 1999 passes and 2000 halts. The site is stored first so that
    // the report includes this call; the report appears once per process, the halt every time.
    if (ctx->call_depth < depth_limit()) return;
    if (!s_depth_told.exchange(true, std::memory_order_relaxed)) {
        fprintf(stderr, "[spu-depth] img=%d pc=0x%05X lr=0x%05X host_depth=%u -- lifted call recursion, halting the SPU\n",
                ctx->image_id, ctx->pc & 0x3FFFF, ctx->gpr[0][0] & 0x3FFFF, ctx->call_depth);
        print_pcs("[spu-depth] recent drain sites (oldest first):", s_sites, 24, s_sites_n, 24);
    }
    spu_halt(ctx);
}

void spu_launch_switches_read(void) {
    // Read once; threads racing here wait for the first.
    static std::once_flag s_once;
    std::call_once(s_once, [] {
        s_exit_img = ps3_env_i64("SPU_EXITTRACE", -1);
        s_step_img = ps3_env_i64("SPU_STEPTRACE", -1);
        if (const char* from = ps3_env_text("SPU_STEPTRACE_FROM")) {
            s_step_from = (uint32_t)ps3_env_u64_base("SPU_STEPTRACE_FROM", 0, 16);
            s_step_from_set = *from != 0;
        }
        s_jobdrain = PS3_SWITCH("SPU_JOBDRAIN");
        s_pm_flow = PS3_SWITCH("SPURS_PM_FLOW") || PS3_SWITCH("SPURS_PM_FLOW_ALL");
        g_spu_launch.no_ls0_end = PS3_SWITCH("SPU_NO_LS0_END") ? 1 : 0;
        // Folds the trace settings into one flag, so the inline check tests a single byte when no
        // trace is on.
        g_spu_launch.traced = (s_exit_img >= 0 || s_step_img >= 0 || s_jobdrain || s_pm_flow) ? 1 : 0;
        // Must stay last: the release store pairs with the acquire load in spu_task_launch_check,
        // so a thread that sees read set also sees the settings above.
        __atomic_store_n(&g_spu_launch.read, (int8_t)1, __ATOMIC_RELEASE);
    });
}

void spu_launch_ls0_end(spu_context* ctx) {
    static ps3_cap s_cap;
    if (ps3_cap_first(&s_cap, 8)) fprintf(stderr, "[spurs-job] img=%d branched to LS 0 -- job complete\n", ctx->image_id);
    if (s_exit_img >= 0 && ctx->image_id == s_exit_img) {
        char head[48];
        snprintf(head, sizeof head, "[spu-exit] img=%d last PCs:", ctx->image_id);
        // The last PC printed is from before the branch to LS 0, because spu_task_launch_check
        // calls this function ahead of spu_launch_traces.
        print_pcs(head, s_exit_ring, 64, s_exit_n, 32);
    }
    spu_halt(ctx);
}

void spu_launch_traces(spu_context* ctx, spu_fn) {
    uint32_t pc = ctx->pc & 0x3FFFF;
    if (s_exit_img >= 0 && ctx->image_id == s_exit_img)
        s_exit_ring[s_exit_n.fetch_add(1, std::memory_order_relaxed) % 64].store(pc, std::memory_order_relaxed);
    if (s_step_img >= 0 && ctx->image_id == s_step_img) {
        static std::atomic<bool> s_started{false};
        // Once started, tracing stays on: the start pc is a trigger, not a filter on later
        // dispatches.
        if (!s_step_from_set || pc == s_step_from) s_started.store(true, std::memory_order_relaxed);
        static ps3_cap s_cap;
        if (s_started.load(std::memory_order_relaxed) && ps3_cap_first(&s_cap, 40))
            fprintf(stderr, "[step] pc=0x%05X r1=0x%05X r2=0x%08X r3=0x%08X r4=0x%08X\n", pc,
                    ctx->gpr[1][0] & 0x3FFFF, ctx->gpr[2][0], ctx->gpr[3][0], ctx->gpr[4][0]);
    }
    // A policy-module run being recorded for SPURS_PM_FLOW: its dispatches
    // go into the same record as its MFC commands (as command 0).
    if (s_pm_flow) {
        spu_pm_flow* flow = g_pm_flow;
        if (flow && flow->ctx == ctx && flow->n < SPU_PM_FLOW_MAX) flow->rec[flow->n++] = {pc, 0, 0, 0, 0, 0};
    }
    const spu_title_profile& p = g_spu_profile;
    if (s_jobdrain && ctx->image_id == p.jm_image && ctx->pm_mode && pc == p.jm_drain_pc) {
        static std::atomic<uint32_t> s_spins{0};
        // Acts on every 4096th dispatch at this pc and then counts again from zero.
        if (s_spins.fetch_add(1, std::memory_order_relaxed) + 1 < 4096) return;
        s_spins.store(0, std::memory_order_relaxed);
        int marked = 0;
        for (uint32_t i = 0; i < 16; i++) {
            uint32_t a = p.jm_buffers_ls + 4 * i;
            uint32_t v = spu_ls_be32(ctx, a);
            // Zero words and words with the top bit already set are left alone; 0x00012340 would
            // become 0x80012340. The swap stores it in the big-endian order of local store.
            if (v != 0 && !(v & 0x80000000u)) {
                uint32_t be = __builtin_bswap32(v | 0x80000000u);
                memcpy(ctx->ls_ptr + (a & 0x3FFFC), &be, 4);
                marked++;
            }
        }
        static ps3_cap s_cap;
        if (marked && ps3_cap_first(&s_cap, 12))
            fprintf(stderr, "[pm-jobdrain] ring-full spin: marked %d pending records done\n", marked);
    }
}

spu_fn spu_take_interrupt(spu_context* ctx, spu_fn next) {
    if (g_sn_defer.load(std::memory_order_relaxed) != 0 && g_sn_defer_ctx.load(std::memory_order_relaxed) == ctx) {
        // A count of 3 skips three calls for this context and the fourth goes on to the vector.
        // The call that uses up the count also clears the context.
        if (g_sn_defer.fetch_sub(1, std::memory_order_relaxed) == 1)
            g_sn_defer_ctx.store(nullptr, std::memory_order_relaxed);
        return next;
    }
    uint32_t word = spu_ls_be32(ctx, 0);
    uint32_t op9 = word >> 23;
    uint32_t status = __atomic_load_n(&ctx->event_status, __ATOMIC_RELAXED);
    // Only the opcodes of br (0x064) and bra (0x060) are accepted at LS 0; for anything else next
    // runs and no state changes.
    if (op9 != 0x064 && op9 != 0x060) {
        static ps3_cap s_cap;
        if (ps3_cap_first(&s_cap, 4))
            fprintf(stderr, "[spu-int] pending (st=0x%X mask=0x%X) but LS0 word 0x%08X is no branch -- not taken\n",
                    status, ctx->event_mask, word);
        return next;
    }
    // The 16-bit word offset starts at bit 7, so shifting by 5 yields it times four, and the mask
    // drops the opcode and register bits. For example, 0x32000880 gives 0x00044. As the branch
    // sits at address 0, relative and absolute forms agree.
    uint32_t vector = (word >> 5) & 0x3FFFC;
    ctx->srr0 = ctx->pc;
    ctx->int_enabled = 0;
    ctx->irq_saved = 1;
    // irq_pc is kept apart from srr0 and is what the restore compares with. Each context has one
    // snapshot, which the next taken interrupt overwrites.
    ctx->irq_pc = ctx->pc;
    memcpy(ctx->irq_regs, ctx->gpr, sizeof ctx->irq_regs);
    ctx->pc = vector;
    static ps3_cap s_taken;
    if (ps3_cap_first(&s_taken, 16)) {
        uint32_t a = g_spu_profile.irq_state_ls;
        uint8_t b[16];
        for (uint32_t i = 0; i < 16; i++) b[i] = spu_ls_byte(ctx, a + i);
        fprintf(stderr,
                "[spu-int] TAKEN img=%d events=0x%X&0x%X vector->0x%05X (srr0=0x%05X) stallstat=0x%X parked=0x%X "
                "loadJobState@12A0=%02X%02X%02X%02X %02X%02X%02X%02X %02X%02X%02X%02X %02X%02X%02X%02X\n",
                ctx->image_id, status, ctx->event_mask, vector, ctx->srr0, ctx->list_stall_status,
                ctx->list_stall_parked, b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11],
                b[12], b[13], b[14], b[15]);
    }
    if (irq_trace()) {
        static ps3_cap s_cap;
        if (ps3_cap_first(&s_cap, 200))
            fprintf(stderr, "[irq] TAKE srr0=0x%05X depth=%d r13=%08X r15=%08X\n", ctx->srr0 & 0x3FFFF,
                    ctx->call_depth, ctx->gpr[13][0], ctx->gpr[15][0]);
    }
    return spu_indirect_branch;
}

void spu_irq_regs_forget(spu_context* ctx) { ctx->irq_saved = 0; }

int spu_irq_regs_maybe_restore(spu_context* ctx) {
    // A return is recognised by the pc being back at the interrupted address with interrupts
    // enabled again. Reaching that address while they are still off does not restore anything.
    if (!ctx->irq_saved || ((ctx->pc ^ ctx->irq_pc) & 0x3FFFF) != 0 || !ctx->int_enabled) return 0;
    memcpy(ctx->gpr, ctx->irq_regs, sizeof ctx->gpr);
    ctx->irq_saved = 0;
    bool trace = irq_trace();
    if (trace) {
        static ps3_cap s_cap;
        if (ps3_cap_first(&s_cap, 200)) fprintf(stderr, "[irq] IRET restore at srr0=0x%05X\n", ctx->srr0 & 0x3FFFF);
    }
    if (spu_drain_frame* f = ctx->irq_unwind) {
        // For an interrupt taken at depth 3, a return at depth 3 needs no unwinding and just
        // unlinks the frame. At depth 5 two host calls are left over, so the throw below discards
        // them.
        if (ctx->call_depth <= f->call_depth) {
            ctx->irq_unwind = f->prev;
            return 1;
        }
        static ps3_cap s_cap;
        if (trace && ps3_cap_first(&s_cap, 200))
            fprintf(stderr, "[irq] IRET at depth %u unwinds to taking frame depth %u (srr0=0x%05X)\n",
                    ctx->call_depth, f->call_depth, ctx->srr0 & 0x3FFFF);
        throw spu_iret_unwind{f};
    }
    if (ctx->call_depth != 0) {
        static ps3_cap s_cap;
        if (trace && ps3_cap_first(&s_cap, 200))
            fprintf(stderr, "[irq] IRET at depth %u unwinds to the driver (srr0=0x%05X)\n", ctx->call_depth,
                    ctx->srr0 & 0x3FFFF);
        // No drain call recorded the interrupt, so there is no frame to throw to, and the leftover
        // host calls are dropped by restarting from the driver.
        spu_restart_dispatch(ctx);
    }
    return 1;
}

uint32_t spu_sn_defer_ticks(void) {
    static const int64_t n = ps3_env_i64_base("SPU_SN_DEFER", 0, 10);
    return n > 0 ? (uint32_t)n : 0;
}

void spu_sn_defer_note(spu_context* ctx) {
    if (uint32_t n = spu_sn_defer_ticks()) {
        g_sn_defer_ctx.store(ctx, std::memory_order_relaxed);
        g_sn_defer.store(n, std::memory_order_relaxed);
    }
}

int spu_tailret_enabled(void) {
    static const int on = [] {
        const char* v = ps3_env_text("SPU_TAILRET");
        return v && v[0] == '1' ? 1 : 0;
    }();
    return on;
}

uint32_t spu_recent_pcs(uint32_t* dst, uint32_t max) {
    uint32_t n = t_recent_n;
    uint32_t k = max;
    if (k > n) k = n;
    if (k > 32) k = 32;
    // With 40 dispatches counted and max 10, this reads slots 30, 31 and then 0 to 7.
    for (uint32_t i = 0; i < k; i++) dst[i] = t_recent[(n - k + i) & 31];
    return k;
}
