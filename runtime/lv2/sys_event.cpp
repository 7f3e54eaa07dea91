// lv2 event queues and event ports.
#include "runtime/lv2/sys_event.h"

#include <sched.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/core/switches.h"
#include "runtime/core/vm.h"
#include "runtime/diag/ppu_call_diag.h"
#include "runtime/lv2/lv2_objects.h"
#include "runtime/lv2/lv2_syscalls.h"
#include "runtime/lv2/sys_event_flag.h"

// Carries events of four 64-bit values from guest ports and host code into bounded rings that
// guest threads receive from. A port send finds its connected queue, offers the event to the SPU
// dispatch hook and, if that declines, pushes it into the ring. A receive on an empty ring first
// tries the compatibility answers and, without a timeout, the same hook, then sleeps until an
// event, a cancel, a destroy or its deadline. Ring contents are under each queue's guard, ports
// and keys under the table lock. sys_event_init resets both tables and enters the calls.
spu_pending_evt g_spu_pending_evt = {0, 0, 0};
// Raised with release order after the data words are stored, so a reader that sees 1 through an
// acquire load also sees those words.
uint32_t g_spu_pending_evt_valid = 0;

namespace {

// The field order is the guest's: r4 to r7 on a receive, and the 32 bytes of a buffer entry.
struct lv2_event {
    uint64_t source, data1, data2, data3;
};

struct lv2_event_queue : lv2_wait_obj {
    uint32_t protocol;
    uint32_t type;  // 1 without attribute; the SPU runtime binds only type 2
    uint8_t name[8];
    uint64_t key;  // 0 = none; under the table lock
    lv2_event ring[LV2_EVENT_QUEUE_DEPTH];
    // head is the oldest event and tail the next free place. count tells full from empty, since
    // head equals tail in both cases.
    int32_t size, head, tail, count;
    // Receivers still get the events left in the ring; once it is empty they return LV2_ECANCELED
    // instead of sleeping.
    uint32_t cancelled;  // the queue's producer is gone
};

// Ports hold no waiters; every field is under the table lock.
struct lv2_event_port {
    std::atomic<uint32_t> in_use{0};
    int32_t type;
    uint64_t name;  // the source of every event the port sends
    uint32_t queue; // connected queue id, 0 = none
};

// Ids are slot index + 1, which leaves 0 free to mean no queue.
lv2_static_table<lv2_event_queue, LV2_EVENT_QUEUE_SLOTS> s_queue_storage;
lv2_event_queue* const g_sys_event_queues = s_queue_storage.recs();
lv2_event_port g_sys_event_ports[LV2_EVENT_PORT_SLOTS];
std::mutex s_evt_table_lock;

void clear_queue(lv2_event_queue& q) {
    q.protocol = 0;
    q.type = 1;
    memset(q.name, 0, sizeof q.name);
    q.key = 0;
    q.size = LV2_EVENT_QUEUE_DEPTH;
    q.head = q.tail = q.count = 0;
    q.cancelled = 0;
}

// A size out of range becomes the full depth and is not refused: 0, -5 and LV2_EVENT_QUEUE_DEPTH +
// 1 all give LV2_EVENT_QUEUE_DEPTH, while 1 stays 1. The result is never 0, which the ring's
// modulo depends on.
int32_t clamp_size(int64_t size) { return size >= 1 && size <= LV2_EVENT_QUEUE_DEPTH ? (int32_t)size : LV2_EVENT_QUEUE_DEPTH; }

// When on, destroying an unknown queue or port, or disconnecting a port that is unknown or
// unconnected, answers LV2_OK.
bool lenient(void) {
    static const bool on = PS3_SWITCH("COMPAT_EVT_LENIENT");
    return on;
}

// ---- Diagnostics ----

// EVT_PUSHLOG: a queue id whose first 200 pushes are printed.
void log_push(uint32_t id, const lv2_event& e, void* ra) {
    static const int64_t watched = ps3_env_i64("EVT_PUSHLOG", 0);
    static ps3_cap cap;
    // The id is compared before the cap is touched, so pushes to other queues do not use up the
    // 200 lines.
    if (watched == 0 || (int64_t)id != watched || !ps3_cap_first(&cap, 200)) return;
    fprintf(stderr, "[evt-push] q=%d src=0x%llX d=0x%llX/0x%llX/0x%llX ra=%p\n", (int)id,
            (unsigned long long)e.source, (unsigned long long)e.data1, (unsigned long long)e.data2,
            (unsigned long long)e.data3, ra);
}

// PS3_EVQSTAT: pushes counted per queue, a summary every n-th push.
void count_push(uint32_t id) {
    static const uint64_t every = [] {
        if (!ps3_env_text("PS3_EVQSTAT")) return (uint64_t)0;
        int64_t n = ps3_env_i64("PS3_EVQSTAT", 0);
        // Set to a number below 1, the switch still counts and prints a summary every 2000 pushes.
        return n < 1 ? (uint64_t)2000 : (uint64_t)n;
    }();
    if (!every) return;
    static std::atomic<uint64_t> per_queue[LV2_EVENT_QUEUE_SLOTS];
    static std::atomic<uint64_t> total;
    // The index is in range because push_id calls this only after it has found the queue. Pushes
    // refused by a full ring count too, and a reused id carries on its slot's count.
    per_queue[id - 1].fetch_add(1, std::memory_order_relaxed);
    uint64_t n = total.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n % every) return;
    char line[8192];
    int len = snprintf(line, sizeof line, "[evqstat] %llu pushes;", (unsigned long long)n);
    // One entry is at most 60 characters, so stopping 64 short of the end keeps it whole and len
    // inside the buffer.
    for (uint32_t i = 0; i < LV2_EVENT_QUEUE_SLOTS && len < (int)sizeof line - 64; i++) {
        uint64_t pushed = per_queue[i].load(std::memory_order_relaxed);
        int32_t pending;
        {
            // Takes the guard of each queue in turn, so the caller must hold none of them; push_id
            // unlocks before it calls this.
            std::lock_guard<std::mutex> lk(g_sys_event_queues[i].guard);
            pending = g_sys_event_queues[i].count;
        }
        if (pushed || pending)
            len += snprintf(line + len, sizeof line - len, " q%u[pushed=%llu pending=%u]", i + 1,
                            (unsigned long long)pushed, (uint32_t)pending);
    }
    fprintf(stderr, "%s\n", line);
}

