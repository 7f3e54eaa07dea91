// The cellFont firmware library: TrueType fonts from a file or guest memory
// (or a firmware fontset, which has no glyph data here), measured and
// rasterised by stb_truetype into surfaces in guest memory.
//
// stb_truetype trusts the font's offsets, so a font's table directory and
// the tables it reads are checked against the bytes before it sees them; a
// font that fails opens without glyph data and answers with the fallback
// proportions. Coverage reaches a surface row by row, each row's span
// checked in guest memory with 64-bit addresses.
#include <stb_truetype.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/core/cell_result.h"
#include "runtime/core/hle_registry.h"
#include "runtime/core/ppu_context.h"
#include "runtime/core/vm.h"
#include "runtime/core/vm_access.h"
#include "runtime/hle/codec/font_tables.h"
#include "runtime/hle/codec/image_dec.h"
#include "runtime/hle/fs/disc_file.h"
#include "runtime/hle/fs/vfs_path.h"

namespace {

constexpr uint32_t FONT_SLOTS = 8, RENDERER_SLOTS = 4;
// Limits both the metrics that may ask for a bitmap and the bitmap itself, so a huge guest scale
// cannot demand a huge allocation.
constexpr float FONT_MAX_GLYPH = 4096.0f;  // pixels a side of a rasterised glyph

// One open font. The guest's font record holds the index of its slot, and all calls on the font go
// through that index. A slot that is not in use is all zero.
struct font_slot {
    uint8_t in_use;
    uint32_t type;
    float scale_x, scale_y;
    float weight, slant;
    int32_t renderer;
    // stb_truetype keeps a pointer into these bytes rather than a copy, so they must stay in place
    // for as long as the slot is open.
    const uint8_t* bytes;
    uint64_t size;
    // Set when the bytes are a heap buffer this slot must free; clear when they are guest memory
    // read in place or when there are none.
    uint8_t owned;
    stbtt_fontinfo info;
    font_layout layout;
    // Set once the bytes passed the checks and stb_truetype accepted them. While it is clear, info
    // and layout must not be used, and the fallback proportions answer instead.
    uint8_t valid;
};

struct glyph_metrics {
    float width, height, bearing_x, bearing_y, advance, v_bearing_x, v_bearing_y, v_advance;
};

uint8_t s_font_initialized;
font_slot s_fonts[FONT_SLOTS];
uint8_t s_renderers[RENDERER_SLOTS];

// The guest's floating-point argument register n of the calling thread.
float fp_arg(int n) { return g_active_ctx ? (float)g_active_ctx->fpr[n] : 0.0f; }

// Resolves a guest font record through the slot index in its first word. That word is guest data
// and may hold anything, so it is checked for range and for an open slot before use.
font_slot* font_lookup(uint32_t record) {
    if (!record) return nullptr;
    const uint32_t i = vm_read32(record);
    if (i >= FONT_SLOTS || !s_fonts[i].in_use) return nullptr;
    return &s_fonts[i];
}

// The lookup of calls that need the library: not initialised, then the
// slot.
uint32_t font_get(uint32_t record, font_slot** f) {
    if (!s_font_initialized) return CELL_FONT_ERROR_UNINITIALIZED;
    *f = font_lookup(record);
    return *f ? CELL_OK : CELL_FONT_ERROR_INVALID_PARAMETER;
}

// Releases a slot and leaves it zeroed, which also marks it free. It may be called on a slot that
// was never opened: owned is 0 there, so nothing is freed.
void font_free(font_slot* f) {
    if (f->owned) free(const_cast<uint8_t*>(f->bytes));
    memset(f, 0, sizeof *f);
}

// Takes the first free slot, opened with no bytes; null when none.
font_slot* font_take(uint32_t* index) {
    for (uint32_t i = 0; i < FONT_SLOTS; i++) {
        font_slot* f = &s_fonts[i];
        if (f->in_use) continue;
        memset(f, 0, sizeof *f);
        f->in_use = 1;
        f->scale_x = f->scale_y = 1.0f;
        // Renderer 0 is a real renderer, so "none bound" has to be -1 and cannot be left to the
        // memset.
        f->renderer = -1;
        *index = i;
        return f;
    }
    return nullptr;
}

// Passes the float's bit pattern on as a 32-bit word, with no numeric conversion: 1.0 goes out as
// 0x3F800000.
void put_f32(uint32_t ea, float v) {
    uint32_t bits;
    memcpy(&bits, &v, 4);
    vm_hle_write32(ea, bits);
}

// Fills the first 16 bytes of the guest's record. The index at offset 0 is what font_lookup reads
// back later; the scales at 8 and 12 are copies for the guest, as the slot's own values are the
// ones used here.
void font_write_record(uint32_t out, uint32_t index, const font_slot* f) {
    vm_hle_write32(out, index);
    vm_hle_write32(out + 4, f->type);
    put_f32(out + 8, f->scale_x);
    put_f32(out + 12, f->scale_y);
}

// Checks the bytes and hands them to stb_truetype; the font-valid flag.
uint8_t font_init(font_slot* f) {
    // This must come first: the stb_truetype calls below follow offsets in the bytes without
    // knowing their size. It also fills the layout that font_glyph_ok needs later.
    if (!font_tables_ok(f->bytes, f->size, &f->layout)) return 0;
    // Index 0 selects the first font of a collection; a plain font file has its only font there. A
    // negative offset means that the bytes are no font stb_truetype knows.
    const int offset = stbtt_GetFontOffsetForIndex(f->bytes, 0);
    if (offset < 0 || !stbtt_InitFont(&f->info, f->bytes, offset)) return 0;
    return 1;
}

// The font's scale factor for its pixel height scale Y.
float font_scale(const font_slot* f) {
    int ascent = 0, descent = 0, gap = 0;
    stbtt_GetFontVMetrics(&f->info, &ascent, &descent, &gap);
    // The descent is normally negative, so the difference is the full height in font units. With
    // ascent 1600, descent -448 and a scale Y of 32 the factor is 32 / 2048 = 1/64. Equal ascent
    // and descent give an infinity or NaN, which the renderer tests for before it draws.
    return f->scale_y / (float)(ascent - descent);
}

// The metrics of a character; its glyph index in *glyph (0 without one or
// without glyph data).
glyph_metrics font_glyph_metrics(const font_slot* f, uint32_t code, int* glyph) {
    glyph_metrics m = {};
    *glyph = 0;
    // Without glyph data each character gets the same box: at scales of 20 by 20 it is 12 wide, 16
    // high, 14 above the baseline and advances by 12.
    if (!f->valid) {
        m.width = 0.6f * f->scale_x;
        m.height = 0.8f * f->scale_y;
        m.bearing_y = 0.7f * f->scale_y;
        m.advance = 0.6f * f->scale_x;
        m.v_advance = f->scale_y;
        return m;
    }
    // A glyph whose outline does not hold what it declares counts as
    // missing.
    int g = stbtt_FindGlyphIndex(&f->info, (int)code);
    if (g != 0 && !font_glyph_ok(&f->layout, f->bytes, (uint32_t)g)) g = 0;
    // A missing glyph has no box and is not drawn, but still moves the pen by half the X scale so
    // that text keeps its spacing.
    if (g == 0) {
        m.advance = 0.5f * f->scale_x;
        return m;
    }
    *glyph = g;
    // From here both axes use the factor derived from scale Y; scale X counts only in the two
    // fallback cases above.
    const float s = font_scale(f);
    int advance = 0, lsb = 0;
    stbtt_GetGlyphHMetrics(&f->info, g, &advance, &lsb);
    m.bearing_x = s * (float)lsb;
    m.advance = s * (float)advance;
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    // A glyph without an outline, such as a space, has no box: its size stays 0 while the advance
    // set above is kept.
    if (stbtt_GetGlyphBox(&f->info, g, &x0, &y0, &x1, &y1)) {
        // Font units point up and pixels point down, so y1 becomes the top and y0 the bottom.
        // Edges are rounded outwards to cover each touched pixel: at 1/64, y1 = 1000 gives
        // floor(-15.625) = -16 and y0 = -200 gives ceil(3.125) = 4, for a height of 20 and a
        // bearing Y of 16.
        const float left = floorf(s * (float)x0), top = floorf(s * (float)-y1);
        const float right = ceilf(s * (float)x1), bottom = ceilf(s * (float)-y0);
        m.width = right - left;
        m.height = bottom - top;
        m.bearing_y = -top;
        m.v_advance = m.height;
    }
    return m;
}

// Writes 32 bytes: width, height, then two triples of bearing X, bearing Y and advance. The
// vertical form swaps the triples, so the one for the requested direction is at offset 8 and the
// other at offset 20.
void font_write_metrics(uint32_t out, const glyph_metrics& m, bool vertical) {
    const float h[3] = {m.bearing_x, m.bearing_y, m.advance}, v[3] = {m.v_bearing_x, m.v_bearing_y, m.v_advance};
    put_f32(out, m.width);
    put_f32(out + 4, m.height);
    for (uint32_t k = 0; k < 3; k++) {
        put_f32(out + 8 + 4 * k, vertical ? v[k] : h[k]);
        put_f32(out + 20 + 4 * k, vertical ? h[k] : v[k]);
    }
}

uint32_t font_metrics_call(uint32_t record, uint32_t code, uint32_t out, bool vertical) {
    // A null output is reported ahead of a missing initialisation, unlike in the calls that begin
    // with font_get.
    if (!out) return CELL_FONT_ERROR_INVALID_PARAMETER;
    if (!s_font_initialized) return CELL_FONT_ERROR_UNINITIALIZED;
    const font_slot* f = font_lookup(record);
    if (!f) return CELL_FONT_ERROR_INVALID_PARAMETER;
    int glyph = 0;
    font_write_metrics(out, font_glyph_metrics(f, code, &glyph), vertical);
    return CELL_OK;
}

// A coordinate truncated towards zero, false when it is not a number or so
// far off that no pixel of a surface can be reached from it.
bool pen_coord(float v, int64_t* out) {
    // The comparison is negated so that NaN, which compares false with everything, is refused too.
    // The limit also keeps the cast below within range.
    if (!(fabsf(v) < 2147483648.0f)) return false;
    *out = (int64_t)v;
    return true;
}

// Stores the non-zero coverage of a w x h bitmap with its top-left at
// (x0, y0) into the surface, clipped to the surface's size; each row's span
// of target bytes must lie in guest memory, or the row is left out.
void font_draw(uint32_t buffer, int32_t line, int32_t pixel, int32_t sw, int32_t sh, const uint8_t* bitmap, int w,
               int h, int64_t x0, int64_t y0) {
    // The bitmap columns jlo to jhi - 1 are those that land on the surface. A bitmap 10 wide at x0
    // = -3 on a surface 5 wide gives 3 to 7, which fill surface columns 0 to 4. An empty range
    // ends the drawing here.
    const int64_t jlo = x0 < 0 ? -x0 : 0, jhi = (int64_t)sw - x0 < w ? (int64_t)sw - x0 : w;
    if (jlo >= jhi) return;
    for (int64_t i = 0; i < h; i++) {
        const int64_t ty = y0 + i;
        if (ty < 0 || ty >= sh) continue;
        // |ty|, |column| < 2^31 and |line|, |pixel| <= 2^31: no product or
        // sum here leaves 64 bits.
        const int64_t row = (int64_t)buffer + ty * line;
        // The addresses of the first and last pixel written in this row. The guest chooses the
        // pixel step and it may be negative, so the two are put in order before the span is
        // checked.
        const int64_t a = row + (x0 + jlo) * pixel, b = row + (x0 + jhi - 1) * pixel;
        const int64_t lo = a < b ? a : b, hi = a < b ? b : a;
        // The span is inclusive, hence the + 1. A negative address is refused before the cast,
        // which would turn it into a huge unsigned one.
        uint8_t* base = lo >= 0 ? vm_host_range((uint64_t)lo, (uint64_t)(hi - lo) + 1) : nullptr;
        if (!base) continue;
        for (int64_t j = jlo; j < jhi; j++) {
            const uint8_t c = bitmap[i * w + j];
            // The host pointer stands for guest address lo, so lo is subtracted again. One byte is
            // stored per pixel, and zero coverage leaves the surface as it was, so neighbouring
            // glyph boxes may overlap.
            if (c) base[row + (x0 + j) * pixel - lo] = c;
        }
    }
}

// The effects are kept without a test of initialisation.
uint32_t font_set_effect(uint32_t record, float font_slot::*field) {
    font_slot* f = font_lookup(record);
    if (!f) return CELL_FONT_ERROR_INVALID_PARAMETER;
    // The member pointer lets one function serve both weight and slant; the value comes from
    // floating-point register 1, not from the integer arguments.
    f->*field = fp_arg(1);
    return CELL_OK;
}

// Drops the fraction, so 19.8 becomes 19. Values below 1, NaN and values of 2^32 or more give 0,
// since casting one that does not fit is undefined.
uint32_t trunc_u32(float v) { return v >= 1.0f && v < 4294967296.0f ? (uint32_t)v : 0; }

}  // namespace

