/*
 * Checks what the guest-stack dump, the readability probe and the unresolved-call dump print about
 * a guest context. Static initialisation registers a three-row function table, so code addresses
 * planted in guest memory come back as a function name plus an offset. The fixture gives the
 * context recognisable register values and clears 4 KiB of stack; a test then lays out frames or
 * objects, captures standard error and compares the text. Guest memory is shared between tests,
 * and the search through memory for an unresolved target runs once per process.
 */
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "kit.h"
#include "runtime/core/ppu_functions.h"
#include "runtime/core/ppu_indirect.h"
#include "runtime/diag/ppu_call_diag.h"
#include "text.h"

namespace {

// Each value of A gives a host function of its own, so the two table rows that use it have
// different host addresses.
template <uint32_t A>
void guest_fn(ppu_context* ctx) { ctx->gpr[3] = A; }

// A generated caller of the dispatcher.
__attribute__((noinline)) void func_00030000(ppu_context* ctx) {
    // The unresolved-call test looks for this function's name in the host backtrace, so its frame
    // must be live while the dispatcher runs; noinline keeps that frame apart from the test body.
    ps3_indirect_call(ctx);
    asm volatile("" ::: "memory");  // keeps the call from becoming a tail call
}

}  // namespace

// The rows the diagnostics name guest and host addresses by.
extern const ppu_function_entry function_table[] = {
    {0x00020000, 0, guest_fn<0x00020000>, "func_00020000"},
    {0x00010000, 0, guest_fn<0x00010000>, "func_00010000"},  // out of address order
    {0x00030000, 0, func_00030000, "func_00030000"},
};
// A const object at namespace scope has internal linkage in C++ unless it is declared extern, so
// extern is what lets other translation units link to the table and its count. The 3 has to equal
// the number of rows above.
extern const uint64_t function_table_count = 3;
// Diagnostics name host addresses through the registered rows.
static const bool s_rows_known = (ppu_recomp_register_table(function_table, function_table_count), true);

