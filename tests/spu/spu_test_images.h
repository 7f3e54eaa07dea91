// The SPU images spu_gen_images.cmake generates for the tests (linked into
// the test program as kestrune_spu_test_images): found by name in the
// target's registration lists and registered once per process, each under
// its list id.
#pragma once

#include <cstring>
#include <string>

#include "generated/spu/spu_images.h"
#include "runtime/spu/spu_registry.h"

namespace kt {

// The image of that name, or null.
inline const spu_program_image* spu_test_image(const std::string& name) {
    for (uint32_t i = 0; i < g_spu_program_image_count; i++)
        if (name == g_spu_program_images[i].name) return &g_spu_program_images[i];
    return nullptr;
}

// Registers every test image once; `extra` runs for each image id inside
// its registration block, for regions a test adds beside the generated ones.
template <typename F>
inline void spu_register_test_images(F extra) {
    static const bool s_done = [&] {
        for (uint32_t i = 0; i < g_spu_program_image_count; i++) {
            const spu_program_image& im = g_spu_program_images[i];
            spu_begin_image(im.id);
            im.recomp_register();
            extra(im.id);
        }
        spu_begin_image(0);
        return true;
    }();
    (void)s_done;
}

}  // namespace kt
