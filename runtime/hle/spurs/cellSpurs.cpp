// The cellSpurs firmware library: instances, workloads and the kernel that
// hands workloads to the lanes. The library's other families have files of
// their own: event flags (cellSpurs_eventflag.cpp), tasksets and tasks
// (cellSpurs_taskset.cpp), job chains, guards and job queues
// (cellSpurs_jobchain.cpp), queues, LF queues and barriers
// (cellSpurs_queue.cpp).
#include "runtime/hle/spurs/cellSpurs.h"

#include <pthread.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/core/cell_result.h"
#include "runtime/core/compat/win32.h"
#include "runtime/core/host_clock.h"
#include "runtime/core/switches.h"
#include "runtime/core/vm.h"
#include "runtime/core/vm_access.h"
#include "runtime/core/vm_lockline.h"
#include "runtime/hle/spurs/spu_workload.h"
#include "runtime/hle/spurs/spurs_bytes.h"
#include "runtime/hle/spurs/spurs_pm.h"
#include "runtime/lv2/sys_event.h"
#include "runtime/spu/spu_channels.h"
#include "runtime/spu/spu_driver.h"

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
constexpr uint32_t k_workloads = SPURS_WORKLOADS;
constexpr uint32_t k_lanes = 6;
constexpr uint32_t k_ports = 64;
constexpr uint32_t k_listed_queues = 8;
constexpr uint32_t k_record_size = 4096;
constexpr uint32_t k_attr_size = 192;
constexpr uint32_t k_stack = 0x100000;
// Passed as the timeout of SleepConditionVariableSRW, where 0xFFFFFFFF is INFINITE: despite its
// name, it makes a lane sleep until it is woken.
constexpr uint32_t k_no_wait = 0xFFFFFFFFu;

// CellSpurs offsets.
constexpr uint32_t o_ready = 0x00, o_idle = 0x10, o_contention = 0x20, o_min = 0x40, o_max = 0x50;
// Both masks put workload 0 in the top bit: wid 3 is 0x1000 in the 16-bit o_signal and 0x10000000
// in the 32-bit o_enabled. o_state holds one byte per workload, 2 for one the kernel may start and
// 3 for a removed one. Offsets below 0x80 lie in the record's first 128 bytes, so a change there
// has to be followed by notify_first_line.
constexpr uint32_t o_flag = 0x60, o_signal = 0x70, o_nspus = 0x76, o_state = 0x80, o_enabled = 0xB0;
constexpr uint32_t o_added = 0xBD, o_info = SPURS_RECORD_WORKLOAD_INFO;

// One worker thread and its mailbox. The kernel pass fills the job fields while has_work is 0 and
// then sets it; the worker copies the job, runs it and clears has_work. Both sides do this under
// the instance lock, so a lane with has_work set must not be refilled.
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
    // 0 marks a free slot. It is atomic because find_instance reads it without a lock; a caller
    // that goes on to change the instance has to compare it again under `lock`.
    std::atomic<uint32_t> address;
    uint32_t nspus;
    char name[16];
    uint32_t active;
    uint32_t stop;
    // Set while spurs_initialize_common clears the record and starts the threads without holding
    // the lock. spurs_api_lock and cellSpursFinalize answer BUSY in that time.
    uint32_t initialising;
    void* lock;
    void* wake;       // the kernel's: a new pass is wanted
    void* lane_wake;  // the lanes': work was handed out, or the instance stops
    HANDLE kernel;
    spurs_pm_lane lanes[k_lanes];
    // Lanes that hold each workload, counted from the hand-over in the kernel pass to the end of
    // the run. A non-zero count blocks removal and finalizing.
    uint8_t running[k_workloads];
    // An exponent from 0 to 4: a workload without a ready count or signal is tried on one pass in
    // 2^backoff.
    uint8_t backoff[k_workloads];
    uint32_t cursor;
    uint32_t passes;
};

namespace {

// The host's half of a workload. The kernel pass takes in_use, owner, taskset, pm and size from
// here, but the priorities, the maximum contention and the argument from the guest record, so a
// setter has to update both halves.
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
    // The guest address of the taskset behind this workload, or 0 for a plain one. The kernel pass
    // skips workloads where it is set.
    uint32_t taskset;
};

// The cached lookup of a workload's module. It has to be reset to state 0 whenever the id is given
// to another workload, or the new one would run the old entry point.
struct spurs_wkl_pm {
    spu_fn entry;
    int32_t image;
    int32_t state;  // 0 not resolved, 1 resolved, -1 not available
};

spurs_instance s_inst[k_instances];
// Held while an instance slot is chosen and claimed, so two initialisations running at once cannot
// take the same free slot.
void* s_inst_directory_lock = nullptr;
spurs_workload s_workloads[k_workloads];
spurs_wkl_pm s_wkl_pm[k_workloads];
void* s_workload_registry_lock = nullptr;

// The queue id attached to each port; 0 is a free port.
uint32_t s_spurs_port_queue[k_ports];
uint32_t s_spurs_event_queue_n = 0;
// This and the owner array run in parallel: the first s_spurs_event_queue_n entries are valid and
// packed without gaps, and a queue is listed once however many ports hold it.
uint32_t s_spurs_event_queue[k_listed_queues];
uint32_t s_spurs_event_queue_owner[k_listed_queues];
void* s_spurs_queue_lock = nullptr;

// Holds a lock for the length of a C++ scope, so the bare braces around its uses decide when the
// lock is let go, often just before a join or a wake-up. Copying is deleted because two guards
// would release the same lock twice.
struct srw_guard {
    explicit srw_guard(void** l) : lock(l) { AcquireSRWLockExclusive(lock); }
    ~srw_guard() { ReleaseSRWLockExclusive(lock); }
    srw_guard(const srw_guard&) = delete;
    srw_guard& operator=(const srw_guard&) = delete;
    void** lock;
};

// A bump that finds the kernel awake costs little, as its sleep ends after 1 ms anyway. The lanes
// sleep without a time limit, so a wake_lanes call left out would leave handed-out work lying.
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

// A lock-free scan of the four slots. Asking for address 0 finds a free slot, which
// spurs_initialize_common relies on; other callers must refuse 0 themselves. The slot can change
// hands after the return, so spurs_api_lock and cellSpursFinalize check the address again under
// the instance lock.
spurs_instance* find_instance(uint32_t spurs) {
    for (spurs_instance& in : s_inst)
        if (in.address.load(std::memory_order_acquire) == spurs) return &in;
    return nullptr;
}

// The workload's current-contention byte follows the host running count.
void write_contention(spurs_instance* in, uint32_t wid) {
    // Callers hold the instance lock, which keeps `running` steady; the lock line is taken inside
    // it, as the lock order asks.
    uint8_t* rec = record(in->address.load(std::memory_order_relaxed));
    if (!rec) return;
    spurs_line_guard l;
    spurs_live_wr8(rec + o_contention + wid, in->running[wid]);
    notify_first_line(in->address.load(std::memory_order_relaxed));
}

// ---- The kernel ------------------------------------------------------------------

