// The cellPad firmware library: the pad state the shell feeds, the polling
// of the game controllers into a table of seven ports, and the guest's
// CellPadData, CellPadInfo* and rumble calls.
//
// Several guest threads read pads at once, so the port table, the fresh
// flags, the shake pulses, the right-stick synthesis and the poll time are
// kept under one lock; the touch words and the settings are atomics that
// the shell and the guest threads touch without it.
#include "runtime/hle/input/cellPad.h"

#include <time.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "runtime/core/cell_result.h"
#include "runtime/core/hle_registry.h"
#include "runtime/core/vm.h"
#include "runtime/core/vm_access.h"
#include "runtime/hle/input/pad_test_inputs.h"

// Builds each guest pad record by merging several inputs. cellPadGetData polls the host through
// poll_backend_locked, and merge_locked then starts from the provider's or controller's state,
// adds test inputs, touch and keyboard on port 0, and derives pressure and sensor words from the
// result. The information calls share the same poll and report which ports are connected. Work on
// s_pad happens under s_lock, which is not recursive, so the provider, poll and clock callbacks
// that run inside it must not call back into functions that take it. Guest memory is written after
// the lock is released.
#define PS3_HLE_LIBRARY "cellPad"

namespace {

constexpr uint32_t k_ports = 7;
// Ports 0 to 3 have a timed shake on R3; higher ports use a fixed one, as sensors_locked shows.
constexpr uint32_t k_pulse_ports = 4;
constexpr uint32_t k_setting_press = 0x02;
constexpr uint32_t k_setting_sensor = 0x04;
// Sensor words 20 to 23 for a pad lying still. The second one rests at 399, not at 512 like the
// others.
constexpr uint16_t k_rest[4] = {512, 399, 512, 512};
// A length word followed by 64 16-bit words, 132 bytes in all.
constexpr uint32_t k_data_bytes = 4 + 64 * 2;

// --- Touch and motion state --------------------------------------------------

std::atomic<uint32_t> s_ios_touch_buttons{0};
// One byte per axis, lx lowest, then ly, rx and ry; 0x80 is the centre.
std::atomic<uint32_t> s_ios_touch_sticks{0x80808080u};
// Four 10-bit values from bit 0 up, with bit 40 marking them valid. Zero therefore means no motion
// data.
std::atomic<uint64_t> s_ios_touch_sensors{0};
// 0 adds the right stick's tilt to the motion data while it is in use, 1 passes motion data alone,
// and 2 derives the sensors from the stick alone.
std::atomic<uint32_t> s_ios_sixaxis_mode{0};
std::atomic<uint32_t> s_last_touch{0};
// The keyboard's buttons (bits 0-15) and sticks (lx, ly, rx, ry from bit 16).
constexpr uint64_t k_keyboard_rest = 0x8080808000000000ull >> 16;
// Buttons and sticks share one word, so a reader cannot pair new buttons with old sticks. The rest
// value has 0x80 in each byte from bit 16 to bit 47 and no button set.
std::atomic<uint64_t> s_keyboard{k_keyboard_rest};

// --- Library state -----------------------------------------------------------

struct pad_host_state {
    int32_t connected;
    uint16_t mask;
    uint8_t lx, ly, rx, ry;
    uint8_t l2, r2;
    uint8_t press[8];  // right, left, up, down, triangle, circle, cross, square
    uint8_t l1, r1;
};

struct pad_motion_pulse {
    uint64_t start_ms;
    // R3 as seen by the previous read, so that holding it down does not restart the pulse.
    uint32_t prev_r3;
    uint32_t active;
};

std::atomic<uint32_t> s_pad_initialized{0};
std::atomic<uint32_t> s_max_connect{0};
std::atomic<uint32_t> s_port_setting[k_ports];
std::atomic<uint32_t> s_announced{0};
std::atomic<uint32_t> s_periph_logged{0};

// What s_lock guards.
struct pad_table {
    pad_host_state host[k_ports];
    // Set for every port by a host poll and cleared by the read that takes the data, so reads
    // between two polls can report no change.
    int32_t fresh[k_ports];
    int32_t prev_conn[k_ports];
    uint64_t last_poll_ms;
    bool polled;
    pad_motion_pulse pulse[k_pulse_ports];
    // Smoothed vertical right-stick deflection, carried from one read to the next so that a flick
    // fades out over time.
    float rs_throw_y;
    uint64_t rs_last_ms;
    bool rs_seen;
    bool test_inputs_ready;
    // While set, replaces the controller poll as the source of port data.
    pad_host_provider_fn provider;
    void* provider_user;
    pad_host_actuator_fn actuator;
    void* actuator_user;
    pad_controller_source source;
    pad_clock clock;
};

std::mutex s_lock;
pad_table s_pad;

uint64_t host_now_ms(void*) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Milliseconds on a monotonic clock, so a change of the system time cannot upset the poll
    // interval or the pulse timing.
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

int no_controller(void*, uint32_t, uint16_t*, uint8_t*, uint8_t*, uint8_t*, uint8_t*, uint8_t*, uint8_t*) {
    return 0;
}
void no_start(void*) {}

const pad_controller_source k_no_controllers = {nullptr, no_controller, no_start};
const pad_clock k_host_clock = {nullptr, host_now_ms};

void table_defaults(pad_table* t) {
    // s_pad starts out zeroed, so a null callback means nothing was installed. Filling the gaps
    // here lets the table be used before cellPadInit or an install call.
    if (!t->source.poll) t->source = k_no_controllers;
    if (!t->clock.now_ms) t->clock = k_host_clock;
}

uint64_t now_ms_locked(void) {
    table_defaults(&s_pad);
    return s_pad.clock.now_ms(s_pad.clock.user);
}

void neutral_state(pad_host_state* st) {
    memset(st, 0, sizeof *st);
    st->lx = st->ly = st->rx = st->ry = 0x80;
}

// --- Test inputs --------------------------------------------------------------
// The places where the recording, the replay and the scripted inputs join
// the merge (pad_test_inputs.h). Callers hold s_lock.

void test_inputs_setup(void) { pad_test_setup(now_ms_locked()); }
bool test_replay_running(void) { return pad_test_replay_running(); }
void test_buttons(uint16_t* words) { pad_test_buttons(words, now_ms_locked()); }
void test_sticks(uint32_t /*port*/, uint8_t* sticks4) { pad_test_sticks(sticks4, now_ms_locked()); }
void test_replay(uint16_t* words) { pad_rec_apply(words, now_ms_locked()); }
void test_record(const uint16_t* words) { pad_test_record(words, now_ms_locked()); }
bool test_always_change(void) { return pad_test_always_change(); }

// --- The host poll ------------------------------------------------------------

// Polls the controllers at most every 4 ms. Caller holds s_lock.
void poll_backend_locked(void) {
    const uint64_t now = now_ms_locked();
    // With the last poll at 1000 ms, a call at 1003 returns and one at 1004 polls. The polled flag
    // lets the very first call through whatever the clock reads.
    if (s_pad.polled && now - s_pad.last_poll_ms < 4) return;
    s_pad.polled = true;
    s_pad.last_poll_ms = now;
    // Comes before the provider test, so ports fed by a provider are refreshed at the same 4 ms
    // pace.
    for (uint32_t p = 0; p < k_ports; p++) s_pad.fresh[p] = 1;
    if (s_pad.provider) return;
    for (uint32_t p = 0; p < k_ports; p++) {
        // Neutral values are set up before each poll, so one port's readings cannot leak into the
        // next.
        uint16_t mask = 0;
        uint8_t lx = 0x80, ly = 0x80, rx = 0x80, ry = 0x80, l2 = 0, r2 = 0;
        pad_host_state* st = &s_pad.host[p];
        if (s_pad.source.poll(s_pad.source.user, p, &mask, &lx, &ly, &rx, &ry, &l2, &r2)) {
            if (!s_pad.prev_conn[p])
                fprintf(stderr, "[cellPad] physical controller active on port %d (J%d)\n", (int)p, (int)p + 1);
            s_pad.prev_conn[p] = 1;
            st->connected = 1;
            st->mask = mask;
            st->lx = lx;
            st->ly = ly;
            st->rx = rx;
            st->ry = ry;
            st->l2 = l2;
            st->r2 = r2;
            // Same order as the press array: 0x0020 is right, 0x0080 left, and so on to square.
            // The poll has no per-button pressure, so a pressed button counts as 255.
            static const uint16_t k_press_bits[8] = {0x0020, 0x0080, 0x0010, 0x0040,
                                                     0x1000, 0x2000, 0x4000, 0x8000};
            for (int i = 0; i < 8; i++) st->press[i] = (mask & k_press_bits[i]) ? 255 : 0;
            st->l1 = (mask & 0x0400) ? 255 : 0;
            st->r1 = (mask & 0x0800) ? 255 : 0;
        } else {
            if (s_pad.prev_conn[p]) fprintf(stderr, "[cellPad] physical controller disconnected from port %d\n", (int)p);
            s_pad.prev_conn[p] = 0;
            // Clears buttons and centres the sticks, so nothing stays held after a controller is
            // unplugged.
            neutral_state(st);
        }
    }
}

void poll_backend(void) {
    std::lock_guard<std::mutex> g(s_lock);
    poll_backend_locked();
}

// Whether a port counts as connected for the information queries. Caller
// holds s_lock.
bool port_connected_locked(uint32_t port, uint32_t max_connect) {
    if (port >= max_connect) return false;
    if (s_pad.provider) {
        pad_provider_state ps;
        memset(&ps, 0, sizeof ps);
        // Calls the provider just to learn whether it has data; the state it fills in is
        // discarded.
        if (s_pad.provider(port, &ps, s_pad.provider_user)) return true;
        return port == 0 && test_replay_running();
    }
    // Port 0 counts as connected without a controller, because touch and keyboard input land
    // there.
    return port == 0 || s_pad.host[port].connected;
}

// --- cellPadGetData's merge ------------------------------------------------------

uint16_t clamp_sensor(int v) { return (uint16_t)(v < 0 ? 0 : v > 1023 ? 1023 : v); }

void motion_values(uint64_t packed, int out[4]) {
    out[0] = (int)(packed & 0x3FF);
    out[1] = (int)((packed >> 10) & 0x3FF);
    out[2] = (int)((packed >> 20) & 0x3FF);
    out[3] = (int)((packed >> 30) & 0x3FF);
}

// Sensor words 20..23 of a port without provider data. Caller holds s_lock.
void sensors_locked(uint32_t port, uint16_t* w, uint64_t now) {
    // Starts from rest; the steps below overwrite words in a fixed order, later ones winning. They
    // read the merged buttons and sticks, so this has to run after the merges.
    for (int i = 0; i < 4; i++) w[20 + i] = k_rest[i];
    const bool r3 = (w[2] & 0x04) != 0;
    const bool l3 = (w[2] & 0x02) != 0;

    bool pulse_active = false;
    if (port < k_pulse_ports) {
        pad_motion_pulse* pl = &s_pad.pulse[port];
        // Acts on the press edge alone. A tap plays the full 200 ms pulse even if R3 is released
        // early.
        if (r3 && !pl->prev_r3) {
            pl->start_ms = now;
            pl->active = 1;
        }
        pl->prev_r3 = r3 ? 1 : 0;
        if (pl->active) {
            const uint64_t since = now - pl->start_ms;
            // The shake in three stages: a strong swing for 100 ms, then two recoil stages of 50
            // ms. At 120 ms word 21 is 229 and word 22 is 0; from 200 ms the pulse is off.
            if (since < 100) {
                w[21] = 59;
                w[22] = 1023;
            } else if (since < 150) {
                w[21] = 229;
                w[22] = 0;
            } else if (since < 200) {
                w[21] = 314;
                w[22] = 0;
            } else {
                pl->active = 0;
            }
        }
        pulse_active = pl->active != 0;
    } else if (r3) {
        // These ports keep no pulse state, so the swing lasts for as long as R3 is held.
        w[21] = 59;
        w[22] = 1023;
    }

    if (l3) {
        const uint16_t x = w[4], y = w[5];
        // Holding L3 turns the right stick into a full tilt. A stick at x 128, y 20 is up alone,
        // giving word 21 = 0 and word 20 = 512.
        const bool left = x < 64, right = x > 192, up = y < 64, down = y > 192;
        if (left || right || up || down) {
            w[21] = up ? 0 : down ? 1023 : 399;
            w[20] = left ? 0 : right ? 1023 : 512;
        }
    }

    // The smooth tilt below is for port 0, and it gives way to the shake so that the two do not
    // overwrite each other.
    if (port != 0 || pulse_active || r3) return;
    // Both axes must lie within 112 to 144 to count as centred, so small drift on a resting stick
    // gives no tilt.
    const bool centred = w[4] >= 112 && w[4] <= 144 && w[5] >= 112 && w[5] <= 144;
    const float x = centred ? 0.0f : ((float)w[4] - 128.0f) / 127.0f;
    const float y = centred ? 0.0f : ((float)w[5] - 128.0f) / 127.0f;
    // The first read has no earlier time and assumes 16 ms. The cap at 50 ms keeps a long gap
    // between reads from finishing the fade in one step.
    float dt = s_pad.rs_seen ? (float)(now - s_pad.rs_last_ms) * 0.001f : 0.016f;
    if (dt > 0.05f) dt = 0.05f;
    s_pad.rs_seen = true;
    s_pad.rs_last_ms = now;
    const uint32_t mode = s_ios_sixaxis_mode.load(std::memory_order_relaxed);
    const float target = (mode == 2 || (mode == 0 && !centred)) ? y : 0.0f;
    // Falling values are followed at once, rising ones at up to 5.5 per second. After a flick to
    // -1, a read 20 ms later with the stick centred gives -0.89, and the return takes about 180
    // ms.
    if (target < s_pad.rs_throw_y)
        s_pad.rs_throw_y = target;
    else
        s_pad.rs_throw_y = std::fmin(target, s_pad.rs_throw_y + dt * 5.5f);
    // Offsets from the base values. A throw of -1 moves word 21 by -340, from 399 to 59, the same
    // reading as the first shake stage.
    const int off[4] = {(int)(113.0f * x), (int)(340.0f * s_pad.rs_throw_y), (int)(113.0f * y), (int)(123.0f * x)};

    const uint64_t packed = s_ios_touch_sensors.load(std::memory_order_relaxed);
    const bool valid = (packed >> 40) & 1;
    int motion[4];
    motion_values(packed, motion);
    int out[4];
    bool write = false;
    // Ignores motion data even when it is valid.
    if (mode == 2) {
        for (int i = 0; i < 4; i++) out[i] = k_rest[i] + off[i];
        write = true;
    } else if (mode == 0 && (!centred || std::fabs(s_pad.rs_throw_y) > 0.002f)) {
        // Adds the stick's tilt to valid motion data or to the rest values. The throw test keeps
        // this branch active after the stick is released, until the fade is within 0.002 of zero.
        for (int i = 0; i < 4; i++) out[i] = (valid ? motion[i] : k_rest[i]) + off[i];
        write = true;
    } else if (valid) {
        for (int i = 0; i < 4; i++) out[i] = motion[i];
        write = true;
    }
    // With nothing to write, the words keep the rest values or the L3 tilt from above. Clamping
    // matters because motion plus offset can leave the 0 to 1023 range.
    if (write)
        for (int i = 0; i < 4; i++) w[20 + i] = clamp_sensor(out[i]);
}

// Fills *len and w[0..63] for a port that passed the argument checks.
// ORs the shell's buttons (the touch controls' or the keyboard's) into
// the digital words and takes its sticks (lx, ly, rx, ry from the low byte
// up) where they are off centre.
void merge_shell_pad(uint16_t* w, uint16_t buttons, uint32_t sticks) {
    // The mask's low byte belongs to word 2 and its high byte to word 3. ORing means no source can
    // release a button that another one holds.
    w[2] |= buttons & 0xFF;
    w[3] |= buttons >> 8;
    const uint8_t lx = sticks & 0xFF, ly = (sticks >> 8) & 0xFF, rx = (sticks >> 16) & 0xFF, ry = sticks >> 24;
    // A stick is replaced as a pair when either axis is off centre, so x and y never come from
    // different sources. A centred stick leaves the earlier value alone.
    if (lx != 0x80 || ly != 0x80) {
        w[6] = lx;
        w[7] = ly;
    }
    if (rx != 0x80 || ry != 0x80) {
        w[4] = rx;
        w[5] = ry;
    }
}

// Caller holds s_lock.
void merge_locked(uint32_t port, int32_t* len_out, uint16_t* w) {
    *len_out = 0;
    // An unavailable port returns early below, so its record is all zeros with length 0.
    memset(w, 0, 64 * sizeof w[0]);
    // Runs once, on the first read of a pad, with the clock of that moment as its start time.
    if (!s_pad.test_inputs_ready) {
        s_pad.test_inputs_ready = true;
        test_inputs_setup();
    }
    poll_backend_locked();

    const bool replay = port == 0 && test_replay_running();
    pad_host_state base;
    pad_provider_state ps;
    bool provider_data = false;
    if (s_pad.provider) {
        memset(&ps, 0, sizeof ps);
        provider_data = s_pad.provider(port, &ps, s_pad.provider_user) != 0;
        // A running replay keeps port 0 going even when the provider has nothing for it.
        if (!provider_data && !replay) return;
    } else if (port != 0 && !s_pad.host[port].connected) {
        return;
    }
    if (provider_data) {
        // The provider gives no per-button pressures. They stay 0 here and are raised from the
        // button bits in the press section below.
        memset(&base, 0, sizeof base);
        base.connected = 1;
        base.mask = ps.mask;
        base.lx = ps.lx;
        base.ly = ps.ly;
        base.rx = ps.rx;
        base.ry = ps.ry;
        base.l2 = ps.l2;
        base.r2 = ps.r2;
    } else if (!s_pad.provider && s_pad.host[port].connected) {
        base = s_pad.host[port];
    } else {
        // Reached by port 0 without a controller, or by a replay without provider data: a centred
        // pad for the later inputs to build on.
        neutral_state(&base);
    }

    const uint32_t setting = s_port_setting[port].load(std::memory_order_acquire);
    // Sensors need the longest record, so that setting decides first: 28 with sensors, 24 with
    // pressure, otherwise 8.
    int32_t len = (setting & k_setting_sensor) ? 28 : (setting & k_setting_press) ? 24 : 8;
    w[0] = 0;
    // The low bits hold half the length: 28 gives 0x7E, 24 gives 0x7C and 8 gives 0x74.
    w[1] = (uint16_t)(0x70 | (len / 2));
    w[2] = base.mask & 0xFF;
    w[3] = base.mask >> 8;
    if (port == 0) test_buttons(w);

    // The guest's order puts the right stick in words 4 and 5 and the left in 6 and 7.
    uint8_t sticks[4] = {base.rx, base.ry, base.lx, base.ly};
    test_sticks(port, sticks);
    for (int i = 0; i < 4; i++) w[4 + i] = sticks[i];

    if (port == 0) {
        const uint32_t touch = s_ios_touch_buttons.load(std::memory_order_relaxed);
        // Touch goes before the keyboard, so when both move the same stick the keyboard's position
        // wins.
        merge_shell_pad(w, (uint16_t)touch, s_ios_touch_sticks.load(std::memory_order_relaxed));
        // The keyboard's pad beside the touch controls and the controller.
        const uint64_t kb = s_keyboard.load(std::memory_order_relaxed);
        merge_shell_pad(w, (uint16_t)kb, (uint32_t)(kb >> 16));
        // Logs when the touch buttons change and not on every read; the sticks printed are those
        // from before the touch merge.
        if (s_last_touch.exchange(touch, std::memory_order_relaxed) != touch)
            fprintf(stderr, "[touch] cellPad port=0 buttons=%04x sticks=%u,%u/%u,%u\n", touch, sticks[2], sticks[3],
                    sticks[0], sticks[1]);
        // Comes after the live inputs, so it works on the words they have already filled.
        test_replay(w);
    }

    if (setting & k_setting_press) {
        for (int i = 0; i < 8; i++) w[8 + i] = base.press[i];
        w[16] = base.l1;
        w[17] = base.r1;
        w[18] = base.l2;
        w[19] = base.r2;
        static const struct {
            uint8_t word, bit, pressure;
        } k_rows[12] = {{2, 0x20, 8},  {2, 0x80, 9},  {2, 0x10, 10}, {2, 0x40, 11}, {3, 0x10, 12}, {3, 0x20, 13},
                        {3, 0x40, 14}, {3, 0x80, 15}, {3, 0x04, 16}, {3, 0x08, 17}, {3, 0x01, 18}, {3, 0x02, 19}};
        // The last two rows are L2 and R2. A provider's analogue values are kept, so a trigger at
        // 90 stays 90 even with its button bit set; otherwise a set bit raises the word to 255.
        const int rows = (provider_data && !replay) ? 10 : 12;
        // Runs on the merged buttons, which gives touch and keyboard presses a pressure as well.
        for (int r = 0; r < rows; r++)
            if ((w[k_rows[r].word] & k_rows[r].bit) && w[k_rows[r].pressure] < 255) w[k_rows[r].pressure] = 255;
    }

    if (setting & k_setting_sensor) {
        if (provider_data && !replay) {
            for (int i = 0; i < 4; i++) w[20 + i] = k_rest[i];
            if (ps.sensors_valid) {
                w[20] = ps.sensor_x;
                w[21] = ps.sensor_y;
                w[22] = ps.sensor_z;
                w[23] = ps.sensor_g;
            }
        } else {
            sensors_locked(port, w, now_ms_locked());
        }
    }

    // Placed after the merges and before the length is decided, so the words are recorded even
    // when this read reports no change.
    if (port == 0) test_record(w);

    // The first read after a poll gets the data, and another before the next poll gets length 0.
    // With a poll at 1000 ms, reads at 1000 and 1002 return, say, 24 and 0. The words themselves
    // are filled in either way.
    if (!test_always_change()) {
        if (s_pad.fresh[port])
            s_pad.fresh[port] = 0;
        else
            len = 0;
    }
    *len_out = len;
}

// The whole record, each field through the guest store protocol.
void write_data(uint32_t data, int32_t len, const uint16_t* w) {
    vm_hle_write32(data, (uint32_t)len);
    for (uint32_t i = 0; i < 64; i++) vm_hle_write16(data + 4 + i * 2, w[i]);
}

bool initialized(void) { return s_pad_initialized.load(std::memory_order_acquire) != 0; }

uint64_t code(uint32_t c) { return cell_plain_code(c); }

// The counts of the information records. Caller holds s_lock.
uint32_t connected_ports_locked(uint32_t max_connect, bool connected[k_ports]) {
    uint32_t now = 0;
    for (uint32_t p = 0; p < k_ports; p++) {
        connected[p] = port_connected_locked(p, max_connect);
        now += connected[p] ? 1 : 0;
    }
    return now;
}

// One host poll, the connected ports, and the head every information
// record starts with: max_connect, now_connect, system_info. Returns
// now_connect.
uint32_t write_info_head(uint32_t info, bool connected[k_ports]) {
    const uint32_t max_connect = s_max_connect.load(std::memory_order_acquire);
    uint32_t now;
    {
        // Connections are gathered in one locked step after the poll, so the count and the
        // per-port flags agree with each other.
        std::lock_guard<std::mutex> g(s_lock);
        poll_backend_locked();
        now = connected_ports_locked(max_connect, connected);
    }
    vm_hle_write32(info + 0, max_connect);
    vm_hle_write32(info + 4, now);
    vm_hle_write32(info + 8, 0);
    return now;
}

// CellPadInfo2's 31 words, and CellPadPeriphInfo's 45 with the classes.
void write_info2(uint32_t info, bool periph, uint32_t* now_out) {
    bool connected[k_ports];
    const uint32_t now = write_info_head(info, connected);
    for (uint32_t p = 0; p < k_ports; p++) {
        const uint32_t setting = s_port_setting[p].load(std::memory_order_acquire);
        // Arrays of seven words each, hence the steps of 28 from 12 to 96. They end at 124, which
        // is 31 words; the two extra arrays end at 180, which is 45.
        vm_hle_write32(info + 12 + p * 4, connected[p] ? 1 : 0);
        vm_hle_write32(info + 40 + p * 4, connected[p] ? setting : 0);
        vm_hle_write32(info + 68 + p * 4, connected[p] ? 0x1F : 0);
        vm_hle_write32(info + 96 + p * 4, 0);
        if (periph) {
            vm_hle_write32(info + 124 + p * 4, 0);
            vm_hle_write32(info + 152 + p * 4, 0);
        }
    }
    *now_out = now;
}

}  // namespace

