// Virtual game controllers through SDL's own virtual joysticks: no window
// and no device, but the real SDL path from the platform's controller
// layer down. Each pad has a chosen vendor, product and name; its rumble
// callback records the levels SDL hands it.
#pragma once

#include <SDL.h>

#include <cstdint>
#include <vector>

namespace kt {

struct rumble_level {
    int pad;  // the pad's serial number, from 1 in order of making
    uint16_t low, high;
    bool operator==(const rumble_level& o) const { return pad == o.pad && low == o.low && high == o.high; }
};

// Families by their USB identifiers.
constexpr uint16_t k_sony = 0x054C, k_dualshock4 = 0x09CC;
constexpr uint16_t k_microsoft = 0x045E, k_xbox_one = 0x02EA;
constexpr uint16_t k_nintendo = 0x057E, k_switch_pro = 0x2009;

class VirtualPad {
public:
    // Starts the platform's controllers (host_gc_start) and attaches the pad.
    VirtualPad(uint16_t vendor, uint16_t product, const char* name);
    ~VirtualPad();
    VirtualPad(const VirtualPad&) = delete;
    VirtualPad& operator=(const VirtualPad&) = delete;

    void button(SDL_GameControllerButton b, bool down);
    // The value SDL's game controller then reports for the axis (triggers
    // 0..32767, sticks -32768..32767, Y down).
    void axis(SDL_GameControllerAxis a, int16_t value);
    // Rumble requests fail (the callback answers -1) while set.
    void fail_rumble(bool fail);
    void detach();
    int serial() const { return serial_; }
    bool attached() const { return joystick_ != nullptr; }

private:
    int serial_;
    int device_ = -1;
    SDL_Joystick* joystick_ = nullptr;
    SDL_GameController* controller_ = nullptr;
};

// Every level any pad's rumble callback received, in order.
std::vector<rumble_level> rumble_log();
void rumble_log_clear();

// Lets the main queue pump SDL's events and run what the notifications
// posted, so the controller list and its observers are up to date.
void controllers_settle();

}  // namespace kt
