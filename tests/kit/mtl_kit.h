// Test helpers for the Metal-shaped layer (platform/mtl.h).
//
// kt::MetalTest fails a test that ends with validation breaches nobody took:
// a test that breaks a rule on purpose takes the count with
// kt::mtl_take_breaches() before it ends.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/mtl.h"

namespace kt {

class MetalTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // The executor is chosen as a queue is made: names it and makes the
    // queue again (null: the switch unset).
    void use_executor(const char* name);
    mtl_device* dev = nullptr;
    mtl_command_queue* queue = nullptr;
};

// For what only the CPU executor does (Vulkan is the default where a
// device exists): call before the queue is made.
void mtl_use_cpu();

// The breaches counted so far; the count starts again from 0.
uint32_t mtl_take_breaches();

// A 2D texture of one level.
mtl_texture* mtl_tex2d(mtl_device* dev, mtl_pixel_format f, uint32_t w, uint32_t h, uint32_t usage,
                       mtl_storage_mode storage = MTL_STORAGE_SHARED);
// Level 0 of slice 0 of a shared texture, tightly packed.
std::vector<uint8_t> mtl_read(mtl_texture* t);
void mtl_write(mtl_texture* t, const std::vector<uint8_t>& bytes);
// A pass of one colour target, cleared to (r, g, b, a) and stored.
inline mtl_pass_desc mtl_clear_pass(mtl_texture* t, double r = 0, double g = 0, double b = 0, double a = 0) {
    mtl_pass_desc p{};
    p.color[0] = {t, 0, 0, MTL_LOAD_CLEAR, MTL_STORE_STORE};
    p.clear_color[0][0] = r;
    p.clear_color[0][1] = g;
    p.clear_color[0][2] = b;
    p.clear_color[0][3] = a;
    return p;
}
// Commits and waits.
void mtl_finish(mtl_command_buffer* cb);

}  // namespace kt
