// lv2 SPU thread communication: local-store access, signal notification,
// the SPU configuration, inbound mailbox writes, the binding of SPU ports and
// SPU queues to event queues, and the three hooks through which SPU code
// reaches the PPU side (outbound mailbox words, user events and event-flag
// sets, the stop service).
#include <pthread.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "runtime/core/cell_result.h"
#include "runtime/core/compat/win32.h"
#include "runtime/core/ppu_prof.h"
#include "runtime/core/switches.h"
#include "runtime/core/vm.h"
#include "runtime/core/vm_access.h"
#include "runtime/lv2/sys_event.h"
#include "runtime/lv2/sys_event_flag.h"
#include "runtime/spu/spu_channels.h"
#include "runtime/spu/spu_context.h"
#include "runtime/spu/spu_lockstep.h"
#include "runtime/spu/spu_upper_hooks.h"
#include "runtime/spu/sys_spu.h"
#include "runtime/spu/sys_spu_thread.h"

namespace {

// Carries data between guest PPU code and SPU threads in both directions. From the PPU side,
// system calls read and write local store, push signal and mailbox words into a thread's channel
// rings, and record which event queues its ports and keys lead to. From the SPU side, three hooks
// turn stop codes and outbound mailbox words into queue sends, queue receives and event-flag sets,
// and leave answers in the inbound mailbox or the service reply. One reader-writer lock guards the
// binding tables, while a separate generation counter lets a send wait for a connection that is
// made later.
constexpr uint32_t k_stop_receive = 0x110;
constexpr uint32_t k_mbox_depth = 4;
// Includes the first push: a mailbox that stays full is tried 250 times, with 249 sleeps of a
// millisecond between.
constexpr int k_mbox_tries = 250;
constexpr uint32_t k_bind_wait_ms = 200;
// A blocked receive looks at the stop request this often.
constexpr uint64_t k_receive_slice_us = 10000;
constexpr uint64_t k_user_event_source = 0xFFFFFFFF53505501ull;
constexpr uint32_t k_spu_queue_type = 2;

// Guards every port table, bound-queue table and group port table.
pthread_rwlock_t s_spu_port_lock = PTHREAD_RWLOCK_INITIALIZER;

// Every change of a binding adds one under the mutex and broadcasts.
struct binding_record {
    std::mutex mutex;
    std::condition_variable cond;
    // A waiter compares it with the value it read before searching the tables, so a change made
    // between the search and the wait is not missed.
    uint32_t generation = 0;
};
binding_record s_spu_port_bound;

// The guards release the lock on every way out of a scope, which the handlers' early returns rely
// on.
struct port_read_guard {
    port_read_guard() { pthread_rwlock_rdlock(&s_spu_port_lock); }
    ~port_read_guard() { pthread_rwlock_unlock(&s_spu_port_lock); }
};
struct port_write_guard {
    port_write_guard() { pthread_rwlock_wrlock(&s_spu_port_lock); }
    ~port_write_guard() { pthread_rwlock_unlock(&s_spu_port_lock); }
};

uint32_t binding_generation(void) {
    std::lock_guard<std::mutex> lock(s_spu_port_bound.mutex);
    return s_spu_port_bound.generation;
}

// Callers hold the port lock here, so the order is port lock first, then this mutex. Taking the
// port lock while holding the mutex could deadlock.
void binding_changed(void) {
    {
        std::lock_guard<std::mutex> lock(s_spu_port_bound.mutex);
        s_spu_port_bound.generation++;
    }
    s_spu_port_bound.cond.notify_all();
}

// Waits until the generation differs from `seen` or `until` passes; true
// when it changed.
bool wait_binding(uint32_t seen, std::chrono::steady_clock::time_point until) {
    std::unique_lock<std::mutex> lock(s_spu_port_bound.mutex);
    // The predicate is tested before the first sleep and after each wakeup, so an earlier change
    // returns at once and a spurious wakeup does not count.
    return s_spu_port_bound.cond.wait_until(lock, until, [&] { return s_spu_port_bound.generation != seen; });
}

int64_t result(ppu_context* ctx, uint32_t code) {
    // Sign-extends the code to 64 bits: 0x80010002 becomes 0xFFFFFFFF80010002 in r3.
    int64_t r = (int64_t)(int32_t)code;
    ctx->gpr[3] = (uint64_t)r;
    return r;
}

bool ls_size_ok(uint32_t size) { return size == 1 || size == 2 || size == 4 || size == 8; }

bool ls_range_ok(uint32_t lsa, uint32_t size) {
    // The sum is taken in 64 bits: in 32 bits, lsa 0xFFFFFFFC with size 8 would wrap to 4 and
    // pass.
    return ls_size_ok(size) && (uint64_t)lsa + size <= spu_thread_local_store_size();
}

uint32_t ring_count(spu_channel_ring* r) {
    spu_ring_lock(r);
    uint32_t n = r->count;
    spu_ring_unlock(r);
    return n;
}

// The upper layers' answers, idle where a record leaves a slot empty.
bool job_read_ls(uint32_t handle, uint32_t lsa, uint32_t size, uint64_t* value) {
    const spu_upper_hooks* up = spu_upper();
    return up->job_read_ls && up->job_read_ls(up->user, handle, lsa, size, value);
}

uint32_t spurs_port_queue(uint32_t port) {
    const spu_upper_hooks* up = spu_upper();
    return up->port_queue ? up->port_queue(up->user, port) : 0;
}

// Under the port lock: the queue a thread's port is connected to (0: none).
uint32_t port_queue_of(const spu_thread_links* l, uint32_t port) {
    for (uint32_t i = 0; i < l->port_count && i < SPU_THREAD_PORTS; i++)
        if (l->ports[i].port == port) return l->ports[i].queue;
    return 0;
}

// ---- The inbound mailbox write ---------------------------------------------------------

struct mbox_write {
    uint32_t value;
    bool stop;  // the SPU was asked to stop: no reader will come
};

// Runs on the target thread's context through spu_thread_with_target. Returns 1 when the word went
// in and 2 when the mailbox already held four words.
int mbox_try_push(spu_context* ctx, void* user) {
    mbox_write* w = (mbox_write*)user;
    // The room test and the push under one hold of the ring: another
    // producer (a user event's answer pushed in front, a raw register
    // store) cannot fill the last place in between.
    if (!spu_ring_push_below(&ctx->in_mbox, w->value, k_mbox_depth)) {
        // Noting the stop ends the caller's retries. The wake lets a sleeping SPU run and drain
        // the full mailbox.
        w->stop = spu_stop_requested(ctx);
        spu_ch_wake(ctx);
        return 2;
    }
    // Image 1 polls its count under the waiter lock (the channel code's
    // throttle): the wake must not fall between its test and its sleep.
    // Without the lock nobody has polled yet, and a first poll sees the word.
    if (spu_image_id_seen(ctx) == 1 && __atomic_load_n(&ctx->ch_wait_lock, __ATOMIC_ACQUIRE)) {
        AcquireSRWLockExclusive(&ctx->ch_wait_lock);
        spu_ch_wake(ctx);
        ReleaseSRWLockExclusive(&ctx->ch_wait_lock);
    } else {
        spu_ch_wake(ctx);
    }
    return 1;
}

// ---- The stop service's receive --------------------------------------------------------

// Receives from queue `id` on behalf of `ctx` until an event comes, the
// queue fails or the SPU is asked to stop.
uint32_t receive_for(spu_context* ctx, uint32_t id, uint32_t reply[4]) {
    xq_lockstep_block_begin(ctx);
    // Stands as the result when a stop was requested before the first receive.
    uint32_t rc = CELL_ECANCELED;
    while (!spu_stop_requested(ctx)) {
        // Built anew for each slice, because the receive leaves event data in registers that
        // carried its arguments, such as the timeout in r5.
        ppu_context pc{};
        pc.gpr[3] = id;
        pc.gpr[4] = 0;
        pc.gpr[5] = k_receive_slice_us;
        rc = (uint32_t)sys_event_queue_receive(&pc);
        // An expired slice is no answer for the SPU. The loop goes round to look at the stop
        // request, and if that ends it, the result is a cancel and not a timeout.
        if (rc == CELL_ETIMEDOUT) {
            rc = CELL_ECANCELED;
            continue;
        }
        if (rc == CELL_OK) {
            // An event becomes four 32-bit words: a zero for success, then the low halves of r5 to
            // r7.
            reply[0] = 0;
            reply[1] = (uint32_t)pc.gpr[5];
            reply[2] = (uint32_t)pc.gpr[6];
            reply[3] = (uint32_t)pc.gpr[7];
        }
        break;
    }
    xq_lockstep_block_end(ctx);
    return rc;
}

// ---- The port send ---------------------------------------------------------------------

// The queue of an event-port send from a grouped context, waiting up to
// 200 ms for a binding while the thread exists. The search runs under the
// writer lock; the wait runs with it released, so that a connect can get in.
uint32_t grouped_port_queue(spu_context* ctx, uint32_t port) {
    // The deadline is fixed once, so changes to other bindings do not lengthen the wait.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(k_bind_wait_ms);
    bool waited = false;
    uint32_t queue = 0;
    for (;;) {
        bool thread_known = false;
        uint32_t seen = 0;
        {
            port_write_guard lock;
            // Read under the port lock and before the search. A connect that gets in after the
            // lock is released raises the generation, so the wait below returns at once and the
            // search runs again.
            seen = binding_generation();
            if (spu_thread_links* l = spu_thread_links_of(ctx->spu_id)) {
                thread_known = true;
                queue = port_queue_of(l, port);
            }
            // The thread's own connection comes first; the group's port table is asked just when
            // the thread has none.
            if (!queue)
                if (spu_group_links* g = spu_group_links_of(ctx->group_id)) queue = g->port_queue[port];
        }
        // A context whose thread is not known gets its answer at once, without waiting for a
        // binding.
        if (queue || !thread_known || spu_stop_requested(ctx)) break;
        if (std::chrono::steady_clock::now() >= until) {
            if (waited) SetLastError(ERROR_TIMEOUT);
            break;
        }
        // Entered at most once however many slices follow, to match the single end after the loop.
        if (!waited) xq_lockstep_block_begin(ctx);
        waited = true;
        // A stop request raises no binding change: wait in slices.
        auto slice = std::chrono::steady_clock::now() + std::chrono::milliseconds(10);
        wait_binding(seen, slice < until ? slice : until);
    }
    if (waited) xq_lockstep_block_end(ctx);
    return queue;
}

uint32_t port_send(spu_context* ctx, uint32_t value) {
    // The port is in bits 24 to 29: 0x05000123 means port 5 with low data 0x123. Bit 30 is masked
    // off, so 0x45000123 names the same port.
    const uint32_t port = (value >> 24) & 0x3F;
    // The SPU must have put the data word in its outbound mailbox before it made the request.
    if (ring_count(&ctx->out_mbox) == 0) return CELL_EINVAL;
    // Taken before the queue is looked up, so a send that finds no queue uses up the word too.
    const uint32_t data = spu_ring_pop(&ctx->out_mbox);
    // Contexts outside a group have no thread links to search and ask SPURS for the queue, without
    // waiting.
    uint32_t queue = ctx->group_id ? grouped_port_queue(ctx, port) : spurs_port_queue(port);
    if (!queue) return CELL_ENOTCONN;
    // The second data word joins port and low 24 bits: port 5 with 0x123 gives 0x500000123.
    // Whatever the reason for a failed push, the SPU gets CELL_EBUSY.
    int32_t rc = sys_event_queue_push_by_id(queue, k_user_event_source, ctx->spu_id,
                                            (uint64_t)port << 32 | (value & 0xFFFFFF), data);
    return rc == 0 ? CELL_OK : CELL_EBUSY;
}

uint32_t event_flag_set(spu_context* ctx, uint32_t value) {
    if (ring_count(&ctx->out_mbox) == 0) return CELL_EINVAL;
    // The outbound mailbox holds the flag's id. It is popped before the bit number is checked, so
    // a refused request does not leave it behind for the next one.
    const uint32_t id = spu_ring_pop(&ctx->out_mbox);
    if ((value & 0xFFFFFF) >= 64) return CELL_EINVAL;
    ppu_context pc{};
    pc.gpr[3] = id;
    // The request's low bits are a bit number, not a mask: 0x80000005 sets bit 5, pattern 0x20.
    pc.gpr[4] = 1ull << (value & 0x3F);
    return (uint32_t)sys_event_flag_set(&pc);
}

}  // namespace

