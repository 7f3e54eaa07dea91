// Pixel formats of the Metal-shaped layer and their texel codecs.
#include <cmath>
#include <cstring>

#include "platform/mtl_internal.h"

namespace {

// Keeps the properties of the listed pixel formats in one constant table and converts single
// texels between their stored bytes and four floats. The size, compression and name queries share
// one linear lookup in that table and fall back to a fixed answer when the format is not listed.
// Decode and encode switch on the format themselves and share the helpers for normalised integers,
// half floats and raw byte access. No state changes between calls, so they can come in any order.
const mtl_format_info k_formats[] = {
    {MTL_PF_R8_UNORM, "R8Unorm", 1, 1, false, true},
    {MTL_PF_R16_UNORM, "R16Unorm", 2, 1, false, true},
    {MTL_PF_RG8_UNORM, "RG8Unorm", 2, 2, false, true},
    {MTL_PF_R32_FLOAT, "R32Float", 4, 1, false, true},
    {MTL_PF_RG16_UNORM, "RG16Unorm", 4, 2, false, true},
    {MTL_PF_RG16_FLOAT, "RG16Float", 4, 2, false, true},
    {MTL_PF_RGBA8_UNORM, "RGBA8Unorm", 4, 4, false, true},
    {MTL_PF_BGRA8_UNORM, "BGRA8Unorm", 4, 4, false, true},
    {MTL_PF_RGBA16_FLOAT, "RGBA16Float", 8, 4, false, true},
    {MTL_PF_RGBA32_FLOAT, "RGBA32Float", 16, 4, false, true},
    {MTL_PF_BC1_RGBA, "BC1_RGBA", 8, 0, true, false},
    {MTL_PF_BC2_RGBA, "BC2_RGBA", 16, 0, true, false},
    {MTL_PF_BC3_RGBA, "BC3_RGBA", 16, 0, true, false},
    {MTL_PF_BC7_RGBA_UNORM, "BC7_RGBAUnorm", 16, 0, true, false},
    // Depth as f32, stencil in the next byte, three bytes of padding.
    {MTL_PF_DEPTH32_FLOAT_STENCIL8, "Depth32Float_Stencil8", 8, 0, false, true},
};

// NaN fails both range tests and reaches the inner one, which turns it into 0; lround gives no
// specified result for NaN.
float clamp01(float v) { return v < 0 ? 0 : v > 1 ? 1 : (v != v ? 0 : v); }
// Rounds to the nearest step: 0.5 becomes 127.5, which lround takes away from zero to 128.
uint8_t unorm8(float v) { return (uint8_t)std::lround(clamp01(v) * 255.0f); }
uint16_t unorm16(float v) { return (uint16_t)std::lround(clamp01(v) * 65535.0f); }

// These four helpers go through memcpy because a texel pointer is a plain byte address, with no
// promise of alignment for a wider load.
uint16_t rd16(const uint8_t* p) { uint16_t v; memcpy(&v, p, 2); return v; }
void wr16(uint8_t* p, uint16_t v) { memcpy(p, &v, 2); }
float rdf(const uint8_t* p) { float v; memcpy(&v, p, 4); return v; }
void wrf(uint8_t* p, float v) { memcpy(p, &v, 4); }

}  // namespace

// The result points into the constant table, so it stays valid and must not be freed.
const mtl_format_info* mtl_format_find(mtl_pixel_format f) {
    for (const mtl_format_info& i : k_formats)
        if (i.format == f) return &i;
    return nullptr;
}

uint32_t mtl_pixel_format_bytes(mtl_pixel_format f) {
    const mtl_format_info* i = mtl_format_find(f);
    return i ? i->bytes : 0;
}

bool mtl_pixel_format_compressed(mtl_pixel_format f) {
    const mtl_format_info* i = mtl_format_find(f);
    return i && i->compressed;
}

const char* mtl_pixel_format_name(mtl_pixel_format f) {
    const mtl_format_info* i = mtl_format_find(f);
    return i ? i->name : "Invalid";
}

// Rounds to nearest, ties to even. For 1.5 the exponent field is 127, so e is 15 and the result is
// 0x3E00.
uint16_t mtl_half_from_float(float v) {
    uint32_t x;
    memcpy(&x, &v, 4);
    uint32_t sign = (x >> 16) & 0x8000;
    uint32_t exp = (x >> 23) & 0xFF;
    uint32_t man = x & 0x7FFFFF;
    // A NaN loses its payload but gets a mantissa bit set, since an empty mantissa would turn it
    // into infinity.
    if (exp == 0xFF) return (uint16_t)(sign | 0x7C00 | (man ? 0x200 : 0));
    int e = (int)exp - 127 + 15;
    if (e >= 31) return (uint16_t)(sign | 0x7C00);
    if (e <= 0) {
        // Below 2^-25, half of the smallest subnormal half, only the sign is left. Float zeros and
        // subnormals leave here too.
        if (e < -10) return (uint16_t)sign;
        man |= 0x800000;
        // A subnormal half has no implicit leading one, so the bit just added is shifted into
        // place. For 2^-24, e is -9, the shift is 23 and h becomes 1.
        uint32_t shift = (uint32_t)(14 - e);
        uint32_t h = man >> shift;
        uint32_t rem = man & ((1u << shift) - 1), half = 1u << (shift - 1);
        // Rounding up from 0x3FF gives 0x400, which is the correct encoding of the smallest normal
        // half.
        if (rem > half || (rem == half && (h & 1))) h++;
        return (uint16_t)(sign | h);
    }
    uint32_t h = ((uint32_t)e << 10) | (man >> 13);
    uint32_t rem = man & 0x1FFF;
    if (rem > 0x1000 || (rem == 0x1000 && (h & 1))) h++;  // may carry into the exponent, as it should
    return (uint16_t)(sign | h);
}

