/*
 * Tests guest memory access at its edges: which ranges the host helpers accept, what pages without
 * access do to them, and how a fault is reported, along with the switches and print caps that the
 * runtime uses. Much of this state is process-wide (the environment, the inline and write-watch
 * flags, the guest size bound, the marked pages), so tests set what they depend on, and those that
 * move the bound or close pages put them back. Tests that must fault do so in a death-test child,
 * which keeps the damage out of the other tests.
 */
#include "kit.h"

#include <gmock/gmock.h>

#include <sys/mman.h>
#include <unistd.h>

#include "runtime/core/ppu_context.h"
#include "runtime/core/switches.h"
#include "runtime/core/vm_access.h"

namespace {

// Every switch that asks for loads to reach the access functions.
const char* const kReadSwitches[] = {
    "PPU_RWATCH", "PPU_FORCE_READ_ADDR", "COMPAT_RWATCH", "PPU_RVAL",
    "PPU_RVAL64", "PPU_HOTMAP", "PPU_HOTREAD", "PPU_SPINBT",
};

// Changes the environment only; the flags derived from it keep their old values until a
// VmInlineInit is constructed. Called before each case, since a variable set by an earlier one
// stays set in the process.
void clear_all_switches() {
    for (const char* s : kReadSwitches) kt::set_switch(s, nullptr);
    kt::set_switch("PPU_WVAL", nullptr);
    kt::set_switch("PPU_WWATCH", nullptr);
}

TEST(VmInlineSwitch, OnWithoutAnyReadSwitch) {
    clear_all_switches();
    // Constructing the temporary evaluates the switches again and stores both flags, so it has to
    // come after the environment is set and before the flags are read.
    VmInlineInit{};
    EXPECT_EQ(vm_inline_ok, 1u);
    EXPECT_EQ(s_vm_write_watch_enabled, 0u);
}

TEST(VmInlineSwitch, AnyReadSwitchTurnsItOffEvenEmpty) {
    for (const char* name : kReadSwitches) {
        // Presence alone counts: even "0" turns inline loads off. Each switch is tried by itself,
        // so one that is not consulted can't hide behind another.
        for (const char* value : {"", "1", "0"}) {
            clear_all_switches();
            kt::set_switch(name, value);
            VmInlineInit{};
            EXPECT_EQ(vm_inline_ok, 0u) << name << "=\"" << value << "\"";
        }
    }
}

TEST(VmInlineSwitch, WriteWatchSwitches) {
    // Null leaves the variable unset, while an empty PPU_WWATCH counts as set. With both set the
    // flag is still 1, as it is not a count.
    struct { const char* wval; const char* wwatch; uint32_t want; } cases[] = {
        {nullptr, nullptr, 0}, {"1", nullptr, 1}, {nullptr, "", 1}, {"0x100", "0x200", 1},
    };
    for (auto& c : cases) {
        clear_all_switches();
        kt::set_switch("PPU_WVAL", c.wval);
        kt::set_switch("PPU_WWATCH", c.wwatch);
        VmInlineInit{};
        EXPECT_EQ(s_vm_write_watch_enabled, c.want);
        EXPECT_EQ(vm_inline_ok, 1u) << "write switches leave inline loads on";
    }
}

using VmRange = kt::GuestMemoryTest;

TEST_F(VmRange, TopOfGuestMemory) {
    // The space ends at 0xE0000000, and a range may end there but not pass it: 0xDFFFFFFC + 4 is
    // exactly the top. The wrapping rows catch a check that adds first: 0xFFFFFFFF + 2 is 1 in 32
    // bits, and 0x10 + (~0 - 8) is 7 in 64 bits, both of which would look small enough.
    struct { uint64_t ea, len; bool ok; } cases[] = {
        {0xDFFFFFFC, 4, true},          // ends exactly at the top
        {0xDFFFFFFD, 4, false},         // one byte further
        {0xE0000000, 0, true},          // empty range at the top
        {0xE0000000, 1, false},
        {0xFFFFFFFF, 2, false},         // would wrap a 32-bit sum
        {0x00000000, 0xE0000000, true}, // the whole space
        {0x10, ~0ull - 8, false},       // would wrap a 64-bit sum
        {~0ull, 1, false},
    };
    for (auto& c : cases) {
        EXPECT_EQ(vm_range_ok(c.ea, c.len), c.ok) << std::hex << c.ea << "+" << c.len;
        // The pointer form must agree with the yes-or-no form on every row, including a non-null
        // result for the empty range at the top.
        EXPECT_EQ(vm_host_range(c.ea, c.len) != nullptr, c.ok);
    }
}

TEST_F(VmRange, BoundBelowReservationIsHonoured) {
    uint32_t saved = ppu_vm_size;
    // With a bound of 0x10000000, 0x0FFFFFFC + 4 just reaches it and is accepted; one byte further
    // is refused although the reservation goes on.
    ppu_vm_size = 0x10000000;
    EXPECT_TRUE(vm_range_ok(0x0FFFFFFC, 4));
    EXPECT_FALSE(vm_range_ok(0x0FFFFFFD, 4));
    ppu_vm_size = 0;  // unbounded still stops at the reservation
    EXPECT_TRUE(vm_range_ok(0xDFFFFFFC, 4));
    EXPECT_FALSE(vm_range_ok(0xDFFFFFFD, 4));
    // The bound is a global that later tests also use. The checks above are EXPECTs, so a failure
    // does not return before this line.
    ppu_vm_size = saved;
}

TEST_F(VmRange, ReservationIsZeroWritableAndBigEndian) {
    EXPECT_EQ(kt::peek64(0x0A000000), 0u);
    EXPECT_EQ(kt::peek8(0xDFFFFFFF), 0u);
    // The most significant byte goes to the lowest address: 0x11 at +0 and 0x44 at +3, so the
    // halfword at +2 reads 0x3344.
    kt::poke32(0x0A000000, 0x11223344);
    EXPECT_EQ(vm_base[0x0A000000], 0x11);
    EXPECT_EQ(vm_base[0x0A000003], 0x44);
    EXPECT_EQ(kt::peek16(0x0A000002), 0x3344);
    EXPECT_EQ(vm_guest_addr(vm_base + 0x0A000000), 0x0A000000u);
    int x;
    // A host pointer outside the reservation has no guest address and gives all ones, which can't
    // be mistaken for a valid one.
    EXPECT_EQ(vm_guest_addr(&x), ~0ull);
}

TEST_F(VmRange, BlockCopiesRefuseRangesOutsideGuestMemory) {
    const char msg[] = "guest";
    EXPECT_TRUE(vm_copy_to_guest(0x0B000000, msg, sizeof msg));
    char back[sizeof msg] = {};
    EXPECT_TRUE(vm_copy_from_guest(back, 0x0B000000, sizeof msg));
    EXPECT_STREQ(back, "guest");
    // The six bytes of the message would start two bytes below the top. The range is tested as a
    // whole before anything is copied, so the two bytes that would fit must still be zero
    // afterwards.
    EXPECT_FALSE(vm_copy_to_guest(0xDFFFFFFE, msg, sizeof msg));
    EXPECT_FALSE(vm_fill_guest(0xE0000000, 0, 1));
    EXPECT_EQ(kt::peek16(0xDFFFFFFE), 0u) << "a refused copy writes nothing";
}

// A page without access in the middle of guest memory, opened again when the
// test ends.
class NoAccessPage : public kt::GuestMemoryTest {
protected:
    static constexpr uint32_t P = 0x30001000;
    const uint32_t page = (uint32_t)sysconf(_SC_PAGESIZE);
    // TearDown runs even when an ASSERT has ended the test body early, so a closed page can't leak
    // into the next test that touches this memory.
    void TearDown() override { ASSERT_TRUE(vm_protect_pages(P, page, VM_PAGES_ACCESSIBLE)); }
};

TEST_F(NoAccessPage, HostHelpersRefuseRangesTouchingIt) {
    for (vm_page_state state : {VM_PAGES_GUARD, VM_PAGES_UNCOMMITTED}) {
        ASSERT_TRUE(vm_protect_pages(P, page, state));
        // The wide range has both ends on open pages and the closed page in between, so looking at
        // the first and last page alone would not be enough. The empty range is accepted even at a
        // closed address, since it touches no byte.
        struct { uint64_t ea, len; bool ok; } ranges[] = {
            {P, 4, false},
            {P + page - 1, 1, false},
            {P - 4, 8, false},                 // from the page below into it
            {P + page - 4, 8, false},          // from it into the page above
            {P - 4, 4, true},                  // ends just below it
            {P + page, 4, true},               // starts just above it
            {0x10000, 0xD0000000 - 0x10000, false},  // far around it
            {P, 0, true},                      // empty
        };
        for (auto& r : ranges) {
            EXPECT_EQ(vm_range_ok(r.ea, r.len), r.ok) << state << " " << std::hex << r.ea << "+" << r.len;
            EXPECT_EQ(vm_host_range(r.ea, r.len) != nullptr, r.ok);
        }
        EXPECT_TRUE(vm_generated_range(P, 4) != nullptr) << "generated code tests the bound alone";
        EXPECT_EQ(vm_host_ptr<uint32_t>(P), nullptr);
        uint8_t buf[16] = {1};
        // Each of these block operations straddles an edge of the page: 8 bytes on either side for
        // the copies, one byte on either side for the fill. The page that is open does not make
        // the range acceptable.
        EXPECT_FALSE(vm_copy_to_guest(P - 8, buf, sizeof buf));
        EXPECT_FALSE(vm_copy_from_guest(buf, P + page - 8, sizeof buf));
        EXPECT_FALSE(vm_fill_guest(P - 1, 0, 2));
        EXPECT_FALSE(vm_put32(P, 1));
        EXPECT_FALSE(vm_put64(P - 4, 1));
        kt::StdCapture err(2);
        // The store returns normally instead of faulting, and its report names the address
        // written, P + 8, with the size of 4.
        vm_hle_write32(P + 8, 0x11223344);
        EXPECT_NE(err.take().find("[vm] OOB access 0x30001008 (+4)"), std::string::npos)
            << "a firmware store there is dropped with its report";
        // Opened inside the loop so that the second state starts from an open page, and the count
        // of marked pages must come back to zero.
        ASSERT_TRUE(vm_protect_pages(P, page, VM_PAGES_ACCESSIBLE));
        EXPECT_EQ(g_vm_noaccess_pages, 0u);
        EXPECT_TRUE(vm_put32(P, 0xCAFEF00D)) << "opened again, the page is writable";
        EXPECT_EQ(kt::peek32(P), 0xCAFEF00Du);
        EXPECT_TRUE(vm_fill_guest(P, 0, 4));
    }
}

TEST_F(NoAccessPage, RangesAreWidenedToHostPagesAndKeptInTheReservation) {
    // One byte closes its whole host page.
    ASSERT_TRUE(vm_protect_pages(P + 5, 1, VM_PAGES_UNCOMMITTED));
    EXPECT_FALSE(vm_range_ok(P, 1));
    EXPECT_FALSE(vm_range_ok(P + page - 1, 1));
    EXPECT_TRUE(vm_range_ok(P + page, 1));
    // The count is in units of 1 << VM_PAGE_SHIFT bytes, so one closed host page may add more than
    // one.
    EXPECT_EQ(g_vm_noaccess_pages, page >> VM_PAGE_SHIFT);
    // Marking twice counts once.
    ASSERT_TRUE(vm_protect_pages(P, page, VM_PAGES_GUARD));
    EXPECT_EQ(g_vm_noaccess_pages, page >> VM_PAGE_SHIFT);
    // Half of this range lies inside the reservation and half beyond it. The request is refused as
    // a whole, so the last four bytes stay usable.
    EXPECT_FALSE(vm_protect_pages(VM_RESERVATION_SIZE - 4, 8, VM_PAGES_GUARD));
    EXPECT_FALSE(vm_protect_pages(~0ull, 1, VM_PAGES_GUARD));
    EXPECT_TRUE(vm_range_ok(VM_RESERVATION_SIZE - 4, 4)) << "a refused range changes nothing";
}

// A store of generated code is not checked for guard pages (its fast path
// tests the bound alone): it faults, and the fault report names the stack
// and the thread before the process ends.
TEST(VmFaultDeathTest, GeneratedStoreIntoAGuardPageReportsAStackOverflow) {
    // This style starts the child by running the test binary afresh instead of continuing from a
    // fork, so the child does not depend on threads or memory set up by earlier tests. It is also
    // why the statement initializes guest memory itself.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const uint32_t page = (uint32_t)sysconf(_SC_PAGESIZE);
    char want[80];
    // The address reported is the end of the guard page, where the usable stack begins, and not
    // the faulting one. With 4096-byte pages the store goes to 0x30001FF0 and the report says
    // 0x30002000.
    snprintf(want, sizeof want, "guest stack overflow below 0x%08X, thread 7\n", 0x30001000u + page);
    EXPECT_DEATH(
        {
            kt::guest_memory_init();
            vm_install_fault_report();
            vm_protect_pages(0x30001000, page, VM_PAGES_GUARD);
            static ppu_context ctx{};
            ctx.tid = 7;
            g_active_ctx = &ctx;
            vm_write32(0x30001000 + page - 16, 1);
        },
        want);
}

TEST(VmFaultDeathTest, OtherFaultsPassOnWithoutTheReport) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Protecting the page with mprotect directly leaves it unmarked in the runtime's own record,
    // which is what tells this fault from a guard page hit. The volatile store can't be optimized
    // away, and "survived" in the output would show that it did not end the process.
    EXPECT_DEATH(
        {
            kt::guest_memory_init();
            vm_install_fault_report();
            uint8_t* p = vm_base + 0x30004000;
            mprotect(p, 4096, PROT_NONE);  // not a marked page
            *(volatile uint8_t*)p = 1;
            fprintf(stderr, "survived\n");
        },
        ::testing::Not(
            ::testing::AnyOf(::testing::HasSubstr("guest stack overflow"), ::testing::HasSubstr("survived"))));
}

