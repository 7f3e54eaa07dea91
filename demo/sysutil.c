/* The sysutil road: the system language, then two message dialogs, a
 * YES/NO question and an OK notice, whose answers arrive as calls of the
 * game's callback inside its own cellSysutilCheckCallback, never inside the
 * open; then the clock's date texts of the Unix epoch and a weekday. */
#include <stdint.h>

#include "demo.h"
#include "sysutil_fw.h"

static sys_ppu_entry_t s_dialog_entry;
static volatile int32_t s_answers[2];
static volatile uint32_t s_answered;
static volatile uint32_t s_in_check;
static volatile uint32_t s_outside;  /* answers that came outside the check */

void demo_dialog_answered(int32_t answer, uint64_t user) {
    if (user < 2) s_answers[user] = answer;
    s_answered++;
    if (!s_in_check) s_outside++;
}

static int same(const char* a, const char* b) {
    while (*a && *a == *b) a++, b++;
    return *a == *b;
}

/* The language the launcher's setting gives the game (0 to 19). */
static int run_language(void) {
    int32_t lang = -1;
    int32_t rc = cellSysutilGetSystemParamInt(CELL_SYSUTIL_SYSTEMPARAM_ID_LANG, &lang);
    if (rc == DEMO_NOT_SERVED) {
        out("[demo] sysutil: no system language here");
        return 1;
    }
    out("[demo] sysutil: system language %d", lang);
    return rc == 0 && lang >= 0 && lang <= 19;
}

static int run_dialogs(void) {
    DEMO_ENTRY(&s_dialog_entry, demo_dialog_answered);
    int32_t r1 = cellMsgDialogOpen2(CELL_MSGDIALOG_BUTTON_YESNO, "Overwrite the saved game?", &s_dialog_entry, 0, 0);
    int32_t r2 = cellMsgDialogOpen2(CELL_MSGDIALOG_BUTTON_OK, "The game was saved.", &s_dialog_entry, 1, 0);
    if (r1 == DEMO_NOT_SERVED || r2 == DEMO_NOT_SERVED) {
        out("[demo] sysutil: no message dialogs here");
        return 1;
    }
    const uint32_t before = s_answered;
    s_in_check = 1;
    int32_t rc = cellSysutilCheckCallback();
    s_in_check = 0;
    const int inside = before == 0 && s_outside == 0 && s_answered == 2;
    out("[demo] sysutil: dialog answers %d and %d, %s", s_answers[0], s_answers[1],
        inside ? "both inside the callback check" : "NOT both inside the callback check");
    return r1 == 0 && r2 == 0 && rc == 0 && inside && s_answers[0] == CELL_MSGDIALOG_ANSWER_YES &&
           s_answers[1] == CELL_MSGDIALOG_ANSWER_YES;
}

static int run_clock(void) {
    static const char* const rfc2822 = "Wed, 31 Dec 1969 22:30:00 -0130";
    static const char* const rfc3339 = "1970-01-01T00:00:00Z";
    CellRtcTick epoch = {0};
    char a[64] = "", b[64] = "";
    int ok = cellRtcSetTime_t(&epoch, 0) == 0 && epoch.tick == 62135596800000000ull;
    ok &= cellRtcFormatRfc2822(a, &epoch, -90) == 0;
    ok &= cellRtcFormatRfc3339(b, &epoch, 0) == 0;
    int32_t day = cellRtcGetDayOfWeek(2024, 2, 29);
    out("[demo] rtc: %s; %s; 2024-02-29 is day %d", a, b, day);
    return ok && same(a, rfc2822) && same(b, rfc3339) && day == 4;
}

int demo_sysutil(void) {
    int ok = run_language();
    ok &= run_dialogs();
    ok &= run_clock();
    return ok;
}