uint64_t cellFontInit(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    fprintf(stderr, "[cellFont] Init()\n");
    if (s_font_initialized) return CELL_FONT_ERROR_ALREADY_INITIALIZED;
    // This point is reached only before the first use or after End, which has already freed the
    // owned buffers, so a plain clear loses nothing.
    for (font_slot& f : s_fonts) memset(&f, 0, sizeof f);
    memset(s_renderers, 0, sizeof s_renderers);
    s_font_initialized = 1;
    return CELL_OK;
}

// The revision arguments are ignored; a second initialisation by either name is refused.
uint64_t cellFontInitializeWithRevision(uint64_t a, uint64_t b, uint64_t c, uint64_t d, uint64_t e, uint64_t f,
                                        uint64_t g, uint64_t h) {
    return cellFontInit(a, b, c, d, e, f, g, h);
}

uint64_t cellFontEnd(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    fprintf(stderr, "[cellFont] End()\n");
    if (!s_font_initialized) return CELL_FONT_ERROR_UNINITIALIZED;
    // Runs over all slots, open or not, so fonts the game left open give back their file buffers.
    // The renderer flags are cleared by the next Init.
    for (font_slot& f : s_fonts) font_free(&f);
    s_font_initialized = 0;
    return CELL_OK;
}

// The name is fetched and logged before any check, so failed opens show in the log too. The slot
// is taken before the file is read, and a failed read must give it back.
uint64_t cellFontOpenFontFile(uint64_t out_record, uint64_t path, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                              uint64_t) {
    char name[1024] = "(null)";
    if ((uint32_t)path) img_guest_string((uint32_t)path, name, sizeof name);
    fprintf(stderr, "[cellFont] OpenFontFile(%s)\n", name);
    if (!s_font_initialized) return CELL_FONT_ERROR_UNINITIALIZED;
    const uint32_t out = (uint32_t)out_record;
    if (!out || !(uint32_t)path) return CELL_FONT_ERROR_INVALID_PARAMETER;
    uint32_t index = 0;
    font_slot* f = font_take(&index);
    if (!f) return CELL_FONT_ERROR_NO_SLOT;
    char host[1024] = "";
    const bool translated = cellfs_translate_path(name, host, sizeof host) == 0;
    uint8_t* bytes = nullptr;
    uint64_t size = 0;
    // A path that neither translates to a host path nor names a device is refused without a read;
    // the short-circuit skips disc_file_read.
    if ((!translated && !ps3_vfs_names_device(name)) || !disc_file_read(name, host, 0, 0, &bytes, &size)) {
        font_free(f);
        fprintf(stderr, "[cellFont] Cannot open font file: %s\n", name);
        return CELL_FONT_ERROR_OPEN_FAILED;
    }
    f->size = size;
    f->bytes = bytes;
    // Hands the buffer to the slot. font_free releases it with free, so it has to come from the
    // malloc family.
    f->owned = 1;
    f->valid = font_init(f);
    // Bytes that are not a usable font do not fail the call: the game gets an open font that
    // answers with the fallback proportions and draws nothing.
    if (!f->valid) fprintf(stderr, "[cellFont] stbtt_InitFont failed for: %s\n", name);
    font_write_record(out, index, f);
    return CELL_OK;
}

