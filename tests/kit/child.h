// Running part of a test in a child process: for code that takes over the
// process's standard streams or ends it.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace kt {

// Runs `body` in a child process and returns its wait status; a body that
// returns exits with 0, after flushing its streams.
template <typename F>
int in_child(F body) {
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        body();
        fflush(nullptr);
        _exit(0);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return st;
}

// The whole content of a file ("" when it cannot be read).
inline std::string file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace kt
