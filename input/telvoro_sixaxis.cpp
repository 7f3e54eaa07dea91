// SIXAXIS motion emulation: the calibration and the sensor arithmetic, and
// the motion source that samples and hands the values to the pad state.
#include "input/telvoro_sixaxis.h"

#include <cmath>
#include <cstdio>

#include "input/telvoro_controllers.h"
#include "platform/host_motion.h"
#include "platform/host_queue.h"
#include "runtime/hle/input/cellPad.h"

namespace {

// Vectors shorter than this count as having no direction, so nothing is divided by a length near
// zero.
constexpr float k_min_len = 0.0001f;
constexpr float k_dead_zone = 0.03f;
constexpr uint64_t k_fallback_interval_ns = 16000000;

float dot(const float* a, const float* b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
float length(const float* v) { return std::sqrt(dot(v, v)); }
// A NaN or infinite length is refused as well, so a bad reading can't spread into the stored axes.
bool usable(float n) { return std::isfinite(n) && n >= k_min_len; }

// Device frame to pad frame by the landscape side.
void map_device(int landscape_left, float x, float y, float z, float* out) {
    // A quarter turn about z that keeps the vector's length: (1, 2, 3) becomes (2, -1, 3) in
    // landscape-left and (-2, 1, 3) otherwise.
    const float d = landscape_left ? 1.0f : -1.0f;
    out[0] = d * y;
    out[1] = -(d * x);
    out[2] = z;
}

// Takes the threshold off instead of just cutting below it, so the result doesn't jump at the
// edge: 0.03 gives 0, 0.05 gives 0.02 and -0.05 gives -0.02.
float dead_zone(float v) {
    if (std::fabs(v) <= k_dead_zone) return 0.0f;
    return v > 0 ? v - k_dead_zone : v + k_dead_zone;
}

// Clamping to 0..1023 keeps a value inside its 16-bit lane when compute_core shifts it into place.
// A NaN or infinite input gives 512, in the Y lane too, although that one rests at 399.
uint64_t lane(float v) {
    if (!std::isfinite(v)) return 512;
    const long r = std::lround(v);  // halves away from zero
    return (uint64_t)(r < 0 ? 0 : r > 1023 ? 1023 : r);
}

// The same four values as k_sixaxis_neutral, but with a first argument of 0 where a computed
// sample passes 1.
void send_neutral(void) { telvoro_ios_touch_set_sensors(0, 512, 399, 512, 512); }

}  // namespace

void calibrate_core(telvoro_sixaxis_cal* cal, float gx, float gy, float gz) {
    if (!cal) return;
    float* r = cal->ref_g;
    const float g[3] = {gx, gy, gz};
    const float n = length(g);
    // With no usable gravity the rest pose becomes (0, 0, -1), from which the code below gets
    // right_axis (1, 0, 0) and away_axis (0, 1, 0).
    if (!usable(n)) {
        r[0] = 0.0f;
        r[1] = 0.0f;
        r[2] = -1.0f;
    } else {
        for (int i = 0; i < 3; i++) r[i] = g[i] / n;
    }
    float* a = cal->right_axis;
    // The x unit vector minus its part along ref_g; what is left is perpendicular to gravity.
    float v[3] = {1.0f - r[0] * r[0], -(r[1] * r[0]), -(r[2] * r[0])};
    float vn = length(v);
    if (!usable(vn)) {
        // Gravity along x: the sideways axis comes from y instead.
        v[0] = -(r[1] * r[0]);
        // With ref_g = (1, 0, 0) the first attempt is (0, 0, 0), while this one gives (0, 1, 0).
        v[1] = 1.0f - r[1] * r[1];
        v[2] = -(r[1] * r[2]);
        vn = length(v);
    }
    for (int i = 0; i < 3; i++) a[i] = usable(vn) ? v[i] / vn : v[i];
    float* w = cal->away_axis;
    // The cross product of two perpendicular unit vectors already has length 1, so the division
    // below only takes off rounding error.
    w[0] = a[1] * r[2] - a[2] * r[1];
    w[1] = a[2] * r[0] - a[0] * r[2];
    w[2] = a[0] * r[1] - a[1] * r[0];
    const float wn = length(w);
    if (usable(wn))
        for (int i = 0; i < 3; i++) w[i] /= wn;
    // Set after a fallback pose too; otherwise handleMotion would calibrate again on each sample
    // and tilts would never build up.
    cal->valid = 1;
}

// Projects the three vectors onto the axes of the rest pose and turns the results into offsets
// from the neutral lane values. Both public compute functions and the live source end here.
uint64_t compute_core(const telvoro_sixaxis_cal* cal, const float* G, const float* U, const float* R, int invert_x,
                      int from_controller, float sensitivity) {
    if (!cal || !cal->valid) return k_sixaxis_neutral;
    // A NaN sensitivity passes both comparisons, makes all four sums NaN and so ends as 512 in
    // each lane.
    const float s = sensitivity < 0.5f ? 0.5f : sensitivity > 2.0f ? 2.0f : sensitivity;
    const float x_sign = invert_x ? -1.0f : 1.0f;
    // In the rest pose gravity is perpendicular to both axes, so these products are near 0 and the
    // dead zone hides small tremors. User acceleration gets no dead zone.
    const float gr = dead_zone(dot(G, cal->right_axis));
    const float ga = dead_zone(dot(G, cal->away_axis));
    const float ur = dot(U, cal->right_axis);
    const float ug = dot(U, cal->ref_g);
    const float ua = dot(U, cal->away_axis);
    const float rg = dot(R, cal->ref_g);

    // For example, a sideways gravity part of 0.5 leaves 0.47 after the dead zone; at sensitivity
    // 1 that is 512 + 53.11, sent as 565.
    const float x = 512.0f + 113.0f * x_sign * s * (gr + ur);
    // Y follows user acceleration only, so a slow tilt leaves it at 399. Acceleration of 0.5 g
    // against gravity gives 399 + 90 = 489 for the device and 399 + 110 = 509 for a controller.
    float y = -ug;
    // For a controller, acceleration along away_axis pulls Y down as well: ua = 0.4 with ug = -0.5
    // gives y = 0.24, which is sent as 452.
    if (from_controller && ua > 0) y = -0.65f * ua - ug;
    const float yv = 399.0f + s * y * (from_controller ? 220.0f : 180.0f);
    const float z = 512.0f - 113.0f * s * (ga + ua);
    // The long constant turns radians into degrees. At sensitivity 1, 1 rad/s about ref_g adds
    // about 78.3 and is sent as 590. Inversion flips this lane and X, but not Y or Z.
    const float gyro = 512.0f + x_sign * s * (rg * 57.2957763671875f) * 1.3666667f;
    return lane(x) | lane(yv) << 16 | lane(z) << 32 | lane(gyro) << 48;
}

// Use the same landscape_left here as in telvoro_sixaxis_compute, or the rest pose and the samples
// lie in different frames.
void telvoro_sixaxis_calibrate(telvoro_sixaxis_cal* cal, int landscape_left, float gx, float gy, float gz) {
    float g[3];
    map_device(landscape_left, gx, gy, gz, g);
    calibrate_core(cal, g[0], g[1], g[2]);
}

void telvoro_sixaxis_calibrate_vec(telvoro_sixaxis_cal* cal, float gx, float gy, float gz) {
    calibrate_core(cal, gx, gy, gz);
}

uint64_t telvoro_sixaxis_compute(const telvoro_sixaxis_cal* cal, int invert_x, int landscape_left, float gx, float gy,
                                 float gz, float ux, float uy, float uz, float rx, float ry, float rz,
                                 float sensitivity) {
    float G[3], U[3], R[3];
    map_device(landscape_left, gx, gy, gz, G);
    map_device(landscape_left, ux, uy, uz, U);
    map_device(landscape_left, rx, ry, rz, R);
    return compute_core(cal, G, U, R, invert_x, 0, sensitivity);
}

uint64_t telvoro_sixaxis_compute_vec(const telvoro_sixaxis_cal* cal, int invert_x, int from_controller, float gx,
                                     float gy, float gz, float ux, float uy, float uz, float rx, float ry, float rz,
                                     float sensitivity) {
    const float G[3] = {gx, gy, gz}, U[3] = {ux, uy, uz}, R[3] = {rx, ry, rz};
    return compute_core(cal, G, U, R, invert_x, from_controller, sensitivity);
}

// --- The motion source ----------------------------------------------------------

TelvoroSixaxisMotion::TelvoroSixaxisMotion()
    : manager_(host_motion_manager_create()), queue_(host_serial_queue_create("TelvoroSixaxisMotion")) {}

// stop() comes first because the queue, the timer and the device updates all hold a plain pointer
// to this object.
TelvoroSixaxisMotion::~TelvoroSixaxisMotion() {
    stop();
    host_serial_queue_destroy(queue_);
    host_motion_manager_destroy(manager_);
}

// Disabling doesn't end the sampling: handleMotion still runs and sends the neutral values until
// the source is enabled again.
void TelvoroSixaxisMotion::setEnabled(bool enabled) {
    std::lock_guard<std::mutex> g(lock_);
    enabled_ = enabled;
    if (enabled)
        needsCalibrate_ = true;
    else
        send_neutral();
}

bool TelvoroSixaxisMotion::enabled() {
    std::lock_guard<std::mutex> g(lock_);
    return enabled_;
}

// The samples read these under the lock, so the setters take it too.
void TelvoroSixaxisMotion::setSensitivity(float sensitivity) {
    std::lock_guard<std::mutex> g(lock_);
    sensitivity_ = sensitivity;
}

float TelvoroSixaxisMotion::sensitivity() {
    std::lock_guard<std::mutex> g(lock_);
    return sensitivity_;
}

void TelvoroSixaxisMotion::setInvertX(bool invert) {
    std::lock_guard<std::mutex> g(lock_);
    invertX_ = invert;
}

bool TelvoroSixaxisMotion::invertX() {
    std::lock_guard<std::mutex> g(lock_);
    return invertX_;
}

void TelvoroSixaxisMotion::setLandscapeLeft(bool left) {
    std::lock_guard<std::mutex> g(lock_);
    landscapeLeft_ = left;
}

bool TelvoroSixaxisMotion::landscapeLeft() {
    std::lock_guard<std::mutex> g(lock_);
    return landscapeLeft_;
}

void TelvoroSixaxisMotion::recalibrate() {
    std::lock_guard<std::mutex> g(lock_);
    needsCalibrate_ = true;
}

// A null reading is dropped here, because handleMotion takes null to mean a tick of the fallback
// timer.
void TelvoroSixaxisMotion::device_sample(void* self, const host_device_motion* motion) {
    if (motion) static_cast<TelvoroSixaxisMotion*>(self)->handleMotion(motion);
}

void TelvoroSixaxisMotion::fallback_sample(void* self) { static_cast<TelvoroSixaxisMotion*>(self)->handleMotion(nullptr); }

// The timer runs on the main queue; its samples run on the motion queue.
void TelvoroSixaxisMotion::fallback_fire(void* self) {
    auto* m = static_cast<TelvoroSixaxisMotion*>(self);
    host_serial_queue_post(m->queue_, fallback_sample, m);
}

// Clearing usingControllerMotion_ makes the first controller sample count as a change of source
// again.
void TelvoroSixaxisMotion::start() {
    {
        std::lock_guard<std::mutex> g(lock_);
        needsCalibrate_ = true;
        usingControllerMotion_ = false;
    }
    if (host_motion_device_available(manager_)) {
        host_motion_set_update_interval(manager_, 1.0 / 60.0);
        host_motion_start_updates(manager_, queue_, device_sample, this);
        return;
    }
    // A second start only asks for a new rest pose; another timer here would overwrite the id that
    // stop() needs to cancel the first.
    if (fallbackTimer_) return;
    // At once, then every 16 ms.
    host_serial_queue_post(queue_, fallback_sample, this);
    fallbackTimer_ = host_timer_start(k_fallback_interval_ns, fallback_fire, this);
}

bool TelvoroSixaxisMotion::running() const { return fallbackTimer_ != 0 || host_motion_updates_active(manager_); }

bool TelvoroSixaxisMotion::calibrationPending() {
    std::lock_guard<std::mutex> g(lock_);
    return needsCalibrate_;
}

// The order matters: first the sources end, then the queue drains, and the neutral values go last
// so that no late sample replaces them.
void TelvoroSixaxisMotion::stop() {
    if (host_motion_updates_active(manager_)) host_motion_stop_updates(manager_);
    if (fallbackTimer_) {
        // Cancelled on the main thread, no run of the timer is in progress
        // when this returns.
        host_main_queue_post_sync([](void* id) { host_timer_cancel(*static_cast<int*>(id)); }, &fallbackTimer_);
        fallbackTimer_ = 0;
    }
    // Lets the samples already queued run out.
    host_serial_queue_post_sync(queue_, [](void*) {}, nullptr);
    send_neutral();
}

void TelvoroSixaxisMotion::handleMotion(const host_device_motion* motion) {
    float cg[3], cu[3], cr[3];
    // Polled on each sample, even while device updates run, so a controller with motion takes
    // precedence over the device.
    const bool controller = telvoro_ios_gc_poll_motion(0, cg, cu, cr) == 1;

    uint64_t packed;
    {
        std::lock_guard<std::mutex> g(lock_);
        if (!enabled_) {
            send_neutral();
            return;
        }
        float G[3], U[3], R[3];
        if (controller) {
            // The two sources don't share a rest pose, so a switch in either direction calibrates
            // again from the first sample of the new one.
            if (!usingControllerMotion_) {
                usingControllerMotion_ = true;
                needsCalibrate_ = true;
                fprintf(stderr, "[sixaxis] source=controller\n");
            }
            for (int i = 0; i < 3; i++) {
                G[i] = cg[i];
                U[i] = cu[i];
                R[i] = cr[i];
            }
        } else {
            if (!motion) return;  // the pad keeps its last sensors
            if (usingControllerMotion_) {
                usingControllerMotion_ = false;
                needsCalibrate_ = true;
                fprintf(stderr, "[sixaxis] source=device\n");
            }
            const int left = landscapeLeft_ ? 1 : 0;
            map_device(left, (float)motion->gravity[0], (float)motion->gravity[1], (float)motion->gravity[2], G);
            map_device(left, (float)motion->user_acceleration[0], (float)motion->user_acceleration[1],
                       (float)motion->user_acceleration[2], U);
            map_device(left, (float)motion->rotation_rate[0], (float)motion->rotation_rate[1],
                       (float)motion->rotation_rate[2], R);
        }
        // The calibrating sample is measured against itself, so its tilts are 0; held still, it
        // sends 512, 399, 512, 512.
        if (needsCalibrate_ || !cal_.valid) {
            calibrate_core(&cal_, G[0], G[1], G[2]);
            needsCalibrate_ = false;
        }
        packed = compute_core(&cal_, G, U, R, invertX_ ? 1 : 0, controller ? 1 : 0, sensitivity_);
    }
    telvoro_ios_touch_set_sensors(1, sixaxis_lane(packed, 0), sixaxis_lane(packed, 1), sixaxis_lane(packed, 2),
                                  sixaxis_lane(packed, 3));
}
