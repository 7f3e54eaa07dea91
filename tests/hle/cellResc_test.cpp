// The resolution converter and the video output: the converter's
// bookkeeping and its convert-and-flip, the interlace table, and the video
// output's configuration and fixed records.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "gcm_fifo_kit.h"
#include "guest_callback.h"
#include "kit.h"
#include "runtime/core/cell_result.h"
#include "runtime/hle/gcm/cellGcmSys.h"
#include "runtime/hle/gcm/cellVideoOut.h"
#include "runtime/lv2/lv2_syscalls.h"

uint64_t cellRescInit(PS3_HLE_PARAMS);
uint64_t cellRescExit(PS3_HLE_PARAMS);
uint64_t cellRescSetConvertAndFlip(PS3_HLE_PARAMS);
uint64_t cellRescSetFlipHandler(PS3_HLE_PARAMS);
uint64_t cellRescGetLastFlipTime(PS3_HLE_PARAMS);
uint64_t cellRescCreateInterlaceTable(PS3_HLE_PARAMS);
uint64_t cellGcmGetCurrentDisplayBufferId(PS3_HLE_PARAMS);

namespace {

// One scratch area serves as the converter's argument, the table target and the video output
// records, so each test fills it afresh before checking it.
constexpr uint32_t BUF = 0x0A600000;

// Widens the arguments given to 64 bits and fills the rest of the eight with zeros. The result is
// cut to 32 bits to compare with the error codes. More than eight arguments do not compile.
template <typename F, typename... A>
uint32_t call(F f, A... a) {
    uint64_t r[8] = {(uint64_t)a...};
    return (uint32_t)f(r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7]);
}

// The converter ends with each test, its handler gone with the test's.
void end_resc() {
    kt::StdCapture quiet(1);
    // The handler goes first: by teardown the test's GuestCallback is already destroyed and must
    // not be called. Results are ignored because a test may have exited the converter itself.
    call(cellRescSetFlipHandler, 0);
    call(cellRescExit);
}

class Resc : public kt::GuestMemoryTest {
protected:
    void SetUp() override { lv2_install_core_hooks(); }
    void TearDown() override { end_resc(); }
};

TEST_F(Resc, InitTwiceIsRefusedUntilExit) {
    EXPECT_EQ(call(cellRescInit, BUF), CELL_OK);
    EXPECT_EQ(call(cellRescInit, BUF), CELL_RESC_ERROR_REINITIALIZED);
    EXPECT_EQ(call(cellRescExit), CELL_OK);
    EXPECT_EQ(call(cellRescInit, BUF), CELL_OK);
    EXPECT_EQ(call(cellRescExit), CELL_OK);
    // A refused init must leave the converter closed, which the next call confirms.
    EXPECT_EQ(call(cellRescInit, 0), CELL_RESC_ERROR_BAD_ARGUMENT);
    EXPECT_EQ(call(cellRescSetConvertAndFlip, 0), CELL_RESC_ERROR_NOT_INITIALIZED);
}

TEST_F(Resc, ConvertAndFlipWithoutDisplayBuffersStillCountsAndCallsTheHandler) {
    // Declared in the test body, so it lives until the test returns and records the arguments of
    // each call.
    kt::GuestCallback handler;
    ASSERT_EQ(call(cellRescInit, BUF), CELL_OK);
    call(cellRescSetFlipHandler, handler.opd());
    EXPECT_EQ(call(cellRescSetConvertAndFlip, 0), CELL_OK);
    EXPECT_EQ(call(cellRescSetConvertAndFlip, 0), CELL_OK);
    ASSERT_EQ(handler.calls.size(), 2u);
    // The first argument the handler received on its first call.
    EXPECT_EQ(handler.calls[0][0], 1u);
    ASSERT_EQ(call(cellRescGetLastFlipTime, BUF), CELL_OK);
    // After two flips the 64-bit answer is 2, so flips are counted even though no buffer was
    // shown.
    EXPECT_EQ(kt::peek64(BUF), 2u);
}

// Based on the FIFO fixture for its display buffers, so it repeats the converter's teardown. The
// converter has to end before the base class takes its own setup down.
class RescFlips : public gcmkit::FifoTest {
protected:
    void TearDown() override {
        end_resc();
        gcmkit::FifoTest::TearDown();
    }
};

