// cellRtc: ticks, date-time records, calendar arithmetic, the date texts,
// the local offset with daylight saving, and the guest's pointers (null,
// and registers whose high bits are set).
//
// Expected ticks and weekdays come from Python's datetime (microseconds
// since datetime(1, 1, 1)); the date texts from `date -R -d @SECONDS` and
// `date --rfc-3339=seconds -d @SECONDS` (its space read as 'T') under the
// zone named beside each.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

#include "kit.h"
#include "runtime/core/hle_registry.h"
#include "runtime/hle/sysutil/cellRtc.h"

// Each test calls the entry points as a guest would, with addresses and integers in the argument
// slots, and reads the results back from guest memory. tick_of and dt_of turn records into ticks
// and back through the functions under test, so the tables can be written as plain dates. Both
// helpers overwrite IN and OUT, so a value that must outlive them has to sit at another offset.
// The wall clock is replaced by fake_now for the length of each test; the tests that depend on the
// present moment set s_now_us first.
uint64_t cellRtcGetCurrentTick(PS3_HLE_PARAMS);
uint64_t cellRtcGetCurrentClock(PS3_HLE_PARAMS);
uint64_t cellRtcGetCurrentClockLocalTime(PS3_HLE_PARAMS);
uint64_t cellRtcGetCurrentClockUtc(PS3_HLE_PARAMS);
uint64_t cellRtcGetTime_t(PS3_HLE_PARAMS);
uint64_t cellRtcSetTime_t(PS3_HLE_PARAMS);
uint64_t cellRtcSetTick(PS3_HLE_PARAMS);
uint64_t cellRtcGetTick(PS3_HLE_PARAMS);
uint64_t cellRtcTickAddMicroseconds(PS3_HLE_PARAMS);
uint64_t cellRtcTickAddSeconds(PS3_HLE_PARAMS);
uint64_t cellRtcTickAddMinutes(PS3_HLE_PARAMS);
uint64_t cellRtcTickAddHours(PS3_HLE_PARAMS);
uint64_t cellRtcTickAddDays(PS3_HLE_PARAMS);
uint64_t cellRtcTickAddMonths(PS3_HLE_PARAMS);
uint64_t cellRtcTickAddYears(PS3_HLE_PARAMS);
uint64_t cellRtcConvertLocalTimeToUtc(PS3_HLE_PARAMS);
uint64_t cellRtcConvertUtcToLocalTime(PS3_HLE_PARAMS);
uint64_t cellRtcFormatRfc2822(PS3_HLE_PARAMS);
uint64_t cellRtcFormatRfc3339(PS3_HLE_PARAMS);
uint64_t cellRtcGetDaysInMonth(PS3_HLE_PARAMS);
uint64_t cellRtcGetDayOfWeek(PS3_HLE_PARAMS);

