// Game controllers: the slot table, the poll into PS3 pad values, motion,
// the style, the monitor and rumble.
#include "input/telvoro_controllers.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/host_gc.h"
#include "platform/host_queue.h"
#include "runtime/hle/input/cellPad.h"

namespace {

// Connects the host's game controllers to the emulated PS3 pad. The monitor's refresh fills four
// slots from the host's list, and the poll, motion and rumble calls then find their controller by
// port number. They take their own reference to it under the controller lock and read the device
// after letting that lock go. Rumble state has a second lock, and the code here does not hold both
// at once. A change of controllers stops all rumble, rebuilds the slots and calls the change
// callback if the count, style or name differs.
constexpr unsigned k_slots = 4;
constexpr int k_list_max = 16;

// --- The controller lock and what it guards ------------------------------------

std::mutex s_controller_lock;
// Each entry owns a reference, which refresh releases when it rebuilds the table.
host_gc_controller* s_slots[k_slots];
int s_motion_seeded[k_slots];
int s_motion_logged[k_slots];
// Outside the lock: the motion function has one caller at a time.
float s_gravity[k_slots][3];

// The port's controller, retained for the caller; null for an empty slot.
host_gc_controller* slot_ref(unsigned port) {
    // The reference must be taken under the lock; otherwise refresh could release the controller
    // between the read and the retain.
    std::lock_guard<std::mutex> g(s_controller_lock);
    host_gc_controller* c = s_slots[port];
    host_gc_retain(c);
    return c;
}

// --- The rumble lock and what it guards ------------------------------------------

struct rumble_port {
    // Holds its own reference, so comparing it with the slot's controller shows reliably whether
    // the port has changed hands.
    host_gc_controller* owner;
    host_haptic_engine* engine;
    host_haptic_player* player;
    // Set when the engine has to be started before the next output, both for a new engine and
    // after a handler call.
    uint8_t restart;
    uint8_t running;
    uint16_t last_low;
    uint16_t last_high;
};

std::mutex s_rumble_lock;
rumble_port s_rumble[k_slots];

// Caller holds the rumble lock.
void tear_down_locked(rumble_port* r) {
    // The player was created from the engine, so it is stopped and released first.
    if (r->player) {
        host_haptic_player_stop(r->player);
        host_haptic_player_release(r->player);
        r->player = nullptr;
    }
    if (r->engine) {
        host_haptic_engine_stop(r->engine);
        host_haptic_engine_release(r->engine);
        r->engine = nullptr;
    }
    host_gc_release(r->owner);
    r->owner = nullptr;
    r->last_low = r->last_high = 0;
    r->restart = r->running = 0;
}

// Only marks the port, whose number travels in the user pointer; the next rumble call does the
// restart. It takes the rumble lock, so it must not run on a thread that already holds it.
void engine_needs_restart(void* user) {
    std::lock_guard<std::mutex> g(s_rumble_lock);
    s_rumble[(uintptr_t)user].restart = 1;
}

bool contains(const char* text, const char* word) { return strstr(text, word) != nullptr; }

void lower(const char* in, char* out, size_t size) {
    size_t i = 0;
    // Stops one short of size to leave room for the terminator. A null input gives an empty
    // string, and size must be at least 1.
    for (; in && in[i] && i + 1 < size; i++) out[i] = (char)tolower((unsigned char)in[i]);
    out[i] = 0;
}

uint8_t stick_byte(float v) {
    // Rounds to the nearest integer and then clamps, so overshoot cannot wrap: 255.6 becomes 256
    // and then 255.
    const long b = std::lround(v);
    return (uint8_t)(b < 0 ? 0 : b > 255 ? 255 : b);
}

// --- cellPad's source ---------------------------------------------------------------

int pad_poll(void*, uint32_t port, uint16_t* mask, uint8_t* lx, uint8_t* ly, uint8_t* rx, uint8_t* ry, uint8_t* l2,
             uint8_t* r2) {
    return telvoro_ios_gc_poll(port, mask, lx, ly, rx, ry, l2, r2);
}
void pad_start(void*) { host_gc_start(); }
int pad_actuator(uint32_t port, uint16_t large, uint16_t small, void*) {
    return telvoro_ios_gc_set_rumble(port, large, small);
}

const pad_controller_source k_source = {nullptr, pad_poll, pad_start};

// The static inside the function gives all accessors the same pointer, which stays null until
// telvoro_controller_monitor first creates the object.
std::shared_ptr<TelvoroControllerMonitor>& process_monitor() {
    static std::shared_ptr<TelvoroControllerMonitor> s_monitor;
    return s_monitor;
}

}  // namespace

