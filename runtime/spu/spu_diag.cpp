// SPU diagnostics: the LS watch and probes, the PC histogram, the PC
// sampler and the lock guard.
#include "runtime/spu/spu_diag.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "runtime/core/compat/win32.h"
#include "runtime/core/host_clock.h"
#include "runtime/core/switches.h"
#include "runtime/core/vm.h"
#include "runtime/spu/spu_context.h"
#include "runtime/spu/spu_ls.h"
#include "runtime/spu/spu_mfc.h"
#include "runtime/spu/spu_profile.h"

// These words start at -1, meaning the switch has not been read yet. The first call of the
// matching slow function reads the environment and stores 0 for off or a positive value for on.
int32_t g_spu_ls_watch_n = -1;
int32_t g_spu_ls_probe = -1;
int32_t g_spu_smc_watch = -1;
int8_t g_spu_pchist_on = -1;
int8_t g_spu_lockguard_on = -1;
uint32_t g_jm_code_probe = 0;
uint32_t g_jm_read_probe = 0;

namespace {

// Filled once, inside the static initialiser of spu_ls_watch_slow, and only read after that, so it
// needs no lock.
uint32_t s_spu_ls_watch[4];

// The low reads reported so far: (image, address & 0x1F0) pairs.
constexpr uint32_t k_lowread_pairs = 24;
struct lowread_pair {
    int32_t image;
    uint32_t addr;
};
lowread_pair s_lowread[k_lowread_pairs];
// The table and this count are shared by all SPU threads and are touched only under the spin word
// in spu_ls_read_probe.
uint32_t s_lowread_n = 0;

void store(int32_t* w, int32_t v) { __atomic_store_n(w, v, __ATOMIC_RELAXED); }

// Up to four numbers separated by commas or blanks, kept as quadword
// addresses.
int32_t watch_parse(const char* v, uint32_t out[4]) {
    int32_t n = 0;
    while (v && *v && n < 4) {
        char* end = nullptr;
        // Base 0 accepts hex with 0x, octal with a leading 0, and decimal. A character that starts
        // no number is skipped one at a time, so "0x1234,0x20" yields 0x1230 and 0x20.
        unsigned long a = strtoul(v, &end, 0);
        if (end == v) {
            v++;
            continue;
        }
        out[n++] = (uint32_t)a & ~0xFu;
        v = end;
    }
    return n;
}

}  // namespace

void spu_ls_watch_slow(uint32_t lsa, int is_write, const uint8_t* b, uint32_t pc, uint32_t lr) {
    // The static initialiser runs once even when several SPU threads arrive together, and the
    // others wait until the address table is filled. Only then is the count published in
    // g_spu_ls_watch_n.
    static const int32_t n = [] {
        const int32_t k = watch_parse(ps3_env_text("SPU_LS_WATCH"), s_spu_ls_watch);
        store(&g_spu_ls_watch_n, k);
        return k;
    }();
    // Reduced to a quadword address inside the 256 KiB store, so a watch entry of 0x40000 or more
    // can never match.
    const uint32_t q = lsa & 0x3FFF0;
    for (int32_t i = 0; i < n; i++) {
        if (s_spu_ls_watch[i] != q) continue;
        fprintf(stderr,
                "[spu-watch %s 0x%05X pc=0x%05X lr=0x%05X] %02X%02X%02X%02X %02X%02X%02X%02X %02X%02X%02X%02X "
                "%02X%02X%02X%02X\n",
                is_write ? "WR" : "rd", q, pc & 0x3FFFF, lr & 0x3FFFF, b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7],
                b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
        return;
    }
}

namespace {

constexpr uint32_t k_jm_buffers_end = 0xEB0;
constexpr uint32_t k_jm_read_lines = 48;
constexpr uint32_t k_jm_code_lines = 6;
constexpr uint32_t k_smc_lines = 48;
constexpr uint32_t k_lockguard_lines = 32;

// Takes one of `cap` lines of a process-wide count: true while some are left.
bool take_line(uint32_t* count, uint32_t cap) { return __atomic_fetch_add(count, 1u, __ATOMIC_RELAXED) < cap; }

void jm_read_probe(const spu_context* ctx, uint32_t lsa) {
    const uint32_t base = g_spu_profile.jm_buffers_ls;
    const uint32_t a = lsa & 0x3FFFF;
    // take_line stays last in the chain because it uses up a line even when the caller then prints
    // nothing. Reads outside the buffer sets must fail before it.
    if (a < base || a >= k_jm_buffers_end || !take_line(&g_jm_read_probe, k_jm_read_lines)) return;
    const uint32_t off = a - base;
    // Each job has a 64-byte set of 4-byte entries: offset 0x48 is job 1 (0x48 >> 6), entry 2
    // ((0x48 >> 2) & 15).
    fprintf(stderr, "[jm-res] bufferSetArray read jobNum=%u logBufSet=%u off=0x%X\n", off >> 6, (off >> 2) & 15, off);
    (void)ctx;
}

}  // namespace

