// SPU lockstep scheduling: one token among the contexts inside drivers.
#include "runtime/spu/spu_lockstep.h"

#include <sched.h>
#include <time.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "runtime/core/switches.h"
#include "runtime/spu/spu_context.h"

// Runs the SPU contexts of several host threads one at a time by passing a single token round a
// ring of slots. A thread registers its outermost context and waits for the token, calls the tick
// as it runs, and gives the token up at the end of a quantum, around a blocking wait or at
// unregistration. The ring, the holder and the counters are shared under s_ls_lock, while the
// nesting state belongs to each thread. A context that finds the ring full runs without waiting.
// This flag is -1 until the environment is read, then 0 or 1.
int32_t g_xq_lockstep_on = -1;

namespace {

constexpr uint32_t k_ring_slots = 32;
constexpr uint64_t k_default_quantum = 0x10000;
constexpr uint64_t k_starvation_ns = 5000000000ull;

struct ring_slot {
    spu_context* ctx;
    uint32_t used;
    // 0 from block_begin to block_end: the slot keeps its place in the ring, but passes skip it.
    uint32_t runnable;
};

uint8_t s_init_claimed = 0;
uint32_t s_init_complete = 0;
uint64_t s_quantum = k_default_quantum;

// Guards the ring, the holder and the counters below; functions ending in _locked expect it to be
// held.
std::mutex s_ls_lock;
std::condition_variable s_ls_cv;
ring_slot s_ring[k_ring_slots];
uint32_t s_ring_count = 0;
spu_context* s_holder = nullptr;
uint64_t s_holder_acquired_ns = 0;
uint64_t s_pass_count = 0;
uint32_t s_watchdog_prints = 0;
uint32_t s_full_prints = 0;

// The context whose turn this thread runs under (the outermost driver's),
// and how deep its own runs nest.
thread_local spu_context* t_turn = nullptr;
// Only runs of t_turn itself count; the turn ends when the depth is back at 0.
thread_local uint32_t t_turn_depth = 0;

uint64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

bool mode_on() {
    int32_t on = __atomic_load_n(&g_xq_lockstep_on, __ATOMIC_ACQUIRE);
    if (on < 0) on = xq_lockstep_enabled();
    return on > 0;
}

// A context nested on a thread whose outer run holds a turn goes on under
// that turn: waiting for a token its own thread holds would never end.
spu_context* turn_of(spu_context* ctx) { return t_turn ? t_turn : ctx; }

int slot_of_locked(const spu_context* ctx) {
    for (uint32_t i = 0; i < s_ring_count; i++)
        if (s_ring[i].used && s_ring[i].ctx == ctx) return (int)i;
    return -1;
}

// The first used, runnable slot after `from` in ring order, or -1.
int next_runnable_locked(int from) {
    // Starting at k = 1 leaves `from` out: with 4 slots and from = 2 the order is 3, 0, 1. A lone
    // context therefore gets -1.
    for (uint32_t k = 1; k < s_ring_count; k++) {
        uint32_t i = ((uint32_t)from + k) % s_ring_count;
        if (s_ring[i].used && s_ring[i].runnable) return (int)i;
    }
    return -1;
}

void take_locked(spu_context* ctx, uint64_t now) {
    // The interval began at the context's last release or registration, so time spent between
    // block_begin and block_end counts too.
    ctx->lockstep_wait_ns += now - ctx->lockstep_since_ns;
    s_holder = ctx;
    s_holder_acquired_ns = now;
}

void wait_turn_locked(std::unique_lock<std::mutex>& lk, spu_context* ctx) {
    // The token is either handed to this context by name or free; a wake-up meant for another
    // context leaves the predicate false and the wait goes on.
    s_ls_cv.wait(lk, [ctx] { return s_holder == ctx || s_holder == nullptr; });
    take_locked(ctx, now_ns());
}

// The pass step: 1 when the token went to another context.
int ls_release_locked(spu_context* ctx, uint32_t runnable) {
    const int slot = slot_of_locked(ctx);
    const uint64_t now = now_ns();
    // Tested as the holder releases, so it reports a hold that is just ending, and only when
    // another slot is in use.
    if (slot >= 0 && s_holder == ctx && now - s_holder_acquired_ns > k_starvation_ns) {
        bool others = false;
        for (uint32_t i = 0; i < s_ring_count; i++)
            if ((int)i != slot && s_ring[i].used) others = true;
        if (others && s_watchdog_prints < 10) {
            s_watchdog_prints++;
            fprintf(stderr, "[lockstep] STARVATION token held >5s by spu=%X pc=0x%05X (pass #%llu)\n",
                    ctx->spu_id, ctx->pc, (unsigned long long)s_pass_count);
        }
    }
    ctx->lockstep_since_ns = now;
    if (slot < 0) {
        if (s_holder == ctx) s_holder = nullptr;
        return 0;
    }
    s_ring[slot].runnable = runnable;
    if (s_holder != ctx) return 0;
    const int next = next_runnable_locked(slot);
    if (next < 0) {
        // No notify is needed: a waiting context has its slot marked runnable, so finding none
        // means nobody waits.
        s_holder = nullptr;
        return 0;
    }
    // Naming the successor, instead of freeing the token, keeps a newly registering context from
    // taking it first.
    s_holder = s_ring[next].ctx;
    s_pass_count++;
    // All waiters share one condition variable, so waking just one could pick a context that is
    // not the new holder.
    s_ls_cv.notify_all();
    return 1;
}

}  // namespace