// --- The shell's entry points ------------------------------------------------

void telvoro_ios_touch_button(uint32_t mask, int32_t pressed) {
    if (pressed)
        s_ios_touch_buttons.fetch_or(mask & 0xFFFF, std::memory_order_relaxed);
    else
        s_ios_touch_buttons.fetch_and(~mask, std::memory_order_relaxed);
}

void telvoro_ios_touch_set_sticks(uint8_t lx, uint8_t ly, uint8_t rx, uint8_t ry) {
    s_ios_touch_sticks.store((uint32_t)lx | (uint32_t)ly << 8 | (uint32_t)rx << 16 | (uint32_t)ry << 24,
                             std::memory_order_relaxed);
}

void telvoro_ios_touch_set_sensors(int32_t valid, uint32_t x, uint32_t y, uint32_t z, uint32_t g) {
    if (!valid) {
        s_ios_touch_sensors.store(0, std::memory_order_relaxed);
        return;
    }
    // Limits each value to ten bits, so that a large one cannot spill into its neighbour or the
    // valid bit.
    auto c = [](uint32_t v) -> uint64_t { return v > 1023 ? 1023 : v; };
    s_ios_touch_sensors.store(c(x) | c(y) << 10 | c(z) << 20 | c(g) << 30 | 1ull << 40, std::memory_order_relaxed);
}