uint64_t cellFontOpenFontMemory(uint64_t out_record, uint64_t address, uint64_t size, uint64_t, uint64_t, uint64_t,
                                uint64_t, uint64_t) {
    fprintf(stderr, "[cellFont] OpenFontMemory(size=%u)\n", (uint32_t)size);
    if (!s_font_initialized) return CELL_FONT_ERROR_UNINITIALIZED;
    const uint32_t out = (uint32_t)out_record, addr = (uint32_t)address, len = (uint32_t)size;
    if (!addr || !out || !len) return CELL_FONT_ERROR_INVALID_PARAMETER;
    // Read in place: the whole font must lie in guest memory.
    const uint8_t* bytes = vm_host_range(addr, len);
    if (!bytes) return CELL_FONT_ERROR_INVALID_PARAMETER;
    uint32_t index = 0;
    font_slot* f = font_take(&index);
    if (!f) return CELL_FONT_ERROR_NO_SLOT;
    // Only the pointer is kept and owned stays 0, so the game must leave the font in place until
    // it closes it, and closing does not free it.
    f->bytes = bytes;
    f->size = len;
    f->valid = font_init(f);
    font_write_record(out, index, f);
    return CELL_OK;
}

uint64_t cellFontOpenFontset(uint64_t, uint64_t type_record, uint64_t out_record, uint64_t, uint64_t, uint64_t,
                             uint64_t, uint64_t) {
    const uint32_t type = (uint32_t)type_record ? vm_read32((uint32_t)type_record) : 0;
    fprintf(stderr, "[cellFont] OpenFontset(type=0x%X)\n", type);
    if (!s_font_initialized) return CELL_FONT_ERROR_UNINITIALIZED;
    const uint32_t out = (uint32_t)out_record;
    if (!out) return CELL_FONT_ERROR_INVALID_PARAMETER;
    uint32_t index = 0;
    font_slot* f = font_take(&index);
    if (!f) return CELL_FONT_ERROR_NO_SLOT;
    // With no bytes set, valid stays 0: metrics come from the fallback proportions and rendering
    // draws nothing.
    f->type = type;
    font_write_record(out, index, f);
    return CELL_OK;
}

