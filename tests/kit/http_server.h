// The HTTP client tests' server (tests/kit/http_server) as a process of the
// test: started in normal or raw mode, its port read from its first line,
// its reports of the requests it parsed read back one at a time, and in raw
// mode the answers written to it. Ended with the object. A test that uses
// it is given the program's path as KT_HTTP_SERVER (tests/CMakeLists.txt).
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace kt {

class HttpServer {
public:
    explicit HttpServer(bool raw = false) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[0]), close(in[1]), close(out[0]), close(out[1]);
            execl(KT_HTTP_SERVER, KT_HTTP_SERVER, raw ? "--raw" : (char*)nullptr, (char*)nullptr);
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to_ = fdopen(in[1], "w");
        from_ = fdopen(out[0], "r");
        unsigned port = 0;
        char line[64] = {};
        if (fgets(line, sizeof line, from_) && sscanf(line, "port %u", &port) == 1) port_ = (uint16_t)port;
        EXPECT_NE(port_, 0) << "the HTTP test server did not start";
    }
    ~HttpServer() {
        if (to_) fclose(to_);
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (from_) fclose(from_);
    }
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    uint16_t port() const { return port_; }

    // The next request's report, its lines without the "END" line.
    std::vector<std::string> next_request() {
        std::vector<std::string> lines;
        char line[70000];
        while (fgets(line, sizeof line, from_)) {
            std::string l(line);
            if (!l.empty() && l.back() == '\n') l.pop_back();
            if (l == "END") break;
            lines.push_back(l);
        }
        return lines;
    }

    // Raw mode: bytes to the current connection, and its end.
    void send(const std::string& bytes) {
        static const char d[] = "0123456789abcdef";
        std::string h = "SEND ";
        for (unsigned char c : bytes) h += d[c >> 4], h += d[c & 15];
        fprintf(to_, "%s\n", h.c_str());
        fflush(to_);
    }
    void close_connection() {
        fprintf(to_, "CLOSE\n");
        fflush(to_);
    }

private:
    pid_t pid_ = -1;
    uint16_t port_ = 0;
    FILE* to_ = nullptr;
    FILE* from_ = nullptr;
};

}  // namespace kt