void log_received(uint32_t id, uint64_t tid, const lv2_event& e, int32_t left) {
    static const bool trace = PS3_SWITCH("PS3_EVT_RECV_TRACE");
    static ps3_cap trace_cap, recv_cap;
    if (trace && ps3_cap_first(&trace_cap, 60))
        fprintf(stderr, "[RECV] q=%u source=0x%llX data1=0x%llX data2=0x%llX\n", id, (unsigned long long)e.source,
                (unsigned long long)e.data1, (unsigned long long)e.data2);
    // PS3_EVT_RECV: "all", or the queue whose receives are printed (1 when unset).
    static const int64_t which = [] {
        const char* v = ps3_env_text("PS3_EVT_RECV");
        if (!v) return (int64_t)1;
        if (!strcmp(v, "all")) return (int64_t)-1;
        // Ids start at 1, so a value of 0 matches no queue and turns the print off.
        return ps3_env_i64("PS3_EVT_RECV", 0);
    }();
    if ((which == -1 || which == (int64_t)id) && ps3_cap_first(&recv_cap, 64))
        fprintf(stderr,
                "[evt] q=%u receive RETURNED to tid=%llu: src=0x%llX d1=0x%llX d2=0x%llX d3=0x%llX (qcount now %u)\n",
                id, (unsigned long long)tid, (unsigned long long)e.source, (unsigned long long)e.data1,
                (unsigned long long)e.data2, (unsigned long long)e.data3, (uint32_t)left);
}

// ---- The ring ----

// Pushes under the queue's guard: 0, or -1 when full (nothing changes).
int32_t push_locked(lv2_event_queue* q, const lv2_event& e) {
    if (q->count >= q->size) return -1;
    q->ring[q->tail] = e;
    // Wraps at the queue's own size, not at the array's depth: with size 4 the place after 3 is 0.
    q->tail = (q->tail + 1) % q->size;
    q->count++;
    // Woken receivers test the ring again under the guard, so those that find it already emptied
    // go back to sleep.
    q->cond.notify_all();
    return 0;
}

// The caller holds the guard and has checked that count is above 0; neither is tested here.
lv2_event pop_locked(lv2_event_queue* q) {
    lv2_event e = q->ring[q->head];
    q->head = (q->head + 1) % q->size;
    q->count--;
    return e;
}

// Full and missing are kept apart so that a port send can answer LV2_EBUSY for one and LV2_ESRCH
// for the other.
enum push_end { PUSHED = 0, QUEUE_FULL = 1, NO_QUEUE = 2 };

