// The save-slot picker: the rows made of the library's records, and the
// chooser with a worker thread as the guest, the test's thread running the
// main queue and a virtual pad on port 0.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <stb_image_write.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "app/save_picker.h"
#include "input/telvoro_controllers.h"
#include "child.h"
#include "fixtures.h"
#include "launcher_kit.h"
#include "virtual_pad.h"
#include "waits.h"

namespace {

// Checks how save records become picker rows, how the picker presents them, and how a choice
// returns to a blocked guest. The first tests call save_slot_rows and the controller directly. The
// SavePicker tests go through choose, which runs choose_save on a second thread while the test's
// thread runs the main queue, where a timer plays a script of steps. The guest stops the queue
// once it has its answer, and only after the join are the result and the output buffer checked.
// The parameterised suites send pad buttons, window keys, terminal keys and buffer sizes along
// that same path.
ps3_savedata_detail slot_record(const char* name, const char* title = "", const char* detail = "", int64_t mtime = 0,
                           uint32_t size_kb = 0) {
    ps3_savedata_detail d = {};
    // Fields fill their whole width, unterminated, when full.
    memcpy(d.dir_name, name, std::min(strlen(name), sizeof d.dir_name));
    memcpy(d.title, title, std::min(strlen(title), sizeof d.title));
    memcpy(d.detail, detail, std::min(strlen(detail), sizeof d.detail));
    d.mtime = mtime;
    d.size_kb = size_kb;
    return d;
}

TEST(SaveSlotRows, SlotNumbersTitlesBadgesAndDates) {
    // Dates are shown in local time, so the zone is fixed; tzset makes the C library take up the
    // changed variable.
    kt::set_switch("TZ", "UTC");
    tzset();
    const struct {
        // The slot number comes from the digits after the hyphen: "KXPA41862-3" gives 03. A name
        // without such a number, "SAVEDATA" or "A-1b", gives 01 here.
        ps3_savedata_detail rec;
        // A name line in the detail text replaces the title, and an empty "Name:" is passed over
        // for the "Nom: Y" after it. Wide and non-breaking spaces are trimmed too. A blank or
        // malformed UTF-8 title is replaced by the slot number, which then drops out of the meta
        // line.
        const char* title;
        // An mtime of 0 reads as an unknown date; 86400 + 3600 + 120 seconds is one day, one hour
        // and two minutes after the epoch, 1970-01-02 01:02.
        const char* meta;
        // The badge follows the language of the play time label: "Spielzeit" gives DE and "PLAY
        // TIME" gives EN. Without a valid time there is no badge.
        const char* badge;
        // Minutes need two digits and must be below 60, so 12:5:09 and 12:75:09 both give no play
        // time.
        const char* play;
    } cases[] = {
        {slot_record("KXPA41862-3"), "Slot 03", "Unknown date", "", ""},
        {slot_record("KXPA41862-12", "Telvoro"), "Telvoro", "Slot 12  \xC2\xB7  Unknown date", "", ""},
        {slot_record("SAVEDATA", "T", "", 86400 + 3600 + 120), "T", "Slot 01  \xC2\xB7  1970-01-02  01:02", "", ""},
        {slot_record("A-1b", "T"), "T", "Slot 01  \xC2\xB7  Unknown date", "", ""},
        {slot_record("S-1", "T", "Spielzeit: 12:05:09"), "T", "Slot 01  \xC2\xB7  12:05:09  \xC2\xB7  Unknown date", "DE",
         "12:05:09"},
        {slot_record("S-1", "T", "Spielzeit: 12:5:09"), "T", "Slot 01  \xC2\xB7  Unknown date", "", ""},
        {slot_record("S-1", "T", "Spielzeit: 12:75:09"), "T", "Slot 01  \xC2\xB7  Unknown date", "", ""},
        {slot_record("S-1", "T", "Level 3\n nombre :  X \nPLAY TIME: 1:00:00"), "X",
         "Slot 01  \xC2\xB7  1:00:00  \xC2\xB7  Unknown date", "EN", "1:00:00"},
        {slot_record("S-1", "T", "Name:\nNom: Y"), "Y", "Slot 01  \xC2\xB7  Unknown date", "", ""},
        {slot_record(" \t S-2 \n", "\xE3\x80\x80Titel\xC2\xA0"), "Titel", "Slot 02  \xC2\xB7  Unknown date", "", ""},
        {slot_record("S-1", "bad \xC0\xAF utf8"), "Slot 01", "Unknown date", "", ""},  // overlong form
        {slot_record("S-1", "\xED\xA0\x80"), "Slot 01", "Unknown date", "", ""},       // a surrogate
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rec.dir_name);
        // Starts at a value no row has, so the 0 expected below must have been written by the
        // call.
        long selected = -1;
        // A focus of -1 matches no record, and the first row is selected.
        const std::vector<TelvoroSaveSlotModel> rows = save_slot_rows(0, &c.rec, 1, -1, nullptr, &selected);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].titleText, c.title);
        EXPECT_EQ(rows[0].metaLine, c.meta);
        EXPECT_EQ(rows[0].badge, c.badge);
        EXPECT_EQ(rows[0].playTime, c.play);
        EXPECT_EQ(selected, 0);
    }
}

