// The memory, virtual-memory, timer and time calls as the guest reaches
// them: by number, through the system-call table.
#include "lv2_calls.h"

#include "runtime/lv2/sys_time.h"

namespace {

using namespace lv2t;

using MemoryTimeCalls = KernelTest;

// Calls memory, virtual-memory, timer and time services by raw number on one guest and checks that
// each reaches a working handler. The steps share one SCRATCH word and fixed first addresses, so
// order and sizes matter.
TEST_F(MemoryTimeCalls, ReachedByNumber) {
    Guest g;
    EXPECT_EQ(g.sc(348, {0x10000, 0, SCRATCH}), 0u);
    EXPECT_EQ(kt::peek32(SCRATCH), 0x10000000u);
    EXPECT_EQ(g.sc(349, {0x10000000}), 0u);
    EXPECT_EQ(create(g, 324, {0x100000}), 1u) << "container";
    EXPECT_EQ(g.sc(343, {1, SCRATCH}), 0u);
    EXPECT_EQ(kt::peek32(SCRATCH), 0x100000u);
    EXPECT_EQ(g.sc(330, {0x10000, 0, 0, SCRATCH}), 0u);
    EXPECT_EQ(kt::peek32(SCRATCH), 0x40000000u);
    EXPECT_EQ(g.sc(341, {SCRATCH, 0x1000}), 0u);
    EXPECT_EQ(kt::peek32(SCRATCH), 0x40010000u);
    EXPECT_EQ(g.sc(300, {0x2000000, 0x10000, 0, 0, 0, SCRATCH}), 0u);
    EXPECT_EQ(kt::peek32(SCRATCH), 0x60000000u);
    // The second area starts where the first ends: 0x60000000 + 0x2000000.
    EXPECT_EQ(g.sc(313, {0x2000000, 0x10000, 0, 0, 0, SCRATCH}), 0u);
    EXPECT_EQ(kt::peek32(SCRATCH), 0x62000000u);
    EXPECT_EQ(g.sc(301, {0x60000000}), 0u);

    EXPECT_EQ(g.sc(147), (uint32_t)PPU_TIMEBASE_HZ);
    EXPECT_EQ(g.sc(141, {0}), 0u);
    uint32_t t = create(g, 70);
    EXPECT_EQ(t, 1u);
    // A period of 0 is refused and leaves the timer stopped, so the next start succeeds and a
    // repeat gives E_BUSY.
    EXPECT_EQ(g.sc(73, {t, 0, 0}), E_INVAL);
    EXPECT_EQ(g.sc(73, {t, 0, 100000}), 0u);
    EXPECT_EQ(g.sc(73, {t, 0, 100000}), E_BUSY);
    EXPECT_EQ(g.sc(74, {t}), 0u);
    EXPECT_EQ(g.sc(71, {t}), 0u);
    EXPECT_EQ(g.sc(71, {t}), E_SRCH);
}

}  // namespace
