// The cellFontFT firmware library: 16 font slots that keep only a pixel
// size; every metric is a fixed proportion of it and a glyph rendering
// clears a bitmap of the derived size. No font is read.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "runtime/core/cell_result.h"
#include "runtime/core/hle_registry.h"
#include "runtime/core/ppu_context.h"
#include "runtime/core/vm.h"
#include "runtime/core/vm_access.h"
#include "runtime/hle/codec/image_dec.h"

namespace {

constexpr uint32_t FT_SLOTS = 16;
constexpr uint32_t FT_FILE = 1, FT_MEMORY = 2;

// One open font, found through the slot index in the first word of the guest's record. It holds no
// heap memory, so clearing it is enough to release it.
struct ft_slot {
    uint8_t in_use;
    float size;
    char path[256];
    // The font record this slot was opened into: a cleared record names
    // slot 0, which must not close another font.
    uint32_t record;
};

uint8_t s_initialized;
ft_slot s_fonts[FT_SLOTS];

// Writes the float's bits unchanged as one 32-bit guest word.
void put_f32(uint32_t ea, float v) {
    uint32_t bits;
    memcpy(&bits, &v, 4);
    vm_hle_write32(ea, bits);
}

// Checks run in a fixed order: null record, library not initialised, then a bad or closed slot.
// The index comes from guest memory, so its range is tested before it is used.
uint32_t ft_lookup(uint32_t record, ft_slot** out) {
    if (!record) return CELL_FONTFT_ERROR_INVALID_PARAMETER;
    if (!s_initialized) return CELL_FONTFT_ERROR_UNINITIALIZED;
    const uint32_t i = vm_read32(record);
    if (i >= FT_SLOTS || !s_fonts[i].in_use) return CELL_FONTFT_ERROR_INVALID_PARAMETER;
    *out = &s_fonts[i];
    return CELL_OK;
}

// Takes the lowest free slot and ties it to the guest record at out. When all 16 are taken the
// record is left untouched.
uint32_t ft_open(uint32_t out, uint32_t kind, const char* path) {
    for (uint32_t i = 0; i < FT_SLOTS; i++) {
        ft_slot* f = &s_fonts[i];
        if (f->in_use) continue;
        memset(f, 0, sizeof *f);
        f->in_use = 1;
        f->size = 16.0f;
        f->record = out;
        if (path) snprintf(f->path, sizeof f->path, "%s", path);
        // The record is cleared first because only three of its seven words are set afterwards.
        vm_fill_guest(out, 0, 28);
        vm_hle_write32(out, i);
        vm_hle_write32(out + 4, kind);
        // The record's scale is the size divided by 16, so the starting size of 16 is written as
        // 1.0.
        put_f32(out + 8, 1.0f);
        return CELL_OK;
    }
    return CELL_FONTFT_ERROR_NO_SLOT;
}

// A bitmap side from a proportion of the size: truncated, with NaN and
// negative values as 0, values past 32 bits as the largest, and 0 or 1
// raised to 1.
uint32_t ft_side(float v) {
    uint32_t n = 0;
    // Handled apart because casting a float that does not fit in 32 bits is undefined. NaN fails
    // both comparisons and keeps the 0 set above.
    if (v >= 4294967295.0f) n = 0xFFFFFFFFu;
    else if (v >= 0.0f) n = (uint32_t)v;
    return n <= 1 ? 1 : n;
}

}  // namespace

uint64_t cellFontFTInit(uint64_t, uint64_t out, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    fprintf(stderr, "[cellFontFT] Init()\n");
    if (s_initialized) return CELL_FONTFT_ERROR_ALREADY_INITIALIZED;
    memset(s_fonts, 0, sizeof s_fonts);
    s_initialized = 1;
    // The output address is optional; without one the library is initialised all the same.
    if ((uint32_t)out) vm_hle_write32((uint32_t)out, 1);
    return CELL_OK;
}

// Succeeds even when the library was not initialised, and closes whatever fonts are still open.
uint64_t cellFontFTEnd(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    fprintf(stderr, "[cellFontFT] End()\n");
    memset(s_fonts, 0, sizeof s_fonts);
    s_initialized = 0;
    return CELL_OK;
}

// The file is not looked for: the path is only copied into the slot, so a name that does not exist
// opens as well. Names over 255 characters do not fit the buffer.
uint64_t cellFontFTOpenFontFile(uint64_t, uint64_t path, uint64_t, uint64_t out, uint64_t, uint64_t, uint64_t,
                                uint64_t) {
    char name[256] = "(null)";
    if ((uint32_t)path) img_guest_string((uint32_t)path, name, sizeof name);
    fprintf(stderr, "[cellFontFT] OpenFontFile(%s)\n", name);
    if (!s_initialized) return CELL_FONTFT_ERROR_UNINITIALIZED;
    if (!(uint32_t)path || !(uint32_t)out) return CELL_FONTFT_ERROR_INVALID_PARAMETER;
    return ft_open((uint32_t)out, FT_FILE, name);
}

// The font's bytes are not read and the size is only logged; the slot's path stays empty.
uint64_t cellFontFTOpenFontMemory(uint64_t, uint64_t address, uint64_t size, uint64_t, uint64_t out, uint64_t,
                                  uint64_t, uint64_t) {
    fprintf(stderr, "[cellFontFT] OpenFontMemory(size=%u)\n", (uint32_t)size);
    if (!s_initialized) return CELL_FONTFT_ERROR_UNINITIALIZED;
    if (!(uint32_t)address || !(uint32_t)out) return CELL_FONTFT_ERROR_INVALID_PARAMETER;
    return ft_open((uint32_t)out, FT_MEMORY, nullptr);
}