// ---- Local store ---------------------------------------------------------------------------

int64_t sys_spu_thread_write_ls_handler(ppu_context* ctx) {
    const uint32_t tid = (uint32_t)ctx->gpr[3], lsa = (uint32_t)ctx->gpr[4], size = (uint32_t)ctx->gpr[6];
    const uint64_t value = ctx->gpr[5];
    if (!spu_thread_links_of(tid)) return result(ctx, CELL_ESRCH);
    if (!ls_range_ok(lsa, size)) return result(ctx, CELL_EINVAL);
    uint8_t* ls = spu_thread_get_local_store(tid);
    if (!ls) return result(ctx, CELL_ENOMEM);
    // Stores the low `size` bytes of the value big-endian: 0x11223344 with size 4 puts 0x11 at lsa
    // and 0x44 at lsa + 3.
    for (uint32_t i = 0; i < size; i++) ls[lsa + i] = (uint8_t)(value >> (8 * (size - 1 - i)));
    return result(ctx, CELL_OK);
}

int64_t sys_spu_thread_read_ls_handler(ppu_context* ctx) {
    const uint32_t tid = (uint32_t)ctx->gpr[3], lsa = (uint32_t)ctx->gpr[4], value_ea = (uint32_t)ctx->gpr[5],
                   size = (uint32_t)ctx->gpr[6];
    static const bool trace = PS3_SWITCH("SPU_LSREAD_TRACE");
    uint64_t value = 0;
    // The id may name a running SPURS job instead of a thread, so that is asked first. When the
    // job lookup refuses, the call goes on as a thread read with its own checks.
    if (value_ea && size <= 8 && (uint64_t)lsa + size <= spu_thread_local_store_size() &&
        job_read_ls(tid, lsa, size, &value)) {
        static ps3_cap s_job_cap;
        if (trace && ps3_cap_first(&s_job_cap, 8))
            fprintf(stderr, "[spu-readls] chain 0x%08X off=0x%05X -> 0x%llX\n", tid, lsa, (unsigned long long)value);
        return result(ctx, vm_put64(value_ea, value) ? CELL_OK : CELL_EFAULT);
    }
    if (!spu_thread_links_of(tid) || !value_ea) return result(ctx, CELL_ESRCH);
    if (!ls_range_ok(lsa, size)) return result(ctx, CELL_EINVAL);
    const uint8_t* ls = spu_thread_get_local_store(tid);
    if (!ls) return result(ctx, CELL_ENOMEM);
    // Builds the value big-endian and zero-extended: bytes 0x12 0x34 give 0x1234. The guest gets a
    // full 64-bit word whatever the size.
    for (uint32_t i = 0; i < size; i++) value = value << 8 | ls[lsa + i];
    static ps3_cap s_cap;
    if (trace && ps3_cap_first(&s_cap, 12)) {
        char caller[128] = {};
        ppu_guest_caller(caller, sizeof caller);
        fprintf(stderr, "[spu-readls] tid=0x%08X off=0x%05X size=%u from %s\n", tid, lsa, size, caller);
    }
    return result(ctx, vm_put64(value_ea, value) ? CELL_OK : CELL_EFAULT);
}