uint64_t cellFontCloseFont(uint64_t record, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    font_slot* f = nullptr;
    if (const uint32_t r = font_get((uint32_t)record, &f); r != CELL_OK) return r;
    font_free(f);
    return CELL_OK;
}

// Accepts any mode and keeps none.
uint64_t cellFontSetFontOpenMode(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    return CELL_OK;
}

uint64_t cellFontCreateRenderer(uint64_t, uint64_t out, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                uint64_t) {
    if (!s_font_initialized) return CELL_FONT_ERROR_UNINITIALIZED;
    if (!(uint32_t)out) return CELL_FONT_ERROR_INVALID_PARAMETER;
    // The handle is the lowest free index, so a destroyed renderer's number is given out again.
    for (uint32_t i = 0; i < RENDERER_SLOTS; i++) {
        if (s_renderers[i]) continue;
        s_renderers[i] = 1;
        vm_hle_write32((uint32_t)out, i);
        return CELL_OK;
    }
    return CELL_FONT_ERROR_NO_SLOT;
}

uint64_t cellFontDestroyRenderer(uint64_t index, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                 uint64_t) {
    if (!s_font_initialized) return CELL_FONT_ERROR_UNINITIALIZED;
    if ((uint32_t)index >= RENDERER_SLOTS) return CELL_FONT_ERROR_INVALID_PARAMETER;
    s_renderers[(uint32_t)index] = 0;
    return CELL_OK;
}

