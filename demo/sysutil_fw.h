/* The system-utility and clock calls of the sysutil road, in the platform's
 * shapes: the system language, the message dialog answered through the
 * callback check, and
 * cellRtc's ticks and date texts. */
#ifndef SYSUTIL_FW_H
#define SYSUTIL_FW_H

#include <stdint.h>

/* cellMsgDialog: the type's button field, and the answers. */
#define CELL_MSGDIALOG_BUTTON_YESNO 0x10u
#define CELL_MSGDIALOG_BUTTON_OK 0x20u
#define CELL_MSGDIALOG_ANSWER_YES 1 /* also OK */

/* The callback is the address of a function descriptor (sys_ppu_entry_t),
 * called as callback(answer, user data). */
int32_t cellMsgDialogOpen2(uint32_t type, const char* message, const void* callback, uint32_t user_data,
                           const void* ext);
int32_t cellSysutilCheckCallback(void);

/* cellSysutil's system parameters: the language as a number 0 to 19. */
#define CELL_SYSUTIL_SYSTEMPARAM_ID_LANG 0x0111u
int32_t cellSysutilGetSystemParamInt(uint32_t id, int32_t* value);

/* cellRtc: microseconds since 0001-01-01 00:00:00 UTC. */
typedef struct {
    uint64_t tick;
} CellRtcTick;

int32_t cellRtcSetTime_t(CellRtcTick* tick, int64_t seconds);
int32_t cellRtcFormatRfc2822(char* text, const CellRtcTick* tick, int32_t zone_minutes);
int32_t cellRtcFormatRfc3339(char* text, const CellRtcTick* tick, int32_t zone_minutes);
int32_t cellRtcGetDayOfWeek(int32_t year, int32_t month, int32_t day);

/* What a stand-in answers for a call it cannot serve. */
#define DEMO_NOT_SERVED ((int32_t)0x80010003)

#endif
