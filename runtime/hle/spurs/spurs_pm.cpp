// Policy-module emulation: the directory of per-instance contexts, one run
// of a policy module, the taskset context, and the lock-line classification
// the lv2 kernel asks for.
#include "runtime/hle/spurs/spurs_pm.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/core/cell_result.h"
#include "runtime/core/diag_hooks.h"
#include "runtime/core/switches.h"
#include "runtime/core/vm.h"
#include "runtime/core/vm_lockline.h"
#include "runtime/lv2/sys_vm.h"
#include "runtime/spu/spu_call.h"
#include "runtime/spu/spu_channels.h"
#include "runtime/spu/spu_context.h"
#include "runtime/spu/spu_driver.h"
#include "runtime/spu/spu_lockline.h"
#include "runtime/spu/spu_mfc.h"

namespace {

// Runs policy modules as host calls on SPU contexts that outlive the call. A run finds or claims
// the instance's record under the directory lock, counts itself in, then holds its slot's lock
// while it prepares the context, runs the entry and reports. The releases rely on those counts: a
// workload release refuses while runs are counted, an instance release waits for zero. The
// directory lock is not waited for while a slot lock is held. The remaining functions fill a
// taskset context, classify addresses for lock-line use, and pick or mark tasks in a taskset's bit
// sets.
constexpr uint32_t k_directory_size = 4;

struct spurs_pm_instance;

struct spurs_pm_slot {
    void* lock;  // slim lock, held for the whole of a run
    spu_context* ctx;
    // This field, pm_ea, size, entry and image remember what the context was last prepared for; a
    // mismatch in one of them makes the next run start fresh.
    uint64_t arg;
    spurs_pm_instance* owner;
    uint32_t pm_ea;
    uint32_t size;
    uint32_t wid;
    spu_fn entry;
    int32_t image;
};

struct spurs_pm_instance {
    uint32_t in_use;
    // Set while an instance release waits. The record stays in use and can still be found, so new
    // runs meet this flag and are refused instead of claiming a second record for the same
    // address.
    uint32_t shutting_down;
    uint32_t active_runs;
    uint32_t active_wid[SPURS_PM_WORKLOADS];
    uint32_t spurs;
    spurs_pm_slot slots[SPURS_PM_WORKLOADS][SPURS_PM_LANES];
};

spurs_pm_instance s_pm_instances[k_directory_size];
// Null is the initial state of a slim lock and of a condition variable, so neither these two nor
// the zeroed slot locks need a set-up call.
void* s_pm_directory_lock = nullptr;
void* s_pm_directory_wake = nullptr;

struct directory_guard {
    directory_guard() { AcquireSRWLockExclusive(&s_pm_directory_lock); }
    ~directory_guard() { ReleaseSRWLockExclusive(&s_pm_directory_lock); }
    directory_guard(const directory_guard&) = delete;
    directory_guard& operator=(const directory_guard&) = delete;
};

// Under the directory lock.
spurs_pm_instance* find_record(uint32_t spurs) {
    // A free record has spurs 0, so in_use is tested as well; otherwise a lookup of address 0
    // would match a free one.
    for (spurs_pm_instance& r : s_pm_instances)
        if (r.in_use && r.spurs == spurs) return &r;
    return nullptr;
}

void put_be32(uint8_t* p, uint32_t v) {
    v = vm_bswap32(v);
    memcpy(p, &v, 4);
}
uint32_t get_be32(const uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return vm_bswap32(v);
}

// Drops what the context holds outside itself: its reservation and MFC state.
void context_release(spu_context* ctx) {
    spu_mfc_release(ctx);
    spu_coh_unregister(ctx);
}

void slot_free(spurs_pm_slot* s) {
    // The lock, owner and wid stay untouched: an instance release holds this very lock during the
    // call, so the slot cannot simply be zeroed.
    if (s->ctx) {
        context_release(s->ctx);
        free(s->ctx);
    }
    s->ctx = nullptr;
    s->arg = 0;
    s->pm_ea = 0;
    s->size = 0;
    s->entry = nullptr;
    s->image = 0;
}

// Ends a run: the slot's lock, then the directory's counters and its wake.
void policy_slot_release(spurs_pm_slot* s) {
    // The slot lock goes first. An instance release takes slot locks while it holds the directory
    // lock, and waiting for the directory with the slot still held would reverse that order. It
    // also means that a count of zero proves the slot locks have been let go.
    ReleaseSRWLockExclusive(&s->lock);
    directory_guard g;
    spurs_pm_instance* r = s->owner;
    if (r->active_runs) r->active_runs--;
    if (r->active_wid[s->wid]) r->active_wid[s->wid]--;
    WakeAllConditionVariable(&s_pm_directory_wake);
}

void pm_end_report(const spu_context* ctx, uint32_t lane, int halted) {
    static ps3_cap s_cap;
    if (!ps3_cap_first(&s_cap, 64)) return;
    uint32_t recent[32];
    uint32_t n = spu_recent_pcs(recent, 32);
    fprintf(stderr, "[pm-end] lane %u ctx=%p halted=%d status=0x%X pc=0x%05X lr=0x%05X r3=0x%08X depth=%u recent:",
            lane, (const void*)ctx, halted, (unsigned)ctx->status, ctx->pc, ctx->gpr[0][0], ctx->gpr[3][0],
            ctx->call_depth);
    for (uint32_t i = 0; i < n; i++) fprintf(stderr, " %05X", recent[i]);
    fputc('\n', stderr);
}

void set_lanes(spu_context* ctx, int r, uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    ctx->gpr[r][0] = a;
    ctx->gpr[r][1] = b;
    ctx->gpr[r][2] = c;
    ctx->gpr[r][3] = d;
}

// ---- Diagnostics of a run ----

// SPURS_PM_FLOW (the workload whose argument's low word is the watched sync
// line) and SPURS_PM_FLOW_ALL (every workload), on lane 0: the dispatches
// and MFC commands of one run in order, each command with the four local-
// store words at its LSA as the run left them, and the kernel's context
// words; 6 dumps per thread.
bool pm_flow_wanted(uint32_t lane, uint64_t arg) {
    static thread_local uint32_t t_dumps = 0;
    if (lane != 0 || t_dumps >= 6) return false;
    const bool all = PS3_SWITCH("SPURS_PM_FLOW_ALL");
    if (!all && !PS3_SWITCH("SPURS_PM_FLOW")) return false;
    const uint32_t watch = __atomic_load_n(&g_barrier_sync_watch, __ATOMIC_RELAXED);
    // Only the low word of the argument is compared: 0x0000000130001000 matches a watch of
    // 0x30001000. A watch of 0 means that no line is watched.
    if (!all && (!watch || (uint32_t)arg != watch)) return false;
    t_dumps++;
    return true;
}

void pm_flow_print(const spu_pm_flow* flow, const spu_context* ctx, uint32_t wid, uint64_t arg) {
    printf("[pm-flow] wid=%u data=0x%llX records=%u%s\n", wid, (unsigned long long)arg, flow->n,
           flow->n == SPU_PM_FLOW_MAX ? " (full)" : "");
    for (uint32_t i = 0; i < flow->n; i++) {
        const spu_pm_flow_rec& r = flow->rec[i];
        if (!r.cmd) {  // a dispatch
            printf("[pm-flow] #%u pc=0x%05X\n", i, r.pc);
            continue;
        }
        // Rounds down to a quadword inside the 256 KiB local store, so the four reads stay in
        // bounds: 0x41238 becomes 0x1230.
        const uint32_t at = r.lsa & 0x3FFF0;
        printf("[pm-flow] #%u pc=0x%05X cmd=0x%02X lsa=0x%05X ea=0x%09llX size=0x%X tag=%u ls: %08X %08X %08X %08X\n",
               i, r.pc, r.cmd, r.lsa, (unsigned long long)r.ea, r.size, r.tag, get_be32(ctx->ls + at),
               get_be32(ctx->ls + at + 4), get_be32(ctx->ls + at + 8), get_be32(ctx->ls + at + 12));
    }
    printf("[pm-flow] LS[0x1C0]:");
    for (uint32_t i = 0; i < 10; i++) printf(" %08X", get_be32(ctx->ls + 0x1C0 + 4 * i));
    printf("\n");
    fflush(stdout);
}

// SPURS_PM_PIPE, on lane 0: the job-pipeline words a job-chain policy
// module keeps at LS 0xDF0..0xE2F (16 records, the top bit marking one
// done) after each run; 299 runs per workload and thread.
void pm_pipe_print(const spu_context* ctx, uint32_t wid, uint32_t lane) {
    static thread_local uint16_t t_runs[SPURS_PM_WORKLOADS];
    if (lane != 0 || t_runs[wid] >= 299) return;
    t_runs[wid]++;
    printf("[pm-pipe] wid=%u run=%u:", wid, t_runs[wid]);
    for (uint32_t i = 0; i < 16; i++) printf(" %08X", get_be32(ctx->ls + 0xDF0 + 4 * i));
    printf("\n");
    fflush(stdout);
}

// SPURS_PM_CLAIMLOG: the lock-line claims (PUTLLC commands, and those on
// the watched sync line) made while the run lasted, by every SPU; 64 lines
// per thread.
void pm_claim_print(uint32_t wid, uint32_t lane, uint32_t claims, uint32_t sync_claims) {
    static thread_local uint32_t t_lines = 0;
    if (t_lines >= 64) return;
    t_lines++;
    printf("[pm-claim] wid=%u spu=%u putllc=%u sync=%u\n", wid, lane, claims, sync_claims);
    fflush(stdout);
}

}  // namespace