int telvoro_ios_gc_poll(unsigned port, uint16_t* mask, uint8_t* lx, uint8_t* ly, uint8_t* rx, uint8_t* ry,
                        uint8_t* l2, uint8_t* r2) {
    if (port >= k_slots) return 0;
    host_gc_controller* c = slot_ref(port);
    host_gc_gamepad in;
    if (!c || !host_gc_read(c, &in)) {
        host_gc_release(c);
        return 0;
    }
    // Classified on every poll while the reference is still held, because the face button mapping
    // below depends on it.
    const bool nintendo = classify_controller(c) == TELVORO_STYLE_NINTENDO;
    host_gc_release(c);
    uint16_t m = 0;
    if (in.has_options && in.options) m |= 0x0001;
    if (in.left_thumb) m |= 0x0002;
    if (in.right_thumb) m |= 0x0004;
    if (in.menu) m |= 0x0008;
    if (in.dpad_up) m |= 0x0010;
    if (in.dpad_right) m |= 0x0020;
    if (in.dpad_down) m |= 0x0040;
    if (in.dpad_left) m |= 0x0080;
    if (in.left_trigger > 0.1f) m |= 0x0100;
    if (in.right_trigger > 0.1f) m |= 0x0200;
    if (in.left_shoulder) m |= 0x0400;
    if (in.right_shoulder) m |= 0x0800;
    // Nintendo's face buttons sit where their labels differ: X on top, A right.
    if (nintendo ? in.x : in.y) m |= 0x1000;
    // The mask bits follow position, not label: the right-hand button sets 0x2000, which is A on a
    // Nintendo pad and B on the others.
    if (nintendo ? in.a : in.b) m |= 0x2000;
    if (nintendo ? in.b : in.a) m |= 0x4000;
    if (nintendo ? in.y : in.x) m |= 0x8000;
    if (mask) *mask = m;
    if (lx) *lx = stick_byte(in.left_x * 127.0f + 128.0f);
    // The vertical axis is flipped: the host's +1 becomes 1 and -1 becomes 255, with 128 at rest.
    if (ly) *ly = stick_byte(128.0f - 127.0f * in.left_y);
    if (rx) *rx = stick_byte(in.right_x * 127.0f + 128.0f);
    if (ry) *ry = stick_byte(128.0f - 127.0f * in.right_y);
    if (l2) *l2 = stick_byte(in.left_trigger * 255.0f);
    if (r2) *r2 = stick_byte(in.right_trigger * 255.0f);
    return 1;
}

int classify_controller(const host_gc_controller* controller) {
    if (!controller) return TELVORO_STYLE_PLAYSTATION;
    // A known profile settles the style without looking at names. Otherwise the lowercased
    // category and vendor are searched, and an unrecognised controller counts as PlayStation.
    const host_gc_profile profile = host_gc_profile_kind(controller);
    if (profile == HOST_GC_PROFILE_DUALSENSE || profile == HOST_GC_PROFILE_DUALSHOCK) return TELVORO_STYLE_PLAYSTATION;
    char category[128], vendor[128];
    lower(host_gc_product_category(controller), category, sizeof category);
    lower(host_gc_vendor_name(controller), vendor, sizeof vendor);
    if (contains(category, "switch") || contains(category, "joy-con") || contains(vendor, "nintendo"))
        return TELVORO_STYLE_NINTENDO;
    if (contains(category, "xbox") || contains(vendor, "xbox") || contains(vendor, "microsoft"))
        return TELVORO_STYLE_XBOX;
    return TELVORO_STYLE_PLAYSTATION;
}

