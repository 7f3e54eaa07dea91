// Colour surfaces and depth buffers of the draw engine, its clears and its
// present, over the recording backend.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "../hle/gcm_fifo_kit.h"
#include "eng_rec.h"
#include "eng_surface_regs.h"
#include "fresh_process.h"
#include "runtime/rsx/metal/rsx_draw_engine.h"
#include "runtime/core/vm_stamp.h"
#include "runtime/rsx/rsx_draw_surface.h"

namespace {

// Runs the draw engine over a recording backend: methods go in through m(), and the tests read the
// log lines, objects and pixels that reached rec. rec is declared before table because the table
// is built around its address.
class Engine : public gcmkit::FifoTest {
protected:
    void SetUp() override {
        FifoTest::SetUp();
        rsx_draw_engine_set_backend(&table);
        ASSERT_EQ(0, rsx_draw_engine_init(0, 0));
    }
    void TearDown() override {
        // Shutdown runs while the table is still installed; the pointer is dropped afterwards,
        // because table dies with the fixture.
        rsx_draw_engine_shutdown();
        rsx_draw_engine_set_backend(nullptr);
    }
    static void m(uint32_t method, uint32_t value) { rsx_draw_engine_method(method, value); }
    // Colour surface A (and B) in local memory, clip size w by h.
    static void surface(uint32_t w, uint32_t h, uint32_t offset_a, uint32_t pitch = 5120, uint32_t guest_format = 8,
                        uint32_t depth_format = 2) {
        kt::eng_surface_regs(w, h, offset_a, pitch, guest_format, depth_format);
    }
    kt::eng_rec rec;
    rsx_engine_backend table = kt::eng_rec_table(&rec);
};

// A surface keeps its index for its address. At the same non-zero pitch a smaller request gets the
// larger target as it is. With pitch 0 there is no such match, so the target is replaced under the
// same index and the old handle is released once.
TEST_F(Engine, SurfacesAreFoundAgainByAddressAndReusedByPitch) {
    const int a = eng_surface_get(0, 0x100000, 1280, 720, ENG_FMT_RGBA8, 5120);
    ASSERT_GE(a, 0);
    const uint32_t h = eng_surface_rec(a)->handle;
    EXPECT_EQ(a, eng_surface_get(0, 0x100000, 1280, 720, ENG_FMT_RGBA8, 5120));
    EXPECT_EQ(a, eng_surface_get(0, 0x100000, 640, 360, ENG_FMT_RGBA8, 5120)) << "the larger surface is reused";
    EXPECT_EQ(h, eng_surface_rec(a)->handle);
    // Without a pitch it is re-created in place at the asked size.
    EXPECT_EQ(a, eng_surface_get(0, 0x100000, 640, 360, ENG_FMT_RGBA8, 0));
    EXPECT_NE(h, eng_surface_rec(a)->handle);
    EXPECT_EQ(640u, eng_surface_rec(a)->width);
    EXPECT_EQ(1u, eng_surface_count());
    EXPECT_EQ(1u, kt::eng_rec_ops(rec, "color_target_release " + std::to_string(h)).size());
}

// At pitch 2560 the size 552x308 is kept out of the reuse of larger targets, both as the request
// and as the target held. It would fit in 640x480, and 200x200 would fit in it, yet both are
// re-created; 320x240 in 640x480 follows the ordinary rule.
TEST_F(Engine, ThePortraitSizeAtPitch2560MatchesOnlyExactly) {
    struct Case {
        uint32_t have_w, have_h, ask_w, ask_h;
        bool reused;
    } cases[] = {
        {640, 480, 552, 308, false}, {552, 308, 200, 200, false}, {640, 480, 320, 240, true}};
    uint32_t offset = 0x200000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ask_w);
        offset += 0x200000;
        const int a = eng_surface_get(0, offset, c.have_w, c.have_h, ENG_FMT_RGBA8, 2560);
        const uint32_t h = eng_surface_rec(a)->handle;
        // The index is the same whether or not the target is reused, so the handle has to tell the
        // two apart.
        EXPECT_EQ(a, eng_surface_get(0, offset, c.ask_w, c.ask_h, ENG_FMT_RGBA8, 2560));
        EXPECT_EQ(c.reused, eng_surface_rec(a)->handle == h);
    }
}

