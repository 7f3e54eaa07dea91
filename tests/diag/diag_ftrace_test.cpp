#include <pthread.h>

#include <atomic>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures.h"
#include "fresh_process.h"
#include "kit.h"
#include "runtime/core/frame_clock.h"
#include "runtime/diag/ps3_ftrace.h"
#include "text.h"

namespace {

constexpr uint64_t kSec = 1000000000ull;
constexpr uint64_t kUs = 1000ull;
constexpr uint64_t kT0 = 7 * kSec;  // the tracer's clock when it starts

std::atomic<uint64_t> g_now{kT0};
uint64_t test_clock() { return g_now.load(); }

// A tracer set up from PS3_FTRACE=<setting> with the test clock; the file goes
// to a fresh directory.
class Ftrace : public ::testing::Test {
protected:
    kt::TempDir dir;
    std::string path;

    // The tracer arms once per process: each test runs alone.
    void SetUp() override { KT_NEEDS_FRESH_PROCESS("PS3_FTRACE and the tracer"); }
    void TearDown() override { g_ps3_ftrace_clock = nullptr; }

    void start(const char* window, const char* cap = "64") {
        path = dir.path() + "/trace.txt";
        std::string v = std::string(window) + path;
        kt::set_switch("PS3_FTRACE", v.c_str());
        kt::set_switch("PS3_FTRACE_CAP", cap);
        g_ps3_ftrace_clock = test_clock;
        kt::StdCapture err(2);
        ASSERT_TRUE(ps3_ftrace_armed());
        EXPECT_EQ(err.take(), kt::format("[ftrace] recording 10.0 s from t=5.0 s into %s\n", path.c_str()));
        EXPECT_TRUE(ps3_ftrace_recording());
    }