// Push into a live queue; with a non-zero `gen` only into the queue of that
// generation (see sys_event_queue_generation).
push_end push_id(uint32_t id, const lv2_event& e, void* ra, uint32_t gen = 0) {
    std::unique_lock<std::mutex> lk;
    lv2_event_queue* q = lv2_lock_id(g_sys_event_queues, LV2_EVENT_QUEUE_SLOTS, id, lk);
    // The number given out is the queue's generation + 1, so that 0 can stand for no check. A
    // queue at generation 4 accepts 5 or 0.
    if (!q || (gen && q->gen + 1 != gen)) return NO_QUEUE;
    push_end rc = push_locked(q, e) == 0 ? PUSHED : QUEUE_FULL;
    // The logging below must run unlocked, since count_push locks the queues' guards itself.
    lk.unlock();
    log_push(id, e, ra);
    count_push(id);
    return rc;
}

bool write_event(uint64_t ea, const lv2_event& e) {
    // Guest memory is big-endian, so each value is swapped before the four are copied out in one
    // piece.
    uint64_t be[4] = {vm_bswap64(e.source), vm_bswap64(e.data1), vm_bswap64(e.data2), vm_bswap64(e.data3)};
    return vm_copy_to_guest(ea, be, sizeof be);
}

// Delivers an event to the receiver: r4..r7 and, when given, the buffer.
int64_t deliver(ppu_context* ctx, uint64_t buffer, const lv2_event& e) {
    ctx->gpr[4] = e.source;
    ctx->gpr[5] = e.data1;
    ctx->gpr[6] = e.data2;
    ctx->gpr[7] = e.data3;
    // The registers carry the event in either case; the result of the copy is not passed on to the
    // guest.
    if (buffer) write_event(buffer, e);
    return LV2_OK;
}

// Compatibility switches that answer a receive on an empty queue at once
// with a made-up event; true when one applied.
bool synthesized_event(uint32_t id, bool untimed, lv2_event* e) {
    static const bool fake_complete = PS3_SWITCH("COMPAT_FAKECOMPLETE");
    static const bool hle_draw = PS3_SWITCH("COMPAT_HLE_DRAW");
    static const bool spurs_ready = PS3_SWITCH("COMPAT_SPURS_READY");
    static const uint64_t ready_d2 = ps3_env_u64("COMPAT_RDY_D2", 1);
    static ps3_cap draw_cap, ready_cap[2];
    *e = {0, 0, 0, 0};
    // Applies to timed receives as well and has no limit, unlike the two switches below.
    if (fake_complete && (id == 2 || id == 3)) return true;
    if (hle_draw && untimed && id == 1 && ps3_cap_first(&draw_cap, 256)) return true;
    if (spurs_ready && untimed && (id == 1 || id == 4)) {
        // Queues 1 and 4 have a count each, so 64 answers on one do not use up those of the other.
        ps3_cap* cap = &ready_cap[id == 4];
        // Read ahead of the cap and used just for the printed number; two threads at once may
        // print the same one.
        uint64_t n = cap->count.load(std::memory_order_relaxed);
        if (ps3_cap_first(cap, 64)) {
            e->data2 = ready_d2;
            fprintf(stderr, "[compat] SPURS_READY: synthesized ready event on q=%u (#%d)\n", id, (int)n + 1);
            return true;
        }
    }
    return false;
}

int32_t queue_count(uint32_t id) {
    std::unique_lock<std::mutex> lk;
    lv2_event_queue* q = lv2_lock_id(g_sys_event_queues, LV2_EVENT_QUEUE_SLOTS, id, lk);
    // A snapshot: the count can change as soon as the guard is released, so
    // sys_event_queue_receive tests again under its own lock.
    return q ? q->count : 0;
}

// A new queue; its id, or 0 when the table is full.
uint32_t create_queue(uint64_t key, int64_t size, uint32_t protocol, uint32_t type, const uint8_t name[8]) {
    return lv2_create(s_queue_storage, s_evt_table_lock, [&](lv2_event_queue& q) {
        // A slot can still hold its former queue's fields, the cancelled flag among them, so they
        // are cleared before the new ones are set.
        clear_queue(q);
        q.key = key;
        q.size = clamp_size(size);
        q.protocol = protocol;
        q.type = type;
        memcpy(q.name, name, 8);
    });
}

void log_send(uint32_t port, uint64_t d1, uint64_t d2, uint64_t d3) {
    if (lv2_verbose())
        fprintf(stderr, "[evt] port_send(port=%u data=0x%llX/0x%llX/0x%llX)\n", port, (unsigned long long)d1,
                (unsigned long long)d2, (unsigned long long)d3);
}

