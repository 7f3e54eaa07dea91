// cellAtrac over the real decoder and over a recording one: set-up of RIFF
// files made by tests/hle/atrac_riff.py, the first and end samples, frame-by-
// frame decoding to the end, loops, seeks, where samples land, and files
// whose sizes and offsets point outside what was given.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kit.h"
#include "runtime/core/hle_registry.h"
#include "runtime/hle/codec/at3p.h"
#include "text.h"

// Plays generated files through the cellAtrac entry points and checks sample counts, finished
// flags, positions and the floats left in guest memory. The riff helper runs the script, set_data
// copies the file in and has it parsed, open also creates the decoder, and decode makes one step.
// Tests that must know which frame a sample came from install the recording backend, which notes
// its work in the shared s_rec. Parsing has to come before the decoder is created, and that before
// decoding. SetUp clears the record; TearDown deletes the decoder and then puts the default
// backend back.
uint64_t cellAtracSetDataAndGetMemSize(PS3_HLE_PARAMS);
uint64_t cellAtracCreateDecoder(PS3_HLE_PARAMS);
uint64_t cellAtracDeleteDecoder(PS3_HLE_PARAMS);
uint64_t cellAtracDecode(PS3_HLE_PARAMS);
uint64_t cellAtracGetChannel(PS3_HLE_PARAMS);
uint64_t cellAtracGetSoundInfo(PS3_HLE_PARAMS);
uint64_t cellAtracGetNextDecodePosition(PS3_HLE_PARAMS);
uint64_t cellAtracGetBitrate(PS3_HLE_PARAMS);
uint64_t cellAtracGetLoopInfo(PS3_HLE_PARAMS);
uint64_t cellAtracSetLoopNum(PS3_HLE_PARAMS);
uint64_t cellAtracResetPlayPosition(PS3_HLE_PARAMS);