    // Dumps and answers the file and what the dump printed.
    std::string dump(std::string* err_out = nullptr) {
        kt::StdCapture err(2);
        ps3_ft_dump();
        std::string e = err.take();
        if (err_out) *err_out = e;
        return kt::read_file(path);
    }
};

TEST_F(Ftrace, RecordsSpansThatReachIntoTheWindowAndDumpsAtTheFirstOneAfterIt) {
    start("5:10:");
    const uint64_t ws = kT0 + 5 * kSec, we = kT0 + 15 * kSec;
    ps3_ftrace_span(5, 1, 2, 0, ws - 2 * kSec, ws - 1);      // ends before the window: dropped
    ps3_ftrace_span(5, 0x10, 0xAB, 0, ws - kSec, ws);        // ends at its start: kept
    ps3_ft_span(7, 1, 0, we - kSec, we + kSec);              // runs past its end: kept
    ps3_ftrace_span(9, 3, 0x40, 4, we, we);                  // starts at its end: kept
    EXPECT_EQ(g_ps3_ft_state, (uint32_t)PS3_FT_RECORDING);
    kt::StdCapture err(2);
    ps3_ftrace_span(5, 9, 9, 0, we + 1, we + 2);             // starts after it: the file is written
    EXPECT_EQ(err.take(), kt::format("[ftrace] wrote 3 spans (0 dropped) to %s\n", path.c_str()));
    EXPECT_EQ(g_ps3_ft_state, (uint32_t)PS3_FT_OFF);
    EXPECT_FALSE(ps3_ftrace_armed());
    EXPECT_EQ(kt::read_file(path),
              "# ps3_ftrace start_us=5000000.000 end_us=15000000.000 spans=3 dropped=0\n"
              "5 0 10 ab 4000000.000 5000000.000\n"
              "7 0 1 0 14000000.000 16000000.000\n"
              "9 4 3 40 15000000.000 15000000.000\n");
    // Nothing is recorded or written afterwards.
    ps3_ftrace_span(5, 1, 1, 0, ws, ws + 1);
    std::string e;
    dump(&e);
    EXPECT_EQ(e, "");
}

TEST_F(Ftrace, SleepsOfOneThreadMergeAcrossShortGapsWithTheSameLr) {
    start("5:10:");
    const uint64_t s = kT0 + 6 * kSec;
    // 100 us apart, same LR: one span of two calls.
    ps3_ftrace_sleep_span(2, s, s + 50 * kUs, 0x1234);
    ps3_ftrace_sleep_span(2, s + 150 * kUs, s + 200 * kUs, 0x1234);
    // Another LR closes it and opens a new one.
    ps3_ftrace_sleep_span(2, s + 250 * kUs, s + 300 * kUs, 0x5678);
    // A gap above the default 300 us closes that one too.
    ps3_ftrace_sleep_span(2, s + 700 * kUs, s + 800 * kUs, 0x5678);
    // Other threads keep slots of their own; ids from 256 up are ignored.
    ps3_ftrace_sleep_span(3, s + 10 * kUs, s + 20 * kUs, 0x1234);
    ps3_ftrace_sleep_span(256, s, s + 1, 0x1234);
    ps3_ftrace_thread_name(1, "main");
    ps3_ftrace_thread_name(3, "a thread name longer than twenty-seven characters");
    std::string err;
    EXPECT_EQ(dump(&err),
              "# ps3_ftrace start_us=5000000.000 end_us=15000000.000 spans=4 dropped=0\n"
              "T 1 main\n"
              "T 3 a thread name longer than t\n"
              "2 2 2 1234 6000000.000 6000200.000\n"
              "2 2 1 5678 6000250.000 6000300.000\n"
              // Spans still open at the dump, with the slot as tid.
              "2 2 1 5678 6000700.000 6000800.000\n"
              "2 3 1 1234 6000010.000 6000020.000\n");
    EXPECT_EQ(err, kt::format("[ftrace] wrote 4 spans (0 dropped) to %s\n", path.c_str()));
}

// The frame clock names the id its GCM spans carry when its thread starts.
TEST_F(Ftrace, TheFrameClockNamesItselfAsThreadZero) {
    kt::install_diagnostics();
    start("5:10:");
    s_frame_clock_stop.store(1);
    kt::StdCapture out(1);
    frame_clock(nullptr);
    out.take();
    EXPECT_EQ(dump(), "# ps3_ftrace start_us=5000000.000 end_us=15000000.000 spans=0 dropped=0\n"
                      "T 0 frame clock\n");
}

TEST_F(Ftrace, SystemCallsShorterThanTheMinimumAreNotRecorded) {
    start("5:10:");
    const uint64_t s = kT0 + 6 * kSec;
    ps3_ftrace_call_span(1, s, s + 10 * kUs, 130, 0xAAAA);
    ps3_ftrace_call_span(1, s, s + 25 * kUs, 0x100000082ull, 0xBBBB);  // the number's low word
    ps3_ftrace_call_span(1, s + 5, s, 131, 0xCCCC);                 // ends before it starts
    EXPECT_EQ(ps3_ftrace_min_ns(), 20 * kUs);
    EXPECT_EQ(dump(),
              "# ps3_ftrace start_us=5000000.000 end_us=15000000.000 spans=1 dropped=0\n"
              "1 1 82 bbbb 6000000.000 6000025.000\n");
}

TEST_F(Ftrace, SettingsGiveTheMinimumAndTheMergeGap) {
    kt::set_switch("PS3_FTRACE_MIN_US", "5");
    kt::set_switch("PS3_FTRACE_MERGE_US", "50");
    start("5:10:");
    const uint64_t s = kT0 + 6 * kSec;
    ps3_ftrace_call_span(1, s, s + 10 * kUs, 130, 0xAAAA);
    ps3_ftrace_sleep_span(2, s, s + 50 * kUs, 0x1234);
    ps3_ftrace_sleep_span(2, s + 150 * kUs, s + 200 * kUs, 0x1234);  // 100 us apart: not merged now
    EXPECT_EQ(dump(),
              "# ps3_ftrace start_us=5000000.000 end_us=15000000.000 spans=3 dropped=0\n"
              "1 1 82 aaaa 6000000.000 6000010.000\n"
              "2 2 1 1234 6000000.000 6000050.000\n"
              "2 2 1 1234 6000150.000 6000200.000\n");
}

TEST_F(Ftrace, AFullArrayCountsTheRestAsDropped) {
    start("5:10:", "2");
    const uint64_t s = kT0 + 6 * kSec;
    for (uint32_t i = 0; i < 3; i++) ps3_ftrace_span(5, i, 0, 0, s + i * kUs, s + i * kUs);
    ps3_ftrace_sleep_span(1, s, s + 1, 0x10);  // still open at the dump: finds the array full
    std::string err;
    EXPECT_EQ(dump(&err),
              "# ps3_ftrace start_us=5000000.000 end_us=15000000.000 spans=2 dropped=2\n"
              "5 0 0 0 6000000.000 6000000.000\n"
              "5 0 1 0 6000001.000 6000001.000\n");
    EXPECT_EQ(err, kt::format("[ftrace] wrote 2 spans (2 dropped) to %s\n", path.c_str()));
}

// A file in a missing folder is refused when the tracer starts, not
// announced and then lost at the dump.
TEST_F(Ftrace, AnUnwritableFileLeavesTheTracerOffWithOneLine) {
    kt::set_switch("PS3_FTRACE", "0:1:/nonexistent-dir/trace.txt");
    kt::StdCapture err(2);
    EXPECT_FALSE(ps3_ft_init());
    EXPECT_FALSE(ps3_ftrace_recording());
    ps3_ft_dump();
    EXPECT_EQ(err.take(), "[ftrace] cannot write /nonexistent-dir/trace.txt; the tracer stays off\n");
}

TEST(FtraceSettings, BadValuesPrintTheUsageLineAndLeaveTheTracerOff) {
    KT_NEEDS_FRESH_PROCESS("PS3_FTRACE");
    // The tracer initialises once per process: each case runs in a child.
    const char* bad[] = {"5:0:/tmp/x", "5:-1:/tmp/x", "5:10", "5", "abc", ":10:/tmp/x"};
    for (const char* v : bad) {
        EXPECT_EXIT(
            {
                kt::set_switch("PS3_FTRACE", v);
                bool armed = ps3_ftrace_armed();
                fprintf(stderr, "armed=%d state=%u\n", armed, g_ps3_ft_state);
                exit(armed ? 1 : 0);
            },
            ::testing::ExitedWithCode(0),
            std::string("^\\[ftrace\\] PS3_FTRACE=<start s>:<seconds>:<path>, got '") + v + "'\narmed=0 state=3\n$")
            << v;
    }
}

TEST(FtraceSettings, AbsentSwitchLeavesTheTracerOffSilently) {
    KT_NEEDS_FRESH_PROCESS("PS3_FTRACE");
    kt::set_switch("PS3_FTRACE", nullptr);
    kt::StdCapture err(2);
    EXPECT_FALSE(ps3_ftrace_armed());
    EXPECT_FALSE(ps3_ftrace_recording());
    ps3_ftrace_span(5, 1, 1, 0, 0, ~0ull);
    ps3_ftrace_sleep_span(1, 0, 1, 0);
    ps3_ft_dump();
    EXPECT_EQ(err.take(), "");
    EXPECT_EQ(g_ps3_ft_state, (uint32_t)PS3_FT_OFF);
}

// Producers on other threads keep recording while the dump runs: the file
// holds exactly the spans its header counts, each line whole.
struct producer_arg {
    std::atomic<bool>* go;
    uint32_t tid;
};

void* produce(void* p) {
    auto* a = static_cast<producer_arg*>(p);
    while (!a->go->load()) {
    }
    const uint64_t s = kT0 + 6 * kSec;
    for (uint32_t i = 0; i < 20000; i++) {
        ps3_ftrace_span(5, i, a->tid, a->tid, s + i, s + i + 1);
        ps3_ftrace_sleep_span(a->tid, s + i * 10, s + i * 10 + 1, i % 3);
    }
    return nullptr;
}

TEST_F(Ftrace, DumpWhileOtherThreadsRecordWritesAConsistentSnapshot) {
    start("5:10:", "200000");
    std::atomic<bool> go{false};
    pthread_t th[4];
    producer_arg args[4];
    for (uint32_t i = 0; i < 4; i++) {
        args[i] = {&go, i + 1};
        ASSERT_EQ(pthread_create(&th[i], nullptr, produce, &args[i]), 0);
    }
    go = true;
    // Let the producers get going, then dump under their feet.
    for (int i = 0; i < 2000; i++) sched_yield();
    std::string file = dump();
    for (pthread_t t : th) pthread_join(t, nullptr);
    std::istringstream in(file);
    std::string header;
    std::getline(in, header);
    unsigned spans = 0, dropped = 0;
    ASSERT_EQ(sscanf(header.c_str(), "# ps3_ftrace start_us=5000000.000 end_us=15000000.000 spans=%u dropped=%u",
                     &spans, &dropped),
              2)
        << header;
    unsigned lines = 0;
    for (std::string line; std::getline(in, line); lines++) {
        unsigned kind, tid, a, b;
        double s, e;
        ASSERT_EQ(sscanf(line.c_str(), "%u %u %x %x %lf %lf", &kind, &tid, &a, &b, &s, &e), 6) << line;
        ASSERT_TRUE(kind == 5 || kind == 2) << line;
        if (kind == 5) {
            EXPECT_EQ(tid, b) << line;
        }
    }
    EXPECT_EQ(lines, spans);
    EXPECT_EQ(dropped, 0u);
}

}  // namespace