void telvoro_ios_set_sixaxis_mode(uint32_t mode) {
    s_ios_sixaxis_mode.store(mode > 2 ? 0 : mode, std::memory_order_relaxed);
}

void telvoro_ios_touch_reset(void) {
    // Drops buttons, sticks and motion data but keeps the sixaxis mode and the keyboard's state.
    s_ios_touch_buttons.store(0, std::memory_order_relaxed);
    s_ios_touch_sticks.store(0x80808080u, std::memory_order_relaxed);
    s_ios_touch_sensors.store(0, std::memory_order_relaxed);
}

void ps3_pad_set_keyboard(uint16_t mask, uint8_t lx, uint8_t ly, uint8_t rx, uint8_t ry) {
    s_keyboard.store((uint64_t)mask | (uint64_t)lx << 16 | (uint64_t)ly << 24 | (uint64_t)rx << 32 | (uint64_t)ry << 40,
                     std::memory_order_relaxed);
}

void ps3_pad_set_host_provider(pad_host_provider_fn provider, void* user) {
    std::lock_guard<std::mutex> g(s_lock);
    // The provider is called under the same lock, so once this returns the previous one is no
    // longer running and its user data may be released.
    s_pad.provider = provider;
    s_pad.provider_user = provider ? user : nullptr;
}