// PS3_WAITBT: the first receive of each (thread id mod 8, queue id mod 8)
// pair dumps the caller's guest stack. WAITBT_EVERY=n (n > 0): every n-th
// receive with an id outside the table, counted per such pair, does.
bool waitbt_on(void) {
    static const bool s_on = PS3_SWITCH("PS3_WAITBT") || ps3_env_u64("WAITBT_EVERY", 0) > 0;
    return s_on;
}

void receive_backtrace(ppu_context* ctx, uint32_t id) {
    static std::atomic<uint8_t> s_seen[8][8];
    static std::atomic<uint32_t> s_bad[8][8];
    static const uint64_t s_every = ps3_env_u64("WAITBT_EVERY", 0);
    // The ids are folded to 8 by 8 places, so thread 9 shares a place with thread 1 and may print
    // nothing.
    const uint32_t t = (uint32_t)(ctx->tid % 8), k = id % 8;
    char label[64];
    if (PS3_SWITCH("PS3_WAITBT") && !s_seen[t][k].exchange(1, std::memory_order_relaxed)) {
        snprintf(label, sizeof label, "waitbt tid=%u q=%u", (uint32_t)ctx->tid, id);
        ppu_dump_guest_stack(ctx, label);
    }
    // Ids inside the table stop here, whether or not such a queue exists.
    if (!s_every || (id >= 1 && id <= LV2_EVENT_QUEUE_SLOTS)) return;
    const uint32_t n = s_bad[t][k].fetch_add(1, std::memory_order_relaxed) + 1;
    // With WAITBT_EVERY=100 the 100th, 200th and 300th bad receive of a pair are dumped.
    if (n % s_every) return;
    snprintf(label, sizeof label, "wait#%u tid=%u q=%u", n, (uint32_t)ctx->tid, id);
    ppu_dump_guest_stack(ctx, label);
}

// PS3_EVT_SEND_STACK: the first send on each port id mod 8 dumps the
// sender's guest stack.
void send_backtrace(ppu_context* ctx, uint32_t port) {
    static std::atomic<uint8_t> s_seen[8];
    // Ports 1 and 9 share a place, so after a send on port 1 the first one on port 9 is not
    // dumped.
    if (s_seen[port % 8].exchange(1, std::memory_order_relaxed)) return;
    char label[48];
    snprintf(label, sizeof label, "port_send producer port=%u", port);
    ppu_dump_guest_stack(ctx, label);
}

// COMPAT_SPUTASK: the first receive without a timeout after an SPU thread
// start recorded a SPURS context starts the SPU task image the title keeps
// at 0x4F5F80 with that context, once per process.
constexpr uint32_t k_compat_task_image = 0x4F5F80;
constexpr uint32_t k_compat_task_limit = 0x200000;

void compat_spu_task(uint32_t id) {
    static std::atomic<bool> s_done{false};
    const lv2_upper_hooks* up = lv2_upper();
    if (s_done.load(std::memory_order_relaxed) || !up->spurs_context || !up->spu_task_start) return;
    const uint32_t spurs_ctx = up->spurs_context(up->user);
    // The attempt is claimed only once a context exists, so earlier receives leave it open. Of
    // several threads arriving together one gets past the exchange, and a start that returns 0 is
    // not tried again.
    if (!spurs_ctx || s_done.exchange(true)) return;
    const uint32_t size = up->spu_task_start(up->user, k_compat_task_image, k_compat_task_limit, spurs_ctx);
    fprintf(stderr, "[compat] SPUTASK: q=%u task image 0x%08X size=%u spurs_ctx=0x%08X -> %s\n", id,
            k_compat_task_image, size, spurs_ctx, size ? "started" : "not started");
}

}  // namespace

std::mutex& lv2_event_table_lock(void) { return s_evt_table_lock; }

// ---- Queues ----

int64_t sys_event_queue_create(ppu_context* ctx) {
    uint64_t out = lv2_arg(ctx, 0), attr_ea = lv2_arg(ctx, 1), key = lv2_arg(ctx, 2);
    // Tested first, so that a bad address does not leave a queue whose id the guest never
    // receives.
    if (!lv2_out_ok(out, 4)) return LV2_EFAULT;
    int32_t size = (int32_t)lv2_arg32(ctx, 3);
    lv2_attr attr = lv2_in_attr(attr_ea, 8);
    uint32_t id = create_queue(key, size, attr.protocol, attr_ea ? attr.word4 : 1, attr.name);
    if (!id) return LV2_EAGAIN;
    fprintf(stderr, "[evt] queue_create -> id=%d key=0x%llX size=%d\n", (int)id, (unsigned long long)key,
            clamp_size(size));
    lv2_out_u32(out, id);
    return LV2_OK;
}

