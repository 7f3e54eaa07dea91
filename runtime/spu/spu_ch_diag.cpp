// The channels' diagnostics.
#include "runtime/spu/spu_ch_diag.h"

#include <cstdio>
#include <cstring>

#include "runtime/core/ps3_line.h"
#include "runtime/core/switches.h"
#include "runtime/core/vm.h"
#include "runtime/core/vm_access.h"
#include "runtime/diag/vm_diag.h"
#include "runtime/spu/spu_context.h"
#include "runtime/spu/spu_ls.h"
#include "runtime/spu/spu_mfc.h"
#include "runtime/spu/spu_profile.h"

// Counts and traces SPU channel calls and atomic line commands on stderr, as the switches ask. The
// first channel call makes spu_ch_diag_read run cfg(), which parses the switches once and stores
// the yes or no that later calls test. Reads, writes and counts then feed histograms and per-SPU
// slots, where the thread whose increment reaches a multiple of the period prints the report.
// Atomic commands come as a pair on one thread: the before call keeps the old line and the likely
// PUTLLC cause in thread-local storage, and the after call prints from them. The shared counters
// use relaxed atomics and take no lock.
int8_t g_spu_ch_diag = -1;

namespace {

// What the switches ask for, read once.
struct ch_diag_cfg {
    bool any;
    uint64_t chhist;       // SPU_CHHIST: report period (0 off)
    uint64_t whopolls;     // SPU_WHOPOLLS: report period (0 off)
    bool lsdump;           // SPU_LSDUMP: LS words in the poll lines
    uint32_t lsdump_at;
    uint64_t atomtrace;    // SPU_ATOMTRACE: lines (0 off)
    bool atom_ea;          // SPU_ATOM_EA, SPU_ATOM_EA_MAX, SPU_ATOM_FULL
    uint32_t atom_line;
    uint64_t atom_ea_max;
    uint32_t atom_bytes;
    bool llarwatch;        // SPU_LLARWATCH
    uint32_t llar_line;
    bool vid_chain;        // COMPAT_VID_CHAIN (dumps only with SPU_ATOMTRACE)
    bool polltrace;        // SPU_POLLTRACE: read, count and atomic summaries
    bool putllc_why;       // SPU_PUTLLC_WHY: PUTLLC successes and failures by cause
};

// Only a null pointer counts as unset, so a switch given with any text at all is on; its number is
// parsed separately.
bool present(const char* value) { return value != nullptr; }

ch_diag_cfg read_cfg() {
    ch_diag_cfg c{};
    if (present(ps3_env_text("SPU_CHHIST"))) {
        // A period below 1 falls back to the default, so a switch that is on never leaves zero
        // here. Zero means off, and it would also be the divisor in hist_note. SPU_CHHIST=0
        // therefore reports every 2000 calls.
        const int64_t n = ps3_env_i64("SPU_CHHIST", 0);
        c.chhist = n < 1 ? 2000 : (uint64_t)n;
    }
    if (present(ps3_env_text("SPU_WHOPOLLS"))) {
        const int64_t n = ps3_env_i64("SPU_WHOPOLLS", 0);
        c.whopolls = n < 1 ? 4000000 : (uint64_t)n;
    }
    if ((c.lsdump = present(ps3_env_text("SPU_LSDUMP"))))
        c.lsdump_at = (uint32_t)ps3_env_u64_base("SPU_LSDUMP", 0, 16) & 0x3FFFC;
    if (present(ps3_env_text("SPU_ATOMTRACE"))) {
        // Values below 2 mean plain "on": SPU_ATOMTRACE=1 allows 40 lines, while 2 allows exactly
        // 2.
        const int64_t n = ps3_env_i64("SPU_ATOMTRACE", 0);
        c.atomtrace = n < 2 ? 40 : (uint64_t)n;
    }
    if ((c.atom_ea = present(ps3_env_text("SPU_ATOM_EA")))) {
        // Rounded down to the start of its 128-byte line, because the commands are compared by
        // line address: 0x1234 becomes 0x1200.
        c.atom_line = (uint32_t)ps3_env_u64_base("SPU_ATOM_EA", 0, 16) & ~0x7Fu;
        c.atom_ea_max = ps3_env_u64("SPU_ATOM_EA_MAX", 48);
        const char* full = ps3_env_text("SPU_ATOM_FULL");
        // Bytes shown per dump: 8 when SPU_ATOM_FULL is unset, 64 when it is 64, and the whole
        // 128-byte line for any other value.
        c.atom_bytes = !full ? 8 : ps3_env_u64("SPU_ATOM_FULL", 0) == 64 ? 64 : 128;
    }
    if ((c.llarwatch = present(ps3_env_text("SPU_LLARWATCH"))))
        c.llar_line = (uint32_t)ps3_env_u64_base("SPU_LLARWATCH", 0, 16) & ~0x7Fu;
    c.vid_chain = present(ps3_env_text("COMPAT_VID_CHAIN"));
    c.polltrace = present(ps3_env_text("SPU_POLLTRACE"));
    c.putllc_why = present(ps3_env_text("SPU_PUTLLC_WHY"));
    // lsdump and vid_chain are left out because they only add to the output of whopolls and
    // atomtrace; set alone they would slow down every channel access and print nothing.
    c.any = c.chhist || c.whopolls || c.atomtrace || c.atom_ea || c.llarwatch || c.polltrace || c.putllc_why;
    // The PPU's store diagnostics watch the same synchronisation line.
    if (c.atom_ea && c.atom_line) vm_barrier_sync_watch_publish(c.atom_line);
    return c;
}

// The function-local static makes the first caller parse the switches while concurrent callers
// wait for it. Changes to the environment after that have no effect.
const ch_diag_cfg& cfg() {
    static const ch_diag_cfg c = read_cfg();
    return c;
}

// Returns the value after this caller's own increment, so no two threads get the same number. The
// periodic reports rely on that: exactly one thread sees each multiple of the period. Relaxed
// order is enough because no other data is published through the counter.
uint64_t bump(uint64_t* counter) { return __atomic_add_fetch(counter, 1, __ATOMIC_RELAXED); }
uint64_t peek(const uint64_t* counter) { return __atomic_load_n(counter, __ATOMIC_RELAXED); }
template <typename T>
void put(T* at, T v) {
    __atomic_store_n(at, v, __ATOMIC_RELAXED);
}
template <typename T>
T get(const T* at) {
    return __atomic_load_n(at, __ATOMIC_RELAXED);
}

// The newline is added first so that the whole line goes out in one fputs call, which keeps lines
// from different threads from being mixed.
template <size_t N>
void emit(ps3_line<N>& line) {
    line.add("\n");
    fputs(line.c_str(), stderr);
}

// ---- Channel histograms (SPU_CHHIST) -----------------------------------------------------

constexpr uint32_t k_channel_bins = 33;  // channels 0-31, then every other number
struct channel_hist {
    const char* tag;
    const char* what;
    uint64_t total;
    uint64_t n[k_channel_bins];
};
channel_hist s_reads{"chr", "reads", 0, {}};
channel_hist s_writes{"chw", "writes", 0, {}};
channel_hist s_counts{"chc", "counts", 0, {}};

// The histogram's line: its total and each channel used.
void hist_line(const channel_hist* h, uint64_t total) {
    ps3_line<1024> line;
    line.add("[%s] %llu %s:", h->tag, (unsigned long long)total, h->what);
    for (uint32_t c = 0; c < k_channel_bins; c++) {
        const uint64_t v = peek(&h->n[c]);
        if (!v) continue;
        if (c < 32) line.add(" ch%u=%llu", c, (unsigned long long)v);
        else line.add(" other=%llu", (unsigned long long)v);
    }
    emit(line);
}

// Counts one call of `channel`: the new total.
uint64_t hist_count(channel_hist* h, int channel) {
    // Bin 32 collects whatever lies outside 0-31, negative numbers included, so the index stays
    // inside the array: channel 40 and channel -1 both land there.
    bump(&h->n[channel >= 0 && channel < 32 ? channel : 32]);
    return bump(&h->total);
}

// `every` must not be zero; callers check the switch first. Other threads keep counting while the
// line is built, so the printed bins need not add up exactly to the total.
void hist_note(channel_hist* h, uint64_t every, int channel) {
    const uint64_t total = hist_count(h, channel);
    if (total % every == 0) hist_line(h, total);
}

// ---- Poll summaries (SPU_POLLTRACE) ----------------------------------------------------------

constexpr uint64_t k_poll_report_every = 2000000;
// Kept apart from s_reads and s_counts, so that SPU_CHHIST and SPU_POLLTRACE can both be on
// without counting a call twice.
channel_hist s_poll_reads{"rdch", "reads", 0, {}};
channel_hist s_poll_counts{"pollcnt", "counts", 0, {}};
uint64_t s_poll_atomics[4];  // GETLLAR, PUTLLC, PUTLLUC, PUTQLLUC
uint64_t s_poll_calls;

// Gives the index into s_poll_atomics, whose order poll_call relies on when it prints. Slot 3 is
// the default because only the four atomic commands get here, which leaves PUTQLLUC.
uint32_t atomic_slot(uint32_t op) {
    switch (op) {
    case MFC_GETLLAR: return 0;
    case MFC_PUTLLC: return 1;
    case MFC_PUTLLUC: return 2;
    default: return 3;
    }
}

// One call of the three kinds; every k_poll_report_every calls, the three
// summaries.
void poll_call() {
    if (bump(&s_poll_calls) % k_poll_report_every) return;
    hist_line(&s_poll_reads, peek(&s_poll_reads.total));
    hist_line(&s_poll_counts, peek(&s_poll_counts.total));
    fprintf(stderr, "[atomcnt] GETLLAR=%llu PUTLLC=%llu PUTLLUC=%llu PUTQLLUC=%llu\n",
            (unsigned long long)peek(&s_poll_atomics[0]), (unsigned long long)peek(&s_poll_atomics[1]),
            (unsigned long long)peek(&s_poll_atomics[2]), (unsigned long long)peek(&s_poll_atomics[3]));
}

void poll_note_channel(channel_hist* h, int channel) {
    hist_count(h, channel);
    poll_call();
}

// ---- Per-SPU poll statistics (SPU_WHOPOLLS, SPU_LSDUMP) --------------------------------------

// What each SPU (by spu_id & 15) looked like at its last count; written by
// that SPU's thread, read by whichever thread prints.
constexpr uint32_t k_poll_slots = 16;
struct poll_slot {
    uint64_t polls;
    uint32_t spu_id;
    int32_t image;
    uint32_t channel;
    uint32_t pc;
    uint32_t evstat, evmask;
    uint32_t snr1, snr2, inmbox;
    uint32_t resv_valid, resv_ea;
    uint32_t ls[8];
};
poll_slot s_polls[k_poll_slots];
uint64_t s_poll_total;

void poll_note(const ch_diag_cfg& c, spu_context* ctx, int channel) {
    // SPUs whose ids differ by a multiple of 16 share a slot: 0x3 and 0x13 both use slot 3, and
    // the row shows whichever polled last. The fields are stored one by one, so a row printed from
    // another thread can combine two successive polls.
    poll_slot& s = s_polls[ctx->spu_id % k_poll_slots];
    bump(&s.polls);
    put(&s.spu_id, ctx->spu_id);
    put(&s.image, ctx->image_id);
    put(&s.channel, (uint32_t)channel);
    // The mask keeps the program counter within the 256 KB local store, as in the other lines that
    // print it.
    put(&s.pc, ctx->pc & 0x3FFFF);
    put(&s.evstat, __atomic_load_n(&ctx->event_status, __ATOMIC_RELAXED));
    put(&s.evmask, ctx->event_mask);
    put(&s.snr1, spu_ring_count(&ctx->snr1));
    put(&s.snr2, spu_ring_count(&ctx->snr2));
    put(&s.inmbox, spu_ring_count(&ctx->in_mbox));
    put(&s.resv_valid, __atomic_load_n(&ctx->resv_valid, __ATOMIC_RELAXED));
    put(&s.resv_ea, ctx->resv_ea);
    if (c.lsdump)
        for (uint32_t i = 0; i < 8; i++) put(&s.ls[i], spu_ls_be32(ctx, (c.lsdump_at + 4 * i) & 0x3FFFC));
    const uint64_t total = bump(&s_poll_total);
    // The period counts the polls of all SPUs together, so one busy SPU can trigger the table for
    // everyone. The caller has checked that whopolls is not zero.
    if (total % c.whopolls) return;
    fprintf(stderr, "[whopolls] %llu counts:\n", (unsigned long long)total);
    for (const poll_slot& p : s_polls) {
        const uint64_t polls = peek(&p.polls);
        if (!polls) continue;
        ps3_line<512> line;
        line.add("[whopolls]   spu=0x%X img=%d polls=%llu ch=%u pc=0x%05X evstat=0x%X evmask=0x%X snr=%u/%u inmbox=%u "
                 "resv=%u@0x%08X",
                 get(&p.spu_id), get(&p.image), (unsigned long long)polls, get(&p.channel), get(&p.pc),
                 get(&p.evstat), get(&p.evmask), get(&p.snr1), get(&p.snr2), get(&p.inmbox), get(&p.resv_valid),
                 get(&p.resv_ea));
        if (c.lsdump) {
            line.add(" ls[0x%05X]:", c.lsdump_at);
            for (uint32_t i = 0; i < 8; i++) line.add(" %08X", get(&p.ls[i]));
        }
        emit(line);
    }
}

// ---- Atomic commands ---------------------------------------------------------------------

const char* op_name(uint32_t op) {
    switch (op) {
    case MFC_GETLLAR: return "GETLLAR";
    case MFC_PUTLLC: return "PUTLLC";
    case MFC_PUTLLUC: return "PUTLLUC";
    default: return "PUTQLLUC";
    }
}

// The guest line as it was before this thread's atomic command, and why a
// PUTLLC among them would fail (0: it would not).
thread_local uint8_t t_before[128];
// Set by the before call of a PUTLLC and read by the after call on the same thread, so it needs no
// lock.
thread_local uint32_t t_putllc_cause;
enum : uint32_t { k_cause_none, k_cause_no_reservation, k_cause_other_line, k_cause_line_changed };

// SPU_PUTLLC_WHY: successes, and failures by cause.
constexpr uint64_t k_putllc_ok_every = 100000, k_putllc_failed_every = 500000;
uint64_t s_putllc_ok, s_putllc_failed, s_putllc_causes[4];

// Runs after the command, when atomic_status holds its result; zero is counted as a success.
// Successes and failures have separate totals and periods, so frequent failures do not hide the
// success line.
void putllc_note(const spu_context* ctx) {
    if (ctx->atomic_status == 0) {
        const uint64_t n = bump(&s_putllc_ok);
        if (n % k_putllc_ok_every == 0)
            fprintf(stderr, "[putllc-ok] %llu successful PUTLLCs (%llu failed)\n", (unsigned long long)n,
                    (unsigned long long)peek(&s_putllc_failed));
        return;
    }
    // The cause was judged before the command took its lock, so a line that changed in between
    // fails with k_cause_none. Such failures go to entry 0, which is not printed, and the three
    // printed causes can add up to less than the total.
    bump(&s_putllc_causes[t_putllc_cause < 4 ? t_putllc_cause : 0]);
    const uint64_t n = bump(&s_putllc_failed);
    if (n % k_putllc_failed_every) return;
    fprintf(stderr, "[putllc-why] %llu failed PUTLLCs: no reservation=%llu other line=%llu line changed=%llu\n",
            (unsigned long long)n, (unsigned long long)peek(&s_putllc_causes[k_cause_no_reservation]),
            (unsigned long long)peek(&s_putllc_causes[k_cause_other_line]),
            (unsigned long long)peek(&s_putllc_causes[k_cause_line_changed]));
}

// An address without host memory reads as zeros, so callers always get 128 bytes to print or
// compare. The copy takes no lock, which makes it a picture near the command and not necessarily
// the exact bytes the command worked on.
void line_copy(uint32_t line, uint8_t out[128]) {
    if (const uint8_t* g = vm_host_range(line, 128)) memcpy(out, g, 128);
    else memset(out, 0, 128);
}

template <size_t N>
void add_words(ps3_line<N>& line, const uint8_t* p, uint32_t bytes) {
    // Prints the bytes in guest memory order, four to a group, so the words read as big-endian
    // values on any host. A byte count of 8 gives two groups.
    for (uint32_t i = 0; i + 4 <= bytes; i += 4)
        line.add(" %02X%02X%02X%02X", p[i], p[i + 1], p[i + 2], p[i + 3]);
}

// One cap for each kind of line, so that a frequent kind cannot use up the lines of a rare one.
ps3_cap s_atom_cap, s_atom_ea_cap, s_sync_cap, s_sync_ok_cap, s_vid_getllar_cap, s_vid_putllc_cap;

// Prints up to two kinds of line. The full dump is for the watched line alone; the short
// [sync-atomic] line also covers the 128-byte line after it. `data` is the local store after the
// command, so for a GETLLAR it shows what was just loaded.
void atom_ea_lines(const ch_diag_cfg& c, const spu_context* ctx, uint32_t op, uint32_t line, const uint8_t* now,
                   const uint8_t* data) {
    // The address is compared before the cap is asked, so commands on other lines do not use up
    // the allowance.
    if (line == c.atom_line && ps3_cap_first(&s_atom_ea_cap, c.atom_ea_max)) {
        ps3_line<1024> l;
        l.add("[atom-ea] img=%d pc=0x%05X %s ea=0x%08X status=%u mem:", ctx->image_id, ctx->pc & 0x3FFFF, op_name(op),
              line, ctx->atomic_status);
        add_words(l, t_before, c.atom_bytes);
        l.add(" data:");
        add_words(l, data, c.atom_bytes);
        emit(l);
    }
    if (line != c.atom_line && line != c.atom_line + 128) return;
    // Successful PUTLLCs draw on their own allowance of 96; everything else shares 64. A loop of
    // GETLLARs or failed tries therefore cannot crowd out the successes.
    const bool ok_putllc = op == MFC_PUTLLC && ctx->atomic_status == 0;
    if (!ps3_cap_first(ok_putllc ? &s_sync_ok_cap : &s_sync_cap, ok_putllc ? 96 : 64)) return;
    fprintf(stderr, "[sync-atomic] img=%d pc=0x%05X %s line=+0x%02X status=%u word0=0x%02X%02X%02X%02X\n",
            ctx->image_id, ctx->pc & 0x3FFFF, op_name(op), line - c.atom_line, ctx->atomic_status, now[0], now[1],
            now[2], now[3]);
}

// SPU_LLARWATCH: GETLLARs of the watched line, counted by the LS address
// they read into (the first 8 addresses seen).
constexpr uint32_t k_llar_lsas = 8;
uint64_t s_llar_total;
uint32_t s_llar_lsa[k_llar_lsas];
uint64_t s_llar_n[k_llar_lsas];
uint32_t s_llar_lsa_n;

void llar_note(const spu_context* ctx, uint32_t line, const uint8_t* now) {
    const uint32_t lsa = ctx->mfc_lsa & 0x3FF80;
    uint32_t have = get(&s_llar_lsa_n);
    uint32_t i = 0;
    while (i < have && get(&s_llar_lsa[i]) != lsa) i++;
    // The address is new and a slot looks free. If another thread takes the slot first, this call
    // is counted in the total only, and the next GETLLAR searches again. A ninth address also goes
    // into the total only, so the per-address counts can add up to less.
    if (i == have && have < k_llar_lsas) {
        // A slot is claimed by the thread whose increment takes it.
        if (__atomic_compare_exchange_n(&s_llar_lsa_n, &have, have + 1, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED))
            put(&s_llar_lsa[i], lsa);
        else i = k_llar_lsas;
    }
    if (i < k_llar_lsas) bump(&s_llar_n[i]);
    const uint64_t n = bump(&s_llar_total);
    // The first 8 are printed one by one, then every 256th. Every 4096th also prints the table by
    // address.
    if (n <= 8 || n % 256 == 0)
        fprintf(stderr, "[llar] n=%llu img=%d pc=0x%05X lsa=0x%05X ea=0x%08X word0=0x%02X%02X%02X%02X\n",
                (unsigned long long)n, ctx->image_id, ctx->pc & 0x3FFFF, lsa, line, now[0], now[1], now[2], now[3]);
    if (n % 4096) return;
    ps3_line<512> l;
    l.add("[llar-lsa] %llu getllars of 0x%08X by lsa:", (unsigned long long)n, line);
    const uint32_t used = get(&s_llar_lsa_n);
    for (uint32_t k = 0; k < used && k < k_llar_lsas; k++)
        l.add(" 0x%05X=%llu", get(&s_llar_lsa[k]), (unsigned long long)peek(&s_llar_n[k]));
    emit(l);
}

// COMPAT_VID_CHAIN with SPU_ATOMTRACE: the lines of contexts that hold a
// taskset context, around their GETLLARs and PUTLLCs.
void vid_chain_lines(const spu_context* ctx, uint32_t op, uint32_t line, const uint8_t* now) {
    const spu_title_profile& p = g_spu_profile;
    // Skips contexts whose local store word at the profile's mark address does not hold the
    // profile's call address. The test comes before the caps, so other contexts use up none of the
    // 24 lines each command has.
    if (spu_ls_be32(ctx, p.taskset_mark_ls) != p.taskset_call_pc) return;
    if (op == MFC_GETLLAR && ps3_cap_first(&s_vid_getllar_cap, 24)) {
        ps3_line<1024> l;
        l.add("[vid-chain] GETLLAR img=%d pc=0x%05X ea=0x%08X line:", ctx->image_id, ctx->pc & 0x3FFFF, line);
        add_words(l, now, 128);
        emit(l);
    } else if (op == MFC_PUTLLC && ps3_cap_first(&s_vid_putllc_cap, 24)) {
        ps3_line<1536> l;
        l.add("[vid-chain] PUTLLC img=%d pc=0x%05X ea=0x%08X status=%u was:", ctx->image_id, ctx->pc & 0x3FFFF, line,
              ctx->atomic_status);
        add_words(l, t_before, 128);
        l.add(" now:");
        add_words(l, now, 128);
        emit(l);
    }
}

}  // namespace

