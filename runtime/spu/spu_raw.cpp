// Raw SPUs: slots, create and destroy, the problem-state registers, the MFC
// proxy, image loads and notes, the run request and its host thread, and
// the outbound-mailbox hook chain.
#include "runtime/spu/spu_raw.h"
#include "runtime/spu/spu_shared_word.h"

#include <pthread.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/core/cell_result.h"
#include "runtime/core/hle_registry.h"
#include "runtime/core/ppu_context.h"
#include "runtime/core/switches.h"
#include "runtime/core/vm.h"
#include "runtime/core/vm_access.h"
#include "runtime/spu/spu_channels.h"
#include "runtime/spu/spu_context.h"
#include "runtime/spu/spu_driver.h"
#include "runtime/spu/spu_lockline.h"
#include "runtime/spu/spu_mfc.h"
#include "runtime/spu/spu_upper_hooks.h"
#include "runtime/spu/sys_spu.h"
#include "runtime/spu/sys_spu_thread.h"

namespace {

// Emulates raw SPUs for guest PPU code. A guest window starts with the SPU's local store, and
// above it lie big-endian shadow words of its registers. Creating an SPU claims a slot, image
// loads fill the local store, and an image note or the proxy-loaded ranges supply the lifted entry
// that a run request starts on a host thread. From then on register loads and stores move words
// between the PPU and the rings in the SPU context, and the shadows are refreshed after most of
// these changes. Starting, stopping and joining happen under s_run_lock, and the context must be
// in its slot before the thread starts.
constexpr uint32_t k_window_size = 0x100000;
constexpr uint32_t k_ls_size = 0x40000;
constexpr uint32_t k_problem_base = 0x40000;
// Bounds the image size, which is computed from guest header fields, before that many bytes are
// fingerprinted or dumped.
constexpr uint32_t k_image_max = 0x100000;
constexpr uint32_t k_image_segments_max = 32;
// Limit for the stops made by run requests, run-control stores and destroy; spu_raw_shutdown takes
// its limit from the caller.
constexpr uint32_t k_stop_ms = 2000;
constexpr uint64_t k_spin_report_every = 20000000;

raw_spu_slot s_raw[k_raw_spu_count];
// The hook that was installed before ours; it gets the mailbox writes that belong to no raw SPU in
// use.
spu_out_mbox_hook_fn s_prev_out_hook = nullptr;

// The image the next run request starts: set by every import.
spu_fn s_pending_entry = nullptr;
// One pending image serves all raw SPUs. A run request doesn't clear it, so a later run without a
// new import starts the same entry again.
int32_t s_pending_image_id = 0;
uint32_t s_pending_elf_entry = 0;

// A raw SPU's host thread: started by a run request, joined by the next
// one, by a stop (RunCntl 0), by destroy and at process exit. `live` is 1
// from the start until the join; `done` is raised by the thread's last act.
struct raw_host {
    // Guards the raising of `done` together with `cv`, so a timed wait can't miss the wake-up.
    pthread_mutex_t mu;
    pthread_cond_t cv;
    pthread_t thread;
    uint32_t live;
    uint32_t done;
    spu_fn entry;
};
raw_host s_host[k_raw_spu_count] = {
    {PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, {}, 0, 0, nullptr},
    {PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, {}, 0, 0, nullptr},
    {PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, {}, 0, 0, nullptr},
    {PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, {}, 0, 0, nullptr},
    {PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, {}, 0, 0, nullptr},
    {PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, {}, 0, 0, nullptr},
};
// Serialises the run requests, stops and joins of the PPU threads.
pthread_mutex_t s_run_lock = PTHREAD_MUTEX_INITIALIZER;

using spu_shared::ld;
using spu_shared::st;

// The switch is read once, on the first call; changing it later has no effect.
bool raw_dbg() {
    static const bool on = PS3_SWITCH("SPU_RAW_DBG");
    return on;
}

// The bytes written to a new file at `path`, -1 when it cannot be opened.
long write_file(const char* path, const uint8_t* bytes, uint64_t size) {
    FILE* f = fopen(path, "wb");
    if (!f) return -1;
    const size_t wrote = fwrite(bytes, 1, size, f);
    fclose(f);
    return (long)wrote;
}

// SPU_DUMP_IMPORT = folder: each imported ELF, by its first 16 distinct
// guest addresses, is written there as import_<address>.elf.
void import_dump(uint32_t src_ea, const uint8_t* bytes, uint64_t size) {
    static const char* const dir = ps3_env_text("SPU_DUMP_IMPORT");
    if (!dir) return;
    static pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
    static uint32_t seen[16];
    static uint32_t n = 0;
    // The lock covers only the table, so file writes happen outside it. The address is recorded
    // before the write, which means a failed dump isn't tried again. Once 16 addresses are held,
    // `fresh` starts false and a 17th is skipped.
    pthread_mutex_lock(&mu);
    bool fresh = n < 16;
    for (uint32_t i = 0; i < n && fresh; i++) fresh = seen[i] != src_ea;
    if (fresh) seen[n++] = src_ea;
    pthread_mutex_unlock(&mu);
    if (!fresh) return;
    char path[1024];
    snprintf(path, sizeof path, "%s/import_%08X.elf", dir, src_ea);
    const long wrote = write_file(path, bytes, size);
    if (wrote >= 0) fprintf(stderr, "[SPU] import dumped: %s (%u bytes)\n", path, (uint32_t)wrote);
}

// The count a trace switch names, `fallback` when it is below 1.
uint64_t trace_count(const char* name, uint64_t fallback) {
    const uint64_t v = ps3_env_u64(name, 0);
    // Never returns 0 as long as the fallback isn't 0, which sigstat_note relies on when it
    // divides by the result.
    return v < 1 ? fallback : v;
}

// SPU_MBOX_CHAIN = N: the first N inbound-mailbox stores per raw SPU (16
// when below 1) print the code addresses of the storing PPU thread's back
// chain, to tell which guest code feeds a raw SPU.
uint32_t s_mbox_chain_lines[k_raw_spu_count];

void mbox_chain_note(uint32_t n, uint32_t value) {
    static const bool on = PS3_SWITCH("SPU_MBOX_CHAIN");
    if (!on) return;
    static const uint64_t cap = trace_count("SPU_MBOX_CHAIN", 16);
    const uint32_t k = __atomic_fetch_add(&s_mbox_chain_lines[n], 1, __ATOMIC_RELAXED);
    if (k >= cap) return;
    char line[512];
    int len = snprintf(line, sizeof line, "[mbox-chain] spu%u #%u val=0x%08X:", n, k, value);
    // 64-bit frames: the back chain at 0(r1), the callee's saved LR at 16
    // of the caller's frame.
    uint64_t sp = g_active_ctx ? (uint32_t)g_active_ctx->gpr[1] : 0;
    for (int i = 0; i < 32 && sp; ++i) {
        uint8_t be[8];
        if (!vm_copy_from_guest(be, sp, 8)) break;
        uint64_t next = 0;
        for (uint8_t b : be) next = next << 8 | b;
        next = (uint32_t)next;
        // Stacks grow downwards, so a caller's frame must lie at a higher address. A chain that
        // ends in 0, points back or loops stops here, and the outer limit of 32 frames bounds the
        // rest.
        if (next <= sp || !vm_copy_from_guest(be, next + 16, 8)) break;
        const uint32_t lr = (uint32_t)be[4] << 24 | (uint32_t)be[5] << 16 | (uint32_t)be[6] << 8 | be[7];
        // An entry is 11 characters plus the terminator, hence the 12 bytes kept free in the line.
        if (lr && len < (int)sizeof line - 12) len += snprintf(line + len, sizeof line - (size_t)len, " 0x%08X", lr);
        sp = next;
    }
    fprintf(stderr, "%s\n", line);
}

// SPU_SIGSTAT = N: a count of signal-notification stores per raw SPU,
// printed every N stores (256 when below 1).
uint32_t s_sigstat[k_raw_spu_count][2];

void sigstat_note(uint32_t n, int which) {
    static const bool on = PS3_SWITCH("SPU_SIGSTAT");
    if (!on) return;
    static const uint64_t every = trace_count("SPU_SIGSTAT", 256);
    const uint32_t mine = __atomic_add_fetch(&s_sigstat[n][which], 1, __ATOMIC_RELAXED);
    const uint32_t other = __atomic_load_n(&s_sigstat[n][which ^ 1], __ATOMIC_RELAXED);
    // The period counts both registers together: with 256, the line appears at 200 stores to one
    // and 56 to the other.
    if ((mine + other) % every) return;
    fprintf(stderr, "[sigstat] spu%u snr1=%u snr2=%u\n", n, which ? other : mine, which ? mine : other);
}

// Shadow words: big-endian words of a window's problem-state area.
uint32_t shadow_read(uint32_t window, uint32_t off) {
    // Stays 0 when the address has no host memory, so callers read such a register as 0.
    uint32_t be = 0;
    if (const uint8_t* p = vm_raw_window_range(window + off, 4)) be = __atomic_load_n((const uint32_t*)p, __ATOMIC_RELAXED);
    return __builtin_bswap32(be);
}
void shadow_write(uint32_t window, uint32_t off, uint32_t value) {
    if (uint8_t* p = vm_raw_window_range(window + off, 4))
        __atomic_store_n((uint32_t*)p, __builtin_bswap32(value), __ATOMIC_RELAXED);
}

uint32_t ring_count(spu_channel_ring& r) { return spu_ring_count(&r); }

// SPU_MBox_Status: outbound count, free inbound slots, interrupt count.
uint32_t mbox_status(spu_context* c) {
    const uint32_t in = ring_count(c->in_mbox);
    // Inbound capacity is taken as 4. With one outbound word, one inbound word and no interrupt
    // word the result is 1 | 3 << 8 = 0x301; with all rings empty it is 0x400.
    const uint32_t free_in = in < 4 ? 4 - in : 0;
    return (ring_count(c->out_mbox) & 0xFF) | (free_in & 0xFF) << 8 | (ring_count(c->out_intr_mbox) & 0xFF) << 16;
}

uint32_t window_addr(uint32_t n) { return SPU_RAW_WINDOWS_BASE + n * k_window_size; }

// Copies the context's status, mailbox counts and next outbound word into the window, where plain
// guest loads can see them. Count and head are read under the ring lock so that they match, and
// nothing is popped. When the ring is empty the outbound shadow keeps its last value.
void refresh_shadows(uint32_t n, spu_context* c) {
    const uint32_t window = window_addr(n);
    shadow_write(window, k_raw_status, (uint32_t)__atomic_load_n(&c->status, __ATOMIC_RELAXED));
    shadow_write(window, k_raw_mbox_status, mbox_status(c));
    spu_ring_lock(&c->out_mbox);
    const bool has = c->out_mbox.count != 0;
    const uint32_t head = c->out_mbox.head;
    spu_ring_unlock(&c->out_mbox);
    if (has) shadow_write(window, k_raw_out_mbox, head);
}

// The guest window's first 256 KiB are the local store itself: run_request points the context at
// this memory, so PPU and SPU work on the same bytes. Null when the window has no host memory.
uint8_t* window_ls(uint32_t n) { return vm_raw_window_range(window_addr(n), k_ls_size); }

// ---- The image: fingerprint and lookup ----------------------------------------------

// The generated entry for the bytes, and its image id; null when none.
spu_fn find_image(const uint8_t* bytes, uint64_t len, uint64_t* fp, int32_t* image) {
    // The fingerprint is handed back even without a match, because the callers print it to show
    // which image lacks a lifted entry.
    const spu_upper_hooks* up = spu_upper();
    *fp = up->fingerprint(up->user, bytes, len);
    *image = 0;
    return up->workload_find_img(up->user, *fp, image);
}

// A null entry is stored as well. That drops an earlier image, so the next run request turns to
// the proxy-loaded ranges instead of starting old code.
void set_pending(spu_fn entry, int32_t image) {
    st(s_pending_image_id, image);
    st(s_pending_entry, entry);
}

// ---- The host thread --------------------------------------------------------------------

void* raw_thread_proc(void* arg) {
    // The argument is the SPU number itself, not a pointer. The entry and the slot's context were
    // set by run_request before the thread was created.
    const uint32_t n = (uint32_t)(uintptr_t)arg;
    raw_host& h = s_host[n];
    spu_context* c = ld(s_raw[n].ctx);
    __atomic_store_n(&c->status, 1, __ATOMIC_RELAXED);
    spu_run_with_halt(h.entry, c);
    int32_t running = 1;
    // Changes the status to 2 only if it is still 1; a status that the SPU code or a stop has set
    // meanwhile is kept.
    __atomic_compare_exchange_n(&c->status, &running, 2, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
    spu_coh_unregister(c);
    spu_mfc_release(c);
    refresh_shadows(n, c);
    pthread_mutex_lock(&h.mu);
    // Raised after the context is unregistered and the shadows are written, so whoever sees the
    // SPU as finished also finds its final state in the window.
    st(h.done, 1u);
    pthread_cond_broadcast(&h.cv);
    pthread_mutex_unlock(&h.mu);
    return nullptr;
}

// Stops raw SPU n's host thread and joins it, leaving status 0; false when
// it did not end in time (it is then left running and joined by a later
// stop). s_run_lock held.
bool stop_host(uint32_t n, uint32_t timeout_ms) {
    raw_host& h = s_host[n];
    // With no thread to join there is nothing to do, and the context, which may still be null,
    // isn't touched. Callers can therefore stop unconditionally.
    if (!ld(h.live)) return true;
    spu_context* c = ld(s_raw[n].ctx);
    // The request also ends a channel wait and an outbound-mailbox write.
    spu_request_stop(c);
    // The deadline is absolute, so spurious wake-ups don't lengthen the wait.
    const timespec deadline = spu_host_deadline_in(timeout_ms);
    pthread_mutex_lock(&h.mu);
    while (!h.done)
        if (pthread_cond_timedwait(&h.cv, &h.mu, &deadline) == ETIMEDOUT) break;
    // Read again under the mutex: a thread that finished just as the wait timed out still counts
    // as stopped.
    const bool done = h.done != 0;
    pthread_mutex_unlock(&h.mu);
    if (!done) {
        fprintf(stderr, "[spu-raw] spu%u did not stop within %u ms\n", n, timeout_ms);
        return false;
    }
    // The thread has already raised `done`, so the join waits just for its return and can't hang
    // on SPU code.
    pthread_join(h.thread, nullptr);
    st(h.live, 0u);
    // A wait the stop ended may have set its own status back on the way out.
    __atomic_store_n(&c->status, 0, __ATOMIC_RELAXED);
    refresh_shadows(n, c);
    return true;
}

// Needs s_run_lock and a previous thread that is already joined. `done` is cleared first, or the
// flag of the last run would make the new one look finished; the entry is set before the thread
// that reads it exists. If creation fails, `live` goes back to 0 so that no later stop joins a
// thread that was never made.
bool start_host(uint32_t n, spu_fn entry) {
    raw_host& h = s_host[n];
    st(h.done, 0u);
    h.entry = entry;
    st(h.live, 1u);
    if (spu_spawn_host_thread(&h.thread, raw_thread_proc, (void*)(uintptr_t)n) != 0) {
        fprintf(stderr, "[spu-raw] spu%u: no host thread could be created\n", n);
        st(h.live, 0u);
        return false;
    }
    return true;
}

// ---- Run request --------------------------------------------------------------------

// Tries the proxy-loaded ranges for a registered image: true when one was found.
bool find_proxy_loaded(uint32_t n, raw_spu_slot& r) {
    // Fingerprints the bytes as they are in the local store now, not as they were when
    // transferred, so a range changed since its load may no longer match. The first match in
    // recording order wins.
    const uint8_t* ls = window_ls(n);
    for (uint32_t i = 0; ls && i < r.range_count; i++) {
        uint64_t fp = 0;
        int32_t image = 0;
        spu_fn fn = find_image(ls + r.range_start[i], r.range_end[i] - r.range_start[i], &fp, &image);
        fprintf(stderr, "[spu-raw] spu%u proxy-loaded LS 0x%05X..0x%05X fp=0x%016llX -> %s\n", n, r.range_start[i],
                r.range_end[i], (unsigned long long)fp, fn ? "lifted entry registered" : "no match");
        if (fn) {
            set_pending(fn, image);
            return true;
        }
    }
    return false;
}

void run_request(uint32_t n, raw_spu_slot& r) {
    pthread_mutex_lock(&s_run_lock);
    // A run request for a running SPU is ignored. A thread that has finished but isn't joined yet
    // passes this test and is joined by stop_host below.
    if (ld(s_host[n].live) && !ld(s_host[n].done)) {
        pthread_mutex_unlock(&s_run_lock);  // already running
        return;
    }
    // An imported image takes precedence; the proxy-loaded ranges are searched only when no entry
    // is pending.
    if (!ld(s_pending_entry) && !find_proxy_loaded(n, r)) {
        r.range_count = 0;
        fprintf(stderr,
                "[spu-raw] spu%u run requested but no lifted image is registered -- the SPU cannot run. Lift the "
                "image and register it (see the SPU image registration).\n",
                n);
        pthread_mutex_unlock(&s_run_lock);
        return;
    }
    r.range_count = 0;
    // Must come before the context is cleared, since the old thread works on the same context
    // until it is joined.
    if (!stop_host(n, k_stop_ms)) {
        pthread_mutex_unlock(&s_run_lock);
        return;
    }
    spu_context* c = ld(r.ctx);
    if (!c) {
        // Allocated on the slot's first run and then reused by later runs, also after a destroy
        // and a new create.
        c = static_cast<spu_context*>(aligned_alloc(alignof(spu_context), sizeof(spu_context)));
        if (!c) {
            pthread_mutex_unlock(&s_run_lock);
            return;
        }
    }
    uint8_t* ls = window_ls(n);
    // Resets registers and rings, so words queued before this run are dropped. The local store in
    // the window lies outside the context and keeps the loaded code.
    memset(c, 0, sizeof *c);
    c->ls_ptr = ls ? ls : c->ls;
    c->spu_id = n;
    c->status = 0;
    c->image_id = ld(s_pending_image_id);
    const spu_fn entry = ld(s_pending_entry);
    r.entry = entry;
    // Register 1 is the stack pointer in the SPU ABI; it starts 16 bytes below the end of the
    // local store, 0x40000 - 0x10.
    c->gpr[1][0] = 0x3FFF0;
    const uint32_t window = window_addr(n);
    const uint32_t npc = shadow_read(window, k_raw_npc);
    const uint32_t elf_entry = ld(s_pending_elf_entry);
    // A nonzero NPC shadow wins over the ELF entry and is aligned down to an instruction: 0x401
    // starts at 0x400. The mask keeps either value inside the local store.
    c->pc = (npc ? npc & ~3u : elf_entry) & 0x3FFFF;
    // On a first run this makes the context visible to the register handlers and the mailbox hook,
    // so it comes after the fields are filled in and before the thread that looks it up.
    st(r.ctx, c);
    __atomic_store_n(&g_spu_force_ch_block, 1u, __ATOMIC_RELEASE);
    const uint8_t* b = c->ls_ptr;
    uint32_t lines = 0;
    // Samples the first byte of each 64-byte line, 4096 in all, as a quick sign of whether
    // anything was loaded. A line that merely begins with 0 counts as zero.
    for (uint32_t i = 0; i < k_ls_size; i += 64) lines += b[i] != 0;
    // Aligned so that the four bytes printed stay in range: at most 0x3FFFC + 3 = 0x3FFFF.
    const uint32_t pc = c->pc & 0x3FFFC;
    fprintf(stderr,
            "[spu-raw] spu%u START pc=0x%05X ls=guest:0x%08X image=%d  LS[0..7]=%02X%02X%02X%02X%02X%02X%02X%02X  "
            "entry=%02X%02X%02X%02X  nonzero lines=%u/4096\n",
            n, c->pc, window, c->image_id, b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[pc], b[pc + 1],
            b[pc + 2], b[pc + 3], lines);
    // The entry function serves the image's entry point; another start PC
    // is resolved by the driver.
    start_host(n, c->pc == (elf_entry & 0x3FFFF) ? entry : spu_indirect_branch);
    pthread_mutex_unlock(&s_run_lock);
}

// ---- MFC proxy --------------------------------------------------------------------------

void note_range(raw_spu_slot& r, uint32_t lsa, uint32_t size) {
    // Joins transfers that follow on from each other, because an image loaded in pieces has to be
    // fingerprinted as a whole. A load of 0x4000 bytes at 0x3000 and then 0x1000 at 0x7000 gives
    // one range, 0x3000..0x8000. A piece that continues no range opens a new one, and it is left
    // out when the table is full.
    if (r.range_count == 0) {
        r.range_start[0] = lsa;
        r.range_end[0] = lsa + size;
        r.range_count = 1;
        return;
    }
    for (uint32_t i = 0; i < r.range_count; i++)
        if (r.range_end[i] == lsa) {
            r.range_end[i] += size;
            return;
        }
    if (r.range_count < k_raw_spu_ranges) {
        r.range_start[r.range_count] = lsa;
        r.range_end[r.range_count] = lsa + size;
        r.range_count++;
    }
}

// The command store is the trigger; size, local address and guest address come from their shadow
// words, so they have to be in place before it. The copy is complete when this returns, which is
// why spu_raw_reg_load can report an empty queue and finished tags at any time.
void proxy_command(uint32_t n, raw_spu_slot& r, uint32_t cmd) {
    const uint32_t window = window_addr(n);
    uint32_t size = shadow_read(window, k_raw_mfc_size_tag) >> 16;
    const uint32_t lsa = shadow_read(window, k_raw_mfc_lsa) & 0x3FFFF;
    // Cuts the transfer at the end of the local store: 0x4000 bytes at 0x3F000 become 0x1000.
    if (lsa + size > k_ls_size) size = k_ls_size - lsa;
    const uint32_t ea = shadow_read(window, k_raw_mfc_eal);
    uint8_t* ls = window_ls(n);
    if (ls && (cmd & 0x40)) {
        // A range is recorded only when the copy worked, so failed transfers never become
        // candidates for a run.
        if (vm_copy_from_guest(ls + lsa, ea, size)) note_range(r, lsa, size);
    } else if (ls && (cmd & 0x20)) {
        vm_copy_to_guest(ea, ls + lsa, size);
    }
    if (raw_dbg())
        fprintf(stderr, "[spu-raw] spu%u proxy cmd=0x%02X lsa=0x%05X ea=0x%08X size=0x%X\n", n, cmd, lsa, ea, size);
    shadow_write(window, k_raw_mfc_class_cmd, 0);
}

// Raw SPU n of a register address, or -1 outside the windows.
int window_of(uint32_t ea) {
    // The end is exclusive. Addresses in the local-store part of a window count too: base +
    // 0x240010 gives SPU 2.
    if (ea < SPU_RAW_WINDOWS_BASE || ea >= SPU_RAW_WINDOWS_END) return -1;
    return (int)((ea - SPU_RAW_WINDOWS_BASE) / k_window_size);
}

uint32_t guest_lr() {
    ppu_context* p = g_active_ctx;
    return p ? (uint32_t)p->lr : 0;
}

}  // namespace

// Checks the range of the id but not whether the slot is in use, so callers that care must test
// in_use or the context themselves.
raw_spu_slot* spu_raw_slot(uint32_t id) { return id < k_raw_spu_count ? &s_raw[id] : nullptr; }

int spu_raw_owns(const spu_context* ctx) {
    if (!ctx) return 0;
    for (const raw_spu_slot& r : s_raw)
        if (__atomic_load_n(&r.ctx, __ATOMIC_ACQUIRE) == ctx) return 1;
    return 0;
}

void raw_out_mbox_hook(uint32_t group, uint32_t spu, uint32_t interrupt, uint32_t value) {
    raw_spu_slot* r = spu_raw_slot(spu);
    // A slot that isn't in use, or that has never run, is not ours to handle; the write goes down
    // the chain instead.
    spu_context* c = r && ld(r->in_use) ? ld(r->ctx) : nullptr;
    if (!c) {
        if (s_prev_out_hook) s_prev_out_hook(group, spu, interrupt, value);
        return;
    }
    shadow_write(r->window, k_raw_out_mbox, value);
    const uint32_t bit = interrupt ? 0x1u : 0x10u;
    // The mask is tested against all bits now set, not just the new one. With mask 0x1, an
    // ordinary write (0x10) notifies again while an earlier 0x1 is still set.
    const uint32_t status = __atomic_or_fetch(&r->status, bit, __ATOMIC_ACQ_REL);
    if (ld(r->mask) & status) ps3_intr_note_pending(ld(r->tag));
    refresh_shadows(spu, c);
    if (raw_dbg()) fprintf(stderr, "[spu-raw] spu%u out%s mbox = 0x%08X\n", spu, interrupt ? "-intr" : "", value);
}

int64_t sc_raw_spu_create(ppu_context* ctx) {
    const uint32_t out = (uint32_t)ctx->gpr[3];
    uint32_t n = 0;
    while (n < k_raw_spu_count && ld(s_raw[n].in_use)) n++;
    if (n == k_raw_spu_count) return sys_spu_result(ctx, CELL_ENOMEM);
    raw_spu_slot& r = s_raw[n];
    r.window = window_addr(n);
    // Clears the 0xC0000 bytes of registers above the local store, whose contents are left alone.
    if (uint8_t* p = vm_raw_window_range(r.window + k_problem_base, k_window_size - k_problem_base))
        memset(p, 0, k_window_size - k_problem_base);
    // In the layout of mbox_status this reads as one free inbound slot and no outbound words.
    shadow_write(r.window, k_raw_mbox_status, 0x00000100);
    st(r.in_use, 1u);
    const spu_out_mbox_hook_fn mine = raw_out_mbox_hook;
    const spu_out_mbox_hook_fn cur = ld(g_spu_out_mbox_hook);
    // Chains once. If a second create saved the current hook again, s_prev_out_hook would be our
    // own function and a passed-on write would recurse without end.
    if (cur != mine) {
        s_prev_out_hook = cur;
        st(g_spu_out_mbox_hook, mine);
    }
    if (out) vm_write32(out, n);
    fprintf(stderr, "[spu-raw] create -> raw spu %u, window 0x%08X\n", n, r.window);
    return sys_spu_result(ctx, CELL_OK);
}

int64_t sc_raw_spu_destroy(ppu_context* ctx) {
    const uint32_t id = (uint32_t)ctx->gpr[3];
    if (raw_spu_slot* r = spu_raw_slot(id)) {
        // The stop comes before the slot is given up, while the hook still treats the SPU as ours.
        // The context stays in the slot for its next run.
        pthread_mutex_lock(&s_run_lock);
        stop_host(id, k_stop_ms);
        pthread_mutex_unlock(&s_run_lock);
        st(r->in_use, 0u);
    }
    return sys_spu_result(ctx, CELL_OK);
}

int64_t sc_raw_spu_read_puint_mb(ppu_context* ctx) {
    const uint32_t id = (uint32_t)ctx->gpr[3];
    const uint32_t out = (uint32_t)ctx->gpr[4];
    raw_spu_slot* r = spu_raw_slot(id);
    spu_context* c = r ? ld(r->ctx) : nullptr;
    // Covers both an id out of range and a slot without a context, meaning one that hasn't run
    // yet.
    if (!c) return sys_spu_result(ctx, CELL_EINVAL);
    const uint32_t v = spu_ring_pop(&c->out_intr_mbox);
    if (out) vm_write32(out, v);
    refresh_shadows(id, c);
    if (raw_dbg()) fprintf(stderr, "[spu-raw] read_puint_mb spu%u -> 0x%08X\n", id, v);
    return sys_spu_result(ctx, CELL_OK);
}

// Returns 1 with the value in `out`, or 0 with `out` untouched for registers not handled here.
// Status and mailbox reads also give 0 until a first run has created the context.
int spu_raw_reg_load(uint32_t ea, uint32_t* out) {
    const int n = window_of(ea);
    if (n < 0) return 0;
    const uint32_t window = window_addr((uint32_t)n);
    spu_context* c = ld(s_raw[n].ctx);
    switch (ea - window) {
        case k_raw_mfc_qstatus:
            *out = 0x80000010;  // queue empty, 16 free entries
            return 1;
        case k_raw_prxy_tag_status:
            *out = shadow_read(window, k_raw_prxy_query_mask);  // every queried tag is complete
            return 1;
        case k_raw_out_mbox:
            if (!c) return 0;
            *out = spu_ring_pop(&c->out_mbox);
            // The read took a word off the ring, so the count and the next head in the window are
            // out of date until this refresh.
            refresh_shadows((uint32_t)n, c);
            if (raw_dbg()) fprintf(stderr, "[spu-raw] R spu%u OUT_MBOX -> 0x%08X\n", n, *out);
            return 1;
        case k_raw_status:
            if (!c) return 0;
            *out = (uint32_t)__atomic_load_n(&c->status, __ATOMIC_RELAXED);
            return 1;
        case k_raw_mbox_status: {
            if (!c) return 0;
            *out = mbox_status(c);
            // Counted per PPU thread over all raw SPUs; the report comes at every 20,000,000th
            // poll and names the SPU polled at that moment.
            static thread_local uint64_t t_polls = 0;
            if (++t_polls % k_spin_report_every == 0)
                fprintf(stderr,
                        "[spu-raw] PPU spinning on spu%u Mbox_Stat: spu pc=0x%05X status=0x%X steps=%llu out=%u in=%u "
                        "lr=0x%08X\n",
                        n, __atomic_load_n(&c->pc, __ATOMIC_RELAXED), (uint32_t)__atomic_load_n(&c->status, __ATOMIC_RELAXED),
                        (unsigned long long)__atomic_load_n(&c->dispatch_count, __ATOMIC_RELAXED),
                        ring_count(c->out_mbox), ring_count(c->in_mbox), guest_lr());
            return 1;
        }
        default:
            return 0;
    }
}

void spu_raw_reg_store(uint32_t ea, uint32_t value, uint32_t width) {
    (void)width;
    const int n = window_of(ea);
    if (n < 0) return;
    raw_spu_slot& r = s_raw[n];
    const uint32_t off = ea - window_addr((uint32_t)n);
    if (raw_dbg()) fprintf(stderr, "[spu-raw] W spu%d +0x%05X = 0x%08X\n", n, off, value);
    spu_context* c = ld(r.ctx);
    switch (off) {
        case k_raw_mfc_class_cmd:
            proxy_command((uint32_t)n, r, value);
            return;
        case k_raw_in_mbox:
            // Noted before the context test, so that stores made before the first run are traced
            // too.
            mbox_chain_note((uint32_t)n, value);
            if (!c) return;
            // Pushed before the wake, so that a woken SPU finds the word in its ring.
            spu_ring_push(&c->in_mbox, value);
            spu_ch_wake(c);
            refresh_shadows((uint32_t)n, c);
            return;
        case k_raw_run_cntl:
            // Only 1 starts the SPU; any other value stops it, and without a context there is
            // nothing to stop.
            if (value == 1) {
                run_request((uint32_t)n, r);
            } else if (c) {
                pthread_mutex_lock(&s_run_lock);
                // stop_host returns early when no thread is live and then leaves the status alone,
                // so it is cleared here as well. After a timeout it stays as it is.
                if (stop_host((uint32_t)n, k_stop_ms)) __atomic_store_n(&c->status, 0, __ATOMIC_RELAXED);
                pthread_mutex_unlock(&s_run_lock);
            }
            return;
        case k_raw_sig_notify_1:
        case k_raw_sig_notify_2:
            sigstat_note((uint32_t)n, off == k_raw_sig_notify_1 ? 0 : 1);
            if (!c) return;
            spu_ring_push(off == k_raw_sig_notify_1 ? &c->snr1 : &c->snr2, value);
            spu_ch_wake(c);
            return;
        default:
            return;
    }
}

namespace {
uint32_t s_last_import_ea = 0;
}  // namespace

uint32_t spu_raw_last_import_ea(void) { return __atomic_load_n(&s_last_import_ea, __ATOMIC_RELAXED); }

void spu_raw_note_image(uint32_t src_ea, uint32_t entry) {
    if (!vm_base) return;
    // Recorded before the header is checked, so it names the last import even when the image turns
    // out to be unusable.
    __atomic_store_n(&s_last_import_ea, src_ea, __ATOMIC_RELAXED);
    // The image ends with its section header table (ELF32, big-endian).
    uint8_t hdr[52];
    if (!vm_copy_from_guest(hdr, src_ea, sizeof hdr)) return;
    const uint32_t shoff = (uint32_t)hdr[32] << 24 | (uint32_t)hdr[33] << 16 | (uint32_t)hdr[34] << 8 | hdr[35];
    const uint32_t shentsize = (uint32_t)hdr[46] << 8 | hdr[47];
    const uint32_t shnum = (uint32_t)hdr[48] << 8 | hdr[49];
    // Computed in 64 bits, as the fields could overflow 32. A table at 0x1200 with 10 entries of
    // 40 bytes gives 0x1200 + 0x190 = 0x1390.
    const uint64_t size = (uint64_t)shoff + (uint64_t)shentsize * shnum;
    // Leaving here, or at any return above, keeps the previous pending image.
    if (size == 0 || size > k_image_max) return;
    const uint8_t* bytes = vm_host_range(src_ea, size);
    if (!bytes) return;
    static const char* const s_dump = ps3_env_text("SPU_RAW_DUMP");
    if (const char* path = s_dump) {
        const long wrote = write_file(path, bytes, size);
        if (wrote >= 0) fprintf(stderr, "[spu-raw] dumped %u bytes to %s%c", (uint32_t)wrote, path, '\n');
    }
    import_dump(src_ea, bytes, size);
    uint64_t fp = 0;
    int32_t image = 0;
    spu_fn fn = find_image(bytes, size, &fp, &image);
    // run_request compares the start PC with this value: the lifted entry is called directly only
    // when they agree.
    st(s_pending_elf_entry, entry);
    set_pending(fn, image);
    fprintf(stderr, "[spu-raw] image_import src=0x%08X len=%u entry=0x%05X fp=0x%016llX -> %s\n", src_ea,
            (uint32_t)size, entry, (unsigned long long)fp,
            fn ? "lifted entry registered" : "NO LIFTED IMAGE (SPU will not run)");
}

void hle_raw_spu_image_load(ppu_context* ctx) {
    const uint32_t id = (uint32_t)ctx->gpr[3];
    const uint32_t img = (uint32_t)ctx->gpr[4];
    uint32_t head[4];
    raw_spu_slot* r = spu_raw_slot(id);
    if (!r || !img || !vm_copy_from_guest(head, img, sizeof head)) {
        ctx->gpr[3] = (uint64_t)cell_ctx_code(CELL_EINVAL);
        return;
    }
    const uint32_t window = window_addr(id);
    uint8_t* ls = vm_raw_window_range(window, k_ls_size);
    const uint32_t entry = __builtin_bswap32(head[1]);
    const uint32_t segs = __builtin_bswap32(head[2]);
    const uint32_t count = __builtin_bswap32(head[3]);
    uint32_t copied = 0;
    // Does nothing without a local store. An unreadable table entry ends the loop, but the
    // segments before it stay loaded and the NPC is still set.
    for (uint32_t i = 0; ls && i < count && i < k_image_segments_max; i++) {
        uint32_t seg[6];
        if (!vm_copy_from_guest(seg, (uint64_t)segs + (uint64_t)i * sizeof seg, sizeof seg)) break;
        const uint32_t type = __builtin_bswap32(seg[0]);
        // The start is masked to the local store first, so the cap can
        // never underflow.
        const uint32_t lsa = __builtin_bswap32(seg[1]) & (k_ls_size - 1);
        const uint32_t size = __builtin_bswap32(seg[2]);
        const uint32_t src = __builtin_bswap32(seg[5]);
        // A segment of 0x200 bytes at 0x3FF00 is cut to 0x100, the room left in the local store.
        const uint32_t len = size < k_ls_size - lsa ? size : k_ls_size - lsa;
        if (type == 1 && src) {
            if (vm_copy_from_guest(ls + lsa, src, len)) copied += len;
        } else if (type == 2) {
            memset(ls + lsa, 0, len);
        }
    }
    // run_request takes its start PC from here; an entry of 0 makes it use the imported ELF entry.
    // No proxy range and no pending image is recorded on this path, so the lifted entry has to
    // come from spu_raw_note_image.
    shadow_write(window, k_raw_npc, entry);
    fprintf(stderr, "[spu-raw] image_load spu%u: %u segments, %u bytes into LS, NPC=0x%05X\n", id, count, copied,
            entry);
    ctx->gpr[3] = CELL_OK;
}

void hle_spu_image_close(ppu_context* ctx) { ctx->gpr[3] = CELL_OK; }

int spu_raw_running(uint32_t id) {
    if (id >= k_raw_spu_count) return 0;
    pthread_mutex_lock(&s_host[id].mu);
    // A thread that has finished but isn't joined yet counts as not running.
    const int running = ld(s_host[id].live) && !ld(s_host[id].done);
    pthread_mutex_unlock(&s_host[id].mu);
    return running;
}

// Stops the SPUs one after another, each with the full limit: three that hang at 500 ms take 1.5 s
// and give 3. Idle ones cost no time.
uint32_t spu_raw_shutdown(uint32_t timeout_ms) {
    uint32_t left = 0;
    pthread_mutex_lock(&s_run_lock);
    for (uint32_t n = 0; n < k_raw_spu_count; n++) left += stop_host(n, timeout_ms) ? 0 : 1;
    pthread_mutex_unlock(&s_run_lock);
    return left;
}