uint64_t cellFontFTCloseFont(uint64_t record, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                             uint64_t) {
    ft_slot* f = nullptr;
    const uint32_t r = ft_lookup((uint32_t)record, &f);
    if (r != CELL_OK) return r;
    // Say slot 0 was opened into record A and slot 1 into record B. Closing B clears it, so
    // closing B again looks up slot 0, finds A's address there and is refused. A copy of a record
    // at another address is refused for the same reason.
    if (f->record != (uint32_t)record) return CELL_FONTFT_ERROR_INVALID_PARAMETER;
    memset(f, 0, sizeof *f);
    vm_fill_guest((uint32_t)record, 0, 28);
    return CELL_OK;
}

uint64_t cellFontFTSetFontSize(uint64_t record, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                               uint64_t) {
    ft_slot* f = nullptr;
    const uint32_t r = ft_lookup((uint32_t)record, &f);
    if (r != CELL_OK) return r;
    // The size arrives in floating-point register 1 and is stored unchecked; ft_side deals with
    // NaN, negative and huge values when a glyph is rendered.
    f->size = g_active_ctx ? (float)g_active_ctx->fpr[1] : 0.0f;
    // 0.0625 is 1/16, the inverse of the starting size: a size of 24 is recorded as 1.5.
    put_f32((uint32_t)record + 8, f->size * 0.0625f);
    return CELL_OK;
}

uint64_t cellFontFTGetFontMetrics(uint64_t record, uint64_t out, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                  uint64_t) {
    if (!(uint32_t)out || !(uint32_t)record) return CELL_FONTFT_ERROR_INVALID_PARAMETER;
    ft_slot* f = nullptr;
    const uint32_t r = ft_lookup((uint32_t)record, &f);
    if (r != CELL_OK) return r;
    // A size of 20 gives 16, -4, 24 and 12, written as four consecutive floats.
    const float k[4] = {0.8f, -0.2f, 1.2f, 0.6f};
    for (uint32_t i = 0; i < 4; i++) put_f32((uint32_t)out + 4 * i, k[i] * f->size);
    return CELL_OK;
}

uint64_t cellFontFTGetGlyphMetrics(uint64_t record, uint64_t, uint64_t out, uint64_t, uint64_t, uint64_t, uint64_t,
                                   uint64_t) {
    if (!(uint32_t)out || !(uint32_t)record) return CELL_FONTFT_ERROR_INVALID_PARAMETER;
    ft_slot* f = nullptr;
    const uint32_t r = ft_lookup((uint32_t)record, &f);
    if (r != CELL_OK) return r;
    // The character is ignored, so all glyphs of a font measure the same. A size of 20 gives 10,
    // 16, 0, 16, 12, -5, 2 and 24.
    const float k[8] = {0.5f, 0.8f, 0.0f, 0.8f, 0.6f, -0.25f, 0.1f, 1.2f};
    for (uint32_t i = 0; i < 8; i++) put_f32((uint32_t)out + 4 * i, k[i] * f->size);
    return CELL_OK;
}

uint64_t cellFontFTRenderGlyph(uint64_t record, uint64_t, uint64_t bitmap, uint64_t, uint64_t, uint64_t, uint64_t,
                               uint64_t) {
    const uint32_t rec = (uint32_t)bitmap;
    if (!(uint32_t)record || !rec) return CELL_FONTFT_ERROR_INVALID_PARAMETER;
    ft_slot* f = nullptr;
    const uint32_t r = ft_lookup((uint32_t)record, &f);
    if (r != CELL_OK) return r;
    // The starting size of 16 gives a bitmap 8 wide and 12 high, the 12.8 being truncated.
    const uint32_t w = ft_side(0.5f * f->size), h = ft_side(0.8f * f->size);
    // The dimensions are written before the buffer address is read, so a game can pass a bitmap
    // record with a null buffer to learn the size it must allocate. They also stay written when
    // the clear below fails.
    vm_hle_write32(rec + 4, w);
    vm_hle_write32(rec + 8, h);
    vm_hle_write32(rec + 12, w);
    vm_hle_write32(rec + 16, 0);
    const uint32_t buffer = vm_read32(rec);
    // The bitmap is cleared only when all of it lies in guest memory.
    if (buffer && !vm_fill_guest(buffer, 0, (uint64_t)w * h)) {
        fprintf(stderr, "[cellFontFT] RenderGlyph: bitmap 0x%08X of %ux%u is outside guest memory\n", buffer, w, h);
        return CELL_FONTFT_ERROR_INVALID_PARAMETER;
    }
    return CELL_OK;
}

// The glyph code is simply the character code. Neither the font nor the initialisation is checked.
uint64_t cellFontFTGetCharGlyphCode(uint64_t, uint64_t code, uint64_t out, uint64_t, uint64_t, uint64_t, uint64_t,
                                    uint64_t) {
    if (!(uint32_t)out) return CELL_FONTFT_ERROR_INVALID_PARAMETER;
    vm_hle_write32((uint32_t)out, (uint32_t)code);
    return CELL_OK;
}

// Kerning is zero for any pair, and either output may be null.
uint64_t cellFontFTGetKerning(uint64_t, uint64_t, uint64_t, uint64_t out_x, uint64_t out_y, uint64_t, uint64_t,
                              uint64_t) {
    if ((uint32_t)out_x) vm_hle_write32((uint32_t)out_x, 0);
    if ((uint32_t)out_y) vm_hle_write32((uint32_t)out_y, 0);
    return CELL_OK;
}
