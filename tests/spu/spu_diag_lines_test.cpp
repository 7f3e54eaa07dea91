// The MFC's and the channels' diagnostic switches: for each, its line and its
// cap, one switch set per process (they are read at the first command);
// then the transfer compatibility switches off and on, and the overlay dump.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "fresh_process.h"
#include "kit.h"
#include "runtime/core/diag_hooks.h"
#include "runtime/diag/vm_diag.h"
#include "runtime/spu/spu_channels.h"
#include "runtime/spu/spu_driver.h"
#include "runtime/spu/spu_lockline.h"
#include "runtime/spu/spu_mfc.h"
#include "runtime/spu/spu_mfc_diag.h"
#include "runtime/spu/spu_raw.h"
#include "spu_kit.h"

namespace {

// SetUp of the first fixture fills 64 KiB from here, so offsets up to 0xFFFF have known bytes; kEa
// + 0x10000 and above lie past the pattern.
constexpr uint32_t kEa = 0x00700000;
constexpr uint32_t kLine = kEa + 0x80;  // the atomics' line
constexpr uint32_t kLsa = 0x1000;
// Inside the LS range that SetUp patterns (0x1000 to 0x4FFF) but clear of the transfers at kLsa,
// so the plain GETs and the atomics do not overwrite each other's data.
constexpr uint32_t kAtomLsa = 0x2000;
// Put into ctx->pc by the fixtures, which is where the "pc=0x01420" of the expected lines comes
// from.
constexpr uint32_t kPc = 0x01420;
constexpr uint32_t kLr = 0x00777;

// The tag is fixed at 3, so expected lines can spell out "tag=3" and a tag mask of 8 (1 << 3)
// selects these transfers.
void mfc(spu_context* ctx, uint32_t cmd, uint32_t lsa, uint32_t ea, uint32_t size) {
    kt::spu_mfc_cmd(ctx, cmd, lsa, ea, size, 3);
}

// n commands; every other one moves its LS address by `lsa_step` and its EA
// by `ea_step`, so that the identical-transfer watchdog never slows them.
void repeat(spu_context* ctx, int n, uint32_t cmd, uint32_t lsa, uint32_t ea, uint32_t size, uint32_t lsa_step,
            uint32_t ea_step = 0) {
    // Even rounds use the unmoved addresses, so the first command, and with it the first printed
    // line, shows lsa and ea as passed. With lsa 0x1000 and a step of 0x100 the LS addresses run
    // 0x1000, 0x1100, 0x1000 and so on.
    for (int i = 0; i < n; i++) mfc(ctx, cmd, lsa + (i & 1) * lsa_step, ea + (i & 1) * ea_step, size);
}

// Issues a lock-line command with three channel writes: LS address, EA, then the opcode, which
// must come last because writing channel 21 starts the command. No size or tag is written, and the
// result status is left unread.
void atomic(spu_context* ctx, uint32_t op, uint32_t line = kLine, uint32_t lsa = kAtomLsa) {
    kt::spu_wr(ctx, 16, lsa);
    kt::spu_wr(ctx, 18, line);
    kt::spu_wr(ctx, 21, op);
}

// The guest's or the local store's big-endian words, as the lines print them.
std::string words(const uint8_t* p, uint32_t n, const char* sep = " ") {
    std::string s;
    char w[16];
    for (uint32_t i = 0; i < n; i++, p += 4) {
        // A separator that starts with a space also goes before the first word, so the default
        // gives " 01080F16 1D242B32" and can follow "data:" directly. With "" nothing is put in
        // front, and callers that want one bare word cut the space with substr(1).
        snprintf(w, sizeof w, "%s%02X%02X%02X%02X", i || sep[0] == ' ' ? sep : "", p[0], p[1], p[2], p[3]);
        s += w;
    }
    return s;
}
// Reads guest memory at the moment of the call, so in an expected line it shows the memory as the
// case's commands left it.
std::string guest_words(uint32_t ea, uint32_t n) { return words((const uint8_t*)vm_host_range(ea, 4 * n), n); }

// Collects the lines that begin with the prefix, without their newline. Text in the middle of a
// line does not count, and a last line with no newline is still taken.
std::vector<std::string> lines_with(const std::string& text, const std::string& prefix) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        // compare() clamps the length at the end of the text, so a tail shorter than the prefix is
        // simply unequal.
        if (text.compare(at, prefix.size(), prefix) == 0) out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// Exactly 2,000,000 calls that SPU_POLLTRACE counts: 10 reads, 2 atomic
// commands, the rest counts.
void poll_calls(spu_context* c) {
    // The atomics and reads come first so that they are inside the first 2,000,000 calls, when the
    // report is printed. 2 + 10 + 1,999,988 makes exactly that number, which is why the expected
    // line says ch28=1999988.
    atomic(c, MFC_GETLLAR);
    atomic(c, MFC_PUTLLC);
    for (int i = 0; i < 10; i++) kt::spu_rd(c, 24);
    for (int i = 0; i < 2000000 - 12; i++) spu_rchcnt(c, 28);
    for (int i = 0; i < 10; i++) spu_rchcnt(c, 28);  // past the line
}

// One switch set with the commands that trigger it and the output it must give. The expected texts
// are functions because the table is built before a test has run: guest_words() can be called only
// once SetUp has filled guest memory.
struct DiagCase {
    const char* name;
    std::vector<std::pair<const char*, const char*>> switches;
    std::function<void(spu_context*)> act;
    std::function<std::string()> first;  // the first line with the prefix, exactly
    const char* prefix;
    // Compared for equality, so it checks both that the lines appear and that they stop at the
    // cap.
    size_t count;                       // lines with the prefix
    std::function<std::string()> also = nullptr;  // a further line that must appear
};

// Names the case in the test's listing.
void PrintTo(const DiagCase& k, std::ostream* os) { *os << k.name; }

class SpuDiagLines : public kt::GuestMemoryTest, public ::testing::WithParamInterface<DiagCase> {
protected:
    void SetUp() override {
        // The switches are read once, at the first command, so a process that has already issued
        // one would ignore the values set below.
        KT_NEEDS_FRESH_PROCESS("the MFC and channel diagnostic switches");
        for (const auto& [name, value] : GetParam().switches) kt::set_switch(name, value);
        std::vector<uint8_t> g(0x10000);
        // The bytes repeat every 256, since 7 * 256 is a multiple of 256: kEa and kEa + 0x100 hold
        // the same data. The first word is 01080F16, and the line at +0x80 starts with 81888F96.
        for (uint32_t i = 0; i < g.size(); i++) g[i] = (uint8_t)(i * 7 + 1);
        kt::poke_bytes(kEa, g.data(), g.size());
        ctx = kt::new_spu_context(4);
        ctx->pc = kPc;
        ctx->gpr[0][0] = kLr;
        // A different pattern from the guest's, starting 03080D12, so a printed word tells whether
        // it came from the local store or from guest memory.
        for (uint32_t i = 0; i < 0x4000; i++) ctx->ls[kLsa + i] = (uint8_t)(i * 5 + 3);
    }
    void TearDown() override {
        // The context is missing when SetUp ended before creating it.
        if (!ctx) return;
        spu_mfc_release(ctx.get());
        spu_coh_unregister(ctx.get());
    }
    std::unique_ptr<spu_context> ctx;
};

// Captures stderr while the case's commands run, then checks the first matching line, the number
// of lines and the optional further line. The expected texts are evaluated after the commands.
TEST_P(SpuDiagLines, PrintsItsLineUpToItsCap) {
    const DiagCase& k = GetParam();
    kt::StdCapture err(2);
    k.act(ctx.get());
    const std::string text = err.take();
    const std::vector<std::string> got = lines_with(text, k.prefix);
    // Must be fatal, because got[0] is read next and an empty vector has no such element.
    ASSERT_FALSE(got.empty()) << text.substr(0, 2000);
    EXPECT_EQ(got[0], k.first());
    EXPECT_EQ(got.size(), k.count);
    if (k.also) {
        // The added newline makes the match reach the end of the line, so a line with extra text
        // after the expected one fails.
        EXPECT_NE(text.find(k.also() + "\n"), std::string::npos) << k.also() << "\n" << text.substr(0, 2000);
    }
}

// One GET by another image, then the rest by image 4.
void other_image_then(spu_context* c, const std::function<void(spu_context*)>& rest) {
    // Image 5 goes first on purpose: a trace limited to image 4 must begin with an img=4 line,
    // while the trace of all images must begin with img=5.
    c->image_id = 5;
    mfc(c, MFC_GET, kLsa, kEa, 16);
    c->image_id = 4;
    rest(c);
}

std::string fmt(const char* f, auto... a) {
    char b[1024];
    snprintf(b, sizeof b, f, a...);
    return b;
}

// The fields are name, switches, commands, first line, prefix, line count and optional further
// line. Many cases issue a few more commands than the cap, so the count equals the cap. Where a
// watched LS address must stay covered, repeat() steps the EA instead.
const DiagCase k_cases[] = {
    // ---- MFC transfers ----
    {"DmaTraceOneImage",
     {{"SPU_DMATRACE", "4"}},
     [](spu_context* c) { other_image_then(c, [](spu_context* c) { repeat(c, 170, MFC_GET, kLsa, kEa, 16, 0x100); }); },
     [] { return std::string("[DMA] img=4 pc=0x01420 GET ea=0x00700000 lsa=0x01000 size=0x10 cmd=0x40 tag=3 rc=0"); },
     "[DMA] ", 160},
    {"DmaTraceAll",
     {{"SPU_DMATRACE_ALL", "1"}},
     [](spu_context* c) { other_image_then(c, [](spu_context* c) { repeat(c, 170, MFC_GET, kLsa, kEa, 16, 0x100); }); },
     [] { return std::string("[DMA] img=5 pc=0x01420 GET ea=0x00700000 lsa=0x01000 size=0x10 cmd=0x40 tag=3 rc=0"); },
     "[DMA] ", 160},
    {"DmaTraceRaw",
     {{"SPU_DMATRACE_RAW", "1"}},
     [](spu_context* c) {
         // 0x3FFF0 + 32 is 0x40010, past the 256 KiB local store. The failure counts as a transfer
         // but adds to neither the GETs nor the bytes.
         mfc(c, MFC_GET, 0x3FFF0, kEa, 32);  // overruns the LS: failed
         // The first 65535 of these bring the total to 65536 and print the line, with 65535 * 16 =
         // 1048560 bytes. The other 100 are far from a second full interval, so one line is
         // expected.
         repeat(c, 65535 + 100, MFC_GET, kLsa, kEa, 16, 0x100);
     },
     [] { return std::string("[DMA-raw] 65536 transfers: 65535 GET (1048560 bytes) 0 PUT (0 bytes) 1 failed"); },
     "[DMA-raw] ", 1},
    {"MfcTrace",
     {{"SPU_MFC_TRACE", "1"}},
     [](spu_context* c) { repeat(c, 520, MFC_GET, kLsa, kEa, 16, 0x100); },
     [] { return std::string("[mfc-trace] img=4 pc=0x01420 cmd=0x40 lsa=0x01000 ea=0x0000000000700000 size=0x10 tag=3"); },
     "[mfc-trace] ", 512},
    {"CmdHist",
     {{"SPU_CMDHIST", "4"}},
     [](spu_context* c) {
         // The switch value 4 is the interval: each round issues three GETs (0x40) and one PUT
         // (0x20), so each round ends with a line.
         for (int round = 0; round < 2; round++) {
             repeat(c, 3, MFC_GET, kLsa, kEa, 16, 0x100);
             mfc(c, MFC_PUT, kLsa, kEa, 16);
         }
     },
     [] { return std::string("[cmdhist] 4 commands: 0x20=1 0x40=3"); }, "[cmdhist] ", 2},
    {"PutHist",
     {{"SPU_PUTHIST", "2"}},
     [](spu_context* c) {
         // Two PUTs fill the first interval. The 2048-byte one is expected under "4K", the 16-byte
         // one under "16".
         mfc(c, MFC_PUT, kLsa, kEa, 16);
         mfc(c, MFC_PUT, kLsa, kEa, 2048);
         repeat(c, 2, MFC_PUT, kLsa, kEa, 16, 0x100);
     },
     [] { return std::string("[puthist] 2 puts: img4 16=1 4K=1"); }, "[puthist] ", 2},
    {"GetHist",
     {{"SPU_GETHIST", "2"}},
     [](spu_context* c) {
         mfc(c, MFC_GET, kLsa, kEa, 16);
         mfc(c, MFC_GET, kLsa, kEa, 2048);
         // Image 20 is expected under "img15" in the second line. That line still has image 4's
         // two GETs, so the histogram accumulates from report to report.
         c->image_id = 20;
         repeat(c, 2, MFC_GET, kLsa, kEa, 128, 0x100);
     },
     [] { return std::string("[gethist] 2 gets: img4 16=1 4K=1"); }, "[gethist] ", 2,
     [] { return std::string("[gethist] 4 gets: img4 16=1 4K=1 img15 128=2"); }},
    {"VramPc",
     {{"SPU_VRAMPC", "1"}},
     [](spu_context* c) {
         mfc(c, MFC_PUT, kLsa, kEa, 16);  // not RSX local memory
         repeat(c, 4096, MFC_PUT, kLsa, VM_RSX_LOCAL_BASE, 16, 0x100);
     },
     [] { return std::string("[vrampc] 4096 vram puts; by pc: 0x01420=4096"); }, "[vrampc] ", 1},
    {"H2lSrc",
     {{"SPU_H2LSRC", "1"}},
     [](spu_context* c) {
         // Had this GET been counted, its source address, 0x10000 higher, would appear as a page
         // of its own beside 0x00700000=4096.
         mfc(c, MFC_GET, kLsa, kEa + 0x10000, 16);  // issued outside the Host2Local code
         // With the pc at 0x400 the following GETs count as issued by the Host2Local code; with
         // kPc the one above did not.
         c->pc = 0x400;
         repeat(c, 4096, MFC_GET, kLsa, kEa, 16, 0x100);
     },
     [] { return std::string("[h2lsrc] 4096 Host2Local gets; by source page: 0x00700000=4096"); }, "[h2lsrc] ", 1},
    {"RowCov",
     {{"SPU_ROWCOV", "700000"}},
     [](spu_context* c) {
         // The map has 64 rows of 4096 bytes from the base, so this address is the first one after
         // row 63.
         mfc(c, MFC_PUT, kLsa, kEa + 64 * 4096, 16);  // past the last row
         // The EA alternates between +0 and +0x2000, which is rows 0 and 2 and gives "#.#"
         // followed by 61 dots. The 1024th PUT prints the map.
         repeat(c, 1024, MFC_PUT, kLsa, kEa, 16, 0, 0x2000);
     },
     [] { return "[rowcov] base=0x00700000 1024 puts rows: #.#" + std::string(61, '.'); }, "[rowcov] ", 1},
    {"WatchEa",
     {{"SPU_WATCHEA", "700008"}, {"SPU_WATCHEA_EVERY", "10"}},
     [](spu_context* c) {
         // Covers 0x00700010 to 0x0070001F while the watched word is at 0x00700008. The first line
         // says n=1, so this GET was not counted.
         mfc(c, MFC_GET, kLsa + 0x10, kEa + 0x10, 16);  // beside the watched word
         // The first 64 hits each print, then every tenth hit: 70 and 80 are reached within 84,
         // which makes 66 lines.
         repeat(c, 84, MFC_GET, kLsa, kEa, 16, 0x100);
     },
     [] { return "[watchea] img=4 pc=0x01420 GET ea=0x00700000 lsa=0x01000 size=0x10 n=1 rc=0 word=0x" +
                 guest_words(kEa + 8, 1).substr(1); },
     "[watchea] ", 66},
    {"WatchLsa",
     {{"SPU_WATCHLSA", "1008"}},
     [](spu_context* c) { repeat(c, 70, MFC_GET, kLsa, kEa, 16, 0, 0x100); },
     [] { return "[watchlsa] img=4 pc=0x01420 GET ea=0x00700000 lsa=0x01000 size=0x10 rc=0 word=0x" +
                 guest_words(kEa + 8, 1).substr(1); },
     "[watchlsa] ", 64},
    {"PutEa",
     {{"SPU_PUTEA", "700004"}},
     [](spu_context* c) {
         // Lands 0x200 above kLsa so that the LS bytes at 0x1000, which the PUT line prints, keep
         // their pattern from SetUp.
         mfc(c, MFC_GET, kLsa + 0x200, kEa, 16);  // a GET of the word: not a PUT
         repeat(c, 70, MFC_PUT, kLsa, kEa, 16, 0x100);
     },
     [] {
         return "[putea] img=4 pc=0x01420 PUT ea=0x00700000 lsa=0x01000 size=0x10 lr=0x00777 data:" +
                words([] {
                    // Rebuilds the first 16 bytes of SetUp's LS pattern instead of reading memory
                    // back. The buffer is static because words() reads it after this lambda has
                    // returned.
                    static uint8_t b[16];
                    for (uint32_t i = 0; i < 16; i++) b[i] = (uint8_t)(i * 5 + 3);
                    return b;
                }(),
                      4);
     },
     "[putea] ", 64},
    {"DmaWatch",
     {{"SPU_DMA_WATCH", "700004"}},
     [](spu_context* c) {
         // Writes 16 bytes at +0x100, so the watched word at +4 keeps the pattern that the
         // expected data shows.
         mfc(c, MFC_PUT, kLsa + 0x200, kEa + 0x100, 16);  // a PUT elsewhere
         repeat(c, 70, MFC_GET, kLsa, kEa, 16, 0x100);
     },
     [] { return "[dma-watch] img=4 pc=0x01420 GET ea=0x00700000 lsa=0x01000 size=0x10 lr=0x00777 data:" +
                 guest_words(kEa, 4); },
     "[dma-watch] ", 64},
    {"DmaRange",
     {{"SPU_DMA_RANGE", "700100,700200"}},
     [](spu_context* c) {
         // Ends at 0x0070000F, below the range's start at 0x00700100, so the first line must be
         // for the next GET.
         mfc(c, MFC_GET, kLsa, kEa, 16);
         repeat(c, 130, MFC_GET, kLsa + 0x100, kEa + 0x100, 16, 0x200);
     },
     [] { return std::string("[dma-range] img=4 pc=0x01420 GET ea=0x00700100 lsa=0x01100 size=0x10 rc=0"); },
     "[dma-range] ", 128},
    {"StackEa",
     {{"SPU_STACKEA_WATCH", "1"}},
     [](spu_context* c) {
         mfc(c, MFC_GET, kLsa, kEa, 16);
         // The expected EA 0x0FB01000 is the stack's low bound plus 0x1000. 40 GETs exceed the cap
         // of 32.
         repeat(c, 40, MFC_GET, kLsa, VM_MAIN_STACK_LOW + 0x1000, 16, 0x100);
     },
     [] { return std::string("[stackea] img=4 pc=0x01420 GET ea=0x0FB01000 lsa=0x01000 size=0x10 lr=0x00777 (main stack)"); },
     "[stackea] ", 32},
    {"DumpGet",
     {{"SPU_DUMP_GET", "3"}},
     [](spu_context* c) { repeat(c, 5, MFC_GET, kLsa, kEa, 16, 0x100); },
     [] { return "[dump-get] img=4 pc=0x01420 GET ea=0x00700000 lsa=0x01000 size=0x10:" + guest_words(kEa, 4); },
     "[dump-get] ", 3},
    {"DmaChk",
     {{"SPU_DMACHK", "1"}},
     [](spu_context* c) {
         // Aligned to its size of 16, so it must print nothing.
         mfc(c, MFC_GET, kLsa, kEa, 16);
         // 0x00700002 is not a multiple of 4. The LS address has the same low four bits, also
         // after the 0x10 step, so the EA's alignment is what gets reported.
         repeat(c, 70, MFC_GET, kLsa + 2, kEa + 2, 4, 0x10);
     },
     [] { return std::string("[dmachk] img=4 pc=0x01420 GET ea=0x00700002 lsa=0x01002 size=0x4: EA not aligned to its size"); },
     "[dmachk] ", 64},
    {"DmaSkipDump",
     {{"SPU_DMA_SKIP_DUMP", "1"}},
     [](spu_context* c) {
         mfc(c, MFC_GET, kLsa, kEa, 16);
         // r3 and r6 get distinct values and r4 and r5 stay zero, so a register printed in the
         // wrong place would show.
         c->gpr[3][0] = 0x33;
         c->gpr[6][0] = 0x66;
         // Ends at 0x40010, past the local store, so each of these fails. The EA is stepped
         // because the LS address has to stay at the end.
         repeat(c, 40, MFC_GET, 0x3FFF0, kEa, 32, 0, 0x100);
     },
     [] { return std::string("[dma-skip] img=4 pc=0x01420 GET ea=0x00700000 lsa=0x3FFF0 size=0x20 cmd=0x40 lr=0x00777 "
                             "r3=0x00000033 r4=0x00000000 r5=0x00000000 r6=0x00000066"); },
     "[dma-skip] ", 32},
    {"OvlDiag",
     {{"SPU_OVL_DIAG", "1"}},
     [](spu_context* c) {
         // 256 bytes is too small to be reported; the first line must be for the 512-byte GET that
         // follows.
         mfc(c, MFC_GET, kLsa, kEa, 256);
         repeat(c, 70, MFC_GET, kLsa, kEa, 512, 0x1000);
     },
     [] { return "[ovl-diag] img=4 pc=0x01420 GET ea=0x00700000 lsa=0x01000 size=0x200 head=" +
                 words((const uint8_t*)vm_host_range(kEa, 16), 4, "") + " ovl=0 spans: none"; },
     "[ovl-diag] ", 64},
    {"TagProbe",
     {{"SPU_TAGPROBE", "1"}},
     [](spu_context* c) {
         for (int i = 0; i < 51; i++) {
             // One wait by image 4 that must not print, then 50 by image 2, of which 40 do.
             c->image_id = i == 0 ? 4 : 2;
             // Mask 8 selects tag 3. Nothing is outstanding on it, so the status that comes back
             // equals the mask.
             kt::spu_wr(c, 22, 8);
             kt::spu_wr(c, 23, 2);
         }
     },
     [] { return std::string("[tagprobe] img=2 pc=0x01420 mask=0x00000008 status=0x00000008"); }, "[tagprobe] ", 40},
    {"CmdDump",
     {{"SPU_CMDDUMP", "1"}},
     [](spu_context* c) {
         c->image_id = 2;
         // Eight GETs against a cap of six "job" lines. The guest pattern repeats every 0x100
         // bytes, so each has the same dump: at +0x10 the first byte is 0x10 * 7 + 1 = 0x71.
         for (int i = 0; i < 8; i++) mfc(c, MFC_GET, 0xC00, kEa + 0x100 * i, 32);
     },
     [] { return std::string("[cmddump] job commands GET 0xC00 ea=0x000700000 size=0x20"); }, "[cmddump] job", 6,
     [] { return "[cmddump]  +0x010:" + guest_words(kEa + 0x710, 4); }},
    {"DmaImg",
     {{"COMPAT_DMA_IMG", "4"}},
     [](spu_context* c) { other_image_then(c, [](spu_context* c) { repeat(c, 260, MFC_GET, kLsa, kEa, 16, 0x100); }); },
     [] { return "[dma-img] img=4 pc=0x01420 GET ea=0x00700000 lsa=0x01000 size=0x10 rc=0 data:" + guest_words(kEa, 4); },
     "[dma-img] ", 256},
    // ---- Channels ----
    {"ChHistReads",
     {{"SPU_CHHIST", "4"}},
     [](spu_context* c) {
         // Six reads of channel 24, then two of channel 40, which is reported as "other". The
         // reports at 4 and 8 reads are cumulative: ch24=4, then ch24=6 other=2.
         for (int i = 0; i < 8; i++) kt::spu_rd(c, i < 6 ? 24 : 40);
     },
     [] { return std::string("[chr] 4 reads: ch24=4"); }, "[chr] ", 2,
     [] { return std::string("[chr] 8 reads: ch24=6 other=2"); }},
    {"ChHistWrites",
     {{"SPU_CHHIST", "4"}},
     [](spu_context* c) {
         for (int i = 0; i < 8; i++) kt::spu_wr(c, 22, 1);
     },
     [] { return std::string("[chw] 4 writes: ch22=4"); }, "[chw] ", 2},
    {"ChHistCounts",
     {{"SPU_CHHIST", "3"}},
     [](spu_context* c) {
         for (int i = 0; i < 6; i++) spu_rchcnt(c, 28);
     },
     [] { return std::string("[chc] 3 counts: ch28=3"); }, "[chc] ", 2},
    {"WhoPolls",
     {{"SPU_WHOPOLLS", "3"}, {"SPU_LSDUMP", "100"}},
     [](spu_context* c) {
         c->spu_id = 7;
         // Gives the eight dumped words at LS 0x100 recognizable contents, 00010203 to 1C1D1E1F.
         // The address comes from SPU_LSDUMP, which is read as hex.
         for (uint32_t i = 0; i < 32; i++) c->ls[0x100 + i] = (uint8_t)i;
         // Six counts at an interval of 3 give two reports, each a heading and one line for the
         // single SPU: four lines.
         for (int i = 0; i < 6; i++) spu_rchcnt(c, 29);
     },
     [] { return std::string("[whopolls] 3 counts:"); }, "[whopolls] ", 4,
     [] {
         return std::string("[whopolls]   spu=0x7 img=4 polls=3 ch=29 pc=0x01420 evstat=0x0 evmask=0x0 snr=0/0 "
                            "inmbox=0 resv=0@0x00000000 ls[0x00100]: 00010203 04050607 08090A0B 0C0D0E0F 10111213 "
                            "14151617 18191A1B 1C1D1E1F");
     }},
    {"AtomTrace",
     {{"SPU_ATOMTRACE", "5"}},
     [](spu_context* c) {
         // The switch value is the cap: five of the seven commands print. Status 4 is a GETLLAR
         // that succeeded.
         for (int i = 0; i < 7; i++) atomic(c, MFC_GETLLAR);
     },
     [] { return std::string("[atom] img=4 pc=0x01420 GETLLAR ea=0x00700080 lsa=0x02000 status=4"); }, "[atom] ", 5},
    {"AtomEa",
     {{"SPU_ATOM_EA", "700090"}, {"SPU_ATOM_EA_MAX", "3"}},
     [](spu_context* c) {
         atomic(c, MFC_GETLLAR, kLine + 0x100);  // another line
         // Even rounds are GETLLARs and odd ones PUTLLCs. The switch names 0x700090, inside the
         // 128-byte line at 0x700080, so the watch works on whole lines. Three of the five
         // commands print.
         for (int i = 0; i < 5; i++) atomic(c, i & 1 ? MFC_PUTLLC : MFC_GETLLAR);
     },
     [] { return "[atom-ea] img=4 pc=0x01420 GETLLAR ea=0x00700080 status=4 mem:" + guest_words(kLine, 2) + " data:" +
                 guest_words(kLine, 2); },
     "[atom-ea] ", 3},
    {"AtomEaFull64",
     {{"SPU_ATOM_EA", "700080"}, {"SPU_ATOM_FULL", "64"}},
     [](spu_context* c) { atomic(c, MFC_GETLLAR); },
     [] { return "[atom-ea] img=4 pc=0x01420 GETLLAR ea=0x00700080 status=4 mem:" + guest_words(kLine, 16) +
                 " data:" + guest_words(kLine, 16); },
     "[atom-ea] ", 1},
    {"AtomEaFull",
     {{"SPU_ATOM_EA", "700080"}, {"SPU_ATOM_FULL", "1"}},
     [](spu_context* c) { atomic(c, MFC_GETLLAR); },
     [] { return "[atom-ea] img=4 pc=0x01420 GETLLAR ea=0x00700080 status=4 mem:" + guest_words(kLine, 32) +
                 " data:" + guest_words(kLine, 32); },
     "[atom-ea] ", 1},
    {"SyncAtomic",
     {{"SPU_ATOM_EA", "700080"}},
     [](spu_context* c) {
         atomic(c, MFC_GETLLAR, kLine + 0x100);  // two lines on: not watched
         // The line right after the watched one is reported by its offset, +0x80, up to 64 times.
         for (int i = 0; i < 70; i++) atomic(c, MFC_GETLLAR, kLine + 0x80);
     },
     [] { return "[sync-atomic] img=4 pc=0x01420 GETLLAR line=+0x80 status=4 word0=0x" +
                 guest_words(kLine + 0x80, 1).substr(1); },
     "[sync-atomic] ", 64},
    {"SyncAtomicPutllc",
     {{"SPU_ATOM_EA", "700080"}},
     [](spu_context* c) {
         for (int i = 0; i < 100; i++) {
             // A PUTLLC uses up its reservation, so each round needs a new GETLLAR to get status
             // 0. The prefix of this case names PUTLLC, which keeps the GETLLAR lines out of the
             // count of 96.
             atomic(c, MFC_GETLLAR);
             atomic(c, MFC_PUTLLC);
         }
     },
     [] { return "[sync-atomic] img=4 pc=0x01420 PUTLLC line=+0x00 status=0 word0=0x" + guest_words(kLine, 1).substr(1); },
     "[sync-atomic] img=4 pc=0x01420 PUTLLC", 96},
    {"LlarWatch",
     {{"SPU_LLARWATCH", "700080"}},
     [](spu_context* c) {
         atomic(c, MFC_GETLLAR, kLine + 0x80);  // another line
         // The first eight print, then every 256th: 8 + 4096 / 256 = 24 lines. The LS address
         // alternates between two lines, so the summary at 4096 shows 2048 for each.
         for (int i = 0; i < 4096; i++) atomic(c, MFC_GETLLAR, kLine, kAtomLsa + (i & 1) * 0x80);
     },
     [] { return "[llar] n=1 img=4 pc=0x01420 lsa=0x02000 ea=0x00700080 word0=0x" + guest_words(kLine, 1).substr(1); },
     "[llar] ", 8 + 4096 / 256,
     [] { return std::string("[llar-lsa] 4096 getllars of 0x00700080 by lsa: 0x02000=2048 0x02080=2048"); }},
    {"PollTraceReads",
     {{"SPU_POLLTRACE", "1"}},
     [](spu_context* c) { poll_calls(c); },
     [] { return std::string("[rdch] 10 reads: ch24=10"); }, "[rdch] ", 1,
     [] { return std::string("[pollcnt] 1999988 counts: ch28=1999988"); }},
    {"PollTraceAtomics",
     {{"SPU_POLLTRACE", "1"}},
     [](spu_context* c) { poll_calls(c); },
     [] { return std::string("[atomcnt] GETLLAR=1 PUTLLC=1 PUTLLUC=0 PUTQLLUC=0"); }, "[atomcnt] ", 1},
    {"PutllcOk",
     {{"SPU_PUTLLC_WHY", "1"}},
     [](spu_context* c) {
         atomic(c, MFC_PUTLLC);  // without a reservation
         // The 100000th success prints the line, and the one failure above is the "(1 failed)" in
         // it. Ten more pairs show that no second line follows at once.
         for (int i = 0; i < 100000 + 10; i++) {
             atomic(c, MFC_GETLLAR);
             atomic(c, MFC_PUTLLC);
         }
     },
     [] { return std::string("[putllc-ok] 100000 successful PUTLLCs (1 failed)"); }, "[putllc-ok] ", 1},
    {"PutllcWhy",
     {{"SPU_PUTLLC_WHY", "1"}},
     [](spu_context* c) {
         for (int i = 0; i < 2; i++) {
             // The reservation is held on the next line when the PUTLLC goes to kLine: this is the
             // "other line=2" of the report.
             atomic(c, MFC_GETLLAR, kLine + 0x80);
             atomic(c, MFC_PUTLLC);
         }
         for (int i = 0; i < 3; i++) {
             atomic(c, MFC_GETLLAR);
             // 0x1000 + i differs from the word the GETLLAR has just read in each round, so the
             // line's contents no longer match the reservation and the PUTLLC fails as "line
             // changed".
             kt::poke32(kLine, 0x1000 + i);  // behind the store protocol's back
             atomic(c, MFC_PUTLLC);
         }
         // Five failures have gone before, so 499995 more without a reservation reach 500000 and
         // print the report. The last ten go past it.
         for (int i = 0; i < 500000 - 5 + 10; i++) atomic(c, MFC_PUTLLC);
     },
     [] { return std::string("[putllc-why] 500000 failed PUTLLCs: no reservation=499995 other line=2 line changed=3"); },
     "[putllc-why] ", 1},
    {"VidChainGetllar",
     {{"COMPAT_VID_CHAIN", "1"}, {"SPU_ATOMTRACE", "2"}},
     [](spu_context* c) {
         atomic(c, MFC_GETLLAR);  // no taskset context yet
         const uint32_t mark = __builtin_bswap32(0xA70);
         // The marker is the word 0xA70 at LS 0x27C4, swapped because the local store is
         // big-endian. It lies outside the line the atomics use (0x2000 to 0x207F), so the
         // GETLLARs do not overwrite it.
         memcpy(c->ls + 0x27C4, &mark, 4);
         for (int i = 0; i < 30; i++) atomic(c, MFC_GETLLAR);
     },
     [] { return "[vid-chain] GETLLAR img=4 pc=0x01420 ea=0x00700080 line:" + guest_words(kLine, 32); },
     "[vid-chain] GETLLAR", 24},
    {"VidChainPutllc",
     {{"COMPAT_VID_CHAIN", "1"}, {"SPU_ATOMTRACE", "2"}},
     [](spu_context* c) {
         const uint32_t mark = __builtin_bswap32(0xA70);
         memcpy(c->ls + 0x27C4, &mark, 4);
         for (int i = 0; i < 30; i++) {
             // The GETLLAR loads the line and the PUTLLC stores it back unchanged, so "was" and
             // "now" are expected to show the same 32 words.
             atomic(c, MFC_GETLLAR);
             atomic(c, MFC_PUTLLC);
         }
     },
     [] { return "[vid-chain] PUTLLC img=4 pc=0x01420 ea=0x00700080 status=0 was:" + guest_words(kLine, 32) +
                 " now:" + guest_words(kLine, 32); },
     "[vid-chain] PUTLLC", 24},
};

// The case name becomes part of the test's name, so it must be unique and use characters that
// gtest accepts there.
INSTANTIATE_TEST_SUITE_P(Switches, SpuDiagLines, ::testing::ValuesIn(k_cases),
                         [](const ::testing::TestParamInfo<DiagCase>& i) { return std::string(i.param.name); });

// ---- Compatibility switches and the overlay dump -------------------------------------

class SpuMfcCompat : public kt::GuestMemoryTest {
protected:
    // Fills no guest memory and sets no switch: each test writes the bytes it needs and sets its
    // switches before its first command.
    void SetUp() override {
        ctx = kt::new_spu_context(4);
        ctx->pc = kPc;
    }
    void TearDown() override {
        spu_mfc_release(ctx.get());
        spu_coh_unregister(ctx.get());
    }
    std::unique_ptr<spu_context> ctx;
};

// The first 16 bytes of an SPU ELF noted as the last imported image.
void note_image(uint32_t at) {
    // Assembles a one-instruction program so that guest memory holds a real ELF header, whose
    // first bytes, 7F 45 4C 46, differ from the page at address zero.
    const std::vector<uint8_t> elf = spu_asm_write_elf(kt::spu_assemble(".org 0x100\nstop 0x102\n"));
    kt::poke_bytes(at, elf.data(), elf.size());
    kt::StdCapture quiet(2);
    spu_raw_note_image(at, 0x100);
    // A failed ASSERT leaves this helper but not the test that called it.
    ASSERT_EQ(spu_raw_last_import_ea(), at);
}

class SpuDspImage : public SpuMfcCompat, public ::testing::WithParamInterface<bool> {};

// Issues one GET from EA 0 after an image has been noted. With the switch on, the local store must
// receive the image's first bytes and a line must be logged; with it off, the bytes at address 0
// and no line.
TEST_P(SpuDspImage, RedirectsGetsFromEaZeroToTheLastImportedImage) {
    const bool on = GetParam();
    if (on) {
        KT_NEEDS_FRESH_PROCESS("SPU_DSP_IMAGE_EA");
        kt::set_switch("SPU_DSP_IMAGE_EA", "1");
    }
    note_image(kEa);
    // Saved before the GET as the expected data for the case with the switch off.
    const std::string zero_page = kt::peek_bytes(0, 16);
    kt::StdCapture err(2);
    mfc(ctx.get(), MFC_GET, kLsa, 0, 16);
    const std::string log = err.take();
    EXPECT_EQ(std::string((const char*)ctx->ls + kLsa, 16), on ? kt::peek_bytes(kEa, 16) : zero_page);
    // If the two sources held equal bytes, the comparison above would pass whichever one was read.
    EXPECT_NE(zero_page, kt::peek_bytes(kEa, 16));
    EXPECT_EQ(log.find("[dsp-image] img=4 pc=0x01420 GET ea=0 size=0x10 -> 0x00700000 (last imported image)\n") !=
                  std::string::npos,
              on)
        << log;
}

INSTANTIATE_TEST_SUITE_P(OffAndOn, SpuDspImage, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "On" : "Off"; });

