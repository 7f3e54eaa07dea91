// The SPU execution driver, the branch resolver and its stepper.
#include "runtime/spu/spu_driver.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/core/switches.h"
#include "runtime/core/vm_access.h"
#include "runtime/spu/spu_call.h"
#include "runtime/spu/spu_diag.h"
#include "runtime/spu/spu_interp.h"
#include "runtime/spu/spu_lockstep.h"
#include "runtime/spu/spu_ls.h"
#include "runtime/spu/spu_profile.h"
#include "runtime/spu/spu_taskset.h"
#include "runtime/spu/spu_unwind.h"
#include "runtime/spu/sys_spu.h"

// The function the driver calls next on this thread. Code that wants to branch without growing the
// host stack stores here and returns; null means nothing is pending, which ends the drive loop.
thread_local constinit spu_fn g_spu_trampoline_fn = nullptr;
// Ring of the last eight PCs the driver dispatched on this thread. g_spu_pch_n counts on without a
// reset, and its low three bits pick the slot.
thread_local constinit uint32_t g_spu_pch[8] = {};
thread_local constinit uint32_t g_spu_pch_n = 0;
// Written by resolve(): it counts polls at the kernel poll entry and sets the exit flag at the
// kernel exit entry. Nothing here sets either back to zero.
thread_local constinit uint32_t g_spurs_pm_polls = 0;
thread_local constinit int32_t g_spurs_pm_exited = 0;

namespace {

// Non-zero while a spu_run_with_halt frame on this thread can catch an unwind. spu_halt and
// spu_restart_dispatch throw only then, because an exception with no handler would terminate the
// process.
thread_local constinit int32_t s_spu_halt_armed = 0;

// The driver's hold on the thread for one run: armed, slot empty, the
// context registered with lockstep; every way out gives the outer driver
// (if any) its state back.
struct driver_scope {
    spu_context* ctx;
    int32_t outer_armed;
    spu_fn outer_slot;
    // The initialisers save the outer driver's flag and slot before the body overwrites them, so a
    // run nested inside another on the same thread loses neither.
    explicit driver_scope(spu_context* c) : ctx(c), outer_armed(s_spu_halt_armed), outer_slot(g_spu_trampoline_fn) {
        s_spu_halt_armed = 1;
        g_spu_trampoline_fn = nullptr;
        xq_lockstep_register(ctx);
    }
    ~driver_scope() {
        g_spu_trampoline_fn = outer_slot;
        xq_lockstep_unregister(ctx);
        s_spu_halt_armed = outer_armed;
    }
    // A copy would unregister the context and restore the outer state a second time.
    driver_scope(const driver_scope&) = delete;
    driver_scope& operator=(const driver_scope&) = delete;
};

// Drains the slot; 1 when a stop request ended the run.
int drive(spu_context* ctx) {
    // Read once per drain, so a change of the setting does not affect a loop already running.
    const bool tailret = spu_tailret_enabled() != 0;
    while (spu_fn fn = g_spu_trampoline_fn) {
        // In tail-return mode, a pending branch to the link address (r0) while calls are still
        // open is a return to the caller, so the loop ends. Only the low 18 bits count: pc 0x01234
        // and r0 0x41234 differ by 0x40000, which the mask drops, so they match. The slot stays
        // full here and spu_run_with_halt clears it.
        if (__builtin_expect(tailret, 0) && ctx->call_depth != 0 &&
            ((ctx->pc ^ ctx->gpr[0][0]) & 0x3FFFF) == 0)
            break;
        if (__builtin_expect(spu_stop_requested(ctx), 0)) return 1;
        // Emptied before the call: a function that returns without naming a successor must leave
        // null, or the loop would run the same function again.
        g_spu_trampoline_fn = nullptr;
        xq_lockstep_tick(ctx);
        spu_task_launch_check(ctx, fn);
        // Taking an interrupt can replace the function about to run, so it comes before the
        // histogram and the PC ring, which read the context afterwards.
        if (__builtin_expect(spu_interrupt_pending(ctx), 0)) fn = spu_take_interrupt(ctx, fn);
        spu_pchist_tick(ctx);
        g_spu_pch[g_spu_pch_n++ & 7] = ctx->pc & 0x3FFFF;
        fn(ctx);
    }
    return 0;
}

void argwatch_line(const spu_context* ctx) {
    static ps3_cap s_cap;
    if (ps3_cap_first(&s_cap, 8))
        fprintf(stderr, "[argwatch] after entry(): img=%d pc=0x%05X r2=0x%08X r3=0x%08X r4=0x%08X\n", ctx->image_id,
                ctx->pc & 0x3FFFF, ctx->gpr[2][0], ctx->gpr[3][0], ctx->gpr[4][0]);
}

// The switch is read on the first call and kept for the process. Unset or exactly "0" means off;
// other text such as "00" means on.
bool interp_unlifted() {
    static const bool on = [] {
        const char* v = ps3_env_text("SPU_INTERP_UNLIFTED");
        return v && strcmp(v, "0") != 0;
    }();
    return on;
}

}  // namespace

bool spu_driver_armed(void) { return s_spu_halt_armed != 0; }

