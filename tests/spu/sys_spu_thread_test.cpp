// lv2 SPU thread groups and threads: image import and open, the group and
// thread tables, start by generated code, join, terminate and destroy, and
// the host threads behind them.
#include <dirent.h>
#include <sched.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fresh_process.h"
#include "kit.h"
#include "lv2_call.h"
#include "runtime/core/cell_result.h"
#include "runtime/lv2/sysPrxForUser.h"
#include "runtime/spu/spu_channels.h"
#include "runtime/spu/spu_context.h"
#include "runtime/spu/spu_driver.h"
#include "runtime/spu/spu_gen.h"
#include "runtime/spu/spu_upper_hooks.h"
#include "runtime/spu/sys_spu.h"
#include "runtime/spu/sys_spu_thread.h"
#include "spu_kit.h"
#include "text.h"
#include "waits.h"

namespace {

// The blocks lie far enough apart for the sizes used here. Inside them the tests keep a fixed
// layout: a second image record at kImg + 16, a hand-made segment table at kImg + 0x100, and at
// kOut the group id, then at +4 the thread id, +8 and +12 the join's cause and status, and +16 a
// thread's exit status.
constexpr uint32_t kImg = 0x00A00000;    // sys_spu_image records
constexpr uint32_t kElf = 0x00A10000;    // SPU ELF files
constexpr uint32_t kOut = 0x00A80000;    // out words
constexpr uint32_t kArgs = 0x00A90000;   // argument blocks
constexpr uint32_t kPath = 0x00AA0000;   // guest paths

uint32_t r3(const ppu_context& c) { return (uint32_t)c.gpr[3]; }

std::vector<uint8_t> elf_of(const std::string& text) { return spu_asm_write_elf(kt::spu_assemble(text)); }

// Places an ELF in guest memory and imports it with call 157.
uint32_t import_at(uint32_t img, uint32_t elf, const std::vector<uint8_t>& bytes) {
    // The bytes must be in guest memory before the call, which is handed their guest address. The
    // cast makes the answer comparable with the unsigned CELL_ codes.
    kt::poke_bytes(elf, bytes.data(), bytes.size());
    return (uint32_t)kt::lv2_call(sys_spu_image_import_handler, {img, elf, 1});
}

// The groups a test made, destroyed after it: the kernel has 32.
std::vector<uint32_t> s_groups;

// Returns the id the handler wrote to kOut and notes it for TearDown. The check on r3 does not
// stop the test, so a failed create would still return and note whatever word is at kOut; a create
// that is meant to fail has to call the handler directly.
uint32_t create_group(uint32_t count) {
    ppu_context c = kt::context({kOut, count, 100, 0});
    sys_spu_thread_group_create_handler(&c);
    EXPECT_EQ(r3(c), 0u);
    s_groups.push_back(kt::peek32(kOut));
    return kt::peek32(kOut);
}

// Puts a thread into slot `index` of the group and returns its id. The id goes to kOut + 4, so the
// group id at kOut survives. The thread does not run until the group is started.
uint32_t init_thread(uint32_t group, uint32_t index, uint32_t img, uint32_t args) {
    ppu_context c = kt::context({kOut + 4, group, index, img, 0, args});
    sys_spu_thread_initialize_handler(&c);
    EXPECT_EQ(r3(c), 0u);
    return kt::peek32(kOut + 4);
}

void start(uint32_t group) { EXPECT_EQ(kt::lv2_call(sys_spu_thread_group_start_handler, {group}), 0); }

// Waits for the group's run to end and returns {cause, status}. A group ended by a thread's group
// exit with 9 gives {1, 9}; one whose threads ended by themselves gives {2, 0}.
std::pair<uint32_t, uint32_t> join(uint32_t group) {
    EXPECT_EQ(kt::lv2_call(sys_spu_thread_group_join_handler, {group, kOut + 8, kOut + 12}), 0);
    return {kt::peek32(kOut + 8), kt::peek32(kOut + 12)};
}

// Counts the host threads of the whole process, one directory entry each, leaving out "." and
// "..". Threads the runtime did not make are counted too, so a result means something only against
// an earlier one.
int host_tasks() {
    int n = 0;
    DIR* d = opendir("/proc/self/task");
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
    return n;
}

// An image with no segments whose entry is `entry`.
void bare_image(uint32_t img, uint32_t entry) {
    // A record is four words: +4 is the entry, +8 the address of the segment table and +12 the
    // segment count. It takes 16 bytes, so another may follow directly at img + 16.
    kt::poke32(img, 0);
    kt::poke32(img + 4, entry);
    kt::poke32(img + 8, 0);
    kt::poke32(img + 12, 0);
}

class SysSpuThread : public kt::GuestMemoryTest {
protected:
    // Tests may destroy their groups themselves: a second destroy of the same id finds nothing and
    // answers 0. The list outlives the fixture object, so without the clear the next test would
    // destroy ids it never made. The capture keeps the handlers' lines out of the test output.
    void TearDown() override {
        kt::StdCapture quiet(2);
        for (uint32_t g : s_groups) kt::lv2_call(sys_spu_thread_group_destroy_handler, {g});
        s_groups.clear();
    }
};

TEST_F(SysSpuThread, ImportSplitsMemoryBeyondTheFileIntoCopyThenFill) {
    std::vector<uint8_t> e = elf_of(".org 0x100\nstart:\nstop 0x102\nnop\nnop\nnop\n");
    // The program header's memory size grows past its file size, as a
    // segment with zero-initialised data has it.
    uint32_t phoff = (uint32_t)e[28] << 24 | e[29] << 16 | e[30] << 8 | e[31];
    // ELF32 header fields are big-endian here: in a program header the file offset is at +4, the
    // file size at +16 and the memory size at +20.
    uint32_t filesz = (uint32_t)e[phoff + 16] << 24 | e[phoff + 17] << 16 | e[phoff + 18] << 8 | e[phoff + 19];
    uint32_t memsz = filesz + 0x40;
    // Writes memsz back big-endian, top byte first: the shifts run 24, 16, 8, 0.
    for (int i = 0; i < 4; i++) e[phoff + 20 + i] = (uint8_t)(memsz >> (24 - 8 * i));
    kt::StdCapture err(2);
    ASSERT_EQ(import_at(kImg, kElf, e), 0u);
    EXPECT_NE(err.take().find("[SPU] image_import img=0x00A00000 src=0x00A10000 -> entry=0x00100 nsegs=2"),
              std::string::npos);
    uint32_t segs = kt::peek32(kImg + 8);
    EXPECT_EQ(kt::peek32(kImg + 12), 2u);
    // The import places the segment table itself, in the guest range between these two bases, so
    // the test takes its address from the record instead of assuming one.
    EXPECT_GE(segs, SPU_SEG_ARRAY_BASE);
    EXPECT_LT(segs, SPU_OPEN_STAGE_BASE);
    // One program header becomes two segments: type 1 copies filesz bytes from the file's place in
    // guest memory, and type 2 fills the 0x40 bytes after them with 0. The copy's source is kElf
    // plus the header's file offset, so the ELF must stay in place after the import.
    struct {
        uint32_t type, ls, size, src;
    } want[] = {{1, 0x100, filesz, kElf + ((uint32_t)e[phoff + 4] << 24 | e[phoff + 5] << 16 | e[phoff + 6] << 8 |
                                           e[phoff + 7])},
                {2, 0x100 + filesz, 0x40, 0}};
    for (uint32_t i = 0; i < 2; i++) {
        // Segment records are 24 bytes each. The source address or fill value is expected in both
        // words, at +16 and at +20.
        uint32_t at = segs + 24 * i;
        EXPECT_EQ(kt::peek32(at), want[i].type) << i;
        EXPECT_EQ(kt::peek32(at + 4), want[i].ls) << i;
        EXPECT_EQ(kt::peek32(at + 8), want[i].size) << i;
        EXPECT_EQ(kt::peek32(at + 16), want[i].src) << i;
        EXPECT_EQ(kt::peek32(at + 20), want[i].src) << i;
    }
    // Call 157 records the image's source, as the system library's import does.
    EXPECT_EQ(ps3_spu_image_source_ea(kImg), kElf);
}

TEST_F(SysSpuThread, ImportStopsAtThirtyTwoSegmentsAndRefusesBadInput) {
    std::string text;
    // Forty separate pieces, at 0x100, 0x200 and so on up to 0x2800, written in decimal as ".org
    // 256" and onwards. The import keeps 32 of them and still answers success.
    for (int i = 0; i < 40; i++) text += ".org " + std::to_string(0x100 * (i + 1)) + "\nnop\n";
    EXPECT_EQ(import_at(kImg, kElf, elf_of(text)), 0u);
    EXPECT_EQ(kt::peek32(kImg + 12), 32u);

    // These four bytes are not the ELF magic 7F 45 4C 46. The address is well past the file
    // imported above, so no valid header is found by accident.
    kt::poke32(kElf + 0x8000, 0x12345678);
    kt::StdCapture err(2);
    EXPECT_EQ((uint32_t)kt::lv2_call(sys_spu_image_import_handler, {kImg, kElf + 0x8000, 1}), CELL_ENOEXEC);
    EXPECT_NE(err.take().find("-- not an ELF"), std::string::npos);
    // The record held 32 segments from the import before; a refused import must not leave that
    // count standing.
    EXPECT_EQ(kt::peek32(kImg + 12), 0u);
    EXPECT_EQ((uint32_t)kt::lv2_call(sys_spu_image_import_handler, {kImg, 0, 1}), CELL_EFAULT);
    EXPECT_EQ((uint32_t)kt::lv2_call(sys_spu_image_import_handler, {0, kElf, 1}), CELL_EFAULT);
}

TEST_F(SysSpuThread, IdsRunFromTheirBasesAndTheThirtyThirdGroupFaults) {
    // Takes up all 32 group records. The literal ids hold only while counting starts at 0x1000
    // when the test begins.
    for (uint32_t i = 0; i < 32; i++) EXPECT_EQ(create_group(1), 0x1000 + i);
    EXPECT_EQ(init_thread(0x1000, 0, 0, 0), 0x2000u);
    // Thread ids run in one sequence across groups: slot 0 of the second group gets 0x2001, not a
    // new start at 0x2000.
    EXPECT_EQ(init_thread(0x1001, 0, 0, 0), 0x2001u);
    kt::StdCapture err(2);
    ppu_context c = kt::context({kOut, 1, 100, 0});
    // Called directly because create_group expects success. The failure shows twice: as the
    // handler's return value and as all 64 bits set in r3.
    EXPECT_EQ(sys_spu_thread_group_create_handler(&c), -1);
    EXPECT_EQ(c.gpr[3], ~0ull);
    EXPECT_NE(err.take().find("[SPU] group_create: out of groups\n"), std::string::npos);
    // A freed record is taken again, under a new id.
    EXPECT_EQ(kt::lv2_call(sys_spu_thread_group_destroy_handler, {0x1005}), 0);
    // The 32 groups used 0x1000 to 0x101F, so the next id is 0x1020: the refused create used up
    // none, and 0x1005 is not given out again although its record is.
    EXPECT_EQ(create_group(1), 0x1020u);
}

TEST_F(SysSpuThread, UnknownIdsAreAnsweredAsTheCallsSay) {
    // Marks both out words, so the {2, 0} below must have been written by the join and cannot be
    // left over.
    kt::poke32(kOut + 8, 0xEEEE);
    kt::poke32(kOut + 12, 0xEEEE);
    EXPECT_EQ(join(0x1777), std::make_pair(2u, 0u));
    EXPECT_EQ(kt::lv2_call(sys_spu_thread_group_terminate_handler, {0x1777, 3}), 0);
    EXPECT_EQ(kt::lv2_call(sys_spu_thread_group_destroy_handler, {0x1777}), 0);
    EXPECT_EQ(kt::lv2_call(sys_spu_thread_set_argument_handler, {0x2777, kArgs}), 0);
    // Unknown ids are not treated alike: terminate, destroy and set-argument answer 0, the exit
    // status call answers CELL_ESRCH, and start and initialize answer -1.
    EXPECT_EQ((uint32_t)kt::lv2_call(sys_spu_thread_get_exit_status_handler, {0x2777, kOut}), CELL_ESRCH);
    EXPECT_EQ(kt::lv2_call(sys_spu_thread_group_start_handler, {0x1777}), -1);
    ppu_context c = kt::context({kOut, 0x1777, 0, 0, 0, 0});
    EXPECT_EQ(sys_spu_thread_initialize_handler(&c), -1);
}

// ---- Generated code ------------------------------------------------------------
// Each region keeps one LS address in every test: the registry keeps the
// first function registered at an address, for the whole process.

void exit_with_word(spu_context* ctx) {
    // Channel 28 is the outbound mailbox. The word left there when the thread stops with 0x102
    // becomes its exit status, here 7.
    kt::spu_wr(ctx, 28, 7);
    spu_gen_stop(ctx, 0x102);
}
void exit_without_word(spu_context* ctx) { spu_gen_stop(ctx, 0x102); }
// With stop code 0x101 the word ends the whole group: 9 is reported as the group's status by the
// join, while the thread's own exit status stays 0.
void group_exit_with_word(spu_context* ctx) {
    kt::spu_wr(ctx, 28, 9);
    spu_gen_stop(ctx, 0x101);
}
// Channel 29 is the inbound mailbox. With no word in it the read blocks, so the stop is reached
// only when someone writes one; tests use this as a thread that hangs in a channel wait.
void wait_inbound(spu_context* ctx) {
    kt::spu_rd(ctx, 29);
    spu_gen_stop(ctx, 0x102);
}
// Loops by naming itself as the next function and returning, not by a loop of its own. Control
// goes back to the caller between rounds, which is where a stop can take effect.
void loop_forever(spu_context* ctx) {
    ctx->pc = 0x300;
    g_spu_trampoline_fn = loop_forever;
}

TEST_F(SysSpuThread, StopCodesAndTheOutboundWordDecideTheExit) {
    kt::spu_register_regions(1, {{0x100, exit_with_word}, {0x200, exit_without_word}, {0x280, group_exit_with_word}});
    // Each row gives the entry, the join's cause and status, the thread's exit status and the end
    // of its log line. The middle row shows that a missing word still reads as exit status 0 and
    // is told from a real 0 only by FAULT in the log.
    struct {
        uint32_t entry;
        uint32_t cause, status, exit_status;
        const char* line;
    } cases[] = {
        {0x100, 2, 0, 7, "(status=0x2 pc=0x00100 code=0x102) -> status=7\n"},
        {0x200, 2, 0, 0, "code=0x102) -> status=0 FAULT\n"},
        {0x280, 1, 9, 0, "code=0x101) -> status=0 group-exit\n"},
    };
    for (const auto& k : cases) {
        bare_image(kImg, k.entry);
        uint32_t g = create_group(1);
        uint32_t t = init_thread(g, 0, kImg, 0);
        // The capture spans start and join because the exit line appears only when the thread
        // ends; taking the log before the join could miss it.
        kt::StdCapture err(2);
        start(g);
        EXPECT_EQ(join(g), std::make_pair(k.cause, k.status)) << k.entry;
        std::string log = err.take();
        EXPECT_NE(log.find("-> LIFTED SPU execution (image 1,"), std::string::npos) << log;
        EXPECT_NE(log.find(k.line), std::string::npos) << log;
        EXPECT_EQ(kt::lv2_call(sys_spu_thread_get_exit_status_handler, {t, kOut + 16}), 0);
        EXPECT_EQ(kt::peek32(kOut + 16), k.exit_status) << k.entry;
        EXPECT_EQ(kt::lv2_call(sys_spu_thread_group_destroy_handler, {g}), 0);
    }
}

TEST_F(SysSpuThread, ArgumentsReachTheRegistersHighWordFirst) {
    kt::spu_register_regions(1, {{0x100, exit_with_word}});
    bare_image(kImg, 0x100);
    // The argument block is a row of 64-bit words, one per register from r3 on. The test writes
    // two of them, and r5 is expected as 0.
    kt::poke64(kArgs, 0x0000000100000006ull);
    kt::poke64(kArgs + 8, 7);
    uint32_t g = create_group(1);
    init_thread(g, 0, kImg, kArgs);
    kt::StdCapture err(2);
    start(g);
    join(g);
    EXPECT_NE(err.take().find("r3=0x0000000100000006 r4=0x0000000000000007 r5=0x0000000000000000"),
              std::string::npos);
}

TEST_F(SysSpuThread, SegmentsFillWithTheirValueAndCopiesStopAtTheEnds) {
    kt::spu_register_regions(1, {{0x100, exit_with_word}});
    uint32_t segs = kImg + 0x100;
    kt::poke32(kImg + 4, 0x100);
    kt::poke32(kImg + 8, segs);
    kt::poke32(kImg + 12, 3);
    // Writes one 24-byte segment record. `v` goes into both words, at +16 and +20, and is the fill
    // value for type 2 and the source address for type 1.
    auto seg = [&](uint32_t i, uint32_t type, uint32_t ls, uint32_t size, uint32_t v) {
        kt::poke32(segs + 24 * i, type);
        kt::poke32(segs + 24 * i + 4, ls);
        kt::poke32(segs + 24 * i + 8, size);
        kt::poke32(segs + 24 * i + 16, v);
        kt::poke32(segs + 24 * i + 20, v);
    };
    // Byte i holds 0x40 + i, so a byte in local store tells which source byte it came from.
    for (uint32_t i = 0; i < 0x40; i++) kt::poke8(kElf + i, (uint8_t)(0x40 + i));
    seg(0, 2, 0x1000, 0x20, 0xAB);
    // Local store ends at 0x40000, so 0x10 of the 0x40 bytes fit. The last one, at 0x3FFFF, is
    // source byte 15, which is 0x4F.
    seg(1, 1, 0x3FFF0, 0x40, kElf);                   // cut at the LS end
    // Sixteen bytes remain below vm_limit() while 0x100 are asked for; a copy without a bound
    // would read 0xF0 bytes past guest memory.
    seg(2, 1, 0x2000, 0x100, (uint32_t)vm_limit() - 0x10);  // source runs off guest memory

    // Building the start record by hand lets the setup run in the test's own thread, with no
    // group, and the context's local store can be read directly afterwards.
    spu_start_record rec = {0x2000, 0x1000, 0x100, kImg, {}, 1};
    auto ctx = kt::new_spu_context();
    spu_lifted_thread_setup(ctx.get(), &rec);
    EXPECT_EQ(ctx->ls[0x1000], 0xAB);
    // The fill covers 0x1000 to 0x101F, 0x20 bytes; the next byte must stay 0.
    EXPECT_EQ(ctx->ls[0x101F], 0xAB);
    EXPECT_EQ(ctx->ls[0x1020], 0);
    EXPECT_EQ(ctx->ls[0x3FFF0], 0x40);
    EXPECT_EQ(ctx->ls[0x3FFFF], 0x4F);
    EXPECT_EQ(ctx->ls[0x2000], 0);

    // The 0x77 background separates bytes the loader wrote as 0 from bytes it never touched.
    std::vector<uint8_t> ls(SPU_LS_SIZE, 0x77);
    EXPECT_EQ(spu_load_image_to_ls(kImg, ls.data()), 0x100u);
    // This loader fills the type 2 segment with 0, where the thread setup above gave 0xAB from the
    // same record. The byte at 0x1020 lies outside the segment and keeps 0x77.
    EXPECT_EQ(ls[0x1000], 0);
    EXPECT_EQ(ls[0x1020], 0x77);
    EXPECT_EQ(ls[0x3FFFF], 0x4F);
}

TEST_F(SysSpuThread, AStartNeverTakesASlotThatWasNotSet) {
    kt::spu_register_regions(1, {{0x100, exit_with_word}});
    bare_image(kImg, 0x100);
    // Another group's thread sits in record 0.
    uint32_t other = create_group(1);
    init_thread(other, 0, kImg, 0);
    uint32_t g = create_group(2);
    // Slot 0 of this group stays unset on purpose. A start that took the empty slot for thread
    // record 0 would run the other group's thread.
    uint32_t t = init_thread(g, 1, kImg, 0);
    kt::StdCapture err(2);
    start(g);
    join(g);
    std::string log = err.take();
    EXPECT_NE(log.find("tid=0x" + [&] {
        char b[16];
        snprintf(b, sizeof b, "%X", t);
        return std::string(b);
    }() + " entry=0x00000100"), std::string::npos) << log;
    // 0x2000 is the id of the other group's thread, the first one made; it must not appear among
    // the started ones.
    EXPECT_EQ(log.find("tid=0x2000 entry"), std::string::npos) << log;
    EXPECT_NE(log.find("(1 host threads running, 0 instant)"), std::string::npos) << log;
}

TEST_F(SysSpuThread, WithoutAnImageIdSeveralImagesAtTheEntryAreNotGuessedBetween) {
    // Images 4 and 5 both have a function at 0x98, and the bare record does not say which image it
    // is. The address is used nowhere else in these tests, so the double registration affects no
    // other lookup.
    kt::spu_register_regions(4, {{0x98, exit_with_word}});
    kt::spu_register_regions(5, {{0x98, exit_without_word}});
    bare_image(kImg, 0x98);
    uint32_t g = create_group(1);
    init_thread(g, 0, kImg, 0);
    kt::StdCapture err(2);
    // The log is complete when start returns: a thread with nothing to run is faulted inside the
    // call, not on a host thread.
    start(g);
    std::string log = err.take();
    EXPECT_NE(log.find("entry=0x00098: no image id and 2 images start there -- not guessing"), std::string::npos)
        << log;
    EXPECT_EQ(log.find("LIFTED"), std::string::npos) << log;
    // With nothing else to run it, the thread faults.
    EXPECT_NE(log.find("entry=0x00098: no generated code, no fallback"), std::string::npos) << log;
    EXPECT_EQ(join(g), std::make_pair(2u, 0xFFFFFFFFu));
}

TEST_F(SysSpuThread, TerminateThenDestroyStopsBlockedAndLoopingThreads) {
    kt::spu_register_regions(1, {{0x400, wait_inbound}, {0x300, loop_forever}});
    uint32_t g = create_group(2);
    bare_image(kImg, 0x400);
    // The second record follows the first, so both images exist at once and each thread has its
    // own entry.
    bare_image(kImg + 16, 0x300);
    init_thread(g, 0, kImg, 0);
    init_thread(g, 1, kImg + 16, 0);
    start(g);
    EXPECT_EQ(spu_threads_live(), 2u);
    EXPECT_EQ(kt::lv2_call(sys_spu_thread_group_terminate_handler, {g, 5}), 0);
    EXPECT_EQ(kt::lv2_call(sys_spu_thread_group_destroy_handler, {g}), 0);
    // Read without polling: destroy must not return before both host threads are gone.
    EXPECT_EQ(spu_threads_live(), 0u);
}

// A thread's channel wait makes its wake record and lock; a restart and the
// group's destruction give them back, and runs that never wait make none.
TEST_F(SysSpuThread, ChannelWaitObjectsGoWithTheRunThatMadeThem) {
    kt::spu_register_regions(1, {{0x100, exit_with_word}, {0x400, wait_inbound}});
    bare_image(kImg, 0x100);
    bare_image(kImg + 16, 0x400);
    // Counted against a starting value, since the number is the process's and need not be 0 here.
    const uint32_t base = spu_ch_wait_objects();
    const uint32_t quiet = create_group(1);
    const uint32_t tid = init_thread(quiet, 0, kImg, 0);
    for (int i = 0; i < 20; i++) {
        start(quiet);
        join(quiet);
        kt::lv2_call(sys_spu_thread_write_spu_mb_handler, {tid, 1});  // a word nobody waits for
    }
    EXPECT_EQ(spu_ch_wait_objects(), base) << "runs without a wait made wait objects";
    EXPECT_EQ(kt::lv2_call(sys_spu_thread_group_destroy_handler, {quiet}), 0);

    const uint32_t g = create_group(1);
    init_thread(g, 0, kImg + 16, 0);
    for (int run = 0; run < 3; run++) {
        start(g);  // a restart: the previous run's objects go first
        // Polled because the thread reaches its wait some time after start returns. Each run adds
        // two objects, the wake record and the lock; if a restart kept the old pair, the second
        // run would show base + 4.
        EXPECT_TRUE(kt::eventually([&] { return spu_ch_wait_objects() == base + 2; })) << run;
        EXPECT_EQ(kt::lv2_call(sys_spu_thread_group_terminate_handler, {g, 5}), 0);
    }
    EXPECT_EQ(kt::lv2_call(sys_spu_thread_group_destroy_handler, {g}), 0);
    EXPECT_EQ(spu_ch_wait_objects(), base);
}

TEST_F(SysSpuThread, DestroyAloneStopsAndJoinsRunningThreads) {
    kt::spu_register_regions(1, {{0x300, loop_forever}});
    bare_image(kImg, 0x300);
    uint32_t g = create_group(1);
    init_thread(g, 0, kImg, 0);
    start(g);
    // No terminate first: destroy has to stop the looping thread by itself and wait for it, or the
    // count below would still be 1.
    EXPECT_EQ(kt::lv2_call(sys_spu_thread_group_destroy_handler, {g}), 0);
    EXPECT_EQ(spu_threads_live(), 0u);
}

TEST_F(SysSpuThread, ShutdownEndsEveryHostThread) {
    kt::spu_register_regions(1, {{0x400, wait_inbound}});
    bare_image(kImg, 0x400);
    uint32_t g = create_group(1);
    init_thread(g, 0, kImg, 0);
    start(g);
    // The argument limits the wait, and the answer is the number of threads that did not stop in
    // time.
    EXPECT_EQ(spu_threads_shutdown(5000), 0u);
    EXPECT_EQ(spu_threads_live(), 0u);
}

TEST_F(SysSpuThread, AThousandStartJoinCyclesLeaveNoHostThread) {
    kt::spu_register_regions(1, {{0x100, exit_with_word}});
    bare_image(kImg, 0x100);
    uint32_t g = create_group(1);
    init_thread(g, 0, kImg, 0);
    // One cycle first: a sanitizer starts its helper thread with the first
    // thread the process creates.
    start(g);
    join(g);
    int before = host_tasks();
    for (int i = 0; i < 1000; i++) {
        start(g);
        if (i % 2 == 0) join(g);  // a restart collects an unjoined run too
    }
    // The last round, i = 999, is odd and so was not joined in the loop; this join collects it
    // before the count.
    join(g);
    EXPECT_EQ(spu_threads_live(), 0u);
    // Fewer is fine: another of the process's threads may end meanwhile.
    EXPECT_TRUE(kt::eventually([&] { return host_tasks() <= before; })) << host_tasks() << " vs " << before;
}

// ---- Fallbacks and re-runs --------------------------------------------------------------

uint32_t fb_a(uint32_t, uint32_t, uint32_t, uint64_t) { return 1; }
// Returns the value it was registered with, so the exit status shows which function ran and with
// what value.
uint32_t fb_b(uint32_t, uint32_t, uint32_t, uint64_t user) { return (uint32_t)user; }

TEST_F(SysSpuThread, PpuFallbackTableHoldsSixtyFourAndRunsOnAHostThread) {
    // Fills the table with the entries 0x1000 to 0x10FC. The 65th is refused, but registering
    // 0x1000 again works on a full table because it replaces the entry.
    for (uint32_t i = 0; i < 64; i++) EXPECT_EQ(spu_register_ppu_fallback(0x1000 + 4 * i, fb_a, 0), 0);
    EXPECT_EQ(spu_register_ppu_fallback(0x9000, fb_a, 0), -1);
    EXPECT_EQ(spu_register_ppu_fallback(0x1000, fb_b, 33), 0);
    uint64_t user = 0;
    EXPECT_EQ(spu_lookup_ppu_fallback(0x1000, &user), fb_b);
    EXPECT_EQ(user, 33u);

    bare_image(kImg, 0x1000);
    uint32_t g = create_group(1);
    uint32_t t = init_thread(g, 0, kImg, 0);
    start(g);
    join(g);
    EXPECT_EQ(kt::lv2_call(sys_spu_thread_get_exit_status_handler, {t, kOut + 16}), 0);
    EXPECT_EQ(kt::peek32(kOut + 16), 33u);
    // Registering a null function removes the entry and answers 1, so the unregister after it
    // finds nothing and answers 0. The other 63 are then taken out, leaving no entry of this test
    // in the process-wide table.
    EXPECT_EQ(spu_register_ppu_fallback(0x1000, nullptr, 0), 1);
    EXPECT_EQ(spu_unregister_ppu_fallback(0x1000), 0);
    for (uint32_t i = 1; i < 64; i++) EXPECT_EQ(spu_unregister_ppu_fallback(0x1000 + 4 * i), 1);
}

std::atomic<int> s_release{0};
// Looks at s_release and at no stop request, so terminate, shutdown and destroy cannot end it. A
// test using it must set the flag before it joins.
uint32_t fb_stuck(uint32_t, uint32_t, uint32_t, uint64_t) {
    while (!s_release.load()) sched_yield();
    return 4;
}

TEST_F(SysSpuThread, AThreadThatWillNotStopIsNamedAndItsGroupKept) {
    s_release = 0;
    ASSERT_EQ(spu_register_ppu_fallback(0x4000, fb_stuck, 0), 0);
    bare_image(kImg, 0x4000);
    uint32_t g = create_group(1);
    uint32_t t = init_thread(g, 0, kImg, 0);
    start(g);
    char tid[16];
    snprintf(tid, sizeof tid, "0x%X", t);
    kt::StdCapture err(2);
    EXPECT_EQ(spu_threads_shutdown(50), 1u);
    // The host thread is still running, so the group is refused destruction and kept.
    EXPECT_EQ((uint32_t)kt::lv2_call(sys_spu_thread_group_destroy_handler, {g}), CELL_EBUSY);
    std::string log = err.take();
    EXPECT_NE(log.find(std::string("[SPU] shutdown: tid=") + tid + " (group 0x"), std::string::npos) << log;
    EXPECT_NE(log.find(std::string("did not stop -- group kept")), std::string::npos) << log;
    // Must come before the join, which would otherwise wait forever. Once released, the thread
    // ends normally: its return value 4 is the exit status, and the destroy refused above now
    // succeeds.
    s_release = 1;
    EXPECT_EQ(join(g), std::make_pair(2u, 0u));
    EXPECT_EQ(kt::lv2_call(sys_spu_thread_get_exit_status_handler, {t, kOut + 16}), 0);
    EXPECT_EQ(kt::peek32(kOut + 16), 4u);
    EXPECT_EQ(kt::lv2_call(sys_spu_thread_group_destroy_handler, {g}), 0);
    EXPECT_EQ(spu_threads_live(), 0u);
    EXPECT_EQ(spu_unregister_ppu_fallback(0x4000), 1);
}

TEST_F(SysSpuThread, NoRerunWithoutTheInterpreterSwitch) {
    uint32_t g = create_group(1);
    uint32_t t = init_thread(g, 0, kImg, 0);
    // The thread is tied to queue 3 and the event arrives on queue 3, so the answer 0 comes from
    // the missing switch and not from a queue that does not match.
    spu_thread_set_default_queue(t, 3, 1);
    EXPECT_EQ(spu_dispatch_frame_by_queue(3, 5), 0);
}

// A thread nothing can run is no thread that exited: it faults, once, with
// a line naming its image and entry, and the join reports the fault.
TEST_F(SysSpuThread, ANonGeneratedThreadWithoutFallbackFaultsAndTheJoinSeesIt) {
    bare_image(kImg, 0x7000);
    uint32_t g = create_group(1);
    uint32_t t = init_thread(g, 0, kImg, 0);
    kt::StdCapture err(2);
    start(g);
    const std::string log = err.take();
    EXPECT_NE(log.find("(1 thread(s), none spawned: 1 ran synchronously, 1 had no fallback)"), std::string::npos);
    char line[160];
    // The record was not imported, so the expected source address is asked of the runtime instead
    // of being written as a constant.
    snprintf(line, sizeof line,
             "[SPU] thread tid=0x%X image @0x%08X entry=0x07000: no generated code, no fallback and the interpreter "
             "off -- the thread faults\n",
             t, ps3_spu_image_source_ea(kImg));
    EXPECT_NE(log.find(line), std::string::npos) << log;
    EXPECT_EQ(join(g), std::make_pair(2u, 0xFFFFFFFFu));
    EXPECT_EQ(kt::lv2_call(sys_spu_thread_get_exit_status_handler, {t, kOut + 16}), 0);
    EXPECT_EQ(kt::peek32(kOut + 16), 0xFFFFFFFFu);
}

uint32_t s_out_word = 0;
void record_out_word(uint32_t, uint32_t, uint32_t, uint32_t value) { s_out_word = value; }

TEST_F(SysSpuThread, TheInterpreterGivesAnLv2ThreadItsArgumentsHighWordFirst) {
    KT_NEEDS_FRESH_PROCESS("RD_SPU_INTERP");
    kt::set_switch("RD_SPU_INTERP", "1");
    g_spu_out_mbox_hook = record_out_word;
    // Lane 0 of r3 goes out through the mailbox.
    ASSERT_EQ(import_at(kImg, kElf, elf_of(".org 0x100\nwrch $ch28, $3\nstop 0x102\n")), 0u);
    // The high word 5 belongs in lane 0 of r3, the lane wrch sends. If the halves were swapped, 6
    // would come out.
    kt::poke64(kArgs, 0x0000000500000006ull);
    uint32_t g = create_group(1);
    uint32_t t = init_thread(g, 0, kImg, kArgs);
    kt::StdCapture err(2);
    // Not joined: the interpreter has run the thread to its end when start returns, so the log and
    // s_out_word can be read at once.
    start(g);
    std::string log = err.take();
    EXPECT_NE(log.find("-> interpreting"), std::string::npos) << log;
    EXPECT_EQ(s_out_word, 5u);
    EXPECT_EQ(kt::lv2_call(sys_spu_thread_get_exit_status_handler, {t, kOut + 16}), 0);
    // Under the interpreter the exit status is the stop code 0x102, not the mailbox word as with
    // generated code.
    EXPECT_EQ(kt::peek32(kOut + 16), 0x102u);

    // An event on the thread's default queue re-runs it, matched by the id.
    spu_thread_set_default_queue(t, 3, 1);
    // Cleared so that a second 5 proves a new run, and one that got its arguments again. Queue 4
    // has no thread, so that event re-runs none.
    s_out_word = 0;
    EXPECT_EQ(spu_dispatch_frame_by_queue(4, 9), 0);
    kt::StdCapture err2(2);
    EXPECT_EQ(spu_dispatch_frame_by_queue(3, 9), 1);
    EXPECT_NE(err2.take().find("q=3 work=0x00000009 -> re-run"), std::string::npos);
    EXPECT_EQ(s_out_word, 5u);
    g_spu_out_mbox_hook = nullptr;
}

// Each re-run trace switch prints its line before or after the run.
TEST_F(SysSpuThread, ReRunTraceSwitchesPrintTheirLines) {
    KT_NEEDS_FRESH_PROCESS("RD_SPU_INTERP and RD_SPU_FRAME_MBOX");
    kt::set_switch("RD_SPU_INTERP", "1");
    kt::set_switch("RD_SPU_FRAME_MBOX", "1");
    ASSERT_EQ(import_at(kImg, kElf, elf_of(".org 0x100\nstop 0x102\n")), 0u);
    uint32_t g = create_group(1);
    uint32_t t = init_thread(g, 0, kImg, kArgs);
    start(g);
    spu_thread_set_default_queue(t, 3, 1);
    // The event's value is taken as the guest address of a work block, so four known words are
    // placed there for the traces to print.
    constexpr uint32_t kWork = 0x00340000;
    kt::poke32(kWork, 7);
    kt::poke32(kWork + 4, 8);
    kt::poke32(kWork + 8, 0x3FC00000);   // 1.5f
    kt::poke32(kWork + 12, 0xC0000000);  // -2.0f
    char id[64];
    snprintf(id, sizeof id, "tid=0x%X ", t);
    struct trace_case {
        const char* name;
        std::string line;
    };
    // The dump shows the block as raw hex words; the header line shows two integers and two
    // floats. For SPU_SPEED just the start of the line is compared.
    const trace_case cases[] = {
        {"SPU_WORKDESC_DUMP", std::string("[WORKDESC] ") + id + "ea=0x00340000:\n"
                                                              "  +0x00 00000007 00000008 3FC00000 C0000000\n"},
        {"SPU_WORKDESC_HDR", std::string("[WORKHDR] ") + id + "ea=0x00340000 w0=7 w1=8 f2=1.5 f3=-2\n"},
        {"SPU_SEED_DBG", std::string("[SPU-SEED] ") + id + "entry=0x00100 args=0x" + [] {
             char a[16];
             snprintf(a, sizeof a, "%08X", kArgs);
             return std::string(a);
         }() + " seed=0x00340000\n"},
        {"SPU_SPEED", std::string("[spu-speed] ") + id},
    };
    // Set after the first start and before the dispatch, so the re-run is the run they are tested
    // on.
    for (const trace_case& c : cases) kt::set_switch(c.name, "1");
    kt::StdCapture err(2);
    EXPECT_EQ(spu_dispatch_frame_by_queue(3, kWork), 1);
    const std::string log = err.take();
    for (const trace_case& c : cases) EXPECT_NE(log.find(c.line), std::string::npos) << c.name << "\n" << log;
}

// COMPAT_INSTDUMP dumps two guest ranges at each of the first 4 group starts.
TEST_F(SysSpuThread, GroupStartsDumpTheInstructionWordsUnderTheSwitch) {
    KT_NEEDS_FRESH_PROCESS("COMPAT_INSTDUMP");
    kt::set_switch("COMPAT_INSTDUMP", "1");
    bare_image(kImg, 0x7000);
    uint32_t g = create_group(1);
    init_thread(g, 0, kImg, 0);
    kt::StdCapture err(2);
    start(g);
    const std::string log = err.take();
    // The shortened address matches any line from 0x40009D00 to 0x40009DFF, so this counts the
    // lines of one range. The literal group id needs the first group of the process.
    EXPECT_EQ(kt::count_of(log, "[INSTDUMP] group=0x1000 ea=0x40009D"), 10u) << log;
    EXPECT_EQ(kt::count_of(log, "[INSTDUMP] group=0x1000 ea=0x40009F"), 10u) << log;
    EXPECT_NE(log.find("[INSTDUMP] group=0x1000 ea=0x40009F90: "), std::string::npos) << log;
    join(g);
}

// ---- Image open ---------------------------------------------------------------------------

std::string s_root;
// Puts the test's directory in front of the guest path, so "/good.elf" opens the file of that name
// in the temporary directory. s_root must be set before the first open.
void under_root(void*, const char* guest, char* dst, size_t cap) { snprintf(dst, cap, "%s%s", s_root.c_str(), guest); }
spu_fn no_find(void*, uint64_t, int32_t* image) {
    *image = 0;
    return nullptr;
}
uint64_t no_fp(void*, const uint8_t*, uint64_t) { return 0; }
uint64_t no_size(void*, const uint8_t*, uint64_t) { return 0; }
bool no_load(void*, const uint8_t*, uint64_t, uint8_t*, uint32_t*) { return false; }
// Apart from the path mapping, the hooks given here report nothing found or loaded, so the open
// has to work from the file's own bytes.
const spu_upper_hooks k_root_hooks = {nullptr, under_root, no_fp, no_find, no_size, no_load, nullptr, nullptr};

// The extra byte copies the terminating zero; without it the tail of a longer earlier path would
// be read as part of this one.
void put_path(const char* p) { kt::poke_bytes(kPath, p, strlen(p) + 1); }

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_TRUE(f);
    if (!bytes.empty()) fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

TEST_F(SysSpuThread, ImageOpenStagesTheFileAndAnswersEachFailure) {
    kt::TempDir dir;
    s_root = dir.path();
    spu_upper_hooks_install(&k_root_hooks);
    std::vector<uint8_t> e = elf_of(".org 0x200\nstop 0x102\n");
    write_file(s_root + "/good.elf", e);
    write_file(s_root + "/empty.elf", {});

    put_path("/good.elf");
    kt::StdCapture err(2);
    EXPECT_EQ(kt::lv2_call(sys_spu_image_open_handler, {kImg, kPath}), 0);
    std::string log = err.take();
    EXPECT_NE(log.find("path='/good.elf' staged " + std::to_string(e.size()) + " bytes at 0x0D800000"),
              std::string::npos) << log;
    EXPECT_EQ(kt::peek32(kImg + 4), 0x200u);
    // An open copies the file to the staging area and imports it from there, so the recorded
    // source is the staging address and the entry is the ELF's 0x200.
    EXPECT_EQ(ps3_spu_image_source_ea(kImg), SPU_OPEN_STAGE_BASE);
    EXPECT_EQ(kt::peek_bytes(SPU_OPEN_STAGE_BASE, e.size()), std::string(e.begin(), e.end()));

    struct {
        const char* path;
        uint32_t code;
    } cases[] = {{"/missing.elf", CELL_ENOENT}, {"/empty.elf", CELL_ENOEXEC}, {nullptr, CELL_EFAULT}};
    for (const auto& k : cases) {
        if (k.path) put_path(k.path);
        EXPECT_EQ((uint32_t)kt::lv2_call(sys_spu_image_open_handler, {kImg, k.path ? kPath : 0}), k.code)
            << (k.path ? k.path : "null");
        // The record was filled by the successful open above, so each failure must reset it: a
        // segment count left behind would describe an image that was not opened.
        EXPECT_EQ(kt::peek32(kImg), 1u);
        EXPECT_EQ(kt::peek32(kImg + 12), 0u);
    }
    // The hooks point into a directory that lasts only as long as this test, so they are taken out
    // before the next one.
    spu_upper_hooks_install(nullptr);
}

}  // namespace
