// The process entry: the diagnostic log and the crash handlers first, then
// the launcher's settings turned into the runtime's environment, then the
// runner (`kestrune --game <path>`) on the guest's main thread, "Telvoro
// PPU", with a 256 MiB stack because every guest call nests one host call.
// The process's own main thread runs the main queue until the runner's
// result is posted; that result is the exit status.
//
// `--console` keeps the standard streams and writes no log; `--data
// <path>` names the Documents folder.
#define SDL_MAIN_HANDLED
#include <SDL.h>
#include <pthread.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/crash_handlers.h"
#include "app/diag_log.h"
#include "app/launcher_prefs.h"
#include "app/runtime_env.h"
#include "app/sdl_input.h"
#include "input/telvoro_controllers.h"
#include "platform/host_folders.h"
#include "platform/host_queue.h"
#include "platform/host_signal_stack.h"
#include "platform/host_thread.h"
#include "runtime/core/root/composition_root.h"
#include "runtime/core/stubs.h"

namespace {

constexpr const char* k_version = "1.0";
constexpr const char* k_build = "1";
constexpr const char* k_build_label = "kestrune linux";

struct runner_args {
    int argc;
    char** argv;
    int result;
};

void runner_done(void* p) {
    (void)p;
    host_main_queue_stop();
}

void* runner_thread(void* p) {
    runner_args* a = static_cast<runner_args*>(p);
    host_signal_stack_install();
    host_thread_set_name("Telvoro PPU");
    a->result = telvoro_ios_run_guest(a->argc, a->argv);
    host_main_queue_post(runner_done, a);
    return nullptr;
}

// The options main reads itself; the runner skips them as well.
void read_options(int argc, char** argv, bool* console, const char** data) {
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--console") == 0) *console = true;
        else if (strcmp(argv[i], "--data") == 0 && i + 1 < argc) *data = argv[++i];
        else if (strncmp(argv[i], "--data=", 7) == 0) *data = argv[i] + 7;
    }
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

}  // namespace

int main(int argc, char** argv) {
    setenv("PS3_VERBOSE", "0", 1);
    bool console = false;
    const char* data = nullptr;
    read_options(argc, argv, &console, &data);
    host_folders_set_data(data);
    if (!console) {
        char documents[4096];
        if (!host_folder_path(HOST_FOLDER_DOCUMENTS, true, documents, sizeof documents)) {
            diag_system_log("[launcher] Documents: %s", data ? data : "no home folder");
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
    register_default_preferences();
    // The "auto" prompt style follows the controllers found at start.
    telvoro_controller_monitor_start();
    apply_runtime_environment(nullptr);

    runner_args args{argc, argv, 1};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 256u << 20);
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, runner_thread, &args);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        fprintf(stderr, "[launcher] could not start the guest thread\n");
        return 1;
    }
    host_main_queue_run();
    pthread_join(thread, nullptr);
    fflush(stdout);
    return args.result;
}
