/*
 * Tests guest loads and stores: byte order, the null page, the upper bound with the raw-SPU
 * windows, write stamps, the spin detector, the debugging switches and the stores made for
 * firmware and kernel results. Many tests are tables whose rows go through read_n and write_n,
 * with standard error captured around the access and memory inspected afterwards. Report limits
 * count over the whole process, so tests that need the first reports or a switch ask for a fresh
 * process. Tests that change the active context or the memory bound put them back, since later
 * accesses depend on both.
 */
#include <pthread.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "diag_text.h"
#include "fresh_process.h"
#include "kit.h"
#include "runtime/core/ppu_context.h"
#include "runtime/core/vm_access.h"
#include "runtime/core/vm_stamp.h"
#include "runtime/diag/vm_diag.h"
#include "waits.h"

namespace {

class VmAccess : public kt::GuestMemoryTest {
protected:
    // The report lines compared below come from the installed diagnostics, so they have to be in
    // place before a test's first access.
    void SetUp() override { kt::install_diagnostics(); }
};

// The attribute lets the compiler check arguments against the format. It stands on a separate
// declaration because GCC does not accept it in this position on a definition.
std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* f, ...) {
    // Text beyond 511 characters is cut off; the lines built here are far shorter.
    char buf[512];
    va_list ap;
    va_start(ap, f);
    vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return buf;
}

// The address is passed on with all 64 bits, so cutting it to 32 is left to the access under test.
// A width other than 1, 2 or 4 reads a doubleword.
uint64_t read_n(int width, uint64_t ea) {
    switch (width) {
    case 1: return vm_read8(ea);
    case 2: return vm_read16(ea);
    case 4: return vm_read32(ea);
    default: return vm_read64(ea);
    }
}

// The value is not masked here, so tests can check that a narrow store ignores the bits above its
// width.
void write_n(int width, uint64_t ea, uint64_t v) {
    switch (width) {
    case 1: vm_write8(ea, v); break;
    case 2: vm_write16(ea, v); break;
    case 4: vm_write32(ea, v); break;
    default: vm_write64(ea, v); break;
    }
}

// ---- byte order against the assembler --------------------------------------

