// The cellSpurs firmware library.
//
// Entry points without a handler of their own are listed with PS3_HLE_DEFAULT:
// they log their first call and answer CELL_OK.
#include "runtime/hle/spurs/cellSpurs.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "runtime/core/cell_result.h"
#include "runtime/core/compat/win32.h"
#include "runtime/core/hle_registry.h"
#include "runtime/core/switches.h"
#include "runtime/core/vm.h"
#include "runtime/core/vm_access.h"
#include "runtime/core/vm_lockline.h"
#include "runtime/hle/spurs/spu_workload.h"
#include "runtime/hle/spurs/spurs_jobchain.h"
#include "runtime/hle/spurs/spurs_pm.h"
#include "runtime/hle/spurs/spurs_taskset.h"
#include "runtime/hle/spurs/sync_lines.h"
#include "runtime/lv2/sys_event.h"
#include "runtime/spu/spu_channels.h"
#include "runtime/spu/spu_driver.h"

#define PS3_HLE_LIBRARY "cellSpurs"


// ---- Instances, workloads and the kernel ------------------------------------------
//
// The guest's CellSpurs record (4096 bytes) keeps the platform's big-endian
// layout, so that guest code and SPU code reading it see the ready counts,
// contention and signal bits the kernel keeps. The host records beside it:
// four instances, sixteen workloads shared by them all, a policy-module
// cache per workload. Lock order: instance lock, registry lock, lock line;
// the queue lock is never nested with them.

namespace {

constexpr uint32_t k_instances = 4;
constexpr uint32_t k_workloads = 16;
constexpr uint32_t k_lanes = 6;
constexpr uint32_t k_ports = 64;
constexpr uint32_t k_listed_queues = 8;
constexpr uint32_t k_record_size = 4096;
constexpr uint32_t k_attr_size = 192;
constexpr uint32_t k_stack = 0x100000;
constexpr uint32_t k_no_wait = 0xFFFFFFFFu;

// CellSpurs offsets.
constexpr uint32_t o_ready = 0x00, o_idle = 0x10, o_contention = 0x20, o_min = 0x40, o_max = 0x50;
constexpr uint32_t o_flag = 0x60, o_signal = 0x70, o_nspus = 0x76, o_state = 0x80, o_enabled = 0xB0;
constexpr uint32_t o_added = 0xBD, o_info = 0xB00;

struct spurs_pm_lane {
    spurs_instance* inst;
    uint32_t index;
    uint32_t wid;
    uint32_t spurs;
    uint32_t size;
    spu_fn entry;
    int32_t image;
    uint32_t has_work;
    uint32_t pm_ea;  // the policy module's guest address
    uint64_t arg;
    HANDLE thread;
};

}  // namespace

struct spurs_instance {
    std::atomic<uint32_t> address;
    uint32_t nspus;
    char name[16];
    uint32_t active;
    uint32_t stop;
    uint32_t initialising;
    void* lock;
    void* wake;       // the kernel's: a new pass is wanted
    void* lane_wake;  // the lanes': work was handed out, or the instance stops
    HANDLE kernel;
    spurs_pm_lane lanes[k_lanes];
    uint8_t running[k_workloads];
    uint8_t backoff[k_workloads];
    uint32_t cursor;
    uint32_t passes;
};

namespace {

struct spurs_workload {
    int32_t in_use;
    uint64_t pm;
    uint32_t size;
    uint64_t data;
    uint32_t owner;
    uint8_t priority[8];
    uint32_t min_contention;
    uint32_t max_contention;
    uint32_t ready;
    uint32_t taskset;
};

struct spurs_wkl_pm {
    spu_fn entry;
    int32_t image;
    int32_t state;  // 0 not resolved, 1 resolved, -1 not available
};

spurs_instance s_inst[k_instances];
void* s_inst_directory_lock = nullptr;
spurs_workload s_workloads[k_workloads];
spurs_wkl_pm s_wkl_pm[k_workloads];
void* s_workload_registry_lock = nullptr;

uint32_t s_spurs_port_queue[k_ports];
uint32_t s_spurs_event_queue_n = 0;
uint32_t s_spurs_event_queue[k_listed_queues];
uint32_t s_spurs_event_queue_owner[k_listed_queues];
void* s_spurs_queue_lock = nullptr;

struct srw_guard {
    explicit srw_guard(void** l) : lock(l) { AcquireSRWLockExclusive(lock); }
    ~srw_guard() { ReleaseSRWLockExclusive(lock); }
    srw_guard(const srw_guard&) = delete;
    srw_guard& operator=(const srw_guard&) = delete;
    void** lock;
};

struct line_guard {
    line_guard() { spu_lockline_lock(); }
    ~line_guard() { spu_lockline_unlock(); }
    line_guard(const line_guard&) = delete;
    line_guard& operator=(const line_guard&) = delete;
};

uint32_t g32(uint64_t r) { return (uint32_t)r; }

void bump(spurs_instance* in) { WakeAllConditionVariable(&in->wake); }
void wake_lanes(spurs_instance* in) { WakeAllConditionVariable(&in->lane_wake); }
// Stopping reaches the kernel and every lane.
void bump_all(spurs_instance* in) {
    bump(in);
    wake_lanes(in);
}

// The record's host bytes; null when it lies outside guest memory.
uint8_t* record(uint32_t spurs) { return vm_host_range(spurs, k_record_size); }

// Under the lock line, after a change of the record's first 128 bytes.
void notify_first_line(uint32_t spurs) {
    const uint32_t line = spurs & ~127u;
    if (spu_coh_is_reserved(line)) spu_coh_notify_write(line);
}

// The ready-count and contention bytes, which guest and SPU code read while
// the kernel and the lanes change them: whole-byte atomic accesses.
uint8_t live_rd8(const uint8_t* p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }
void live_wr8(uint8_t* p, uint8_t v) { __atomic_store_n(p, v, __ATOMIC_RELAXED); }

uint16_t rd16(const uint8_t* p) { return (uint16_t)(p[0] << 8 | p[1]); }
void wr16(uint8_t* p, uint16_t v) {
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}
uint32_t rd32(const uint8_t* p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }
uint64_t rd64(const uint8_t* p) { return (uint64_t)rd32(p) << 32 | rd32(p + 4); }

spurs_instance* find_instance(uint32_t spurs) {
    for (spurs_instance& in : s_inst)
        if (in.address.load(std::memory_order_acquire) == spurs) return &in;
    return nullptr;
}

// The workload's current-contention byte follows the host running count.
void write_contention(spurs_instance* in, uint32_t wid) {
    uint8_t* rec = record(in->address.load(std::memory_order_relaxed));
    if (!rec) return;
    line_guard l;
    live_wr8(rec + o_contention + wid, in->running[wid]);
    notify_first_line(in->address.load(std::memory_order_relaxed));
}

// ---- The kernel ------------------------------------------------------------------

unsigned long host_tid(void) { return (unsigned long)syscall(SYS_gettid); }

// Resolves the policy module of `wid` once per added workload. Its bytes
// are the guest range the workload names; one outside guest memory is a
// module not available.
void resolve_pm(uint32_t wid) {
    const spurs_workload& w = s_workloads[wid];
    spurs_wkl_pm& c = s_wkl_pm[wid];
    const uint8_t* pm = w.size ? vm_host_range(g32(w.pm), w.size) : nullptr;
    uint64_t fp = pm ? spu_workload_fingerprint(pm, w.size) : 0;
    int32_t image = 0;
    spu_fn entry = pm ? spu_workload_find_img(fp, &image) : nullptr;
    if (entry) {
        c = {entry, image, 1};
        printf("[cellSpurs] wid=%u PM resolved (fp=0x%016llX image=%d)\n", wid, (unsigned long long)fp, image);
    } else {
        c = {nullptr, 0, -1};
        printf("[cellSpurs] wid=%u PM NOT LIFTED (fp=0x%016llX size=%u) -- workload will not run\n", wid,
               (unsigned long long)fp, w.size);
    }
    fflush(stdout);
}

// Under the instance lock and the registry lock: one pass over the idle
// lanes; how many were given work (the caller wakes them).
uint32_t kernel_pass_locked(spurs_instance* in) {
    const uint32_t spurs = in->address.load(std::memory_order_relaxed);
    uint8_t* rec = record(spurs);
    if (!rec) return 0;
    uint32_t started = 0;
    in->passes++;
    const uint32_t enabled = rd32(rec + o_enabled);
    for (uint32_t lane = 0; lane < in->nspus && lane < k_lanes; lane++) {
        spurs_pm_lane& ln = in->lanes[lane];
        if (ln.has_work) continue;
        for (uint32_t t = 0; t < k_workloads; t++) {
            const uint32_t wid = in->cursor;
            in->cursor = (in->cursor + 1) % k_workloads;
            const spurs_workload& w = s_workloads[wid];
            const uint8_t* info = rec + o_info + 0x20 * wid;
            if (!(enabled & (0x80000000u >> wid)) || rec[o_state + wid] != 2) continue;
            if (!w.in_use || w.owner != spurs || w.taskset) continue;
            if (!info[0x18 + lane]) continue;
            if (!rec[o_max + wid] || in->running[wid] >= rec[o_max + wid]) continue;
            if (s_wkl_pm[wid].state == 0) resolve_pm(wid);
            if (s_wkl_pm[wid].state != 1) continue;
            const uint16_t bit = (uint16_t)(0x8000u >> wid);
            if (live_rd8(rec + o_ready + wid) || (rd16(rec + o_signal) & bit)) {
                in->backoff[wid] = 0;
            } else if (in->passes & ((1u << in->backoff[wid]) - 1)) {
                continue;
            }
            {
                line_guard l;
                if (const uint8_t ready = live_rd8(rec + o_ready + wid)) live_wr8(rec + o_ready + wid, ready - 1);
                const uint16_t sig = rd16(rec + o_signal);
                if (sig & bit) wr16(rec + o_signal, (uint16_t)(sig & ~bit));
                notify_first_line(spurs);
            }
            ln.entry = s_wkl_pm[wid].entry;
            ln.image = s_wkl_pm[wid].image;
            ln.pm_ea = g32(w.pm);
            ln.size = w.size;
            ln.arg = rd64(info + 8);
            ln.wid = wid;
            ln.spurs = spurs;
            in->running[wid]++;
            write_contention(in, wid);
            ln.has_work = 1;
            started++;
            break;
        }
    }
    return started;
}

// Under the instance lock.
uint32_t kernel_pass(spurs_instance* in) {
    srw_guard reg(&s_workload_registry_lock);
    return kernel_pass_locked(in);
}

DWORD spurs_kernel_thread(LPVOID arg) {
    spurs_instance* in = (spurs_instance*)arg;
    fprintf(stderr, "[HOSTTID] spurs_kernel=%lu\n", host_tid());
    const bool no_pm = PS3_SWITCH("PS3_NO_SPURS_PM");
    AcquireSRWLockExclusive(&in->lock);
    if (!in->stop) SleepConditionVariableSRW(&in->wake, &in->lock, 1);
    while (!in->stop) {
        if (!no_pm && kernel_pass(in)) {
            // The lanes given work wake once the lock is free for them.
            ReleaseSRWLockExclusive(&in->lock);
            wake_lanes(in);
            AcquireSRWLockExclusive(&in->lock);
        }
        if (in->stop) break;
        SleepConditionVariableSRW(&in->wake, &in->lock, 1);
    }
    ReleaseSRWLockExclusive(&in->lock);
    return 0;
}

DWORD spurs_pm_worker(LPVOID arg) {
    spurs_pm_lane* ln = (spurs_pm_lane*)arg;
    spurs_instance* in = ln->inst;
    fprintf(stderr, "[HOSTTID] spurs_pm_worker=%lu\n", host_tid());
    AcquireSRWLockExclusive(&in->lock);
    for (;;) {
        while (!ln->has_work) {
            if (in->stop) {
                ReleaseSRWLockExclusive(&in->lock);
                return 0;
            }
            SleepConditionVariableSRW(&in->lane_wake, &in->lock, k_no_wait);
        }
        const spurs_pm_lane job = *ln;
        ReleaseSRWLockExclusive(&in->lock);
        spu_run_policy_module(job.entry, job.image, job.pm_ea, job.size, job.arg, job.wid, job.spurs, job.index);
        const uint32_t polls = g_spurs_pm_polls;
        AcquireSRWLockExclusive(&in->lock);
        if (in->running[job.wid]) in->running[job.wid]--;
        write_contention(in, job.wid);
        if (polls) in->backoff[job.wid] = 0;
        else if (in->backoff[job.wid] < 4) in->backoff[job.wid]++;
        ln->has_work = 0;
        bump(in);
    }
}

void join_thread(HANDLE* h) {
    if (!*h) return;
    WaitForSingleObject(*h, INFINITE);
    CloseHandle(*h);
    *h = nullptr;
}

uint32_t spurs_scheduler_start(spurs_instance* in) {
    in->stop = 0;
    memset(in->running, 0, sizeof in->running);
    memset(in->backoff, 0, sizeof in->backoff);
    in->cursor = 0;
    in->passes = 0;
    bool ok = true;
    for (uint32_t i = 0; i < in->nspus && ok; i++) {
        spurs_pm_lane& ln = in->lanes[i];
        memset(&ln, 0, sizeof ln);
        ln.inst = in;
        ln.index = i;
        ln.thread = CreateThread(nullptr, k_stack, spurs_pm_worker, &ln, 0, nullptr);
        ok = ln.thread != nullptr;
    }
    if (ok) {
        in->kernel = CreateThread(nullptr, k_stack, spurs_kernel_thread, in, 0, nullptr);
        if (in->kernel) return CELL_OK;
    }
    {
        srw_guard g(&in->lock);
        in->stop = 1;
        bump_all(in);
    }
    for (spurs_pm_lane& ln : in->lanes) join_thread(&ln.thread);
    srw_guard g(&in->lock);
    in->active = 0;
    in->stop = 0;
    return CELL_SPURS_CORE_ERROR_NOMEM;
}

// ---- Instances ---------------------------------------------------------------------

uint32_t spurs_initialize_common(uint32_t spurs, uint32_t nspus, const uint8_t* attr) {
    if (nspus < 1 || nspus > k_lanes) return CELL_SPURS_CORE_ERROR_INVAL;
    uint8_t* rec = record(spurs);
    if (!rec) return CELL_SPURS_CORE_ERROR_NULL_POINTER;
    spurs_instance* in = nullptr;
    {
        srw_guard dir(&s_inst_directory_lock);
        in = find_instance(spurs);
        if (!in) in = find_instance(0);
        if (!in) return CELL_SPURS_CORE_ERROR_NOMEM;
        srw_guard g(&in->lock);
        if (in->active || in->stop || in->initialising) return CELL_SPURS_CORE_ERROR_BUSY;
        in->initialising = 1;
        in->active = 1;
        in->address.store(spurs, std::memory_order_release);
    }
    memset(in->name, 0, sizeof in->name);
    if (attr) memcpy(in->name, attr + 36, 15);
    in->nspus = nspus;
    memset(rec, 0, k_record_size);
    rec[o_nspus] = (uint8_t)nspus;
    vm_write64(spurs + o_flag, ~0ull);
    const uint32_t rc = spurs_scheduler_start(in);
    srw_guard g(&in->lock);
    in->initialising = 0;
    if (rc != CELL_OK) {
        in->address.store(0, std::memory_order_release);
        return rc;
    }
    printf("[cellSpurs] Initialize \"%s\" ea=0x%08X nSpus=%u (real BE instance + kernel poll)\n", in->name, spurs,
           nspus);
    fflush(stdout);
    return CELL_OK;
}

// Under the queue lock: whether any port holds `queue`.
bool queue_has_port(uint32_t queue) {
    for (uint32_t q : s_spurs_port_queue)
        if (q == queue) return true;
    return false;
}

// Under the queue lock: drops the list's entries whose queue no port holds,
// so that nothing reaches a queue detached from every port (nor, once its id
// is reused, an unrelated queue).
void queue_list_prune(void) {
    uint32_t n = 0;
    for (uint32_t i = 0; i < s_spurs_event_queue_n; i++) {
        if (!queue_has_port(s_spurs_event_queue[i])) continue;
        s_spurs_event_queue[n] = s_spurs_event_queue[i];
        s_spurs_event_queue_owner[n] = s_spurs_event_queue_owner[i];
        n++;
    }
    s_spurs_event_queue_n = n;
}

uint32_t attr_initialize(uint32_t attr_ea, uint32_t nspus, uint32_t priority) {
    uint8_t* attr = vm_host_range(attr_ea, k_attr_size);
    if (!attr_ea || !attr) return CELL_SPURS_CORE_ERROR_NULL_POINTER;
    memset(attr, 0, k_attr_size);
    const int32_t n = (nspus >= 1 && nspus <= 8) ? (int32_t)nspus : 1;
    memcpy(attr, &n, 4);
    for (int i = 0; i < 8; i++) memcpy(attr + 4 + 4 * i, &priority, 4);
    printf("[cellSpurs] AttributeInitialize(nSpus=%d)\n", n);
    return CELL_OK;
}

// ---- Workloads ---------------------------------------------------------------------

// The API lock held: the workload is in use and the instance's.
bool owned(spurs_instance* in, uint32_t wid) {
    return s_workloads[wid].in_use && s_workloads[wid].owner == in->address.load(std::memory_order_relaxed);
}

uint32_t ready_exchange(uint32_t spurs, uint32_t wid, uint32_t old_ea, uint32_t compare, uint32_t swap, bool cmp) {
    if (!spurs || !old_ea) return CELL_SPURS_CORE_ERROR_NULL_POINTER;
    if (wid >= k_workloads) return CELL_SPURS_CORE_ERROR_INVAL;
    spurs_instance* in = nullptr;
    uint32_t rc = spurs_api_lock(spurs, &in);
    if (rc) return rc;
    if (!owned(in, wid)) {
        spurs_api_unlock(in);
        return CELL_SPURS_CORE_ERROR_SRCH;
    }
    uint8_t* rec = record(spurs);
    uint32_t old = 0;
    if (rec) {
        line_guard l;
        old = live_rd8(rec + o_ready + wid);
        if (!cmp || compare == old) {
            live_wr8(rec + o_ready + wid, (uint8_t)swap);
            s_workloads[wid].ready = swap;
            notify_first_line(spurs);
        }
    }
    vm_hle_write32(old_ea, old);
    spurs_api_unlock(in);
    return CELL_OK;
}

const char* guest_text(uint32_t ea) {
    if (!ea) return "-";
    const uint8_t* p = vm_host_range(ea, 1);
    if (!p) return "-";
    // A name runs to its NUL or to the end of guest memory.
    const uint64_t room = vm_limit() - ea;
    return memchr(p, 0, room < 256 ? room : 256) ? (const char*)p : "-";
}

void dump_words(const uint8_t* p, uint32_t words) {
    for (uint32_t i = 0; i < words; i++) {
        if (i && i % 4 == 0) printf("\n    +%02X:", i * 4);
        printf(" %08X", rd32(p + 4 * i));
    }
    printf("\n");
}

uint32_t workload_attr_initialize(uint32_t attr, uint32_t revision, uint32_t sdk, uint32_t pm, uint32_t size,
                                  uint64_t data, uint32_t priority, uint32_t min_contention) {
    if (!attr || !vm_host_range(attr, 56)) return CELL_SPURS_CORE_ERROR_NULL_POINTER;
    uint8_t prio[8] = {};
    if (priority && !vm_copy_from_guest(prio, priority, 8)) return CELL_SPURS_CORE_ERROR_NULL_POINTER;
    vm_hle_write32(attr + 0, revision);
    vm_hle_write32(attr + 4, sdk);
    vm_hle_write32(attr + 8, pm);
    vm_hle_write32(attr + 12, size);
    vm_hle_write64(attr + 16, data);
    for (int i = 0; i < 8; i++) vm_hle_write8(attr + 24 + i, prio[i]);
    vm_hle_write32(attr + 32, min_contention);
    vm_hle_write32(attr + 36, 1);
    for (uint32_t at = 40; at < 56; at += 4) vm_hle_write32(attr + at, 0);
    printf("[cellSpurs] _WorkloadAttributeInitialize(attr=0x%08X pm=0x%08X size=%u data=0x%llX minC=%u)\n", attr, pm,
           size, (unsigned long long)data, min_contention);
    return CELL_OK;
}

}  // namespace