// Resolves the policy module of `wid` once per added workload. Its bytes
// are the guest range the workload names; one outside guest memory is a
// module not available.
void resolve_pm(uint32_t wid) {
    const spurs_workload& w = s_workloads[wid];
    spurs_wkl_pm& c = s_wkl_pm[wid];
    // A size of 0 and a range outside guest memory both give null here and end in state -1.
    const uint8_t* pm = w.size ? vm_host_range(spurs_lo32(w.pm), w.size) : nullptr;
    uint64_t fp = pm ? spu_workload_fingerprint(pm, w.size) : 0;
    int32_t image = 0;
    spu_fn entry = pm ? spu_workload_find_img(fp, &image) : nullptr;
    if (entry) {
        c = {entry, image, 1};
        printf("[cellSpurs] wid=%u PM resolved (fp=0x%016llX image=%d)\n", wid, (unsigned long long)fp, image);
    } else {
        // The -1 stays until the id is added again, removed or its instance finalized, so a module
        // without a host entry is looked up and reported once instead of on each pass.
        c = {nullptr, 0, -1};
        printf("[cellSpurs] wid=%u PM NOT LIFTED (fp=0x%016llX size=%u) -- workload will not run\n", wid,
               (unsigned long long)fp, w.size);
        char path[4096];
        if (spu_workload_dump_miss(pm, w.size, fp, path, sizeof path))
            printf("[cellSpurs] wid=%u PM dumped to %s\n", wid, path);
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
    // Counts passes from any source, the kernel thread's as well as those made by library calls,
    // so a backoff is measured in passes and not in milliseconds.
    in->passes++;
    const uint32_t enabled = spurs_rd32(rec + o_enabled);
    for (uint32_t lane = 0; lane < in->nspus && lane < k_lanes; lane++) {
        spurs_pm_lane& ln = in->lanes[lane];
        if (ln.has_work) continue;
        // At most 16 tries per idle lane. The cursor lives in the instance and moves on with each
        // try, so the search goes round-robin across lanes and passes: with the cursor at 14 and
        // workload 14 started on lane 0, lane 1 begins at 15 and then wraps to 0. This keeps low
        // ids from starving the high ones.
        for (uint32_t t = 0; t < k_workloads; t++) {
            const uint32_t wid = in->cursor;
            in->cursor = (in->cursor + 1) % k_workloads;
            const spurs_workload& w = s_workloads[wid];
            const uint8_t* info = rec + o_info + 0x20 * wid;
            // The workload must be enabled and in state 2. For wid 5 the mask is 0x04000000.
            if (!(enabled & (0x80000000u >> wid)) || rec[o_state + wid] != 2) continue;
            // The table is shared by the four instances, so a workload of another one has to be
            // passed over, even though the same bit may be set in this record.
            if (!w.in_use || w.owner != spurs || w.taskset) continue;
            // The priority byte of this lane. Zero bars the workload from the lane; other values
            // are not ranked against each other.
            if (!info[0x18 + lane]) continue;
            // A maximum of 0 bars the workload altogether. With a maximum of 2 and two lanes
            // running it, a third lane moves on to the next workload.
            if (!rec[o_max + wid] || in->running[wid] >= rec[o_max + wid]) continue;
            // The lookup waits until the workload has passed the cheaper tests, so one that is
            // never eligible is never fingerprinted.
            if (s_wkl_pm[wid].state == 0) resolve_pm(wid);
            if (s_wkl_pm[wid].state != 1) continue;
            const uint16_t bit = (uint16_t)(0x8000u >> wid);
            if (spurs_live_rd8(rec + o_ready + wid) || (spurs_rd16(rec + o_signal) & bit)) {
                // A ready count or a signal is real demand: the workload starts now, and the
                // following passes do not hold it back either.
                in->backoff[wid] = 0;
            } else if (in->passes & ((1u << in->backoff[wid]) - 1)) {
                // Without demand the pass number decides. Backoff 3 gives the mask 7, so the
                // workload is tried on passes 8, 16, 24 and so on; backoff 0 gives the mask 0, so
                // it is started even with a ready count of 0, up to its maximum contention.
                continue;
            }
            {
                // One start uses up one ready count and the signal together. Reading and writing
                // under the lock line keeps a change made there by another holder from being lost.
                // The count is read again here because it may have dropped to 0 since the test
                // above, and taking one from 0 would wrap the byte to 255.
                spurs_line_guard l;
                if (const uint8_t ready = spurs_live_rd8(rec + o_ready + wid))
                    spurs_live_wr8(rec + o_ready + wid, ready - 1);
                const uint16_t sig = spurs_rd16(rec + o_signal);
                if (sig & bit) spurs_wr16(rec + o_signal, (uint16_t)(sig & ~bit));
                notify_first_line(spurs);
            }
            ln.entry = s_wkl_pm[wid].entry;
            ln.image = s_wkl_pm[wid].image;
            ln.pm_ea = spurs_lo32(w.pm);
            ln.size = w.size;
            // The argument comes from the guest record's info entry, so a value the guest has
            // rewritten there since the workload was added is the one the module gets.
            ln.arg = spurs_rd64(info + 8);
            ln.wid = wid;
            ln.spurs = spurs;
            // Counted at the hand-over and not when the worker wakes, so the next lane of this
            // same pass already sees it against the maximum, and a removal in between is refused.
            in->running[wid]++;
            write_contention(in, wid);
            // Set after the job fields are filled in. The worker acts on it once it gets the
            // instance lock, which the caller still holds.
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
    fprintf(stderr, "[HOSTTID] spurs_kernel=%lu\n", spurs_host_tid());
    // Read once when the thread starts, so a later change of the switch does not reach this loop;
    // spurs_api_unlock asks for it on each call.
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
        // Stop may have been set while the lock was free for the wake-up above, so it is tested
        // again before sleeping.
        if (in->stop) break;
        // The 1 ms limit turns the wait into a poll: a ready count or signal written straight into
        // the guest record, with no library call to bump the kernel, is found by a later timed
        // pass. It also advances the pass number that the backoff depends on.
        SleepConditionVariableSRW(&in->wake, &in->lock, 1);
    }
    ReleaseSRWLockExclusive(&in->lock);
    return 0;
}

DWORD spurs_pm_worker(LPVOID arg) {
    spurs_pm_lane* ln = (spurs_pm_lane*)arg;
    spurs_instance* in = ln->inst;
    fprintf(stderr, "[HOSTTID] spurs_pm_worker=%lu\n", spurs_host_tid());
    AcquireSRWLockExclusive(&in->lock);
    for (;;) {
        // Work is tested before stop, so a job already handed over is run to its end before the
        // lane leaves.
        while (!ln->has_work) {
            if (in->stop) {
                ReleaseSRWLockExclusive(&in->lock);
                return 0;
            }
            SleepConditionVariableSRW(&in->lane_wake, &in->lock, k_no_wait);
        }
        // The job is copied so that it can be used without the lock. The module then runs
        // unlocked, for as long as it takes, while the kernel and library calls go on with the
        // other lanes.
        const spurs_pm_lane job = *ln;
        ReleaseSRWLockExclusive(&in->lock);
        spu_run_policy_module(job.entry, job.image, job.pm_ea, job.size, job.arg, job.wid, job.spurs, job.index);
        const uint32_t polls = g_spurs_pm_polls;
        AcquireSRWLockExclusive(&in->lock);
        // The test keeps the unsigned byte from wrapping from 0 to 255, which would block the
        // workload at its maximum for good.
        if (in->running[job.wid]) in->running[job.wid]--;
        write_contention(in, job.wid);
        // A run that ends with a zero poll count makes the next try rarer: after one such run
        // every 2nd pass, after two every 4th, and from the fourth on every 16th. A non-zero count
        // sets it back to each pass.
        if (polls) in->backoff[job.wid] = 0;
        else if (in->backoff[job.wid] < 4) in->backoff[job.wid]++;
        // The lane becomes free in the same locked section that lowers the running count, so no
        // pass can see an idle lane with a stale count. The bump then asks for a new pass to
        // refill it.
        ln->has_work = 0;
        bump(in);
    }
}

// A null handle is skipped and a joined one is set to null, so lanes that never started can be
// passed too. The caller must not hold the instance lock: the thread being waited for needs it to
// see `stop` and return.
void join_thread(HANDLE* h) {
    if (!*h) return;
    WaitForSingleObject(*h, INFINITE);
    CloseHandle(*h);
    *h = nullptr;
}

// Starts the lanes first and the kernel last, so the kernel's first pass finds a thread behind
// each lane. On failure the threads already running are stopped and joined, and the slot is left
// inactive for the caller to free.
uint32_t spurs_scheduler_start(spurs_instance* in) {
    in->stop = 0;
    memset(in->running, 0, sizeof in->running);
    memset(in->backoff, 0, sizeof in->backoff);
    in->cursor = 0;
    in->passes = 0;
    bool ok = true;
    for (uint32_t i = 0; i < in->nspus && ok; i++) {
        spurs_pm_lane& ln = in->lanes[i];
        // Wipes the thread handle as well, so the lanes of an earlier use of this slot must have
        // been joined by now.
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
        // The lock is dropped at the end of this block, before the joins, because the lanes have
        // to take it to leave their wait.
        srw_guard g(&in->lock);
        in->stop = 1;
        bump_all(in);
    }
    // Covers the six lanes whatever nspus is; those without a thread have a null handle and are
    // skipped.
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
        // An address already known gets its own slot back, where the test below refuses it while
        // it is in use. Any other address takes a free slot, and a fifth instance gets NOMEM.
        if (!in) in = find_instance(0);
        if (!in) return CELL_SPURS_CORE_ERROR_NOMEM;
        srw_guard g(&in->lock);
        if (in->active || in->stop || in->initialising) return CELL_SPURS_CORE_ERROR_BUSY;
        // These flags and the address claim the slot, so the slow work below can run with both
        // locks released.
        in->initialising = 1;
        in->active = 1;
        in->address.store(spurs, std::memory_order_release);
    }
    memset(in->name, 0, sizeof in->name);
    // The attribute keeps its name at offset 36. Copying 15 bytes into the zeroed 16-byte field
    // leaves a NUL at the end in any case.
    if (attr) memcpy(in->name, attr + 36, 15);
    in->nspus = nspus;
    memset(rec, 0, k_record_size);
    rec[o_nspus] = (uint8_t)nspus;
    vm_write64(spurs + o_flag, ~0ull);
    const uint32_t rc = spurs_scheduler_start(in);
    srw_guard g(&in->lock);
    in->initialising = 0;
    if (rc != CELL_OK) {
        // spurs_scheduler_start has already cleared `active`; an address of 0 makes the slot free
        // for the next initialisation.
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
    // Packs the list in place and keeps its order: with queues 5, 7 and 9 listed and no port
    // holding 7, entry 9 moves to index 1 and the length becomes 2. The write index never passes
    // the read index, so no entry is overwritten before it is read.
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
    // A count outside 1 to 8 becomes 1. Up to 8 is stored here, but spurs_initialize_common
    // refuses more than the six lanes.
    const int32_t n = (nspus >= 1 && nspus <= 8) ? (int32_t)nspus : 1;
    // Stored in host byte order, unlike the guest record; cellSpursInitializeWithAttribute reads
    // it back with the same plain copy, so the two must change together.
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

// Serves both the plain swap (cmp false) and the compare-and-swap. A failed comparison still
// returns CELL_OK; the guest tells by the old count written to old_ea.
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
        spurs_line_guard l;
        old = spurs_live_rd8(rec + o_ready + wid);
        // The comparison uses the full 32-bit value against a byte, so a compare of 0x103 does not
        // match a count of 3, while a swap of 0x103 is stored in the record as 3.
        if (!cmp || compare == old) {
            spurs_live_wr8(rec + o_ready + wid, (uint8_t)swap);
            s_workloads[wid].ready = swap;
            notify_first_line(spurs);
        }
    }
    vm_hle_write32(old_ea, old);
    // The unlock makes a kernel pass, so a count just raised may already have been lowered by a
    // start when the guest looks at it again.
    spurs_api_unlock(in);
    return CELL_OK;
}

// For log lines: the result points straight into guest memory. A null or unmapped address gives
// "-", and so does a text with no NUL within 256 bytes or before guest memory ends; this keeps
// printf from running on.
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
        // Starts a new row after four words, labelled with its byte offset in hex: word 4 begins
        // the row +10.
        if (i && i % 4 == 0) printf("\n    +%02X:", i * 4);
        printf(" %08X", spurs_rd32(p + 4 * i));
    }
    printf("\n");
}

