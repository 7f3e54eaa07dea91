// The cellMsgDialog firmware library, headless: each dialog is logged and
// answered as a player would, by its buttons and the MSGDIALOG_* switches.
// Answers reach the game as the platform delivers them, through the game's
// callback queued for its next cellSysutilCheckCallback. Progress dialogs,
// and no-button dialogs told to wait, stay open until closed or, for the
// latter, until their deadline passes at a check.
//
// One dialog at a time, on guest threads; the state has no lock.
#include "runtime/hle/sysutil/cellMsgDialog.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

#include "runtime/core/cell_result.h"
#include "runtime/core/hle_registry.h"
#include "runtime/core/host_clock.h"
#include "runtime/core/ppu_context.h"
#include "runtime/hle/sysutil/cellSysutil.h"
#include "runtime/lv2/sys_libc.h"

// Runs a single dialog through a few static variables: whether it is open, whom to tell, and an
// optional deadline. Open2 records the callback and either answers at once through deliver or
// leaves the dialog open. A dialog left open ends by Close or a due tick, which both deliver
// "none", or by Abort, which drops the callback unanswered. The progress bar calls are accepted
// only while a dialog is open.
#define PS3_HLE_LIBRARY "cellMsgDialog"

namespace {

// A mask of four bits; one of them set is enough to make a progress dialog.
constexpr uint32_t TYPE_PROGRESS = 0xF000;
constexpr uint32_t BUTTONS = 0x30;
constexpr uint32_t BUTTONS_YESNO = 0x10;
constexpr uint32_t BUTTONS_OK = 0x20;
constexpr uint32_t BARS = 2;
constexpr uint32_t MESSAGE_MAX = 1024;  // what the log shows of a message

constexpr int32_t ANSWER_YES = 1;  // also OK
constexpr int32_t ANSWER_NO = 2;
// Negative, so deliver widens it through int64_t: the callback's 64-bit argument has all bits set,
// not just the lower 32.
constexpr int32_t ANSWER_NONE = -1;

enum answer_mode { MODE_YES = 0, MODE_NO = 1, MODE_AUTO = 2 };

struct progress_bar {
    // Stays within 0 to 100: Open2 and Reset set it to 0, and Inc caps each sum.
    uint32_t percent;
    char message[256];
};

uint32_t s_dialog_open = 0;
uint32_t s_callback = 0;
uint32_t s_userdata = 0;
progress_bar s_progress[BARS];
// In milliseconds of s_now_ms; 0 means that no timer runs.
uint64_t s_nobutton_deadline = 0;

uint64_t host_now_ms(void) { return ps3_mono_ns() / 1000000u; }
uint64_t (*s_now_ms)(void) = host_now_ms;

bool nobutton_waits(void) { return PS3_SWITCH("MSGDIALOG_NOBUTTON_WAITS"); }

answer_mode forced_mode(void) {
    // -1 marks the switch as not read yet. The choice is then kept for the whole run, so a later
    // change of the environment has no effect.
    static int s_forced = -1;
    if (s_forced < 0) {
        const char* v = ps3_env_text("MSGDIALOG_ANSWER");
        const char c = v ? v[0] : '\0';
        // Only the first letter counts, in either case; an unset or other value means yes.
        s_forced = c == 'A' || c == 'a' ? MODE_AUTO : c == 'N' || c == 'n' ? MODE_NO : MODE_YES;
    }
    return (answer_mode)s_forced;
}

uint32_t nobutton_grace_ms(void) {
    static int64_t s_ms = -1;
    if (s_ms < 0) {
        const int64_t v = ps3_env_i64_base("MSGDIALOG_AUTODISMISS_MS", 2000, 10);
        // Clamped to the range of uint32_t, which also keeps -1 free as the "not read yet" mark. A
        // setting of -5 becomes 0, and 0 makes Open2 set no deadline at all.
        s_ms = v < 0 ? 0 : v > 0xFFFFFFFF ? 0xFFFFFFFF : v;
    }
    return (uint32_t)s_ms;
}

// Hands the answer to the game's callback, once; the queue's result.
uint32_t deliver(int32_t answer) {
    const uint32_t cb = s_callback;
    if (!cb) return CELL_OK;
    // Cleared before the queue call, so one opened dialog gives at most one answer whichever path
    // ends it.
    s_callback = 0;
    return cellSysutilQueueGuestCallback(cb, (uint64_t)(int64_t)answer, s_userdata);
}

bool mentions(const char* text, const char* word) { return strcasestr(text, word) != nullptr; }

int32_t yes_no_answer(const char* message) {
    const answer_mode mode = forced_mode();
    int32_t answer = mode == MODE_NO ? ANSWER_NO : ANSWER_YES;
    const char* suffix = "";
    // Only the automatic mode looks at the text, for these words anywhere in it and in any case:
    // "Quit without saving?" is answered NO, "Save now?" YES.
    if (mode == MODE_AUTO && (mentions(message, "cancel") || mentions(message, "quit") || mentions(message, "abort"))) {
        answer = ANSWER_NO;
        suffix = " (prompt offers to abort)";
    }
    printf("[cellMsgDialog] Auto-responding: %s%s\n", answer == ANSWER_YES ? "YES" : "NO", suffix);
    return answer;
}

// The bar's result code for a progress call; 0 when it may go on.
uint32_t bar_check(uint64_t bar) {
    // The bar number is checked first, so a bar of 2 gives the bar error even with no dialog open.
    // The kind of the open dialog is not checked.
    if ((uint32_t)bar >= BARS) return CELL_MSGDIALOG_ERROR_BAR;
    if (!s_dialog_open) return CELL_MSGDIALOG_ERROR_NOT_OPEN;
    return CELL_OK;
}

}  // namespace