uint32_t spurs_api_lock(uint32_t spurs, spurs_instance** out) {
    spurs_instance* in = find_instance(spurs);
    if (!spurs || !in) return CELL_SPURS_CORE_ERROR_STAT;
    AcquireSRWLockExclusive(&in->lock);
    if (in->address.load(std::memory_order_relaxed) != spurs || !in->active || in->stop || in->initialising) {
        ReleaseSRWLockExclusive(&in->lock);
        return CELL_SPURS_CORE_ERROR_BUSY;
    }
    AcquireSRWLockExclusive(&s_workload_registry_lock);
    *out = in;
    return CELL_OK;
}

void spurs_api_unlock(spurs_instance* in) {
    // The change is considered at once: the caller makes the kernel's pass
    // itself, so a lane it hands work to is one wake-up away, not two.
    const uint32_t started = PS3_SWITCH("PS3_NO_SPURS_PM") ? 0 : kernel_pass_locked(in);
    ReleaseSRWLockExclusive(&s_workload_registry_lock);
    ReleaseSRWLockExclusive(&in->lock);
    // After the release, so that the woken find the lock free. A waiter
    // samples the generation while it holds the lock, so no wake is lost.
    if (started) wake_lanes(in);
    else bump(in);
}

uint32_t spurs_remove_workload_locked(spurs_instance* in, uint32_t wid) {
    const uint32_t spurs = in->address.load(std::memory_order_relaxed);
    spurs_workload& w = s_workloads[wid];
    if (w.taskset) {
        const uint8_t* bits = vm_host_range(w.taskset + 0x30, 16);
        bool enabled = false;
        if (bits) {
            line_guard l;
            for (int i = 0; i < 16; i++) enabled |= bits[i] != 0;
        }
        if (enabled) return CELL_SPURS_CORE_ERROR_BUSY;
    }
    if (in->running[wid] || spurs_policy_release_workload(spurs, wid) != 0) return CELL_SPURS_CORE_ERROR_BUSY;
    w.in_use = 0;
    for (uint32_t at = 0; at < 0x20; at += 8) vm_hle_write64(spurs + o_info + 0x20 * wid + at, 0);
    if (uint8_t* rec = record(spurs)) rec[o_state + wid] = 3;
    vm_hle_write32(spurs + o_enabled, vm_read32(spurs + o_enabled) & ~(0x80000000u >> wid));
    s_wkl_pm[wid] = {};
    printf("[cellSpurs] RemoveWorkload(wid=%u)\n", wid);
    return CELL_OK;
}

uint32_t spurs_port_queue(uint32_t port) {
    if (port >= k_ports) return 0;
    srw_guard g(&s_spurs_queue_lock);
    return s_spurs_port_queue[port];
}

uint32_t spurs_attached_queues(uint32_t* out, uint32_t max) {
    srw_guard g(&s_spurs_queue_lock);
    for (uint32_t i = 0; i < s_spurs_event_queue_n && i < max; i++) out[i] = s_spurs_event_queue[i];
    return s_spurs_event_queue_n;
}

uint32_t spurs_kernel_pass(uint32_t spurs) {
    spurs_instance* in = find_instance(spurs);
    if (!spurs || !in) return 0;
    uint32_t started = 0;
    {
        srw_guard g(&in->lock);
        if (!in->active || in->stop) return 0;
        started = kernel_pass(in);
    }
    if (started) wake_lanes(in);
    return started;
}

// ---- The firmware functions ----------------------------------------------------------

uint64_t cellSpursInitialize(uint64_t spurs, uint64_t nspus, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                             uint64_t) {
    if (!g32(spurs)) return CELL_SPURS_CORE_ERROR_NULL_POINTER;
    return spurs_initialize_common(g32(spurs), g32(nspus), nullptr);
}

uint64_t cellSpursInitializeWithAttribute(uint64_t spurs, uint64_t attr_ea, uint64_t, uint64_t, uint64_t, uint64_t,
                                          uint64_t, uint64_t) {
    const uint8_t* attr = vm_host_range(g32(attr_ea), k_attr_size);
    if (!g32(spurs) || !g32(attr_ea) || !attr) return CELL_SPURS_CORE_ERROR_NULL_POINTER;
    int32_t n;
    memcpy(&n, attr, 4);
    return spurs_initialize_common(g32(spurs), (uint32_t)n, attr);
}

uint64_t cellSpursFinalize(uint64_t spurs_r, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    const uint32_t spurs = g32(spurs_r);
    if (!spurs) return CELL_SPURS_CORE_ERROR_NULL_POINTER;
    spurs_instance* in = find_instance(spurs);
    if (!in) return CELL_SPURS_CORE_ERROR_STAT;
    {
        srw_guard g(&in->lock);
        if (in->address.load(std::memory_order_relaxed) != spurs || !in->active) return CELL_SPURS_CORE_ERROR_STAT;
        if (in->stop || in->initialising) return CELL_SPURS_CORE_ERROR_BUSY;
        for (uint8_t r : in->running)
            if (r) return CELL_SPURS_CORE_ERROR_BUSY;
        in->stop = 1;
        bump_all(in);
    }
    join_thread(&in->kernel);
    for (uint32_t i = 0; i < in->nspus; i++) join_thread(&in->lanes[i].thread);
    {
        srw_guard g(&in->lock);
        in->active = 0;
    }
    spurs_policy_release_instance(spurs);
    {
        srw_guard g(&s_workload_registry_lock);
        for (uint32_t wid = 0; wid < k_workloads; wid++) {
            if (!s_workloads[wid].in_use || s_workloads[wid].owner != spurs) continue;
            s_workloads[wid] = {};
            s_wkl_pm[wid] = {};
        }
    }
    {
        srw_guard g(&s_spurs_queue_lock);
        uint32_t n = 0;
        for (uint32_t i = 0; i < s_spurs_event_queue_n; i++) {
            const uint32_t q = s_spurs_event_queue[i], owner = s_spurs_event_queue_owner[i];
            if (owner && owner != spurs) {
                s_spurs_event_queue[n] = q;
                s_spurs_event_queue_owner[n] = owner;
                n++;
                continue;
            }
            for (uint32_t& p : s_spurs_port_queue)
                if (p == q) p = 0;
            sys_event_queue_cancel_by_id(q);
        }
        s_spurs_event_queue_n = n;
    }
    srw_guard g(&in->lock);
    in->address.store(0, std::memory_order_release);
    in->stop = 0;
    return CELL_OK;
}

uint64_t _cellSpursAttributeInitialize(uint64_t attr, uint64_t, uint64_t, uint64_t nspus, uint64_t priority, uint64_t,
                                       uint64_t, uint64_t) {
    return attr_initialize(g32(attr), g32(nspus), g32(priority));
}

uint64_t cellSpursAttributeInitialize(uint64_t attr, uint64_t nspus, uint64_t priority, uint64_t, uint64_t, uint64_t,
                                      uint64_t, uint64_t) {
    return attr_initialize(g32(attr), g32(nspus), g32(priority));
}

uint64_t cellSpursAttributeSetNamePrefix(uint64_t attr_ea, uint64_t prefix, uint64_t size, uint64_t, uint64_t,
                                         uint64_t, uint64_t, uint64_t) {
    uint8_t* attr = vm_host_range(g32(attr_ea), k_attr_size);
    if (!g32(attr_ea) || !attr) return CELL_SPURS_CORE_ERROR_NULL_POINTER;
    if (!g32(size) || !g32(prefix)) return CELL_OK;
    const uint32_t n = g32(size) < 15 ? g32(size) : 15;
    const uint8_t* src = vm_host_range(g32(prefix), n);
    if (!src) return CELL_SPURS_CORE_ERROR_NULL_POINTER;
    memcpy(attr + 36, src, n);
    attr[36 + n] = 0;
    const int32_t len = (int32_t)n;
    memcpy(attr + 52, &len, 4);
    return CELL_OK;
}

uint64_t cellSpursAttributeSetSpuThreadGroupType(uint64_t attr, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                                 uint64_t, uint64_t) {
    return g32(attr) ? CELL_OK : CELL_SPURS_CORE_ERROR_NULL_POINTER;
}

uint64_t cellSpursAttributeEnableSpuPrintfIfAvailable(uint64_t attr, uint64_t, uint64_t, uint64_t, uint64_t,
                                                      uint64_t, uint64_t, uint64_t) {
    return g32(attr) ? CELL_OK : CELL_SPURS_CORE_ERROR_NULL_POINTER;
}