void spu_ls_read_probe(spu_context* ctx, uint32_t lsa) {
    static const bool on = [] {
        const bool v = PS3_SWITCH("SPU_LS_LOWREAD");
        store(&g_spu_ls_probe, v ? 1 : 0);
        return v;
    }();
    // Job manager reads in policy-module mode take their own route, whatever SPU_LS_LOWREAD says,
    // and never reach the low-read table.
    if (ctx && ctx->image_id == g_spu_profile.jm_image && ctx->pm_mode) {
        jm_read_probe(ctx, lsa);
        return;
    }
    // Low reads count only for a known image outside policy-module mode, and only in the first
    // 0x200 bytes.
    if (!on || !ctx || ctx->image_id <= 0 || ctx->pm_mode || (lsa & 0x3FFFF) >= 0x200) return;
    static std::atomic<uint32_t> s_lock{0};
    // One lock covers the search and the append, otherwise two threads could both miss the same
    // pair and add it twice.
    while (s_lock.exchange(1, std::memory_order_acquire)) {
    }
    // Bits below the quadword are dropped, so reads at 0x104 and 0x10C share the key 0x100 and
    // give one report per image.
    const uint32_t key = lsa & 0x1F0;
    bool seen = false;
    for (uint32_t i = 0; i < s_lowread_n && !seen; i++)
        seen = s_lowread[i].image == ctx->image_id && s_lowread[i].addr == key;
    // Once the table holds its 24 pairs, further new pairs are neither stored nor printed.
    const bool report = !seen && s_lowread_n < k_lowread_pairs;
    if (report) s_lowread[s_lowread_n++] = lowread_pair{ctx->image_id, key};
    // Released before the print, so other SPU threads do not spin while stderr is written.
    s_lock.store(0, std::memory_order_release);
    if (report)
        fprintf(stderr, "[spu-lowread] img=%d read LS 0x%03X at pc=0x%05X ctx=%p r1=0x%05X r2=0x%08X r3=0x%08X r4=0x%08X\n",
                ctx->image_id, lsa & 0x3FFFF, ctx->pc & 0x3FFFF, (void*)ctx, ctx->gpr[1][0] & 0x3FFFF, ctx->gpr[2][0],
                ctx->gpr[3][0], ctx->gpr[4][0]);
}

// The job manager is about to store a job module's code base: its load
// state, the buffer set of the job being loaded and the load commands.
void spu_ls_write_probe_pre(spu_context* ctx, uint64_t lanes01, uint64_t lanes23) {
    (void)lanes23;
    if (!ctx || !take_line(&g_jm_code_probe, k_jm_code_lines)) return;
    // Lane 0, the preferred word, sits in the low half of lanes01.
    const uint32_t code = (uint32_t)lanes01;
    const uint32_t load = spu_ls_be32(ctx, 0x12D0);
    fprintf(stderr, "[jm-code] codeLS=0x%05X (page 0x%X) loadJobNum=0x%X nextLoad=0x%X runJobNum=0x%X\n", code,
            (code >> 10) & 0xFF, load, spu_ls_be32(ctx, 0x12C0), spu_ls_be32(ctx, 0x12E0));
    // Load number 2 selects base + 128. A number of 4 or more falls back to the first set, which
    // keeps a wild value from moving the dump elsewhere.
    const uint32_t at = g_spu_profile.jm_buffers_ls + (load < 4 ? 64 * load : 0);
    fprintf(stderr, "  bufferSetArray[job=0x%X @0x%X]:", load, at);
    for (uint32_t i = 0; i < 8; i++) fprintf(stderr, " %08X", spu_ls_be32(ctx, at + 4 * i));
    fprintf(stderr, "\n  loadCommands[0xC00]:");
    for (uint32_t i = 0; i < 32; i++) fprintf(stderr, " %08X", spu_ls_be32(ctx, 0xC00 + 4 * i));
    fprintf(stderr, "\n");
}

