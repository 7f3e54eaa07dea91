// The taskset engine.
#include "runtime/hle/spurs/spurs_taskset.h"

#include <pthread.h>
#include <sched.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "runtime/core/diag_hooks.h"
#include "runtime/core/host_clock.h"
#include "runtime/core/switches.h"
#include "runtime/core/vm.h"
#include "runtime/core/vm_lockline.h"
#include "runtime/hle/spurs/cellSpurs_eventflag.h"
#include "runtime/hle/spurs/spu_workload.h"
#include "runtime/hle/spurs/spurs_pm.h"
#include "runtime/spu/spu_taskset.h"

// Keeps guest tasksets going with one detached host thread per started task. Dispatch matches a
// task's ELF to a generated entry and starts a thread, which loads a local store, runs the entry
// and reports the exit; the exit clears the task's bits and starts pending tasks of the same
// taskset. The bit sets live in guest memory and change under the lock line, while host tables
// record started tasks, shutdowns, parked waiters and wake latches. Waiting tasks share one
// condition variable. Where the signal lock and the lock line are both needed, the signal lock is
// taken first.
std::atomic<uint32_t> g_compat_real_taskset_ea{0};
std::atomic<uint32_t> g_compat_real_taskid{0};
std::atomic<uint32_t> g_compat_real_spurs_ea{0};

namespace {

constexpr uint32_t k_tasks = 128;
constexpr uint32_t k_runs = 8;
constexpr uint32_t k_ts2 = 16;
constexpr uint32_t k_parked = 64;
constexpr uint32_t k_efbits = 16;
constexpr uint32_t k_latches = 16;
constexpr uint32_t k_ls_size = 0x40000;
constexpr uint32_t k_elf_limit = 0x200000;
constexpr size_t k_task_stack = 0x10000000;  // reserved; pages are committed as the task touches them
constexpr uint32_t k_none = 0xFFFFFFFFu;

// Bit-set offsets.
constexpr uint32_t ts_running = 0x00, ts_ready = 0x10, ts_ready2 = 0x20, ts_enabled = 0x30, ts_signalled = 0x40,
                   ts_waiting = 0x50;
// Task records are 48 bytes each, so the 128 of them run from 0x80 to 0x1880, just below ts_size.
constexpr uint32_t ts_spurs = 0x60, ts_arg = 0x68, ts_wid = 0x74, ts_handler = 0x78, ts_tasks = 0x80,
                   ts_size = 0x1890, ts_exit = 0x1980;

// ---- Guest bit sets ----

uint8_t* taskset_head(uint32_t taskset) { return taskset ? vm_host_range(taskset, 0x80) : nullptr; }

// Bytes of the bit sets, which SPU code changes through reservations while
// host threads read them: whole-byte atomic accesses.
bool bit_test(const uint8_t* set, uint32_t n) {
    // Bits count from the top of each byte: n = 10 is byte 1, mask 0x20.
    return (__atomic_load_n(set + n / 8, __ATOMIC_RELAXED) & (0x80u >> (n % 8))) != 0;
}
void bit_set(uint8_t* set, uint32_t n) { __atomic_fetch_or(set + n / 8, (uint8_t)(0x80u >> (n % 8)), __ATOMIC_RELAXED); }
void bit_clear(uint8_t* set, uint32_t n) {
    __atomic_fetch_and(set + n / 8, (uint8_t)~(0x80u >> (n % 8)), __ATOMIC_RELAXED);
}

uint32_t be32(const uint8_t* p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }
void put_be32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (24 - 8 * i));
}
void put_be64(uint8_t* p, uint64_t v) {
    put_be32(p, (uint32_t)(v >> 32));
    put_be32(p + 4, (uint32_t)v);
}

// Under the lock line, after a change of the line holding `ea`.
void notify_line(uint32_t ea) {
    // Reservations cover 128-byte lines, so the address is rounded down: 0x10000044 is looked up
    // as 0x10000000.
    if (spu_coh_is_reserved(ea & ~127u)) spu_coh_notify_write(ea & ~127u);
}

struct line_guard {
    line_guard() { spu_lockline_lock(); }
    ~line_guard() { spu_lockline_unlock(); }
    line_guard(const line_guard&) = delete;
    line_guard& operator=(const line_guard&) = delete;
};

// Writes `len` bytes at guest `ea` under the lock line (src null: zeros).
void guest_store(uint32_t ea, const uint8_t* src, uint32_t len) {
    uint8_t* p = vm_host_range(ea, len);
    if (!p) return;
    line_guard l;
    for (uint32_t i = 0; i < len; i++) __atomic_store_n(p + i, src ? src[i] : 0, __ATOMIC_RELAXED);
    // Each line the range touches is notified: 0x80 bytes at 0x1010 touch 0x1000 and 0x1080. The
    // sum is 64 bits wide, so a range ending at the top of the address space does not wrap.
    for (uint64_t line = ea & ~127ull; line < (uint64_t)ea + len; line += 128) notify_line((uint32_t)line);
}

// ---- Started bits ----

struct ts_run {
    uint32_t taskset;
    uint8_t started[16];
};

ts_run s_ts_run[k_runs];
std::atomic<int> s_ts_lock{0};
// True while this thread handles an exit and so holds s_ts_lock. That lock is not recursive, so
// code reached from there tests this flag instead of locking again.
thread_local bool s_ts_held = false;

void ts_lock() {
    while (s_ts_lock.exchange(1, std::memory_order_acquire)) sched_yield();
}
void ts_unlock() { s_ts_lock.store(0, std::memory_order_release); }

// Under s_ts_lock: the taskset's entry, claiming a free one (null: none).
ts_run* run_entry(uint32_t taskset, bool claim) {
    for (ts_run& r : s_ts_run)
        if (r.taskset == taskset) return &r;
    if (!claim) return nullptr;
    // Claimed only after the whole table was searched, so a taskset does not get two entries. With
    // all eight in use the result is null, which callers must expect.
    for (ts_run& r : s_ts_run) {
        if (r.taskset) continue;
        r.taskset = taskset;
        memset(r.started, 0, sizeof r.started);
        return &r;
    }
    return nullptr;
}

// ---- Exit records ----

std::atomic<uint32_t> s_ts2[k_ts2];
std::atomic<uint32_t> s_n_ts2{0};