uint64_t cellSpursGetNumSpuThread(uint64_t spurs, uint64_t out, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                  uint64_t) {
    if (!g32(spurs) || !g32(out)) return CELL_SPURS_CORE_ERROR_NULL_POINTER;
    spurs_instance* in = find_instance(g32(spurs));
    if (!in) return CELL_SPURS_CORE_ERROR_STAT;
    vm_hle_write32(g32(out), in->nspus);
    return CELL_OK;
}

uint64_t cellSpursGetInfo(uint64_t spurs, uint64_t info, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    static ps3_cap s_cap;
    if (ps3_cap_first(&s_cap, 4)) printf("[cellSpurs] GetInfo(spurs=0x%08X info=0x%08X)\n", g32(spurs), g32(info));
    if (!g32(info)) return CELL_OK;
    spurs_instance* in = g32(spurs) ? find_instance(g32(spurs)) : nullptr;
    vm_hle_write32(g32(info), in ? in->nspus : 1);
    for (uint32_t at = 4; at < 40; at += 4) vm_hle_write32(g32(info) + at, 0);
    return CELL_OK;
}

uint64_t cellSpursSetMaxContention(uint64_t spurs, uint64_t wid, uint64_t value, uint64_t, uint64_t, uint64_t,
                                   uint64_t, uint64_t) {
    if (!g32(spurs)) return CELL_SPURS_CORE_ERROR_NULL_POINTER;
    if (g32(wid) >= k_workloads) return CELL_SPURS_CORE_ERROR_INVAL;
    spurs_instance* in = nullptr;
    if (uint32_t rc = spurs_api_lock(g32(spurs), &in)) return rc;
    uint32_t rc = CELL_SPURS_CORE_ERROR_SRCH;
    if (owned(in, g32(wid))) {
        s_workloads[g32(wid)].max_contention = g32(value);
        vm_hle_write8(g32(spurs) + o_max + g32(wid), (uint8_t)value);
        rc = CELL_OK;
    }
    spurs_api_unlock(in);
    return rc;
}

uint64_t cellSpursSetPriorities(uint64_t spurs, uint64_t wid, uint64_t priorities, uint64_t, uint64_t, uint64_t,
                                uint64_t, uint64_t) {
    uint8_t prio[8];
    if (!g32(spurs) || !g32(priorities) || !vm_copy_from_guest(prio, g32(priorities), 8))
        return CELL_SPURS_CORE_ERROR_NULL_POINTER;
    if (g32(wid) >= k_workloads) return CELL_SPURS_CORE_ERROR_INVAL;
    spurs_instance* in = nullptr;
    if (uint32_t rc = spurs_api_lock(g32(spurs), &in)) return rc;
    uint32_t rc = CELL_SPURS_CORE_ERROR_SRCH;
    if (owned(in, g32(wid))) {
        memcpy(s_workloads[g32(wid)].priority, prio, 8);
        for (uint32_t i = 0; i < 8; i++) vm_hle_write8(g32(spurs) + o_info + 0x20 * g32(wid) + 0x18 + i, prio[i]);
        rc = CELL_OK;
    }
    spurs_api_unlock(in);
    return rc;
}

uint64_t cellSpursAttachLv2EventQueue(uint64_t spurs, uint64_t queue_r, uint64_t port_ea, uint64_t dynamic_r,
                                      uint64_t, uint64_t, uint64_t, uint64_t) {
    const uint32_t queue = g32(queue_r);
    uint8_t* port_byte = vm_host_range(g32(port_ea), 1);
    if (!g32(spurs) || !g32(port_ea) || !port_byte) return CELL_SPURS_CORE_ERROR_NULL_POINTER;
    const bool dynamic = g32(dynamic_r) != 0;
    srw_guard g(&s_spurs_queue_lock);
    if (queue && s_spurs_event_queue_n < k_listed_queues) {
        sys_event_queue_uncancel_by_id(queue);
        bool listed = false;
        for (uint32_t i = 0; i < s_spurs_event_queue_n; i++) listed |= s_spurs_event_queue[i] == queue;
        if (!listed) {
            s_spurs_event_queue[s_spurs_event_queue_n] = queue;
            s_spurs_event_queue_owner[s_spurs_event_queue_n] = g32(spurs);
            s_spurs_event_queue_n++;
        }
    }
    uint32_t port = k_ports;
    uint32_t rc = CELL_OK;
    if (dynamic) {
        for (uint32_t p = 16; p < k_ports && port == k_ports; p++)
            if (!s_spurs_port_queue[p]) port = p;
        for (uint32_t p = 0; p < 16 && port == k_ports; p++)
            if (!s_spurs_port_queue[p]) port = p;
        if (port == k_ports) rc = CELL_SPURS_CORE_ERROR_BUSY;
        else *port_byte = (uint8_t)port;
    } else {
        port = *port_byte;
        if (port >= k_ports) rc = CELL_SPURS_CORE_ERROR_INVAL;
        else if (s_spurs_port_queue[port]) rc = CELL_SPURS_CORE_ERROR_BUSY;
    }
    if (rc != CELL_OK) {
        // A queue that got no port is not attached.
        queue_list_prune();
        return rc;
    }
    s_spurs_port_queue[port] = queue;
    queue_list_prune();
    printf("[cellSpurs] AttachLv2EventQueue(queue=%u) port=%u%s\n", queue, port, dynamic ? " (dynamic)" : "");
    return CELL_OK;
}

uint64_t cellSpursDetachLv2EventQueue(uint64_t spurs, uint64_t port, uint64_t, uint64_t, uint64_t, uint64_t,
                                      uint64_t, uint64_t) {
    if (!g32(spurs)) return CELL_SPURS_CORE_ERROR_NULL_POINTER;
    srw_guard g(&s_spurs_queue_lock);
    if (g32(port) < k_ports) {
        s_spurs_port_queue[g32(port)] = 0;
        queue_list_prune();
    }
    printf("[cellSpurs] DetachLv2EventQueue(port=%u)\n", g32(port));
    return CELL_OK;
}

uint64_t cellSpursRequestIdleSpu(uint64_t spurs, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                 uint64_t) {
    static ps3_cap s_cap;
    if (ps3_cap_first(&s_cap, 4)) printf("[cellSpurs] RequestIdleSpu(spurs=0x%08X)\n", g32(spurs));
    return CELL_OK;
}

uint64_t cellSpursSetExceptionEventHandler(uint64_t spurs, uint64_t handler, uint64_t, uint64_t, uint64_t, uint64_t,
                                           uint64_t, uint64_t) {
    static ps3_cap s_cap;
    if (ps3_cap_first(&s_cap, 4))
        printf("[cellSpurs] SetExceptionEventHandler(spurs=0x%08X handler=0x%08X)\n", g32(spurs), g32(handler));
    return CELL_OK;
}

uint64_t cellSpursAddWorkload(uint64_t spurs_r, uint64_t wid_out, uint64_t pm, uint64_t size, uint64_t data,
                              uint64_t priority, uint64_t min_contention, uint64_t max_contention) {
    const uint32_t spurs = g32(spurs_r);
    if (!spurs || !g32(wid_out)) return CELL_SPURS_CORE_ERROR_NULL_POINTER;
    uint8_t prio[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    if (g32(priority) && !vm_copy_from_guest(prio, g32(priority), 8)) return CELL_SPURS_CORE_ERROR_NULL_POINTER;
    spurs_instance* in = nullptr;
    if (uint32_t rc = spurs_api_lock(spurs, &in)) return rc;
    uint8_t* rec = record(spurs);
    uint32_t wid = 0;
    while (wid < k_workloads && s_workloads[wid].in_use) wid++;
    if (wid == k_workloads || !rec) {
        spurs_api_unlock(in);
        return CELL_SPURS_CORE_ERROR_NOMEM;
    }
    s_wkl_pm[wid] = {};
    in->backoff[wid] = 0;
    {
        line_guard l;
        live_wr8(rec + o_ready + wid, 0);
        live_wr8(rec + o_contention + wid, 0);
        wr16(rec + o_signal, (uint16_t)(rd16(rec + o_signal) & ~(0x8000u >> wid)));
        notify_first_line(spurs);
    }
    spurs_workload& w = s_workloads[wid];
    w = {};
    w.in_use = 1;
    w.pm = pm;
    w.size = g32(size);
    w.data = data;
    w.owner = spurs;
    w.min_contention = g32(min_contention);
    w.max_contention = g32(max_contention);
    memcpy(w.priority, prio, 8);
    const uint32_t info = spurs + o_info + 0x20 * wid;
    vm_hle_write64(info, pm);
    vm_hle_write64(info + 8, data);
    vm_hle_write32(info + 16, g32(size));
    vm_hle_write32(info + 20, wid << 24);
    memcpy(rec + o_info + 0x20 * wid + 0x18, prio, 8);
    rec[o_state + wid] = 2;
    rec[o_min + wid] = (uint8_t)(g32(min_contention) > 1 ? g32(min_contention) : 1);
    rec[o_max + wid] = (uint8_t)(g32(max_contention) > 1 ? g32(max_contention) : 1);
    rec[o_added] = 0xFF;
    vm_hle_write32(spurs + o_enabled, rd32(rec + o_enabled) | (0x80000000u >> wid));
    vm_hle_write32(g32(wid_out), wid);
    printf("[cellSpurs] AddWorkload(wid=%u, pm=%p, size=%u)\n", wid, (void*)(uintptr_t)g32(pm), g32(size));
    spurs_api_unlock(in);
    return CELL_OK;
}

uint64_t cellSpursAddWorkloadWithAttribute(uint64_t spurs, uint64_t wid_out, uint64_t attr_r, uint64_t, uint64_t,
                                           uint64_t, uint64_t, uint64_t) {
    const uint32_t attr = g32(attr_r);
    const uint8_t* a = vm_host_range(attr, 64);
    if (!attr || !a) return CELL_SPURS_CORE_ERROR_NULL_POINTER;
    static ps3_cap s_dumps, s_pm_dump;
    if (ps3_cap_first(&s_dumps, 4)) {
        if (s_dumps.count.load() <= 3) {
            printf("[cellSpurs] AddWorkloadWA attr=0x%08X raw:", attr);
            dump_words(a, 16);
        } else {
            printf("[cellSpurs] AddWorkloadWA raw dumps suppressed from here\n");
        }
    }
    const uint32_t pm = rd32(a + 8), size = rd32(a + 12), min_c = rd32(a + 32), max_c = rd32(a + 36);
    const uint64_t data = rd64(a + 16);
    printf("[cellSpurs] AddWorkloadWA: pm=0x%08X size=%u data=0x%016llX minC=%u maxC=%u name=%s/%s\n", pm, size,
           (unsigned long long)data, min_c, max_c, guest_text(rd32(a + 40)), guest_text(rd32(a + 44)));
    if (ps3_cap_first(&s_pm_dump, 1) && pm >= 1 && pm <= 0x0FFFFFFF) {
        if (const uint8_t* p = vm_host_range(pm, 96)) {
            printf("[cellSpurs] PM@0x%08X first 96B:", pm);
            dump_words(p, 24);
        }
    }
    return cellSpursAddWorkload(spurs, wid_out, pm, size, data, attr + 24, min_c, max_c);
}

uint64_t _cellSpursWorkloadAttributeInitialize(uint64_t attr, uint64_t revision, uint64_t sdk, uint64_t pm,
                                               uint64_t size, uint64_t data, uint64_t priority,
                                               uint64_t min_contention) {
    return workload_attr_initialize(g32(attr), g32(revision), g32(sdk), g32(pm), g32(size), data, g32(priority),
                                    g32(min_contention));
}

uint64_t cellSpursWorkloadAttributeInitialize(uint64_t attr, uint64_t revision, uint64_t sdk, uint64_t pm,
                                              uint64_t size, uint64_t data, uint64_t priority,
                                              uint64_t min_contention) {
    return workload_attr_initialize(g32(attr), g32(revision), g32(sdk), g32(pm), g32(size), data, g32(priority),
                                    g32(min_contention));
}

uint64_t cellSpursWorkloadAttributeSetName(uint64_t attr, uint64_t name_class, uint64_t name_instance, uint64_t,
                                           uint64_t, uint64_t, uint64_t, uint64_t) {
    if (!g32(attr) || !vm_host_range(g32(attr), 48)) return CELL_SPURS_CORE_ERROR_NULL_POINTER;
    vm_hle_write32(g32(attr) + 40, g32(name_class));
    vm_hle_write32(g32(attr) + 44, g32(name_instance));
    printf("[cellSpurs] WorkloadAttributeSetName(attr=0x%08X, \"%s\", \"%s\")\n", g32(attr),
           guest_text(g32(name_class)), guest_text(g32(name_instance)));
    return CELL_OK;
}

uint64_t cellSpursRemoveWorkload(uint64_t spurs, uint64_t wid, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                 uint64_t) {
    if (!g32(spurs)) return CELL_SPURS_CORE_ERROR_NULL_POINTER;
    if (g32(wid) >= k_workloads) return CELL_SPURS_CORE_ERROR_INVAL;
    spurs_instance* in = nullptr;
    if (uint32_t rc = spurs_api_lock(g32(spurs), &in)) return rc;
    const uint32_t rc = owned(in, g32(wid)) ? spurs_remove_workload_locked(in, g32(wid)) : CELL_SPURS_CORE_ERROR_SRCH;
    spurs_api_unlock(in);
    return rc;
}

uint64_t cellSpursReadyCountStore(uint64_t spurs, uint64_t wid_r, uint64_t value, uint64_t, uint64_t, uint64_t,
                                  uint64_t, uint64_t) {
    const uint32_t wid = g32(wid_r);
    if (!g32(spurs)) return CELL_SPURS_CORE_ERROR_NULL_POINTER;
    if (wid >= k_workloads) return CELL_SPURS_CORE_ERROR_INVAL;
    spurs_instance* in = nullptr;
    if (uint32_t rc = spurs_api_lock(g32(spurs), &in)) return rc;
    if (!owned(in, wid)) {
        spurs_api_unlock(in);
        return CELL_SPURS_CORE_ERROR_SRCH;
    }
    s_workloads[wid].ready = g32(value);
    if (uint8_t* rec = record(g32(spurs))) {
        line_guard l;
        live_wr8(rec + o_ready + wid, (uint8_t)value);
        notify_first_line(g32(spurs));
    }
    static ps3_cap s_cap;
    if (ps3_cap_first(&s_cap, 33)) {
        if (s_cap.count.load(std::memory_order_relaxed) <= 32)
            printf("[cellSpurs] ReadyCountStore(wid=%u, value=%u)\n", wid, g32(value));
        else
            printf("[cellSpurs] ReadyCountStore further logs suppressed\n");
    }
    spurs_api_unlock(in);
    return CELL_OK;
}

uint64_t cellSpursReadyCountSwap(uint64_t spurs, uint64_t wid, uint64_t old, uint64_t swap, uint64_t, uint64_t,
                                 uint64_t, uint64_t) {
    return ready_exchange(g32(spurs), g32(wid), g32(old), 0, g32(swap), false);
}

uint64_t cellSpursReadyCountCompareAndSwap(uint64_t spurs, uint64_t wid, uint64_t old, uint64_t compare,
                                           uint64_t swap, uint64_t, uint64_t, uint64_t) {
    return ready_exchange(g32(spurs), g32(wid), g32(old), g32(compare), g32(swap), true);
}

uint64_t cellSpursWakeUp(uint64_t spurs, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    if (!g32(spurs)) return CELL_SPURS_CORE_ERROR_NULL_POINTER;
    spurs_instance* in = nullptr;
    if (uint32_t rc = spurs_api_lock(g32(spurs), &in)) return rc;
    memset(in->backoff, 0, sizeof in->backoff);
    spurs_api_unlock(in);
    return CELL_OK;
}

uint64_t cellSpursGetWorkloadInfo(uint64_t spurs_r, uint64_t wid_r, uint64_t info_r, uint64_t, uint64_t, uint64_t,
                                  uint64_t, uint64_t) {
    const uint32_t spurs = g32(spurs_r), wid = g32(wid_r), info = g32(info_r);
    static ps3_cap s_cap;
    if (ps3_cap_first(&s_cap, 8)) printf("[cellSpurs] GetWorkloadInfo(wid=%u info=0x%08X)\n", wid, info);
    const uint8_t* rec = record(spurs);
    if (!spurs || !info || !rec || !vm_host_range(info, 44)) return CELL_SPURS_CORE_ERROR_NULL_POINTER;
    if (wid >= k_workloads || !s_workloads[wid].in_use) return CELL_SPURS_CORE_ERROR_INVAL;
    const spurs_workload& w = s_workloads[wid];
    for (uint32_t at = 0; at < 44; at += 4) vm_hle_write32(info + at, 0);
    vm_hle_write64(info, w.data);
    for (uint32_t i = 0; i < 8; i++) vm_hle_write8(info + 8 + i, w.priority[i]);
    vm_hle_write32(info + 16, g32(w.pm));
    vm_hle_write32(info + 20, w.size);
    vm_hle_write8(info + 32, live_rd8(rec + o_contention + wid));
    vm_hle_write8(info + 33, (uint8_t)w.min_contention);
    vm_hle_write8(info + 34, (uint8_t)w.max_contention);
    vm_hle_write8(info + 35, live_rd8(rec + o_ready + wid));
    vm_hle_write8(info + 36, rec[o_idle + wid]);
    vm_hle_write8(info + 37, (rd16(rec + o_signal) & (0x8000u >> wid)) ? 1 : 0);
    return CELL_OK;
}

uint64_t cellSpursShutdownWorkload(uint64_t, uint64_t wid, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                   uint64_t) {
    static ps3_cap s_cap;
    if (ps3_cap_first(&s_cap, 8)) printf("[cellSpurs] ShutdownWorkload(wid=%u)\n", g32(wid));
    return CELL_OK;
}

uint64_t cellSpursWaitForWorkloadShutdown(uint64_t, uint64_t wid, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                          uint64_t) {
    static ps3_cap s_cap;
    if (ps3_cap_first(&s_cap, 8)) printf("[cellSpurs] WaitForWorkloadShutdown(wid=%u)\n", g32(wid));
    return CELL_OK;
}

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
    return (uint16_t)(live_rd8(rec + off) << 8 | live_rd8(rec + off + 1));
}
void ef_wr16(uint8_t* rec, uint32_t off, uint16_t v) {
    live_wr8(rec + off, (uint8_t)(v >> 8));
    live_wr8(rec + off + 1, (uint8_t)v);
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
        line_guard l;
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
            if (live_rd8(rec + ef_clear) == 0) next = (uint16_t)(d & ~taken);
        }
        ef_wr16(rec, ef_events, next);
        ef_notify(flag);
        taskset = (uint32_t)rd64(rec + ef_taskset);
        for (uint32_t slot = 0; slot < 16; slot++) task[slot] = live_rd8(rec + ef_task + slot);
        direction = live_rd8(rec + ef_direction);
    }
    for (uint32_t slot = 0; slot < 16; slot++)
        if (satisfied & (0x8000u >> slot)) spu_taskset_signal_task(taskset, task[slot]);
    if (flag > 0x80) spu_ef_bits_post(flag - 0x80, bits);
    if (!satisfied && direction == 2 && taskset && PS3_SWITCH("SPURS_EF_WAKE_PARKED")) ef_wake_parked(flag, taskset);
}