// Binding records only the renderer's index in the font. The renderer is not marked as taken, so
// several fonts may share one, but a font must be unbound before it is bound again.
uint64_t cellFontBindRenderer(uint64_t record, uint64_t renderer, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                              uint64_t) {
    if (!s_font_initialized) return CELL_FONT_ERROR_UNINITIALIZED;
    font_slot* f = font_lookup((uint32_t)record);
    const uint32_t r = (uint32_t)renderer;
    if (!f || r >= RENDERER_SLOTS || !s_renderers[r]) return CELL_FONT_ERROR_INVALID_PARAMETER;
    if (f->renderer >= 0) return CELL_FONT_ERROR_RENDERER_ALREADY_BIND;
    f->renderer = (int32_t)r;
    return CELL_OK;
}

uint64_t cellFontUnbindRenderer(uint64_t record, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                uint64_t) {
    font_slot* f = nullptr;
    if (const uint32_t r = font_get((uint32_t)record, &f); r != CELL_OK) return r;
    f->renderer = -1;
    return CELL_OK;
}

// The scales arrive in floating-point registers 1 and 2 and are stored unchecked, even zero,
// negative or NaN; cellFontRenderCharGlyphImage tests the resulting factor before it draws.
uint64_t cellFontSetScalePixel(uint64_t record, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                               uint64_t) {
    font_slot* f = nullptr;
    if (const uint32_t r = font_get((uint32_t)record, &f); r != CELL_OK) return r;
    f->scale_x = fp_arg(1);
    f->scale_y = fp_arg(2);
    // Keeps the guest's copy in step with the slot, at the offsets font_write_record uses.
    put_f32((uint32_t)record + 8, f->scale_x);
    put_f32((uint32_t)record + 12, f->scale_y);
    return CELL_OK;
}

