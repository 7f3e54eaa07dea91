// Game controllers over SDL2: the list, the extended gamepad's inputs,
// motion from the accelerometer and gyroscope, and haptics as SDL rumble.
#include "platform/host_gc.h"

#include <SDL.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>

#include "platform/host_queue.h"

// A controller is either an SDL device (gc set) or a local one (gc null, local true), so code must
// test local before it hands gc to SDL. Apart from refs, sensors_on and the local_ fields that
// change under s_local_lock, the fields are filled in before the object joins the list and stay as
// they are, which is why they are read without a lock.
struct host_gc_controller {
    // The list holds one count while the controller is listed, and whoever got it from the list or
    // from host_gc_local_attach holds another. The release that takes it to 0 closes the device
    // and deletes the object.
    std::atomic<int> refs;
    SDL_GameController* gc;
    // SDL's instance id stays with one connection, while a device index shifts as devices come and
    // go. Local controllers carry -1.
    SDL_JoystickID id;
    host_gc_profile profile;
    // Points at a string literal, so it is never freed.
    const char* category;
    char name[128];
    bool has_accel;
    bool has_gyro;
    // Atomic because host_gc_motion_sensors_active reads it without a lock.
    std::atomic<bool> sensors_on;
    // A controller of the process's own (gc null): attached until detached,
    // with the motion its owner sets, under s_local_lock.
    bool local;
    bool local_attached;
    bool local_has_motion;
    host_gc_motion local_motion;
};