std::string assembled_blob() {
    std::ifstream f(KESTRUNE_BE_BLOB, std::ios::binary);
    // A file that cannot be opened gives an empty string, which the caller's size check turns into
    // a clear failure.
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

TEST_F(VmAccess, ByteOrderMatchesAssembledConstants) {
    const std::string blob = assembled_blob();
    ASSERT_EQ(blob.size(), 64u) << "reference blob " << KESTRUNE_BE_BLOB;
    // The rows cover the 64 bytes with no gap or overlap, so the store pass below can rebuild the
    // whole blob. From offset 17 on, many of the values are misaligned.
    struct { uint32_t off; int width; uint64_t value; } consts[] = {
        {0, 1, 0x01}, {1, 1, 0x80}, {2, 2, 0x1234}, {4, 4, 0x89ABCDEF}, {8, 8, 0x0123456789ABCDEF},
        {16, 1, 0xFE}, {17, 4, 0xCAFEF00D}, {21, 2, 0xBEEF}, {23, 8, 0xFEDCBA9876543210},
        {31, 4, 0xFFFFFFFE}, {35, 2, 0x8001}, {37, 1, 0x7F}, {38, 8, 0x8000000000000001},
        {46, 4, 0x3FC00000}, {50, 8, 0xC002000000000000}, {58, 4, 0}, {62, 2, 0xFFFF},
    };
    // The doubleword at +8 straddles a page boundary.
    const uint32_t base = 0x00100FF6;
    // With this base the doubleword at +8 starts at 0x00100FFE: two bytes lie before the page
    // boundary at 0x00101000 and six after it.
    kt::poke_bytes(base, blob.data(), blob.size());
    for (auto& c : consts) {
        EXPECT_EQ(read_n(c.width, base + c.off), c.value) << "offset " << c.off;
        // Only the low 32 bits of the address argument count.
        EXPECT_EQ(read_n(c.width, (0xABCDull << 32) | (base + c.off)), c.value) << "offset " << c.off;
    }

    // Wipes the bytes just loaded, so a store that writes too little or to the wrong place shows
    // in the final comparison.
    ASSERT_TRUE(vm_fill_guest(base, 0x5A, blob.size()));
    for (auto& c : consts) {
        // Bits above the store's width are not stored.
        uint64_t above = c.width == 8 ? 0 : 0xA5A5A5A5A5A5A5A5ull << (8 * c.width);
        // A byte store of 0x01 is handed 0xA5A5A5A5A5A5A501. Width 8 has no bits above it, and a
        // shift by 64 would be undefined, hence the zero for that case.
        write_n(c.width, base + c.off, c.value | above);
    }
    EXPECT_EQ(kt::peek_bytes(base, blob.size()), blob);

    // Stores take the low bytes of a wider value.
    vm_write16(base, 0xFFFFFFFFFFFF1234ull);
    // Stores FF from 0x1FF at +2; the word that follows puts 89 AB CD EF at +3, an odd address.
    vm_write8(base + 2, 0x1FFull);
    vm_write32(base + 3, 0xDEADBEEF89ABCDEFull);
    EXPECT_EQ(kt::peek_bytes(base, 7), std::string("\x12\x34\xFF\x89\xAB\xCD\xEF", 7));
}

// ---- the null page ------------------------------------------------------------

TEST_F(VmAccess, NullPageLoadsAreReportedAndPerformed) {
    // Leaves bytes 01 to 08 at addresses 0 to 7, so at address 4 a byte load gives 05, a halfword
    // 0506 and a word 05060708.
    kt::poke64(0x0, 0x0102030405060708ull);
    kt::poke32(0xFFFC, 0xA1B2C3D4);
    kt::poke32(0x10000, 0x11223344);
    // Loads are reported below 0x10000: 0xFFFC is the last word inside and 0x10000 the first one
    // outside. A report does not change the value returned.
    struct { int width; uint32_t ea; uint64_t value; const char* err; } cases[] = {
        {2, 0x4, 0x0506, ""},  // halfword loads are never reported
        {1, 0x4, 0x05, "[null-read] guest read8 from 0x00000004 (NULL+0x4) by guest-fn=0x00000000\n"},
        {4, 0x4, 0x05060708, "[null-read] guest read32 from 0x00000004 (NULL+0x4) by guest-fn=0x00000000\n"},
        {8, 0x0, 0x0102030405060708, "[null-read] guest read64 from 0x00000000 (NULL+0x0) by guest-fn=0x00000000\n"},
        {4, 0xFFFC, 0xA1B2C3D4, "[null-read] guest read32 from 0x0000FFFC (NULL+0xFFFC) by guest-fn=0x00000000\n"},
        {4, 0x10000, 0x11223344, ""},
    };
    for (auto& c : cases) {
        kt::StdCapture err(2);
        EXPECT_EQ(read_n(c.width, c.ea), c.value) << c.width << "@" << c.ea;
        EXPECT_EQ(err.take(), c.err) << c.width << "@" << c.ea;
    }
}

TEST_F(VmAccess, NullPageStoresAreDroppedAndReported) {
    // The limit for stores is lower than for loads: 0x0FFC is dropped, 0x1000 is performed.
    struct { int width; uint32_t ea; uint64_t value; bool dropped; const char* err; } cases[] = {
        {4, 0x0FFC, 0x12345678, true,
         "[null-write] guest wrote32 0x12345678 to 0x00000FFC (NULL+0xFFC) by guest-fn=0x00000000 -- DROPPED\n"},
        {4, 0x1000, 0x12345678, false, ""},
        {1, 0x0010, 0x1AB, true,
         "[null-write] guest wrote8 0xAB to 0x00000010 (NULL+0x10) by guest-fn=0x00000000 -- DROPPED\n"},
        {2, 0x0FFE, 0xCAFE, true,
         "[null-write] guest wrote16 0xCAFE to 0x00000FFE (NULL+0xFFE) by guest-fn=0x00000000 -- DROPPED\n"},
        // A doubleword is reported by its upper word.
        {8, 0x0FF8, 0x1122334455667788, true,
         "[null-write] guest wrote64 0x11223344 to 0x00000FF8 (NULL+0xFF8) by guest-fn=0x00000000 -- DROPPED\n"},
        {8, 0x1008, 0x1122334455667788, false, ""},
    };
    for (auto& c : cases) {
        // The filler makes a dropped store provable, because the bytes must still be 0xEE
        // afterwards.
        ASSERT_TRUE(vm_fill_guest(c.ea, 0xEE, c.width));
        kt::StdCapture err(2);
        write_n(c.width, c.ea, c.value);
        EXPECT_EQ(err.take(), c.err) << c.width << "@" << c.ea;
        // A dropped store must leave the filler. For a performed one the bytes are fetched here
        // and checked against the value in the loop below.
        std::string want = c.dropped ? std::string(c.width, '\xEE') : kt::peek_bytes(c.ea, c.width);
        if (!c.dropped) {
            // Big-endian order puts the highest byte first: for the word 0x12345678, byte 0 is the
            // value shifted right by 24, 0x12, and byte 3 is 0x78.
            for (int i = 0; i < c.width; i++)
                EXPECT_EQ((uint8_t)want[i], (uint8_t)(c.value >> 8 * (c.width - 1 - i))) << c.width << "@" << c.ea;
        }
        EXPECT_EQ(kt::peek_bytes(c.ea, c.width), want) << c.width << "@" << c.ea;
    }
}

TEST_F(VmAccess, NullReadReportStopsAfterSixteen) {
    KT_NEEDS_FRESH_PROCESS("the first sixteen null-page read reports");
    kt::StdCapture err(2);
    // One load more than the limit. The sixteenth line carries the closing notice at its end, and
    // the seventeenth load prints nothing.
    for (int i = 0; i < 17; i++) vm_read32(0x100 + 4 * i);
    std::string want;
    for (int i = 0; i < 16; i++)
        want += fmt("[null-read] guest read32 from 0x%08X (NULL+0x%X) by guest-fn=0x00000000%s\n", 0x100 + 4 * i,
                    0x100 + 4 * i, i == 15 ? "  [further NULL reads not reported]" : "");
    EXPECT_EQ(err.take(), want);
}

TEST_F(VmAccess, NullWriteReportStopsAfterEight) {
    KT_NEEDS_FRESH_PROCESS("the first eight null-page store reports");
    ASSERT_TRUE(vm_fill_guest(0, 0, 0x1000));
    kt::StdCapture err(2);
    // Ten stores give eight reports, then a notice on a line of its own, then silence.
    for (int i = 0; i < 10; i++) vm_write32(0x200 + 4 * i, 0xFFFFFFFF);
    std::string want;
    for (int i = 0; i < 8; i++)
        want += fmt("[null-write] guest wrote32 0xFFFFFFFF to 0x%08X (NULL+0x%X) by guest-fn=0x00000000 -- DROPPED\n",
                    0x200 + 4 * i, 0x200 + 4 * i);
    want += "[null-write] further stores into the null page are dropped without a word\n";
    EXPECT_EQ(err.take(), want);
    // The 40 bytes are all ten words, so the stores that went unreported were dropped as well.
    EXPECT_EQ(kt::peek_bytes(0x200, 40), std::string(40, '\0'));
}

TEST_F(VmAccess, NullReportsSwitchedOff) {
    KT_NEEDS_FRESH_PROCESS("PS3_NULL_READ and PS3_NULL_WRITE");
    kt::set_switch("PS3_NULL_READ", "0");
    kt::set_switch("PS3_NULL_WRITE", "0");
    kt::StdCapture err(2);
    vm_write32(0x10, 0);
    vm_write32(0x10, 0x0BADF00D);
    // Switching the store report off also stops the dropping: the second store has reached memory.
    EXPECT_EQ(vm_read32(0x10), 0x0BADF00Du);
    EXPECT_EQ(err.take(), "");
}

// A forward sweep through a null pointer is dropped as a whole.
TEST_F(VmAccess, NullStoreSweepIsContained) {
    KT_NEEDS_FRESH_PROCESS("PS3_NULL_SWEEP");
    kt::set_switch("PS3_NULL_SWEEP", "1");
    ppu_context t2{}, t3{};
    t2.tid = 2;
    t3.tid = 3;
    // The drop at 0x10 arms the sweep for t2. 0x1000 is 0xFF0 above it and is dropped, which
    // raises the highest address, so 0x1F00 is still within 4 KiB of that. 0x10000 is not: the
    // sweep ends there, and the next store to 0x1000 goes through.
    struct { ppu_context* ctx; uint32_t ea; bool dropped; } steps[] = {
        {&t2, 0x10, true},      // arms the sweep
        {&t2, 0x1000, true},    // within 4 KiB of the highest EA dropped
        {&t3, 0x1800, false},   // another thread is not swept
        {nullptr, 0x1804, false},
        {&t2, 0x1F00, true},
        {&t2, 0x10000, false},  // too far: the sweep ends
        {&t2, 0x1000, false},
    };
    kt::StdCapture err(2);
    for (auto& s : steps) {
        // Clears the word so that a performed store can be told from a dropped one. Addresses in
        // the null page are neither prepared nor checked.
        if (s.ea >= 0x1000) kt::poke32(s.ea, 0);
        // A sweep belongs to the thread whose context is active at the store. The null entry
        // checks that a store with no context is left alone.
        g_active_ctx = s.ctx;
        vm_write32(s.ea, 0xA5A5A5A5);
        g_active_ctx = nullptr;
        if (s.ea >= 0x1000) {
            EXPECT_EQ(kt::peek32(s.ea), s.dropped ? 0u : 0xA5A5A5A5u) << std::hex << s.ea;
        }
    }
    std::string out = err.take();
    EXPECT_NE(out.find("[null-write] sweep contained, ended at 0x00001F00\n"), std::string::npos) << out;
    // Zero means that no sweep is armed.
    EXPECT_EQ(g_null_sweep_hi, 0u);

    // More than 4 KiB from the first dropped store ends it at once.
    g_active_ctx = &t2;
    vm_write32(0x10, 0);
    kt::poke32(0x1800, 0);
    vm_write32(0x1800, 0xA5A5A5A5);
    g_active_ctx = nullptr;
    // 0x1800 is 0x17F0 above 0x10, more than 4 KiB, so the store is performed even though a sweep
    // had just been armed.
    EXPECT_EQ(kt::peek32(0x1800), 0xA5A5A5A5u);
}

// ---- the top of guest memory ---------------------------------------------------

TEST_F(VmAccess, TopOfGuestMemory) {
    // Ordinary memory ends at 0xE0000000 and the raw-SPU windows follow up to 0xE05FFFFF. An
    // access must lie wholly in one of the two, so a halfword at 0xDFFFFFFF is refused. Four bytes
    // at 0xFFFFFFFC end at 0 in 32-bit arithmetic, which must not pass for an address in range.
    struct { int width; uint64_t ea; bool in_range; } cases[] = {
        {1, 0xDFFFFFFF, true}, {1, 0xE0000000, true},  // the first raw-SPU window
        {1, 0xE05FFFFF, true}, {1, 0xE0600000, false},
        {2, 0xDFFFFFFE, true}, {2, 0xDFFFFFFF, false},
        {4, 0xDFFFFFFC, true}, {4, 0xDFFFFFFE, false},
        {8, 0xDFFFFFF8, true}, {8, 0xDFFFFFF9, false},
        {4, 0xFFFFFFFC, false}, {8, 0xFFFFFFFF, false},
        {4, 0x1DFFFFFFCull, true},  // the upper half of the argument is ignored
    };
    for (auto& c : cases) {
        uint32_t ea = (uint32_t)c.ea;
        SCOPED_TRACE(fmt("%d@0x%llX", c.width, (unsigned long long)c.ea));
        // Fills the last 16 bytes below the bound, so that even a partly performed store would
        // show.
        ASSERT_TRUE(vm_fill_guest(0xDFFFFFF0, 0x33, 16));
        const std::string before = kt::peek_bytes(0xDFFFFFF0, 16);
        // Keeps as many of the top bytes as the access is wide: 0x8877 for a halfword, 0x88776655
        // for a word.
        const uint64_t value = 0x8877665544332211ull >> (64 - 8 * c.width);
        std::string oob = fmt("[vm] OOB access 0x%08X (+%u)\n", ea, c.width);
        kt::StdCapture err(2);
        write_n(c.width, c.ea, value);
        uint64_t got = read_n(c.width, c.ea);
        std::string out = err.take();
        if (c.in_range) {
            EXPECT_EQ(got, value);
            EXPECT_EQ(out, "");
        } else {
            EXPECT_EQ(got, 0u);
            // One line for the store and one for the load.
            EXPECT_EQ(out, oob + oob);
            EXPECT_EQ(kt::peek_bytes(0xDFFFFFF0, 16), before);
        }
    }
}

// Past the raw-SPU windows nothing answers.
constexpr uint32_t k_beyond = 0xE0600000u;

// The out-of-range lines are the process's first 40: alone in its process a
// test sees all it expects, after others the ones left of the 40.
void expect_oob_lines(const std::string& got, const std::string& want) {
    // In a process of its own the test has the whole allowance of 40 lines, so the text must match
    // exactly.
    if (!kt::sharing_process()) {
        EXPECT_EQ(got, want);
        return;
    }
    // What was printed must be a beginning of what was expected, and may be empty. The check below
    // demands a line end, so half a line does not pass.
    EXPECT_EQ(want.compare(0, got.size(), got), 0) << got;
    EXPECT_TRUE(got.empty() || got.back() == '\n') << got;
}

TEST_F(VmAccess, OutOfRangeReportStopsAfterForty) {
    KT_NEEDS_FRESH_PROCESS("the first 40 out-of-range reports");
    kt::StdCapture err(2);
    // The 41st load is one past the limit and must not get a line of its own.
    for (int i = 0; i < 41; i++) vm_read32(k_beyond + 4 * i);
    std::string out = err.take();
    std::string want;
    for (int i = 0; i < 40; i++) want += fmt("[vm] OOB access 0x%08X (+4)\n", k_beyond + 4 * i);
    EXPECT_EQ(out, want);
}

// A guest spinning on bad loads stays visible after the 40 single lines:
// one summary a second with the count since the line before, the last
// address and its guest function. Every load has an address of its own, so
// each summary's address tells which load printed it and so what its count
// must be.
TEST_F(VmAccess, OutOfRangeReportsGoOnAsASummaryEachSecond) {
    KT_NEEDS_FRESH_PROCESS("the first 40 out-of-range reports");
    kt::StdCapture err(2);
    for (int i = 0; i < 40; i++) vm_read32(k_beyond + 4 * i);
    // The first address after the 40 single reports; load number k, counted from 1, goes to base +
    // 4 * (k - 1).
    const uint32_t base = k_beyond + 4 * 40;
    uint32_t loads = 0;
    struct summary {
        unsigned long long n;
        uint32_t last;
    };
    // The lines after the 40 singles, each of which must be a summary.
    auto summaries = [](const std::string& text, bool* only_summaries) {
        std::vector<summary> out;
        *only_summaries = true;
        std::istringstream lines(text);
        for (std::string l; std::getline(lines, l);) {
            summary s{};
            unsigned fn = 0;
            // %n stores how many characters were consumed and does not count towards the result of
            // 3. Comparing it with the line length refuses a line with trailing text, and -1
            // remains when the match stops early.
            int end = -1;
            if (sscanf(l.c_str(), "[vm] %llu more OOB accesses, the last 0x%8X (+4) in guest function 0x%8X%n", &s.n,
                       &s.last, &fn, &end) == 3 && end == (int)l.size())
                out.push_back(s);
            else
                *only_summaries = false;
        }
        return out;
    };
    std::string singles;
    for (int i = 0; i < 40; i++) singles += fmt("[vm] OOB access 0x%08X (+4)\n", k_beyond + 4 * i);
    bool only = false;
    ASSERT_TRUE(kt::eventually(
        [&] {
            // Loads in batches between looks at the output. The running count goes into the
            // address, so no two loads share one.
            for (int k = 0; k < 256; k++) vm_read32(base + 4 * loads++);
            std::string now = err.peek();
            // The size check comes first because substr throws when the start lies past the end of
            // the text. Two summaries are needed to see a count that starts again.
            return now.size() > singles.size() && summaries(now.substr(singles.size()), &only).size() >= 2;
        }));
    std::string out = err.take();
    ASSERT_EQ(out.compare(0, singles.size(), singles), 0) << out.substr(0, 400);
    std::string rest = out.substr(singles.size());
    // Parses the finished output again, so the verdict does not rest on text looked at while loads
    // were still being made.
    std::vector<summary> got = summaries(rest, &only);
    EXPECT_TRUE(only) << "nothing but summaries after the 40th line:\n" << rest;
    ASSERT_GE(got.size(), 2u) << rest;
    uint64_t printed_at = 0;  // loads counted up to the last summary
    for (const summary& s : got) {
        // If the first summary names base + 4 * 999, load 1000 printed it and its count must be
        // 1000. If the next one comes from load 2500, its count must be 1500.
        uint64_t index = (s.last - base) / 4 + 1;  // the load that printed it, counted from 1
        EXPECT_EQ(s.n, index - printed_at) << rest;
        printed_at = index;
    }
}

// The raw-SPU windows lie beyond the reservation and its bound: with the
// bound set or not, their local stores are plain memory and 32-bit accesses
// of their register areas also reach the raw-SPU registers (with none
// installed, the shadow words answer). Past the sixth window, or across an
// end of the windows, accesses are reported and touch nothing.
TEST_F(VmAccess, RawSpuWindows) {
    const uint32_t bound = ppu_vm_size;
    // Both rounds must behave alike: a bound of 0 must neither close the windows nor open the
    // addresses past them.
    for (uint32_t b : {bound, 0u}) {
        SCOPED_TRACE(b);
        ppu_vm_size = b;
        kt::StdCapture err(2);
        vm_write32(0xE0040000, 0x11223344);  // a register's shadow word
        EXPECT_EQ(vm_read32(0xE0040000), 0x11223344u);
        vm_write8(0xE0140000, 0x55);
        EXPECT_EQ(vm_read8(0xE0140000), 0x55u);
        vm_write64(0xE0100010, 0x0102030405060708ull);  // window 1's local store
        EXPECT_EQ(vm_read64(0xE0100010), 0x0102030405060708ull);
        // The doubleword left bytes 01 to 08 at +0x10, so the halfword two bytes in is 03 04.
        EXPECT_EQ(vm_read16(0xE0100012), 0x0304u);
        // Through the host pointer the last of the eight bytes is the value's low byte, so a
        // window is stored in guest byte order too.
        EXPECT_EQ(vm_raw_window_range(0xE0100010, 8)[7], 0x08u);
        vm_write32(0xDFFFFFFC, 0x01020304);
        EXPECT_EQ(vm_read32(0xDFFFFFFC), 0x01020304u);
        EXPECT_EQ(err.take(), "");
        kt::StdCapture oob(2);
        EXPECT_EQ(vm_read32(0xE0600000), 0u);
        // The second byte would lie past the sixth window, so nothing is stored.
        vm_write16(0xE05FFFFF, 1);
        // Starts in ordinary memory and ends in the first window. Both parts exist, but one access
        // may not span the two.
        EXPECT_EQ(vm_read64(0xDFFFFFFC), 0u);
        expect_oob_lines(oob.take(), "[vm] OOB access 0xE0600000 (+4)\n[vm] OOB access 0xE05FFFFF (+2)\n"
                                     "[vm] OOB access 0xDFFFFFFC (+8)\n");
    }
    // A failed EXPECT does not leave the test, so the bound is restored then as well.
    ppu_vm_size = bound;
}

// ---- write stamps ---------------------------------------------------------------

uint64_t page_stamp(uint32_t page) { return __atomic_load_n(&g_guest_page_gen[page], __ATOMIC_RELAXED); }
uint64_t line_stamp(uint32_t page, uint32_t line) {
    return __atomic_load_n(vm_vram_line_stamp(page, line), __ATOMIC_RELAXED);
}

TEST_F(VmAccess, StampsOverPageAndLineBoundaries) {
    struct pl { uint32_t page; int line; };  // line -1: the page stamp
    struct {
        const char* what;
        std::function<void()> write;
        std::vector<pl> raised;
        std::vector<pl> kept;
    } cases[] = {
        {"empty range", [] { ps3_guest_stamp(0x00300000, 0); }, {}, {{0x300, -1}}},
        {"last page of the 4 GiB space", [] { ps3_guest_stamp(0xFFFFF000, 0x2000); },
         {{0xFFFFF, -1}}, {{0xFFFFE, -1}, {0x00000, -1}}},
        {"lines inside one local-memory page", [] { ps3_guest_stamp(0xC0000080, 0x100); },
         {{0xC0000, 1}, {0xC0000, 2}, {0xC0000, -1}}, {{0xC0000, 0}, {0xC0000, 3}, {0xC0001, -1}}},
        {"local-memory range over a page boundary", [] { ps3_guest_stamp(0xC0000F00, 0x200); },
         {{0xC0000, 30}, {0xC0000, 31}, {0xC0000, -1}, {0xC0001, 0}, {0xC0001, 1}, {0xC0001, -1}},
         {{0xC0000, 29}, {0xC0001, 2}}},
        {"word stores inside one page, the second at the same generation",
         [] {
             vm_write32(0x00420010, 1);
             vm_write32(0x00420020, 1);
         },
         {{0x420, -1}}, {{0x41F, -1}, {0x421, -1}}},
        {"word store over a page boundary", [] { vm_write32(0x00010FFE, 1); },
         {{0x10, -1}, {0x11, -1}}, {{0x0F, -1}, {0x12, -1}}},
        {"word store at the start of local memory", [] { vm_write32(0xC0000000, 1); },
         {{0xC0000, 0}, {0xC0000, -1}}, {{0xC0000, 1}, {0xBFFFF, -1}}},
        {"word store over a local-memory page boundary", [] { vm_write32(0xC0002FFE, 1); },
         {{0xC0002, 31}, {0xC0002, -1}, {0xC0003, 0}, {0xC0003, -1}}, {{0xC0002, 30}, {0xC0003, 1}}},
        {"doubleword store over a line boundary", [] { vm_write64(0xC000407C, 1); },
         {{0xC0004, 0}, {0xC0004, 1}}, {{0xC0004, 2}}},
        {"byte store at the end of a line", [] { vm_write8(0xC00050FF, 1); },
         {{0xC0005, 1}}, {{0xC0005, 0}, {0xC0005, 2}}},
        {"last line of local memory", [] { vm_write16(0xCFFFFFFE, 1); },
         {{0xCFFFF, 31}, {0xCFFFF, -1}}, {{0xCFFFF, 30}, {0xD0000, -1}}},
        {"dropped stores do not stamp", [] { vm_write32(0x0FFC, 1); vm_write32(0xDFFFFFFE, 1); },
         {}, {{0x0, -1}, {0xDFFFF, -1}}},
    };
    auto stamp = [](pl s) { return s.line < 0 ? page_stamp(s.page) : line_stamp(s.page, (uint32_t)s.line); };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A reader takes a generation; everything written afterwards must
        // carry a larger stamp.
        uint64_t taken = __atomic_fetch_add(&g_guest_gen, 1, __ATOMIC_ACQ_REL);
        // The fetch above returned the old generation and moved the counter on by one, so the
        // coming write is expected to stamp taken + 1.
        std::vector<uint64_t> before;
        for (pl k : c.kept) before.push_back(stamp(k));
        // Swallows the reports of the case whose stores are dropped.
        kt::StdCapture quiet(2);
        c.write();
        quiet.take();
        for (pl r : c.raised) EXPECT_EQ(stamp(r), taken + 1) << std::hex << r.page << " line " << std::dec << r.line;
        // Neighbours must keep the exact stamp they had, and it must not exceed the generation
        // taken, or a reader would see a change that did not happen.
        for (size_t i = 0; i < c.kept.size(); i++) {
            EXPECT_EQ(stamp(c.kept[i]), before[i]) << std::hex << c.kept[i].page << " line " << std::dec << c.kept[i].line;
            EXPECT_LE(stamp(c.kept[i]), taken);
        }
    }
}