// ---- Signals and configuration -------------------------------------------------------------

namespace {

// `reg` is 0 for the first signal register and 1 for the second; or_mode is taken from the
// thread's configuration by the caller.
struct snr_write {
    uint32_t reg;
    uint32_t value;
    bool or_mode;
};

// In OR mode a word the SPU has not read yet absorbs the new bits; otherwise the value is pushed
// as a word of its own. An empty register in OR mode also takes the push, as there is nothing to
// merge with.
int snr_push(spu_context* ctx, void* user) {
    const snr_write* w = (const snr_write*)user;
    spu_channel_ring* r = w->reg ? &ctx->snr2 : &ctx->snr1;
    spu_ring_lock(r);
    bool merged = false;
    if (w->or_mode && r->count > 0) {
        // Merges into the oldest unread word: pending 0x1 with a write of 0x4 reads as 0x5. The
        // index is masked to the ring's 64 places.
        r->ring[r->read_index & 63] |= w->value;
        // `head` holds a copy of that oldest word and must follow the change.
        r->head = r->ring[r->read_index & 63];
        merged = true;
    }
    spu_ring_unlock(r);
    if (!merged) spu_ring_push(r, w->value);
    // Needed after a merge as well as a push, since the SPU may be asleep on the channel.
    spu_ch_wake(ctx);
    return 1;
}

}  // namespace