void ps3_pad_set_host_actuator(pad_host_actuator_fn actuator, void* user) {
    std::lock_guard<std::mutex> g(s_lock);
    // Callers copy the pointer under the lock and call it afterwards, so an actuator's user data
    // must outlive calls already in progress.
    s_pad.actuator = actuator;
    s_pad.actuator_user = actuator ? user : nullptr;
}

int ps3_pad_sensor_active(uint32_t port) {
    if (!initialized() || port >= k_ports) return 0;
    return (s_port_setting[port].load(std::memory_order_acquire) & k_setting_sensor) ? 1 : 0;
}

void cellPad_install_controllers(const pad_controller_source* source) {
    std::lock_guard<std::mutex> g(s_lock);
    // Copies the source; a null argument restores the one without controllers. The source's start
    // callback is not called here but by cellPadInit.
    s_pad.source = source ? *source : k_no_controllers;
}

void cellPad_set_clock(const pad_clock* clock) {
    std::lock_guard<std::mutex> g(s_lock);
    s_pad.clock = clock ? *clock : k_host_clock;
}

// --- Firmware entry points ------------------------------------------------------

uint64_t cellPadInit(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    const uint32_t max_connect = (uint32_t)r3;
    printf("[cellPad] Init(max_connect=%u)\n", max_connect);
    if (initialized()) return code(CELL_PAD_ERROR_ALREADY_INITIALIZED);
    if (max_connect < 1 || max_connect > 127) return code(CELL_PAD_ERROR_INVALID_PARAMETER);
    pad_controller_source source;
    {
        std::lock_guard<std::mutex> g(s_lock);
        // Requests up to 127 are accepted but stored as at most 7. This bounds the port index in
        // cellPadGetData to the size of the tables.
        s_max_connect.store(max_connect < k_ports ? max_connect : k_ports, std::memory_order_release);
        for (uint32_t p = 0; p < k_ports; p++) s_port_setting[p].store(0, std::memory_order_release);
        // Set after the limit and the settings, so a thread that sees the flag also sees those
        // values.
        s_pad_initialized.store(1, std::memory_order_release);
        memset(s_pad.host, 0, sizeof s_pad.host);
        memset(s_pad.pulse, 0, sizeof s_pad.pulse);
        table_defaults(&s_pad);
        source = s_pad.source;
    }
    // Called through a copy made under the lock but outside it, so that starting the controllers
    // does not hold up pad reads.
    source.start(source.user);
    poll_backend();
    return CELL_OK;
}