uint32_t spu_run_policy_module(spu_fn entry, int32_t image, uint32_t pm_ea, uint32_t size, uint64_t arg,
                               uint32_t wid, uint32_t spurs, uint32_t lane) {
    // The size limit makes the module end at 0xA00 + 0x3F600 = 0x40000 at most, the end of local
    // store. wid and lane index the slot array below.
    if (!entry || !pm_ea || size < 1 || size > SPURS_PM_MAX_SIZE || wid >= SPURS_PM_WORKLOADS ||
        lane >= SPURS_PM_LANES)
        return SPURS_PM_REFUSED;
    const uint8_t* pm = vm_host_range(pm_ea, size);
    if (!pm) return SPURS_PM_REFUSED;

    spurs_pm_slot* s = nullptr;
    {
        directory_guard g;
        spurs_pm_instance* r = find_record(spurs);
        if (!r) {
            // A claimed record stays claimed after the run, until spurs_policy_release_instance;
            // with four instances recorded, a fifth is refused.
            for (spurs_pm_instance& c : s_pm_instances) {
                if (c.in_use) continue;
                c.in_use = 1;
                c.spurs = spurs;
                r = &c;
                break;
            }
        }
        if (!r || r->shutting_down) return SPURS_PM_REFUSED;
        s = &r->slots[wid][lane];
        s->owner = r;
        s->wid = wid;
        // Counted before the directory lock is dropped. From here to policy_slot_release a
        // workload release is refused and an instance release waits, so the slot cannot be freed
        // before its lock is taken below.
        r->active_runs++;
        r->active_wid[wid]++;
    }

    AcquireSRWLockExclusive(&s->lock);
    spu_context* ctx = s->ctx;
    // A reused context keeps its local store and registers as the last run left them, apart from
    // what is set below.
    bool fresh = !ctx || PS3_SWITCH("SPURS_PM_FRESH") || s->arg != arg || s->pm_ea != pm_ea || s->size != size ||
                 s->entry != entry || s->image != image;
    if (fresh) {
        if (ctx) {
            static thread_local uint32_t t_changed = 0;
            if (s->arg != arg && t_changed < 8) {
                t_changed++;
                fprintf(stderr, "[spurs-pm] wid=%u spu=%u workload data changed 0x%llX -> 0x%llX: fresh PM context\n",
                        wid, lane, (unsigned long long)s->arg, (unsigned long long)arg);
            }
            context_release(ctx);
            memset(ctx, 0, sizeof *ctx);
        } else {
            ctx = (spu_context*)calloc(1, sizeof *ctx);
            if (!ctx) {
                // Gives back the slot lock and the counts; without this an instance release would
                // wait forever.
                policy_slot_release(s);
                return SPURS_PM_REFUSED;
            }
            s->ctx = ctx;
            if (PS3_SWITCH("SPU_CTX_LOG"))
                fprintf(stderr, "[spu-ctx] new POLICY context %p wid=%u spu_num=%u\n", (void*)ctx, wid, lane);
        }
        // Both ways to a fresh context leave this pointer null, so it must be set again.
        ctx->ls_ptr = ctx->ls;
    }
    s->arg = arg;
    s->pm_ea = pm_ea;
    s->size = size;
    s->entry = entry;
    s->image = image;
    ctx->status = 0;
    ctx->image_id = image;
    ctx->pm_mode = 1;
    // A reused context is not loaded again, so the module finds the data it wrote into its own
    // image on earlier runs.
    if (fresh) memcpy(ctx->ls + SPURS_PM_LOAD_LS, pm, size);

    static const uint32_t k_words_at = 0x1C0;
    // Word i lands at 0x1C0 + 4 * i: spurs at 0x1C4, the lane at 0x1C8, wid at 0x1D8 and 0x1DC,
    // the exit and poll entries at 0x1E0 and 0x1E4.
    const uint32_t words[] = {0, spurs, lane, 8, 0, SPURS_PM_LOAD_LS, wid, wid, SPURS_PM_EXIT_LS, SPURS_PM_POLL_LS};
    for (uint32_t i = 0; i < sizeof words / sizeof words[0]; i++) put_be32(ctx->ls + k_words_at + 4 * i, words[i]);
    // r0 is the link register, so a module that simply returns arrives at the exit entry; r1 is
    // the stack pointer.
    ctx->gpr[0][0] = SPURS_PM_EXIT_LS;
    ctx->gpr[1][0] = 0x3FFB0;
    ctx->gpr[3][0] = 0x100;
    set_lanes(ctx, 4, (uint32_t)(arg >> 32), (uint32_t)arg, 0, 0);
    ctx->gpr[5][0] = 0;
    ctx->pc = SPURS_PM_LOAD_LS;
    g_spurs_pm_polls = 0;
    // Must be cleared before the run: afterwards it alone separates SPURS_PM_EXITED from
    // SPURS_PM_ENDED_ELSEWHERE.
    g_spurs_pm_exited = 0;

    spu_pm_flow* flow = nullptr;
    if (pm_flow_wanted(lane, arg)) {
        flow = (spu_pm_flow*)malloc(sizeof *flow);
        if (flow) {
            flow->ctx = ctx;
            flow->n = 0;
        }
        // After a failed allocation this is null, and the run goes on without a recording.
        g_pm_flow = flow;
    }
    const bool claimlog = PS3_SWITCH("SPURS_PM_CLAIMLOG");
    const uint32_t claims0 = __atomic_load_n(&g_spu_putllc_count, __ATOMIC_RELAXED),
                   sync0 = __atomic_load_n(&g_spu_putllc_sync_hit, __ATOMIC_RELAXED);

    int halted = spu_run_with_halt(entry, ctx);
    bool exited = g_spurs_pm_exited != 0;
    if (flow) {
        g_pm_flow = nullptr;
        pm_flow_print(flow, ctx, wid, arg);
        free(flow);
    }
    if (PS3_SWITCH("SPURS_PM_PIPE")) pm_pipe_print(ctx, wid, lane);
    if (claimlog)
        pm_claim_print(wid, lane, __atomic_load_n(&g_spu_putllc_count, __ATOMIC_RELAXED) - claims0,
                       __atomic_load_n(&g_spu_putllc_sync_hit, __ATOMIC_RELAXED) - sync0);
    if (!exited) pm_end_report(ctx, lane, halted);
    // The last use of ctx has to come before this call; afterwards another run may change the
    // context or a release may free it.
    policy_slot_release(s);
    return exited ? SPURS_PM_EXITED : SPURS_PM_ENDED_ELSEWHERE;
}

