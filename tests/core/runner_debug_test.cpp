// The runner's debug threads: the texture and queue dump (files in the
// working folder, lines on standard output) and the watch of a guest range.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "kit.h"
#include "runtime/core/runner_debug.h"
#include "runtime/core/vm.h"

namespace {

// Guest addresses, spaced so that the dumps do not overlap: the largest, 64 KB from DST, ends at
// 0x10320000.
constexpr uint32_t TEX = 0x10100000, QUEUE = 0x10200000, SRC = 0x10300000, DST = 0x10310000;

// The test's working folder is a fresh one for the dumps' files.
class RunnerDebug : public kt::GuestMemoryTest {
protected:
    // The dumps are written under relative names, so the process has to move into the fresh
    // folder. The old folder is saved first for TearDown.
    void SetUp() override {
        ASSERT_NE(getcwd(cwd_, sizeof cwd_), nullptr);
        ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    }
    // Runs before dir_ is destroyed, so the process is not left standing in the temporary folder.
    void TearDown() override { ASSERT_EQ(chdir(cwd_), 0); }
    std::string file(const char* name) { return kt::read_file(dir_.path() + "/" + name); }
    bool exists(const char* name) { return access((dir_.path() + "/" + name).c_str(), F_OK) == 0; }
    kt::TempDir dir_;
    char cwd_[4096] = {};
};

// Bytes count up from first and wrap at 256. Over 0x10000 bytes starting from 0, every value
// occurs 256 times, so 65536 - 256 = 65280 bytes are non-zero, the count expected for the DST
// dump.
void fill(uint32_t ea, uint32_t n, uint8_t first) {
    std::vector<uint8_t> b(n);
    for (uint32_t i = 0; i < n; i++) b[i] = (uint8_t)(first + i);
    kt::poke_bytes(ea, b.data(), n);
}

TEST_F(RunnerDebug, DumpWritesTheTextureAndCountsItsNonZeroBytes) {
    kt::poke_bytes(TEX, std::vector<uint8_t>(32, 0).data(), 32);
    // Five bytes, including the first and the last, of the 4 * 2 * 4 = 32 that a 4x2 texture takes
    // at 4 bytes per texel.
    for (uint32_t at : {0u, 3u, 8u, 20u, 31u}) kt::poke8(TEX + at, 0x5A);
    runner_dump_tex_args a{"0,0x10100000,4,2", nullptr, false, nullptr, nullptr};
    kt::StdCapture out(1);
    runner_debug_dump_tex(&a);
    EXPECT_EQ(out.take(), "[dump] tex 0x10100000 4x2: 5/32 non-zero bytes -> dump_tex.bin\n");
    EXPECT_EQ(file("dump_tex.bin"), kt::peek_bytes(TEX, 32));
}

// The address lies above the end of guest memory, so the dump must give up before it prints a line
// or creates the file.
TEST_F(RunnerDebug, ATextureOutsideGuestMemoryIsNotRead) {
    runner_dump_tex_args a{"0,0xF0000000,64,64", nullptr, false, nullptr, nullptr};
    kt::StdCapture out(1);
    runner_debug_dump_tex(&a);
    EXPECT_EQ(out.take(), "");
    EXPECT_FALSE(exists("dump_tex.bin"));
}

// A queue whose first element has no destination and whose second has.
void two_elements(void*, runner_lfq* q) {
    *q = runner_lfq{QUEUE, 4, 64, 2, {}};
    // In order: source, destination, size and event flag, as the elem1 line prints them. Element 0
    // keeps the zeros of the empty initialiser.
    const uint32_t second[4] = {SRC, DST, 0x40, 0x10016F00};
    // Splits each word into bytes, most significant first, as guest memory stores it: 0x10300000
    // becomes 10 30 00 00.
    for (int w = 0; w < 4; w++)
        for (int b = 0; b < 4; b++) q->first[1][4 * w + b] = (uint8_t)(second[w] >> (24 - 8 * b));
}

// Builds the hex words as the dump prints them, from guest memory as it is now, so the memory must
// not change between the dump and this call. A word takes nine characters and the terminator,
// which fit in w.
std::string words_at(uint32_t ea, uint32_t n) {
    std::string s;
    char w[16];
    for (uint32_t i = 0; i < n; i++) {
        snprintf(w, sizeof w, " %08X", kt::peek32(ea + 4 * i));
        s += w;
    }
    return s;
}

TEST_F(RunnerDebug, TimesAndQueueDumpTheRecordedQueueAndItsFirstElement) {
    fill(QUEUE, 128, 1);
    fill(SRC, 64, 0x40);
    fill(DST, 0x10000, 0);
    fill(0x10016F00, 128, 0x80);
    runner_dump_tex_args a{"0,0x10100000,1,1", "0,1", true, two_elements, nullptr};
    kt::StdCapture out(1);
    runner_debug_dump_tex(&a);
    const std::string log = out.take();
    const std::string want =
        "[dump@0ms] tag=0 lfq=0x10200000:" + words_at(QUEUE, 8) + "\n" +
        "[dump@1ms] tag=1 lfq=0x10200000:" + words_at(QUEUE, 8) + "\n" +
        "[dump] tex 0x10100000 1x1: ";
    // Only the start is compared: the texture was not filled here, so its non-zero count is left
    // open.
    EXPECT_EQ(log.substr(0, want.size()), want) << log;
    // The source, destination and flag dumps follow element 1, as element 0 has a null
    // destination.
    const std::string queue =
        "[dump] lfqueue 0x10200000 depth=4 size=64:" + words_at(QUEUE, 32) + "\n" +
        "[dump] elem0 src=0x00000000 dst=0x00000000 size=0x0 ef=0x00000000\n"
        "[dump] elem1 src=0x10300000 dst=0x10310000 size=0x40 ef=0x10016F00\n"
        "[dump] wrote 64 bytes of src 0x10300000 -> dump_src.bin\n"
        "[dump] wrote 64 KB of dst 0x10310000 -> dump_dst.bin (65280 non-zero)\n"
        "[dump] dst[0] 0x10310000:" + words_at(DST, 8) + "\n" +
        "[dump] src[0] 0x10300000:" + words_at(SRC, 8) + "\n" +
        "[dump] evflag 0x10016F00:" + words_at(0x10016F00, 32) + "\n";
    EXPECT_NE(log.find(queue), std::string::npos) << log;
    EXPECT_EQ(file("dump_src.bin"), kt::peek_bytes(SRC, 64));
    EXPECT_EQ(file("dump_dst.bin"), kt::peek_bytes(DST, 0x10000));
}

TEST_F(RunnerDebug, TimesWithoutARecordedQueueSayItIsNotInitialised) {
    runner_dump_tex_args a{"0,0x10100000,1,1", "0", false, nullptr, nullptr};
    kt::StdCapture out(1);
    runner_debug_dump_tex(&a);
    // rfind with position 0 can match only at the start, so this tests the prefix without
    // searching the rest of the log.
    EXPECT_EQ(out.take().rfind("[dump@0ms] tag=0 lfq=0x00000000: (not initialised)\n", 0), 0u);
}

// The watch prints at the first change it sees. The range keeps changing
// until the line is there, so the test does not depend on when the watch
// took its first hash.
TEST_F(RunnerDebug, WatchPrintsAtTheFirstChangeAndEnds) {
    fill(TEX, 0x100, 0);
    kt::StdCapture out(1);
    std::thread watch([] { runner_debug_watch_tex("x,0x10100000,0x100", 20000); });
    bool seen = false;
    // As a guest thread's store: the watch reads the range meanwhile.
    uint32_t* word = reinterpret_cast<uint32_t*>(vm_host_range(TEX + 0x80, 4));
    ASSERT_NE(word, nullptr);
    // Stores a new value each round until the line shows up. The first store already changes the
    // range, since fill left 0x80818283 at this word and v stays below 20000.
    for (uint32_t v = 1; v < 20000 && !seen; v++) {
        __atomic_store_n(word, vm_bswap32(v), __ATOMIC_RELAXED);
        seen = out.wait_for("[watch] 0x10100000 changed at iter ", 20);
    }
    // Joining before the capture is taken ensures that a second line, if the watch printed one,
    // would be in the log.
    watch.join();
    const std::string log = out.take();
    EXPECT_TRUE(seen) << log;
    EXPECT_NE(log.find(": cia=0x00000000 lr=0x00000000 tid=0\n"), std::string::npos) << log;
    // Searching from position 1 skips the line at the start of the log, so a hit would be a second
    // one.
    EXPECT_EQ(log.find("[watch]", 1), std::string::npos) << "one line, then the watch ends";
}

TEST_F(RunnerDebug, AWatchOutsideGuestMemoryOnlyWaitsOutItsRounds) {
    kt::StdCapture out(1);
    runner_debug_watch_tex("x,0xF0000000,16", 3);
    // A length of 0 gives the watch nothing to hash, so it must stay silent just like the address
    // outside guest memory.
    runner_debug_watch_tex("x,0x10100000,0", 3);
    EXPECT_EQ(out.take(), "");
}

// The boot's step: a thread for each variable that is set.
TEST_F(RunnerDebug, TheBootStartsTheDumpThreadWhenItsVariableIsSet) {
    // Cleared so that a value inherited from the environment does not start the watch thread as
    // well.
    kt::set_switch("TELVORO_WATCH_TEX", nullptr);
    kt::set_switch("TELVORO_DUMP_TEX", "0,0x10100000,1,1");
    kt::StdCapture out(1);
    runner_start_debug_threads(nullptr, nullptr);
    // The dump runs on its own thread, so the test waits for its line instead of reading the
    // output straight away.
    EXPECT_TRUE(out.wait_for("[dump] tex 0x10100000 1x1: ")) << out.peek();
    kt::set_switch("TELVORO_DUMP_TEX", nullptr);
    EXPECT_EQ(file("dump_tex.bin"), kt::peek_bytes(TEX, 4));
}

}  // namespace