uint64_t cellPadEnd(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    printf("[cellPad] End()\n");
    if (!initialized()) return code(CELL_PAD_ERROR_UNINITIALIZED);
    pad_host_actuator_fn actuator;
    void* user;
    {
        std::lock_guard<std::mutex> g(s_lock);
        actuator = s_pad.actuator;
        user = s_pad.actuator_user;
    }
    // Stops the rumble on every port while the library still counts as initialised, and outside
    // the lock.
    if (actuator)
        for (uint32_t p = 0; p < k_ports; p++) actuator(p, 0, 0, user);
    s_pad_initialized.store(0, std::memory_order_release);
    s_max_connect.store(0, std::memory_order_release);
    return CELL_OK;
}

uint64_t cellPad_poll(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    if (initialized()) poll_backend();
    return 0;
}

uint64_t cellPad_replay_cursor(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    std::lock_guard<std::mutex> g(s_lock);
    // Widened through a signed type, so a negative cursor stays negative in the 64-bit result.
    return (uint64_t)(int64_t)pad_test_replay_cursor();
}

uint64_t cellPadGetData(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    const uint32_t port = (uint32_t)r3, data = (uint32_t)r4;
    // A shift by 32 or more would be undefined, so the log bit is limited to ports below 32; the
    // port itself is checked later.
    if (port < 32) {
        const uint32_t bit = 1u << port;
        if (!(s_announced.fetch_or(bit, std::memory_order_relaxed) & bit))
            printf("[cellPad] GetData polling begins (port %u)\n", port);
    }
    if (!initialized()) return code(CELL_PAD_ERROR_UNINITIALIZED);
    if (data == 0 || port >= s_max_connect.load(std::memory_order_acquire) || !vm_host_range(data, k_data_bytes))
        return code(CELL_PAD_ERROR_INVALID_PARAMETER);
    int32_t len;
    uint16_t w[64];
    {
        std::lock_guard<std::mutex> g(s_lock);
        merge_locked(port, &len, w);
    }
    write_data(data, len, w);
    return CELL_OK;
}