// Runs entry and then whatever lands in the slot. Returns 0 when the slot drains or a tail return
// ends the loop, and 1 after a halt or a stop request. A restart unwind goes round the loop again
// instead of returning, dispatching from ctx->pc.
int spu_run_with_halt(spu_fn entry, spu_context* ctx) {
    if (ctx->image_id == 1) {
        static ps3_cap s_cap;
        // Counts each image 1 run, including those after the cap, so the printed number is the
        // true run number.
        static std::atomic<int> s_runs{0};
        int n = s_runs.fetch_add(1, std::memory_order_relaxed) + 1;
        if (ps3_cap_first(&s_cap, 12))
            fprintf(stderr, "[rwh] #%d img=1 ctx=%p r3=%08X r4=%08X entry=%p\n", n, (void*)ctx, ctx->gpr[3][0],
                    ctx->gpr[4][0], (void*)entry);
    }
    spu_irq_regs_forget(ctx);
    ctx->call_depth = 0;
    ctx->dispatch_count = 0;
    ctx->irq_unwind = nullptr;
    ctx->interp_stop_pc = 0;
    // Built outside the try block, so a restart keeps the thread armed and the context registered;
    // only leaving the function undoes them.
    driver_scope scope(ctx);
    bool restart = false;
    for (;;) {
        try {
            if (!restart) {
                entry(ctx);
                if (__builtin_expect(PS3_SWITCH("SPU_ARGWATCH"), 0)) argwatch_line(ctx);
            } else {
                // The unwind has dropped the host frames that call_depth counted, and the pending
                // slot belonged to them. Execution resumes at ctx->pc; calling entry again would
                // repeat work already done.
                ctx->call_depth = 0;
                g_spu_trampoline_fn = nullptr;
                spu_indirect_branch(ctx);
            }
            spu_depth_guard(ctx);
            int stopped = drive(ctx);
            g_spu_trampoline_fn = nullptr;
            return stopped;
        } catch (const spu_restart_unwind&) {
            // Only a flag is set here. The dispatch happens back inside the try block, because an
            // exception thrown from this handler would not be caught by the handlers beside it.
            restart = true;
        } catch (const spu_halt_unwind&) {
            g_spu_trampoline_fn = nullptr;
            return 1;
        }
    }
}

// With a driver armed this does not return: it unwinds to spu_run_with_halt. Without one it
// returns normally, so callers must follow it with their own return.
void spu_halt(spu_context* ctx) {
    // Status 4 is what fault() and a restart without a driver leave behind, so the registers are
    // printed for failed runs only.
    if (ctx->status == 4) {
        static ps3_cap s_cap;
        if (ps3_cap_first(&s_cap, 6)) {
            char line[512];
            int n = snprintf(line, sizeof line, "[spu-halt] img=%d pc=0x%05X regs:", ctx->image_id, ctx->pc & 0x3FFFF);
            // n is the running length and must stay below the buffer size, or the unsigned
            // remainder would wrap. The prefix takes at most 43 characters, these fourteen
            // registers 175 and the tail 27, which fits in 512.
            for (int r = 3; r <= 16; r++) n += snprintf(line + n, sizeof line - n, " r%d=%08X", r, ctx->gpr[r][0]);
            snprintf(line + n, sizeof line - n, " r80=%08X r85=%08X\n", ctx->gpr[80][0], ctx->gpr[85][0]);
            fputs(line, stderr);
        }
    }
    if (s_spu_halt_armed) {
        // Disarmed before the throw, so a second halt during the unwind returns instead of
        // throwing again. The scope's destructor then restores the outer driver's flag.
        s_spu_halt_armed = 0;
        throw spu_halt_unwind{};
    }
}

// Abandons all host frames of the run and dispatches again from ctx->pc, which must already hold
// the resume address. Unlike spu_halt it leaves the armed flag set, since the same driver goes on
// running.
void spu_restart_dispatch(spu_context* ctx) {
    g_spu_trampoline_fn = nullptr;
    if (s_spu_halt_armed) throw spu_restart_unwind{};
    fprintf(stderr, "[spu] non-local return outside execution driver at 0x%05X\n", ctx->pc & 0x3FFFF);
    ctx->status = 4;
}

void spu_stop(spu_context* ctx) {
    // A hook that returns non-zero has dealt with the stop, and the run goes on with its status
    // untouched here.
    if (g_spu_stop_hook && g_spu_stop_hook(ctx)) return;
    ctx->status = 2;
    // Without this switch a stop only records status 2 and returns to the calling code.
    if (PS3_SWITCH("COMPAT_STOP_HALT")) spu_halt(ctx);
}

namespace {

void fault(spu_context* ctx, uint32_t pc);
void resolve_miss(spu_context* ctx, uint32_t pc);
void step(spu_context* ctx, uint32_t pc);

// Step 7 of the resolution: run a found function, unless it is a stack
// reset inside a call.
inline void run_found(spu_context* ctx, uint32_t pc, spu_fn fn) {
    // A function that resets the stack never returns to its callers, so their host frames are
    // dropped first. The restart comes back to the same pc with call_depth 0, fails this test and
    // reaches the plain call below, so it cannot loop.
    if (__builtin_expect(g_spu_stack_reset_n != 0, 0) && ctx->call_depth && s_spu_halt_armed && !ctx->pm_mode &&
        spu_is_stack_reset(pc, fn)) {
        spu_restart_dispatch(ctx);
        return;
    }
    fn(ctx);
}

}  // namespace