// There is no separate render scale: this changes the font's one scale, and with it the metrics of
// later calls.
uint64_t cellFontSetupRenderScalePixel(uint64_t a, uint64_t b, uint64_t c, uint64_t d, uint64_t e, uint64_t f,
                                       uint64_t g, uint64_t h) {
    return cellFontSetScalePixel(a, b, c, d, e, f, g, h);
}

uint64_t cellFontSetEffectWeight(uint64_t record, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                 uint64_t) {
    return font_set_effect((uint32_t)record, &font_slot::weight);
}

uint64_t cellFontSetEffectSlant(uint64_t record, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                uint64_t) {
    return font_set_effect((uint32_t)record, &font_slot::slant);
}

uint64_t cellFontGetHorizontalLayout(uint64_t record, uint64_t out_layout, uint64_t, uint64_t, uint64_t, uint64_t,
                                     uint64_t, uint64_t) {
    if (!s_font_initialized) return CELL_FONT_ERROR_UNINITIALIZED;
    const uint32_t out = (uint32_t)out_layout;
    if (!out || !(uint32_t)record) return CELL_FONT_ERROR_INVALID_PARAMETER;
    const font_slot* f = font_lookup((uint32_t)record);
    if (!f) return CELL_FONT_ERROR_INVALID_PARAMETER;
    // Proportions for a font without glyph data; a scale Y of 20 gives a baseline of 16, a line
    // height of 24 and an effect height of 20.
    float baseline = 0.8f * f->scale_y, line = 1.2f * f->scale_y, effect = f->scale_y;
    if (f->valid) {
        int ascent = 0, descent = 0, gap = 0;
        stbtt_GetFontVMetrics(&f->info, &ascent, &descent, &gap);
        // With ascent 1600, descent -448, gap 64 and scale Y 32 the factor is 1/64: the baseline
        // is 25, the line height 33 and the effect height 32.
        const float s = font_scale(f);
        baseline = s * (float)ascent;
        line = s * (float)(ascent - descent + gap);
        effect = s * (float)(ascent - descent);
    }
    put_f32(out, baseline);
    put_f32(out + 4, line);
    put_f32(out + 8, effect);
    return CELL_OK;
}

