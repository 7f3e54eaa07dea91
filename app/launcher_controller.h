// LauncherController: the launcher as a headless controller. It scans
// Documents for the game's data, prepares the save folder, starts the game
// (identity check, environment, game surface, touch overlay, motion, movie
// layer, save picker, the "Telvoro PPU" thread) and ends the session when
// the guest returns; it keeps the three status lines (data, controller,
// Metal), the settings card's actions, the layout editor and the in-game
// quick menu. Every method runs on the main queue's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/game_data.h"
#include "app/game_surface.h"
#include "app/hero_icon.h"
#include "app/perf_readout.h"
#include "app/sdl_input.h"
#include "app/settings_card.h"
#include "app/shell_views.h"
#include "app/window_input.h"
#include "input/telvoro_sixaxis.h"
#include "input/telvoro_touch.h"

class GameWindow;
class TelvoroControllerMonitor;
class TelvoroSavePickerController;

enum launcher_status_line : int {
    LAUNCHER_STATUS_DATA,
    LAUNCHER_STATUS_PAD,
    LAUNCHER_STATUS_METAL,
};

// The quick menu as opened: its title and the entries' titles, in order;
// the last is Close. The keys move the selection through the entries.
struct quick_menu {
    std::string title;
    std::vector<std::string> entries;
    size_t selected = 0;
};

class LauncherController {
public:
    // Null services: the runtime's runner and pad library.
    explicit LauncherController(const guest_start_services* services = nullptr);
    ~LauncherController();
    LauncherController(const LauncherController&) = delete;
    LauncherController& operator=(const LauncherController&) = delete;

    // The screen's start: defaults registered, the controller monitor set
    // up, the first scan.
    void viewDidLoad();
    // The scan; sender null at launch, non-null when the application
    // becomes active.
    void refresh_game_data(const void* sender);
    // Play. False when the game did not start (the data status says why).
    bool start_game();
    // Developer mode: the game start for an executable given by path, with
    // no identity check and no extraction. The save root and game-data root
    // already in the environment are kept. `force` lets an executable whose
    // code is not the translated code run.
    bool start_game_developer(const char* elf_path, bool force = false);

    // Status lines and the handler told of each change.
    const std::string& status(launcher_status_line line) const { return status_[line]; }
    std::function<void(launcher_status_line line, const std::string& text)> onStatusChanged;
    // Told once the session has ended, with the guest's result.
    std::function<void(int result)> onSessionEnded;

    bool playEnabled() const { return play_enabled_; }
    bool guestStarted() const { return guest_started_; }
    bool sessionEnded() const { return session_ended_; }
    // What the scan found: the image, else the unpacked executable.
    const std::string& romfsImage() const { return romfs_image_; }
    const std::string& gameELF() const { return game_elf_; }
    // What the hero icon shows: "romfs", "folder", "AppIcon.png" or the
    // symbol "flame.circle.fill"; and the decoded picture.
    const std::string& heroIcon() const { return hero_icon_.source; }
    const hero_icon& heroIconImage() const { return hero_icon_; }
    uint64_t hdCount() const { return hd_count_; }
    uint64_t promptCount() const { return prompt_count_; }

    // The settings card.
    void loadPreferencesIntoUI();
    void syncValueLabels();
    // The label each row shows and whether it is enabled, in card order.
    const std::vector<std::string>& valueLabels() const { return value_labels_; }
    const std::vector<bool>& rowsEnabled() const { return rows_enabled_; }
    void pick(const char* key, const char* value);
    void setSwitch(const char* key, bool on);
    void setSlider(const char* key, double value);
    void clear_log();
    void reset_preferences();
    void openTouchLayoutEditor();
    TelvoroTouchOverlay* layoutEditor() const { return editor_.get(); }

    // The controller status line and, while a game runs, the overlay's
    // auto-hide, the "auto" prompt style and a recalibration.
    void setupControllerMonitor();
    void applyControllerStateCount(long count, const std::string& name, int style);

    // Test Metal: the probe on the game surface's layer; the Metal status
    // line shows its verdict. True when the pixel came back and the
    // visible surface started.
    bool testMetal();
    // startFPSTimerIfNeeded, with the readout's sources (null: the
    // renderer's); whether a timer runs.
    bool startFPSTimerIfNeeded(const perf_sources* sources = nullptr);
    perf_readout& perfReadout() { return perf_; }

