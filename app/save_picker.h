// The save-slot picker: the chooser of the save-data list flows. The
// chooser runs on the guest thread that made the list call, turns the
// library's folder records into rows, shows the picker on the main queue
// through the installed launcher and waits until the player has chosen; the
// picker is a headless controller (rows, counter, preview, confirm state)
// driven by controller port 0 every 1/30 s or by taps, and a text presenter
// prints it as it changes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/terminal_keys.h"
#include "runtime/hle/sysutil/savedata_store.h"

class LauncherController;

// Installs the chooser through the launcher (null removes both).
void telvoro_ios_set_save_picker(LauncherController* launcher);
LauncherController* telvoro_ios_save_picker(void);

// One row.
struct TelvoroSaveSlotModel {
    bool isNewSlot = false;
    std::string dirName, titleText, subText, metaLine, badge, playTime, dateText, sizeText, iconPath;
};

// The rows of a chooser call and the row selected first.
std::vector<TelvoroSaveSlotModel> save_slot_rows(int is_save, const ps3_savedata_detail* entries, int count,
                                                 int focus, const char* new_slot_name, long* selected);
// A field of `width` bytes read to its first NUL, empty unless it is valid
// UTF-8, trimmed of Unicode white space and line breaks at both ends.
std::string save_field_text(const char* field, size_t width);

// The chooser (ps3_savedata_chooser_fn): 1 with the chosen name in out, 0
// for no choice (cancelled, not shown, called on the main thread, or a name
// that does not fit); nothing is written to out unless 1.
int choose_save(int is_save, const ps3_savedata_detail* entries, int count, int focus, const char* new_slot_name,
                char* out, int out_size);

class TelvoroSavePickerController {
public:
    TelvoroSavePickerController(bool is_save, std::vector<TelvoroSaveSlotModel> models, long selected);
    // A picker that goes before it finished answers no choice.
    ~TelvoroSavePickerController();
    TelvoroSavePickerController(const TelvoroSavePickerController&) = delete;
    TelvoroSavePickerController& operator=(const TelvoroSavePickerController&) = delete;

    // Called once with the chosen folder name (none: no choice) after the
    // picker has been dismissed.
    std::function<void(std::optional<std::string> choice)> completion;
    // How the presenter takes the picker away; `done` runs once it is gone.
    std::function<void(std::function<void()> done)> dismiss;
    // Told after every selection display.
    std::function<void(const TelvoroSavePickerController&)> onChanged;

    void viewDidLoad();
    void viewDidAppear();
    void viewWillDisappear();
    void pollController();
    void updateSelectionUI();
    void finishWithChoice(std::optional<std::string> choice);
    void onConfirm();
    void onCancel();
    // A tap on a row: the selected one confirms, another is selected.
    void didSelectRow(long row);
    // One row up or down, where there is one.
    void selectPrevious();
    void selectNext();
    // A key typed on the terminal: up and down move, Enter confirms (the
    // row of the number typed before it, counting from 1, when one was),
    // Escape cancels.
    void onTerminalKey(terminal_key key, int digit);

    // Before viewDidAppear: take the terminal's keys while on screen (when
    // standard input is a terminal) and list every row with its number.
    void setReadsTerminal(bool reads) { reads_terminal_ = reads; }
    bool readsTerminal() const { return terminal_open_; }
    // Typed digits not yet confirmed.
    const std::string& typedNumber() const { return typed_; }

    bool isSave() const { return is_save_; }
    const std::vector<TelvoroSaveSlotModel>& models() const { return models_; }
    long selectedIndex() const { return selected_; }
    const std::string& title() const { return title_; }
    const std::string& counter() const { return counter_; }
    // "file:<path>", "romfs:PS3_GAME/ICON0.PNG" or "symbol:<name>".
    const std::string& previewImage() const { return preview_image_; }
    const std::string& previewTitle() const { return preview_title_; }
    const std::string& previewDetails() const { return preview_details_; }
    bool confirmEnabled() const { return confirm_enabled_; }
    bool padTimerRunning() const { return pad_timer_ != 0; }
    // Polls that found a controller.
    unsigned pollCount() const { return polls_; }

private:
    static void pad_tick(void* self);
    static void time_out(void* self);
    void stop_timer();

    bool is_save_;
    bool prev_stick_up_ = false, prev_stick_down_ = false;
    uint16_t prev_buttons_ = 0;
    std::vector<TelvoroSaveSlotModel> models_;
    long selected_;
    int pad_timer_ = 0, timeout_timer_ = 0;
    long timeout_s_ = 0;
    unsigned polls_ = 0;
    bool reads_terminal_ = false, terminal_open_ = false;
    std::string typed_;
    std::string title_, counter_, preview_image_, preview_title_, preview_details_;
    bool confirm_enabled_ = false;
};

// The text presenter: the counter, the selected row (every row, numbered,
// and the keys when the picker reads the terminal) and the preview.
std::string save_picker_text(const TelvoroSavePickerController& picker);
