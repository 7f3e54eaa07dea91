// The Metal backend over the CPU executor: start-up and its path choice,
// present, shutdown and re-init, statistics and the shell bridge.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb/stb_image.h>

#include "../hle/gcm_fifo_kit.h"
#include "fixtures.h"
#include "fresh_process.h"
#include "kit.h"
#include "platform/mtl.h"
#include "runtime/diag/ps3_ftrace.h"
#include "runtime/rsx/metal/rsx_draw_engine.h"
#include "runtime/rsx/metal/rsx_metal_backend.h"
#include "runtime/rsx/metal/rsx_metal_engine.h"
#include "runtime/rsx/metal/telvoro_metal_layer.h"
#include "runtime/rsx/rsx_state.h"
#include "waits.h"

namespace {

// One row pairs the start-up inputs with the pieces of the "[RSX metal]" line they must produce. A
// null switch is passed on as unset, which "ff_empty" keeps apart from a switch set to the empty
// string.
struct startup_case {
    const char* name;
    bool layer;
    bool probe;
    const char* headless;        // KESTRUNE_METAL_HEADLESS, null: unset
    const char* fixed_function;  // KESTRUNE_METAL_FIXED_FUNCTION
    const char* engine;          // KESTRUNE_RSX_ENGINE
    const char* mode;            // "headless" or "windowed"
    const char* shaders;
    const char* path;
};

// The rows show which input wins. With a layer attached, "0" and "0x" still give a window while
// "1" forces headless; without a layer, "0" can't conjure a window. The probe row also asks for
// the "dispatch" engine and still gets the vtable path.
const startup_case k_startup[] = {
    {"default", false, false, nullptr, nullptr, nullptr, "headless", "on", "register-file draw engine"},
    {"layer", true, false, nullptr, nullptr, nullptr, "windowed", "on", "register-file draw engine"},
    {"layer_headless_0", true, false, "0", nullptr, nullptr, "windowed", "on", "register-file draw engine"},
    {"layer_headless_0x", true, false, "0x", nullptr, nullptr, "windowed", "on", "register-file draw engine"},
    {"layer_headless_1", true, false, "1", nullptr, nullptr, "headless", "on", "register-file draw engine"},
    {"no_layer_headless_0", false, false, "0", nullptr, nullptr, "headless", "on", "register-file draw engine"},
    {"ff_1", false, false, nullptr, "1", nullptr, "headless", "off (env)", "register-file draw engine"},
    {"ff_0", false, false, nullptr, "0", nullptr, "headless", "on", "register-file draw engine"},
    {"ff_empty", false, false, nullptr, "", nullptr, "headless", "on", "register-file draw engine"},
    {"probe", false, true, nullptr, nullptr, "dispatch", "headless", "on", "vtable"},
    {"engine_off", false, false, nullptr, nullptr, "off", "headless", "on", "vtable"},
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in failures;
// without it the parameter would appear as a dump of raw bytes.
void PrintTo(const startup_case& c, std::ostream* os) { *os << c.name; }

class Startup : public ::testing::TestWithParam<startup_case> {};

TEST_P(Startup, LineNamesTheModeShadersAndPath) {
    KT_NEEDS_FRESH_PROCESS("KESTRUNE_METAL_HEADLESS, KESTRUNE_METAL_FIXED_FUNCTION and KESTRUNE_RSX_ENGINE");
    const startup_case& c = GetParam();
    kt::set_switch("KESTRUNE_METAL_HEADLESS", c.headless);
    kt::set_switch("KESTRUNE_METAL_FIXED_FUNCTION", c.fixed_function);
    kt::set_switch("KESTRUNE_RSX_ENGINE", c.engine);
    mtl_layer* layer = c.layer ? mtl_layer_new() : nullptr;
    // The layer and the probe mode go in before init, because init picks the mode and the path
    // from them. A null layer here is the headless case.
    telvoro_metal_attach_layer(layer);
    telvoro_metal_probe_mode(c.probe);
    std::string text;
    {
        kt::StdCapture err(2);
        // Width and height of 0 ask for the default size, which the expected line below spells out
        // as 1280x720.
        ASSERT_EQ(0, rsx_metal_backend_init(0, 0, "title"));
        text = err.take();
    }
    // The row "ff_1" gives " (1280x720), guest shaders off (env), register-file draw engine path"
    // and a newline. The device name stands between prefix and tail, so it is checked separately.
    const std::string want_tail = std::string(" (1280x720), guest shaders ") + c.shaders + ", " + c.path + " path\n";
    const std::string prefix = std::string("[RSX metal] ") + c.mode + " on ";
    const size_t at = text.find(prefix);
    ASSERT_NE(std::string::npos, at) << text;
    const size_t end = text.find('\n', at);
    // The + 1 keeps the newline in the line, since the expected tail ends in one.
    const std::string line = text.substr(at, end - at + 1);
    EXPECT_NE(std::string::npos, line.find(telvoro_ios_gpu_name())) << line;
    // This must be a fatal check: with a line shorter than the tail, the unsigned subtraction
    // below would wrap round.
    ASSERT_GE(line.size(), want_tail.size());
    EXPECT_EQ(want_tail, line.substr(line.size() - want_tail.size())) << line;
    // Of the two path names in the table, just "vtable" begins with 'v'. That path installs a
    // state record backend, while the draw engine path leaves the pointer null.
    EXPECT_EQ(c.path[0] == 'v', rsx_get_backend() != nullptr);
    rsx_metal_backend_shutdown();
    EXPECT_EQ(nullptr, rsx_get_backend());
    // The layer pointer and the probe mode outlive the backend, so both are reset here for later
    // tests. The layer is released last, after the backend is down and the pointer to it is
    // cleared.
    telvoro_metal_attach_layer(nullptr);
    telvoro_metal_probe_mode(0);
    if (layer) mtl_layer_release(layer);
}

// The row names become part of the test names, where GoogleTest accepts letters, digits and
// underscores, so a new row needs a unique name without spaces.
INSTANTIATE_TEST_SUITE_P(MetalBackend, Startup, ::testing::ValuesIn(k_startup),
                         [](const ::testing::TestParamInfo<startup_case>& i) { return std::string(i.param.name); });

// A clear through the state record's table on the probe's direct path, then
// a present; the centre pixel comes back as 0xAARRGGBB.
uint32_t probe_clear_and_present(uint32_t color) {
    // The mask 0xF0 holds the four colour bits and leaves depth and stencil alone. The table
    // pointer is null on the draw engine path, so callers switch the probe mode on before init.
    rsx_get_backend()->clear(rsx_get_backend()->user, 0xF0, color, 0, 1.0f);
    rsx_metal_backend_present();
    return rsx_metal_backend_readback_center();
}

TEST(MetalBackend, ProbeClearPresentsItsColourHeadless) {
    telvoro_metal_probe_mode(1);
    ASSERT_EQ(0, rsx_metal_backend_init(64, 64, nullptr));
    EXPECT_EQ(0xFFFF0000u, probe_clear_and_present(0xFFFF0000u));
    // A second, different colour shows that the read-back follows the newest present and doesn't
    // repeat the first answer.
    EXPECT_EQ(0xFF102030u, probe_clear_and_present(0xFF102030u));
    EXPECT_EQ(0xFF102030u, rsx_metal_backend_debug_color());
    rsx_metal_backend_shutdown();
    telvoro_metal_probe_mode(0);
}

TEST(MetalBackend, ProbeClearThroughTheStateRecord) {
    telvoro_metal_probe_mode(1);
    ASSERT_EQ(0, rsx_metal_backend_init(64, 64, nullptr));
    rsx_state st;
    rsx_state_init(&st);
    // The colour is written first, because the write to 0x1D94 is what performs the clear with the
    // colour held at that moment.
    EXPECT_EQ(0, rsx_process_method(&st, 0x1D90, 0xFFFF0000u));
    EXPECT_EQ(0, rsx_process_method(&st, 0x1D94, 0xF0));
    rsx_metal_backend_present();
    EXPECT_EQ(0xFFFF0000u, rsx_metal_backend_readback_center());
    rsx_metal_backend_shutdown();
    telvoro_metal_probe_mode(0);
}

// Shorthand for the register-file draw engine. The tests on the probe path go through
// rsx_process_method or the backend table instead.
void m(uint32_t method, uint32_t value) { rsx_draw_engine_method(method, value); }
// Colour surface A in local memory at offset 0x100000, 64 by 64.
void surface() {
    m(0x208, 8 | 2 << 5 | 1 << 8);
    // Size and origin share a word, with the size in the upper half: 64 << 16 is 64 pixels from
    // origin 0.
    m(0x200, 64u << 16);
    m(0x204, 64u << 16);
    m(0x194, 0xFEED0000);
    m(0x210, 0x100000);
    // The pitch in bytes: 64 pixels of 4 bytes make 256.
    m(0x20C, 256);
    m(0x220, 1);
}

// The engine path: methods to the register-file draw engine, presented by
// the Metal engine into the headless target.
class EnginePath : public gcmkit::FifoTest {
protected:
    void SetUp() override {
        FifoTest::SetUp();
        // With neither probe mode nor an engine switch set, init takes the draw engine path, as
        // the "default" row of the start-up table shows.
        ASSERT_EQ(0, rsx_metal_backend_init(64, 64, nullptr));
    }
    void TearDown() override { rsx_metal_backend_shutdown(); }
};

TEST_F(EnginePath, RedClearPresentsRedAtTheCentre) {
    surface();
    m(0x1D90, 0xFFFF0000u);
    m(0x1D94, 0xF0);
    rsx_metal_backend_present();
    EXPECT_EQ(0xFFFF0000u, rsx_metal_backend_readback_center());
}

// The windowed path on the stand-in layer: every present goes to a drawable
// and its completion is counted; at most three are in flight.
class WindowedPath : public gcmkit::FifoTest {
protected:
    void SetUp() override {
        FifoTest::SetUp();
        layer_ = mtl_layer_new();
        // Attaching has to come before init, which decides between window and headless there.
        telvoro_metal_attach_layer(layer_);
        kt::StdCapture err(2);
        ASSERT_EQ(0, rsx_metal_backend_init(64, 64, nullptr));
        // Without this check a fall-back to headless could go unnoticed, and the tests would no
        // longer exercise drawables.
        ASSERT_NE(std::string::npos, err.take().find("[RSX metal] windowed on "));
    }
    void TearDown() override {
        // The backend goes down while its layer still exists. This may be the second shutdown in a
        // test whose body made the first, which the backend accepts.
        rsx_metal_backend_shutdown();
        telvoro_metal_attach_layer(nullptr);
        mtl_layer_release(layer_);
    }
    mtl_layer* layer_ = nullptr;
};

TEST_F(WindowedPath, PresentsAreCountedAndTheStatisticsAgree) {
    // The counter runs on from whatever was presented earlier in the process, so the test compares
    // the difference.
    const uint32_t before = telvoro_ios_present_frame_count();
    for (uint32_t f = 0; f < 8; f++) {
        surface();
        m(0x1D90, 0xFF000000u | f);
        m(0x1D94, 0xF0);
        rsx_metal_backend_present();
    }
    EXPECT_EQ(before + 8, telvoro_ios_present_frame_count());
    // Shutdown waits for the frames in flight; the ring then holds what
    // their completions measured.
    rsx_metal_backend_shutdown();
    // The -1 values can't come from a measurement, so a mean of 0 or more proves that the sample
    // call filled it in.
    double mean = -1, p95 = -1, max = -1;
    const double fps = telvoro_ios_perf_sample(&mean, &p95, &max);
    EXPECT_LE(mean, max);
    EXPECT_LE(p95, max);
    EXPECT_GE(mean, 0);
    // The mean is in milliseconds, so a mean of 10 gives 100 frames per second. With a mean of 0
    // the rate is reported as 0 instead of being divided out.
    if (mean > 0) EXPECT_DOUBLE_EQ(1000 / mean, fps);
    else EXPECT_EQ(0, fps);
    EXPECT_STREQ("unknown", telvoro_ios_gpu_name());
}

// The picture of a presented engine frame, after post-processing: RGBA
// bytes at the centre.
class EnginePictures : public gcmkit::FifoTest {
protected:
    void SetUp() override {
        KT_NEEDS_FRESH_PROCESS("KESTRUNE_FRAME_PNG");
        // The picture directory is named before init, so the backend has it from the first frame
        // on.
        kt::set_switch("KESTRUNE_FRAME_PNG", dir.path().c_str());
        FifoTest::SetUp();
        ASSERT_EQ(0, rsx_metal_backend_init(64, 64, nullptr));
    }
    // A member, so that the directory outlives the test body, which still reads the picture after
    // shutdown.
    kt::TempDir dir;
};

TEST_F(EnginePictures, FramesAreWrittenAfterPostProcessing) {
    surface();
    m(0x1D90, 0xFF102030u);
    m(0x1D94, 0xF0);
    rsx_metal_backend_present();
    // Shutting down before the file is opened keeps the test independent of the moment at which a
    // frame's picture gets written.
    rsx_metal_backend_shutdown();
    int w = 0, h = 0, n = 0;
    // The last argument makes the loader return four bytes per pixel whatever the file holds,
    // which the offset below relies on.
    uint8_t* px = stbi_load((dir.path() + "/frame000000.png").c_str(), &w, &h, &n, 4);
    ASSERT_NE(nullptr, px);
    EXPECT_EQ(64, w);
    EXPECT_EQ(64, h);
    // Pixel (32, 32) of a 64-wide picture: (32 * 64 + 32) * 4 = byte 8320. The clear word
    // 0xFF102030 is alpha first, the picture red first, so the bytes read 10, 20, 30, FF.
    const uint8_t* c = px + (32 * 64 + 32) * 4;
    EXPECT_EQ(0x10, c[0]);
    EXPECT_EQ(0x20, c[1]);
    EXPECT_EQ(0x30, c[2]);
    EXPECT_EQ(0xFF, c[3]);
    stbi_image_free(px);
}

uint64_t g_trace_ns = 1000000000ull;
// Every reading moves the clock on by 1000 ns, so times rise strictly and don't depend on the
// machine's speed.
uint64_t trace_clock() { return g_trace_ns += 1000; }

// The tracer's file after `work` ran with the tracer on (on its own clock)
// and the one dump.
std::string traced(void (*work)()) {
    // The switch and the clock are in place before `work` runs and are taken back afterwards.
    // `work` is a plain function pointer, so a lambda passed here can't capture anything.
    kt::TempDir dir;
    const std::string path = dir.path() + "/trace.txt";
    kt::set_switch("PS3_FTRACE", ("0:100:" + path).c_str());
    g_ps3_ftrace_clock = trace_clock;
    work();
    {
        kt::StdCapture err(2);
        ps3_ft_dump();
    }
    g_ps3_ftrace_clock = nullptr;
    kt::set_switch("PS3_FTRACE", nullptr);
    // The returned string is read before `dir` is destroyed, so the file still exists at that
    // point.
    return kt::read_file(path);
}

TEST_F(EnginePath, PresentsAreTracedAsSpans) {
    KT_NEEDS_FRESH_PROCESS("PS3_FTRACE and its one dump");
    const std::string text = traced([] {
        surface();
        m(0x1D94, 0xF0);
        rsx_metal_backend_present();
        rsx_metal_backend_present();
    });
    size_t spans = 0;
    // The leading newline ties the match to the start of a line; a record beginning with 110 would
    // otherwise count as kind 10.
    for (size_t at = text.find("\n10 0 0 0 "); at != std::string::npos; at = text.find("\n10 0 0 0 ", at + 1)) spans++;
    EXPECT_EQ(2u, spans) << text;
}

// The engine's own spans of a headless present and a read-back: the
// encoding (11: target given, records), the wait for completion (12: target
// given, no flush reason), the GPU's time (14: passes as the thread,
// resolves and copies, target given) and the read-back (13: its size).
TEST_F(EnginePath, EncodingCommitGpuTimeAndReadbackAreTraced) {
    KT_NEEDS_FRESH_PROCESS("PS3_FTRACE and its one dump");
    const std::string text = traced([] {
        surface();
        m(0x1D94, 0xF0);
        rsx_metal_backend_present();
        rsx_metal_backend_readback_center();
    });
    EXPECT_NE(text.find("\n11 0 1 "), std::string::npos) << text;
    EXPECT_NE(text.find("\n12 0 1 0 "), std::string::npos) << text;
    EXPECT_NE(text.find("\n13 0 1 1 "), std::string::npos) << text;
    const size_t gpu = text.find("\n14 ");
    ASSERT_NE(gpu, std::string::npos) << text;
    unsigned passes = 0, work = 0, given = 0;
    // The + 1 steps over the newline found by the search. The last two fields are hexadecimal;
    // `work` is read just to reach the target flag behind it.
    ASSERT_EQ(sscanf(text.c_str() + gpu + 1, "14 %u %x %x", &passes, &work, &given), 3);
    EXPECT_GE(passes, 1u);
    EXPECT_EQ(given, 1u);
}

TEST(MetalBackend, PresentOutsideInitDoesNothingAndInitRunsAgain) {
    telvoro_metal_probe_mode(1);
    rsx_metal_backend_present();
    // With no backend up there is no picture, and the centre reads as 0. The alpha of the colours
    // used below keeps a real answer apart from that.
    EXPECT_EQ(0u, rsx_metal_backend_readback_center());
    ASSERT_EQ(0, rsx_metal_backend_init(64, 64, nullptr));
    EXPECT_EQ(0xFF00FF00u, probe_clear_and_present(0xFF00FF00u));
    rsx_metal_backend_shutdown();
    rsx_metal_backend_shutdown();  // a second shutdown is harmless
    rsx_metal_backend_present();
    EXPECT_EQ(0u, rsx_metal_backend_readback_center());
    EXPECT_STREQ("unknown", telvoro_ios_gpu_name());
    EXPECT_EQ(0, rsx_metal_backend_pump_messages());
    // The second start uses another size, so anything kept from the 64 by 64 run would show up
    // here.
    ASSERT_EQ(0, rsx_metal_backend_init(32, 32, nullptr));
    EXPECT_EQ(0xFF0000FFu, probe_clear_and_present(0xFF0000FFu));
    rsx_metal_backend_shutdown();
    telvoro_metal_probe_mode(0);
}

TEST(MetalBackend, GpuNameStaysReadableAfterShutdown) {
    ASSERT_EQ(0, rsx_metal_backend_init(64, 64, nullptr));
    const char* name = telvoro_ios_gpu_name();
    const std::string copy = name;
    EXPECT_NE("unknown", copy);
    rsx_metal_backend_shutdown();
    // The shell may still hold the answer of a call made before shutdown.
    EXPECT_EQ(copy, std::string(name));
    ASSERT_EQ(0, rsx_metal_backend_init(64, 64, nullptr));
    // Both sides are char pointers, so this compares addresses: a later init must hand out the
    // same storage, not merely equal text.
    EXPECT_EQ(name, telvoro_ios_gpu_name());
    rsx_metal_backend_shutdown();
}

TEST(MetalBackend, EachPresentedFrameIsWrittenAsAPicture) {
    KT_NEEDS_FRESH_PROCESS("KESTRUNE_FRAME_PNG");
    kt::TempDir dir;
    kt::set_switch("KESTRUNE_FRAME_PNG", dir.path().c_str());
    telvoro_metal_probe_mode(1);
    ASSERT_EQ(0, rsx_metal_backend_init(16, 16, nullptr));
    // Frames are numbered from 0 in the order of presents. Two presents give files 0 and 1, and
    // the missing third shows that shutdown adds none.
    probe_clear_and_present(0xFF102030u);
    probe_clear_and_present(0xFF405060u);
    rsx_metal_backend_shutdown();
    telvoro_metal_probe_mode(0);
    struct stat st;
    for (const char* f : {"/frame000000.png", "/frame000001.png"}) {
        ASSERT_EQ(0, stat((dir.path() + f).c_str(), &st)) << f;
        EXPECT_GT(st.st_size, 0) << f;
    }
    EXPECT_NE(0, stat((dir.path() + "/frame000002.png").c_str(), &st));
}

TEST(MetalBackend, ScaledReadBackReadsARegionOfTheScaledTexture) {
    ASSERT_EQ(0, rsx_metal_backend_init(64, 64, nullptr));
    const rsx_engine_backend& B = s_engine_backend;
    // Left column red, right column blue; at 4 by 2 the outer columns keep
    // their colour under linear filtering.
    const uint32_t t = B.texture_create(B.user, ENG_FMT_RGBA8, 2, 1, 1, 1, 0, 0x85);
    ASSERT_NE(0u, t);
    const uint8_t texels[8] = {0xFF, 0, 0, 0xFF, 0, 0, 0xFF, 0xFF};
    B.texture_upload(B.user, t, 0, 0, 2, 1, texels, 8);
    uint8_t px[2][8];
    memset(px, 0xAA, sizeof px);
    // The 2 by 1 texture is scaled to 4 by 2, then one pixel is read. Column 0 has its centre at
    // 0.25 source texels and column 3 at 1.75, outside the texel centres 0.5 and 1.5, so neither
    // mixes the two colours.
    ASSERT_EQ(0, telvoro_metal_readback_scaled(t, 2, 1, 4, 2, 0, 1, 1, 1, px[0], 8));
    ASSERT_EQ(0, telvoro_metal_readback_scaled(t, 2, 1, 4, 2, 3, 0, 1, 1, px[1], 8));
    EXPECT_EQ(0xFF, px[0][0]);
    EXPECT_EQ(0x00, px[0][2]);
    EXPECT_EQ(0x00, px[1][0]);
    EXPECT_EQ(0xFF, px[1][2]);
    EXPECT_EQ(0xAA, px[0][4]) << "only the region's pixel is written";

    struct bad {
        const char* name;
        uint32_t handle, tw, th, x, y, w, h, pitch;
    };
    // Each row breaks one rule. Column 3 plus width 2 is 5, past 4; 0xFFFFFFFF plus 2 wraps to 1
    // and would pass a 32-bit sum check; two pixels need a pitch of 8, so 7 is short.
    const bad cases[] = {
        {"no texture", 0, 4, 2, 0, 0, 1, 1, 8},       {"unknown handle", 999, 4, 2, 0, 0, 1, 1, 8},
        {"zero target", t, 0, 2, 0, 0, 1, 1, 8},     {"zero region", t, 4, 2, 0, 0, 0, 1, 8},
        {"past the right", t, 4, 2, 3, 0, 2, 1, 8},  {"past the bottom", t, 4, 2, 0, 2, 1, 1, 8},
        {"wrapping x", t, 4, 2, 0xFFFFFFFFu, 0, 2, 1, 8}, {"short pitch", t, 4, 2, 0, 0, 2, 1, 7},
    };
    for (const bad& c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t out[16];
        // The filler shows whether a refused call has touched the destination.
        memset(out, 0x55, sizeof out);
        EXPECT_EQ(-1, telvoro_metal_readback_scaled(c.handle, 2, 1, c.tw, c.th, c.x, c.y, c.w, c.h, out, c.pitch));
        EXPECT_EQ(0x55, out[0]);
    }
    EXPECT_EQ(-1, telvoro_metal_readback_scaled(t, 2, 1, 4, 2, 0, 0, 1, 1, nullptr, 8));
    B.texture_release(B.user, t);
    rsx_metal_backend_shutdown();
    uint8_t out[4] = {0x55};
    EXPECT_EQ(-1, telvoro_metal_readback_scaled(t, 2, 1, 4, 2, 0, 0, 1, 1, out, 4)) << "after shutdown";
}

struct stats_case {
    const char* name;
    uint32_t n;
    double first, rest;  // sample 0, then every other sample
    double mean, p95, max, fps;
};

TEST(MetalBackend, StatisticsOfTheLastIntervals) {
    static double samples[200];
    // For "spike" the mean is (40 + 19 * 10) / 20 = 11.5, and the percentile index floor(95 * 20 /
    // 100) = 19 is the largest sample, 40. The rate is 1000 divided by the mean, so a single 5 ms
    // sample gives 200.
    const stats_case cases[] = {
        {"none", 0, 0, 0, 0, 0, 0, 0},
        {"one", 1, 5, 5, 5, 5, 5, 200},
        // Of 200, only the last 120 count: the large first sample drops out.
        {"ring", 200, 1000, 10, 10, 10, 10, 100},
        {"spike", 20, 40, 10, 11.5, 40, 40, 1000 / 11.5},
    };
    for (const stats_case& c : cases) {
        SCOPED_TRACE(c.name);
        for (uint32_t i = 0; i < c.n; i++) samples[i] = i ? c.rest : c.first;
        double mean = -1, p95 = -1, max = -1;
        EXPECT_DOUBLE_EQ(c.fps, rsx_metal_perf_summary(samples, c.n, &mean, &p95, &max));
        EXPECT_DOUBLE_EQ(c.mean, mean);
        EXPECT_DOUBLE_EQ(c.p95, p95);
        EXPECT_DOUBLE_EQ(c.max, max);
    }
    // The 95th percentile is the sample at floor(95 n / 100) in order.
    for (uint32_t i = 0; i < 100; i++) samples[i] = 100 - i;
    // The samples run down from 100 to 1. Sorted, index 95 holds 96; taken unsorted it would hold
    // 5, so the test also proves the sorting.
    double p95 = 0;
    // Null is accepted for the results the caller doesn't want.
    rsx_metal_perf_summary(samples, 100, nullptr, &p95, nullptr);
    EXPECT_DOUBLE_EQ(96, p95);
}

}  // namespace