// Safe to run from several threads at once: cfg() parses only once, so each stores the same 0 or
// 1. After the store the inline test in the header no longer calls this.
bool spu_ch_diag_read(void) {
    const bool on = cfg().any;
    __atomic_store_n(&g_spu_ch_diag, (int8_t)(on ? 1 : 0), __ATOMIC_RELAXED);
    return on;
}

void spu_ch_diag_read_ch(const spu_context*, int channel) {
    const ch_diag_cfg& c = cfg();
    if (c.chhist) hist_note(&s_reads, c.chhist, channel);
    if (c.polltrace) poll_note_channel(&s_poll_reads, channel);
}

void spu_ch_diag_write_ch(const spu_context*, int channel, uint32_t) {
    // A period of zero means the switch is off, and testing it here also keeps zero away from the
    // modulo in hist_note.
    if (const uint64_t every = cfg().chhist) hist_note(&s_writes, every, channel);
}

void spu_ch_diag_count(spu_context* ctx, int channel, uint32_t) {
    const ch_diag_cfg& c = cfg();
    if (c.chhist) hist_note(&s_counts, c.chhist, channel);
    if (c.polltrace) poll_note_channel(&s_poll_counts, channel);
    if (c.whopolls) poll_note(c, ctx, channel);
}

void spu_ch_diag_atomic_before(const spu_context* ctx, uint32_t op, uint32_t line) {
    // Copied for all four commands, since the later dumps show the old contents for any of them.
    line_copy(line, t_before);
    if (op != MFC_PUTLLC) return;
    // The checks follow the order in which the command itself tests the reservation, and the first
    // that fails names the cause. With a reservation on 0x1000, a PUTLLC to 0x1080 is "other line"
    // whatever the two lines contain.
    if (!__atomic_load_n(&ctx->resv_valid, __ATOMIC_RELAXED)) t_putllc_cause = k_cause_no_reservation;
    else if (ctx->resv_ea != line) t_putllc_cause = k_cause_other_line;
    else if (memcmp(t_before, ctx->resv_line, 128) != 0) t_putllc_cause = k_cause_line_changed;
    else t_putllc_cause = k_cause_none;
}

