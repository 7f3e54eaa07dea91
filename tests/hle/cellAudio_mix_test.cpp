// The mixing thread's output: the level and downmix of ports, the limiter,
// bad samples, the fades around silence, and the 8-channel downmix against
// sox's remix of the same tone.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "audio_kit.h"
#include "fresh_process.h"

using namespace audio_kit;

namespace {

using Mix = AudioTest;

// Block i of the device after the silent one of initialisation.
std::vector<float> played(size_t i) { return block(i + 1); }

// Opens a port with an 8-block ring filled throughout with 0.5, then mixes two blocks. A stereo
// block in the ring takes 256 frames x 2 channels x 4 bytes = 2048 bytes, which is the step
// between slots used below.
TEST_F(Mix, AStereoPortPlaysAtFullLevel) {
    const uint32_t p = open_port(2, 8);
    for (uint32_t b = 0; b < 8; b++) fill_block(p, 2, b, 0.5f);
    ASSERT_EQ(call(cellAudioPortStart, p), 0u);
    run_blocks(2);
    const std::vector<float> first = played(0), second = played(1);
    // Starts at sample 64 because the first 32 frames, two samples each, are still fading in after
    // silence.
    for (uint32_t i = 64; i < 512; i++) EXPECT_EQ(first[i], 0.5f) << i;
    for (uint32_t i = 0; i < 512; i++) EXPECT_EQ(second[i], 0.5f) << i;
    // Consumed blocks are zeroed for the game.
    EXPECT_EQ(kt::peek32(ring(p)), 0u);
    // Slot 2 is not consumed after two blocks, so it still holds the game's data: 0x3F000000 is
    // the bit pattern of 0.5f.
    EXPECT_EQ(kt::peek32(ring(p) + 2 * 2048), 0x3F000000u);
}

// Recomputes the limiter frame by frame beside the mixer. The 2.55 is the sum of one side's
// downmix weights, 0.85 + 0.6 + 0.35 + 0.45 + 0.3, with each channel at 1.0.
TEST_F(Mix, EightLoudChannelsAreLimitedBelowClipping) {
    const uint32_t p = open_port(8, 8);
    for (uint32_t b = 0; b < 8; b++) fill_block(p, 8, b, 1.0f);
    ASSERT_EQ(call(cellAudioPortStart, p), 0u);
    run_blocks(2);
    // Each side sums to 2.55; the gain moves 35 % of the way to 0.92 / 2.55
    // per frame, the first 32 frames fading in.
    const double target = 0.92 / 2.55;
    // The gain starts at 1 and drops to 0.776 in frame 0, where 2.55 x 0.776 = 1.98 is held at the
    // 0.995 ceiling and then faded by 1/32 to about 0.031. The ceiling applies through frame 6
    // (1.0000); by frame 7 the gain alone brings the level down to 0.972.
    double gain = 1.0;
    const std::vector<float> first = played(0);
    for (uint32_t f = 0; f < 256; f++) {
        gain += (target - gain) * 0.35;
        double want = std::fmin(2.55 * gain, 0.995) * (f < 32 ? (f + 1) / 32.0 : 1.0);
        EXPECT_NEAR(first[2 * f], want, 1e-4) << f;
        EXPECT_EQ(first[2 * f], first[2 * f + 1]);
    }
    // By the second block the gain has settled and sound preceded it, so there is neither a fade
    // nor a transient and each sample sits at the 0.92 target.
    for (float v : played(1)) {
        EXPECT_LE(v, 0.995f);
        EXPECT_NEAR(v, 0.92f, 1e-3);
    }
}

// A frame takes 8 bytes, left then right. The NaN is therefore frame 100 left, output sample 200,
// and the infinity is frame 101 right, sample 203. The other channel of each frame must keep its
// 0.25, so a bad sample is replaced alone, not with its frame or block.
TEST_F(Mix, NotANumberBecomesZero) {
    const uint32_t p = open_port(2, 8);
    for (uint32_t b = 0; b < 8; b++) fill_block(p, 2, b, 0.25f);
    poke_float(ring(p) + 100 * 8, NAN);
    poke_float(ring(p) + 101 * 8 + 4, INFINITY);
    ASSERT_EQ(call(cellAudioPortStart, p), 0u);
    run_blocks(1);
    const std::vector<float> out = played(0);
    EXPECT_EQ(out[200], 0.0f);
    EXPECT_EQ(out[201], 0.25f);
    EXPECT_EQ(out[202], 0.25f);
    EXPECT_EQ(out[203], 0.0f);
}

// Slot 1 is left as the open cleared it, so the device hears sound, silence, sound. Slot 2 must
// fade in exactly as slot 0 did, which shows that the fade starts afresh after a silent block.
TEST_F(Mix, SilenceFadesOutAndSoundFadesIn) {
    const uint32_t p = open_port(2, 8);
    fill_block(p, 2, 0, 0.5f);
    fill_block(p, 2, 2, 0.5f);
    ASSERT_EQ(call(cellAudioPortStart, p), 0u);
    run_blocks(3);
    const std::vector<float> in = played(0), out = played(1), again = played(2);
    for (uint32_t f = 0; f < 256; f++) {
        const float fade_in = f < 32 ? 0.5f * (float)(f + 1) / 32.0f : 0.5f;
        // The silent block carries on from the last level heard, 0.5: frame 0 gives 0.5 x 63/64 =
        // 0.492, frame 32 gives 0.5 x 31/64 = 0.242, and frame 63 reaches 0.
        const float fade_out = f < 64 ? 0.5f * (float)(63 - f) / 64.0f : 0.0f;
        EXPECT_FLOAT_EQ(in[2 * f], fade_in) << f;
        EXPECT_FLOAT_EQ(out[2 * f + 1], fade_out) << f;
        EXPECT_FLOAT_EQ(again[2 * f], fade_in) << f;
    }
    EXPECT_FLOAT_EQ(out[0], 0.5f * 63 / 64);
}

// A file that can't be opened yields an empty string, which the caller's size checks turn into a
// failure.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each channel gets its own frequency, so a swapped or misweighted channel changes the result. At
// volume 0.3 a side can reach at most 0.3 x 2.55 = 0.765, under the limiter's 0.92 target, so the
// comparison is of the downmix alone.
TEST_F(Mix, TheEightChannelDownmixMatchesSoxRemix) {
    kt::TempDir dir;
    const std::string tone = dir.path() + "/tone.raw", mixed = dir.path() + "/mixed.raw";
    // The tone is written big-endian (-B) so its bytes can go into guest memory unchanged; sox's
    // remix is written little-endian (-L) so the host can read it as floats.
    const std::string raw8 = "-t raw -r 48000 -e floating-point -b 32 -c 8 -B ";
    std::string make = "sox -n " + raw8 + tone +
                       " synth 2048s sine 300 sine 450 sine 600 sine 750 sine 900 sine 1050 sine 1200 sine 1350"
                       " vol 0.3 2>/dev/null";
    ASSERT_EQ(system(make.c_str()), 0);
    std::string remix = "sox " + raw8 + tone + " -t raw -e floating-point -b 32 -L " + mixed +
                        " remix 1v0.85,3v0.6,4v0.35,5v0.45,7v0.3 2v0.85,3v0.6,4v0.35,6v0.45,8v0.3 2>/dev/null";
    ASSERT_EQ(system(remix.c_str()), 0);
    const std::string in = slurp(tone), want = slurp(mixed);
    ASSERT_EQ(in.size(), 2048u * 8 * 4);
    ASSERT_EQ(want.size(), 2048u * 2 * 4);

    const uint32_t p = open_port(8, 8);
    // Copied after the open, which clears the ring. The 2048 frames are 8 blocks of 256 and fill
    // the 8-block ring exactly.
    kt::poke_bytes(ring(p), in.data(), in.size());
    ASSERT_EQ(call(cellAudioPortStart, p), 0u);
    run_blocks(8);
    const float* expect = reinterpret_cast<const float*>(want.data());
    for (uint32_t b = 0; b < 8; b++) {
        const std::vector<float> out = played(b);
        // The first 32 frames after silence fade in.
        for (uint32_t i = b == 0 ? 64 : 0; i < 512; i++)
            ASSERT_NEAR(out[i], expect[b * 512 + i], 1e-6) << "block " << b << " sample " << i;
    }
}

}  // namespace

