/*
 * Turns SIGINT, SIGTERM and SIGHUP into ordinary calls on threads of this program. The block call
 * must come first; the start call then copies the actions and launches a detached thread that
 * loops in sigwait. That thread runs a rescan itself but hands the first quit to a second thread,
 * so it can go on listening.
 */
#include "app/shell_signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "app/terminal_keys.h"
#include "platform/host_thread.h"

namespace {

shell_signal_actions s_actions;
pthread_t s_quitter;

sigset_t taken() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

void* quit_thread(void* sig) {
    host_thread_set_name("signal quit");
    s_actions.quit(s_actions.user, (int)(intptr_t)sig);
    return nullptr;
}

void* signal_thread(void*) {
    host_thread_set_name("signals");
    const sigset_t set = taken();
    bool quitting = false;
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) continue;
        if (sig == SIGHUP) {
            s_actions.rescan(s_actions.user);
        } else if (quitting) {
            // A second one while the first still ends the run: at once.
            if (sig == SIGINT) {
                // _exit runs no atexit handlers, so the terminal is given back here first. The
                // status is then 128 + 2 = 130.
                terminal_keys_close();
                static const char k_line[] = "[launcher] SIGINT again: ending at once\n";
                [[maybe_unused]] const ssize_t n = write(2, k_line, sizeof k_line - 1);
                _exit(128 + SIGINT);
            }
        } else {
            quitting = true;
            // The quit waits on the main queue and the saves; this thread
            // stays free to hear the second signal.
            pthread_create(&s_quitter, nullptr, quit_thread, (void*)(intptr_t)sig);
        }
    }
    return nullptr;
}

}  // namespace

void shell_signals_block(void) {
    const sigset_t set = taken();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void shell_signals_start(const shell_signal_actions* actions) {
    // A copy, made before the thread exists, so the caller's struct may go after this returns.
    s_actions = *actions;
    pthread_t t;
    if (pthread_create(&t, nullptr, signal_thread, nullptr) == 0) pthread_detach(t);
}
