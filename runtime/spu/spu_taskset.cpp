// The SPURS taskset system-call service for SPU code.
#include "runtime/spu/spu_taskset.h"

#include <atomic>
#include <cstdio>

#include "runtime/core/switches.h"
#include "runtime/core/vm_access.h"
#include "runtime/spu/spu_context.h"
#include "runtime/spu/spu_driver.h"
#include "runtime/spu/spu_lockstep.h"
#include "runtime/spu/spu_ls.h"
#include "runtime/spu/spu_profile.h"

namespace {

// Handles the system calls that task code makes on its taskset, by way of a replaceable table of
// engine callbacks. The idle functions fill the table used until an engine installs its own, so
// callers need no null test except for line_committed. A call takes its number from r3 and asks
// the engine which task the thread runs; it then halts the SPU, returns, or for number 2 parks
// until a wake, a signal or a shutdown. After a wait that did not end in shutdown, event-flag bits
// owed to the object are written into guest memory.
bool idle_current(void*, uint32_t*, uint32_t*) { return false; }
bool idle_shutting(void*, uint32_t) { return false; }
bool idle_wake(void*, uint32_t) { return false; }
void idle_park(void*, uint32_t, uint32_t, uint32_t) {}
void idle_unpark(void*, uint32_t, uint32_t) {}
// Reporting a shutdown makes the wait path halt the SPU instead of returning to a task that was
// not signalled.
bool idle_wait(void*, uint32_t, uint32_t) { return true; }
uint32_t idle_bits(void*, uint32_t) { return 0; }
void idle_set(void*, uint32_t, uint32_t) {}

const spu_taskset_services k_idle = {nullptr,   idle_current, idle_shutting, idle_wake, idle_park,
                                     idle_unpark, idle_wait,  idle_bits,     idle_set,  nullptr};
// The release store on install pairs with the acquire load in svc(), so a thread that sees a new
// pointer also sees the filled table. Just the pointer is kept: the table must outlive its use.
std::atomic<const spu_taskset_services*> s_services{&k_idle};

const spu_taskset_services* svc() { return s_services.load(std::memory_order_acquire); }

// SPURS_EF_SPU_REPLY: objects seen before (8 remembered).
std::atomic<uint32_t> s_reply_seen[8];
std::atomic<uint32_t> s_reply_n{0};

// Records an object it has not met, so the first call for it gives false and the next true. With
// eight held, a ninth is not stored and gives false each time.
bool reply_seen(uint32_t object) {
    uint32_t n = s_reply_n.load(std::memory_order_relaxed);
    for (uint32_t i = 0; i < n && i < 8; i++)
        if (s_reply_seen[i].load(std::memory_order_relaxed) == object) return true;
    if (n < 8) {
        s_reply_seen[n].store(object, std::memory_order_relaxed);
        s_reply_n.store(n + 1, std::memory_order_relaxed);
    }
    return false;
}

}  // namespace

void spu_taskset_install(const spu_taskset_services* services) {
    s_services.store(services ? services : &k_idle, std::memory_order_release);
}