TEST(Switches, ModesAndCaching) {
    kt::set_switch("KESTRUNE_T_EMPTY", "");
    kt::set_switch("KESTRUNE_T_ZERO", "0");
    kt::set_switch("KESTRUNE_T_ONE", "1");
    kt::set_switch("KESTRUNE_T_UNSET", nullptr);
    // An empty value is where the modes differ: it is on for PRESENT and DEFAULT_ON but off for
    // NONZERO. For DEFAULT_ON an unset variable is on too, and "0" turns it off.
    struct { const char* name; ps3_switch_mode mode; bool on; } cases[] = {
        {"KESTRUNE_T_EMPTY", PS3_SWITCH_PRESENT, true},
        {"KESTRUNE_T_ZERO", PS3_SWITCH_PRESENT, true},
        {"KESTRUNE_T_UNSET", PS3_SWITCH_PRESENT, false},
        {"KESTRUNE_T_UNSET", PS3_SWITCH_DEFAULT_ON, true},
        {"KESTRUNE_T_ZERO", PS3_SWITCH_DEFAULT_ON, false},
        {"KESTRUNE_T_EMPTY", PS3_SWITCH_DEFAULT_ON, true},
        {"KESTRUNE_T_ONE", PS3_SWITCH_NONZERO, true},
        {"KESTRUNE_T_ZERO", PS3_SWITCH_NONZERO, false},
        {"KESTRUNE_T_EMPTY", PS3_SWITCH_NONZERO, false},
    };
    for (auto& c : cases) {
        // A new object for each case, because the first read is kept in it and a reused one would
        // answer for the previous name.
        ps3_switch sw;
        EXPECT_EQ(ps3_switch_on(&sw, c.name, c.mode), c.on) << c.name << " mode " << int(c.mode);
    }
    ps3_switch cached;
    EXPECT_TRUE(ps3_switch_on(&cached, "KESTRUNE_T_ONE"));
    kt::set_switch("KESTRUNE_T_ONE", nullptr);
    EXPECT_TRUE(ps3_switch_on(&cached, "KESTRUNE_T_ONE")) << "read once, then cached";
}

