// The launcher's hero icon: the game's ICON0.PNG decoded, else the
// application's own icon, else the system symbol. What a screen draws.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The symbol shown when no icon decodes.
constexpr const char* k_hero_icon_symbol = "flame.circle.fill";

struct hero_icon {
    // "romfs" (the image's ICON0.PNG), "folder" (the unpacked game's),
    // "AppIcon.png" (the resources') or the symbol.
    std::string source = k_hero_icon_symbol;
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rgba;  // width x height RGBA8, rows top down; empty for the symbol
};

// Decodes image file bytes (PNG, or another form the decoder reads) into
// *out with `source`; false, leaving *out alone, for bytes that are no
// image or one with a side above 4096.
bool hero_icon_decode(const uint8_t* bytes, uint64_t size, const char* source, hero_icon* out);

// The same for the regular file at `path`, and for the file at `path` in
// the mounted game image (either at most 16 MiB).
bool hero_icon_decode_file(const char* path, const char* source, hero_icon* out);
bool hero_icon_decode_romfs(const char* path, const char* source, hero_icon* out);