int64_t sys_spu_thread_write_snr_handler(ppu_context* ctx) {
    const uint32_t tid = (uint32_t)ctx->gpr[3], reg = (uint32_t)ctx->gpr[4], value = (uint32_t)ctx->gpr[5];
    if (reg > 1) return result(ctx, CELL_EINVAL);
    spu_thread_links* l = spu_thread_links_of(tid);
    if (!l) return result(ctx, CELL_ESRCH);
    // Bit 0 of the configuration selects OR mode for register 0 and bit 1 for register 1, so a
    // value of 2 affects just register 1.
    snr_write w = {reg, value, ((l->cfg >> reg) & 1) != 0};
    spu_thread_with_target(tid, snr_push, &w);
    static ps3_cap s_cap;
    if (ps3_cap_first(&s_cap, 12))
        fprintf(stderr, "[SPU] write_snr tid=0x%X snr%u <- 0x%08X (%s)\n", tid, reg + 1, value,
                w.or_mode ? "OR" : "overwrite");
    return result(ctx, CELL_OK);
}

int64_t sys_spu_thread_set_spu_cfg_handler(ppu_context* ctx) {
    const uint32_t tid = (uint32_t)ctx->gpr[3];
    const uint64_t value = ctx->gpr[4];
    // Two mode bits make 3 the largest value; the test looks at all 64 bits of the register.
    if (value > 3) return result(ctx, CELL_EINVAL);
    spu_thread_links* l = spu_thread_links_of(tid);
    if (!l) return result(ctx, CELL_ESRCH);
    l->cfg = value;
    return result(ctx, CELL_OK);
}

