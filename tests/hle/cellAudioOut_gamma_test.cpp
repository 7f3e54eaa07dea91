// cellAudioOut's fixed output (availability, the device, configuration and
// state records, refused outside guest memory), and the display gamma: the
// context row reads f1, refuses values outside 0.8..1.2, and the renderer's
// value follows PS3_DISPLAY_GAMMA when that is set.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "fresh_process.h"
#include "kit.h"
#include "runtime/core/hle_registry.h"
#include "runtime/core/ppu_context.h"
#include "runtime/hle/input/cellAvconfExt.h"

// Calls the audio output queries over a patterned guest area and compares the records byte by
// byte, then sets the display gamma as a guest would. The set_gamma helper looks up the registered
// handler by its name's id and passes the value in a floating-point register; the tests read the
// result back through the renderer's function, the integer entry point and guest memory. The gamma
// outlives a test, so TearDown sets it to 1.0 again, and the tests of the environment switch ask
// for a fresh process.
uint64_t cellAudioOutGetSoundAvailability(PS3_HLE_PARAMS);
uint64_t cellAudioOutGetSoundAvailability2(PS3_HLE_PARAMS);
uint64_t cellAudioOutGetDeviceInfo(PS3_HLE_PARAMS);
uint64_t cellAudioOutGetConfiguration(PS3_HLE_PARAMS);
uint64_t cellAudioOutGetState(PS3_HLE_PARAMS);
uint64_t cellAudioOutGetNumberOfDevice(PS3_HLE_PARAMS);
uint64_t cellVideoOutGetGamma(PS3_HLE_PARAMS);
uint64_t hle_cellAvconfExt_display_gamma(PS3_HLE_PARAMS);

