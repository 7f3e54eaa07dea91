// The GCM road's command stream through the FIFO walker into the draw
// engine: its clears reach the backend in their colours and each flip
// presents the display buffer the frame drew into.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>

#include "../hle/gcm_fifo_kit.h"
#include "eng_rec.h"
#include "engine_hooks.h"
#include "runtime/rsx/metal/rsx_draw_engine.h"
#include "runtime/rsx/rsx_draw_surface.h"

uint64_t cellGcmSetDisplayBuffer(PS3_HLE_PARAMS);
uint64_t cellGcmSetFlipCommand(PS3_HLE_PARAMS);

namespace {


class EngineRoad : public gcmkit::FifoTest {
protected:
    void SetUp() override {
        cellGcm_draw_engine_install(kt::draw_engine_hooks());
        rsx_draw_engine_set_backend(&table);
        rsx_draw_engine_set_default(1);
        ASSERT_EQ(0, rsx_draw_engine_init(1280, 720));
        FifoTest::SetUp(); // registers display buffers 0 and 1 with the engine up
    }
    void TearDown() override {
        rsx_draw_engine_shutdown();
        rsx_draw_engine_set_backend(nullptr);
        cellGcm_draw_engine_install(nullptr);
    }
    kt::eng_rec rec;
    rsx_engine_backend table = kt::eng_rec_table(&rec);
};

TEST_F(EngineRoad, ClearsArriveInTheirColoursAndFlipsPresentTheFrame) {
    for (uint32_t f = 1; f <= 3; ++f) {
        kt::GcmStream s = stream();
        s.run(0, 0x200, {1280u << 16, 720u << 16});
        s.run(0, 0x208, {0x121, 1280 * 4, (f & 1) ? 0x400000u : 0});
        s.m(0x1D90, 0xFF000000u | f * 0x33);
        s.m(0x1D94, 0xF3);
        s.m(0x1808, 5).m(0x1814, 2u << 24).m(0x1808, 0);
        s.flip_marker(f & 1);
        s.put();
        rec.log.clear();
        pass();
        rsx_draw_engine_present();
        char want[64];
        snprintf(want, sizeof want, " 0 0 %g 1", double(float(f * 0x33) / 255.0f));
        const auto clears = kt::eng_rec_ops(rec, "clear_color");
        ASSERT_FALSE(clears.empty()) << f;
        EXPECT_NE(std::string::npos, clears.back().find(want)) << clears.back();
        EXPECT_EQ(1u, kt::eng_rec_ops(rec, "draw ").size()) << f;
    }
    // Red at the centre of the last presented frame's surface after one more clear.
    kt::GcmStream s = stream();
    s.m(0x1D90, 0xFFFF0000).m(0x1D94, 0xF0).flip_marker(1);
    s.put();
    pass();
    rsx_draw_engine_present();
    EXPECT_EQ(0xFFFF0000u, rsx_draw_engine_readback_center());
}

// A guest thread sets display buffers and flips while the frame clock walks
// and presents: the engine takes the guest's notes in before each present
// (ThreadSanitizer reports a shared engine), and the last flip's buffer is
// the one presented afterwards.
TEST_F(EngineRoad, GuestNotesWhileTheClockPresents) {
    kt::GcmStream s = stream();
    for (uint32_t offset : {0u, 0x400000u}) {
        s.run(0, 0x200, {1280u << 16, 720u << 16});
        s.run(0, 0x208, {0x121, 1280 * 4, offset});
        s.m(0x1D94, 0xF0);
    }
    s.put();
    pass();
    uint32_t handle_of[2] = {};
    for (uint32_t i = 0; i < eng_surface_count(); ++i) {
        const eng_surface* e = eng_surface_rec(int(i));
        if (e->handle && e->offset == 0) handle_of[0] = e->handle;
        if (e->handle && e->offset == 0x400000) handle_of[1] = e->handle;
    }
    ASSERT_NE(0u, handle_of[0]);
    ASSERT_NE(0u, handle_of[1]);
    constexpr uint32_t rounds = 200;
    std::thread guest([] {
        for (uint32_t i = 0; i < rounds; ++i) {
            const uint32_t id = i & 1;
            cellGcmSetDisplayBuffer(id, id ? 0x400000 : 0, 5120, 1280, 720, 0, 0, 0);
            cellGcmSetFlipCommand(id, 0, 0, 0, 0, 0, 0, 0);
        }
    });
    for (uint32_t i = 0; i < rounds; ++i) {
        pass();
        rsx_draw_engine_present();
    }
    guest.join();
    rec.log.clear();
    rsx_draw_engine_present();
    EXPECT_EQ(std::vector<std::string>{"present " + std::to_string(handle_of[1])}, kt::eng_rec_ops(rec, "present"));
}

} // namespace
