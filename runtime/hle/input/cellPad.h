// cellPad: the pad state the shell feeds (touch, motion, the SIXAXIS mode),
// the host callbacks, and the record through which the controller layer
// above reaches the library.
#pragma once

#include <cstdint>

// --- Touch and motion state of port 0 (any thread) -------------------------

// Pressed non-zero ORs `mask` (a pad mask) into the touch buttons, zero
// clears those bits.
void telvoro_ios_touch_button(uint32_t mask, int32_t pressed);
// The two touch sticks, bytes with 0x80 as centre.
void telvoro_ios_touch_set_sticks(uint8_t lx, uint8_t ly, uint8_t rx, uint8_t ry);
// The motion source's sensor values (each at most 1023); valid 0 forgets them.
void telvoro_ios_touch_set_sensors(int32_t valid, uint32_t x, uint32_t y, uint32_t z, uint32_t g);
// 0 hybrid, 1 sensors, 2 right stick; above 2 selects hybrid.
void telvoro_ios_set_sixaxis_mode(uint32_t mode);
// Releases every touch input: no buttons, sticks centred, no motion.
void telvoro_ios_touch_reset(void);

// --- The keyboard's pad on port 0 (any thread) --------------------------------

// The buttons (a pad mask) and sticks (0x80 centre) the window's keys hold,
// merged into port 0 beside the touch state and the controller.
void ps3_pad_set_keyboard(uint16_t mask, uint8_t lx, uint8_t ly, uint8_t rx, uint8_t ry);

// --- Host callbacks ---------------------------------------------------------

struct pad_provider_state {
    uint16_t mask;
    uint8_t lx, ly, rx, ry;
    uint8_t l2, r2;
    uint16_t sensor_x, sensor_y, sensor_z, sensor_g;
    uint8_t sensors_valid;
};
// Non-zero when the port has data (written to *out, which comes zeroed).
typedef int (*pad_host_provider_fn)(uint32_t port, pad_provider_state* out, void* user);
// Large motor 0..65535, small motor 0 or 65535; non-zero when handled.
typedef int (*pad_host_actuator_fn)(uint32_t port, uint16_t large, uint16_t small, void* user);

// Null removes the callback.
void ps3_pad_set_host_provider(pad_host_provider_fn provider, void* user);
void ps3_pad_set_host_actuator(pad_host_actuator_fn actuator, void* user);

// 1 when the library is initialised and port (0..6) is in sensor mode.
int ps3_pad_sensor_active(uint32_t port);

// --- The game controllers, installed from above ------------------------------

struct pad_controller_source {
    void* user;
    // 1 with the outputs written when a controller serves the port (0..6),
    // 0 with the outputs untouched otherwise.
    int (*poll)(void* user, uint32_t port, uint16_t* mask, uint8_t* lx, uint8_t* ly, uint8_t* rx, uint8_t* ry,
                uint8_t* l2, uint8_t* r2);
    // Starts the host's controller service; called by every cellPadInit.
    void (*start)(void* user);
};
// Null: no controllers, only port 0 (the touch overlay) is connected.
void cellPad_install_controllers(const pad_controller_source* source);

// The clock of the 4 ms poll period and the motion timings, in ms (null:
// the host's monotonic clock).
struct pad_clock {
    void* user;
    uint64_t (*now_ms)(void* user);
};
void cellPad_set_clock(const pad_clock* clock);

// --- The firmware entry the title's pause trace wraps ------------------------

// cellPadGetData(port r3, data r4): the plain handler of its NID.
uint64_t cellPadGetData(uint64_t port, uint64_t data, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
