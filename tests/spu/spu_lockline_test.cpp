/*
 * Exercises the bookkeeping for SPU reservations on 128-byte lines: the bitmap that tells whether
 * an address is reserved, the list of holding contexts that a write walks, and the ways a context
 * leaves that list. Tests reserve through kt::spu_reserve, then write with vm_write32 or call the
 * notify functions themselves between spu_lockline_lock and spu_lockline_unlock. Contexts that
 * reserved are taken off the list before their memory is freed, because the list refers to them by
 * pointer.
 */
#include <vector>

#include "fresh_process.h"
#include "kit.h"
#include "runtime/core/ppu_resv.h"
#include "runtime/core/vm_access.h"
#include "runtime/spu/spu_lockline.h"
#include "spu_kit.h"

// Stores ask the SPU side about reservation holders, as at start-up.
static const bool s_spu_hooks = (spu_install_vm_hooks(), true);

namespace {

using SpuLockline = kt::GuestMemoryTest;

// The trace hook is a plain function with no user argument, so the test's local vector is reached
// through this pointer. It must be set before the hook is installed.
std::vector<int>* s_events = nullptr;
void count_event(int event, uint32_t, const spu_context*) { s_events->push_back(event); }

TEST_F(SpuLockline, UnarmedStoresNeverTouchTheLockLine) {
    std::vector<int> events;
    s_events = &events;
    g_spu_coh_trace = count_event;
    for (uint32_t ea : {0x00010000u, 0x00012380u, 0x20002000u, 0xC0000000u, 0xDFFFFFFCu}) {
        EXPECT_EQ(spu_coh_is_reserved(ea), 0u);
        vm_write32(ea, 1);
        vm_hle_write32(ea, 1);
    }
    g_spu_coh_trace = nullptr;
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(s_coh_armed, 0u);
}

TEST_F(SpuLockline, ReservationMarksExactlyItsLine) {
    auto ctx = kt::new_spu_context();
    kt::spu_reserve(ctx.get(), 0x00012380);
    // The line runs from 0x00012380 to 0x000123FF, so both ends and the middle count and the bytes
    // just outside do not. The last row sets the top address bit, which must not alias onto the
    // same line.
    struct { uint32_t ea; uint32_t reserved; } cases[] = {
        {0x00012380, 1}, {0x000123FF, 1}, {0x000123C0, 1},
        {0x00012400, 0}, {0x0001237F, 0}, {0x00012300, 0},
        {0x00012380 + 0x400, 0},  // same bit, next bitmap byte
        {0x00012380 - 0x400, 0},
        {0x80012380, 0},
    };
    for (auto& c : cases) EXPECT_EQ(spu_coh_is_reserved(c.ea), c.reserved) << std::hex << c.ea;
    spu_coh_slot s = spu_coh_slot_of(0x00012380);
    EXPECT_EQ(s.byte, 0x00012380u >> 10);
    EXPECT_EQ(s.mask, 1u << 7);
    EXPECT_EQ(s_coh_bitmap[s.byte], s.mask);
    spu_coh_unregister(ctx.get());
}

TEST_F(SpuLockline, NotifyBreaksEveryHolderOfTheLineOnly) {
    auto a = kt::new_spu_context(1), b = kt::new_spu_context(2), c = kt::new_spu_context(3);
    kt::spu_reserve(a.get(), 0x00500000);
    kt::spu_reserve(b.get(), 0x00500040);
    kt::spu_reserve(c.get(), 0x00500080);
    spu_lockline_lock();
    spu_coh_notify_write(0x0050007F);
    spu_lockline_unlock();
    EXPECT_FALSE(kt::spu_holds(a.get()));
    EXPECT_FALSE(kt::spu_holds(b.get()));
    EXPECT_TRUE(kt::spu_holds(c.get()));
    EXPECT_EQ(kt::spu_events(a.get()), SPU_EVENT_LOST_RESERVATION);
    EXPECT_EQ(kt::spu_events(b.get()), SPU_EVENT_LOST_RESERVATION);
    EXPECT_EQ(kt::spu_events(c.get()), 0u);
    for (auto* x : {a.get(), b.get(), c.get()}) spu_coh_unregister(x);
}

// An SPU's own put into its reserved line leaves its reservation alone.
TEST_F(SpuLockline, NotifyExceptSparesTheWriter) {
    auto own = kt::new_spu_context(1), other = kt::new_spu_context(2);
    kt::spu_reserve(own.get(), 0x00500100);
    kt::spu_reserve(other.get(), 0x00500100);
    spu_lockline_lock();
    spu_coh_notify_write_except(0x00500110, own.get());
    spu_lockline_unlock();
    EXPECT_TRUE(kt::spu_holds(own.get()));
    EXPECT_EQ(kt::spu_events(own.get()), 0u);
    EXPECT_FALSE(kt::spu_holds(other.get()));
    spu_coh_unregister(own.get());
    spu_coh_unregister(other.get());
}

// Many reservations by one context register it once: a single unregister
// removes it for good.
TEST_F(SpuLockline, OneHolderEntryPerContext) {
    auto ctx = kt::new_spu_context();
    for (uint32_t i = 0; i < 8; i++) kt::spu_reserve(ctx.get(), 0x00600000 + 0x80 * i);
    spu_coh_unregister(ctx.get());
    spu_lockline_lock();
    // The reservation is set by hand because kt::spu_reserve would register the context again. If
    // a stale holder entry were left from the eight reservations, the notify below would clear it.
    ctx->resv_valid = 1;
    ctx->resv_ea = 0x00600000;
    spu_coh_notify_write(0x00600000);
    spu_lockline_unlock();
    EXPECT_TRUE(kt::spu_holds(ctx.get())) << "still walked after unregistering";
    // Unregistering what was never registered, or null, does nothing.
    spu_coh_unregister(ctx.get());
    spu_coh_unregister(nullptr);
}

TEST_F(SpuLockline, ForgetRangeDropsHoldersInsideIt) {
    auto block = std::make_unique<spu_context[]>(2);
    auto outside = kt::new_spu_context(9);
    for (int i = 0; i < 2; i++) {
        block[i].image_id = 4 + i;
        kt::spu_reserve(&block[i], 0x00800000);
    }
    kt::spu_reserve(outside.get(), 0x00800000);
    kt::StdCapture err(2);
    // The end pointer is exclusive, as &block[2] is one past the array. The expected text lists
    // image 5 before 4, so the latest registration is dropped first.
    spu_coh_forget_range(&block[0], &block[2]);
    char want[256];
    snprintf(want, sizeof want,
             "[spu-coh] leaked ctx %p (img=5) dropped at thread exit\n[spu-coh] leaked ctx %p (img=4) dropped at thread exit\n",
             (void*)&block[1], (void*)&block[0]);
    EXPECT_EQ(err.take(), want);
    // Forgetting removes the list entries without clearing the reservations, so this store breaks
    // outside's and leaves the two in block set.
    vm_write32(0x00800000, 1);
    EXPECT_TRUE(kt::spu_holds(&block[0]));
    EXPECT_TRUE(kt::spu_holds(&block[1]));
    EXPECT_FALSE(kt::spu_holds(outside.get()));
    spu_coh_unregister(outside.get());
}

TEST_F(SpuLockline, LostReservationsNamedWhenAsked) {
    KT_NEEDS_FRESH_PROCESS("SPU_PUTLLC_WHY");
    kt::set_switch("SPU_PUTLLC_WHY", "1");
    auto ctx = kt::new_spu_context(3);
    kt::StdCapture err(2);
    for (int i = 0; i < 3; i++) {
        kt::spu_reserve(ctx.get(), 0x00900000);
        // The store hits the middle of the line, yet the report names its start. Three losses are
        // provoked and one line is expected, so the repeats here are not printed.
        vm_write32(0x00900040, i);
    }
    char want[160];
    snprintf(want, sizeof want, "[resv-lost] 1: line 0x00900000 taken from img=3 ctx=%p\n", (void*)ctx.get());
    EXPECT_EQ(err.take(), want);
    spu_coh_unregister(ctx.get());
}

}  // namespace
