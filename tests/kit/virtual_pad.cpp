// Virtual pads over SDL_JoystickAttachVirtualEx.
#include "virtual_pad.h"

#include <gtest/gtest.h>

#include <mutex>

#include "platform/host_gc.h"
#include "platform/host_queue.h"

namespace kt {

namespace {

// Guards the log, the serial counter and the failure flags, which all pads share with SDL's rumble
// callback.
std::mutex s_lock;
std::vector<rumble_level> s_log;
int s_serials;
bool s_fail[64];

// The user pointer carries the pad's serial number itself, so the callback never touches a
// VirtualPad. The level is logged before the result is chosen, so a refused request shows in the
// log too.
int SDLCALL on_rumble(void* user, Uint16 low, Uint16 high) {
    const int serial = (int)(intptr_t)user;
    std::lock_guard<std::mutex> g(s_lock);
    s_log.push_back({serial, low, high});
    return s_fail[serial % 64] ? -1 : 0;
}

void pump(void*) { host_gc_pump(); }
void noop(void*) {}

}  // namespace

VirtualPad::VirtualPad(uint16_t vendor, uint16_t product, const char* name) {
    host_gc_start();
    {
        std::lock_guard<std::mutex> g(s_lock);
        serial_ = ++s_serials;
    }
    SDL_VirtualJoystickDesc desc;
    SDL_zero(desc);
    desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
    desc.naxes = SDL_CONTROLLER_AXIS_MAX;
    desc.nbuttons = SDL_CONTROLLER_BUTTON_DPAD_RIGHT + 1;
    desc.vendor_id = vendor;
    desc.product_id = product;
    // One bit for each button up to the last d-pad one: 15 buttons give 0x7FFF.
    desc.button_mask = (1u << (SDL_CONTROLLER_BUTTON_DPAD_RIGHT + 1)) - 1;
    desc.axis_mask = (1u << SDL_CONTROLLER_AXIS_MAX) - 1;
    desc.name = name;
    desc.userdata = (void*)(intptr_t)serial_;
    desc.Rumble = on_rumble;
    device_ = SDL_JoystickAttachVirtualEx(&desc);
    EXPECT_GE(device_, 0) << SDL_GetError();
    // Two handles on one device: raw state is set through the joystick and read back, mapped,
    // through the controller.
    joystick_ = SDL_JoystickOpen(device_);
    controller_ = SDL_GameControllerOpen(device_);
    EXPECT_TRUE(joystick_ && controller_) << SDL_GetError();
    // The triggers rest at 0, not at the middle of the raw range.
    axis(SDL_CONTROLLER_AXIS_TRIGGERLEFT, 0);
    axis(SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 0);
}

VirtualPad::~VirtualPad() { detach(); }

void VirtualPad::button(SDL_GameControllerButton b, bool down) {
    SDL_JoystickSetVirtualButton(joystick_, b, down ? 1 : 0);
    SDL_GameControllerUpdate();
}

void VirtualPad::axis(SDL_GameControllerAxis a, int16_t value) {
    const bool trigger = a == SDL_CONTROLLER_AXIS_TRIGGERLEFT || a == SDL_CONTROLLER_AXIS_TRIGGERRIGHT;
    // A trigger's raw axis spans the whole range for 0..32767.
    const long estimate = trigger ? (long)value * 2 - 32768 : value;
    // Tries the estimate, then its neighbours up to 4 away, until the mapped value matches
    // exactly. A trigger value of 32767 starts at 32766, then tries 32765 and 32767.
    for (long d = 0; d <= 4; d++) {
        for (long raw : {estimate - d, estimate + d}) {
            // Outside this range the cast to Sint16 would change the value.
            if (raw < -32768 || raw > 32767) continue;
            SDL_JoystickSetVirtualAxis(joystick_, a, (Sint16)raw);
            SDL_GameControllerUpdate();
            if (SDL_GameControllerGetAxis(controller_, a) == value) return;
        }
    }
    ADD_FAILURE() << "no raw value gives " << value << " on axis " << a;
}

void VirtualPad::fail_rumble(bool fail) {
    std::lock_guard<std::mutex> g(s_lock);
    s_fail[serial_ % 64] = fail;
}

// A second call does nothing, so the destructor may follow an explicit detach.
void VirtualPad::detach() {
    if (!joystick_) return;
    SDL_GameControllerClose(controller_);
    // The id has to be read while the joystick is still open.
    const SDL_JoystickID id = SDL_JoystickInstanceID(joystick_);
    SDL_JoystickClose(joystick_);
    controller_ = nullptr;
    joystick_ = nullptr;
    // Device indices move as pads come and go: find this one's by its id.
    for (int i = 0; i < SDL_NumJoysticks(); i++)
        if (SDL_JoystickGetDeviceInstanceID(i) == id) SDL_JoystickDetachVirtual(i);
}

// Returns a copy, so later callbacks do not disturb the caller's.
std::vector<rumble_level> rumble_log() {
    std::lock_guard<std::mutex> g(s_lock);
    return s_log;
}

void rumble_log_clear() {
    std::lock_guard<std::mutex> g(s_lock);
    s_log.clear();
}

void controllers_settle() {
    // Pumping may post further work. The first no-op queues behind that, the second behind
    // whatever that work posts in turn.
    host_main_queue_post_sync(pump, nullptr);
    host_main_queue_post_sync(noop, nullptr);
    host_main_queue_post_sync(noop, nullptr);
}

}  // namespace kt