int64_t sys_spu_thread_get_spu_cfg_handler(ppu_context* ctx) {
    const uint32_t tid = (uint32_t)ctx->gpr[3], value_ea = (uint32_t)ctx->gpr[4];
    spu_thread_links* l = spu_thread_links_of(tid);
    if (!l) return result(ctx, CELL_ESRCH);
    return result(ctx, vm_put64(value_ea, l->cfg) ? CELL_OK : CELL_EFAULT);
}

// ---- Inbound mailbox -----------------------------------------------------------------------

int64_t sys_spu_thread_write_spu_mb_handler(ppu_context* ctx) {
    const uint32_t tid = (uint32_t)ctx->gpr[3], value = (uint32_t)ctx->gpr[4];
    mbox_write w = {value, false};
    // Below zero the thread is unknown, and zero means no live worker took the word. Otherwise the
    // result is mbox_try_push's own: 1 for pushed, 2 for full.
    int found = spu_thread_with_target(tid, mbox_try_push, &w);
    if (found < 0) {
        static ps3_cap s_cap;
        if (ps3_cap_first(&s_cap, 8))
            fprintf(stderr,
                    "[SPU] write_spu_mb: thread 0x%X not found -- dropping the word and reporting CELL_OK, as the "
                    "unimplemented stub did\n",
                    tid);
        return result(ctx, CELL_OK);
    }
    if (found == 0) {
        // The word is kept for the thread's next run; a positive answer means the worker is being
        // run again.
        int rerun = spu_thread_keep_inbound(tid, value);
        fprintf(stderr, "[SPU] write_spu_mb tid=0x%X val=0x%08X%s\n", tid, value,
                rerun > 0 ? " -> re-running worker" : " (no fallback: queued only)");
        return result(ctx, CELL_OK);
    }
    // Retries while the mailbox is full and no stop is asked for. Each round looks the thread up
    // again, since its worker may end during the sleep.
    for (int tries = 1; found == 2 && !w.stop; tries++) {
        if (tries >= k_mbox_tries) {
            static ps3_cap s_cap;
            if (ps3_cap_first(&s_cap, 8))
                fprintf(stderr, "[SPU] write_spu_mb tid=0x%X val=0x%08X -> BUSY after %d ms (mailbox still full)\n",
                        tid, value, k_mbox_tries);
            return result(ctx, CELL_EBUSY);
        }
        timespec ms = {0, 1000000};
        nanosleep(&ms, nullptr);
        found = spu_thread_with_target(tid, mbox_try_push, &w);
        // The worker ended its run meanwhile: the word waits for the next.
        if (found <= 0) return result(ctx, CELL_OK);
    }
    // The SPU was asked to stop with its mailbox still full, so the word did not go in.
    if (w.stop) return result(ctx, CELL_EBUSY);
    static ps3_cap s_cap;
    if (ps3_cap_first(&s_cap, 32))
        fprintf(stderr, "[SPU] write_spu_mb tid=0x%X val=0x%08X -> live worker\n", tid, value);
    return result(ctx, CELL_OK);
}

