// An interrupt-handler thread end to end: a guest PPU thread bound to a raw
// SPU's interrupt tag runs its entry again for each interrupt the mask lets
// through, stays blocked once the handler cleared the status, and ends when
// its binding is disestablished.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "kit.h"
#include "lv2_call.h"
#include "runtime/core/ppu_functions.h"
#include "runtime/core/ppu_loader.h"
#include "runtime/core/ppu_run.h"
#include "runtime/lv2/lv2_syscalls.h"
#include "runtime/lv2/sys_ppu_thread.h"
#include "runtime/spu/spu_channels.h"
#include "runtime/spu/spu_context.h"
#include "runtime/spu/spu_raw.h"
#include "runtime/spu/sys_spu.h"
#include "waits.h"

static const bool s_kernel_hooks = (lv2_install_core_hooks(), true);

namespace {

constexpr uint32_t k_code = 0x00010200;
constexpr uint32_t k_opd = 0x0A300000;

std::atomic<int> s_runs{0};
std::atomic<bool> s_bound{false};

// The handler's entry: the first run only waits for its binding; every
// later one is an interrupt, whose status it clears as a handler does.
void handler_entry(ppu_context* ctx) {
    if (s_runs.fetch_add(1) == 0) {
        while (!s_bound) std::this_thread::sleep_for(std::chrono::microseconds(200));
    } else {
        EXPECT_EQ(kt::lv2_call(sc_raw_spu_set_int_stat, {0, 2, 0x1}), 0);
    }
    ctx->gpr[3] = 7;
}

TEST(SpuIntrThread, AnInterruptRunsTheHandlersEntryAgainUntilDisestablished) {
    kt::guest_memory_init();
    static lv2_upper_hooks hooks = *lv2_upper();
    sys_spu_bind_kernel_hooks(&hooks);
    lv2_upper_hooks_install(&hooks);
    g_tls_vaddr = 0;
    g_tls_filesz = 0;
    g_tls_memsz = 0x100;
    ppu_install_thread_trampoline();
    ppu_thread_register_main();
    kt::poke32(k_opd, k_code);
    kt::poke32(k_opd + 4, 0);
    ppu_register_function(k_code, handler_entry);

    kt::StdCapture err(2);
    ASSERT_EQ(kt::lv2_call(sc_raw_spu_create, {0, 0}), 0);
    std::unique_ptr<spu_context> spu(new spu_context());  // zeroed
    spu->ls_ptr = spu->ls;
    spu->image_id = 1;
    spu_raw_slot(0)->ctx = spu.get();
    ASSERT_EQ(kt::lv2_call(sc_raw_spu_set_int_mask, {0, 2, 0x1}), 0);
    const uint32_t tag = kt::lv2_call_out(sc_raw_spu_create_interrupt_tag, {0, 2, 0, kt::k_out});
    ASSERT_EQ(kt::lv2_call(sys_ppu_thread_create, {kt::k_out, k_opd, 0, 1000, 0x4000, 1, 0}), 0);
    const uint64_t tid = kt::peek64(kt::k_out);
    ASSERT_EQ(kt::lv2_call(sc_interrupt_thread_establish, {kt::k_out, tag, tid}), 0);
    s_bound = true;
    ASSERT_TRUE(err.wait_for("is an interrupt handler"));

    // The outbound interrupt mailbox raises the status through the raw
    // SPU's hook: one more run, which clears it.
    spu_wrch(spu.get(), 30, 0x1234);
    ASSERT_TRUE(kt::eventually([] { return s_runs.load() == 2; }));
    ASSERT_TRUE(kt::eventually(
        [] { return (__atomic_load_n(&spu_raw_slot(0)->status, __ATOMIC_ACQUIRE) & 0x1) == 0; }));
    for (int i = 0; i < 20; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(s_runs.load(), 2);
    }
    // A bit the mask holds back wakes nobody either.
    __atomic_fetch_or(&spu_raw_slot(0)->status, 0x10u, __ATOMIC_RELEASE);
    for (int i = 0; i < 20; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(s_runs.load(), 2);
    }

    ASSERT_EQ(kt::lv2_call(sc_interrupt_thread_disestablish, {tag, kt::k_out + 8}), 0);
    EXPECT_EQ(kt::lv2_call(sys_ppu_thread_join, {tid, kt::k_out + 16}), 0);
    EXPECT_EQ(kt::peek64(kt::k_out + 16), 7u);
    const std::string out = err.take();
    EXPECT_NE(out.find("[intr] tag 0x52000002 -> ppu thread " + std::to_string(tid) + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[intr] deliver tag 0x52000002 -> thread " + std::to_string(tid) + "\n"), std::string::npos)
        << out;
    spu_raw_slot(0)->ctx = nullptr;
}

}  // namespace
