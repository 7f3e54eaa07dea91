// The headless message dialog: answers by button field and the MSGDIALOG_*
// switches, delivered only through cellSysutilCheckCallback; progress bars;
// Close and Abort; the no-button deadline on an injected clock; messages
// copied through the checked guest range.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

#include "fresh_process.h"
#include "guest_callback.h"
#include "kit.h"
#include "runtime/core/hle_registry.h"
#include "runtime/hle/sysutil/cellMsgDialog.h"
#include "runtime/lv2/lv2_syscalls.h"

// Opens dialogs that no user will see and checks which answer comes back, when, and what is
// logged. Open2 picks the answer for a button dialog at once and logs it, but the guest callback
// runs only in a later cellSysutilCheckCallback. Progress dialogs, and no-button ones when a
// switch says so, stay open until Close, Abort, a deadline or a second open that replaces them.
// The fixture supplies the clock and the callback; teardown aborts and then checks, so nothing
// queued is left for the next test.
uint64_t cellMsgDialogOpen2(PS3_HLE_PARAMS);
uint64_t cellMsgDialogClose(PS3_HLE_PARAMS);
uint64_t cellMsgDialogAbort(PS3_HLE_PARAMS);
uint64_t cellMsgDialogProgressBarSetMsg(PS3_HLE_PARAMS);
uint64_t cellMsgDialogProgressBarReset(PS3_HLE_PARAMS);
uint64_t cellMsgDialogProgressBarInc(PS3_HLE_PARAMS);
uint64_t cellSysutilCheckCallback(PS3_HLE_PARAMS);

