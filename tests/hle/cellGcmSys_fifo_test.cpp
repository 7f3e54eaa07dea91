// The FIFO walker: streams built with the kit's command-stream builder,
// walked by full and sync passes, and what they leave: the stop position
// and the get word, the fences, the labels and reports, and the methods the
// state record was given.
#include <gtest/gtest.h>

#include <string>

#include "fixtures.h"
#include "fresh_process.h"
#include "gcm_fifo_kit.h"
#include "kit.h"
#include "runtime/diag/ps3_ftrace.h"
#include "runtime/hle/gcm/cellGcmSys.h"

uint64_t _cellGcmSetFlipCommand(PS3_HLE_PARAMS);
uint64_t cellGcmGetFlipStatus(PS3_HLE_PARAMS);

namespace {

using gcmkit::CTRL_PUT;
using gcmkit::CTRL_REF;
using gcmkit::INJECT;
using gcmkit::IO_ADDR;
using gcmkit::rec;
using gcmkit::vclock;
using kt::GcmStream;

class Fifo : public gcmkit::FifoTest {};

TEST_F(Fifo, PutAtThePositionRepublishesGetAndOneFence) {
    gcm_ref_push_at(0x11, 0);
    gcm_ref_push_at(0x22, 0);
    kt::poke32(gcmkit::CTRL_GET, 0xDEAD);
    GcmStream::put_at(0);
    pass();
    EXPECT_EQ(get(), 0u);
    EXPECT_EQ(kt::peek32(CTRL_REF), 0x11u);
    EXPECT_EQ(gcm_ref_queued(), 1u);
    EXPECT_TRUE(rec().methods.empty());
    EXPECT_EQ(rec().inits, 1u);  // the record is built on the first pass that finds a FIFO
}

// A library brought up again starts its walker where the new buffer starts,
// at get 0, not where the last one's walk ended.
TEST_F(Fifo, InitStartsTheWalkerAtTheStartOfTheNewBuffer) {
    GcmStream s(IO_ADDR);
    s.m(0x1D90, 1).m(0x1D90, 2);
    s.put();
    pass();
    ASSERT_EQ(get(), s.offset());
    gcmkit::end_library();
    SetUp();
    rec() = gcmkit::recorder{};
    GcmStream again(IO_ADDR);
    again.m(0x1D90, 3);
    again.put();
    kt::StdCapture err(2);
    pass();
    EXPECT_EQ(err.take().find("resync"), std::string::npos);
    EXPECT_EQ(get(), again.offset());
    EXPECT_EQ(rec().values_of(0x1D90), std::vector<uint32_t>{3});
}

TEST_F(Fifo, TheSecondCallBeforeAReturnReplacesTheReturnOffset) {
    GcmStream s(IO_ADDR);
    s.call(0x100).m(0x1D90, 1).jump(0x300);
    s.seek(0x100).call(0x200).m(0x1D90, 2).jump(0x300);
    s.seek(0x200).m(0x1D90, 3).ret();
    GcmStream::put_at(0x300);
    pass();
    EXPECT_EQ(rec().values_of(0x1D90), (std::vector<uint32_t>{3, 2}));
    EXPECT_EQ(get(), 0x300u);
    EXPECT_EQ(gcm_fifo_call_return(), 0u);
}

TEST_F(Fifo, AParkingJumpStopsEveryPassAndIsAbandonedAfter50ms) {
    GcmStream s(IO_ADDR);
    s.m(0x1D90, 1).jump(8).m(0x1D90, 2);
    s.put();
    kt::StdCapture err(2);
    pass();
    EXPECT_EQ(get(), 8u);
    vclock().advance_ms(49);
    pass();
    EXPECT_EQ(get(), 8u);
    EXPECT_EQ(err.peek().find("jump-park"), std::string::npos);
    vclock().advance_ms(1);
    pass();
    EXPECT_NE(err.take().find("[cellGcmSys] FIFO resync (jump-park) 0x00000008 -> put 0x00000014\n"),
              std::string::npos);
    EXPECT_EQ(get(), 0x14u);
    EXPECT_EQ(rec().values_of(0x1D90), (std::vector<uint32_t>{1}));  // the word after the park is skipped
}

TEST_F(Fifo, AMovedPutRestartsTheParkClock) {
    GcmStream s(IO_ADDR);
    s.jump(0).m(0x1D90, 1);
    GcmStream::put_at(0x8);
    pass();
    vclock().advance_ms(40);
    GcmStream::put_at(0x4);
    pass();
    vclock().advance_ms(40);
    pass();
    EXPECT_EQ(get(), 0u);  // 80 ms parked, but only 40 with this put
    vclock().advance_ms(10);
    pass();
    EXPECT_EQ(get(), 4u);
}

TEST_F(Fifo, UnmappedBranchesAreNotTakenAndResyncToPut) {
    struct {
        uint32_t word;
        const char* line;
    } cases[] = {
        {0x25000000u, "[cellGcmSys] FIFO JUMP to unmapped IO 0x05000000 (word 0x25000000) -- not taken, drain stops here\n"},
        {0x05000002u, "[cellGcmSys] FIFO CALL to unmapped IO 0x05000000 (word 0x05000002) -- not taken, drain stops here\n"},
    };
    const char* reasons[] = {"unmapped-JUMP", "unmapped-CALL"};
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(reasons[i]);
        GcmStream s = stream();
        const uint32_t at = s.offset();
        s.word(cases[i].word).m(0x1D90, 7);
        s.put();
        kt::StdCapture err(2);
        pass();
        std::string text = err.take();
        EXPECT_NE(text.find(cases[i].line), std::string::npos) << text;
        char resync[96];
        snprintf(resync, sizeof resync, "[cellGcmSys] FIFO resync (%s) 0x%08X -> put 0x%08X\n", reasons[i], at,
                 s.offset());
        EXPECT_NE(text.find(resync), std::string::npos) << text;
        EXPECT_EQ(get(), s.offset());
        EXPECT_TRUE(rec().values_of(0x1D90).empty());
        // A sync pass stops at such a branch without resyncing.
        GcmStream t = stream();
        const uint32_t here = t.offset();
        t.word(cases[i].word).m(0x1D90, 8);
        t.put();
        sync_pass();
        EXPECT_EQ(get(), here);
        GcmStream::put_at(here);
        gcm_fifo_set_position(here);
    }
}

