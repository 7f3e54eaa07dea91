// The GCM road's command stream through the FIFO walker into the draw
// engine: its clears reach the backend in their colours and each flip
// presents the display buffer the frame drew into.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "../hle/gcm_fifo_kit.h"
#include "eng_rec.h"
#include "engine_hooks.h"
#include "runtime/rsx/metal/rsx_draw_engine.h"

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

} // namespace
