// The 2D engines' diagnostics: each line as it reads and its cap. Every
// switch is read once, so each test runs in a process of its own.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "fresh_process.h"
#include "gcm_2d_kit.h"
#include "gcm_fifo_kit.h"
#include "kit.h"
#include "runtime/hle/gcm/cellGcmSys.h"
#include "runtime/hle/gcm/gcm_2d.h"

namespace {

constexpr uint32_t LOCAL = 0xC0000000;

using gcmkit::blit_regs;

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

// Standard error in steps: each next() gives what was written since the last.
struct ErrSteps {
    kt::StdCapture cap{2};
    size_t seen = 0;
    std::string next() {
        std::string all = cap.peek();
        std::string fresh = all.substr(seen);
        seen = all.size();
        return fresh;
    }
};

class Blit2dDiag : public gcmkit::FifoTest {
protected:
    void TearDown() override {
        for (const char* name : {"GCM2D_TRACE", "GCM2D_DST", "GCM2D_DBG", "NV3089_DBG", "NV3089_GATE", "NV3089_FULL", "PERF_BLIT"})
            kt::set_switch(name, nullptr);
        gcm_2d_set_perf_clock(nullptr);
        gcmkit::FifoTest::TearDown();
    }
};

// GCM2D_DST: one line per new destination offset, 48 offsets at most;
// setting an offset again prints nothing.
TEST_F(Blit2dDiag, DestinationOffsetsPrintOnceEachUpTo48) {
    KT_NEEDS_FRESH_PROCESS("GCM2D_DST");
    kt::set_switch("GCM2D_DST", "1");
    gcm_2d_method(3, 0x300, 0xA);
    gcm_2d_method(3, 0x304, 512u << 16 | 256);
    kt::StdCapture err(2);
    for (uint32_t i = 0; i < 50; i++) {
        gcm_2d_method(3, 0x30C, 0x200000 + i * 0x1000);
        gcm_2d_method(3, 0x30C, 0x200000);
    }
    const std::string log = err.take();
    EXPECT_EQ(count(log, "[GCM2DST] "), 48u) << log;
    EXPECT_EQ(log.find("[GCM2DST] NV3062 dst set -> 0x00200000 (pitch 512, fmt 0xA)\n"), 0u) << log;
    EXPECT_NE(log.find("[GCM2DST] NV3062 dst set -> 0x0022F000 (pitch 512, fmt 0xA)\n"), std::string::npos);
    EXPECT_EQ(log.find("0x00230000"), std::string::npos) << "the 49th offset";
}

// GCM2D_DBG: the methods of a 3D subchannel that reach the 2D engines
// print as many lines as it says, 8 when unset.
TEST_F(Blit2dDiag, ThreeDSubchannelMethodsPrintAsManyLinesAsTheCount) {
    KT_NEEDS_FRESH_PROCESS("GCM2D_DBG");
    kt::set_switch("GCM2D_DBG", nullptr);
    kt::StdCapture err(2);
    for (uint32_t i = 0; i < 12; i++) gcm_2d_method(1, 0x1800 + 4 * i, 0xC0DE0000 + i);
    const std::string log = err.take();
    EXPECT_EQ(count(log, "[GCM2D-UNH] "), 8u) << log;
    EXPECT_EQ(log.find("[GCM2D-UNH] subch 1 method 0x1800 data=0xC0DE0000\n"), 0u) << log;
    EXPECT_NE(log.find("[GCM2D-UNH] subch 1 method 0x181C data=0xC0DE0007\n"), std::string::npos);
}

TEST_F(Blit2dDiag, ThreeDSubchannelMethodLinesFollowTheSetCount) {
    KT_NEEDS_FRESH_PROCESS("GCM2D_DBG");
    kt::set_switch("GCM2D_DBG", "0x2");
    kt::StdCapture err(2);
    for (uint32_t i = 0; i < 5; i++) gcm_2d_method(0, 0x200 + 4 * i, i);
    const std::string log = err.take();
    EXPECT_EQ(log, "[GCM2D-UNH] subch 0 method 0x0200 data=0x00000000\n"
                   "[GCM2D-UNH] subch 0 method 0x0204 data=0x00000001\n");
}

// NV3089_DBG: the first N blits, swizzled or not, one line each.
TEST_F(Blit2dDiag, TheFirstBlitsPrintTheirLine) {
    KT_NEEDS_FRESH_PROCESS("NV3089_DBG");
    kt::set_switch("NV3089_DBG", "2");
    kt::StdCapture err(2);
    blit_regs b;
    b.x0 = 3, b.y0 = 2;
    gcmkit::scaled_image(b);
    gcm_2d_method(5, 0x300, 3u << 24 | 4u << 16);  // a 16x8 swizzled surface
    gcm_2d_method(5, 0x304, 0x400000);
    b.x0 = b.y0 = 0;
    gcmkit::scaled_image(b);
    gcmkit::scaled_image(b);
    gcm_2d_method(5, 0x304, 0);
    const std::string log = err.take();
    EXPECT_NE(log.find("[NV3089] 16x8 fmt=0x3 src=0x00100000(pitch 256) -> dst=0x00200000(pitch 512) at 3,2\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[NV3089] swizzled 16x8 fmt=0x3 src=0x00100000 -> NV309E dst=0x00400000\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(count(log, "[NV3089] "), 2u) << log;
}

// NV3089_GATE: the file is looked for at the first blit and every 64th
// after; while it was there at the last look every blit prints.
TEST_F(Blit2dDiag, TheGateFileLogsEveryBlitUntilTheNextLook) {
    KT_NEEDS_FRESH_PROCESS("NV3089_GATE");
    kt::TempDir dir;
    const std::string gate = dir.path() + "/gate";
    std::ofstream(gate) << "on";
    kt::set_switch("NV3089_GATE", gate.c_str());
    blit_regs b;
    b.x0 = 1, b.y0 = 2, b.ds = 0x80000;
    ErrSteps err;
    gcmkit::scaled_image(b);
    std::string log = err.next();
    EXPECT_EQ(log,
              "[NV3089G] fmt=0x3 out=16x8 at 1,2 in=0x0 uv=0x00000000 ds=0x80000 dt=0x100000 src=0x00100000/256 "
              "dst=0x00200000/512 swz=0\n");
    unlink(gate.c_str());
    for (int i = 1; i < 64; i++) gcmkit::scaled_image(b);
    log = err.next();
    EXPECT_EQ(count(log, "[NV3089G] "), 63u) << "the file is not looked for again before the 65th blit";
    gcmkit::scaled_image(b);
    gcmkit::scaled_image(b);
    EXPECT_EQ(err.next(), "");
}

// NV3089_FULL: the first 6 blits into 0x0DF60000..0x0DF6FFFF print every
// register and the non-zero bytes among those the blit samples.
TEST_F(Blit2dDiag, FullLinesForTheFirstSixBlitsIntoTheWatchedRange) {
    KT_NEEDS_FRESH_PROCESS("NV3089_FULL");
    kt::set_switch("NV3089_FULL", "1");
    kt::poke_bytes(LOCAL + 0x100000, std::vector<uint8_t>(256 * 8, 0).data(), 256 * 8);
    kt::poke32(LOCAL + 0x100000, 0x01000002);            // row 0, column 0: two bytes
    kt::poke32(LOCAL + 0x100000 + 256 * 3 + 8, 0xFF);    // row 3, column 2: one
    kt::poke32(LOCAL + 0x100000 + 256 * 7 + 64, 0xFFFF);  // column 16: not sampled
    blit_regs b;
    b.dst_off = 0x0DF60000;
    ErrSteps err;
    gcmkit::scaled_image(b);
    std::string log = err.next();
    EXPECT_EQ(log,
              "[BLITFULL] dma=0xFEED0000 fmt=0x3 op=0x0 clip=0x00000000 size=0x00000000 out=0x00000000 "
              "size=0x00080010 ds=0x100000 dt=0x100000 in_size=0x00000000 in_format=0x00000100 "
              "in_offset=0x00100000 in_point=0x00000000 dst_dma=0xFEED0000 dst_fmt=0xA dst_pitch=0x02000200 "
              "dst=0x0DF60000 nonzero=3/512\n");
    b.dst_off = 0x0DF70000;
    gcmkit::scaled_image(b);
    EXPECT_EQ(err.next(), "") << "outside the range";
    b.dst_off = 0x0DF6FF00;
    for (int i = 0; i < 7; i++) gcmkit::scaled_image(b);
    EXPECT_EQ(count(err.next(), "[BLITFULL] "), 5u);
}

// PERF_BLIT on a clock that moves 500 ms at each reading: the third blit
// ends 2.5 s into the window and prints the window's counts, which then
// start again.
uint64_t s_fake_ns;
uint64_t fake_clock() {
    const uint64_t now = s_fake_ns;
    s_fake_ns += 500000000ull;
    return now;
}

TEST_F(Blit2dDiag, PerfLinesSumTheWindowAndStartAgain) {
    KT_NEEDS_FRESH_PROCESS("PERF_BLIT");
    kt::set_switch("PERF_BLIT", "1");
    s_fake_ns = 1000000000ull;
    gcm_2d_set_perf_clock(fake_clock);
    blit_regs b;
    ErrSteps err;
    gcmkit::scaled_image(b);  // 1.0 s to 1.5 s
    EXPECT_EQ(cellGcmSetFlipCommand(1, 0, 0, 0, 0, 0, 0, 0), 0u);
    b.ds = 0x200000;  // by two: the scaled-rows path, 8 rows of 16
    b.src_pitch = 512;
    gcmkit::scaled_image(b);  // 2.0 s to 2.5 s
    EXPECT_EQ(err.next(), "");
    b.ds = 0x100000;
    gcmkit::scaled_image(b);  // 3.0 s to 3.5 s: 2.5 s since the first began
    EXPECT_EQ(err.next(),
              "[BLIT perf] wall_ms=2500.000 total_ms=1500.000 scaled_ms=500.000 calls=3 scaled_calls=1 flips=1 "
              "rows=8 pixels=128\n");
    for (int i = 0; i < 2; i++) gcmkit::scaled_image(b);  // to 5.5 s: 2 s since 3.5 s
    EXPECT_EQ(err.next(),
              "[BLIT perf] wall_ms=2000.000 total_ms=1000.000 scaled_ms=0.000 calls=2 scaled_calls=0 flips=0 "
              "rows=0 pixels=0\n");
}

// GCM2D_TRACE: one line at the first use of each subchannel and method;
// after 400,000 methods the subchannels used, with their counts.
TEST_F(Blit2dDiag, TraceNamesEachFirstMethodAndSumsTheSubchannels) {
    KT_NEEDS_FRESH_PROCESS("GCM2D_TRACE");
    kt::set_switch("GCM2D_TRACE", "1");
    ErrSteps err;
    gcm_2d_method(3, 0x300, 0xA);
    gcm_2d_method(3, 0x300, 0xB);
    gcm_2d_method(6, 0x300, 3);
    gcm_2d_method(3, 0x304, 0x02000200);
    EXPECT_EQ(err.next(),
              "[GCM2D-TRACE] subch=3 method=0x0300 (first, data=0x0000000A)\n"
              "[GCM2D-TRACE] subch=6 method=0x0300 (first, data=0x00000003)\n"
              "[GCM2D-TRACE] subch=3 method=0x0304 (first, data=0x02000200)\n");
    for (uint32_t i = 4; i < 400000; i++) gcm_2d_method(i & 1 ? 3 : 2, 0x184, 0xFEED0000);
    EXPECT_EQ(err.next(),
              "[GCM2D-TRACE] subch=2 method=0x0184 (first, data=0xFEED0000)\n"
              "[GCM2D-TRACE] subch=3 method=0x0184 (first, data=0xFEED0000)\n"
              "[GCM2D-TRACE] --- subchannels used: 2(199998 methods) 3(200001 methods) 6(1 methods) ---\n");
    gcm_2d_method(3, 0x184, 0xFEED0000);
    EXPECT_EQ(err.next(), "") << "the sums print once";
}

}  // namespace
