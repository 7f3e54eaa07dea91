// The process entry: the diagnostic log and the crash handlers first, then
// the launcher. `kestrune` alone (with `--data <path>` naming Documents) is
// the launcher: it scans Documents for the game, presses Play when the data
// is ready and otherwise prints why and exits 1. `--game <path>` (or a
// first argument that is no option) is developer mode: the game starts from
// that executable without the identity check or an extraction. The guest
// runs on its own thread, "Telvoro PPU", while this thread runs the main
// queue for the whole session; the session's result is the exit status.
//
// `--settings` prints the settings card and `--set KEY=VALUE` changes one
// row by the card's rules (both exit once done). `--probe` is the
// launcher's Test Metal: the Metal probe's lines, exit 0 when it held.
// `--console` keeps the standard streams and writes no log; `--headless`
// keeps the game out of a window even where a display is.
#define SDL_MAIN_HANDLED
#include <SDL.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/crash_handlers.h"
#include "app/diag_log.h"
#include "app/launcher_controller.h"
#include "app/launcher_prefs.h"
#include "app/launcher_text.h"
#include "app/metal_probe.h"
#include "app/sdl_input.h"
#include "app/settings_card.h"
#include "input/telvoro_controllers.h"
#include "platform/host_folders.h"
#include "platform/host_queue.h"
#include "root/composition_root.h"

namespace {

constexpr const char* k_version = "1.0";
constexpr const char* k_build = "1";
constexpr const char* k_build_label = "kestrune linux";

struct options {
    bool console = false;
    bool settings = false;
    bool probe = false;
    bool headless = false;
    const char* data = nullptr;
    const char* game = nullptr;
    std::vector<const char*> sets;
};

// "--game <path>" and "--game=<path>" as the runner reads them; a first
// argument that is no option also names the executable.
options read_options(int argc, char** argv) {
    options o;
    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        if (strcmp(a, "--console") == 0) o.console = true;
        else if (strcmp(a, "--settings") == 0) o.settings = true;
        else if (strcmp(a, "--probe") == 0) o.probe = true;
        else if (strcmp(a, "--headless") == 0) o.headless = true;
        else if (strcmp(a, "--data") == 0 && i + 1 < argc) o.data = argv[++i];
        else if (strncmp(a, "--data=", 7) == 0) o.data = a + 7;
        else if (strcmp(a, "--game") == 0 && i + 1 < argc) o.game = argv[++i];
        else if (strncmp(a, "--game=", 7) == 0) o.game = a + 7;
        else if (strcmp(a, "--set") == 0 && i + 1 < argc) o.sets.push_back(argv[++i]);
        else if (strncmp(a, "--set=", 6) == 0) o.sets.push_back(a + 6);
        else if (i == 1 && a[0] != '-') o.game = a;
    }
    return o;
}

void write_banner() {
    char when[32] = "";
    const time_t now = time(nullptr);
    struct tm utc;
    if (gmtime_r(&now, &utc)) strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &utc);
    struct utsname u;
    if (uname(&u) != 0) memset(&u, 0, sizeof u);
    char system[sizeof u.sysname + sizeof u.release + 2];
    snprintf(system, sizeof system, "%s %s", u.sysname, u.release);
    fprintf(stderr, "\n[launcher] %s | Telvoro Vandrell %s (%s) | %s | %s %s\n", when, k_version, k_build,
            k_build_label, u.machine, system);
}

// Each status line as it changes; the copy hint names the Documents folder.
void print_status(launcher_status_line line, const std::string& text) {
    const std::string hint = L("Copy romfs.img into Files → Telvoro Vandrell.", "Copia romfs.img en Archivos → Telvoro Vandrell.");
    char documents[4096];
    if (line == LAUNCHER_STATUS_DATA && text == hint &&
        host_folder_path(HOST_FOLDER_DOCUMENTS, false, documents, sizeof documents))
        printf("%s (%s)\n", text.c_str(), documents);
    else
        printf("%s\n", text.c_str());
    fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    setenv("PS3_VERBOSE", "0", 1);
    const options opt = read_options(argc, argv);
    host_folders_set_data(opt.data);
    register_default_preferences();
    if (opt.settings || !opt.sets.empty()) {
        int rc = 0;
        for (const char* assignment : opt.sets) {
            std::string error;
            if (!settings_card_set(assignment, &error)) {
                fprintf(stderr, "[settings] %s: %s\n", assignment, error.c_str());
                rc = 2;
            }
        }
        if (opt.settings) settings_card_print(stdout);
        return rc;
    }
    if (!opt.console) {
        char documents[4096];
        if (!host_folder_path(HOST_FOLDER_DOCUMENTS, true, documents, sizeof documents)) {
            diag_system_log("[launcher] Documents: %s", opt.data ? opt.data : "no home folder");
        } else {
            if (isatty(2)) fprintf(stderr, "[launcher] Diagnostic log: %s/TelvoroMetal.log\n", documents);
            diag_log_open(documents);
        }
    }
    crash_handlers_install();
    SDL_SetMainReady();
    write_banner();

    host_main_queue_adopt();
    kestrune_compose();
    sdl_input_start();
    // The "auto" prompt style follows the controllers found at start.
    telvoro_controller_monitor_start();

    int result = 1;
    LauncherController launcher;
    launcher.setWindowAllowed(!opt.headless);
    launcher.onStatusChanged = print_status;
    launcher.onSessionEnded = [&result](int r) {
        result = r;
        host_main_queue_stop();
    };
    if (opt.probe) {
        const bool ok = launcher.testMetal();
        telvoro_metal_close_probe();
        return ok ? 0 : 1;
    }
    bool started;
    if (opt.game) {
        launcher.loadPreferencesIntoUI();
        launcher.setupControllerMonitor();
        started = launcher.start_game_developer(opt.game);
    } else {
        launcher.viewDidLoad();
        started = launcher.playEnabled() && launcher.start_game();
    }
    if (!started) return 1;
    host_main_queue_run();
    fflush(stdout);
    return result;
}
