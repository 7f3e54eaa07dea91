// The draw engine's copies over the Metal engine, seen in guest memory:
// read-backs in the guest's byte order, and scaled-image blits done on the
// GPU (on the CPU executor, and on the Vulkan one over lavapipe) against the
// same blits done by the 2D engine's CPU path.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../hle/gcm_2d_kit.h"
#include "../hle/gcm_fifo_kit.h"
#include "engine_hooks.h"
#include "fresh_process.h"
#include "metal_engine_fixture.h"
#include "mtl_vk_kit.h"
#include "platform/mtl_vk.h"
#include "runtime/core/vm_stamp.h"
#include "runtime/rsx/metal/rsx_draw_engine.h"
#include "runtime/rsx/rsx_draw_surface.h"

namespace {

constexpr uint32_t ONE = 0x100000;
constexpr uint32_t SRC = 0x1000000, DST = 0x2000000, PITCH = 512, SIDE = 128;
constexpr uint32_t SRC_ARGB = 0xFFFF8020, DST_ARGB = 0xFF1030C0;

const rsx_engine_backend& B = s_engine_backend;

// A render-scaled target read at its guest size by nearest sample.
int nearest_readback(uint32_t handle, uint32_t hw, uint32_t hh, uint32_t w, uint32_t h, uint32_t x, uint32_t y,
                     uint32_t rw, uint32_t rh, void* dst, uint32_t row) {
    std::vector<uint32_t> px(size_t(hw) * hh);
    B.readback(B.user, handle, 0, 0, hw, hh, px.data(), hw * 4);
    for (uint32_t j = 0; j < rh; ++j)
        for (uint32_t i = 0; i < rw; ++i) {
            const uint32_t sx = uint32_t((uint64_t(x + i) * 2 + 1) * hw / (2 * uint64_t(w)));
            const uint32_t sy = uint32_t((uint64_t(y + j) * 2 + 1) * hh / (2 * uint64_t(h)));
            memcpy(static_cast<uint8_t*>(dst) + size_t(j) * row + 4 * i, &px[size_t(sy) * hw + sx], 4);
        }
    return 0;
}

class GpuCopies : public gcmkit::FifoTest {
protected:
    void SetUp() override {
        kt::set_switch("KESTRUNE_MTL_EXECUTOR", executor_);
        FifoTest::SetUp();
        local_ = cellGcmResolveLocated(1, 0);
        mtl_validation_reset();
        objs.make(true);
        rsx_draw_engine_set_backend(&B);
        rsx_draw_engine_set_default(1);
        ASSERT_EQ(0, rsx_draw_engine_init(0, 0));
        rsx_draw_engine_set_readback_scaled(nearest_readback);
    }
    void TearDown() override {
        cellGcm_draw_engine_install(nullptr);
        rsx_draw_engine_set_readback_scaled(nullptr);
        rsx_draw_engine_shutdown();
        rsx_draw_engine_set_backend(nullptr);
        objs.release();
        EXPECT_EQ(0u, mtl_validation_count()) << "Metal validation lines";
    }
    // A surface the GPU has drawn, cleared to `rgba`.
    int drawn(uint32_t offset, uint32_t w, uint32_t h, uint32_t pitch, uint32_t format, const float rgba[4]) {
        const int i = eng_surface_get(0, offset, w, h, format, pitch);
        EXPECT_GE(i, 0);
        if (i < 0) return i;
        B.clear_color(B.user, eng_surface_rec(i)->handle, rgba);
        eng_surface_wrote(i, eng_next_write_serial(), vm_stamp_take());
        return i;
    }
    void fill(uint32_t offset, uint32_t argb) {
        for (uint32_t i = 0; i < SIDE * SIDE; ++i) kt::poke32(local_ + offset + 4 * i, argb);
    }
    std::vector<uint32_t> pixels(uint32_t offset) {
        std::vector<uint32_t> px(SIDE * SIDE);
        for (uint32_t i = 0; i < SIDE * SIDE; ++i) px[i] = kt::peek32(local_ + offset + 4 * i);
        return px;
    }
    void expect_gpu_covers_cpu_pixels();
    void expect_gpu_gradient_matches_cpu();
    const char* executor_ = "cpu";
    kt::metal_engine_objects objs;
    uint32_t local_ = 0;
};

TEST_F(GpuCopies, ReadBacksStoreTheGuestsByteOrder) {
    const float red[4] = {1, 0, 0, 1}, mixed[4] = {1, 0.5f, 0, 1};
    const struct {
        uint32_t format, pitch;
        const float* rgba;
        const char* first_pixel;
    } cases[] = {
        {ENG_FMT_RGBA8, 64, red, "\xFF\xFF\x00\x00"},
        {ENG_FMT_RGBA16F, 128, mixed, "\x3C\x00\x38\x00\x00\x00\x3C\x00"}, // big-endian halves 1.0, 0.5, 0, 1.0
    };
    uint32_t offset = SRC;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        offset += 0x100000;
        drawn(offset, 16, 4, c.pitch, c.format, c.rgba);
        rsx_draw_engine_guest_read(0, offset, c.pitch, c.pitch / 4, 4);
        const size_t n = c.format == ENG_FMT_RGBA8 ? 4 : 8;
        const std::string want(c.first_pixel, n);
        EXPECT_EQ(want, kt::peek_bytes(local_ + offset, n));
        EXPECT_EQ(want, kt::peek_bytes(local_ + offset + 3 * c.pitch + 15 * n, n)) << "the last pixel";
    }
}

