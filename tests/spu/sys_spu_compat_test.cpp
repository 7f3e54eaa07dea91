// The compatibility switches of SPU thread groups and threads, each off and
// on: a kept group 0x1000, the ready word beside the image record, the SPURS
// kernel stand-in and the guard-page hook of group start.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "fresh_process.h"
#include "kit.h"
#include "lv2_call.h"
#include "runtime/spu/sys_spu.h"
#include "runtime/spu/sys_spu_thread.h"
#include "spu_kit.h"

namespace {

constexpr uint32_t kImg = 0x00A00000;
constexpr uint32_t kOut = 0x00A80000;
constexpr uint32_t kArgs = 0x00A90000;

uint32_t create_group(uint32_t count) {
    EXPECT_EQ(kt::lv2_call(sys_spu_thread_group_create_handler, {kOut, count, 100, 0}), 0);
    return kt::peek32(kOut);
}

uint32_t init_thread(uint32_t group, uint32_t img, uint32_t args) {
    EXPECT_EQ(kt::lv2_call(sys_spu_thread_initialize_handler, {kOut + 4, group, 0, img, 0, args}), 0);
    return kt::peek32(kOut + 4);
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Each test reads one switch, once, as it is at the test's start.
class SpuCompatSwitch : public kt::GuestMemoryTest, public ::testing::WithParamInterface<bool> {
protected:
    void use(const char* name) {
        if (GetParam()) kt::set_switch(name, "1");
        else kt::set_switch(name, nullptr);
    }
    bool on() const { return GetParam(); }
};

// The group must be the process's first, 0x1000.
TEST_P(SpuCompatSwitch, KeepGroupSkipsDestroyingGroup0x1000) {
    KT_NEEDS_FRESH_PROCESS("COMPAT_KEEPGROUP and the first group id");
    use("COMPAT_KEEPGROUP");
    const uint32_t g = create_group(0);
    ASSERT_EQ(g, SPU_COMPAT_KEPT_GROUP);
    ppu_context c = kt::context({g});
    c.lr = 0x00012340;
    c.cia = 0x00056780;
    c.gpr[1] = 0x0FEFFF00;
    c.gpr[2] = 0x00990000;
    kt::StdCapture err(2);
    EXPECT_EQ(sys_spu_thread_group_destroy_handler(&c), 0);
    const std::string log = err.take();
    const std::string skipped =
        "[SPU] group_destroy id=0x1000 SKIPPED (COMPAT_KEEPGROUP) caller_lr=0x00012340 cia=0x00056780 "
        "r1=0x0FEFFF00 r2=0x00990000\n";
    EXPECT_EQ(contains(log, skipped), on()) << log;
    EXPECT_EQ(contains(log, "[GSTACK:keepgroup] sp=0x0FEFFF00"), on()) << log;
    // A kept group can still be started; a destroyed one is unknown.
    EXPECT_EQ(kt::lv2_call(sys_spu_thread_group_start_handler, {g}), on() ? 0 : -1);
}

TEST_P(SpuCompatSwitch, SpuReadyWritesTheThreadIdBesideTheImage) {
    KT_NEEDS_FRESH_PROCESS("COMPAT_SPUREADY");
    use("COMPAT_SPUREADY");
    kt::spu_bare_image(kImg, 0x100);
    kt::poke32(kImg + 0x38, 0xDEADBEEF);
    const uint32_t g = create_group(1);
    kt::StdCapture err(2);
    const uint32_t t = init_thread(g, kImg, 0);
    const std::string log = err.take();
    EXPECT_EQ(kt::peek32(kImg + 0x38), on() ? t : 0xDEADBEEFu);
    char line[128];
    snprintf(line, sizeof line, "[SPUREADY] wrote tid=0x%X to img+0x38=0x00A00038 (was 0xDEADBEEF)\n", t);
    EXPECT_EQ(contains(log, line), on()) << log;
    EXPECT_EQ(kt::lv2_call(sys_spu_thread_group_destroy_handler, {g}), 0);
}

std::atomic<uint32_t> s_kernel_tid{0}, s_kernel_arg{0};
uint32_t kernel_stand_in(uint32_t tid, uint32_t arg_ea) {
    s_kernel_tid = tid;
    s_kernel_arg = arg_ea;
    return 7;
}

TEST_P(SpuCompatSwitch, SpursKernelEntryRunsTheHostStandIn) {
    KT_NEEDS_FRESH_PROCESS("COMPAT_SPURSKERNEL");
    use("COMPAT_SPURSKERNEL");
    g_compat_spurs_kernel_run = kernel_stand_in;
    kt::spu_bare_image(kImg, 0x818);
    const uint32_t g = create_group(1);
    kt::StdCapture err(2);
    const uint32_t t = init_thread(g, kImg, kArgs);
    EXPECT_EQ(kt::lv2_call(sys_spu_thread_group_start_handler, {g}), 0);
    EXPECT_EQ(kt::lv2_call(sys_spu_thread_group_join_handler, {g, kOut + 8, kOut + 12}), 0);
    const std::string log = err.take();
    char line[128];
    snprintf(line, sizeof line, "-> tid=0x%X entry=0x%08X\n", t, on() ? SPU_COMPAT_SPURS_KERNEL_ENTRY : 0x818u);
    EXPECT_TRUE(contains(log, line)) << log;
    snprintf(line, sizeof line, "[HLE-SPURS] kernel SPU tid=0x%X ctx=0x%08X running\n", t, kArgs);
    EXPECT_EQ(contains(log, line), on()) << log;
    EXPECT_EQ(s_kernel_tid.load(), on() ? t : 0u);
    EXPECT_EQ(s_kernel_arg.load(), on() ? kArgs : 0u);
    // The stand-in's answer is the thread's exit status; without it the
    // image has no code to run, and the thread ends as a fault.
    EXPECT_EQ(kt::lv2_call(sys_spu_thread_get_exit_status_handler, {t, kOut + 16}), 0);
    EXPECT_EQ(kt::peek32(kOut + 16), on() ? 7u : 0xFFFFFFFFu);
    EXPECT_EQ(kt::lv2_call(sys_spu_thread_group_destroy_handler, {g}), 0);
    g_compat_spurs_kernel_run = nullptr;
    spu_unregister_ppu_fallback(SPU_COMPAT_SPURS_KERNEL_ENTRY);
}

TEST_P(SpuCompatSwitch, GuardInstHandsTheGuardAddressToTheCore) {
    KT_NEEDS_FRESH_PROCESS("COMPAT_GUARD_INST");
    use("COMPAT_GUARD_INST");
    const uint32_t g = create_group(0);
    kt::StdCapture err(2);
    EXPECT_EQ(kt::lv2_call(sys_spu_thread_group_start_handler, {g}), 0);
    char line[128];
    snprintf(line, sizeof line, "[SPU] group_start id=0x%X: guard page at 0x40009D00 (COMPAT_GUARD_INST)\n", g);
    EXPECT_EQ(contains(err.take(), line), on());
    EXPECT_EQ(kt::lv2_call(sys_spu_thread_group_destroy_handler, {g}), 0);
}

// The argument address of the latest thread initialised with one is kept
// as the SPURS context event receive's COMPAT_SPUTASK starts its task with;
// a thread without one leaves it.
TEST(SpuThreadInit, TheLatestArgumentAddressIsKeptAsTheSpursContext) {
    kt::guest_memory_init();
    const uint32_t kept = g_compat_spurs_ctx_ea.load();
    kt::spu_bare_image(kImg, 0x100);
    const uint32_t g = create_group(2);
    init_thread(g, kImg, kArgs);
    EXPECT_EQ(g_compat_spurs_ctx_ea.load(), kArgs);
    init_thread(g, kImg, 0);
    EXPECT_EQ(g_compat_spurs_ctx_ea.load(), kArgs);
    EXPECT_EQ(kt::lv2_call(sys_spu_thread_group_destroy_handler, {g}), 0);
    g_compat_spurs_ctx_ea.store(kept);
}

INSTANTIATE_TEST_SUITE_P(OffAndOn, SpuCompatSwitch, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "On" : "Off"; });

}  // namespace
