// Values of the untouched PAL game that the title's patches compare with:
// the guarded words of the store patches, the digests of the archive's
// placeholder portrait textures and of the game's own model textures. They
// come from the game's files, so the tables under title/data/ are filled from
// those and nothing else; an empty table makes every guard fail, nothing a
// placeholder and no fixed model recolour apply.
#pragma once

#include <cstddef>
#include <cstdint>

namespace telvoro {

// The expected bytes of one guarded place of the image: `len` bytes at `ea`.
struct StoreGuardRow {
    uint32_t ea;
    uint32_t len;  // at most 28
    uint8_t bytes[28];
};

// The FNV-1a-64 digest of a placeholder texture k (0, 1, 2) of a portrait
// pack; texture 0 may have two rows.
struct PlaceholderDigestRow {
    uint32_t texture;
    uint64_t digest;
};

// The FNV-1a-64 digest of the untouched texels of file `file` of the model
// pack whose first name is `pack`.
struct VanillaDigestRow {
    const char* pack;
    uint32_t file;
    uint64_t digest;
};

struct TitleData {
    const StoreGuardRow* guards;
    size_t guard_count;
    const PlaceholderDigestRow* placeholders;
    size_t placeholder_count;
    const VanillaDigestRow* vanilla;
    size_t vanilla_count;
};

// The tables in force: those built from title/data/ unless a caller (a test)
// put others in their place. The tables are borrowed and must outlive use.
const TitleData& title_data(void);
void title_data_use(const TitleData* data);  // null: back to the built tables

// The guard row of exactly (ea, len), or null.
const StoreGuardRow* title_guard(uint32_t ea, uint32_t len);

}  // namespace telvoro