void spu_ls_write_probe_smc(spu_context* ctx, uint32_t lsa, const uint8_t* b) {
    struct smc_watch {
        int32_t image;
        uint32_t lo, hi;
    };
    // Built on the first call, before the switch word is tested below, so that test sees a
    // resolved 0 or 1 and never the initial -1.
    static const smc_watch w = [] {
        const char* v = ps3_env_text("SPU_SMC_WATCH");
        store(&g_spu_smc_watch, v ? 1 : 0);
        return smc_watch{v ? (int32_t)strtol(v, nullptr, 0) : 0, (uint32_t)ps3_env_u64("SPU_SMC_LO", 0xA00),
                         (uint32_t)ps3_env_u64("SPU_SMC_HI", 0x3700)};
    }();
    static uint32_t s_lines = 0;
    // The switch test is needed as well as the image test: with SPU_SMC_WATCH unset w.image is 0,
    // which would match a context whose image_id is 0.
    if (!ctx || spu_diag_word(&g_spu_smc_watch) == 0 || ctx->image_id != w.image) return;
    const uint32_t a = lsa & 0x3FFFF;
    // The watched range includes lo and excludes hi. Its default is 0xA00 up to 0x36FF.
    if (a < w.lo || a >= w.hi || !take_line(&s_lines, k_smc_lines)) return;
    fprintf(stderr, "[spu-SMC] img=%d WROTE CODE @0x%05X (pc=0x%05X) = %02X%02X%02X%02X\n", ctx->image_id, a,
            ctx->pc & 0x3FFFF, b[0], b[1], b[2], b[3]);
}

// ---- PC histogram ------------------------------------------------------------------------

namespace {

constexpr uint32_t k_pchist_spus = 8;
constexpr uint32_t k_pchist_ranges = 8;
// The title's landmarks: range i ends below k_pc_ends[i]; range 0 ("other")
// also takes everything from the last end up.
constexpr uint32_t k_pc_ends[k_pchist_ranges] = {0x188,  SPU_PC_HOST2LOCAL_LO, 0x758,  SPU_PC_HOST2LOCAL_HI,
                                                  0x10F8, 0x51E8,              0x8700, 0x1493C};
// Paired by index with k_pc_ends, whose ends must rise for the scan in spu_pchist_tick_slow to
// work. A pc of 0x6000 first falls below 0x8700, index 6, and counts as DrawRect.
constexpr const char* k_pc_names[k_pchist_ranges] = {"other",       "BlockClear", "H2L_Body", "Host2Local",
                                                      "Local2Local", "main",       "DrawRect", "DrawEdge"};
uint64_t s_pchist[k_pchist_spus][k_pchist_ranges];
uint64_t s_pchist_hops = 0;

void pchist_report(uint64_t hops) {
    fprintf(stderr, "[pchist] %llu hops\n", (unsigned long long)hops);
    for (uint32_t spu = 0; spu < k_pchist_spus; spu++) {
        uint64_t c[k_pchist_ranges];
        uint64_t any = 0;
        // Each counter is loaded once into c, so the test for an idle SPU and the printed numbers
        // agree while other threads keep counting. Nothing is reset, so reports show running
        // totals.
        for (uint32_t i = 0; i < k_pchist_ranges; i++) any |= c[i] = __atomic_load_n(&s_pchist[spu][i], __ATOMIC_RELAXED);
        if (!any) continue;
        fprintf(stderr, "   spu%u", spu);
        for (uint32_t i = 0; i < k_pchist_ranges; i++)
            if (c[i]) fprintf(stderr, " %s=%llu", k_pc_names[i], (unsigned long long)c[i]);
        fprintf(stderr, "\n");
    }
}

}  // namespace

void spu_pchist_tick_slow(spu_context* ctx) {
    // Threads racing through the first call may each read the switch, but they store the same
    // answer, so no lock is needed.
    if (__atomic_load_n(&g_spu_pchist_on, __ATOMIC_RELAXED) < 0)
        __atomic_store_n(&g_spu_pchist_on, (int8_t)(PS3_SWITCH("SPU_PCHIST") ? 1 : 0), __ATOMIC_RELAXED);
    if (__atomic_load_n(&g_spu_pchist_on, __ATOMIC_RELAXED) <= 0 || !ctx) return;
    const uint32_t pc = ctx->pc & 0x3FFFF;
    uint32_t r = 0;
    while (r < k_pchist_ranges && pc >= k_pc_ends[r]) r++;
    // A pc at or past the last end, 0x1493C, leaves the scan without a range and is counted in
    // "other".
    if (r == k_pchist_ranges) r = 0;
    // Atomic because SPU ids that agree in their low three bits, such as 1 and 9, share a row.
    __atomic_fetch_add(&s_pchist[ctx->spu_id & 7][r], 1u, __ATOMIC_RELAXED);
    // Every caller gets a distinct total, so exactly one thread prints the report at each multiple
    // of the interval.
    const uint64_t hops = __atomic_add_fetch(&s_pchist_hops, 1u, __ATOMIC_RELAXED);
    if (hops % SPU_PCHIST_REPORT_EVERY == 0) pchist_report(hops);
}

