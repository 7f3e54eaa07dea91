// Game controllers and their haptics, after the platform's GameController
// and CoreHaptics frameworks, over SDL2's game-controller API.
//
// The controller list keeps the order in which controllers connected. SDL's
// events are pumped on the main queue; a connect or disconnect there
// becomes a notification to the observers (on the main queue). Controller
// objects are reference counted: a reference taken from the list stays
// usable (reading a gone controller gives a released state).
#pragma once

#include <cstdint>

struct host_gc_controller;

// --- Start and notifications --------------------------------------------------

// Once per process: SDL's game-controller service (with its button-label
// hint set, so A, B, X and Y are the buttons so labelled), the first list,
// and the pumping of SDL's events on the main queue. Later calls do nothing.
void host_gc_start(void);
// Pumps SDL's controller events now; a change of the list notifies the
// observers. Main queue only (the pump's timer calls it too).
void host_gc_pump(void);

typedef void (*host_gc_observer_fn)(void* user);
// fn(user) runs on the main queue after a controller connected or
// disconnected. Returns the observer's id (1 and up), 0 when all 8 slots are taken.
int host_gc_observe(host_gc_observer_fn fn, void* user);
// Unknown ids are ignored.
void host_gc_unobserve(int id);

// --- The controller list ----------------------------------------------------------

// Up to max references to the connected controllers, in list order, each
// retained for the caller; returns how many were written.
int host_gc_controllers(host_gc_controller** out, int max);
void host_gc_retain(host_gc_controller* c);
void host_gc_release(host_gc_controller* c);

enum host_gc_profile : int {
    HOST_GC_PROFILE_NONE = 0,      // no extended gamepad
    HOST_GC_PROFILE_EXTENDED = 1,  // an extended gamepad of no particular make
    HOST_GC_PROFILE_DUALSHOCK = 2,
    HOST_GC_PROFILE_DUALSENSE = 3,
};
host_gc_profile host_gc_profile_kind(const host_gc_controller* c);
// The controller's name as the device gives it ("" when none).
const char* host_gc_vendor_name(const host_gc_controller* c);
// The controller's family ("DualShock 4", "Xbox One", "Switch Pro
// Controller", ...; "Gamepad" when SDL knows no family).
const char* host_gc_product_category(const host_gc_controller* c);

// The extended gamepad's inputs: buttons pressed or not, triggers 0..1,
// sticks -1..1 with up and right positive.
struct host_gc_gamepad {
    bool a, b, x, y;
    bool left_shoulder, right_shoulder;
    bool left_thumb, right_thumb;
    bool menu;
    bool has_options, options;
    bool dpad_up, dpad_down, dpad_left, dpad_right;
    float left_trigger, right_trigger;
    float left_x, left_y, right_x, right_y;
};
// Reads the inputs as they are now. False for a controller without an
// extended gamepad.
bool host_gc_read(host_gc_controller* c, host_gc_gamepad* out);

// --- Motion -----------------------------------------------------------------------

struct host_gc_motion {
    bool has_gravity_and_user_acceleration;
    bool has_rotation_rate;
    float gravity[3];             // g
    float user_acceleration[3];   // g
    float acceleration[3];        // g, raw (gravity included)
    float rotation_rate[3];       // radians per second
};
bool host_gc_has_motion(const host_gc_controller* c);
bool host_gc_motion_requires_activation(const host_gc_controller* c);
bool host_gc_motion_sensors_active(const host_gc_controller* c);
void host_gc_motion_activate(host_gc_controller* c);
// False without a motion object.
bool host_gc_read_motion(host_gc_controller* c, host_gc_motion* out);

// --- Controllers of the process's own ------------------------------------------------

// A controller without a device, for what SDL's virtual joysticks cannot
// stand in for (they have no motion sensors): an extended gamepad whose
// inputs stay at rest, without haptics, reporting the motion its owner
// sets. It joins the end of the list at once and the observers are told on
// the main queue. Returns the caller's reference; null when the list is full.
host_gc_controller* host_gc_local_attach(const char* name);
// The motion the reads give from now on (gravity and user acceleration as
// given); null: the controller has no motion.
void host_gc_local_set_motion(host_gc_controller* c, const host_gc_motion* m);
// Leaves the list (the observers are told) and drops the caller's reference.
void host_gc_local_detach(host_gc_controller* c);

// --- Haptics ------------------------------------------------------------------------

struct host_haptic_engine;
struct host_haptic_player;

typedef void (*host_haptic_handler_fn)(void* user);

// Whether the controller has haptics (rumble motors).
bool host_gc_has_haptics(const host_gc_controller* c);
// An engine for the controller's haptics (default locality); null when it
// has none. The engine starts stopped.
host_haptic_engine* host_haptic_engine_create(host_gc_controller* c);
// The handlers run on the haptics' own queue, never inside the call that
// caused them: `reset` after the device was reset, `stopped` after the
// engine stopped by itself (the device refused a level).
void host_haptic_engine_set_handlers(host_haptic_engine* e, host_haptic_handler_fn reset,
                                     host_haptic_handler_fn stopped, void* user);
// False when the device is gone.
bool host_haptic_engine_start(host_haptic_engine* e);
// Stops the engine and its players' output; no handler runs.
void host_haptic_engine_stop(host_haptic_engine* e);
void host_haptic_engine_release(host_haptic_engine* e);

// A player of one continuous event of infinite duration with the given
// intensity and sharpness (0..1). Sharpness below 0.5 drives the large
// motor, from 0.5 the small one. Null when the engine is null.
host_haptic_player* host_haptic_player_create(host_haptic_engine* e, float intensity, float sharpness);
// False when the engine is not running.
bool host_haptic_player_start(host_haptic_player* p);
void host_haptic_player_stop(host_haptic_player* p);
// The dynamic parameters: intensity scales the event's, sharpness replaces it.
void host_haptic_player_send(host_haptic_player* p, float intensity, float sharpness);
void host_haptic_player_release(host_haptic_player* p);

// Runs what the haptics' queue has waiting, then returns (for callers that
// must see the handlers' effects).
void host_haptic_queue_drain(void);
