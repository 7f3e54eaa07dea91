// The guest's own rules for texels, told independently of the runtime's
// code, for tests that work out what the RSX would show.
#pragma once

#include <cmath>
#include <cstdint>

namespace kt {

// The swizzle interleave: the bits of x and y taken in turn, x first, each
// axis only while it has bits left (lw, lh the log2 sizes).
inline uint32_t interleaved(uint32_t x, uint32_t y, uint32_t lw, uint32_t lh) {
    uint32_t index = 0, bit = 0;
    for (uint32_t k = 0; k < lw || k < lh; k++) {
        if (k < lw) index |= ((x >> k) & 1) << bit++;
        if (k < lh) index |= ((y >> k) & 1) << bit++;
    }
    return index;
}

// The texel (of n) a texture wrap code addresses at coordinate u, or -1 for
// the border: 1 wrap, 2 mirror, 3 and 5 clamp to the edge, 4 the border, 6
// to 8 mirror once, then clamp.
inline int guest_wrap(uint32_t code, double u, int n = 4) {
    int i = int(std::floor(u * n));
    switch (code) {
    case 1: return ((i % n) + n) % n;
    case 2: {
        const int p = ((i % (2 * n)) + 2 * n) % (2 * n);
        return p < n ? p : 2 * n - 1 - p;
    }
    case 4: return i < 0 || i >= n ? -1 : i;
    case 6:
    case 7:
    case 8:
        if (i < 0) i = -i - 1;
        return i >= n ? n - 1 : i;
    default: return i < 0 ? 0 : i >= n ? n - 1 : i;
    }
}

}  // namespace kt