// ---- Event connections ---------------------------------------------------------------------

int64_t sys_spu_thread_group_connect_event_handler(ppu_context* ctx) {
    const uint32_t gid = (uint32_t)ctx->gpr[3], queue = (uint32_t)ctx->gpr[4];
    {
        port_write_guard lock;
        spu_group_links* g = spu_group_links_of(gid);
        if (!g) return result(ctx, CELL_ESRCH);
        // This queue is the last choice in compat_spu_out_mbox_deliver. Port sends do not use it,
        // so no binding change is announced.
        g->event_queue = queue;
    }
    fprintf(stderr, "[SPU] group_connect_event group=0x%X queue=0x%X\n", gid, queue);
    return result(ctx, CELL_OK);
}

int64_t sys_spu_thread_group_disconnect_event_handler(ppu_context* ctx) {
    const uint32_t gid = (uint32_t)ctx->gpr[3];
    {
        port_write_guard lock;
        // An unknown group is not an error here, unlike in the connect call.
        if (spu_group_links* g = spu_group_links_of(gid)) g->event_queue = 0;
    }
    fprintf(stderr, "[SPU] group_disconnect_event group=0x%X\n", gid);
    return result(ctx, CELL_OK);
}

int64_t sys_spu_thread_connect_event_handler(ppu_context* ctx) {
    const uint32_t tid = (uint32_t)ctx->gpr[3], queue = (uint32_t)ctx->gpr[4], et = (uint32_t)ctx->gpr[5],
                   port = (uint32_t)ctx->gpr[6];
    bool known = false;
    {
        port_write_guard lock;
        if (spu_thread_links* l = spu_thread_links_of(tid)) {
            known = true;
            // The first queue connected becomes the default for mailbox words whose port has no
            // queue. Later connects leave it alone.
            if (!l->default_queue) {
                l->default_queue = queue;
                l->default_port = port;
            }
            bool placed = false;
            // A port that is already connected has its queue replaced in place, so the table keeps
            // one row for each port.
            for (uint32_t i = 0; i < l->port_count && !placed; i++) {
                if (l->ports[i].port == port) {
                    l->ports[i].queue = queue;
                    placed = true;
                }
            }
            if (!placed && l->port_count < SPU_THREAD_PORTS) l->ports[l->port_count++] = {port, queue};
            // Announced while the writer lock is held, so a sender that searches after the change
            // also reads the new generation.
            binding_changed();
        }
    }
    fprintf(stderr, "[SPU] thread_connect_event tid=0x%X queue=0x%X et=0x%X spup=0x%X%s\n", tid, queue, et, port,
            known ? "" : " (thread not found)");
    return result(ctx, CELL_OK);
}