void spu_spurs_taskset_syscall(spu_context* ctx) {
    const spu_title_profile& p = g_spu_profile;
    const spu_taskset_services* s = svc();
    uint32_t raw = ctx->gpr[3][0];
    uint32_t num = raw & 0xF;
    static const int64_t log_img = ps3_env_i64("SPU_SYSCALL_IMG", -1);
    static std::atomic<uint32_t> s_logged{0};
    // The first 24 calls are logged for any image, later ones just for the image chosen by
    // SPU_SYSCALL_IMG.
    if (s_logged.fetch_add(1, std::memory_order_relaxed) < 24 || ctx->image_id == log_img) {
        uint32_t o = p.wait_object_ls;
        fprintf(stderr,
                "[spu] SPURS taskset syscall num=%u (raw=0x%X args=0x%08X) image=%d link/r0=0x%05X "
                "wobj@2FDC=0x%02X%02X%02X%02X\n",
                num, raw, ctx->gpr[4][0], ctx->image_id, ctx->gpr[0][0] & 0x3FFFF, spu_ls_byte(ctx, o),
                spu_ls_byte(ctx, o + 1), spu_ls_byte(ctx, o + 2), spu_ls_byte(ctx, o + 3));
    }
    if (PS3_SWITCH("COMPAT_SYSCALL_ARG")) {
        static ps3_cap s_cap;
        if (ps3_cap_first(&s_cap, 40)) {
            // Sixteen bytes take 32 digits, 3 spaces and the terminator, 36 in all.
            char bytes[40];
            int len = 0;
            for (uint32_t i = 0; i < 16; i++)
                len += snprintf(bytes + len, sizeof bytes - (size_t)len, i % 4 == 3 && i < 15 ? "%02X " : "%02X",
                                spu_ls_byte(ctx, 0x2FD0 + i));
            fprintf(stderr, "[spu] syscall num=%u LS[0x2FD0]=%s img=%d\n", num, bytes, ctx->image_id);
        }
    }
    uint32_t taskset = 0, task = 0;
    bool current = s->current_task(s->user, &taskset, &task);
    // Tested before the number, so any call from a task of a closing taskset halts. spu_halt
    // unwinds, so r3 is not cleared on this path.
    if (current && s->is_shutting_down(s->user, taskset)) {
        ctx->status = 2;
        spu_halt(ctx);
        return;
    }
    if (num == 2) {
        // Without an engine answer, the ids come from the places in local store that the title
        // profile names.
        if (!current) {
            taskset = spu_ls_be32(ctx, p.taskset_ea_ls);
            task = spu_ls_be32(ctx, p.task_id_ls);
        }
        uint32_t object = spu_ls_be32(ctx, p.wait_object_ls) & ~0xFu;
        // Needed again for a taskset id just read from local store, which the test above did not
        // cover.
        if (s->is_shutting_down(s->user, taskset)) {
            spu_halt(ctx);
            return;
        }
        static const int64_t reply = ps3_env_i64("SPURS_EF_SPU_REPLY", 0);
        if (reply > 0 && object) {
            // Called in both modes so that the object is recorded. Mode 1 sets the flag from the
            // second wait on, mode 2 and above from the first.
            bool seen = reply_seen(object);
            if (seen || reply >= 2) {
                s->ef_set_from_spu(s->user, object + 256, 0x1);
                static ps3_cap s_cap;
                if (ps3_cap_first(&s_cap, 8))
                    fprintf(stderr, "[spu] SPU-REPLY: set flag 0x%08X for object 0x%08X (cycle complete)\n",
                            object + 256, object);
            }
        }
        // A wake latched before this call is used up here and the task does not park.
        if (!s->consume_wake(s->user, taskset)) {
            xq_lockstep_block_begin(ctx);
            s->parked_add(s->user, taskset, task, object);
            bool shut = s->wait_signal(s->user, taskset, task);
            // Both the parked entry and the lockstep block are undone before the halt below, whose
            // unwind would skip them.
            s->parked_del(s->user, taskset, task);
            xq_lockstep_block_end(ctx);
            if (shut) {
                spu_halt(ctx);
                return;
            }
        }
        spu_ef_deliver_owed(object);
    } else if (num == 0) {
        ctx->status = 2;
        spu_halt(ctx);
        return;
    }
    // Numbers other than 0 and 2 come straight here and just get a zero result.
    ctx->gpr[3][0] = 0;
}

void spu_ef_deliver_owed(uint32_t object) {
    // Tested before the take, so with the switch off the owed bits stay with the engine.
    if (!PS3_SWITCH("SPURS_EF_OBJ_DELIVER")) return;
    const spu_taskset_services* s = svc();
    uint32_t bits = s->ef_bits_take(s->user, object) & 0xFFFF;
    if (!bits) return;
    vm_write16(object, (uint16_t)bits);
    // Sixteen halfwords, from object + 48 to object + 78, get the same bits as the one at the
    // start.
    for (uint32_t i = 0; i < 32; i += 2) vm_write16(object + 48 + i, (uint16_t)bits);
    static ps3_cap s_cap;
    if (ps3_cap_first(&s_cap, 8)) fprintf(stderr, "[spu] delivered owed bits=0x%04X to object 0x%08X \n", bits, object);
}

bool spu_taskset_current_shutting_down(void) {
    const spu_taskset_services* s = svc();
    // Channel accesses ask on every call: with no engine there is no taskset.
    if (s == &k_idle) return false;
    uint32_t taskset = 0, task = 0;
    return s->current_task(s->user, &taskset, &task) && s->is_shutting_down(s->user, taskset);
}

void spu_taskset_line_committed(uint32_t line) {
    const spu_taskset_services* s = svc();
    if (s->line_committed) s->line_committed(s->user, line);
}