    // Whether a game may show in a window where a display is (the default;
    // not with --headless). Without a window the surface stays headless.
    void setWindowAllowed(bool allowed) { window_allowed_ = allowed; }
    GameWindow* gameWindow() const { return window_.get(); }
    // The window's size changed: the surface, the overlay and the shell's
    // screen follow it.
    void windowResized();
    // One of the window's events (app/window_input.h); true when the
    // shell took it alone.
    bool handleWindowEvent(const SDL_Event& e);
    // The shell's screen over the game in the window (the save picker, else
    // the quick menu); null while neither shows.
    host_view* shellView() const { return shell_view_; }

    // The end of the game, as the window's close and the quick menu's Quit
    // Game make it: the game is asked to exit (the system's exit request,
    // which a game answers by saving and ending itself); when it has not
    // ended after a grace (at once when it registered no system callback),
    // the host ends it: saves in progress finish, the movie and the sound
    // stop, and the process exits 0. `why` names the cause in the log.
    void quitGame(const char* why);
    bool quitting() const { return quitting_; }

    // The game surface and where it goes in the view.
    void setView(const surface_view& view);
    void updateGameSurfaceFrame();
    void viewDidLayoutSubviews();
    void viewWillTransitionToSize(double width, double height, bool landscape_left);
    bool isLandscapeLeftOrientation() const { return landscape_left_; }
    bool prefersStatusBarHidden() const { return guest_started_; }
    MetalSurface* surface() const { return surface_; }
    TelvoroTouchOverlay* touchOverlay() const { return overlay_.get(); }
    TelvoroSixaxisMotion* sixaxis() const { return sixaxis_.get(); }

    // The quick menu of the overlay's gear: opened, then one entry chosen
    // (its index in the entries; the last, Close, changes nothing).
    quick_menu openInGameQuickMenuFromView();
    const quick_menu* openQuickMenu() const { return quick_menu_open_ ? &quick_menu_ : nullptr; }
    void chooseQuickMenuEntry(size_t index);
    // The selection one entry up (-1) or down (1), round from either end.
    void moveQuickMenuSelection(int delta);

    // The save-slot picker over the game: presented unless the launcher
    // already presents the picker or the quick menu (then it is dropped,
    // answering no choice); it goes when it finishes or with the launcher.
    bool presentPicker(std::unique_ptr<TelvoroSavePickerController> picker);
    TelvoroSavePickerController* presentedPicker() const { return picker_.get(); }
    // Whether pickers take the terminal's keys (the process's own launcher).
    bool pickerReadsTerminal = false;

private:
    struct guest_session;
    void set_status(launcher_status_line line, const std::string& text);
    bool launch(const std::string& executable, const std::string& data_root, bool developer, bool force = false);
    static void session_end_task(void* session);
    void session_end(int result);
    void open_window(const std::string& executable);
    void close_window();
    void shell_changed();
    // A tap on the shell's screen (0 an entry or row, 1 confirm, 2 cancel),
    // acted on after the touch's delivery, since it builds the screen anew.
    void post_tap(int what, long index);
    static void quit_grace_task(void* self);
    void end_game_now();

    const guest_start_services* services_;
    std::string status_[3];
    bool play_enabled_ = false;
    bool guest_started_ = false;
    bool session_ended_ = false;
    std::string romfs_image_, game_elf_;
    hero_icon hero_icon_;
    uint64_t hd_count_ = 0, prompt_count_ = 0;
    std::vector<std::string> value_labels_;
    std::vector<bool> rows_enabled_;
    std::unique_ptr<TelvoroTouchOverlay> editor_;
    std::shared_ptr<TelvoroControllerMonitor> monitor_;
    surface_view view_ = {1280, 720, 0, 0, 0, 0, 1.0};
    bool landscape_left_ = true;
    MetalSurface* surface_ = nullptr;
    std::unique_ptr<TelvoroTouchOverlay> overlay_;
    std::unique_ptr<TelvoroSixaxisMotion> sixaxis_;
    movie_layer* movie_ = nullptr;
    perf_readout perf_ = {};
    bool quick_menu_open_ = false;
    quick_menu quick_menu_;
    std::unique_ptr<TelvoroSavePickerController> picker_;
    bool window_allowed_ = true;
    std::unique_ptr<GameWindow> window_;
    window_input input_{};
    sdl_window_hooks hooks_{};
    host_view* shell_view_ = nullptr;
    shell_view_actions shell_actions_{};
    bool quitting_ = false;
    const char* quit_why_ = "";
    int quit_timer_ = 0;
    std::shared_ptr<bool> alive_;  // the weak handle the overlay's handlers hold
};
