// The signals of a run, taken by their own thread: SIGHUP rescans, the
// first SIGINT starts the quit, a second one ends the process at once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "app/shell_signals.h"
#include "child.h"

namespace {

int s_report = -1;  // the child's end of the pipe the test reads

void say(char c) {
    [[maybe_unused]] const ssize_t n = write(s_report, &c, 1);
}

TEST(ShellSignals, HangupRescansAndASecondInterruptEndsAtOnce) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    const pid_t child = fork();
    if (child == 0) {
        close(p[0]);
        s_report = p[1];
        shell_signals_block();
        const shell_signal_actions actions = {
            nullptr,
            [](void*, int sig) {
                say(sig == SIGINT ? 'i' : 't');
                for (;;) pause();  // a quit that does not get done
            },
            [](void*) { say('h'); }};
        shell_signals_start(&actions);
        say('r');
        for (;;) pause();
    }
    close(p[1]);
    auto next = [&] {
        char c = 0;
        return read(p[0], &c, 1) == 1 ? c : '?';
    };
    ASSERT_EQ(next(), 'r');
    kill(child, SIGHUP);
    EXPECT_EQ(next(), 'h');
    kill(child, SIGHUP);
    EXPECT_EQ(next(), 'h');
    kill(child, SIGINT);
    EXPECT_EQ(next(), 'i');
    kill(child, SIGTERM);  // while quitting, a SIGTERM changes nothing
    kill(child, SIGINT);
    int st = 0;
    ASSERT_EQ(waitpid(child, &st, 0), child);
    ASSERT_TRUE(WIFEXITED(st)) << st;
    EXPECT_EQ(WEXITSTATUS(st), 130);
    close(p[0]);
}

}  // namespace
