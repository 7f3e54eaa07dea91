// A scaled-image blit as the game sets it up: the 2D surface names the
// destination, the scaled image (subchannel 6) the source, and writing its
// input point triggers the blit.
#pragma once

#include <cstdint>

#include "runtime/hle/gcm/gcm_2d.h"

namespace gcmkit {

struct blit_regs {
    uint32_t fmt = 3, dst_fmt = 10;
    uint32_t src_dma = 0xFEED0000, src_off = 0x100000, src_pitch = 256; // 0xFEED0001: main memory
    uint32_t dst_dma = 0xFEED0000, dst_off = 0x200000, dst_pitch = 512;
    uint32_t x0 = 0, y0 = 0, w = 16, h = 8;
    uint32_t cx = 0, cy = 0, cw = 0, ch = 0; // a clip size of 0 leaves that side open
    uint32_t ds = 0x100000, dt = 0x100000;
    uint32_t u = 0, v = 0;  // 12.4
};

inline void scaled_image(const blit_regs& b) {
    gcm_2d_method(3, 0x184, b.dst_dma);
    gcm_2d_method(3, 0x300, b.dst_fmt);
    gcm_2d_method(3, 0x304, b.dst_pitch << 16 | b.dst_pitch);
    gcm_2d_method(3, 0x30C, b.dst_off);
    gcm_2d_method(6, 0x184, b.src_dma);
    gcm_2d_method(6, 0x300, b.fmt);
    gcm_2d_method(6, 0x308, b.cy << 16 | b.cx);
    gcm_2d_method(6, 0x30C, b.ch << 16 | b.cw);
    gcm_2d_method(6, 0x310, b.y0 << 16 | b.x0);
    gcm_2d_method(6, 0x314, b.h << 16 | b.w);
    gcm_2d_method(6, 0x318, b.ds);
    gcm_2d_method(6, 0x31C, b.dt);
    gcm_2d_method(6, 0x404, b.src_pitch);
    gcm_2d_method(6, 0x408, b.src_off);
    gcm_2d_method(6, 0x40C, b.v << 16 | b.u);
}

}  // namespace gcmkit
