// The graphics library's record of the draw engine, filled as the
// composition root fills it, for tests that run the walker or the 2D
// engines into the engine.
#pragma once

#include "runtime/hle/gcm/cellGcmSys.h"
#include "runtime/rsx/metal/rsx_draw_engine.h"

namespace kt {

inline const gcm_draw_engine_hooks* draw_engine_hooks() {
    static const gcm_draw_engine_hooks h = {
        nullptr,
        [](void*) { return rsx_draw_engine_enabled(); },
        [](void*, uint32_t id) { rsx_draw_engine_note_flip(id); },
        [](void*, uint32_t id, uint32_t loc, uint32_t off, uint32_t pitch, uint32_t w, uint32_t hgt) {
            rsx_draw_engine_set_display_buffer(id, loc, off, pitch, w, hgt);
        },
        [](void*, uint32_t key, uint32_t value) { rsx_draw_engine_method(key, value); },
        [](void*, const uint32_t* a) {
            return rsx_draw_engine_blit(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11],
                                        a[12], a[13], a[14], a[15], a[16], a[17]);
        },
        [](void*, uint32_t is_main, uint32_t off, uint32_t pitch, uint32_t w, uint32_t hgt) {
            rsx_draw_engine_guest_read(is_main, off, pitch, w, hgt);
        },
        [](void*, uint32_t is_main, uint32_t off, uint32_t pitch, uint32_t w, uint32_t hgt) {
            rsx_draw_engine_guest_wrote(is_main, off, pitch, w, hgt);
        },
    };
    return &h;
}

}  // namespace kt
