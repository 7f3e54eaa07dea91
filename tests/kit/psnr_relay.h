// The project's relay server (tools/psnr_relay) as a real process of the
// test: started with the given options, its port read from its first line,
// ended with the object. A test that uses it is given the tool's path as
// KT_PSNR_RELAY (tests/CMakeLists.txt).
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace kt {

class RelayServer {
public:
    explicit RelayServer(std::vector<std::string> args = {}) {
        int out[2];
        if (pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            std::vector<char*> argv;
            std::string path = KT_PSNR_RELAY;
            argv.push_back(path.data());
            for (std::string& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(path.c_str(), argv.data());
            _exit(127);
        }
        close(out[1]);
        FILE* f = fdopen(out[0], "r");
        char line[128] = {};
        unsigned p = 0;
        if (f && fgets(line, sizeof line, f)) sscanf(line, "[psnr_relay] listening on 127.0.0.1:%u", &p);
        if (f) fclose(f);
        port_ = (uint16_t)p;
        EXPECT_NE(port_, 0) << "the relay tool did not start";
    }
    ~RelayServer() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    RelayServer(const RelayServer&) = delete;
    RelayServer& operator=(const RelayServer&) = delete;

    uint16_t port() const { return port_; }
    // "127.0.0.1:PORT", the form of PSNR_SERVER.
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    pid_t pid_ = -1;
    uint16_t port_ = 0;
};

// Control requests the tool answers (type 0x7E, first byte the command).
enum : uint8_t {
    RELAY_CONTROL = 0x7E,
    RELAY_PUSH = 1,        // then the push's type and payload
    RELAY_MERGE = 2,       // [count] replies held, written in one with a push before the last
    RELAY_SPLIT = 3,       // the next reply written in two, after its header
    RELAY_STOP_READING = 4,
    RELAY_CLOSE = 5,
    RELAY_FLOOD = 6,
    RELAY_ONLY = 7,        // push 0xA7 for (u32 user, u8 flags)
    RELAY_RAW = 8,         // the bytes that follow, as they are
};

}  // namespace kt