// The blits, from SRC to DST, both SIDE by SIDE at PITCH.
gcmkit::blit_regs scaled(uint32_t u, uint32_t v, uint32_t step, uint32_t x, uint32_t y, uint32_t w, uint32_t h,
                         uint32_t cx = 0, uint32_t cy = 0, uint32_t cw = 0, uint32_t ch = 0) {
    gcmkit::blit_regs b;
    b.src_off = SRC, b.src_pitch = PITCH, b.dst_off = DST, b.dst_pitch = PITCH;
    b.u = u, b.v = v, b.ds = b.dt = step;
    b.x0 = x, b.y0 = y, b.w = w, b.h = h;
    b.cx = cx, b.cy = cy, b.cw = cw, b.ch = ch;
    return b;
}

const gcmkit::blit_regs k_blits[] = {
    scaled(0, 0, ONE, 10, 5, 50, 40),
    scaled(48, 32, ONE, 7, 3, 90, 100),                 // from source pixel (3, 2)
    scaled(0, 0, ONE, 0, 0, 100, 100, 20, 30, 50, 40),  // clipped on every side
    scaled(0, 0, 2 * ONE, 8, 8, 60, 60),
    scaled(16, 16, 2 * ONE, 0, 0, 63, 63, 10, 10, 30, 70), // clipped left, top and right
    scaled(0, 0, ONE / 2, 3, 1, 120, 100),
};

// Every blit above, first on the CPU, then on the GPU and read back: the
// same destination pixels change.
void GpuCopies::expect_gpu_covers_cpu_pixels() {
    const float src_rgba[4] = {1, 0x80 / 255.0f, 0x20 / 255.0f, 1};
    const float dst_rgba[4] = {0x10 / 255.0f, 0x30 / 255.0f, 0xC0 / 255.0f, 1};
    for (const gcmkit::blit_regs& c : k_blits) {
        SCOPED_TRACE(testing::Message() << "ds " << c.ds << " at " << c.x0 << "," << c.y0 << " clip " << c.cw);
        fill(SRC, SRC_ARGB);
        fill(DST, DST_ARGB);
        cellGcm_draw_engine_install(nullptr);
        gcmkit::scaled_image(c);
        const std::vector<uint32_t> cpu = pixels(DST);
        ASSERT_NE(cpu, std::vector<uint32_t>(SIDE * SIDE, DST_ARGB)) << "the blit wrote pixels";
        fill(DST, DST_ARGB);
        drawn(SRC, SIDE, SIDE, PITCH, ENG_FMT_RGBA8, src_rgba);
        const int d = drawn(DST, SIDE, SIDE, PITCH, ENG_FMT_RGBA8, dst_rgba);
        const uint64_t serial = eng_surface_rec(d)->write_serial;
        cellGcm_draw_engine_install(kt::draw_engine_hooks());
        gcmkit::scaled_image(c);
        ASSERT_GT(eng_surface_rec(d)->write_serial, serial) << "the GPU did the blit";
        fill(DST, 0);
        rsx_draw_engine_guest_read(0, DST, PITCH, SIDE, SIDE);
        const std::vector<uint32_t> gpu = pixels(DST);
        uint32_t differ = 0, first = 0;
        for (uint32_t k = 0; k < cpu.size(); ++k)
            if (cpu[k] != gpu[k] && !differ++) first = k;
        EXPECT_EQ(0u, differ) << "first at " << first % SIDE << "," << first / SIDE << ": cpu " << std::hex
                              << cpu[first] << " gpu " << gpu[first];
    }
}

