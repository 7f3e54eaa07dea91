// The project's relay server (tools/psnr_relay) as a real process of the
// test: started with the given options, its port read from its first line,
// ended with the object. A test that uses it is given the tool's path as
// KT_PSNR_RELAY (tests/CMakeLists.txt).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "tools/psnr_relay/relay_process.h"

namespace kt {

// The tests' relay answers control requests (--test-controls); with
// `controls` false it is the relay as players run it. Its log goes to
// `log_path` when one is given.
class RelayServer {
public:
    explicit RelayServer(std::vector<std::string> args = {}, bool controls = true, const std::string& log_path = "")
        : p_(psnr_relay_start(KT_PSNR_RELAY, with_controls(std::move(args), controls), log_path)) {
        EXPECT_NE(p_.port, 0) << "the relay tool did not start";
    }
    ~RelayServer() { psnr_relay_stop(&p_); }
    RelayServer(const RelayServer&) = delete;
    RelayServer& operator=(const RelayServer&) = delete;

    uint16_t port() const { return p_.port; }
    pid_t pid() const { return p_.pid; }
    // The relay process's resident memory, from /proc.
    uint64_t rss_kib() const {
        std::ifstream in("/proc/" + std::to_string(p_.pid) + "/status");
        for (std::string line; std::getline(in, line);)
            if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
        return 0;
    }
    // "127.0.0.1:PORT", the form of PSNR_SERVER.
    std::string address() const { return "127.0.0.1:" + std::to_string(p_.port); }

private:
    static std::vector<std::string> with_controls(std::vector<std::string> args, bool controls) {
        if (controls) args.insert(args.begin(), "--test-controls");
        return args;
    }
    psnr_relay_process p_;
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
    RELAY_SCRIPT = 9,      // (request type, reply type, payload): the next such request's reply
    RELAY_BOARD = 10,      // (u32 board, u16 n): n players, scores n down to 1, dates 0 on
};

// Big-endian fields of the payloads tests build for the relay.
inline std::string be16(uint16_t v) { return std::string{(char)(v >> 8), (char)v}; }
inline std::string be32(uint32_t v) { return be16((uint16_t)(v >> 16)) + be16((uint16_t)v); }
inline std::string be64(uint64_t v) { return be32((uint32_t)(v >> 32)) + be32((uint32_t)v); }

}  // namespace kt