int64_t sys_spu_thread_bind_queue_handler(ppu_context* ctx) {
    const uint32_t tid = (uint32_t)ctx->gpr[3], queue = (uint32_t)ctx->gpr[4], key = (uint32_t)ctx->gpr[5];
    {
        port_write_guard lock;
        spu_thread_links* l = spu_thread_links_of(tid);
        // The id is held to the range 1 to LV2_EVENT_QUEUE_SLOTS before its type is asked for.
        if (!l || queue < 1 || queue > LV2_EVENT_QUEUE_SLOTS) return result(ctx, CELL_ESRCH);
        uint32_t type = sys_event_queue_type(queue);
        if (!type) return result(ctx, CELL_ESRCH);
        if (type != k_spu_queue_type) return result(ctx, CELL_EINVAL);
        // Within a thread, a key leads to one queue and a queue has one key. Tested before the
        // room check, so a duplicate on a full table reports CELL_EBUSY.
        for (uint32_t i = 0; i < l->bound_count; i++)
            if (l->bound[i].key == key || l->bound[i].queue == queue) return result(ctx, CELL_EBUSY);
        if (l->bound_count >= SPU_THREAD_BOUND_QUEUES) return result(ctx, CELL_EAGAIN);
        l->bound[l->bound_count++] = {key, queue};
        binding_changed();
    }
    fprintf(stderr, "[SPU] bind_queue tid=0x%X queue=%u key=0x%08X\n", tid, queue, key);
    return result(ctx, CELL_OK);
}

int64_t sys_spu_thread_unbind_queue_handler(ppu_context* ctx) {
    const uint32_t tid = (uint32_t)ctx->gpr[3], key = (uint32_t)ctx->gpr[4];
    port_write_guard lock;
    spu_thread_links* l = spu_thread_links_of(tid);
    if (!l) return result(ctx, CELL_ESRCH);
    for (uint32_t i = 0; i < l->bound_count; i++) {
        if (l->bound[i].key != key) continue;
        // The last row fills the gap: removing the first of A, B, C leaves C, B. Lookups go by
        // key, so the order does not matter, and the vacated row is cleared.
        l->bound[i] = l->bound[--l->bound_count];
        l->bound[l->bound_count] = {};
        binding_changed();
        return result(ctx, CELL_OK);
    }
    return result(ctx, CELL_ESRCH);
}

int64_t sys_spu_thread_group_connect_event_all_threads_handler(ppu_context* ctx) {
    const uint32_t gid = (uint32_t)ctx->gpr[3], queue = (uint32_t)ctx->gpr[4], port_ea = (uint32_t)ctx->gpr[6];
    const uint64_t mask = ctx->gpr[5];
    port_write_guard lock;
    spu_group_links* g = spu_group_links_of(gid);
    if (!g) return result(ctx, CELL_ESRCH);
    if (!mask) return result(ctx, CELL_EINVAL);
    // Checked before any port is taken, so a bad address leaves no port bound that the caller was
    // not told of.
    if (!port_ea || !vm_range_ok(port_ea, 1)) return result(ctx, CELL_EFAULT);
    for (uint32_t p = 0; p < SPU_GROUP_PORTS; p++) {
        // Picks the lowest port that the mask allows and that is free: mask 0x6 with port 1 taken
        // gives port 2. With none left the call ends in CELL_EISCONN.
        if (!((mask >> p) & 1) || g->port_queue[p]) continue;
        g->port_queue[p] = queue;
        vm_write8(port_ea, p);
        binding_changed();
        return result(ctx, CELL_OK);
    }
    return result(ctx, CELL_EISCONN);
}

// ---- The hooks -----------------------------------------------------------------------------

