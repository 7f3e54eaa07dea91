// The surface registers the draw engine's tests write: colour surface A (and
// B at 0x800000) in local memory, clip size w by h, pitch type.
#pragma once

#include <cstdint>

#include "runtime/rsx/metal/rsx_draw_engine.h"

namespace kt {

inline void eng_surface_regs(uint32_t w, uint32_t h, uint32_t offset_a, uint32_t pitch = 5120,
                             uint32_t guest_format = 8, uint32_t depth_format = 2) {
    auto m = rsx_draw_engine_method;
    m(0x208, guest_format | depth_format << 5 | 1 << 8);
    m(0x200, w << 16);
    m(0x204, h << 16);
    m(0x194, 0xFEED0000);
    m(0x210, offset_a);
    m(0x20C, pitch);
    m(0x220, 1);
    m(0x198, 0xFEED0000);
    m(0x214, 0x800000);
    m(0x22C, pitch);
}

} // namespace kt