namespace {

// The resolution in full, for everything the common case below leaves.
void resolve(spu_context* ctx) {
    uint32_t pc = ctx->pc;
    // A true result means ctx->pc may have changed, so the local copy is reloaded and masked to
    // the 18-bit local store range.
    if (spu_irq_regs_check(ctx)) pc = ctx->pc &= 0x3FFFF;
    const spu_title_profile& p = g_spu_profile;
    // In this mode two kernel addresses are answered by the host instead of being looked up as
    // code: the exit ends the run and the poll returns to its caller.
    if (ctx->pm_mode) {
        if (pc == p.kernel_exit_pc) {
            if (PS3_SWITCH("SPURS_PM_TRACE")) {
                static thread_local unsigned long t_exits = 0;
                const unsigned long n = ++t_exits;
                if (n <= 64 || n % 4096 == 0)
                    fprintf(stderr, "[spurs-pm] exit-to-kernel#%lu (r3=0x%08X polls=%u)\n", n, ctx->gpr[3][0],
                            g_spurs_pm_polls);
            }
            g_spurs_pm_exited = 1;
            ctx->status = 2;
            spu_halt(ctx);
            return;
        }
        if (pc == p.kernel_poll_pc) {
            uint32_t n = ++g_spurs_pm_polls;
            if (n < 5 || n % 4096 == 0)
                fprintf(stderr, "[spurs-pm] poll #%u (r3=0x%08X) -> continue\n", n, ctx->gpr[3][0]);
            // The poll's answer is zero in the whole quadword of r3. Control then goes back to the
            // link address as if the kernel routine had returned.
            memset(ctx->gpr[3], 0, 16);
            ctx->pc = ctx->gpr[0][0] & 0x3FFFF;
            return;
        }
    }
    // The local store word at taskset_mark_ls must hold the call address itself. Outside pm_mode,
    // a lifted function at that address in the context, task or overlay image also takes
    // precedence, so ordinary code placed there still runs.
    if (pc == p.taskset_call_pc && spu_ls_be32(ctx, p.taskset_mark_ls) == p.taskset_call_pc &&
        (ctx->pm_mode || (!spu_lookup(pc, ctx->image_id) && !(ctx->task_image && spu_lookup(pc, ctx->task_image)) &&
                          !(ctx->ovl_image && spu_lookup(pc, ctx->ovl_image))))) {
        spu_spurs_taskset_syscall(ctx);
        ctx->pc = ctx->gpr[0][0] & 0x3FFFF;
        return;
    }
    // At the policy entry or below the task code no task is running, so a task image left from
    // earlier is forgotten and cannot win the lookup below.
    if (pc == p.policy_entry_pc || pc < p.task_code_pc) {
        ctx->task_image = 0;
    } else {
        // The tag word in local store selects the image, so a task swapped in at the same
        // addresses is noticed at its next full resolution.
        if (int32_t ti = spu_task_image_for(spu_ls_be32(ctx, p.task_tag_ls), ctx->ovl_image)) {
            bool was_none = ctx->task_image == 0;
            ctx->task_image = ti;
            // The first task image to appear inside open calls means the frames below belong to
            // code that is no longer current. task_image is stored before the restart, so was_none
            // is false the second time and the branch goes through.
            if (was_none && ctx->call_depth && s_spu_halt_armed && !ctx->pm_mode) {
                spu_restart_dispatch(ctx);
                return;
            }
        }
        // Used only when neither the tag nor an earlier branch has named an image; the entry
        // address alone then decides.
        if (ctx->task_image == 0) ctx->task_image = spu_task_entry_image(pc);
    }
    spu_fn fn = nullptr;
    bool in_span = false;
    // The first span that covers pc decides, with its end excluded: start 0x3000 and size 0x1000
    // cover 0x3000 to 0x3FFF. If its image has no function there, the other images are not tried,
    // because their code is not what is loaded at that address.
    for (const spu_ovl_span& s : ctx->ovl_spans) {
        if (s.image != 0 && s.ls_start <= pc && pc < s.ls_start + s.size) {
            fn = spu_lookup(pc, s.image);
            in_span = true;
            break;
        }
    }
    // From the most specific image to the least: different images can hold different functions for
    // the same address.
    if (!in_span) {
        if (ctx->task_image) fn = spu_lookup(pc, ctx->task_image);
        if (!fn && ctx->ovl_image) fn = spu_lookup(pc, ctx->ovl_image);
        if (!fn) fn = spu_lookup(pc, ctx->image_id);
    }
    // Tested after the lookup but before its result is used: outside pm_mode this address ends the
    // run even when a function was found.
    if (!ctx->pm_mode && pc == p.job_return_pc) {
        static ps3_cap s_cap;
        if (ps3_cap_first(&s_cap, 4))
            fprintf(stderr, "[spurs-job] img=%d returned to the job manager \n", ctx->image_id);
        spu_halt(ctx);
        return;
    }
    if (__builtin_expect(fn != nullptr, 1)) return run_found(ctx, pc, fn);
    resolve_miss(ctx, pc);
}

}  // namespace