int telvoro_ios_gc_poll_motion(unsigned port, float* gravity, float* user_accel, float* rotation) {
    if (port >= k_slots) return 0;
    host_gc_controller* c = slot_ref(port);
    if (!c || !host_gc_has_motion(c)) {
        host_gc_release(c);
        return 0;
    }
    if (host_gc_motion_requires_activation(c) && !host_gc_motion_sensors_active(c)) host_gc_motion_activate(c);
    host_gc_motion m;
    const bool read = host_gc_read_motion(c, &m);
    host_gc_release(c);
    if (!read) return 0;
    float g[3], u[3];
    if (m.has_gravity_and_user_acceleration) {
        for (int i = 0; i < 3; i++) {
            g[i] = m.gravity[i];
            u[i] = m.user_acceleration[i];
        }
        // Rejects a gravity vector of length 0.1 or less, which gives no usable direction.
        if (g[0] * g[0] + g[1] * g[1] + g[2] * g[2] <= 0.01f) return 0;
    } else if (!telvoro_ios_gc_motion_from_raw(port, m.acceleration, g, u)) {
        return 0;
    }
    for (int i = 0; i < 3; i++) {
        if (gravity) gravity[i] = g[i];
        if (user_accel) user_accel[i] = u[i];
        if (rotation) rotation[i] = m.has_rotation_rate ? m.rotation_rate[i] : 0.0f;
    }
    // Logs once per slot; refresh clears the flag, so a newly assigned controller is logged again.
    if (!s_motion_logged[port]) {
        s_motion_logged[port] = 1;
        fprintf(stderr, "[pad] GCMotion active port=%u hasGravUser=%d hasRot=%d g=(%.2f,%.2f,%.2f)\n", port,
                m.has_gravity_and_user_acceleration ? 1 : 0, m.has_rotation_rate ? 1 : 0, g[0], g[1], g[2]);
    }
    return 1;
}

// Splits raw acceleration with a low-pass filter: the slow part is taken as gravity and the
// remainder as user movement, so the two always add up to the input. Input of length 0.05 or less
// is refused and leaves the estimate alone. Both output pointers must be valid, unlike in
// telvoro_ios_gc_poll_motion.
int telvoro_ios_gc_motion_from_raw(unsigned port, const float a[3], float* gravity, float* user_accel) {
    if (port >= k_slots || a[0] * a[0] + a[1] * a[1] + a[2] * a[2] <= 0.0025f) return 0;
    float* est = s_gravity[port];
    if (!s_motion_seeded[port]) {
        // Starting from the first sample avoids a slow climb from zero; that sample reports no
        // user movement.
        for (int i = 0; i < 3; i++) est[i] = a[i];
        s_motion_seeded[port] = 1;
    } else {
        // Each call moves the estimate a tenth of the way: from 1.0 with a reading of 2.0 it goes
        // to 1.1, leaving 0.9 as user movement. The smoothing therefore depends on how often this
        // is called.
        for (int i = 0; i < 3; i++) est[i] = est[i] * 0.9f + a[i] * 0.1f;
    }
    for (int i = 0; i < 3; i++) {
        gravity[i] = est[i];
        user_accel[i] = a[i] - est[i];
    }
    return 1;
}