TEST_F(GpuCopies, AGpuBlitChangesExactlyThePixelsTheCpuBlitWrites) {
    expect_gpu_covers_cpu_pixels();
}

// A gradient of two steps a pixel across (red) and down (green) in main
// memory, the source of each blit above: the GPU's source surface is seeded
// from it and the guest's copy then cleared, so only the GPU holds it. On
// the Vulkan executor every blit matches the CPU blit within one step: the CPU blit
// takes the nearest source pixel, the GPU filters when it scales, and half
// a pixel apart the two differ by at most one step, while a source or
// destination off by one pixel differs by two.
void GpuCopies::expect_gpu_gradient_matches_cpu() {
    const uint32_t io = 0x80000;
    const uint32_t src_ea = gcmkit::IO_ADDR + io;
    for (uint32_t y = 0; y < SIDE; ++y)
        for (uint32_t x = 0; x < SIDE; ++x)
            kt::poke32(src_ea + y * PITCH + 4 * x, 0xFF000040u | (2 * x) << 16 | (2 * y) << 8);
    auto from_main = [io](gcmkit::blit_regs b) {
        b.src_dma = 0xFEED0001, b.src_off = io;
        return b;
    };
    std::vector<std::vector<uint32_t>> cpu;
    cellGcm_draw_engine_install(nullptr);
    for (const gcmkit::blit_regs& c : k_blits) {
        fill(DST, DST_ARGB);
        gcmkit::scaled_image(from_main(c));
        cpu.push_back(pixels(DST));
    }
    const int s = eng_surface_get(1, io, SIDE, SIDE, ENG_FMT_RGBA8, PITCH);
    ASSERT_GE(s, 0);
    eng_surface_wrote(s, eng_next_write_serial(), vm_stamp_take());
    for (uint32_t i = 0; i < SIDE * SIDE; ++i) kt::poke32(src_ea + 4 * i, 0);
    const float dst_rgba[4] = {0x10 / 255.0f, 0x30 / 255.0f, 0xC0 / 255.0f, 1};
    for (size_t i = 0; i < cpu.size(); ++i) {
        const gcmkit::blit_regs& c = k_blits[i];
        SCOPED_TRACE(testing::Message() << "ds " << c.ds << " at " << c.x0 << "," << c.y0 << " clip " << c.cw);
        cellGcm_draw_engine_install(nullptr);
        fill(DST, DST_ARGB);
        const int d = drawn(DST, SIDE, SIDE, PITCH, ENG_FMT_RGBA8, dst_rgba);
        const uint64_t serial = eng_surface_rec(d)->write_serial;
        cellGcm_draw_engine_install(kt::draw_engine_hooks());
        gcmkit::scaled_image(from_main(c));
        ASSERT_GT(eng_surface_rec(d)->write_serial, serial) << "the GPU did the blit";
        fill(DST, 0);
        rsx_draw_engine_guest_read(0, DST, PITCH, SIDE, SIDE);
        const std::vector<uint32_t> gpu = pixels(DST);
        uint32_t differ = 0, first = 0;
        for (uint32_t k = 0; k < gpu.size(); ++k) {
            bool near = true;
            for (uint32_t sh = 0; sh < 32; sh += 8)
                near &= std::abs(int(cpu[i][k] >> sh & 0xFF) - int(gpu[k] >> sh & 0xFF)) <= 1;
            if (!near && !differ++) first = k;
        }
        EXPECT_EQ(0u, differ) << "first at " << first % SIDE << "," << first / SIDE << ": cpu " << std::hex
                              << cpu[i][first] << " gpu " << gpu[first];
    }
}