uint32_t workload_attr_initialize(uint32_t attr, uint32_t revision, uint32_t sdk, uint32_t pm, uint32_t size,
                                  uint64_t data, uint32_t priority, uint32_t min_contention) {
    if (!attr || !vm_host_range(attr, 56)) return CELL_SPURS_CORE_ERROR_NULL_POINTER;
    // Without a priority pointer the eight bytes stay 0, which bars a workload added with this
    // attribute from the lanes until its priorities are set. cellSpursAddWorkload differs: there a
    // missing pointer means 1 for each lane.
    uint8_t prio[8] = {};
    if (priority && !vm_copy_from_guest(prio, priority, 8)) return CELL_SPURS_CORE_ERROR_NULL_POINTER;
    vm_hle_write32(attr + 0, revision);
    vm_hle_write32(attr + 4, sdk);
    vm_hle_write32(attr + 8, pm);
    vm_hle_write32(attr + 12, size);
    vm_hle_write64(attr + 16, data);
    for (int i = 0; i < 8; i++) vm_hle_write8(attr + 24 + i, prio[i]);
    vm_hle_write32(attr + 32, min_contention);
    // The maximum contention, which this call takes no argument for;
    // cellSpursAddWorkloadWithAttribute reads it from here. The words cleared next include the two
    // name addresses at 40 and 44.
    vm_hle_write32(attr + 36, 1);
    for (uint32_t at = 40; at < 56; at += 4) vm_hle_write32(attr + at, 0);
    printf("[cellSpurs] _WorkloadAttributeInitialize(attr=0x%08X pm=0x%08X size=%u data=0x%llX minC=%u)\n", attr, pm,
           size, (unsigned long long)data, min_contention);
    return CELL_OK;
}

}  // namespace

