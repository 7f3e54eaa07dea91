// The cellSpurs event flags: the guest's 128-byte flag records shared with
// SPU task code, the PPU waiters' sync slots, and the workload flag a task
// run sets.
#include "runtime/hle/spurs/cellSpurs_eventflag.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "runtime/core/cell_result.h"
#include "runtime/core/host_clock.h"
#include "runtime/core/switches.h"
#include "runtime/core/vm.h"
#include "runtime/core/vm_lockline.h"
#include "runtime/hle/spurs/spurs_bytes.h"
#include "runtime/hle/spurs/spurs_taskset.h"
#include "runtime/hle/spurs/sync_lines.h"
#include "runtime/spu/spu_channels.h"

// ---- Event flags ----------------------------------------------------------------------
//
// The 128-byte guest record is shared with SPU task code, which changes its
// words through reservations: every change here is made inside the lock
// line and notified. PPU threads wait on a host sync slot per flag. No
// guest call frees a slot (spurs_event_flags_forget frees them all):
// re-initialising a flag resets its record and wakes its waiters, which test
// again, so a waiter never sleeps on a primitive that has gone away.

namespace {

constexpr uint32_t k_ef_slots = 64;
constexpr uint32_t k_ef_size = 128;
constexpr uint32_t ef_events = 0x00, ef_pending = 0x02, ef_used = 0x08, ef_modes = 0x0A, ef_no_taskset = 0x0D,
                   ef_direction = 0x0E, ef_clear = 0x0F, ef_pattern = 0x10, ef_received = 0x30, ef_task = 0x50,
                   ef_taskset = 0x70;

struct spurs_ef_sync {
    std::atomic<uint32_t> flag{0};  // 0: free
    std::mutex mu;
    std::condition_variable cv;
};

spurs_ef_sync s_ef_sync[k_ef_slots];
std::mutex s_ef_alloc_lock;  // serialises the claiming of free slots
std::atomic<uint32_t> s_ef_ppu_waiters{0};
std::atomic<uint32_t> s_workload_flag_ea{0};

// The record's u16 words, which other threads read at the same time: whole
// bytes, atomically (a flag address need not be even before it is
// initialised).
uint16_t ef_rd16(const uint8_t* rec, uint32_t off) {
    return (uint16_t)(spurs_live_rd8(rec + off) << 8 | spurs_live_rd8(rec + off + 1));
}
void ef_wr16(uint8_t* rec, uint32_t off, uint16_t v) {
    spurs_live_wr8(rec + off, (uint8_t)(v >> 8));
    spurs_live_wr8(rec + off + 1, (uint8_t)v);
}

// Under the lock line, after a change of the flag's first line.
void ef_notify(uint32_t flag) {
    if (spu_coh_is_reserved(flag & ~127u)) spu_coh_notify_write(flag & ~127u);
}

// After an SPU commit of a line: wakes the PPU waiters of the flags in it.
// Taking a slot's mutex before the broadcast orders it after a waiter's
// test, so the wake is not lost between the test and the sleep.
void ef_line_committed(uint32_t line) {
    if (s_ef_ppu_waiters.load(std::memory_order_acquire) == 0) return;
    for (spurs_ef_sync& s : s_ef_sync) {
        const uint32_t f = s.flag.load(std::memory_order_acquire);
        if (!f || (f & ~127u) != (line & ~127u)) continue;
        { std::lock_guard<std::mutex> g(s.mu); }
        s.cv.notify_all();
    }
}

spurs_ef_sync* ef_find(uint32_t flag) {
    for (spurs_ef_sync& s : s_ef_sync)
        if (s.flag.load(std::memory_order_acquire) == flag) return &s;
    return nullptr;
}

// The flag's slot, claiming a free one when it has none (`early`: the flag
// was not initialised, which is logged); null when all are taken.
spurs_ef_sync* ef_slot(uint32_t flag, bool early) {
    if (spurs_ef_sync* s = ef_find(flag)) return s;
    std::lock_guard<std::mutex> g(s_ef_alloc_lock);
    if (spurs_ef_sync* s = ef_find(flag)) return s;
    for (spurs_ef_sync& s : s_ef_sync) {
        if (s.flag.load(std::memory_order_relaxed)) continue;
        s.flag.store(flag, std::memory_order_release);
        __atomic_store_n(&g_spu_line_commit_hook, &ef_line_committed, __ATOMIC_RELEASE);
        if (early) {
            printf("[cellSpurs] event flag 0x%08X used before Initialize -- sync slot auto-allocated\n", flag);
            fflush(stdout);
        }
        return &s;
    }
    return nullptr;
}

}  // namespace

