// The MFC's diagnostics and transfer compatibility switches.
#include "runtime/spu/spu_mfc_diag.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "runtime/core/ps3_line.h"
#include "runtime/core/switches.h"
#include "runtime/core/vm.h"
#include "runtime/core/vm_access.h"
#include "runtime/spu/spu_context.h"
#include "runtime/spu/spu_diag.h"
#include "runtime/spu/spu_driver.h"
#include "runtime/spu/spu_ls.h"
#include "runtime/spu/spu_mfc.h"
#include "runtime/spu/spu_profile.h"
#include "runtime/spu/spu_raw.h"

// Watches the MFC's commands and transfers for whichever environment switches are set, and can
// alter a transfer for the compatibility ones. The flag starts at -1 and spu_mfc_diag_read settles
// it to 1 or 0 from a configuration read once. Each transfer then passes through
// spu_mfc_diag_before, which may replace its EA, and spu_mfc_diag_after, which feeds the traces,
// histograms, watches and overlay dump; commands, tag updates and batch GETs have hooks of their
// own. Counters are shared by all SPU threads and updated with relaxed atomics, while the overlay
// dump keeps its state under a mutex.
int8_t g_spu_mfc_diag = -1;
uint32_t g_vid_stream_dma = 0;

namespace {

// What the switches ask for, read once.
struct mfc_diag_cfg {
    // The value spu_mfc_diag_read reports: whether some switch needs the hooks at all. A new
    // switch has to be added to the expression at the end of read_cfg, or setting it alone leaves
    // the hooks off.
    bool any;
    bool trace_one;       // SPU_DMATRACE: one image's transfers
    int32_t trace_image;
    bool trace_all;       // SPU_DMATRACE_ALL
    bool raw;             // SPU_DMATRACE_RAW
    bool mfc_trace;       // SPU_MFC_TRACE: every command
    uint64_t cmdhist;     // SPU_CMDHIST, SPU_PUTHIST, SPU_GETHIST: report periods (0 off)
    uint64_t puthist;
    uint64_t gethist;
    bool vrampc;          // SPU_VRAMPC
    bool h2lsrc;          // SPU_H2LSRC
    bool rowcov;          // SPU_ROWCOV
    uint32_t rowcov_base;
    bool watchea;         // SPU_WATCHEA, SPU_WATCHEA_EVERY
    uint32_t watchea_at;
    uint64_t watchea_every;
    bool watchlsa;        // SPU_WATCHLSA
    uint32_t watchlsa_at;
    bool putea;           // SPU_PUTEA
    uint32_t putea_at;
    bool dma_watch;       // SPU_DMA_WATCH
    uint32_t dma_watch_at;
    bool range;           // SPU_DMA_RANGE
    // Half open: range_hi itself is outside. 64 bits wide so that the end can be 0x100000000, the
    // top of guest memory.
    uint64_t range_lo, range_hi;
    bool stackea;         // SPU_STACKEA_WATCH
    uint64_t dump_get;    // SPU_DUMP_GET: GETs to show (0 off)
    bool dmachk;          // SPU_DMACHK
    bool skip_dump;       // SPU_DMA_SKIP_DUMP
    bool ovl_diag;        // SPU_OVL_DIAG
    bool tagprobe;        // SPU_TAGPROBE
    bool cmddump;         // SPU_CMDDUMP
    const char* ovl_dir;  // SPU_DUMP_OVL: folder, and the LS address of the bodies
    uint32_t ovl_lsa;
    bool dsp_image;       // SPU_DSP_IMAGE_EA
    bool vid_chain;       // COMPAT_VID_CHAIN, COMPAT_NO_VID_R4
    bool no_vid_r4;
    bool dma_img;         // COMPAT_DMA_IMG
    int32_t dma_img_id;
};

bool present(const char* value) { return value != nullptr; }

// A report period: the value, or `fallback` when it is below 1.
uint64_t period(const char* name, uint64_t fallback) {
    // A period of 0 would be a division by zero in the `%` tests of the reports, so anything below
    // 1 is replaced.
    const int64_t v = ps3_env_i64(name, 0);
    return v < 1 ? fallback : (uint64_t)v;
}

// "lo,hi" or "lo-hi", both hexadecimal: [lo, hi).
bool parse_range(const char* v, uint64_t* lo, uint64_t* hi) {
    if (!v) return false;
    char* end = nullptr;
    const unsigned long long a = strtoull(v, &end, 16);
    // `end == v` means there was no digit. The separator must follow the first number directly.
    if (end == v || (*end != ',' && *end != '-')) return false;
    const char* second = end + 1;
    const unsigned long long b = strtoull(second, &end, 16);
    // An empty or reversed range is refused, as is one that ends above 4 GiB: "10000,20000" gives
    // [0x10000, 0x20000), while "20000,10000" fails. The outputs are written only on success.
    if (end == second || a >= b || b > 0x100000000ull) return false;
    *lo = a;
    *hi = b;
    return true;
}

// Reads the switches into one struct. For most of them being present is enough and the value is
// ignored; those with an address, an image or a period parse it as well.
mfc_diag_cfg read_cfg() {
    mfc_diag_cfg c{};
    if ((c.trace_one = present(ps3_env_text("SPU_DMATRACE"))))
        c.trace_image = (int32_t)ps3_env_i64("SPU_DMATRACE", -1);
    c.trace_all = present(ps3_env_text("SPU_DMATRACE_ALL"));
    c.raw = present(ps3_env_text("SPU_DMATRACE_RAW"));
    c.mfc_trace = present(ps3_env_text("SPU_MFC_TRACE"));
    if (present(ps3_env_text("SPU_CMDHIST"))) c.cmdhist = period("SPU_CMDHIST", 65536);
    if (present(ps3_env_text("SPU_PUTHIST"))) c.puthist = period("SPU_PUTHIST", 65536);
    if (present(ps3_env_text("SPU_GETHIST"))) c.gethist = period("SPU_GETHIST", 65536);
    c.vrampc = present(ps3_env_text("SPU_VRAMPC"));
    c.h2lsrc = present(ps3_env_text("SPU_H2LSRC"));
    if ((c.rowcov = present(ps3_env_text("SPU_ROWCOV"))))
        c.rowcov_base = (uint32_t)ps3_env_u64_base("SPU_ROWCOV", 0, 16);
    if ((c.watchea = present(ps3_env_text("SPU_WATCHEA")))) {
        c.watchea_at = (uint32_t)ps3_env_u64_base("SPU_WATCHEA", 0, 16);
        c.watchea_every = ps3_env_u64("SPU_WATCHEA_EVERY", 0);
    }
    if ((c.watchlsa = present(ps3_env_text("SPU_WATCHLSA"))))
        c.watchlsa_at = (uint32_t)ps3_env_u64_base("SPU_WATCHLSA", 0, 16) & 0x3FFFF;
    if ((c.putea = present(ps3_env_text("SPU_PUTEA")))) c.putea_at = (uint32_t)ps3_env_u64_base("SPU_PUTEA", 0, 16);
    if ((c.dma_watch = present(ps3_env_text("SPU_DMA_WATCH"))))
        c.dma_watch_at = (uint32_t)ps3_env_u64_base("SPU_DMA_WATCH", 0, 16);
    if (const char* v = ps3_env_text("SPU_DMA_RANGE")) {
        // A range that cannot be parsed leaves the switch off, and the refusal is reported rather
        // than passed over.
        c.range = parse_range(v, &c.range_lo, &c.range_hi);
        if (!c.range) ps3_switch_refused("SPU_DMA_RANGE", v, "is not lo,hi in hexadecimal -- ignored");
    }
    c.stackea = present(ps3_env_text("SPU_STACKEA_WATCH"));
    if (present(ps3_env_text("SPU_DUMP_GET"))) c.dump_get = period("SPU_DUMP_GET", 16);
    c.dmachk = present(ps3_env_text("SPU_DMACHK"));
    c.skip_dump = present(ps3_env_text("SPU_DMA_SKIP_DUMP"));
    c.ovl_diag = present(ps3_env_text("SPU_OVL_DIAG"));
    c.tagprobe = present(ps3_env_text("SPU_TAGPROBE"));
    c.cmddump = present(ps3_env_text("SPU_CMDDUMP"));
    if (const char* v = ps3_env_text("SPU_DUMP_OVL")) {
        // The folder, then optionally ",LS address" (base prefix).
        static char s_dir[1024];
        // The last comma splits the value: "dump,0x3000" gives the folder "dump" and LS address
        // 0x3000. Without a comma the address is 0. A folder name that itself contains a comma
        // therefore needs an address after it.
        const char* comma = strrchr(v, ',');
        const size_t n = comma ? (size_t)(comma - v) : strlen(v);
        // An empty folder name, or one of 1024 bytes or more, leaves ovl_dir null and the dump
        // off. The limit also keeps the file paths within ovl_stream::path. The buffer is static
        // because the configuration keeps pointing at it.
        if (n > 0 && n < sizeof s_dir) {
            memcpy(s_dir, v, n);
            s_dir[n] = '\0';
            c.ovl_dir = s_dir;
            c.ovl_lsa = comma ? (uint32_t)strtoul(comma + 1, nullptr, 0) & 0x3FFFF : 0;
        }
    }
    c.dsp_image = present(ps3_env_text("SPU_DSP_IMAGE_EA"));
    c.vid_chain = present(ps3_env_text("COMPAT_VID_CHAIN"));
    c.no_vid_r4 = present(ps3_env_text("COMPAT_NO_VID_R4"));
    if ((c.dma_img = present(ps3_env_text("COMPAT_DMA_IMG"))))
        c.dma_img_id = (int32_t)ps3_env_i64("COMPAT_DMA_IMG", -1);
    // SPU_WATCHEA_EVERY and COMPAT_NO_VID_R4 are left out because they only modify SPU_WATCHEA and
    // COMPAT_VID_CHAIN and do nothing alone.
    c.any = c.trace_one || c.trace_all || c.raw || c.mfc_trace || c.cmdhist || c.puthist || c.gethist || c.vrampc ||
            c.h2lsrc || c.rowcov || c.watchea || c.watchlsa || c.putea || c.dma_watch || c.range || c.stackea ||
            c.dump_get || c.dmachk || c.skip_dump || c.ovl_diag || c.tagprobe || c.cmddump || c.ovl_dir ||
            c.dsp_image || c.vid_chain || c.dma_img;
    return c;
}

// The static local is initialised once, even when several SPU threads arrive together; changes to
// the environment after that have no effect.
const mfc_diag_cfg& cfg() {
    static const mfc_diag_cfg c = read_cfg();
    return c;
}

// Returns the new count. Since the addition is atomic, each total is handed to one thread, so a
// report due at a multiple of the period is printed once.
uint64_t bump(uint64_t* counter) { return __atomic_add_fetch(counter, 1, __ATOMIC_RELAXED); }
uint64_t peek(const uint64_t* counter) { return __atomic_load_n(counter, __ATOMIC_RELAXED); }

// The kind of a transfer command, as the MFC decodes it.
const char* kind_of(uint32_t cmd) {
    if ((cmd & 0xFFFF) == MFC_SDCRZ) return "SDCRZ";
    if (cmd & 0x40) return "GET";
    if (cmd & 0x20) return "PUT";
    return "NOP";
}
// SDCRZ is sorted out by its opcode first, so neither is_get nor is_put holds for it whatever its
// bits are.
bool is_get(uint32_t cmd) { return (cmd & 0xFFFF) != MFC_SDCRZ && (cmd & 0x40); }
bool is_put(uint32_t cmd) { return (cmd & 0xFFFF) != MFC_SDCRZ && !(cmd & 0x40) && (cmd & 0x20); }

// Whether [a, a + n) and [b, b + m) overlap.
bool overlaps(uint64_t a, uint64_t n, uint64_t b, uint64_t m) { return a < b + m && b < a + n; }

uint32_t guest_word(uint32_t ea) {
    // An address outside guest memory reads as 0, so a line can be printed for a transfer that was
    // refused.
    const uint8_t* p = vm_host_range(ea & ~3u, 4);
    return p ? (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3] : 0;
}

// Up to `words` big-endian LS words from lsa, as " %08X" each, never past
// the transfer's `size` bytes.
template <size_t N>
void add_ls_words(ps3_line<N>& line, const spu_context* ctx, uint32_t lsa, uint32_t size, uint32_t words) {
    for (uint32_t i = 0; i < words && 4 * i < size; i++) line.add(" %08X", spu_ls_be32(ctx, (lsa + 4 * i) & 0x3FFFC));
}

// The line head shared by the transfer lines: image, PC and the transfer.
template <size_t N>
void add_transfer(ps3_line<N>& line, const char* tag, const spu_context* ctx, uint32_t lsa, uint32_t ea,
                  uint32_t size, uint32_t cmd) {
    line.add("[%s] img=%d pc=0x%05X %s ea=0x%08X lsa=0x%05X size=0x%X", tag, ctx->image_id, ctx->pc & 0x3FFFF,
             kind_of(cmd), ea, lsa & 0x3FFFF, size);
}

// Ends the line and writes it with a single call, so that lines from different SPU threads do not
// mix in the middle.
template <size_t N>
void emit(ps3_line<N>& line) {
    line.add("\n");
    fputs(line.c_str(), stderr);
}

// ---- Traces -----------------------------------------------------------------------

ps3_cap s_trace_cap;      // [DMA], both switches
ps3_cap s_dma_img_cap;    // [dma-img]

void trace_lines(const mfc_diag_cfg& c, spu_context* ctx, uint32_t lsa, uint32_t ea, uint32_t size, uint32_t cmd,
                 int rc) {
    // The cap is tested last in these conditions, here and below, so transfers that do not match
    // use up none of the allowance. Both DMA trace switches draw on the same 160 lines.
    if ((c.trace_all || (c.trace_one && ctx->image_id == c.trace_image)) && ps3_cap_first(&s_trace_cap, 160)) {
        ps3_line<256> line;
        add_transfer(line, "DMA", ctx, lsa, ea, size, cmd);
        line.add(" cmd=0x%02X tag=%u rc=%d", cmd & 0xFFFF, ctx->mfc_tag & 0x1F, rc);
        emit(line);
    }
    if (c.dma_img && ctx->image_id == c.dma_img_id && ps3_cap_first(&s_dma_img_cap, 256)) {
        ps3_line<256> line;
        add_transfer(line, "dma-img", ctx, lsa, ea, size, cmd);
        line.add(" rc=%d data:", rc);
        add_ls_words(line, ctx, lsa, size, 4);
        emit(line);
    }
}

// SPU_DMATRACE_RAW: running totals, one line every k_raw_every transfers.
constexpr uint64_t k_raw_every = 65536;
// Failed transfers count in s_raw_failed and in the total, not under GET or PUT. An SDCRZ that
// worked shows up in the total alone.
uint64_t s_raw_transfers, s_raw_gets, s_raw_get_bytes, s_raw_puts, s_raw_put_bytes, s_raw_failed;

void raw_stats(uint32_t size, uint32_t cmd, int rc) {
    if (rc != 0) bump(&s_raw_failed);
    else if (is_get(cmd)) bump(&s_raw_gets), __atomic_fetch_add(&s_raw_get_bytes, size, __ATOMIC_RELAXED);
    else if (is_put(cmd)) bump(&s_raw_puts), __atomic_fetch_add(&s_raw_put_bytes, size, __ATOMIC_RELAXED);
    // The total is raised after the other counters, so the line printed at a multiple of 65536
    // includes the transfer that triggered it.
    const uint64_t n = bump(&s_raw_transfers);
    if (n % k_raw_every) return;
    fprintf(stderr, "[DMA-raw] %llu transfers: %llu GET (%llu bytes) %llu PUT (%llu bytes) %llu failed\n",
            (unsigned long long)n, (unsigned long long)peek(&s_raw_gets), (unsigned long long)peek(&s_raw_get_bytes),
            (unsigned long long)peek(&s_raw_puts), (unsigned long long)peek(&s_raw_put_bytes),
            (unsigned long long)peek(&s_raw_failed));
}

// ---- Histograms ---------------------------------------------------------------------

uint64_t s_cmd_hist[256];
uint64_t s_cmd_total;

// PUTs and GETs by image (ids 0 to 15; others count as 15) and size class.
constexpr uint32_t k_hist_images = 16;
constexpr uint32_t k_size_classes = 5;
constexpr uint32_t k_size_ends[k_size_classes] = {16, 128, 1024, 4096, 16384};
constexpr const char* k_size_names[k_size_classes] = {"16", "128", "1K", "4K", "16K"};
// Counters for one direction: `n` by image and size class, `total` to time the reports. Reports do
// not reset them, so each line shows sums since the start.
struct size_hist {
    const char* tag;
    const char* what;
    uint64_t total;
    uint64_t n[k_hist_images][k_size_classes];
};
size_hist s_put_hist{"puthist", "puts", 0, {}};
size_hist s_get_hist{"gethist", "gets", 0, {}};

void size_hist_note(size_hist* h, uint64_t every, int32_t image, uint32_t size) {
    // Negative ids are folded into row 15 along with those of 16 and above.
    const uint32_t img = image >= 0 && image < (int32_t)k_hist_images ? (uint32_t)image : k_hist_images - 1;
    // Class ends are inclusive: 128 bytes fall in "128", 129 in "1K" and 3000 in "4K". Sizes
    // beyond the last end stay in the last class.
    uint32_t cls = 0;
    while (cls + 1 < k_size_classes && size > k_size_ends[cls]) cls++;
    bump(&h->n[img][cls]);
    const uint64_t total = bump(&h->total);
    if (total % every) return;
    ps3_line<1024> line;
    line.add("[%s] %llu %s:", h->tag, (unsigned long long)total, h->what);
    for (uint32_t i = 0; i < k_hist_images; i++) {
        bool named = false;
        for (uint32_t k = 0; k < k_size_classes; k++) {
            const uint64_t v = peek(&h->n[i][k]);
            if (!v) continue;
            if (!named) line.add(" img%u", i);
            named = true;
            line.add(" %s=%llu", k_size_names[k], (unsigned long long)v);
        }
    }
    emit(line);
}

// Address tables of 32 slots: a key takes its slot from whoever held it.
constexpr uint32_t k_key_slots = 32;
// A small table indexed directly by slot, with no search or chaining. `total` also counts keys
// that have since been displaced, so the printed counts may add up to less.
struct key_table {
    const char* tag;
    const char* what;
    uint64_t total;
    uint32_t key[k_key_slots];
    uint64_t n[k_key_slots];
};
key_table s_vram_pcs{"vrampc", "vram puts; by pc", 0, {}, {}};
key_table s_h2l_pages{"h2lsrc", "Host2Local gets; by source page", 0, {}, {}};
constexpr uint64_t k_key_report_every = 4096;

// Keys print as LS addresses, or with `pages` as 64 KiB guest pages.
void key_note(key_table* t, uint32_t key, uint32_t slot, bool pages) {
    // PCs arrive as pc >> 2, since instructions are 4 bytes: 0x3010 gives 0xC04 and slot 4. PC
    // 0x3090 also lands in slot 4, so it would displace the first and start again at 1.
    slot %= k_key_slots;
    if (__atomic_load_n(&t->key[slot], __ATOMIC_RELAXED) == key) {
        bump(&t->n[slot]);
    } else {
        __atomic_store_n(&t->key[slot], key, __ATOMIC_RELAXED);
        __atomic_store_n(&t->n[slot], 1, __ATOMIC_RELAXED);
    }
    const uint64_t total = bump(&t->total);
    if (total % k_key_report_every) return;
    ps3_line<1024> line;
    line.add("[%s] %llu %s:", t->tag, (unsigned long long)total, t->what);
    for (uint32_t i = 0; i < k_key_slots; i++) {
        const uint64_t v = peek(&t->n[i]);
        if (!v) continue;
        const uint32_t k = __atomic_load_n(&t->key[i], __ATOMIC_RELAXED);
        // Page keys are stored as ea >> 16, so shifting back prints the page's first address.
        if (pages) line.add(" 0x%08X=%llu", k << 16, (unsigned long long)v);
        else line.add(" 0x%05X=%llu", k, (unsigned long long)v);
    }
    emit(line);
}

// SPU_ROWCOV: 64 rows of 4 KiB from the base; a map of the rows PUT since
// the last line, every k_rowcov_every PUTs into them.
constexpr uint32_t k_rows = 64, k_row_bytes = 4096;
constexpr uint64_t k_rowcov_every = 1024;
uint64_t s_rows_hit, s_row_puts;

// Marks the rows a PUT touches. The sums are 64-bit, so a PUT or a window that reaches 4 GiB does
// not wrap.
void rowcov_note(uint32_t base, uint32_t ea, uint32_t size) {
    const uint64_t lo = ea, hi = (uint64_t)ea + size;
    const uint64_t top = (uint64_t)base + (uint64_t)k_rows * k_row_bytes;
    if (hi <= base || lo >= top) return;
    // Both ends are clipped to the window, which keeps the row numbers in 0 to 63 and the shift
    // valid. With base 0xC0000000, a PUT of 0x200 bytes at 0xC0001F00 ends at offset 0x20FF and
    // marks rows 1 and 2.
    const uint64_t first = (lo < base ? 0 : (lo - base) / k_row_bytes);
    const uint64_t last = ((hi > top ? top : hi) - 1 - base) / k_row_bytes;
    uint64_t bits = 0;
    for (uint64_t r = first; r <= last; r++) bits |= 1ull << r;
    __atomic_fetch_or(&s_rows_hit, bits, __ATOMIC_RELAXED);
    const uint64_t n = bump(&s_row_puts);
    if (n % k_rowcov_every) return;
    // Reading and clearing in one step means that a row marked by another thread meanwhile goes
    // into this map or the next and is not lost.
    const uint64_t hit = __atomic_exchange_n(&s_rows_hit, 0, __ATOMIC_RELAXED);
    char map[k_rows + 1];
    for (uint32_t r = 0; r < k_rows; r++) map[r] = (hit >> r & 1) ? '#' : '.';
    map[k_rows] = '\0';
    fprintf(stderr, "[rowcov] base=0x%08X %llu puts rows: %s\n", base, (unsigned long long)n, map);
}

// ---- Watches ------------------------------------------------------------------------

ps3_cap s_watchea_cap, s_watchea_hits, s_watchlsa_cap, s_putea_cap, s_dma_watch_cap, s_range_cap, s_stack_cap,
    s_dump_get_cap, s_dmachk_cap, s_skip_cap, s_ovl_cap;

// Which PPU stack a guest range touches, or null.
const char* stack_of(uint32_t ea, uint32_t size) {
    if (overlaps(ea, size, VM_MAIN_STACK_LOW, VM_MAIN_STACK_SIZE)) return "main";
    // The thread stacks are taken to fill everything from VM_THREAD_STACKS_BASE up to
    // VM_RAW_SPU_BASE.
    if (overlaps(ea, size, VM_THREAD_STACKS_BASE, (uint64_t)VM_RAW_SPU_BASE - VM_THREAD_STACKS_BASE)) return "thread";
    return nullptr;
}

// Why a transfer's alignment is one the hardware would refuse, or null.
const char* misaligned(uint32_t lsa, uint32_t ea, uint32_t size) {
    if (size < 16) {
        // This test has to come first: it also catches size 0, which would make the modulo on the
        // next line divide by zero.
        if (size != 1 && size != 2 && size != 4 && size != 8) return "size is not 1, 2, 4, 8 or a multiple of 16";
        if (ea % size) return "EA not aligned to its size";
        if ((ea ^ lsa) & 15) return "EA and LSA differ in their low 4 bits";
        return nullptr;
    }
    if (ea & 15) return "EA not 16-byte aligned";
    return nullptr;
}

// A transfer covering a watched guest address: the line, and the 4 guest
// words of the address's quadword afterwards (64 lines).
void quad_watch(const char* tag, uint32_t at, ps3_cap* cap, const spu_context* ctx, uint32_t lsa, uint32_t ea,
                uint32_t size, uint32_t cmd) {
    // The watched address counts as a single byte, so a transfer that only touches another part of
    // its quadword prints nothing. The result code is not considered.
    if (!overlaps(ea, size, at, 1) || !ps3_cap_first(cap, 64)) return;
    ps3_line<256> line;
    add_transfer(line, tag, ctx, lsa, ea, size, cmd);
    line.add(" lr=0x%05X data:", ctx->gpr[0][0] & 0x3FFFF);
    for (uint32_t i = 0; i < 4; i++) line.add(" %08X", guest_word((at & ~15u) + 4 * i));
    emit(line);
}

// Runs after the transfer, for failed ones too, so the words printed are those memory holds
// afterwards. The tests are independent, and one transfer may print several lines.
void watch_lines(const mfc_diag_cfg& c, spu_context* ctx, uint32_t lsa, uint32_t ea, uint32_t size, uint32_t cmd,
                 int rc) {
    const uint32_t l = lsa & 0x3FFFF;
    if (c.watchea && overlaps(ea, size, c.watchea_at, 1)) {
        // Hits are counted apart from the cap because the count has to go on after the first 64
        // lines.
        const uint64_t hit = s_watchea_hits.count.fetch_add(1, std::memory_order_relaxed) + 1;
        const bool first = ps3_cap_first(&s_watchea_cap, 64);
        // With SPU_WATCHEA_EVERY=100, lines come for hits 1 to 64, then for 164, 264 and so on. A
        // value of 0 stops after the first 64 and must not reach the modulo.
        if (first || (c.watchea_every && hit > 64 && (hit - 64) % c.watchea_every == 0)) {
            ps3_line<256> line;
            add_transfer(line, "watchea", ctx, lsa, ea, size, cmd);
            line.add(" n=%llu rc=%d word=0x%08X", (unsigned long long)hit, rc, guest_word(c.watchea_at));
            emit(line);
        }
    }
    // Applies to both directions: a PUT that reads the watched LS address is shown just like a GET
    // that writes it.
    if (c.watchlsa && overlaps(l, size, c.watchlsa_at, 1) && ps3_cap_first(&s_watchlsa_cap, 64)) {
        ps3_line<256> line;
        add_transfer(line, "watchlsa", ctx, lsa, ea, size, cmd);
        line.add(" rc=%d word=0x%08X", rc, spu_ls_be32(ctx, c.watchlsa_at & 0x3FFFC));
        emit(line);
    }
    const bool put = is_put(cmd), get = is_get(cmd);
    if (c.putea && put) quad_watch("putea", c.putea_at, &s_putea_cap, ctx, lsa, ea, size, cmd);
    if (c.dma_watch && get) quad_watch("dma-watch", c.dma_watch_at, &s_dma_watch_cap, ctx, lsa, ea, size, cmd);
    if (c.range && overlaps(ea, size, c.range_lo, c.range_hi - c.range_lo) && ps3_cap_first(&s_range_cap, 128)) {
        ps3_line<256> line;
        add_transfer(line, "dma-range", ctx, lsa, ea, size, cmd);
        line.add(" rc=%d", rc);
        emit(line);
    }
    if (c.stackea) {
        if (const char* stack = stack_of(ea, size); stack && ps3_cap_first(&s_stack_cap, 32)) {
            ps3_line<256> line;
            add_transfer(line, "stackea", ctx, lsa, ea, size, cmd);
            line.add(" lr=0x%05X (%s stack)", ctx->gpr[0][0] & 0x3FFFF, stack);
            emit(line);
        }
    }
    // Restricted to GETs that returned 0, because the line shows local store as what the GET
    // brought in. The switch's value serves as the cap.
    if (c.dump_get && get && rc == 0 && ps3_cap_first(&s_dump_get_cap, c.dump_get)) {
        ps3_line<256> line;
        add_transfer(line, "dump-get", ctx, lsa, ea, size, cmd);
        line.add(":");
        add_ls_words(line, ctx, l, size, 8);
        emit(line);
    }
    if (c.dmachk && (get || put)) {
        if (const char* why = misaligned(l, ea, size); why && ps3_cap_first(&s_dmachk_cap, 64)) {
            ps3_line<256> line;
            add_transfer(line, "dmachk", ctx, lsa, ea, size, cmd);
            line.add(": %s", why);
            emit(line);
        }
    }
    // Depends on the result code alone, so it shows transfers that were given up with -1; those
    // refused as malformed return 0 and do not appear here.
    if (c.skip_dump && rc != 0 && ps3_cap_first(&s_skip_cap, 32)) {
        ps3_line<256> line;
        add_transfer(line, "dma-skip", ctx, lsa, ea, size, cmd);
        line.add(" cmd=0x%X lr=0x%05X r3=0x%08X r4=0x%08X r5=0x%08X r6=0x%08X", cmd, ctx->gpr[0][0] & 0x3FFFF,
                 ctx->gpr[3][0], ctx->gpr[4][0], ctx->gpr[5][0], ctx->gpr[6][0]);
        emit(line);
    }
    if (c.ovl_diag && get && rc == 0 && size >= 512 && ps3_cap_first(&s_ovl_cap, 64)) {
        ps3_line<256> line;
        add_transfer(line, "ovl-diag", ctx, lsa, ea, size, cmd);
        line.add(" head=");
        for (uint32_t i = 0; i < 4; i++) line.add("%08X", spu_ls_be32(ctx, (l + 4 * i) & 0x3FFFC));
        line.add(" ovl=%d spans:", ctx->ovl_image);
        bool any = false;
        for (const spu_ovl_span& s : ctx->ovl_spans) {
            // Image 0 marks an unused span.
            if (!s.image) continue;
            any = true;
            line.add(" %d@0x%05X+0x%X", s.image, s.ls_start, s.size);
        }
        if (!any) line.add(" none");
        emit(line);
    }
}

// ---- Overlay dump (SPU_DUMP_OVL) ------------------------------------------------------

// Streams being written: the GET that continues one appends to its file.
constexpr uint32_t k_ovl_streams = 8;
constexpr uint32_t k_ovl_seen_max = 256;
// An overlay body that may arrive in several GETs. next_ea and next_lsa tell where a continuation
// by the same context has to start on both sides; a null ctx matches nothing.
struct ovl_stream {
    const spu_context* ctx;
    uint32_t next_ea;
    uint32_t next_lsa;
    char path[1100];
};
std::mutex s_ovl_lock;
ovl_stream s_ovl_streams[k_ovl_streams];
uint32_t s_ovl_next_slot;
// Source addresses already dumped, up to 256. An address begins one file per process, and once the
// table is full no new file is begun, though open streams go on.
uint32_t s_ovl_seen[k_ovl_seen_max];
uint32_t s_ovl_seen_n;

bool write_out(const char* path, const char* mode, const uint8_t* bytes, uint32_t size) {
    FILE* f = fopen(path, mode);
    if (!f) return false;
    const bool ok = fwrite(bytes, 1, size, f) == size;
    // fclose comes first so that the file is closed even after a short write; its result counts
    // because buffered bytes may only reach the disk there.
    return fclose(f) == 0 && ok;
}

// The caller has checked that the range lies inside local store. The mutex is held across the file
// writes, which keeps the pieces of a body and the stream records in step.
void ovl_dump(const mfc_diag_cfg& c, const spu_context* ctx, uint32_t lsa, uint32_t ea, uint32_t size) {
    const uint32_t l = lsa & 0x3FFFF;
    const uint8_t* bytes = ctx->ls_ptr + l;
    std::lock_guard<std::mutex> lock(s_ovl_lock);
    // Tested before the size and address filters, so a short last piece still gets appended. After
    // 0x4000 bytes from 0x30000000 to LS 0x3000, the piece expected next is 0x30004000 to LS
    // 0x7000.
    for (ovl_stream& s : s_ovl_streams) {
        if (s.ctx == ctx && s.next_ea == ea && s.next_lsa == l) {
            write_out(s.path, "ab", bytes, size);
            s.next_ea = ea + size;
            s.next_lsa = l + size;
            return;
        }
    }
    if (size < 256 || l != c.ovl_lsa) return;
    for (uint32_t i = 0; i < s_ovl_seen_n; i++)
        if (s_ovl_seen[i] == ea) return;
    if (s_ovl_seen_n >= k_ovl_seen_max) return;
    // Noted before the file is written, so a folder that cannot be written to is reported once per
    // body, not on each reload.
    s_ovl_seen[s_ovl_seen_n++] = ea;
    // Slots are reused in rotation. A ninth body takes over the oldest stream, whose later pieces
    // are then no longer appended.
    ovl_stream& s = s_ovl_streams[s_ovl_next_slot++ % k_ovl_streams];
    snprintf(s.path, sizeof s.path, "%s/ovl_%08X.bin", c.ovl_dir, ea);
    if (!write_out(s.path, "wb", bytes, size)) {
        fprintf(stderr, "[spu-ovl-dump] cannot write %s\n", s.path);
        // The path was overwritten already, so the slot is disabled; otherwise the old occupant's
        // next piece would be added to the wrong file.
        s.ctx = nullptr;
        return;
    }
    s.ctx = ctx;
    s.next_ea = ea + size;
    s.next_lsa = l + size;
    fprintf(stderr, "[spu-ovl-dump] img=%d body ea=0x%08X size=%u -> %s\n", ctx->image_id, ea, size, s.path);
}

// ---- Compatibility forcings -----------------------------------------------------------

// Where a policy module's GET brings the first 128 bytes of its taskset.
constexpr uint32_t k_taskset_copy_ls = 0x2700;
constexpr int32_t k_vid_image = SPU_VID_CHAIN_IMAGE;
uint32_t s_vid_chain_done;

// Switches the context to k_vid_image when a policy module in pm_mode GETs to LS 0x2700. The GET
// itself goes ahead unchanged afterwards.
void vid_chain(const mfc_diag_cfg& c, spu_context* ctx, uint32_t lsa, uint64_t ea, uint32_t cmd) {
    if (!ctx->pm_mode || !is_get(cmd) || (lsa & 0x3FFFF) != k_taskset_copy_ls) return;
    // Works once per process. The exchange comes after the filters, so other transfers do not use
    // up the single chance, and of two threads arriving together one goes on.
    if (__atomic_exchange_n(&s_vid_chain_done, 1u, __ATOMIC_RELAXED)) return;
    const int32_t was = ctx->image_id;
    // From here on the transfer and the hooks after it see the new image id, which is why the old
    // one is kept for the message.
    ctx->image_id = k_vid_image;
    if (!c.no_vid_r4) {
        // The 64-bit EA is put in r4 with its high word in lane 0 and its low word in lane 1.
        ctx->gpr[4][0] = (uint32_t)(ea >> 32);
        ctx->gpr[4][1] = (uint32_t)ea;
    }
    fprintf(stderr, "[vid-chain] img=%d pc=0x%05X policy GET ea=0x%08X -> LS 0x%05X: image %d%s\n", was,
            ctx->pc & 0x3FFFF, (uint32_t)ea, k_taskset_copy_ls, k_vid_image, c.no_vid_r4 ? "" : ", r4 = taskset");
}

ps3_cap s_dsp_cap;

// Replaces the EA of a GET from address 0 with that of the last imported image. All 64 bits must
// be 0, and without an import so far the EA stays as it is.
uint64_t dsp_image(spu_context* ctx, uint64_t ea, uint32_t size, uint32_t cmd) {
    if (ea != 0 || !is_get(cmd)) return ea;
    const uint32_t src = spu_raw_last_import_ea();
    if (!src) return ea;
    if (ps3_cap_first(&s_dsp_cap, 8))
        fprintf(stderr, "[dsp-image] img=%d pc=0x%05X GET ea=0 size=0x%X -> 0x%08X (last imported image)\n",
                ctx->image_id, ctx->pc & 0x3FFFF, size, src);
    return src;
}

}  // namespace