int64_t sys_event_queue_destroy(ppu_context* ctx) {
    // The cancelled flag stays, so that the woken receivers can tell why.
    int64_t rc = lv2_destroy(s_queue_storage, s_evt_table_lock, lv2_arg(ctx, 0));
    return rc == LV2_ESRCH && lenient() ? LV2_OK : rc;
}

// Works in two stages. Without the guard it runs the diagnostics, the compatibility answers and
// the SPU hook; then it locks the queue and waits for an event. The queue can change or vanish
// between the two, so the second stage looks it up afresh.
int64_t sys_event_queue_receive(ppu_context* ctx) {
    uint32_t id = lv2_arg32(ctx, 0);
    uint64_t buffer = lv2_arg(ctx, 1), timeout = lv2_arg(ctx, 2);
    if (lv2_verbose())
        fprintf(stderr, "[WAIT] event_queue_receive(q=%u timeout=%llu) tid=%llu cia=0x%08X lr=0x%08X\n", id,
                (unsigned long long)timeout, (unsigned long long)ctx->tid, (uint32_t)ctx->cia, (uint32_t)ctx->lr);
    if (waitbt_on()) receive_backtrace(ctx, id);
    if (timeout == 0 && PS3_SWITCH("COMPAT_SPUTASK")) compat_spu_task(id);
    if (!lv2_find(g_sys_event_queues, LV2_EVENT_QUEUE_SLOTS, id)) {
        // Gives up the processor so that a guest looping on a dead id lets other threads run.
        sched_yield();
        return LV2_ESRCH;
    }
    lv2_event e;
    if (queue_count(id) == 0) {
        if (synthesized_event(id, timeout == 0, &e)) return deliver(ctx, buffer, e);
        // Gives waiting SPU work a chance to run before this thread sleeps. No guard is held, so
        // that work can push to this same queue; its event is then found by the wait below.
        if (timeout == 0) lv2_upper()->spu_dispatch_frame_by_queue(lv2_upper()->user, id, 0);
    }
    std::unique_lock<std::mutex> lk;
    lv2_event_queue* q = lv2_lock_id(g_sys_event_queues, LV2_EVENT_QUEUE_SLOTS, id, lk);
    if (!q) return LV2_ESRCH;
    // Remembered so that the wait can tell this queue from a later one in the same slot.
    uint32_t gen = q->gen;
    lv2_wait_end end = lv2_wait(q, lk, gen, lv2_deadline_after(timeout),
                                [q] { return q->count > 0 || q->cancelled; });
    // The flag is trusted only when the generation has moved by exactly one, say from 4 to 5. A
    // new queue in the slot has had it cleared, and then the answer is LV2_ESRCH.
    if (end == LV2_WAIT_GONE) return q->gen == gen + 1 && q->cancelled ? LV2_ECANCELED : LV2_ESRCH;
    if (end == LV2_WAIT_TIMED_OUT) return LV2_ETIMEDOUT;
    // Reached when the wait ended through the cancelled flag alone; with an event still in the
    // ring the receive goes on and delivers it.
    if (q->count == 0) return LV2_ECANCELED;
    e = pop_locked(q);
    // Taken before the unlock, so the log shows the count this receive left behind.
    int32_t left = q->count;
    lk.unlock();
    log_received(id, ctx->tid, e, left);
    return deliver(ctx, buffer, e);
}

int64_t sys_event_queue_tryreceive(ppu_context* ctx) {
    uint64_t array = lv2_arg(ctx, 1), count_out = lv2_arg(ctx, 3);
    int32_t want = (int32_t)lv2_arg32(ctx, 2);
    // A request for 0 or a negative number still takes one event.
    if (want < 2) want = 1;
    std::unique_lock<std::mutex> lk;
    lv2_event_queue* q = lv2_lock_id(g_sys_event_queues, LV2_EVENT_QUEUE_SLOTS, lv2_arg(ctx, 0), lk);
    if (!q) return LV2_ESRCH;
    uint32_t taken = 0;
    while (q->count > 0 && (int32_t)taken < want) {
        lv2_event e = pop_locked(q);
        // Entries are 32 bytes apart, so the third lands at array + 64. With a null array the
        // events are removed and just counted.
        if (array) write_event(array + 32ull * taken, e);
        taken++;
    }
    lk.unlock();
    // An empty queue is no error here: the count is 0 and the call answers LV2_OK.
    lv2_out_u32(count_out, taken);
    return LV2_OK;
}