bool keeps_exit_records(uint32_t taskset) {
    // The acquire pairs with the release in spu_taskset2_register: a slot below this count has
    // been filled.
    const uint32_t n = s_n_ts2.load(std::memory_order_acquire);
    for (uint32_t i = 0; i < n && i < k_ts2; i++)
        if (s_ts2[i].load(std::memory_order_relaxed) == taskset) return true;
    return false;
}

void write_exit_record(uint32_t taskset, uint32_t task, bool has_code, uint32_t code) {
    // A record is 16 bytes: the code big-endian at +8 and the value 2 in the last byte, or all
    // zeros without a code. Task 3's record is at taskset + 0x1980 + 0x30.
    uint8_t rec[16] = {};
    if (has_code) {
        put_be32(rec + 8, code);
        rec[15] = 2;
    }
    guest_store(taskset + ts_exit + 16 * task, rec, 16);
}

// ---- Shutdown list ----

struct shutdown_node {
    uint32_t taskset;
    shutdown_node* next;
};

shutdown_node* s_shutdown = nullptr;
std::atomic<int> s_shutdown_lock{0};

struct shutdown_guard {
    shutdown_guard() {
        while (s_shutdown_lock.exchange(1, std::memory_order_acquire)) {
        }
    }
    ~shutdown_guard() { s_shutdown_lock.store(0, std::memory_order_release); }
    shutdown_guard(const shutdown_guard&) = delete;
    shutdown_guard& operator=(const shutdown_guard&) = delete;
};

void shutdown_remove(uint32_t taskset) {
    shutdown_guard g;
    // p is the link that leads to the node under test, so the head needs no special case. After a
    // removal p stays put, because the successor has moved into that link.
    for (shutdown_node** p = &s_shutdown; *p;) {
        if ((*p)->taskset == taskset) {
            shutdown_node* gone = *p;
            *p = gone->next;
            delete gone;
        } else {
            p = &(*p)->next;
        }
    }
}

// ---- Signals, parking, latches ----

std::mutex s_sig_lock;
std::condition_variable s_sig_cv;

// Read and changed by task threads and setters at once without a lock:
// atomic slots. An entry is claimed by a compare-and-swap of its key.
std::atomic<uint64_t> s_parked[k_parked];
std::atomic<uint32_t> s_parked_obj[k_parked];
std::atomic<uint32_t> s_efbits_obj[k_efbits];
std::atomic<uint32_t> s_efbits_val[k_efbits];
uint32_t s_wake_latch[k_latches];  // under s_sig_lock

// The task is stored plus one: task 5 of taskset 0x10000000 gives 0x1000000000000006. A key for a
// real taskset is therefore above both 0, a free entry, and k_claiming.
uint64_t parked_key(uint32_t taskset, uint32_t task) { return (uint64_t)taskset << 32 | (task + 1); }
constexpr uint64_t k_claiming = 1;  // taskset 0, which is never parked

// Set for the life of a task thread and read through spu_workload_current_task; taskset 0 means
// the thread runs no task of a taskset.
thread_local uint32_t current_taskset = 0;
thread_local uint32_t current_task = 0;
thread_local uint64_t s_last_wait_exit_ms = 0;