namespace {

constexpr uint32_t MSG = 0x0A300000;
constexpr uint32_t USER = 0x5151;
// NOBUTTON is 0, so PROGRESS | NOBUTTON equals PROGRESS. BOTH is YESNO | OK, which matches neither
// button kind and is answered like a dialog without buttons.
constexpr uint32_t YESNO = 0x10, OK = 0x20, NOBUTTON = 0x00, BOTH = 0x30, PROGRESS = 0x1000;
constexpr uint32_t BAR_ERR = 0x8002B001u, NOT_OPEN = 0x8002B010u;
constexpr uint64_t NONE = (uint64_t)-1;

// Shared by the tests in one process, so a test that depends on time sets it before opening.
uint64_t s_now = 1000;
uint64_t fake_now(void) { return s_now; }

// A null message is passed as guest address 0; otherwise the text is copied with its NUL to MSG,
// where the next open overwrites it.
uint64_t open2(uint32_t type, const char* msg, uint32_t cb) {
    uint32_t ea = 0;
    if (msg) {
        kt::poke_bytes(MSG, msg, strlen(msg) + 1);
        ea = MSG;
    }
    return cellMsgDialogOpen2(type, ea, cb, USER, 0, 0, 0, 0);
}

void check() { cellSysutilCheckCallback(0, 0, 0, 0, 0, 0, 0, 0); }

class MsgDialog : public kt::GuestMemoryTest {
protected:
    void SetUp() override {
        lv2_install_core_hooks();
        // The library takes its time from this function, so the deadline tests need no sleeping.
        cellMsgDialog_set_clock(fake_now);
    }
    // Ends any dialog the test left open and delivers what it queued while
    // the test's callback is still there.
    void TearDown() override {
        kt::StdCapture quiet(1);
        cellMsgDialogAbort(0, 0, 0, 0, 0, 0, 0, 0);
        check();
        cellMsgDialog_set_clock(nullptr);
    }
    // The answers delivered so far (first argument of each call; the user
    // data must come back with each).
    std::vector<uint64_t> answers() {
        std::vector<uint64_t> r;
        for (const auto& a : cb_.calls) {
            EXPECT_EQ(a[1], USER);
            r.push_back(a[0]);
        }
        return r;
    }
    // Destroyed only after TearDown has run, so the check there can still call it.
    kt::GuestCallback cb_;
};

struct answer_case {
    const char* name;
    const char* answer_switch;  // MSGDIALOG_ANSWER, null: unset
    uint32_t type;
    const char* message;
    uint64_t answer;
    const char* line;  // the answer's log line
};

// A row that sets the switch runs alone, since the switch is read once per
// process.
void PrintTo(const answer_case& c, std::ostream* os) { *os << c.name; }

class MsgDialogAnswers : public MsgDialog, public ::testing::WithParamInterface<answer_case> {};

TEST_P(MsgDialogAnswers, AnswerArrivesOnlyInsideTheCheck) {
    const answer_case& c = GetParam();
    if (c.answer_switch) KT_NEEDS_FRESH_PROCESS("MSGDIALOG_ANSWER");
    // Null clears the switch, so a value set outside the test does not change the rows that expect
    // the default.
    kt::set_switch("MSGDIALOG_ANSWER", c.answer_switch);
    kt::StdCapture out(1);
    EXPECT_EQ(open2(c.type, c.message, cb_.opd()), 0u);
    EXPECT_TRUE(cb_.calls.empty()) << "not inside Open2";
    check();
    const std::string text = out.take();
    EXPECT_EQ(answers(), std::vector<uint64_t>{c.answer});
    // The newline in the pattern matters: without it, NO would also match the line NO (prompt
    // offers to abort).
    EXPECT_NE(text.find(std::string("[cellMsgDialog] Auto-responding: ") + c.line + "\n"), std::string::npos) << text;
    EXPECT_EQ(cellMsgDialogClose(0, 0, 0, 0, 0, 0, 0, 0), NOT_OPEN) << "an answered dialog is closed";
}

// Answers are 1 for yes or OK, 2 for no, and NONE without a usable button. The switch is matched
// loosely: 'N' acts like 'no', 'a' and 'A' like 'auto'. In auto mode a yes/no prompt with QUIT,
// Cancel or Abort in its text gets 2, while the overwrite prompt gets 1. An explicit 'yes' wins
// even on a quit prompt, and with the switch unset the yes/no answer is 1.
INSTANTIATE_TEST_SUITE_P(
    Modes, MsgDialogAnswers,
    ::testing::Values(answer_case{"YesNoUnset", nullptr, YESNO, "Overwrite the save?", 1, "YES"},
                      answer_case{"YesNoNo", "no", YESNO, "Overwrite the save?", 2, "NO"},
                      answer_case{"YesNoN", "N", YESNO, "Quit?", 2, "NO"},
                      answer_case{"YesNoYesOnAQuitPrompt", "yes", YESNO, "Quit the game?", 1, "YES"},
                      answer_case{"AutoQuit", "auto", YESNO, "Do you want to QUIT the game?", 2, "NO (prompt offers to abort)"},
                      answer_case{"AutoCancel", "A", YESNO, "Cancel loading?", 2, "NO (prompt offers to abort)"},
                      answer_case{"AutoAbort", "a", YESNO, "Abort the download?", 2, "NO (prompt offers to abort)"},
                      answer_case{"AutoOverwrite", "auto", YESNO, "Overwrite the save?", 1, "YES"},
                      answer_case{"AutoOk", "auto", OK, "Saved.", 1, "OK"},
                      answer_case{"OkWithoutMessage", nullptr, OK, nullptr, 1, "OK"},
                      answer_case{"NoButtons", nullptr, NOBUTTON, "Please wait", NONE, "NONE (no buttons)"},
                      answer_case{"BothButtonBits", nullptr, BOTH, "Odd buttons", NONE, "NONE (no buttons)"}),
    [](const ::testing::TestParamInfo<answer_case>& i) { return std::string(i.param.name); });

TEST_F(MsgDialog, LogsTheMessageBetweenRulesAndNullAsNull) {
    kt::StdCapture out(1);
    open2(OK, "Saved.", cb_.opd());
    // No warning about an open dialog appears between the two: the first counts as closed once
    // Open2 has chosen its answer, before any check. Without text the rule lines are left out too.
    open2(OK, nullptr, 0);
    const std::string rule(40, '=');
    EXPECT_EQ(out.take(), "[cellMsgDialog] Open2(type=0x00000020, msg='Saved.')\n" + rule + "\n[DIALOG] Saved.\n" +
                              rule + "\n[cellMsgDialog] Auto-responding: OK\n"
                              "[cellMsgDialog] Open2(type=0x00000020, msg='<null>')\n"
                              "[cellMsgDialog] Auto-responding: OK\n");
}

// A message that runs into the end of guest memory is cut there, never read
// beyond it.
TEST_F(MsgDialog, AMessageAtTheEndOfGuestMemoryStopsThere) {
    const uint32_t end = (uint32_t)vm_limit();
    // Five bytes fill the space up to the limit exactly, so reading a sixth would already be
    // outside.
    const uint32_t at = end - 5;
    kt::poke_bytes(at, "ABCDE", 5);  // no NUL before the end
    kt::StdCapture out(1);
    EXPECT_EQ(cellMsgDialogOpen2(OK, at, cb_.opd(), USER, 0, 0, 0, 0), 0u);
    // The quote right after E shows that the cut comes exactly at the end.
    EXPECT_NE(out.take().find("msg='ABCDE')\n"), std::string::npos);
}

TEST_F(MsgDialog, ProgressBarsCapAtOneHundredAndCheckIndexThenState) {
    kt::StdCapture out(1);
    EXPECT_EQ(cellMsgDialogProgressBarInc(2, 1, 0, 0, 0, 0, 0, 0), BAR_ERR) << "index before state";
    EXPECT_EQ(cellMsgDialogProgressBarInc(0, 1, 0, 0, 0, 0, 0, 0), NOT_OPEN);
    EXPECT_EQ(cellMsgDialogProgressBarReset(1, 0, 0, 0, 0, 0, 0, 0), NOT_OPEN);
    EXPECT_EQ(open2(PROGRESS | NOBUTTON, "Loading", cb_.opd()), 0u);
    EXPECT_EQ(cellMsgDialogProgressBarInc(0, 150, 0, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(cellMsgDialogProgressBarInc(1, 40, 0, 0, 0, 0, 0, 0), 0u);
    // The add is 32-bit and wraps before the cap applies: 40 + 0xFFFFFFF0 is 40 - 16 = 24, not
    // 100.
    EXPECT_EQ(cellMsgDialogProgressBarInc(1, 0xFFFFFFF0u, 0, 0, 0, 0, 0, 0), 0u);  // wraps to 24
    EXPECT_EQ(cellMsgDialogProgressBarInc(2, 1, 0, 0, 0, 0, 0, 0), BAR_ERR);
    EXPECT_EQ(cellMsgDialogProgressBarReset(0, 0, 0, 0, 0, 0, 0, 0), 0u);
    kt::poke_bytes(MSG + 0x100, "step 2", 7);
    EXPECT_EQ(cellMsgDialogProgressBarSetMsg(1, MSG + 0x100, 0, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(cellMsgDialogProgressBarSetMsg(1, 0, 0, 0, 0, 0, 0, 0), 0u);
    const std::string text = out.take();
    EXPECT_NE(text.find("[cellMsgDialog] Progress bar dialog opened (waits for Close/Abort)\n"
                        "[cellMsgDialog] ProgressBar[0] = 100%\n"
                        "[cellMsgDialog] ProgressBar[1] = 40%\n"
                        "[cellMsgDialog] ProgressBar[1] = 24%\n"
                        "[cellMsgDialog] ProgressBar[0] reset to 0%\n"
                        "[cellMsgDialog] ProgressBar[1] msg='step 2'\n"),
              std::string::npos)
        << text;
    check();
    EXPECT_TRUE(cb_.calls.empty()) << "a progress dialog waits";
}

TEST_F(MsgDialog, CloseDeliversNoneAndAbortDeliversNothing) {
    kt::StdCapture out(1);
    open2(PROGRESS, "Copying", cb_.opd());
    EXPECT_EQ(cellMsgDialogAbort(0, 0, 0, 0, 0, 0, 0, 0), 0u);
    // Abort queues nothing, unlike Close, which queues NONE for the next check.
    check();
    EXPECT_TRUE(cb_.calls.empty());
    EXPECT_EQ(cellMsgDialogProgressBarInc(0, 1, 0, 0, 0, 0, 0, 0), NOT_OPEN) << "closed by Abort";
    open2(PROGRESS, "Copying", cb_.opd());
    EXPECT_EQ(cellMsgDialogClose(0, 0, 0, 0, 0, 0, 0, 0), 0u);
    EXPECT_TRUE(cb_.calls.empty());
    check();
    EXPECT_EQ(answers(), std::vector<uint64_t>{NONE});
    EXPECT_EQ(cellMsgDialogClose(0, 0, 0, 0, 0, 0, 0, 0), NOT_OPEN);
}

TEST_F(MsgDialog, ASecondOpenReplacesTheFirstCallbackWithoutAnAnswer) {
    kt::StdCapture out(1);
    open2(PROGRESS, "First", 0x0A3F1000);  // a descriptor that is never called
    // This dialog answers itself in Open2, so the single check below delivers its 1.
    open2(OK, "Second", cb_.opd());
    EXPECT_NE(out.take().find("[cellMsgDialog] WARNING: dialog already open, closing previous\n"), std::string::npos);
    check();
    EXPECT_EQ(answers(), std::vector<uint64_t>{1});
}

TEST_F(MsgDialog, AWaitingNoButtonDialogIsDismissedAtTheFirstCheckAfterItsGrace) {
    KT_NEEDS_FRESH_PROCESS("MSGDIALOG_NOBUTTON_WAITS and MSGDIALOG_AUTODISMISS_MS");
    kt::set_switch("MSGDIALOG_NOBUTTON_WAITS", "");
    kt::set_switch("MSGDIALOG_AUTODISMISS_MS", "500");
    kt::StdCapture out(1);
    // The deadline counts from the open: 1000 + 500 = 1500. At 1499 the dialog still waits and at
    // 1500 it is dismissed, so the limit itself is included.
    s_now = 1000;
    EXPECT_EQ(open2(NOBUTTON, "Connecting", cb_.opd()), 0u);
    check();
    s_now = 1499;
    check();
    EXPECT_TRUE(cb_.calls.empty()) << "499 ms in";
    s_now = 1500;
    check();
    EXPECT_EQ(answers(), std::vector<uint64_t>{NONE});
    const std::string text = out.take();
    EXPECT_NE(text.find("[cellMsgDialog] No-button dialog opened (waits for Close/Abort)\n"), std::string::npos);
    EXPECT_NE(text.find("[cellMsgDialog] no-button dialog auto-dismissed after 500 ms\n"), std::string::npos);
    s_now = 9000;
    check();
    EXPECT_EQ(cb_.calls.size(), 1u) << "dismissed once";
    EXPECT_EQ(cellMsgDialogClose(0, 0, 0, 0, 0, 0, 0, 0), NOT_OPEN);
}

TEST_F(MsgDialog, AGraceOfZeroWaitsForClose) {
    KT_NEEDS_FRESH_PROCESS("MSGDIALOG_NOBUTTON_WAITS and MSGDIALOG_AUTODISMISS_MS");
    kt::set_switch("MSGDIALOG_NOBUTTON_WAITS", "1");
    kt::set_switch("MSGDIALOG_AUTODISMISS_MS", "0");
    kt::StdCapture out(1);
    s_now = 1000;
    open2(NOBUTTON, "Connecting", cb_.opd());
    // This is 999 seconds after the open. A grace of zero thus means no deadline, not one that has
    // already passed.
    s_now = 1000000;
    check();
    EXPECT_TRUE(cb_.calls.empty());
    // The dialog is still open, so Close succeeds and queues the NONE that the check then
    // delivers.
    EXPECT_EQ(cellMsgDialogClose(0, 0, 0, 0, 0, 0, 0, 0), 0u);
    check();
    EXPECT_EQ(answers(), std::vector<uint64_t>{NONE});
}

}  // namespace
