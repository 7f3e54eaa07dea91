// A request through the presence (np_psnr_request), answered by the relay
// tool on loopback and delivered by pumping, against the baseline of a raw
// TCP request of the same bytes and its echo. The request is a keep-alive
// with a payload, which the relay answers with the same payload, so both
// sides move the same bytes. Goal: under 1.2x.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "kit/ratio.h"
#include "runtime/hle/net/np_psnr.h"
#include "tools/psnr_relay/relay_process.h"

namespace {

constexpr uint8_t kKeepAlive = 2;
constexpr uint32_t kPayload = 64;
constexpr size_t kFrame = 7 + kPayload;

bool read_all(int fd, char* p, size_t n) {
    while (n) {
        ssize_t k = recv(fd, p, n, 0);
        if (k <= 0) return false;
        p += k;
        n -= (size_t)k;
    }
    return true;
}

void BM_raw_tcp_echo(benchmark::State& state) {
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(lfd, (sockaddr*)&sa, sizeof sa);
    socklen_t sl = sizeof sa;
    getsockname(lfd, (sockaddr*)&sa, &sl);
    listen(lfd, 1);
    std::thread echo([lfd] {
        int fd = accept(lfd, nullptr, nullptr);
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        char buf[kFrame];
        while (read_all(fd, buf, kFrame)) send(fd, buf, kFrame, MSG_NOSIGNAL);
        close(fd);
    });
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    connect(fd, (sockaddr*)&sa, sizeof sa);
    char frame[kFrame] = {kKeepAlive, 0, (char)(kPayload + 4)};
    char back[kFrame];
    for (auto _ : state) {
        send(fd, frame, kFrame, MSG_NOSIGNAL);
        if (!read_all(fd, back, kFrame)) state.SkipWithError("echo lost");
    }
    close(fd);
    echo.join();
    close(lfd);
}

// The relay tool for the run, ended when the benchmark program exits.
struct relay_for_run {
    psnr_relay_process p = psnr_relay_start(KT_PSNR_RELAY, {});
    ~relay_for_run() { psnr_relay_stop(&p); }
};

void BM_np_psnr_request(benchmark::State& state) {
    static relay_for_run run;
    const psnr_relay_process& relay = run.p;
    if (!relay.port) {
        state.SkipWithError("the relay tool did not start");
        return;
    }
    static bool up = [] {
        const std::string server = "127.0.0.1:" + std::to_string(relay.port);
        setenv("PS3_NET_ONLINE", "1", 1);
        setenv("PSNR_SERVER", server.c_str(), 1);
        setenv("PS3_NP_ONLINE_ID", "bench", 1);
        return np_psnr_connect("KESTRUNE1_00") == 0;
    }();
    if (!up) {
        state.SkipWithError("no relay connection");
        return;
    }
    char payload[kPayload] = {};
    static int answered, whole;
    for (auto _ : state) {
        answered = 0;
        if (!np_psnr_request(kKeepAlive, payload, kPayload,
                             [](void*, const psnr_msg* m) { answered = 1, whole = m->len == kPayload; }, nullptr)) {
            state.SkipWithError("request not sent");
            break;
        }
        // The game pumps in its callback checks, with its own work between;
        // a bare spin here would take the processor the relay needs.
        while (!answered) {
            np_psnr_pump();
            std::this_thread::yield();
        }
        if (!whole) {
            state.SkipWithError("reply lost");
            break;
        }
    }
}

}  // namespace

// Round trips over loopback are at the scheduler's mercy on a busy machine:
// medians of five runs each.
BENCHMARK(BM_raw_tcp_echo)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_np_psnr_request)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
KESTRUNE_RATIO("np_psnr_request answered by the relay and pumped / raw TCP request and echo (goal <= 1.2)",
               "BM_np_psnr_request/repeats:5_median", "BM_raw_tcp_echo/repeats:5_median");
KESTRUNE_BENCH_MAIN();