namespace {

constexpr int k_list_max = 16;
constexpr int k_observers_max = 8;
// 16 ms, or about 62 pumps a second.
constexpr uint64_t k_pump_interval_ns = 16000000;

struct observer {
    host_gc_observer_fn fn;
    void* user;
};

// Locks nest in the order s_list_lock, SDL's joystick lock, s_local_lock, as resync_locked takes
// them. Taking two of them the other way round could deadlock against it.
std::mutex s_list_lock;  // guards s_list, s_count and s_observers
std::mutex s_local_lock;  // guards the local controllers' motion and attachment
host_gc_controller* s_list[k_list_max];
int s_count;
observer s_observers[k_observers_max];
host_once_flag s_started;

void sdl_lock(void) { SDL_LockJoysticks(); }
void sdl_unlock(void) { SDL_UnlockJoysticks(); }

const char* category_of(SDL_GameControllerType type) {
    switch (type) {
    case SDL_CONTROLLER_TYPE_PS3: return "DualShock 3";
    case SDL_CONTROLLER_TYPE_PS4: return "DualShock 4";
    case SDL_CONTROLLER_TYPE_PS5: return "DualSense";
    case SDL_CONTROLLER_TYPE_XBOX360: return "Xbox 360";
    case SDL_CONTROLLER_TYPE_XBOXONE: return "Xbox One";
    case SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_PRO: return "Switch Pro Controller";
    case SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_JOYCON_LEFT: return "Joy-Con (L)";
    case SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_JOYCON_RIGHT: return "Joy-Con (R)";
    case SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_JOYCON_PAIR: return "Joy-Con (L/R)";
    default: return "Gamepad";
    }
}

// Makes without a profile of their own, Xbox and Switch among them, fall to extended, so a
// controller opened through SDL never gets HOST_GC_PROFILE_NONE.
host_gc_profile profile_of(SDL_GameControllerType type) {
    switch (type) {
    case SDL_CONTROLLER_TYPE_PS3:
    case SDL_CONTROLLER_TYPE_PS4: return HOST_GC_PROFILE_DUALSHOCK;
    case SDL_CONTROLLER_TYPE_PS5: return HOST_GC_PROFILE_DUALSENSE;
    default: return HOST_GC_PROFILE_EXTENDED;
    }
}

// Wraps the SDL device at this index, or gives null when SDL cannot open it. The index is only
// valid while the joystick lock keeps the device list still, and resync_locked, the caller, holds
// that lock. The single reference becomes the list's.
host_gc_controller* open_controller(int device_index) {
    SDL_GameController* gc = SDL_GameControllerOpen(device_index);
    if (!gc) return nullptr;
    host_gc_controller* c = new host_gc_controller;
    c->refs.store(1);
    c->gc = gc;
    c->id = SDL_JoystickInstanceID(SDL_GameControllerGetJoystick(gc));
    const SDL_GameControllerType type = SDL_GameControllerGetType(gc);
    c->profile = profile_of(type);
    c->category = category_of(type);
    const char* name = SDL_GameControllerName(gc);
    // SDL may know no name, which becomes "". A longer name is cut to 127 characters and the
    // terminator.
    snprintf(c->name, sizeof c->name, "%s", name ? name : "");
    c->has_accel = SDL_GameControllerHasSensor(gc, SDL_SENSOR_ACCEL) == SDL_TRUE;
    c->has_gyro = SDL_GameControllerHasSensor(gc, SDL_SENSOR_GYRO) == SDL_TRUE;
    c->sensors_on.store(false);
    c->local = false;
    c->local_attached = false;
    c->local_has_motion = false;
    return c;
}

// For a device the caller holds SDL's joystick lock. For a local controller this takes
// s_local_lock itself, so the caller must not hold that one.
bool attached(host_gc_controller* c) {
    if (!c->local) return SDL_GameControllerGetAttached(c->gc) == SDL_TRUE;
    std::lock_guard<std::mutex> g(s_local_lock);
    return c->local_attached;
}

// Brings the list in step with SDL's: gone controllers leave, new ones are
// appended. True when it changed. Caller holds s_list_lock.
bool resync_locked(void) {
    bool changed = false;
    sdl_lock();
    // Compacts in place: survivors slide down over the gaps and keep their order. With A, B, C
    // listed and B gone, C moves to slot 1 and s_count becomes 2.
    int kept = 0;
    for (int i = 0; i < s_count; i++) {
        if (attached(s_list[i])) {
            s_list[kept++] = s_list[i];
        } else {
            // Only the list's reference goes here. A caller that still holds one keeps the object
            // alive and its SDL device open.
            host_gc_release(s_list[i]);
            changed = true;
        }
    }
    s_count = kept;
    const int n = SDL_NumJoysticks();
    // A full list ends the scan, so devices beyond the sixteenth entry are not opened. Local
    // controllers take up entries too.
    for (int d = 0; d < n && s_count < k_list_max; d++) {
        if (!SDL_IsGameController(d)) continue;
        const SDL_JoystickID id = SDL_JoystickGetDeviceInstanceID(d);
        bool known = false;
        // Comparing instance ids keeps a device that is already listed from being opened and
        // appended a second time.
        for (int i = 0; i < s_count; i++) known = known || s_list[i]->id == id;
        if (known) continue;
        host_gc_controller* c = open_controller(d);
        if (!c) continue;
        s_list[s_count++] = c;
        changed = true;
    }
    sdl_unlock();
    return changed;
}

void pump_task(void*) { host_gc_pump(); }

void start_once(void*) {
    // SDL's A, B, X and Y are then the buttons so labelled on every make.
    SDL_SetHint(SDL_HINT_GAMECONTROLLER_USE_BUTTON_LABELS, "1");
    if (!SDL_WasInit(SDL_INIT_GAMECONTROLLER)) SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER);
    // Inputs are read as they are when asked; only connections are events.
    static const Uint32 k_state_events[] = {SDL_JOYAXISMOTION,         SDL_JOYBALLMOTION,          SDL_JOYHATMOTION,
                                            SDL_JOYBUTTONDOWN,         SDL_JOYBUTTONUP,            SDL_JOYBATTERYUPDATED,
                                            SDL_CONTROLLERAXISMOTION,  SDL_CONTROLLERBUTTONDOWN,   SDL_CONTROLLERBUTTONUP,
                                            SDL_CONTROLLERTOUCHPADDOWN, SDL_CONTROLLERTOUCHPADMOTION,
                                            SDL_CONTROLLERTOUCHPADUP,  SDL_CONTROLLERSENSORUPDATE};
    // The pump takes only connection events off SDL's queue, so state events left enabled would
    // pile up there.
    for (Uint32 type : k_state_events) SDL_EventState(type, SDL_IGNORE);
    {
        // The first list is built without telling the observers; they hear of later changes only.
        // The inner scope frees the lock before the timer starts.
        std::lock_guard<std::mutex> g(s_list_lock);
        resync_locked();
    }
    host_timer_start(k_pump_interval_ns, pump_task, nullptr);
}

}  // namespace