// On success both the instance lock and the registry lock are held, and the caller must give them
// back through spurs_api_unlock on each path; on an error neither is held and `out` is untouched.
uint32_t spurs_api_lock(uint32_t spurs, spurs_instance** out) {
    spurs_instance* in = find_instance(spurs);
    if (!spurs || !in) return CELL_SPURS_CORE_ERROR_STAT;
    AcquireSRWLockExclusive(&in->lock);
    // The slot was found without a lock, so it may have been finalized or reused by the time the
    // lock is ours.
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
    // Released in the reverse of the order spurs_api_lock took them.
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
    // A taskset's workload stays while any of the 128 bits at offset 0x30 of the taskset is set.
    if (w.taskset) {
        const uint8_t* bits = vm_host_range(w.taskset + 0x30, 16);
        bool enabled = false;
        if (bits) {
            spurs_line_guard l;
            for (int i = 0; i < 16; i++) enabled |= bits[i] != 0;
        }
        if (enabled) return CELL_SPURS_CORE_ERROR_BUSY;
    }
    // The running count is tested first, so the policy module's state is not released while a lane
    // is still inside it.
    if (in->running[wid] || spurs_policy_release_workload(spurs, wid) != 0) return CELL_SPURS_CORE_ERROR_BUSY;
    w.in_use = 0;
    for (uint32_t at = 0; at < 0x20; at += 8) vm_hle_write64(spurs + o_info + 0x20 * wid + at, 0);
    if (uint8_t* rec = record(spurs)) rec[o_state + wid] = 3;
    // With this bit cleared and the state at 3, two separate tests of the kernel pass reject the
    // id until it is added again.
    vm_hle_write32(spurs + o_enabled, vm_read32(spurs + o_enabled) & ~(0x80000000u >> wid));
    s_wkl_pm[wid] = {};
    printf("[cellSpurs] RemoveWorkload(wid=%u)\n", wid);
    return CELL_OK;
}

uint32_t spurs_port_queue(uint32_t port) {
    // A port out of range gives the same 0 as a free port.
    if (port >= k_ports) return 0;
    srw_guard g(&s_spurs_queue_lock);
    return s_spurs_port_queue[port];
}

uint32_t spurs_attached_queues(uint32_t* out, uint32_t max) {
    srw_guard g(&s_spurs_queue_lock);
    for (uint32_t i = 0; i < s_spurs_event_queue_n && i < max; i++) out[i] = s_spurs_event_queue[i];
    // The full length, which may be larger than `max`; no more than `max` ids were copied, so a
    // caller has to take the smaller of the two.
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
    // The guard's scope has ended, so the woken lanes do not run straight into a held lock.
    if (started) wake_lanes(in);
    return started;
}

bool spurs_instance_known(uint32_t spurs) { return find_instance(spurs) != nullptr; }

// Searches the workloads of all four instances. The address must not be 0, since that is what a
// plain workload's field holds.
int spurs_taskset_workload(uint32_t taskset) {
    srw_guard reg(&s_workload_registry_lock);
    for (uint32_t wid = 0; wid < k_workloads; wid++)
        if (s_workloads[wid].in_use && s_workloads[wid].taskset == taskset) return (int)wid;
    return -1;
}

// Picks the lowest free id but does not mark it as taken. The caller has to keep the registry lock
// until spurs_taskset_workload_add_locked has filled the entry, or the id could be given out
// twice. A taskset that already has a workload, in any instance, gets BUSY.
uint32_t spurs_taskset_workload_claim_locked(spurs_instance* in, uint32_t taskset, uint32_t* wid_out) {
    uint8_t* rec = record(in->address.load(std::memory_order_relaxed));
    uint32_t wid = 0;
    for (uint32_t w = 0; w < k_workloads; w++) {
        if (s_workloads[w].in_use && s_workloads[w].taskset == taskset) return CELL_SPURS_TASK_ERROR_BUSY;
    }
    while (wid < k_workloads && s_workloads[wid].in_use) wid++;
    if (wid == k_workloads || !rec) return CELL_SPURS_TASK_ERROR_NOMEM;
    *wid_out = wid;
    return CELL_OK;
}

void spurs_taskset_workload_add_locked(spurs_instance* in, uint32_t wid, uint32_t taskset, const uint8_t prio[8],
                                       uint32_t max_contention) {
    const uint32_t spurs = in->address.load(std::memory_order_relaxed);
    uint8_t* rec = record(spurs);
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
        spurs_line_guard l;
        spurs_live_wr8(rec + o_ready + wid, 0);
        spurs_live_wr8(rec + o_contention + wid, 0);
        spurs_wr16(rec + o_signal, (uint16_t)(spurs_rd16(rec + o_signal) & ~(0x8000u >> wid)));
        notify_first_line(spurs);
    }
    // Each info entry is 0x20 bytes: module address, argument at 8, size at 16, id at 20 and
    // priorities from 24. Here the address and size are 0, as the taskset has no module of its own
    // for the kernel to start.
    const uint32_t info = spurs + o_info + 0x20 * wid;
    vm_hle_write64(info, 0);
    vm_hle_write64(info + 8, taskset);
    vm_hle_write32(info + 16, 0);
    // The shift puts the id into the first byte of the big-endian word, so wid 3 is stored as 03
    // 00 00 00.
    vm_hle_write32(info + 20, wid << 24);
    for (uint32_t i = 0; i < 8; i++) vm_hle_write8(info + 0x18 + i, prio[i]);
    vm_hle_write8(spurs + o_state + wid, 2);
    vm_hle_write32(spurs + o_enabled, spurs_rd32(rec + o_enabled) | (0x80000000u >> wid));
}

bool spurs_taskset_workload_is_locked(spurs_instance* in, uint32_t wid, uint32_t taskset) {
    const uint32_t spurs = in->address.load(std::memory_order_relaxed);
    return wid < k_workloads && s_workloads[wid].in_use && s_workloads[wid].owner == spurs &&
           s_workloads[wid].taskset == taskset;
}

// ---- The firmware functions ----------------------------------------------------------

uint64_t cellSpursInitialize(uint64_t spurs, uint64_t nspus, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                             uint64_t) {
    if (!spurs_lo32(spurs)) return CELL_SPURS_CORE_ERROR_NULL_POINTER;
    return spurs_initialize_common(spurs_lo32(spurs), spurs_lo32(nspus), nullptr);
}

uint64_t cellSpursInitializeWithAttribute(uint64_t spurs, uint64_t attr_ea, uint64_t, uint64_t, uint64_t, uint64_t,
                                          uint64_t, uint64_t) {
    const uint8_t* attr = vm_host_range(spurs_lo32(attr_ea), k_attr_size);
    if (!spurs_lo32(spurs) || !spurs_lo32(attr_ea) || !attr) return CELL_SPURS_CORE_ERROR_NULL_POINTER;
    int32_t n;
    memcpy(&n, attr, 4);
    // A negative count turns into a large unsigned one and is refused by the range check of 1 to
    // 6.
    return spurs_initialize_common(spurs_lo32(spurs), (uint32_t)n, attr);
}

