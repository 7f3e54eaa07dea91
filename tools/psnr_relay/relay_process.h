// Starts the relay tool as a process of its own and reads the port it
// listens on from its first line; for the tests and benchmarks that talk to
// a real relay.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

struct psnr_relay_process {
    pid_t pid = -1;
    uint16_t port = 0;  // 0 when the tool did not start
};

// The tool's log (its standard error) goes to `log_path` when one is given.
inline psnr_relay_process psnr_relay_start(const std::string& path, std::vector<std::string> args,
                                           const std::string& log_path = "") {
    psnr_relay_process p;
    int out[2];
    if (pipe(out) != 0) return p;
    std::vector<char*> argv;
    std::string exe = path;
    argv.push_back(exe.data());
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    p.pid = fork();
    if (p.pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        if (!log_path.empty()) {
            const int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (log >= 0) dup2(log, 2);
        }
        execv(exe.c_str(), argv.data());
        _exit(127);
    }
    close(out[1]);
    FILE* f = fdopen(out[0], "r");
    char line[128] = {};
    unsigned port = 0;
    if (f && fgets(line, sizeof line, f)) sscanf(line, "[psnr_relay] listening on %*[^:]:%u", &port);
    if (f) fclose(f);
    else close(out[0]);
    p.port = (uint16_t)port;
    return p;
}

inline void psnr_relay_stop(psnr_relay_process* p) {
    if (p->pid > 0) {
        kill(p->pid, SIGKILL);
        waitpid(p->pid, nullptr, 0);
    }
    p->pid = -1;
}
