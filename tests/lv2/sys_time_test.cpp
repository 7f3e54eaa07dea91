/*
 * Checks the time base, the timer sleeps, the time-zone query and the current time against the
 * host's own clocks. Since the scheduler can delay a thread at any point, measured times are
 * compared with bounds and not with exact values. The two tests of stderr output depend on counts
 * kept for the whole process, so they ask for a fresh one. The time-zone tests set TZ themselves
 * and call tzset before they query.
 */
#include "fresh_process.h"
#include "kit.h"
#include "lv2_call.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "runtime/lv2/lv2_syscalls.h"
#include "runtime/lv2/sys_time.h"

namespace {

using Clock = std::chrono::steady_clock;
using SysTime = kt::GuestMemoryTest;

// Passes up to two guest arguments; r4 stays 0 for calls that take one.
int64_t call(int64_t (*fn)(ppu_context*), uint64_t r3, uint64_t r4 = 0) { return kt::lv2_call(fn, {r3, r4}, 0); }

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

TEST(TimeBase, RunsAtTheGuestRate) {
    // The time base and the steady clock read the same host clock: the
    // time-base reads are bracketed by clock reads inside and outside, so the
    // rate is bounded from below by the inner span and from above by the
    // outer one, whatever the scheduler does meanwhile.
    Clock::time_point outer0 = Clock::now();
    uint64_t tb0 = ppu_timebase_now();
    Clock::time_point inner0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Clock::time_point inner1 = Clock::now();
    uint64_t tb1 = ppu_timebase_now();
    Clock::time_point outer1 = Clock::now();

    double ticks = (double)(tb1 - tb0);
    // At the 79800000 Hz checked below, 20 ms are 1596000 ticks, so with the shortest possible
    // sleep the lower bound is 1588020. The extra 1 in the upper bound allows for both readings
    // being whole ticks.
    EXPECT_GE(ticks, 0.995 * PPU_TIMEBASE_HZ * seconds(inner1 - inner0));
    EXPECT_LE(ticks, 1.05 * PPU_TIMEBASE_HZ * seconds(outer1 - outer0) + 1);
    EXPECT_EQ(call(sys_time_get_timebase_frequency, 0), 79800000);
}

// How quickly a zero sleep returns is a benchmark's (lv2_sync_bench).
TEST(TimerSleep, ZeroSucceeds) {
    EXPECT_EQ(call(sys_timer_usleep, 0), 0);
    EXPECT_EQ(call(sys_timer_sleep, 0), 0);
}

// Only a lower bound is tested, because a busy host may wake the thread at any later time.
TEST(TimerSleep, NeverWakesEarly) {
    // One single wait (300 us), the coarse-then-fine path (1.5 ms and a
    // frame's 16.666 ms).
    for (uint64_t us : {300ull, 1500ull, 16666ull}) {
        // Read before the call, with the second reading after it, so the measured span contains
        // the whole sleep and cannot come out shorter than it.
        Clock::time_point t0 = Clock::now();
        EXPECT_EQ(call(sys_timer_usleep, us), 0);
        EXPECT_GE(seconds(Clock::now() - t0), us * 1e-6) << us;
    }
}

TEST(TimerSleep, WaitLineForTheFirstSleeps) {
    KT_NEEDS_FRESH_PROCESS("the wait lines of the first 60 sleeps");
    kt::StdCapture err(2);
    // The registers start at zero, so r3 asks for a sleep of 0 us, and the 61 calls take little
    // time. Both lr and cia are set because they appear in the line.
    ppu_context ctx{};
    ctx.lr = 0x002B2384;
    ctx.cia = 0x10200;
    // One call more than the limit, to show that the 61st prints nothing.
    for (int i = 0; i < 61; i++) sys_timer_usleep(&ctx);
    std::string s = err.take();
    // Each line: "[WAIT] t=<digits>us timer_usleep(0 us) lr=0x002B2384 cia=0x00010200".
    const std::string head = "[WAIT] t=", tail = "us timer_usleep(0 us) lr=0x002B2384 cia=0x00010200";
    size_t lines = 0;
    for (size_t at = 0; at < s.size();) {
        size_t end = s.find('\n', at);
        ASSERT_NE(end, std::string::npos);
        std::string line = s.substr(at, end - at);
        ASSERT_EQ(line.compare(0, head.size(), head), 0) << line;
        // The elapsed time varies in value and length, so only its digits are skipped: the index
        // of the first non-digit must lie beyond the head, and the rest of the line must match
        // exactly.
        size_t digits = line.find_first_not_of("0123456789", head.size());
        EXPECT_GT(digits, head.size()) << line;
        EXPECT_EQ(line.substr(digits), tail) << line;
        lines++;
        at = end + 1;
    }
    EXPECT_EQ(lines, 60u);
    EXPECT_EQ(std::count(s.begin(), s.end(), '\n'), 60);
}

TEST_F(SysTime, WaitObjectReport) {
    KT_NEEDS_FRESH_PROCESS("PS3_WAIT_OBJ");
    // The value is a hexadecimal lr without prefix; sleeps called with this lr are reported. It is
    // set before the first sleep of the process.
    kt::set_switch("PS3_WAIT_OBJ", "1234abcd");
    kt::poke32(0x10000000, 0x11111111);
    kt::poke32(0x10000004, 0x22222222);
    kt::poke32(0x10000008, 0x33333333);
    kt::poke32(0x1000000C, 0x44444444);
    ppu_context ctx{};
    // r28 and r30 hold small values and are printed alone, while r29 and r31 are followed by the
    // four words at their address.
    ctx.gpr[28] = 5;
    ctx.gpr[29] = 0xFFFFFFFF10000000ull;  // the low word names the guest words
    ctx.gpr[30] = 0xFFFF;
    ctx.gpr[31] = 0xF0000000;               // outside guest memory: zeros
    ctx.lr = 0x1234ABCD;
    kt::StdCapture err(2);
    // Nine sleeps with the matching lr, of which eight are reported.
    for (int i = 0; i < 9; i++) sys_timer_usleep(&ctx);
    ctx.lr = 0x1234ABCC;
    sys_timer_usleep(&ctx);
    std::string s = err.take();
    const std::string want =
        "[wait-obj] lr=0x1234ABCD sleep=0us  r28=0x00000005  r29=0x10000000 [11111111 22222222 33333333 44444444]"
        "  r30=0x0000FFFF  r31=0xF0000000 [00000000 00000000 00000000 00000000]  r3=0x00000000\n";
    size_t n = 0;
    // Counts occurrences instead of comparing the whole text, since stderr also carries other
    // lines such as the wait lines.
    for (size_t at = s.find(want); at != std::string::npos; at = s.find(want, at + 1)) n++;
    EXPECT_EQ(n, 8u) << s;
}

TEST(TimeZone, PureFunctionUnderFixedRules) {
    // In a POSIX TZ string the offset is counted west of UTC, so CET-1 gives +60 minutes and EST5
    // gives -300. The zone column is the standard offset in both seasons, and summer time is
    // reported apart: New York in July is -300 and 60, not -240. The rules are written out in the
    // strings, so no zone files are needed.
    struct { const char* tz; int64_t now; int32_t zone, summer; } rows[] = {
        {"CET-1CEST,M3.5.0,M10.5.0/3", 1688212800, 60, 60},     // 2023-07-01 12:00 UTC
        {"CET-1CEST,M3.5.0,M10.5.0/3", 1673784000, 60, 0},      // 2023-01-15 12:00 UTC
        {"EST5EDT,M3.2.0,M11.1.0", 1688212800, -300, 60},
        {"EST5EDT,M3.2.0,M11.1.0", 1673784000, -300, 0},
        {"NZST-12NZDT,M9.5.0,M4.1.0/3", 1673784000, 720, 60},  // southern summer
        {"IST-5:30", 1688212800, 330, 0},
        {"UTC0", 1688212800, 0, 0},
    };
    for (auto& r : rows) {
        setenv("TZ", r.tz, 1);
        tzset();
        // A start value that no row expects, so an output left unwritten is noticed.
        int32_t zone = 12345, summer = 12345;
        ASSERT_TRUE(sys_time_zone_at(r.now, &zone, &summer)) << r.tz;
        EXPECT_EQ(zone, r.zone) << r.tz << " at " << r.now;
        EXPECT_EQ(summer, r.summer) << r.tz << " at " << r.now;
    }
}

// Uses the same two instants as the CET rows above, but takes the rules from the host's zone
// files.
TEST(TimeZone, HostZoneData) {
    if (access("/usr/share/zoneinfo/Europe/Berlin", R_OK) != 0) GTEST_SKIP() << "no zone data";
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    int32_t zone, summer;
    ASSERT_TRUE(sys_time_zone_at(1688212800, &zone, &summer));
    EXPECT_EQ(zone, 60);
    EXPECT_EQ(summer, 60);
    ASSERT_TRUE(sys_time_zone_at(1673784000, &zone, &summer));
    EXPECT_EQ(zone, 60);
    EXPECT_EQ(summer, 0);
}

TEST_F(SysTime, TimeZoneCall) {
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
    const uint32_t tz = 0x10000100, dst = 0x10000104;
    kt::poke32(tz, 0xAAAAAAAA);
    kt::poke32(dst, 0xBBBBBBBB);
    // Each row spoils one pointer and leaves the other good, and neither word may change, so both
    // pointers must be checked before the first write. Four bytes at 0xDFFFFFFE would cross
    // 0xE0000000, and 0x1FFFFFFFC does not fit in 32 bits.
    struct { uint64_t tz, dst; } bad[] = {
        {0, dst}, {tz, 0}, {0xFFFFFFFD, dst}, {tz, 0x1FFFFFFFCull}, {tz, 0xDFFFFFFE},
    };
    for (auto& b : bad) {
        // The error code is sign-extended to 64 bits: 0x8001000D comes back as 0xFFFFFFFF8001000D.
        EXPECT_EQ(call(sys_time_get_timezone, b.tz, b.dst), (int64_t)(int32_t)0x8001000D);
        EXPECT_EQ(kt::peek32(tz), 0xAAAAAAAAu);
        EXPECT_EQ(kt::peek32(dst), 0xBBBBBBBBu);
    }
    EXPECT_EQ(call(sys_time_get_timezone, tz, dst), 0);
    int32_t zone, summer;
    // Whether summer time applies depends on the day the test runs, so that value is taken from
    // the function tested above; the standard offset is 60 all year.
    ASSERT_TRUE(sys_time_zone_at((int64_t)time(nullptr), &zone, &summer));
    EXPECT_EQ((int32_t)kt::peek32(tz), 60);
    EXPECT_EQ((int32_t)kt::peek32(dst), summer);
}

TEST_F(SysTime, CurrentTime) {
    const uint32_t s = 0x10000200, ns = 0x10000208;
    uint64_t before = (uint64_t)time(nullptr);
    EXPECT_EQ(call(sys_time_get_current_time, s, ns), 0);
    EXPECT_GE(kt::peek64(s), before);
    // Leaves two seconds for the clock to move on between the two readings.
    EXPECT_LE(kt::peek64(s), before + 2);
    EXPECT_LT(kt::peek64(ns), 1000000000ull);
    EXPECT_EQ(call(sys_time_get_current_time, 0, 0), 0) << "null pointers write nothing";
}

}  // namespace