TEST_F(Fifo, ASyncPassTakesTheLeadingFencesAndStopsBeforeADraw) {
    KT_NEEDS_FRESH_PROCESS("GCM_FULL_FRAMES");
    GcmStream s(IO_ADDR);
    s.m(0x50, 7).m(0x64, 0x10).m(0x6C, 0x55);
    const uint32_t draw = s.offset();
    s.m(0x1814, 0x02000000).flip_marker(0);
    s.put();
    sync_pass();
    EXPECT_EQ(get(), draw);
    EXPECT_EQ(kt::peek32(CTRL_REF), 7u);          // the fence, published at the pass end
    EXPECT_EQ(kt::peek32(INJECT + 0x10), 0x55u);  // the release
    EXPECT_EQ(rec().values_of(0x50), (std::vector<uint32_t>{7}));
    EXPECT_TRUE(rec().values_of(0x1814).empty());
    EXPECT_TRUE(rec().values_of(0x64).empty());  // semaphore runs reach no record
    // The draw consumed by a full pass, a flip word stops the sync pass
    // unconsumed.
    kt::set_switch("GCM_FULL_FRAMES", "1");
    const uint32_t flips = cellGcm_flip_request_count();
    GcmStream::put_at(draw + 8);
    pass();
    EXPECT_EQ(get(), draw + 8);
    s.put();
    sync_pass();
    EXPECT_EQ(get(), draw + 8);
    EXPECT_EQ(cellGcm_flip_request_count(), flips);
    pass();
    EXPECT_EQ(get(), draw + 12);
    EXPECT_EQ(cellGcm_flip_request_count(), flips + 1);
}

TEST_F(Fifo, WithoutFullFramesAFlipEndsThePassOnlyWhenLittleIsPending) {
    struct {
        uint32_t nops;
        bool stops;
    } cases[] = {{0x3FFD, true}, {0x3FFE, false}};  // 0xFFFC and 0x10000 bytes after the marker
    for (auto& c : cases) {
        SCOPED_TRACE(c.nops);
        GcmStream s = stream();
        s.flip_marker(1);
        const uint32_t after = s.offset();
        for (uint32_t i = 0; i < c.nops; i++) s.nop();
        s.m(0x1D90, c.nops);
        s.put();
        pass();
        EXPECT_EQ(get(), c.stops ? after : s.offset());
        if (c.stops) pass();
        EXPECT_EQ(get(), s.offset());
    }
}

