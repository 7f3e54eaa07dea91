// Lightweight mutexes and condition variables.
//
// Exclusion rests on one host semaphore (count 0 or 1) per mutex address; the
// guest record's owner and count are plain guest stores made by the thread
// that holds the semaphore. The recursion path is taken only by the host
// thread that holds the semaphore, so that two host threads sharing a guest
// thread id (guest callbacks from host threads) still exclude each other.
#include "runtime/lv2/sys_lwmutex.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "runtime/core/cell_result.h"
#include "runtime/core/compat/win32.h"
#include "runtime/core/spin.h"
#include "runtime/core/switches.h"
#include "runtime/core/vm.h"
#include "runtime/core/vm_access.h"
#include "runtime/core/gcm_hooks.h"
#include "runtime/lv2/sys_ppu_thread.h"
#include "runtime/lv2/sys_time.h"

namespace {

constexpr uint32_t k_anonymous_caller = 0x7FFFFFFE;
constexpr uint32_t k_report_waits = 40;
constexpr uint64_t k_long_hold_us = 100000;

// Record fields.
constexpr uint32_t k_owner = 0, k_waiter = 4, k_attr = 8, k_count = 12, k_sleep = 16, k_pad = 20;

struct lwm_entry {
    std::atomic<uint32_t> key;        // guest address of the record; k_empty or k_removed when none
    std::atomic<HANDLE> sem;          // kept for the slot's next mutex; null: none yet
    std::atomic<uint64_t> holder;     // tracing: the holder's thread id, 0 for none
    std::atomic<uint64_t> since_us;   // tracing: acquire time
    std::atomic<uint64_t> fences;     // tracing: reference fences published at acquire
    std::atomic<uint64_t> cpu_us;     // tracing: the holder's CPU time at acquire
    std::atomic<uint64_t> host_owner; // the host thread holding the semaphore; 0: none
};

// Keys of slots without a mutex. A removed slot still links the probe chain
// of the mutexes entered after it; an empty one ends every chain.
constexpr uint32_t k_empty = 0, k_removed = 0xFFFFFFFF;

lwm_entry g_lwm[LWM_TABLE_SIZE];
uint64_t g_lwm_tab_lock;  // every change of a key or of a slot's semaphore

std::atomic<uint64_t> s_lwm_creates{0};
std::atomic<uint64_t> s_lwm_destroys{0};
std::atomic<uint64_t> s_lwm_blocks{0};
std::atomic<uint32_t> s_lwcond_id{LWCOND_ID_BASE};
std::atomic<uint64_t> s_host_ids{0};

// This host thread's identity for ownership: never 0, never reused.
uint64_t host_me(void) {
    thread_local uint64_t me = 0;
    if (!me) me = s_host_ids.fetch_add(1, std::memory_order_relaxed) + 1;
    return me;
}

uint32_t caller_id(const ppu_context* ctx) {
    uint32_t id = ctx ? (uint32_t)ctx->tid : 0;
    return id ? id : k_anonymous_caller;
}

bool tracing(void) { return PS3_SWITCH("PS3_LWMUTEX_TRACE"); }

uint32_t first_slot(uint32_t a) { return (a * 31153u) & (LWM_TABLE_SIZE - 1); }

lwm_entry* slot_at(uint32_t h, uint32_t j) { return &g_lwm[(h + j) & (LWM_TABLE_SIZE - 1)]; }

// The entry of A as it stands, without entering it. Safe without the table
// lock: a slot turns empty only when no chain runs through it.
lwm_entry* lwm_probe(uint32_t a) {
    uint32_t h = first_slot(a);
    for (uint32_t j = 0; j < LWM_TABLE_SIZE; j++) {
        lwm_entry* e = slot_at(h, j);
        uint32_t key = e->key.load(std::memory_order_acquire);
        if (key == a) return e;
        if (key == k_empty) return nullptr;
    }
    return nullptr;
}

// The entry of A, entered on first use in the first free slot of its chain;
// null only when the table holds LWM_TABLE_SIZE mutexes or the host gives no
// semaphore.
lwm_entry* lwm_find(uint32_t a) {
    if (lwm_entry* e = lwm_probe(a)) return e;
    ps3_spin_take(&g_lwm_tab_lock);
    uint32_t h = first_slot(a);
    lwm_entry* place = nullptr;
    lwm_entry* found = nullptr;
    for (uint32_t j = 0; j < LWM_TABLE_SIZE && !found; j++) {
        lwm_entry* e = slot_at(h, j);
        uint32_t key = e->key.load(std::memory_order_relaxed);
        if (key == a) found = e;
        else if (key == k_removed && !place) place = e;
        else if (key == k_empty) {
            if (!place) place = e;
            break;
        }
    }
    if (!found && place) {
        if (!place->sem.load(std::memory_order_relaxed))
            place->sem.store(CreateSemaphoreA(nullptr, 1, 1, nullptr), std::memory_order_relaxed);
        if (place->sem.load(std::memory_order_relaxed)) {
            place->key.store(a, std::memory_order_release);
            found = place;
        }
    }
    ps3_spin_release(&g_lwm_tab_lock);
    return found;
}

// Takes A out of the table. The slot keeps its semaphore for the next mutex
// when it is free; one still held stays with whoever waits on it.
void lwm_remove(uint32_t a) {
    ps3_spin_take(&g_lwm_tab_lock);
    uint32_t h = first_slot(a);
    uint32_t j = 0;
    lwm_entry* e = nullptr;
    for (; j < LWM_TABLE_SIZE; j++) {
        lwm_entry* s = slot_at(h, j);
        uint32_t key = s->key.load(std::memory_order_relaxed);
        if (key == a) {
            e = s;
            break;
        }
        if (key == k_empty) break;
    }
    if (e) {
        HANDLE sem = e->sem.load(std::memory_order_relaxed);
        e->key.store(k_removed, std::memory_order_release);
        e->holder.store(0, std::memory_order_relaxed);
        if (WaitForSingleObject(sem, 0) == WAIT_OBJECT_0) {
            e->host_owner.store(0, std::memory_order_relaxed);
            ReleaseSemaphore(sem, 1, nullptr);
        } else {
            e->sem.store(nullptr, std::memory_order_relaxed);
        }
        // A removed slot followed by an empty one ends no other chain: it and
        // the removed slots just before it become empty.
        uint32_t at = (h + j) & (LWM_TABLE_SIZE - 1);
        if (g_lwm[(at + 1) & (LWM_TABLE_SIZE - 1)].key.load(std::memory_order_relaxed) == k_empty) {
            for (uint32_t n = 0; n < LWM_TABLE_SIZE; n++) {
                lwm_entry* r = &g_lwm[(at - n) & (LWM_TABLE_SIZE - 1)];
                if (r->key.load(std::memory_order_relaxed) != k_removed) break;
                r->key.store(k_empty, std::memory_order_release);
            }
        }
    }
    ps3_spin_release(&g_lwm_tab_lock);
}

uint32_t field(uint32_t a, uint32_t off) { return vm_read32(a + off); }
void set_field(uint32_t a, uint32_t off, uint32_t v) { vm_hle_write32(a + off, v); }

// The owner and count of a record held by another thread, for the blocking
// report only: read without the holder's synchronisation on purpose.
// The record may lie at any byte alignment, so its words are copied out
// before they are swapped.
__attribute__((no_sanitize_thread)) void peek_held(uint32_t a, uint32_t* owner, uint32_t* count) {
    *owner = *count = 0;
    if (const uint8_t* p = vm_host_range(a, 16)) {
        uint32_t w[4];
        memcpy(w, p, sizeof w);
        *owner = vm_bswap32(w[0]);
        *count = vm_bswap32(w[3]);
    }
}

void trace_acquire(uint32_t a, uint32_t caller) {
    lwm_entry* e = lwm_probe(a);
    if (!e) return;
    e->since_us.store(sys_time_monotonic_us(), std::memory_order_relaxed);
    e->fences.store(g_gcm_ref_pub_count.load(std::memory_order_relaxed), std::memory_order_relaxed);
    e->cpu_us.store(ppu_thread_cpu_us(), std::memory_order_relaxed);
    e->holder.store(caller, std::memory_order_relaxed);
}

// The holder's code pointers on its guest stack, for a long hold.
void trace_stack(uint32_t r1) {
    char line[1600];
    int len = snprintf(line, sizeof line, "[LWM-CONVOY]   holder-bt sp=0x%08X codeptrs:", r1);
    if (r1 <= 0xFFFFCFFFu) {
        uint32_t last = 0;
        int words = 0;
        for (uint64_t ea = r1; ea < (uint64_t)r1 + 0x3000 && words < 48; ea += 4) {
            uint32_t raw;
            if (!vm_copy_from_guest(&raw, ea, 4)) break;
            uint32_t w = vm_bswap32(raw);
            if (w < 0x10000 || w > 0x8FFFFF || w == last) continue;
            last = w;
            words++;
            if (len >= 0 && (size_t)len < sizeof line)
                len += snprintf(line + len, sizeof line - (size_t)len, " %08X", w);
        }
    }
    fprintf(stderr, "%s\n", line);
}

void trace_release(uint32_t a, const ppu_context* ctx) {
    lwm_entry* e = lwm_probe(a);
    if (!e) return;
    uint64_t holder = e->holder.load(std::memory_order_relaxed);
    if (!holder) return;
    int64_t held = (int64_t)(sys_time_monotonic_us() - e->since_us.load(std::memory_order_relaxed));
    if (held > (int64_t)k_long_hold_us) {
        int64_t fences = (int64_t)(g_gcm_ref_pub_count.load(std::memory_order_relaxed) -
                                   e->fences.load(std::memory_order_relaxed));
        uint64_t cpu_then = e->cpu_us.load(std::memory_order_relaxed), cpu_now = ppu_thread_cpu_us();
        int64_t cpu = -1;
        double pct = -1;
        if (cpu_then && cpu_now) {
            cpu = (int64_t)(cpu_now - cpu_then);
            pct = 100.0 * (double)cpu / (double)held;
        }
        fprintf(stderr,
                "[LWM-CONVOY] tid=%ld RELEASES lwm=0x%08X after holding %lldus (LONG HOLD) fences=%lld cpu=%lldus "
                "(%.0f%% cpu-bound) last-hle-from=0x%08X\n",
                (long)holder, a, (long long)held, (long long)fences, (long long)cpu, pct,
                ppu_thread_prof_pc((uint32_t)holder));
        trace_stack(ctx ? (uint32_t)ctx->gpr[1] : 0);
        fflush(stderr);
    }
    e->holder.store(0, std::memory_order_relaxed);
}

void acquire_step(lwm_entry* e, uint32_t a, uint32_t caller) {
    if (!a) return;
    if (tracing()) trace_acquire(a, caller);
    if (e) e->host_owner.store(host_me(), std::memory_order_relaxed);
    set_field(a, k_owner, caller);
    set_field(a, k_count, 1);
}

// Lock steps 1 to 4: true when the call is done (acquired, or the recursion
// taken), false when the semaphore is held elsewhere.
bool lock_fast(lwm_entry* e, uint32_t a, uint32_t caller) {
    if (!a) return true;
    if (e->host_owner.load(std::memory_order_relaxed) == host_me() && field(a, k_owner) == caller) {
        uint32_t count = field(a, k_count);
        if (count != 0) {
            set_field(a, k_count, count + 1);
            return true;
        }
    }
    if (WaitForSingleObject(e->sem.load(std::memory_order_relaxed), 0) == WAIT_OBJECT_0) {
        acquire_step(e, a, caller);
        return true;
    }
    return false;
}

DWORD wait_ms(uint64_t t) {
    if (t == 0) return INFINITE;
    if (t > 4294967294999ull - 999) return 0xFFFFFFFE;
    return (DWORD)((t + 999) / 1000);
}

uint64_t lwm_lock(const ppu_context* ctx, uint32_t a, uint64_t t) {
    uint32_t caller = caller_id(ctx);
    lwm_entry* e = a ? lwm_find(a) : nullptr;
    if (a && !e) return (uint64_t)cell_ctx_code(CELL_EAGAIN);  // never a lock without exclusion
    if (lock_fast(e, a, caller)) return 0;
    uint64_t tid = ctx ? ctx->tid : 0;
    bool report = s_lwm_blocks.fetch_add(1, std::memory_order_relaxed) < k_report_waits;
    if (report) {
        uint32_t owner, count;
        peek_held(a, &owner, &count);
        fprintf(stderr, "[LWM-BLOCK] tid=%llu lwm=0x%08X owner=%u recur=%u tmo=%lluus\n", (unsigned long long)tid, a,
                owner, count, (unsigned long long)t);
    }
    bool trace = tracing();
    uint64_t start = trace ? sys_time_monotonic_us() : 0;
    if (trace) {
        uint64_t holder = e->holder.load(std::memory_order_relaxed);
        int64_t held = holder ? (int64_t)(start - e->since_us.load(std::memory_order_relaxed)) : 0;
        uint32_t owner, count;
        peek_held(a, &owner, &count);
        fprintf(stderr, "[LWM-CONVOY] tid=%llu BLOCKs lwm=0x%08X -> held-by-tid=%ld for %lldus (guest-owner=%u)\n",
                (unsigned long long)tid, a, (long)holder, (long long)held, owner);
        fflush(stderr);
    }
    if (WaitForSingleObject(e->sem.load(std::memory_order_relaxed), wait_ms(t)) != WAIT_OBJECT_0) {
        if (trace)
            fprintf(stderr, "[LWM-CONVOY] tid=%llu TIMED-OUT on lwm=0x%08X after %lldus (ETIMEDOUT, retry)\n",
                    (unsigned long long)tid, a, (long long)(sys_time_monotonic_us() - start));
        return (uint64_t)cell_ctx_code(CELL_ETIMEDOUT);
    }
    if (trace)
        fprintf(stderr, "[LWM-CONVOY] tid=%llu ACQUIRED lwm=0x%08X after waiting %lldus\n", (unsigned long long)tid,
                a, (long long)(sys_time_monotonic_us() - start));
    if (report) fprintf(stderr, "[LWM-GOT] tid=%llu lwm=0x%08X\n", (unsigned long long)tid, a);
    acquire_step(e, a, caller);
    return 0;
}

uint64_t lwm_trylock(const ppu_context* ctx, uint32_t a) {
    lwm_entry* e = a ? lwm_find(a) : nullptr;
    if (a && !e) return (uint64_t)cell_ctx_code(CELL_EAGAIN);
    return lock_fast(e, a, caller_id(ctx)) ? 0 : (uint64_t)cell_ctx_code(CELL_EBUSY);
}

// Gives the semaphore back; the host owner goes first, so that the next
// holder's identity is never overwritten.
void lwm_release(lwm_entry* e) {
    e->host_owner.store(0, std::memory_order_relaxed);
    ReleaseSemaphore(e->sem.load(std::memory_order_relaxed), 1, nullptr);
}

uint64_t lwm_unlock(const ppu_context* ctx, uint32_t a) {
    if (!a) return 0;
    uint32_t count = field(a, k_count);
    if (count >= 2) {
        set_field(a, k_count, count - 1);
        return 0;
    }
    set_field(a, k_count, 0);
    set_field(a, k_owner, 0);
    if (tracing()) trace_release(a, ctx);
    if (lwm_entry* e = lwm_find(a)) lwm_release(e);
    return 0;
}

bool count_report(std::atomic<uint64_t>* counter, uint64_t* ordinal) {
    *ordinal = counter->fetch_add(1, std::memory_order_relaxed) + 1;
    return PS3_SWITCH("LWM_COUNT") && (*ordinal <= 24 || *ordinal % 50000 == 0);
}

uint64_t lwm_create(uint32_t a, uint32_t attr) {
    uint64_t n;
    if (count_report(&s_lwm_creates, &n))
        fprintf(stderr, "[LWM] create #%lld lwm=0x%08X attr=0x%08X\n", (long long)n, a, attr);
    uint32_t protocol = attr ? vm_read32(attr) : 0;
    if (!a) return 0;
    lwm_entry* e = lwm_find(a);
    if (!e) return (uint64_t)cell_ctx_code(CELL_EAGAIN);
    set_field(a, k_owner, 0);
    set_field(a, k_waiter, 0);
    set_field(a, k_attr, protocol);
    set_field(a, k_count, 0);
    set_field(a, k_sleep, 0);
    set_field(a, k_pad, 0);
    // Free again, whoever held it; a release of a free mutex is refused.
    lwm_release(e);
    return 0;
}

uint64_t lwm_destroy(uint64_t r3, uint64_t r4, uint64_t r5) {
    uint64_t n;
    if (count_report(&s_lwm_destroys, &n))
        fprintf(stderr, "[LWM] destroy #%lld lwm=0x%08X r4=0x%08X r5=0x%08X\n", (long long)n, (uint32_t)r3,
                (uint32_t)r4, (uint32_t)r5);
    if ((uint32_t)r3) lwm_remove((uint32_t)r3);
    return 0;
}

uint64_t lwcond_create(uint32_t v, uint32_t a) {
    uint32_t id = s_lwcond_id.fetch_add(1, std::memory_order_relaxed) + 1;
    if (!v) return 0;
    vm_hle_write32(v, a);
    vm_hle_write32(v + 4, id);
    return 0;
}

// Gives the mutex up for a millisecond and takes it back, as it was.
uint64_t lwcond_wait(uint32_t v) {
    if (!v) return 0;
    uint32_t a = vm_read32(v);
    if (!a) return 0;
    lwm_entry* e = lwm_find(a);
    if (!e) return 0;
    uint32_t owner = field(a, k_owner), count = field(a, k_count);
    set_field(a, k_count, 0);
    set_field(a, k_owner, 0);
    lwm_release(e);
    usleep(1000);
    WaitForSingleObject(e->sem.load(std::memory_order_relaxed), INFINITE);
    e->host_owner.store(host_me(), std::memory_order_relaxed);
    set_field(a, k_owner, owner);
    set_field(a, k_count, count >= 2 ? count : 1);
    return 0;
}

}  // namespace

