// The process entry: the command line first (nothing touches the disk
// before it has been read), then the diagnostic log and the crash
// handlers, then the launcher. `kestrune` alone (with `--data <path>`
// naming Documents) is the launcher: it scans Documents for the game,
// presses Play when the data is ready and otherwise says why and exits 1.
// `--game <path>` is developer mode: the game starts from that executable
// without the identity check or an extraction. The guest runs on its own
// thread, "Telvoro PPU", while this thread runs the main queue for the
// whole session; the session's result is the exit status.
//
// `--settings` prints the settings card and `--set KEY=VALUE` changes one
// row by the card's rules (both exit once done). `--probe` is the
// launcher's Test Metal: the Metal probe's lines, exit 0 when it held.
// `--share-log FILE` is the launcher's Share Log: the log of the runs so
// far is copied to FILE (exit 0) and nothing is written to the log itself.
// `--console` keeps the standard streams and writes no log; otherwise the
// log takes them and what a person must see is also written to the
// terminal they were (`--quiet`: only errors). `--headless` keeps the
// game out of a window even where a display is.
#define SDL_MAIN_HANDLED
#include <SDL.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/command_line.h"
#include "app/crash_handlers.h"
#include "app/diag_log.h"
#include "app/launcher_controller.h"
#include "app/launcher_prefs.h"
#include "app/metal_probe.h"
#include "app/sdl_input.h"
#include "app/session_quit.h"
#include "app/settings_card.h"
#include "app/shell_signals.h"
#include "input/telvoro_controllers.h"
#include "platform/host_folders.h"
#include "platform/host_prefs.h"
#include "platform/host_queue.h"
#include "root/composition_root.h"

namespace {

constexpr const char* k_version = "1.0";
constexpr const char* k_build = "1";
constexpr const char* k_build_label = "kestrune linux";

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

// Each status line as it changes.
void print_status(launcher_status_line, const std::string& text) { diag_note(stdout, "%s\n", text.c_str()); }

// The --data folder must be there: the launcher reads it, it does not make it.
bool check_data_folder(const char* data, std::string* absolute) {
    struct stat st;
    const bool there = stat(data, &st) == 0;
    if (!there || !S_ISDIR(st.st_mode)) {
        fprintf(stderr, "kestrune: the --data folder %s %s\n", data,
                !there ? "does not exist" : "is not a folder");
        return false;
    }
    char* real = realpath(data, nullptr);
    *absolute = real ? real : data;
    free(real);
    return true;
}

// Share Log: the log in Documents, as far as it goes now, to `dest`.
int share_log(const char* dest) {
    char documents[4096];
    std::string to, why;
    uint64_t bytes = 0;
    if (!host_folder_path(HOST_FOLDER_DOCUMENTS, false, documents, sizeof documents)) {
        fprintf(stderr, "kestrune: no Documents folder, so no log (HOME is not set)\n");
        return 1;
    }
    if (!diag_log_share(documents, dest, &to, &bytes, &why)) {
        fprintf(stderr, "kestrune: the log was not shared: %s\n", why.c_str());
        return 1;
    }
    if (strcmp(dest, "-") != 0)
        printf("kestrune: %s/TelvoroMetal.log (%llu bytes) copied to %s\n", documents, (unsigned long long)bytes,
               to.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    command_line opt;
    std::string why;
    if (!command_line_read(argc, argv, &opt, &why)) {
        fprintf(stderr, "kestrune: %s\n\n", why.c_str());
        command_line_usage(stderr);
        return 2;
    }
    if (opt.help) {
        command_line_usage(stdout);
        return 0;
    }
    if (opt.version) {
        printf("kestrune %s (build %s, %s): Telvoro Vandrell KXPA41862\n", k_version, k_build, k_build_label);
        return 0;
    }
    std::string data;
    if (opt.data && !check_data_folder(opt.data, &data)) return 1;
    setenv("PS3_VERBOSE", "0", 1);
    host_folders_set_data(opt.data ? data.c_str() : nullptr);
    if (opt.share_log) return share_log(opt.share_log);
    // A damaged preferences file is an error a person must see.
    host_prefs_set_reporter([](const char* line) { diag_error("%s", line); });
    register_default_preferences();
    if (opt.settings || !opt.sets.empty()) {
        int rc = 0;
        for (const char* assignment : opt.sets) {
            std::string error;
            if (!settings_card_set(assignment, &error)) {
                fprintf(stderr, "[settings] %s: %s\n", assignment, error.c_str());
                rc = 1;
            }
        }
        if (opt.settings) settings_card_print(stdout);
        return rc;
    }
    // Before any thread starts, so that none of them takes these signals.
    shell_signals_block();
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    if (!opt.console) {
        char documents[4096];
        if (!host_folder_path(HOST_FOLDER_DOCUMENTS, true, documents, sizeof documents)) {
            diag_system_log("[launcher] Documents: %s", opt.data ? opt.data : "no home folder");
            fprintf(stderr, "kestrune: no Documents folder (%s); the log stays on the terminal\n",
                    opt.data ? opt.data : "HOME is not set");
        } else {
            if (isatty(2) && !opt.quiet) fprintf(stderr, "[launcher] Diagnostic log: %s/TelvoroMetal.log\n", documents);
            diag_log_open(documents);
        }
    }
    diag_set_quiet(opt.quiet);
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
    launcher.pickerReadsTerminal = true;
    const shell_signal_actions signals = {
        &launcher,
        [](void* user, int sig) {
            launcher_quit(static_cast<LauncherController*>(user), 128 + sig, sig == SIGINT ? "SIGINT" : "SIGTERM");
        },
        [](void* user) {
            // As when the application becomes active again.
            host_main_queue_post(
                [](void* l) {
                    LauncherController* c = static_cast<LauncherController*>(l);
                    c->refresh_game_data(c);
                },
                user);
        }};
    shell_signals_start(&signals);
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
        started = launcher.start_game_developer(opt.game, opt.force);
    } else {
        launcher.viewDidLoad();
        started = launcher.playEnabled() && launcher.start_game();
    }
    if (!started) {
        // The status line said why; --quiet kept it off the terminal.
        if (opt.quiet) diag_terminal_error((launcher.status(LAUNCHER_STATUS_DATA) + "\n").c_str());
        return 1;
    }
    host_main_queue_run();
    fflush(stdout);
    return result;
}
