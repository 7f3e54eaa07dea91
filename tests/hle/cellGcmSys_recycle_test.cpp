// The recycle of the guest's command-buffer ring: the context's callback
// sends the walker back to the buffer's begin, waits for its back jump and
// rewinds the context's current.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "gcm_fifo_kit.h"
#include "kit.h"
#include "runtime/hle/gcm/cellGcmSys.h"
#include "waits.h"

namespace {

using gcmkit::IO_ADDR;
using kt::GcmStream;

class Recycle : public gcmkit::FifoTest {
protected:
    uint32_t current() const { return kt::peek32(ctx_ + 8); }
    void set_current(uint32_t ea) const { kt::poke32(ctx_ + 8, ea); }
};

TEST_F(Recycle, AnUnmappedBeginRewindsAtOnceWithoutAJump) {
    constexpr uint32_t BEGIN = 0x0B000000;  // no IO page
    kt::poke32(ctx_ + 0, BEGIN);
    set_current(BEGIN + 0x100);
    kt::poke32(BEGIN + 0x100, 0xCAFEBABEu);
    GcmStream::put_at(0x40);
    EXPECT_EQ(cellGcm_fifo_recycle(ctx_), ctx_);
    EXPECT_EQ(current(), BEGIN);
    EXPECT_EQ(kt::peek32(BEGIN + 0x100), 0xCAFEBABEu);
    EXPECT_EQ(kt::peek32(gcmkit::CTRL_PUT), 0x40u);
    EXPECT_EQ(gcmkit::vclock().sleeps.load(), 0u);
}

TEST_F(Recycle, AMappedBeginGetsAJumpAndReturnsAfterTheWalkersBackJump) {
    gcm_fifo_clock_install(nullptr);  // real sleeps: the walker runs beside it
    GcmStream s(IO_ADDR);
    for (int i = 0; i < 32; i++) s.m(0x1D90, i);
    s.put();
    pass();
    ASSERT_EQ(get(), s.offset());
    // More commands the guest has not put yet, then the buffer is full.
    for (int i = 0; i < 8; i++) s.m(0x1D94, i);
    set_current(s.ea());
    std::atomic<bool> returned{false};
    std::thread guest([&] {
        cellGcm_fifo_recycle(ctx_);
        returned = true;
    });
    ASSERT_TRUE(kt::eventually([] { return gcm_fifo_recycle_waiting() != 0; }));
    EXPECT_EQ(kt::peek32(gcmkit::CTRL_PUT), 0u);  // put at begin
    EXPECT_EQ(kt::peek32(s.ea()), 0x20000000u);  // a jump to begin at current
    EXPECT_FALSE(returned.load());
    const uint32_t jumps = gcm_fifo_back_jumps();
    pass();
    EXPECT_EQ(gcm_fifo_back_jumps(), jumps + 1);
    EXPECT_EQ(get(), 0u);
    EXPECT_TRUE(kt::eventually([&] { return returned.load(); }));
    guest.join();
    EXPECT_EQ(current(), IO_ADDR);
    EXPECT_EQ(gcmkit::rec().values_of(0x1D94).size(), 8u);  // walked before the jump
}

TEST_F(Recycle, TwoSecondsWithoutWalkerMovementStall) {
    set_current(IO_ADDR + 0x200);
    kt::StdCapture out(1);
    EXPECT_EQ(cellGcm_fifo_recycle(ctx_), ctx_);
    EXPECT_NE(out.take().find("[cellGcmSys] fifo recycle: drain stalled (drained=0x00000000 begin=0x30000000, 2000 ms)\n"),
              std::string::npos);
    EXPECT_EQ(gcmkit::vclock().sleeps.load(), 2000u);
    EXPECT_EQ(current(), IO_ADDR);
    EXPECT_EQ(kt::peek32(IO_ADDR + 0x200), 0x20000000u);
}

}  // namespace
