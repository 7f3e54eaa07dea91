// The cellSync firmware library: small synchronisation objects in guest
// memory.
//
// The mutex and the queue keep the platform's big-endian layout, shared with
// SPU code through lock-line reservations: their words change only under the
// lock line, followed by a notify-write of the line when it is reserved. The
// barrier, the reader-writer buffer (rwm) and the lock-free (LF) queue are
// records of our own in host byte order, for PPU threads only, changed by
// host atomics. Every blocking call spins and yields, except a mutex wait:
// host threads queue for a held mutex at a host lock of its address, and a
// ticket far from its turn sleeps until an unlock brings it near.
//
// Every object address is range-checked and must be aligned for the atomics
// made on it; buffers named inside a record are guest addresses, checked at
// each use, so no guest value leads outside guest memory.
#include <sched.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/host_thread.h"
#include "runtime/core/cell_result.h"
#include "runtime/core/hle_registry.h"
#include "runtime/core/ppu_context.h"
#include "runtime/core/spin.h"
#include "runtime/core/vm.h"
#include "runtime/core/vm_access.h"
#include "runtime/core/vm_lockline.h"
#include "runtime/hle/spurs/sync_lines.h"

#define PS3_HLE_LIBRARY "cellSync"

namespace {

constexpr uint32_t k_spin_reads = 1000;  // reads between two scheduler yields
constexpr uint32_t k_queue_tries = 101;  // queue attempts between two yields

// Spins until pred() holds: k_spin_reads tries, then a yield, and again.
template <typename P>
void spin_until(P pred) {
    for (uint32_t n = 0; !pred();) {
        if (++n >= k_spin_reads) {
            n = 0;
            sched_yield();
        }
    }
}

unsigned long caller_tid(void) { return g_active_ctx ? (unsigned long)g_active_ctx->tid : 0ul; }

// A host pointer to an object of `len` bytes at `ea`, aligned to `align`;
// the library's code for what is wrong with it, 0 when nothing is.
// Inlined: the mutex's uncontended lock and unlock are mostly this check.
__attribute__((always_inline)) inline uint32_t object_at(uint64_t ea, uint64_t len, uint32_t align,
                                                          uint8_t** out) {
    *out = nullptr;
    if (!ea) return CELL_SYNC_ERROR_NULL_POINTER;
    if (ea & (align - 1)) return CELL_SYNC_ERROR_ALIGN;
    *out = vm_host_range(ea, len);
    return *out ? CELL_OK : CELL_SYNC_ERROR_NULL_POINTER;
}

// Big-endian words under the lock line.
uint32_t be_load(const uint8_t* p) { return vm_bswap32(__atomic_load_n((const uint32_t*)p, __ATOMIC_ACQUIRE)); }
void be_store(uint8_t* p, uint32_t v) { __atomic_store_n((uint32_t*)p, vm_bswap32(v), __ATOMIC_RELEASE); }
// Sequentially consistent, so that an unlock's look at the sleepers comes
// after its change of the word (mutex_wake_turns).
bool be_cas(uint8_t* p, uint32_t expect, uint32_t want) {
    uint32_t e = vm_bswap32(expect);
    return __atomic_compare_exchange_n((uint32_t*)p, &e, vm_bswap32(want), false, __ATOMIC_SEQ_CST,
                                       __ATOMIC_ACQUIRE);
}

// After a change under the lock line: the line's SPU and PPU reservations
// learn of it.
void notify_line(uint32_t ea) {
    if (spu_coh_is_reserved(ea)) spu_coh_notify_write(ea);
}

struct line_lock {
    line_lock() { spu_lockline_lock(); }
    ~line_lock() { spu_lockline_unlock(); }
    line_lock(const line_lock&) = delete;
    line_lock& operator=(const line_lock&) = delete;
};

// One compare-and-swap of a big-endian word from `expect` to `want`. Under
// the lock line, with a notify-write, once SPU code has reserved the word's
// line; on a line no SPU ever reserved the compare-and-swap alone is the
// whole change, as for the PPU's own conditional stores (a reservation taken
// meanwhile sees it in its content comparison).
inline bool word_try(uint8_t* p, uint32_t ea, uint32_t expect, uint32_t want) {
    if (!spu_coh_is_reserved(ea)) return be_cas(p, expect, want);
    line_lock ll;
    if (!be_cas(p, expect, want)) return false;
    spu_coh_notify_write(ea);
    return true;
}

// Changes a big-endian word to next(old) by compare-and-swap, retried until
// it holds, by the same rule; the old value.
template <typename F>
uint32_t word_update(uint8_t* p, uint32_t ea, F next) {
    for (;;) {
        uint32_t old = be_load(p);
        if (word_try(p, ea, old, next(old))) return old;
    }
}

// ---- Diagnostics ----

bool trace_on(void) { return PS3_SWITCH("SYNC_TRACE"); }
bool qtrace_on(void) { return PS3_SWITCH("SYNC_QTRACE"); }

uint64_t watched_ea(void) {
    static const uint64_t s_watch = vm_env_hex("SYNC_WATCH", ~0ull);
    return s_watch;
}

enum watch_op { WATCH_INIT, WATCH_LOCK, WATCH_TRYLOCK, WATCH_UNLOCK, WATCH_OPS };

__attribute__((noinline)) void watch_print(watch_op op, uint32_t ea, const uint8_t* word) {
    static ps3_cap s_caps[WATCH_OPS];
    static const char* const k_names[WATCH_OPS] = {"INIT", "LOCK", "TRYLOCK", "UNLOCK"};
    if (!ps3_cap_first(&s_caps[op], 400)) return;
    fprintf(stderr, "[SYNCW] %s ea=0x%08X word=%08X tid=%lu\n", k_names[op], ea, be_load(word), caller_tid());
}

inline void watch(watch_op op, uint32_t ea, const uint8_t* word) {
    if (__builtin_expect(watched_ea() == ea, 0)) watch_print(op, ea, word);
}

// ---- Mutex: {u16 serving, u16 next} ----
//
// Every unlock hands the mutex to one ticket, so a waiter that is off the
// processor when its turn comes holds up every ticket behind it. Only the
// waiters within k_reach tickets of their turn spin; the others, and a
// spinner whose turn does not come within k_spin_reads_max reads, sleep on
// the word under the bit of their ticket, and an unlock wakes the tickets it
// brings within reach. A sleep also ends after k_sleep_us: SPU code unlocks
// by reservation, without a wake.

constexpr uint32_t k_reach = 2;
constexpr uint32_t k_spin_reads_max = 2000;
constexpr uint32_t k_sleep_us = 1000;

uint32_t mutex_at(uint64_t ea, uint8_t** out) { return object_at(ea, 4, 4, out); }

// Sleepers on mutex words, by a hash of the address: an unlock that finds
// none in its bucket wakes nobody, without a system call.
std::atomic<uint32_t> s_sleepers[64];

std::atomic<uint32_t>& sleepers_of(uint32_t ea) { return s_sleepers[(ea >> 2) & 63]; }

uint32_t ticket_bit(uint32_t ticket) { return 1u << (ticket & 31); }

// Waits until `ticket` is served.
void mutex_wait_turn(uint8_t* p, uint32_t ea, uint32_t ticket) {
    const uint32_t* word = (const uint32_t*)p;
    for (;;) {
        uint32_t serving = be_load(p) >> 16;
        if (serving == ticket) return;
        if (((ticket - serving) & 0xFFFF) <= k_reach) {
            uint32_t n = 0;
            while ((be_load(p) >> 16) == serving && n < k_spin_reads_max) {
                ps3_cpu_relax();
                n++;
            }
            if (n < k_spin_reads_max) continue;
        }
        std::atomic<uint32_t>& sleeping = sleepers_of(ea);
        sleeping.fetch_add(1, std::memory_order_seq_cst);
        // Looked at again after counting in: an unlock either sees the count
        // or changed the word before this load.
        const uint32_t raw = __atomic_load_n(word, __ATOMIC_SEQ_CST);
        if ((vm_bswap32(raw) >> 16) == serving) host_word_wait(word, raw, ticket_bit(ticket), k_sleep_us);
        sleeping.fetch_sub(1, std::memory_order_relaxed);
    }
}

// Host threads contending for one mutex queue at a host lock of its address
// (a gate) before they take a ticket, and leave it once served: the word
// then holds at most one waiting host ticket (besides SPU code's), and the
// others sleep in the gate, where the thread that just unlocked can take the
// mutex again without a handoff to a thread that is off the processor. The
// gate is held only while its thread waits for its turn, never in the
// guest's section, so an unlock from another thread or from SPU code needs
// no gate. Gates are keyed by the exact address: two mutexes never share
// one, which could make one's waiter wait for the other's holder.
struct mutex_gate {
    uint32_t ea;
    uint32_t users;  // threads between gate_enter and gate_leave
    std::mutex lock;
};

std::mutex s_gates_lock;
mutex_gate s_gates[64];

// The gate of `ea`, claimed for the caller; null when every gate serves
// another address (the caller then queues by ticket alone).
mutex_gate* gate_enter(uint32_t ea) {
    std::lock_guard<std::mutex> hold(s_gates_lock);
    mutex_gate* free_gate = nullptr;
    for (mutex_gate& g : s_gates) {
        if (g.users && g.ea == ea) {
            g.users++;
            return &g;
        }
        if (!g.users && !free_gate) free_gate = &g;
    }
    if (free_gate) {
        free_gate->ea = ea;
        free_gate->users = 1;
    }
    return free_gate;
}

void gate_leave(mutex_gate* g) {
    std::lock_guard<std::mutex> hold(s_gates_lock);
    g->users--;
}

// After an unlock made `serving` the ticket served: wakes it and the
// tickets now within reach, when anyone sleeps.
void mutex_wake_turns(uint8_t* p, uint32_t ea, uint32_t serving) {
    if (sleepers_of(ea).load(std::memory_order_seq_cst) == 0) return;
    uint32_t mask = 0;
    for (uint32_t k = 0; k <= k_reach; k++) mask |= ticket_bit(serving + k);
    host_word_wake((const uint32_t*)p, mask);
}

// The rwm writer and the LF queue lock: a word taken by compare-and-swap.
void flag_take(int32_t* flag) {
    for (uint32_t n = 0;;) {
        int32_t zero = 0;
        if (__atomic_compare_exchange_n(flag, &zero, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) return;
        if (++n >= k_spin_reads) {
            n = 0;
            sched_yield();
        }
    }
}
bool flag_try(int32_t* flag) {
    int32_t zero = 0;
    return __atomic_compare_exchange_n(flag, &zero, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED);
}
void flag_release(int32_t* flag) { __atomic_store_n(flag, 0, __ATOMIC_RELEASE); }

// ---- Barrier ----
//
// Runtime layout, host byte order, 12 bytes: +0 the round word (arrived in
// its low half, the round number in its high half), +4 total, +8 zero. One
// word for both, so a notification is never lost to the reset of a round
// completing at the same moment.
constexpr uint32_t k_barrier_size = 12;
constexpr uint32_t k_barrier_total_max = 0xFFFF;

uint32_t barrier_at(uint64_t ea, uint8_t** out) { return object_at(ea, k_barrier_size, 4, out); }

// The round of this thread's last notification on each barrier, which its
// next wait on that barrier waits out. When more barriers are in play than
// it holds, the oldest entry is given up.
struct notified_round {
    uint32_t ea, round;
    bool used;
};
constexpr uint32_t k_notes = 8;
thread_local notified_round t_notes[k_notes];
thread_local uint32_t t_notes_next = 0;

notified_round* note_of(uint32_t ea) {
    for (notified_round& n : t_notes)
        if (n.used && n.ea == ea) return &n;
    return nullptr;
}

void note_notified(uint32_t ea, uint32_t round) {
    notified_round* n = note_of(ea);
    for (uint32_t i = 0; !n && i < k_notes; i++)
        if (!t_notes[i].used) n = &t_notes[i];
    if (!n) n = &t_notes[t_notes_next++ % k_notes];
    *n = {ea, round, true};
}

// ---- Rwm: +0 readers, +4 writer, +8 size, +16 buffer (u64 guest address) ----

constexpr uint32_t k_rwm_size = 24;

struct rwm_ref {
    int32_t* readers;
    int32_t* writer;
    uint32_t size;
    uint64_t buffer;
};

uint32_t rwm_at(uint64_t ea, rwm_ref* r) {
    uint8_t* p;
    if (uint32_t rc = object_at(ea, k_rwm_size, 4, &p)) return rc;
    r->readers = (int32_t*)p;
    r->writer = (int32_t*)(p + 4);
    r->size = __atomic_load_n((uint32_t*)(p + 8), __ATOMIC_RELAXED);
    memcpy(&r->buffer, p + 16, 8);
    return CELL_OK;
}

// Copies the rwm's buffer to or from a guest range.
uint32_t rwm_copy(const rwm_ref& r, uint64_t other, bool to_buffer) {
    uint8_t* buf = vm_host_range(r.buffer, r.size);
    uint8_t* o = vm_host_range(other, r.size);
    if (!buf || !o || !r.buffer || !other) return CELL_SYNC_ERROR_NULL_POINTER;
    if (to_buffer) sync_lines_store(buf, r.buffer, o, r.size);
    else sync_lines_store(o, other, buf, r.size);
    return CELL_OK;
}

// ---- Queue (platform layout, big-endian, 32 bytes, 32-aligned) ----

constexpr uint32_t k_queue_size = 32;
constexpr uint32_t k_flag = 0xFF000000u;
constexpr uint32_t k_low24 = 0x00FFFFFFu;

struct queue_ref {
    uint32_t ea;
    uint8_t* p;
    uint32_t size;
    uint32_t depth;
    uint64_t buffer;
};

uint32_t queue_at(uint64_t ea, queue_ref* q) {
    if (uint32_t rc = object_at(ea, k_queue_size, 32, &q->p)) return rc;
    q->ea = (uint32_t)ea;
    q->size = be_load(q->p + 8);
    q->depth = be_load(q->p + 12);
    q->buffer = (uint64_t)be_load(q->p + 16) << 32 | be_load(q->p + 20);
    // A record the guest overwrote must not divide by zero.
    return q->depth ? CELL_OK : CELL_SYNC_ERROR_INVAL;
}

// A step over the two queue words {pop flag, next push}, {push flag, count}:
// non-zero when it changed them.
typedef uint32_t (*sq_step)(uint32_t* w0, uint32_t* w1, uint32_t depth, uint32_t* position);

// Under the lock line hands both words to the step; stores them back and
// notifies the line when it changed them. The step's result.
uint32_t sq_apply(const queue_ref& q, sq_step step, uint32_t* position) {
    line_lock ll;
    uint32_t w0 = be_load(q.p), w1 = be_load(q.p + 4);
    uint32_t r = step(&w0, &w1, q.depth, position);
    if (r) {
        be_store(q.p, w0);
        be_store(q.p + 4, w1);
        notify_line(q.ea);
    }
    return r;
}

uint32_t sq_push_begin(uint32_t* w0, uint32_t* w1, uint32_t depth, uint32_t* position) {
    uint32_t count = *w1 & k_low24;
    if ((*w1 & k_flag) || count + ((*w0 & k_flag) ? 1 : 0) >= depth) return 0;
    uint32_t pos = *w0 & k_low24;
    *position = pos;
    uint32_t next = pos + 1 >= depth ? 0 : pos + 1;
    *w0 = (*w0 & k_flag) | next;
    *w1 = 0x01000000u | (count + 1);
    return 1;
}

uint32_t sq_take_begin(uint32_t* w0, uint32_t* w1, uint32_t depth, uint32_t* position, bool pop) {
    uint32_t count = *w1 & k_low24;
    if ((*w0 & k_flag) || count == 0 || (count == 1 && (*w1 & k_flag))) return 0;
    uint32_t next = *w0 & k_low24;
    *position = (uint32_t)(((uint64_t)depth + next - count % depth) % depth);
    *w0 = 0x01000000u | next;
    if (pop) *w1 = (*w1 & k_flag) | (count - 1);
    return 1;
}

uint32_t sq_pop_begin(uint32_t* w0, uint32_t* w1, uint32_t depth, uint32_t* position) {
    return sq_take_begin(w0, w1, depth, position, true);
}
uint32_t sq_peek_begin(uint32_t* w0, uint32_t* w1, uint32_t depth, uint32_t* position) {
    return sq_take_begin(w0, w1, depth, position, false);
}

uint32_t sq_clear_flag(uint32_t* w0, uint32_t* w1, uint32_t, uint32_t* which) {
    if (*which == 0) *w0 &= k_low24;
    else *w1 &= k_low24;
    return 1;
}

// The guest range of the element at `position`; the caller checked the
// whole buffer (queue_buffer_ok).
uint8_t* element_at(const queue_ref& q, uint32_t position, uint64_t* ea) {
    *ea = q.buffer + (uint64_t)position * q.size;
    return vm_host_range(*ea, q.size);
}

// Whether every element of the buffer lies in guest memory: checked before
// a push or a pop counts anything, so a refused one changes nothing.
bool queue_buffer_ok(const queue_ref& q) {
    return q.buffer && vm_host_range(q.buffer, (uint64_t)q.size * q.depth);
}

uint32_t sq_push(uint64_t queue, uint64_t source) {
    queue_ref q;
    if (!queue || !source) return CELL_SYNC_ERROR_NULL_POINTER;
    if (uint32_t rc = queue_at(queue, &q)) return rc;
    uint8_t* src = vm_host_range(source, q.size);
    if (!src || !queue_buffer_ok(q)) return CELL_SYNC_ERROR_NULL_POINTER;
    uint32_t pos = 0;
    if (!sq_apply(q, sq_push_begin, &pos)) return CELL_SYNC_ERROR_BUSY;
    uint64_t dst_ea;
    uint8_t* dst = element_at(q, pos, &dst_ea);
    if (dst) sync_lines_store(dst, dst_ea, src, q.size);
    uint32_t which = 1;
    sq_apply(q, sq_clear_flag, &which);
    if (qtrace_on()) fprintf(stderr, "[SYNCQ] push q=0x%08X pos=%u\n", q.ea, pos);
    return dst ? CELL_OK : CELL_SYNC_ERROR_NULL_POINTER;
}

uint32_t sq_take(uint64_t queue, uint64_t destination, sq_step step) {
    queue_ref q;
    if (!queue || !destination) return CELL_SYNC_ERROR_NULL_POINTER;
    if (uint32_t rc = queue_at(queue, &q)) return rc;
    uint8_t* dst = vm_host_range(destination, q.size);
    if (!dst || !queue_buffer_ok(q)) return CELL_SYNC_ERROR_NULL_POINTER;
    uint32_t pos = 0;
    if (!sq_apply(q, step, &pos)) return CELL_SYNC_ERROR_BUSY;
    uint64_t src_ea;
    const uint8_t* src = element_at(q, pos, &src_ea);
    if (src) sync_lines_store(dst, destination, src, q.size);
    uint32_t which = 0;
    sq_apply(q, sq_clear_flag, &which);
    if (qtrace_on()) fprintf(stderr, "[SYNCQ] %s q=0x%08X pos=%u\n", step == sq_pop_begin ? "pop " : "peek", q.ea, pos);
    return src ? CELL_OK : CELL_SYNC_ERROR_NULL_POINTER;
}

// Repeats an attempt while it answers busy, yielding after every 101.
template <typename F>
uint32_t sq_repeat(F attempt) {
    for (uint32_t n = 0;;) {
        uint32_t rc = attempt();
        if (rc != CELL_SYNC_ERROR_BUSY) return rc;
        if (++n >= k_queue_tries) {
            n = 0;
            sched_yield();
        }
    }
}

// ---- LF queue (runtime layout, host byte order) ----
//
// +0 pop, +4 push, +8 count, +12 depth, +16 element size, +24 buffer (u64
// guest address), +32 direction, +36 lock flag.
constexpr uint32_t k_lfq_size = 40;

struct lfq_ref {
    uint32_t* pop;
    uint32_t* push;
    uint32_t* count;
    uint32_t depth;
    uint32_t size;
    uint64_t buffer;
    uint32_t* direction;
    int32_t* lock;
};

uint32_t lfq_at(uint64_t ea, lfq_ref* r) {
    uint8_t* p;
    if (uint32_t rc = object_at(ea, k_lfq_size, 4, &p)) return rc;
    r->pop = (uint32_t*)p;
    r->push = (uint32_t*)(p + 4);
    r->count = (uint32_t*)(p + 8);
    r->depth = __atomic_load_n((uint32_t*)(p + 12), __ATOMIC_RELAXED);
    r->size = __atomic_load_n((uint32_t*)(p + 16), __ATOMIC_RELAXED);
    r->buffer = __atomic_load_n((uint32_t*)(p + 24), __ATOMIC_RELAXED) |
                (uint64_t)__atomic_load_n((uint32_t*)(p + 28), __ATOMIC_RELAXED) << 32;
    r->direction = (uint32_t*)(p + 32);
    r->lock = (int32_t*)(p + 36);
    return CELL_OK;
}

uint32_t load(const uint32_t* w) { return __atomic_load_n(w, __ATOMIC_ACQUIRE); }

// One push or pop with the lock flag held and room (or an element) checked:
// moves the element and its index.
uint32_t lfq_move_locked(const lfq_ref& q, uint8_t* guest, uint64_t guest_ea, bool push) {
    uint32_t* index = push ? q.push : q.pop;
    uint32_t at = load(index) % q.depth;
    uint64_t elem_ea = q.buffer + (uint64_t)at * q.size;
    uint8_t* elem = q.buffer ? vm_host_range(elem_ea, q.size) : nullptr;
    if (!elem) return CELL_SYNC_ERROR_NULL_POINTER;
    if (push) sync_lines_store(elem, elem_ea, guest, q.size);
    else sync_lines_store(guest, guest_ea, elem, q.size);
    __atomic_store_n(index, (at + 1) % q.depth, __ATOMIC_RELAXED);
    if (push) __atomic_fetch_add(q.count, 1, __ATOMIC_RELEASE);
    else __atomic_fetch_sub(q.count, 1, __ATOMIC_RELEASE);
    return CELL_OK;
}

// Push (or pop): blocking unless `try_once`.
uint32_t lfq_op(uint64_t queue, uint64_t guest_ea, bool push, bool try_once) {
    lfq_ref q;
    if (!queue || !guest_ea) return CELL_SYNC_ERROR_NULL_POINTER;
    if (uint32_t rc = lfq_at(queue, &q)) return rc;
    if (!q.depth) return CELL_SYNC_ERROR_INVAL;
    uint8_t* guest = vm_host_range(guest_ea, q.size);
    if (!guest) return CELL_SYNC_ERROR_NULL_POINTER;
    auto ready = [&] { return push ? load(q.count) < q.depth : load(q.count) > 0; };
    const uint32_t none = push ? CELL_SYNC_ERROR_LFQ_FULL : CELL_SYNC_ERROR_LFQ_EMPTY;
    for (;;) {
        if (try_once) {
            if (!ready()) return none;
            if (!flag_try(q.lock)) return CELL_SYNC_ERROR_BUSY;
        } else {
            spin_until(ready);
            flag_take(q.lock);
        }
        if (ready()) break;
        flag_release(q.lock);
        if (try_once) return none;
    }
    uint32_t rc = lfq_move_locked(q, guest, guest_ea, push);
    flag_release(q.lock);
    return rc;
}

uint32_t lfq_out(uint64_t queue, uint64_t out, int which) {
    lfq_ref q;
    if (!queue || !out) return CELL_SYNC_ERROR_NULL_POINTER;
    if (uint32_t rc = lfq_at(queue, &q)) return rc;
    if (!vm_host_range(out, 4)) return CELL_SYNC_ERROR_NULL_POINTER;
    uint32_t v = which == 0 ? load(q.direction) : which == 1 ? q.depth : load(q.count);
    vm_hle_write32((uint32_t)out, v);
    return CELL_OK;
}

}  // namespace

// ---- Mutex ----

uint64_t cellSyncMutexInitialize(uint64_t mutex, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                 uint64_t) {
    uint8_t* p;
    if (uint32_t rc = mutex_at(mutex, &p)) return rc;
    {
        line_lock ll;
        be_store(p, 0);
        notify_line((uint32_t)mutex);
    }
    watch(WATCH_INIT, (uint32_t)mutex, p);
    return CELL_OK;
}

uint64_t cellSyncMutexLock(uint64_t mutex, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    uint8_t* p;
    if (uint32_t rc = mutex_at(mutex, &p)) return rc;
    const auto take = [](uint32_t old) { return (old & 0xFFFF0000u) | ((old + 1) & 0xFFFF); };
    // A free mutex is taken at once; a held one through its gate.
    const uint32_t seen = be_load(p);
    if ((seen >> 16) == (seen & 0xFFFF) && word_try(p, (uint32_t)mutex, seen, take(seen))) {
        if (trace_on())
            fprintf(stderr, "[SYNC] LOCK    ea=0x%08X tid=%lu ticket=%u\n", (uint32_t)mutex, caller_tid(),
                    seen & 0xFFFF);
        watch(WATCH_LOCK, (uint32_t)mutex, p);
        return CELL_OK;
    }
    mutex_gate* gate = gate_enter((uint32_t)mutex);
    if (gate) gate->lock.lock();
    const uint32_t ticket = word_update(p, (uint32_t)mutex, take) & 0xFFFF;
    if (trace_on())
        fprintf(stderr, "[SYNC] LOCK    ea=0x%08X tid=%lu ticket=%u\n", (uint32_t)mutex, caller_tid(), ticket);
    mutex_wait_turn(p, (uint32_t)mutex, ticket);
    if (gate) {
        gate->lock.unlock();
        gate_leave(gate);
    }
    watch(WATCH_LOCK, (uint32_t)mutex, p);
    return CELL_OK;
}

uint64_t cellSyncMutexTryLock(uint64_t mutex, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                              uint64_t) {
    uint8_t* p;
    if (uint32_t rc = mutex_at(mutex, &p)) return rc;
    uint32_t old = be_load(p);
    if ((old >> 16) != (old & 0xFFFF)) return CELL_SYNC_ERROR_BUSY;
    if (!word_try(p, (uint32_t)mutex, old, (old & 0xFFFF0000u) | ((old + 1) & 0xFFFF))) return CELL_SYNC_ERROR_BUSY;
    if (trace_on()) fprintf(stderr, "[SYNC] TRYLOCK ea=0x%08X tid=%lu OK\n", (uint32_t)mutex, caller_tid());
    watch(WATCH_TRYLOCK, (uint32_t)mutex, p);
    return CELL_OK;
}

uint64_t cellSyncMutexUnlock(uint64_t mutex, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                             uint64_t) {
    uint8_t* p;
    if (uint32_t rc = mutex_at(mutex, &p)) return rc;
    // A carry out of serving is lost: next stays as it is.
    const uint32_t old = word_update(
        p, (uint32_t)mutex, [](uint32_t old) { return ((old + 0x10000u) & 0xFFFF0000u) | (old & 0xFFFF); });
    mutex_wake_turns(p, (uint32_t)mutex, ((old >> 16) + 1) & 0xFFFF);
    if (trace_on()) fprintf(stderr, "[SYNC] UNLOCK  ea=0x%08X tid=%lu\n", (uint32_t)mutex, caller_tid());
    watch(WATCH_UNLOCK, (uint32_t)mutex, p);
    return CELL_OK;
}

// ---- Barrier ----

uint64_t cellSyncBarrierInitialize(uint64_t barrier, uint64_t total, uint64_t, uint64_t, uint64_t, uint64_t,
                                   uint64_t, uint64_t) {
    uint8_t* p;
    if (uint32_t rc = barrier_at(barrier, &p)) return rc;
    uint32_t t = (uint32_t)total;
    if (t == 0 || t > k_barrier_total_max) return CELL_SYNC_ERROR_INVAL;
    __atomic_store_n((uint32_t*)(p + 4), t, __ATOMIC_RELAXED);
    __atomic_store_n((uint32_t*)(p + 8), 0u, __ATOMIC_RELAXED);
    __atomic_store_n((uint32_t*)p, 0u, __ATOMIC_RELEASE);
    return CELL_OK;
}

uint64_t cellSyncBarrierNotify(uint64_t barrier, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                               uint64_t) {
    uint8_t* p;
    if (uint32_t rc = barrier_at(barrier, &p)) return rc;
    uint32_t* word = (uint32_t*)p;
    uint32_t total = __atomic_load_n((uint32_t*)(p + 4), __ATOMIC_RELAXED);
    uint32_t old = __atomic_load_n(word, __ATOMIC_RELAXED), want;
    do {
        uint32_t arrived = (old & 0xFFFF) + 1;
        uint32_t round = old >> 16;
        want = arrived >= total ? ((round + 1) & 0xFFFF) << 16 : round << 16 | (arrived & 0xFFFF);
    } while (!__atomic_compare_exchange_n(word, &old, want, true, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED));
    note_notified((uint32_t)barrier, old >> 16);
    return CELL_OK;
}

uint64_t cellSyncBarrierTryNotify(uint64_t barrier, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                  uint64_t) {
    return cellSyncBarrierNotify(barrier, 0, 0, 0, 0, 0, 0, 0);
}

// Waits until the round of the caller's last notification on this barrier
// is complete; without one, until the round under way completes.
uint64_t cellSyncBarrierWait(uint64_t barrier, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                             uint64_t) {
    uint8_t* p;
    if (uint32_t rc = barrier_at(barrier, &p)) return rc;
    const uint32_t* word = (const uint32_t*)p;
    uint32_t round = __atomic_load_n(word, __ATOMIC_ACQUIRE) >> 16;
    if (notified_round* n = note_of((uint32_t)barrier)) {
        round = n->round;
        n->used = false;
    }
    spin_until([&] { return (__atomic_load_n(word, __ATOMIC_ACQUIRE) >> 16) != round; });
    return CELL_OK;
}

uint64_t cellSyncBarrierTryWait(uint64_t barrier, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                uint64_t) {
    uint8_t* p;
    if (uint32_t rc = barrier_at(barrier, &p)) return rc;
    return (__atomic_load_n((const uint32_t*)p, __ATOMIC_ACQUIRE) & 0xFFFF) ? CELL_SYNC_ERROR_BUSY : CELL_OK;
}

// ---- Rwm ----

uint64_t cellSyncRwmInitialize(uint64_t rwm, uint64_t buffer, uint64_t size, uint64_t, uint64_t, uint64_t,
                               uint64_t, uint64_t) {
    uint8_t* p;
    if (!rwm || !buffer) return CELL_SYNC_ERROR_NULL_POINTER;
    if (uint32_t rc = object_at(rwm, k_rwm_size, 4, &p)) return rc;
    if ((uint32_t)size == 0) return CELL_SYNC_ERROR_INVAL;
    uint64_t buf = (uint32_t)buffer;
    if (!vm_host_range(buf, (uint32_t)size)) return CELL_SYNC_ERROR_NULL_POINTER;
    __atomic_store_n((int32_t*)p, 0, __ATOMIC_RELAXED);
    __atomic_store_n((int32_t*)(p + 4), 0, __ATOMIC_RELAXED);
    __atomic_store_n((uint32_t*)(p + 8), (uint32_t)size, __ATOMIC_RELAXED);
    memset(p + 12, 0, 4);
    memcpy(p + 16, &buf, 8);
    return CELL_OK;
}

uint64_t cellSyncRwmRead(uint64_t rwm, uint64_t destination, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                         uint64_t) {
    rwm_ref r;
    if (!rwm || !destination) return CELL_SYNC_ERROR_NULL_POINTER;
    if (uint32_t rc = rwm_at(rwm, &r)) return rc;
    auto writer_clear = [&] { return __atomic_load_n(r.writer, __ATOMIC_ACQUIRE) == 0; };
    spin_until(writer_clear);
    __atomic_fetch_add(r.readers, 1, __ATOMIC_ACQ_REL);
    while (!writer_clear()) {
        __atomic_fetch_sub(r.readers, 1, __ATOMIC_ACQ_REL);
        spin_until(writer_clear);
        __atomic_fetch_add(r.readers, 1, __ATOMIC_ACQ_REL);
    }
    uint32_t rc = rwm_copy(r, destination, false);
    __atomic_fetch_sub(r.readers, 1, __ATOMIC_ACQ_REL);
    return rc;
}

uint64_t cellSyncRwmTryRead(uint64_t rwm, uint64_t destination, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                            uint64_t) {
    rwm_ref r;
    if (!rwm || !destination) return CELL_SYNC_ERROR_NULL_POINTER;
    if (uint32_t rc = rwm_at(rwm, &r)) return rc;
    if (__atomic_load_n(r.writer, __ATOMIC_ACQUIRE)) return CELL_SYNC_ERROR_BUSY;
    __atomic_fetch_add(r.readers, 1, __ATOMIC_ACQ_REL);
    uint32_t rc =
        __atomic_load_n(r.writer, __ATOMIC_ACQUIRE) ? CELL_SYNC_ERROR_BUSY : rwm_copy(r, destination, false);
    __atomic_fetch_sub(r.readers, 1, __ATOMIC_ACQ_REL);
    return rc;
}

uint64_t cellSyncRwmWrite(uint64_t rwm, uint64_t source, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                          uint64_t) {
    rwm_ref r;
    if (!rwm || !source) return CELL_SYNC_ERROR_NULL_POINTER;
    if (uint32_t rc = rwm_at(rwm, &r)) return rc;
    flag_take(r.writer);
    spin_until([&] { return __atomic_load_n(r.readers, __ATOMIC_ACQUIRE) <= 0; });
    uint32_t rc = rwm_copy(r, source, true);
    flag_release(r.writer);
    return rc;
}

uint64_t cellSyncRwmTryWrite(uint64_t rwm, uint64_t source, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                             uint64_t) {
    rwm_ref r;
    if (!rwm || !source) return CELL_SYNC_ERROR_NULL_POINTER;
    if (uint32_t rc = rwm_at(rwm, &r)) return rc;
    if (!flag_try(r.writer)) return CELL_SYNC_ERROR_BUSY;
    uint32_t rc = __atomic_load_n(r.readers, __ATOMIC_ACQUIRE) <= 0 ? rwm_copy(r, source, true)
                                                                     : CELL_SYNC_ERROR_BUSY;
    flag_release(r.writer);
    return rc;
}

// ---- Queue ----

uint64_t cellSyncQueueInitialize(uint64_t queue, uint64_t buffer, uint64_t size, uint64_t depth, uint64_t,
                                 uint64_t, uint64_t, uint64_t) {
    uint32_t sz = (uint32_t)size, d = (uint32_t)depth;
    uint64_t buf = (uint32_t)buffer;
    if (!queue || (!buf && sz)) return CELL_SYNC_ERROR_NULL_POINTER;
    if (d == 0 || (sz & 15)) return CELL_SYNC_ERROR_INVAL;
    if ((queue & 31) || (buf & 15)) return CELL_SYNC_ERROR_ALIGN;
    if (d > k_low24) return CELL_SYNC_ERROR_INVAL;
    uint8_t* p;
    if (uint32_t rc = object_at(queue, k_queue_size, 32, &p)) return rc;
    if (sz && !vm_host_range(buf, (uint64_t)sz * d)) return CELL_SYNC_ERROR_NULL_POINTER;
    {
        line_lock ll;
        be_store(p + 8, sz);
        be_store(p + 12, d);
        be_store(p + 16, 0);
        be_store(p + 20, (uint32_t)buf);
        be_store(p + 24, 0);
        be_store(p + 28, 0);
        be_store(p, 0);
        be_store(p + 4, 0);
        notify_line((uint32_t)queue);
    }
    if (qtrace_on())
        fprintf(stderr, "[SYNCQ] init q=0x%08X buf=0x%08X size=%u depth=%u\n", (uint32_t)queue, (uint32_t)buf, sz,
                d);
    return CELL_OK;
}

uint64_t cellSyncQueueTryPush(uint64_t queue, uint64_t source, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                              uint64_t) {
    return sq_push(queue, source);
}

uint64_t cellSyncQueuePush(uint64_t queue, uint64_t source, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                           uint64_t) {
    return sq_repeat([&] { return sq_push(queue, source); });
}

uint64_t cellSyncQueueTryPop(uint64_t queue, uint64_t destination, uint64_t, uint64_t, uint64_t, uint64_t,
                             uint64_t, uint64_t) {
    return sq_take(queue, destination, sq_pop_begin);
}

uint64_t cellSyncQueuePop(uint64_t queue, uint64_t destination, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                          uint64_t) {
    return sq_repeat([&] { return sq_take(queue, destination, sq_pop_begin); });
}

uint64_t cellSyncQueuePeek(uint64_t queue, uint64_t destination, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                           uint64_t) {
    return sq_repeat([&] { return sq_take(queue, destination, sq_peek_begin); });
}

uint64_t cellSyncQueueSize(uint64_t queue, uint64_t out, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                           uint64_t) {
    queue_ref q;
    if (!queue || !out) return CELL_SYNC_ERROR_NULL_POINTER;
    if (uint32_t rc = queue_at(queue, &q)) return rc;
    if (!vm_host_range(out, 4)) return CELL_SYNC_ERROR_NULL_POINTER;
    vm_hle_write32((uint32_t)out, be_load(q.p + 4) & k_low24);
    return CELL_OK;
}

uint64_t cellSyncQueueClear(uint64_t queue, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                            uint64_t) {
    queue_ref q;
    if (!queue) return CELL_SYNC_ERROR_NULL_POINTER;
    if (uint32_t rc = queue_at(queue, &q)) return rc;
    // Takes the pop flag, then the push flag, each once no other holds it.
    for (uint32_t word = 0; word < 2; word++) {
        for (;;) {
            {
                line_lock ll;
                uint32_t w = be_load(q.p + word * 4);
                if (!(w & k_flag)) {
                    be_store(q.p + word * 4, w | 0x01000000u);
                    notify_line(q.ea);
                    break;
                }
            }
            sched_yield();
        }
    }
    line_lock ll;
    be_store(q.p, 0);
    be_store(q.p + 4, 0);
    notify_line(q.ea);
    return CELL_OK;
}

// ---- LF queue ----

uint64_t cellSyncLFQueueInitialize(uint64_t queue, uint64_t buffer, uint64_t size, uint64_t depth,
                                   uint64_t direction, uint64_t, uint64_t, uint64_t) {
    uint32_t sz = (uint32_t)size, d = (uint32_t)depth;
    uint64_t buf = (uint32_t)buffer;
    if (!queue || !buf) return CELL_SYNC_ERROR_NULL_POINTER;
    uint8_t* p;
    if (uint32_t rc = object_at(queue, k_lfq_size, 4, &p)) return rc;
    if (sz == 0 || d == 0) return CELL_SYNC_ERROR_INVAL;
    uint8_t* elems = vm_host_range(buf, (uint64_t)sz * d);
    if (!elems) return CELL_SYNC_ERROR_NULL_POINTER;
    memset(elems, 0, (uint64_t)sz * d);
    const uint32_t words[10] = {0, 0, 0, d, sz, 0, (uint32_t)buf, (uint32_t)(buf >> 32), (uint32_t)direction, 0};
    static_assert(sizeof words == k_lfq_size, "every word of the record");
    // Word by word, the lock flag last: the record's fields are atomics.
    for (uint32_t i = 0; i < 10; i++) __atomic_store_n((uint32_t*)p + i, words[i], __ATOMIC_RELEASE);
    fprintf(stderr, "[cellSync] LFQueueInitialize(size=%u, depth=%u, dir=%u)\n", sz, d, (uint32_t)direction);
    return CELL_OK;
}

uint64_t cellSyncLFQueuePush(uint64_t queue, uint64_t source, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                             uint64_t) {
    return lfq_op(queue, source, true, false);
}

uint64_t cellSyncLFQueueTryPush(uint64_t queue, uint64_t source, uint64_t, uint64_t, uint64_t, uint64_t,
                                uint64_t, uint64_t) {
    return lfq_op(queue, source, true, true);
}

uint64_t cellSyncLFQueuePop(uint64_t queue, uint64_t destination, uint64_t, uint64_t, uint64_t, uint64_t,
                            uint64_t, uint64_t) {
    return lfq_op(queue, destination, false, false);
}

uint64_t cellSyncLFQueueTryPop(uint64_t queue, uint64_t destination, uint64_t, uint64_t, uint64_t, uint64_t,
                               uint64_t, uint64_t) {
    return lfq_op(queue, destination, false, true);
}

uint64_t cellSyncLFQueueGetDirection(uint64_t queue, uint64_t out, uint64_t, uint64_t, uint64_t, uint64_t,
                                     uint64_t, uint64_t) {
    return lfq_out(queue, out, 0);
}

uint64_t cellSyncLFQueueDepth(uint64_t queue, uint64_t out, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                              uint64_t) {
    return lfq_out(queue, out, 1);
}

uint64_t cellSyncLFQueueSize(uint64_t queue, uint64_t out, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                             uint64_t) {
    return lfq_out(queue, out, 2);
}

uint64_t cellSyncLFQueueClear(uint64_t queue, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                              uint64_t) {
    lfq_ref q;
    if (!queue) return CELL_SYNC_ERROR_NULL_POINTER;
    if (uint32_t rc = lfq_at(queue, &q)) return rc;
    flag_take(q.lock);
    __atomic_store_n(q.pop, 0u, __ATOMIC_RELAXED);
    __atomic_store_n(q.push, 0u, __ATOMIC_RELAXED);
    __atomic_store_n(q.count, 0u, __ATOMIC_RELEASE);
    flag_release(q.lock);
    return CELL_OK;
}