namespace {

constexpr uint32_t API_FAIL = 0x80610301u, UNKNOWN_FORMAT = 0x80610312u, NO_DATA = 0x80610315u;
constexpr uint32_t NO_DECODER = 0x80610321u, UNKNOWN_HANDLE = 0x80610322u, DONE = 0x80610331u;
constexpr uint32_t NO_LOOP = 0x80610361u, BAD_POSITION = 0x80610371u;

constexpr uint32_t HANDLE = 0x0A600000;
constexpr uint32_t WORK = 0x0A600010;
constexpr uint32_t SAMPLES = 0x0A600020, FINISHED = 0x0A600024, REMAIN = 0x0A600028;
constexpr uint32_t INFO = 0x0A600040;
constexpr uint32_t PCM = 0x0A610000;
constexpr uint32_t FILE_EA = 0x0A700000;

using fn = uint64_t (*)(PS3_HLE_PARAMS);
uint64_t call(fn f, uint64_t a = 0, uint64_t b = 0, uint64_t c = 0, uint64_t d = 0, uint64_t e = 0) {
    return f(a, b, c, d, e, 0, 0, 0);
}

// A file made by the script with these arguments.
std::string riff(const std::string& args) {
    kt::TempDir dir;
    const std::string path = dir.path() + "/t.at3";
    const std::string cmd = "python3 '" + kt::source_dir() + "/tests/hle/atrac_riff.py' " + args + " '" + path + "'";
    EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
    return kt::command_output("cat '" + path + "'");
}

// The recording decoder: frame n's samples are n + index / 4096 on
// channel 0 and the negative on channel 1, so a sample tells where it came
// from; every decode and flush is noted.
struct recorder {
    std::vector<int> events;  // frame number decoded, or -1 for a flush
    int opens = 0;
};
recorder s_rec;

void* rec_open(void*, int, int) {
    s_rec.opens++;
    // The address only serves as a non-null decoder handle; the other callbacks ignore it and use
    // s_rec directly.
    return &s_rec;
}
int rec_decode(void*, void*, float* out0, float* out1, int* samples, const uint8_t* frame, int) {
    // The frame's second byte is taken as its number, so files played through this backend must
    // carry it there, and numbers stop at 255.
    const int n = frame[1];
    s_rec.events.push_back(n);
    for (int i = 0; i < 2048; i++) {
        // The fraction stays below 0.5 (2047 / 4096), so samples of two frames never share a
        // value. For these small frame numbers the sums are exact in a float, which is why the
        // tests can compare with plain equality.
        out0[i] = (float)n + (float)i / 4096.0f;
        out1[i] = -out0[i];
    }
    *samples = 2048;
    return 0;
}
void rec_flush(void*, void*) { s_rec.events.push_back(-1); }
void rec_close(void*, void*) {}
const at3p_backend k_recorder = {nullptr, rec_open, rec_decode, rec_flush, rec_close};

// Copies the bit pattern into a float; a cast would convert the integer's value instead.
float sample_at(uint32_t ea) {
    const uint32_t bits = kt::peek32(ea);
    float v;
    memcpy(&v, &bits, 4);
    return v;
}

class Atrac : public kt::GuestMemoryTest {
protected:
    void SetUp() override { s_rec = recorder{}; }
    void TearDown() override {
        // Deletes the decoder while the backend that opened it is still installed. The result is
        // ignored because some tests never create one.
        call(cellAtracDeleteDecoder, HANDLE);
        at3p_set_backend(nullptr);
    }
    // The whole file is copied even when fewer bytes are declared, so real frame data lies behind
    // the declared end and reading too far would be noticed. The default ~0u stands for the file's
    // full size.
    uint64_t set_data(const std::string& file, uint32_t bytes = ~0u) {
        kt::poke_bytes(FILE_EA, file.data(), file.size());
        return call(cellAtracSetDataAndGetMemSize, HANDLE, FILE_EA, bytes == ~0u ? file.size() : bytes, 0, WORK);
    }
    void open(const std::string& args, const at3p_backend* backend = nullptr) {
        at3p_set_backend(backend);
        ASSERT_EQ(set_data(riff(args)), 0u);
        ASSERT_EQ(call(cellAtracCreateDecoder, HANDLE), 0u);
    }
    // One decode: its result, with the count and finished flag read back.
    uint64_t decode(uint32_t* count, uint32_t* finished = nullptr) {
        // Overwrites the last call's count, so a call that stores nothing cannot pass on a stale
        // value.
        kt::poke32(SAMPLES, 0xEEEEEEEE);
        const uint64_t r = call(cellAtracDecode, HANDLE, PCM, SAMPLES, FINISHED, REMAIN);
        *count = kt::peek32(SAMPLES);
        if (finished) *finished = kt::peek32(FINISHED);
        return r;
    }
    uint32_t get(fn f) {
        // The same guard as in decode: an entry point that stores nothing gives 0xEEEEEEEE.
        kt::poke32(INFO, 0xEEEEEEEE);
        EXPECT_EQ(call(f, HANDLE, INFO), 0u);
        return kt::peek32(INFO);
    }
    // In order: the last sample, the loop start and the loop end, all counted from the file's
    // first audible sample; both loop values are ~0u when there is no loop.
    std::vector<uint32_t> sound_info() {
        EXPECT_EQ(call(cellAtracGetSoundInfo, HANDLE, INFO, INFO + 4, INFO + 8), 0u);
        return {kt::peek32(INFO), kt::peek32(INFO + 4), kt::peek32(INFO + 8)};
    }
};

TEST_F(Atrac, StereoFilePlaysFromSample368ToTheEnd) {
    kt::StdCapture err(2);
    open("--frames 100 --fact 1000000 0");
    EXPECT_EQ(kt::peek32(WORK), 4096u);
    EXPECT_NE(err.take().find("[cellAtrac] SetData handle=0x0A600000 ch=2 frames=100 first=368 end=204800 loop=[-1,-1)\n"),
              std::string::npos);
    EXPECT_EQ(get(cellAtracGetChannel), 2u);
    // The fact total of 1000000 is more than 100 frames hold, so the end is cut to 100 * 2048 =
    // 204800. The last sample's index is then 204800 - 368 - 1 = 204431.
    EXPECT_EQ(sound_info(), (std::vector<uint32_t>{204800 - 368 - 1, ~0u, ~0u}));
    EXPECT_EQ(get(cellAtracGetNextDecodePosition), 0u);
    uint32_t n = 0, finished = 9;
    EXPECT_EQ(decode(&n, &finished), 0u);
    // Playback starts 368 samples into frame 0, which leaves 2048 - 368 = 1680 for the first call.
    EXPECT_EQ(n, 1680u);
    EXPECT_EQ(finished, 0u);
    EXPECT_EQ(kt::peek32(REMAIN), 0xFFFFFFFFu);
    EXPECT_EQ(decode(&n), 0u);
    EXPECT_EQ(n, 2048u);
    uint64_t total = 1680 + 2048;
    int calls = 2;
    while (decode(&n, &finished) == 0) {
        total += n;
        calls++;
        // Stops the test if the decoder never reports the end.
        ASSERT_LT(calls, 200);
    }
    EXPECT_EQ(calls, 100);
    // 1680 from the first call and 99 * 2048 from the others make 204432.
    EXPECT_EQ(total, 204800u - 368u);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(finished, 1u);
    EXPECT_EQ(call(cellAtracGetNextDecodePosition, HANDLE, INFO), DONE);
    EXPECT_EQ(sample_at(PCM), 0.0f);
}

TEST_F(Atrac, FactTotalShortensTheEnd) {
    open("--frames 10 --fact 3000 0");
    EXPECT_EQ(sound_info()[0], 3000u - 1);
    uint32_t n = 0, finished = 0;
    EXPECT_EQ(decode(&n), 0u);
    EXPECT_EQ(decode(&n, &finished), 0u);
    // The end lies at 368 + 3000 = 3368 in decoder samples, so frame 1 gives 3368 - 2048 = 1320.
    EXPECT_EQ(n, 368u + 3000u - 2048u);
    // The flag comes with the call that hands out the last samples; only the call after it answers
    // DONE.
    EXPECT_EQ(finished, 1u);
    EXPECT_EQ(decode(&n, &finished), DONE);
}

struct setup_case {
    const char* name;
    const char* args;
    uint32_t result;
};
// Makes googletest print the case's name instead of the struct's raw bytes.
void PrintTo(const setup_case& c, std::ostream* os) { *os << c.name; }
class AtracSetUp : public Atrac, public ::testing::WithParamInterface<setup_case> {};

TEST_P(AtracSetUp, RefusesWithTheParsersCode) {
    kt::StdCapture err(2);
    EXPECT_EQ(set_data(riff(GetParam().args)), GetParam().result);
    EXPECT_NE(err.take().find(kt::format("[cellAtrac] SetData: not an ATRAC3plus file (0x%08X)\n", GetParam().result)),
              std::string::npos);
    EXPECT_EQ(call(cellAtracCreateDecoder, HANDLE), UNKNOWN_HANDLE) << "the slot stays free";
}

// The case names become part of the test names, so each must be unique and hold only letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Files, AtracSetUp,
    ::testing::Values(setup_case{"PlainPcmTag", "--tag 1", UNKNOWN_FORMAT},
                      setup_case{"SixChannels", "--channels 6", NO_DATA},
                      setup_case{"BlockAlignZero", "--block-align 0 --frames 1", NO_DATA},
                      // 12 + 8 + 0xFFFFFFF0 + 16 wraps to a small number in
                      // 32 bits; the walk must stop, not jump back.
                      setup_case{"ChunkSizeEndsTheWalk", "--junk-size 0xFFFFFFF0", NO_DATA}),
    [](const ::testing::TestParamInfo<setup_case>& i) { return std::string(i.param.name); });