// Clears `bits` of the events inside the lock line.
void ef_clear_bits(uint32_t flag, uint8_t* rec, uint16_t bits) {
    line_guard l;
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
    a->pattern = rd16(a->mask);
    return CELL_OK;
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
    const uint32_t flag = g32(flag_r), taskset = g32(taskset_r);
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
        line_guard l;
        for (uint32_t i = 0; i < k_ef_size; i++) live_wr8(rec + i, fresh[i]);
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
    if (!g32(flag)) return CELL_SPURS_TASK_ERROR_NULL_POINTER;
    return cellSpursEventFlagInitialize(taskset, flag, clear_mode, direction, 0, 0, 0, 0);
}

uint64_t cellSpursEventFlagSet(uint64_t flag_r, uint64_t bits_r, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                               uint64_t) {
    const uint32_t flag = g32(flag_r);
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
    const uint32_t flag = g32(flag_r);
    ef_wait_args a;
    if (const uint32_t rc = ef_wait_begin(flag, g32(mask_r), &a)) return rc;
    const bool and_mode = (uint32_t)mode_r == 1;
    static std::atomic<uint32_t> s_blocked_lines{0}, s_wakes{0};
    std::unique_lock<std::mutex> g(a.slot->mu);
    s_ef_ppu_waiters.fetch_add(1, std::memory_order_acq_rel);
    uint32_t timeouts = 0;
    uint16_t events;
    while (!ef_satisfied(events = ef_rd16(a.rec, ef_events), a.pattern, and_mode)) {
        if (a.slot->cv.wait_for(g, std::chrono::milliseconds(2)) != std::cv_status::timeout) continue;
        if (++timeouts % 500 == 0 && s_blocked_lines.fetch_add(1, std::memory_order_relaxed) < 24) {
            printf("[cellSpurs] EventFlagWait BLOCKED tid=%lu %us on pattern 0x%04X (mode=%s, bits=0x%04X) "
                   "flagEA=0x%08X -- waiting for an SPU workload to cellSpursEventFlagSet it\n",
                   host_tid(), timeouts / 500, a.pattern, and_mode ? "AND" : "OR", events, flag);
            fflush(stdout);
        }
    }
    s_ef_ppu_waiters.fetch_sub(1, std::memory_order_acq_rel);
    wr16(a.mask, events);
    const uint32_t w = s_wakes.fetch_add(1, std::memory_order_relaxed) + 1;
    if (w <= 40) {
        printf("[cellSpurs] EventFlagWait WAKE tid=%lu flagEA=0x%08X pattern=0x%04X got=0x%04X (waits=%u)\n",
               host_tid(), flag, a.pattern, events, w);
        fflush(stdout);
    }
    if (live_rd8(a.rec + ef_clear) == 0) ef_clear_bits(flag, a.rec, a.pattern);
    return CELL_OK;
}

uint64_t cellSpursEventFlagTryWait(uint64_t flag_r, uint64_t mask_r, uint64_t mode_r, uint64_t, uint64_t, uint64_t,
                                   uint64_t, uint64_t) {
    const uint32_t flag = g32(flag_r);
    ef_wait_args a;
    if (const uint32_t rc = ef_wait_begin(flag, g32(mask_r), &a)) return rc;
    std::lock_guard<std::mutex> g(a.slot->mu);
    const uint16_t events = ef_rd16(a.rec, ef_events);
    if (!ef_satisfied(events, a.pattern, (uint32_t)mode_r == 1)) return CELL_SPURS_TASK_ERROR_BUSY;
    wr16(a.mask, events);
    if (live_rd8(a.rec + ef_clear) == 0) ef_clear_bits(flag, a.rec, a.pattern);
    return CELL_OK;
}

uint64_t cellSpursEventFlagClear(uint64_t flag_r, uint64_t bits, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                 uint64_t) {
    const uint32_t flag = g32(flag_r);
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
    const uint8_t* rec = ef_record(g32(flag_r));
    uint8_t* out = g32(out_r) ? vm_host_range(g32(out_r), 4) : nullptr;
    if (!rec || !out) return CELL_SPURS_TASK_ERROR_NULL_POINTER;
    const uint32_t dir = live_rd8(rec + ef_direction);
    out[0] = out[1] = out[2] = 0;
    out[3] = (uint8_t)dir;
    return CELL_OK;
}

namespace {

// Queues are not attached to event flags here: the calls only log.
uint64_t ef_queue_call(uint64_t flag, const char* line) {
    if (!ef_record(g32(flag))) return CELL_SPURS_TASK_ERROR_NULL_POINTER;
    printf("%s\n", line);
    fflush(stdout);
    return CELL_OK;
}

}  // namespace

uint32_t spurs_workload_flag_set(uint64_t bits) {
    const uint32_t flag = s_workload_flag_ea.load(std::memory_order_acquire);
    if (!g32(bits)) return g32(bits);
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

// ---- Task queries and signals ------------------------------------------------------------

namespace {

constexpr uint32_t k_ls_size = 0x40000, k_ls_block = 2048;

// The read-only pattern of a 32-bit big-endian ELF at `elf`: one bit per
// 2 KiB block of local store that a loadable, non-writable segment covers.
// Headers outside guest memory end the scan.
void task_ro_pattern(uint32_t elf, uint64_t pattern[2]) {
    pattern[0] = pattern[1] = 0;
    const uint8_t* h = elf ? vm_host_range(elf, 52) : nullptr;
    if (!h || memcmp(h, "\x7F" "ELF", 4) != 0 || h[4] != 1 || h[5] != 2) return;
    const uint32_t phoff = rd32(h + 28);
    const uint32_t phentsize = (uint32_t)(h[42] << 8 | h[43]);
    const uint32_t phnum = (uint32_t)(h[44] << 8 | h[45]);
    const uint32_t stride = phentsize < 32 ? 32 : phentsize;
    for (uint32_t i = 0; i < phnum; i++) {
        const uint8_t* ph = vm_host_range((uint64_t)elf + phoff + (uint64_t)i * stride, 32);
        if (!ph) return;
        const uint32_t type = rd32(ph), vaddr = rd32(ph + 8), memsz = rd32(ph + 20), flags = rd32(ph + 24);
        if (type != 1 || !memsz || (flags & 2) || vaddr >= k_ls_size || memsz > k_ls_size - vaddr) continue;
        uint32_t last = (vaddr + memsz - 1) / k_ls_block;
        if (last > 127) last = 127;
        for (uint32_t b = vaddr / k_ls_block; b <= last; b++) pattern[b / 64] |= 1ull << (63 - b % 64);
    }
}

void wr64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; i++) p[i] = (uint8_t)(v >> (56 - 8 * i));
}

}  // namespace

uint64_t cellSpursTaskGetReadOnlyAreaPattern(uint64_t out_r, uint64_t elf, uint64_t, uint64_t, uint64_t, uint64_t,
                                             uint64_t, uint64_t) {
    uint8_t* out = g32(out_r) ? vm_host_range(g32(out_r), 16) : nullptr;
    if (!out) return CELL_SPURS_TASK_ERROR_NULL_POINTER;
    uint64_t pattern[2];
    task_ro_pattern(g32(elf), pattern);
    wr64(out, pattern[0]);
    wr64(out + 8, pattern[1]);
    static ps3_cap s_cap;
    if (ps3_cap_first(&s_cap, 8)) {
        printf("[cellSpurs] TaskGetReadOnlyAreaPattern(elf=0x%08X) -> %016llX %016llX\n", g32(elf),
               (unsigned long long)pattern[0], (unsigned long long)pattern[1]);
        fflush(stdout);
    }
    return CELL_OK;
}

uint64_t cellSpursTaskGetContextSaveAreaSize(uint64_t out_r, uint64_t pattern_r, uint64_t, uint64_t, uint64_t,
                                             uint64_t, uint64_t, uint64_t) {
    uint8_t* out = g32(out_r) ? vm_host_range(g32(out_r), 4) : nullptr;
    const uint8_t* p = g32(pattern_r) ? vm_host_range(g32(pattern_r), 16) : nullptr;
    if (!out || !p) return CELL_SPURS_TASK_ERROR_NULL_POINTER;
    const uint64_t hi = rd64(p), lo = rd64(p + 8);
    const uint32_t blocks = (uint32_t)(__builtin_popcountll(hi) + __builtin_popcountll(lo));
    const uint32_t size = blocks * k_ls_block + k_ls_block;
    for (int i = 0; i < 4; i++) out[i] = (uint8_t)(size >> (24 - 8 * i));
    static ps3_cap s_cap;
    if (ps3_cap_first(&s_cap, 8)) {
        printf("[cellSpurs] TaskGetContextSaveAreaSize(ls=%016llX %016llX, %u blocks) -> %u (0x%X)\n",
               (unsigned long long)hi, (unsigned long long)lo, blocks, size, size);
        fflush(stdout);
    }
    return CELL_OK;
}

namespace {

uint64_t send_signal(const char* name, uint32_t taskset, uint32_t id) {
    printf("[cellSpurs] %s(taskset=0x%08X id=%u)\n", name, taskset, id);
    fflush(stdout);
    if (taskset) spu_taskset_signal_task(taskset, id);
    return CELL_OK;
}

}  // namespace

uint64_t cellSpursSendSignal(uint64_t taskset, uint64_t id, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                             uint64_t) {
    return send_signal("SendSignal", g32(taskset), g32(id));
}

uint64_t _cellSpursSendSignal(uint64_t taskset, uint64_t id, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                              uint64_t) {
    return send_signal("_SendSignal", g32(taskset), g32(id));
}