// Returns 0 only for a bad port or an empty slot. A controller without haptics, or an engine that
// fails to start, still returns 1.
int telvoro_ios_gc_set_rumble(unsigned port, unsigned low, unsigned high) {
    if (port >= k_slots) return 0;
    // Taken before the rumble lock, so the controller lock is already free again when that one is
    // acquired.
    host_gc_controller* c = slot_ref(port);
    std::lock_guard<std::mutex> g(s_rumble_lock);
    rumble_port* r = &s_rumble[port];
    if (!c) {
        if (r->owner || r->engine) tear_down_locked(r);
        return 0;
    }
    // Drops the slot's reference on every return below; the port keeps a separate one in owner.
    struct release_at_end {
        host_gc_controller* c;
        ~release_at_end() { host_gc_release(c); }
    } hold{c};
    if (!host_gc_has_haptics(c)) {
        if (r->owner || r->engine) tear_down_locked(r);
        return 1;
    }
    // Repeated values cost nothing, except when a restart is pending. The early returns after a
    // failed start leave the last values unset, so the same request is tried again.
    if (r->owner == c && low == r->last_low && high == r->last_high && !r->restart) return 1;
    if (r->owner != c) {
        tear_down_locked(r);
        host_gc_retain(c);
        r->owner = c;
    }
    const float i = (float)low / 65535.0f, s = (float)high / 65535.0f;
    const float amplitude = i > s ? i : s;
    // Values up to 65 count as silence, since 65 / 65535 is just under 0.001. The engine and
    // player are kept for the next rumble.
    if (amplitude <= 0.001f) {
        if (r->player && r->running) host_haptic_player_stop(r->player);
        r->running = 0;
        r->last_low = r->last_high = 0;
        return 1;
    }
    if (!r->engine) {
        r->engine = host_haptic_engine_create(c);
        if (!r->engine) return 1;
        host_haptic_engine_set_handlers(r->engine, engine_needs_restart, engine_needs_restart, (void*)(uintptr_t)port);
        // Sends a new engine through the same start path as one that asked for a restart.
        r->restart = 1;
    }
    if (r->restart) {
        if (!host_haptic_engine_start(r->engine)) return 1;
        r->restart = 0;
        // The player has to be started again after its engine, so the running mark is cleared.
        r->running = 0;
    }
    if (!r->player) {
        r->player = host_haptic_player_create(r->engine, 1.0f, 0.4f);
        if (!r->player) return 1;
    }
    if (!r->running && host_haptic_player_start(r->player)) r->running = 1;
    // The two motors become one output: the stronger sets the amplitude, and the last value tells
    // which one led. Low 32768 with high 0 sends about 0.5 and 0.25.
    host_haptic_player_send(r->player, amplitude, s > i ? 0.85f : 0.25f);
    r->last_low = (uint16_t)low;
    r->last_high = (uint16_t)high;
    return 1;
}

void telvoro_ios_gc_stop_all_rumble(void) {
    std::lock_guard<std::mutex> g(s_rumble_lock);
    for (rumble_port& r : s_rumble) tear_down_locked(&r);
}

void telvoro_controllers_install(void) {
    cellPad_install_controllers(&k_source);
    ps3_pad_set_host_actuator(pad_actuator, nullptr);
}

// --- The monitor ----------------------------------------------------------------------

std::shared_ptr<TelvoroControllerMonitor> TelvoroControllerMonitor::create() {
    // The object must belong to a shared_ptr from the start, because controllersChanged calls
    // shared_from_this.
    return std::shared_ptr<TelvoroControllerMonitor>(new TelvoroControllerMonitor());
}

TelvoroControllerMonitor::~TelvoroControllerMonitor() {
    // The observer holds a raw pointer to this object, so it has to be removed before the object
    // goes.
    if (observer_) host_gc_unobserve(observer_);
}

void TelvoroControllerMonitor::start() {
    if (started_) return;
    started_ = true;
    host_gc_start();
    // Registered before the refresh, so a controller that connects in between is still noticed;
    // the refresh picks up those already present.
    observer_ = host_gc_observe([](void* self) { static_cast<TelvoroControllerMonitor*>(self)->controllersChanged(); },
                                this);
    refresh();
}

void TelvoroControllerMonitor::controllersChanged() {
    // The task keeps the monitor alive until it has run.
    auto* keep = new std::shared_ptr<TelvoroControllerMonitor>(shared_from_this());
    host_main_queue_post(
        [](void* p) {
            auto* m = static_cast<std::shared_ptr<TelvoroControllerMonitor>*>(p);
            (*m)->refresh();
            // May drop the last reference and destroy the monitor, so it has to follow the
            // refresh.
            delete m;
        },
        keep);
}

