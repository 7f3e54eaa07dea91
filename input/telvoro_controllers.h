// Game controllers: a table of up to four (ports 0 to 3) filled by the
// controller monitor, their state as PS3 pad values, their motion, their
// button family, and rumble.
//
// Two locks guard the state and are never held together: the controller
// lock (the slot table and the motion flags) and the rumble lock (the four
// ports' haptics).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

struct host_gc_controller;

// Controller styles (face-button layouts).
enum telvoro_controller_style : int {
    TELVORO_STYLE_PLAYSTATION = 0,
    TELVORO_STYLE_XBOX = 1,
    TELVORO_STYLE_NINTENDO = 2,
};

// The port's controller as a pad mask, sticks (0x80 centre, Y down) and
// triggers 0..255. 1 with every non-null output written; 0, nothing
// written, for port 4 and above or an empty slot.
int telvoro_ios_gc_poll(unsigned port, uint16_t* mask, uint8_t* lx, uint8_t* ly, uint8_t* rx, uint8_t* ry,
                        uint8_t* l2, uint8_t* r2);
// The controller's style; PlayStation for null.
int classify_controller(const host_gc_controller* controller);
// Gravity and user acceleration in g, rotation rate in rad/s (three floats
// each, any may be null). 1 with the outputs written; 0, untouched, without
// a controller, without motion or with a reading too small to trust.
int telvoro_ios_gc_poll_motion(unsigned port, float* gravity, float* user_accel, float* rotation);
// The gravity estimate of a controller that reports raw acceleration only
// (a, in g): the first sample of the port seeds it, later ones move it a
// tenth of the way. Gravity and user acceleration (a - gravity) out; 0,
// nothing changed, for a reading too small to trust or port 4 and above.
int telvoro_ios_gc_motion_from_raw(unsigned port, const float a[3], float* gravity, float* user_accel);
// Rumble: low drives the large motor, high the small one (0..65535). 1 when
// the port holds a controller, 0 for port 4 and above or an empty slot.
int telvoro_ios_gc_set_rumble(unsigned port, unsigned low, unsigned high);
// Stops every rumble motor of every game controller.
void telvoro_ios_gc_stop_all_rumble(void);

// Installs the controllers as the pad library's source and its rumble
// actuator.
void telvoro_controllers_install(void);

// Fills the slot table when controllers come and go. Made with create();
// start() and refresh() run on the main queue's thread.
class TelvoroControllerMonitor : public std::enable_shared_from_this<TelvoroControllerMonitor> {
public:
    using Changed = std::function<void(long count, const std::string& name, int style)>;

    static std::shared_ptr<TelvoroControllerMonitor> create();
    ~TelvoroControllerMonitor();

    // Observes connects and disconnects and refreshes once; later calls do nothing.
    void start();
    // A connect or disconnect: refreshes on the main queue.
    void controllersChanged();
    // Rebuilds the slot table from the platform's list.
    void refresh();

    long connectedCount() const { return connected_count_; }
    // The primary controller's name: its vendor name, else its product
    // category, else "Mando conectado".
    const std::string& primaryName() const { return primary_name_; }
    // False when the primary controller has neither a vendor name nor a
    // product category (or there is none).
    bool primaryNamed() const { return primary_named_; }
    int detectedStyle() const { return detected_style_; }
    void setOnChanged(Changed fn) { on_changed_ = std::move(fn); }

private:
    TelvoroControllerMonitor() = default;

    bool started_ = false;
    int observer_ = 0;
    long connected_count_ = 0;
    std::string primary_name_;
    bool primary_named_ = false;
    int detected_style_ = TELVORO_STYLE_PLAYSTATION;
    Changed on_changed_;
};

// The process's monitor, started by main before the environment is written.
void telvoro_controller_monitor_start(void);
// The process's monitor, made on first use.
std::shared_ptr<TelvoroControllerMonitor> telvoro_controller_monitor(void);
// Number of connected game controllers.
int telvoro_controller_monitor_count(void);
// The detected style of the connected controllers (PlayStation when none).
int telvoro_controller_monitor_style(void);
// Name of the primary controller; "none" when there is none.
const char* telvoro_controller_monitor_primary_name(void);