// ---- Job chains and job guards -----------------------------------------------------------
//
// The calls register chains and guards with the job-chain engine
// (spurs_jobchain.cpp), which walks each run on a thread of its own. The
// guest's job-chain record is never written.

namespace {

constexpr uint32_t k_jc_attr_size = 56;

// A guest string for a log line: "-" for none, cut at 63 bytes or where
// guest memory ends.
const char* guest_name(uint32_t ea, char* buf, size_t cap) {
    size_t n = 0;
    for (; ea && n + 1 < cap && n < 63; n++) {
        const uint8_t* c = vm_host_range((uint64_t)ea + n, 1);
        if (!c || !*c) break;
        buf[n] = (char)*c;
    }
    buf[n] = 0;
    return n ? buf : "-";
}

}  // namespace

uint64_t _cellSpursJobChainAttributeInitialize(uint64_t jm, uint64_t sdk, uint64_t attr_r, uint64_t entry_r,
                                               uint64_t desc_r, uint64_t grab_r, uint64_t prio_r, uint64_t cont_r) {
    const uint32_t attr = g32(attr_r), entry = g32(entry_r), prio = g32(prio_r);
    const uint16_t desc = (uint16_t)desc_r, grab = (uint16_t)grab_r;
    uint8_t* a = attr ? vm_host_range(attr, k_jc_attr_size) : nullptr;
    if (!a) return CELL_SPURS_TASK_ERROR_NULL_POINTER;
    sync_lines_store(a, attr, nullptr, k_jc_attr_size);
    vm_hle_write32(attr + 0, g32(jm));
    vm_hle_write32(attr + 4, g32(sdk));
    vm_hle_write32(attr + 8, entry);
    vm_hle_write16(attr + 12, desc);
    vm_hle_write16(attr + 14, grab);
    const uint8_t* p = prio ? vm_host_range(prio, 8) : nullptr;
    if (p) memcpy(a + 16, p, 8);
    vm_hle_write32(attr + 24, g32(cont_r));
    printf("[cellSpurs] _JobChainAttributeInitialize(attr=0x%08X entry=0x%08X sizeDesc=%u maxGrab=%u maxCont=%u)\n",
           attr, entry, desc, grab, g32(cont_r));
    return CELL_OK;
}

uint64_t cellSpursJobChainAttributeSetName(uint64_t attr_r, uint64_t name_r, uint64_t, uint64_t, uint64_t, uint64_t,
                                           uint64_t, uint64_t) {
    const uint32_t attr = g32(attr_r);
    if (!attr || !vm_host_range(attr, k_jc_attr_size)) return CELL_SPURS_TASK_ERROR_NULL_POINTER;
    vm_hle_write32(attr + 52, g32(name_r));
    char name[64];
    printf("[cellSpurs] JobChainAttributeSetName(attr=0x%08X, \"%s\")\n", attr,
           guest_name(g32(name_r), name, sizeof name));
    return CELL_OK;
}

uint64_t cellSpursCreateJobChainWithAttribute(uint64_t spurs, uint64_t chain_r, uint64_t attr_r, uint64_t, uint64_t,
                                              uint64_t, uint64_t, uint64_t) {
    const uint32_t chain = g32(chain_r), attr = g32(attr_r);
    const uint8_t* a = attr ? vm_host_range(attr, k_jc_attr_size) : nullptr;
    if (!g32(spurs) || !chain || !a) return CELL_SPURS_TASK_ERROR_NULL_POINTER;
    const uint32_t entry = rd32(a + 8), name_ea = rd32(a + 52);
    const uint16_t desc = rd16(a + 12), grab = rd16(a + 14);
    static std::atomic<uint32_t> s_calls{0};
    const uint32_t call = ++s_calls;
    if (call <= 3 && entry >= 1 && entry <= 0x0FFFFFFF) {
        char line[512];
        int n = snprintf(line, sizeof line, "[cellSpurs] CreateJobChainWA jc=0x%08X attr=0x%08X raw:", chain, attr);
        const uint8_t* raw = vm_host_range(attr, 64);
        for (uint32_t w = 0; raw && w < 16; w++) {
            if (w % 4 == 0) n += snprintf(line + n, sizeof line - n, "\n    +%02X:", w * 4);
            n += snprintf(line + n, sizeof line - n, " %08X", rd32(raw + 4 * w));
        }
        printf("%s\n", line);
        spurs_jc_dump("CreateJobChainWithAttribute", entry);
    } else if (call == 4) {
        printf("[cellSpurs] CreateJobChainWA raw dumps suppressed from here\n");
    }
    spurs_jc_register(chain, entry, desc, grab, "CreateJobChainWithAttribute");
    char name[64];
    printf("[cellSpurs] CreateJobChainWithAttribute(jc=0x%08X entry=0x%08X sizeDesc=%u maxGrab=%u name=\"%s\")\n", chain,
           entry, desc, grab, guest_name(name_ea, name, sizeof name));
    fflush(stdout);
    return CELL_OK;
}

uint64_t cellSpursCreateJobChain(uint64_t, uint64_t chain_r, uint64_t entry_r, uint64_t desc_r, uint64_t grab_r,
                                 uint64_t, uint64_t cont_r, uint64_t auto_r) {
    const uint32_t chain = g32(chain_r), entry = g32(entry_r);
    if (!chain) return CELL_SPURS_TASK_ERROR_NULL_POINTER;
    const uint16_t desc = (uint16_t)desc_r, grab = (uint16_t)grab_r;
    static std::atomic<uint32_t> s_calls{0};
    if (++s_calls <= 3) {
        printf("[cellSpurs] CreateJobChain(jc=0x%08X entry=0x%08X sizeDesc=%u maxGrab=%u maxCont=%u autoReq=%u)\n",
               chain, entry, desc, grab, g32(cont_r), g32(auto_r));
        if (entry && entry < 0x10000000) spurs_jc_dump("CreateJobChain", entry);
    }
    spurs_jc_register(chain, entry, desc, grab, "CreateJobChain");
    fflush(stdout);
    return CELL_OK;
}

uint64_t cellSpursRunJobChain(uint64_t chain, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    spurs_jc_start(g32(chain), "RunJobChain");
    return CELL_OK;
}

uint64_t cellSpursKickJobChain(uint64_t chain, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    spurs_jc_start(g32(chain), "KickJobChain");
    return CELL_OK;
}

uint64_t cellSpursShutdownJobChain(uint64_t chain, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                   uint64_t) {
    static ps3_cap s_cap;
    if (ps3_cap_first(&s_cap, 8)) printf("[cellSpurs] ShutdownJobChain(jc=0x%08X)\n", g32(chain));
    spurs_jc_shutdown(g32(chain));
    return CELL_OK;
}

uint64_t cellSpursJoinJobChain(uint64_t chain, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    static ps3_cap s_cap;
    if (ps3_cap_first(&s_cap, 8)) printf("[cellSpurs] JoinJobChain(jc=0x%08X)\n", g32(chain));
    fflush(stdout);
    spurs_jc_join(g32(chain));
    return CELL_OK;
}

uint64_t cellSpursJobChainGetError(uint64_t chain, uint64_t out, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                   uint64_t) {
    static ps3_cap s_cap;
    if (ps3_cap_first(&s_cap, 8)) printf("[cellSpurs] JobChainGetError(jc=0x%08X)\n", g32(chain));
    if (g32(out)) vm_hle_write32(g32(out), 0);
    return CELL_OK;
}

uint64_t cellSpursJobGuardInitialize(uint64_t chain, uint64_t guard, uint64_t count, uint64_t, uint64_t auto_reset,
                                     uint64_t, uint64_t, uint64_t) {
    return spurs_guard_init(g32(chain), g32(guard), g32(count), g32(auto_reset));
}

uint64_t cellSpursJobGuardNotify(uint64_t guard, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                 uint64_t) {
    return spurs_guard_notify(g32(guard));
}

uint64_t cellSpursJobGuardReset(uint64_t guard, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    return spurs_guard_reset(g32(guard));
}

// ---- Job queues ---------------------------------------------------------------------------
//
// Bookkeeping only: a pushed job gets an id and is remembered in a ring of
// the last 256, but is never run. The attribute and the queue object hold
// host-order words that only these calls read.

namespace {

constexpr uint32_t k_job_queues = 16;
constexpr uint32_t k_job_ring = 256;
constexpr uint32_t k_jq_attr_size = 36;

struct spurs_job_queue {
    uint32_t in_use;
    uint32_t depth;
    uint32_t pending;
    uint32_t next_id;
    uint32_t pushes;
    uint32_t total;
    uint32_t ring[k_job_ring];
    uint32_t ring_at;
};

std::mutex s_jq_lock;
spurs_job_queue s_queues[k_job_queues];

bool host_word(uint32_t ea, uint32_t* out) {
    const uint8_t* p = ea ? vm_host_range(ea, 4) : nullptr;
    if (!p) return false;
    memcpy(out, p, 4);
    return true;
}

bool put_host_word(uint32_t ea, uint32_t v) {
    uint8_t* p = ea ? vm_host_range(ea, 4) : nullptr;
    if (!p) return false;
    memcpy(p, &v, 4);
    return true;
}

// Under the job-queue lock: the queue whose index the object at `obj`
// holds; null for a null or bad object and an unused queue.
spurs_job_queue* job_queue_of(uint32_t obj) {
    uint32_t index;
    if (!host_word(obj, &index) || index >= k_job_queues || !s_queues[index].in_use) return nullptr;
    return &s_queues[index];
}

uint64_t job_queue_push(uint32_t obj, uint32_t out) {
    std::lock_guard<std::mutex> g(s_jq_lock);
    spurs_job_queue* q = job_queue_of(obj);
    if (!q) return CELL_SPURS_JOB_ERROR_NOSYS;
    if (q->pending >= q->depth) return CELL_SPURS_JOB_ERROR_NOEXEC;
    q->pending++;
    const uint32_t id = q->next_id++;
    q->pushes++;
    if (out) vm_hle_write32(out, id);
    q->ring[q->ring_at] = id;
    q->ring_at = (q->ring_at + 1) % k_job_ring;
    q->total++;
    if (q->pending) q->pending--;
    return CELL_OK;
}

uint64_t job_queue_wait(uint32_t obj, uint32_t id, uint32_t missing) {
    std::lock_guard<std::mutex> g(s_jq_lock);
    spurs_job_queue* q = job_queue_of(obj);
    if (!q) return CELL_SPURS_JOB_ERROR_NOSYS;
    if (id && q->total)
        for (uint32_t v : q->ring)
            if (v == id) return CELL_OK;
    return missing;
}

}  // namespace

uint64_t cellSpursJobQueueAttributeInitialize(uint64_t attr_r, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                              uint64_t, uint64_t) {
    uint8_t* a = g32(attr_r) ? vm_host_range(g32(attr_r), k_jq_attr_size) : nullptr;
    if (!a) return CELL_SPURS_JOB_ERROR_NOSYS;
    const uint32_t depth = 0x40, grab = 1;
    memset(a, 0, k_jq_attr_size);
    memcpy(a, &depth, 4);
    memcpy(a + 4, &grab, 4);
    memset(a + 8, 8, 8);
    return CELL_OK;
}

uint64_t cellSpursJobQueueAttributeSetMaxGrab(uint64_t attr, uint64_t n, uint64_t, uint64_t, uint64_t, uint64_t,
                                              uint64_t, uint64_t) {
    if (!g32(attr) || !put_host_word(g32(attr) + 4, g32(n))) return CELL_SPURS_JOB_ERROR_NOSYS;
    return CELL_OK;
}

uint64_t cellSpursCreateJobQueue(uint64_t, uint64_t obj_r, uint64_t attr_r, uint64_t, uint64_t, uint64_t, uint64_t,
                                 uint64_t) {
    printf("[cellSpursJq] CreateJobQueue()\n");
    const uint32_t obj = g32(obj_r);
    uint32_t depth, scratch;
    if (!host_word(g32(attr_r), &depth) || !host_word(obj, &scratch)) return CELL_SPURS_JOB_ERROR_NOSYS;
    std::lock_guard<std::mutex> g(s_jq_lock);
    for (uint32_t i = 0; i < k_job_queues; i++) {
        spurs_job_queue& q = s_queues[i];
        if (q.in_use) continue;
        memset(&q, 0, sizeof q);
        q.in_use = 1;
        q.depth = depth;
        q.next_id = 1;
        put_host_word(obj, i);
        return CELL_OK;
    }
    return CELL_SPURS_JOB_ERROR_NOMEM;
}

uint64_t cellSpursDestroyJobQueue(uint64_t obj, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                  uint64_t) {
    uint32_t index = 0;
    host_word(g32(obj), &index);
    printf("[cellSpursJq] DestroyJobQueue(%u)\n", index);
    std::lock_guard<std::mutex> g(s_jq_lock);
    spurs_job_queue* q = job_queue_of(g32(obj));
    if (!q) return CELL_SPURS_JOB_ERROR_NOSYS;
    q->in_use = 0;
    return CELL_OK;
}

uint64_t cellSpursJobQueuePush(uint64_t obj, uint64_t, uint64_t, uint64_t, uint64_t out, uint64_t, uint64_t,
                               uint64_t) {
    return job_queue_push(g32(obj), g32(out));
}

uint64_t cellSpursJobQueuePushJob(uint64_t obj, uint64_t, uint64_t, uint64_t out, uint64_t, uint64_t, uint64_t,
                                  uint64_t) {
    return job_queue_push(g32(obj), g32(out));
}

uint64_t cellSpursJobQueuePort2Create(uint64_t obj, uint64_t port, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                      uint64_t) {
    uint32_t index;
    if (!host_word(g32(obj), &index) || !put_host_word(g32(port), index)) return CELL_SPURS_JOB_ERROR_NOSYS;
    return CELL_OK;
}

uint64_t cellSpursJobQueuePort2PushSync(uint64_t port, uint64_t, uint64_t, uint64_t, uint64_t out, uint64_t,
                                        uint64_t, uint64_t) {
    // The port's word 0 is its queue's index, as the queue object's is.
    return job_queue_push(g32(port), g32(out));
}

// Port destruction, signals and semaphore acquisition answer CELL_OK and do
// nothing else: the default rows' answer.
PS3_HLE_DEFAULT(cellSpursJobQueuePort2Destroy)
PS3_HLE_DEFAULT(cellSpursJobQueueSendSignal)
PS3_HLE_DEFAULT(cellSpursJobQueueSemaphoreTryAcquire)