TEST_F(Fifo, AResyncRescuesFencesAndFlipMarkersAndLandsOnAnSpuSpan) {
    // A marker the library wrote, so that reaching it completes a flip.
    GcmStream s(IO_ADDR);
    s.word(0xFFFFFFFFu).method(0, 0x50, {0x11});
    kt::poke32(ctx_ + 8, s.ea());
    ASSERT_EQ(_cellGcmSetFlipCommand(ctx_, 0, 0, 0, 0, 0, 0, 0), 0u);
    s.seek(s.offset() + 4).method(1, 0x50, {0x22}).nop().nop();
    s.put();
    kt::StdCapture err(2);
    pass();
    std::string text = err.take();
    EXPECT_NE(text.find("[cellGcmSys] FIFO resync (unknown-word) 0x00000000 -> put 0x00000020\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("[cellGcmSys] resync rescued 2 fence(s) from 0x00000000..0x00000020\n"), std::string::npos)
        << text;
    EXPECT_EQ(get(), s.offset());
    EXPECT_EQ(kt::peek32(CTRL_REF), 0x11u);
    EXPECT_EQ(gcm_ref_queued(), 1u);
    EXPECT_EQ(cellGcmGetFlipStatus(0, 0, 0, 0, 0, 0, 0, 0), 1u);
    cellGcmTickFlip();
    ppu_gcm_pump();
    EXPECT_EQ(cellGcmGetFlipStatus(0, 0, 0, 0, 0, 0, 0, 0), 0u);  // the marker counted as reached

    // Commands an SPU put just below put are walked, not skipped.
    GcmStream t(IO_ADDR, 0x100);
    t.word(0xFFFFFFFFu);
    GcmStream spu(IO_ADDR, 0xF00);
    spu.m(0x1D90, 0x5A).nop().nop();
    gcm_note_spu_put(IO_ADDR + 0xF00, spu.offset() - 0xF00);
    gcm_fifo_set_position(0x100);
    GcmStream::put_at(spu.offset() + 32);
    kt::StdCapture err2(2);
    pass();
    EXPECT_NE(err2.take().find("[cellGcmSys] resync landing on SPU pushbuffer 0x00000F00 (put 0x00000F30) instead of "
                               "skipping to put\n"),
              std::string::npos);
    EXPECT_EQ(get(), 0xF00u);
    pass();
    EXPECT_EQ(rec().values_of(0x1D90), (std::vector<uint32_t>{0x5A}));
    EXPECT_EQ(get(), spu.offset() + 32);
}

// A resync to a wild put reads the one mapped page of the stretch and
// passes the 4095 unmapped pages over with one look-up each: the work done
// is the mapped page's words, not the billion words up to put.
TEST_F(Fifo, AResyncToAWildPutReadsOnlyTheMappedPages) {
    GcmStream s = stream();
    const uint32_t from = s.offset();
    s.word(0xFFFFFFFFu);  // unknown: the pass resyncs to put
    s.method(0, 0x50, {0x33});
    GcmStream::put_at(0xFFFFFFF0u);
    const uint64_t before = gcm_fifo_rescue_words();
    kt::StdCapture err(2);
    pass();
    const std::string text = err.take();
    char want[96];
    snprintf(want, sizeof want, "[cellGcmSys] resync rescued 1 fence(s) from 0x%08X..0xFFFFFFF0\n", from);
    EXPECT_NE(text.find(want), std::string::npos) << text;
    EXPECT_LE(gcm_fifo_rescue_words() - before, 0x100000u / 4 + 4096);
}

TEST_F(Fifo, MainMemoryReportsGetStrictlyIncreasingTimestamps) {
    GcmStream s(IO_ADDR);
    s.m(0x1A8, 0xFEED0001u).m(0x1800, 1u << 24 | 0x8000).m(0x1800, 2u << 24 | 0x8010);
    s.put();
    const uint64_t t = vclock().ns.load();
    pass();
    const uint32_t a = IO_ADDR + 0x8000;
    EXPECT_EQ(kt::peek32(a + 0), (uint32_t)(t >> 32));
    EXPECT_EQ(kt::peek32(a + 4), (uint32_t)t);
    EXPECT_EQ(kt::peek32(a + 8), 0xFFFFu);  // type 1: every sample passed
    EXPECT_EQ(kt::peek32(a + 12), 0u);
    EXPECT_EQ(kt::peek64(a + 16), t + 1);  // the same nanosecond
    EXPECT_EQ(kt::peek32(a + 24), 0u);
    // Local memory: the library's report record, offset / 16.
    GcmStream l = stream();
    l.m(0x1A8, 0xFEED0000u).m(0x1800, 1u << 24 | 0x30);
    l.put();
    pass();
    const uint32_t record = gcm_report_record_ea(0x30 / 16);
    EXPECT_EQ(kt::peek64(record), t + 2);
    EXPECT_EQ(kt::peek32(record + 8), 0xFFFFu);
}

TEST_F(Fifo, AReportToAnUnmappedMainMemoryPageIsDropped) {
    GcmStream s(IO_ADDR);
    s.m(0x1A8, 0xBAD68000u).m(0x1800, 1u << 24 | 0x500000);
    s.put();
    kt::StdCapture out(1);
    pass();
    EXPECT_NE(out.take().find("[GET_REPORT] main-memory offset 0x500000 is not IO-mapped\n"), std::string::npos);
    EXPECT_EQ(get(), s.offset());
}

TEST_F(Fifo, ARunReachingPastPutWaitsWhole) {
    GcmStream s(IO_ADDR);
    s.m(0x1D90, 1).method(0, 0x1D80, {1, 2, 3, 4});
    GcmStream::put_at(8 + 12);  // the run's header and two of its words
    pass();
    EXPECT_EQ(get(), 8u);
    EXPECT_EQ(rec().methods.size(), 1u);
    s.put();
    pass();
    EXPECT_EQ(get(), s.offset());
    EXPECT_EQ(rec().values_of(0x1D8C), (std::vector<uint32_t>{4}));
    EXPECT_EQ(rec().methods.size(), 5u);
}

TEST_F(Fifo, ARunWithAnUnmappedArgumentEndsThereAndIsConsumed) {
    // IO page 1 is not mapped: the run crosses into it.
    GcmStream s(IO_ADDR, 0xFFFF8);
    s.method(0, 0x1D80, {1, 2, 3});
    gcm_fifo_set_position(0xFFFF8);
    GcmStream::put_at(0x100008);
    pass();
    EXPECT_EQ(rec().values_of(0x1D80), (std::vector<uint32_t>{1}));
    EXPECT_TRUE(rec().values_of(0x1D84).empty());
    EXPECT_EQ(get(), 0x100008u);
}

TEST_F(Fifo, SemaphoreAcquireWaitsForItsLabelWhenAsked) {
    KT_NEEDS_FRESH_PROCESS("PS3_FTRACE and GCM_SEMA_ACQUIRE");
    kt::TempDir dir;
    const std::string trace = dir.path() + "/trace.txt";
    kt::set_switch("PS3_FTRACE", ("0:1000:" + trace).c_str());
    kt::set_switch("GCM_SEMA_ACQUIRE", "1");
    kt::poke32(INJECT + 0x20, 0);
    GcmStream s(IO_ADDR);
    s.m(0x64, 0x20);
    const uint32_t acquire = s.offset();
    s.m(0x68, 5).m(0x1D90, 9);
    s.put();
    pass();
    EXPECT_EQ(get(), acquire);
    pass();
    EXPECT_EQ(get(), acquire);  // blocked passes do not count as stuck
    EXPECT_TRUE(rec().values_of(0x1D90).empty());
    kt::poke32(INJECT + 0x20, 5);
    pass();
    EXPECT_EQ(get(), s.offset());
    EXPECT_EQ(rec().values_of(0x1D90), (std::vector<uint32_t>{9}));
    // The wait is one span of kind 5 {offset, value}.
    kt::StdCapture err(2);
    ps3_ft_dump();
    err.take();
    const std::string file = kt::read_file(trace);
    EXPECT_NE(file.find("\n5 0 20 5 "), std::string::npos) << file;
}

TEST_F(Fifo, SemaphoreAcquireGivesUpAfterItsLimit) {
    KT_NEEDS_FRESH_PROCESS("GCM_SEMA_ACQUIRE and GCM_SEMA_ACQUIRE_MS");
    kt::set_switch("GCM_SEMA_ACQUIRE", "1");
    kt::set_switch("GCM_SEMA_ACQUIRE_MS", "30");
    GcmStream s(IO_ADDR);
    s.m(0x64, 0x30).m(0x68, 5).m(0x1D90, 9);
    s.put();
    pass();
    EXPECT_TRUE(rec().values_of(0x1D90).empty());
    vclock().advance_ms(30);
    kt::StdCapture err(2);
    pass();
    EXPECT_NE(err.take().find("[SEMA] acquire off=0x30 == 0x00000005 gave up after 30 ms (label 0x00000000)\n"),
              std::string::npos);
    EXPECT_EQ(rec().values_of(0x1D90), (std::vector<uint32_t>{9}));
}

TEST_F(Fifo, WithoutTheSwitchAnAcquirePassesInsideOneSemaphoreRun) {
    kt::poke32(INJECT + 0x40, 1);
    GcmStream s(IO_ADDR);
    s.run(0, 0x64, {0x40, 5, 0x77, 0x99});  // offset, acquire of 5, release of 0x77, 0x70 ignored
    s.m(0x1D90, 3);
    s.put();
    pass();
    EXPECT_EQ(kt::peek32(INJECT + 0x40), 0x77u);
    EXPECT_EQ(rec().methods, (std::vector<std::pair<uint32_t, uint32_t>>{{0x1D90, 3}}));
    EXPECT_EQ(get(), s.offset());
}

TEST_F(Fifo, FourFullBudgetPassesCircleAndResync) {
    rec().keep = false;
    GcmStream s(IO_ADDR);
    s.m(0x1D90, 1).jump(0);
    GcmStream::put_at(0x100);
    kt::StdCapture err(2);
    for (int i = 0; i < 3; i++) pass();
    EXPECT_EQ(err.peek().find("circling"), std::string::npos);
    EXPECT_NE(get(), 0x100u);
    pass();
    std::string text = err.take();
    EXPECT_NE(text.find("[cellGcmSys] FIFO walker circling (get="), std::string::npos) << text;
    EXPECT_NE(text.find("full budget burned x4) -- following the write head\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[cellGcmSys] FIFO resync (circling) "), std::string::npos) << text;
    EXPECT_EQ(get(), 0x100u);
    EXPECT_GT(gcm_fifo_back_jumps(), 4u);
}

TEST_F(Fifo, APositionThatDoesNotMoveForEightPassesResyncs) {
    GcmStream s(IO_ADDR);
    s.method(0, 0x1D80, {1, 2});
    GcmStream::put_at(8);  // inside the run, forever
    kt::StdCapture err(2);
    for (int i = 0; i < 8; i++) pass();
    EXPECT_EQ(err.peek().find("stuck-get"), std::string::npos);
    EXPECT_EQ(gcm_fifo_get_offset(), 0u) << "resynced before the eighth pass that did not move";
    pass();
    EXPECT_EQ(get(), 8u);
    // A process names its first eight resyncs: the line is a fresh process's.
    if (!kt::sharing_process()) {
        EXPECT_NE(err.take().find("[cellGcmSys] FIFO resync (stuck-get) 0x00000000 -> put 0x00000008\n"),
                  std::string::npos);
    }
}

TEST_F(Fifo, AnUnmappedPositionMovesToPutAndCountsEveryMarker) {
    gcm_fifo_set_position(0x00500000);
    GcmStream::put_at(0x40);
    kt::StdCapture err(2);
    pass();
    EXPECT_NE(err.take().find("[cellGcmSys] FIFO get=0x00500000 has no IO mapping -- resyncing to put=0x00000040\n"),
              std::string::npos);
    EXPECT_EQ(get(), 0x40u);
}

TEST_F(Fifo, UserCommandsAndSubchannelSevenFlips) {
    GcmStream s(IO_ADDR);
    s.method(7, 0xB04, {0x1234}).method(7, 0x920, {1});
    s.put();
    const uint32_t flips = cellGcm_flip_request_count();
    pass();
    EXPECT_EQ(cellGcm_flip_request_count(), flips + 1);
    EXPECT_EQ(cellGcmGetFlipStatus(0, 0, 0, 0, 0, 0, 0, 0), 1u);
    EXPECT_TRUE(rec().methods.empty());  // neither reaches the state record
    EXPECT_EQ(get(), s.offset());
}

TEST_F(Fifo, NonIncrementingRunsGoToOneMethod) {
    GcmStream s(IO_ADDR);
    s.run(0, 0x1D90, {1, 2, 3}, false).method(2, 0x300, {4});  // subchannel 2: the 2D engines
    s.put();
    pass();
    EXPECT_EQ(rec().values_of(0x1D90), (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_EQ(rec().methods.size(), 3u);
}

TEST_F(Fifo, WithValWatchMatchingMethodsArePrinted) {
    KT_NEEDS_FRESH_PROCESS("GCM_VAL_WATCH");
    kt::set_switch("GCM_VAL_WATCH", "0xCAFE");
    GcmStream s(IO_ADDR);
    s.method(0, 0x1D80, {1, 0xCAFE, 3});
    s.put();
    kt::StdCapture out(1);
    pass();
    EXPECT_NE(out.take().find("[valwatch] subch=0 method=0x1D84 = 0x0000CAFE get=0x0\n"), std::string::npos);
    EXPECT_EQ(rec().methods.size(), 3u);
}

}  // namespace