void host_gc_start(void) { host_once(&s_started, start_once, nullptr); }

void host_gc_pump(void) {
    if (!SDL_WasInit(SDL_INIT_GAMECONTROLLER)) return;
    // SDL gathers device changes into its event queue here; the two loops below then take out the
    // connection events and leave other kinds for whoever reads them.
    SDL_PumpEvents();
    SDL_Event ev[16];
    bool device_event = false;
    int n;
    // The events' contents are not looked at. They only say that something changed, and
    // resync_locked finds out what by comparing the lists, so a burst of events costs one resync.
    while ((n = SDL_PeepEvents(ev, 16, SDL_GETEVENT, SDL_JOYDEVICEADDED, SDL_JOYDEVICEREMOVED)) > 0)
        device_event = true;
    while ((n = SDL_PeepEvents(ev, 16, SDL_GETEVENT, SDL_CONTROLLERDEVICEADDED, SDL_CONTROLLERDEVICEREMAPPED)) > 0)
        device_event = true;
    if (!device_event) return;
    observer obs[k_observers_max];
    {
        std::lock_guard<std::mutex> g(s_list_lock);
        // A joystick that is no game controller, or a changed mapping, raises an event without
        // changing the list, and the observers are then not called.
        if (!resync_locked()) return;
        // The observers are called from a copy, after the lock is freed. They may call
        // host_gc_controllers or host_gc_observe, which lock s_list_lock again, and a std::mutex
        // cannot be locked twice by one thread.
        memcpy(obs, s_observers, sizeof obs);
    }
    for (const observer& o : obs)
        if (o.fn) o.fn(o.user);
}

int host_gc_observe(host_gc_observer_fn fn, void* user) {
    std::lock_guard<std::mutex> g(s_list_lock);
    for (int i = 0; i < k_observers_max; i++) {
        // A null fn marks a free slot. The id is the slot index plus 1, which leaves 0 to mean
        // that all are taken, and an id is handed out again once its slot has been freed.
        if (s_observers[i].fn) continue;
        s_observers[i] = {fn, user};
        return i + 1;
    }
    return 0;
}

void host_gc_unobserve(int id) {
    std::lock_guard<std::mutex> g(s_list_lock);
    if (id >= 1 && id <= k_observers_max) s_observers[id - 1] = {nullptr, nullptr};
}

int host_gc_controllers(host_gc_controller** out, int max) {
    std::lock_guard<std::mutex> g(s_list_lock);
    int n = 0;
    for (int i = 0; i < s_count && n < max; i++) {
        // Retained while s_list_lock is held, so a resync on another thread cannot drop the list's
        // reference, perhaps the last one, between the read and the retain.
        host_gc_retain(s_list[i]);
        out[n++] = s_list[i];
    }
    return n;
}

void host_gc_retain(host_gc_controller* c) {
    // Relaxed is enough because the caller already has a reference, or holds the lock that
    // protects the list's, so the object cannot vanish meanwhile.
    if (c) c->refs.fetch_add(1, std::memory_order_relaxed);
}

