// The portrait patch cache: textures read once from the D00 archive pair at
// start-up, three recoloured base packs and one pack per species number.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <istream>
#include <vector>

namespace telvoro {

// The three DXT5 textures of one portrait set (sizes kExpectedSizes).
struct PortraitPack3 {
    std::array<std::vector<uint8_t>, 3> textures;
    bool valid = false;

    PortraitPack3() = default;
    PortraitPack3(const PortraitPack3& o) = default;
    PortraitPack3(PortraitPack3&& o) = default;
    PortraitPack3& operator=(const PortraitPack3& o) {
        if (this != &o) textures = o.textures;
        valid = o.valid;
        return *this;
    }
    PortraitPack3& operator=(PortraitPack3&& o) = default;
};

constexpr uint32_t kSpeciesSlots = 96;

struct PortraitPatchCache {
    std::array<PortraitPack3, 3> base;
    std::array<PortraitPack3, kSpeciesSlots> species;
    std::array<uint8_t, kSpeciesSlots> attribute;
    size_t species_count = 0;

    PortraitPatchCache() { attribute.fill(0xFF); }
    PortraitPatchCache(PortraitPatchCache&&) = default;
    PortraitPatchCache& operator=(PortraitPatchCache&&) = default;
};

// Fills `cache` from the archive under `root`; true when all three base
// packs are valid. The cache keeps every pack loaded whatever the result.
bool load_portrait_patch_cache(const char* root, PortraitPatchCache& cache);

namespace portrait_detail {
// FI 0, WA 1, EA 2, LI 3, DA 4, WI 5 (either case); 255 for anything else.
uint8_t parse_attr_code2(char a, char b);
bool read_d00_entry(const std::vector<uint8_t>& index, std::istream& arc, const char* name,
                    std::vector<uint8_t>& out);
bool extract_pack3_from_par(const uint8_t* par, size_t len, PortraitPack3& pack);
}  // namespace portrait_detail

}  // namespace telvoro