TEST(SaveSlotRows, BlankNamesGiveNoRowAndTheNewSlotLeads) {
    const ps3_savedata_detail recs[] = {slot_record("A-01", "", "", 0, 12), slot_record("  "), slot_record("B-02")};
    long selected = -1;
    std::vector<TelvoroSaveSlotModel> rows = save_slot_rows(0, recs, 3, 1, nullptr, &selected);
    // The record with only spaces in its name is dropped, so B-02 is record 2 but row 1.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(selected, 0);  // the blank record was focused
    EXPECT_EQ(rows[0].sizeText, "12 KB");
    EXPECT_EQ(rows[1].dirName, "B-02");
    // The focus counts records, not rows. Record 2 is B-02, which lands on row 2 because the new
    // slot adds a row in front and the blank record takes one away.
    rows = save_slot_rows(1, recs, 3, 2, " NEW-03 ", &selected);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_TRUE(rows[0].isNewSlot);
    EXPECT_EQ(rows[0].dirName, "NEW-03");
    EXPECT_EQ(rows[0].titleText, "New Game");
    EXPECT_EQ(rows[0].metaLine, "Create slot · NEW-03");
    EXPECT_EQ(selected, 2);
    EXPECT_EQ(save_slot_rows(0, recs, 3, 0, "NEW", &selected).size(), 2u);  // a load has no new slot
}

using lk::LauncherTest;

// The game's icon: the unpacked game's in Documents first, then the
// mounted image's; an own ICON0.PNG beats both.
TEST_F(LauncherTest, SaveIconsComeFromTheSaveThenTheGame) {
    // Two by two pixels of four bytes each make the 16 bytes.
    const std::string png_bytes = lk::png(2, 2, std::vector<uint8_t>(16, 0xFF));
    ASSERT_FALSE(png_bytes.empty());
    lk::write(docs.path() + "/save/ICON0.PNG", png_bytes);
    ps3_savedata_detail recs[] = {slot_record("A-01"), slot_record("B-02")};
    // Only the first record gets a folder, so B-02 has no icon of its own and shows the fallbacks
    // below.
    strcpy(recs[0].path, (docs.path() + "/save").c_str());

    long selected;
    std::vector<TelvoroSaveSlotModel> rows = save_slot_rows(0, recs, 2, 0, nullptr, &selected);
    EXPECT_EQ(rows[0].iconPath, docs.path() + "/save/ICON0.PNG");
    EXPECT_EQ(rows[1].iconPath, "");
    {
        // Row 1 is selected, so the preview is that of B-02; with no game icon to be found it
        // shows a symbol.
        TelvoroSavePickerController picker(false, rows, 1);
        picker.viewDidLoad();
        EXPECT_EQ(picker.previewImage(), "symbol:internaldrive");
    }
    using namespace romfs_tree;
    std::string err;
    const std::string image = docs.path() + "/romfs.img";
    ASSERT_EQ(romfs_write_image(dir("", {dir("PS3_GAME", {file("ICON0.PNG", png_bytes)})}), image, &err), 0) << err;
    ASSERT_EQ(telvoro_ios_romfs_mount(image.c_str()), 0);
    {
        // These rows were built before the mount and still have an empty icon path, so it is the
        // picker itself that finds the mounted image's icon.
        TelvoroSavePickerController picker(false, rows, 1);
        picker.viewDidLoad();
        EXPECT_EQ(picker.previewImage(), "romfs:PS3_GAME/ICON0.PNG");
    }
    lk::write(game_folder() + "/PS3_GAME/ICON0.PNG", png_bytes);
    // The rows are built again because the icon path is filled in here; the image is still
    // mounted, yet the file in the game folder wins.
    rows = save_slot_rows(0, recs, 2, 0, nullptr, &selected);
    EXPECT_EQ(rows[1].iconPath, game_folder() + "/PS3_GAME/ICON0.PNG");
}