// May be called again or by several threads at once: the configuration does not change, so the
// same value is stored.
bool spu_mfc_diag_read(void) {
    const bool on = cfg().any;
    __atomic_store_n(&g_spu_mfc_diag, (int8_t)(on ? 1 : 0), __ATOMIC_RELAXED);
    return on;
}

void spu_mfc_diag_command(spu_context* ctx, uint32_t cmd) {
    const mfc_diag_cfg& c = cfg();
    if (c.cmdhist) {
        // Indexed by the opcode's low byte, so the class bits in the upper half of the command do
        // not split the counts.
        bump(&s_cmd_hist[cmd & 0xFF]);
        const uint64_t total = bump(&s_cmd_total);
        if (total % c.cmdhist == 0) {
            ps3_line<2048> line;
            line.add("[cmdhist] %llu commands:", (unsigned long long)total);
            for (uint32_t op = 0; op < 256; op++)
                if (const uint64_t v = peek(&s_cmd_hist[op])) line.add(" 0x%02X=%llu", op, (unsigned long long)v);
            emit(line);
        }
    }
    static ps3_cap s_cap;
    if (c.mfc_trace && ps3_cap_first(&s_cap, 512))
        fprintf(stderr, "[mfc-trace] img=%d pc=0x%05X cmd=0x%X lsa=0x%05X ea=0x%08X%08X size=0x%X tag=%u\n",
                ctx->image_id, ctx->pc & 0x3FFFF, cmd, ctx->mfc_lsa, ctx->mfc_eah, ctx->mfc_eal, ctx->mfc_size,
                ctx->mfc_tag & 0x1F);
}