// The two flags stand for COMPAT_VID_CHAIN and COMPAT_NO_VID_R4. The second matters only together
// with the first; alone it must change nothing.
struct VidCase {
    const char* name;
    bool chain, no_r4;
};

void PrintTo(const VidCase& k, std::ostream* os) { *os << k.name; }

class SpuVidChain : public SpuMfcCompat, public ::testing::WithParamInterface<VidCase> {};

// Runs the same policy-sized GET before and after pm_mode is set, then once more, and checks the
// image id, r4 and the log line after the second.
TEST_P(SpuVidChain, OnePolicyGetForcesImage23AndTheTasksetRegister) {
    const VidCase& k = GetParam();
    if (k.chain || k.no_r4) {
        KT_NEEDS_FRESH_PROCESS("COMPAT_VID_CHAIN and COMPAT_NO_VID_R4");
        kt::set_switch("COMPAT_VID_CHAIN", k.chain ? "1" : nullptr);
        kt::set_switch("COMPAT_NO_VID_R4", k.no_r4 ? "1" : nullptr);
    }
    // Marker values in the first two lanes, so that a register left alone can be told from one
    // that was written.
    ctx->gpr[4][0] = 0x44;
    ctx->gpr[4][1] = 0x45;
    // Must neither change the image nor use up the one time the switch acts, as the next GET still
    // expects the change.
    mfc(ctx.get(), MFC_GET, 0x2700, kEa, 128);  // not a policy module yet
    EXPECT_EQ(ctx->image_id, 4);
    ctx->pm_mode = 1;
    kt::StdCapture err(2);
    mfc(ctx.get(), MFC_GET, 0x2700, kEa + 0x100, 128);
    const std::string log = err.take();
    EXPECT_EQ(ctx->image_id, k.chain ? SPU_VID_CHAIN_IMAGE : 4);
    const bool r4 = k.chain && !k.no_r4;
    EXPECT_EQ(ctx->gpr[4][0], r4 ? 0u : 0x44u);
    // r4 receives the GET's EA as a 64-bit value, high word first: lane 0 becomes 0 and lane 1
    // becomes 0x00700100.
    EXPECT_EQ(ctx->gpr[4][1], r4 ? kEa + 0x100 : 0x45u);
    // The newline ends both texts, so the short form cannot match the start of the long one.
    // Without the chain switch the line must be absent.
    EXPECT_EQ(log.find(r4 ? "[vid-chain] img=4 pc=0x01420 policy GET ea=0x00700100 -> LS 0x02700: image 23, r4 = taskset\n"
                          : "[vid-chain] img=4 pc=0x01420 policy GET ea=0x00700100 -> LS 0x02700: image 23\n") !=
                  std::string::npos,
              k.chain)
        << log;
    // Once a process.
    ctx->image_id = 4;
    // The image id was put back to 4, so forcing it a second time would be visible here.
    mfc(ctx.get(), MFC_GET, 0x2700, kEa + 0x200, 128);
    EXPECT_EQ(ctx->image_id, 4);
}

