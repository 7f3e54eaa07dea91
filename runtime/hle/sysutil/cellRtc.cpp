// The cellRtc firmware library.
//
// Entry points without a handler of their own are listed with PS3_HLE_DEFAULT:
// they log their first call and answer CELL_OK.
#include "runtime/core/hle_registry.h"

#define PS3_HLE_LIBRARY "cellRtc"

PS3_HLE_DEFAULT(cellRtcGetCurrentTick)
PS3_HLE_DEFAULT(cellRtcGetCurrentClock)
PS3_HLE_DEFAULT(cellRtcGetCurrentClockLocalTime)
PS3_HLE_DEFAULT(cellRtcGetCurrentClockUtc)
PS3_HLE_DEFAULT(cellRtcGetTime_t)
PS3_HLE_DEFAULT(cellRtcSetTime_t)
PS3_HLE_DEFAULT(cellRtcTickAddYears)
PS3_HLE_DEFAULT(cellRtcTickAddMonths)
PS3_HLE_DEFAULT(cellRtcTickAddDays)
PS3_HLE_DEFAULT(cellRtcTickAddHours)
PS3_HLE_DEFAULT(cellRtcTickAddMinutes)
PS3_HLE_DEFAULT(cellRtcTickAddSeconds)
PS3_HLE_DEFAULT(cellRtcTickAddMicroseconds)
PS3_HLE_DEFAULT(cellRtcConvertLocalTimeToUtc)
PS3_HLE_DEFAULT(cellRtcConvertUtcToLocalTime)
PS3_HLE_DEFAULT(cellRtcFormatRfc2822)
PS3_HLE_DEFAULT(cellRtcFormatRfc3339)
PS3_HLE_DEFAULT(cellRtcGetDayOfWeek)
PS3_HLE_DEFAULT(cellRtcGetDaysInMonth)
PS3_HLE_DEFAULT(cellRtcSetTick)
PS3_HLE_DEFAULT(cellRtcGetTick)