// ---- PC sampler --------------------------------------------------------------------------

namespace {

// Another thread's context, read while it runs: relaxed loads, so a line
// may mix two moments but no load tears or races.
template <typename T>
T peek(const T& v) {
    return __atomic_load_n(&v, __ATOMIC_RELAXED);
}

void sample_line(void*, int slot, const spu_context* c) {
    fprintf(stderr,
            "[pcsample] slot=%d img=%d spu=0x%X pc=0x%05X lr=0x%05X r3=0x%08X r81=0x%08X r84=0x%X r13=0x%08X "
            "r14=0x%08X\n",
            slot, peek(c->image_id), peek(c->spu_id), peek(c->pc) & 0x3FFFF, peek(c->gpr[0][0]) & 0x3FFFF,
            peek(c->gpr[3][0]), peek(c->gpr[81][0]), peek(c->gpr[84][0]), peek(c->gpr[13][0]), peek(c->gpr[14][0]));
}

DWORD pcsample_thread(LPVOID arg) {
    // The pointer argument carries the period itself, not an address, so there is nothing to free
    // or keep alive.
    const DWORD period_ms = (DWORD)(uintptr_t)arg;
    for (;;) {
        ps3_sleep_ms(period_ms);
        spu_pcsample_round();
    }
    return 0;
}

}  // namespace

void spu_pcsample_round(void) { spu_mfc_for_each_owner(sample_line, nullptr); }

void spu_pcsample_start_once(void) {
    // The initialiser runs once however many callers there are, so at most one sampler thread
    // starts. If creating it fails, later calls do not try again.
    static const bool s_started = [] {
        const uint64_t seconds = ps3_env_u64("SPU_PCSAMPLE", 0);
        if (seconds < 1) return false;
        // SPU_PCSAMPLE is in seconds: 5 becomes a period of 5000 ms. Unset or 0 starts no thread.
        HANDLE h = CreateThread(nullptr, 0, pcsample_thread, (LPVOID)(uintptr_t)(seconds * 1000), 0, nullptr);
        // Closing the handle only gives up the reference; the thread runs on until the process
        // ends.
        if (h) CloseHandle(h);
        return h != nullptr;
    }();
    (void)s_started;
}

// ---- Lock guard ---------------------------------------------------------------------------

void spu_lockguard_check_slow(const spu_context* ctx, uint32_t ea, const uint8_t* bytes, uint32_t size,
                              const char* name) {
    static const struct {
        bool on;
        uint32_t ea;
    } g = [] {
        // The value is the guarded word's guest address in hex, with or without 0x.
        const char* v = ps3_env_text("SPU_LOCKGUARD");
        __atomic_store_n(&g_spu_lockguard_on, (int8_t)(v ? 1 : 0), __ATOMIC_RELAXED);
        return decltype(g){v != nullptr, v ? (uint32_t)strtoul(v, nullptr, 16) : 0u};
    }();
    static uint32_t s_lines = 0;
    // The guarded word must lie wholly inside the written range. For ea 0x1000 and size 0x80,
    // 0x107C passes and 0x107E does not. The 64-bit sums keep ranges near the top of the address
    // space from wrapping.
    if (!g.on || g.ea < ea || (uint64_t)g.ea + 4 > (uint64_t)ea + size) return;
    // This is the memory as it stands now, compared with the incoming bytes. The check must
    // therefore run before the data is copied to ea, or both sides would be equal and nothing
    // reported.
    const uint8_t* before = vm_host_range(g.ea, 4);
    if (!before) return;
    const uint8_t* after = bytes + (g.ea - ea);
    // The word is treated as two big-endian halfwords, each judged by itself.
    const uint16_t b0 = (uint16_t)(before[0] << 8 | before[1]), b1 = (uint16_t)(before[2] << 8 | before[3]);
    const uint16_t a0 = (uint16_t)(after[0] << 8 | after[1]), a1 = (uint16_t)(after[2] << 8 | after[3]);
    // A halfword may stay or go up by one, with 0xFFFF to 0 counting as one step. Anything else is
    // reported, including a step down such as 5 to 4.
    auto odd = [](uint16_t from, uint16_t to) { return to != from && to != (uint16_t)(from + 1); };
    if (!odd(b0, a0) && !odd(b1, a1)) return;
    if (!take_line(&s_lines, k_lockguard_lines)) return;
    fprintf(stderr, "[lockguard] %s img=%d pc=0x%05X ea=0x%08X size=%u: %04X/%04X -> %04X/%04X\n", name,
            ctx ? ctx->image_id : -1, ctx ? ctx->pc & 0x3FFFF : 0u, ea, size, b0, b1, a0, a1);
}

