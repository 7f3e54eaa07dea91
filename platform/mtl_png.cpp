// PNG files of BGRA8 and RGBA8 textures, through stb_image_write.
#include <vector>

#include "platform/mtl_internal.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-function"
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop

// Copies the plane at 0, 0 into tightly packed RGBA8 rows, whatever row pitch mtl_texture_plane
// reports. Null arguments, other formats and a missing plane return false before out is touched.
bool mtl_texture_rgba(mtl_texture* t, std::vector<uint8_t>* out) {
    if (!t || !out || (t->format != MTL_PF_BGRA8_UNORM && t->format != MTL_PF_RGBA8_UNORM)) return false;
    uint32_t row = 0;
    const uint8_t* p = mtl_texture_plane(t, 0, 0, &row, nullptr);
    if (!p) return false;
    out->resize((size_t)t->width * t->height * 4);
    bool bgra = t->format == MTL_PF_BGRA8_UNORM;
    for (uint32_t y = 0; y < t->height; y++)
        for (uint32_t x = 0; x < t->width; x++) {
            const uint8_t* s = p + (size_t)y * row + 4 * (size_t)x;
            // Example: at width 5, texel (2, 1) goes to byte (1 * 5 + 2) * 4 = 28, while its
            // source starts at row + 8.
            uint8_t* d = &(*out)[((size_t)y * t->width + x) * 4];
            d[0] = bgra ? s[2] : s[0];
            d[1] = s[1];
            d[2] = bgra ? s[0] : s[2];
            d[3] = s[3];
        }
    return true;
}

bool mtl_png_write_rgba(const char* path, const uint8_t* rgba, uint32_t width, uint32_t height) {
    // A zero width or height fails here, before stb is called. The stride of width * 4 means rows
    // without padding, as mtl_texture_rgba packs them.
    return path && rgba && width && height &&
           stbi_write_png(path, (int)width, (int)height, 4, rgba, (int)width * 4) != 0;
}

bool mtl_texture_write_png(mtl_texture* t, const char* path) {
    std::vector<uint8_t> rgba;
    if (!path || !mtl_texture_rgba(t, &rgba)) return false;
    bool ok = mtl_png_write_rgba(path, rgba.data(), t->width, t->height);
    // Both outcomes of the write are logged; a texture that cannot be converted returns earlier
    // and leaves no line.
    mtl_oplog("write png #%llu %s %s", (unsigned long long)t->id, path, ok ? "ok" : "failed");
    return ok;
}
