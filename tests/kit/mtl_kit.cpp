/*
 * Gives each Metal test its own command queue, and wraps texture creation, filling, reading and
 * command-buffer completion in single calls. SetUp zeroes the breach count and TearDown expects
 * zero again, so breaches provoked in between must be taken first.
 */
#include "mtl_kit.h"

#include <cstdlib>

#include "mtl_vk_kit.h"

namespace kt {

void MetalTest::SetUp() {
    // Has to come before the queue is made, since a queue keeps the executor chosen at its
    // creation.
    if (getenv("KT_MTL_VULKAN")) mtl_use_vulkan();
    mtl_validation_reset();
    dev = mtl_create_system_default_device();
    queue = mtl_device_new_command_queue(dev);
}

void MetalTest::use_executor(const char* name) {
    set_switch("KESTRUNE_MTL_EXECUTOR", name);
    mtl_command_queue_release(queue);
    queue = mtl_device_new_command_queue(dev);
}

void MetalTest::TearDown() {
    // Released before the count is read, so a breach counted during the release still fails the
    // test.
    mtl_command_queue_release(queue);
    EXPECT_EQ(mtl_validation_count(), 0u) << "the test ends with Metal validation breaches";
}

void mtl_use_cpu() { set_switch("KESTRUNE_MTL_EXECUTOR", "cpu"); }

uint32_t mtl_take_breaches() {
    uint32_t n = mtl_validation_count();
    mtl_validation_reset();
    return n;
}

mtl_texture* mtl_tex2d(mtl_device* dev, mtl_pixel_format f, uint32_t w, uint32_t h, uint32_t usage,
                       mtl_storage_mode storage) {
    mtl_texture_desc d{};
    d.type = MTL_TEX_2D;
    d.format = f;
    d.width = w;
    d.height = h;
    d.usage = usage;
    d.storage = storage;
    return mtl_device_new_texture(dev, &d);
}

std::vector<uint8_t> mtl_read(mtl_texture* t) {
    uint32_t bpp = mtl_pixel_format_bytes(mtl_texture_format(t));
    uint32_t w = mtl_texture_width(t), h = mtl_texture_height(t);
    std::vector<uint8_t> out((size_t)w * h * bpp);
    // Rows are w * bpp apart: a 4x2 texture of 4-byte pixels gives 32 bytes, 16 per row.
    mtl_texture_get_bytes(t, out.data(), w * bpp, 0, {{0, 0, 0}, {w, h, 1}}, 0, 0);
    return out;
}

// `bytes` must hold at least w * h * bpp bytes, in the layout mtl_read returns.
void mtl_write(mtl_texture* t, const std::vector<uint8_t>& bytes) {
    uint32_t bpp = mtl_pixel_format_bytes(mtl_texture_format(t));
    uint32_t w = mtl_texture_width(t), h = mtl_texture_height(t);
    mtl_texture_replace_region(t, {{0, 0, 0}, {w, h, 1}}, 0, 0, bytes.data(), w * bpp, 0);
}

void mtl_finish(mtl_command_buffer* cb) {
    mtl_cb_commit(cb);
    mtl_cb_wait_until_completed(cb);
}

}  // namespace kt
