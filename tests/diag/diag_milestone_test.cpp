/*
 * Counts named events in a process-wide log and compares the file it writes. A new name gets a
 * numbered line at once, while counts appear in blocks as coarse ranges and a dump closes the file
 * with an end mark. The log takes its time from g_wall, so the tests decide when a block is due.
 * The output path and the clock are set before the first event, because the log settles whether it
 * is active on first use.
 */
#include <pthread.h>

#include <atomic>
#include <string>

#include "fixtures.h"
#include "fresh_process.h"
#include "kit.h"
#include "runtime/diag/ps3_milestone.h"
#include "text.h"

namespace {

// Atomic because the counting threads may read the clock while a test runs.
std::atomic<time_t> g_wall{1000};
time_t test_wall() { return g_wall.load(); }

class Milestones : public ::testing::Test {
protected:
    kt::TempDir dir;
    // Members initialise in declaration order, so dir must stay above path.
    std::string path = dir.path() + "/ms.txt";
    // The log's file and its table are the process's: each test runs alone.
    void SetUp() override {
        KT_NEEDS_FRESH_PROCESS("PS3_MILESTONE_OUT and the milestone table");
        kt::install_diagnostics();
        kt::set_switch("PS3_MILESTONE_OUT", path.c_str());
        g_ps3_ms_clock = test_wall;
    }
    void TearDown() override { g_ps3_ms_clock = nullptr; }
};

// FNV-1a mixes each byte in before it multiplies; the one-letter vector would already differ if
// the two steps were swapped.
TEST(MilestoneHash, Fnv1aVectors) {
    struct { const char* s; uint32_t h; } v[] = {
        {"", 0x811C9DC5}, {"a", 0xE40C292C}, {"foobar", 0xBF9CF968}, {"sys:141", 0x24957110},
    };
    for (auto& c : v) EXPECT_EQ(ps3_fnv1a32(c.s), c.h) << c.s;
}

TEST_F(Milestones, NamesAppearOnceAndTheFinalCountsGiveBuckets) {
    // The clock stands still at 1000, so neither the 1024th event nor the later new names bring a
    // count block between the first one and the dump.
    for (int i = 0; i < 1500; i++) ps3_ms("hle:cellFsOpen");
    ps3_msf("sys:%u", 141u);
    for (int i = 0; i < 12; i++) ps3_msf("rsx:draw_%s", "arrays");
    ps3_ms("");
    // A null name is ignored: it adds no line and takes no number.
    ps3_ms(nullptr);
    ps3_ms_dump();
    EXPECT_EQ(kt::read_file(path),
              "# kestrune milestone log v1\n"
              "1\thle:cellFsOpen\n"
              // No count block yet: the first name writes one.
              "# counts\n"
              "count\thle:cellFsOpen\t1\n"
              "2\tsys:141\n"
              "3\trsx:draw_arrays\n"
              "# counts\n"
              "count\thle:cellFsOpen\t1k-9k\n"
              "count\tsys:141\t1\n"
              "count\trsx:draw_arrays\t10-99\n"
              "# end\n");
    // Later events still count, but nothing more is written.
    ps3_ms("hle:late");
    ps3_ms_dump();
    // The end mark is six characters long, so this checks that neither the late name nor the
    // second dump put anything after it.
    EXPECT_EQ(kt::read_file(path).substr(kt::read_file(path).size() - 6), "# end\n");
}

TEST_F(Milestones, CountBlocksComeAtMostEveryTwoSecondsAtEvery1024thEvent) {
    ps3_ms("a");  // event 1: name and first block
    for (int i = 1; i < 1024; i++) ps3_ms("a");  // event 1024: less than 2 s since the block
    g_wall = 1002;
    // For a name already known, the clock is looked at only on every 1024th event, so the block
    // waits for event 2048 although the time was up at event 1025. The count is then 2048, shown
    // as 1k-9k.
    for (int i = 0; i < 1024; i++) ps3_ms("a");  // event 2048 checks again: 2 s have passed
    // The last block was written at 1002, so 1003 is too early for another and 1005 is late
    // enough.
    g_wall = 1003;
    ps3_ms("b");  // a new name 1 s after the last block: no block
    g_wall = 1005;
    ps3_ms("c");  // a new name 2 s after it: a block
    // A key-value line is written at once, with its sign, and needs no count block.
    ps3_ms_kv("frames", -7);
    std::string file = kt::read_file(path);
    EXPECT_EQ(file,
              "# kestrune milestone log v1\n"
              "1\ta\n"
              "# counts\n"
              "count\ta\t1\n"
              "# counts\n"
              "count\ta\t1k-9k\n"
              "2\tb\n"
              "3\tc\n"
              "# counts\n"
              "count\ta\t1k-9k\n"
              "count\tb\t1\n"
              "count\tc\t1\n"
              "kv\tframes\t-7\n");
}

TEST_F(Milestones, BucketsByCount) {
    // The counts sit on both edges of the ranges, such as 9 and 10 or 99999 and 100000, so a limit
    // that is off by one shows up.
    struct { int n; const char* bucket; } cases[] = {
        {1, "1"}, {2, "2-9"}, {9, "2-9"}, {10, "10-99"}, {99, "10-99"}, {100, "100-999"},
        {999, "100-999"}, {1000, "1k-9k"}, {9999, "1k-9k"}, {10000, "10k-99k"}, {99999, "10k-99k"},
        {100000, "100k+"},
    };
    std::string want = "# counts\n";
    for (auto& c : cases) {
        std::string name = "n" + std::to_string(c.n);
        for (int i = 0; i < c.n; i++) ps3_ms(name.c_str());
        want += "count\t" + name + "\t" + c.bucket + "\n";
    }
    ps3_ms_dump();
    std::string file = kt::read_file(path);
    // Earlier blocks hold partial counts; only the last one, written by the dump, has the totals.
    // Its lines follow the order in which the names first appeared.
    size_t last = file.rfind("# counts\n");
    ASSERT_NE(last, std::string::npos);
    EXPECT_EQ(file.substr(last), want + "# end\n");
}

TEST_F(Milestones, LongNamesAreCutTo95Characters) {
    std::string name(120, 'x');
    ps3_ms(name.c_str());
    // The long name, its cut form and the formatted call must all reach one entry: its count is 1
    // in the first block and 3 at the dump, shown as 2-9.
    ps3_ms(name.substr(0, 95).c_str());  // the same name once cut
    ps3_msf("%s", name.c_str());
    ps3_ms_dump();
    std::string cut(95, 'x');
    EXPECT_EQ(kt::read_file(path), "# kestrune milestone log v1\n1\t" + cut + "\n# counts\ncount\t" + cut +
                               "\t1\n# counts\ncount\t" + cut + "\t2-9\n# end\n");
}

TEST_F(Milestones, AFullTableDropsNewNamesWithOneLine) {
    kt::StdCapture err(2);
    // Keys 0 to 2047 fill the table; 2048 and 2049 are both dropped, yet the message appears once.
    for (int i = 0; i < 2050; i++) ps3_msf("key:%d", i);
    EXPECT_EQ(err.take(),
              "[milestone] table full at 2048 keys -- dropping this key and later ones; raise MS_CAP\n");
    ps3_ms("key:7");  // existing names keep counting
    ps3_ms_dump();
    std::string file = kt::read_file(path);
    // Line numbers start at 1 and keys at 0, so key:2047 carries number 2048.
    EXPECT_NE(file.find("2048\tkey:2047\n"), std::string::npos);
    EXPECT_EQ(file.find("key:2048"), std::string::npos);
    EXPECT_NE(file.find("count\tkey:7\t2-9\n", file.rfind("# counts\n")), std::string::npos);
}

struct count_arg {
    std::atomic<bool>* go;
};

void* count_names(void* p) {
    auto* a = static_cast<count_arg*>(p);
    // The threads spin here until all four exist, so that their counting overlaps.
    while (!a->go->load()) {
    }
    for (int i = 0; i < 20000; i++) ps3_msf("t:%d", i % 8);
    return nullptr;
}

// Four threads count "t:0" to "t:7" 2,500 times each; `meanwhile` runs once
// they have started, before they are joined.
template <typename F>
void count_on_four_threads(F meanwhile) {
    std::atomic<bool> go{false};
    count_arg arg{&go};
    pthread_t th[4];
    // A failed ASSERT returns from the enclosing function, which therefore has to return void.
    for (pthread_t& t : th) ASSERT_EQ(pthread_create(&t, nullptr, count_names, &arg), 0);
    go = true;
    meanwhile();
    // The threads use go and arg, which are locals, so they must be joined before this function
    // returns.
    for (pthread_t t : th) pthread_join(t, nullptr);
}

// Threads counting the same names while the exit-time dump runs: each name
// is inserted once and the dump is a whole file.
TEST_F(Milestones, ConcurrentCountsAndDump) {
    count_on_four_threads([] {
        for (int i = 0; i < 1000; i++) sched_yield();
        ps3_ms_dump();
    });
    std::string file = kt::read_file(path);
    EXPECT_EQ(file.rfind("# kestrune milestone log v1\n", 0), 0u);
    EXPECT_EQ(file.substr(file.size() - 6), "# end\n");
    // The dump may run before a name's first event, so a name may be missing but must not appear
    // twice. The pattern fits only the numbered lines, because in a count line the name is
    // followed by a tab instead of a newline.
    for (int k = 0; k < 8; k++) {
        std::string line = "\tt:" + std::to_string(k) + "\n";
        size_t first = file.find(line);
        EXPECT_TRUE(first == std::string::npos || file.find(line, first + 1) == std::string::npos) << k;
    }
}

TEST_F(Milestones, ConcurrentCountsAllLand) {
    count_on_four_threads([] {});
    // Four threads times 2,500 is 10,000, the lowest count shown as 10k-99k. For t:1 to t:7 a
    // single lost increment would give 1k-9k and fail the check.
    ps3_msf("t:%d", 0);  // 10,001 for t:0, 10,000 for the rest
    ps3_ms_dump();
    std::string file = kt::read_file(path);
    std::string last = file.substr(file.rfind("# counts\n"));
    for (int k = 0; k < 8; k++)
        EXPECT_NE(last.find("count\tt:" + std::to_string(k) + "\t10k-99k\n"), std::string::npos) << k << last;
}

TEST(MilestonesOff, WithoutTheSwitchNothingIsCountedAndTheFlagDrops) {
    KT_NEEDS_FRESH_PROCESS("PS3_MILESTONE_OUT");
    kt::install_diagnostics();
    kt::set_switch("PS3_MILESTONE_OUT", nullptr);
    // The flag starts out true so that the first event gets through to read the switch; that event
    // then turns it off.
    EXPECT_TRUE(ps3_ms_active()) << "unknown until first use";
    kt::StdCapture err(2);
    ps3_msf("sys:%u", 1u);
    EXPECT_FALSE(ps3_ms_active());
    ps3_ms("x");
    ps3_ms_kv("k", 1);
    ps3_ms_dump();
    EXPECT_EQ(err.take(), "");
}

TEST(MilestonesOff, AnUnopenableFileDisablesTheLogWithOneLine) {
    KT_NEEDS_FRESH_PROCESS("PS3_MILESTONE_OUT");
    kt::install_diagnostics();
    kt::set_switch("PS3_MILESTONE_OUT", "/nonexistent-dir/ms.txt");
    kt::StdCapture err(2);
    // The first event tries to open the file and prints the line; the second finds the log
    // disabled and stays silent.
    ps3_ms("x");
    ps3_ms("y");
    EXPECT_EQ(err.take(), "[milestone] cannot open /nonexistent-dir/ms.txt -- log disabled\n");
    EXPECT_FALSE(ps3_ms_active());
}

}  // namespace