void spurs_event_flags_forget(void) {
    std::lock_guard<std::mutex> g(s_ef_alloc_lock);
    for (spurs_ef_sync& s : s_ef_sync) s.flag.store(0, std::memory_order_release);
    s_workload_flag_ea.store(0, std::memory_order_relaxed);
}

namespace {

bool ef_satisfied(uint16_t events, uint16_t pattern, bool and_mode) {
    return and_mode ? (events & pattern) == pattern : (events & pattern) != 0;
}

// SPURS_EF_WAKE_PARKED: a set no wait slot took wakes the taskset's tasks
// parked on the flag's object, else any parked task, else latches a wake
// for the taskset's next wait.
void ef_wake_parked(uint32_t flag, uint32_t taskset) {
    uint32_t woken = flag > 0x80 ? spu_taskset_signal_parked_obj(taskset, flag - 0x80) : 0;
    if (!woken) woken = spu_taskset_signal_parked_obj(taskset, 0);
    if (!woken) {
        spu_taskset_latch_wake(taskset);
        return;
    }
    static ps3_cap s_cap;
    if (ps3_cap_first(&s_cap, 12)) {
        printf("[cellSpurs] EventFlagSet 0x%08X woke %u parked task(s) on taskset 0x%08X (no wait slot)\n", flag,
               woken, taskset);
        fflush(stdout);
    }
}

// The set; the caller holds the slot's mutex.
void spurs_ef_set_locked(uint32_t flag, uint8_t* rec, uint16_t bits) {
    uint16_t satisfied = 0;
    uint32_t taskset;
    uint8_t task[16];
    uint8_t direction;
    {
        spurs_line_guard l;
        const uint16_t events = ef_rd16(rec, ef_events), used = ef_rd16(rec, ef_used),
                       pending = ef_rd16(rec, ef_pending), modes = ef_rd16(rec, ef_modes);
        const uint16_t d = (uint16_t)(events | bits);
        uint16_t taken = 0;
        for (uint32_t slot = 0; slot < 16; slot++) {
            const uint16_t sb = (uint16_t)(0x8000u >> slot);
            if (!(used & sb) || (pending & sb)) continue;
            const uint16_t p = ef_rd16(rec, ef_pattern + 2 * slot);
            const uint16_t h = (uint16_t)(d & p);
            if (!((h & p) == p || (!(modes & sb) && h))) continue;
            ef_wr16(rec, ef_received + 2 * slot, h);
            satisfied |= sb;
            taken |= h;
        }
        uint16_t next = d;
        if (satisfied) {
            ef_wr16(rec, ef_pending, (uint16_t)(pending | satisfied));
            if (spurs_live_rd8(rec + ef_clear) == 0) next = (uint16_t)(d & ~taken);
        }
        ef_wr16(rec, ef_events, next);
        ef_notify(flag);
        taskset = (uint32_t)spurs_rd64(rec + ef_taskset);
        for (uint32_t slot = 0; slot < 16; slot++) task[slot] = spurs_live_rd8(rec + ef_task + slot);
        direction = spurs_live_rd8(rec + ef_direction);
    }
    for (uint32_t slot = 0; slot < 16; slot++)
        if (satisfied & (0x8000u >> slot)) spu_taskset_signal_task(taskset, task[slot]);
    if (flag > 0x80) spu_ef_bits_post(flag - 0x80, bits);
    if (!satisfied && direction == 2 && taskset && PS3_SWITCH("SPURS_EF_WAKE_PARKED")) ef_wake_parked(flag, taskset);
}

// Clears `bits` of the events inside the lock line.
void ef_clear_bits(uint32_t flag, uint8_t* rec, uint16_t bits) {
    spurs_line_guard l;
    ef_wr16(rec, ef_events, (uint16_t)(ef_rd16(rec, ef_events) & ~bits));
    ef_notify(flag);
}

// The record of a flag call: null for a null flag or one outside guest
// memory.
uint8_t* ef_record(uint32_t flag) { return flag ? vm_host_range(flag, k_ef_size) : nullptr; }

// What Wait and TryWait start from: the record, the mask and the slot.
struct ef_wait_args {
    uint8_t* rec;
    uint8_t* mask;
    spurs_ef_sync* slot;
    uint16_t pattern;
};

uint32_t ef_wait_begin(uint32_t flag, uint32_t mask, ef_wait_args* a) {
    a->rec = ef_record(flag);
    a->mask = mask ? vm_host_range(mask, 2) : nullptr;
    if (!a->rec || !a->mask) return CELL_SPURS_TASK_ERROR_NULL_POINTER;
    a->slot = ef_slot(flag, true);
    if (!a->slot) return CELL_SPURS_TASK_ERROR_STAT;
    a->pattern = spurs_rd16(a->mask);
    return CELL_OK;
}

// SPURS_EF_STATS: waits counted per flag (8 flags; later ones are not
// counted) with their total and longest time; every 5 s, at the end of a
// wait, the figures print and start again.
constexpr uint32_t k_ef_stat_flags = 8;
constexpr uint64_t k_ef_stat_period_ns = 5000000000ull;

struct ef_stat {
    uint32_t flag;
    uint32_t waits;
    uint64_t total_ns, max_ns;
};
std::mutex s_ef_stats_lock;
ef_stat s_ef_stats[k_ef_stat_flags];  // under s_ef_stats_lock
uint64_t s_ef_stats_since = 0;         // under s_ef_stats_lock

void ef_stats_note(uint32_t flag, uint64_t start_ns) {
    const uint64_t now = ps3_mono_ns(), took = now - start_ns;
    std::lock_guard<std::mutex> g(s_ef_stats_lock);
    if (!s_ef_stats_since) s_ef_stats_since = start_ns;
    ef_stat* hit = nullptr;
    for (ef_stat& e : s_ef_stats)
        if (e.waits && e.flag == flag) hit = &e;
    for (ef_stat& e : s_ef_stats)
        if (!hit && !e.waits) hit = &(e = {flag, 0, 0, 0});
    if (hit) {
        hit->waits++;
        hit->total_ns += took;
        if (took > hit->max_ns) hit->max_ns = took;
    }
    const uint64_t span = now - s_ef_stats_since;
    if (span < k_ef_stat_period_ns) return;
    for (ef_stat& e : s_ef_stats) {
        if (!e.waits) continue;
        printf("[ef-stats] flag=0x%08X waits=%.1f/s mean=%.0fus max=%.0fus%c", e.flag, e.waits * 1e9 / (double)span,
               (double)e.total_ns / e.waits / 1e3, (double)e.max_ns / 1e3, '\n');
        e = {};
    }
    fflush(stdout);
    s_ef_stats_since = now;
}

// SPURS_EF_FORCE: a wait blocked for 1,000 time-outs gets its pattern
// ORed into the events, so that a run can go on past a set that never
// comes (for comparing runs, not for play).
constexpr uint32_t k_ef_force_timeouts = 1000;

void ef_force(uint32_t flag, uint8_t* rec, uint16_t pattern) {
    printf("[cellSpurs] EventFlagWait: SPURS_EF_FORCE -- faking pattern 0x%04X (NOT real; A/B only)\n", pattern);
    fflush(stdout);
    spurs_line_guard l;
    ef_wr16(rec, ef_events, (uint16_t)(ef_rd16(rec, ef_events) | pattern));
    ef_notify(flag);
}

}  // namespace