uint64_t cellFontGetRenderCharGlyphMetrics(uint64_t record, uint64_t code, uint64_t out, uint64_t, uint64_t,
                                           uint64_t, uint64_t, uint64_t) {
    return font_metrics_call((uint32_t)record, (uint32_t)code, (uint32_t)out, false);
}

uint64_t cellFontGetRenderCharGlyphMetricsVertical(uint64_t record, uint64_t code, uint64_t out, uint64_t, uint64_t,
                                                   uint64_t, uint64_t, uint64_t) {
    return font_metrics_call((uint32_t)record, (uint32_t)code, (uint32_t)out, true);
}

// Measures the glyph, draws it if it can, then describes the image. Not being able to draw is no
// error: the call still returns CELL_OK with the metrics and image size filled in.
uint64_t cellFontRenderCharGlyphImage(uint64_t record, uint64_t code, uint64_t surface, uint64_t out_metrics,
                                      uint64_t out_image, uint64_t, uint64_t, uint64_t) {
    font_slot* f = nullptr;
    if (const uint32_t r = font_get((uint32_t)record, &f); r != CELL_OK) return r;
    int glyph = 0;
    const glyph_metrics m = font_glyph_metrics(f, (uint32_t)code, &glyph);
    // Written before the surface is looked at, so a game can pass a null surface just to measure.
    if ((uint32_t)out_metrics) font_write_metrics((uint32_t)out_metrics, m, false);
    const uint32_t surf = (uint32_t)surface;
    const uint32_t buffer = surf ? vm_read32(surf) : 0;
    int w = 0, h = 0;
    bool drawn = false;
    // The scales are the guest's floats: a bitmap is asked for only at a
    // positive finite scale and a size a surface can hold.
    const float s = glyph ? font_scale(f) : 0.0f;
    // Each comparison is false for NaN, so a bad scale from the guest stops here. A glyph index of
    // 0 covers both a missing glyph and a font without data.
    if (buffer && glyph && s > 0.0f && s < INFINITY && m.width <= FONT_MAX_GLYPH && m.height <= FONT_MAX_GLYPH) {
        int dx = 0, dy = 0;
        uint8_t* bitmap = font_glyph_bitmap(&f->info, glyph, s, (int)FONT_MAX_GLYPH, &w, &h, &dx, &dy);
        int64_t x0 = 0, y0 = 0;
        // The pen position comes from floating-point registers 1 and 2. Bearing Y is subtracted
        // because it counts upwards from the baseline while surface rows count downwards.
        if (bitmap && pen_coord(fp_arg(1) + m.bearing_x, &x0) && pen_coord(fp_arg(2) - m.bearing_y, &y0))
            font_draw(buffer, (int32_t)vm_read32(surf + 4), (int32_t)vm_read32(surf + 8),
                      (int32_t)vm_read32(surf + 12), (int32_t)vm_read32(surf + 16), bitmap, w, h, x0 + dx, y0 + dy);
        // True whenever a bitmap was made, even if the pen was out of range and nothing reached
        // the surface; it decides which size is reported below.
        drawn = bitmap != nullptr;
        free(bitmap);
    }
    const uint32_t image = (uint32_t)out_image;
    if (image) {
        // The bitmap's real size when there is one, otherwise the metrics with their fraction
        // dropped: a fallback box of 12 by 16.5 is reported as 12 by 16.
        const uint32_t iw = drawn ? (uint32_t)w : trunc_u32(m.width), ih = drawn ? (uint32_t)h : trunc_u32(m.height);
        vm_hle_write32(image, 0);
        vm_hle_write32(image + 4, iw);
        vm_hle_write32(image + 8, 1);
        vm_hle_write32(image + 12, iw);
        vm_hle_write32(image + 16, ih);
    }
    return CELL_OK;
}
