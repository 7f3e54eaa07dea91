// The guard page below a carved guest stack: refused to every host-side
// access, so a bad guest pointer there gives an error or a dropped value
// instead of a host fault; a guest thread running into it is reported.
#include <unistd.h>

#include "lv2_calls.h"
#include "runtime/core/ppu_loader.h"
#include "runtime/core/ppu_run.h"
#include "runtime/core/vm_access.h"
#include "runtime/lv2/sys_ppu_thread.h"

using namespace lv2t;

namespace {

enum : uint32_t { THREAD_CREATE = 41, THREAD_JOIN = 44, SEM_CREATE = 90, SEM_GET_VALUE = 114, QUEUE_CREATE = 128,
                  TIMEZONE = 144 };

class StackGuard : public KernelTest {
protected:
    uint32_t guard = 0;
    void SetUp() override {
        KernelTest::SetUp();
        const uint32_t page = (uint32_t)sysconf(_SC_PAGESIZE);
        uint32_t top = ppu_thread_callback_stack();
        ASSERT_NE(top, 0u);
        guard = top + 256 - PPU_CALLBACK_STACK_SIZE - page;
    }
};

TEST_F(StackGuard, HostHelpersRefuseIt) {
    EXPECT_EQ(guard, VM_THREAD_STACKS_BASE) << "the first stack's guard page starts the area";
    EXPECT_FALSE(vm_range_ok(guard, 4));
    EXPECT_EQ(vm_host_range(guard + 8, 4), nullptr);
    uint32_t word = 0;
    EXPECT_FALSE(vm_copy_from_guest(&word, guard, 4));
    EXPECT_FALSE(vm_copy_to_guest(guard, &word, 4));
    EXPECT_FALSE(vm_put32(guard, 1));
    EXPECT_FALSE(lv2_out_u32(guard, 1));
    EXPECT_FALSE(lv2_out_u64(guard, 1));
    EXPECT_EQ(lv2_in_u32(guard), 0u);
    EXPECT_TRUE(vm_range_ok(guard - 4, 4)) << "the page below it is still guest memory";
}

TEST_F(StackGuard, OutValuesThereFailOrAreDropped) {
    Guest g(1);
    // The time-zone call tests its out-pointers first.
    EXPECT_EQ(g.sc(TIMEZONE, {guard, SCRATCH}), E_FAULT);
    EXPECT_EQ(g.sc(TIMEZONE, {SCRATCH, guard + 0xFFC}), E_FAULT);
    // A create call tests its out-pointer first and makes nothing; a call
    // that writes its out-value last drops the value.
    EXPECT_EQ(g.sc(QUEUE_CREATE, {guard, 0, 0, 8}), E_FAULT);
    uint32_t sem = create(g, SEM_CREATE, {0, 3, 8});
    ASSERT_LT(sem, 0x80000000u);
    EXPECT_EQ(g.sc(SEM_GET_VALUE, {sem, guard + 4}), 0u);
    EXPECT_EQ(g.sc(SEM_GET_VALUE, {sem, SCRATCH + 0x40}), 0u);
    EXPECT_EQ(kt::peek32(SCRATCH + 0x40), 3u);
}

// A thread-local template placed on the guard page is not copied: the block
// is made without it.
TEST_F(StackGuard, TlsTemplateThereIsNotRead) {
    g_tls_vaddr = guard;
    g_tls_filesz = 0x20;
    g_tls_memsz = 0x40;
    EXPECT_NE(ppu_tls_block(), 0u);
    g_tls_vaddr = g_tls_filesz = g_tls_memsz = 0;
}

// A guest thread whose stores run down past its stack base ends the process
// with the stack and the thread named first.
void overflowing_trampoline(ppu_context* ctx) {
    g_active_ctx = ctx;
    for (uint32_t i = 0; i < 0x10000; i += 64) vm_write32(ctx->gpr[1] - i, 1);
}

TEST(StackGuardDeathTest, OverflowingThreadIsReported) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const uint32_t page = (uint32_t)sysconf(_SC_PAGESIZE);
    char want[80];
    snprintf(want, sizeof want, "guest stack overflow below 0x%08X, thread 2\n", VM_THREAD_STACKS_BASE + page);
    EXPECT_DEATH(
        {
            kt::guest_memory_init();
            vm_install_fault_report();
            lv2_register_all_syscalls(g_lv2_syscalls);
            g_ppu_thread_entry_trampoline = overflowing_trampoline;
            ppu_thread_register_main();
            Guest g(1);
            ASSERT_EQ(g.sc(THREAD_CREATE, {SCRATCH, 0x100, 0, 0, 0x4000, 1, 0}), 0u);
            g.sc(THREAD_JOIN, {kt::peek64(SCRATCH), 0});
        },
        want);
}

}  // namespace