int64_t sys_event_queue_drain(ppu_context* ctx) {
    std::unique_lock<std::mutex> lk;
    lv2_event_queue* q = lv2_lock_id(g_sys_event_queues, LV2_EVENT_QUEUE_SLOTS, lv2_arg(ctx, 0), lk);
    if (!q) return LV2_ESRCH;
    // Nobody needs waking: receivers wait for events, and this only removes them. The cancelled
    // flag is left as it is.
    q->head = q->tail = q->count = 0;
    return LV2_OK;
}

// ---- Ports ----

int64_t sys_event_port_create(ppu_context* ctx) {
    uint64_t out = lv2_arg(ctx, 0), name = lv2_arg(ctx, 2);
    int32_t type = (int32_t)lv2_arg32(ctx, 1);
    if (!lv2_out_ok(out, 4)) return LV2_EFAULT;
    uint32_t id;
    {
        std::lock_guard<std::mutex> table(s_evt_table_lock);
        int i = lv2_first_free(g_sys_event_ports, LV2_EVENT_PORT_SLOTS);
        if (i < 0) return LV2_EAGAIN;
        lv2_event_port* p = &g_sys_event_ports[i];
        p->type = type;
        p->name = name;
        // A slot that is reused must not inherit the connection of its former port.
        p->queue = 0;
        p->in_use.store(1, std::memory_order_release);
        id = (uint32_t)i + 1;
    }
    fprintf(stderr, "[evt] port_create -> id=%u type=%d name=0x%llX\n", id, type, (unsigned long long)name);
    lv2_out_u32(out, id);
    return LV2_OK;
}

int64_t sys_event_port_destroy(ppu_context* ctx) {
    std::lock_guard<std::mutex> table(s_evt_table_lock);
    lv2_event_port* p = lv2_find(g_sys_event_ports, LV2_EVENT_PORT_SLOTS, lv2_arg(ctx, 0));
    if (!p) return lenient() ? LV2_OK : LV2_ESRCH;
    p->in_use.store(0, std::memory_order_release);
    p->queue = 0;
    return LV2_OK;
}

int64_t sys_event_port_connect_local(ppu_context* ctx) {
    uint32_t port = lv2_arg32(ctx, 0), queue = lv2_arg32(ctx, 1);
    // Refuses numbers outside the tables before anything is printed or locked.
    if (port < 1 || port > LV2_EVENT_PORT_SLOTS || queue < 1 || queue > LV2_EVENT_QUEUE_SLOTS) return LV2_ESRCH;
    fprintf(stderr, "[evt] port_connect(port=%u -> queue=%u)\n", port, queue);
    {
        std::lock_guard<std::mutex> table(s_evt_table_lock);
        lv2_event_port* p = lv2_find(g_sys_event_ports, LV2_EVENT_PORT_SLOTS, port);
        if (!p || !lv2_find(g_sys_event_queues, LV2_EVENT_QUEUE_SLOTS, queue)) return LV2_ESRCH;
        // A port has one connection at a time; the guest must disconnect it before choosing
        // another queue.
        if (p->queue) return LV2_EISCONN;
        p->queue = queue;
    }
    fprintf(stderr, "[evt] port_connect_local(port=%u -> q=%u)\n", port, queue);
    return LV2_OK;
}

int64_t sys_event_port_disconnect(ppu_context* ctx) {
    std::lock_guard<std::mutex> table(s_evt_table_lock);
    lv2_event_port* p = lv2_find(g_sys_event_ports, LV2_EVENT_PORT_SLOTS, lv2_arg(ctx, 0));
    if (!p) return lenient() ? LV2_OK : LV2_ESRCH;
    if (!p->queue) return lenient() ? LV2_OK : LV2_ENOTCONN;
    p->queue = 0;
    return LV2_OK;
}

