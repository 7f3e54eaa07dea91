// The job-chain engine.
//
// Each run of a chain gets a walker thread of its own (1 MiB stack, as the
// SPURS kernel's threads), which reads the 64-bit commands at its cursor
// and runs every job's generated code on a fresh SPU context. The context
// (with its 256 KiB local store) lives on the heap, so the walker's stack
// is left to the generated code's nested calls.
//
// A chain's `running` word is set by the starter (compare-and-swap from 0)
// and cleared only by its walker, as the walker's last act: a shutdown just
// asks the walker to stop at its next command. So one chain never has two
// walkers, and a join that saw 0 has every event of the run queued.
#include "runtime/hle/spurs/spurs_jobchain.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "runtime/core/cell_result.h"
#include "runtime/core/compat/win32.h"
#include "runtime/core/switches.h"
#include "runtime/core/vm.h"
#include "runtime/core/vm_access.h"
#include "runtime/hle/spurs/cellSpurs.h"
#include "runtime/hle/spurs/cellSpurs_taskset.h"
#include "runtime/hle/spurs/spu_workload.h"
#include "runtime/hle/spurs/spurs_taskset.h"
#include "runtime/lv2/lv2_objects.h"
#include "runtime/lv2/sys_event.h"
#include "runtime/spu/spu_context.h"
#include "runtime/spu/spu_driver.h"
#include "runtime/spu/spu_lockline.h"
#include "runtime/spu/spu_mfc.h"

