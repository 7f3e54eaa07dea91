/* The sysutil road on Linux: no system utilities, so the language and
 * dialog calls are not served; the clock's calls come from the C library's calendar. */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "sysutil_fw.h"

/* Lets the sysutil road run where only the C library is present. The dialog and language stubs
   answer DEMO_NOT_SERVED, which the road reports and counts as a pass, while the clock calls do
   real work. Ticks count microseconds from year 1 and time_t counts seconds from 1970, so this
   offset (719162 days of 86400 seconds) is added when a tick is made and subtracted in zoned,
   which both formatters share. */
#define EPOCH_SECONDS 62135596800ll /* 0001-01-01 to 1970-01-01 */

int32_t cellMsgDialogOpen2(uint32_t type, const char* message, const void* callback, uint32_t user_data,
                           const void* ext) {
    (void)type, (void)message, (void)callback, (void)user_data, (void)ext;
    return DEMO_NOT_SERVED;
}

int32_t cellSysutilCheckCallback(void) { return DEMO_NOT_SERVED; }

int32_t cellSysutilGetSystemParamInt(uint32_t id, int32_t* value) {
    (void)id, (void)value;
    return DEMO_NOT_SERVED;
}

int32_t cellRtcSetTime_t(CellRtcTick* tick, int64_t seconds) {
    tick->tick = (uint64_t)(seconds + EPOCH_SECONDS) * 1000000u;
    return 0;
}

/* The tick shifted by the zone, broken down as UTC; the zone's magnitude. */
static struct tm zoned(const CellRtcTick* tick, int32_t zone, int* mag) {
    /* The signed cast lets times before 1970 go negative: the epoch at zone -90 gives -5400, which
       is 22:30 on 31 December 1969. */
    time_t s = (time_t)((int64_t)(tick->tick / 1000000u) + zone * 60 - EPOCH_SECONDS);
    struct tm t;
    gmtime_r(&s, &t);
    *mag = abs(zone);
    return t;
}

int32_t cellRtcFormatRfc2822(char* text, const CellRtcTick* tick, int32_t zone) {
    int mag;
    struct tm t = zoned(tick, zone, &mag);
    char when[48];
    strftime(when, sizeof when, "%a, %d %b %Y %H:%M:%S", &t);
    /* The sign comes from zone because mag has lost it; -90 prints as -0130. The caller's buffer
       must hold 64 bytes. */
    snprintf(text, 64, "%s %c%02d%02d", when, zone < 0 ? '-' : '+', mag / 60, mag % 60);
    return 0;
}

int32_t cellRtcFormatRfc3339(char* text, const CellRtcTick* tick, int32_t zone) {
    int mag;
    struct tm t = zoned(tick, zone, &mag);
    char when[48];
    strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &t);
    if (zone == 0)
        snprintf(text, 64, "%sZ", when);
    else
        snprintf(text, 64, "%s%c%02d:%02d", when, zone < 0 ? '-' : '+', mag / 60, mag % 60);
    return 0;
}

int32_t cellRtcGetDayOfWeek(int32_t year, int32_t month, int32_t day) {
    /* timegm would carry month 13 into the next January, so the month is checked first. */
    if (month < 1 || month > 12) return (int32_t)0x80010002;
    struct tm t = {0};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = 12;
    time_t s = timegm(&t);
    gmtime_r(&s, &t);
    /* Sunday is 0, so 2024-02-29, a Thursday, gives 4. */
    return t.tm_wday;
}