// ---- Indirect-branch traces -------------------------------------------------------------

int8_t g_spu_ibranch_trace = -1;

void spu_ibranch_trace_slow(const spu_context* ctx, uint32_t pc) {
    static const bool poll = PS3_SWITCH("SPU_POLLTRACE");
    static const bool ibcov = PS3_SWITCH("SPU_IBCOV");
    static const bool poltrace = PS3_SWITCH("COMPAT_POLTRACE");
    // With no trace wanted, the word drops from -1 to 0, recording that the switches were read and
    // are all off.
    if (!poll && !ibcov && !poltrace) {
        __atomic_store_n(&g_spu_ibranch_trace, 0, __ATOMIC_RELAXED);
        return;
    }
    __atomic_store_n(&g_spu_ibranch_trace, 1, __ATOMIC_RELAXED);
    if (poll) {
        static uint64_t s_branches = 0;
        const uint64_t k = __atomic_add_fetch(&s_branches, 1, __ATOMIC_RELAXED);
        if (k % SPU_IBRANCH_REPORT_EVERY == 0)
            fprintf(stderr, "[ibranch] %llu indirect branches; current target=0x%05X run=%llu\n",
                    (unsigned long long)k, pc, (unsigned long long)ctx->dispatch_count);
    }
    if (poltrace && pc == 0xA00) {
        static ps3_cap s_cap;
        if (ps3_cap_first(&s_cap, 8)) {
            const uint32_t r80 = ctx->gpr[80][0];
            // The mask aligns the address to a word and wraps it at 256 KiB: r80 = 0x3FFF8 reads
            // from 0xB8.
            fprintf(stderr, "[POLTRACE] policy@0xA00 r3=%08X r4=%08X r80=%08X  LS[r80+0xC0]=%08X\n", ctx->gpr[3][0],
                    ctx->gpr[4][0], r80, spu_ls_be32(ctx, (r80 + 0xC0) & 0x3FFFC));
        }
    }
    if (ibcov && ctx->image_id == 3) {
        // One bit per 4 KiB page of the 256 KiB local store.
        static uint64_t s_pages = 0;
        static uint64_t s_hits = 0;
        const uint64_t hits = __atomic_add_fetch(&s_hits, 1, __ATOMIC_RELAXED);
        // A target of 0x12345 lies in page 0x12 and sets bit 18.
        const uint64_t bit = 1ull << ((pc & 0x3FFFF) >> 12);
        // The returned old mask tells exactly one thread that a page is new, even when two reach
        // it together.
        const uint64_t before = __atomic_fetch_or(&s_pages, bit, __ATOMIC_RELAXED);
        // A new page is printed at once; known pages print only at every SPU_IBCOV_REPORT_EVERY
        // hits.
        if ((before & bit) && hits % SPU_IBCOV_REPORT_EVERY) return;
        const uint64_t pages = before | bit;
        // Large enough for all 64 pages: each adds at most 8 characters, 512 in all, after a
        // prefix of under 60, so len cannot run past the buffer.
        char line[1024];
        int len = snprintf(line, sizeof line, "[ibcov3] hits=%llu tgt=0x%05X pages:", (unsigned long long)hits, pc);
        for (uint32_t p = 0; p < 64; p++)
            if (pages >> p & 1) len += snprintf(line + len, sizeof line - (size_t)len, " 0x%X", p << 12);
        fprintf(stderr, "%s\n", line);
    }
}

// ---- Probed local-store accesses --------------------------------------------------------

spu_ls_lanes spu_ls_load_probed(spu_context* ctx, uint32_t addr) {
    uint32_t q[4];
    spu_ls_load_probing(ctx, addr, q);
    // The odd lanes go in the high halves. The cast must come before the shift, since shifting a
    // 32-bit value by 32 is undefined.
    return {(uint64_t)q[1] << 32 | q[0], (uint64_t)q[3] << 32 | q[2]};
}

void spu_ls_store_probed(spu_context* ctx, uint32_t addr, uint64_t lanes01, uint64_t lanes23) {
    // Unpacks the same layout that spu_ls_load_probed returns, so a loaded pair can be stored back
    // unchanged.
    const uint32_t q[4] = {(uint32_t)lanes01, (uint32_t)(lanes01 >> 32), (uint32_t)lanes23, (uint32_t)(lanes23 >> 32)};
    spu_ls_store_probing(ctx, addr, q);
}