uint64_t cellSpursJobQueueWait(uint64_t obj, uint64_t id, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                               uint64_t) {
    return job_queue_wait(g32(obj), g32(id), CELL_SPURS_JOB_ERROR_NOENT);
}

uint64_t cellSpursJobQueueTryWait(uint64_t obj, uint64_t id, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                  uint64_t) {
    return job_queue_wait(g32(obj), g32(id), CELL_SPURS_JOB_ERROR_SRCH);
}

uint64_t cellSpursJobQueueGetCount(uint64_t obj, uint64_t out, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                   uint64_t) {
    uint32_t pending;
    {
        std::lock_guard<std::mutex> g(s_jq_lock);
        spurs_job_queue* q = job_queue_of(g32(obj));
        if (!q || !g32(out) || !vm_host_range(g32(out), 4)) return CELL_SPURS_JOB_ERROR_NOSYS;
        pending = q->pending;
    }
    vm_hle_write32(g32(out), pending);
    return CELL_OK;
}

// ---- Queues, LF queues and barriers ---------------------------------------------------------
//
// The guest's 128-byte queue record (big-endian): +0x00 s16 pop copy,
// +0x04 u16 any-to-any cursors (first bits 10..14, mark 5..9, end 0..4),
// +0x06 s16 pop, +0x08 s16 push copy, +0x0E s16 push, +0x10 element size,
// +0x14 depth, +0x18 u64 buffer (bit 0: any to any), +0x24 direction,
// +0x32 the any-to-any wait list (15 x {workload, task}), +0x70 u64 owner.
// SPU code changes the same record under lock-line reservations, so pushes
// and pops read and update the indices inside the lock line. Indices run
// from 0 to 2 x depth - 1; every one read from the guest is checked before
// it addresses the buffer.

namespace {

constexpr uint32_t k_queue_size = 128;
constexpr int32_t k_queue_depth_max = 16384;
constexpr uint32_t k_a2a_cursors = 30;
constexpr uint32_t k_a2a_entries = 15;

struct spurs_queue_ref {
    uint32_t ea;
    uint8_t* rec;
    uint32_t size;
    int32_t depth;
    uint32_t buffer;
    uint8_t* elems;  // the whole buffer, size x depth bytes
};

int16_t rds16(const uint8_t* p) { return (int16_t)rd16(p); }

bool index_ok(int32_t v, int32_t depth) { return v >= 0 && v < 2 * depth; }

int32_t element_count(int32_t push, int32_t pop, int32_t depth) {
    const int32_t n = push - pop;
    return n < 0 ? n + 2 * depth : n;
}

// The buffer of `depth` elements of `size` bytes at `buffer`: its host
// bytes, or null when the shape is invalid or any byte lies outside guest
// memory.
uint8_t* queue_buffer(uint32_t buffer, uint32_t size, int64_t depth) {
    if (!buffer || !size || depth < 1 || depth > k_queue_depth_max) return nullptr;
    return vm_host_range(buffer, (uint64_t)size * (uint64_t)depth);
}

// The queue at `ea` with its shape read: 0, or the code for a null,
// misaligned or absent record, or an invalid shape.
uint32_t queue_at(uint64_t ea, spurs_queue_ref* q) {
    if (!g32(ea)) return CELL_SPURS_TASK_ERROR_NULL_POINTER;
    if (ea & 127) return CELL_SPURS_TASK_ERROR_ALIGN;
    q->ea = g32(ea);
    q->rec = vm_host_range(q->ea, k_queue_size);
    if (!q->rec) return CELL_SPURS_TASK_ERROR_NULL_POINTER;
    q->size = rd32(q->rec + 0x10);
    q->depth = (int32_t)rd32(q->rec + 0x14);
    q->buffer = (uint32_t)rd64(q->rec + 0x18) & ~1u;
    q->elems = queue_buffer(q->buffer, q->size, q->depth);
    return q->elems ? CELL_OK : CELL_SPURS_TASK_ERROR_INVAL;
}

// Under the lock line, after host stores into [ea, ea + len).
void notify_range(uint64_t ea, uint64_t len) {
    for (uint64_t line = ea & ~127ull; line < ea + len; line += 128)
        if (spu_coh_is_reserved((uint32_t)line)) spu_coh_notify_write((uint32_t)line);
}

struct a2a_task {
    uint32_t taskset;
    uint32_t task;
};

// The taskset a wait-list entry of workload `wid` names: the owner itself,
// or the workload's data word in the owning CellSpurs. 0 when invalid.
uint32_t a2a_taskset(uint64_t owner64, uint32_t wid) {
    const uint32_t owner = (uint32_t)owner64;
    uint32_t ts = owner;
    if (owner & 0xF) {
        const uint8_t* data = vm_host_range((uint64_t)(owner & ~0xFu) + o_info + 8 + 0x20ull * wid, 8);
        if (!data) return 0;
        ts = (uint32_t)rd64(data);
    }
    if (ts < 1 || ts > 0xFFFFFF80u || !vm_host_range(ts, 128)) return 0;
    return ts;
}

// Under the lock line: the tasks an any-to-any push serves and the new
// cursor byte at 0x04; 0 or 0x8041072F, nothing changed.
uint32_t a2a_collect(const spurs_queue_ref& q, int32_t next, a2a_task* tasks, uint32_t* n_out, uint8_t* byte4) {
    const uint16_t cur = rd16(q.rec + 0x04);
    const uint32_t end = cur & 31, mark = (cur >> 5) & 31;
    uint32_t first = (cur >> 10) & 31;
    if (end >= k_a2a_cursors || mark >= k_a2a_cursors || first >= k_a2a_cursors) return CELL_SPURS_TASK_ERROR_STAT;
    const int32_t pop = rds16(q.rec + 0x06);
    if (!index_ok(pop, q.depth)) return CELL_SPURS_TASK_ERROR_STAT;
    const int32_t listed = (int32_t)((end + k_a2a_cursors - first) % k_a2a_cursors);
    const int32_t ring = 2 * q.depth;
    const int32_t room = ((next - pop) % ring + ring) % ring - (int32_t)((first + k_a2a_cursors - mark) % k_a2a_cursors);
    const int32_t n = room > listed ? listed : (room > 0 ? room : 0);
    if (n > (int32_t)k_a2a_entries) return CELL_SPURS_TASK_ERROR_STAT;
    const uint64_t owner = rd64(q.rec + 0x70);
    for (int32_t i = 0; i < n; i++) {
        const uint8_t* e = q.rec + 0x32 + 2 * (first % k_a2a_entries);
        if (e[0] > 15 || e[1] >= 0x80) return CELL_SPURS_TASK_ERROR_STAT;
        const uint32_t ts = a2a_taskset(owner, e[0]);
        if (!ts) return CELL_SPURS_TASK_ERROR_STAT;
        tasks[i] = {ts, e[1]};
        first = (first + 1) % k_a2a_cursors;
    }
    *n_out = (uint32_t)n;
    *byte4 = (uint8_t)((q.rec[0x04] & 0x83) | (first << 2));
    return CELL_OK;
}

struct queue_push_state {
    int32_t push, pop, next;
    bool a2a;
    a2a_task tasks[k_a2a_entries];
    uint32_t n_tasks;
};

// Under the lock line: one push, or the code that refuses it with nothing
// changed.
uint32_t queue_push_locked(const spurs_queue_ref& q, const uint8_t* src, queue_push_state* st) {
    st->push = rds16(q.rec + 0x0E);
    st->pop = rds16(q.rec + 0x00);
    if (!index_ok(st->push, q.depth) || !index_ok(st->pop, q.depth)) return CELL_SPURS_TASK_ERROR_INVAL;
    if (element_count(st->push, st->pop, q.depth) >= q.depth) return CELL_SPURS_TASK_ERROR_AGAIN;
    st->next = st->push + 1 == 2 * q.depth ? 0 : st->push + 1;
    st->a2a = rd32(q.rec + 0x24) == 3;
    uint8_t byte4 = q.rec[0x04];
    if (st->a2a)
        if (uint32_t rc = a2a_collect(q, st->next, st->tasks, &st->n_tasks, &byte4)) return rc;
    const uint64_t at = (uint64_t)q.size * (uint32_t)(st->push % q.depth);
    memmove(q.elems + at, src, q.size);
    notify_range(q.buffer + at, q.size);
    wr16(q.rec + 0x0E, (uint16_t)st->next);
    wr16(q.rec + 0x08, (uint16_t)st->next);
    if (st->a2a) q.rec[0x04] = byte4;
    notify_range(q.ea, k_queue_size);
    return CELL_OK;
}

// The first elements pushed into the LF queue initialised last.
void lfq_note_push(uint32_t queue, const uint8_t* src, uint32_t size) {
    std::lock_guard<std::mutex> g(g_ps3_lfq_lock);
    if (queue != g_ps3_lfq_ea || g_ps3_lfq_first_n >= 8) return;
    memcpy(g_ps3_lfq_first[g_ps3_lfq_first_n++], src, size < 64 ? size : 64);
}

uint64_t lfqueue_push(uint64_t queue, uint64_t source) {
    if (!g32(queue) || !g32(source)) return CELL_SPURS_TASK_ERROR_NULL_POINTER;
    spurs_queue_ref q{};
    if (uint32_t rc = queue_at(queue, &q)) {
        static ps3_cap s_cap;
        if (rc == CELL_SPURS_TASK_ERROR_INVAL && ps3_cap_first(&s_cap, 8))
            printf("[cellSpurs] LFQueuePush REJECT q=0x%08X size=%u depth=%d buf=0x%08X\n", q.ea, q.size, q.depth,
                   q.buffer);
        return rc;
    }
    const uint8_t* src = vm_host_range(g32(source), q.size);
    if (!src) return CELL_SPURS_TASK_ERROR_NULL_POINTER;
    queue_push_state st{};
    uint32_t rc;
    {
        line_guard l;
        rc = queue_push_locked(q, src, &st);
    }
    if (rc == CELL_SPURS_TASK_ERROR_AGAIN) {
        static ps3_cap s_full;
        if (ps3_cap_first(&s_full, 8))
            printf("[cellSpurs] LFQueuePush FULL q=0x%08X pop=%d push=%d depth=%d\n", q.ea, st.pop, st.push, q.depth);
    }
    if (rc) return rc;
    lfq_note_push(q.ea, src, q.size);
    static ps3_cap s_cap;
    if (ps3_cap_first(&s_cap, 16))
        printf("[cellSpurs] LFQueuePush q=0x%08X slot=%u push %d->%d size=%u depth=%d\n", q.ea,
               (uint32_t)(st.push % q.depth), st.push, st.next, q.size, q.depth);
    for (uint32_t i = 0; i < st.n_tasks; i++) spu_taskset_signal_task(st.tasks[i].taskset, st.tasks[i].task);
    if (!st.a2a) lfq_wake(q.ea);
    return CELL_OK;
}

// Zeroes the record and the buffer of an initialiser: 0, or the code.
uint32_t queue_init_common(uint32_t queue, uint32_t buffer, uint32_t size, uint32_t depth, uint8_t** elems) {
    if (!queue || !buffer) return CELL_SPURS_TASK_ERROR_NULL_POINTER;
    if (!size || !depth) return CELL_SPURS_TASK_ERROR_INVAL;
    uint8_t* rec = vm_host_range(queue, k_queue_size);
    if (!rec) return CELL_SPURS_TASK_ERROR_NULL_POINTER;
    *elems = queue_buffer(buffer, size, depth);
    if (!*elems) return CELL_SPURS_TASK_ERROR_INVAL;
    sync_lines_store(rec, queue, nullptr, k_queue_size);
    sync_lines_store(*elems, buffer, nullptr, (uint64_t)size * depth);
    return CELL_OK;
}

}  // namespace

std::mutex g_ps3_lfq_lock;
uint32_t g_ps3_lfq_ea = 0;
uint32_t g_ps3_lfq_buf = 0;
uint32_t g_ps3_lfq_size = 0;
uint32_t g_ps3_lfq_depth = 0;
uint32_t g_ps3_lfq_first_n = 0;
uint8_t g_ps3_lfq_first[8][64];

uint64_t _cellSpursQueueInitialize(uint64_t, uint64_t taskset, uint64_t queue_r, uint64_t buffer_r, uint64_t size_r,
                                   uint64_t depth_r, uint64_t dir, uint64_t) {
    const uint32_t queue = g32(queue_r), buffer = g32(buffer_r), size = g32(size_r), depth = g32(depth_r);
    uint8_t* elems;
    if (uint32_t rc = queue_init_common(queue, buffer, size, depth, &elems)) return rc;
    vm_hle_write32(queue + 0x0C, depth);
    vm_hle_write32(queue + 0x10, size);
    vm_hle_write32(queue + 0x14, depth);
    vm_hle_write64(queue + 0x18, buffer);
    vm_hle_write64(queue + 0x70, g32(taskset));
    static ps3_cap s_cap;
    if (ps3_cap_first(&s_cap, 8))
        printf("[cellSpurs] _QueueInitialize(taskset=0x%08X q=0x%08X buf=0x%08X size=%u depth=%u dir=%u) -> BE line "
               "written\n",
               g32(taskset), queue, buffer, size, depth, g32(dir));
    return CELL_OK;
}

uint64_t _cellSpursLFQueueInitialize(uint64_t owner, uint64_t queue_r, uint64_t buffer_r, uint64_t size_r,
                                     uint64_t depth_r, uint64_t dir_r, uint64_t, uint64_t) {
    const uint32_t queue = g32(queue_r), buffer = g32(buffer_r), size = g32(size_r), depth = g32(depth_r),
                   dir = g32(dir_r);
    uint8_t* elems;
    if (uint32_t rc = queue_init_common(queue, buffer, size, depth, &elems)) return rc;
    vm_hle_write32(queue + 0x10, size);
    vm_hle_write32(queue + 0x14, depth);
    vm_hle_write32(queue + 0x24, dir);
    vm_hle_write32(queue + 0x2C, 0);
    vm_hle_write64(queue + 0x70, g32(owner));
    {
        std::lock_guard<std::mutex> g(g_ps3_lfq_lock);
        g_ps3_lfq_ea = queue;
        g_ps3_lfq_buf = buffer;
        g_ps3_lfq_size = size;
        g_ps3_lfq_depth = depth;
        g_ps3_lfq_first_n = 0;
    }
    if (dir == 3) {
        vm_hle_write64(queue + 0x18, (uint64_t)buffer | 1);
        vm_hle_write16(queue + 0x20, 0xFFFF);
        vm_hle_write16(queue + 0x22, 0xFFFF);
        vm_hle_write32(queue + 0x28, 0xFFFFFFFFu);
        vm_hle_write16(queue + 0x30, 0xFFFF);
        vm_hle_write16(queue + 0x50, 0xFFFF);
    } else {
        vm_hle_write64(queue + 0x18, buffer);
        vm_hle_write32(queue + 0x20, 0xFFFFFFFFu);
        vm_hle_write32(queue + 0x28, 0);
    }
    static ps3_cap s_cap;
    if (ps3_cap_first(&s_cap, 8))
        printf("[cellSpurs] _LFQueueInitialize(owner=0x%08X q=0x%08X buf=0x%08X size=%u depth=%u dir=%u) -> BE line "
               "written\n",
               g32(owner), queue, buffer, size, depth, dir);
    return CELL_OK;
}

