// SIXAXIS motion emulation: the pad's three accelerometer lanes and its
// gyroscope (10-bit values) from the first game controller's motion or the
// device's own, handed to the pad state with telvoro_ios_touch_set_sensors.
//
// Pad frame: controller motion as the controller reports it; a device
// vector (x, y, z) becomes (d*y, -(d*x), z), d = +1 landscape-left, else -1.
#pragma once

#include <cstdint>
#include <mutex>

// The rest pose the tilts are measured from.
struct telvoro_sixaxis_cal {
    int32_t valid;        // 1 once calibrated
    float ref_g[3];       // unit gravity at calibration, pad frame
    float right_axis[3];  // unit axis perpendicular to ref_g (sideways tilt)
    float away_axis[3];   // right_axis x ref_g (forward tilt)
};

// Four 16-bit lanes, lowest first: accelerometer X, Y, Z, gyroscope; each
// 0..1023.
constexpr uint64_t k_sixaxis_neutral = 512ull | 399ull << 16 | 512ull << 32 | 512ull << 48;
inline uint16_t sixaxis_lane(uint64_t packed, int lane) { return (uint16_t)(packed >> (16 * lane)); }

// Fills cal from a pad-frame gravity and marks it valid; null is ignored.
void calibrate_core(telvoro_sixaxis_cal* cal, float gx, float gy, float gz);
// G, U, R: pad-frame gravity, user acceleration (g) and rotation rate
// (rad/s), three floats each. The neutral result for a null or invalid cal.
uint64_t compute_core(const telvoro_sixaxis_cal* cal, const float* G, const float* U, const float* R, int invert_x,
                      int from_controller, float sensitivity);

// A device-frame gravity, mapped by the landscape side.
void telvoro_sixaxis_calibrate(telvoro_sixaxis_cal* cal, int landscape_left, float gx, float gy, float gz);
void telvoro_sixaxis_calibrate_vec(telvoro_sixaxis_cal* cal, float gx, float gy, float gz);
// Device-frame vectors, from_controller 0.
uint64_t telvoro_sixaxis_compute(const telvoro_sixaxis_cal* cal, int invert_x, int landscape_left, float gx, float gy,
                                 float gz, float ux, float uy, float uz, float rx, float ry, float rz,
                                 float sensitivity);
uint64_t telvoro_sixaxis_compute_vec(const telvoro_sixaxis_cal* cal, int invert_x, int from_controller, float gx,
                                     float gy, float gz, float ux, float uy, float uz, float rx, float ry, float rz,
                                     float sensitivity);

struct host_motion_manager;
struct host_device_motion;

// The motion source: device motion where the host has it, else a 16 ms
// timer sampling the first controller's motion. Samples run on its serial
// queue "TelvoroSixaxisMotion"; the setters may run on any thread.
class TelvoroSixaxisMotion {
public:
    // Enabled, sensitivity 1, landscape-left; not started.
    TelvoroSixaxisMotion();
    // Stops.
    ~TelvoroSixaxisMotion();
    TelvoroSixaxisMotion(const TelvoroSixaxisMotion&) = delete;
    TelvoroSixaxisMotion& operator=(const TelvoroSixaxisMotion&) = delete;

    // Disabling sends the neutral sensors at once; enabling recalibrates on
    // the next sample.
    void setEnabled(bool enabled);
    bool enabled();
    void setSensitivity(float sensitivity);
    float sensitivity();
    void setInvertX(bool invert);
    bool invertX();
    void setLandscapeLeft(bool left);
    bool landscapeLeft();
    // The next sample becomes the rest pose.
    void recalibrate();
    void start();
    // Between start and stop: device updates or the fallback timer run.
    bool running() const;
    // Whether the next sample becomes the rest pose.
    bool calibrationPending();
    // Ends the samples (none runs once this returns) and sends the neutral
    // sensors.
    void stop();
    // One sample: a device-motion reading, or null from the fallback timer.
    void handleMotion(const host_device_motion* motion);

private:
    static void fallback_fire(void* self);
    static void fallback_sample(void* self);
    static void device_sample(void* self, const host_device_motion* motion);

    host_motion_manager* manager_;
    int queue_;
    int fallbackTimer_ = 0;  // main-queue timer id; 0 when none
    std::mutex lock_;        // guards what follows
    telvoro_sixaxis_cal cal_{};
    bool needsCalibrate_ = true;
    bool usingControllerMotion_ = false;
    bool enabled_ = true;
    bool invertX_ = false;
    bool landscapeLeft_ = true;
    float sensitivity_ = 1.0f;
};