uint32_t spurs_policy_release_workload(uint32_t spurs, uint32_t wid) {
    if (wid >= SPURS_PM_WORKLOADS) return SPURS_PM_REFUSED;
    directory_guard g;
    spurs_pm_instance* r = find_record(spurs);
    if (!r) return 0;
    if (r->shutting_down || r->active_wid[wid]) return SPURS_PM_REFUSED;
    // No run of the workload is in progress and none can start while the
    // directory lock is held, so the slots are free to clear.
    for (uint32_t lane = 0; lane < SPURS_PM_LANES; lane++) slot_free(&r->slots[wid][lane]);
    return 0;
}

void spurs_policy_release_instance(uint32_t spurs) {
    AcquireSRWLockExclusive(&s_pm_directory_lock);
    spurs_pm_instance* r = find_record(spurs);
    if (!r || r->shutting_down) {
        ReleaseSRWLockExclusive(&s_pm_directory_lock);
        return;
    }
    // The sleep below gives up the directory lock, so ending runs can count themselves out while
    // this flag keeps new ones from counting in.
    r->shutting_down = 1;
    while (r->active_runs) SleepConditionVariableSRW(&s_pm_directory_wake, &s_pm_directory_lock, 0xFFFFFFFFu);
    for (uint32_t wid = 0; wid < SPURS_PM_WORKLOADS; wid++) {
        for (uint32_t lane = 0; lane < SPURS_PM_LANES; lane++) {
            spurs_pm_slot* s = &r->slots[wid][lane];
            AcquireSRWLockExclusive(&s->lock);
            slot_free(s);
            ReleaseSRWLockExclusive(&s->lock);
        }
    }
    r->in_use = 0;
    r->shutting_down = 0;
    r->spurs = 0;
    ReleaseSRWLockExclusive(&s_pm_directory_lock);
}