uint64_t cellSpursQueuePushBody(uint64_t queue, uint64_t source, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                uint64_t) {
    return lfqueue_push(queue, source);
}

uint64_t _cellSpursLFQueuePushBody(uint64_t queue, uint64_t source, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                   uint64_t) {
    return lfqueue_push(queue, source);
}

// Serialised with pushes and with other pops by the lock line, so each
// element leaves the queue once.
uint64_t cellSpursQueuePopBody(uint64_t queue, uint64_t destination, uint64_t, uint64_t, uint64_t, uint64_t,
                               uint64_t, uint64_t) {
    if (!g32(queue) || !g32(destination)) return CELL_SPURS_TASK_ERROR_NULL_POINTER;
    spurs_queue_ref q{};
    if (uint32_t rc = queue_at(queue, &q)) return rc;
    uint8_t* dst = vm_host_range(g32(destination), q.size);
    if (!dst) return CELL_SPURS_TASK_ERROR_NULL_POINTER;
    int32_t pop, next;
    {
        line_guard l;
        pop = rds16(q.rec + 0x06);
        const int32_t push = rds16(q.rec + 0x08);
        if (!index_ok(pop, q.depth) || !index_ok(push, q.depth)) return CELL_SPURS_TASK_ERROR_INVAL;
        if (element_count(push, pop, q.depth) <= 0) return CELL_SPURS_TASK_ERROR_AGAIN;
        memmove(dst, q.elems + (uint64_t)q.size * (uint32_t)(pop % q.depth), q.size);
        notify_range(g32(destination), q.size);
        next = pop + 1 == 2 * q.depth ? 0 : pop + 1;
        wr16(q.rec + 0x06, (uint16_t)next);
        wr16(q.rec + 0x00, (uint16_t)next);
        notify_range(q.ea, k_queue_size);
    }
    static ps3_cap s_cap;
    if (ps3_cap_first(&s_cap, 16))
        printf("[cellSpurs] LFQueuePop q=0x%08X slot=%u pop %d->%d\n", q.ea, (uint32_t)(pop % q.depth), pop, next);
    return CELL_OK;
}

uint64_t cellSpursQueueSize(uint64_t queue, uint64_t out, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                            uint64_t) {
    if (!g32(queue) || !g32(out)) return CELL_SPURS_TASK_ERROR_NULL_POINTER;
    if (queue & 127) return CELL_SPURS_TASK_ERROR_ALIGN;
    const uint8_t* rec = vm_host_range(g32(queue), k_queue_size);
    if (!rec || !vm_host_range(g32(out), 4)) return CELL_SPURS_TASK_ERROR_NULL_POINTER;
    int32_t depth, pop, push;
    {
        line_guard l;
        depth = (int32_t)rd32(rec + 0x14);
        pop = rds16(rec + 0x00);
        push = rds16(rec + 0x08);
    }
    if (depth < 1 || depth > k_queue_depth_max || !index_ok(pop, depth) || !index_ok(push, depth))
        return CELL_SPURS_TASK_ERROR_INVAL;
    const uint32_t n = (uint32_t)element_count(push, pop, depth);
    vm_hle_write32(g32(out), n);
    static std::atomic<uint32_t> s_calls{0};
    const uint32_t call = ++s_calls;
    if (call <= 8 || (n && call <= 64))
        printf("[cellSpurs] QueueSize(q=0x%08X) -> %u (pop=%d push=%d depth=%d)\n", g32(queue), n, pop, push, depth);
    return CELL_OK;
}

namespace {

// The calls that only log (the first 8 of each): the queue is not changed
// and no event queue is attached to it.
uint64_t queue_logged(ps3_cap* cap, const char* name, uint64_t queue) {
    if (ps3_cap_first(cap, 8)) printf("[cellSpurs] %s(q=0x%08X)\n", name, g32(queue));
    return CELL_OK;
}

ps3_cap s_clear_cap, s_attach_cap, s_lf_attach_cap, s_lf_detach_cap;

}  // namespace

uint64_t cellSpursQueueClear(uint64_t queue, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    return queue_logged(&s_clear_cap, "QueueClear", queue);
}

uint64_t cellSpursQueueAttachLv2EventQueue(uint64_t queue, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                           uint64_t, uint64_t) {
    return queue_logged(&s_attach_cap, "QueueAttachLv2EventQueue", queue);
}

uint64_t cellSpursLFQueueAttachLv2EventQueue(uint64_t queue, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                             uint64_t, uint64_t) {
    return queue_logged(&s_lf_attach_cap, "LFQueueAttachLv2EventQueue", queue);
}

uint64_t cellSpursLFQueueDetachLv2EventQueue(uint64_t queue, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                             uint64_t, uint64_t) {
    return queue_logged(&s_lf_detach_cap, "LFQueueDetachLv2EventQueue", queue);
}

uint64_t cellSpursBarrierInitialize(uint64_t taskset, uint64_t barrier_r, uint64_t total_r, uint64_t, uint64_t,
                                    uint64_t, uint64_t, uint64_t) {
    const uint32_t barrier = g32(barrier_r), total = g32(total_r);
    if (!g32(taskset) || !barrier) return CELL_SPURS_TASK_ERROR_NULL_POINTER;
    if ((taskset & 127) || (barrier & 127)) return CELL_SPURS_TASK_ERROR_ALIGN;
    if (total < 1 || total > 128) return CELL_SPURS_TASK_ERROR_INVAL;
    uint8_t* rec = vm_host_range(barrier, k_queue_size);
    if (!rec) return CELL_SPURS_TASK_ERROR_NULL_POINTER;
    sync_lines_store(rec, barrier, nullptr, k_queue_size);
    vm_hle_write32(barrier + 0x04, total);
    vm_hle_write32(barrier + 0x34, g32(taskset));
    printf("[cellSpurs] BarrierInitialize(taskset=0x%08X, barrier=0x%08X, total=%u)\n", g32(taskset), barrier, total);
    return CELL_OK;
}

// ---- Tasksets and tasks ----------------------------------------------------------------
//
// A taskset takes a workload slot the kernel never schedules; its tasks run
// on the taskset engine's threads. The host task records are kept per
// (workload slot of the taskset, task id), so that live tasksets never share
// one.