namespace {

constexpr uint32_t k_rec = 0x01000000;

uint64_t call(uint64_t (*fn)(PS3_HLE_PARAMS), uint64_t a = 0, uint64_t b = 0, uint64_t c = 0, uint64_t d = 0) {
    return fn(a, b, c, d, 0, 0, 0, 0);
}

class AudioOutGamma : public kt::GuestMemoryTest {
protected:
    void SetUp() override {
        // Fills 128 bytes, enough for all three records, so a zero found in one of them must have
        // been written by the call.
        for (uint32_t i = 0; i < 32; i++) kt::poke32(k_rec + i * 4, 0xA5A5A5A5u);
    }
    void TearDown() override {
        kt::StdCapture quiet(1);
        set_gamma(1.0);  // the gamma at start
    }
    // cellVideoOutSetGamma as the guest calls it: through the context row.
    uint64_t set_gamma(double g) {
        // Registers the rows only while the table is empty, so repeated calls do not add them
        // again.
        if (g_ctx_count == 0) avconf_register_ctx();
        const ps3_hle_target t = ps3_hle_find(ps3_compute_nid("cellVideoOutSetGamma"));
        EXPECT_NE(t.ctx, nullptr);
        ppu_context ctx{};
        // 9.0 is outside the accepted range, so a handler that reads f0 or f2 is refused where the
        // test expects success.
        ctx.fpr[0] = 9.0;  // not the argument
        ctx.fpr[1] = g;
        ctx.fpr[2] = 9.0;
        if (t.ctx) t.ctx->fn(&ctx);
        return ctx.gpr[3];
    }
};

TEST_F(AudioOutGamma, Availability) {
    const struct {
        uint32_t type, rates;
        uint64_t want;
    } one[] = {{0, 2, 2}, {0, 4, 6}, {0, 6, 6}, {4, 0, 6}, {8, 0, 6}, {1, 4, 0}};
    for (const auto& c : one)
        EXPECT_EQ(call(cellAudioOutGetSoundAvailability, 0, c.type, c.rates), c.want) << c.type << "/" << c.rates;
    // This call judges one exact channel count: 4 is refused although 2 and 6 are both accepted at
    // the same rate.
    const struct {
        uint32_t type, rates, channels;
        uint64_t want;
    } two[] = {{0, 4, 6, 1}, {0, 4, 4, 0}, {0, 4, 2, 1}, {0, 4, 8, 1}, {0, 2, 2, 0}, {4, 4, 6, 0}};
    for (const auto& c : two)
        EXPECT_EQ(call(cellAudioOutGetSoundAvailability2, 0, c.type, c.rates, c.channels), c.want)
            << c.type << "/" << c.rates << "/" << c.channels;
    EXPECT_EQ(call(cellAudioOutGetNumberOfDevice), 1u);
}

TEST_F(AudioOutGamma, DeviceConfigurationAndStateRecords) {
    kt::StdCapture out(1);
    ASSERT_EQ(call(cellAudioOutGetDeviceInfo, 0, 0, k_rec), 0u);
    std::string want(70, '\0');
    // Byte 1 matches the three four-byte mode entries that start at offset 6; all other bytes but
    // byte 2 must be zero.
    want[1] = 3;
    want[2] = 2;
    const char modes[] = {0, 2, 4, 0, 0, 6, 4, 0, 0, 8, 4, 0};
    memcpy(&want[6], modes, sizeof modes);
    EXPECT_EQ(kt::peek_bytes(k_rec, 70), want);
    // The pattern must survive right behind the 70-byte record.
    EXPECT_EQ(kt::peek8(k_rec + 70), 0xA5u);

    ASSERT_EQ(call(cellAudioOutGetConfiguration, 0, k_rec + 0x50), 0u);
    EXPECT_EQ(kt::peek_bytes(k_rec + 0x50, 16), std::string("\x02", 1) + std::string(15, '\0'));
    ASSERT_EQ(call(cellAudioOutGetState, 0, 0, k_rec + 0x60), 0u);
    // The length is given because a plain literal would end at its first zero byte.
    EXPECT_EQ(kt::peek_bytes(k_rec + 0x60, 16), std::string("\0\0\0\0\0\0\0\0\0\x02\x04\0\0\0\0\0", 16));

    // Null or outside guest memory: refused, nothing written.
    EXPECT_EQ(call(cellAudioOutGetDeviceInfo, 0, 0, 0), 0x80010002u);
    // The record needs 70 bytes and only 16 lie below 0xE0000000; the next call needs 16 and has
    // 8.
    EXPECT_EQ(call(cellAudioOutGetDeviceInfo, 0, 0, 0xDFFFFFF0u), 0x80010002u);
    EXPECT_EQ(call(cellAudioOutGetConfiguration, 0, 0xDFFFFFF8u), 0x80010002u);
    EXPECT_EQ(call(cellAudioOutGetConfiguration, 0, 0), 0x80010002u);
    EXPECT_EQ(call(cellAudioOutGetState, 0, 0, 0), 0x80010002u);
    const std::string text = out.take();
    EXPECT_NE(text.find("[cellAvconfExt] AudioOutGetDeviceInfo(out=0, dev=0)\n"), std::string::npos);
    EXPECT_NE(text.find("[cellAvconfExt] AudioOutGetConfiguration()\n"), std::string::npos);
    EXPECT_NE(text.find("[cellAvconfExt] AudioOutGetState(audioOut=0)\n"), std::string::npos);
}

TEST_F(AudioOutGamma, GammaOutsideTheRangeIsRefused) {
    kt::StdCapture out(1);
    // The 32-bit code comes back sign-extended in r3, hence the upper word of ones.
    EXPECT_EQ(set_gamma(1.25), 0xFFFFFFFF8002B223ull);
    // A refused value leaves the gamma as it was.
    EXPECT_EQ(cellAvconfExt_display_gamma(), 1.0f);
    EXPECT_EQ(set_gamma(0.8), 0u);
    EXPECT_EQ(cellAvconfExt_display_gamma(), 0.8f);
    // Both limits are accepted. 1.2f is slightly above the double 1.2, so comparing the two widths
    // with each other could refuse the upper one.
    EXPECT_EQ(set_gamma(1.2), 0u);
    EXPECT_EQ(set_gamma(0.79), 0xFFFFFFFF8002B223ull);
    EXPECT_EQ(cellAvconfExt_display_gamma(), 1.2f);
    const float g = 1.2f;
    uint32_t bits;
    memcpy(&bits, &g, 4);
    // The entry point returns an integer, so the gamma travels as the float's bit pattern.
    EXPECT_EQ(hle_cellAvconfExt_display_gamma(0, 0, 0, 0, 0, 0, 0, 0), bits);
    ASSERT_EQ(call(cellVideoOutGetGamma, 0, k_rec), 0u);
    EXPECT_EQ(kt::peek32(k_rec), bits);
    EXPECT_EQ(call(cellVideoOutGetGamma, 0, 0), 0x80010002u);
    EXPECT_NE(out.take().find("[cellAvconfExt] VideoOutSetGamma(1.25)\n"), std::string::npos);
}

class AudioOutGammaSwitch : public AudioOutGamma {
protected:
    void SetUp() override {
        AudioOutGamma::SetUp();
        // The two tests give the same variable different values, so neither may run after the
        // other's setting.
        KT_NEEDS_FRESH_PROCESS("PS3_DISPLAY_GAMMA");
    }
};

TEST_F(AudioOutGammaSwitch, DisplayGammaSwitchOverridesTheGame) {
    kt::set_switch("PS3_DISPLAY_GAMMA", "2.2");
    EXPECT_EQ(set_gamma(0.9), 0u);
    // 2.2 lies outside the game's range of 0.8 to 1.2 and still holds; the game's own call
    // succeeds but does not show.
    EXPECT_EQ(cellAvconfExt_display_gamma(), 2.2f);
}

TEST_F(AudioOutGammaSwitch, DisplayGammaSwitchThatIsNoNumberIsIgnored) {
    kt::set_switch("PS3_DISPLAY_GAMMA", "bright");
    EXPECT_EQ(set_gamma(0.9), 0u);
    EXPECT_EQ(cellAvconfExt_display_gamma(), 0.9f);
}

}  // namespace