TEST_F(Atrac, BitRateOfBlockAlign744) {
    open("--frames 2");
    // 744 bytes for 2048 samples at 48000 samples a second are 139.5 kbit/s; the fraction is
    // dropped.
    EXPECT_EQ(get(cellAtracGetBitrate), 139u);
}

TEST_F(Atrac, LoopCountNeedsALoop) {
    open("--frames 4");
    EXPECT_EQ(call(cellAtracSetLoopNum, HANDLE, 1), NO_LOOP);
    // A count of 0 asks for no repeat and so is accepted without a loop; a count of 1 is not.
    EXPECT_EQ(call(cellAtracSetLoopNum, HANDLE, 0), 0u);
    EXPECT_EQ(call(cellAtracGetLoopInfo, HANDLE, INFO, INFO + 4), 0u);
    EXPECT_EQ(kt::peek32(INFO + 4), 0u);
}

TEST_F(Atrac, EntryPointsNeedTheHandleAndTheDecoder) {
    // Each step has its own code: nothing set up, then a null handle address, then a file set up
    // but no decoder created.
    EXPECT_EQ(call(cellAtracDecode, HANDLE, PCM), UNKNOWN_HANDLE);
    EXPECT_EQ(call(cellAtracSetDataAndGetMemSize, 0, FILE_EA, 100), API_FAIL);
    ASSERT_EQ(set_data(riff("--frames 2")), 0u);
    EXPECT_EQ(call(cellAtracDecode, HANDLE, PCM), NO_DECODER);
}

