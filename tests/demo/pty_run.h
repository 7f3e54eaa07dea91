// The application on a terminal of its own: a pseudo-terminal whose other
// end the test reads (everything the program wrote to the terminal) and
// types into.
#pragma once

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace demo {

class pty_session {
public:
    pty_session() = default;
    pty_session(const pty_session&) = delete;
    pty_session& operator=(const pty_session&) = delete;
    ~pty_session() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) close(master_);
    }

    // Runs `command` through the shell with standard input, output and
    // error on the terminal.
    bool start(const std::string& command) {
        struct winsize ws = {40, 160, 0, 0};
        pid_ = forkpty(&master_, nullptr, nullptr, &ws);
        if (pid_ < 0) return false;
        if (pid_ == 0) {
            execl("/bin/sh", "sh", "-c", command.c_str(), (char*)nullptr);
            _exit(127);
        }
        return true;
    }

    // Reads until the terminal has shown `text` (true), the program ended
    // or `cap_ms` passed (false); the cap only bounds a hang.
    bool wait_for(const std::string& text, int cap_ms = 120000) {
        const long deadline = now_ms() + cap_ms;
        while (seen_.find(text, from_) == std::string::npos) {
            const long left = deadline - now_ms();
            if (left <= 0 || !read_some((int)left)) return false;
        }
        from_ = seen_.find(text, from_) + text.size();
        return true;
    }

    void type(const std::string& keys) {
        size_t done = 0;
        while (done < keys.size()) {
            const ssize_t n = write(master_, keys.data() + done, keys.size() - done);
            if (n <= 0) return;
            done += (size_t)n;
        }
    }

    pid_t pid() const { return pid_; }

    // Reads to the end and returns the exit status (128 + signal for a
    // signal), -1 when the program outlived the cap.
    int finish(int cap_ms = 120000) {
        const long deadline = now_ms() + cap_ms;
        while (now_ms() < deadline && read_some((int)(deadline - now_ms()))) {
        }
        int st = 0;
        for (;;) {
            const pid_t r = waitpid(pid_, &st, WNOHANG);
            if (r == pid_) break;
            if (now_ms() >= deadline) return -1;
            usleep(10000);
        }
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }

    // Everything the terminal showed, line ends as the program wrote them.
    std::string text() const {
        std::string t;
        for (size_t i = 0; i < seen_.size(); i++)
            if (!(seen_[i] == '\r' && i + 1 < seen_.size() && seen_[i + 1] == '\n')) t += seen_[i];
        return t;
    }

private:
    static long now_ms() {
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
    }
    // False at the end of the output (or when the wait ran out).
    bool read_some(int wait_ms) {
        struct pollfd p = {master_, POLLIN, 0};
        if (poll(&p, 1, wait_ms) <= 0) return false;
        char buf[4096];
        const ssize_t n = read(master_, buf, sizeof buf);
        if (n <= 0) return false;
        seen_.append(buf, (size_t)n);
        return true;
    }

    pid_t pid_ = -1;
    int master_ = -1;
    std::string seen_;
    size_t from_ = 0;
};

}  // namespace demo