// Sets bits of a flag from SPU code: the PPU set without its trace line
// and without a result.
void spurs_ef_set_from_spu(uint32_t flag, uint32_t bits) {
    uint8_t* rec = ef_record(flag);
    spurs_ef_sync* s = rec ? ef_slot(flag, true) : nullptr;
    if (!s) return;
    {
        std::lock_guard<std::mutex> g(s->mu);
        spurs_ef_set_locked(flag, rec, (uint16_t)bits);
    }
    s->cv.notify_all();
}

uint64_t cellSpursEventFlagInitialize(uint64_t taskset_r, uint64_t flag_r, uint64_t clear_r, uint64_t dir_r, uint64_t,
                                      uint64_t, uint64_t, uint64_t) {
    const uint32_t flag = spurs_lo32(flag_r), taskset = spurs_lo32(taskset_r);
    const uint32_t clear_mode = (uint8_t)clear_r, direction = (uint8_t)dir_r;
    if (!flag) return CELL_SPURS_TASK_ERROR_NULL_POINTER;
    if (flag & 127) return CELL_SPURS_TASK_ERROR_ALIGN;
    uint8_t* rec = ef_record(flag);
    if (!rec) return CELL_SPURS_TASK_ERROR_NULL_POINTER;
    uint8_t fresh[k_ef_size] = {};
    fresh[ef_direction] = (uint8_t)direction;
    fresh[ef_clear] = (uint8_t)clear_mode;
    if (taskset) {
        for (int i = 0; i < 4; i++) fresh[ef_taskset + 4 + i] = (uint8_t)(taskset >> (24 - 8 * i));
    } else {
        fresh[ef_no_taskset] = 1;
        s_workload_flag_ea.store(flag, std::memory_order_release);
    }
    spurs_ef_sync* s = ef_slot(flag, false);
    if (!s) {
        sync_lines_store(rec, flag, fresh, k_ef_size);
        printf("[cellSpurs] EventFlagInitialize: no free sync slots!\n");
        fflush(stdout);
        return CELL_SPURS_TASK_ERROR_NOMEM;
    }
    {
        // Waiters of an earlier life of the flag wake and test the new record.
        std::lock_guard<std::mutex> g(s->mu);
        spurs_line_guard l;
        for (uint32_t i = 0; i < k_ef_size; i++) spurs_live_wr8(rec + i, fresh[i]);
        ef_notify(flag);
    }
    s->cv.notify_all();
    printf("[cellSpurs] EventFlagInitialize(clearMode=%u, direction=%u) flagEA=0x%08X taskset=0x%08X\n", clear_mode,
           direction, flag, taskset);
    fflush(stdout);
    return CELL_OK;
}