INSTANTIATE_TEST_SUITE_P(Switches, SpuVidChain,
                         ::testing::Values(VidCase{"Off", false, false}, VidCase{"On", true, false},
                                           VidCase{"OnWithoutR4", true, true}, VidCase{"NoR4Alone", false, true}),
                         [](const ::testing::TestParamInfo<VidCase>& i) { return std::string(i.param.name); });

// The flag needs both conditions: image 22 with 256 bytes and image 21 with 512 leave it at 0,
// image 22 with 272 raises it. 272 is the next valid DMA size after 256, which puts the limit just
// above 256.
TEST_F(SpuMfcCompat, Image22StreamGetsRaiseTheVideoFlag) {
    ctx->image_id = 22;
    // The flag is global to the process, so it is cleared before the test and again at its end.
    __atomic_store_n(&g_vid_stream_dma, 0u, __ATOMIC_RELAXED);
    mfc(ctx.get(), MFC_GET, kLsa, kEa, 256);
    EXPECT_EQ(g_vid_stream_dma, 0u);
    ctx->image_id = 21;
    mfc(ctx.get(), MFC_GET, kLsa, kEa, 512);
    EXPECT_EQ(g_vid_stream_dma, 0u);
    ctx->image_id = 22;
    mfc(ctx.get(), MFC_GET, kLsa, kEa, 272);
    EXPECT_EQ(g_vid_stream_dma, 1u);
    __atomic_store_n(&g_vid_stream_dma, 0u, __ATOMIC_RELAXED);
}