uint64_t spurs_pm_build_context(uint8_t* ls, uint32_t taskset, uint32_t task, uint32_t third, uint32_t fourth) {
    if (!ls || task > 127) return 0;
    const uint8_t* ts = vm_host_range(taskset, 0x80);
    const uint32_t rec_ea = taskset + 0x80 + 48 * task;
    const uint8_t* rec = vm_host_range(rec_ea, 48);
    if (!ts || !rec) return 0;
    memcpy(ls + 0x2700, ts, 0x80);
    memcpy(ls + 0x2780, rec, 48);
    // Replaces the last 16 bytes of the record just copied (0x27A0 is 0x2780 + 0x20), so it must
    // follow that copy.
    memset(ls + 0x27A0, 0xFF, 16);
    put_be32(ls + 0x27B8, 0);
    put_be32(ls + 0x27BC, taskset);
    put_be32(ls + 0x27C0, 0x100);
    put_be32(ls + 0x27C4, 0xA70);
    put_be32(ls + 0x27CC, third);
    put_be32(ls + 0x27D0, fourth);
    put_be32(ls + 0x27D4, task);
    put_be32(ls + 0x2FB8, 0x2700);
    memset(ls + 0x2FC0, 0, 8);
    put_be32(ls + 0x1C0, 0);
    // The low word of the 64-bit value that spurs_taskset_init stores at +0x60.
    put_be32(ls + 0x1C4, get_be32(ts + 0x64));
    put_be32(ls + 0x1C8, third);
    put_be32(ls + 0x1CC, fourth);
    memcpy(ls + 0x1E4, "TKTKTK", 6);
    uint64_t elf = (uint64_t)get_be32(rec + 0x10) << 32 | get_be32(rec + 0x14);
    return elf;
}