uint64_t _cellSpursEventFlagInitialize(uint64_t, uint64_t taskset, uint64_t flag, uint64_t clear_mode,
                                       uint64_t direction, uint64_t, uint64_t, uint64_t) {
    printf("[cellSpurs] _EventFlagInitialize(clearMode=%u, dir=%u)\n", (uint8_t)clear_mode, (uint8_t)direction);
    fflush(stdout);
    if (!spurs_lo32(flag)) return CELL_SPURS_TASK_ERROR_NULL_POINTER;
    return cellSpursEventFlagInitialize(taskset, flag, clear_mode, direction, 0, 0, 0, 0);
}

uint64_t cellSpursEventFlagSet(uint64_t flag_r, uint64_t bits_r, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                               uint64_t) {
    const uint32_t flag = spurs_lo32(flag_r);
    const uint16_t bits = (uint16_t)bits_r;
    uint8_t* rec = ef_record(flag);
    if (!rec) return CELL_SPURS_TASK_ERROR_NULL_POINTER;
    spurs_ef_sync* s = ef_slot(flag, true);
    if (!s) return CELL_SPURS_TASK_ERROR_STAT;
    static std::atomic<uint32_t> s_calls{0};
    const uint32_t n = s_calls.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n <= 40 || n % 1000 == 0) {
        printf("[cellSpurs] EventFlagSet#%u flagEA=0x%08X bits=0x%04X events=0x%04X used=0x%04X pend=0x%04X "
               "mode=0x%04X\n",
               n, flag, bits, ef_rd16(rec, ef_events), ef_rd16(rec, ef_used), ef_rd16(rec, ef_pending),
               ef_rd16(rec, ef_modes));
        fflush(stdout);
    }
    {
        std::lock_guard<std::mutex> g(s->mu);
        spurs_ef_set_locked(flag, rec, bits);
    }
    // After the unlock, so that a woken waiter does not block on the mutex.
    s->cv.notify_all();
    return CELL_OK;
}

uint64_t cellSpursEventFlagWait(uint64_t flag_r, uint64_t mask_r, uint64_t mode_r, uint64_t, uint64_t, uint64_t,
                                uint64_t, uint64_t) {
    const uint32_t flag = spurs_lo32(flag_r);
    ef_wait_args a;
    if (const uint32_t rc = ef_wait_begin(flag, spurs_lo32(mask_r), &a)) return rc;
    const bool and_mode = (uint32_t)mode_r == 1;
    static std::atomic<uint32_t> s_blocked_lines{0}, s_wakes{0};
    const bool stats = PS3_SWITCH("SPURS_EF_STATS");
    const uint64_t start_ns = stats ? ps3_mono_ns() : 0;
    std::unique_lock<std::mutex> g(a.slot->mu);
    s_ef_ppu_waiters.fetch_add(1, std::memory_order_acq_rel);
    uint32_t timeouts = 0;
    uint16_t events;
    while (!ef_satisfied(events = ef_rd16(a.rec, ef_events), a.pattern, and_mode)) {
        if (a.slot->cv.wait_for(g, std::chrono::milliseconds(2)) != std::cv_status::timeout) continue;
        if (++timeouts % 500 == 0 && s_blocked_lines.fetch_add(1, std::memory_order_relaxed) < 24) {
            printf("[cellSpurs] EventFlagWait BLOCKED tid=%lu %us on pattern 0x%04X (mode=%s, bits=0x%04X) "
                   "flagEA=0x%08X -- waiting for an SPU workload to cellSpursEventFlagSet it\n",
                   spurs_host_tid(), timeouts / 500, a.pattern, and_mode ? "AND" : "OR", events, flag);
            fflush(stdout);
        }
        if (timeouts == k_ef_force_timeouts && PS3_SWITCH("SPURS_EF_FORCE")) ef_force(flag, a.rec, a.pattern);
    }
    s_ef_ppu_waiters.fetch_sub(1, std::memory_order_acq_rel);
    spurs_wr16(a.mask, events);
    const uint32_t w = s_wakes.fetch_add(1, std::memory_order_relaxed) + 1;
    if (w <= 40) {
        printf("[cellSpurs] EventFlagWait WAKE tid=%lu flagEA=0x%08X pattern=0x%04X got=0x%04X (waits=%u)\n",
               spurs_host_tid(), flag, a.pattern, events, w);
        fflush(stdout);
    }
    if (spurs_live_rd8(a.rec + ef_clear) == 0) ef_clear_bits(flag, a.rec, a.pattern);
    g.unlock();
    if (stats) ef_stats_note(flag, start_ns);
    return CELL_OK;
}