float mtl_float_from_half(uint16_t h) {
    uint32_t sign = (uint32_t)(h & 0x8000) << 16;
    uint32_t exp = (h >> 10) & 0x1F, man = h & 0x3FF;
    uint32_t x;
    if (exp == 0) {
        if (man == 0) {
            x = sign;
        } else {
            // Shifts the mantissa up until its leading one reaches the implicit position. For man
            // = 1 that takes ten shifts, e ends at 9 and the exponent field is 103, which is
            // 2^-24.
            int e = -1;
            do { man <<= 1; e++; } while (!(man & 0x400));
            x = sign | ((uint32_t)(127 - 15 - e) << 23) | ((man & 0x3FF) << 13);
        }
    } else if (exp == 31) {
        x = sign | 0x7F800000 | (man << 13);
    } else {
        x = sign | ((exp - 15 + 127) << 23) | (man << 13);
    }
    float f;
    memcpy(&f, &x, 4);
    return f;
}

void mtl_texel_decode(mtl_pixel_format f, const uint8_t* s, float o[4]) {
    // Channels the format lacks keep these defaults: black with full alpha.
    o[0] = o[1] = o[2] = 0;
    o[3] = 1;
    switch (f) {
    case MTL_PF_R8_UNORM: o[0] = s[0] / 255.0f; break;
    case MTL_PF_RG8_UNORM: o[0] = s[0] / 255.0f; o[1] = s[1] / 255.0f; break;
    case MTL_PF_RGBA8_UNORM:
        for (int i = 0; i < 4; i++) o[i] = s[i] / 255.0f;
        break;
    case MTL_PF_BGRA8_UNORM:
        o[0] = s[2] / 255.0f; o[1] = s[1] / 255.0f; o[2] = s[0] / 255.0f; o[3] = s[3] / 255.0f;
        break;
    case MTL_PF_R16_UNORM: o[0] = rd16(s) / 65535.0f; break;
    case MTL_PF_RG16_UNORM: o[0] = rd16(s) / 65535.0f; o[1] = rd16(s + 2) / 65535.0f; break;
    case MTL_PF_RG16_FLOAT: o[0] = mtl_float_from_half(rd16(s)); o[1] = mtl_float_from_half(rd16(s + 2)); break;
    case MTL_PF_RGBA16_FLOAT:
        for (int i = 0; i < 4; i++) o[i] = mtl_float_from_half(rd16(s + 2 * i));
        break;
    case MTL_PF_R32_FLOAT: o[0] = rdf(s); break;
    case MTL_PF_RGBA32_FLOAT:
        for (int i = 0; i < 4; i++) o[i] = rdf(s + 4 * i);
        break;
    case MTL_PF_DEPTH32_FLOAT_STENCIL8: o[0] = rdf(s); o[1] = s[4]; break;
    default: o[3] = 0; break;  // compressed texels are not decoded
    }
}

void mtl_texel_encode(mtl_pixel_format f, const float v[4], uint8_t* d) {
    switch (f) {
    case MTL_PF_R8_UNORM: d[0] = unorm8(v[0]); break;
    case MTL_PF_RG8_UNORM: d[0] = unorm8(v[0]); d[1] = unorm8(v[1]); break;
    case MTL_PF_RGBA8_UNORM:
        for (int i = 0; i < 4; i++) d[i] = unorm8(v[i]);
        break;
    case MTL_PF_BGRA8_UNORM:
        d[0] = unorm8(v[2]); d[1] = unorm8(v[1]); d[2] = unorm8(v[0]); d[3] = unorm8(v[3]);
        break;
    case MTL_PF_R16_UNORM: wr16(d, unorm16(v[0])); break;
    case MTL_PF_RG16_UNORM: wr16(d, unorm16(v[0])); wr16(d + 2, unorm16(v[1])); break;
    case MTL_PF_RG16_FLOAT: wr16(d, mtl_half_from_float(v[0])); wr16(d + 2, mtl_half_from_float(v[1])); break;
    case MTL_PF_RGBA16_FLOAT:
        for (int i = 0; i < 4; i++) wr16(d + 2 * i, mtl_half_from_float(v[i]));
        break;
    case MTL_PF_R32_FLOAT: wrf(d, v[0]); break;
    case MTL_PF_RGBA32_FLOAT:
        for (int i = 0; i < 4; i++) wrf(d + 4 * i, v[i]);
        break;
    case MTL_PF_DEPTH32_FLOAT_STENCIL8:
        // Depth is clamped to 0..1 here, while R32Float stores its value as given.
        wrf(d, clamp01(v[0]));
        // The stencil is a plain integer and not a fraction of 255, matching decode. The three
        // padding bytes keep their old contents.
        d[4] = (uint8_t)v[1];
        break;
    default: break;
    }
}
