// The cellRtc firmware library: the wall clock and calendar arithmetic on the
// host's calendar functions. A tick counts microseconds since 0001-01-01
// 00:00:00 UTC (proleptic Gregorian).
//
// Every pointer the guest passes is a guest address, its register's low 32
// bits; the calendar functions hand each other host records, never guest
// addresses, so no guest value is ever taken for a host pointer.
#include "runtime/hle/sysutil/cellRtc.h"

#include <sys/time.h>

#include <cstdio>
#include <ctime>

#include "runtime/core/cell_result.h"
#include "runtime/core/hle_registry.h"
#include "runtime/core/vm_access.h"
#include "runtime/hle/sysutil/cellSysutil.h"

// Serves the guest's clock calls by moving time between ticks in guest memory, host tm records and
// the 16-byte date-time record. A tick is reduced to seconds since 1970, broken down by gmtime_r
// and rebuilt by timegm, while the microseconds travel beside it because tm has no field for them.
// The current-time calls and the local offset read the clock through s_now_us, so replacing it
// moves them together. Calls that take guest pointers return BAD before touching memory when the
// low 32 bits of one are zero.
#define PS3_HLE_LIBRARY "cellRtc"

namespace {

constexpr uint64_t US = 1000000;
// 719162 days of 86400 seconds; added to go from Unix time to tick time and subtracted to go back.
constexpr int64_t EPOCH_SECONDS = 62135596800;  // 0001-01-01 to 1970-01-01

const char* const k_weekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const k_months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr int k_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
// Month shifts for the weekday sum in cellRtcGetDayOfWeek, January first. They fit a year that
// starts in March, so January and February must be counted with the year before.
constexpr int k_week_offsets[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};

// The guest's 16-byte date-time record, in host form.
struct rtc_datetime {
    uint16_t year, month, day, hour, minute, second;
    uint32_t microsecond;
};

int64_t host_now_us(void) {
    timeval tv;
    gettimeofday(&tv, nullptr);
    return (int64_t)tv.tv_sec * (int64_t)US + tv.tv_usec;
}
// Holds the clock in use and is never null, because cellRtc_set_clock turns a null into
// host_now_us; callers can therefore call it unchecked.
int64_t (*s_now_us)(void) = host_now_us;

// By these rules 2024 and 2000 are leap years, while 1900 is not, as it divides by 100 but not by
// 400.
bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int64_t year, int64_t month) {
    // The check keeps month - 1 inside k_days, and the 0 goes back to the guest as the answer of
    // cellRtcGetDaysInMonth.
    if (month < 1 || month > 12) return 0;
    return month == 2 && is_leap(year) ? 29 : k_days[month - 1];
}

// Seconds since 1970 of a tick, rounded down.
int64_t tick_seconds(uint64_t tick) { return (int64_t)(tick / US) - EPOCH_SECONDS; }

// tm counts years from 1900 and months from 0, so March 2024 arrives as 124 and 2 and leaves as
// 2024 and 3.
rtc_datetime from_tm(const tm& t, uint32_t us) {
    return {(uint16_t)(t.tm_year + 1900), (uint16_t)(t.tm_mon + 1), (uint16_t)t.tm_mday, (uint16_t)t.tm_hour,
            (uint16_t)t.tm_min, (uint16_t)t.tm_sec, us};
}

tm utc_tm(int64_t seconds) {
    tm t{};
    const time_t s = (time_t)seconds;
    // Negative seconds are normal here: every tick before 1970 gives them, down to tick 0 in year
    // 1.
    gmtime_r(&s, &t);
    return t;
}

// Tick 62135596801500000 splits into 62135596801 seconds, which is second 1 of 1970, and 500000
// microseconds.
rtc_datetime tick_to_dt(uint64_t tick) { return from_tm(utc_tm(tick_seconds(tick)), (uint32_t)(tick % US)); }

// The reverse of tick_to_dt. timegm reads the fields as UTC whatever the host's zone is, and it
// carries fields that are out of range, so 32 January becomes 1 February instead of an error.
uint64_t dt_to_tick(const rtc_datetime& d) {
    tm t{};
    t.tm_sec = d.second;
    t.tm_min = d.minute;
    t.tm_hour = d.hour;
    t.tm_mday = d.day;
    t.tm_mon = d.month - 1;
    t.tm_year = d.year - 1900;
    t.tm_isdst = 0;
    const int64_t s = (int64_t)timegm(&t);
    return (uint64_t)(s + EPOCH_SECONDS) * US + d.microsecond;
}