TEST_F(VmAccess, StampsNeverGoDown) {
    // The stamp is put ahead of the generation counter, which must still be below 1000 here, so
    // merely storing the current generation would lower it.
    __atomic_store_n(&g_guest_page_gen[0x400], 1000, __ATOMIC_RELAXED);
    __atomic_store_n(vm_vram_line_stamp(0xC0010, 3), 1000, __ATOMIC_RELAXED);
    ps3_guest_stamp(0x00400000, 4);
    ps3_guest_stamp(0xC0010180, 4);
    EXPECT_EQ(page_stamp(0x400), 1000u);
    EXPECT_EQ(line_stamp(0xC0010, 3), 1000u);
}

// ---- spin detector ------------------------------------------------------------

TEST_F(VmAccess, SpinningLoadsAreNamedOncePerTwoHundredThousand) {
    // As a doubleword this address reads 0x0000CAFE00000000, since the word after it is zero.
    kt::poke32(0x00200000, 0x0000CAFE);
    // Three neighbouring words that are reported together: spinning on the middle one also prints
    // put and ref.
    kt::poke32(0x20002000, 0x100);
    kt::poke32(0x20002004, 0x80);
    kt::poke32(0x20002008, 0x7);
    ppu_context ctx{};
    ctx.cia = 0x00012340;
    // The upper half is there to be cut off: the report shows lr as 0x00056780.
    ctx.lr = 0xFFFFFFFF00056780ull;
    struct { int width; uint32_t ea; ppu_context* ctx; std::string line; } cases[] = {
        {4, 0x00200000, nullptr, "[HOTREAD] spinning on 0x00200000 (=0x0000CAFE) guest cia=0x00000000 lr=0x00000000\n"},
        {4, 0x00200000, &ctx, "[HOTREAD] spinning on 0x00200000 (=0x0000CAFE) guest cia=0x00012340 lr=0x00056780\n"},
        {4, 0x20002004, nullptr,
         "[HOTREAD] GCM control spin: put=0x00000100 get=0x00000080 ref=0x00000007 (addr 0x20002004)\n"},
        {2, 0x00200002, nullptr, "[HOTREAD16] spinning on 0x00200002\n"},
        {8, 0x00200000, nullptr, "[HOTREAD64] spinning on 0x00200000 (=0x0000CAFE00000000) guest-fn=0x00000000\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.line);
        g_active_ctx = c.ctx;
        // Ends any run left by an earlier row; the first two rows spin on the same address.
        read_n(c.width, 0x00300000);  // some other address first
        kt::StdCapture err(2);
        read_n(c.width, c.ea);
        // The load before this loop starts the run and is not a repeat itself, so these make
        // 199,999 repeats, one short of a report.
        for (int i = 0; i < 199999; i++) read_n(c.width, c.ea);
        EXPECT_EQ(err.take(), "");
        kt::StdCapture err2(2);
        read_n(c.width, c.ea);  // the 200,000th repeat
        // A further thousand repeats add nothing, because the next report is due after another
        // 200,000.
        for (int i = 0; i < 1000; i++) read_n(c.width, c.ea);
        EXPECT_EQ(err2.take(), c.line);
        g_active_ctx = nullptr;
    }
}

TEST_F(VmAccess, SpinCountRestartsOnAnotherAddress) {
    kt::StdCapture err(2);
    vm_read32(0x00200000);
    for (int i = 0; i < 150000; i++) vm_read32(0x00200000);
    vm_read32(0x00200004);
    // The load of 0x00200004 ended the first run, so this loop begins a new one: one starting load
    // and 149,999 repeats. A count carried over would have reached 200,000 here and printed.
    for (int i = 0; i < 150000; i++) vm_read32(0x00200000);
    vm_read8(0x00200000);  // other widths keep their own count
    // Brings the count to 199,999. Had the byte load restarted it, the next load would print
    // nothing.
    for (int i = 0; i < 50000; i++) vm_read32(0x00200000);
    EXPECT_EQ(err.take(), "");
    kt::StdCapture err2(2);
    vm_read32(0x00200000);
    EXPECT_EQ(err2.take().rfind("[HOTREAD] spinning on 0x00200000", 0), 0u);
}

TEST_F(VmAccess, SpinningByteLoadNamesTheHostThread) {
    kt::poke8(0x00200000, 0x5C);
    vm_read8(0x00200000);
    kt::StdCapture err(2);
    // The load before the capture starts the run, so all 200,000 of these are repeats and the last
    // one prints the line.
    for (int i = 0; i < 200000; i++) vm_read8(0x00200000);
    EXPECT_EQ(err.take(), fmt("[HOTREAD8] spinning on 0x00200000 val=0x5C tid=%lu guest-fn=0x00000000\n",
                              (unsigned long)pthread_self()));
}

// ---- diagnostics switches --------------------------------------------------------

TEST_F(VmAccess, ForcedReadAnswersOneAddress) {
    KT_NEEDS_FRESH_PROCESS("PPU_FORCE_READ_ADDR and PPU_FORCE_READ_VAL");
    // The address is given without the 0x prefix and the value below with it; both are read as
    // hexadecimal.
    kt::set_switch("PPU_FORCE_READ_ADDR", "20001000");
    kt::set_switch("PPU_FORCE_READ_VAL", "0xDEADBEEF");
    // Memory holds something else, so a forced answer cannot be mistaken for a real load.
    kt::poke32(0x20001000, 0x01020304);
    kt::poke32(0x20001004, 0x05060708);
    EXPECT_EQ(vm_read32(0x20001000), 0xDEADBEEFu);
    // A forced byte is the low byte of the forced value, 0xEF, and not 0xDE, which would come
    // first in big-endian memory.
    EXPECT_EQ(vm_read8(0x20001000), 0xEFu);
    EXPECT_EQ(vm_read16(0x20001000), 0x0102u);  // not forced
    EXPECT_EQ(vm_read64(0x20001000), 0x0102030405060708ull);
    EXPECT_EQ(vm_read32(0x20001004), 0x05060708u);
}

TEST_F(VmAccess, WriteWatchSeesDoublewordsAsTwoWords) {
    KT_NEEDS_FRESH_PROCESS("PPU_WWATCH and PPU_WWATCH_LEN");
    kt::set_switch("PPU_WWATCH", "20000104");  // window rounded down to 16 bytes, 32 long
    kt::set_switch("PPU_WWATCH_LEN", "8");
    // Constructed after both switches are set, so that stores from here on are checked against the
    // window they describe.
    VmInlineInit{};
    ppu_context ctx{};
    ctx.lr = 0x12345678;
    ctx.tid = 3;
    kt::StdCapture err(2);
    g_active_ctx = &ctx;
    // Reported as two words: 0x11223344 at the address itself and 0x55667788 four bytes on.
    vm_write64(0x20000100, 0x1122334455667788ull);
    // The last byte inside the window, reported with the value as stored, 0xFF.
    vm_write8(0x2000011F, 0x1FF);
    vm_write32(0x20000120, 1);  // just past the window
    g_active_ctx = nullptr;
    // The window now also covers firmware stores.
    vm_hle_write32(0x20000108, 0xAABBCCDD);
    vm_hle_write16(0x20000120, 1);
    std::string out = err.take();
    // The first watched store, and only that one, also shows the guest stack.
    size_t dump = out.find("[GSTACK:ww] sp=0x00000000 cia=0x00000000 lr=0x12345678");
    EXPECT_NE(dump, std::string::npos) << out;
    // Searching on from just past the first header shows that no second stack dump follows.
    EXPECT_EQ(out.find("[GSTACK:ww] sp=0x00000000 cia", dump + 1), std::string::npos) << out;
    EXPECT_EQ(kt::without_dumps(out),
              "[ww] 0x20000100 <- 0x11223344 (w4) guest-fn=0x00000000 lr=0x12345678 tid=3\n"
              "[ww] 0x20000104 <- 0x55667788 (w4) guest-fn=0x00000000 lr=0x12345678 tid=3\n"
              "[ww] 0x2000011F <- 0xFF (w1) guest-fn=0x00000000 lr=0x12345678 tid=3\n"
              "[ww-hle] 0x20000108 <- 0xAABBCCDD (w4) from an HLE (libs/)\n");
    EXPECT_EQ(g_ww_lo, 0x20000100u);
    // The upper limit is exclusive: 0x2000011F is watched and 0x20000120 is not.
    EXPECT_EQ(g_ww_hi, 0x20000120u);
    // Watching does not hold a store back; the doubleword is in memory.
    EXPECT_EQ(kt::peek64(0x20000100), 0x1122334455667788ull);
}

// A published synchronisation line sends generated stores through the watch
// (lines +0x40 to +0xBF are shown); once withdrawn, stores take the plain
// path again and nothing is shown.
TEST_F(VmAccess, SyncLineWatchSeesStoresOnlyWhilePublished) {
    vm_barrier_sync_watch_publish(0x60000);
    // A nonzero value is what sends generated stores through the checks; withdrawing the line sets
    // it to zero again.
    EXPECT_NE(g_vm_store_steps, 0u);
    kt::StdCapture err(2);
    vm_write32(0x60040, 5);
    vm_write32(0x600C0, 6);  // past the watched lines
    // Withdrawn before the last store, which lies inside the lines shown and would otherwise be
    // printed.
    vm_barrier_sync_watch_publish(0);
    vm_write32(0x60044, 7);
    EXPECT_EQ(err.take(), "[sync-write] +0x40 <- 0x5 (w4) guest-fn=0x00000000\n");
    EXPECT_EQ(g_vm_store_steps, 0u);
    EXPECT_EQ(kt::peek32(0x60044), 7u);
}

TEST_F(VmAccess, WriteWatchPrintCap) {
    KT_NEEDS_FRESH_PROCESS("PPU_WWATCH and PPU_WWATCH_MAX");
    kt::set_switch("PPU_WWATCH", "0x20000200");
    kt::set_switch("PPU_WWATCH_MAX", "2");
    VmInlineInit{};
    kt::StdCapture err(2);
    // Four stores with a cap of two: the first two are shown, and a single notice stands for the
    // rest.
    for (int i = 0; i < 4; i++) vm_write32(0x20000200 + 4 * i, i);
    EXPECT_EQ(err.take(),
              "[ww] 0x20000200 <- 0x0 (w4) guest-fn=0x00000000 lr=0x00000000 tid=0\n"
              "[ww] 0x20000204 <- 0x1 (w4) guest-fn=0x00000000 lr=0x00000000 tid=0\n"
              "[ww] --- print cap 2 reached; further writes to this window are NOT shown (raise PPU_WWATCH_MAX, 0 = "
              "unlimited) ---\n");
}

// ---- firmware stores and kernel out-values --------------------------------------

TEST_F(VmAccess, FirmwareStoresStayInsideGuestMemory) {
    ASSERT_TRUE(vm_fill_guest(0xDFFFFFF0, 0x33, 16));
    const std::string top = kt::peek_bytes(0xDFFFFFF0, 16);
    kt::StdCapture err(2);
    // A word here would end two bytes past 0xE0000000. It is refused whole, so the bytes below the
    // bound are not written either.
    vm_hle_write32(0xDFFFFFFE, 0xFFFFFFFF);
    vm_hle_write64(0xDFFFFFFC, ~0ull);
    vm_hle_write32(0xFFFFFFFC, 0xFFFFFFFF);
    // Unlike generated stores, firmware stores do not reach the raw-SPU windows, so the first
    // window's start is out of range here.
    vm_hle_write8(0xE0000000, 0xFF);
    vm_hle_write16(0xDFFFFFFE, 0xA1B2);
    expect_oob_lines(err.take(),
                     "[vm] OOB access 0xDFFFFFFE (+4)\n[vm] OOB access 0xDFFFFFFC (+8)\n"
                     "[vm] OOB access 0xFFFFFFFC (+4)\n[vm] OOB access 0xE0000000 (+1)\n");
    // The last two of the 16 bytes are left out because the valid halfword store has changed them.
    EXPECT_EQ(kt::peek_bytes(0xDFFFFFF0, 14), top.substr(0, 14));
    EXPECT_EQ(kt::peek16(0xDFFFFFFE), 0xA1B2u);

    vm_hle_write64(0x00300000, 0x0102030405060708ull);
    vm_hle_write32(0x00300008, 0x090A0B0C);
    // The low byte of 0x10D is stored, 0x0D, which continues the sequence 01 to 0C left by the
    // stores before it.
    vm_hle_write8(0x0030000C, 0x10D);
    EXPECT_EQ(kt::peek_bytes(0x00300000, 13), std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A\x0B\x0C\x0D", 13));
}

TEST_F(VmAccess, KernelOutValuesStayInsideGuestMemory) {
    ASSERT_TRUE(vm_fill_guest(0xDFFFFFF0, 0x33, 16));
    const std::string top = kt::peek_bytes(0xDFFFFFF0, 16);
    kt::StdCapture err(2);
    // These stores tell the caller by returning false and print nothing, where the firmware stores
    // above report the address.
    EXPECT_FALSE(vm_put32(0xDFFFFFFE, 7));
    EXPECT_FALSE(vm_put64(0xDFFFFFFC, 7));
    // Four bytes from 0xFFFFFFFF wrap round to address 3, so the refusal must hold when the end
    // address overflows.
    EXPECT_FALSE(vm_put32(0xFFFFFFFF, 7));
    EXPECT_EQ(kt::peek_bytes(0xDFFFFFF0, 16), top);
    // The last word below the bound fits exactly and is accepted.
    EXPECT_TRUE(vm_put32(0xDFFFFFFC, 0x00000101));
    EXPECT_TRUE(vm_put64(0x00300010, 0x1122334455667788ull));
    EXPECT_EQ(kt::peek32(0xDFFFFFFC), 0x101u);
    EXPECT_EQ(kt::peek64(0x00300010), 0x1122334455667788ull);
    EXPECT_EQ(err.take(), "");
}

}  // namespace