void TelvoroControllerMonitor::refresh() {
    host_gc_controller* list[k_list_max];
    const int n = host_gc_controllers(list, k_list_max);
    // Rumble state is kept by port, and a port may belong to another controller after this. Done
    // before the controller lock is taken, so the two locks do not nest.
    telvoro_ios_gc_stop_all_rumble();

    host_gc_controller* primary = nullptr;
    long count = 0;
    {
        std::lock_guard<std::mutex> g(s_controller_lock);
        for (unsigned p = 0; p < k_slots; p++) {
            host_gc_release(s_slots[p]);
            s_slots[p] = nullptr;
            s_motion_seeded[p] = 0;
            s_motion_logged[p] = 0;
        }
        unsigned slotted = 0;
        for (int i = 0; i < n; i++) {
            host_gc_controller* c = list[i];
            // Controllers without a profile get no slot, are not counted and cannot become the
            // primary one.
            if (host_gc_profile_kind(c) == HOST_GC_PROFILE_NONE) continue;
            if (!primary) primary = c;
            if (slotted < k_slots) {
                host_gc_retain(c);
                s_slots[slotted++] = c;
                if (host_gc_motion_requires_activation(c)) host_gc_motion_activate(c);
            }
            // Counts beyond the four slots: five usable controllers give a count of 5, with the
            // fifth left unassigned.
            count++;
        }
    }

    int style = TELVORO_STYLE_PLAYSTATION;
    std::string name;
    bool named = false;
    if (primary) {
        style = classify_controller(primary);
        name = host_gc_vendor_name(primary);
        if (name.empty()) name = host_gc_product_category(primary);
        named = !name.empty();
        if (!named) name = "Mando conectado";
    }
    const bool motion = primary && host_gc_has_motion(primary);
    // Gives back the list's references. This must come after the last use of primary, which
    // borrows one of them; slotted controllers live on through their own.
    for (int i = 0; i < n; i++) host_gc_release(list[i]);

    // Compared before the fields are overwritten. Swapping one controller for another of the same
    // name and style is not reported, though the slots have been rebuilt.
    const bool same = count == connected_count_ && style == detected_style_ && name == primary_name_;
    connected_count_ = count;
    detected_style_ = style;
    primary_name_ = name;
    primary_named_ = named;
    if (same) return;
    fprintf(stderr, "[pad] controllers=%ld primary='%s' prompt_style=%s motion=%d (assigned J1=port0)\n", count,
            name.c_str(),
            style == TELVORO_STYLE_XBOX       ? "Xbox"
            : style == TELVORO_STYLE_NINTENDO ? "Nintendo"
                                              : "PlayStation",
            motion ? 1 : 0);
    // Called after the new state is stored and with neither lock held, so the callback may query
    // the monitor or the pads.
    if (on_changed_) on_changed_(count, name, style);
}

std::shared_ptr<TelvoroControllerMonitor> telvoro_controller_monitor(void) {
    std::shared_ptr<TelvoroControllerMonitor>& m = process_monitor();
    if (!m) m = TelvoroControllerMonitor::create();
    return m;
}

void telvoro_controller_monitor_start(void) { telvoro_controller_monitor()->start(); }

int telvoro_controller_monitor_count(void) {
    const std::shared_ptr<TelvoroControllerMonitor>& m = process_monitor();
    return m ? (int)m->connectedCount() : 0;
}

int telvoro_controller_monitor_style(void) {
    const std::shared_ptr<TelvoroControllerMonitor>& m = process_monitor();
    return m ? m->detectedStyle() : TELVORO_STYLE_PLAYSTATION;
}

const char* telvoro_controller_monitor_primary_name(void) {
    const std::shared_ptr<TelvoroControllerMonitor>& m = process_monitor();
    // Covers both a monitor not yet created and one with no controller, whose name is empty.
    return m && !m->primaryName().empty() ? m->primaryName().c_str() : "none";
}