namespace {

using rtc_fn = uint64_t (*)(PS3_HLE_PARAMS);

constexpr uint32_t IN = 0x0A500000;    // the guest's input record
constexpr uint32_t OUT = 0x0A500100;   // and its output
constexpr uint32_t TEXT = 0x0A500200;  // text output
// Held as an unsigned 64-bit value, so a refusal must come back with a zero high word: a result
// sign-extended to 0xFFFFFFFF80010002 would not match.
constexpr uint64_t BAD = 0x80010002u;
// The tick of 1970-01-01: 719162 days after 1 January of year 1, times 86400 seconds, times
// 1000000.
constexpr uint64_t EPOCH = 62135596800000000ull;
constexpr uint64_t HIGH = 0xFFFFFFFF00000000ull;  // bits a guest register may carry above an address

// None of the functions here takes more than three arguments; the other five slots are passed as
// zero.
uint64_t call(rtc_fn fn, uint64_t a = 0, uint64_t b = 0, uint64_t c = 0) { return fn(a, b, c, 0, 0, 0, 0, 0); }

// Host-side copy of the guest's 16-byte record. The defaulted comparison covers all the fields, so
// one EXPECT_EQ checks a whole date.
struct dt {
    uint16_t year, month, day, hour, minute, second;
    uint32_t us;
    bool operator==(const dt&) const = default;
};

// Lets a failed comparison and PrintToString show a readable date. It must stay in dt's namespace
// to be found. Microseconds are padded to six digits, so 500 prints as .000500.
std::ostream& operator<<(std::ostream& os, const dt& d) {
    char b[64];
    snprintf(b, sizeof b, "%04u-%02u-%02u %02u:%02u:%02u.%06u", d.year, d.month, d.day, d.hour, d.minute, d.second,
             d.us);
    return os << b;
}

// Writes field by field at the guest's offsets: six halfwords at 0 to 10, then the microseconds
// word at 12.
void poke_dt(uint32_t ea, const dt& d) {
    kt::poke16(ea, d.year);
    kt::poke16(ea + 2, d.month);
    kt::poke16(ea + 4, d.day);
    kt::poke16(ea + 6, d.hour);
    kt::poke16(ea + 8, d.minute);
    kt::poke16(ea + 10, d.second);
    kt::poke32(ea + 12, d.us);
}

dt peek_dt(uint32_t ea) {
    // The initialisers follow the declaration order of dt, so reordering its fields would silently
    // swap values here.
    return {kt::peek16(ea),     kt::peek16(ea + 2),  kt::peek16(ea + 4), kt::peek16(ea + 6),
            kt::peek16(ea + 8), kt::peek16(ea + 10), kt::peek32(ea + 12)};
}

// The tick of a record, through cellRtcGetTick.
uint64_t tick_of(const dt& d) {
    // Uses IN for the record and the first 8 bytes of OUT for the tick. A failed call is reported
    // but does not stop the test, and OUT's old content is then returned.
    poke_dt(IN, d);
    EXPECT_EQ(call(cellRtcGetTick, IN, OUT), 0u);
    return kt::peek64(OUT);
}

// The record of a tick, through cellRtcSetTick.
dt dt_of(uint64_t tick) {
    kt::poke64(IN, tick);
    // The output address comes first here, whereas cellRtcGetTick takes the input first.
    EXPECT_EQ(call(cellRtcSetTick, OUT, IN), 0u);
    return peek_dt(OUT);
}

// Returns the text up to its first NUL. The buffer is filled with 0xEE beforehand, so a missing
// terminator shows up as trailing bytes in the comparison. The zone is in minutes and is
// sign-extended to fill the argument slot.
std::string text_of(rtc_fn fn, uint64_t tick, int32_t zone) {
    kt::poke64(IN, tick);
    vm_fill_guest(TEXT, 0xEE, 64);
    EXPECT_EQ(call(fn, TEXT, IN, (uint64_t)(int64_t)zone), 0u);
    return kt::peek_bytes(TEXT, 64).c_str();
}

// Microseconds since 1970, unlike ticks, which count from year 1. The value persists from one test
// to the next.
int64_t s_now_us = 0;
int64_t fake_now(void) { return s_now_us; }

class Rtc : public kt::GuestMemoryTest {
protected:
    void SetUp() override { cellRtc_set_clock(fake_now); }
    // The clock override is shared by the whole process, so fake_now must not stay installed after
    // the test.
    void TearDown() override { cellRtc_set_clock(nullptr); }
};

TEST_F(Rtc, TicksRecordsAndSecondsAgree) {
    // The year 1 row can be checked by hand: 14 days and 01:02:03 are 1209600 + 3723 = 1213323
    // seconds, hence 1213323000000 ticks. The last row is the final microsecond before 1 March in
    // a leap year.
    struct {
        dt d;
        uint64_t tick;
    } rows[] = {
        {{1970, 1, 1, 0, 0, 0, 0}, EPOCH},
        {{2000, 2, 29, 12, 0, 0, 500}, 63087422400000500ull},
        {{2024, 2, 29, 13, 45, 7, 0}, 63844811107000000ull},
        {{1, 1, 15, 1, 2, 3, 0}, 1213323000000ull},
        {{2020, 2, 29, 23, 59, 59, 999999}, 63718617599999999ull},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(::testing::PrintToString(r.d));
        EXPECT_EQ(tick_of(r.d), r.tick);
        EXPECT_EQ(dt_of(r.tick), r.d) << "the round trip gives the record back";
    }
    EXPECT_EQ(call(cellRtcSetTime_t, OUT, 0), 0u);
    EXPECT_EQ(kt::peek64(OUT), EPOCH);
    // 1709214307 + 62135596800 = 63844811107 seconds, then six zeros for the microseconds.
    EXPECT_EQ(call(cellRtcSetTime_t, OUT, 1709214307), 0u);
    EXPECT_EQ(kt::peek64(OUT), 63844811107000000ull);
    // The last microsecond of its second: rounding to the nearest would give 1709214308.
    kt::poke64(IN, 63844811107999999ull);
    EXPECT_EQ(call(cellRtcGetTime_t, IN, OUT), 0u);
    EXPECT_EQ(kt::peek64(OUT), 1709214307u) << "seconds rounded down";
    kt::poke64(IN, EPOCH);
    EXPECT_EQ(call(cellRtcGetTime_t, IN, OUT), 0u);
    EXPECT_EQ(kt::peek64(OUT), 0u);
    // Out-of-range fields normalise as timegm does: 1970-01-32 is 1 February.
    EXPECT_EQ(tick_of({1970, 1, 32, 0, 0, 0, 0}), EPOCH + 31ull * 86400 * 1000000);
}

TEST_F(Rtc, AddingUnitsMonthsAndYears) {
    const uint64_t t = 63844811107000000ull;  // 2024-02-29 13:45:07
    // The count of 2^40 seconds proves that the seconds function takes all 64 bits, since its low
    // word is zero and would add nothing. Negative counts subtract.
    struct {
        rtc_fn fn;
        int64_t count;
        uint64_t want;
    } units[] = {
        {cellRtcTickAddMicroseconds, -7, t - 7},
        {cellRtcTickAddSeconds, 1LL << 40, t + (1ull << 40) * 1000000},
        {cellRtcTickAddMinutes, -2, t - 120000000ull},
        {cellRtcTickAddHours, 25, t + 25ull * 3600000000ull},
        {cellRtcTickAddDays, -366, t - 366ull * 86400000000ull},
        // The 32-bit counts take the low word only: 2^32 + 1 days is 1 day.
        {cellRtcTickAddDays, (1LL << 32) + 1, t + 86400000000ull},
    };
    for (const auto& u : units) {
        kt::poke64(IN, t);
        EXPECT_EQ(call(u.fn, OUT, IN, (uint64_t)u.count), 0u);
        EXPECT_EQ(kt::peek64(OUT), u.want) << u.count;
    }
    // The day is cut to the length of the target month: 31 January 2021 plus 1 or 13 months gives
    // the 28th, while 31 December 2023 plus 2 reaches the 29th of a leap February. Going back 100
    // years from 29 February 2000 gives the 28th, as 1900 is no leap year. Going back 25 months
    // from February of year 1 would pass the start of the calendar and stops at January of year 1,
    // with day and time kept.
    struct {
        rtc_fn fn;
        dt from;
        int32_t count;
        dt want;
    } calendar[] = {
        {cellRtcTickAddMonths, {2021, 1, 31, 8, 30, 15, 7}, 1, {2021, 2, 28, 8, 30, 15, 7}},
        {cellRtcTickAddMonths, {2021, 1, 31, 8, 30, 15, 7}, 13, {2022, 2, 28, 8, 30, 15, 7}},
        {cellRtcTickAddMonths, {2023, 12, 31, 0, 0, 0, 0}, 2, {2024, 2, 29, 0, 0, 0, 0}},
        {cellRtcTickAddMonths, {2024, 3, 15, 0, 0, 0, 0}, -3, {2023, 12, 15, 0, 0, 0, 0}},
        {cellRtcTickAddMonths, {1, 2, 15, 1, 2, 3, 0}, -25, {1, 1, 15, 1, 2, 3, 0}},
        {cellRtcTickAddYears, {2020, 2, 29, 23, 59, 59, 999999}, 1, {2021, 2, 28, 23, 59, 59, 999999}},
        {cellRtcTickAddYears, {2020, 2, 29, 23, 59, 59, 999999}, 4, {2024, 2, 29, 23, 59, 59, 999999}},
        {cellRtcTickAddYears, {2000, 2, 29, 0, 0, 0, 0}, -100, {1900, 2, 28, 0, 0, 0, 0}},
    };
    for (const auto& c : calendar) {
        SCOPED_TRACE(::testing::PrintToString(c.from) + " by " + std::to_string(c.count));
        // The tick goes to IN + 0x40 because tick_of has just used IN and OUT for its own
        // conversion.
        kt::poke64(IN + 0x40, tick_of(c.from));
        EXPECT_EQ(call(c.fn, OUT + 0x40, IN + 0x40, (uint64_t)(int64_t)c.count), 0u);
        // The tick is read before dt_of runs, which then overwrites IN and OUT.
        EXPECT_EQ(dt_of(kt::peek64(OUT + 0x40)), c.want);
    }
}

TEST_F(Rtc, DateTextsInTheirZones) {
    const uint64_t t = 63844811107000000ull;  // @1709214307
    // Zones are minutes east of UTC. With -90 the epoch moves back to 22:30 on the day before, so
    // weekday, day, month and year all change. The offset text splits the magnitude and keeps one
    // sign: -210 is 3 hours 30 minutes, written -0330 or -03:30. A zero offset is +0000 in the
    // first format and Z in the second.
    struct {
        rtc_fn fn;
        uint64_t tick;
        int32_t zone;
        const char* want;
    } rows[] = {
        {cellRtcFormatRfc2822, EPOCH, -90, "Wed, 31 Dec 1969 22:30:00 -0130"},
        {cellRtcFormatRfc2822, EPOCH, 0, "Thu, 01 Jan 1970 00:00:00 +0000"},       // date -u -R
        {cellRtcFormatRfc2822, t, 330, "Thu, 29 Feb 2024 19:15:07 +0530"},         // Asia/Kolkata
        {cellRtcFormatRfc2822, t, -210, "Thu, 29 Feb 2024 10:15:07 -0330"},        // America/St_Johns
        {cellRtcFormatRfc3339, EPOCH, 0, "1970-01-01T00:00:00Z"},
        {cellRtcFormatRfc3339, t, 330, "2024-02-29T19:15:07+05:30"},               // Asia/Kolkata
        {cellRtcFormatRfc3339, t, -210, "2024-02-29T10:15:07-03:30"},              // America/St_Johns
    };
    for (const auto& r : rows) EXPECT_EQ(text_of(r.fn, r.tick, r.zone), r.want);
}

TEST_F(Rtc, MonthLengthsAndWeekdays) {
    // Divisible by 100 but not by 400, so 1900 has no leap day; 2000 has one.
    EXPECT_EQ(call(cellRtcGetDaysInMonth, 1900, 2), 28u);
    EXPECT_EQ(call(cellRtcGetDaysInMonth, 2000, 2), 29u);
    EXPECT_EQ(call(cellRtcGetDaysInMonth, 2023, 12), 31u);
    // A month outside 1 to 12 has 0 days here, while the weekday query answers BAD for it.
    EXPECT_EQ(call(cellRtcGetDaysInMonth, 2023, 13), 0u);
    EXPECT_EQ(call(cellRtcGetDaysInMonth, 2023, 0), 0u);
    // datetime: isoweekday() % 7.
    EXPECT_EQ(call(cellRtcGetDayOfWeek, 1970, 1, 1), 4u);
    EXPECT_EQ(call(cellRtcGetDayOfWeek, 2024, 2, 29), 4u);
    EXPECT_EQ(call(cellRtcGetDayOfWeek, 2000, 1, 1), 6u);
    EXPECT_EQ(call(cellRtcGetDayOfWeek, 1, 1, 1), 1u);
    // The month indexes a table of twelve.
    for (uint64_t m : {0ull, 13ull, 0xFFFFFFFFull}) EXPECT_EQ(call(cellRtcGetDayOfWeek, 2024, m, 1), BAD) << m;
    EXPECT_EQ(call(cellRtcGetDayOfWeek, 2024, 0x100000001ull, 1), 1u) << "the month's low word: January";
}

TEST_F(Rtc, TheCurrentTimeComesFromTheWallClock) {
    s_now_us = 1709214307123456;  // 2024-02-29 13:45:07.123456 UTC
    // The tick is the clock's microseconds plus EPOCH, with nothing rounded away.
    EXPECT_EQ(call(cellRtcGetCurrentTick, OUT), 0u);
    EXPECT_EQ(kt::peek64(OUT), 63844811107123456ull);
    EXPECT_EQ(call(cellRtcGetCurrentClockUtc, OUT), 0u);
    EXPECT_EQ(peek_dt(OUT), (dt{2024, 2, 29, 13, 45, 7, 123456}));
    // The second argument is an offset in minutes: -840 is 14 hours back, which takes 13:45 to
    // 23:45 on the previous day.
    EXPECT_EQ(call(cellRtcGetCurrentClock, OUT, (uint64_t)(int64_t)-840), 0u);
    EXPECT_EQ(peek_dt(OUT), (dt{2024, 2, 28, 23, 45, 7, 123456}));
}

// The offset is the zone's own at the present moment, daylight saving
// included: London is an hour ahead of UTC in July and level in January.
TEST_F(Rtc, TheLocalOffsetFollowsDaylightSaving) {
    kt::set_switch("TZ", "Europe/London");
    // The C library caches the zone, so it must be told to read TZ again after the change.
    tzset();
    // A February tick, when London is level with UTC. The July row still expects an hour, which
    // shows that the offset comes from the clock and not from the tick being converted.
    const uint64_t t = 63844811107000000ull;
    struct {
        int64_t now_us;
        int64_t offset_s;
        dt local;
    } rows[] = {
        {1721044800000000, 3600, {2024, 7, 15, 13, 0, 0, 0}},   // 2024-07-15 12:00 UTC
        {1705320000000000, 0, {2024, 1, 15, 12, 0, 0, 0}},      // 2024-01-15 12:00 UTC
    };
    for (const auto& r : rows) {
        s_now_us = r.now_us;
        kt::poke64(IN, t);
        EXPECT_EQ(call(cellRtcConvertUtcToLocalTime, IN, OUT), 0u);
        // The difference is taken unsigned and then read as signed, so an offset west of UTC would
        // also compare correctly.
        EXPECT_EQ((int64_t)(kt::peek64(OUT) - t), r.offset_s * 1000000);
        // Converts the local tick back under the same clock, which must return the starting tick
        // exactly.
        EXPECT_EQ(call(cellRtcConvertLocalTimeToUtc, OUT, OUT + 8), 0u);
        EXPECT_EQ(kt::peek64(OUT + 8), t);
        EXPECT_EQ(call(cellRtcGetCurrentClockLocalTime, OUT + 0x20), 0u);
        EXPECT_EQ(peek_dt(OUT + 0x20), r.local);
    }
}

// Every pointer that is 0 in its low 32 bits refuses the call and writes
// nothing.
TEST_F(Rtc, NullPointersAreRefused) {
    kt::poke64(IN, EPOCH);
    // Where a function takes two pointers, the other one is valid, so only the null can cause the
    // refusal. HIGH alone counts as null because its low word is zero.
    struct {
        const char* name;
        rtc_fn fn;
        uint64_t a, b;
    } rows[] = {
        {"GetCurrentTick", cellRtcGetCurrentTick, 0, 0},
        {"GetCurrentClock", cellRtcGetCurrentClock, 0, 0},
        {"GetCurrentClockLocalTime", cellRtcGetCurrentClockLocalTime, 0, 0},
        {"GetCurrentClockUtc", cellRtcGetCurrentClockUtc, HIGH, 0},
        {"GetTime_t in", cellRtcGetTime_t, 0, OUT},
        {"GetTime_t out", cellRtcGetTime_t, IN, 0},
        {"SetTime_t", cellRtcSetTime_t, 0, 5},
        {"SetTick out", cellRtcSetTick, 0, IN},
        {"SetTick in", cellRtcSetTick, OUT, 0},
        {"GetTick in", cellRtcGetTick, 0, OUT},
        {"GetTick out", cellRtcGetTick, IN, HIGH},
        {"AddMicroseconds", cellRtcTickAddMicroseconds, OUT, 0},
        {"AddSeconds", cellRtcTickAddSeconds, 0, IN},
        {"AddMinutes", cellRtcTickAddMinutes, OUT, 0},
        {"AddHours", cellRtcTickAddHours, 0, IN},
        {"AddDays", cellRtcTickAddDays, OUT, 0},
        {"AddMonths", cellRtcTickAddMonths, 0, IN},
        {"AddYears", cellRtcTickAddYears, OUT, 0},
        {"LocalToUtc", cellRtcConvertLocalTimeToUtc, 0, OUT},
        {"UtcToLocal", cellRtcConvertUtcToLocalTime, IN, 0},
        {"Rfc2822", cellRtcFormatRfc2822, 0, IN},
        {"Rfc3339", cellRtcFormatRfc3339, OUT, 0},
    };
    for (const auto& r : rows) {
        // Filled afresh for each row, so a write made before the refusal is seen in that row.
        vm_fill_guest(OUT, 0xEE, 64);
        EXPECT_EQ(call(r.fn, r.a, r.b, 1), BAD) << r.name;
        EXPECT_EQ(kt::peek_bytes(OUT, 64), std::string(64, '\xEE')) << r.name;
    }
}

// A register with high bits set still names the guest address of its low
// 32 bits: the records are read and written there, and nothing outside
// guest memory is touched (AddressSanitizer would see it).
TEST_F(Rtc, HighBitsAboveAnAddressAreIgnored) {
    poke_dt(IN, {2000, 2, 29, 12, 0, 0, 500});
    // The second address carries only the top bit, the first a full high word; both must reduce to
    // the low 32 bits.
    EXPECT_EQ(call(cellRtcGetTick, HIGH | IN, 0x8000000000000000ull | OUT), 0u);
    EXPECT_EQ(kt::peek64(OUT), 63087422400000500ull);
    // Each step feeds on the one before: the tick at OUT becomes a record at OUT + 0x20, then a
    // tick one month later at OUT + 0x40.
    EXPECT_EQ(call(cellRtcSetTick, HIGH | (OUT + 0x20), HIGH | OUT), 0u);
    EXPECT_EQ(peek_dt(OUT + 0x20), (dt{2000, 2, 29, 12, 0, 0, 500}));
    EXPECT_EQ(call(cellRtcTickAddMonths, HIGH | (OUT + 0x40), HIGH | OUT, 1), 0u);
    EXPECT_EQ(dt_of(kt::peek64(OUT + 0x40)), (dt{2000, 3, 29, 12, 0, 0, 500}));
    kt::poke64(IN, EPOCH);
    vm_fill_guest(TEXT, 0, 64);
    EXPECT_EQ(call(cellRtcFormatRfc3339, HIGH | TEXT, HIGH | IN, 0), 0u);
    EXPECT_EQ(kt::peek_bytes(TEXT, 64).c_str(), std::string("1970-01-01T00:00:00Z"));
}

}  // namespace
