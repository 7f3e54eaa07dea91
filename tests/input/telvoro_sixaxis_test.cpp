// SIXAXIS motion: the calibration and the sensor arithmetic as one table,
// then the motion source on a host without device motion, sampling a
// controller of the process's own through its fallback timer into
// cellPadGetData's sensor words.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "input/telvoro_controllers.h"
#include "input/telvoro_sixaxis.h"
#include "kit.h"
#include "platform/host_gc.h"
#include "platform/host_queue.h"
#include "runtime/core/hle_registry.h"
#include "runtime/hle/input/cellPad.h"
#include "waits.h"

// The macro stands for eight arguments, so the calls below fill the ones a function does not need
// with 0.
uint64_t cellPadInit(PS3_HLE_PARAMS);
uint64_t cellPadEnd(PS3_HLE_PARAMS);
uint64_t cellPadGetData(PS3_HLE_PARAMS);
uint64_t cellPadSetPortSetting(PS3_HLE_PARAMS);

namespace {

// The four sensor readings as plain integers: three acceleration axes and the turn rate.
struct lanes {
    int x, y, z, g;
};
// All four readings travel in one 64-bit word, and lanes 0 to 3 hold X, Y, Z and G in that order.
lanes unpack(uint64_t p) { return {sixaxis_lane(p, 0), sixaxis_lane(p, 1), sixaxis_lane(p, 2), sixaxis_lane(p, 3)}; }

TEST(SixaxisCompute, SensorValuesFromTheRestPoseAtStraightDown) {
    telvoro_sixaxis_cal cal{};
    // Straight down as the rest pose makes the right axis +x and the away axis +y, so the vectors
    // in the table can be read directly as right, away and up.
    calibrate_core(&cal, 0, 0, -1);
    // At rest Y is 399, not 512, because gravity acts on it. A sideways 0.5 moves X by 53, to 565.
    // Sensitivity 2 doubles that to 618, and 3 gives the same 618, so the factor is held at 2.
    const struct {
        const char* what;
        // Gravity, the acceleration added by the user, and the rotation rate, in the order
        // compute_core takes them.
        float g[3], u[3], r[3];
        // The controller flag changes the weight of a push: 0.5 takes 90 off Y for the device (399
        // to 309) and 110 for a controller (399 to 289).
        int invert, controller;
        float sens;
        // Results stay within 0 to 1023, as the two clamped rows show. An infinite rate yields the
        // rest values instead of a reading at the limit.
        lanes want;
    } table[] = {
        {"rest", {0, 0, -1}, {0, 0, 0}, {0, 0, 0}, 0, 0, 1, {512, 399, 512, 512}},
        {"tilt right", {0.5f, 0, -0.866f}, {0, 0, 0}, {0, 0, 0}, 0, 0, 1, {565, 399, 512, 512}},
        {"tilt right inverted", {0.5f, 0, -0.866f}, {0, 0, 0}, {0, 0, 0}, 1, 0, 1, {459, 399, 512, 512}},
        {"tilt right sensitivity 2", {0.5f, 0, -0.866f}, {0, 0, 0}, {0, 0, 0}, 0, 0, 2, {618, 399, 512, 512}},
        {"tilt right sensitivity 3", {0.5f, 0, -0.866f}, {0, 0, 0}, {0, 0, 0}, 0, 0, 3, {618, 399, 512, 512}},
        {"tilt away", {0, 0.5f, -0.866f}, {0, 0, 0}, {0, 0, 0}, 0, 0, 1, {512, 399, 459, 512}},
        {"dead zone", {0.03f, -0.03f, -0.9991f}, {0, 0, 0}, {0, 0, 0}, 0, 0, 1, {512, 399, 512, 512}},
        {"device push", {0, 0, -1}, {0, 0, -0.5f}, {0, 0, 0}, 0, 0, 1, {512, 309, 512, 512}},
        {"controller push", {0, 0, -1}, {0, 0, -0.5f}, {0, 0, 0}, 0, 1, 1, {512, 289, 512, 512}},
        {"controller push away", {0, 0, -1}, {0, 0.2f, -0.5f}, {0, 0, 0}, 0, 1, 1, {512, 260, 489, 512}},
        {"turn", {0, 0, -1}, {0, 0, 0}, {0, 0, -1}, 0, 0, 1, {512, 399, 512, 590}},
        {"turn inverted", {0, 0, -1}, {0, 0, 0}, {0, 0, -1}, 1, 0, 1, {512, 399, 512, 434}},
        {"clamped", {0, 0, -1}, {100, 0, 0}, {0, 0, 0}, 0, 0, 1, {1023, 399, 512, 512}},
        {"clamped below", {0, 0, -1}, {-100, 0, 0}, {0, 0, 0}, 0, 0, 1, {0, 399, 512, 512}},
        {"not finite", {0, 0, -1}, {0, 0, 0}, {0, 0, INFINITY}, 0, 0, 1, {512, 399, 512, 512}},
    };
    for (const auto& row : table) {
        const lanes got = unpack(compute_core(&cal, row.g, row.u, row.r, row.invert, row.controller, row.sens));
        EXPECT_EQ(got.x, row.want.x) << row.what;
        EXPECT_EQ(got.y, row.want.y) << row.what;
        EXPECT_EQ(got.z, row.want.z) << row.what;
        EXPECT_EQ(got.g, row.want.g) << row.what;
    }
}

TEST(SixaxisCompute, UncalibratedRecordGivesTheNeutralValues) {
    telvoro_sixaxis_cal cal{};
    // A zeroed record has valid = 0. The inputs are all far from rest, so only the check of the
    // record can produce the neutral word; a null record takes the same way out.
    EXPECT_EQ(telvoro_sixaxis_compute_vec(&cal, 0, 1, 0.5f, 0.5f, 0, 1, 1, 1, 1, 1, 1, 1), k_sixaxis_neutral);
    EXPECT_EQ(telvoro_sixaxis_compute_vec(nullptr, 0, 0, 0.5f, 0.5f, 0, 1, 1, 1, 1, 1, 1, 1), k_sixaxis_neutral);
}

void expect_vec(const float* v, float x, float y, float z, const char* what) {
    EXPECT_NEAR(v[0], x, 1e-6) << what;
    EXPECT_NEAR(v[1], y, 1e-6) << what;
    EXPECT_NEAR(v[2], z, 1e-6) << what;
}

TEST(SixaxisCalibrate, AxesFallBackAndTheDeviceFrameFollowsTheLandscapeSide) {
    telvoro_sixaxis_cal cal{};
    // With gravity along x, x has no part left across gravity to serve as the right axis, so y
    // takes its place. In this case and in the straight-down one, away is the cross product of
    // right and gravity.
    telvoro_sixaxis_calibrate_vec(&cal, 1, 0, 0);
    EXPECT_EQ(cal.valid, 1);
    expect_vec(cal.right_axis, 0, 1, 0, "gravity along x: right");
    expect_vec(cal.away_axis, 0, 0, -1, "gravity along x: away");

    // Cleared first, so that the axes from the previous calibration cannot pass for the fallback.
    cal = {};
    calibrate_core(&cal, 0, 0, 0);
    expect_vec(cal.ref_g, 0, 0, -1, "no gravity");
    // One bad component discards the whole vector. The valid z = 1 is not kept, or the reference
    // would point up.
    calibrate_core(&cal, NAN, 0, 1);
    expect_vec(cal.ref_g, 0, 0, -1, "gravity not finite");
    // Gravity of length 2 is scaled to length 1, so only its direction matters to the calibration.
    calibrate_core(&cal, 0, 0, -2);
    expect_vec(cal.ref_g, 0, 0, -1, "normalised");
    expect_vec(cal.right_axis, 1, 0, 0, "straight down: right");
    expect_vec(cal.away_axis, 0, 1, 0, "straight down: away");
    calibrate_core(nullptr, 0, 0, -1);  // ignored

    // The second argument picks the landscape side. On the left the screen's x is the device's y,
    // so (0, -1, 0) becomes (-1, 0, 0); on the right the sign is turned round.
    telvoro_sixaxis_calibrate(&cal, 1, 0, -1, 0);
    expect_vec(cal.ref_g, -1, 0, 0, "landscape left");
    telvoro_sixaxis_calibrate(&cal, 0, 0, -1, 0);
    expect_vec(cal.ref_g, 1, 0, 0, "landscape right");

    // The device entry maps every vector: the right side's x is the device's -y.
    telvoro_sixaxis_calibrate(&cal, 0, 0, 0, -1);
    const lanes got = unpack(telvoro_sixaxis_compute(&cal, 0, 0, 0, -0.5f, -0.866f, 0, 0, 0, 0, 0, 0, 1));
    // The device's y of -0.5 becomes x = 0.5 in the screen's frame. That is the "tilt right" row
    // of the table above, hence the same 565.
    EXPECT_EQ(got.x, 565);
}

// --- The motion source ------------------------------------------------------------

constexpr uint32_t k_data = 0x01000000;

// The pad library's time in these tests. It moves only when sensors() adds to it, so poll periods
// do not depend on how fast the test runs.
std::atomic<uint64_t> s_now{1000};
uint64_t test_now(void*) { return s_now.load(); }
const pad_clock k_clock = {nullptr, test_now};

// The z push comes before the y push in the parameters, because most samples here push along z
// alone. The rotation rate stays 0 from the zeroed struct, so G rests at 512.
host_gc_motion motion(float gx, float gy, float gz, float uz = 0, float uy = 0) {
    host_gc_motion m{};
    m.has_gravity_and_user_acceleration = true;
    m.has_rotation_rate = true;
    m.gravity[0] = gx;
    m.gravity[1] = gy;
    m.gravity[2] = gz;
    m.user_acceleration[1] = uy;
    m.user_acceleration[2] = uz;
    return m;
}

class SixaxisSourceTest : public kt::GuestMemoryTest {
protected:
    void SetUp() override {
        monitor_ = TelvoroControllerMonitor::create();
        // The monitor is started on the main queue, and the call waits for it, so it is running
        // before the controller is attached.
        host_main_queue_post_sync([](void* m) { static_cast<TelvoroControllerMonitor*>(m)->start(); }, monitor_.get());
        pad_ = host_gc_local_attach("Motion Pad");
        ASSERT_NE(pad_, nullptr);
        set(motion(0, 0, -1, -0.5f));
        float g[3];
        // The controller's arrival and its first motion reach the poll function with some delay.
        // Waiting here means a source started by a test finds the controller on its first sample.
        ASSERT_TRUE(kt::eventually([&] { return telvoro_ios_gc_poll_motion(0, g, nullptr, nullptr) == 1; }));

        // The clock goes in before the library is initialised, so no period is ever measured with
        // the real one.
        cellPad_set_clock(&k_clock);
        ASSERT_EQ(cellPadInit(7, 0, 0, 0, 0, 0, 0, 0), 0u);
        ASSERT_EQ(cellPadSetPortSetting(0, 0x04, 0, 0, 0, 0, 0, 0), 0u);
        telvoro_ios_set_sixaxis_mode(1);
    }
    void TearDown() override {
        // The source goes first: its timer samples the controller, which is detached further down.
        source_.reset();
        kt::StdCapture quiet(1);
        cellPadEnd(0, 0, 0, 0, 0, 0, 0, 0);
        cellPad_set_clock(nullptr);
        // The mode is kept for the whole process, so it is put back for the tests that follow.
        telvoro_ios_set_sixaxis_mode(0);
        host_gc_local_detach(pad_);
        // The last reference is moved into a heap holder and deleted by a job on the main queue,
        // the same queue the monitor was started on.
        host_main_queue_post_sync([](void* m) { delete static_cast<std::shared_ptr<TelvoroControllerMonitor>*>(m); },
                                  new std::shared_ptr<TelvoroControllerMonitor>(std::move(monitor_)));
    }
    void set(const host_gc_motion& m) { host_gc_local_set_motion(pad_, &m); }
    // The sensor words of port 0 in the next poll period.
    lanes sensors() {
        // Without this step the poll would fall into the period of the previous one.
        s_now += 4;
        EXPECT_EQ(cellPadGetData(0, k_data, 0, 0, 0, 0, 0, 0), 0u);
        // The 16-bit words start 4 bytes into the record. Word 20 is X, at k_data + 44, and Y, Z
        // and G follow at 2-byte steps.
        return {kt::peek16(k_data + 4 + 20 * 2), kt::peek16(k_data + 4 + 21 * 2), kt::peek16(k_data + 4 + 22 * 2),
                kt::peek16(k_data + 4 + 23 * 2)};
    }
    ::testing::AssertionResult sensors_become(lanes want) {
        // Declared outside the loop's lambda so that a failure can print the last reading seen.
        lanes l{};
        if (kt::eventually([&] {
                // Every attempt polls anew and so moves the clock on; a sample that arrives late
                // is picked up by a later attempt.
                l = sensors();
                return l.x == want.x && l.y == want.y && l.z == want.z && l.g == want.g;
            }))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "sensors " << l.x << " " << l.y << " " << l.z << " " << l.g;
    }