uint64_t now_tick(void) { return (uint64_t)(s_now_us() + EPOCH_SECONDS * (int64_t)US); }

// The host zone's offset from UTC in seconds at the present moment, with
// its daylight saving.
int64_t local_offset_seconds(void) {
    const time_t now = (time_t)(s_now_us() / (int64_t)US);
    tm t{};
    localtime_r(&now, &t);
    // tm_gmtoff counts seconds east of UTC, so a zone two hours ahead gives 7200 and one behind
    // gives a negative number.
    return t.tm_gmtoff;
}

// ---- Guest records ---------------------------------------------------------

uint64_t read_tick(uint32_t ea) { return vm_read64(ea); }
void write_tick(uint32_t ea, uint64_t tick) { vm_write64(ea, tick); }

// Six 16-bit fields at offsets 0 to 10, then the 32-bit microsecond at 12. write_dt must keep the
// same offsets.
rtc_datetime read_dt(uint32_t ea) {
    return {vm_read16(ea),      vm_read16(ea + 2), vm_read16(ea + 4), vm_read16(ea + 6),
            vm_read16(ea + 8), vm_read16(ea + 10), vm_read32(ea + 12)};
}

void write_dt(uint32_t ea, const rtc_datetime& d) {
    vm_write16(ea, d.year);
    vm_write16(ea + 2, d.month);
    vm_write16(ea + 4, d.day);
    vm_write16(ea + 6, d.hour);
    vm_write16(ea + 8, d.minute);
    vm_write16(ea + 10, d.second);
    vm_write32(ea + 12, d.microsecond);
}

constexpr uint64_t BAD = cell_plain_code(CELL_EINVAL);

// tick_out = tick_in + count x unit (wrapping, as the tick is unsigned).
uint64_t tick_add(uint64_t out, uint64_t in, int64_t count, uint64_t unit) {
    if (!(uint32_t)out || !(uint32_t)in) return BAD;
    // A negative count works through the wrap: -1 with a unit of 1000000 adds 2^64 - 1000000,
    // which subtracts one second. The input is read before the output is written, so both may be
    // the same address.
    write_tick((uint32_t)out, read_tick((uint32_t)in) + (uint64_t)count * unit);
    return CELL_OK;
}

// tick_out = tick_in + sign x the present local offset.
uint64_t shift_by_local_offset(uint64_t in, uint64_t out, int64_t sign) {
    // The addresses come as input then output here, the opposite of tick_add, following the
    // argument order of the two convert calls.
    if (!(uint32_t)in || !(uint32_t)out) return BAD;
    write_tick((uint32_t)out, read_tick((uint32_t)in) + (uint64_t)(sign * local_offset_seconds() * (int64_t)US));
    return CELL_OK;
}

// The tick shifted by a zone in minutes, broken down as UTC.
tm zoned_tm(uint64_t tick, int32_t zone) { return utc_tm((int64_t)(tick / US) + (int64_t)zone * 60 - EPOCH_SECONDS); }

// The date texts of a broken-down time and its zone in minutes; the zone's
// hours and minutes are printed without sign after the sign.
void rfc2822(char* buf, size_t size, const tm& t, int32_t zone) {
    // Widened before it is negated, since the lowest 32-bit value has no positive 32-bit
    // counterpart. A zone of -330 gives 330 and prints as -0530.
    const int64_t mag = zone < 0 ? -(int64_t)zone : zone;
    snprintf(buf, size, "%s, %02d %s %04d %02d:%02d:%02d %c%02d%02d", k_weekdays[t.tm_wday], t.tm_mday,
             k_months[t.tm_mon], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec, zone < 0 ? '-' : '+',
             (int)(mag / 60), (int)(mag % 60));
}