void spu_indirect_branch(spu_context* ctx) {
    // The masked value is written back, so the lookup, the traces and the called function agree on
    // one address: 0x41000 becomes 0x01000.
    uint32_t pc = ctx->pc &= 0x3FFFF;
    spu_ibranch_trace(ctx, pc);
    const spu_title_profile& p = g_spu_profile;
    // The common case: no interrupt snapshot, no policy module, overlay,
    // task image or resident span, and none of the fixed entries; the
    // function under the context's image runs as a tail call.
    const spu_ovl_span* sp = ctx->ovl_spans;
    // The ten state words are ORed, so a single comparison shows that all are zero. State added to
    // resolve() that can change the choice of function must be added here too, or this path will
    // bypass it.
    if (__builtin_expect((ctx->irq_saved | (uint32_t)ctx->pm_mode | (uint32_t)ctx->ovl_image |
                          (uint32_t)ctx->task_image | (uint32_t)sp[0].image | (uint32_t)sp[1].image |
                          (uint32_t)sp[2].image | (uint32_t)sp[3].image | g_spu_task_tables_n |
                          g_spu_stack_reset_n) == 0 &&
                             pc != p.taskset_call_pc && pc != p.job_return_pc,
                         1)) {
        if (spu_fn fn = spu_lookup(pc, ctx->image_id)) return fn(ctx);
    }
    resolve(ctx);
}

// Separate from g_spu_pch: this ring is fed by spu_indirect_branch_mt while its switch is on, not
// by the driver loop.
thread_local constinit uint32_t g_spu_pcwatch_ring[8] = {};
thread_local constinit uint64_t g_spu_pcwatch_n = 0;

// A shorter resolver that tries the overlay image and then the context's own. Its direct hits skip
// the branch trace, the interrupt snapshot check, the task images and the resident spans; a miss
// goes to the full resolver.
void spu_indirect_branch_mt(spu_context* ctx) {
    const uint32_t p = ctx->pc & 0x3FFFF;
    if (__builtin_expect(PS3_SWITCH("PS3_SPU_PCWATCH"), 0)) {
        g_spu_pcwatch_ring[g_spu_pcwatch_n & 7] = p;
        if (++g_spu_pcwatch_n % SPU_PCWATCH_EVERY == 0) {
            const uint32_t* r = g_spu_pcwatch_ring;
            // The slots print in index order, which is oldest first only when the count is a
            // multiple of 8. The shift by 20 makes "M" 1048576 dispatches, so 3145728 prints as
            // 3M.
            fprintf(stderr,
                    "[spu-pcwatch] image=%d %lluM dispatches; recent pc: %05X %05X %05X %05X %05X %05X %05X %05X\n",
                    ctx->image_id, (unsigned long long)(g_spu_pcwatch_n >> 20), r[0], r[1], r[2], r[3], r[4], r[5],
                    r[6], r[7]);
        }
    }
    const spu_title_profile& prof = g_spu_profile;
    // These addresses are handled by the host in resolve(), so they must not reach the plain
    // lookups below.
    if ((ctx->pm_mode && (p == prof.kernel_exit_pc || p == prof.kernel_poll_pc)) || p == prof.taskset_call_pc ||
        ctx->image_id == SPU_VID_CHAIN_IMAGE)
        return spu_indirect_branch(ctx);
    if (ctx->ovl_image) {
        if (spu_fn fn = spu_lookup(p, ctx->ovl_image)) {
            ctx->pc = p;
            return fn(ctx);
        }
    }
    if (spu_fn fn = spu_lookup(p, ctx->image_id)) {
        ctx->pc = p;
        return fn(ctx);
    }
    spu_indirect_branch(ctx);
}