int spu_service_stop(spu_context* ctx) {
    // Zero tells the caller that this stop code was not served here.
    if (ctx->stop_code != k_stop_receive) return 0;
    // Remains the answer when the SPU left no key in its outbound mailbox or no queue is bound
    // under that key.
    uint32_t reply[4] = {CELL_EINVAL, 0, 0, 0};
    int32_t count = 1;
    if (ring_count(&ctx->out_mbox) != 0) {
        const uint32_t key = spu_ring_pop(&ctx->out_mbox);
        // Unread inbound words or an unread earlier reply would mix with the new one, so the
        // receive is refused. The key is already used up by then.
        if (ring_count(&ctx->in_mbox) != 0 || ctx->svc_reply_count != 0) {
            reply[0] = CELL_EBUSY;
        } else {
            uint32_t queue = 0;
            {
                // Held for the lookup alone. Keeping it through the blocking receive would shut
                // out every connect, bind and unbind.
                port_read_guard lock;
                if (const spu_thread_links* l = spu_thread_links_of(ctx->spu_id))
                    for (uint32_t i = 0; i < l->bound_count && !queue; i++)
                        if (l->bound[i].key == key) queue = l->bound[i].queue;
            }
            if (queue) {
                uint32_t got[4] = {};
                uint32_t rc = receive_for(ctx, queue, got);
                if (rc == CELL_OK) {
                    for (int i = 0; i < 4; i++) reply[i] = got[i];
                    // An event answers with four words, a failure with its code alone.
                    count = 4;
                } else {
                    reply[0] = rc;
                }
            }
        }
    }
    for (int i = 0; i < 4; i++) ctx->svc_reply[i] = reply[i];
    // All four places are written each time; the count tells how many belong to this reply, and
    // reading starts again at the first.
    ctx->svc_reply_count = count;
    ctx->svc_reply_pos = 0;
    ctx->status = 1;
    return 1;
}

void compat_spu_out_mbox_deliver(uint32_t group, uint32_t spu, uint32_t interrupt, uint32_t value) {
    uint32_t queue = 0;
    bool found = false;
    {
        port_read_guard lock;
        if (const spu_thread_links* l = spu_thread_links_of(spu)) {
            found = true;
            // The word's top byte names the port: 0x03000010 looks for port 3. After that come the
            // thread's default queue and then the group's event queue.
            queue = port_queue_of(l, value >> 24);
            if (!queue) queue = l->default_queue;
        }
        if (!queue)
            if (const spu_group_links* g = spu_group_links_of(group)) queue = g->event_queue;
    }
    static const bool trace = PS3_SWITCH("SPU_MBOXTRACE");
    static ps3_cap s_trace_cap;
    if (trace && ps3_cap_first(&s_trace_cap, 64))
        fprintf(stderr, "[SPU->PPU] deliver? spu=0x%X intr=%d val=0x%08X q=%u (thread %s)\n", spu, (int)interrupt,
                value, queue, found ? "found" : "MISSING");
    // With no queue at any of the three places, the word is dropped.
    if (!queue) return;
    // The event's source joins the SPU id with the mailbox kind, 2 for the interrupt mailbox and 1
    // for the plain one: SPU 0x10 with an interrupt gives 0x1000000002.
    sys_event_queue_push_by_id(queue, (uint64_t)spu << 32 | (interrupt ? 2u : 1u), value, 0, 0);
    static ps3_cap s_cap;
    if (ps3_cap_first(&s_cap, 32))
        fprintf(stderr, "[SPU->PPU] mbox deliver spu=0x%X intr=%d val=0x%08X -> q=%u\n", spu, (int)interrupt, value,
                queue);
}

// The top byte picks the service. 0x80 and 0xC0 set an event flag and values below 0x80000000 send
// to a port. Anything else returns 0 with the mailboxes untouched.
int spu_deliver_user_event(spu_context* ctx, uint32_t value) {
    const uint32_t kind = value >> 24;
    if (kind == 0x80 || kind == 0xC0) {
        uint32_t rc = event_flag_set(ctx, value);
        // Goes in front of words the PPU has queued, so the SPU's next mailbox read gets this
        // answer. Kind 0xC0 asks for none.
        if (kind == 0x80) spu_ring_push_front(&ctx->in_mbox, rc);
        return 1;
    }
    if (value & 0x80000000u) return 0;
    uint32_t rc = port_send(ctx, value);
    // A send with bit 30 set gets no answer: 0x05000123 is answered, 0x45000123 is not, though
    // both go to port 5.
    if (value < 0x40000000u) spu_ring_push_front(&ctx->in_mbox, rc);
    return 1;
}
