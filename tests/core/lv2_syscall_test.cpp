#include <cstring>
#include <string>

#include "kit.h"
#include "runtime/core/lv2_syscall.h"
#include "runtime/core/vm_access.h"

namespace {

using SyscallEntry = kt::GuestMemoryTest;

constexpr uint32_t kBuf = 0x00A00000;
constexpr uint32_t kOut = 0x00A10000;

ppu_context tty_ctx(const std::string& text, uint32_t len_override = 0) {
    kt::poke_bytes(kBuf, text.data(), text.size());
    ppu_context ctx{};
    ctx.gpr[11] = 403;
    ctx.gpr[4] = kBuf;
    ctx.gpr[5] = len_override ? len_override : (uint32_t)text.size();
    ctx.gpr[6] = kOut;
    ctx.tid = 1;
    return ctx;
}

TEST_F(SyscallEntry, TtyFoldsRepeatedLines) {
    kt::StdCapture out(1), err(2);
    for (int i = 0; i < 7; i++) {
        ppu_context ctx = tty_ctx("same line\n");
        lv2_syscall(&ctx);
        EXPECT_EQ(ctx.gpr[3], 0u);
        EXPECT_EQ(kt::peek32(kOut), 10u);
    }
    ppu_context other = tty_ctx("other\n");
    lv2_syscall(&other);
    std::string o = out.take(), e = err.take();
    EXPECT_EQ(o, "same line\nsame line\nsame line\nsame line\nother\n");
    EXPECT_EQ(e, "[tty] (x2) [tty] (x3) [tty] (x4) [tty] previous line repeated 7 times\n");
}

TEST_F(SyscallEntry, TtyEveryThousandthRepeatIsShown) {
    kt::StdCapture out(1), err(2);
    for (int i = 0; i < 1001; i++) {
        ppu_context ctx = tty_ctx("tick\n");
        lv2_syscall(&ctx);
    }
    EXPECT_EQ(out.take(), "tick\ntick\ntick\ntick\ntick\n");
    EXPECT_EQ(err.take(), "[tty] (x2) [tty] (x3) [tty] (x4) [tty] (x1000) ");
}

TEST_F(SyscallEntry, TtyNoDedupeWritesEveryLine) {
    kt::set_switch("TTY_NO_DEDUPE", "");
    kt::StdCapture out(1), err(2);
    for (int i = 0; i < 3; i++) {
        ppu_context ctx = tty_ctx("again\n");
        lv2_syscall(&ctx);
    }
    EXPECT_EQ(out.take(), "again\nagain\nagain\n");
    EXPECT_EQ(err.take(), "");
}

TEST_F(SyscallEntry, TtyLongWriteIsClampedAndStoresTheRequestedLength) {
    std::string big(20000, 'x');
    kt::StdCapture out(1), err(2);
    ppu_context ctx = tty_ctx(big);
    lv2_syscall(&ctx);
    EXPECT_EQ(out.take().size(), 16384u);
    EXPECT_EQ(err.take(), "[tty] suspicious len=20000 (buf=0x00A00000) clamped\n");
    EXPECT_EQ(kt::peek32(kOut), 20000u);
}

TEST_F(SyscallEntry, TtyStopsAtTheTopOfGuestMemory) {
    const uint32_t near_top = 0xDFFFFFFC;
    kt::poke_bytes(near_top, "abcd", 4);
    ppu_context ctx{};
    ctx.gpr[11] = 403;
    ctx.gpr[4] = near_top;
    ctx.gpr[5] = 200;
    ctx.gpr[6] = kOut;
    kt::StdCapture out(1);
    lv2_syscall(&ctx);
    EXPECT_EQ(out.take(), "abcd");
    EXPECT_EQ(kt::peek32(kOut), 200u);
}

TEST_F(SyscallEntry, UnknownNumbersTakeTheCappedStubPath) {
    kt::StdCapture err(2);
    for (int i = 0; i < 31; i++) {
        ppu_context ctx{};
        ctx.gpr[11] = 1500;
        ctx.gpr[3] = 0xDEAD;
        lv2_syscall(&ctx);
        EXPECT_EQ(ctx.gpr[3], 0u);
    }
    std::string e = err.take();
    std::string want;
    for (int i = 0; i < 30; i++) want += "[ppu] lv2_syscall 1500 (stub)\n";
    EXPECT_EQ(e, want);
}

TEST_F(SyscallEntry, UserMemorySize) {
    ppu_context ctx{};
    ctx.gpr[11] = 352;
    ctx.gpr[3] = kOut;
    lv2_syscall(&ctx);
    EXPECT_EQ(ctx.gpr[3], 0u);
    EXPECT_EQ(kt::peek32(kOut), 0x10000000u);
    EXPECT_EQ(kt::peek32(kOut + 4), 0x0C000000u);
    ctx.gpr[3] = 0;  // a null pointer stores nothing
    lv2_syscall(&ctx);
    EXPECT_EQ(ctx.gpr[3], 0u);
}

TEST_F(SyscallEntry, InflightRecordIsClearedOnTheWayOut) {
    ppu_context ctx{};
    ctx.tid = 5;
    ctx.gpr[11] = 1500;
    kt::StdCapture err(2);
    lv2_syscall(&ctx);
    EXPECT_EQ(g_sc_inflight[5].load(), 0u);
}

}  // namespace