TEST_F(LauncherTest, ThePreviewAndTheEmptyState) {
    kt::set_switch("TZ", "UTC");
    tzset();
    // An mtime of 1 is not 0, so it counts as a known date and shows as the first minute of 1970.
    const ps3_savedata_detail rec = slot_record("A-01", "Title", "Play Time: 2:00:01", 1, 40);
    long selected;
    TelvoroSavePickerController picker(true, save_slot_rows(1, &rec, 1, 0, nullptr, &selected), selected);
    picker.viewDidLoad();
    EXPECT_EQ(picker.title(), "SAVE GAME");
    EXPECT_EQ(picker.counter(), "01 / 01");
    EXPECT_TRUE(picker.confirmEnabled());
    EXPECT_EQ(picker.previewTitle(), "Title");
    EXPECT_EQ(picker.previewDetails(), "Time: 2:00:01\nDate: 1970-01-01  00:00\nSize: 40 KB\nFolder: A-01");

    // With no rows the starting index 0 becomes -1, so nothing is selected and confirming is
    // disabled.
    TelvoroSavePickerController empty(false, {}, 0);
    empty.viewDidLoad();
    EXPECT_EQ(empty.selectedIndex(), -1);
    EXPECT_EQ(empty.counter(), "00 / 00");
    EXPECT_FALSE(empty.confirmEnabled());
    EXPECT_EQ(empty.previewImage(), "symbol:tray");
    EXPECT_EQ(empty.previewTitle(), "No saved games");
}

// The chooser with a worker as the guest; the test's thread runs the main
// queue and a script of steps, each waiting for its condition.
class SavePicker : public LauncherTest {
protected:
    // The condition is tried on each tick until it holds; then the action runs once, on the thread
    // that runs the main queue.
    struct step {
        std::function<bool()> ready;
        std::function<void()> act;
    };
    std::unique_ptr<LauncherController> launcher;
    std::vector<step> script;
    // Index of the next step to run; once it reaches the script's size, ticks only watch the
    // deadline.
    size_t at = 0;
    std::chrono::steady_clock::time_point deadline;
    int result = -1;
    char out[32];
    std::vector<ps3_savedata_detail> recs = {slot_record("SAVE-01"), slot_record("SAVE-02"), slot_record("SAVE-03")};

