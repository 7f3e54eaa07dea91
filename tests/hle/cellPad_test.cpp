// cellPad on guest memory: the merged CellPadData of a port (idle, touch,
// press and sensor modes, the right-stick motion and the R3 shake), the
// entry points' codes, the information records, rumble through the host
// actuator, and two guest threads reading pads at once. Controllers come
// from a scripted source and time from an injected clock.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kit.h"
#include "runtime/core/hle_registry.h"
#include "runtime/hle/input/cellPad.h"

// Runs cellPad with a scripted controller source and a clock that moves only when a test moves it,
// then reads the records back from guest memory. A test sets a port or the touch overlay, advances
// the clock by a poll period and calls cellPadGetData, which merges the inputs into a length and
// 64 halfwords. The source and the clock are installed before cellPadInit, and the teardown lets
// the library see the controllers leave before it ends. The last test instead gives up the
// injected clock and reads from two threads.
uint64_t cellPadInit(PS3_HLE_PARAMS);
uint64_t cellPadEnd(PS3_HLE_PARAMS);
uint64_t cellPadGetData(PS3_HLE_PARAMS);
uint64_t cellPadGetInfo(PS3_HLE_PARAMS);
uint64_t cellPadGetInfo2(PS3_HLE_PARAMS);
uint64_t cellPadPeriphGetInfo(PS3_HLE_PARAMS);
uint64_t cellPadSetPortSetting(PS3_HLE_PARAMS);
uint64_t cellPadSetPressMode(PS3_HLE_PARAMS);
uint64_t cellPadGetCapabilityInfo(PS3_HLE_PARAMS);
uint64_t cellPadSetActDirect(PS3_HLE_PARAMS);
uint64_t cellPadClearBuf(PS3_HLE_PARAMS);
uint64_t cellPadInfoPressMode(PS3_HLE_PARAMS);