int64_t lv2_spu_lock_line_classify(uint32_t ea, uint64_t flags) {
    const int64_t einval = cell_ctx_code(CELL_EINVAL), eperm = cell_ctx_code(CELL_EPERM);
    if (flags < 1 || flags > 3) return einval;
    // The top four bits choose the case, and only region 0x6 looks further. 0xF0000000 answers 0
    // with flags 2, but CELL_EPERM with flags 1 or 3.
    switch (ea >> 28) {
    case 0x0: case 0x1: case 0x2: case 0xC: case 0xE: return 0;
    case 0xD: return eperm;
    case 0xF: return (flags & 1) ? eperm : 0;
    case 0x6: return sys_vm_is_mapped(ea) ? eperm : einval;
    default: return einval;
    }
}

namespace {

constexpr uint32_t k_ts_running = 0x00, k_ts_ready = 0x10, k_ts_last_marked = 0x73;

bool task_bit(const uint8_t* set, uint32_t task) {
    // Task 0 is the top bit of byte 0; task 10 is byte 1, mask 0x20.
    return (__atomic_load_n(set + task / 8, __ATOMIC_RELAXED) & (0x80u >> (task % 8))) != 0;
}

}  // namespace

uint32_t spurs_pm_select_task(uint32_t taskset, uint32_t last) {
    const uint8_t* ts = taskset ? vm_host_range(taskset, 0x80) : nullptr;
    if (!ts) return SPURS_PM_REFUSED;
    for (uint32_t i = 1; i <= 128; i++) {
        // i goes up to 128, so `last` itself is tried at the end. Both 127 and 0xFFFFFFFF start
        // the search at task 0.
        const uint32_t task = (last + i) % 128;
        if (task_bit(ts + k_ts_ready, task) && !task_bit(ts + k_ts_running, task)) return task;
    }
    return SPURS_PM_REFUSED;
}

void spurs_pm_mark_running(uint32_t taskset, uint32_t task) {
    uint8_t* ts = taskset && task < 128 ? vm_host_range(taskset, 0x80) : nullptr;
    if (!ts) return;
    const uint8_t bit = (uint8_t)(0x80u >> (task % 8));
    // The three changes and the notice to reservation holders happen under one hold, so other
    // users of the lock do not see the task half moved.
    spu_lockline_lock();
    __atomic_fetch_and(ts + k_ts_ready + task / 8, (uint8_t)~bit, __ATOMIC_RELAXED);
    __atomic_fetch_or(ts + k_ts_running + task / 8, bit, __ATOMIC_RELAXED);
    __atomic_store_n(ts + k_ts_last_marked, (uint8_t)task, __ATOMIC_RELAXED);
    if (spu_coh_is_reserved(taskset & ~127u)) spu_coh_notify_write(taskset & ~127u);
    spu_lockline_unlock();
}

uint32_t spurs_run_taskset_policy_probe(uint32_t, uint32_t) { return SPURS_PM_REFUSED; }