uint64_t cellSpursEventFlagTryWait(uint64_t flag_r, uint64_t mask_r, uint64_t mode_r, uint64_t, uint64_t, uint64_t,
                                   uint64_t, uint64_t) {
    const uint32_t flag = spurs_lo32(flag_r);
    ef_wait_args a;
    if (const uint32_t rc = ef_wait_begin(flag, spurs_lo32(mask_r), &a)) return rc;
    std::lock_guard<std::mutex> g(a.slot->mu);
    const uint16_t events = ef_rd16(a.rec, ef_events);
    if (!ef_satisfied(events, a.pattern, (uint32_t)mode_r == 1)) return CELL_SPURS_TASK_ERROR_BUSY;
    spurs_wr16(a.mask, events);
    if (spurs_live_rd8(a.rec + ef_clear) == 0) ef_clear_bits(flag, a.rec, a.pattern);
    return CELL_OK;
}

uint64_t cellSpursEventFlagClear(uint64_t flag_r, uint64_t bits, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                 uint64_t) {
    const uint32_t flag = spurs_lo32(flag_r);
    uint8_t* rec = ef_record(flag);
    if (!rec) return CELL_SPURS_TASK_ERROR_NULL_POINTER;
    spurs_ef_sync* s = ef_slot(flag, true);
    if (!s) return CELL_SPURS_TASK_ERROR_STAT;
    std::lock_guard<std::mutex> g(s->mu);
    ef_clear_bits(flag, rec, (uint16_t)bits);
    return CELL_OK;
}

uint64_t cellSpursEventFlagGetDirection(uint64_t flag_r, uint64_t out_r, uint64_t, uint64_t, uint64_t, uint64_t,
                                        uint64_t, uint64_t) {
    const uint8_t* rec = ef_record(spurs_lo32(flag_r));
    uint8_t* out = spurs_lo32(out_r) ? vm_host_range(spurs_lo32(out_r), 4) : nullptr;
    if (!rec || !out) return CELL_SPURS_TASK_ERROR_NULL_POINTER;
    const uint32_t dir = spurs_live_rd8(rec + ef_direction);
    out[0] = out[1] = out[2] = 0;
    out[3] = (uint8_t)dir;
    return CELL_OK;
}

namespace {

// Queues are not attached to event flags here: the calls only log.
uint64_t ef_queue_call(uint64_t flag, const char* line) {
    if (!ef_record(spurs_lo32(flag))) return CELL_SPURS_TASK_ERROR_NULL_POINTER;
    printf("%s\n", line);
    fflush(stdout);
    return CELL_OK;
}

}  // namespace

uint32_t spurs_workload_flag_set(uint64_t bits) {
    const uint32_t flag = s_workload_flag_ea.load(std::memory_order_acquire);
    if (!spurs_lo32(bits)) return spurs_lo32(bits);
    if (!flag) return 0;
    return (uint32_t)cellSpursEventFlagSet(flag, bits, 0, 0, 0, 0, 0, 0);
}

uint64_t cellSpursEventFlagAttachLv2EventQueue(uint64_t flag, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                               uint64_t, uint64_t) {
    return ef_queue_call(flag, "[cellSpurs] EventFlagAttachLv2EventQueue()");
}

uint64_t cellSpursEventFlagDetachLv2EventQueue(uint64_t flag, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                               uint64_t, uint64_t) {
    return ef_queue_call(flag, "[cellSpurs] EventFlagDetachLv2EventQueue()");
}
