// The recolouring engine: colour rules over RGB565 end points, the walkers
// over DXT1 and DXT5 blocks, the FNV-1a-64 digest and the placeholder test.
// Only the two end-point colours of a block ever change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace telvoro {

// Fixed recolour rules 0..4; any other value leaves colours unchanged.
enum PortraitStyle : uint32_t {
    kStylePelgarWa = 0,
    kStylePelgarDa = 1,
    kStyleHulvenmoorWi = 2,
    kStylePelgarModelWa = 3,
    kStylePelgarModelDa = 4,
};

// Attributes 0..5: FI, WA, EA, LI, DA, WI.
constexpr uint32_t kAttrCount = 6;

// Texel sizes of the three DXT5 textures of a portrait pack.
constexpr size_t kExpectedSizes[3] = {18496, 68400, 24480};

struct PortraitPack3;

uint64_t fnv1a64(const uint8_t* data, size_t len);

namespace portrait_detail {
uint16_t map_rgb565(uint16_t colour, uint32_t style);
uint16_t map_rgb565_attr(uint16_t colour, uint32_t src, uint32_t dst);
void hsv_to_rgb(float hue, float s, float v, float* r, float* g, float* b);
bool is_dummy_portrait_payload(const uint8_t* data, size_t len, uint32_t k);
// Maps the colours at bytes 8 and 10 of every whole 16-byte block.
void map_dxt5_blocks(uint8_t* data, size_t len, uint32_t style);
}  // namespace portrait_detail

void recolor_pack3(PortraitPack3& pack, uint32_t style);
void recolor_dxt5_rgb565_attr(uint8_t* data, size_t len, uint32_t src, uint32_t dst);
void recolor_dxt1_rgb565(uint8_t* data, size_t len, uint32_t style);
void recolor_dxt1_rgb565_attr(uint8_t* data, size_t len, uint32_t src, uint32_t dst);

}  // namespace telvoro
