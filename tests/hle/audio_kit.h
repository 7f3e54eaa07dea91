// The cellAudio tests' output: a virtual clock and a recording device. The
// mixing thread parks in each of its sleeps until the test lets it run a
// number of blocks, so every test sees exactly the blocks it asked for; the
// sleep moves the clock to its deadline.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "kit.h"
#include "waits.h"
#include "runtime/core/hle_registry.h"
#include "runtime/hle/audio/cellAudio.h"

uint64_t cellAudioInit(PS3_HLE_PARAMS);
uint64_t cellAudioPortOpen(PS3_HLE_PARAMS);
uint64_t cellAudioPortClose(PS3_HLE_PARAMS);
uint64_t cellAudioPortStart(PS3_HLE_PARAMS);
uint64_t cellAudioPortStop(PS3_HLE_PARAMS);
uint64_t cellAudioGetPortBlockTag(PS3_HLE_PARAMS);
uint64_t cellAudioGetPortTimestamp(PS3_HLE_PARAMS);
uint64_t cellAudioCreateNotifyEventQueue(PS3_HLE_PARAMS);
uint64_t cellAudioSetNotifyEventQueue(PS3_HLE_PARAMS);
uint64_t cellAudioRemoveNotifyEventQueue(PS3_HLE_PARAMS);
uint64_t cellAudioGetPortConfig(PS3_HLE_PARAMS);
uint64_t cellAudioPortGetStatus(PS3_HLE_PARAMS);
uint64_t hle_cellAudioQuit(PS3_HLE_PARAMS);