TEST_F(Atrac, SamplesLandBigEndianInterleaved) {
    open("--frames 4", &k_recorder);
    uint32_t n = 0;
    ASSERT_EQ(decode(&n), 0u);
    ASSERT_EQ(n, 1680u);
    // Sample i of the call is index 368 + i of frame 0; channel 1 follows.
    EXPECT_EQ(sample_at(PCM), 368.0f / 4096.0f);
    EXPECT_EQ(sample_at(PCM + 4), -368.0f / 4096.0f);
    // The call's last sample, 1679, is index 368 + 1679 = 2047, the end of frame 0. One stereo
    // sample takes 8 bytes.
    EXPECT_EQ(sample_at(PCM + 8 * 1679), 2047.0f / 4096.0f);
    ASSERT_EQ(decode(&n), 0u);
    // The second call starts at index 0 of frame 1, so its sample 5 is index 5; the extra 4 bytes
    // select channel 1.
    EXPECT_EQ(sample_at(PCM + 8 * 5 + 4), -(1.0f + 5.0f / 4096.0f));
    EXPECT_EQ(s_rec.events, (std::vector<int>{0, 1}));
}

TEST_F(Atrac, MonoGivesOneFloatASample) {
    open("--frames 2 --channels 1", &k_recorder);
    uint32_t n = 0;
    // A guard word right behind the 1680 mono samples, which take 4 bytes each.
    kt::poke32(PCM + 4 * 1680, 0x12345678);
    ASSERT_EQ(decode(&n), 0u);
    EXPECT_EQ(sample_at(PCM + 4), 369.0f / 4096.0f);
    EXPECT_EQ(kt::peek32(PCM + 4 * 1680), 0x12345678u) << "nothing past the call's samples";
}

TEST_F(Atrac, LoopCountTwoPlaysTheLoopTwice) {
    // Loop over samples [2048, 4095] of the file: frames 1 and 2 in decoder
    // samples (first sample 368, loop start 2048 + 368).
    open("--frames 6 --smpl 2048 4095", &k_recorder);
    EXPECT_EQ(sound_info(), (std::vector<uint32_t>{6 * 2048 - 368 - 1, 2048, 4095}));
    ASSERT_EQ(call(cellAtracSetLoopNum, HANDLE, 2), 0u);
    std::vector<uint32_t> counts;
    uint32_t n = 0, finished = 0;
    while (decode(&n, &finished) == 0) {
        counts.push_back(n);
        ASSERT_LT(counts.size(), 50u);
    }
    EXPECT_EQ(finished, 1u);
    // Frames 0 and 1, then 368 to the loop end; twice back to the loop start
    // (1680 to frame 2, 368 to the loop end, then on), then to the file's end.
    EXPECT_EQ(counts, (std::vector<uint32_t>{1680, 2048, 368, 1680, 368, 1680, 2048, 2048, 2048, 2048}));
    // Each jump back flushes the decoder and then decodes frame 0 again, although the loop start,
    // 2048 + 368 = 2416, lies in frame 1. The frame before the target is decoded only to prepare
    // the decoder, and its samples are not handed out: the counts show 1680 straight after each
    // jump.
    EXPECT_EQ(s_rec.events, (std::vector<int>{0, 1, 2, -1, 0, 1, 2, -1, 0, 1, 2, 3, 4, 5}));
}