// A deadline already set is not recomputed; it is compared with the new clock as it stands.
void cellMsgDialog_set_clock(uint64_t (*now_ms)(void)) { s_now_ms = now_ms ? now_ms : host_now_ms; }

void cellMsgDialog_tick(void) {
    // The deadline itself counts as passed: a dialog opened at 10000 with a grace of 2000 goes at
    // the first tick that reads 12000 or more.
    if (!s_dialog_open || !s_nobutton_deadline || s_now_ms() < s_nobutton_deadline) return;
    s_nobutton_deadline = 0;
    s_dialog_open = 0;
    printf("[cellMsgDialog] no-button dialog auto-dismissed after %u ms\n", nobutton_grace_ms());
    deliver(ANSWER_NONE);
}

uint64_t hle_cellMsgDialog_tick(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    cellMsgDialog_tick();
    return CELL_OK;
}

uint64_t cellMsgDialogOpen2(uint64_t type64, uint64_t msg_ea, uint64_t callback, uint64_t userdata, uint64_t,
                            uint64_t, uint64_t, uint64_t) {
    const uint32_t type = (uint32_t)type64;
    // The text comes through the checked range, cut at the end of guest memory.
    char message[MESSAGE_MAX];
    const bool has_message = (uint32_t)msg_ea != 0;
    if (has_message) sys_guest_string((uint32_t)msg_ea, message, sizeof message);
    else snprintf(message, sizeof message, "<null>");
    printf("[cellMsgDialog] Open2(type=0x%08X, msg='%s')\n", type, message);
    // Only logged: the new callback replaces the old one below, so the earlier dialog gets no
    // answer.
    if (s_dialog_open) printf("[cellMsgDialog] WARNING: dialog already open, closing previous\n");
    s_dialog_open = 1;
    s_callback = (uint32_t)callback;
    s_userdata = (uint32_t)userdata;
    memset(s_progress, 0, sizeof s_progress);
    // Keeps the timer of an earlier no-button dialog from ending this one.
    s_nobutton_deadline = 0;
    if (has_message) {
        const char* rule = "========================================";
        printf("%s\n[DIALOG] %s\n%s\n", rule, message, rule);
    }
    const uint32_t buttons = type & BUTTONS;
    // Tested before the buttons, so a progress dialog stays open even when its type also has
    // button bits. It gets no deadline, and a tick leaves it alone.
    if (type & TYPE_PROGRESS) {
        printf("[cellMsgDialog] %s dialog opened (waits for Close/Abort)\n", "Progress bar");
        return CELL_OK;
    }
    if (buttons == 0 && nobutton_waits()) {
        printf("[cellMsgDialog] %s dialog opened (waits for Close/Abort)\n", "No-button");
        const uint32_t grace = nobutton_grace_ms();
        // With a grace of 0 the deadline stays 0, and the dialog waits for Close or Abort however
        // long that takes.
        if (grace) s_nobutton_deadline = s_now_ms() + grace;
        return CELL_OK;
    }
    int32_t answer = ANSWER_NONE;
    if (buttons == BUTTONS_OK) {
        printf("[cellMsgDialog] Auto-responding: OK\n");
        answer = ANSWER_YES;
    } else if (buttons == BUTTONS_YESNO) {
        answer = yes_no_answer(has_message ? message : "");
    } else {
        printf("[cellMsgDialog] Auto-responding: NONE (no buttons)\n");
    }
    // Already closed when the answer is queued, so a Close from the game after this returns the
    // not-open error. The queue's result becomes the result of the open call.
    s_dialog_open = 0;
    return cell_plain_code(deliver(answer));
}