namespace {

void print_ls_line(const spu_context* ctx, uint32_t from) {
    fprintf(stderr, "      LS[0x%05X]:", from);
    // Up to eight words, cut off at the end of local store: from 0x3FFF0 only four are printed.
    for (uint32_t a = from; a < from + 32 && a + 4 <= 0x40000; a += 4)
        fprintf(stderr, " %02X%02X%02X%02X", spu_ls_byte(ctx, a), spu_ls_byte(ctx, a + 1), spu_ls_byte(ctx, a + 2),
                spu_ls_byte(ctx, a + 3));
    fputc('\n', stderr);
}

// Reports each address once, for at most 16 different addresses per process; after that new ones
// go unreported.
void report_unlifted(spu_context* ctx, uint32_t pc) {
    static uint32_t s_seen[16];
    static uint32_t s_seen_n = 0;
    uint32_t n = __atomic_load_n(&s_seen_n, __ATOMIC_RELAXED);
    for (uint32_t i = 0; i < n; i++)
        if (__atomic_load_n(&s_seen[i], __ATOMIC_RELAXED) == pc) return;
    if (n >= 16) return;
    __atomic_store_n(&s_seen[n], pc, __ATOMIC_RELAXED);
    __atomic_store_n(&s_seen_n, n + 1, __ATOMIC_RELAXED);
    uint32_t lr = ctx->gpr[0][0] & 0x3FFFF;
    fprintf(stderr, "[spu] img=%d branched into unlifted LS 0x%05X (lr=0x%05X)\n", ctx->image_id, pc, lr);
    fprintf(stderr, "      last dispatched PCs (oldest first):");
    for (uint32_t i = 0; i < 8; i++) {
        // Starts at the slot that would be overwritten next, which is the oldest: with a count of
        // 10 the order is 2 to 7, then 0 and 1. Zero entries are skipped as slots not yet filled.
        uint32_t v = g_spu_pch[(g_spu_pch_n + i) & 7];
        if (v) fprintf(stderr, " 0x%05X", v);
    }
    fputc('\n', stderr);
    print_ls_line(ctx, pc);
    print_ls_line(ctx, lr);
}

void print_bytes(const spu_context* ctx, uint32_t from, uint32_t n) {
    for (uint32_t i = 0; i < n; i++) fprintf(stderr, "%02X", spu_ls_byte(ctx, from + i));
}

// Reached when no image has a function at pc. The tests go from definite ends of a run to
// recoverable cases, and what remains is stepped from local store. Their order matters, since the
// ranges can overlap.
void resolve_miss(spu_context* ctx, uint32_t pc) {
    const spu_title_profile& p = g_spu_profile;
    uint32_t word = spu_ls_be32(ctx, pc);
    // A stop word ends the run as that stop.
    if (pc <= 0x3FFFC && (word >> 21) == 0) {
        // The low 14 bits are the stop code: word 0x00000101 gives 0x101. An all-zero word also
        // has opcode 0, so it ends the run with code 0.
        ctx->stop_code = word & 0x3FFF;
        static ps3_cap s_cap;
        if (ps3_cap_first(&s_cap, 8))
            fprintf(stderr, "[spu] img=%d exit: synthesised stop 0x%04X at LS 0x%05X\n", ctx->image_id,
                    ctx->stop_code, pc);
        spu_halt(ctx);
        return;
    }
    // From unlifted_pc upwards, outside pm_mode, a missing function is not stepped: the code is
    // interpreted if the switch allows it, otherwise the run halts.
    if (!ctx->pm_mode && pc >= p.unlifted_pc) {
        report_unlifted(ctx, pc);
        if (interp_unlifted() && word != 0) {
            static ps3_cap s_cap;
            if (ps3_cap_first(&s_cap, 8))
                fprintf(stderr, "[spu] img=%d interpreting unlifted LS 0x%05X (runtime-loaded code)\n",
                        ctx->image_id, pc);
            spu_interpret_live_code(ctx, pc);
            return;
        }
        spu_halt(ctx);
        return;
    }
    bool jm_range = pc >= p.jm_code_lo && pc < p.jm_code_hi;
    if (ctx->image_id == p.jm_image && jm_range) {
        uint32_t base = spu_ls_be32(ctx, p.jm_code_base_ls);
        // Widened to 64 bits so a large base cannot wrap: 0xFFFFFFF8 + 16 would be 8 in 32 bits
        // and pass. The signature match reads through a raw local store pointer and needs this
        // bound.
        if ((uint64_t)base + 16 <= 0x40000) {
            if (int32_t img = spu_overlay_match_sig(ctx->ls_ptr + base)) {
                if (ctx->ovl_image != img) {
                    // Remembered in the context, so later branches find the module through the
                    // ordinary overlay lookup; the line is printed only when the module changes.
                    ctx->ovl_image = img;
                    static ps3_cap s_cap;
                    if (ps3_cap_first(&s_cap, 32))
                        fprintf(stderr,
                                "[spu-ovl] job-manager module resident: codeBase=0x%05X pc=0x%05X -> overlay image "
                                "%d\n",
                                base, pc, img);
                }
                if (spu_fn fn = spu_lookup(pc, img)) return run_found(ctx, pc, fn);
            }
        }
    }
    if (ctx->pm_mode && jm_range) {
        if (word != 0) {
            if (spu_fn fn = spu_lookup(pc, p.pm_code_image)) return run_found(ctx, pc, fn);
        } else if (ctx->image_id == p.jm_image) {
            static ps3_cap s_cap;
            if (ps3_cap_first(&s_cap, 8)) {
                fprintf(stderr, "[pm-jobres] pc=0x%05X LS[0x%05X]=0x%08X LS[0x%05X]=0x%08X LS[0x%05X]=", pc,
                        p.jm_words_ls[0], spu_ls_be32(ctx, p.jm_words_ls[0]), p.jm_words_ls[1],
                        spu_ls_be32(ctx, p.jm_words_ls[1]), p.jm_bytes_ls);
                print_bytes(ctx, p.jm_bytes_ls, 8);
                fprintf(stderr, " LS[0x%05X]=", p.jm_buffers_ls);
                print_bytes(ctx, p.jm_buffers_ls, 16);
                fputc('\n', stderr);
            }
            return;
        }
    }
    uint32_t lr = ctx->gpr[0][0] & 0x3FFFF;
    // Seen only when the word at LS 0 is not a stop word, since that case has already returned
    // above.
    if (pc == 0) {
        if (!ctx->pm_mode && ctx->image_id > 0) {
            static ps3_cap s_cap;
            if (ps3_cap_first(&s_cap, 8))
                fprintf(stderr, "[spurs-job] img=%d returned to the job manager (branch to LS 0) -- job complete\n",
                        ctx->image_id);
            spu_halt(ctx);
            return;
        }
        if (ctx->image_id == p.jm_image && ctx->pm_mode && lr >= p.jm_kernel_lo && lr < p.jm_kernel_hi) {
            static ps3_cap s_cap;
            if (ps3_cap_first(&s_cap, 8))
                fprintf(stderr, "[jm-jobret] staged job returned to kernel (LS 0); resuming PM at link 0x%05X\n", lr);
            // A job started in pm_mode returns to LS 0, but its link still points into the kernel
            // range, so resolution starts again from there instead of ending the run.
            ctx->pc = lr;
            spu_indirect_branch(ctx);
            return;
        }
    }
    // This block only prints; the branch is still stepped below.
    if (ctx->image_id == p.jm_image &&
        (pc == 0 || (pc >= p.jm_entry_lo && pc < p.jm_entry_hi) ||
         (pc < p.policy_entry_pc && pc != p.kernel_exit_pc && pc != p.kernel_poll_pc))) {
        static ps3_cap s_cap;
        if (ps3_cap_first(&s_cap, 6)) {
            fprintf(stderr, "[jm-jobentry] img=%d pc=0x%05X lr=0x%05X LS[pc]=", ctx->image_id, pc, lr);
            print_bytes(ctx, pc, 16);
            fprintf(stderr, "\n[jm-jobentry]   LS[0x%05X]=", p.jm_bytes_ls);
            print_bytes(ctx, p.jm_bytes_ls, 8);
            fprintf(stderr, " LS[0x%05X]=", p.jm_code_base_ls);
            print_bytes(ctx, p.jm_code_base_ls, 16);
            fprintf(stderr, " LS[0x%05X]=", p.jm_entry_ls);
            print_bytes(ctx, p.jm_entry_ls, 8);
            fputc('\n', stderr);
        }
    }
    step(ctx, pc);
}

// The stepper's view of an instruction word.
inline int32_t sext(uint32_t v, int bits) { return (int32_t)(v << (32 - bits)) >> (32 - bits); }

void set_all(spu_context* ctx, uint32_t r, uint32_t v) {
    for (int i = 0; i < 4; i++) ctx->gpr[r][i] = v;
}

// Executes a small instruction set straight from local store until a branch is taken, then leaves
// the target in ctx->pc and the resolver in the slot. This carries short patched stubs back to
// lifted code. An instruction outside the set goes to the interpreter.
void step(spu_context* ctx, uint32_t pc) {
    uint32_t at = pc & 0x3FFFC;
    const uint32_t start = at;
    for (int steps = 0; steps < 4096; steps++) {
        uint32_t w = spu_ls_be32(ctx, at);
        uint32_t rt = w & 0x7F, ra = (w >> 7) & 0x7F, rb = (w >> 14) & 0x7F;
        uint32_t op11 = w >> 21, op9 = w >> 23, op8 = w >> 24, op7 = w >> 25;
        // Wraps at the end of local store: after 0x3FFFC comes 0.
        uint32_t next = (at + 4) & 0x3FFFC;
        int32_t i16 = sext((w >> 7) & 0xFFFF, 16);
        int32_t i10 = sext((w >> 14) & 0x3FF, 10);
        bool taken = false, link = false;
        uint32_t target = 0;
        switch (op11) {
        case 0x1A8:  // bi
        case 0x1A9:  // bisl
        case 0x1AA:  // iret
        case 0x1AB:  // bisled
        case 0x128:  // biz
        case 0x129:  // binz
        case 0x12A:  // bihz
        case 0x12B: {  // bihnz
            // The condition and the target are read before the link is written, because rt and ra
            // may be the same register.
            uint32_t t = ctx->gpr[rt][0];
            target = op11 == 0x1AA ? ctx->srr0 : ctx->gpr[ra][0];
            link = op11 == 0x1A9 || op11 == 0x1AB;
            if (op11 == 0x1AB)
                taken = (__atomic_load_n(&ctx->event_status, __ATOMIC_RELAXED) & ctx->event_mask) != 0;
            else if (op11 == 0x128) taken = t == 0;
            else if (op11 == 0x129) taken = t != 0;
            else if (op11 == 0x12A) taken = (t & 0xFFFF) == 0;
            else if (op11 == 0x12B) taken = (t & 0xFFFF) != 0;
            else taken = true;
            // Written even when the branch is not taken, which matters for bisled: it links
            // whether or not an event is pending.
            if (link) set_all(ctx, rt, next);
            if (!taken) {
                at = next;
                continue;
            }
            // The interrupt flags (E, D) take effect with the branch.
            if (w & 0x00040000) ctx->int_enabled = 1;
            else if (w & 0x00080000) ctx->int_enabled = 0;
            ctx->pc = target & 0x3FFFC;
            // Stored, not called: this frame returns first, so a chain of stubs does not deepen
            // the host stack.
            g_spu_trampoline_fn = spu_indirect_branch;
            return;
        }
        case 0x0C0:  // a
            for (int i = 0; i < 4; i++) ctx->gpr[rt][i] = ctx->gpr[ra][i] + ctx->gpr[rb][i];
            at = next;
            continue;
        case 0x040:  // sf
            // The operands are reversed, rb minus ra: with ra 3 and rb 10 the result is 7.
            for (int i = 0; i < 4; i++) ctx->gpr[rt][i] = ctx->gpr[rb][i] - ctx->gpr[ra][i];
            at = next;
            continue;
        case 0x001:  // lnop
        case 0x1AC:  // hbr
            at = next;
            continue;
        default:
            break;
        }
        // Covers words 0x00400000 to 0x00FFFFFF. Stop words lie below that and pass on to the
        // interpreter.
        if ((w >> 24) == 0 && ((w >> 16) & 0xFF) >= 0x40) {  // sync, dsync and their neighbours
            at = next;
            continue;
        }
        if (op11 == 0x201) {  // nop
            at = next;
            continue;
        }
        switch (op9) {
        // Immediates count words, so they are scaled by 4: -2 at 0x1000 gives 0xFF8.
        case 0x064: target = at + (i16 << 2); taken = true; break;                       // br
        case 0x066: target = at + (i16 << 2); taken = link = true; break;                // brsl
        case 0x060: target = (uint32_t)i16 << 2; taken = true; break;                    // bra
        case 0x062: target = (uint32_t)i16 << 2; taken = link = true; break;             // brasl
        case 0x040: target = at + (i16 << 2); taken = ctx->gpr[rt][0] == 0; break;       // brz
        case 0x042: target = at + (i16 << 2); taken = ctx->gpr[rt][0] != 0; break;       // brnz
        case 0x044: target = at + (i16 << 2); taken = (ctx->gpr[rt][0] & 0xFFFF) == 0; break;  // brhz
        case 0x046: target = at + (i16 << 2); taken = (ctx->gpr[rt][0] & 0xFFFF) != 0; break;  // brhnz
        case 0x061:  // lqa
        case 0x067: {  // lqr
            uint32_t a = op9 == 0x061 ? (uint32_t)i16 << 2 : at + (i16 << 2);
            spu_ls_load(ctx, a, ctx->gpr[rt]);
            at = next;
            continue;
        }
        case 0x041:  // stqa
        case 0x047: {  // stqr
            uint32_t a = op9 == 0x041 ? (uint32_t)i16 << 2 : at + (i16 << 2);
            spu_ls_store(ctx, a, ctx->gpr[rt]);
            at = next;
            continue;
        }
        case 0x081: set_all(ctx, rt, (uint32_t)i16); at = next; continue;                       // il
        case 0x082: set_all(ctx, rt, ((w >> 7) & 0xFFFF) << 16); at = next; continue;           // ilhu
        case 0x0C1:                                                                            // iohl
            // Fills in the low half after ilhu: 0x1234 there and 0x5678 here make 0x12345678.
            for (int i = 0; i < 4; i++) ctx->gpr[rt][i] |= (w >> 7) & 0xFFFF;
            at = next;
            continue;
        default:
            // Jumps past the shared branch ending below, which is only for the branch opcodes of
            // this switch.
            goto not_ri16;
        }
        if (op9 == 0x066 || op9 == 0x062) set_all(ctx, rt, next);
        if (taken) {
            ctx->pc = target & 0x3FFFC;
            g_spu_trampoline_fn = spu_indirect_branch;
            return;
        }
        at = next;
        continue;
    not_ri16:
        if (op7 == 0x21) {  // ila
            set_all(ctx, rt, (w >> 7) & 0x3FFFF);
            at = next;
            continue;
        }
        if (op7 == 0x08 || op7 == 0x09) {  // hbra, hbrr
            at = next;
            continue;
        }
        if (op8 == 0x1C || op8 == 0x44) {  // ai, xori
            for (int i = 0; i < 4; i++)
                ctx->gpr[rt][i] = op8 == 0x1C ? ctx->gpr[ra][i] + (uint32_t)i10 : ctx->gpr[ra][i] ^ (uint32_t)i10;
            at = next;
            continue;
        }
        if (op8 == 0x34 || op8 == 0x24) {  // lqd, stqd
            // The offset counts quadwords and is signed: base 0x1000 with an immediate of -1 gives
            // 0xFF0.
            uint32_t a = ctx->gpr[ra][0] + ((uint32_t)i10 << 4);
            if (op8 == 0x34) spu_ls_load(ctx, a, ctx->gpr[rt]);
            else spu_ls_store(ctx, a, ctx->gpr[rt]);
            at = next;
            continue;
        }
        {
            static ps3_cap s_cap;
            if (ps3_cap_first(&s_cap, 8))
                fprintf(stderr,
                        "[spu-smc] microstep img=%d pc=0x%05X word 0x%08X not in the microstep set -- handing to the "
                        "interpreter (steps=%d)\n",
                        ctx->image_id, at, w, steps);
        }
        // Hands over at the instruction that was not handled, not at the start: the steps before
        // it have already changed registers and memory and must not run twice.
        ctx->pc = at;
        if (spu_interpret_live_code(ctx, at)) return;
        fault(ctx, at);
        return;
    }
    // 4096 instructions without a taken branch is 16 KB of straight code, taken as a sign that
    // this is not a stub.
    static ps3_cap s_runaway;
    if (ps3_cap_first(&s_runaway, 4))
        fprintf(stderr, "[spu-smc] microstep img=%d runaway (4096 steps from 0x%05X)\n", ctx->image_id, start);
    fault(ctx, start);
}

// The fault dump: an LS file only when a switch names or selects one.
void fault_dump(spu_context* ctx, uint32_t pc) {
    static const int64_t dump_img = ps3_env_i64("SPU_MISS_DUMP_IMG", -1);
    static const bool img_set = ps3_env_text("SPU_MISS_DUMP_IMG") != nullptr;
    static const uint64_t pc_min = ps3_env_u64("SPU_MISS_DUMP_PCMIN", 0);
    static const char* const file_set = ps3_env_text("COMPAT_SPU_LSDUMP");
    // Tests whether the switch was set, not its value, because the default of -1 alone cannot tell
    // "unset" from a chosen image.
    if (img_set && ctx->image_id != dump_img) return;
    if (pc < pc_min) return;
    static ps3_cap s_cap;
    // Counted after the filters, so faults they reject do not use up the two dumps.
    if (!ps3_cap_first(&s_cap, 2)) return;
    fprintf(stderr, "[SPU] branch-to-0 lr=0x%05X r1=0x%05X\n", ctx->gpr[0][0] & 0x3FFFF, ctx->gpr[1][0] & 0x3FFFF);
    if (img_set || file_set) {
        // Both dumps use the same path, so the second replaces the first.
        const char* path = file_set && *file_set ? file_set : "recomp_spu_ls.bin";
        if (FILE* f = fopen(path, "wb")) {
            size_t wrote = fwrite(ctx->ls_ptr, 1, 0x40000, f);
            fclose(f);
            if (wrote == 0x40000) fprintf(stderr, "[SPU] dumped 256KB LS -> %s\n", path);
        }
    }
    fprintf(stderr,
            "[SPU] image_id=%d  GPR dump (r0..r127, hi64:lo64 of each quadword, preferred slot = _u32[0]):\n",
            ctx->image_id);
    for (int r = 0; r < 128; r += 2) {
        const uint32_t* a = ctx->gpr[r];
        const uint32_t* b = ctx->gpr[r + 1];
        fprintf(stderr, " r%-3d=%08X %08X %08X %08X r%-3d=%08X %08X %08X %08X\n", r, a[0], a[1], a[2], a[3], r + 1,
                b[0], b[1], b[2], b[3]);
    }
    const spu_title_profile& p = g_spu_profile;
    fprintf(stderr, "[SPU] LS[0x%04X].w0=0x%08X  LS[0x%05x:16]=", p.fault_word_ls, spu_ls_be32(ctx, p.fault_word_ls),
            p.fault_bytes_ls);
    for (uint32_t i = 0; i < 16; i++)
        fprintf(stderr, i % 4 == 3 && i < 15 ? "%02X " : "%02X", spu_ls_byte(ctx, p.fault_bytes_ls + i));
    fputc('\n', stderr);
}

// SPU_DSPDESC = hexadecimal guest address: the first fault prints 24 words
// of guest memory from 4 bytes before it, the descriptor a stuck SPU was
// given.
void dspdesc_dump() {
    static const char* v = ps3_env_text("SPU_DSPDESC");
    static ps3_cap s_cap;
    if (!v || !ps3_cap_first(&s_cap, 1)) return;
    const uint32_t ea = (uint32_t)strtoul(v, nullptr, 16);
    fprintf(stderr, "[dspdesc] RAM[0x%08X]:", ea);
    for (uint32_t i = 0; i < 24; i++) fprintf(stderr, " %08X", vm_read32((uint64_t)ea - 4 + 4 * i));
    fputc('\n', stderr);
}

// Records status 4 and returns without unwinding, so control goes back through the callers.
void fault(spu_context* ctx, uint32_t pc) {
    static ps3_cap s_caps[64];
    int32_t img = ctx->image_id;
    // Each image from 1 to 63 has its own allowance of 12 lines, so one failing image cannot
    // silence the others; all other ids share entry 0.
    ps3_cap* cap = &s_caps[img > 0 && img < 64 ? img : 0];
    if (ps3_cap_first(cap, 12))
        fprintf(stderr, "[SPU] BRANCH-TO-0 unresolved pc=0x%05X image=%d lr=0x%05X\n", pc, img,
                ctx->gpr[0][0] & 0x3FFFF);
    fault_dump(ctx, pc);
    dspdesc_dump();
    ctx->status = 4;
}

}  // namespace