uint64_t now_ms() {
    return (uint64_t)std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// COMPAT_WS_DRAIN=N: a signal wait gives up after N seconds (at least one);
// -1 when unset, waits then end only by a signal, a wake or shutdown.
int64_t ws_drain_seconds() {
    // Read once, at the first wait. A value below 1 counts as 1, so setting the variable to 0 does
    // not turn the limit off.
    static const int64_t s_drain = [] {
        if (!ps3_env_text("COMPAT_WS_DRAIN")) return (int64_t)-1;
        const int64_t n = ps3_env_i64("COMPAT_WS_DRAIN", 0);
        return n < 1 ? (int64_t)1 : n;
    }();
    return s_drain;
}

// Under s_sig_lock.
bool latch_take(uint32_t taskset) {
    // Zero marks a free latch. Taking one empties it, so a latched wake ends one wait only.
    for (uint32_t& l : s_wake_latch) {
        if (l != taskset) continue;
        l = 0;
        return true;
    }
    return false;
}

// ---- Task threads ----

struct task_start {
    uint32_t elf;
    uint32_t size;
    uint32_t context;
    spu_fn entry;
    int32_t image;
    uint32_t block[4];
    bool has_block;
    uint32_t taskset;
    uint32_t task;
};

// COMPAT_PERSIST_LS: local stores kept per (taskset, task), so a task's
// later runs find the state its earlier ones left.
constexpr uint32_t k_persist = 24;
struct persist_slot {
    uint32_t taskset;
    uint32_t task;
    uint8_t* ls;
};
std::mutex s_persist_lock;
persist_slot s_persist[k_persist];  // under s_persist_lock

// The kept local store of (taskset, task), *reuse set; else a fresh one
// kept in a free slot; null when all slots are taken or memory is short.
uint8_t* persist_take(uint32_t taskset, uint32_t task, bool* reuse) {
    std::lock_guard<std::mutex> g(s_persist_lock);
    persist_slot* free_slot = nullptr;
    for (persist_slot& p : s_persist) {
        if (p.ls && p.taskset == taskset && p.task == task) {
            *reuse = true;
            return p.ls;
        }
        // The first free slot is only remembered here, since the matching one may still follow.
        if (!p.ls && !free_slot) free_slot = &p;
    }
    if (!free_slot) return nullptr;
    uint8_t* ls = static_cast<uint8_t*>(calloc(1, k_ls_size));
    // The table owns the memory from now on: the task thread must not free it, and persist_drop is
    // where it goes.
    if (ls) *free_slot = {taskset, task, ls};
    return ls;
}

// Frees the kept local stores of `taskset` (task ~0: all of its tasks).
void persist_drop(uint32_t taskset, uint32_t task) {
    std::lock_guard<std::mutex> g(s_persist_lock);
    for (persist_slot& p : s_persist) {
        if (!p.ls || p.taskset != taskset || (task != ~0u && p.task != task)) continue;
        free(p.ls);
        p = {};
    }
}

// Writes a diagnostic dump; true when the whole of it reached the file.
bool write_dump(const char* path, const uint8_t* bytes, size_t size) {
    FILE* f = fopen(path, "wb");
    if (!f) return false;
    const bool ok = fwrite(bytes, 1, size, f) == size;
    // The file is closed even after a short write, and the close counts towards the result because
    // buffered bytes may fail only then.
    return fclose(f) == 0 && ok;
}

// SPU_LS_DUMP=prefix: a task's local store after its run goes to
// "<prefix>_img<image>.bin".
void dump_local_store(const uint8_t* ls, int32_t image) {
    static const char* const prefix = ps3_env_text("SPU_LS_DUMP");
    if (!prefix) return;
    char path[512];
    snprintf(path, sizeof path, "%s_img%d.bin", prefix, image);
    if (write_dump(path, ls, k_ls_size)) fprintf(stderr, "[spu_workload] wrote local store -> %s\n", path);
}

// The image whose tasks the policy switches look at.
constexpr int32_t k_policy_image = 3;

// SPU_WORKDESC_DUMP: the 256 bytes at the task's context address, the work
// descriptor its policy module would hand it, as 16 lines of 4 words.
void dump_work_desc(const task_start* st) {
    static ps3_cap s_cap;
    uint8_t desc[256];
    // The cap is asked last, so a task without a readable descriptor does not use up one of the
    // three dumps.
    if (!st->context || !vm_copy_from_guest(desc, st->context, sizeof desc) || !ps3_cap_first(&s_cap, 3)) return;
    for (uint32_t row = 0; row < 16; row++) {
        const uint8_t* w = desc + 16 * row;
        printf("[work-desc] task=%u ea=0x%08X +%02X: %08X %08X %08X %08X\n", st->task, st->context, 16 * row, be32(w),
               be32(w + 4), be32(w + 8), be32(w + 12));
    }
    fflush(stdout);
}

// COMPAT_REAL_POLICY: the taskset's bit sets as the task starts.
void dump_taskset_bits(uint32_t taskset) {
    static ps3_cap s_cap;
    uint8_t head[0x60];
    if (!vm_copy_from_guest(head, taskset, sizeof head) || !ps3_cap_first(&s_cap, 16)) return;
    static const struct {
        const char* name;
        uint32_t at;
    } k_sets[] = {{"RUNNING", ts_running}, {"READY", ts_ready},         {"READY2", ts_ready2},
                  {"ENABLED", ts_enabled}, {"SIGNALLED", ts_signalled}, {"WAITING", ts_waiting}};
    printf("[taskset-bits] taskset=0x%08X", taskset);
    for (const auto& k : k_sets) {
        const uint8_t* w = head + k.at;
        printf(" %s=%08X%08X%08X%08X", k.name, be32(w), be32(w + 4), be32(w + 8), be32(w + 12));
    }
    printf("\n");
    fflush(stdout);
}

// The diagnostics of a task of the policy image, before it runs.
void policy_image_checks(const task_start* st) {
    if (PS3_SWITCH("SPU_WORKDESC_DUMP")) dump_work_desc(st);
    if (st->taskset && PS3_SWITCH("COMPAT_REAL_POLICY")) dump_taskset_bits(st->taskset);
    if (st->taskset && PS3_SWITCH("COMPAT_POLICY_CTX")) {
        static ps3_cap s_cap;
        const uint32_t rc = spurs_run_taskset_policy_probe(st->taskset, st->task);
        if (ps3_cap_first(&s_cap, 16)) {
            printf("[policy-ctx] taskset=0x%08X task=%u probe rc=0x%08X\n", st->taskset, st->task, rc);
            fflush(stdout);
        }
    }
}

// Body of a task thread and owner of the task_start it is given. It loads or reuses a local store,
// plants the taskset context, runs the entry and then reports the exit, whether or not the load
// worked. Without that report the task's enabled bit would stay set and spurs_taskset_wait_idle
// would not return.
void* spu_async_thread(void* arg) {
    task_start* st = static_cast<task_start*>(arg);
    current_taskset = st->taskset;
    current_task = st->task;
    spu_taskset_mark(st->taskset, st->task);
    // Held through loading and running; a task that waits for a signal lets go of it in
    // spu_taskset_wait_signal so that others can run.
    spu_serial_acquire();
    bool reuse = false;
    uint8_t* ls = st->taskset && PS3_SWITCH("COMPAT_PERSIST_LS") ? persist_take(st->taskset, st->task, &reuse)
                                                                   : nullptr;
    // Decides ownership at the end: a kept local store stays in the table, another is freed by
    // this thread.
    const bool kept = ls != nullptr;
    if (!ls) ls = static_cast<uint8_t*>(calloc(1, k_ls_size));
    const uint8_t* elf = vm_host_range(st->elf, st->size);
    // A reused local store skips the ELF load, which would overwrite the state the earlier run
    // left in it.
    if (ls && elf && (reuse || spu_elf_load_to_ls(elf, st->size, ls, nullptr))) {
        static ps3_cap s_persist_cap;
        if (kept && ps3_cap_first(&s_persist_cap, 24)) {
            printf("[persist-ls] taskset=0x%08X task=%u image=%d %s\n", st->taskset, st->task, st->image,
                   reuse ? "REUSE (state retained)" : "first load");
            fflush(stdout);
        }
        bool planted = false;
        // COMPAT_NO_TASKSET: the task runs without the taskset's context.
        if (st->taskset && !PS3_SWITCH("COMPAT_NO_TASKSET")) {
            // The header's bit sets change under the lock line meanwhile.
            line_guard l;
            // A result of 0 means that no context was planted or that the record has no ELF
            // address; the task runs all the same.
            planted = spurs_pm_build_context(ls, st->taskset, st->task, 0, 0) != 0;
        }
        if (planted) {
            printf("[taskset] built SpursTasksetContext image=%d taskset=0x%08X task=%u\n", st->image, st->taskset,
                   st->task);
            fflush(stdout);
        }
        if (st->image == k_policy_image) policy_image_checks(st);
        spu_run_lifted_job_abi(st->entry, ls, st->context, st->image, true, st->has_block ? st->block : nullptr);
        fprintf(stderr, "[spu_workload] async image=%d RETURNED rc=%d (job ran to completion, did not loop)\n",
                st->image, 0);
        dump_local_store(ls, st->image);
        spurs_workload_flag_set(1);
    } else if (ls) {
        fprintf(stderr, "[spu_workload] async image=%d ELF LOAD FAILED\n", st->image);
        // Nothing loaded into it: the next run loads afresh.
        if (kept) persist_drop(st->taskset, st->task);
    }
    // Given up before the exit is handled, since that may start further task threads, which need
    // it to run.
    spu_serial_release();
    // A task that did not load ends as one that ran: its bits go, so that
    // the taskset can be joined.
    if (st->taskset) spu_taskset_task_exited(st->taskset, st->task);
    if (!kept) free(ls);
    current_taskset = 0;
    current_task = 0;
    delete st;
    return nullptr;
}

bool start_detached(task_start* st) {
    pthread_t t;
    pthread_attr_t attr;
    bool ok = false;
    // A failure in one of the attribute steps is not final; it only leads to the attempt with
    // default attributes below.
    if (pthread_attr_init(&attr) == 0) {
        if (pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0 &&
            pthread_attr_setstacksize(&attr, k_task_stack) == 0)
            ok = pthread_create(&t, &attr, spu_async_thread, st) == 0;
        pthread_attr_destroy(&attr);
    }
    if (ok) return true;
    // No room for the big stack: the default one.
    if (pthread_create(&t, nullptr, spu_async_thread, st) != 0) return false;
    // This thread was created joinable, and nothing joins task threads, so it is detached by hand.
    pthread_detach(t);
    return true;
}

// ---- The SPU side's services ----

bool svc_current(void*, uint32_t* taskset, uint32_t* task) { return spu_workload_current_task(taskset, task); }
bool svc_shutting(void*, uint32_t taskset) { return spurs_taskset_is_shutting_down(taskset); }
bool svc_wake(void*, uint32_t taskset) { return spu_taskset_consume_wake(taskset); }
void svc_park(void*, uint32_t taskset, uint32_t task, uint32_t object) {
    spu_taskset_parked_add(taskset, task, object);
}
void svc_unpark(void*, uint32_t taskset, uint32_t task) { spu_taskset_parked_del(taskset, task); }
bool svc_wait(void*, uint32_t taskset, uint32_t task) { return spu_taskset_wait_signal(taskset, task); }
uint32_t svc_bits(void*, uint32_t object) { return spu_ef_bits_take(object); }
void svc_set(void*, uint32_t flag, uint32_t bits) { spurs_ef_set_from_spu(flag, bits); }
void svc_line(void*, uint32_t line) { spurs_taskset_line_committed(line); }

// The entries are matched to the members of spu_taskset_services by position, so their order must
// follow that structure. The svc_ functions ignore the first argument they are given.
const spu_taskset_services k_services = {nullptr,    svc_current, svc_shutting, svc_wake, svc_park, svc_unpark,
                                         svc_wait, svc_bits,    svc_set,      svc_line};

}  // namespace