namespace {

// Frames are laid upward from here. Words planted below 0x0F001000 are cleared by SetUp before the
// next test; anything higher would be left behind for it.
constexpr uint32_t kStack = 0x0F000000;
constexpr uint32_t kGuard = 0x0E000000;  // made inaccessible by the tests that need it

class GuestStack : public kt::GuestMemoryTest {
protected:
    ppu_context ctx{};
    void SetUp() override {
        kt::install_diagnostics();
        vm_fill_guest(kStack, 0, 0x1000);  // no frames of an earlier test
        // Register n holds 0x100 + n, so r31 reads 0x11F and a swapped or shifted register shows
        // in the dump. r1 is overwritten afterwards because it must point at the frames.
        for (int i = 0; i < 32; i++) ctx.gpr[i] = 0x100 + i;
        ctx.gpr[1] = kStack;
        ctx.cia = 0x00012340;
        ctx.lr = 0x00020010;
        ctx.tid = 5;
    }
    // A frame at `at` whose back chain is `next`; the saved LR of the frame
    // above lies at next + 16.
    static void frame(uint32_t at, uint32_t next, uint64_t lr_in_next) {
        // Example: frame(kStack, kStack + 0x100, 0x00010024) stores 0x0F000100 at 0x0F000000 and
        // 0x00010024 at 0x0F000110.
        kt::poke64(at, next);
        // A zero back chain ends the stack, and there is no frame above it to hold a saved LR.
        if (next) kt::poke64(next + 16, lr_in_next);
    }
    std::string dump(const char* tag) {
        kt::StdCapture err(2);
        ppu_dump_guest_stack(&ctx, tag);
        return err.take();
    }
    // Returns the first line that begins with start, without its newline, or "(none)". A last line
    // with no newline is returned to the end of the text, because npos - at still exceeds what is
    // left.
    static std::string line_of(const std::string& text, const std::string& start) {
        size_t at = text.find("\n" + start);
        // rfind from position 0 can match only at index 0, which covers a first line with no
        // newline before it; in the other case + 1 steps over the matched newline.
        at = text.rfind(start, 0) == 0 ? 0 : at == std::string::npos ? at : at + 1;
        if (at == std::string::npos) return "(none)";
        return text.substr(at, text.find('\n', at) - at);
    }
};

// Only the first two words can be set, the rest are zero: words(3, 0, 5) gives " 00000000 00000005
// 00000000". The leading space lets results be joined directly to a label or to each other.
std::string words(int n, uint32_t first = 0, uint32_t second = 0) {
    std::string s;
    for (int i = 0; i < n; i++) s += kt::format(" %08X", i == 0 ? first : i == 1 ? second : 0u);
    return s;
}

// The walk prints the LR found 16 bytes into the next frame, so three hops give three entries, and
// 0x00000500 stays a bare number because no row covers it. The scan line comes from the plain
// stack words instead and keeps those that look like return addresses, which is why 0x00030008
// turns up there alone.
TEST_F(GuestStack, DumpsRegistersStackAndTheBackChainByGuestFunction) {
    frame(kStack, kStack + 0x100, 0x00010024);
    frame(kStack + 0x100, kStack + 0x200, 0x00020010);
    frame(kStack + 0x200, kStack + 0x300, 0x00000500);  // not a code address
    frame(kStack + 0x300, 0, 0);                        // the end: does not rise
    kt::poke32(kStack + 0x400, 0x00030000);             // a function's start: not shown
    kt::poke32(kStack + 0x404, 0x00035000);             // 20 KiB above it: not shown
    kt::poke32(kStack + 0x408, 0x00030008);
    kt::poke32(kStack + 0x40C, 0x00030008);             // the same again: shown once
    // rawstk shows 24 words, 96 bytes from sp, so the first back chain is all that is in view: the
    // doubleword 0x0F000100 appears as 00000000 0F000100.
    std::string out = dump("t");
    std::string want =
        "[GSTACK:t] sp=0x0F000000 cia=0x00012340 lr=0x00020010 r3=0x00000103 r4=0x00000104 r5=0x00000105 "
        "r28=0x0000011C r29=0x0000011D r31=0x0000011F r30=0x0000011E r13=0x0000010D tid=5\n"
        "      r0 : 00000100 0F000000 00000102 00000103 00000104 00000105 00000106 00000107\n"
        "      r8 : 00000108 00000109 0000010A 0000010B 0000010C 0000010D 0000010E 0000010F\n"
        "      r16: 00000110 00000111 00000112 00000113 00000114 00000115 00000116 00000117\n"
        "      r24: 00000118 00000119 0000011A 0000011B 0000011C 0000011D 0000011E 0000011F\n"
        "      rawstk:" + words(24, 0, 0x0F000100) + "\n"
        "      ARG[0x40003450] vtbl=0x00000000 -> method code=0x00000000 toc=0x00000000 (worker body?)\n"
        "      ARG[0x40003E80] vtbl=0x00000000 -> method code=0x00000000 toc=0x00000000 (worker body?)\n"
        "[GSTACK:t] chain: func_00010000+0x24 func_00020000+0x10 0x00000500\n"
        "[GSTACK:t] sp=0x0F000000: func_00010000+0x24 func_00020000+0x10 func_00030000+0x8\n";
    EXPECT_EQ(out, want);
}

// The first hop rises by 0x100 and is printed. The second leads back to kStack, so the walk stops
// before printing 0x00020010; without that rule two such frames would be repeated up to the frame
// limit.
TEST_F(GuestStack, ABackChainThatDoesNotRiseStopsAfterOneFrame) {
    frame(kStack, kStack + 0x100, 0x00010024);
    frame(kStack + 0x100, kStack, 0x00020010);  // points back down
    EXPECT_EQ(line_of(dump("t"), "[GSTACK:t] chain:"), "[GSTACK:t] chain: func_00010000+0x24");
    // A frame that points at itself ends the chain at once.
    frame(kStack, kStack, 0);
    // An equal address does not count as rising, so the line has no entries at all.
    EXPECT_EQ(line_of(dump("t"), "[GSTACK:t] chain:"), "[GSTACK:t] chain:");
}

TEST_F(GuestStack, TheChainStopsAfter24Frames) {
    // Thirty frames of 0x40 bytes end at kStack + 0x780, inside the area SetUp clears, and the LR
    // at +16 of a frame does not touch its back chain.
    for (uint32_t i = 0; i < 30; i++) frame(kStack + 0x40 * i, kStack + 0x40 * (i + 1), 0x00010000 + 4 * i);
    // A null tag is printed as a question mark.
    std::string chain = line_of(dump(nullptr), "[GSTACK:?] chain:");
    std::string want = "[GSTACK:?] chain:";
    // The first entry is the function's very start and is still shown as +0x0: unlike the stack
    // scan, the chain does not leave out start addresses. The 24th entry ends at +0x5C.
    for (uint32_t i = 0; i < 24; i++) want += kt::format(" func_00010000+0x%X", 4 * i);
    EXPECT_EQ(chain, want);
}

TEST_F(GuestStack, NothingWithoutAContext) {
    kt::StdCapture err(2);
    ppu_dump_guest_stack(nullptr, "t");
    EXPECT_EQ(err.take(), "");
}

// An inaccessible page of guest memory for the life of one test.
class GuardPage {
public:
    GuardPage() : size_((size_t)sysconf(_SC_PAGESIZE)) {
        // mprotect needs a page-aligned start and can fail. A constructor cannot use ASSERT, so
        // the result is kept for the test to check before it relies on the page being unreadable.
        ok_ = mprotect(vm_base + kGuard, size_, PROT_NONE) == 0;
    }
    // Access has to come back before another test touches this page. The destructor also runs when
    // an ASSERT returns early from the test body.
    ~GuardPage() { mprotect(vm_base + kGuard, size_, PROT_READ | PROT_WRITE); }
    bool ok() const { return ok_; }
    uint32_t size() const { return (uint32_t)size_; }

private:
    size_t size_;
    bool ok_;
};

TEST_F(GuestStack, ReadabilityProbeOfAnInaccessiblePageAnswersFalseWithoutASignal) {
    GuardPage guard;
    ASSERT_TRUE(guard.ok());
    // The cases step over both edges of the page. With 4 KiB pages it covers 0x0E000000 to
    // 0x0E000FFF, so a word at 0x0E000FFC fails and one at 0x0E001000 succeeds.
    struct { uint32_t ea, len; bool readable; } cases[] = {
        {kGuard, 4, false},
        {kGuard + guard.size() - 4, 4, false},
        {kGuard - 4, 8, false},           // ends inside it
        {kGuard - 8, 8, true},            // ends just below it
        {kGuard + guard.size(), 4, true}, // just above it
        {kGuard - 4, 0, true},            // nothing to read
    };
    kt::StdCapture err(2);
    for (auto& c : cases) EXPECT_EQ(ppu_dump_readable(c.ea, c.len), c.readable) << std::hex << c.ea << "+" << c.len;
    EXPECT_EQ(err.take(), "");
}

TEST_F(GuestStack, ReadabilityEndsAtTheBoundWithTheOutOfRangeReport) {
    kt::StdCapture err(2);
    // Four bytes from 0xDFFFFFFC end exactly at the bound, 0xE0000000, and a fifth crosses it.
    // From 0xFFFFFFFF a 32-bit sum would wrap to 3, so the check must not rest on a wrapped end
    // address.
    EXPECT_TRUE(ppu_dump_readable(0xDFFFFFFC, 4));
    EXPECT_FALSE(ppu_dump_readable(0xDFFFFFFC, 5));
    EXPECT_FALSE(ppu_dump_readable(0xFFFFFFFF, 4));
    EXPECT_EQ(err.take(), "[vm] OOB access 0xDFFFFFFC (+5)\n[vm] OOB access 0xFFFFFFFF (+4)\n");
}

TEST_F(GuestStack, AStackOnAnInaccessiblePageIsDumpedWithoutItsWords) {
    GuardPage guard;
    ASSERT_TRUE(guard.ok());
    // The dump's own stack reads now hit the inaccessible page. It must leave out those words and
    // still print the registers.
    ctx.gpr[1] = kGuard;
    std::string out = dump("g");
    EXPECT_EQ(out.find("rawstk"), std::string::npos) << out;
    EXPECT_EQ(line_of(out, "[GSTACK:g] chain:"), "[GSTACK:g] chain:");
    EXPECT_EQ(line_of(out, "[GSTACK:g] sp="), "[GSTACK:g] sp=0x0E000000 cia=0x00012340 lr=0x00020010 r3=0x00000103 "
                                              "r4=0x00000104 r5=0x00000105 r28=0x0000011C r29=0x0000011D "
                                              "r31=0x0000011F r30=0x0000011E r13=0x0000010D tid=5");
    // The scan line begins like the header, and line_of stops at the first match, so this line is
    // searched for with its colon and nothing after it.
    EXPECT_NE(out.find("\n[GSTACK:g] sp=0x0E000000:\n"), std::string::npos) << out;
}

// ---- the unresolved-call dump ------------------------------------------------

TEST_F(GuestStack, UnresolvedCallDumpFollowsTheObjectAndFindsTheBadWord) {
    constexpr uint32_t kTarget = 0x00ABCDE0;
    // The links the dump has to follow: r3 names the object, its first word the vtable, the
    // vtable's first word the descriptor, whose two words are the code address and the TOC.
    constexpr uint32_t kObj = 0x00700000, kVtbl = 0x00710000, kOpd = 0x00720000;
    kt::poke32(kObj, kVtbl);
    // A second copy of the target inside the object, at the offset the BADWORD lines must report.
    // Since r3 and r31 both point at the object, it is reported once for each.
    kt::poke32(kObj + 0x10, kTarget);
    kt::poke32(kVtbl, kOpd);
    kt::poke32(kOpd, kTarget);
    kt::poke32(kOpd + 4, 0x006BF858);
    kt::poke32(kStack + 8, 0x00020010);  // a return address on the stack
    ctx.gpr[3] = kObj;
    ctx.gpr[31] = kObj;
    ctx.ctr = kTarget;
    kt::StdCapture err(2);
    // A RAMSCAN line is expected below, so this has to be the first search through memory in the
    // process.
    func_00030000(&ctx);
    std::string out = err.take();
    std::string guest = line_of(out, "      UNRES-guest:");
    EXPECT_NE(guest.find(" func_00030000+0x"), std::string::npos) << guest;
    EXPECT_NE(line_of(out, "      UNRES-bt rva:"), "(none)");
    // The window starts 0x20 bytes below 0x00700010, at 0x006FFFF0: four zero words, the vtable
    // pointer at 0x00700000, three zeros, the target, then fifteen zeros, 24 words in all.
    std::string ctx20 = "      CTX@00700010-0x20:" + words(4) + " 00710000" + words(3) + " 00ABCDE0" + words(15);
    const std::vector<std::string> wants = {
             std::string("      cia=0x00012340 lr=0x00020010 r2=0x00000102 r3=0x00700000 r11=0x0000010B r12=0x0000010C"),
             std::string("      r24: 00000118 00000119 0000011A 0000011B 0000011C 0000011D 0000011E 00700000"),
             std::string("      CHAIN obj=00700000  *(obj)=vtable=00710000  *(vtable)[0]=opd=00720000  "
                         "*(opd)=code=00ABCDE0  *(opd+4)=toc=006BF858"),
             "      obj[0..7]: 00710000 00000000 00000000 00000000 00ABCDE0 00000000 00000000 00000000",
             "      vtable[0..7]:" + words(8, 0x00720000),
             std::string("      PROBE singleton[0x542E60]=00000000  pool[0x587AC8]=00000000  "
                         "poolstruct[0x587A00..]=00000000 00000000 00000000"),
             "      STACK@0F000000:" + words(2) + " 00020010" + words(13),
             std::string("      GUEST-STACK(scan): 0F000008:func_00020000+0x10"),
             std::string("      BADWORD @0x00700010 = 0x00ABCDE0  (r3=0x00700000 +16)"),
             std::string("      BADWORD @0x00700010 = 0x00ABCDE0  (r31=0x00700000 +16)"),
             ctx20,
             std::string("      RAMSCAN 0x00ABCDE0 at: 0x00700010 0x00720000  (total=2)"),
    };
    // The newlines on both sides make each text match a whole line; order and additional lines are
    // left open.
    for (const std::string& want : wants)
        EXPECT_NE(out.find("\n" + want + "\n"), std::string::npos) << want << "\n---\n" << out;
    // The search through memory is made once per process.
    ctx.ctr = kTarget + 4;
    // The target has changed by 4, so this dump is not held back as a repeat, and the missing
    // RAMSCAN line can be put down to the search being done already.
    kt::StdCapture again(2);
    func_00030000(&ctx);
    std::string second = again.take();
    EXPECT_NE(second.find("      CHAIN obj="), std::string::npos);
    EXPECT_EQ(second.find("RAMSCAN"), std::string::npos);
}

}  // namespace