uint64_t cellPadGetInfo(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    const uint32_t info = (uint32_t)r3;
    if (!initialized()) return code(CELL_PAD_ERROR_UNINITIALIZED);
    // The record has room for 127 ports: two arrays of 16-bit words at 12 and 266 and status bytes
    // from 520 to 646. The loop below writes the first seven slots of each.
    if (info == 0 || !vm_host_range(info, 647)) return code(CELL_PAD_ERROR_INVALID_PARAMETER);
    bool connected[k_ports];
    write_info_head(info, connected);
    for (uint32_t p = 0; p < k_ports; p++) {
        vm_hle_write16(info + 12 + p * 2, connected[p] ? 0x054C : 0);
        vm_hle_write16(info + 266 + p * 2, connected[p] ? 0x0268 : 0);
        vm_hle_write8(info + 520 + p, connected[p] ? 1 : 0);
    }
    return CELL_OK;
}

uint64_t cellPadGetInfo2(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    const uint32_t info = (uint32_t)r3;
    if (!initialized()) return code(CELL_PAD_ERROR_UNINITIALIZED);
    if (info == 0 || !vm_host_range(info, 31 * 4)) return code(CELL_PAD_ERROR_INVALID_PARAMETER);
    uint32_t now;
    write_info2(info, false, &now);
    return CELL_OK;
}