TEST_F(Atrac, EndlessLoopNeverFinishes) {
    open("--frames 4 --smpl 0 2047", &k_recorder);
    // -1 asks for endless repeats.
    ASSERT_EQ(call(cellAtracSetLoopNum, HANDLE, -1), 0u);
    uint32_t n = 0, finished = 0;
    // Forty calls are ten times the file's four frames, so playback can only last this long by
    // looping.
    for (int i = 0; i < 40; i++) {
        ASSERT_EQ(decode(&n, &finished), 0u) << i;
        EXPECT_EQ(finished, 0u);
    }
}

TEST_F(Atrac, ResetIntoFrame5DecodesFrames4And5) {
    open("--frames 12", &k_recorder);
    uint32_t n = 0;
    for (int i = 0; i < 11; i++) ASSERT_EQ(decode(&n), 0u);
    s_rec.events.clear();
    // Positions count from the first audible sample: 9972 + 368 = 10340, which is sample 100 of
    // frame 5.
    EXPECT_EQ(call(cellAtracResetPlayPosition, HANDLE, 5 * 2048 + 100 - 368), 0u);
    ASSERT_EQ(decode(&n), 0u);
    EXPECT_EQ(n, 2048u - 100u);
    // The flush is followed by frame 4, whose samples are dropped, and only then by frame 5.
    EXPECT_EQ(s_rec.events, (std::vector<int>{-1, 4, 5}));
    EXPECT_EQ(sample_at(PCM), 5.0f + 100.0f / 4096.0f);
    s_rec.events.clear();
    EXPECT_EQ(call(cellAtracResetPlayPosition, HANDLE, 0), 0u);
    ASSERT_EQ(decode(&n), 0u);
    // Frame 0 has no frame before it, so nothing extra is decoded.
    EXPECT_EQ(s_rec.events, (std::vector<int>{-1, 0}));
    // The file has 12 * 2048 - 368 = 24208 samples, so the last valid position is 24207.
    EXPECT_EQ(call(cellAtracResetPlayPosition, HANDLE, 12 * 2048 - 368), BAD_POSITION);
}

TEST_F(Atrac, FramesPastTheGivenBytesPlaySilence) {
    const std::string file = riff("--frames 6");
    at3p_set_backend(&k_recorder);
    kt::StdCapture err(2);
    // Only the first two frames given: the rest of the file is not read,
    // whatever lies behind the buffer in guest memory.
    const uint32_t header = (uint32_t)file.size() - 6 * 744;
    // The extra 100 bytes are the start of frame 2; a frame given only in part must count as not
    // given.
    ASSERT_EQ(set_data(file, header + 2 * 744 + 100), 0u);
    EXPECT_NE(err.take().find("STREAMING is not implemented"), std::string::npos);
    ASSERT_EQ(call(cellAtracCreateDecoder, HANDLE), 0u);
    uint32_t n = 0, finished = 0, calls = 0;
    while (decode(&n, &finished) == 0) {
        calls++;
        if (calls >= 3) {
            // The second sample on channel 0. The recorder would give n + 1 / 4096 for frame n,
            // never zero, so 0 means the decoder was not asked.
            EXPECT_EQ(sample_at(PCM + 8), 0.0f) << "call " << calls;
        }
    }
    // The length still comes from the file's header, so all six frames are counted out.
    EXPECT_EQ(calls, 6u);
    EXPECT_EQ(s_rec.events, (std::vector<int>{0, 1}));
}