void host_gc_release(host_gc_controller* c) {
    // fetch_sub returns the count before the subtraction, so 1 means this was the last reference.
    // Acquire-release ordering makes the other holders' writes visible before the delete.
    if (!c || c->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    if (c->gc) SDL_GameControllerClose(c->gc);
    delete c;
}

host_gc_profile host_gc_profile_kind(const host_gc_controller* c) { return c ? c->profile : HOST_GC_PROFILE_NONE; }
const char* host_gc_vendor_name(const host_gc_controller* c) { return c ? c->name : ""; }
const char* host_gc_product_category(const host_gc_controller* c) { return c ? c->category : ""; }

namespace {

float axis(SDL_GameController* gc, SDL_GameControllerAxis a) {
    // SDL's range is lopsided, -32768 to 32767: the lowest value divides to about -1.00003, and
    // the clamp brings it back to -1.
    const float v = (float)SDL_GameControllerGetAxis(gc, a) / 32767.0f;
    return v < -1.0f ? -1.0f : v > 1.0f ? 1.0f : v;
}

bool button(SDL_GameController* gc, SDL_GameControllerButton b) { return SDL_GameControllerGetButton(gc, b) != 0; }

}  // namespace

bool host_gc_read(host_gc_controller* c, host_gc_gamepad* out) {
    if (!c || c->profile == HOST_GC_PROFILE_NONE) return false;
    if (c->local) {
        *out = host_gc_gamepad{};  // a local controller's inputs stay at rest
        return true;
    }
    SDL_GameController* gc = c->gc;
    // The lock spans the update and the reads that follow, so the inputs belong to one moment.
    sdl_lock();
    SDL_GameControllerUpdate();
    out->a = button(gc, SDL_CONTROLLER_BUTTON_A);
    out->b = button(gc, SDL_CONTROLLER_BUTTON_B);
    out->x = button(gc, SDL_CONTROLLER_BUTTON_X);
    out->y = button(gc, SDL_CONTROLLER_BUTTON_Y);
    out->left_shoulder = button(gc, SDL_CONTROLLER_BUTTON_LEFTSHOULDER);
    out->right_shoulder = button(gc, SDL_CONTROLLER_BUTTON_RIGHTSHOULDER);
    out->left_thumb = button(gc, SDL_CONTROLLER_BUTTON_LEFTSTICK);
    out->right_thumb = button(gc, SDL_CONTROLLER_BUTTON_RIGHTSTICK);
    out->menu = button(gc, SDL_CONTROLLER_BUTTON_START);
    // Not every controller has this button. One without it reports options as not pressed, and
    // has_options tells the two cases apart.
    out->has_options = SDL_GameControllerHasButton(gc, SDL_CONTROLLER_BUTTON_BACK) == SDL_TRUE;
    out->options = out->has_options && button(gc, SDL_CONTROLLER_BUTTON_BACK);
    out->dpad_up = button(gc, SDL_CONTROLLER_BUTTON_DPAD_UP);
    out->dpad_down = button(gc, SDL_CONTROLLER_BUTTON_DPAD_DOWN);
    out->dpad_left = button(gc, SDL_CONTROLLER_BUTTON_DPAD_LEFT);
    out->dpad_right = button(gc, SDL_CONTROLLER_BUTTON_DPAD_RIGHT);
    // Triggers read 0..32767.
    out->left_trigger = axis(gc, SDL_CONTROLLER_AXIS_TRIGGERLEFT);
    out->right_trigger = axis(gc, SDL_CONTROLLER_AXIS_TRIGGERRIGHT);
    if (out->left_trigger < 0) out->left_trigger = 0;
    if (out->right_trigger < 0) out->right_trigger = 0;
    // SDL's Y axes grow downwards.
    out->left_x = axis(gc, SDL_CONTROLLER_AXIS_LEFTX);
    out->left_y = -axis(gc, SDL_CONTROLLER_AXIS_LEFTY);
    out->right_x = axis(gc, SDL_CONTROLLER_AXIS_RIGHTX);
    out->right_y = -axis(gc, SDL_CONTROLLER_AXIS_RIGHTY);
    sdl_unlock();
    return true;
}

bool host_gc_has_motion(const host_gc_controller* c) {
    if (c && c->local) {
        // Takes s_local_lock, so it must not be called with that lock held. host_gc_read_motion
        // therefore tests local_has_motion directly in its local branch.
        std::lock_guard<std::mutex> g(s_local_lock);
        return c->local_has_motion;
    }
    return c && (c->has_accel || c->has_gyro);
}
// Only device sensors need switching on. Local controllers answer false, which also makes
// host_gc_motion_activate return before it would pass their null gc to SDL.
bool host_gc_motion_requires_activation(const host_gc_controller* c) {
    return c && !c->local && host_gc_has_motion(c);
}
bool host_gc_motion_sensors_active(const host_gc_controller* c) { return c && c->sensors_on.load(); }

void host_gc_motion_activate(host_gc_controller* c) {
    if (!host_gc_motion_requires_activation(c)) return;
    sdl_lock();
    if (c->has_accel) SDL_GameControllerSetSensorEnabled(c->gc, SDL_SENSOR_ACCEL, SDL_TRUE);
    if (c->has_gyro) SDL_GameControllerSetSensorEnabled(c->gc, SDL_SENSOR_GYRO, SDL_TRUE);
    sdl_unlock();
    c->sensors_on.store(true);
}

bool host_gc_read_motion(host_gc_controller* c, host_gc_motion* out) {
    if (c && c->local) {
        std::lock_guard<std::mutex> g(s_local_lock);
        if (!c->local_has_motion) return false;
        *out = c->local_motion;
        return true;
    }
    if (!host_gc_has_motion(c)) return false;
    // SDL delivers only the raw acceleration, so gravity and user_acceleration stay zero and
    // has_gravity_and_user_acceleration stays false.
    memset(out, 0, sizeof *out);
    out->has_rotation_rate = c->has_gyro;
    sdl_lock();
    SDL_GameControllerUpdate();
    float a[3] = {0, 0, 0};
    if (c->has_accel) SDL_GameControllerGetSensorData(c->gc, SDL_SENSOR_ACCEL, a, 3);
    if (c->has_gyro) SDL_GameControllerGetSensorData(c->gc, SDL_SENSOR_GYRO, out->rotation_rate, 3);
    sdl_unlock();
    // SDL reports acceleration in m/s², so 9.80665 becomes 1 g. Without an accelerometer a is
    // still zero and so is the result. The gyroscope's radians per second need no conversion.
    for (int i = 0; i < 3; i++) out->acceleration[i] = a[i] / SDL_STANDARD_GRAVITY;
    return true;
}

// --- Controllers of the process's own ------------------------------------------------

namespace {

// The counterpart of the last step of host_gc_pump for local controllers, whose coming and going
// raises no SDL event.
void notify_task(void*) {
    observer obs[k_observers_max];
    {
        std::lock_guard<std::mutex> g(s_list_lock);
        memcpy(obs, s_observers, sizeof obs);
    }
    for (const observer& o : obs)
        if (o.fn) o.fn(o.user);
}

}  // namespace

host_gc_controller* host_gc_local_attach(const char* name) {
    host_gc_controller* c = new host_gc_controller;
    c->refs.store(2);  // the list's and the caller's
    c->gc = nullptr;
    // No SDL device has this instance id, so resync_locked cannot mistake a new device for this
    // controller.
    c->id = -1;
    c->profile = HOST_GC_PROFILE_EXTENDED;
    c->category = "Gamepad";
    snprintf(c->name, sizeof c->name, "%s", name ? name : "");
    c->has_accel = false;
    c->has_gyro = false;
    c->sensors_on.store(false);
    c->local = true;
    c->local_attached = true;
    c->local_has_motion = false;
    c->local_motion = host_gc_motion{};
    {
        std::lock_guard<std::mutex> g(s_list_lock);
        if (s_count >= k_list_max) {
            // Deleted directly despite its count of 2, since nobody else has seen the object yet.
            delete c;
            return nullptr;
        }
        s_list[s_count++] = c;
    }
    // Posted rather than called, as this may run on any thread and observers expect the main
    // queue.
    host_main_queue_post(notify_task, nullptr);
    return c;
}

void host_gc_local_set_motion(host_gc_controller* c, const host_gc_motion* m) {
    if (!c || !c->local) return;
    // Flag and values change under one lock, so a reader never gets a half-written motion. Null
    // clears the flag only.
    std::lock_guard<std::mutex> g(s_local_lock);
    c->local_has_motion = m != nullptr;
    if (m) c->local_motion = *m;
}

void host_gc_local_detach(host_gc_controller* c) {
    if (!c || !c->local) return;
    {
        // Cleared first and in a scope of its own: holding s_local_lock while taking s_list_lock
        // would reverse the order resync_locked uses.
        std::lock_guard<std::mutex> g(s_local_lock);
        c->local_attached = false;
    }
    // A resync on another thread may see the cleared flag first, and then drops the controller and
    // the list's reference itself. The list's reference is released here only if the entry was
    // still present, so it goes exactly once either way.
    bool listed = false;
    {
        std::lock_guard<std::mutex> g(s_list_lock);
        int kept = 0;
        for (int i = 0; i < s_count; i++) {
            if (s_list[i] == c)
                listed = true;
            else
                s_list[kept++] = s_list[i];
        }
        s_count = kept;
    }
    if (listed) host_gc_release(c);
    host_gc_release(c);
    host_main_queue_post(notify_task, nullptr);
}

// --- Haptics --------------------------------------------------------------------------

struct host_haptic_engine {
    // The creator holds one count and each player another, so an engine outlives its players.
    std::atomic<int> refs;
    // Retained for as long as the engine exists, and never a local controller, since
    // host_haptic_engine_create refuses those. Its gc can thus go to SDL unchecked.
    host_gc_controller* c;
    bool running;  // under s_haptic_lock
    host_haptic_handler_fn reset;
    host_haptic_handler_fn stopped;
    void* user;
};

struct host_haptic_player {
    host_haptic_engine* e;
    float intensity, sharpness;        // the event's
    float intensity_ctl, sharpness_ctl;  // the dynamic parameters; sharpness_ctl < 0: none
    bool playing;
};

namespace {

constexpr int k_players_max = 16;
// SDL ends a rumble after at most this long; a playing player renews its
// levels before then.
constexpr Uint32 k_rumble_ms = 0xFFFF;
// Renewals at 30 s and 60 s both fall inside the 65.5 s that one rumble lasts, so a single late
// tick leaves no gap.
constexpr uint64_t k_renew_ns = 30ull * 1000000000ull;

std::mutex s_haptic_lock;  // guards the engines' running flags and the players
host_haptic_player* s_players[k_players_max];
host_once_flag s_haptic_started;
int s_haptic_queue;

struct handler_task {
    host_haptic_handler_fn fn;
    void* user;
};

void run_handler(void* p) {
    handler_task* t = static_cast<handler_task*>(p);
    t->fn(t->user);
    delete t;
}

// Handlers go through the queue because the caller holds s_haptic_lock; a handler run on the spot
// would deadlock as soon as it called a haptics function. The task carries its own copy of fn and
// user, and run_handler frees it.
void post_handler(host_haptic_handler_fn fn, void* user) {
    if (!fn) return;
    if (!host_serial_queue_post(s_haptic_queue, run_handler, new handler_task{fn, user})) return;
}

void rumble(host_gc_controller* c, Uint16 low, Uint16 high, host_haptic_engine* e) {
    sdl_lock();
    const int rc = SDL_GameControllerRumble(c->gc, low, high, k_rumble_ms);
    sdl_unlock();
    // A device that refuses the level has stopped the engine. Caller holds
    // s_haptic_lock.
    if (rc != 0 && e && e->running) {
        e->running = false;
        post_handler(e->stopped, e->user);
    }
}

// The player's levels through SDL. Caller holds s_haptic_lock.
void apply_locked(host_haptic_player* p) {
    if (!p->e->running) return;
    Uint16 low = 0, high = 0;
    if (p->playing) {
        // An event intensity of 0.8 scaled by 0.5 gives 0.4, hence a motor level of 26214. The
        // clamp keeps the product in 0..1, so the rounded level fits a Uint16.
        float level = p->intensity * p->intensity_ctl;
        level = level < 0 ? 0 : level > 1 ? 1 : level;
        const Uint16 v = (Uint16)std::lround(level * 65535.0f);
        const float sharp = p->sharpness_ctl >= 0 ? p->sharpness_ctl : p->sharpness;
        if (sharp < 0.5f)
            low = v;
        else
            high = v;
    }
    // A player that is not playing arrives here with both levels 0, which silences the motors.
    rumble(p->e->c, low, high, p->e);
}

void renew_task(void*) {
    std::lock_guard<std::mutex> g(s_haptic_lock);
    for (host_haptic_player* p : s_players)
        if (p && p->playing) apply_locked(p);
}

void haptic_start_once(void*) {
    s_haptic_queue = host_serial_queue_create("haptics");
    host_timer_start(k_renew_ns, renew_task, nullptr);
}

}  // namespace

void host_haptic_queue_drain(void) {
    struct noop {
        static void run(void*) {}
    };
    host_serial_queue_post_sync(s_haptic_queue, noop::run, nullptr);
}

bool host_gc_has_haptics(const host_gc_controller* c) {
    if (!c || c->local) return false;
    sdl_lock();
    const bool has = SDL_GameControllerHasRumble(c->gc) == SDL_TRUE;
    sdl_unlock();
    return has;
}

host_haptic_engine* host_haptic_engine_create(host_gc_controller* c) {
    // Null and local controllers fail this test as well as devices without rumble.
    if (!host_gc_has_haptics(c)) return nullptr;
    // The queue and the renewal timer must exist before an engine does, because a refused level
    // posts to that queue.
    host_once(&s_haptic_started, haptic_start_once, nullptr);
    host_gc_retain(c);
    return new host_haptic_engine{{1}, c, false, nullptr, nullptr, nullptr};
}

void host_haptic_engine_set_handlers(host_haptic_engine* e, host_haptic_handler_fn reset,
                                     host_haptic_handler_fn stopped, void* user) {
    if (!e) return;
    // rumble reads the handler and its user under this lock, so they are always seen as a matching
    // pair.
    std::lock_guard<std::mutex> g(s_haptic_lock);
    e->reset = reset;
    e->stopped = stopped;
    e->user = user;
}

bool host_haptic_engine_start(host_haptic_engine* e) {
    if (!e) return false;
    // SDL's lock is let go before s_haptic_lock is taken. rumble nests them the other way, and
    // holding both here could deadlock.
    sdl_lock();
    const bool attached = SDL_GameControllerGetAttached(e->c->gc) == SDL_TRUE;
    sdl_unlock();
    std::lock_guard<std::mutex> g(s_haptic_lock);
    e->running = attached;
    return attached;
}

void host_haptic_engine_stop(host_haptic_engine* e) {
    if (!e) return;
    std::lock_guard<std::mutex> g(s_haptic_lock);
    if (!e->running) return;
    e->running = false;
    // Sent directly, because apply_locked does nothing once running is false. The null engine
    // keeps the stopped handler from running.
    rumble(e->c, 0, 0, nullptr);
}

void host_haptic_engine_release(host_haptic_engine* e) {
    if (!e || e->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    host_gc_release(e->c);
    delete e;
}

host_haptic_player* host_haptic_player_create(host_haptic_engine* e, float intensity, float sharpness) {
    if (!e) return nullptr;
    std::lock_guard<std::mutex> g(s_haptic_lock);
    // The 16 slots are shared by all engines; with none free the result is null and the engine
    // gains no reference.
    for (host_haptic_player*& slot : s_players) {
        if (slot) continue;
        e->refs.fetch_add(1, std::memory_order_relaxed);
        // The dynamic parameters start neutral: intensity scaled by 1, and a negative sharpness
        // that leaves the event's in force.
        slot = new host_haptic_player{e, intensity, sharpness, 1.0f, -1.0f, false};
        return slot;
    }
    return nullptr;
}

bool host_haptic_player_start(host_haptic_player* p) {
    if (!p) return false;
    std::lock_guard<std::mutex> g(s_haptic_lock);
    if (!p->e->running) return false;
    p->playing = true;
    apply_locked(p);
    // True says that the player was set playing. A device that refuses the level reports it
    // through the stopped handler.
    return true;
}

void host_haptic_player_stop(host_haptic_player* p) {
    if (!p) return;
    std::lock_guard<std::mutex> g(s_haptic_lock);
    if (!p->playing) return;
    p->playing = false;
    apply_locked(p);
}

void host_haptic_player_send(host_haptic_player* p, float intensity, float sharpness) {
    if (!p) return;
    std::lock_guard<std::mutex> g(s_haptic_lock);
    // Kept even while the player is silent, and then used at its next start.
    p->intensity_ctl = intensity;
    p->sharpness_ctl = sharpness;
    if (p->playing) apply_locked(p);
}

void host_haptic_player_release(host_haptic_player* p) {
    if (!p) return;
    host_haptic_engine* e;
    {
        std::lock_guard<std::mutex> g(s_haptic_lock);
        // Emptying the slot under the lock keeps renew_task from reaching the deleted player.
        for (host_haptic_player*& slot : s_players)
            if (slot == p) slot = nullptr;
        // Read before the delete, and released last, since the player's reference may be the one
        // that keeps the engine alive.
        e = p->e;
        delete p;
    }
    host_haptic_engine_release(e);
}