// A width of 9000 is refused without touching the record: the caller gets the index already at
// that address, or -1 where there is none. A valid index is therefore no proof of the asked size.
TEST_F(Engine, AnImplausibleWidthKeepsTheExistingTargetOrNone) {
    const int a = eng_surface_get(0, 0x100000, 64, 64, ENG_FMT_RGBA8, 256);
    kt::StdCapture err(2);
    EXPECT_EQ(a, eng_surface_get(0, 0x100000, 9000, 64, ENG_FMT_RGBA8, 256));
    EXPECT_EQ(-1, eng_surface_get(0, 0x300000, 9000, 64, ENG_FMT_RGBA8, 256));
    EXPECT_EQ("[rsx engine] rejected implausible surface 0x100000 9000x64; keeping the existing target\n"
              "[rsx engine] rejected implausible surface 0x300000 9000x64; keeping the absent target\n",
              err.take());
    EXPECT_EQ(64u, eng_surface_rec(a)->width);
}

TEST_F(Engine, AMainMemorySurfaceAtFullScaleStartsWithGuestPixels) {
    // IO offset 0x80000 of the mapped region; A8R8G8B8 words.
    const uint32_t io = 0x80000;
    for (uint32_t i = 0; i < 8 * 8; ++i) kt::poke32(gcmkit::IO_ADDR + io + 4 * i, 0xFF102030 + i);
    const int a = eng_surface_get(1, io, 8, 8, ENG_FMT_RGBA8, 32);
    ASSERT_GE(a, 0);
    EXPECT_EQ(1u, kt::eng_rec_ops(rec, "color_target_create 3 8x8 pixels=1").size());
    EXPECT_EQ(0xFF102030u, kt::eng_rec_argb(rec, eng_surface_rec(a)->handle, 0, 0));
    // A pitch of 32 bytes is 8 words a row, so pixel (1, 1) is word 8 + 1 = 9.
    EXPECT_EQ(0xFF102030u + 9, kt::eng_rec_argb(rec, eng_surface_rec(a)->handle, 1, 1));
    EXPECT_TRUE(kt::eng_rec_ops(rec, "clear_color").empty());
}

// The targets are named at 0x100000, 0x200000 and 0x100000 again. Two clears show that the list
// stops before the repeat, which would otherwise clear the first surface twice.
TEST_F(Engine, TheColourTargetListEndsAtARepeatedSurface) {
    surface(64, 64, 0x100000);
    m(0x18C, 0xFEED0000);
    m(0x218, 0x200000);
    m(0x21C, 5120);
    m(0x1B4, 0xFEED0000);
    m(0x288, 0x100000); // the third is the first again
    m(0x280, 5120);
    m(0x220, 0x1F);
    m(0x1D94, 0xF0); // creates the surfaces (each cleared to zero)
    rec.log.clear();
    m(0x1D94, 0xF0);
    EXPECT_EQ(2u, kt::eng_rec_ops(rec, "clear_color").size());
}