namespace {

constexpr uint32_t k_ls_size = 0x40000;
// ThreadSanitizer's instrumentation more than doubles the frames of nested
// generated calls; its builds give the walker the room that the frames of
// other builds find in 1 MiB.
#if defined(__SANITIZE_THREAD__)
constexpr uint32_t k_walker_stack = 0x400000;
#else
constexpr uint32_t k_walker_stack = 0x100000;
#endif
constexpr uint32_t k_guard_steps = 20000;  // 1 ms each
constexpr uint32_t k_max_queues = 8;

struct jc_record {
    uint32_t chain;  // the key; 0 = free
    uint32_t entry;
    uint16_t desc_size;
    uint16_t max_grab;
    uint32_t runs;
    std::atomic<uint64_t> running;
    std::atomic<uint32_t> stop;  // the walker ends at its next command
};

struct guard_record {
    uint32_t guard;
    uint32_t remaining;
    uint32_t initial;
    uint32_t notified;
    uint32_t auto_reset;
    uint32_t in_use;
};

// Registration and the start of walkers; the walker reads its record's
// fields once, under it.
std::mutex s_jc_lock;
jc_record s_jobchains[SPURS_JC_MAX];

// Notifications and the engine's consumption change a guard together with
// its guest word, so neither loses the other's update.
std::mutex s_guard_lock;
guard_record s_jobguards[SPURS_GUARD_MAX];

// The context of the last finished job (its local store is the one reads
// see) and the chain it ran in. A finished job's context is swapped in
// under the lock, and reads copy out under it, so no read sees half of one
// job's store and half of another's.
std::mutex s_job_ls_lock;
spu_context* s_job_ls = nullptr;
bool s_job_ls_valid = false;
uint32_t s_job_ls_chain = 0;

// Each thread that runs jobs keeps one context on the heap, zeroed before
// every job; after the job it trades places with the last finished one.
struct job_context_slot {
    spu_context* ctx = nullptr;
    ~job_context_slot() { free(ctx); }
};
thread_local job_context_slot t_job_context;

thread_local uint32_t g_spurs_job_spu_num = 0;
thread_local uint32_t g_spurs_job_ls_handle = 0;
// What the last job left for its completion event.
thread_local uint32_t g_spurs_job_mbox = 0;
thread_local uint32_t g_spurs_job_mbox_intr = 0;
thread_local bool g_spurs_job_mbox_valid = false;
thread_local uint32_t g_spurs_job_cmd = 0;

void host_sleep_ms(void*, uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

uint64_t host_now_ns(void*) {
    return (uint64_t)std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Installed before walkers start; a walker copies it once under the registry lock.
constexpr spurs_jc_clock k_host_clock = {nullptr, host_sleep_ms, host_now_ns};
spurs_jc_clock s_clock = k_host_clock;

unsigned long host_tid(void) { return (unsigned long)syscall(SYS_gettid); }

uint16_t be16(const uint8_t* p) { return (uint16_t)(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }
uint64_t be64(const uint8_t* p) { return (uint64_t)be32(p) << 32 | be32(p + 4); }
void put32(uint8_t* p, uint32_t v) {
    v = vm_bswap32(v);
    memcpy(p, &v, 4);
}
void put16(uint8_t* p, uint16_t v) {
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}
uint64_t round_up(uint64_t v, uint64_t to) { return (v + to - 1) & ~(to - 1); }

// Under the registry lock.
int32_t find_chain(uint32_t chain) {
    for (uint32_t i = 0; i < SPURS_JC_MAX; i++)
        if (s_jobchains[i].chain == chain) return (int32_t)i;
    return -1;
}

// Under the guard lock.
guard_record* find_guard(uint32_t guard) {
    for (guard_record& g : s_jobguards)
        if (g.in_use && g.guard == guard) return &g;
    return nullptr;
}

// ---- Completion events -------------------------------------------------------------

void jc_signal_done(uint32_t chain, int32_t job) {
    uint64_t pending = 0;
    if (g_spurs_job_mbox_valid) {
        g_spurs_job_mbox_valid = false;
        pending = g_spurs_job_mbox;
    }
    uint64_t d3 = (g_spurs_job_cmd == 261 || g_spurs_job_cmd == 262) ? pending : 0;
    static const char* s_d3_text = ps3_env_text("SPURS_EVENT_D3");
    static const bool s_d3_set = s_d3_text && *s_d3_text;
    static const uint64_t s_d3 = ps3_env_u64("SPURS_EVENT_D3", 0);
    if (s_d3_set) d3 = s_d3;
    const uint64_t d2 = job < 0 ? 0 : (uint64_t)job;
    uint32_t queues[k_max_queues];
    uint32_t n = spurs_attached_queues(queues, k_max_queues);
    if (n > k_max_queues) n = k_max_queues;
    for (uint32_t i = 0; i < n; i++) {
        const int32_t rc = sys_event_queue_push_by_id(queues[i], 0, chain, d2, d3);
        static ps3_cap s_cap;
        if (ps3_cap_first(&s_cap, 8))
            printf("[cellSpurs] chain 0x%08X job %d done -> event queue %u (data2=%llu rc=%d)\n", chain, job,
                   queues[i], (unsigned long long)d2, rc);
    }
}

// ---- Running one job -----------------------------------------------------------------

// The layout of one job in its local store.
struct job_layout {
    uint32_t io, in_size, dma_n, used;
    uint32_t out, out_size;
    uint32_t scratch, scratch_size;
    uint32_t stack_top, stack_size;
    uint32_t cache[4];
    uint32_t cache_n;
    uint32_t copy;  // descriptor bytes copied to SPURS_JOB_DESC_LS
};

// Copies the guest range [ea, ea + size) to LS `at`; false, nothing copied,
// when the range leaves guest memory.
bool copy_in(uint8_t* ls, uint32_t at, uint64_t ea, uint64_t size) {
    const uint8_t* src = vm_host_range(ea, size);
    if (!src) return false;
    memcpy(ls + at, src, size);
    return true;
}

void log_layout(uint32_t job, uint32_t bin, uint32_t bin_size, const job_layout& l) {
    static ps3_cap s_cap;
    if (!ps3_cap_first(&s_cap, 4)) return;
    fprintf(stderr,
            "[spurs-job] job 0x%08X: bin 0x%08X+%u -> LS 0 | io=0x%05X(%u, %u dma, %u used) out=0x%05X(%u) "
            "scratch=0x%05X(%u) stack_top=0x%05X(%u) cache=%u ctx=0x%05X desc=0x%05X(%u)\n",
            job, bin, bin_size, l.io, l.in_size, l.dma_n, l.used, l.out, l.out_size, l.scratch, l.scratch_size,
            l.stack_top, l.stack_size, l.cache_n, SPURS_JOB_CTX_LS, SPURS_JOB_DESC_LS, l.copy);
}

// Builds the job's local store from its descriptor `d` (the copied bytes):
// false when the binary does not lie in guest memory.
bool job_build(uint8_t* ls, uint32_t job, const uint8_t* d, uint32_t copy, job_layout* l) {
    const uint32_t bin = be32(d + 4) & ~7u;
    const uint32_t bin_size = (uint32_t)be16(d + 8) * 16;
    if (!copy_in(ls, 0, bin, bin_size)) {
        static ps3_cap s_cap;
        if (ps3_cap_first(&s_cap, 4))
            fprintf(stderr, "[spurs-job] job 0x%08X: binary 0x%08X+%u outside guest memory -- not run\n", job, bin,
                    bin_size);
        return false;
    }
    memset(l, 0, sizeof *l);
    l->copy = copy;
    l->io = (uint32_t)round_up(bin_size, 1024);
    l->in_size = be32(d + 0x14);
    l->out_size = be32(d + 0x18);
    const uint32_t stack_units = be16(d + 0x1C);
    l->stack_size = stack_units ? stack_units * 16 : 0x2000;
    l->scratch_size = (uint32_t)be16(d + 0x1E) * 16;
    // 64-bit sums: the guest's sizes cannot wrap a position.
    const uint64_t out = l->io + round_up(l->in_size, 1024);
    const uint64_t scratch = out + round_up(l->out_size, 1024);
    const uint64_t top = scratch + round_up((uint64_t)l->stack_size + l->scratch_size, 1024);
    l->out = (uint32_t)(out < k_ls_size ? out : k_ls_size);
    l->scratch = (uint32_t)(scratch < k_ls_size ? scratch : k_ls_size);
    l->stack_top = (uint32_t)(top < k_ls_size ? top : k_ls_size);

    const uint32_t dma_bytes = be16(d + 0x0A);
    l->dma_n = dma_bytes / 8;
    const uint32_t list = job + 0x30;
    // The cache list follows the input list; each element is read from the
    // guest, and one outside guest memory is not copied.
    const uint32_t cache_bytes = be32(d + 0x24);
    uint64_t at = l->stack_top;
    if (cache_bytes >= 8) {
        const uint32_t n = cache_bytes / 8 < 4 ? cache_bytes / 8 : 4;
        for (uint32_t i = 0; i < n; i++) {
            const uint8_t* e = vm_host_range((uint64_t)list + 8ull * l->dma_n + 8ull * i, 8);
            if (!e) break;
            const uint32_t size = be32(e), ea = be32(e + 4);
            if (!size || !ea) continue;
            if (at + size > k_ls_size) break;
            if (!copy_in(ls, (uint32_t)at, ea, size)) continue;
            l->cache[l->cache_n++] = (uint32_t)at;
            at += round_up(size, 1024);
        }
    }
    const uint64_t cache_end = at;
    uint64_t pos = l->io;
    for (uint32_t i = 0; i < l->dma_n; i++) {
        const uint8_t* e = vm_host_range((uint64_t)list + 8ull * i, 8);
        if (!e) break;
        const uint32_t size = be16(e + 2) & 0x7FFF, ea = be32(e + 4);
        if (!size || !ea) continue;
        if (pos + size > k_ls_size) break;
        if (!copy_in(ls, (uint32_t)pos, ea, size)) continue;
        pos += round_up(size, 16);
        l->used += (uint32_t)round_up(size, 16);
    }
    const uint64_t reach = l->cache_n ? cache_end : l->stack_top;
    if (top > SPURS_JOB_CTX_LS || reach > SPURS_JOB_CTX_LS)
        fprintf(stderr, "[spurs-job] job 0x%08X: WARNING regions reach 0x%llX, past the context at 0x%X\n", job,
                (unsigned long long)(top > reach ? top : reach), SPURS_JOB_CTX_LS);

    memcpy(ls + SPURS_JOB_DESC_LS, d, copy);
    const bool job_image = memcmp(ls + 0x30, "JOBCRT Ver13", 12) == 0;
    uint8_t* c = ls + SPURS_JOB_CTX_LS;
    put32(c + 0x00, l->io);
    for (uint32_t i = 0; i < 4; i++) put32(c + 0x04 + 4 * i, l->cache[i]);
    put32(c + 0x14, ((copy / 8) & 0xF0) << 24 | (job_image ? 0x3FBF0u : 0));
    put16(c + 0x18, (uint16_t)l->dma_n);
    c[0x1A] = 0;
    c[0x1B] = (uint8_t)l->cache_n;
    put32(c + 0x1C, l->out);
    put32(c + 0x20, l->scratch);
    put32(c + 0x24, 0x14);
    put32(c + 0x28, 0);
    put32(c + 0x2C, job);
    if (job_image) {
        memset(ls + 0x170, 0, 0x10);
        memset(ls + 0x1C0, 0, 8);
        put32(ls + 0x1C8, g_spurs_job_spu_num);
        put32(ls + 0x1CC, 0x14);
        memset(ls + 0x210, 0, 0x10);
    }
    log_layout(job, bin, bin_size, *l);
    return true;
}

// The job's descriptor bytes: the copy size's worth, at least the 0x50
// bytes of the fields read here. Null when they are not in guest memory.
const uint8_t* job_descriptor(uint64_t job, uint32_t copy) {
    return vm_host_range(job, copy > 0x50 ? copy : 0x50);
}

uint32_t copy_size(uint32_t desc_size) { return desc_size == 0 ? 256 : desc_size < 1024 ? desc_size : 1024; }

// ---- Walking a chain -----------------------------------------------------------------

// The job at `desc`: dispatched when its binary is plausible.
void walk_job(uint32_t chain, uint32_t desc, uint32_t desc_size, int32_t index) {
    g_spurs_job_ls_handle = chain;
    g_spurs_job_cmd = 0;
    g_spurs_job_mbox_valid = false;
    const uint8_t* d = job_descriptor(desc, copy_size(desc_size));
    const uint32_t bin = d ? be32(d + 4) & ~7u : 0;
    const uint32_t size = d ? (uint32_t)be16(d + 8) * 16 : 0;
    static ps3_cap s_desc;
    if (d && ps3_cap_first(&s_desc, 8)) {
        char line[512];
        int n = snprintf(line, sizeof line, "[cellSpurs]   job[%d] @0x%08X eaBinary=0x%08X size=%u type=0x%02X hdr:",
                         index, desc, bin, size, d[0x2C]);
        for (uint32_t w = 0; w < 12; w++) {
            if (w % 4 == 0) n += snprintf(line + n, sizeof line - n, "\n      +%02X:", w * 4);
            n += snprintf(line + n, sizeof line - n, " %08X", be32(d + 4 * w));
        }
        printf("%s\n", line);
    }
    const uint8_t* bytes = (bin && bin < 0x10000000 && size) ? vm_host_range(bin & 0x0FFFFFF8, size) : nullptr;
    if (bytes) {
        spu_workload_dispatch_job(bytes, size, desc, desc_size);
    } else {
        static ps3_cap s_cap;
        if (ps3_cap_first(&s_cap, 4))
            printf("[cellSpurs]   job[%d]: implausible binary (ea=0x%08X size=%u) -- skipped\n", index, bin, size);
    }
}

// Waits for the guard's notifications and consumes them: false when the
// chain is to end (the guard stayed closed, or a stop was asked).
bool walk_guard(jc_record& r, const spurs_jc_clock& clock, uint32_t addr) {
    for (uint32_t step = 0;; step++) {
        {
            std::lock_guard<std::mutex> g(s_guard_lock);
            guard_record* gd = find_guard(addr);
            if (!gd) return true;
            if (gd->notified >= gd->initial) {
                gd->notified -= gd->initial;
                if (!gd->auto_reset) gd->initial = 0;
                gd->remaining = gd->initial;
                vm_hle_write32(addr, gd->remaining);
                return true;
            }
        }
        if (r.stop.load(std::memory_order_acquire)) return false;
        if (step >= k_guard_steps) {
            printf("[cellSpurs] guard 0x%08X still closed after 20 s -- chain gives up\n", addr);
            return false;
        }
        clock.sleep_ms(clock.user, 1);
    }
}

DWORD jc_thread(LPVOID arg) {
    jc_record& r = s_jobchains[(uintptr_t)arg];
    fprintf(stderr, "[HOSTTID] spurs_jc=%lu\n", host_tid());
    uint32_t chain, cursor, desc_size;
    spurs_jc_clock clock;
    {
        std::lock_guard<std::mutex> g(s_jc_lock);
        chain = r.chain;
        cursor = r.entry;
        desc_size = r.desc_size;
        clock = s_clock;
    }
    static const uint64_t s_delay = ps3_env_u64("SPURS_JC_DELAY", 0);
    if (s_delay) clock.sleep_ms(clock.user, (uint32_t)(s_delay > 0xFFFFFFFFu ? 0xFFFFFFFFu : s_delay));
    else std::this_thread::yield();
    uint32_t ret = 0;
    bool has_ret = false;
    int32_t jobs = 0;
    uint32_t idle = 0;
    g_spurs_job_cmd = 0;
    g_spurs_job_mbox_valid = false;
    for (;;) {
        if (r.stop.load(std::memory_order_acquire)) {
            printf("[cellSpurs] chain 0x%08X: shut down after %d job(s)\n", chain, jobs);
            break;
        }
        const uint8_t* at = vm_host_range(cursor, 8);
        if (!at) {
            printf("[cellSpurs] chain 0x%08X: command at 0x%08X outside guest memory -- ABORT\n", chain, cursor);
            break;
        }
        const uint64_t cmd = be64(at);
        const uint32_t low = (uint32_t)cmd;
        bool end = false;
        if (cmd == 0) {
            cursor += 8;
        } else if ((low & 7) == 7) {
            switch (low & 0x7F) {
            case 0x07:
                printf("[cellSpurs] chain 0x%08X: ABORT\n", chain);
                end = true;
                break;
            case 0x0F:
                if (!walk_guard(r, clock, low & ~0x7Fu)) end = true;
                cursor += 8;
                break;
            case 0x77:
                if (has_ret) {
                    cursor = ret;
                    has_ret = false;
                } else {
                    printf("[cellSpurs] chain 0x%08X: RET with nothing to return to after %d job(s)\n", chain, jobs);
                    end = true;
                }
                break;
            case 0x7F:
                printf("[cellSpurs] chain 0x%08X: END after %d job(s)\n", chain, jobs);
                if (jobs > 0) jc_signal_done(chain, jobs - 1);
                end = true;
                break;
            default: cursor += 8; break;
            }
        } else if ((low & 7) == 0) {
            walk_job(chain, low, desc_size, jobs);
            jc_signal_done(chain, jobs);
            jobs++;
            cursor += 8;
            idle = 0;
        } else if ((low & 7) == 1 || (low & 7) == 3) {
            cursor = low & ~7u;
        } else if ((low & 7) == 4) {
            ret = cursor + 8;
            has_ret = true;
            cursor = low & ~7u;
        } else {
            cursor += 8;
        }
        if (end) break;
        if (idle >= SPURS_JC_IDLE_LIMIT) {
            printf("[cellSpurs] chain 0x%08X: 4096 commands with no job run after %d job(s) -- malformed?\n", chain,
                   jobs);
            break;
        }
        idle++;
    }
    jc_signal_done(chain, -1);
    fflush(stdout);
    r.running.store(0, std::memory_order_release);
    return 0;
}

}  // namespace

// ---- Registry and guards ---------------------------------------------------------------

bool spurs_jc_register(uint32_t chain, uint32_t entry, uint16_t desc_size, uint16_t max_grab, const char* fn) {
    std::lock_guard<std::mutex> g(s_jc_lock);
    for (jc_record& r : s_jobchains) {
        if (r.chain != 0 && r.chain != chain) continue;
        r.chain = chain;
        r.entry = entry;
        r.desc_size = desc_size;
        r.max_grab = max_grab;
        r.runs = 0;
        return true;
    }
    printf("[cellSpurs] %s: registry full\n", fn);
    return false;
}

void spurs_jc_dump(const char* what, uint32_t entry) {
    char line[1024];
    int n = snprintf(line, sizeof line, "[cellSpurs] %s chain@0x%08X commands:", what, entry);
    for (uint32_t i = 0; i < 16; i++) {
        const uint8_t* p = vm_host_range((uint64_t)entry + 8ull * i, 8);
        if (!p) break;
        const uint64_t cmd = be64(p);
        n += snprintf(line + n, sizeof line - n, "\n    [%2u] 0x%016llX", i, (unsigned long long)cmd);
        if (cmd == 0) {
            n += snprintf(line + n, sizeof line - n, " (halt/empty)");
            break;
        }
    }
    printf("%s\n", line);
}

void spurs_jc_start(uint32_t chain, const char* name) {
    std::lock_guard<std::mutex> g(s_jc_lock);
    const int32_t i = chain ? find_chain(chain) : -1;
    if (i < 0) {
        printf("[cellSpurs] %s(jc=0x%08X) -- UNKNOWN chain (no Create seen)\n", name, chain);
        return;
    }
    jc_record& r = s_jobchains[i];
    r.runs++;
    if (r.runs <= 3) {
        printf("[cellSpurs] %s(jc=0x%08X) run#%d entry=0x%08X\n", name, chain, (int)r.runs, r.entry);
        spurs_jc_dump(name, r.entry);
    }
    fflush(stdout);
    if (PS3_SWITCH("PS3_NO_JOBCHAIN") || r.entry == 0) return;
    uint64_t idle = 0;
    if (!r.running.compare_exchange_strong(idle, 1, std::memory_order_acq_rel)) return;
    r.stop.store(0, std::memory_order_release);
    HANDLE h = CreateThread(nullptr, k_walker_stack, jc_thread, (LPVOID)(uintptr_t)i, 0, nullptr);
    if (h) CloseHandle(h);
    else r.running.store(0, std::memory_order_release);
}

void spurs_jc_shutdown(uint32_t chain) {
    std::lock_guard<std::mutex> g(s_jc_lock);
    const int32_t i = chain ? find_chain(chain) : -1;
    if (i >= 0 && s_jobchains[i].running.load(std::memory_order_acquire))
        s_jobchains[i].stop.store(1, std::memory_order_release);
}

void spurs_jc_join(uint32_t chain) {
    if (!chain) return;
    for (jc_record& r : s_jobchains) {
        uint32_t key;
        {
            std::lock_guard<std::mutex> g(s_jc_lock);
            key = r.chain;
        }
        if (key != chain) continue;
        while (r.running.load(std::memory_order_acquire)) std::this_thread::sleep_for(std::chrono::microseconds(0));
    }
}

bool spurs_jc_running(uint32_t chain) {
    std::lock_guard<std::mutex> g(s_jc_lock);
    const int32_t i = chain ? find_chain(chain) : -1;
    return i >= 0 && s_jobchains[i].running.load(std::memory_order_acquire) != 0;
}

void spurs_jc_forget(void) {
    for (jc_record& r : s_jobchains) {
        uint32_t key;
        {
            std::lock_guard<std::mutex> g(s_jc_lock);
            key = r.chain;
        }
        spurs_jc_shutdown(key);
        spurs_jc_join(key);
    }
    {
        std::lock_guard<std::mutex> g(s_jc_lock);
        for (jc_record& r : s_jobchains) {
            r.chain = r.entry = r.runs = 0;
            r.desc_size = r.max_grab = 0;
            r.stop.store(0, std::memory_order_relaxed);
        }
    }
    {
        std::lock_guard<std::mutex> g(s_guard_lock);
        for (guard_record& r : s_jobguards) r = guard_record{};
    }
    std::lock_guard<std::mutex> g(s_job_ls_lock);
    s_job_ls_valid = false;
    s_job_ls_chain = 0;
}

void spurs_jc_set_clock(const spurs_jc_clock* clock) {
    std::lock_guard<std::mutex> g(s_jc_lock);
    s_clock = clock ? *clock : k_host_clock;
}

uint32_t spurs_guard_init(uint32_t chain, uint32_t guard, uint32_t count, uint32_t auto_reset) {
    if (!guard) return CELL_SPURS_TASK_ERROR_NULL_POINTER;
    {
        std::lock_guard<std::mutex> g(s_guard_lock);
        guard_record* gd = find_guard(guard);
        for (uint32_t i = 0; !gd && i < SPURS_GUARD_MAX; i++)
            if (!s_jobguards[i].in_use) gd = &s_jobguards[i];
        if (!gd) return CELL_SPURS_TASK_ERROR_AGAIN;
        *gd = {guard, count, count, 0, auto_reset, 1};
        vm_hle_write32(guard, count);
    }
    printf("[cellSpurs] JobGuardInitialize(guard=0x%08X chain=0x%08X notify=%u autoReset=%u)\n", guard, chain, count,
           auto_reset);
    return CELL_OK;
}

uint32_t spurs_guard_notify(uint32_t guard) {
    uint32_t remaining;
    {
        std::lock_guard<std::mutex> g(s_guard_lock);
        guard_record* gd = find_guard(guard);
        if (!gd) {
            printf("[cellSpurs] JobGuardNotify(0x%08X) -- unknown guard\n", guard);
            return CELL_SPURS_TASK_ERROR_INVAL;
        }
        gd->notified++;
        gd->remaining = gd->notified > gd->initial ? 0 : gd->initial - gd->notified;
        remaining = gd->remaining;
        vm_hle_write32(guard, remaining);
    }
    static ps3_cap s_cap;
    if (ps3_cap_first(&s_cap, 8)) printf("[cellSpurs] JobGuardNotify(0x%08X) -> %u remaining\n", guard, remaining);
    return CELL_OK;
}

uint32_t spurs_guard_reset(uint32_t guard) {
    std::lock_guard<std::mutex> g(s_guard_lock);
    guard_record* gd = find_guard(guard);
    if (!gd) return CELL_SPURS_TASK_ERROR_INVAL;
    gd->remaining = gd->initial;
    vm_hle_write32(guard, gd->remaining);
    return CELL_OK;
}

// ---- Jobs ------------------------------------------------------------------------------

namespace {

// Job binaries without a generated counterpart met so far, by fingerprint:
// each is told once. NEW the first time, SEEN after, FULL when 64 others are
// remembered already.
enum miss_kind { MISS_NEW, MISS_SEEN, MISS_FULL };
miss_kind note_miss(uint64_t fp) {
    static std::mutex s_lock;
    static uint64_t s_seen[64];
    static uint32_t s_n = 0;
    std::lock_guard<std::mutex> g(s_lock);
    for (uint32_t i = 0; i < s_n; i++)
        if (s_seen[i] == fp) return MISS_SEEN;
    if (s_n == 64) return MISS_FULL;
    s_seen[s_n++] = fp;
    return MISS_NEW;
}

// SPU_DUMP_MISS: the bytes of a job binary without a generated counterpart,
// so that it can be translated.
void dump_miss(const uint8_t* bin, uint32_t size, uint64_t fp) {
    char path[4096];
    if (spu_workload_dump_miss(bin, size, fp, path, sizeof path)) printf("[spurs-job] dumped -> %s\n", path);
}

// SPU_JOBPROF: job times per image id (modulo 64), printed and reset every
// `secs` seconds.
void jobprof_add(int32_t image, uint64_t t0, uint64_t t1, uint64_t secs) {
    struct bucket {
        uint32_t n;
        uint64_t ns;
    };
    static std::mutex s_lock;
    static bucket s_buckets[64];
    static uint64_t s_since = 0;
    static bool s_started = false;
    std::lock_guard<std::mutex> g(s_lock);
    if (!s_started) {
        s_started = true;
        s_since = t0;
    }
    bucket& b = s_buckets[(uint32_t)image % 64];
    b.n++;
    b.ns += t1 - t0;
    if (t1 - s_since < secs * 1000000000ull) return;
    for (uint32_t i = 0; i < 64; i++) {
        if (!s_buckets[i].n) continue;
        const double total = (double)s_buckets[i].ns / 1e9;
        printf("[jobprof] image=%u n=%u total=%.2fs avg=%.2fms\n", i, s_buckets[i].n, total,
               total * 1e3 / s_buckets[i].n);
        s_buckets[i] = {};
    }
    s_since = t1;
}

}  // namespace

bool spu_workload_dispatch_job(const uint8_t* bin, uint32_t size, uint64_t job, uint32_t desc_size) {
    if (!bin || !size) return false;
    const uint64_t fp = spu_workload_fingerprint(bin, size);
    int32_t image = 0;
    spu_fn entry = spu_workload_find_img(fp, &image);
    if (!entry) {
        // The line once per binary (the first 32 misses and every 100000th
        // once 64 binaries are remembered); the job still counts as done.
        static std::atomic<uint64_t> s_misses{0};
        const uint64_t n = ++s_misses;
        const miss_kind seen = note_miss(fp);
        if (seen == MISS_NEW || (seen == MISS_FULL && (n <= 32 || n % 100000 == 0)))
            printf("[spurs-job] dispatch MISS fp=0x%016llX size=%u job=0x%08X (#%llu)\n", (unsigned long long)fp,
                   size, (uint32_t)job, (unsigned long long)n);
        if (seen == MISS_NEW) dump_miss(bin, size, fp);
        return false;
    }
    const bool verbose = lv2_verbose();
    if (verbose)
        printf("[spurs-job] dispatch HIT fp=0x%016llX image=%d job=0x%08X\n", (unsigned long long)fp, image,
               (uint32_t)job);
    static const uint64_t s_prof_secs = ps3_env_u64("SPU_JOBPROF", 0);
    spurs_jc_clock clock{};
    uint64_t t0 = 0;
    if (s_prof_secs) {
        {
            std::lock_guard<std::mutex> g(s_jc_lock);
            clock = s_clock;
        }
        t0 = clock.now_ns(clock.user);
    }
    const int rc = (int)spu_run_spurs_job(entry, image, job, desc_size);
    if (s_prof_secs) jobprof_add(image, t0, clock.now_ns(clock.user), s_prof_secs);
    if (verbose) printf("[spurs-job] job 0x%08X RETURNED rc=%d\n", (uint32_t)job, rc);
    return true;
}

namespace {

constexpr uint64_t k_job_ls_bytes = 0x40000;

// SPURS_JOB_DESCDUMP: the descriptor copy a job is given, before it runs,
// as lines of four words (the first 4 jobs).
void dump_job_descriptor(uint32_t job, const uint8_t* d, uint32_t copy) {
    static ps3_cap s_cap;
    if (!ps3_cap_first(&s_cap, 4)) return;
    for (uint32_t at = 0; at + 16 <= copy; at += 16)
        printf("[job-desc] job=0x%08X +%03X: %08X %08X %08X %08X\n", job, at, be32(d + at), be32(d + at + 4),
               be32(d + at + 8), be32(d + at + 12));
    fflush(stdout);
}

// After a job's run: SPURS_JOB_DUMP its command word and the user data
// behind the descriptor's DMA lists (8 jobs), SPURS_JOB_LSWORD=address
// the local-store word there (16 jobs), SPURS_JOB_MBOX what it left in
// its outbound mailboxes (16 jobs that left anything).
void dump_job_after(uint32_t job, const uint8_t* d, uint32_t copy, const spu_context* ctx, uint32_t cmd_ea) {
    if (PS3_SWITCH("SPURS_JOB_DUMP")) {
        static ps3_cap s_cap;
        const uint32_t lists = 0x30 + be16(d + 0x0A) + std::min<uint32_t>(be32(d + 0x24), 32);
        if (ps3_cap_first(&s_cap, 8)) {
            printf("[job-dump] job=0x%08X cmd=0x%04X (at 0x%08X) user +%03X:", job, g_spurs_job_cmd, cmd_ea, lists);
            for (uint32_t at = lists; at + 4 <= copy && at < lists + 32; at += 4) printf(" %08X", be32(d + at));
            printf("\n");
            fflush(stdout);
        }
    }
    static const uint64_t s_lsword = ps3_env_u64("SPURS_JOB_LSWORD", k_job_ls_bytes);
    if (s_lsword < k_job_ls_bytes) {
        static ps3_cap s_cap;
        if (ps3_cap_first(&s_cap, 16)) {
            const uint32_t lsa = (uint32_t)s_lsword & 0x3FFFC;
            printf("[job-lsword] job=0x%08X LS[0x%05X]=0x%08X\n", job, lsa, be32(ctx->ls + lsa));
            fflush(stdout);
        }
    }
    if (PS3_SWITCH("SPURS_JOB_MBOX") && g_spurs_job_mbox_valid) {
        static ps3_cap s_cap;
        if (ps3_cap_first(&s_cap, 16)) {
            printf("[job-mbox] job=0x%08X out=0x%08X (n=%u) intr=0x%08X (n=%u) cmd=%u\n", job, g_spurs_job_mbox,
                   ctx->out_mbox.count, g_spurs_job_mbox_intr, ctx->out_intr_mbox.count, g_spurs_job_cmd);
            fflush(stdout);
        }
    }
}

}  // namespace

uint32_t spu_run_spurs_job(spu_fn entry, int32_t image, uint64_t job, uint32_t desc_size) {
    if (!entry || !job) return 0xFFFFFFFFu;
    const uint32_t copy = copy_size(desc_size);
    const uint8_t* d = job_descriptor(job, copy);
    if (!d) return 0xFFFFFFFFu;
    const uint32_t units = be16(d + 8);
    if (units < 1 || units > 16384) {
        printf("[spurs-job] job 0x%08X: bad sizeBinary=%u -- not run\n", (uint32_t)job, units);
        return 0xFFFFFFFFu;
    }
    // The context and its local store on the heap, never on the walker's stack.
    spu_context* ctx = t_job_context.ctx;
    if (ctx) memset(ctx, 0, sizeof *ctx);
    else ctx = t_job_context.ctx = (spu_context*)calloc(1, sizeof(spu_context));
    if (!ctx) return 0xFFFFFFFFu;
    ctx->ls_ptr = ctx->ls;
    job_layout l;
    if (!job_build(ctx->ls, (uint32_t)job, d, copy, &l)) return 0xFFFFFFFFu;
    ctx->image_id = image;
    ctx->gpr[0][0] = SPURS_JOB_RETURN_LS;
    ctx->gpr[1][0] = l.stack_top - 0x20;
    ctx->gpr[3][0] = SPURS_JOB_CTX_LS;
    ctx->gpr[4][0] = SPURS_JOB_DESC_LS;
    static ps3_cap s_enter;
    if (ps3_cap_first(&s_enter, 4))
        fprintf(stderr, "[spurs-job] ENTER r3=%08X r4=%08X r1=%08X entry-fn image=%d\n", ctx->gpr[3][0],
                ctx->gpr[4][0], ctx->gpr[1][0], image);
    if (PS3_SWITCH("SPURS_JOB_DESCDUMP")) dump_job_descriptor((uint32_t)job, d, copy);
    spu_run_with_halt(entry, ctx);

    g_spurs_job_mbox = ctx->out_mbox.count ? ctx->out_mbox.head : 0;
    g_spurs_job_mbox_intr = ctx->out_intr_mbox.count ? ctx->out_intr_mbox.head : 0;
    g_spurs_job_mbox_valid = g_spurs_job_mbox != 0 || g_spurs_job_mbox_intr != 0;
    const uint32_t cmd_ea = be32(d + 0x4C);
    g_spurs_job_cmd = cmd_ea ? vm_read16(cmd_ea) : 0;
    dump_job_after((uint32_t)job, d, copy, ctx, cmd_ea);
    spu_mfc_release(ctx);
    spu_coh_unregister(ctx);
    {
        std::lock_guard<std::mutex> g(s_job_ls_lock);
        t_job_context.ctx = s_job_ls;
        s_job_ls = ctx;
        s_job_ls_valid = true;
        s_job_ls_chain = g_spurs_job_ls_handle;
    }
    return 0;
}

bool spurs_job_ls_read(uint32_t handle, uint32_t lsa, uint32_t size, uint64_t* value) {
    if (!handle || size < 1 || size > 8 || lsa > k_ls_size - size) return false;
    std::lock_guard<std::mutex> g(s_job_ls_lock);
    if (!s_job_ls_valid || s_job_ls_chain != handle) return false;
    uint64_t v = 0;
    for (uint32_t i = 0; i < size; i++) v = v << 8 | s_job_ls->ls[lsa + i];
    if (value) *value = v;
    return true;
}

void spurs_job_set_spu_num(uint32_t num) { g_spurs_job_spu_num = num; }

// ---- Lock-free queue owners ------------------------------------------------------------

void lfq_wake(uint32_t queue) {
    const uint8_t* owner_p = vm_host_range((uint64_t)queue + 0x70, 8);
    const uint32_t owner = owner_p ? (uint32_t)be64(owner_p) : 0;
    if (!owner) return;
    const uint32_t key = owner & ~1u;
    // The owner is an instance whose latest taskset waits, or a taskset.
    const uint32_t taskset = spurs_taskset_of_instance(key);
    uint32_t parked = taskset ? spu_taskset_signal_parked_obj(taskset, 0) : 0;
    if (!parked) parked = spu_taskset_signal_parked_obj(key, 0);
    if (!parked && key != owner) parked = spu_taskset_signal_parked_obj(owner, 0);
    if (!parked && taskset) spu_taskset_latch_wake(taskset);
    static ps3_cap s_cap;
    if (ps3_cap_first(&s_cap, 16)) printf("[cellSpurs] LFQueue wake: taskset=0x%08X parked=%d\n", key, (int)parked);
}