    // The launcher is registered last, when the base fixture, the controllers and the launcher
    // itself are ready.
    void SetUp() override {
        LauncherTest::SetUp();
        telvoro_controllers_install();
        launcher = std::make_unique<LauncherController>(&services);
        telvoro_ios_set_save_picker(launcher.get());
        // The filler lets a test tell a buffer that was left alone from one holding an empty name.
        memset(out, '#', sizeof out);
    }
    // Unregisters the launcher while it still exists, since the fixture's members are destroyed
    // only after TearDown.
    void TearDown() override {
        telvoro_ios_set_save_picker(nullptr);
        LauncherTest::TearDown();
    }
    // The pad made last takes port 0.
    void on_port_zero() {
        // The monitor's own refresh is posted; the queue runs only later.
        kt::controllers_settle();
        telvoro_controller_monitor()->refresh();
        uint16_t mask;
        // A return of 1 shows that port 0 has a pad; the mask is not looked at.
        ASSERT_EQ(telvoro_ios_gc_poll(0, &mask, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 1);
    }
    // Null when no picker is up and also once the launcher has been destroyed, which a step or the
    // deadline can do.
    TelvoroSavePickerController* picker() { return launcher ? launcher->presentedPicker() : nullptr; }
    // The picker is up and has polled n more times than it had.
    std::function<bool()> polled(unsigned n) {
        // The count is shared because std::function copies the lambda, and the copies must agree
        // on one starting point. ~0u marks a start not yet taken.
        auto base = std::make_shared<unsigned>(~0u);
        return [this, n, base] {
            if (!picker()) return false;
            // Counting starts when the step is first tried with a picker up, not when the script
            // is built. With a count of 7 at that moment, polled(3) holds from 10 on.
            if (*base == ~0u) *base = picker()->pollCount();
            return picker()->pollCount() >= *base + n;
        };
    }
    static void tick(void* self) {
        SavePicker* t = static_cast<SavePicker*>(self);
        // At most one step runs in a tick. The index moves on before the action is called, so an
        // action that destroys the launcher is not run again.
        if (t->at < t->script.size() && t->script[t->at].ready()) t->script[t->at++].act();
        // Out of time: the launcher goes, and its picker answers the guest.
        if (std::chrono::steady_clock::now() > t->deadline && t->launcher) {
            ADD_FAILURE() << "the script stopped at step " << t->at;
            // Clearing the pointer also makes the test above false, so the failure is reported
            // only once.
            t->launcher.reset();
        }
    }
    // Runs the chooser on a worker while the script runs here.
    void choose(int focus, int out_size = 32, int is_save = 0, const char* new_name = nullptr) {
        deadline = std::chrono::steady_clock::now() + kt::k_hang_cap;
        // The timer runs before the guest starts, so the deadline also covers a picker that never
        // appears.
        const int timer = host_timer_start(1000000, tick, this);
        std::thread guest([&] {
            result = choose_save(is_save, recs.data(), (int)recs.size(), focus, new_name, out, out_size);
            // Stopping from the guest keeps the main queue running until choose_save has returned,
            // whichever way it was answered.
            host_main_queue_stop();
        });
        host_main_queue_run();
        host_timer_cancel(timer);
        // After the join the guest's writes to result and out are visible to this thread, and the
        // tests read them only then.
        guest.join();
    }
};

// This thread is the one that runs the main queue, so waiting here for an answer could never end.
// The call returns 0 at once and leaves the buffer alone.
TEST_F(SavePicker, OnTheMainThreadOrWithoutRoomNothingIsShown) {
    EXPECT_EQ(choose_save(0, recs.data(), 3, 0, nullptr, out, 32), 0);
    EXPECT_EQ(out[0], '#');
    EXPECT_EQ(launcher->presentedPicker(), nullptr);
}

TEST_F(SavePicker, HeldCrossWaitsForARelease) {
    kt::VirtualPad pad(kt::k_sony, kt::k_dualshock4, "DS4");
    on_port_zero();
    // Cross goes down before the picker opens, as when the player is still holding the press that
    // led to it.
    pad.button(SDL_CONTROLLER_BUTTON_A, true);
    kt::controllers_settle();
    // Three polls with cross held must leave the picker open on row 1. After the release has been
    // polled, a new press confirms that row, SAVE-02.
    script = {
        {polled(3), [&] {
             EXPECT_EQ(picker()->selectedIndex(), 1);
             pad.button(SDL_CONTROLLER_BUTTON_A, false);
         }},
        {polled(2), [&] { pad.button(SDL_CONTROLLER_BUTTON_A, true); }},
    };
    choose(1);
    EXPECT_EQ(result, 1);
    EXPECT_STREQ(out, "SAVE-02");
    EXPECT_EQ(launcher->presentedPicker(), nullptr);
}

TEST_F(SavePicker, AHeldStickMovesOneRow) {
    kt::VirtualPad pad(kt::k_sony, kt::k_dualshock4, "DS4");
    on_port_zero();
    // From row 2 the stick, pushed fully up, moves to row 1. Four more polls with it still held
    // must not move on to row 0, so cross then picks SAVE-02.
    script = {
        {polled(1), [&] { pad.axis(SDL_CONTROLLER_AXIS_LEFTY, -32768); }},
        {[&] { return picker()->selectedIndex() == 1; }, [] {}},
        {polled(4), [&] {
             EXPECT_EQ(picker()->selectedIndex(), 1);
             EXPECT_EQ(picker()->counter(), "02 / 03");
             pad.button(SDL_CONTROLLER_BUTTON_A, true);
         }},
    };
    choose(2);
    EXPECT_EQ(result, 1);
    EXPECT_STREQ(out, "SAVE-02");
}

// Buttons pressed together at the first row: up cannot move, so cross
// confirms; circle cancels.
struct press_case {
    std::vector<SDL_GameControllerButton> buttons;
    int result;
    // Null means that no name is expected and the buffer must be untouched.
    const char* name;
};
class SavePickerPress : public SavePicker, public ::testing::WithParamInterface<press_case> {};

TEST_P(SavePickerPress, AtTheFirstRow) {
    kt::VirtualPad pad(kt::k_sony, kt::k_dualshock4, "DS4");
    on_port_zero();
    // The buttons go down within one step, not one step each, so that they count as pressed
    // together.
    script = {{polled(1), [&] {
                   for (SDL_GameControllerButton b : GetParam().buttons) pad.button(b, true);
               }}};
    choose(0);
    EXPECT_EQ(result, GetParam().result);
    if (GetParam().name) EXPECT_STREQ(out, GetParam().name);
    else EXPECT_EQ(out[0], '#');
}
INSTANTIATE_TEST_SUITE_P(
    Buttons, SavePickerPress,
    ::testing::Values(press_case{{SDL_CONTROLLER_BUTTON_DPAD_UP, SDL_CONTROLLER_BUTTON_A}, 1, "SAVE-01"},
                      press_case{{SDL_CONTROLLER_BUTTON_B}, 0, nullptr}));

// "SAVE-01" is 7 bytes: it fits 8 with its NUL, not 7.
struct fit_case {
    int out_size, result;
};
class SavePickerFit : public SavePicker, public ::testing::WithParamInterface<fit_case> {};

TEST_P(SavePickerFit, ANameMustFitWithItsNul) {
    // Choosing the row that is already selected confirms it, so one call is enough here.
    script = {{[&] { return picker() != nullptr; }, [&] { picker()->didSelectRow(picker()->selectedIndex()); }}};
    // The buffer really has 32 bytes and only the stated size changes. With 7 the choice is
    // refused, not shortened.
    choose(0, GetParam().out_size);
    EXPECT_EQ(result, GetParam().result);
    if (GetParam().result) EXPECT_STREQ(out, "SAVE-01");
    else EXPECT_EQ(out[0], '#');
}
INSTANTIATE_TEST_SUITE_P(Sizes, SavePickerFit, ::testing::Values(fit_case{8, 1}, fit_case{7, 0}));

// The window's keys: up and down move a row (not past either end), Enter
// confirms, Escape cancels; no other key acts.
struct key_case {
    std::vector<SDL_Scancode> keys;
    int result;
    const char* name;
};
class SavePickerWindowKeys : public SavePicker, public ::testing::WithParamInterface<key_case> {};

TEST_P(SavePickerWindowKeys, Choose) {
    // The keys are all tapped within one step, so each acts on the row the one before it left
    // selected.
    script = {{[&] { return picker() != nullptr; },
               [&] {
                   for (SDL_Scancode k : GetParam().keys) lk::tap(*launcher, k);
               }}};
    choose(0);
    EXPECT_EQ(result, GetParam().result);
    if (GetParam().name) EXPECT_STREQ(out, GetParam().name);
    else EXPECT_EQ(out[0], '#');
}
// From row 0 of three, three downs go to rows 1, 2 and 2 again, so Return gives SAVE-03. In the
// second case up stays at row 0, Z does nothing, and the keypad's Enter confirms like Return.
INSTANTIATE_TEST_SUITE_P(
    Keys, SavePickerWindowKeys,
    ::testing::Values(
        key_case{{SDL_SCANCODE_DOWN, SDL_SCANCODE_DOWN, SDL_SCANCODE_DOWN, SDL_SCANCODE_RETURN}, 1, "SAVE-03"},
        key_case{{SDL_SCANCODE_UP, SDL_SCANCODE_Z, SDL_SCANCODE_KP_ENTER}, 1, "SAVE-01"},
        key_case{{SDL_SCANCODE_DOWN, SDL_SCANCODE_ESCAPE}, 0, nullptr}));

TEST_F(SavePicker, TapsSelectThenConfirm) {
    // The rows are NEW-09, SAVE-01, SAVE-02 and SAVE-03, and focus 0 starts on SAVE-01 at row 1.
    // The first tap only moves to row 2; the second, on the selected row, confirms.
    script = {{[&] { return picker() != nullptr; }, [&] { picker()->didSelectRow(2); }},
              {[&] { return picker()->selectedIndex() == 2; }, [&] { picker()->didSelectRow(2); }}};
    choose(0, 32, 1, "NEW-09");
    EXPECT_EQ(result, 1);
    EXPECT_STREQ(out, "SAVE-02");  // row 0 is the new slot
}

// Keys from the terminal: down moves, a row's number and Enter choose that
// row, Enter alone the selected one, Escape cancels; a number past the rows
// chooses nothing.
struct keys_case {
    // The number matters only for a digit key; the other keys pass 0.
    std::vector<std::pair<terminal_key, int>> keys;
    int result;
    const char* name;
};
class SavePickerKeys : public SavePicker, public ::testing::WithParamInterface<keys_case> {};

TEST_P(SavePickerKeys, MoveChooseAndCancel) {
    // The picker is looked up again before each key, because a key may have closed it.
    script = {{[&] { return picker() != nullptr; }, [&] {
                   for (const auto& [key, digit] : GetParam().keys)
                       if (picker()) picker()->onTerminalKey(key, digit);
               }}};
    choose(1);
    EXPECT_EQ(result, GetParam().result);
    if (GetParam().name) EXPECT_STREQ(out, GetParam().name);
    else EXPECT_EQ(out[0], '#');
}
// Each case starts on row 1. Down and Enter give row 2, SAVE-03, while digit 1 means the first
// row. Digit 9 with Enter leaves the picker open on row 1, so up and Enter then give SAVE-01.
INSTANTIATE_TEST_SUITE_P(
    Keys, SavePickerKeys,
    ::testing::Values(keys_case{{{TERMINAL_KEY_DOWN, 0}, {TERMINAL_KEY_ENTER, 0}}, 1, "SAVE-03"},
                      keys_case{{{TERMINAL_KEY_DIGIT, 1}, {TERMINAL_KEY_ENTER, 0}}, 1, "SAVE-01"},
                      keys_case{{{TERMINAL_KEY_DIGIT, 9},
                                 {TERMINAL_KEY_ENTER, 0},
                                 {TERMINAL_KEY_UP, 0},
                                 {TERMINAL_KEY_ENTER, 0}},
                                1,
                                "SAVE-01"},
                      keys_case{{{TERMINAL_KEY_DOWN, 0}, {TERMINAL_KEY_ESCAPE, 0}}, 0, nullptr}));

// With PS3_SAVEDATA_PICKER_TIMEOUT nobody answering is no choice, said in
// one line; without it the picker waits.
TEST_F(SavePicker, ATimeoutAnswersNoChoice) {
    kt::set_switch("PS3_SAVEDATA_PICKER_TIMEOUT", "1");
    kt::StdCapture err(2);
    // The script is empty, so only the timeout can answer.
    choose(0);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(out[0], '#');
    EXPECT_NE(err.take().find("[savedata] picker: no choice after 1 s (PS3_SAVEDATA_PICKER_TIMEOUT)\n"),
              std::string::npos);
    // Removed again so that later tests in this process wait without a limit.
    kt::set_switch("PS3_SAVEDATA_PICKER_TIMEOUT", nullptr);
}

// Reading the terminal, the picker lists every row with its number and the
// keys; otherwise only the selected row.
TEST(SavePickerText, ListsEveryRowWhenItReadsTheTerminal) {
    long selected = 0;
    const ps3_savedata_detail recs[] = {slot_record("SAVE-01"), slot_record("SAVE-02")};
    const std::vector<TelvoroSaveSlotModel> rows = save_slot_rows(0, recs, 2, 1, nullptr, &selected);
    TelvoroSavePickerController plain(false, rows, selected);
    plain.viewDidLoad();
    const std::string text = save_picker_text(plain);
    EXPECT_NE(text.find("> Slot 02"), std::string::npos) << text;
    EXPECT_EQ(text.find("Slot 01"), std::string::npos) << text;
    EXPECT_EQ(text.find("Up and Down"), std::string::npos) << text;

    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    kt::TempDir tmp;
    const std::string shown = tmp.path() + "/shown.txt";
    // A child process is used because a new session and a replaced standard input would otherwise
    // stay with the whole test program.
    const int st = kt::in_child([&] {
        // Only a session leader without a controlling terminal can take one, so setsid must come
        // before the ioctl. The different exit codes show which step failed.
        setsid();
        if (ioctl(slave, TIOCSCTTY, 0) != 0 || dup2(slave, 0) < 0) _exit(3);
        TelvoroSavePickerController p(false, rows, selected);
        p.setReadsTerminal(true);
        p.viewDidLoad();
        p.viewDidAppear();
        if (!p.readsTerminal()) _exit(4);
        // The child's memory is not shared with the parent, so the text goes back through a file.
        kt::write_file(shown, save_picker_text(p));
        // Leaving the screen must also close the terminal keys, which the next check confirms.
        p.viewWillDisappear();
        if (terminal_keys_are_open()) _exit(5);
    });
    // The master end stays open until the child has finished; closing it earlier would hang up the
    // child's terminal.
    close(master);
    close(slave);
    // The exit code means something only if the child ended normally, so this is checked first.
    ASSERT_TRUE(WIFEXITED(st));
    ASSERT_EQ(WEXITSTATUS(st), 0);
    const std::string listed = kt::file_text(shown);
    for (const char* line : {"LOAD GAME · Telvoro: Vandrell  02 / 02\n", "  1  Slot 01", "> 2  Slot 02",
                             "Up and Down move, Enter chooses, Escape cancels; or type a row's number and Enter.\n"})
        EXPECT_NE(listed.find(line), std::string::npos) << line << "\n" << listed;
}

TEST_F(SavePicker, APickerTornDownUnansweredAnswersNoChoice) {
    // Destroying the launcher takes its picker down while the guest is still waiting, and the
    // guest must then be released with 0.
    script = {{[&] { return picker() != nullptr; }, [&] { launcher.reset(); }}};
    choose(0);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(out[0], '#');
}

TEST_F(SavePicker, ABusyLauncherOrNoneAnswersNoChoice) {
    // The open quick menu keeps the launcher busy, so the guest gets its answer without any script
    // step.
    launcher->openInGameQuickMenuFromView();
    choose(0);
    EXPECT_EQ(result, 0);
}

}  // namespace
