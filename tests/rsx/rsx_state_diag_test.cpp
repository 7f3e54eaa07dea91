// The state record's method diagnostics: each line as it reads and its
// cap. The switches are read once, together, when the first record is made,
// so each test sets its switch first and runs in a process of its own.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fresh_process.h"
#include "kit.h"
#include "runtime/core/vm.h"
#include "runtime/rsx/rsx_state.h"

namespace {

// Copies the bit pattern instead of converting the value, so 1.0f becomes the register word
// 0x3F800000.
uint32_t fbits(float f) {
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}

// The search moves on by one character after a hit, so overlapping matches would each count.
size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

// The record is not made in SetUp but by start(), because a switch set after the record exists
// comes too late. A test needing a second switch sets it before calling start().
class RsxStateDiag : public kt::GuestMemoryTest {
protected:
    // The switch set, then the record made.
    void start(const char* name, const char* value = "1") {
        kt::set_switch(name, value);
        s_ = std::make_unique<rsx_state>();
        rsx_state_init(s_.get());
    }
    // Holds each switch that the tests here set; a test with a new switch has to add its name, or
    // the setting outlives the test.
    void TearDown() override {
        for (const char* name : {"VPSEL", "MTDBG", "SURFDBG", "MVPDBG", "VDATA_DBG", "TCONST_ALL", "TCONST_MAX"})
            kt::set_switch(name, nullptr);
    }
    int m(uint32_t method, uint32_t v) { return rsx_process_method(s_.get(), method, v); }
    // The top byte holds the count less one and the low 24 bits the first vertex, here 0. Six
    // vertices give 0x05000000; the argument must lie in 1 to 256.
    void draw(uint32_t vertices) { m(0x1814, (vertices - 1) << 24); }
    std::unique_ptr<rsx_state> s_;
};

TEST_F(RsxStateDiag, VpselLoadAndStartLinesAndNewDrawPairs) {
    KT_NEEDS_FRESH_PROCESS("VPSEL");
    start("VPSEL");
    kt::StdCapture err(2);
    // One round more than the 120 lines that each kind may print. The printed position is the slot
    // times 16, so slot 7 reads @+112.
    for (uint32_t i = 0; i < 121; i++) {
        m(0x1E9C, i);
        m(0x1EA0, i);
    }
    std::string log = err.peek();
    EXPECT_EQ(count(log, "[VPSEL] LOAD  slot="), 120u);
    EXPECT_EQ(count(log, "[VPSEL] START slot="), 120u);
    EXPECT_NE(log.find("[VPSEL] LOAD  slot=7 @+112\n[VPSEL] START slot=7 @+112\n"), std::string::npos) << log;
    // i / 2 gives the offsets 0, 0, 0x1000, 0x1000 and so on: 100 draws but 50 different pairs of
    // start slot and texture offset. A repeated pair prints nothing.
    for (uint32_t i = 0; i < 100; i++) {
        m(0x1EA0, 3);
        m(0x1A00, 0x1000 * (i / 2));  // texture 0: each offset twice
        draw(6);
    }
    log = err.take();
    EXPECT_NE(log.find("[VPSEL] DRAW tpstart=3 (@+48) tex0=0x00002000 n=6\n"), std::string::npos) << log;
    EXPECT_EQ(count(log, "[VPSEL] DRAW "), 50u) << "one line per new pair";
    kt::StdCapture more(2);
    // All 60 pairs are new because the start slot is now 4, but the loop above has used 50 of the
    // 96 lines, which leaves 46.
    for (uint32_t i = 0; i < 60; i++) {
        m(0x1EA0, 4);
        m(0x1A00, 0x1000 * i);
        draw(3);
    }
    EXPECT_EQ(count(more.take(), "[VPSEL] DRAW "), 46u) << "96 pairs at most";
}

TEST_F(RsxStateDiag, MtdbgStencilAndScissorLines) {
    KT_NEEDS_FRESH_PROCESS("MTDBG");
    start("MTDBG");
    kt::StdCapture err(2);
    // 41 rounds take each of the three kinds one past its own cap of 40. The scissor words carry
    // the size less one in the high half, so 99 prints as w=100 and 49 as h=50.
    for (uint32_t i = 0; i < 41; i++) {
        m(0x328, i & 1);
        m(0x8C0, (99u << 16) | 8);
        m(0x8C4, (49u << 16) | 4);
    }
    const std::string log = err.take();
    EXPECT_EQ(log.find("[MTDBG] stencil enable=0\n[MTDBG] scissor H x=8 w=100\n[MTDBG] scissor V y=4 h=50\n"
                       "[MTDBG] stencil enable=1\n"),
              0u)
        << log;
    for (const char* line : {"[MTDBG] stencil enable=", "[MTDBG] scissor H ", "[MTDBG] scissor V "})
        EXPECT_EQ(count(log, line), 40u) << line;
}

TEST_F(RsxStateDiag, SurfdbgNewOffsetsAOnceEachBcdEveryWrite) {
    KT_NEEDS_FRESH_PROCESS("SURFDBG");
    start("SURFDBG");
    kt::StdCapture err(2);
    // Writes 66 different offsets and returns to the first one after each, which must not print
    // again. The 64 lines end with 0x0013F000 at i = 63; 0x00140000 at i = 64 is the first to be
    // dropped.
    for (uint32_t i = 0; i < 66; i++) {
        m(0x210, 0x100000 + 0x1000 * i);
        m(0x210, 0x100000);
    }
    // 0x218 comes twice with the same value and must print twice: unlike A, these targets do not
    // remember the offsets already seen.
    for (uint32_t method : {0x218u, 0x288u, 0x28Cu, 0x218u}) m(method, 0xCAFE00);
    const std::string log = err.take();
    EXPECT_EQ(count(log, "[SURF] A color offset -> "), 64u);
    EXPECT_EQ(log.find("[SURF] A color offset -> 0x00100000\n[SURF] A color offset -> 0x00101000\n"), 0u) << log;
    EXPECT_EQ(log.find("0x00140000"), std::string::npos) << "the 65th offset";
    EXPECT_NE(log.find("[SURF] B color offset -> 0x00CAFE00\n[SURF] C color offset -> 0x00CAFE00\n"
                       "[SURF] D color offset -> 0x00CAFE00\n[SURF] B color offset -> 0x00CAFE00\n"),
              std::string::npos)
        << log;
}

// TCONST_ALL: every slot, not only 12 to 30, up to TCONST_MAX lines; the
// bulk path steps aside so that each word is seen.
TEST_F(RsxStateDiag, TconstAllPrintsEverySlotUpToTheMax) {
    KT_NEEDS_FRESH_PROCESS("TCONST_ALL");
    // Has to come before start(), which makes the record and with it reads both switches.
    kt::set_switch("TCONST_MAX", "5");
    start("TCONST_ALL");
    kt::StdCapture err(2);
    m(0x1EFC, 300);
    m(0x1F00, fbits(1.5f));
    m(0x1F04, fbits(-2.0f));
    // Word 0 lands on 0x1EFC and sets the load slot to 0; the next three land on 0x1F00 onwards as
    // lanes 0 to 2. With the two single writes above, they fill the five-line cap exactly.
    const uint32_t run[4] = {vm_bswap32(0), vm_bswap32(fbits(3.0f)), vm_bswap32(fbits(4.0f)), vm_bswap32(fbits(5.0f))};
    EXPECT_EQ(rsx_write_transform_constants_be(s_.get(), 0x1EFC, run, 4), 0) << "the bulk path steps aside";
    rsx_process_methods_be(s_.get(), 0x1EFC, run, 4, 1);
    const std::string log = err.take();
    EXPECT_EQ(log,
              "[TCONST] load=300 slot=300 lane=0 = 1.5000\n"
              "[TCONST] load=300 slot=300 lane=1 = -2.0000\n"
              "[TCONST] load=0 slot=0 lane=0 = 3.0000\n"
              "[TCONST] load=0 slot=0 lane=1 = 4.0000\n"
              "[TCONST] load=0 slot=0 lane=2 = 5.0000\n");
    // The refused bulk call leaves the work to the word-by-word path, so the constants are still
    // stored while tracing.
    EXPECT_EQ(s_->constants[0][2], fbits(5.0f));
}

TEST_F(RsxStateDiag, MvpdbgPrintsTheNonZeroConstantsOnceAtTheWatchedSurface) {
    KT_NEEDS_FRESH_PROCESS("MVPDBG");
    start("MVPDBG");
    m(0x1EFC, 4);
    m(0x1F00, fbits(1.0f));
    m(0x1F1C, fbits(-0.25f));  // slot 5, lane 3
    kt::StdCapture err(2);
    m(0x210, 0x100000);
    draw(3);
    EXPECT_EQ(count(err.peek(), "[MVP]"), 0u) << "another surface";
    // Only draws to this surface print. The second draw adds nothing, and constants that are zero
    // in all four lanes are left out, so two lines remain.
    m(0x210, 0xCC0000);
    draw(3);
    draw(3);
    const std::string log = err.take();
    EXPECT_NE(log.find("[MVP] c[  4] =     1.0000     0.0000     0.0000     0.0000\n"
                       "[MVP] c[  5] =     0.0000     0.0000     0.0000    -0.2500\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(count(log, "[MVP]"), 2u);
}

// Immediate attributes one by one and in a run through one register block.
TEST_F(RsxStateDiag, VdataLinesForImmediateWritesUpTo400) {
    KT_NEEDS_FRESH_PROCESS("VDATA_DBG");
    start("VDATA_DBG");
    kt::StdCapture err(2);
    // 0x34 bytes into the block at 0x1C00 is 3 x 16 + 4, hence attribute 3, lane 1. In the same
    // way 0x1C80 below starts at attribute 8, lane 0.
    m(0x1C34, fbits(0.5f));  // attribute 3, lane 1
    const uint32_t run[3] = {vm_bswap32(fbits(1.0f)), vm_bswap32(fbits(2.0f)), vm_bswap32(fbits(3.0f))};
    rsx_process_methods_be(s_.get(), 0x1C80, run, 3, 1);
    std::string log = err.peek();
    EXPECT_EQ(log,
              "[VDATA4F] attr=3 lane=1 = 0.5000\n"
              "[VDATA4F] attr=8 lane=0 = 1.0000\n"
              "[VDATA4F] attr=8 lane=1 = 2.0000\n"
              "[VDATA4F] attr=8 lane=2 = 3.0000\n");
    EXPECT_EQ(s_->immediate[8][2], 3.0f);
    // Four lines are already out, and the capture still holds them after the peek, so only 396 of
    // these 400 writes print.
    for (int i = 0; i < 400; i++) m(0x1C00, fbits(1.0f));
    EXPECT_EQ(count(err.take(), "[VDATA4F] "), 400u);
}

}  // namespace