void spurs_taskset_install(void) { spu_taskset_install(&k_services); }

// ---- Taskset internals ----

void spurs_taskset_init(uint32_t taskset, uint32_t spurs, uint64_t argument, uint32_t wid, uint32_t size, uint32_t x,
                        uint32_t y) {
    // An earlier taskset at this address may have left a shutdown node, which would end the new
    // taskset's waits at once.
    shutdown_remove(taskset);
    uint8_t head[0x80] = {};
    put_be64(head + ts_spurs, spurs);
    put_be64(head + ts_arg, argument);
    put_be32(head + ts_wid, wid);
    put_be64(head + ts_handler, 0);
    // Writes the whole 0x80-byte header, so the six bit sets start out empty.
    guest_store(taskset, head, sizeof head);
    uint8_t tail[16] = {};
    put_be32(tail, size);
    put_be32(tail + 8, x);
    put_be32(tail + 12, y);
    guest_store(taskset + ts_size, tail, sizeof tail);
    // A taskset made anew at an address has started nothing yet.
    ts_lock();
    // Looked up without claiming: a taskset that has no entry has nothing to clear.
    if (ts_run* r = run_entry(taskset, false)) memset(r->started, 0, sizeof r->started);
    ts_unlock();
}

void spurs_taskset_forget(uint32_t taskset) {
    ts_lock();
    // Zeroing the entry frees it for another taskset.
    if (ts_run* r = run_entry(taskset, false)) *r = {};
    ts_unlock();
    persist_drop(taskset, ~0u);
}

// Searches and claims under one hold of the lock line, so two callers cannot get the same id. The
// answer is `count` itself when no id below it is free or the taskset is outside guest memory.
uint32_t spurs_taskset_take_slot(uint32_t taskset, uint32_t count) {
    uint8_t* ts = taskset_head(taskset);
    if (!ts) return count;
    line_guard l;
    for (uint32_t id = 0; id < count && id < k_tasks; id++) {
        if (bit_test(ts + ts_enabled, id)) continue;
        bit_set(ts + ts_enabled, id);
        notify_line(taskset);
        return id;
    }
    return count;
}

// Publishes a task in a fixed order: the record, then the enabled bit, then the ready bit. The
// scan in spu_taskset_task_exited wants an enabled task with a ready bit, so it does not pick this
// one up before its record is complete. It starts no thread itself.
void spurs_taskset_add_task(uint32_t taskset, uint32_t task, uint32_t elf, uint32_t context, const uint32_t* argument,
                            const uint32_t* pattern) {
    uint8_t* ts = taskset_head(taskset);
    if (!ts || task >= k_tasks) return;
    uint8_t rec[48] = {};
    for (int i = 0; i < 4; i++) {
        put_be32(rec + 4 * i, argument ? argument[i] : 0);
        put_be32(rec + 32 + 4 * i, pattern ? pattern[i] : 0);
    }
    // Stored as 64 bits, so the address sits in the low word at +20; the context likewise ends up
    // at +28. The exit scan reads those two words.
    put_be64(rec + 16, elf);
    put_be64(rec + 24, context);
    guest_store(taskset + ts_tasks + 48 * task, rec, sizeof rec);
    {
        line_guard l;
        bit_set(ts + ts_enabled, task);
        notify_line(taskset);
    }
    line_guard l;
    bit_set(ts + ts_ready, task);
    notify_line(taskset);
}