uint64_t cellPadPeriphGetInfo(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    const uint32_t info = (uint32_t)r3;
    if (!initialized()) return code(CELL_PAD_ERROR_UNINITIALIZED);
    if (info == 0 || !vm_host_range(info, 45 * 4)) return code(CELL_PAD_ERROR_INVALID_PARAMETER);
    uint32_t now;
    write_info2(info, true, &now);
    // A game may ask every frame, so just the first two calls are logged.
    if (s_periph_logged.fetch_add(1, std::memory_order_relaxed) < 2)
        printf("[cellPad] PeriphGetInfo(max=%u now=%u) -> STANDARD class\n",
               s_max_connect.load(std::memory_order_acquire), now);
    return CELL_OK;
}

uint64_t cellPadSetPortSetting(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    const uint32_t port = (uint32_t)r3, setting = (uint32_t)r4;
    printf("[cellPad] SetPortSetting(port=%u, setting=0x%X)\n", port, setting);
    if (!initialized()) return code(CELL_PAD_ERROR_UNINITIALIZED);
    // Checked against all seven ports and not the Init limit, so a port can be set up even if it
    // is not in use.
    if (port >= k_ports) return code(CELL_PAD_ERROR_INVALID_PARAMETER);
    s_port_setting[port].store(setting, std::memory_order_release);
    return CELL_OK;
}

