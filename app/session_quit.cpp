/*
 * Ends the process in a fixed order: an open save picker is cancelled, a running save is waited
 * for, then video, sound and terminal are closed and the logs flushed. Both waits are bounded, so
 * a stuck queue or save delays the exit but cannot stop it.
 */
#include "app/session_quit.h"

#include <unistd.h>

#include <cstdio>

#include "app/diag_log.h"
#include "app/launcher_controller.h"
#include "app/save_picker.h"
#include "app/terminal_keys.h"
#include "platform/host_queue.h"
#include "runtime/diag/diag_install.h"
#include "runtime/hle/audio/cellAudio.h"
#include "runtime/hle/codec/sail_video.h"
#include "runtime/hle/sysutil/savedata_exec.h"

namespace {

constexpr uint64_t k_save_wait_ns = 1500000000ull;
constexpr uint64_t k_picker_wait_ns = 300000000ull;

struct picker_close {
    LauncherController* launcher;
    host_semaphore done;
};

// On the main queue: the picker's cancel, which its chooser answers.
void close_picker(void* p) {
    picker_close* c = static_cast<picker_close*>(p);
    if (TelvoroSavePickerController* picker = c->launcher->presentedPicker()) picker->onCancel();
    // Signalled even when no picker is open, so the waiting thread goes on at once.
    host_semaphore_signal(&c->done);
}

}  // namespace

void launcher_quit(LauncherController* launcher, int status, const char* why) {
    diag_note(stderr, "[launcher] %s: ending the game (a save in progress finishes, the sound stops)\n", why);
    if (launcher && host_main_queue_is_main_thread()) {
        // The main thread cancels directly: posting and then waiting here would block the very
        // queue that has to run the task.
        if (TelvoroSavePickerController* picker = launcher->presentedPicker()) picker->onCancel();
    } else if (launcher) {
        // Left on the heap: a queue that does not run within the wait
        // still finds it.
        picker_close* c = new picker_close{launcher, {}};
        host_semaphore_init(&c->done, 0);
        host_main_queue_post(close_picker, c);
        host_semaphore_wait_ns(&c->done, k_picker_wait_ns);
    }
    if (!ps3_savedata_quiesce(k_save_wait_ns))
        diag_error("[launcher] %s: a save was still being written after 1.5 s\n", why);
    telvoro_shutdown_video();
    cellAudioQuit();
    terminal_keys_close();
    ps3_diag_exit_dumps();
    diag_note(stderr, "[launcher] ended by %s (exit %d)\n", why, status);
    fflush(stdout);
    fflush(stderr);
    // _exit runs no exit handlers and flushes no stdio buffers, hence the explicit closing and
    // flushing above.
    _exit(status);
}