uint64_t cellMsgDialogOpen(uint64_t type, uint64_t msg_ea, uint64_t callback, uint64_t userdata, uint64_t a5,
                           uint64_t a6, uint64_t a7, uint64_t a8) {
    return cellMsgDialogOpen2(type, msg_ea, callback, userdata, a5, a6, a7, a8);
}

uint64_t cellMsgDialogClose(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    // The delay is the first floating-point argument: f1 of the caller.
    const ppu_context* ctx = g_active_ctx;
    // The delay is only logged; the dialog closes and its answer is queued within this call.
    printf("[cellMsgDialog] Close(delay=%.1f ms)\n", ctx ? ctx->fpr[1] : 0.0);
    if (!s_dialog_open) return cell_plain_code(CELL_MSGDIALOG_ERROR_NOT_OPEN);
    s_dialog_open = 0;
    s_nobutton_deadline = 0;
    return cell_plain_code(deliver(ANSWER_NONE));
}

// Succeeds even with no dialog open. It forgets the callback but does not touch the queue, where
// an answer may already be waiting.
uint64_t cellMsgDialogAbort(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    printf("[cellMsgDialog] Abort()\n");
    s_dialog_open = 0;
    s_nobutton_deadline = 0;
    s_callback = 0;
    s_userdata = 0;
    return CELL_OK;
}

uint64_t cellMsgDialogProgressBarSetMsg(uint64_t bar, uint64_t msg_ea, uint64_t, uint64_t, uint64_t, uint64_t,
                                        uint64_t, uint64_t) {
    if (uint32_t r = bar_check(bar)) return cell_plain_code(r);
    // A null message is accepted and leaves the bar's former text in place.
    if (!(uint32_t)msg_ea) return CELL_OK;
    progress_bar& b = s_progress[(uint32_t)bar];
    sys_guest_string((uint32_t)msg_ea, b.message, sizeof b.message);
    printf("[cellMsgDialog] ProgressBar[%u] msg='%s'\n", (uint32_t)bar, b.message);
    return CELL_OK;
}

uint64_t cellMsgDialogProgressBarReset(uint64_t bar, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                       uint64_t) {
    if (uint32_t r = bar_check(bar)) return cell_plain_code(r);
    // Only the percentage goes back; the bar's message stays.
    s_progress[(uint32_t)bar].percent = 0;
    printf("[cellMsgDialog] ProgressBar[%u] reset to 0%%\n", (uint32_t)bar);
    return CELL_OK;
}

uint64_t cellMsgDialogProgressBarInc(uint64_t bar, uint64_t delta, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                     uint64_t) {
    if (uint32_t r = bar_check(bar)) return cell_plain_code(r);
    progress_bar& b = s_progress[(uint32_t)bar];
    b.percent += (uint32_t)delta;
    // Caps the sum: 90 and a step of 25 make 115, kept as 100.
    if (b.percent >= 100) b.percent = 100;
    printf("[cellMsgDialog] ProgressBar[%u] = %u%%\n", (uint32_t)bar, b.percent);
    return CELL_OK;
}