TEST(Switches, NumericValues) {
    // The same variable gives a new result after each change, so the numeric readers keep no value
    // between calls. Junk and an unset variable both fall back to the default passed in.
    kt::set_switch("KESTRUNE_T_NUM", "0x40");
    EXPECT_EQ(ps3_env_u64("KESTRUNE_T_NUM", 7), 0x40u);
    kt::set_switch("KESTRUNE_T_NUM", "junk");
    EXPECT_EQ(ps3_env_u64("KESTRUNE_T_NUM", 7), 7u);
    kt::set_switch("KESTRUNE_T_NUM", "-5");
    EXPECT_EQ(ps3_env_i64("KESTRUNE_T_NUM", 0), -5);
    kt::set_switch("KESTRUNE_T_NUM", nullptr);
    EXPECT_EQ(ps3_env_i64("KESTRUNE_T_NUM", 3), 3);
}

TEST(Caps, FirstAndEvery) {
    // Each cap carries its own call count, so the two can run in one loop without disturbing each
    // other.
    ps3_cap first, every;
    int printed_first = 0, printed_every = 0;
    for (int i = 0; i < 100; i++) {
        printed_first += ps3_cap_first(&first, 40);
        printed_every += ps3_cap_every(&every, 30);
    }
    EXPECT_EQ(printed_first, 40);
    EXPECT_EQ(printed_every, 4);  // calls 1, 31, 61, 91
}

TEST(StdCapture, CapturesExactStderrLines) {
    // Other tests compare captured text for equality, so the capture must return exactly what was
    // written, newline included, and nothing more.
    kt::StdCapture cap(2);
    fprintf(stderr, "[vm] line %d\n", 1);
    EXPECT_EQ(cap.take(), "[vm] line 1\n");
}

}  // namespace