int64_t sys_event_port_send(ppu_context* ctx) {
    uint32_t port = lv2_arg32(ctx, 0);
    uint64_t d1 = lv2_arg(ctx, 1), d2 = lv2_arg(ctx, 2), d3 = lv2_arg(ctx, 3);
    log_send(port, d1, d2, d3);
    if (PS3_SWITCH("PS3_EVT_SEND_STACK")) send_backtrace(ctx, port);
    if (port < 1 || port > LV2_EVENT_PORT_SLOTS) return LV2_ESRCH;
    uint32_t in_use, queue;
    uint64_t name;
    {
        // The fields are copied together and the lock is dropped, so it is not held while the hook
        // runs or the push takes the queue's guard.
        std::lock_guard<std::mutex> table(s_evt_table_lock);
        lv2_event_port* p = &g_sys_event_ports[port - 1];
        in_use = p->in_use.load(std::memory_order_relaxed);
        queue = p->queue;
        name = p->name;
    }
    if (!in_use) {
        // A send on a port that was never created reaches the queue of the
        // same number, which some producers rely on.
        static const bool no_route = PS3_SWITCH("COMPAT_NO_PORTROUTE");
        // With port 3 inactive and queue 3 live, the event goes to queue 3 with source 0, as there
        // is no port name to use. A port that was destroyed takes this path too.
        if (!no_route && port <= LV2_EVENT_QUEUE_SLOTS && lv2_find(g_sys_event_queues, LV2_EVENT_QUEUE_SLOTS, port)) {
            push_end end = push_id(port, {0, d1, d2, d3}, __builtin_return_address(0));
            int rc = end == PUSHED ? 0 : -1;
            fprintf(stderr,
                    "[evt] port_send(port=%u): port inactive -> ROUTED real event to queue id=%u "
                    "(data=0x%llX/0x%llX/0x%llX) rc=%d\n",
                    port, port, (unsigned long long)d1, (unsigned long long)d2, (unsigned long long)d3, rc);
            return rc ? LV2_EBUSY : LV2_OK;
        }
        fprintf(stderr, "[evt] port_send(port=%u): port NOT ACTIVE\n", port);
        return LV2_ESRCH;
    }
    if (!queue) {
        fprintf(stderr, "[evt] port_send(port=%u): NOT CONNECTED to any queue\n", port);
        return LV2_ENOTCONN;
    }
    // Asked before the hook, so an event for a queue that no longer exists is not offered to an
    // SPU thread.
    if (!lv2_find(g_sys_event_queues, LV2_EVENT_QUEUE_SLOTS, queue)) return LV2_ESRCH;
    if (lv2_verbose())
        fprintf(stderr, "[evt] port_send(port=%u) -> queue id=%d (source=0x%llX)\n", port, (int)queue,
                (unsigned long long)name);

    // Offer the event to an SPU thread waiting on the queue first.
    __atomic_store_n(&g_spu_pending_evt.data1, (uint32_t)d1, __ATOMIC_RELAXED);
    // Only the low 32 bits of each value reach the SPU side; the ring below keeps the full 64.
    __atomic_store_n(&g_spu_pending_evt.data2, (uint32_t)d2, __ATOMIC_RELAXED);
    __atomic_store_n(&g_spu_pending_evt.data3, (uint32_t)d3, __ATOMIC_RELAXED);
    __atomic_store_n(&g_spu_pending_evt_valid, 1u, __ATOMIC_RELEASE);
    // A non-zero answer means the event was taken, so it must not be pushed into the ring as well.
    if (lv2_upper()->spu_dispatch_frame_by_queue(lv2_upper()->user, queue, (uint32_t)d2)) return LV2_OK;
    // The offer is withdrawn before the push; left standing, the same event could be picked up
    // twice.
    __atomic_store_n(&g_spu_pending_evt_valid, 0u, __ATOMIC_RELEASE);

    push_end end = push_id(queue, {name, d1, d2, d3}, __builtin_return_address(0));
    if (end == PUSHED) return LV2_OK;
    // The queue was destroyed after the check above.
    if (end == NO_QUEUE) return LV2_ESRCH;
    fprintf(stderr, "[evt] port_send(port=%u): queue %d FULL -> EBUSY%c", port, (int)queue, '\n');
    return LV2_EBUSY;
}

// ---- Host side ----

uint32_t sys_event_queue_create_direct(uint64_t key, uint32_t size) {
    // Host queues have no attribute, so they get protocol 0, type 1 and an empty name, as a guest
    // queue created without one gets type 1.
    static const uint8_t no_name[8] = {};
    uint32_t id = create_queue(key, (int64_t)size, 0, 1, no_name);
    if (id)
        fprintf(stderr, "[evt] queue_create_direct -> id=%d key=0x%llX size=%d\n", (int)id, (unsigned long long)key,
                clamp_size(size));
    return id;
}

int32_t sys_event_queue_push_by_id(uint32_t id, uint64_t source, uint64_t data1, uint64_t data2, uint64_t data3) {
    // A full ring and a missing queue both give -1; the caller cannot tell them apart.
    return push_id(id, {source, data1, data2, data3}, __builtin_return_address(0)) == PUSHED ? 0 : -1;
}