namespace {

constexpr uint32_t k_taskset_size = 6400, k_taskset2_size = 10496;
constexpr uint32_t k_taskset_attr = 88, k_task_attr = 80;
constexpr uint32_t k_tasks = 128;
constexpr uint32_t k_ts_map = 8;
constexpr uint32_t k_taskset_info = 9248;

struct spurs_task_rec {
    int32_t in_use;
    uint32_t serial;
    uint32_t state;
    uint32_t joined;
    uint32_t exit_code;
    uint64_t elf;
    uint32_t taskset;
};

spurs_task_rec s_tasks[k_workloads][k_tasks];
std::mutex s_tasks_lock;
std::atomic<uint32_t> s_next_task_id{0};

struct ts_map_entry {
    std::atomic<uint32_t> spurs{0};
    std::atomic<uint32_t> taskset{0};
};
ts_map_entry s_ts_map[k_ts_map];

bool taskset_size_ok(uint32_t size) { return size == k_taskset_size || size == k_taskset2_size; }

int32_t host_i32(const uint8_t* p) {
    int32_t v;
    memcpy(&v, p, 4);
    return v;
}
uint64_t host_u64(const uint8_t* p) {
    uint64_t v;
    memcpy(&v, p, 8);
    return v;
}

// The workload slot holding the taskset, -1 when none does.
int taskset_slot(uint32_t taskset) {
    srw_guard reg(&s_workload_registry_lock);
    for (uint32_t wid = 0; wid < k_workloads; wid++)
        if (s_workloads[wid].in_use && s_workloads[wid].taskset == taskset) return (int)wid;
    return -1;
}

uint32_t spurs_create_taskset(uint32_t spurs, uint32_t taskset, uint64_t args, const uint8_t* priority,
                              uint32_t max_contention, uint32_t size) {
    if (!spurs || !taskset) {
        printf("[cellSpurs] CreateTaskset REJECT null (spurs=0x%08X taskset=0x%08X)\n", spurs, taskset);
        fflush(stdout);
        return CELL_SPURS_TASK_ERROR_NULL_POINTER;
    }
    if (!find_instance(spurs)) {
        printf("[cellSpurs] CreateTaskset REJECT unregistered spurs=0x%08X (taskset=0x%08X)\n", spurs, taskset);
        fflush(stdout);
        return CELL_SPURS_CORE_ERROR_STAT;
    }
    uint8_t* ts = size ? vm_host_range(taskset, size) : nullptr;
    if (!ts) return CELL_SPURS_TASKSET_ERROR_RANGE;
    spurs_instance* in = nullptr;
    if (uint32_t rc = spurs_api_lock(spurs, &in)) return rc;
    uint8_t* rec = record(spurs);
    uint32_t wid = 0;
    for (uint32_t w = 0; w < k_workloads; w++) {
        if (s_workloads[w].in_use && s_workloads[w].taskset == taskset) {
            spurs_api_unlock(in);
            return CELL_SPURS_TASK_ERROR_BUSY;
        }
    }
    while (wid < k_workloads && s_workloads[wid].in_use) wid++;
    if (wid == k_workloads || !rec) {
        spurs_api_unlock(in);
        return CELL_SPURS_TASK_ERROR_NOMEM;
    }
    sync_lines_store(ts, taskset, nullptr, size);
    spurs_taskset_init(taskset, spurs, args, wid, size, 0, 0);
    uint8_t prio[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    if (priority) memcpy(prio, priority, 8);
    s_wkl_pm[wid] = {};
    in->backoff[wid] = 0;
    spurs_workload& w = s_workloads[wid];
    w = {};
    w.in_use = 1;
    w.data = taskset;
    w.owner = spurs;
    w.max_contention = max_contention;
    w.taskset = taskset;
    memcpy(w.priority, prio, 8);
    {
        line_guard l;
        live_wr8(rec + o_ready + wid, 0);
        live_wr8(rec + o_contention + wid, 0);
        wr16(rec + o_signal, (uint16_t)(rd16(rec + o_signal) & ~(0x8000u >> wid)));
        notify_first_line(spurs);
    }
    const uint32_t info = spurs + o_info + 0x20 * wid;
    vm_hle_write64(info, 0);
    vm_hle_write64(info + 8, taskset);
    vm_hle_write32(info + 16, 0);
    vm_hle_write32(info + 20, wid << 24);
    for (uint32_t i = 0; i < 8; i++) vm_hle_write8(info + 0x18 + i, prio[i]);
    vm_hle_write8(spurs + o_state + wid, 2);
    vm_hle_write32(spurs + o_enabled, rd32(rec + o_enabled) | (0x80000000u >> wid));
    spurs_api_unlock(in);
    g_compat_real_taskset_ea.store(taskset, std::memory_order_relaxed);
    g_compat_real_spurs_ea.store(spurs, std::memory_order_relaxed);
    ts_map_entry* slot = nullptr;
    for (ts_map_entry& e : s_ts_map)
        if (!slot && e.spurs.load(std::memory_order_relaxed) == spurs) slot = &e;
    for (ts_map_entry& e : s_ts_map) {
        uint32_t none = 0;
        if (!slot && e.spurs.compare_exchange_strong(none, spurs, std::memory_order_acq_rel)) slot = &e;
    }
    if (slot) slot->taskset.store(taskset, std::memory_order_release);
    printf("[cellSpurs] CreateTaskset() ea=0x%08X spurs=0x%08X (real BE layout)\n", taskset, spurs);
    fflush(stdout);
    return CELL_OK;
}

uint32_t spurs_release_taskset(uint32_t taskset) {
    if (!taskset) return CELL_SPURS_TASK_ERROR_NULL_POINTER;
    const uint8_t* ts = vm_host_range(taskset, 128);
    if (!ts) return CELL_SPURS_TASK_ERROR_INVAL;
    const uint32_t wid = rd32(ts + 0x74), spurs = rd32(ts + 0x64);
    spurs_instance* in = nullptr;
    if (uint32_t rc = spurs_api_lock(spurs, &in)) return rc;
    uint32_t rc = CELL_SPURS_TASK_ERROR_STAT;
    if (wid < k_workloads && s_workloads[wid].in_use && s_workloads[wid].owner == spurs &&
        s_workloads[wid].taskset == taskset)
        rc = spurs_remove_workload_locked(in, wid);
    spurs_api_unlock(in);
    if (rc == CELL_OK) spurs_taskset_forget(taskset);
    return rc;
}

// Four big-endian words at ea; zeros for a null address or one outside
// guest memory.
void read_words(uint32_t ea, uint32_t out[4]) {
    uint8_t b[16] = {};
    if (ea && !vm_copy_from_guest(b, ea, 16)) memset(b, 0, 16);
    for (int i = 0; i < 4; i++) out[i] = rd32(b + 4 * i);
}

uint32_t taskset_attr_initialize(uint32_t attr_ea, uint32_t revision) {
    uint8_t* attr = attr_ea ? vm_host_range(attr_ea, k_taskset_attr) : nullptr;
    if (!attr) return CELL_SPURS_TASK_ERROR_NULL_POINTER;
    uint8_t fresh[k_taskset_attr] = {};
    const int32_t rev = revision <= 1 ? 1 : (int32_t)revision, size = k_taskset_size;
    memcpy(fresh, &rev, 4);
    memcpy(fresh + 24, &size, 4);
    sync_lines_store(attr, attr_ea, fresh, k_taskset_attr);
    return CELL_OK;
}

}  // namespace

uint32_t spurs_taskset_of_instance(uint32_t spurs) {
    for (const ts_map_entry& e : s_ts_map)
        if (spurs && e.spurs.load(std::memory_order_acquire) == spurs) return e.taskset.load(std::memory_order_acquire);
    return 0;
}

uint64_t cellSpursCreateTaskset(uint64_t spurs, uint64_t taskset, uint64_t args, uint64_t priority_r,
                                uint64_t max_contention, uint64_t, uint64_t, uint64_t) {
    uint8_t prio[8];
    const uint32_t priority = g32(priority_r);
    if (priority && !vm_copy_from_guest(prio, priority, 8)) return CELL_SPURS_TASK_ERROR_NULL_POINTER;
    return spurs_create_taskset(g32(spurs), g32(taskset), args, priority ? prio : nullptr, g32(max_contention),
                                k_taskset_size);
}

uint64_t cellSpursCreateTasksetWithAttribute(uint64_t spurs, uint64_t taskset, uint64_t attr_r, uint64_t, uint64_t,
                                             uint64_t, uint64_t, uint64_t) {
    const uint32_t attr = g32(attr_r);
    if (!attr) return CELL_SPURS_TASKSET_ERROR_NULL_POINTER;
    if (attr & 7) return CELL_SPURS_TASKSET_ERROR_ALIGN;
    const uint8_t* a = vm_host_range(attr, k_taskset_attr);
    if (!a) return CELL_SPURS_TASKSET_ERROR_RANGE;
    const int32_t size = host_i32(a + 24);
    if (!taskset_size_ok((uint32_t)size)) return CELL_SPURS_TASKSET_ERROR_INVAL;
    return spurs_create_taskset(g32(spurs), g32(taskset), 0, nullptr, 0, (uint32_t)size);
}

uint64_t _cellSpursTasksetAttributeInitialize(uint64_t attr, uint64_t revision, uint64_t, uint64_t, uint64_t,
                                              uint64_t, uint64_t, uint64_t) {
    const uint32_t rc = taskset_attr_initialize(g32(attr), g32(revision));
    if (rc == CELL_OK) {
        printf("[cellSpurs] _TasksetAttributeInitialize(rev=%u)\n", g32(revision));
        fflush(stdout);
    }
    return rc;
}

uint64_t cellSpursTasksetAttributeInitialize(uint64_t attr, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                             uint64_t, uint64_t) {
    return taskset_attr_initialize(g32(attr), 1);
}

uint64_t cellSpursTasksetAttributeSetName(uint64_t attr, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                          uint64_t) {
    return g32(attr) ? CELL_OK : CELL_SPURS_TASK_ERROR_NULL_POINTER;
}

uint64_t cellSpursTasksetAttributeSetTasksetSize(uint64_t attr_r, uint64_t size_r, uint64_t, uint64_t, uint64_t,
                                                 uint64_t, uint64_t, uint64_t) {
    const uint32_t attr = g32(attr_r), size = g32(size_r);
    if (!attr) return CELL_SPURS_TASKSET_ERROR_NULL_POINTER;
    if (attr & 7) return CELL_SPURS_TASKSET_ERROR_ALIGN;
    if (!taskset_size_ok(size)) return CELL_SPURS_TASKSET_ERROR_INVAL;
    uint8_t* a = vm_host_range(attr, k_taskset_attr);
    if (!a) return CELL_SPURS_TASKSET_ERROR_RANGE;
    const int32_t v = (int32_t)size;
    uint8_t b[4];
    memcpy(b, &v, 4);
    sync_lines_store(a + 24, attr + 24, b, 4);
    return CELL_OK;
}

uint64_t cellSpursDestroyTaskset(uint64_t taskset, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                 uint64_t) {
    return spurs_release_taskset(g32(taskset));
}

uint64_t cellSpursShutdownTaskset(uint64_t taskset_r, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                  uint64_t) {
    const uint32_t taskset = g32(taskset_r);
    if (!taskset) return CELL_SPURS_TASK_ERROR_NULL_POINTER;
    if (!spurs_taskset_request_shutdown(taskset)) return CELL_SPURS_TASK_ERROR_NOMEM;
    spu_taskset_signal_parked_obj(taskset, 0);
    printf("[cellSpurs] ShutdownTaskset(0x%08X)\n", taskset);
    fflush(stdout);
    return CELL_OK;
}

uint64_t cellSpursJoinTaskset(uint64_t taskset_r, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                              uint64_t) {
    const uint32_t taskset = g32(taskset_r);
    if (!taskset) return CELL_SPURS_TASK_ERROR_NULL_POINTER;
    printf("[cellSpurs] JoinTaskset(0x%08X): waiting for tasks\n", taskset);
    fflush(stdout);
    spurs_taskset_wait_idle(taskset);
    const uint32_t rc = spurs_release_taskset(taskset);
    if (rc == CELL_OK) {
        printf("[cellSpurs] JoinTaskset(0x%08X): complete\n", taskset);
        fflush(stdout);
    }
    return rc;
}

uint64_t cellSpursCreateTask(uint64_t taskset_r, uint64_t id_out_r, uint64_t elf_r, uint64_t context_r, uint64_t,
                             uint64_t pattern_r, uint64_t argument_r, uint64_t) {
    const uint32_t taskset = g32(taskset_r), id_out = g32(id_out_r), elf = g32(elf_r), context = g32(context_r);
    uint32_t args[4], pattern[4];
    read_words(g32(argument_r), args);
    read_words(g32(pattern_r), pattern);
    if (!taskset) {
        printf("[cellSpurs] CreateTask REJECT null taskset (elf=0x%08X)\n", elf);
        fflush(stdout);
        return CELL_SPURS_TASK_ERROR_NULL_POINTER;
    }
    // Only a taskset that holds a workload slot takes tasks: its bits are
    // in guest memory and its slot keys the task records.
    const int wid = taskset_slot(taskset);
    if (wid < 0) {
        printf("[cellSpurs] CreateTask REJECT no-init (taskset=0x%08X elf=0x%08X)\n", taskset, elf);
        fflush(stdout);
        return CELL_SPURS_TASK_ERROR_STAT;
    }
    const uint32_t id = spurs_taskset_take_slot(taskset, k_tasks);
    if (id >= k_tasks) {
        printf("[cellSpurs] CreateTask: taskset 0x%08X has no free task id (all 128 enabled)\n", taskset);
        fflush(stdout);
        return CELL_SPURS_TASK_ERROR_NOMEM;
    }
    const uint32_t serial = s_next_task_id.fetch_add(1, std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> g(s_tasks_lock);
        s_tasks[wid][id] = {1, serial, 1, 0, 0, elf, taskset};
    }
    if (id_out) vm_hle_write32(id_out, id);
    spu_taskset_mark_running(taskset, id);
    spu_taskset2_set_exit(taskset, id, false, 0);
    spurs_taskset_add_task(taskset, id, elf, context, args, pattern);
    g_compat_real_taskset_ea.store(taskset, std::memory_order_relaxed);
    g_compat_real_taskid.store(id, std::memory_order_relaxed);
    printf("[cellSpurs] CreateTask(id=%u, entry=%p, arg=%08X %08X %08X %08X ctx=0x%08X lsp=%08X %08X %08X %08X)\n",
           serial, (void*)(uintptr_t)elf, args[0], args[1], args[2], args[3], context, pattern[0], pattern[1],
           pattern[2], pattern[3]);
    fflush(stdout);
    if (elf) {
        if (const uint32_t size = (uint32_t)spu_elf_image_size_at(elf, 0x200000))
            spu_workload_dispatch_async(elf, size, context, taskset, id);
    }
    return CELL_OK;
}

uint64_t cellSpursCreateTaskWithAttribute(uint64_t taskset, uint64_t id_out, uint64_t attr_r, uint64_t, uint64_t,
                                          uint64_t, uint64_t, uint64_t) {
    const uint32_t attr = g32(attr_r);
    const uint8_t* a = attr ? vm_host_range(attr, k_task_attr) : nullptr;
    if (!a) return CELL_SPURS_TASK_ERROR_NULL_POINTER;
    static ps3_cap s_cap;
    if (ps3_cap_first(&s_cap, 4000)) {
        printf("[cellSpurs] CreateTaskWithAttr attr=0x%08X raw:", attr);
        for (uint32_t i = 0; i < 16; i++) printf(" %08X", rd32(a + 4 * i));
        printf("\n");
        fflush(stdout);
    }
    const uint32_t context = (uint32_t)host_u64(a + 8), elf = (uint32_t)host_u64(a + 16);
    const uint32_t pattern = (uint32_t)host_i32(a + 24), argument = (uint32_t)host_i32(a + 28);
    return cellSpursCreateTask(taskset, id_out, elf, context, 0, pattern, argument, 0);
}

uint64_t _cellSpursTaskAttributeInitialize(uint64_t attr_r, uint64_t revision, uint64_t, uint64_t elf_r,
                                           uint64_t context_r, uint64_t size_context_r, uint64_t pattern_r,
                                           uint64_t argument_r) {
    const uint32_t attr = g32(attr_r);
    uint8_t* a = attr ? vm_host_range(attr, k_task_attr) : nullptr;
    if (!a) return CELL_SPURS_TASK_ERROR_NULL_POINTER;
    const uint32_t elf = g32(elf_r), context_arg = g32(context_r), size_context = g32(size_context_r);
    uint32_t context = context_arg, ctx_size = size_context, pattern = g32(pattern_r), argument = g32(argument_r);
    // The title passes the argument address in the sixth register.
    if (!PS3_SWITCH("SPURS_TASKATTR_LEGACY")) {
        printf("[cellSpurs] TaskAttr R8-form: argument_ea=0x%08X (was 0x%08X)\n", size_context, argument);
        pattern = 0;
        argument = size_context;
    }
    if (PS3_SWITCH("SPURS_TASKATTR_DESC")) {
        uint32_t desc[4];
        read_words(context_arg, desc);
        context = desc[0];
        ctx_size = desc[1];
        pattern = desc[2];
        argument = size_context;
        printf("[cellSpurs] TaskAttr DESC-form: desc=0x%08X -> ctx=0x%08X size=%u lsp=0x%08X arg=0x%08X\n",
               context_arg, context, ctx_size, pattern, argument);
    }
    uint8_t fresh[k_task_attr] = {};
    const int32_t rev = (int32_t)g32(revision), size = (int32_t)ctx_size;
    const uint64_t ctx64 = context, elf64 = elf;
    memcpy(fresh, &rev, 4);
    memcpy(fresh + 4, &size, 4);
    memcpy(fresh + 8, &ctx64, 8);
    memcpy(fresh + 16, &elf64, 8);
    memcpy(fresh + 24, &pattern, 4);
    memcpy(fresh + 28, &argument, 4);
    sync_lines_store(a, attr, fresh, k_task_attr);
    printf("[cellSpurs] _TaskAttributeInitialize(eaElf=0x%08X ctx=0x%08X szctx=%u lsp=0x%08X arg=0x%08X)\n", elf,
           context_arg, size_context, pattern, argument);
    fflush(stdout);
    return CELL_OK;
}

uint64_t cellSpursTaskAttributeInitialize(uint64_t attr_r, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                          uint64_t, uint64_t) {
    const uint32_t attr = g32(attr_r);
    uint8_t* a = attr ? vm_host_range(attr, k_task_attr) : nullptr;
    if (!a) return CELL_SPURS_TASK_ERROR_NULL_POINTER;
    uint8_t fresh[k_task_attr] = {};
    const int32_t rev = 1;
    memcpy(fresh, &rev, 4);
    sync_lines_store(a, attr, fresh, k_task_attr);
    return CELL_OK;
}

uint64_t cellSpursJoinTask(uint64_t taskset_r, uint64_t id_r, uint64_t exit_out, uint64_t, uint64_t, uint64_t,
                           uint64_t, uint64_t) {
    const uint32_t taskset = g32(taskset_r), id = g32(id_r);
    printf("[cellSpurs] JoinTask(id=%u)\n", id);
    fflush(stdout);
    if (id >= k_tasks) return CELL_SPURS_TASK_ERROR_SRCH;
    uint32_t code = 0;
    {
        // The id handed out at creation, within the taskset named (any
        // taskset for 0).
        std::lock_guard<std::mutex> g(s_tasks_lock);
        spurs_task_rec* found = nullptr;
        for (uint32_t w = 0; w < k_workloads && !found; w++) {
            spurs_task_rec& r = s_tasks[w][id];
            if (r.in_use && (!taskset || r.taskset == taskset)) found = &r;
        }
        if (!found) return CELL_SPURS_TASK_ERROR_SRCH;
        found->joined = 1;
        code = found->exit_code;
        *found = {};
    }
    if (g32(exit_out)) vm_hle_write32(g32(exit_out), code);
    return CELL_OK;
}

uint64_t cellSpursTaskExitCodeInitialize(uint64_t block_r, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                         uint64_t, uint64_t) {
    const uint32_t block = g32(block_r);
    if (!block) return CELL_SPURS_TASKSET_ERROR_NULL_POINTER;
    if (block & 127) return CELL_SPURS_TASKSET_ERROR_ALIGN;
    uint8_t* p = vm_host_range(block, 128);
    if (!p) return CELL_SPURS_TASKSET_ERROR_RANGE;
    sync_lines_store(p, block, nullptr, 128);
    return CELL_OK;
}

uint64_t cellSpursGetTasksetInfo(uint64_t taskset_r, uint64_t info_r, uint64_t, uint64_t, uint64_t, uint64_t,
                                 uint64_t, uint64_t) {
    const uint32_t taskset = g32(taskset_r), info = g32(info_r);
    if (!taskset || !info) return CELL_SPURS_TASK_ERROR_NULL_POINTER;
    if (taskset & 127) return CELL_SPURS_TASK_ERROR_ALIGN;
    const uint8_t* ts = vm_host_range(taskset, 0x1894);
    uint8_t* out = vm_host_range(info, k_taskset_info);
    if (!ts || !out) return CELL_SPURS_TASK_ERROR_NULL_POINTER;
    sync_lines_store(out, info, nullptr, k_taskset_info);
    uint8_t tail[32] = {};
    memcpy(tail, ts + 0x68, 8);
    memcpy(tail + 8, ts + 0x74, 4);
    memcpy(tail + 0x1C, ts + 0x1890, 4);
    sync_lines_store(out + 0x2400, info + 0x2400, tail, 32);
    return CELL_OK;
}
