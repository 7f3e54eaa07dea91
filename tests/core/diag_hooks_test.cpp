// The mechanism with no diagnostics installed: every hook idle, so nothing
// is reported, stores into the null page stay dropped and every indirect
// call is still dispatched.
#include <cstring>
#include <string>

#include "kit.h"
#include "runtime/core/diag_hooks.h"
#include "runtime/core/ppu_functions.h"
#include "runtime/core/ppu_indirect.h"
#include "runtime/core/vm_access.h"

namespace {

using IdleHooks = kt::GuestMemoryTest;

constexpr uint32_t kFn = 0x00010000;
int g_calls;

void fn(ppu_context* ctx) {
    g_calls++;
    ctx->gpr[3] = 0xF;
}

TEST_F(IdleHooks, NullPageAccessesAreSilentAndItsStoresStayDropped) {
    ASSERT_EQ(g_ps3_diag_hooks, ps3_diag_hooks_idle());
    kt::poke32(0x10, 0x11223344);
    kt::StdCapture err(2);
    vm_write32(0x10, 5);
    vm_write8(0x20, 5);
    EXPECT_EQ(vm_read32(0x10), 0x11223344u);
    EXPECT_EQ(vm_read8(0x20), 0u);
    EXPECT_EQ(vm_read64(0x10), 0x1122334400000000ull);
    EXPECT_EQ(err.take(), "");
}

TEST_F(IdleHooks, CalleeSavedCheckStillDispatchesEveryCall) {
    kt::set_switch("PPU_CSCHECK", "1");
    ppu_register_function(kFn, fn);
    ppu_context ctx;
    memset(&ctx, 0, sizeof ctx);
    ctx.ctr = kFn;
    ctx.gpr[1] = 0x0FEFF000;
    kt::StdCapture err(2);
    ps3_indirect_call(&ctx);
    ps3_indirect_call(&ctx);
    EXPECT_EQ(g_calls, 2);
    EXPECT_EQ(ctx.gpr[3], 0xFu);
    EXPECT_EQ(err.take(), "");
}

TEST_F(IdleHooks, MilestonesAreNeverFormatted) { EXPECT_FALSE(ps3_ms_active()); }

}  // namespace