// The same on the Vulkan executor over lavapipe, validation on.
class VkGpuCopies : public GpuCopies {
protected:
    void SetUp() override {
        kt::mtl_use_vulkan();
        executor_ = "vulkan";
        GpuCopies::SetUp();
        ASSERT_TRUE(mtl_vk_available());
    }
};

TEST_F(VkGpuCopies, AGpuBlitChangesExactlyThePixelsTheCpuBlitWrites) {
    expect_gpu_covers_cpu_pixels();
}

TEST_F(VkGpuCopies, AGpuBlitOfAGradientMatchesTheCpuBlitWithinOneStep) {
    expect_gpu_gradient_matches_cpu();
}

class GpuCopiesAt200 : public GpuCopies {
protected:
    void SetUp() override {
        KT_NEEDS_FRESH_PROCESS("PS3_RENDER_RESOLUTION");
        kt::set_switch("PS3_RENDER_RESOLUTION", "1440p");
        GpuCopies::SetUp();
    }
};

TEST_F(GpuCopiesAt200, AGpuBlitChangesExactlyThePixelsTheCpuBlitWritesAtTwiceTheSize) {
    expect_gpu_covers_cpu_pixels();
    EXPECT_EQ(2 * SIDE, eng_surface_rec(0)->host_width);
}

TEST_F(GpuCopies, ADestinationNarrowerThanTheBlitTakesItsShareOfTheSourceUnsqueezed) {
    // A main-memory source seeded from guest memory: red left, green right.
    const uint32_t io = 0x80000;
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < SIDE; ++x)
            kt::poke32(gcmkit::IO_ADDR + io + y * PITCH + 4 * x, x < 64 ? 0xFFFF0000 : 0xFF00FF00);
    const int s = eng_surface_get(1, io, SIDE, 16, ENG_FMT_RGBA8, PITCH);
    ASSERT_GE(s, 0);
    eng_surface_wrote(s, eng_next_write_serial(), vm_stamp_take());
    const float black[4] = {0, 0, 0, 1};
    drawn(DST, 64, 16, PITCH, ENG_FMT_RGBA8, black);
    ASSERT_EQ(1, rsx_draw_engine_blit(1, io, PITCH, 0, 0, ONE, ONE, 0, DST, PITCH, 0, 0, SIDE, 16, 0, 0, 0xFFFFFFFF,
                                      0xFFFFFFFF));
    rsx_draw_engine_guest_read(0, DST, PITCH, 64, 16);
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 64; ++x)
            ASSERT_EQ(0xFFFF0000u, kt::peek32(local_ + DST + y * PITCH + 4 * x)) << x << "," << y;
}

// The GPU copies 4-byte pixels: a source or destination surface of a 2-byte
// guest format (R5G6B5 here) is left to the 2D engine's CPU blit.
TEST_F(GpuCopies, ASurfaceOfANarrowGuestFormatIsLeftToTheCpuBlit) {
    const float red[4] = {1, 0, 0, 1}, black[4] = {0, 0, 0, 1};
    for (const bool narrow_source : {true, false}) {
        SCOPED_TRACE(narrow_source ? "narrow source" : "narrow destination");
        const uint32_t at = narrow_source ? 0 : 0x400000;
        const int s = drawn(SRC + at, SIDE, SIDE, PITCH, ENG_FMT_RGBA8, red);
        const int d = drawn(DST + at, SIDE, SIDE, PITCH, ENG_FMT_RGBA8, black);
        ASSERT_GE(s, 0);
        ASSERT_GE(d, 0);
        eng_surface_rec(narrow_source ? s : d)->guest_format = 3;
        EXPECT_EQ(0, rsx_draw_engine_blit(0, SRC + at, PITCH, 0, 0, ONE, ONE, 0, DST + at, PITCH, 0, 0, 64, 64, 0, 0,
                                          0xFFFFFFFF, 0xFFFFFFFF));
    }
}

} // namespace