void rfc3339(char* buf, size_t size, const tm& t, int32_t zone) {
    const int64_t mag = zone < 0 ? -(int64_t)zone : zone;
    const int n = snprintf(buf, size, "%04d-%02d-%02dT%02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                           t.tm_hour, t.tm_min, t.tm_sec);
    // The suffix starts at n, over the terminator of the first part. Zone 0 prints Z and zone 540
    // prints +09:00.
    if (zone == 0)
        snprintf(buf + n, size - (size_t)n, "Z");
    else
        snprintf(buf + n, size - (size_t)n, "%c%02d:%02d", zone < 0 ? '-' : '+', (int)(mag / 60), (int)(mag % 60));
}

// Writes the text of the tick at `in`, shifted by the zone, at `text`.
uint64_t format_rfc(uint64_t text, uint64_t in, uint64_t zone64, void (*form)(char*, size_t, const tm&, int32_t)) {
    if (!(uint32_t)text || !(uint32_t)in) return BAD;
    // The zone is the register's low 32 bits taken as signed, so zones west of UTC come out
    // negative.
    const int32_t zone = (int32_t)zone64;
    char buf[64];
    // The zone is used twice: once to shift the clock reading, once for the suffix that tells the
    // reader of that shift.
    form(buf, sizeof buf, zoned_tm(read_tick((uint32_t)in), zone), zone);
    sysutil_put_text((uint32_t)text, buf, sizeof buf);
    return CELL_OK;
}

}  // namespace

void cellRtc_set_clock(int64_t (*now_us)(void)) { s_now_us = now_us ? now_us : host_now_us; }

uint64_t cellRtcGetCurrentTick(uint64_t out, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    if (!(uint32_t)out) return BAD;
    write_tick((uint32_t)out, now_tick());
    return CELL_OK;
}

uint64_t cellRtcGetCurrentClock(uint64_t out, uint64_t zone, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                uint64_t) {
    if (!(uint32_t)out) return BAD;
    // The zone's minutes become microseconds before the breakdown, so day, month and year roll
    // over with the hour; 540 minutes add 32400000000.
    write_dt((uint32_t)out, tick_to_dt(now_tick() + (uint64_t)((int64_t)(int32_t)zone * 60 * (int64_t)US)));
    return CELL_OK;
}

uint64_t cellRtcGetCurrentClockLocalTime(uint64_t out, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                         uint64_t) {
    if (!(uint32_t)out) return BAD;
    // The clock is read once, so the seconds and the microseconds belong to the same instant.
    const int64_t us = s_now_us();
    const time_t s = (time_t)(us / (int64_t)US);
    tm t{};
    localtime_r(&s, &t);
    write_dt((uint32_t)out, from_tm(t, (uint32_t)(us % (int64_t)US)));
    return CELL_OK;
}

uint64_t cellRtcGetCurrentClockUtc(uint64_t out, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                   uint64_t) {
    if (!(uint32_t)out) return BAD;
    write_dt((uint32_t)out, tick_to_dt(now_tick()));
    return CELL_OK;
}

uint64_t cellRtcGetTime_t(uint64_t in, uint64_t out, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    if (!(uint32_t)in || !(uint32_t)out) return BAD;
    // A tick before 1970 is stored as a negative 64-bit number in two's complement.
    vm_write64((uint32_t)out, (uint64_t)tick_seconds(read_tick((uint32_t)in)));
    return CELL_OK;
}

uint64_t cellRtcSetTime_t(uint64_t out, uint64_t seconds, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                          uint64_t) {
    if (!(uint32_t)out) return BAD;
    // The unsigned sum also serves negative seconds: -1 wraps to 62135596799, the last second of
    // 1969.
    write_tick((uint32_t)out, (seconds + (uint64_t)EPOCH_SECONDS) * US);
    return CELL_OK;
}

// Goes from a tick at the input to a date-time record at the output; cellRtcGetTick goes the other
// way.
uint64_t cellRtcSetTick(uint64_t out, uint64_t in, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    if (!(uint32_t)out || !(uint32_t)in) return BAD;
    write_dt((uint32_t)out, tick_to_dt(read_tick((uint32_t)in)));
    return CELL_OK;
}

uint64_t cellRtcGetTick(uint64_t in, uint64_t out, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    if (!(uint32_t)in || !(uint32_t)out) return BAD;
    write_tick((uint32_t)out, dt_to_tick(read_dt((uint32_t)in)));
    return CELL_OK;
}

uint64_t cellRtcTickAddMicroseconds(uint64_t out, uint64_t in, uint64_t count, uint64_t, uint64_t, uint64_t,
                                    uint64_t, uint64_t) {
    return tick_add(out, in, (int64_t)count, 1);
}

uint64_t cellRtcTickAddSeconds(uint64_t out, uint64_t in, uint64_t count, uint64_t, uint64_t, uint64_t, uint64_t,
                               uint64_t) {
    return tick_add(out, in, (int64_t)count, US);
}

