// The performance readout on a fake clock and frame counter, its hot-thread
// list from /proc, and the Metal probe on the CPU executor and on a backend
// that reads the wrong pixel.
#include <gtest/gtest.h>
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <string>
#include <thread>

#include "app/metal_probe.h"
#include "app/perf_readout.h"
#include "input/telvoro_touch.h"
#include "kit.h"
#include "platform/host_queue.h"
#include "platform/host_view.h"
#include "platform/mtl.h"
#include "waits.h"

namespace {

// A hand-driven clock and frame counter: the readout tests move them and call perf_readout_tick
// themselves, so rates follow from exact numbers instead of real time. The one instance is not
// reset between tests, so a test may rely only on differences from the values it had at
// perf_readout_start.
struct fake_sources {
    double now = 1000.0;
    uint32_t frames = 0;
};
fake_sources s_fake;
const perf_sources k_fake = {&s_fake, [](void* u) { return static_cast<fake_sources*>(u)->now; },
                             [](void* u) { return static_cast<fake_sources*>(u)->frames; }};

// The main queue's timers never come due: the test runs the ticks itself.
const host_clock k_frozen = {nullptr, [](void*) -> uint64_t { return 1; }};

class PerfReadout : public ::testing::Test {
protected:
    void SetUp() override { host_main_queue_set_clock(&k_frozen); }
    TelvoroTouchOverlay overlay{host_rect{0, 0, 1280, 720}};
    bool guest = true;
    perf_readout r = {};
    // The readout reaches the overlay and the guest flag through pointers given at start, so it is
    // stopped here, before the fixture's members are destroyed.
    void TearDown() override { perf_readout_stop(&r); }
    size_t count(const std::string& text, const char* tag) {
        size_t n = 0;
        for (size_t at = text.find(tag); at != std::string::npos; at = text.find(tag, at + 1)) n++;
        return n;
    }
};

TEST_F(PerfReadout, AHiddenLabelWithoutAdvancedLogsSchedulesNothing) {
    overlay.setFpsHidden(true);
    // With the label hidden and advanced logs off there is nothing to produce, so start returns
    // false and leaves the timer at 0.
    EXPECT_FALSE(perf_readout_start(&r, &k_fake, &overlay, &guest, false));
    EXPECT_EQ(r.timer, 0);
    EXPECT_TRUE(perf_readout_start(&r, &k_fake, &overlay, &guest, true));
    EXPECT_NE(r.timer, 0);
}

TEST_F(PerfReadout, AdvancedLogsWritePerfEveryTenthTickAndPowerFromTheSecond) {
    overlay.setFpsHidden(true);
    ASSERT_TRUE(perf_readout_start(&r, &k_fake, &overlay, &guest, true));
    const std::string label = overlay.fpsLabel()->text;
    kt::StdCapture err(2);
    std::string at9;
    for (int i = 1; i <= 20; i++) {
        // 30 frames in half a second is a steady 60 fps; twenty ticks cover two reporting periods
        // of ten.
        s_fake.now += 0.5;
        s_fake.frames += 30;
        perf_readout_tick(&r);
        // peek leaves the captured text in place, so the take after the loop still holds both
        // reports.
        if (i == 9) at9 = err.peek();
        if (i == 10) {
            const std::string first = err.peek();
            EXPECT_EQ(count(first, "[PERF] "), 1u) << first;
            // The first report, at tick 10, carries no power line; the single one counted below
            // comes with tick 20.
            EXPECT_EQ(count(first, "[POWER] "), 0u) << first;
        }
    }
    const std::string text = err.take();
    EXPECT_EQ(count(at9, "[PERF]"), 0u);
    EXPECT_EQ(count(text, "[PERF] gpu='"), 2u) << text;
    EXPECT_EQ(count(text, "[POWER] cpu_pct="), 1u) << text;
    EXPECT_NE(text.find(" thermal=unknown hot_tid_pct="), std::string::npos) << text;
    EXPECT_NE(text.find("hd_hits=0 prompt_hits=0\n"), std::string::npos) << text;
    EXPECT_EQ(overlay.fpsLabel()->text, label);  // hidden: never updated

    // The readout sees this change through its pointer. Ten more ticks make a full reporting
    // period, yet nothing may be written.
    guest = false;
    kt::StdCapture quiet(2);
    for (int i = 0; i < 10; i++) perf_readout_tick(&r);
    EXPECT_EQ(quiet.take(), "");
}

TEST_F(PerfReadout, AWrappingFrameCounterGivesASmallDifference) {
    overlay.setFpsHidden(false);
    // Set before start, which takes it as the baseline. The unsigned difference 0x10 - 0xFFFFFFF0
    // wraps to 0x20, so 32 frames over 1.0 s read as 32 fps.
    s_fake.frames = 0xFFFFFFF0u;
    ASSERT_TRUE(perf_readout_start(&r, &k_fake, &overlay, &guest, false));
    s_fake.now += 1.0;
    s_fake.frames = 0x10;
    perf_readout_tick(&r);
    EXPECT_STREQ(overlay.fpsLabel()->text, "32 fps");
    s_fake.now += 0.05;  // under 0.1 s: no update
    // Counted, these would give 100 / 0.05 = 2000 fps, so an unchanged label shows the tick was
    // passed over.
    s_fake.frames += 100;
    perf_readout_tick(&r);
    EXPECT_STREQ(overlay.fpsLabel()->text, "32 fps");
}

// CPU time of the calling thread alone, so time spent waiting for a core does not count; the
// burner has to call it itself.
double thread_cpu_s() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

TEST(PerfHotThreads, ABurningThreadLeadsTheList) {
    perf_hot_thread hot[4];
    perf_hot_threads(hot);
    std::atomic<bool> stop{false}, warm{false};
    std::atomic<uint64_t> tid{0};
    std::thread burner([&] {
        tid = (uint64_t)kt::host_tid();
        // volatile keeps the compiler from dropping the busy loop's work.
        volatile uint64_t x = 0;
        while (!stop) {
            x = x + 1;
            if (!warm && thread_cpu_s() > 0.3) warm = true;
        }
    });
    ASSERT_TRUE(kt::eventually([&] { return warm.load(); }, std::chrono::seconds(60)));
    // Taken while the burner still runs, since a thread that has ended loses its entry in /proc.
    perf_hot_threads(hot);
    stop = true;
    burner.join();
    EXPECT_EQ(hot[0].tid, tid.load());
    EXPECT_GT(hot[0].usage, 0);
    for (int i = 1; i < 4; i++) EXPECT_LE(hot[i].usage, hot[i - 1].usage);
}

// A backend that answers the pixel with red and blue swapped.
int s_inits;
// The probe expects 0xFF164C70; this answers 0xFF704C16, with 16 and 70 exchanged and 4C in place.
// Init returns 0, which the probe logs as init=1, so only the pixel can fail it.
const metal_probe_backend k_swapped = {
    nullptr,
    [](void*, int) {},
    [](void*, mtl_layer*) {},
    [](void*, uint32_t, uint32_t, const char*) {
        s_inits++;
        return 0;
    },
    [](void*) {},
    [](void*) -> uint32_t { return 0xFF704C16; },
    [](void*) {},
};

TEST(MetalProbe, TheClearComesBackAndTheSurfaceStarts) {
    mtl_layer* layer = mtl_layer_new();
    kt::StdCapture err(2);
    // A null result means success; a failure returns the message to show.
    EXPECT_EQ(telvoro_metal_probe(layer), nullptr);
    const std::string text = err.take();
    // The backend's start-up line for the visible surface comes between.
    const size_t offscreen = text.find("[probe] Offscreen init=1 pixel=0xff164c70 expected=0xff164c70\n");
    ASSERT_NE(offscreen, std::string::npos) << text;
    // Each search starts from the previous match, so the lines must appear in this order.
    const size_t windowed = text.find("[RSX metal] windowed on ", offscreen);
    ASSERT_NE(windowed, std::string::npos) << text;
    EXPECT_NE(text.find("vtable path\n[probe] Visible surface init=1\n", windowed), std::string::npos) << text;
    // The visible frame completes on the layer's completion thread.
    EXPECT_TRUE(kt::eventually([&] { return mtl_layer_presented_count(layer) == 1u; }));
    telvoro_metal_close_probe();
    // Closing the probe presents no further frame.
    EXPECT_EQ(mtl_layer_presented_count(layer), 1u);
    mtl_layer_release(layer);
}

TEST(MetalProbe, AWrongPixelFailsWithoutTheVisibleSurface) {
    metal_probe_set_backend(&k_swapped);
    kt::StdCapture err(2);
    // The null layer is enough here because the probe stops at the pixel, before the visible
    // surface.
    EXPECT_STREQ(telvoro_metal_probe(nullptr), "Falló la comprobación del píxel RSX en Metal.");
    const std::string text = err.take();
    EXPECT_NE(text.find("[probe] Offscreen init=1 pixel=0xff704c16 expected=0xff164c70\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("Visible surface"), std::string::npos) << text;
    // One init is the offscreen one; a second would mean the visible surface was tried.
    EXPECT_EQ(s_inits, 1);
    // The backend is global to the process, so null puts the default back for later tests.
    metal_probe_set_backend(nullptr);
}

}  // namespace