void spu_ch_diag_atomic_after(const spu_context* ctx, uint32_t op, uint32_t line) {
    const ch_diag_cfg& c = cfg();
    uint8_t now[128];
    line_copy(line, now);
    // Uses the same masked address as the command, so this is the 128-byte block it loaded or
    // stored.
    const uint8_t* data = ctx->ls_ptr + (ctx->mfc_lsa & 0x3FF80);
    if (c.atomtrace && ps3_cap_first(&s_atom_cap, c.atomtrace))
        fprintf(stderr, "[atom] img=%d pc=0x%05X %s ea=0x%08X lsa=0x%05X status=%u\n", ctx->image_id,
                ctx->pc & 0x3FFFF, op_name(op), line, ctx->mfc_lsa & 0x3FF80, ctx->atomic_status);
    if (c.atom_ea) atom_ea_lines(c, ctx, op, line, now, data);
    if (c.llarwatch && op == MFC_GETLLAR && line == c.llar_line) llar_note(ctx, line, now);
    if (c.vid_chain && c.atomtrace) vid_chain_lines(ctx, op, line, now);
    if (c.polltrace) {
        // Atomics advance the same call counter as reads and counts, so any of the three kinds can
        // trigger the joint summary.
        bump(&s_poll_atomics[atomic_slot(op)]);
        poll_call();
    }
    if (c.putllc_why && op == MFC_PUTLLC) putllc_note(ctx);
}