uint64_t cellRtcTickAddMinutes(uint64_t out, uint64_t in, uint64_t count, uint64_t, uint64_t, uint64_t, uint64_t,
                               uint64_t) {
    // Minutes, hours and days take the count from the low 32 bits as signed, while microseconds
    // and seconds use all 64 bits.
    return tick_add(out, in, (int32_t)count, 60 * US);
}

uint64_t cellRtcTickAddHours(uint64_t out, uint64_t in, uint64_t count, uint64_t, uint64_t, uint64_t, uint64_t,
                             uint64_t) {
    return tick_add(out, in, (int32_t)count, 3600 * US);
}

uint64_t cellRtcTickAddDays(uint64_t out, uint64_t in, uint64_t count, uint64_t, uint64_t, uint64_t, uint64_t,
                            uint64_t) {
    return tick_add(out, in, (int32_t)count, 86400 * US);
}

uint64_t cellRtcTickAddMonths(uint64_t out, uint64_t in, uint64_t count, uint64_t, uint64_t, uint64_t, uint64_t,
                              uint64_t) {
    if (!(uint32_t)out || !(uint32_t)in) return BAD;
    rtc_datetime d = tick_to_dt(read_tick((uint32_t)in));
    // Counts whole months from January of year 1 as 0. January 2024 gives 24276; one month more is
    // 24277, which splits back into year 2024 and month 2.
    int64_t total = (int64_t)d.year * 12 + d.month - 13 + (int32_t)count;
    // Going back past the start of the calendar stops at January of year 1.
    if (total < 0) total = 0;
    d.year = (uint16_t)(total / 12 + 1);
    d.month = (uint16_t)(total % 12 + 1);
    const int last = days_in_month(d.year, d.month);
    // 31 January 2024 plus one month becomes 29 February; left at 31, timegm would carry it into
    // March.
    if (d.day > last) d.day = (uint16_t)last;
    write_tick((uint32_t)out, dt_to_tick(d));
    return CELL_OK;
}

uint64_t cellRtcTickAddYears(uint64_t out, uint64_t in, uint64_t count, uint64_t, uint64_t, uint64_t, uint64_t,
                             uint64_t) {
    if (!(uint32_t)out || !(uint32_t)in) return BAD;
    rtc_datetime d = tick_to_dt(read_tick((uint32_t)in));
    d.year = (uint16_t)(d.year + (int32_t)count);
    // 29 February 2024 plus one year becomes 28 February 2025 rather than rolling over to 1 March.
    if (d.month == 2 && d.day == 29 && !is_leap(d.year)) d.day = 28;
    write_tick((uint32_t)out, dt_to_tick(d));
    return CELL_OK;
}

uint64_t cellRtcConvertLocalTimeToUtc(uint64_t in, uint64_t out, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                      uint64_t) {
    // Local time is UTC plus the offset, so the way back to UTC subtracts it.
    return shift_by_local_offset(in, out, -1);
}

uint64_t cellRtcConvertUtcToLocalTime(uint64_t in, uint64_t out, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                      uint64_t) {
    return shift_by_local_offset(in, out, 1);
}

uint64_t cellRtcFormatRfc2822(uint64_t text, uint64_t in, uint64_t zone, uint64_t, uint64_t, uint64_t, uint64_t,
                              uint64_t) {
    return format_rfc(text, in, zone, rfc2822);
}

uint64_t cellRtcFormatRfc3339(uint64_t text, uint64_t in, uint64_t zone, uint64_t, uint64_t, uint64_t, uint64_t,
                              uint64_t) {
    return format_rfc(text, in, zone, rfc3339);
}

uint64_t cellRtcGetDaysInMonth(uint64_t year, uint64_t month, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                               uint64_t) {
    return (uint64_t)days_in_month((int32_t)year, (int32_t)month);
}

uint64_t cellRtcGetDayOfWeek(uint64_t year64, uint64_t month64, uint64_t day64, uint64_t, uint64_t, uint64_t,
                             uint64_t, uint64_t) {
    const int32_t month = (int32_t)month64;
    if (month < 1 || month > 12) return BAD;
    int64_t y = (int32_t)year64;
    if (month < 3) y -= 1;
    // The result is 0 for Sunday. For 1 March 2024 the sum is 2024 + 506 - 20 + 5 + 2 + 1 = 2518,
    // which leaves 5, a Friday.
    return (uint64_t)((y + y / 4 - y / 100 + y / 400 + k_week_offsets[month - 1] + (int32_t)day64) % 7);
}
