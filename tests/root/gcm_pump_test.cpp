// The graphics library's pump as the runtime runs it: before every firmware
// call and before the timer sleeps, on the calling guest thread, so pending
// vblank and flip events reach the guest's handlers there.
#include <gtest/gtest.h>

#include "guest_callback.h"
#include "tests/hle/gcm_fifo_kit.h"
#include "kit.h"
#include "root/composition_root.h"
#include "runtime/core/hle_dispatch.h"
#include "runtime/core/lv2_syscall.h"
#include "runtime/core/ps3_nid.h"
#include "runtime/hle/gcm/cellGcmSys.h"
#include "runtime/lv2/lv2_syscalls.h"

// The whole runtime, bound together as the runner has it.
static const bool s_composed = (kestrune_compose(), true);

namespace {

class GcmPump : public kt::GuestMemoryTest {
protected:
    void SetUp() override {
        ppu_hle_init();
        lv2_init_syscalls();
        ASSERT_EQ(cellGcmInit(0x10000, 0x100000, 0x30000000, 0, 0, 0, 0, 0), 0u);
        ASSERT_EQ(cellGcmSetDisplayBuffer(0, 0, 5120, 1280, 720, 0, 0, 0), 0u);
        ctx_ = {};
        ctx_.gpr[1] = 0x0FE00000;
        ctx_.tid = 1;
    }
    void TearDown() override {
        gcmkit::end_library();
        ps3_hle_reset();
    }
    void firmware(const char* name) { ps3_hle_call(ps3_compute_nid(name), &ctx_); }
    ppu_context ctx_;
};

TEST_F(GcmPump, EveryFirmwareCallFirstDeliversWhatIsPending) {
    kt::GuestCallback cb;
    ctx_.gpr[3] = cb.opd();
    firmware("cellGcmSetFlipHandler");
    ASSERT_EQ(cellGcmSetFlipCommand(0, 0, 0, 0, 0, 0, 0, 0), 0u);
    ASSERT_EQ(cb.calls.size(), 1u);  // with 0, at the request
    cellGcmTickVBlank();
    cellGcmTickFlip();
    EXPECT_TRUE(ppu_gcm_pump_due());
    // The status the call reads is already the pumped one.
    firmware("cellGcmGetFlipStatus");
    EXPECT_EQ(ctx_.gpr[3], 0u);
    ASSERT_EQ(cb.calls.size(), 2u);
    EXPECT_EQ(cb.calls[1][0], 1u);
    EXPECT_FALSE(ppu_gcm_pump_due());
    // Nothing pending: the next call delivers nothing.
    firmware("cellGcmGetFlipStatus");
    EXPECT_EQ(cb.calls.size(), 2u);
}

TEST_F(GcmPump, TimerSleepsDeliverToo) {
    kt::GuestCallback cb;
    ctx_.gpr[3] = cb.opd();
    firmware("cellGcmSetVBlankHandler");
    for (uint64_t sc : {141ull, 142ull}) {
        SCOPED_TRACE(sc);
        size_t before = cb.calls.size();
        cellGcmTickVBlank();
        ctx_.gpr[11] = sc;
        ctx_.gpr[3] = sc == 141 ? 1 : 0;  // one microsecond, zero seconds
        lv2_syscall(&ctx_);
        EXPECT_EQ(cb.calls.size(), before + 1);
    }
}

}  // namespace