uint64_t cellPadInfoPressMode(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    if (!initialized()) return code(CELL_PAD_ERROR_UNINITIALIZED);
    return (uint32_t)r3 < k_ports ? 1 : code(CELL_PAD_ERROR_INVALID_PARAMETER);
}

uint64_t cellPadSetPressMode(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    const uint32_t port = (uint32_t)r3;
    if (!initialized()) return code(CELL_PAD_ERROR_UNINITIALIZED);
    if (port >= k_ports) return code(CELL_PAD_ERROR_INVALID_PARAMETER);
    // Changes the press bit alone and atomically, so the sensor bit of the same port survives.
    if ((uint32_t)r4)
        s_port_setting[port].fetch_or(k_setting_press, std::memory_order_acq_rel);
    else
        s_port_setting[port].fetch_and(~k_setting_press, std::memory_order_acq_rel);
    return CELL_OK;
}

uint64_t cellPadGetCapabilityInfo(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                  uint64_t) {
    const uint32_t port = (uint32_t)r3, info = (uint32_t)r4;
    if (!initialized()) return code(CELL_PAD_ERROR_UNINITIALIZED);
    if (port >= k_ports || info == 0 || !vm_host_range(info, 32 * 4)) return code(CELL_PAD_ERROR_INVALID_PARAMETER);
    vm_hle_write32(info, 0x1F);
    for (uint32_t i = 1; i < 32; i++) vm_hle_write32(info + i * 4, 0);
    return CELL_OK;
}

uint64_t cellPadSetActDirect(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    const uint32_t port = (uint32_t)r3, param = (uint32_t)r4;
    if (!initialized()) return code(CELL_PAD_ERROR_UNINITIALIZED);
    const uint8_t* act = param ? vm_host_ptr<uint8_t>(param, 2) : nullptr;
    if (port >= k_ports || !act) return code(CELL_PAD_ERROR_INVALID_PARAMETER);
    // Byte 0 switches the small motor fully on or off. Byte 1 scales the large one: 255 * 257 =
    // 65535 and 128 * 257 = 32896.
    const uint16_t small = act[0] ? 65535 : 0;
    const uint16_t large = (uint16_t)(act[1] * 257);
    pad_host_actuator_fn actuator;
    void* user;
    {
        std::lock_guard<std::mutex> g(s_lock);
        actuator = s_pad.actuator;
        user = s_pad.actuator_user;
    }
    if (actuator) actuator(port, large, small, user);
    return CELL_OK;
}

uint64_t cellPadClearBuf(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    if (!initialized()) return code(CELL_PAD_ERROR_UNINITIALIZED);
    // Checks the port and does no more; pad data is built afresh on each read, so no queue waits
    // to be emptied.
    return (uint32_t)r3 < k_ports ? CELL_OK : code(CELL_PAD_ERROR_INVALID_PARAMETER);
}