// A file that cannot be opened gives an empty string, which then fails the comparison with the
// expected bytes.
std::string file_text(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST_F(SpuMfcCompat, DumpOvlWritesEachStreamedBodyOnce) {
    KT_NEEDS_FRESH_PROCESS("SPU_DUMP_OVL");
    kt::TempDir dir;
    // The value is the output directory and the LS address at which a body starts, separated by a
    // comma.
    kt::set_switch("SPU_DUMP_OVL", (dir.path() + ",0x4000").c_str());
    std::vector<uint8_t> g(0x30000);
    for (uint32_t i = 0; i < g.size(); i++) g[i] = (uint8_t)(i * 13 + 1);
    kt::poke_bytes(kEa, g.data(), g.size());
    kt::StdCapture err(2);
    mfc(ctx.get(), MFC_GET, 0x5000, kEa, 256);          // another LS address
    mfc(ctx.get(), MFC_GET, 0x4000, kEa, 128);          // too small
    mfc(ctx.get(), MFC_GET, 0x4000, kEa, 256);          // starts the file
    // Follows on directly in both address spaces: 0x4000 + 256 and kEa + 256. It is appended
    // without a line of its own, so the log says size=256 while the file ends up with 256 + 512 =
    // 768 bytes.
    mfc(ctx.get(), MFC_GET, 0x4100, kEa + 0x100, 512);  // continues it
    mfc(ctx.get(), MFC_GET, 0x4000, kEa, 256);          // seen before: nothing
    const std::string path = dir.path() + "/ovl_00700000.bin";
    EXPECT_EQ(err.take(), "[spu-ovl-dump] img=4 body ea=0x00700000 size=256 -> " + path + "\n");
    EXPECT_EQ(file_text(path), kt::peek_bytes(kEa, 768));
    // 256 addresses are remembered; later new ones are not dumped.
    kt::StdCapture more(2);
    // kEa already holds one of the 256 places, so 255 of these new addresses are dumped and the
    // last is not.
    for (uint32_t i = 1; i <= 256; i++) mfc(ctx.get(), MFC_GET, 0x4000, kEa + 0x100 * i, 256);
    EXPECT_EQ(lines_with(more.take(), "[spu-ovl-dump] ").size(), 255u);
}

TEST_F(SpuMfcCompat, AtomEaPublishesTheSyncLineAtTheFirstChannelAccess) {
    KT_NEEDS_FRESH_PROCESS("SPU_ATOM_EA");
    // An address in the middle of a line: 0x700094 rounded down to 128 bytes is the 0x700080
    // expected below.
    kt::set_switch("SPU_ATOM_EA", "0x700094");
    // Setting the switch alone publishes nothing; the channel read that follows is what triggers
    // it.
    ASSERT_EQ(__atomic_load_n(&g_barrier_sync_watch, __ATOMIC_RELAXED), 0u);
    kt::spu_rd(ctx.get(), 24);
    EXPECT_EQ(__atomic_load_n(&g_barrier_sync_watch, __ATOMIC_RELAXED), 0x700080u);
    // The watch counts successful PUTLLCs on its line.
    const uint32_t before = g_spu_putllc_sync_hit;
    // Takes the reservation that the PUTLLC needs to succeed, since failures do not raise the
    // counter.
    atomic(ctx.get(), MFC_GETLLAR);
    atomic(ctx.get(), MFC_PUTLLC);
    EXPECT_EQ(g_spu_putllc_sync_hit, before + 1);
    // The watch is global to the process, so it is withdrawn again.
    vm_barrier_sync_watch_publish(0);
}

}  // namespace

