// The RSX system calls: allocations that bring the graphics library up in
// syscall mode, the driver-information block with its interrupt queue,
// device maps, attribute packets and user commands.
#include <gtest/gtest.h>

#include <string>

#include "fresh_process.h"
#include "kit.h"
#include "lv2_call.h"
#include "runtime/hle/gcm/cellGcmSys.h"
#include "runtime/hle/gcm/sys_rsx.h"
#include "runtime/lv2/lv2_syscalls.h"
#include "runtime/lv2/sys_event.h"

// Drives the handlers through a table that sys_rsx_init fills, passing arguments in a ppu_context,
// then checks the returned status, the guest memory written and the text captured from descriptor
// 2. Before a test the bytes at OUT are 0xEE, so an output that a call left alone can be told from
// one it wrote. The driver block at BASE + 0x31000 and the interrupt queue belong to the process,
// not to the fixture, so tests that use them allocate a context first.
uint64_t cellGcmSetUserHandler(PS3_HLE_PARAMS);
uint64_t cellGcmGetConfiguration(PS3_HLE_PARAMS);
uint64_t cellGcmOffsetIsDisplay(PS3_HLE_PARAMS);

namespace {

constexpr uint32_t OUT = 0x0A100000;
constexpr uint32_t BASE = 0x20000000;  // the inject area

class SysRsx : public kt::GuestMemoryTest {
protected:
    // The table has no initialiser, so its slots are cleared before the installer runs; otherwise
    // the checks for null neighbours would read indeterminate pointers.
    void SetUp() override {
        for (auto& slot : table_) slot = nullptr;
        sys_rsx_init(table_);
        vm_fill_guest(OUT, 0xEE, 0x100);
    }
    // The result is signed 64-bit, so a 32-bit error code arrives sign-extended and must be
    // compared in that form.
    int64_t sc(uint32_t n, std::initializer_list<uint64_t> args) {
        ppu_context ctx = kt::context(args);
        return table_[n](&ctx);
    }
    // Events waiting in the interrupt queue, taken.
    int64_t take_events(uint32_t max = 4) {
        // The count is zeroed first, so a receive that writes no count reads as no events. The
        // records go to OUT + 0x100, just past the 0xEE fill.
        kt::poke32(OUT + 0x80, 0);
        sc_tryreceive(rsx_isr_queue(), OUT + 0x100, max, OUT + 0x80);
        return kt::peek32(OUT + 0x80);
    }
    static void sc_tryreceive(uint32_t q, uint32_t arr, uint32_t size, uint32_t count) {
        ppu_context ctx = kt::context({q, arr, size, count});
        sys_event_queue_tryreceive(&ctx);
    }
    lv2_syscall_fn table_[LV2_SYSCALL_SLOTS];
};

TEST_F(SysRsx, InstallsSlots666To677) {
    for (uint32_t n = 666; n <= 677; n++) EXPECT_NE(table_[n], nullptr) << n;
    EXPECT_EQ(table_[665], nullptr);
    EXPECT_EQ(table_[678], nullptr);
}

TEST_F(SysRsx, ContextAllocateHandsOutTheControlRegistersBlockAndReports) {
    kt::StdCapture err(2);
    EXPECT_EQ(sc(670, {OUT, OUT + 8, OUT + 16, OUT + 24, 0x5A5A0001, 0}), 0);
    std::string log = err.take();
    EXPECT_NE(log.find("[sys_rsx] context_allocate -> id=0x55555555 dma_control=0x20001FC0 (ctrl=0x20002000) "
                       "driver_info=0x20031000 reports=0x20038000 mode=0x0\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(kt::peek32(OUT), 0x55555555u);
    EXPECT_EQ(kt::peek64(OUT + 8), 0x20001FC0u);
    EXPECT_EQ(kt::peek64(OUT + 16), 0x20031000u);
    EXPECT_EQ(kt::peek64(OUT + 24), 0x20038000u);
    // The block: versions, memory size, frequencies, the interrupt queue.
    const uint32_t di = BASE + 0x31000;
    // The third word, at offset 8, is the one that MemoryAllocateSetsLocalSizeOnceForTheBlock
    // finds as 0x08000000 when call 668 comes first in the process.
    const uint32_t lead[6] = {0x211, 0x5C, 0x10000000, 0, 500000000, 650000000};
    for (uint32_t i = 0; i < 6; i++) EXPECT_EQ(kt::peek32(di + 4 * i), lead[i]) << i;
    EXPECT_NE(rsx_isr_queue(), 0u);
    EXPECT_EQ(kt::peek32(di + 0x12D0), rsx_isr_queue());
    EXPECT_TRUE(gcm_has_fifo());
}

TEST_F(SysRsx, MemoryAllocateSetsLocalSizeOnceForTheBlock) {
    KT_NEEDS_FRESH_PROCESS("the driver information, built at the process's first allocation");
    EXPECT_EQ(sc(668, {OUT, OUT + 8, 0x08000000, 0}), 0);
    EXPECT_EQ(kt::peek32(OUT), 0x5A5A0001u);
    EXPECT_EQ(kt::peek64(OUT + 8), GCM_LOCAL_ADDR);
    // This second allocation lowers the size that cellGcmGetConfiguration reports to 0x04000000,
    // while the block, already built, keeps the first call's 0x08000000 at offset 8.
    EXPECT_EQ(sc(668, {0, 0, 0x04000000, 0}), 0);  // null outputs are skipped
    ASSERT_EQ(cellGcmGetConfiguration(OUT + 0x40, 0, 0, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(kt::peek32(OUT + 0x48), 0x04000000u);
    EXPECT_EQ(kt::peek32(BASE + 0x31000 + 8), 0x08000000u);
}

TEST_F(SysRsx, DeviceMapKnowsOnlyDevice8) {
    // The cast through int32_t turns 0x80010002 into 0xFFFFFFFF80010002, the form sc returns. The
    // refused call must leave both 64-bit outputs at their fill.
    EXPECT_EQ(sc(675, {OUT, OUT + 8, 7}), (int64_t)(int32_t)0x80010002u);
    EXPECT_EQ(kt::peek64(OUT), 0xEEEEEEEEEEEEEEEEull);
    EXPECT_EQ(kt::peek64(OUT + 8), 0xEEEEEEEEEEEEEEEEull);
    EXPECT_EQ(sc(675, {OUT, OUT + 8, 8}), 0);
    EXPECT_EQ(kt::peek64(OUT), BASE + 0x30000ull);
    EXPECT_EQ(kt::peek64(OUT + 8), 0u);
}

TEST_F(SysRsx, AttributePacketsSetTheFifoAndDisplayBuffersAndNameTheRestOnce) {
    ASSERT_EQ(sc(670, {OUT, OUT + 8, OUT + 16, OUT + 24, 0, 0}), 0);
    // Packet 1 stores a3 (0x1000) at BASE + 0x2000 and a4 (0x800) in the word after it; the second
    // is also what gcm_fifo_get_offset returns.
    EXPECT_EQ(sc(674, {0x55555555, 1, 0x1000, 0x800}), 0);
    EXPECT_EQ(kt::peek32(BASE + 0x2000), 0x1000u);
    EXPECT_EQ(kt::peek32(BASE + 0x2004), 0x800u);
    EXPECT_EQ(gcm_fifo_get_offset(), 0x800u);
    // Display buffer 1: offset low and pitch high in a5, width high and
    // height low in a4.
    EXPECT_EQ(sc(674, {0x55555555, 0x104, 0x101, 1280ull << 32 | 720, 5120ull << 32 | 0x200000}), 0);
    EXPECT_EQ(cellGcmOffsetIsDisplay(0x200000, 0, 0, 0, 0, 0, 0, 0), 1u);
    // Capture starts after the emulated packets, so the log can be compared whole. The second
    // 0x202 packet, with 4, 5 and 6, also succeeds but adds no text: the line keeps the first
    // packet's values.
    kt::StdCapture err(2);
    EXPECT_EQ(sc(674, {0x55555555, 0x202, 1, 2, 3}), 0);
    EXPECT_EQ(sc(674, {0x55555555, 0x202, 4, 5, 6}), 0);
    std::string log = err.take();
    const std::string line = "[sys_rsx] context_attribute packet 0x202 accepted (not emulated) a3=0x1 a4=0x2 a5=0x3\n";
    EXPECT_EQ(log, line);
}

TEST_F(SysRsx, UserCommandPushesOnlyWithTheUserHandlerBit) {
    ASSERT_EQ(sc(670, {OUT, OUT + 8, OUT + 16, OUT + 24, 0, 0}), 0);
    const uint32_t di = BASE + 0x31000;
    kt::StdCapture err(2);
    // With no handler registered the command word still reaches the block at 0x12CC, but no event
    // is queued.
    rsx_raise_user_cmd(0x11);
    EXPECT_EQ(kt::peek32(di + 0x12CC), 0x11u);
    EXPECT_EQ(take_events(), 0);
    ASSERT_EQ(cellGcmSetUserHandler(0x0A3F0000, 0, 0, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(kt::peek32(di + 0x12C0), 0x80u);
    rsx_raise_user_cmd(0x22);
    EXPECT_EQ(kt::peek32(di + 0x12CC), 0x22u);
    ASSERT_EQ(take_events(), 1);
    // An event is four 64-bit words, and the third holds the 0x80 bit that cellGcmSetUserHandler
    // set at 0x12C0. The command 0x22 is not among them; it has to be read from the block.
    const uint64_t want[4] = {0, 0, 0x80, 0};
    for (uint32_t i = 0; i < 4; i++) EXPECT_EQ(kt::peek64(OUT + 0x100 + 8 * i), want[i]) << i;
    err.take();
}

}  // namespace
