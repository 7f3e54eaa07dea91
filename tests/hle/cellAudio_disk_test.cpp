// cellAudio through SDL2's disk driver: one second of a 1 kHz tone from a
// port reaches the file as sox measures it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>

#include "audio_kit.h"

using namespace audio_kit;

namespace {

// sox's figure on a line "NAME:   value" of its stat output.
double stat_value(const std::string& text, const std::string& name) {
    size_t at = text.find(name);
    if (at == std::string::npos) return NAN;
    at = text.find(':', at);
    return std::stod(text.substr(at + 1));
}

off_t file_size(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

void fill_tone(uint32_t port, uint32_t slot, uint64_t block_no) {
    for (uint32_t f = 0; f < 256; f++) {
        const uint64_t n = block_no * 256 + f;
        const float v = 0.5f * (float)std::sin(2.0 * M_PI * 1000.0 * (double)(n % 48) / 48000.0);
        poke_float(ring(port) + slot * 2048 + f * 8, v);
        poke_float(ring(port) + slot * 2048 + f * 8 + 4, v);
    }
}

TEST(CellAudioDisk, OneSecondOfToneReachesTheFile) {
    kt::guest_memory_init();
    kt::TempDir dir;
    const std::string file = dir.path() + "/out.raw";
    kt::set_switch("SDL_AUDIODRIVER", "disk");
    kt::set_switch("SDL_DISKAUDIOFILE", file.c_str());
    ASSERT_EQ(call(cellAudioInit), 0u);
    const uint32_t p = open_port(2, 8);
    for (uint32_t b = 0; b < 8; b++) fill_tone(p, b, b);
    ASSERT_EQ(call(cellAudioPortStart, p), 0u);

    // The game's side: refill each block the mixer has consumed, for 188
    // blocks (1.003 s).
    const uint64_t total = 188;
    uint64_t consumed = 0;
    const auto give_up = std::chrono::steady_clock::now() + kt::k_hang_cap;  // bounds a hang only
    while (consumed < total && std::chrono::steady_clock::now() < give_up) {
        const uint64_t idx = kt::peek64(read_index_ea(p));
        while (consumed < total && consumed % 8 != idx) {
            const uint64_t next = consumed + 8;
            if (next < total) fill_tone(p, (uint32_t)(consumed % 8), next);
            consumed++;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(consumed, total);
    // SDL's disk driver writes on its own thread at the device's pace; what
    // it still holds at the close is dropped, so wait for the file to hold
    // what the check below needs (48 kHz, two 4-byte channels).
    const off_t needed = (off_t)(0.95 * 48000) * 8;
    while (file_size(file) < needed && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(cellAudioQuit(), 0u);

    const std::string cmd = "sox -t raw -r 48000 -e floating-point -b 32 -c 2 -L " + file + " -n remix 1 stat 2>&1";
    FILE* f = popen(cmd.c_str(), "r");
    ASSERT_NE(f, nullptr);
    std::string text;
    char buf[256];
    while (fgets(buf, sizeof buf, f)) text += buf;
    ASSERT_EQ(pclose(f), 0) << text;
    EXPECT_NEAR(stat_value(text, "Maximum amplitude"), 0.5, 1e-6) << text;
    EXPECT_NEAR(stat_value(text, "Rough   frequency"), 1000.0, 30.0) << text;
    EXPECT_GE(stat_value(text, "Length (seconds)"), 0.95) << text;
}

}  // namespace
