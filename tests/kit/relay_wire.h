// A bare client of the relay's wire, for the relay tool's own tests: frames
// written and read as they are over a blocking loopback socket whose waits
// are capped (a cap only bounds a hang), so that a test can also play a
// client that misbehaves.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "psnr_relay.h"

namespace kt {

struct WireFrame {
    uint8_t type = 0;
    uint32_t id = 0;  // 0 in pushes
    std::string payload;
};

inline uint16_t rd16(const std::string& s, size_t at) { return (uint16_t)((uint8_t)s[at] << 8 | (uint8_t)s[at + 1]); }
inline uint32_t rd32(const std::string& s, size_t at) { return (uint32_t)rd16(s, at) << 16 | rd16(s, at + 2); }
inline uint64_t rd64(const std::string& s, size_t at) { return (uint64_t)rd32(s, at) << 32 | rd32(s, at + 4); }

// An online id as the hello carries it: 16 bytes, zero-padded.
inline std::string id16(const std::string& s) { return (s + std::string(16, '\0')).substr(0, 16); }

class Wire {
public:
    // rcvbuf: the socket's receive buffer (0 = the system's), set before
    // connecting so that a client that stops reading fills up soon.
    explicit Wire(uint16_t port, int rcvbuf = 0) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        if (rcvbuf) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        const int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        const timeval cap = {5, 0};  // a send never waits longer
        setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &cap, sizeof cap);
        sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, (const sockaddr*)&sa, sizeof sa) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~Wire() { end(); }
    Wire(const Wire&) = delete;
    Wire& operator=(const Wire&) = delete;

    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    void end() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }
    // Ends with a reset instead of an orderly close.
    void reset() {
        const linger l = {1, 0};
        if (fd_ >= 0) setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        end();
    }

    bool send_raw(const std::string& bytes) {
        size_t at = 0;
        while (at < bytes.size()) {
            const ssize_t k = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (k <= 0) return false;
            at += (size_t)k;
        }
        return true;
    }
    // A request frame; its id.
    uint32_t send(uint8_t type, const std::string& payload) {
        const uint32_t id = next_id_++;
        const std::string f = std::string(1, (char)type) + be16((uint16_t)(payload.size() + 4)) + be32(id) + payload;
        return send_raw(f) ? id : 0;
    }

    // The next frame within `ms`; false at the end of the stream or the cap.
    bool next(WireFrame* f, int ms = 5000) {
        if (!fill(3, ms)) return false;
        const uint8_t type = (uint8_t)buf_[0];
        const uint16_t len = rd16(buf_, 1);
        if (!fill(3u + len, ms)) return false;
        const bool push = type >= 0xA0 && type <= 0xAF;
        f->type = type;
        f->id = !push && len >= 4 ? rd32(buf_, 3) : 0;
        const size_t skip = !push && len >= 4 ? 7 : 3;
        f->payload = buf_.substr(skip, 3u + len - skip);
        buf_.erase(0, 3u + len);
        return true;
    }
    // The next frame that is not a push.
    bool reply(WireFrame* f, int ms = 5000) {
        while (next(f, ms))
            if (f->type < 0xA0 || f->type > 0xAF) return true;
        return false;
    }
    // Waits for the server to end the connection; true when it did.
    bool ended(int ms = 5000) {
        for (;;) {
            pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, ms) <= 0) return false;
            char b[65536];
            const ssize_t k = recv(fd_, b, sizeof b, 0);
            if (k <= 0) return true;
        }
    }

    // A hello as `online_id` (a 16-byte field); true for a welcome, whose
    // user id and key are kept. `answer` gets what came back.
    bool hello(const std::string& online_id, WireFrame* answer = nullptr) {
        WireFrame w;
        if (!send(1, std::string(12, '\0') + online_id + be16(3658)) || !reply(&w)) return false;
        if (answer) *answer = w;
        if (w.type != 0x81 || w.payload.size() < 12) return false;
        user = rd32(w.payload, 0);
        key = rd32(w.payload, 8);
        return true;
    }

    uint32_t user = 0, key = 0;

private:
    bool fill(size_t n, int ms) {
        while (buf_.size() < n) {
            pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, ms) <= 0) return false;
            char b[65536];
            const ssize_t k = recv(fd_, b, sizeof b, 0);
            if (k <= 0) return false;
            buf_.append(b, (size_t)k);
        }
        return true;
    }
    int fd_ = -1;
    uint32_t next_id_ = 1;
    std::string buf_;
};

}  // namespace kt