uint64_t cellSpursFinalize(uint64_t spurs_r, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    const uint32_t spurs = spurs_lo32(spurs_r);
    if (!spurs) return CELL_SPURS_CORE_ERROR_NULL_POINTER;
    spurs_instance* in = find_instance(spurs);
    if (!in) return CELL_SPURS_CORE_ERROR_STAT;
    {
        srw_guard g(&in->lock);
        if (in->address.load(std::memory_order_relaxed) != spurs || !in->active) return CELL_SPURS_CORE_ERROR_STAT;
        if (in->stop || in->initialising) return CELL_SPURS_CORE_ERROR_BUSY;
        for (uint8_t r : in->running)
            if (r) return CELL_SPURS_CORE_ERROR_BUSY;
        // From here spurs_api_lock answers BUSY, so no library call can hand out work while the
        // threads are being stopped.
        in->stop = 1;
        bump_all(in);
    }
    // Joined with the lock released, because the kernel and the lanes need it to notice `stop`.
    join_thread(&in->kernel);
    for (uint32_t i = 0; i < in->nspus; i++) join_thread(&in->lanes[i].thread);
    {
        srw_guard g(&in->lock);
        // `stop` and the address are kept until the clean-up below is done, so an initialisation
        // at the same address still gets BUSY and one at another address does not see this slot as
        // free.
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
            // Queues of other instances are kept and packed to the front. A queue of this one is
            // cleared from each port that holds it, whoever attached it there, and then cancelled
            // by its id.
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
    // The slot becomes free. An initialisation that sees the 0 at once still waits for the lock,
    // so it finds `stop` cleared as well.
    in->address.store(0, std::memory_order_release);
    in->stop = 0;
    return CELL_OK;
}

uint64_t _cellSpursAttributeInitialize(uint64_t attr, uint64_t, uint64_t, uint64_t nspus, uint64_t priority, uint64_t,
                                       uint64_t, uint64_t) {
    return attr_initialize(spurs_lo32(attr), spurs_lo32(nspus), spurs_lo32(priority));
}

uint64_t cellSpursAttributeInitialize(uint64_t attr, uint64_t nspus, uint64_t priority, uint64_t, uint64_t, uint64_t,
                                      uint64_t, uint64_t) {
    return attr_initialize(spurs_lo32(attr), spurs_lo32(nspus), spurs_lo32(priority));
}

uint64_t cellSpursAttributeSetNamePrefix(uint64_t attr_ea, uint64_t prefix, uint64_t size, uint64_t, uint64_t,
                                         uint64_t, uint64_t, uint64_t) {
    uint8_t* attr = vm_host_range(spurs_lo32(attr_ea), k_attr_size);
    if (!spurs_lo32(attr_ea) || !attr) return CELL_SPURS_CORE_ERROR_NULL_POINTER;
    if (!spurs_lo32(size) || !spurs_lo32(prefix)) return CELL_OK;
    // Leaves room for the NUL: a 20-byte prefix is cut to 15 bytes at offsets 36 to 50, the NUL
    // goes to 51 and the length 15 to 52.
    const uint32_t n = spurs_lo32(size) < 15 ? spurs_lo32(size) : 15;
    const uint8_t* src = vm_host_range(spurs_lo32(prefix), n);
    if (!src) return CELL_SPURS_CORE_ERROR_NULL_POINTER;
    memcpy(attr + 36, src, n);
    attr[36 + n] = 0;
    const int32_t len = (int32_t)n;
    memcpy(attr + 52, &len, 4);
    return CELL_OK;
}

uint64_t cellSpursAttributeSetSpuThreadGroupType(uint64_t attr, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                                 uint64_t, uint64_t) {
    return spurs_lo32(attr) ? CELL_OK : CELL_SPURS_CORE_ERROR_NULL_POINTER;
}

uint64_t cellSpursAttributeEnableSpuPrintfIfAvailable(uint64_t attr, uint64_t, uint64_t, uint64_t, uint64_t,
                                                      uint64_t, uint64_t, uint64_t) {
    return spurs_lo32(attr) ? CELL_OK : CELL_SPURS_CORE_ERROR_NULL_POINTER;
}

uint64_t cellSpursGetNumSpuThread(uint64_t spurs, uint64_t out, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                  uint64_t) {
    if (!spurs_lo32(spurs) || !spurs_lo32(out)) return CELL_SPURS_CORE_ERROR_NULL_POINTER;
    spurs_instance* in = find_instance(spurs_lo32(spurs));
    if (!in) return CELL_SPURS_CORE_ERROR_STAT;
    vm_hle_write32(spurs_lo32(out), in->nspus);
    return CELL_OK;
}

uint64_t cellSpursGetInfo(uint64_t spurs, uint64_t info, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    static ps3_cap s_cap;
    if (ps3_cap_first(&s_cap, 4))
        printf("[cellSpurs] GetInfo(spurs=0x%08X info=0x%08X)\n", spurs_lo32(spurs), spurs_lo32(info));
    if (!spurs_lo32(info)) return CELL_OK;
    spurs_instance* in = spurs_lo32(spurs) ? find_instance(spurs_lo32(spurs)) : nullptr;
    // An unknown or null instance is reported as having one SPU; the other nine words are 0.
    vm_hle_write32(spurs_lo32(info), in ? in->nspus : 1);
    for (uint32_t at = 4; at < 40; at += 4) vm_hle_write32(spurs_lo32(info) + at, 0);
    return CELL_OK;
}

uint64_t cellSpursSetMaxContention(uint64_t spurs, uint64_t wid, uint64_t value, uint64_t, uint64_t, uint64_t,
                                   uint64_t, uint64_t) {
    if (!spurs_lo32(spurs)) return CELL_SPURS_CORE_ERROR_NULL_POINTER;
    if (spurs_lo32(wid) >= k_workloads) return CELL_SPURS_CORE_ERROR_INVAL;
    spurs_instance* in = nullptr;
    if (uint32_t rc = spurs_api_lock(spurs_lo32(spurs), &in)) return rc;
    uint32_t rc = CELL_SPURS_CORE_ERROR_SRCH;
    if (owned(in, spurs_lo32(wid))) {
        s_workloads[spurs_lo32(wid)].max_contention = spurs_lo32(value);
        // This byte is what the kernel pass compares with. The value is not raised to 1 as it is
        // when a workload is added: 0, or 256 cut to a byte, keeps the workload from being
        // started. Lanes already running it are not stopped.
        vm_hle_write8(spurs_lo32(spurs) + o_max + spurs_lo32(wid), (uint8_t)value);
        rc = CELL_OK;
    }
    spurs_api_unlock(in);
    return rc;
}

uint64_t cellSpursSetPriorities(uint64_t spurs, uint64_t wid, uint64_t priorities, uint64_t, uint64_t, uint64_t,
                                uint64_t, uint64_t) {
    uint8_t prio[8];
    if (!spurs_lo32(spurs) || !spurs_lo32(priorities) || !vm_copy_from_guest(prio, spurs_lo32(priorities), 8))
        return CELL_SPURS_CORE_ERROR_NULL_POINTER;
    if (spurs_lo32(wid) >= k_workloads) return CELL_SPURS_CORE_ERROR_INVAL;
    spurs_instance* in = nullptr;
    if (uint32_t rc = spurs_api_lock(spurs_lo32(spurs), &in)) return rc;
    uint32_t rc = CELL_SPURS_CORE_ERROR_SRCH;
    if (owned(in, spurs_lo32(wid))) {
        memcpy(s_workloads[spurs_lo32(wid)].priority, prio, 8);
        for (uint32_t i = 0; i < 8; i++)
            vm_hle_write8(spurs_lo32(spurs) + o_info + 0x20 * spurs_lo32(wid) + 0x18 + i, prio[i]);
        rc = CELL_OK;
    }
    spurs_api_unlock(in);
    return rc;
}

uint64_t cellSpursAttachLv2EventQueue(uint64_t spurs, uint64_t queue_r, uint64_t port_ea, uint64_t dynamic_r,
                                      uint64_t, uint64_t, uint64_t, uint64_t) {
    const uint32_t queue = spurs_lo32(queue_r);
    uint8_t* port_byte = vm_host_range(spurs_lo32(port_ea), 1);
    if (!spurs_lo32(spurs) || !spurs_lo32(port_ea) || !port_byte) return CELL_SPURS_CORE_ERROR_NULL_POINTER;
    const bool dynamic = spurs_lo32(dynamic_r) != 0;
    srw_guard g(&s_spurs_queue_lock);
    // The queue is listed before a port is found for it; the prune takes it off again if none is.
    // When eight queues are listed already, the port is still assigned but the queue does not join
    // the list.
    if (queue && s_spurs_event_queue_n < k_listed_queues) {
        sys_event_queue_uncancel_by_id(queue);
        bool listed = false;
        for (uint32_t i = 0; i < s_spurs_event_queue_n; i++) listed |= s_spurs_event_queue[i] == queue;
        // A queue already listed keeps its first owner, and it is that instance's finalizing that
        // cancels it.
        if (!listed) {
            s_spurs_event_queue[s_spurs_event_queue_n] = queue;
            s_spurs_event_queue_owner[s_spurs_event_queue_n] = spurs_lo32(spurs);
            s_spurs_event_queue_n++;
        }
    }
    uint32_t port = k_ports;
    uint32_t rc = CELL_OK;
    if (dynamic) {
        // A dynamic port is looked for from 16 to 63 first and then from 0 to 15, leaving the low
        // numbers to guests that name their port. k_ports stands for "none found yet" and ends
        // both loops once a port is set.
        for (uint32_t p = 16; p < k_ports && port == k_ports; p++)
            if (!s_spurs_port_queue[p]) port = p;
        for (uint32_t p = 0; p < 16 && port == k_ports; p++)
            if (!s_spurs_port_queue[p]) port = p;
        if (port == k_ports) rc = CELL_SPURS_CORE_ERROR_BUSY;
        else *port_byte = (uint8_t)port;
    } else {
        // With a fixed port the guest's byte is an input; in the dynamic case it receives the
        // chosen number.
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
    if (!spurs_lo32(spurs)) return CELL_SPURS_CORE_ERROR_NULL_POINTER;
    srw_guard g(&s_spurs_queue_lock);
    if (spurs_lo32(port) < k_ports) {
        // The queue stays listed while another port holds it. It is not cancelled here, unlike in
        // cellSpursFinalize, and a port out of range changes nothing but still returns CELL_OK.
        s_spurs_port_queue[spurs_lo32(port)] = 0;
        queue_list_prune();
    }
    printf("[cellSpurs] DetachLv2EventQueue(port=%u)\n", spurs_lo32(port));
    return CELL_OK;
}

uint64_t cellSpursRequestIdleSpu(uint64_t spurs, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                 uint64_t) {
    static ps3_cap s_cap;
    if (ps3_cap_first(&s_cap, 4)) printf("[cellSpurs] RequestIdleSpu(spurs=0x%08X)\n", spurs_lo32(spurs));
    return CELL_OK;
}

uint64_t cellSpursSetExceptionEventHandler(uint64_t spurs, uint64_t handler, uint64_t, uint64_t, uint64_t, uint64_t,
                                           uint64_t, uint64_t) {
    static ps3_cap s_cap;
    if (ps3_cap_first(&s_cap, 4))
        printf("[cellSpurs] SetExceptionEventHandler(spurs=0x%08X handler=0x%08X)\n", spurs_lo32(spurs),
               spurs_lo32(handler));
    return CELL_OK;
}

uint64_t cellSpursAddWorkload(uint64_t spurs_r, uint64_t wid_out, uint64_t pm, uint64_t size, uint64_t data,
                              uint64_t priority, uint64_t min_contention, uint64_t max_contention) {
    const uint32_t spurs = spurs_lo32(spurs_r);
    if (!spurs || !spurs_lo32(wid_out)) return CELL_SPURS_CORE_ERROR_NULL_POINTER;
    uint8_t prio[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    if (spurs_lo32(priority) && !vm_copy_from_guest(prio, spurs_lo32(priority), 8))
        return CELL_SPURS_CORE_ERROR_NULL_POINTER;
    spurs_instance* in = nullptr;
    if (uint32_t rc = spurs_api_lock(spurs, &in)) return rc;
    uint8_t* rec = record(spurs);
    uint32_t wid = 0;
    while (wid < k_workloads && s_workloads[wid].in_use) wid++;
    if (wid == k_workloads || !rec) {
        spurs_api_unlock(in);
        return CELL_SPURS_CORE_ERROR_NOMEM;
    }
    // Forgets what the id's last user resolved to, so the next eligible pass looks this module up
    // afresh.
    s_wkl_pm[wid] = {};
    in->backoff[wid] = 0;
    {
        spurs_line_guard l;
        spurs_live_wr8(rec + o_ready + wid, 0);
        spurs_live_wr8(rec + o_contention + wid, 0);
        spurs_wr16(rec + o_signal, (uint16_t)(spurs_rd16(rec + o_signal) & ~(0x8000u >> wid)));
        notify_first_line(spurs);
    }
    spurs_workload& w = s_workloads[wid];
    // Clearing the whole entry also sets `taskset` to 0, which makes this a workload that the
    // kernel pass will start.
    w = {};
    w.in_use = 1;
    w.pm = pm;
    w.size = spurs_lo32(size);
    w.data = data;
    w.owner = spurs;
    w.min_contention = spurs_lo32(min_contention);
    w.max_contention = spurs_lo32(max_contention);
    memcpy(w.priority, prio, 8);
    const uint32_t info = spurs + o_info + 0x20 * wid;
    vm_hle_write64(info, pm);
    vm_hle_write64(info + 8, data);
    vm_hle_write32(info + 16, spurs_lo32(size));
    vm_hle_write32(info + 20, wid << 24);
    memcpy(rec + o_info + 0x20 * wid + 0x18, prio, 8);
    rec[o_state + wid] = 2;
    // Both limits are raised to at least 1: a guest that passes 0 would otherwise add a workload
    // the kernel could not start.
    rec[o_min + wid] = (uint8_t)(spurs_lo32(min_contention) > 1 ? spurs_lo32(min_contention) : 1);
    rec[o_max + wid] = (uint8_t)(spurs_lo32(max_contention) > 1 ? spurs_lo32(max_contention) : 1);
    rec[o_added] = 0xFF;
    vm_hle_write32(spurs + o_enabled, spurs_rd32(rec + o_enabled) | (0x80000000u >> wid));
    // The id reaches the guest before the unlock below, whose kernel pass may start the module at
    // once, since a new workload has backoff 0 and needs no ready count.
    vm_hle_write32(spurs_lo32(wid_out), wid);
    printf("[cellSpurs] AddWorkload(wid=%u, pm=%p, size=%u)\n", wid, (void*)(uintptr_t)spurs_lo32(pm),
           spurs_lo32(size));
    spurs_api_unlock(in);
    return CELL_OK;
}

namespace {

// SPURS_PM_DUMP: a policy module of 8,704 to 16,384 bytes added with an
// attribute is examined ("[pm-dump]"); the first is also written to the
// folder compat_spu, and a watcher polls its last two words every 10 ms
// for 60 s, writing it again once when they change (a module that is still
// being filled in when it is added).
constexpr uint32_t k_pm_dump_min = 8704, k_pm_dump_max = 16384;
constexpr char k_pm_dump_dir[] = "compat_spu";

// Allocated by pm_dump and handed to the watcher thread, which deletes it; if the thread cannot be
// started, pm_dump does. `last` holds the module's final eight bytes as two words.
struct pm_watch {
    uint32_t pm, size;
    uint32_t last[2];
};

uint32_t pm_tail_word(uint32_t pm, uint32_t size, uint32_t which) {
    // For a size of 8704 the two words are at offsets 8696 and 8700. They are read byte by byte
    // through the live accessor, as the guest may be writing them.
    const uint8_t* p = vm_host_range(pm + size - 8 + 4 * which, 4);
    return p ? (uint32_t)spurs_live_rd8(p) << 24 | spurs_live_rd8(p + 1) << 16 | spurs_live_rd8(p + 2) << 8 |
                   spurs_live_rd8(p + 3)
             : 0;
}

// The name ends in n: 0 for the dump made when the module is added, 1 for the one after a change,
// so the second does not replace the first.
bool pm_dump_write(uint32_t pm, uint32_t size, uint32_t n) {
    uint8_t* copy = (uint8_t*)malloc(size);
    bool ok = copy && vm_copy_from_guest(copy, pm, size);
    char path[96];
    snprintf(path, sizeof path, "%s/pm_%08X_%u_%u.bin", k_pm_dump_dir, pm, size, n);
    // The result is ignored because the folder usually exists already; if it is really missing,
    // fopen fails and that is reported.
    mkdir(k_pm_dump_dir, 0755);
    FILE* f = ok ? fopen(path, "wb") : nullptr;
    ok = f && fwrite(copy, 1, size, f) == size;
    // Buffered data may be written out only here, so a failing close means the dump is incomplete.
    if (f && fclose(f) != 0) ok = false;
    free(copy);
    if (ok) printf("[pm-dump] wrote %s\n", path);
    fflush(stdout);
    return ok;
}

void* pm_write_watch(void* arg) {
    pm_watch* w = (pm_watch*)arg;
    const uint64_t end = ps3_mono_ns() + 60000000000ull;
    while (ps3_mono_ns() < end) {
        ps3_sleep_ms(10);
        if (pm_tail_word(w->pm, w->size, 0) == w->last[0] && pm_tail_word(w->pm, w->size, 1) == w->last[1]) continue;
        printf("[pm-dump] pm=0x%08X changed after it was added\n", w->pm);
        pm_dump_write(w->pm, w->size, 1);
        break;
    }
    delete w;
    return nullptr;
}

void pm_dump(uint32_t pm, uint32_t size) {
    if (size < k_pm_dump_min || size > k_pm_dump_max) return;
    const uint8_t* p = vm_host_range(pm, size);
    if (!p) return;
    const uint64_t fp = spu_workload_fingerprint(p, size);
    int32_t image = 0;
    const bool lifted = spu_workload_find_img(fp, &image) != nullptr;
    printf("[pm-dump] pm=0x%08X size=%u fp=0x%016llX %s image=%d\n", pm, size, (unsigned long long)fp,
           lifted ? "lifted" : "NOT LIFTED", image);
    fflush(stdout);
    static std::atomic<bool> s_first{true};
    // The exchange returns true to a single caller in the life of the process. If that first dump
    // fails, no watcher is started and no later module is tried.
    if (!s_first.exchange(false) || !pm_dump_write(pm, size, 0)) return;
    pm_watch* w = new pm_watch{pm, size, {pm_tail_word(pm, size, 0), pm_tail_word(pm, size, 1)}};
    pthread_attr_t attr;
    pthread_t t;
    bool started = false;
    // The thread is created detached because nobody joins it; it ends by itself after a change or
    // after 60 s.
    if (pthread_attr_init(&attr) == 0) {
        if (pthread_attr_setstacksize(&attr, 0x40000) == 0 &&
            pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0)
            started = pthread_create(&t, &attr, pm_write_watch, w) == 0;
        pthread_attr_destroy(&attr);
    }
    if (!started) delete w;
}

}  // namespace

uint64_t cellSpursAddWorkloadWithAttribute(uint64_t spurs, uint64_t wid_out, uint64_t attr_r, uint64_t, uint64_t,
                                           uint64_t, uint64_t, uint64_t) {
    const uint32_t attr = spurs_lo32(attr_r);
    const uint8_t* a = vm_host_range(attr, 64);
    if (!attr || !a) return CELL_SPURS_CORE_ERROR_NULL_POINTER;
    static ps3_cap s_dumps, s_pm_dump;
    if (ps3_cap_first(&s_dumps, 4)) {
        // Three raw dumps are printed; the fourth call prints the notice in their place and later
        // ones are silent.
        if (s_dumps.count.load() <= 3) {
            printf("[cellSpurs] AddWorkloadWA attr=0x%08X raw:", attr);
            dump_words(a, 16);
        } else {
            printf("[cellSpurs] AddWorkloadWA raw dumps suppressed from here\n");
        }
    }
    // The offsets are those that workload_attr_initialize writes: module at 8, size at 12,
    // argument at 16, priorities from 24, and the two contention limits at 32 and 36.
    const uint32_t pm = spurs_rd32(a + 8), size = spurs_rd32(a + 12), min_c = spurs_rd32(a + 32),
                   max_c = spurs_rd32(a + 36);
    const uint64_t data = spurs_rd64(a + 16);
    printf("[cellSpurs] AddWorkloadWA: pm=0x%08X size=%u data=0x%016llX minC=%u maxC=%u name=%s/%s\n", pm, size,
           (unsigned long long)data, min_c, max_c, guest_text(spurs_rd32(a + 40)), guest_text(spurs_rd32(a + 44)));
    if (ps3_cap_first(&s_pm_dump, 1) && pm >= 1 && pm <= 0x0FFFFFFF) {
        if (const uint8_t* p = vm_host_range(pm, 96)) {
            printf("[cellSpurs] PM@0x%08X first 96B:", pm);
            dump_words(p, 24);
        }
    }
    if (PS3_SWITCH("SPURS_PM_DUMP")) pm_dump(pm, size);
    // Passes the guest address of the priorities inside the attribute, so cellSpursAddWorkload
    // copies them from there, zeros included.
    return cellSpursAddWorkload(spurs, wid_out, pm, size, data, attr + 24, min_c, max_c);
}

uint64_t _cellSpursWorkloadAttributeInitialize(uint64_t attr, uint64_t revision, uint64_t sdk, uint64_t pm,
                                               uint64_t size, uint64_t data, uint64_t priority,
                                               uint64_t min_contention) {
    return workload_attr_initialize(spurs_lo32(attr), spurs_lo32(revision), spurs_lo32(sdk), spurs_lo32(pm),
                                    spurs_lo32(size), data, spurs_lo32(priority), spurs_lo32(min_contention));
}

uint64_t cellSpursWorkloadAttributeInitialize(uint64_t attr, uint64_t revision, uint64_t sdk, uint64_t pm,
                                              uint64_t size, uint64_t data, uint64_t priority,
                                              uint64_t min_contention) {
    return workload_attr_initialize(spurs_lo32(attr), spurs_lo32(revision), spurs_lo32(sdk), spurs_lo32(pm),
                                    spurs_lo32(size), data, spurs_lo32(priority), spurs_lo32(min_contention));
}

uint64_t cellSpursWorkloadAttributeSetName(uint64_t attr, uint64_t name_class, uint64_t name_instance, uint64_t,
                                           uint64_t, uint64_t, uint64_t, uint64_t) {
    if (!spurs_lo32(attr) || !vm_host_range(spurs_lo32(attr), 48)) return CELL_SPURS_CORE_ERROR_NULL_POINTER;
    // Stores the addresses and not the text: cellSpursAddWorkloadWithAttribute reads the names
    // through them later, so the guest has to keep the strings in place.
    vm_hle_write32(spurs_lo32(attr) + 40, spurs_lo32(name_class));
    vm_hle_write32(spurs_lo32(attr) + 44, spurs_lo32(name_instance));
    printf("[cellSpurs] WorkloadAttributeSetName(attr=0x%08X, \"%s\", \"%s\")\n", spurs_lo32(attr),
           guest_text(spurs_lo32(name_class)), guest_text(spurs_lo32(name_instance)));
    return CELL_OK;
}

uint64_t cellSpursRemoveWorkload(uint64_t spurs, uint64_t wid, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                 uint64_t) {
    if (!spurs_lo32(spurs)) return CELL_SPURS_CORE_ERROR_NULL_POINTER;
    if (spurs_lo32(wid) >= k_workloads) return CELL_SPURS_CORE_ERROR_INVAL;
    spurs_instance* in = nullptr;
    if (uint32_t rc = spurs_api_lock(spurs_lo32(spurs), &in)) return rc;
    const uint32_t rc =
        owned(in, spurs_lo32(wid)) ? spurs_remove_workload_locked(in, spurs_lo32(wid)) : CELL_SPURS_CORE_ERROR_SRCH;
    spurs_api_unlock(in);
    return rc;
}

uint64_t cellSpursReadyCountStore(uint64_t spurs, uint64_t wid_r, uint64_t value, uint64_t, uint64_t, uint64_t,
                                  uint64_t, uint64_t) {
    const uint32_t wid = spurs_lo32(wid_r);
    if (!spurs_lo32(spurs)) return CELL_SPURS_CORE_ERROR_NULL_POINTER;
    if (wid >= k_workloads) return CELL_SPURS_CORE_ERROR_INVAL;
    spurs_instance* in = nullptr;
    if (uint32_t rc = spurs_api_lock(spurs_lo32(spurs), &in)) return rc;
    if (!owned(in, wid)) {
        spurs_api_unlock(in);
        return CELL_SPURS_CORE_ERROR_SRCH;
    }
    s_workloads[wid].ready = spurs_lo32(value);
    if (uint8_t* rec = record(spurs_lo32(spurs))) {
        spurs_line_guard l;
        // The record has one byte per count, so a value of 256 is stored as 0 there.
        spurs_live_wr8(rec + o_ready + wid, (uint8_t)value);
        notify_first_line(spurs_lo32(spurs));
    }
    static ps3_cap s_cap;
    if (ps3_cap_first(&s_cap, 33)) {
        if (s_cap.count.load(std::memory_order_relaxed) <= 32)
            printf("[cellSpurs] ReadyCountStore(wid=%u, value=%u)\n", wid, spurs_lo32(value));
        else
            printf("[cellSpurs] ReadyCountStore further logs suppressed\n");
    }
    spurs_api_unlock(in);
    return CELL_OK;
}

uint64_t cellSpursReadyCountSwap(uint64_t spurs, uint64_t wid, uint64_t old, uint64_t swap, uint64_t, uint64_t,
                                 uint64_t, uint64_t) {
    return ready_exchange(spurs_lo32(spurs), spurs_lo32(wid), spurs_lo32(old), 0, spurs_lo32(swap), false);
}

uint64_t cellSpursReadyCountCompareAndSwap(uint64_t spurs, uint64_t wid, uint64_t old, uint64_t compare,
                                           uint64_t swap, uint64_t, uint64_t, uint64_t) {
    return ready_exchange(spurs_lo32(spurs), spurs_lo32(wid), spurs_lo32(old), spurs_lo32(compare), spurs_lo32(swap),
                          true);
}

uint64_t cellSpursWakeUp(uint64_t spurs, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    if (!spurs_lo32(spurs)) return CELL_SPURS_CORE_ERROR_NULL_POINTER;
    spurs_instance* in = nullptr;
    if (uint32_t rc = spurs_api_lock(spurs_lo32(spurs), &in)) return rc;
    // With the backoffs at 0, the pass made by the unlock considers each enabled workload at once;
    // one at backoff 4 might otherwise wait up to 15 more passes.
    memset(in->backoff, 0, sizeof in->backoff);
    spurs_api_unlock(in);
    return CELL_OK;
}

uint64_t cellSpursGetWorkloadInfo(uint64_t spurs_r, uint64_t wid_r, uint64_t info_r, uint64_t, uint64_t, uint64_t,
                                  uint64_t, uint64_t) {
    const uint32_t spurs = spurs_lo32(spurs_r), wid = spurs_lo32(wid_r), info = spurs_lo32(info_r);
    static ps3_cap s_cap;
    if (ps3_cap_first(&s_cap, 8)) printf("[cellSpurs] GetWorkloadInfo(wid=%u info=0x%08X)\n", wid, info);
    const uint8_t* rec = record(spurs);
    if (!spurs || !info || !rec || !vm_host_range(info, 44)) return CELL_SPURS_CORE_ERROR_NULL_POINTER;
    if (wid >= k_workloads || !s_workloads[wid].in_use) return CELL_SPURS_CORE_ERROR_INVAL;
    const spurs_workload& w = s_workloads[wid];
    // Clears the 44 bytes first, so the fields not set below read as 0.
    for (uint32_t at = 0; at < 44; at += 4) vm_hle_write32(info + at, 0);
    vm_hle_write64(info, w.data);
    for (uint32_t i = 0; i < 8; i++) vm_hle_write8(info + 8 + i, w.priority[i]);
    vm_hle_write32(info + 16, spurs_lo32(w.pm));
    vm_hle_write32(info + 20, w.size);
    // The contention, ready count, idle count and signal come from the guest record, where they
    // change while SPU code runs; the other fields come from the host's entry.
    vm_hle_write8(info + 32, spurs_live_rd8(rec + o_contention + wid));
    vm_hle_write8(info + 33, (uint8_t)w.min_contention);
    vm_hle_write8(info + 34, (uint8_t)w.max_contention);
    vm_hle_write8(info + 35, spurs_live_rd8(rec + o_ready + wid));
    vm_hle_write8(info + 36, rec[o_idle + wid]);
    vm_hle_write8(info + 37, (spurs_rd16(rec + o_signal) & (0x8000u >> wid)) ? 1 : 0);
    return CELL_OK;
}

uint64_t cellSpursShutdownWorkload(uint64_t, uint64_t wid, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                   uint64_t) {
    static ps3_cap s_cap;
    if (ps3_cap_first(&s_cap, 8)) printf("[cellSpurs] ShutdownWorkload(wid=%u)\n", spurs_lo32(wid));
    return CELL_OK;
}

uint64_t cellSpursWaitForWorkloadShutdown(uint64_t, uint64_t wid, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                          uint64_t) {
    static ps3_cap s_cap;
    if (ps3_cap_first(&s_cap, 8)) printf("[cellSpurs] WaitForWorkloadShutdown(wid=%u)\n", spurs_lo32(wid));
    return CELL_OK;
}
