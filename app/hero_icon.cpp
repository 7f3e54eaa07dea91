/*
 * Decodes an image from memory, a host file or the romfs into RGBA pixels with a label of its
 * source. Both readers load the whole file within a size limit, pass it to hero_icon_decode and
 * free the buffer whatever the outcome; on failure the output is left untouched.
 */
#include "app/hero_icon.h"

#include <stb_image.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/host_file.h"
#include "runtime/hle/fs/romfs.h"

namespace {

// Bounds the decoded pixels to 4096 * 4096 * 4 bytes, which is 64 MiB.
constexpr int k_side_max = 4096;
constexpr uint64_t k_file_max = 16ull << 20;

}  // namespace

bool hero_icon_decode(const uint8_t* bytes, uint64_t size, const char* source, hero_icon* out) {
    // stb_image takes the length as an int, so larger sizes are refused before the casts.
    if (!bytes || size == 0 || size > INT_MAX) return false;
    // The header first, so that no size beyond the limit is ever allocated.
    int w = 0, h = 0, comp = 0;
    if (!stbi_info_from_memory(bytes, (int)size, &w, &h, &comp) || w < 1 || h < 1 || w > k_side_max ||
        h > k_side_max)
        return false;
    // The 4 asks for RGBA whatever channels the file has.
    uint8_t* px = stbi_load_from_memory(bytes, (int)size, &w, &h, &comp, 4);
    if (!px) return false;
    out->source = source;
    out->width = (uint32_t)w;
    out->height = (uint32_t)h;
    out->rgba.assign(px, px + (size_t)w * (size_t)h * 4);
    stbi_image_free(px);
    return true;
}

bool hero_icon_decode_file(const char* path, const char* source, hero_icon* out) {
    uint8_t* data = nullptr;
    uint64_t size = 0;
    if (host_file_read(path, k_file_max, &data, &size) != HOST_FILE_OK) return false;
    const bool ok = hero_icon_decode(data, size, source, out);
    free(data);
    return ok;
}

bool hero_icon_decode_romfs(const char* path, const char* source, hero_icon* out) {
    int is_dir = 1;
    uint64_t size = 0;
    // The size is checked before anything is read.
    if (telvoro_ios_romfs_lookup(path, nullptr, &is_dir, nullptr, &size) != 0 || is_dir || size > k_file_max)
        return false;
    void* data = nullptr;
    if (telvoro_ios_romfs_read_all(path, &data, &size) != 0) return false;
    const bool ok = hero_icon_decode(static_cast<const uint8_t*>(data), size, source, out);
    free(data);
    return ok;
}