namespace {

class MixDebug : public AudioTest {
protected:
    void SetUp() override {
        KT_NEEDS_FRESH_PROCESS("AUDIO_DEBUG and AUDIO_PEAK");
        kt::set_switch("AUDIO_DEBUG", "1");
        kt::set_switch("AUDIO_PEAK", "");
        // Capturing starts before the base SetUp so that the "enabled" line, looked for in the
        // test, is in the text.
        err_ = std::make_unique<kt::StdCapture>(2);
        AudioTest::SetUp();
    }
    std::unique_ptr<kt::StdCapture> err_;
};

// Only slots 0 and 5 are filled, the ring map [#....#..] in the log. A block lasts 256 / 48000 s =
// 5.333 ms and t is (blk - 1) periods cut to whole milliseconds, so blk 3 shows 10 (10.67) and blk
// 6 shows 26 (26.67). Four empty blocks make the 21.3 ms of the recovery line.
TEST_F(MixDebug, UnderrunsBadSamplesAndTheLimiterAreReported) {
    const uint32_t p = open_port(2, 8);
    fill_block(p, 2, 0, 0.5f);
    fill_block(p, 2, 5, 0.5f);
    poke_float(ring(p) + 5 * 2048, NAN);
    poke_float(ring(p) + 5 * 2048 + 8, 6.0f);
    ASSERT_EQ(call(cellAudioPortStart, p), 0u);
    run_blocks(6);
    const std::string text = err_->take();
    EXPECT_NE(text.find("[AUDIO_DEBUG] enabled (underruns, mix clipping/NaN, stall_waits drops)\n"), std::string::npos);
    // The first block fed the ring, then four went empty (streaks 1, 2
    // and 4 reported), then the game came back with two bad samples.
    const char* const lines[] = {
        "[audio-ring] port 0 ridx=0 blk=0 ring=[#....#..]",
        "[AUDIO_DEBUG] t=10ms blk=3 port=0 ring_UNDERRUN streak=1 slot=1/8 ridx=1 next_ready=0 prev_late=0",
        "[AUDIO_DEBUG] t=15ms blk=4 port=0 ring_UNDERRUN streak=2 slot=2/8 ridx=2 next_ready=0 prev_late=1",
        "[AUDIO_DEBUG] t=26ms blk=6 port=0 ring_UNDERRUN streak=4 slot=4/8 ridx=4 next_ready=1 prev_late=1",
        "[AUDIO_DEBUG] t=31ms blk=7 port=0 slot=5/8 guest_BAD_PCM nan=1 inf=0 extreme=1 max=6.0000",
        "[AUDIO_DEBUG] t=31ms blk=7 port=0 ring_underrun RECOVERED after 4 zero blocks (21.3ms) slot=5/8 ridx=5",
        "[AUDIO_DEBUG] t=31ms blk=7 mix_BAD_OUT nan=1 inf=0 extreme=1 pre_peak=6.0000",
        "[AUDIO_DEBUG] t=31ms blk=7 LIM_ACTIVE pre_peak=6.0000 gain=1.000",
    };
    size_t at = 0;
    for (const char* l : lines) {
        // Searching on from the previous match enforces the order of the lines while letting other
        // output stand between them.
        at = text.find(std::string(l) + "\n", at);
        EXPECT_NE(at, std::string::npos) << l << "\n" << text;
        // Going on from npos would make each later search fail too and bury the first missing
        // line.
        if (at == std::string::npos) break;
    }
    EXPECT_EQ(text.find("streak=3"), std::string::npos) << text;
}

}  // namespace