    std::shared_ptr<TelvoroControllerMonitor> monitor_;
    host_gc_controller* pad_ = nullptr;
    std::unique_ptr<TelvoroSixaxisMotion> source_;
};

TEST_F(SixaxisSourceTest, FallbackTimerServesTheControllerAndEnablingRecalibrates) {
    // Captured before the source exists, so that the line it prints at its first sample is
    // included.
    kt::StdCapture err(2);
    source_ = std::make_unique<TelvoroSixaxisMotion>();
    source_->start();
    // Calibrated at the first sample's straight-down gravity; the push is a
    // controller's.
    ASSERT_TRUE(sensors_become({512, 289, 512, 512}));
    set(motion(0.5f, 0, -0.866f));
    ASSERT_TRUE(sensors_become({565, 399, 512, 512}));

    source_->setEnabled(false);
    // Read once, without waiting: disabling must have put the neutral values in place by the time
    // it returns.
    const lanes off = sensors();
    EXPECT_EQ(off.x, 512);
    EXPECT_EQ(off.y, 399);
    EXPECT_EQ(off.z, 512);
    EXPECT_EQ(off.g, 512);
    // Disabled, a push shows nothing.
    set(motion(0.5f, 0, -0.866f, -0.5f));
    // An empty job that is waited for, so that work queued ahead of it on the main queue is done
    // before the reading.
    host_main_queue_post_sync([](void*) {}, nullptr);
    EXPECT_EQ(sensors().y, 399);
    // Enabled again, the tilted pose is the rest pose: the push alone
    // moves X and Y (at the old rest pose it would read 565, 289).
    source_->setEnabled(true);
    // The rest pose is now leaning 30 degrees. The push of 0.5 along -z has 0.433 along that
    // gravity, and 0.433 * 220 = 95 takes Y from 399 to 304. Its other part, 0.25 to the left,
    // takes X from 512 to 484.
    ASSERT_TRUE(sensors_become({484, 304, 512, 512}));
    // Straight down now reads as a tilt to the left, until recalibrated.
    set(motion(0, 0, -1));
    ASSERT_TRUE(sensors_become({459, 399, 512, 512}));
    source_->recalibrate();
    ASSERT_TRUE(sensors_become({512, 399, 512, 512}));

    // The source is destroyed before the captured text is read, so nothing can be printed after
    // the check.
    source_.reset();
    const std::string text = err.take();
    const std::string line = "[sixaxis] source=controller\n";
    const size_t first = text.find(line);
    ASSERT_NE(first, std::string::npos) << text;
    // The source is named once, although many samples ran and it was disabled and enabled in
    // between.
    EXPECT_EQ(text.find(line, first + 1), std::string::npos) << text;
}

TEST_F(SixaxisSourceTest, StopSendsTheNeutralSensorsAndNoSampleFollows) {
    source_ = std::make_unique<TelvoroSixaxisMotion>();
    source_->start();
    set(motion(0, 0, -1, -0.5f));
    ASSERT_TRUE(sensors_become({512, 289, 512, 512}));
    // The push is still being held when the source stops, so the 399 below can only come from the
    // neutral values sent by stop().
    source_->stop();
    const lanes off = sensors();
    EXPECT_EQ(off.y, 399);
    // Samples would show this push; none runs after stop.
    set(motion(0, 0, -1, -0.25f));
    host_main_queue_post_sync([](void*) {}, nullptr);
    EXPECT_EQ(sensors().y, 399);
}

// The setters of the settings race the samples that read them.
TEST_F(SixaxisSourceTest, SettersRunBesideTheSamples) {
    source_ = std::make_unique<TelvoroSixaxisMotion>();
    source_->start();
    set(motion(0.5f, 0, -0.866f));
    std::atomic<bool> done{false};
    std::thread setter([&] {
        for (int i = 0; !done.load(); i++) {
            // The low bits of i switch the three settings at different rates, so the samples meet
            // them in changing combinations. Recalibrating only every 64th round leaves samples
            // between two calibrations.
            source_->setSensitivity(i & 1 ? 2.0f : 1.0f);
            source_->setInvertX(i & 2);
            source_->setLandscapeLeft(i & 4);
            if (i % 64 == 0) source_->recalibrate();
            std::this_thread::yield();
        }
    });
    // The readings have no expected value while the setter runs; the point is that polling and
    // sampling go on beside it.
    for (int i = 0; i < 20; i++) sensors();
    done = true;
    // Joined before the settings are given final values, or the thread could overwrite them.
    setter.join();
    source_->setSensitivity(1.0f);
    source_->setInvertX(true);
    source_->recalibrate();
    // The held tilt was just made the rest pose, so it reads as neutral whichever landscape side
    // the thread left behind and although X is inverted.
    ASSERT_TRUE(sensors_become({512, 399, 512, 512}));
    EXPECT_EQ(source_->sensitivity(), 1.0f);
    EXPECT_TRUE(source_->invertX());
}

}  // namespace
