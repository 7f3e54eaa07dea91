/*
 * Checks how PPU reservations are registered, broken by stores and used by the store-conditional
 * calls. The fixture's three contexts stay registered and stand in for three threads, all on one
 * host thread: g_active_ctx picks the one that is running. A typical test writes the reservations
 * with set, runs one operation and compares the reservations left over with expect, often the
 * guest word too. Tests that depend on a switch or on the very first registration need a fresh
 * process, because earlier registrations would already have settled that state.
 */
#include <functional>
#include <string>

#include "fresh_process.h"
#include "kit.h"
#include "runtime/core/ppu_resv.h"
#include "runtime/core/vm_access.h"
#include "runtime/spu/spu_lockline.h"
#include "spu_kit.h"

// Stores ask the SPU side about reservation holders, as at start-up.
static const bool s_spu_hooks = (spu_install_vm_hooks(), true);

namespace {

// Registered contexts stay registered for the life of the process.
ppu_context s_self{}, s_other{}, s_third{};

class PpuResv : public kt::GuestMemoryTest {
protected:
    // Registration happens once for the suite and is never undone, so tests can count on these
    // three holding slots. The tids matter to the diagnostics test, which expects tid=1 in its
    // output.
    static void SetUpTestSuite() {
        kt::GuestMemoryTest::SetUpTestSuite();
        for (ppu_context* c : {&s_self, &s_other, &s_third}) ppu_resv_register(c);
        s_self.tid = 1;
        s_other.tid = 2;
        s_third.tid = 3;
    }
    // Each test begins with s_self as the running thread. A test that switches g_active_ctx must
    // switch it back before relying on s_self again.
    void SetUp() override { g_active_ctx = &s_self; }
    void TearDown() override { g_active_ctx = nullptr; }
    static void set(uint64_t self, uint64_t other, uint64_t third) {
        s_self.reservation = self;
        s_other.reservation = other;
        s_third.reservation = third;
    }
    static void expect(uint64_t self, uint64_t other, uint64_t third) {
        EXPECT_EQ(s_self.reservation, self);
        EXPECT_EQ(s_other.reservation, other);
        EXPECT_EQ(s_third.reservation, third);
    }
};

constexpr uint64_t NONE = PPU_RESV_NONE;

// A plain TEST, not the fixture, because the fixture's registrations would take the first slots
// and latch the switch. With 130 contexts the last two, at indexes 128 and 129, find the table
// full: they are counted but get no slot.
TEST(PpuResvRegistry, HoldsTheFirst128AndKeepsCounting) {
    KT_NEEDS_FRESH_PROCESS("PPU_RESV_STORE, read at the first registration");
    static ppu_context ctxs[130];
    // -1 means the switch has not been read yet; the first registration turns it into 0 or 1.
    EXPECT_EQ(g_resv_store_active, -1);
    for (ppu_context& c : ctxs) ppu_resv_register(&c);
    EXPECT_EQ(g_resv_ctx_n, 130u);
    for (uint32_t i = 0; i < PPU_RESV_SLOTS; i++) EXPECT_EQ(g_resv_ctxs[i], &ctxs[i]);
    EXPECT_EQ(g_resv_store_active, 0);
    // Only registered holders are ever cleared.
    ctxs[129].reservation = 0x1000;
    // Index 127 has the last slot and 129 has none, so the same store clears one reservation and
    // leaves the other.
    ctxs[127].reservation = 0x1000;
    ppu_resv_break_store(0x1000);
    EXPECT_EQ(ctxs[129].reservation, 0x1000u);
    EXPECT_EQ(ctxs[127].reservation, NONE);
    // A context that leaves frees its slot for the next one.
    ppu_resv_unregister(&ctxs[5]);
    // ctxs[129] was turned away earlier and can register now that slot 5 is empty.
    ppu_resv_register(&ctxs[129]);
    EXPECT_EQ(g_resv_ctxs[5], &ctxs[129]);
    for (ppu_context& c : ctxs) ppu_resv_unregister(&c);
}

// A thread slot's context registers with every thread it runs: it keeps its
// one slot, and the slots go on serving new contexts.
TEST_F(PpuResv, AContextRegisteredAgainKeepsItsOneSlot) {
    // 200 is more than the 128 slots: if each call took a new one, the table would be full and the
    // context registered next would get none.
    for (int i = 0; i < 200; i++) ppu_resv_register(&s_other);
    static ppu_context fresh{};
    ppu_resv_register(&fresh);
    fresh.reservation = 0x00050000;
    ppu_resv_break_store(0x00050000);
    EXPECT_EQ(fresh.reservation, NONE) << "the new context holds no slot";
    ppu_resv_unregister(&fresh);
    fresh.reservation = 0x00050000;
    ppu_resv_break_store(0x00050000);
    EXPECT_EQ(fresh.reservation, 0x00050000u) << "unregistered, its reservation stays";
}

// A line is 128 bytes, so 0x00020010 lies on the line from 0x00020000 to 0x0002007F: 0x0002007C
// breaks and 0x00020080 stays. A word break rounds the address down to 4, so 0x00020017 becomes
// 0x00020014 and a reservation at 0x00020018 is left alone.
TEST_F(PpuResv, BreakingByLineAndByWord) {
    struct {
        const char* what;
        std::function<void()> op;
        uint64_t before[3], after[3];
    } cases[] = {
        {"line: others on the line, never the caller's own", [] { ppu_resv_break_line(0x00020010); },
         {0x00020020, 0x0002007C, 0x00020080}, {0x00020020, NONE, 0x00020080}},
        {"line: the line before is another line", [] { ppu_resv_break_line(0x00020080); },
         {NONE, 0x0002007C, 0x000200FC}, {NONE, 0x0002007C, NONE}},
        {"word: everyone on the word, the caller included", [] { ppu_resv_break_store(0x00020012); },
         {0x00020010, 0x00020010, 0x00020014}, {NONE, NONE, 0x00020014}},
        {"word: an unaligned store breaks the word of its first byte", [] { ppu_resv_break_store(0x00020017); },
         {0x00020014, 0x00020018, NONE}, {NONE, 0x00020018, NONE}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        set(c.before[0], c.before[1], c.before[2]);
        c.op();
        expect(c.after[0], c.after[1], c.after[2]);
    }
}

TEST_F(PpuResv, FirmwareStoresBreakReservationsWhenAsked) {
    EXPECT_EQ(g_resv_store_active, 0) << "latched off at the first registration";
    // The switch was read at the first registration, so the test sets the latched flag directly.
    // It has to go back to 0, as other tests may share the process.
    g_resv_store_active = 1;
    set(0x00030000, 0x00030004, 0x00030000);
    vm_hle_write32(0x00030000, 1);
    expect(NONE, 0x00030004, NONE);
    vm_write32(0x00030004, 1);  // generated code's stores stamp instead
    expect(NONE, 0x00030004, NONE);
    g_resv_store_active = 0;
    vm_hle_write32(0x00030004, 1);
    expect(NONE, 0x00030004, NONE);
}

TEST(PpuResvLatch, StoreBreakingOnWithTheSwitch) {
    KT_NEEDS_FRESH_PROCESS("PPU_RESV_STORE, read at the first registration");
    kt::set_switch("PPU_RESV_STORE", "0");  // presence is what counts
    static ppu_context c{};
    // This call reads the switch, so the switch must be set before it.
    ppu_resv_register(&c);
    EXPECT_EQ(g_resv_store_active, 1);
    ppu_resv_unregister(&c);
}

// The caller passes the expected value itself. A failed call leaves every reservation as it was,
// the caller's own included, unlike ppu_stwcx, which ends the caller's reservation either way.
TEST_F(PpuResv, StoreConditionalWord) {
    const uint32_t ea = 0x00040010;
    struct {
        const char* what;
        ppu_context* ctx;
        uint64_t self, other, third;
        uint32_t memory, expected;
        uint32_t ok;
        uint64_t self_after, other_after, third_after;
    } cases[] = {
        {"success ends every reservation of that word", &s_self, ea, ea, ea + 4, 5, 5, 1, NONE, NONE, ea + 4},
        {"no reservation of its own", &s_self, NONE, ea, NONE, 5, 5, 0, NONE, ea, NONE},
        {"reserved elsewhere", &s_self, ea + 4, ea, NONE, 5, 5, 0, ea + 4, ea, NONE},
        {"memory changed", &s_self, ea, ea, NONE, 6, 5, 0, ea, ea, NONE},
        {"a host thread has no reservation to check", nullptr, NONE, ea, NONE, 5, 5, 1, NONE, NONE, NONE},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        g_active_ctx = c.ctx;
        set(c.self, c.other, c.third);
        kt::poke32(ea, c.memory);
        EXPECT_EQ(ppu_stwcx32(ea, c.expected, 0xC0DE), c.ok);
        EXPECT_EQ(kt::peek32(ea), c.ok ? 0xC0DEu : c.memory);
        expect(c.self_after, c.other_after, c.third_after);
    }
    // The last table row ran with no context, so s_self must be made the caller again before its
    // reservation counts.
    g_active_ctx = &s_self;
    kt::StdCapture err(2);
    set(0x00040012, NONE, NONE);
    EXPECT_EQ(ppu_stwcx32(0x00040012, 0, 1), 0u);  // unaligned
    set(0xE0000000, NONE, NONE);
    EXPECT_EQ(ppu_stwcx32(0xE0000000, 0, 1), 0u);  // outside guest memory
    // The capture spans both calls, so this also shows that the unaligned one fails without a
    // message.
    EXPECT_EQ(err.take(), "[vm] OOB access 0xE0000000 (+4)\n");
}

// A doubleword success clears reservations on all 8 bytes: the one at ea + 4 goes, the one at ea +
// 8 stays.
TEST_F(PpuResv, StoreConditionalDoubleword) {
    const uint32_t ea = 0x00040020;
    set(ea, ea + 4, ea + 8);
    kt::poke64(ea, 0x1111111122222222ull);
    EXPECT_EQ(ppu_stdcx64(ea, 0x1111111122222222ull, 0x0102030405060708ull), 1u);
    EXPECT_EQ(kt::peek64(ea), 0x0102030405060708ull);
    expect(NONE, NONE, ea + 8);
    set(ea, NONE, NONE);
    EXPECT_EQ(ppu_stdcx64(ea, 0x1111111122222222ull, 0), 0u);
    EXPECT_EQ(ppu_stdcx64(ea + 4, 0x0102030405060708ull, 0), 0u);  // unaligned
    EXPECT_EQ(kt::peek64(ea), 0x0102030405060708ull);
}

// The pair of generated code: a load-reserve reserves the word for the
// running context and reads it; the store-conditional succeeds only while
// the reservation holds and the word still has the value read, and ends the
// reservation either way.
TEST_F(PpuResv, LoadReserveAndStoreConditionalPair) {
    const uint32_t ea = 0x00040030;
    struct {
        const char* what;
        std::function<void()> between;  // after the load-reserve
        uint32_t ok;
    } cases[] = {
        {"nothing in between", [] {}, 1},
        {"another thread's store-conditional on the word", [&] {
             // The other thread is played by switching the context; without the switch back, the
             // final store-conditional would run as s_other.
             g_active_ctx = &s_other;
             s_other.reservation = ea;
             EXPECT_EQ(ppu_stwcx32(ea, 7, 7), 1u);  // the same value: only the reservation tells
             g_active_ctx = &s_self;
         }, 0},
        {"the word changed, its reservation unbroken", [&] { kt::poke32(ea, 9); }, 0},
        {"a store-conditional already ended the reservation", [&] { EXPECT_EQ(ppu_stwcx(ea, 7), 1u); }, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        set(NONE, NONE, NONE);
        kt::poke32(ea, 7);
        // ppu_stwcx takes no expected value: it compares against the word this load read.
        EXPECT_EQ(ppu_lwarx(ea), 7u);
        EXPECT_EQ(s_self.reservation, ea);
        c.between();
        // Read after the step in between, since that step may have changed the word: a failed
        // store must leave 9 in the poke case and 7 in the others.
        const uint32_t before = kt::peek32(ea);
        EXPECT_EQ(ppu_stwcx(ea, 0xC0DE), c.ok);
        EXPECT_EQ(kt::peek32(ea), c.ok ? 0xC0DEu : before);
        EXPECT_EQ(s_self.reservation, NONE);
    }
    // The doubleword pair, and a thread without a context: the compare alone.
    const uint32_t ed = 0x00040040;
    kt::poke64(ed, 0x1111111122222222ull);
    EXPECT_EQ(ppu_ldarx(ed), 0x1111111122222222ull);
    EXPECT_EQ(s_self.reservation, ed);
    EXPECT_EQ(ppu_stdcx(ed, 0x0102030405060708ull), 1u);
    EXPECT_EQ(kt::peek64(ed), 0x0102030405060708ull);
    EXPECT_EQ(s_self.reservation, NONE);
    // With no context there is no reservation to hold, yet the value loaded is still remembered:
    // storing over an unchanged doubleword succeeds, and poking 6 after loading 5 makes the next
    // one fail.
    g_active_ctx = nullptr;
    EXPECT_EQ(ppu_ldarx(ed), 0x0102030405060708ull);
    EXPECT_EQ(ppu_stdcx(ed, 5), 1u);
    EXPECT_EQ(ppu_ldarx(ed), 5u);
    kt::poke64(ed, 6);
    EXPECT_EQ(ppu_stdcx(ed, 7), 0u);
    EXPECT_EQ(kt::peek64(ed), 6u);
}

// On a line an SPU has reserved, a successful store-conditional takes the
// lock line and the SPU loses its reservation; a failed one changes nothing.
TEST_F(PpuResv, StoreConditionalOnAnSpuReservedLine) {
    const uint32_t ea = 0x00050040;
    auto spu = kt::new_spu_context();
    kt::poke32(ea, 9);
    kt::spu_reserve(spu.get(), ea);
    set(ea, NONE, NONE);
    // Memory holds 9, so expecting 8 fails and must not disturb the SPU.
    EXPECT_EQ(ppu_stwcx32(ea, 8, 1), 0u);
    EXPECT_TRUE(kt::spu_holds(spu.get()));
    EXPECT_EQ(ppu_stwcx32(ea, 9, 1), 1u);
    EXPECT_FALSE(kt::spu_holds(spu.get()));
    EXPECT_EQ(kt::spu_events(spu.get()), SPU_EVENT_LOST_RESERVATION);
    EXPECT_EQ(kt::peek32(ea), 1u);
    // Done while the context is still alive, as the unique_ptr frees it when the test ends.
    spu_coh_unregister(spu.get());
}

// The caller holds no reservation, yet the first call succeeds because memory is 3. The second
// finds 4 and fails. The other context's reservation on the same word survives the success.
TEST_F(PpuResv, WithoutReservationsAStoreConditionalIsACompareAndSwap) {
    KT_NEEDS_FRESH_PROCESS("PPU_RESV_OFF");
    kt::set_switch("PPU_RESV_OFF", "1");
    set(NONE, 0x00040030, NONE);
    kt::poke32(0x00040030, 3);
    EXPECT_EQ(ppu_stwcx32(0x00040030, 3, 4), 1u);
    EXPECT_EQ(ppu_stwcx32(0x00040030, 3, 5), 0u);
    EXPECT_EQ(kt::peek32(0x00040030), 4u);
    expect(NONE, 0x00040030, NONE);
}

TEST_F(PpuResv, StoreConditionalDiagnostics) {
    KT_NEEDS_FRESH_PROCESS("PPU_CASWATCH, PPU_CAS_FAIL and RESV_DIAG");
    kt::set_switch("PPU_CASWATCH", "40040");
    kt::set_switch("PPU_CAS_FAIL", "1");
    kt::set_switch("RESV_DIAG", "1");
    // Deliberately not registered, so its calls trigger the unregistered notice, where n_reg=3
    // counts the fixture's contexts.
    ppu_context stranger{};
    stranger.tid = 7;
    stranger.lr = 0xABC;
    s_self.lr = 0x1234;
    kt::poke32(0x00040044, 0);
    kt::StdCapture err(2);
    set(0x00040044, NONE, NONE);
    ppu_stwcx32(0x00040044, 0, 0x11);  // watched line, success
    g_active_ctx = &stranger;
    stranger.reservation = 0x00040100;
    // Every call fails: the first 150000 match the reservation but not the expected value 1, the
    // rest aim at an address the context has not reserved. The total of 200000 brings out one
    // summary, with the addresses sorted by count.
    for (int i = 0; i < 200000; i++) ppu_stwcx32(i < 150000 ? 0x00040100 : 0x00040200, 1, 2);
    // stranger is a local, so g_active_ctx must stop pointing at it before the test returns.
    g_active_ctx = &s_self;
    char want[512];
    snprintf(want, sizeof want,
             "[caswatch] 0x00040044 00000000 -> 00000011 lr=0x00001234 tid=1\n"
             "[RESV-UNREG] stwcx/stdcx by UNREGISTERED ctx=%p tid=7 (n_reg=3)\n"
             "[cas-fail] 200000 failed store-conditionals; top EAs:\n"
             "[cas-fail]   0x00040100  x150000\n"
             "[cas-fail]   0x00040200  x50000\n",
             (void*)&stranger);
    // Comparing the whole capture also fixes the order of the messages and shows that the
    // unregistered notice appears once, not once per call.
    EXPECT_EQ(err.take(), want);
}

}  // namespace