namespace {

constexpr uint32_t k_data = 0x01000000;
constexpr uint32_t k_info = 0x01001000;
// Put in memory before a call; where it survives, the library wrote nothing.
constexpr uint32_t k_canary = 0xA5A5A5A5u;
constexpr uint64_t k_bad_param = 0x80121102u;

uint64_t call(uint64_t (*fn)(PS3_HLE_PARAMS), uint64_t a = 0, uint64_t b = 0) { return fn(a, b, 0, 0, 0, 0, 0, 0); }

// A controller per port as the poll sees it.
struct scripted_port {
    // The defaults are an absent controller at rest: sticks centred at 0x80, triggers at 0.
    bool connected = false;
    uint16_t mask = 0;
    uint8_t lx = 0x80, ly = 0x80, rx = 0x80, ry = 0x80, l2 = 0, r2 = 0;
};

// The lock is needed because the library polls on whichever thread calls it, while a test changes
// ports from its own.
struct scripted_source {
    std::mutex lock;
    scripted_port port[7];
};
scripted_source s_source;

// Returns 0 for an absent controller and leaves the outputs alone, or 1 with all of them filled.
// The port is used as an index without a check, so it has to be 0 to 6.
int source_poll(void*, uint32_t port, uint16_t* mask, uint8_t* lx, uint8_t* ly, uint8_t* rx, uint8_t* ry,
                uint8_t* l2, uint8_t* r2) {
    // Held for the whole copy, so a poll cannot mix the old and the new state of a port.
    std::lock_guard<std::mutex> g(s_source.lock);
    const scripted_port& p = s_source.port[port];
    if (!p.connected) return 0;
    *mask = p.mask;
    *lx = p.lx;
    *ly = p.ly;
    *rx = p.rx;
    *ry = p.ry;
    *l2 = p.l2;
    *r2 = p.r2;
    return 1;
}
void source_start(void*) {}
const pad_controller_source k_source = {nullptr, source_poll, source_start};

// Milliseconds, advanced by the tests. It is never set back between tests, so time only moves
// forward for the library.
std::atomic<uint64_t> s_now{1000};
uint64_t test_now(void*) { return s_now.load(); }
const pad_clock k_clock = {nullptr, test_now};

struct actuator_call {
    uint32_t port;
    uint16_t large, small;
};
std::vector<actuator_call> s_act_calls;
int record_actuator(uint32_t port, uint16_t large, uint16_t small, void*) {
    s_act_calls.push_back({port, large, small});
    return 1;
}

class CellPadTest : public kt::GuestMemoryTest {
protected:
    void SetUp() override {
        cellPad_set_clock(&k_clock);
        cellPad_install_controllers(&k_source);
        // Forty words are 160 bytes: the 132-byte pad record and 28 bytes behind it.
        for (uint32_t i = 0; i < 40; i++) kt::poke32(k_data + i * 4, k_canary);
    }
    // The library ended, the controllers gone and the overlay at rest.
    void TearDown() override {
        kt::StdCapture quiet(1), quiet_err(2);
        // The order matters. The ports are emptied, the clock moves on so that a poll is due, and
        // the reads make the library notice the departures while it is still initialised. Only
        // then does it end and lose its source and clock. Return codes are ignored, because a test
        // may have opened fewer ports or ended the library itself.
        for (uint32_t p = 0; p < 7; p++) set_port(p, scripted_port{});
        tick();
        for (uint32_t p = 0; p < 7; p++) call(cellPadGetData, p, k_data);  // the library sees them go
        call(cellPadEnd);
        telvoro_ios_touch_reset();
        telvoro_ios_set_sixaxis_mode(0);
        ps3_pad_set_host_actuator(nullptr, nullptr);
        s_act_calls.clear();
        cellPad_install_controllers(nullptr);
        cellPad_set_clock(nullptr);
    }
    void init(uint32_t ports = 7) { ASSERT_EQ(call(cellPadInit, ports), 0u); }
    // The next poll period.
    void tick(uint64_t ms = 4) { s_now += ms; }
    // Returns the record's first word, the count of valid halfwords; 0 means that nothing new was
    // polled.
    int32_t get(uint32_t port) {
        EXPECT_EQ(call(cellPadGetData, port, k_data), 0u);
        return (int32_t)kt::peek32(k_data);
    }
    // Halfword i sits behind the four-byte length, so word 3 is at byte 10 and the last one, 63,
    // at byte 130.
    uint16_t word(int i) { return kt::peek16(k_data + 4 + i * 2); }
    void set_port(uint32_t port, const scripted_port& p) {
        std::lock_guard<std::mutex> g(s_source.lock);
        s_source.port[port] = p;
    }
};

TEST_F(CellPadTest, IdlePortZeroIsNeutralAndOtherPortsAreEmpty) {
    init();
    ASSERT_EQ(get(0), 8);
    for (int i = 0; i < 64; i++) {
        // Port 0 reports even without a controller: word 1 holds 0x74, the four stick axes in
        // words 4 to 7 are centred and the rest is 0.
        const uint16_t want = i == 1 ? 0x74 : (i >= 4 && i <= 7) ? 0x80 : 0;
        EXPECT_EQ(word(i), want) << "word " << i;
    }
    // 4 + 64 * 2 = 132 is the first byte after the record.
    EXPECT_EQ(kt::peek32(k_data + 132), k_canary);

    // An empty port is no error: the call returns 0 with length 0 and clears the halfwords.
    ASSERT_EQ(get(1), 0);
    for (int i = 0; i < 64; i++) EXPECT_EQ(word(i), 0) << "word " << i;
}

TEST_F(CellPadTest, SecondCallWithinOnePollPeriodReportsNoNewData) {
    init();
    tick();
    ASSERT_EQ(get(0), 8);
    const std::string first = kt::peek_bytes(k_data + 4, 128);
    // Three milliseconds after the last read the length is 0 but the halfwords still hold the
    // previous state. One more completes the period and data counts as new.
    tick(3);
    EXPECT_EQ(get(0), 0);
    EXPECT_EQ(kt::peek_bytes(k_data + 4, 128), first);
    tick(1);
    EXPECT_EQ(get(0), 8);
}

TEST_F(CellPadTest, ArgumentChecksComeAfterTheInitialisedCheck) {
    EXPECT_EQ(call(cellPadGetData, 0, k_data), 0x80121104u);
    EXPECT_EQ(kt::peek32(k_data), k_canary);
    init(2);
    EXPECT_EQ(call(cellPadGetData, 0, 0), k_bad_param);
    // Two ports were requested, so port 2 is out of range for GetData, while ClearBuf and
    // InfoPressMode below accept ports up to 6 regardless.
    EXPECT_EQ(call(cellPadGetData, 2, k_data), k_bad_param);
    // A record that leaves guest memory is refused, not half written.
    EXPECT_EQ(call(cellPadGetData, 0, 0xDFFFFFF0u), k_bad_param);
    EXPECT_EQ(call(cellPadGetInfo2, 0), k_bad_param);
    EXPECT_EQ(call(cellPadGetCapabilityInfo, 7, k_info), k_bad_param);
    EXPECT_EQ(call(cellPadClearBuf, 6), 0u);
    EXPECT_EQ(call(cellPadClearBuf, 7), k_bad_param);
    EXPECT_EQ(call(cellPadInfoPressMode, 6), 1u);
    EXPECT_EQ(kt::peek32(k_data), k_canary);
}

TEST_F(CellPadTest, TouchSticksReplaceTheControllerOnlyWhenOffCentre) {
    init();
    scripted_port pad;
    pad.connected = true;
    pad.lx = 0;
    set_port(0, pad);
    // The controller holds its left stick at x = 0. With the overlay exactly centred that 0 shows
    // through; one step off on y alone hands both axes to the overlay, so x becomes 0x80 as well.
    const struct {
        uint8_t lx, ly;
        uint16_t want6, want7;
    } cases[] = {{0x80, 0x80, 0, 0x80}, {0x80, 0x81, 0x80, 0x81}};
    for (const auto& c : cases) {
        telvoro_ios_touch_set_sticks(c.lx, c.ly, 0x80, 0x80);
        tick();
        get(0);
        EXPECT_EQ(word(6), c.want6) << (int)c.ly;
        EXPECT_EQ(word(7), c.want7) << (int)c.ly;
    }
}

TEST_F(CellPadTest, PressAndSensorModes) {
    init();
    // The high byte of the button mask lands in word 3, so 0x4000 reads there as 0x40. With
    // pressure on, the same button also gives 255 in word 14.
    telvoro_ios_touch_button(0x4000, 1);
    ASSERT_EQ(call(cellPadSetPortSetting, 0, 0x02), 0u);
    tick();
    EXPECT_EQ(get(0), 24);
    EXPECT_EQ(word(1), 0x7C);
    EXPECT_EQ(word(3), 0x40);
    EXPECT_EQ(word(14), 255);
    EXPECT_EQ(word(13), 0);

    ASSERT_EQ(call(cellPadSetPortSetting, 0, 0x04), 0u);
    // Sensors come from the port setting and pressure from its own call; together they lengthen
    // the record from 24 to 28 halfwords.
    ASSERT_EQ(call(cellPadSetPressMode, 0, 1), 0u);
    tick();
    EXPECT_EQ(get(0), 28);
    EXPECT_EQ(word(1), 0x7E);
    // The resting sensor values in words 20 to 23; the second one rests at 399, not at the middle
    // value 512.
    const uint16_t rest[4] = {512, 399, 512, 512};
    for (int i = 0; i < 4; i++) EXPECT_EQ(word(20 + i), rest[i]);
    telvoro_ios_touch_button(0x4000, 0);
    tick();
    get(0);
    EXPECT_EQ(word(14), 0);
}

TEST_F(CellPadTest, ControllerPressureAndTriggers) {
    init();
    scripted_port pad;
    pad.connected = true;
    pad.mask = 0x0100 | 0x0020 | 0x0800;  // L2, right, R1
    // A partial analog value next to a set digital bit, to show which of the two wins.
    pad.l2 = 40;
    set_port(1, pad);
    call(cellPadSetPortSetting, 1, 0x02);
    tick();
    EXPECT_EQ(get(1), 24);
    EXPECT_EQ(word(8), 255);   // right
    EXPECT_EQ(word(17), 255);  // R1
    // The digital L2 bit reads full pressure over the analog value.
    EXPECT_EQ(word(18), 255);
    EXPECT_EQ(word(19), 0);
}

TEST_F(CellPadTest, RightStickDrivesTheSensorsInModeTwo) {
    init();
    telvoro_ios_set_sixaxis_mode(2);
    call(cellPadSetPortSetting, 0, 0x04);
    // Only the right stick's x is pushed, so words 20 and 23 move away from 512 while words 21 and
    // 22 stay at rest.
    telvoro_ios_touch_set_sticks(0x80, 0x80, 255, 128);
    tick();
    get(0);
    EXPECT_EQ(word(20), 625);
    EXPECT_EQ(word(21), 399);
    EXPECT_EQ(word(22), 512);
    EXPECT_EQ(word(23), 635);

    // Full down: Z at once, Y rising by at most 340 * 5.5 * dt per call.
    telvoro_ios_touch_set_sticks(0x80, 0x80, 128, 255);
    // Begins at the resting value. At 16 ms per call the limit is 340 * 5.5 * 0.016 = 29.92, so 11
    // calls are not enough to cover 340 and the twelfth arrives at 399 + 340 = 739.
    int prev_y = 399;
    for (int i = 0; i < 12; i++) {
        tick(16);
        get(0);
        EXPECT_EQ(word(22), 625);
        const int y = word(21);
        EXPECT_GE(y, prev_y);
        // The product is truncated to 29 and the extra 1 allows for rounding to whole sensor
        // steps.
        EXPECT_LE(y - prev_y, (int)(340 * 5.5 * 0.016) + 1) << "call " << i;
        prev_y = y;
    }
    EXPECT_EQ(prev_y, 739);
    // Centring the stick drops the ramp: the next read is back at 399 in one step.
    telvoro_ios_touch_set_sticks(0x80, 0x80, 0x80, 0x80);
    tick(16);
    get(0);
    EXPECT_EQ(word(21), 399);
}

TEST_F(CellPadTest, R3ShakePulseRunsItsPhasesAfterRelease) {
    init();
    telvoro_ios_set_sixaxis_mode(1);
    call(cellPadSetPortSetting, 0, 0x04);
    // One poll period ahead, so the first step is certain to see the button press.
    const uint64_t start = s_now + 4;
    // Times count from the press. The button is let go at 10 ms, yet the pulse runs on to 200 ms.
    // The pairs 99/100, 149/150 and 199/200 pin each change to the millisecond. Y stands 340, then
    // 170, then 85 below its rest of 399, while Z goes from 1023 to 0 and ends at 512.
    const struct {
        uint64_t at;
        bool r3;
        uint16_t y, z;
    } steps[] = {{0, true, 59, 1023},  {10, false, 59, 1023}, {99, false, 59, 1023}, {100, false, 229, 0},
                 {149, false, 229, 0}, {150, false, 314, 0},  {199, false, 314, 0},  {200, false, 399, 512}};
    for (const auto& s : steps) {
        s_now = start + s.at;
        // Sent on every step, so the later steps repeat the release and must not restart or cut
        // off the pulse.
        telvoro_ios_touch_button(0x0004, s.r3 ? 1 : 0);
        get(0);
        EXPECT_EQ(word(21), s.y) << s.at << " ms";
        EXPECT_EQ(word(22), s.z) << s.at << " ms";
    }
}

TEST_F(CellPadTest, InitAndEndCodes) {
    EXPECT_EQ(call(cellPadInit, 0), k_bad_param);
    EXPECT_EQ(call(cellPadInit, 128), k_bad_param);
    EXPECT_EQ(call(cellPadEnd), 0x80121104u);
    // Any count from 1 to 127 is accepted, but only seven ports exist: port 6 can be read, port 7
    // is refused and the information record says 7.
    ASSERT_EQ(call(cellPadInit, 127), 0u);
    EXPECT_EQ(call(cellPadInit, 1), 0x80121103u);
    EXPECT_EQ(call(cellPadGetData, 6, k_data), 0u);
    EXPECT_EQ(call(cellPadGetData, 7, k_data), k_bad_param);
    EXPECT_EQ(call(cellPadGetInfo2, k_info), 0u);
    EXPECT_EQ(kt::peek32(k_info), 7u);
}

TEST_F(CellPadTest, RumbleReachesTheActuatorAndEndStopsEveryPort) {
    ps3_pad_set_host_actuator(record_actuator, nullptr);
    init();
    // The first byte switches the small motor, so 1 becomes the full 65535. The second is the
    // large motor's strength, scaled by 257: 128 * 257 = 32896.
    kt::poke8(k_info, 1);
    kt::poke8(k_info + 1, 128);
    EXPECT_EQ(call(cellPadSetActDirect, 2, k_info), 0u);
    ASSERT_EQ(s_act_calls.size(), 1u);
    EXPECT_EQ(s_act_calls[0].port, 2u);
    EXPECT_EQ(s_act_calls[0].large, 32896);
    EXPECT_EQ(s_act_calls[0].small, 65535);
    EXPECT_EQ(call(cellPadSetActDirect, 7, k_info), k_bad_param);
    EXPECT_EQ(call(cellPadSetActDirect, 0, 0), k_bad_param);

    // Forget the earlier call so that the count below is End's alone: one stop per port, in port
    // order, including ports that never rumbled.
    s_act_calls.clear();
    EXPECT_EQ(call(cellPadEnd), 0u);
    ASSERT_EQ(s_act_calls.size(), 7u);
    for (uint32_t p = 0; p < 7; p++) {
        EXPECT_EQ(s_act_calls[p].port, p);
        EXPECT_EQ(s_act_calls[p].large, 0);
        EXPECT_EQ(s_act_calls[p].small, 0);
    }
    EXPECT_EQ(call(cellPadGetData, 0, k_data), 0x80121104u);
    ps3_pad_set_host_actuator(nullptr, nullptr);
}

TEST_F(CellPadTest, SetPortSettingPrintsBeforeItsChecks) {
    init();
    // Capturing starts after init, and the line must appear although port 7 is refused.
    kt::StdCapture out(1);
    EXPECT_EQ(call(cellPadSetPortSetting, 7, 0), k_bad_param);
    EXPECT_NE(out.take().find("[cellPad] SetPortSetting(port=7, setting=0x0)\n"), std::string::npos);
}

TEST_F(CellPadTest, InformationRecordsFollowTheControllers) {
    init(3);
    scripted_port pad;
    pad.connected = true;
    set_port(2, pad);
    call(cellPadSetPortSetting, 2, 0x04);
    // 680 bytes, enough to reach past the end of the longest record read here.
    for (uint32_t i = 0; i < 170; i++) kt::poke32(k_info + i * 4, k_canary);
    tick();
    ASSERT_EQ(call(cellPadGetInfo, k_info), 0u);
    EXPECT_EQ(kt::peek32(k_info), 3u);
    // Port 0 counts as connected without a scripted controller, so together with port 2 that makes
    // two.
    EXPECT_EQ(kt::peek32(k_info + 4), 2u);
    const bool connected[7] = {true, false, true, false, false, false, false};
    for (int p = 0; p < 7; p++) {
        // The tables have room for 127 entries, which gives their offsets: 12 + 127 * 2 = 266, 266
        // + 127 * 2 = 520, and 520 + 127 = 647 for the end of the record. Only the seven real
        // ports are filled in.
        EXPECT_EQ(kt::peek16(k_info + 12 + p * 2), connected[p] ? 0x054C : 0) << p;
        EXPECT_EQ(kt::peek16(k_info + 266 + p * 2), connected[p] ? 0x0268 : 0) << p;
        EXPECT_EQ(kt::peek8(k_info + 520 + p), connected[p] ? 1 : 0) << p;
    }
    // Entries 7 and later and the byte after the record stay as they were.
    EXPECT_EQ(kt::peek16(k_info + 12 + 7 * 2), 0xA5A5);
    EXPECT_EQ(kt::peek8(k_info + 647), 0xA5);

    ASSERT_EQ(call(cellPadPeriphGetInfo, k_info), 0u);
    EXPECT_EQ(kt::peek32(k_info + 4), 2u);
    for (int p = 0; p < 7; p++) {
        // Here the tables hold seven four-byte entries each, so they lie 28 bytes apart: 12, 40,
        // 68 and so on up to 152, ending at 180.
        EXPECT_EQ(kt::peek32(k_info + 12 + p * 4), connected[p] ? 1u : 0u) << p;
        EXPECT_EQ(kt::peek32(k_info + 40 + p * 4), p == 2 ? 0x04u : 0u) << p;
        EXPECT_EQ(kt::peek32(k_info + 68 + p * 4), connected[p] ? 0x1Fu : 0u) << p;
        EXPECT_EQ(kt::peek32(k_info + 152 + p * 4), 0u) << p;
    }
    // Still the canary from before cellPadGetInfo: that call left this spot alone as an unused
    // entry, and this record stops just short of it.
    EXPECT_EQ(kt::peek32(k_info + 180), k_canary);

    ASSERT_EQ(call(cellPadGetCapabilityInfo, 0, k_info), 0u);
    EXPECT_EQ(kt::peek32(k_info), 0x1Fu);
    for (int i = 1; i < 32; i++) EXPECT_EQ(kt::peek32(k_info + i * 4), 0u);
}

TEST_F(CellPadTest, ControllerComingAndGoingIsLogged) {
    init();
    // These messages go to standard error, unlike the port setting line.
    kt::StdCapture err(2);
    scripted_port pad;
    pad.connected = true;
    pad.mask = 0x4000;
    set_port(3, pad);
    tick();
    EXPECT_EQ(get(3), 8);
    EXPECT_EQ(word(3), 0x40);
    set_port(3, scripted_port{});
    // The departure is noticed by a poll, so a period has to pass before the read that logs it.
    tick();
    EXPECT_EQ(get(3), 0);
    EXPECT_EQ(err.take(),
              "[cellPad] physical controller active on port 3 (J4)\n"
              "[cellPad] physical controller disconnected from port 3\n");
}

// Two guest threads read ports 0 and 1 while the clock runs: each sees
// whole records of its own port.
TEST_F(CellPadTest, ConcurrentReadersSeeTheirOwnPortsWhole) {
    // Back to the library's own clock, so that time runs on while the threads read.
    cellPad_set_clock(nullptr);
    scripted_port pad;
    pad.connected = true;
    // The button and the stick value differ from what port 0 shows, so a record delivered to the
    // wrong reader is recognised at once.
    pad.mask = 0x2000;
    pad.lx = 7;
    set_port(1, pad);
    init();
    call(cellPadSetPortSetting, 1, 0x06);
    std::atomic<int> bad{0};
    // Length 0 is allowed for both ports, since many reads fall within one poll period, but the
    // halfwords must be right even then. Port 0 has the plain length 8; port 1 has 28 because
    // pressure and sensors are both on. Failures are counted in an atomic because both threads
    // report them.
    auto reader = [&](uint32_t port, uint32_t data) {
        for (int i = 0; i < 3000; i++) {
            if (call(cellPadGetData, port, data) != 0) bad++;
            const int32_t len = (int32_t)kt::peek32(data);
            const uint16_t w3 = kt::peek16(data + 4 + 3 * 2), w6 = kt::peek16(data + 4 + 6 * 2);
            if (port == 0 && ((len != 0 && len != 8) || w3 != 0 || w6 != 0x80)) bad++;
            if (port == 1 && ((len != 0 && len != 28) || w3 != 0x20 || w6 != 7)) bad++;
            // Mixes a second entry point into the reads, with its record 0x400 bytes away from the
            // pad data.
            if (i % 64 == 0) call(cellPadGetInfo2, data + 0x400);
        }
    };
    // The buffers are 0x1000 apart, so the threads share the library's state but no guest memory.
    std::thread a(reader, 0u, k_data + 0x2000);
    std::thread b(reader, 1u, k_data + 0x3000);
    a.join();
    b.join();
    EXPECT_EQ(bad.load(), 0);
}

}  // namespace