TEST_F(RescFlips, ThreeConvertAndFlipsOverTwoBuffersFlipZeroOneZero) {
    lv2_install_core_hooks();
    kt::GuestCallback handler;
    ASSERT_EQ(call(cellRescInit, BUF), CELL_OK);
    call(cellRescSetFlipHandler, handler.opd());
    // Checked first, because the expected order below only holds for two buffers.
    ASSERT_EQ(cellGcm_display_buffer_count(0, 0, 0, 0, 0, 0, 0, 0), 2u);
    std::string flipped;
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(call(cellRescSetConvertAndFlip, 0), CELL_OK);
        // Reads the current buffer after each flip: 0, then 1, then back to 0 once both have been
        // used.
        flipped += std::to_string(call(cellGcmGetCurrentDisplayBufferId));
    }
    EXPECT_EQ(flipped, "010");
    EXPECT_EQ(handler.calls.size(), 3u);
}

TEST_F(Resc, InterlaceTablesHoldEvenSteps) {
    struct {
        uint32_t count;
        // Entry i is i / (count - 1): three entries give 0, 0.5 and 1, two give 0 and 1. A count
        // of 0 succeeds and writes nothing.
        std::vector<float> values;
    } cases[] = {{3, {0.0f, 0.5f, 1.0f}}, {2, {0.0f, 1.0f}}, {0, {}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        // Four words are filled, at least one more than the longest table, so a write past the end
        // shows up as a changed pattern.
        for (uint32_t i = 0; i < 4; i++) kt::poke32(BUF + 4 * i, 0xDEADBEEF);
        EXPECT_EQ(call(cellRescCreateInterlaceTable, BUF, c.count, 0), CELL_OK);
        for (uint32_t i = 0; i < 4; i++) {
            const uint32_t bits = kt::peek32(BUF + 4 * i);
            if (i < c.values.size()) {
                float f;
                memcpy(&f, &bits, 4);
                // Exact comparison works here because 0, 0.5 and 1 have exact float forms.
                EXPECT_EQ(f, c.values[i]) << i;
            } else {
                EXPECT_EQ(bits, 0xDEADBEEFu) << i;
            }
        }
    }
}

TEST_F(Resc, AnInterlaceTableLeavingGuestMemoryIsRefusedWhole) {
    // The 16 bytes filled from here fit four floats. Five need 20, so the call must fail without
    // writing the four that would fit.
    const uint32_t near_end = 0xDFFFFFF0;
    for (uint32_t i = 0; i < 4; i++) kt::poke32(near_end + 4 * i, 0xDEADBEEF);
    EXPECT_EQ(call(cellRescCreateInterlaceTable, near_end, 5, 0), CELL_RESC_ERROR_BAD_ARGUMENT);
    // 0x40000000 entries of 4 bytes make 2^32, which is 0 in 32 bits. A size computed that
    // narrowly would pass the range check.
    EXPECT_EQ(call(cellRescCreateInterlaceTable, BUF, 0x40000000u, 0), CELL_RESC_ERROR_BAD_ARGUMENT);
    for (uint32_t i = 0; i < 4; i++) EXPECT_EQ(kt::peek32(near_end + 4 * i), 0xDEADBEEFu);
    EXPECT_EQ(call(cellRescCreateInterlaceTable, 0, 2, 0), CELL_RESC_ERROR_BAD_ARGUMENT);
}

// Each test leaves the configuration at start: 1280x720, format 1, aspect 2.
class VideoOut : public kt::GuestMemoryTest {
protected:
    void TearDown() override {
        kt::StdCapture quiet(1);
        // Placed 0x800 past BUF, clear of the records the tests themselves check.
        const uint32_t rec = BUF + 0x800;
        kt::poke_bytes(rec, std::string(16, '\0').data(), 16);
        kt::poke8(rec, 2);
        kt::poke8(rec + 1, 1);
        kt::poke8(rec + 2, 2);
        // The pitch is given outright, 1280 pixels of 4 bytes. The configuration outlives a test,
        // so this undoes whatever the last one stored.
        kt::poke32(rec + 12, 5120);
        call(cellVideoOutConfigure, 0, rec);
    }
};

TEST_F(VideoOut, ConfigureStoresTheTablePitchWhenGivenNone) {
    struct {
        uint8_t id;
        uint32_t pitch, stored;
    } cases[] = {{1, 0, 7680}, {99, 0, 5120}, {4, 0, 2880}, {2, 8192, 8192}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        kt::poke_bytes(BUF, std::string(16, '\0').data(), 16);
        kt::poke8(BUF, c.id);
        kt::poke8(BUF + 1, 1);
        kt::poke8(BUF + 2, 3);
        kt::poke32(BUF + 12, c.pitch);
        EXPECT_EQ(call(cellVideoOutConfigure, 0, BUF), CELL_OK);
        EXPECT_EQ(cellVideoOut_pitch(), c.stored);
        EXPECT_EQ(call(cellVideoOutGetConfiguration, 0, BUF + 0x100), CELL_OK);
        // The id is stored as given, even 99, for which only the pitch falls back.
        EXPECT_EQ(kt::peek8(BUF + 0x100), c.id);
        EXPECT_EQ(kt::peek8(BUF + 0x102), 3);
        EXPECT_EQ(kt::peek32(BUF + 0x10C), c.stored);
    }
    EXPECT_EQ(call(cellVideoOutConfigure, 1, BUF), CELL_VIDEO_OUT_ERROR_UNSUPPORTED_VIDEO_OUT);
    EXPECT_EQ(call(cellVideoOutConfigure, 0, 0), CELL_VIDEO_OUT_ERROR_ILLEGAL_PARAMETER);
    // Setting the resolution directly also replaces the pitch: the 8192 left by the last case
    // becomes 6400, which is 1600 pixels of 4 bytes.
    call(cellVideoOut_set_resolution, 10);
    EXPECT_EQ(cellVideoOut_resolution_id(), 10u);
    EXPECT_EQ(cellVideoOut_pitch(), 6400u);
}

TEST_F(VideoOut, ResolutionsStateAndDeviceRecords) {
    struct {
        uint32_t id;
        uint16_t w, h;
    } res[] = {{0, 1280, 720}, {1, 1920, 1080}, {5, 720, 576}, {13, 960, 1080}, {14, 1280, 720}};
    for (const auto& r : res) {
        SCOPED_TRACE(r.id);
        EXPECT_EQ(call(cellVideoOutGetResolution, r.id, BUF), CELL_OK);
        EXPECT_EQ(kt::peek16(BUF), r.w);
        EXPECT_EQ(kt::peek16(BUF + 2), r.h);
    }

    // The pattern serves both calls: the refused one must leave all 16 bytes alone, and the good
    // one must overwrite each of them, zeros included.
    kt::poke_bytes(BUF, std::string(16, '\x77').data(), 16);
    EXPECT_EQ(call(cellVideoOutGetState, 2, 0, BUF), CELL_VIDEO_OUT_ERROR_UNSUPPORTED_VIDEO_OUT);
    EXPECT_EQ(kt::peek_bytes(BUF, 16), std::string(16, '\x77'));
    EXPECT_EQ(call(cellVideoOutGetState, 0, 0, BUF), CELL_OK);
    const char state[16] = {0, 1, 0, 0, 0, 0, 0, 0, 2, 1, 0, 2, 0, 0, 0, 1};
    EXPECT_EQ(kt::peek_bytes(BUF, 16), std::string(state, 16));

    // Four bytes more than the 268-byte record, to catch a write past its end.
    kt::poke_bytes(BUF, std::string(268 + 4, '\x77').data(), 268 + 4);
    EXPECT_EQ(call(cellVideoOutGetDeviceInfo, 0, 0, BUF), CELL_OK);
    std::string device(268, '\0');
    device[0] = 5, device[1] = 1, device[4] = 4, device[5] = 2, device[6] = 1;
    const char modes[4] = {4, 5, 2, 1};
    // Four mode entries of 8 bytes each, starting at bytes 12, 20, 28 and 36. The rest of the
    // record up to 268 must be zero.
    for (int i = 0; i < 4; i++) {
        device[12 + 8 * i] = modes[i];
        device[13 + 8 * i] = 1;
        device[15 + 8 * i] = 2;
    }
    EXPECT_EQ(kt::peek_bytes(BUF, 268), device);
    EXPECT_EQ(kt::peek32(BUF + 268), 0x77777777u);  // nothing past the record
    EXPECT_EQ(call(cellVideoOutGetNumberOfDevice, 0), 1u);
    // A second output is not an error here, it simply has no devices.
    EXPECT_EQ(call(cellVideoOutGetNumberOfDevice, 1), 0u);
}

}  // namespace