// ---- context rows ---------------------------------------------------------------

void sys_lwmutex_create(ppu_context* ctx) { ctx->gpr[3] = lwm_create((uint32_t)ctx->gpr[3], (uint32_t)ctx->gpr[4]); }
void sys_lwmutex_destroy_counted(ppu_context* ctx) {
    ctx->gpr[3] = lwm_destroy(ctx->gpr[3], ctx->gpr[4], ctx->gpr[5]);
}
void sys_lwmutex_lock(ppu_context* ctx) { ctx->gpr[3] = lwm_lock(ctx, (uint32_t)ctx->gpr[3], ctx->gpr[4]); }
void sys_lwmutex_trylock(ppu_context* ctx) { ctx->gpr[3] = lwm_trylock(ctx, (uint32_t)ctx->gpr[3]); }
void sys_lwmutex_unlock(ppu_context* ctx) { ctx->gpr[3] = lwm_unlock(ctx, (uint32_t)ctx->gpr[3]); }
void sys_lwcond_create(ppu_context* ctx) { ctx->gpr[3] = lwcond_create((uint32_t)ctx->gpr[3], (uint32_t)ctx->gpr[4]); }
void sys_lwcond_destroy(ppu_context* ctx) { ctx->gpr[3] = 0; }
void sys_lwcond_signal(ppu_context* ctx) { ctx->gpr[3] = 0; }
void sys_lwcond_signal_all(ppu_context* ctx) { ctx->gpr[3] = 0; }
void sys_lwcond_signal_to(ppu_context* ctx) { ctx->gpr[3] = 0; }
void sys_lwcond_wait(ppu_context* ctx) { ctx->gpr[3] = lwcond_wait((uint32_t)ctx->gpr[3]); }

// ---- plain rows -------------------------------------------------------------------

uint64_t hle_sys_lwmutex_create(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    return lwm_create((uint32_t)r3, (uint32_t)r4);
}
uint64_t sys_lwmutex_destroy(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    return lwm_destroy(r3, r4, r5);
}
uint64_t hle_sys_lwmutex_lock(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    return lwm_lock(g_active_ctx, (uint32_t)r3, r4);
}
uint64_t hle_sys_lwmutex_trylock(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    return lwm_trylock(g_active_ctx, (uint32_t)r3);
}
uint64_t hle_sys_lwmutex_unlock(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    return lwm_unlock(g_active_ctx, (uint32_t)r3);
}
uint64_t sys_lwmutex_reset_all(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    return 0;
}
uint64_t hle_sys_lwcond_create(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    return lwcond_create((uint32_t)r3, (uint32_t)r4);
}
uint64_t hle_sys_lwcond_destroy(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    return 0;
}
uint64_t hle_sys_lwcond_signal(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    return 0;
}
uint64_t hle_sys_lwcond_signal_all(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    return 0;
}
uint64_t hle_sys_lwcond_wait(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    return lwcond_wait((uint32_t)r3);
}