// Returns the EA to use. vid_chain goes first and therefore puts the program's own EA in r4, not
// one that dsp_image substituted.
uint64_t spu_mfc_diag_before(spu_context* ctx, uint32_t lsa, uint64_t ea, uint32_t size, uint32_t cmd) {
    const mfc_diag_cfg& c = cfg();
    if (c.vid_chain) vid_chain(c, ctx, lsa, ea, cmd);
    if (c.dsp_image) ea = dsp_image(ctx, ea, size, cmd);
    return ea;
}

void spu_mfc_diag_after(spu_context* ctx, uint32_t lsa, uint64_t ea64, uint32_t size, uint32_t cmd, int rc) {
    const mfc_diag_cfg& c = cfg();
    const uint32_t ea = (uint32_t)ea64;
    trace_lines(c, ctx, lsa, ea, size, cmd, rc);
    if (c.raw) raw_stats(size, cmd, rc);
    // A result of 0 alone does not mean that bytes moved, since malformed requests return it as
    // well. The size and bounds tests drop the empty, oversized and overrunning ones, and ovl_dump
    // relies on them when it reads local store.
    const bool done = rc == 0 && size && size <= MFC_MAX_TRANSFER && (lsa & 0x3FFFF) + size <= 0x40000;
    if (done && c.puthist && is_put(cmd)) size_hist_note(&s_put_hist, c.puthist, ctx->image_id, size);
    if (done && c.gethist && is_get(cmd)) size_hist_note(&s_get_hist, c.gethist, ctx->image_id, size);
    if (done && c.vrampc && is_put(cmd) && overlaps(ea, size, VM_RSX_LOCAL_BASE, VM_RSX_LOCAL_SIZE)) {
        const uint32_t pc = ctx->pc & 0x3FFFF;
        key_note(&s_vram_pcs, pc, pc >> 2, false);
    }
    if (done && c.h2lsrc && is_get(cmd)) {
        const uint32_t pc = ctx->pc & 0x3FFFF;
        // Only GETs issued from code in the Host2Local PC range count. The page number serves as
        // both key and slot, so pages 32 apart share a slot.
        if (pc >= SPU_PC_HOST2LOCAL_LO && pc < SPU_PC_HOST2LOCAL_HI) key_note(&s_h2l_pages, ea >> 16, ea >> 16, true);
    }
    if (done && c.rowcov && is_put(cmd)) rowcov_note(c.rowcov_base, ea, size);
    // Not tied to `done`, because several of the watches are there to show transfers that failed.
    watch_lines(c, ctx, lsa, ea, size, cmd, rc);
    if (done && c.ovl_dir && is_get(cmd)) ovl_dump(c, ctx, lsa, ea, size);
}