namespace audio_kit {

using fn = uint64_t (*)(PS3_HLE_PARAMS);
inline uint64_t call(fn f, uint64_t a = 0, uint64_t b = 0, uint64_t c = 0) { return f(a, b, c, 0, 0, 0, 0, 0); }

constexpr uint64_t PERIOD_NS = 16000000ull / 3;
constexpr uint32_t PARAM = 0x0A600000, OUT = 0x0A600100, OUT2 = 0x0A600108;

struct recorder {
    std::mutex m;
    std::condition_variable cv;
    std::atomic<uint64_t> now{1000000000ull};
    uint64_t tokens = 0;      // blocks the mixer may still run
    bool free_run = false;    // never park again (shutdown)
    bool parked = false;
    uint32_t backlog_bytes = 0;
    std::vector<std::vector<float>> blocks;  // what reached the device
    std::vector<uint64_t> deadlines;         // each sleep's deadline
    bool opened = false;
    bool closed = false;
};

inline recorder& rec() {
    static recorder r;
    return r;
}

// The recorder as at the start of a test: no blocks, the mixer to park.
inline void reset_recorder() {
    recorder& r = rec();
    std::lock_guard<std::mutex> l(r.m);
    r.now.store(1000000000ull);
    r.tokens = 0;
    r.free_run = false;
    r.parked = false;
    r.backlog_bytes = 0;
    r.blocks.clear();
    r.deadlines.clear();
    r.opened = false;
    r.closed = false;
}

inline uint64_t now_ns(void*) { return rec().now.load(); }
inline void sleep_until(void*, uint64_t deadline) {
    recorder& r = rec();
    std::unique_lock<std::mutex> l(r.m);
    r.deadlines.push_back(deadline);
    if (deadline > r.now.load()) r.now.store(deadline);
    r.parked = true;
    r.cv.notify_all();
    r.cv.wait(l, [&] { return r.free_run || r.tokens > 0; });
    if (!r.free_run) r.tokens--;
    r.parked = false;
}
inline int open_dev(void*) {
    rec().opened = true;
    return 1;
}
inline void queue(void*, const void* frames, uint32_t bytes) {
    std::vector<float> b(bytes / 4);
    memcpy(b.data(), frames, bytes);
    std::lock_guard<std::mutex> l(rec().m);
    rec().blocks.push_back(std::move(b));
}
inline uint32_t queued(void*) {
    std::lock_guard<std::mutex> l(rec().m);
    return rec().backlog_bytes;
}
inline void close_dev(void*) { rec().closed = true; }

inline const audio_output k_output = {nullptr, now_ns, sleep_until, open_dev, queue, queued, close_dev};

// Waits until the mixer is parked in a sleep; returns the blocks sent so far.
inline size_t wait_parked() {
    recorder& r = rec();
    std::unique_lock<std::mutex> l(r.m);
    EXPECT_TRUE(r.cv.wait_for(l, kt::k_hang_cap, [&] { return r.parked && r.tokens == 0; }));
    return r.blocks.size();
}

// Lets the mixer run n more blocks and waits until it has.
inline void run_blocks(uint64_t n) {
    wait_parked();
    {
        std::lock_guard<std::mutex> l(rec().m);
        rec().tokens += n;
    }
    rec().cv.notify_all();
    wait_parked();
}

inline std::vector<float> block(size_t i) {
    std::lock_guard<std::mutex> l(rec().m);
    return rec().blocks.at(i);
}
inline size_t block_count() {
    std::lock_guard<std::mutex> l(rec().m);
    return rec().blocks.size();
}

inline void set_backlog_frames(uint32_t frames) {
    std::lock_guard<std::mutex> l(rec().m);
    rec().backlog_bytes = frames * 8;
}

// Lets the mixer go and quits.
inline uint64_t quit() {
    {
        std::lock_guard<std::mutex> l(rec().m);
        rec().free_run = true;
    }
    rec().cv.notify_all();
    return call(hle_cellAudioQuit);
}

// Big-endian float samples into guest memory.
inline void poke_float(uint32_t ea, float v) {
    uint32_t w;
    memcpy(&w, &v, 4);
    kt::poke32(ea, w);
}
inline float peek_float(uint32_t ea) {
    uint32_t w = kt::peek32(ea);
    float f;
    memcpy(&f, &w, 4);
    return f;
}

inline uint32_t ring(uint32_t port) { return AUDIO_PORT_RING_BASE + port * AUDIO_PORT_WINDOW; }
inline uint32_t read_index_ea(uint32_t port) { return ring(port) + 0x100000; }

// Opens a port; its number.
inline uint32_t open_port(uint64_t channels, uint64_t blocks) {
    kt::poke64(PARAM, channels);
    kt::poke64(PARAM + 8, blocks);
    EXPECT_EQ(call(cellAudioPortOpen, PARAM, OUT), 0u);
    return kt::peek32(OUT);
}

// Fills block b of a port with every channel of every frame at `v`.
inline void fill_block(uint32_t port, uint32_t channels, uint32_t b, float v) {
    const uint32_t base = ring(port) + b * channels * 1024;
    for (uint32_t i = 0; i < channels * 256; i++) poke_float(base + i * 4, v);
}

// Initialises on the recording output, with the mixer parked after its
// first (silent) block.
class AudioTest : public kt::GuestMemoryTest {
protected:
    void SetUp() override {
        reset_recorder();
        audio_output_install(&k_output);
        ASSERT_EQ(call(cellAudioInit), 0u);
        wait_parked();
    }
    void TearDown() override { quit(); }
};

}  // namespace audio_kit

#include "lv2_call.h"
#include "runtime/lv2/sys_event.h"

namespace audio_kit {

// Takes every event waiting on queue id; their sources, in order.
inline std::vector<uint64_t> take_events(uint32_t id) {
    constexpr uint32_t ARRAY = 0x0A610000, COUNT = 0x0A611000;
    ppu_context ctx = kt::context({id, ARRAY, 8, COUNT});
    EXPECT_EQ(sys_event_queue_tryreceive(&ctx), 0);
    std::vector<uint64_t> sources;
    for (uint32_t i = 0; i < kt::peek32(COUNT); i++) sources.push_back(kt::peek64(ARRAY + 32 * i));
    return sources;
}

// Destroys the lv2 queues a test's notify calls made.
inline void destroy_queues(std::initializer_list<uint32_t> ids) {
    for (uint32_t id : ids) EXPECT_EQ(kt::lv2_call(sys_event_queue_destroy, {id}), 0);
}
inline void destroy_queues(const std::vector<uint32_t>& ids) {
    for (uint32_t id : ids) EXPECT_EQ(kt::lv2_call(sys_event_queue_destroy, {id}), 0);
}

}  // namespace audio_kit
