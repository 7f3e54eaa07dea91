/*
 * Reads guest memory with one diagnostic switched on per test and compares the lines printed to
 * stderr. The switches are set before the first read, since the hooks settle their configuration
 * on first use; the tests that set one therefore ask for a fresh process. Plain reads show a guest
 * function of zero or no line, while reads made through the one generated function, once its table
 * is registered, are reported under its name.
 */
#include <string>

#include "diag_text.h"
#include "fresh_process.h"
#include "kit.h"
#include "lv2_call.h"
#include "runtime/core/ppu_functions.h"
#include "runtime/core/vm_access.h"
#include "runtime/diag/vm_diag.h"
#include "text.h"

namespace {

// A generated function that loads the word at r4 into r3.
__attribute__((noinline)) void func_00040000(ppu_context* ctx) {
    // noinline gives this load a host frame of its own, which the tests that look for
    // func_00040000 in the output depend on.
    ctx->gpr[3] = vm_read32(ctx->gpr[4]);
    asm volatile("" ::: "memory");
}

}  // namespace

// A const object at namespace scope has internal linkage by default; extern makes the table and
// its count visible to other translation units. The count must match the number of rows.
extern const ppu_function_entry function_table[] = {
    {0x00040000, 0, func_00040000, "func_00040000"},
};
extern const uint64_t function_table_count = 1;