// A host producer keeps this number and passes it to sys_event_queue_push_by_id_gen. If the queue
// has been destroyed since, the push fails even when its id is in use again, so no event reaches a
// stranger's queue.
uint32_t sys_event_queue_generation(uint32_t id) {
    std::unique_lock<std::mutex> lk;
    lv2_event_queue* q = lv2_lock_id(g_sys_event_queues, LV2_EVENT_QUEUE_SLOTS, id, lk);
    return q ? q->gen + 1 : 0;
}

int32_t sys_event_queue_push_by_id_gen(uint32_t id, uint32_t gen, uint64_t source, uint64_t data1, uint64_t data2,
                                       uint64_t data3) {
    // A gen of 0, which is what sys_event_queue_generation returns for a missing queue, turns the
    // check off.
    return push_id(id, {source, data1, data2, data3}, __builtin_return_address(0), gen) == PUSHED ? 0 : -1;
}

int32_t sys_event_queue_inject(uint32_t id, uint64_t source, uint64_t data1, uint64_t data2, uint64_t data3) {
    return sys_event_queue_push_by_id(id, source, data1, data2, data3);
}

uint32_t sys_event_find_queue_by_key(uint64_t key) {
    // 0 is the mark of a queue without a key, so searching for it would return an unrelated one.
    if (key == 0) return 0;
    // Keys are guarded by this lock, not by the queues' own guards. Creation does not refuse a key
    // already in use, so with duplicates the lowest id is returned.
    std::lock_guard<std::mutex> table(s_evt_table_lock);
    for (uint32_t i = 0; i < LV2_EVENT_QUEUE_SLOTS; i++)
        if (g_sys_event_queues[i].in_use.load(std::memory_order_relaxed) && g_sys_event_queues[i].key == key)
            return i + 1;
    return 0;
}

void sys_event_queue_cancel_by_id(uint32_t id) {
    std::unique_lock<std::mutex> lk;
    lv2_event_queue* q = lv2_lock_id(g_sys_event_queues, LV2_EVENT_QUEUE_SLOTS, id, lk);
    if (!q) return;
    // The queue itself stays alive and still accepts pushes; sys_event_queue_uncancel_by_id takes
    // the mark back.
    q->cancelled = 1;
    q->cond.notify_all();
    lk.unlock();
    fprintf(stderr, "[evt] queue %u cancelled (producer gone) -- waiters released\n", id);
}

void sys_event_queue_uncancel_by_id(uint32_t id) {
    std::unique_lock<std::mutex> lk;
    lv2_event_queue* q = lv2_lock_id(g_sys_event_queues, LV2_EVENT_QUEUE_SLOTS, id, lk);
    // Returns without printing when there is nothing to undo, so repeated calls are harmless.
    if (!q || !q->cancelled) return;
    q->cancelled = 0;
    lk.unlock();
    fprintf(stderr, "[evt] queue %u un-cancelled (producer attached again)\n", id);
}

uint32_t sys_event_queue_type(uint32_t id) {
    std::unique_lock<std::mutex> lk;
    lv2_event_queue* q = lv2_lock_id(g_sys_event_queues, LV2_EVENT_QUEUE_SLOTS, id, lk);
    // 0 is returned for a missing queue.
    return q ? q->type : 0;
}

void sys_event_init(lv2_syscall_fn* table) {
    {
        std::lock_guard<std::mutex> t(s_evt_table_lock);
        // Both tables are emptied under one hold of the lock, before the calls are entered for the
        // guest.
        lv2_reset_table(s_queue_storage, clear_queue);
        for (lv2_event_port& p : g_sys_event_ports) {
            p.in_use.store(0, std::memory_order_relaxed);
            p.type = 0;
            p.name = 0;
            p.queue = 0;
        }
    }
    lv2_event_flag_reset();
    table[128] = sys_event_queue_create;
    table[129] = sys_event_queue_destroy;
    table[130] = sys_event_queue_receive;
    table[131] = sys_event_queue_tryreceive;
    table[133] = sys_event_queue_drain;
    table[134] = sys_event_port_create;
    table[135] = sys_event_port_destroy;
    table[136] = sys_event_port_connect_local;
    table[137] = sys_event_port_disconnect;
    table[138] = sys_event_port_send;
    // The event-flag handlers come from sys_event_flag.h but are entered here, so this one call
    // sets up queues, ports and flags.
    table[82] = sys_event_flag_create;
    table[83] = sys_event_flag_destroy;
    table[85] = sys_event_flag_wait;
    table[86] = sys_event_flag_trywait;
    table[87] = sys_event_flag_set;
    table[118] = sys_event_flag_clear;
    table[139] = sys_event_flag_get;
}