void spu_mfc_diag_tag_update(const spu_context* ctx) {
    static ps3_cap s_cap;
    // Called after the status has been worked out, so the mask and status printed belong together.
    // Other images do not use up the 40 lines.
    if (!cfg().tagprobe || ctx->image_id != g_spu_profile.jm_image || !ps3_cap_first(&s_cap, 40)) return;
    fprintf(stderr, "[tagprobe] img=%d pc=0x%05X mask=0x%08X status=0x%08X\n", ctx->image_id, ctx->pc & 0x3FFFF,
            ctx->mfc_tag_mask, ctx->mfc_tag_status);
}

void spu_mfc_diag_batch_get(const spu_context* ctx, uint64_t ea, uint32_t size) {
    static ps3_cap s_cap;
    if (!cfg().cmddump || !ps3_cap_first(&s_cap, 6)) return;
    constexpr uint32_t k_lines_max = 64;
    const uint32_t from = 0xC00;
    fprintf(stderr, "[cmddump] job commands GET 0x%03X ea=0x%09llX size=0x%X\n", from, (unsigned long long)ea, size);
    // Prints 16 bytes a line and stops after 64 lines, or 0x400 bytes. A size of 0x30 gives lines
    // at +0x000, +0x010 and +0x020.
    for (uint32_t off = 0; off < size && off < 16 * k_lines_max; off += 16)
        fprintf(stderr, "[cmddump]  +0x%03X: %08X %08X %08X %08X\n", off, spu_ls_be32(ctx, from + off),
                spu_ls_be32(ctx, from + off + 4), spu_ls_be32(ctx, from + off + 8), spu_ls_be32(ctx, from + off + 12));
}