// Asking twice is harmless: a taskset already listed answers true without a second node. False
// means that memory ran out and nothing was recorded. No waiter is notified from here;
// spu_taskset_wait_signal sees the request when it next wakes, after a second at most.
bool spurs_taskset_request_shutdown(uint32_t taskset) {
    shutdown_guard g;
    for (shutdown_node* n = s_shutdown; n; n = n->next)
        if (n->taskset == taskset) return true;
    shutdown_node* n = new (std::nothrow) shutdown_node{taskset, s_shutdown};
    if (!n) return false;
    s_shutdown = n;
    return true;
}

bool spurs_taskset_is_shutting_down(uint32_t taskset) {
    shutdown_guard g;
    for (shutdown_node* n = s_shutdown; n; n = n->next)
        if (n->taskset == taskset) return true;
    return false;
}

// Polls every millisecond until the 16 enabled bytes are zero. There is no time limit, so it
// relies on each task's exit clearing its bit; a taskset outside guest memory returns at once.
void spurs_taskset_wait_idle(uint32_t taskset) {
    const uint8_t* ts = taskset_head(taskset);
    if (!ts) return;
    for (;;) {
        bool any = false;
        {
            line_guard l;
            for (uint32_t i = 0; i < 16; i++) any |= __atomic_load_n(ts + ts_enabled + i, __ATOMIC_RELAXED) != 0;
        }
        if (!any) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void spurs_taskset_set_exit_handler(uint32_t taskset, uint64_t handler) {
    uint8_t v[8];
    put_be64(v, handler);
    guest_store(taskset + ts_handler, v, 8);
}

void spurs_taskset_bitset_update(uint32_t address, uint32_t bit, bool set) {
    // `bit` may lie beyond the first byte: bit 21 is bit 5 of the byte at address + 2.
    uint8_t* p = vm_host_range((uint64_t)address + bit / 8, 1);
    if (!p) return;
    line_guard l;
    if (set) bit_set(p, bit % 8);
    else bit_clear(p, bit % 8);
    notify_line(address + bit / 8);
}

// ---- Task runs ----

void spu_taskset_mark(uint32_t taskset, uint32_t task) {
    // During an exit the caller already holds s_ts_lock and has set the started bit itself, so
    // there is nothing to do, and locking again would spin forever.
    if (!taskset || task >= k_tasks || s_ts_held) return;
    ts_lock();
    if (ts_run* r = run_entry(taskset, true)) bit_set(r->started, task);
    ts_unlock();
}

void spu_taskset_mark_running(uint32_t taskset, uint32_t task) { spu_taskset_mark(taskset, task); }

void spu_taskset2_register(uint32_t taskset) {
    if (keeps_exit_records(taskset)) return;
    const uint32_t n = s_n_ts2.load(std::memory_order_acquire);
    if (n >= k_ts2) return;
    // The slot is filled before the count that exposes it is raised, so a reader does not meet an
    // empty slot below the count. Registering a known taskset changes nothing, and a seventeenth
    // is not recorded.
    s_ts2[n].store(taskset, std::memory_order_relaxed);
    s_n_ts2.store(n + 1, std::memory_order_release);
}

void spu_taskset2_set_exit(uint32_t taskset, uint32_t task, bool has_code, uint32_t code) {
    if (task >= k_tasks || !keeps_exit_records(taskset)) return;
    write_exit_record(taskset, task, has_code, code);
}

namespace {

// SPU_DUMP_MISS=folder: an image no generated entry serves is written out
// for translation, once per fingerprint (64 at most).
void dump_missed_image(const uint8_t* bytes, uint32_t size, uint64_t fp) {
    static const bool s_on = ps3_env_text("SPU_DUMP_MISS") != nullptr;
    if (!s_on) return;
    static std::mutex s_lock;
    static uint64_t s_seen[64];
    static uint32_t s_count = 0;
    {
        std::lock_guard<std::mutex> g(s_lock);
        // The fingerprint is noted before the file is written, so an image is tried once even if
        // its dump fails.
        for (uint32_t i = 0; i < s_count; i++)
            if (s_seen[i] == fp) return;
        if (s_count == 64) return;
        s_seen[s_count++] = fp;
    }
    char path[4096];
    if (spu_workload_dump_miss(bytes, size, fp, path, sizeof path)) fprintf(stderr, "[spu_workload] wrote %s\n", path);
}

// Once per process, at the first dispatch with a context: the eight words
// at +0xCC0 of each context word that looks like a guest buffer, to find
// where a title keeps its task context buffers.
void dump_context_candidates(uint32_t context) {
    static std::atomic<bool> s_done{false};
    if (s_done.exchange(true)) return;
    static const uint32_t k_fields[] = {0x14, 0x1C, 0x98, 0xB8, 0x16C};
    for (uint32_t field : k_fields) {
        uint8_t w[4];
        if (!vm_copy_from_guest(w, (uint64_t)context + field, 4)) continue;
        const uint32_t cand = be32(w);
        // Keeps values from 1 to 0x0FFFFFFF as possible buffer addresses. Among the words printed,
        // those from 1 to 0x3FFFF are marked because they would fit a local-store address.
        if (cand < 1 || cand > 0x0FFFFFFF) continue;
        uint8_t words[32];
        if (!vm_copy_from_guest(words, (uint64_t)cand + 0xCC0, sizeof words)) continue;
        printf("[ctxbuf cand 0x%08X +0xCC0]:", cand);
        for (int i = 0; i < 8; i++) {
            const uint32_t v = be32(words + 4 * i);
            printf(" %08X%s", v, v >= 1 && v <= 0x3FFFF ? "<LS" : "");
        }
        printf("\n");
    }
    fflush(stdout);
}

}  // namespace

namespace {

// Tasks whose program could not start while this thread started the
// pending tasks of an exit (under s_ts_lock): their own exits follow.
struct failed_start {
    uint32_t taskset, task;
};
thread_local failed_start t_failed[k_tasks];
thread_local uint32_t t_failed_n = 0;

// A task whose program cannot start ends as an exit does, so that its
// taskset can still be joined.
bool cannot_start(uint32_t taskset, uint32_t task) {
    if (!taskset) return false;
    // Outside an exit the task can be ended right here. During one, this thread holds s_ts_lock
    // and a nested exit would spin on it, so the task is queued and spu_taskset_task_exited ends
    // it after unlocking.
    if (!s_ts_held) spu_taskset_task_exited(taskset, task);
    else if (t_failed_n < k_tasks) t_failed[t_failed_n++] = {taskset, task};
    return false;
}

}  // namespace

// Returns true once a thread has taken the task over. On each failure path cannot_start ends the
// task and supplies the false, so a caller must not end it again. With taskset 0 there is nothing
// to end.
bool spu_workload_dispatch_async(uint32_t elf, uint32_t size, uint32_t context, uint32_t taskset, uint32_t task) {
    const uint8_t* bytes = elf && size ? vm_host_range(elf, size) : nullptr;
    if (!bytes) return cannot_start(taskset, task);
    const uint64_t fp = spu_workload_fingerprint(bytes, size);
    int32_t image = 0;
    spu_fn entry = spu_workload_find_img(fp, &image);
    if (!entry) {
        fprintf(stderr, "[spu_workload] async dispatch MISS fp=0x%016llX size=%u\n", (unsigned long long)fp, size);
        dump_missed_image(bytes, size, fp);
        return cannot_start(taskset, task);
    }
    task_start* st = new (std::nothrow) task_start{elf, size, context, entry, image, {}, false, taskset, task};
    if (!st) return cannot_start(taskset, task);
    // Marked before the thread exists; otherwise an exit on another thread could find the task
    // enabled but not started and start it a second time.
    spu_taskset_mark(taskset, task);
    if (context) {
        dump_context_candidates(context);
        uint8_t words[16];
        if (vm_copy_from_guest(words, (uint64_t)context + 0x10, 16)) {
            for (int i = 0; i < 4; i++) st->block[i] = be32(words + 4 * i);
            // The four words count as an argument block only if the first has 0x0040 in its upper
            // half: 0x00401234 qualifies, 0x00411234 does not.
            st->has_block = (st->block[0] >> 16) == 0x0040;
        }
    }
    fprintf(stderr, "[spu_workload] dispatch HIT (async) fp=0x%016llX args=0x%08X image=%d -> spawning thread\n",
            (unsigned long long)fp, context, image);
    if (start_detached(st)) return true;
    delete st;
    return cannot_start(taskset, task);
}

// Ends one task and starts the pending ones in three stages. Under the lock line it clears the
// task's bits and collects tasks that are enabled, ready and not started. It then dispatches them
// with only s_ts_lock held, and finally, with no lock held, ends those that failed to start. A
// task number of 128 or more skips the clearing.
void spu_taskset_task_exited(uint32_t taskset, uint32_t task) {
    struct start {
        uint32_t id, elf, context, size;
    };
    start list[k_tasks];
    uint32_t n = 0;
    ts_lock();
    // Tells spu_taskset_mark and cannot_start, both reached through the dispatches below, that
    // this thread already has the lock.
    s_ts_held = true;
    ts_run* run = run_entry(taskset, true);
    // Done ahead of the block below because guest_store takes the lock line itself.
    if (task < k_tasks && keeps_exit_records(taskset)) write_exit_record(taskset, task, true, 0);
    const bool shutting = spurs_taskset_is_shutting_down(taskset);
    if (uint8_t* ts = taskset_head(taskset)) {
        line_guard l;
        if (task < k_tasks) {
            bit_clear(ts + ts_ready, task);
            bit_clear(ts + ts_ready2, task);
            bit_clear(ts + ts_enabled, task);
            if (run) bit_clear(run->started, task);
        }
        // Without a run entry nothing could be marked as started, so the scan is skipped.
        for (uint32_t i = 0; run && i < k_tasks; i++) {
            if (!bit_test(ts + ts_enabled, i) || bit_test(run->started, i)) continue;
            // A taskset being shut down starts nothing more. Dropping the pending tasks' bits here
            // lets spurs_taskset_wait_idle see the enabled set become empty.
            if (shutting) {
                bit_clear(ts + ts_ready, i);
                bit_clear(ts + ts_ready2, i);
                bit_clear(ts + ts_enabled, i);
                continue;
            }
            if (!bit_test(ts + ts_ready, i) && !bit_test(ts + ts_ready2, i)) continue;
            const uint8_t* rec = vm_host_range((uint64_t)taskset + ts_tasks + 48 * i, 48);
            // Clears the low four bits of the stored address: 0x10020003 is read as 0x10020000.
            const uint32_t elf = rec ? be32(rec + 20) & ~0xFu : 0;
            const uint32_t size = elf ? (uint32_t)spu_elf_image_size_at(elf, k_elf_limit) : 0;
            // A task whose image has no usable size keeps its bits and is looked at again on the
            // next scan.
            if (!size) continue;
            bit_clear(ts + ts_ready2, i);
            // Set while the lock is still held, because the dispatch below cannot mark the task
            // itself.
            bit_set(run->started, i);
            list[n++] = {i, elf, be32(rec + 28), size};
        }
        notify_line(taskset);
    }
    for (uint32_t k = 0; k < n; k++) {
        printf("[taskset] start task %u of taskset 0x%08X elf=0x%08X (after task %u exited)\n", list[k].id, taskset,
               list[k].elf, task);
        fflush(stdout);
        g_compat_real_taskset_ea.store(taskset, std::memory_order_relaxed);
        g_compat_real_taskid.store(list[k].id, std::memory_order_relaxed);
        // A new thread marks its task first and so waits for s_ts_lock until the whole list has
        // been dispatched.
        spu_workload_dispatch_async(list[k].elf, list[k].size, list[k].context, taskset, list[k].id);
    }
    s_ts_held = false;
    ts_unlock();
    // The tasks among them that could not start have exited too.
    while (t_failed_n) {
        // Taken off the list before the call, since the nested exit works through the same list
        // and may add to it.
        const failed_start f = t_failed[--t_failed_n];
        spu_taskset_task_exited(f.taskset, f.task);
    }
}

// k_none is no valid task number, so no bits are cleared and no exit record is written; only the
// scan for pending tasks remains.
void spu_taskset_start_pending(uint32_t taskset) { spu_taskset_task_exited(taskset, k_none); }

bool spu_workload_current_task(uint32_t* taskset, uint32_t* task) {
    if (!current_taskset) return false;
    *taskset = current_taskset;
    *task = current_task;
    return true;
}

// ---- Signals and waits ----

namespace {

// SPU_SIG_STATS: signals counted per (taskset, task, caller) in 32 slots;
// every 5 s the rates print and the counts start again. A signal that finds
// no slot is not counted.
constexpr uint32_t k_sig_slots = 32;
constexpr uint64_t k_sig_period_ns = 5000000000ull;

struct sig_slot {
    uint32_t taskset, task;
    const void* caller;
    // Zero marks a free slot, which is why a newly claimed one is counted up straight away.
    uint64_t count;
};
std::mutex s_sig_stats_lock;
sig_slot s_sig_stats[k_sig_slots];  // under s_sig_stats_lock
uint64_t s_sig_stats_since = 0;     // under s_sig_stats_lock

void sig_stats_count(uint32_t taskset, uint32_t task, const void* caller) {
    const uint64_t now = ps3_mono_ns();
    std::lock_guard<std::mutex> g(s_sig_stats_lock);
    if (!s_sig_stats_since) s_sig_stats_since = now;
    sig_slot* hit = nullptr;
    for (sig_slot& s : s_sig_stats)
        if (s.count && s.taskset == taskset && s.task == task && s.caller == caller) hit = &s;
    // Reached without a hit only for a new combination. The first free slot is claimed, and hit
    // then stops the loop from claiming more.
    for (sig_slot& s : s_sig_stats)
        if (!hit && !s.count) hit = &(s = {taskset, task, caller, 0});
    if (hit) hit->count++;
    const uint64_t span = now - s_sig_stats_since;
    // No timer runs: the report waits for the first signal after the period. Dividing by the real
    // span keeps the rate right, so 600 signals over 6 s print as 100.0/s.
    if (span < k_sig_period_ns) return;
    for (sig_slot& s : s_sig_stats) {
        if (!s.count) continue;
        printf("[sig-stats] taskset=0x%08X task=%u caller=%p %.1f/s\n", s.taskset, s.task, s.caller,
               (double)s.count * 1e9 / (double)span);
        s = {};
    }
    fflush(stdout);
    s_sig_stats_since = now;
}

}  // namespace

// Sets the task's signalled bit and wakes the waiters, each of which tests its own bit. The bit
// stays set if nobody is waiting, so a signal sent before the wait begins is not lost.
void spu_taskset_signal_task(uint32_t taskset, uint32_t task) {
    if (!taskset || task >= k_tasks) return;
    if (PS3_SWITCH("SPU_SIG_STATS")) sig_stats_count(taskset, task, __builtin_return_address(0));
    // The address of the 32-bit word that holds the task's bit: task 70 is in word 2, at taskset +
    // 0x48.
    const uint32_t word_ea = taskset + ts_signalled + 4 * (task / 32);
    uint8_t* set = vm_host_range((uint64_t)taskset + ts_signalled, 16);
    if (!set) return;
    {
        // Held across the change of the bit and the notify. A waiter tests its bit under the same
        // lock, so the signal cannot slip in between that test and its sleep.
        std::lock_guard<std::mutex> g(s_sig_lock);
        {
            line_guard l;
            bit_set(set, task);
            notify_line(word_ea);
        }
        s_sig_cv.notify_all();
    }
    static ps3_cap s_cap;
    if (ps3_cap_first(&s_cap, 24)) {
        printf("[spu_workload] signal task %u (taskset 0x%08X)\n", task, taskset);
        fflush(stdout);
    }
}

void spu_taskset_parked_add(uint32_t taskset, uint32_t task, uint32_t object) {
    // An entry is claimed with a key no task has, filled, then published.
    for (uint32_t i = 0; i < k_parked; i++) {
        uint64_t free_key = 0;
        if (!s_parked[i].compare_exchange_strong(free_key, k_claiming, std::memory_order_acquire)) continue;
        s_parked_obj[i].store(object, std::memory_order_relaxed);
        // The release store publishes the entry after its object: a reader that sees this key also
        // sees the object stored with it.
        s_parked[i].store(parked_key(taskset, task), std::memory_order_release);
        return;
    }
}

void spu_taskset_parked_del(uint32_t taskset, uint32_t task) {
    uint64_t key = parked_key(taskset, task);
    for (std::atomic<uint64_t>& p : s_parked) {
        // A failed exchange overwrites its expected value, so each entry needs a fresh copy of the
        // key.
        uint64_t want = key;
        if (p.compare_exchange_strong(want, 0, std::memory_order_acq_rel)) return;
    }
}

uint32_t spu_taskset_signal_parked_obj(uint32_t taskset, uint32_t object) {
    uint32_t n = 0;
    for (uint32_t i = 0; i < k_parked; i++) {
        const uint64_t key = s_parked[i].load(std::memory_order_acquire);
        if (key <= k_claiming || (uint32_t)(key >> 32) != taskset) continue;
        const uint32_t obj = s_parked_obj[i].load(std::memory_order_relaxed);
        // Zero is a wildcard on either side: an object of 0 reaches every parked task of the
        // taskset, and a task parked without an object answers to each one.
        if (object && obj && obj != object) continue;
        spu_taskset_signal_task(taskset, (uint32_t)key - 1);
        n++;
    }
    return n;
}

namespace {

// A big-endian halfword that SPU code changes through reservations meanwhile.
uint16_t live_be16(const uint8_t* p) {
    return (uint16_t)(__atomic_load_n(p, __ATOMIC_RELAXED) << 8 | __atomic_load_n(p + 1, __ATOMIC_RELAXED));
}

// COMPAT_SYNC_ACK: the barrier at the watched sync line is a quadword of
// big-endian halfwords, the counter first and seven ticket lanes after it;
// every lane behind the counter (in 16-bit wrapping order) is raised to it,
// as if each party had acknowledged the last round.
void sync_ack() {
    const uint32_t sync = __atomic_load_n(&g_barrier_sync_watch, __ATOMIC_RELAXED);
    uint8_t* q = sync ? vm_host_range(sync, 16) : nullptr;
    if (!q) return;
    bool raised = false;
    {
        line_guard l;
        const uint16_t counter = live_be16(q);
        for (uint32_t lane = 1; lane < 8; lane++) {
            uint8_t* p = q + 2 * lane;
            // The signed difference copes with wrapping: counter 0x0002 against lane 0xFFFE gives
            // 4, so the lane is raised, while lane 0x0003 gives -1 and is left alone.
            if ((int16_t)(uint16_t)(counter - live_be16(p)) <= 0) continue;
            __atomic_store_n(p, (uint8_t)(counter >> 8), __ATOMIC_RELAXED);
            __atomic_store_n(p + 1, (uint8_t)counter, __ATOMIC_RELAXED);
            raised = true;
        }
        if (raised) notify_line(sync);
    }
    static ps3_cap s_cap;
    if (raised && ps3_cap_first(&s_cap, 8)) {
        printf("[sync-ack] lanes advanced to tickets (sync=0x%08X)\n", sync);
        fflush(stdout);
    }
}

}  // namespace

// Blocks the calling task until its signalled bit is set, a wake is latched for the taskset, the
// taskset shuts down or the drain limit passes. It clears the bit on the way out in each case.
// True means that the taskset is shutting down; false covers the other endings and also arguments
// it cannot wait on.
bool spu_taskset_wait_signal(uint32_t taskset, uint32_t task) {
    if (!taskset || task >= k_tasks) return false;
    uint8_t* set = vm_host_range((uint64_t)taskset + ts_signalled, 16);
    if (!set) return false;
    static std::atomic<uint32_t> s_waits{0}, s_sleeps{0};
    const uint32_t w = s_waits.fetch_add(1, std::memory_order_relaxed) + 1;
    if (w <= 200 || w % 500 == 0) {
        // How long this thread ran since its previous wait ended, or 0 at its first wait.
        const uint64_t ran = s_last_wait_exit_ms ? now_ms() - s_last_wait_exit_ms : 0;
        printf("[spu_workload] WAIT_SIGNAL#%u enter task=%u taskset=0x%08X ran=%llums\n", w, task, taskset,
               (unsigned long long)ran);
        fflush(stdout);
    }
    if (PS3_SWITCH("COMPAT_SYNC_ACK")) sync_ack();
    // Other tasks run while this one waits; the mutex is taken back only
    // after the signal lock is left, which signallers take while holding it.
    const bool serial = spu_serial_release();
    {
        std::unique_lock<std::mutex> g(s_sig_lock);
        uint32_t seconds = 0;
        const int64_t drain = ws_drain_seconds();
        while (!spurs_taskset_is_shutting_down(taskset)) {
            // The bit is tested first, so a signal meant for this task ends the wait before a
            // latch is looked at.
            if (bit_test(set, task) || latch_take(taskset)) break;
            if (drain >= 0 && seconds >= (uint32_t)drain) {
                static ps3_cap s_drain_cap;
                if (ps3_cap_first(&s_drain_cap, 24)) {
                    printf("[spu_workload] task %u (taskset 0x%08X) WS_DRAIN resume after %us (no signal)\n", task,
                           taskset, seconds);
                    fflush(stdout);
                }
                break;
            }
            // The one-second limit lets the loop notice what arrives without a notify, such as a
            // shutdown request. Only timeouts are counted, so a wake meant for another task does
            // not advance the drain limit.
            if (s_sig_cv.wait_for(g, std::chrono::seconds(1)) == std::cv_status::timeout) {
                ++seconds;
                if (s_sleeps.fetch_add(1, std::memory_order_relaxed) < 16) {
                    printf("[spu_workload] task %u (taskset 0x%08X) sleeping %us in WAIT_SIGNAL\n", task, taskset,
                           seconds);
                    fflush(stdout);
                }
            }
        }
        // If the bit ended the wait, a latch may still be pending; it is dropped so that it does
        // not end the next wait too early.
        latch_take(taskset);
        line_guard l;
        bit_clear(set, task);
        notify_line(taskset + ts_signalled);
    }
    // Taken back only if this thread held it on entry.
    if (serial) spu_serial_acquire();
    s_last_wait_exit_ms = now_ms();
    return spurs_taskset_is_shutting_down(taskset);
}

void spu_taskset_latch_wake(uint32_t taskset) {
    if (!taskset) return;
    std::lock_guard<std::mutex> g(s_sig_lock);
    bool held = false;
    for (uint32_t l : s_wake_latch) held |= l == taskset;
    for (uint32_t& l : s_wake_latch) {
        // One latch per taskset is enough, so repeated wakes before a wait merge into one. If all
        // 16 belong to other tasksets nothing is latched, but current waiters are still notified
        // below.
        if (held || l) continue;
        l = taskset;
        held = true;
    }
    s_sig_cv.notify_all();
}

bool spu_taskset_consume_wake(uint32_t taskset) {
    std::lock_guard<std::mutex> g(s_sig_lock);
    return taskset && latch_take(taskset);
}

void spurs_taskset_line_committed(uint32_t line) {
    for (uint32_t i = 0; i < k_parked; i++) {
        const uint64_t key = s_parked[i].load(std::memory_order_acquire);
        // Skips free and half-claimed entries, then compares 128-byte lines: the commit matters
        // only if it hit the line that holds a parked task's signalled bits.
        if (key <= k_claiming || (((uint32_t)(key >> 32) + ts_signalled) & ~127u) != (line & ~127u)) continue;
        { std::lock_guard<std::mutex> g(s_sig_lock); }
        // Passing through the signal lock first means that a waiter which tested its bit before
        // the commit is asleep by now and receives this notify. One notify reaches all waiters, so
        // the search can stop.
        s_sig_cv.notify_all();
        return;
    }
}

void spu_ef_bits_post(uint32_t flag, uint32_t bits) {
    if (!flag) return;
    for (uint32_t i = 0; i < k_efbits; i++) {
        uint32_t owner = s_efbits_obj[i].load(std::memory_order_acquire);
        // When the exchange fails, owner receives the value found there. If another thread has
        // just claimed the slot for the same flag, the test below still matches.
        if (owner == 0 && s_efbits_obj[i].compare_exchange_strong(owner, flag, std::memory_order_acq_rel))
            owner = flag;
        if (owner == flag) {
            s_efbits_val[i].fetch_or(bits, std::memory_order_acq_rel);
            return;
        }
    }
}

uint32_t spu_ef_bits_take(uint32_t flag) {
    if (!flag) return 0;
    for (uint32_t i = 0; i < k_efbits; i++) {
        if (s_efbits_obj[i].load(std::memory_order_acquire) != flag) continue;
        const uint32_t v = s_efbits_val[i].exchange(0, std::memory_order_acq_rel);
        s_efbits_obj[i].store(0, std::memory_order_release);
        // Only the low 16 bits are handed on: posted bits 0x12345 come back as 0x2345.
        return v & 0xFFFF;
    }
    return 0;
}