TEST_F(Atrac, HugeDataSizeKeepsSamplesIn64Bits) {
    // 0xFFFFFFF0 / 744 frames: an end sample far beyond 32 bits, with two
    // frames actually given.
    open("--frames 2 --data-size 0xFFFFFFF0", &k_recorder);
    EXPECT_EQ(call(cellAtracResetPlayPosition, HANDLE, 0xF0000000u), 0u);
    uint32_t n = 0, finished = 1;
    EXPECT_EQ(decode(&n, &finished), 0u);
    // 0xF0000000 is a multiple of 2048, so the position lies 368 samples into its frame and 1680
    // remain.
    EXPECT_EQ(n, 2048u - (0xF0000000u + 368u) % 2048u);
    EXPECT_EQ(finished, 0u);
    EXPECT_EQ(sample_at(PCM), 0.0f);
    EXPECT_EQ(s_rec.events, (std::vector<int>{0, 1})) << "only the frames given reach the decoder";
}

TEST_F(Atrac, LoopEndBeyond32BitsIsCutToTheEnd) {
    open("--frames 3 --smpl 0 0xFFFFFFFF", &k_recorder);
    // Adding the 368 skipped samples to 0xFFFFFFFF would wrap to 367 in 32 bits. The loop end has
    // to become the last sample instead, 3 * 2048 - 368 - 1 = 5775.
    EXPECT_EQ(sound_info(), (std::vector<uint32_t>{3 * 2048 - 368 - 1, 0, 3 * 2048 - 368 - 1}));
}

TEST_F(Atrac, BuffersOutsideGuestMemoryAreRefused) {
    const std::string file = riff("--frames 2");
    at3p_set_backend(&k_recorder);
    EXPECT_EQ(call(cellAtracSetDataAndGetMemSize, HANDLE, 0xDFFFF000u, 0x2000, 0, 0), API_FAIL);
    ASSERT_EQ(set_data(file), 0u);
    ASSERT_EQ(call(cellAtracCreateDecoder, HANDLE), 0u);
    // Only 16 bytes, two stereo samples, lie between this address and 0xE0000000.
    EXPECT_EQ(call(cellAtracDecode, HANDLE, 0xDFFFFFF0u, SAMPLES, FINISHED, 0), API_FAIL);
    // The buffer must be checked before the position moves on, or a refused call would lose a
    // frame.
    EXPECT_EQ(get(cellAtracGetNextDecodePosition), 0u) << "a refused call hands out nothing";
}

TEST(At3p, RealDecoderOpensOneAndTwoChannelsNotFive) {
    for (int ch : {1, 2}) {
        // Starts at 0, so the 744 checked below must have been stored by the open call.
        int ba = 0;
        void* d = at3p_open(ch, &ba);
        EXPECT_NE(d, nullptr) << ch;
        EXPECT_EQ(ba, 744);
        if (d) at3p_close(d);
    }
    int ba = 744;
    EXPECT_EQ(at3p_open(5, &ba), nullptr);
}

TEST_F(Atrac, BadStartBitIsLoggedAndPlaysSilence) {
    open("--frames 4 --bad-frame 1");
    // Capture starts after the set-up, so the text holds only what decoding logs.
    kt::StdCapture err(2);
    uint32_t n = 0;
    ASSERT_EQ(decode(&n), 0u);
    ASSERT_EQ(decode(&n), 0u);
    // The damaged frame still counts its full 2048 samples and returns success, which keeps later
    // positions in step.
    EXPECT_EQ(n, 2048u);
    EXPECT_EQ(sample_at(PCM), 0.0f);
    ASSERT_EQ(decode(&n), 0u);
    EXPECT_EQ(n, 2048u) << "the next frame decodes";
    const std::string text = err.take();
    EXPECT_NE(text.find("[cellAtrac] Atrac3/3+: Invalid start bit!\n"), std::string::npos) << text;
}

}  // namespace
