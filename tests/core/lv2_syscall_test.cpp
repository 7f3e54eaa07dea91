#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fresh_process.h"
#include "kit.h"
#include "runtime/core/kernel_hooks.h"
#include "runtime/core/lv2_syscall.h"
#include "runtime/core/ppu_functions.h"
#include "runtime/core/vm_access.h"

namespace {

// The console's line dedupe is the process's: a test ends with a line of
// its own, which closes whatever run of repeats it left open.
class SyscallEntry : public kt::GuestMemoryTest {
protected:
    void TearDown() override;
};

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

void SyscallEntry::TearDown() {
    kt::StdCapture out(1), err(2);
    ppu_context ctx = tty_ctx("-- the end of a test --\n");
    lv2_syscall(&ctx);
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

// Lines are compared whole: text after an embedded NUL, or a different
// length, makes a line new, not a repeat.
TEST_F(SyscallEntry, TtyLinesDifferingAfterANulAreNotFolded) {
    kt::StdCapture out(1), err(2);
    const std::string lines[] = {std::string("ab\0cd\n", 6), std::string("ab\0xy\n", 6), std::string("ab\0cd\n", 6),
                                 std::string("ab\0", 3),       std::string("ab\0\0", 4),  std::string("ab", 2)};
    std::string want;
    for (int round = 0; round < 2; round++)
        for (const std::string& l : lines) {
            ppu_context ctx = tty_ctx(l);
            lv2_syscall(&ctx);
            want += l;
        }
    EXPECT_EQ(out.take(), want);
    EXPECT_EQ(err.take(), "");
}

TEST_F(SyscallEntry, TtyNoDedupeWritesEveryLine) {
    KT_NEEDS_FRESH_PROCESS("TTY_NO_DEDUPE");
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

// A kernel that serves 700 (succeeds) and 701 (fails with ESRCH).
int serve_700s(void*, ppu_context* ctx) {
    if (ctx->gpr[11] != 700 && ctx->gpr[11] != 701) return 0;
    ctx->gpr[3] = ctx->gpr[11] == 701 ? 0x80010005u : 0;
    return 1;
}
const ppu_kernel_hooks k_700s = [] {
    ppu_kernel_hooks h = *ppu_kernel();
    h.try_syscall = serve_700s;
    return h;
}();

void call_700s() {
    for (uint64_t num : {700, 701}) {
        ppu_context ctx{};
        ctx.gpr[11] = num;
        ctx.gpr[3] = 0x11;
        lv2_syscall(&ctx);
    }
}

// Every call is traced while PS3_SCTRACE is set, only failures with "fail".
TEST(SyscallTrace, TheSwitchChoosesWhichCallsArePrinted) {
    // Each case in a process of its own, which reads the switch afresh.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct {
        const char* value;
        const char* round;  // what one call of 700 and one of 701 print
    } cases[] = {
        {nullptr, ""},
        {"fail", "\\[sc\\] 701\\(0x11, [^\n]*-> 0x80010005 tid=0 [^\n]*\n"},
        {"", "\\[sc\\] 700\\(0x11, [^\n]*-> 0x0 tid=0 [^\n]*\n\\[sc\\] 701\\(0x11, [^\n]*-> 0x80010005 [^\n]*\n"},
        {"1", "\\[sc\\] 700\\(0x11, [^\n]*-> 0x0 tid=0 [^\n]*\n\\[sc\\] 701\\(0x11, [^\n]*-> 0x80010005 [^\n]*\n"},
    };
    for (auto& c : cases) {
        EXPECT_EXIT(
            {
                kt::set_switch("PS3_SCTRACE", c.value);
                ppu_kernel_hooks_install(&k_700s);
                call_700s();
                call_700s();
                exit(0);
            },
            ::testing::ExitedWithCode(0), std::string("^") + c.round + c.round + "$")
            << (c.value ? c.value : "(unset)");
    }
}

// Threads making their first system calls at the same moment all read the
// switch; the thread sanitizer sees the cache as shared state.
TEST(SyscallTrace, FirstCallsOfSeveralThreadsAtOnce) {
    KT_NEEDS_FRESH_PROCESS("PS3_SCTRACE");
    kt::set_switch("PS3_SCTRACE", "fail");
    ppu_kernel_hooks_install(&k_700s);
    // With a function table the entry's caller lookup takes no lock that
    // would order the threads' first calls one after another.
    ppu_register_function(0x10000, [](ppu_context*) {});
    kt::StdCapture err(2);
    // A relaxed start line orders nothing, so the sanitizer judges the
    // switch's own accesses.
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; i++)
        threads.emplace_back([&] {
            ready.fetch_add(1, std::memory_order_relaxed);
            while (ready.load(std::memory_order_relaxed) < 4) {
            }
            call_700s();
        });
    for (auto& t : threads) t.join();
    std::string e = err.take();
    size_t fails = 0;
    for (size_t at = e.find("[sc] 701("); at != std::string::npos; at = e.find("[sc] 701(", at + 1)) fails++;
    EXPECT_EQ(fails, 4u) << e;
    EXPECT_EQ(e.find("[sc] 700("), std::string::npos) << e;
    ppu_kernel_hooks_install(nullptr);
}

}  // namespace