// In format 2 the upper 24 bits are depth and the low byte is stencil: 0x80000042 gives 0x800000 /
// 0xFFFFFF, printed as 0.5, and stencil 0x42 = 66. Format 1 has 16 bits of depth, 0x8000 / 0xFFFF
// = 0.500008. A depth of zero clears to 1, the same as the largest value.
TEST_F(Engine, DepthStencilClearValues) {
    struct Case {
        uint32_t depth_format, value;
        const char* line;
    } cases[] = {
        {2, 0, "clear_depth_stencil 2 flags=3 stencil=0 depth=1"},
        {2, 0xFFFFFF00, "clear_depth_stencil 2 flags=3 stencil=0 depth=1"},
        {2, 0x80000042, "clear_depth_stencil 2 flags=3 stencil=66 depth=0.5"},
        {1, 0x8000, "clear_depth_stencil 2 flags=3 stencil=0 depth=0.500008"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        surface(64, 64, 0x100000, 256, 8, c.depth_format);
        m(0x1D8C, c.value);
        rec.log.clear();
        m(0x1D94, 0x03);
        EXPECT_EQ(std::vector<std::string>{c.line}, kt::eng_rec_ops(rec, "clear_depth_stencil"));
    }
}

// The single bit 0x10 is enough to clear red, green, blue and alpha together. The colour word is
// ARGB and the log prints RGBA, so the alpha 0x80 / 255 = 0.501961 comes last.
TEST_F(Engine, AColourClearOfOneChannelClearsAllFour) {
    surface(4, 4, 0x100000, 16);
    m(0x1D90, 0x80FF0000);
    m(0x1D94, 0x10);
    rec.log.clear();
    m(0x1D94, 0x10);
    ASSERT_EQ(1u, kt::eng_rec_ops(rec, "clear_color").size());
    EXPECT_EQ("clear_color 1 1 0 0 0.501961", kt::eng_rec_ops(rec, "clear_color")[0]);
    // A clear counts as a write: it gives the surface a serial and marks it pending.
    const eng_surface* e = eng_surface_rec(0);
    EXPECT_NE(0u, e->write_serial);
    EXPECT_EQ(1u, e->pending);
}

// 552x308 at pitch 2560 is the portrait size. Once it is published, the next clear goes to a new
// handle under the same index, and the log must show no clear of the old one.
TEST_F(Engine, ClearingAPublishedPortraitMovesTheSurfaceToAFreshTarget) {
    surface(552, 308, 0x100000, 2560);
    m(0x1D94, 0xF0);
    const uint32_t old = eng_surface_rec(0)->handle;
    kt::StdCapture err(2);
    eng_publish_portrait(0);
    EXPECT_NE(std::string::npos, err.take().find("role=selector"));
    rec.log.clear();
    m(0x1D90, 0xFF00FF00);
    m(0x1D94, 0xF0);
    const uint32_t now = eng_surface_rec(0)->handle;
    EXPECT_NE(old, now);
    EXPECT_EQ(std::vector<std::string>{"clear_color " + std::to_string(now) + " 0 1 0 1"},
              kt::eng_rec_ops(rec, "clear_color"));
}

// A flip shows the surface at the registered buffer's address, and falls back to the current
// colour target when the buffer has no height or was not registered. 9 shares its low three bits
// with 1 and shows the same surface; 5 finds no buffer.
TEST_F(Engine, FlipsPresentTheDisplayBufferOrTheCurrentTarget) {
    rsx_draw_engine_set_display_buffer(1, 0, 0x200000, 5120, 64, 64);
    rsx_draw_engine_set_display_buffer(2, 0, 0x300000, 5120, 64, 0); // not valid
    surface(64, 64, 0x200000);
    m(0x1D94, 0xF0);
    const uint32_t shown = eng_surface_rec(0)->handle;
    // Set up last, this surface is the current target, and it matches no registered address, so
    // the two outcomes have different handles.
    surface(64, 64, 0x100000);
    m(0x1D94, 0xF0);
    const uint32_t current = eng_surface_rec(1)->handle;
    struct Case {
        uint32_t buffer, want;
    } cases[] = {{9, shown}, {1, shown}, {2, current}, {5, current}};
    for (const Case& c : cases) {
        rec.log.clear();
        m(0xE920, c.buffer);
        EXPECT_EQ(std::vector<std::string>{"present " + std::to_string(c.want)}, kt::eng_rec_ops(rec, "present"))
            << c.buffer;
    }
}

TEST_F(Engine, ThePresentedCentreReadsBackRed) {
    EXPECT_EQ(0u, rsx_draw_engine_readback_center()) << "nothing presented yet";
    surface(64, 64, 0x100000);
    m(0x1D90, 0xFFFF0000);
    m(0x1D94, 0xF0);
    rsx_draw_engine_present();
    EXPECT_EQ(0xFFFF0000u, rsx_draw_engine_readback_center());
}

TEST_F(Engine, ScanoutLinesOnTheirFrames) {
    surface(64, 64, 0x100000);
    m(0x1D94, 0xF0);
    kt::StdCapture err(2);
    // Frames count from 0, so 901 presents end on frame 900. The whole output is compared, so a
    // line on frame 0 or on 180 would fail the test.
    for (int i = 0; i <= 900; ++i) rsx_draw_engine_present();
    const std::string out = err.take();
    std::string want;
    for (int f : {30, 60, 90, 120, 150, 900})
        want += "[scanout] frame=" + std::to_string(f) + " flip=0 target=00100000 draws=0\n";
    EXPECT_EQ(want, out);
}

TEST_F(Engine, ADepthSnapshotAskedTwiceIsTheSame) {
    surface(64, 64, 0x100000);
    m(0x1D94, 0xF3);
    eng_zdepth* z = eng_zdepth_rec(0);
    ASSERT_NE(nullptr, z);
    EXPECT_EQ(0u, eng_zdepth_snapshot(0, 64, 64)) << "not drawn yet";
    // The clear that made the buffer does not mark it drawn, so the test does it by hand; until
    // then a snapshot is refused with 0.
    z->drawn = 1;
    const uint32_t snap = eng_zdepth_snapshot(0, 64, 64);
    EXPECT_NE(0u, snap);
    EXPECT_EQ(snap, eng_zdepth_snapshot(0, 64, 64));
    EXPECT_EQ(1u, kt::eng_rec_ops(rec, "depth_snapshot").size());
    eng_zdepth_wrote(0, 2, 256, 64, 64); // a new write: a new copy
    z->drawn = 1;
    EXPECT_NE(0u, eng_zdepth_snapshot(0, 64, 64));
    EXPECT_EQ(2u, kt::eng_rec_ops(rec, "depth_snapshot").size());
    // Guest memory newer than the buffer: no snapshot.
    ps3_guest_stamp(cellGcmResolveLocated(1, 0x800000), 4);
    EXPECT_EQ(0u, eng_zdepth_snapshot(0, 64, 64));
}

TEST_F(Engine, TheFrameDumpPrintsEvery120thFrame) {
    KT_NEEDS_FRESH_PROCESS("KESTRUNE_METAL_FRAME_DUMP");
    kt::set_switch("KESTRUNE_METAL_FRAME_DUMP", "1");
    surface(64, 64, 0x100000);
    m(0x1D94, 0xF0);
    kt::StdCapture err(2);
    // 121 presents cover frames 0 to 120, so the dump appears at both ends. On frame 120 it comes
    // before the scanout line, and the exact comparison fixes that order.
    for (int i = 0; i < 121; ++i) rsx_draw_engine_present();
    const std::string frame0 = "[rsx capture] frame=0 buffer=0 selected=0 current=0 draws=0 surfaces=1\n"
                               "[rsx capture] surface 0 loc=0 offset=00100000 size=64x64 handle=1\n";
    EXPECT_EQ(frame0 + "[scanout] frame=30 flip=0 target=00100000 draws=0\n"
                       "[scanout] frame=60 flip=0 target=00100000 draws=0\n"
                       "[scanout] frame=90 flip=0 target=00100000 draws=0\n"
                       "[rsx capture] frame=120 buffer=0 selected=0 current=0 draws=0 surfaces=1\n"
                       "[rsx capture] surface 0 loc=0 offset=00100000 size=64x64 handle=1\n"
                       "[scanout] frame=120 flip=0 target=00100000 draws=0\n",
              err.take());
}

TEST(EngineScale, At1080pLargeSurfacesAreScaled) {
    KT_NEEDS_FRESH_PROCESS("PS3_RENDER_RESOLUTION");
    kt::set_switch("PS3_RENDER_RESOLUTION", "1080p");
    kt::guest_memory_init();
    kt::eng_rec rec;
    rsx_engine_backend t = kt::eng_rec_table(&rec);
    eng_surfaces_start(&t, 1280, 720);
    kt::StdCapture err(2);
    // The first query for the scale prints the line, not the start of the surfaces, so the capture
    // is opened between the two.
    EXPECT_EQ(150u, eng_render_scale_pct());
    EXPECT_EQ("[RSX scale] internal=150% (1080p)\n", err.take());
    // 16x16 is the smallest size here that grows, by 1.5 to 24x24. 8x8 stays as it is, and so does
    // 6000x100, which would become 9000 wide.
    struct Case {
        uint32_t w, h, hw, hh;
    } cases[] = {{1280, 720, 1920, 1080}, {8, 8, 8, 8}, {6000, 100, 6000, 100}, {16, 16, 24, 24}};
    uint32_t offset = 0;
    for (const Case& c : cases) {
        offset += 0x1000000;
        const int a = eng_surface_get(0, offset, c.w, c.h, ENG_FMT_RGBA8, 0);
        ASSERT_GE(a, 0);
        EXPECT_EQ(c.hw, eng_surface_rec(a)->host_width) << c.w;
        EXPECT_EQ(c.hh, eng_surface_rec(a)->host_height) << c.w;
    }
    // Released by hand, since no engine shutdown does it here and rec and t end with this scope.
    eng_surfaces_release_all();
}

class EngineAt1080p : public Engine {
protected:
    void SetUp() override {
        KT_NEEDS_FRESH_PROCESS("PS3_RENDER_RESOLUTION");
        kt::set_switch("PS3_RENDER_RESOLUTION", "1080p");
        Engine::SetUp();
    }
};

// Guest pixels for 64x64 do not match a 96x96 target, so the scaled surface is created without
// them and cleared to zero instead.
TEST_F(EngineAt1080p, AScaledMainMemorySurfaceStartsClearedAnUnscaledOneSeeded) {
    const uint32_t io = 0x80000;
    for (uint32_t i = 0; i < 64 * 64; ++i) kt::poke32(gcmkit::IO_ADDR + io + 4 * i, 0xFF102030);
    const int scaled = eng_surface_get(1, io, 64, 64, ENG_FMT_RGBA8, 256);
    ASSERT_GE(scaled, 0);
    const uint32_t h = eng_surface_rec(scaled)->handle;
    EXPECT_EQ(std::vector<std::string>{"color_target_create 3 96x96 pixels=0 -> " + std::to_string(h)},
              kt::eng_rec_ops(rec, "color_target_create"));
    EXPECT_EQ(std::vector<std::string>{"clear_color " + std::to_string(h) + " 0 0 0 0"},
              kt::eng_rec_ops(rec, "clear_color"));
    // Below 16 pixels a side the surface is not scaled, so it is seeded.
    const int small = eng_surface_get(1, io + 0x10000, 8, 8, ENG_FMT_RGBA8, 256);
    ASSERT_GE(small, 0);
    EXPECT_EQ(1u, kt::eng_rec_ops(rec, "color_target_create 3 8x8 pixels=1").size());
}

std::vector<uint32_t> s_scaled_args;
// Keeps its arguments for the test and returns one fixed RGBA pixel, with 0 for success. It writes
// 4 bytes whatever size is asked, which suits a 1x1 region only.
int scaled_readback(uint32_t handle, uint32_t host_width, uint32_t host_height, uint32_t width, uint32_t height,
                    uint32_t x, uint32_t y, uint32_t w, uint32_t h, void* dst, uint32_t row_bytes) {
    s_scaled_args = {handle, host_width, host_height, width, height, x, y, w, h, row_bytes};
    const uint8_t rgba[4] = {0x11, 0x22, 0x33, 0xFF};
    memcpy(dst, rgba, 4);
    return 0;
}

TEST_F(EngineAt1080p, AScaledCentreIsReadThroughTheBackendsHook) {
    surface(64, 64, 0x100000);
    m(0x1D94, 0xF0);
    rsx_draw_engine_present();
    EXPECT_EQ(0u, rsx_draw_engine_readback_center()) << "no hook installed";
    rsx_draw_engine_set_readback_scaled(scaled_readback);
    EXPECT_EQ(0xFF112233u, rsx_draw_engine_readback_center());
    const uint32_t h = eng_surface_rec(0)->handle;
    // The hook gets both sizes, 96x96 host and 64x64 guest, and the centre in guest pixels: 32, 32
    // and not the host's 48, 48.
    EXPECT_EQ((std::vector<uint32_t>{h, 96, 96, 64, 64, 32, 32, 1, 1, 4}), s_scaled_args);
    // TearDown does not remove the hook, so the test does.
    rsx_draw_engine_set_readback_scaled(nullptr);
}

} // namespace