namespace {

class MemDiag : public kt::GuestMemoryTest {
protected:
    void SetUp() override { kt::install_diagnostics(); }
};

// The second argument goes to r4, which func_00040000 takes as its address, and the loaded word
// comes back in r3.
uint32_t generated_read32(uint32_t ea) { return (uint32_t)kt::hle_run(func_00040000, {0, ea}, 0).gpr[3]; }

// Only the printed lines matter, so the loaded values are dropped. A width other than 1 or 2 reads
// four bytes.
std::string reads(int width, std::initializer_list<uint32_t> eas) {
    kt::StdCapture err(2);
    for (uint32_t ea : eas) {
        if (width == 1) vm_read8(ea);
        else if (width == 2) vm_read16(ea);
        else vm_read32(ea);
    }
    return err.take();
}

TEST_F(MemDiag, ReadWatchOfSixteenBytesByDefault) {
    KT_NEEDS_FRESH_PROCESS("PPU_RWATCH and PS3_NULL_READ");
    kt::set_switch("PPU_RWATCH", "1000");
    kt::set_switch("PS3_NULL_READ", "0");  // the window lies in the reported low page
    kt::poke32(0x1000, 0x11223344);
    kt::poke32(0x100C, 0xAABBCCDD);
    // The window is 0x1000 to 0x100F: 0x0FFC ends just before it and 0x1010 starts just after, so
    // two of the four reads print.
    EXPECT_EQ(reads(4, {0x0FFC, 0x1000, 0x100C, 0x1010}),
              "[rwatch] n=1 read4 0x00001000 = 0x11223344 guest-fn=0x00000000\n"
              "[rwatch] n=2 read4 0x0000100C = 0xAABBCCDD guest-fn=0x00000000\n");
    // Guest words are big-endian, so the word 0xAABBCCDD at 0x100C has 0xDD at 0x100F and 0xCCDD
    // at 0x100E. The hit number runs on across read widths.
    EXPECT_EQ(reads(1, {0x100F}), "[rwatch] n=3 read1 0x0000100F = 0xDD guest-fn=0x00000000\n");
    EXPECT_EQ(reads(2, {0x100E}), "[rwatch] n=4 read2 0x0000100E = 0xCCDD guest-fn=0x00000000\n");
}

TEST_F(MemDiag, ReadWatchWithALength) {
    KT_NEEDS_FRESH_PROCESS("PPU_RWATCH and PS3_NULL_READ");
    kt::set_switch("PPU_RWATCH", "0x1000,4");
    kt::set_switch("PS3_NULL_READ", "0");
    // Four bytes cover 0x1000 to 0x1003, which leaves 0x1004 outside.
    EXPECT_EQ(reads(4, {0x1000, 0x1004}), "[rwatch] n=1 read4 0x00001000 = 0x0 guest-fn=0x00000000\n");
}

TEST_F(MemDiag, ReadWatchPrintsTheFirst24HitsThenEvery4096th) {
    KT_NEEDS_FRESH_PROCESS("PPU_RWATCH");
    kt::set_switch("PPU_RWATCH", "20000");
    kt::StdCapture err(2);
    for (int i = 0; i < 8192; i++) vm_read16(0x20000 + 2 * (i & 1));  // alternate: no spin lines
    std::string out = err.take();
    std::string want;
    // Hit n comes from loop index n - 1, so odd hits read 0x20000 and even hits 0x20002. Hits 4096
    // and 8192 are even, hence the fixed address in the last two lines.
    for (int n = 1; n < 25; n++) want += kt::format("[rwatch] n=%d read2 0x%08X = 0x0 guest-fn=0x00000000\n", n,
                                                    0x20000 + 2 * ((n - 1) & 1));
    want += "[rwatch] n=4096 read2 0x00020002 = 0x0 guest-fn=0x00000000\n"
            "[rwatch] n=8192 read2 0x00020002 = 0x0 guest-fn=0x00000000\n";
    EXPECT_EQ(out, want);
}

TEST_F(MemDiag, ReadWatchNamesTheGeneratedCallerAndDumpsItsStackOnce) {
    KT_NEEDS_FRESH_PROCESS("PPU_RWATCH");
    kt::set_switch("PPU_RWATCH", "30000");
    ppu_recomp_register_table(function_table, function_table_count);  // callers are named through the registered functions
    ppu_context ctx{};
    // r1 is the guest stack pointer, the value the stack dump prints as sp.
    ctx.gpr[1] = 0x0F000000;
    g_active_ctx = &ctx;
    kt::StdCapture err(2);
    generated_read32(0x30000);
    generated_read32(0x30004);
    // ctx is a local, so the global pointer must be cleared before the test returns.
    g_active_ctx = nullptr;
    std::string out = err.take();
    // The stack dump is stripped here so that the hit lines compare exactly; the dump is looked
    // for in the raw output below.
    EXPECT_EQ(kt::without_dumps(out), "[rwatch] n=1 read4 0x00030000 = 0x0 guest-fn=0x00040000\n"
                                      "[rwatch] n=2 read4 0x00030004 = 0x0 guest-fn=0x00040000\n");
    EXPECT_NE(out.find("[GSTACK:rw] sp=0x0F000000"), std::string::npos) << out;
    // The search starts one character past the first dump tag, so a dump header for the second hit
    // would be found.
    EXPECT_EQ(out.find("[GSTACK:rw] sp=0x0F000000 cia", out.find("[GSTACK:rw]") + 1), std::string::npos);
}

TEST_F(MemDiag, HotMapNamesTheTwoHottestAddressesEvery8MillionReads) {
    KT_NEEDS_FRESH_PROCESS("PPU_HOTMAP");
    kt::set_switch("PPU_HOTMAP", "1");
    kt::StdCapture err(2);
    // The calls add up to 5,000,000 + 2,999,998 + 1 + 1 = 8,000,000. The 5,000,000 counts of
    // 0x1000 are lost when 0x5000 takes its slot, which leaves 0x2004 hottest and 0x5000 with a
    // count of 1.
    for (int i = 0; i < 5000000; i++) vm_hotmap(0x1000, 8);
    for (int i = 0; i < 2999998; i++) vm_hotmap(0x2004, 8);
    vm_hotmap(0x5000, 8);  // shares a slot with 0x1000 and takes it over
    vm_hotmap(0x3008, 1);  // the 8,000,000th call
    vm_hotmap(0x2004, 1);  // the counts start again
    EXPECT_EQ(err.take(), "[HOTMAP] hottest read: 0x00002004 (2999998x) | 2nd 0x00005000 (1x) [w=1]\n");
}

TEST_F(MemDiag, WindowWatchOfReadsNamesGeneratedFramesOnly) {
    KT_NEEDS_FRESH_PROCESS("COMPAT_RWATCH");
    kt::set_switch("COMPAT_RWATCH", "0x50000");
    ppu_recomp_register_table(function_table, function_table_count);  // frames are named through the rows
    kt::poke32(0x5007C, 0xCAFEF00D);
    kt::StdCapture err(2);
    generated_read32(0x5007C);
    generated_read32(0x50080);  // past the 128 bytes
    vm_read32(0x50000);         // no generated frame: no line
    std::string out = err.take();
    // rfind from position 0 tests for a prefix. The offset after "+0x" depends on how the host
    // compiler laid out the function, so it is not compared.
    EXPECT_EQ(out.rfind("[RWATCH] read32 0x0005007C = 0xCAFEF00D guest: func_00040000+0x", 0), 0u) << out;
    // The first newline is also the last character, so exactly one line was printed.
    EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
}

TEST_F(MemDiag, ValueWatchPrintsEightTimes) {
    KT_NEEDS_FRESH_PROCESS("PPU_RVAL");
    kt::set_switch("PPU_RVAL", "BEEF");
    ppu_recomp_register_table(function_table, function_table_count);  // frames are named through the rows
    // The watch matches the value read, not the address: 0xBEEF prints and its neighbour 0xBEEE
    // does not. Ten matching reads give eight lines.
    kt::poke32(0x60000, 0xBEEF);
    kt::poke32(0x60004, 0xBEEE);
    kt::StdCapture err(2);
    for (int i = 0; i < 10; i++) {
        generated_read32(0x60000);
        generated_read32(0x60004);
    }
    std::string out = err.take();
    size_t lines = 0;
    for (size_t at = out.find("[RVAL] read 0x00060000 = 0x0000BEEF guest: func_00040000+0x"); at != std::string::npos;
         at = out.find("[RVAL] read 0x00060000", at + 1))
        lines++;
    EXPECT_EQ(lines, 8u) << out;
    EXPECT_EQ(out.find("0x00060004"), std::string::npos);
}

TEST_F(MemDiag, ReadDiagnosticsSendEveryLoadThroughTheHooksAndOtherwiseOnlyTheLowPage) {
    KT_NEEDS_FRESH_PROCESS("PPU_HOTMAP");
    EXPECT_EQ(vm_read_hook_floor(), 0xFFFFFFFFu) << "unread: every load asks";
    kt::set_switch("PPU_HOTMAP", nullptr);
    // This first load makes the hooks read their switches; with none set, the floor drops from its
    // initial all-ones value.
    vm_read32(0x70000);
    EXPECT_EQ(vm_read_hook_floor(), VM_LOW_REPORT_END);
}

TEST_F(MemDiag, ReadDiagnosticsRaiseTheFloor) {
    KT_NEEDS_FRESH_PROCESS("PPU_FORCE_READ_ADDR and PPU_FORCE_READ_VAL");
    kt::set_switch("PPU_FORCE_READ_ADDR", "70000");
    kt::set_switch("PPU_FORCE_READ_VAL", "5");
    // The load answers the forced value 5, and the floor stays at its maximum so that loads at
    // high addresses still reach the hook.
    EXPECT_EQ(vm_read32(0x70000), 5u);
    EXPECT_EQ(vm_read_hook_floor(), 0xFFFFFFFFu);
}

TEST(MemHooks, EmptyHooksAnswerTheirArgument) {
    EXPECT_EQ(ppu_guard_page(0x40009D00), 0x40009D00u);
    const char* label = "semwait";
    // EXPECT_EQ on char pointers compares addresses, so the hook must return the very same
    // pointer, not an equal string.
    EXPECT_EQ(ppu_log_host_chain(label), label);
}

}  // namespace