int xq_lockstep_enabled(void) {
    if (__atomic_load_n(&s_init_complete, __ATOMIC_ACQUIRE)) return __atomic_load_n(&g_xq_lockstep_on, __ATOMIC_RELAXED);
    // The first caller does the set-up; the others yield until s_init_complete is set.
    if (__atomic_exchange_n(&s_init_claimed, 1, __ATOMIC_ACQ_REL)) {
        while (!__atomic_load_n(&s_init_complete, __ATOMIC_ACQUIRE)) sched_yield();
        return __atomic_load_n(&g_xq_lockstep_on, __ATOMIC_RELAXED);
    }
    const char* v = ps3_env_text("SPU_LOCKSTEP");
    const int32_t on = (v && v[0] && v[0] != '0') ? 1 : 0;
    if (on) {
        const char* q = ps3_env_text("SPU_LOCKSTEP_QUANTUM");
        uint64_t quantum = k_default_quantum;
        // Decimal only: "0x100" parses as 0, which the next line raises to 1, a release on every
        // tick.
        if (q && q[0]) quantum = strtoull(q, nullptr, 10);
        s_quantum = quantum < 1 ? 1 : quantum;
        printf("[lockstep] ARMED quantum=%llu (SPU_LOCKSTEP=1; unset to disable)\n", (unsigned long long)s_quantum);
        fflush(stdout);
    }
    // Stored after s_quantum with release order, because mode_on's acquire load can see the flag
    // and let a tick read the quantum before s_init_complete is set.
    __atomic_store_n(&g_xq_lockstep_on, on, __ATOMIC_RELEASE);
    __atomic_store_n(&s_init_complete, 1u, __ATOMIC_RELEASE);
    return on;
}

void xq_lockstep_register(spu_context* ctx) {
    if (!mode_on()) return;
    // A different context nested here gets no slot and runs under the outer turn; only the same
    // context deepens the count.
    if (t_turn) {
        if (t_turn == ctx) t_turn_depth++;
        return;
    }
    t_turn = ctx;
    t_turn_depth = 1;
    std::unique_lock<std::mutex> lk(s_ls_lock);
    ctx->lockstep_ticks = 0;
    ctx->lockstep_since_ns = now_ns();
    // A context registered again keeps its slot.
    int slot = slot_of_locked(ctx);
    for (uint32_t i = 0; slot < 0 && i < s_ring_count; i++)
        if (!s_ring[i].used) slot = (int)i;
    // The ring grows only when no freed slot can be reused, and s_ring_count never shrinks.
    if (slot < 0 && s_ring_count < k_ring_slots) slot = (int)s_ring_count++;
    if (slot < 0) {
        if (s_full_prints < 4) {
            s_full_prints++;
            fprintf(stderr, "[lockstep] WARNING ring full -- spu=%X runs UNGATED\n", ctx->spu_id);
        }
        return;
    }
    s_ring[slot] = ring_slot{ctx, 1, 1};
    if (s_holder == ctx) return;
    wait_turn_locked(lk, ctx);
}

void xq_lockstep_unregister(spu_context* ctx) {
    if (!mode_on()) return;
    if (t_turn != ctx) return;  // a nested run under another context's turn
    if (--t_turn_depth) return;
    t_turn = nullptr;
    std::lock_guard<std::mutex> lk(s_ls_lock);
    const int slot = slot_of_locked(ctx);
    if (slot < 0) return;
    if (s_holder == ctx) {
        // The successor is sought before the slot is cleared, since the ring position is the
        // starting point.
        const int next = next_runnable_locked(slot);
        s_holder = next >= 0 ? s_ring[next].ctx : nullptr;
        if (next >= 0) s_holder_acquired_ns = now_ns();
        s_ls_cv.notify_all();
    }
    s_ring[slot] = ring_slot{nullptr, 0, 0};
}

void xq_lockstep_tick_slow(spu_context* ctx) {
    if (!mode_on()) return;
    ctx = turn_of(ctx);
    // Ticks below the quantum return without the lock; at the default, the 65536th does the pass.
    // Nested runs add to the outer context's count.
    if (++ctx->lockstep_ticks < s_quantum) return;
    ctx->lockstep_ticks = 0;
    std::unique_lock<std::mutex> lk(s_ls_lock);
    // An ungated context never waits, and never takes the token from the
    // contexts that pass it.
    if (slot_of_locked(ctx) < 0) return;
    ls_release_locked(ctx, 1);
    // If nobody else was runnable, the release left the token free and this returns at once.
    wait_turn_locked(lk, ctx);
}

void xq_lockstep_block_begin(spu_context* ctx) {
    if (!mode_on()) return;
    ctx = turn_of(ctx);
    std::lock_guard<std::mutex> lk(s_ls_lock);
    // Passing 0 keeps the token from being handed to a thread that is asleep; block_end must
    // follow to make the slot eligible again.
    ls_release_locked(ctx, 0);
}

void xq_lockstep_block_end(spu_context* ctx) {
    if (!mode_on()) return;
    ctx = turn_of(ctx);
    std::unique_lock<std::mutex> lk(s_ls_lock);
    const int slot = slot_of_locked(ctx);
    if (slot < 0) return;
    // Set before the wait, or passes would keep skipping this context while it waits for its turn.
    s_ring[slot].runnable = 1;
    wait_turn_locked(lk, ctx);
}

xq_lockstep_state xq_lockstep_read_state(void) {
    std::lock_guard<std::mutex> lk(s_ls_lock);
    // The quantum is set once, before the start-up is published.
    const uint64_t quantum = __atomic_load_n(&s_init_complete, __ATOMIC_ACQUIRE) ? s_quantum : 0;
    xq_lockstep_state st{s_holder, quantum, s_pass_count, 0};
    for (uint32_t i = 0; i < s_ring_count; i++) st.used_slots += s_ring[i].used;
    return st;
}