namespace {

// Two SPUs on two host threads with the counting diagnostics on: every
// count lands (the periodic lines come out exactly as often as asked) and
// the thread sanitizer's runs see no race in the diagnostics' records.
TEST_F(SpuMfcCompat, TwoSpusShareTheDiagnosticCounters) {
    KT_NEEDS_FRESH_PROCESS("the counting diagnostics");
    const std::pair<const char*, const char*> on[] = {
        {"SPU_CHHIST", "1000"},     {"SPU_WHOPOLLS", "1000"}, {"SPU_ATOM_EA", "700080"}, {"SPU_LLARWATCH", "700080"},
        {"SPU_CMDHIST", "1000"},    {"SPU_GETHIST", "1000"},  {"SPU_VRAMPC", "1"},        {"SPU_POLLTRACE", "1"},
        {"SPU_PUTLLC_WHY", "1"},
    };
    for (const auto& [name, value] : on) kt::set_switch(name, value);
    constexpr int kRounds = 4000;
    // Each thread creates, uses and releases its own context; what the two share is guest memory
    // and the diagnostics' counters.
    auto work = [](int id) {
        auto c = kt::new_spu_context(4);
        c->spu_id = (uint32_t)id;
        for (int i = 0; i < kRounds; i++) {
            spu_rchcnt(c.get(), 28);
            mfc(c.get(), MFC_GET, kLsa + (i & 1) * 0x100, kEa, 16);
            atomic(c.get(), MFC_GETLLAR);
            // May fail when the other thread has stored to the line in between. The totals checked
            // below count commands issued, not successes, so they do not depend on the
            // interleaving.
            atomic(c.get(), MFC_PUTLLC);
        }
        spu_mfc_release(c.get());
        spu_coh_unregister(c.get());
    };
    kt::StdCapture err(2);
    std::thread a(work, 1), b(work, 2);
    // Both threads must have finished before the capture is taken, or late lines would be missing
    // from the counts.
    a.join();
    b.join();
    const std::string text = err.take();
    // Per thread and round: one count, 6 channel writes for the GET and
    // 2 x 3 for the atomics.
    EXPECT_EQ(lines_with(text, "[chc] ").size(), 2u * kRounds / 1000);
    // 2 threads * 4000 rounds * 12 writes = 96000 writes, one line for each 1000: 96.
    EXPECT_EQ(lines_with(text, "[chw] ").size(), 2u * kRounds * 12 / 1000);
    // Eight lines for 8000 GETs: the atomics go through the same command channel but are not part
    // of this histogram.
    EXPECT_EQ(lines_with(text, "[cmdhist] ").size(), 2u * kRounds / 1000);
    EXPECT_EQ(lines_with(text, "[gethist] ").size(), 2u * kRounds / 1000);
    // Each report names the SPUs that had counted by then.
    const size_t spus = lines_with(text, "[whopolls]   spu=").size();
    // The per-SPU lines share the headings' prefix, so they are subtracted to leave the eight
    // headings.
    EXPECT_EQ(lines_with(text, "[whopolls] ").size() - spus, 2u * kRounds / 1000);
    // A report lists one or two SPUs depending on how the threads interleave, so just the lower
    // bound of one per report is fixed.
    EXPECT_GE(spus, 2u * kRounds / 1000);
    // Both threads' GETLLARs go into one count of 8000: the first eight lines plus 8000 / 256 = 31
    // periodic ones make 39.
    EXPECT_EQ(lines_with(text, "[llar] ").size(), 8u + 2 * kRounds / 256);
}

}  // namespace
