// The register file and its decoders.
#include "runtime/rsx/rsx_dispatch.h"

#include <cstdio>
#include <cstring>

#include "runtime/core/switches.h"

namespace {

constexpr uint32_t ONE_BITS = 0x3F800000u;  // 1.0f

// Copies the bits, where a cast would convert the number: 1.0f becomes 0x3F800000.
uint32_t f2u(float f) {
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}

float u2f(uint32_t u) {
    float f;
    memcpy(&f, &u, 4);
    return f;
}

// Methods are byte offsets and registers are words, hence the shift.
uint32_t reg(const rsx_dispatch* d, uint32_t method) { return d->regs[method >> 2]; }

// One component of attribute i's slot, counted as a register write.
void slot_put(rsx_dispatch* d, uint32_t i, uint32_t k, uint32_t bits) {
    // Slots are 16 bytes apart from 0x1C00: attribute 2, component 1 is method 0x1C24, register
    // 0x709.
    const uint32_t r = (0x1C00 + 16 * i + 4 * k) >> 2;
    d->regs[r] = bits;
    d->write_counts[r]++;
}

// Keeps the low 16 bits and reads them as signed: 0xFFFF gives -1.0.
float s16(uint32_t v) { return (float)(int16_t)(uint16_t)v; }

// Writes one immediate attribute method into its slot; false when `m` is
// not a converted attribute method.
bool convert_attribute(rsx_dispatch* d, uint32_t m, uint32_t v) {
    // One float per attribute: x is given, and y, z, w become 0, 0, 1.
    if (m >= 0x1E40 && m <= 0x1E7C) {
        const uint32_t i = (m - 0x1E40) >> 2;
        slot_put(d, i, 0, v);
        slot_put(d, i, 1, 0);
        slot_put(d, i, 2, 0);
        slot_put(d, i, 3, ONE_BITS);
        return true;
    }
    // Two floats, 8 bytes per attribute: 0x188C is y of attribute 1. Writing x also resets z and
    // w; writing y leaves them alone.
    if (m >= 0x1880 && m <= 0x18FC) {
        const uint32_t i = (m - 0x1880) >> 3, k = (m >> 2) & 1;
        slot_put(d, i, k, v);
        if (k == 0) {
            slot_put(d, i, 2, 0);
            slot_put(d, i, 3, ONE_BITS);
        }
        return true;
    }
    // Three floats in a 16-byte stride. The fourth word is padding, accepted without touching the
    // slot.
    if (m >= 0x1500 && m <= 0x15FC) {
        const uint32_t i = (m - 0x1500) >> 4, k = (m >> 2) & 3;
        if (k == 3) return true;
        slot_put(d, i, k, v);
        if (k == 0) slot_put(d, i, 3, ONE_BITS);
        return true;
    }
    // Two signed shorts in one word, x in the low half, converted without scaling.
    if (m >= 0x1900 && m <= 0x193C) {
        const uint32_t i = (m - 0x1900) >> 2;
        slot_put(d, i, 0, f2u(s16(v)));
        slot_put(d, i, 1, f2u(s16(v >> 16)));
        slot_put(d, i, 2, 0);
        slot_put(d, i, 3, ONE_BITS);
        return true;
    }
    // Four unsigned bytes, x lowest, mapped to 0..1: 0xFF000080 gives x = 128/255 and w = 1.
    if (m >= 0x1940 && m <= 0x197C) {
        const uint32_t i = (m - 0x1940) >> 2;
        for (uint32_t k = 0; k < 4; k++) slot_put(d, i, k, f2u((float)((v >> (8 * k)) & 0xFF) / 255.0f));
        return true;
    }
    // Four signed shorts over two words; k picks the xy or the zw pair, so no defaults are filled
    // in. The 0x0A80 range is scaled, 0x7FFF becoming 1.0, while the 0x1980 range keeps whole
    // numbers.
    const bool scaled = m >= 0x0A80 && m <= 0x0AFC;
    if (scaled || (m >= 0x1980 && m <= 0x19FC)) {
        const uint32_t base = scaled ? 0x0A80 : 0x1980;
        const uint32_t i = (m - base) >> 3, k = (m >> 2) & 1;
        const float scale = scaled ? 1.0f / 32767.0f : 1.0f;
        slot_put(d, i, 2 * k, f2u(s16(v) * scale));
        slot_put(d, i, 2 * k + 1, f2u(s16(v >> 16) * scale));
        return true;
    }
    // The caller's range test is coarse: array registers such as 0x1680 and 0x1740 pass it and end
    // here with no slot changed.
    return false;
}

// RSX_CONST_LOG "lo,hi": constant writes in that index range are printed.
struct const_log {
    bool on = false;
    int lo = 0, hi = -1;
};

const const_log& const_log_range() {
    // Runs on the first call, so the variable is read once per process. Logging stays off unless
    // both numbers parse.
    static const const_log s = [] {
        const_log c;
        const char* t = ps3_env_text("RSX_CONST_LOG");
        if (t && sscanf(t, "%d,%d", &c.lo, &c.hi) == 2) c.on = true;
        return c;
    }();
    return s;
}

void store_constant(rsx_dispatch* d, uint32_t m, uint32_t v) {
    const uint32_t slot = reg(d, 0x1EFC);
    // The window holds eight constants of 16 bytes. With slot 100, method 0x1F14 is c[101].y.
    const uint32_t index = slot + ((m - 0x1F00) >> 4), comp = (m >> 2) & 3;
    const const_log& log = const_log_range();
    // Widened to 64 bits so the unsigned index compares correctly with signed bounds.
    if (log.on && (int64_t)index >= log.lo && (int64_t)index <= log.hi) {
        static ps3_cap s_cap;
        if (ps3_cap_first(&s_cap, 400))
            fprintf(stderr, "[const-load] c[%u].%c = 0x%08X (method 0x%04X id=%u)\n", index, "xyzw"[comp], v, m,
                    slot);
    }
    // Comes after the log, so an index past the table is still printed but not stored.
    if (index >= RSX_DSP_CONSTANTS) return;
    d->transform_constants[index][comp] = v;
    // Counts components written, even when the value is unchanged.
    d->constants_write_count++;
}

void store_program(rsx_dispatch* d, uint32_t m, uint32_t v) {
    // The window's address gives just the word within an instruction; the instruction comes from
    // the slot register. Words must therefore arrive in order, as word 3 moves on to the next
    // slot.
    const uint32_t slot = reg(d, 0x1E9C), word = (m >> 2) & 3;
    // The 64-bit product stops a huge slot from wrapping into range: 0x40000000 * 4 would be 0 in
    // 32 bits.
    if ((uint64_t)slot * 4 < RSX_DSP_PROGRAM_WORDS) d->transform_program[slot * 4 + word] = v;
    // The slot saturates: a guest value never wraps it back to slot 0.
    if (word == 3 && slot != 0xFFFFFFFFu) d->regs[0x1E9C >> 2] = slot + 1;
}

void triggers(rsx_dispatch* d, uint32_t m, uint32_t v) {
    const rsx_dispatch_sinks& s = d->sinks;
    switch (m) {
    // A nonzero value opens a primitive and zero closes it. State is updated before sink_begin
    // runs, so the sink sees it current.
    case 0x1808:
        if (v != 0) {
            d->in_begin = 1;
            d->current_primitive = v;
            d->inline_bytes = 0;
            if (s.sink_begin) s.sink_begin(s.user, d, v);
        } else {
            d->in_begin = 0;
            // The collected array goes out before sink_end, and the byte count is cleared
            // afterwards, so the draw still falls inside its begin/end pair.
            if (d->inline_bytes && s.sink_inline_array) s.sink_inline_array(s.user, d, d->inline_buffer, d->inline_bytes);
            d->inline_bytes = 0;
            if (s.sink_end) s.sink_end(s.user, d);
        }
        break;
    case 0x1814:
        // The low 24 bits are the first vertex and the top byte is the count less one: 0x05000010
        // draws 6 from vertex 16.
        if (s.sink_draw_arrays) s.sink_draw_arrays(s.user, d, v & 0xFFFFFF, (v >> 24) + 1);
        break;
    case 0x1824:
        if (s.sink_draw_index) s.sink_draw_index(s.user, d, v & 0xFFFFFF, (v >> 24) + 1);
        break;
    case 0x1D94:
        if (s.sink_clear) s.sink_clear(s.user, d, v);
        break;
    case 0xE920:
    case 0xE924:
    case 0xE944:
        if (s.sink_flip) s.sink_flip(s.user, d, v);
        break;
    case 0x1818:
        // Words are stored high byte first whatever the host's order. 16384 of them fit; one more
        // is dropped along with those collected.
        if (d->inline_bytes + 4 <= RSX_DSP_INLINE_BYTES) {
            uint8_t* p = d->inline_buffer + d->inline_bytes;
            p[0] = (uint8_t)(v >> 24);
            p[1] = (uint8_t)(v >> 16);
            p[2] = (uint8_t)(v >> 8);
            p[3] = (uint8_t)v;
            d->inline_bytes += 4;
        } else {
            // The collected array is lost; later words start it again.
            d->inline_bytes = 0;
            d->inline_overflows++;
        }
        break;
    default:
        break;
    }
}

}  // namespace

void rsx_dispatch_init(rsx_dispatch* d, const rsx_dispatch_sinks* sinks) {
    if (!d) return;
    // Must precede the sink copy, which it would otherwise erase. It also clears write_counts, and
    // the presets below do not count as writes.
    memset(d, 0, sizeof *d);
    if (sinks) d->sinks = *sinks;
    d->regs[0x0324 >> 2] = 0x01010101u;
    d->regs[0x1834 >> 2] = 0x901u;
    d->regs[0x1D8C >> 2] = 0xFFFFFF00u;
}

void rsx_dispatch_method(rsx_dispatch* d, uint32_t method, uint32_t value) {
    // Drops the low two bits and those above bit 19, so 0x1815 acts as 0x1814.
    const uint32_t m = method & 0xFFFFCu;
    if (m > 0xFFFF) {
        static ps3_cap s_cap;
        if (ps3_cap_first(&s_cap, 8))
            fprintf(stderr, "[rsx-dispatch] method 0x%05X (arg 0x%08X) out of range -- dropped\n", m, value);
        return;
    }
    // Stored before anything is decoded, so the helpers and sinks below read registers that
    // already include this write.
    d->regs[m >> 2] = value;
    d->write_counts[m >> 2]++;
    if ((m >= 0x1500 && m <= 0x19FC) || (m >= 0x0A80 && m <= 0x0AFC) || (m >= 0x1E40 && m <= 0x1E7C))
        convert_attribute(d, m, value);
    // Both methods finish attribute 0, through its slot's w or the z of the three-float form.
    // Conversion has run by now, so the sink finds the slot complete.
    if (d->in_begin && ((m & 0xFFFF) == 0x1C0C || m == 0x1508) && d->sinks.sink_immediate_vertex)
        d->sinks.sink_immediate_vertex(d->sinks.user, d, value);
    if (m >= 0x1F00 && m <= 0x1F7C) store_constant(d, m, value);
    if (m >= 0x0B80 && m <= 0x0BFC) store_program(d, m, value);
    // Last, so a draw sees this write's full effect.
    triggers(d, m, value);
}

// A plain copy: no trigger fires and no attribute is converted.
void rsx_dispatch_seed_registers(rsx_dispatch* d, const uint32_t* words, uint32_t count) {
    if (!d || !words) return;
    if (count > RSX_DSP_REGS) count = RSX_DSP_REGS;
    memcpy(d->regs, words, (size_t)count * 4);
}

void rsx_dispatch_seed_transform_program(rsx_dispatch* d, const uint32_t* words, uint32_t count) {
    if (!d || !words) return;
    if (count > RSX_DSP_PROGRAM_WORDS) count = RSX_DSP_PROGRAM_WORDS;
    memcpy(d->transform_program, words, (size_t)count * 4);
}

void rsx_dispatch_seed_transform_constants(rsx_dispatch* d, const uint32_t* words, uint32_t count) {
    if (!d || !words) return;
    // count is in words, four to a constant, so the limit is 2048.
    if (count > RSX_DSP_CONSTANTS * 4) count = RSX_DSP_CONSTANTS * 4;
    memcpy(d->transform_constants, words, (size_t)count * 4);
    d->constants_write_count++;
}

uint32_t rsx_dsp_clear_color(const rsx_dispatch* d) { return reg(d, 0x1D90); }
uint32_t rsx_dsp_clear_zstencil(const rsx_dispatch* d) { return reg(d, 0x1D8C); }
uint32_t rsx_dsp_vertex_data_base_offset(const rsx_dispatch* d) { return reg(d, 0x1738); }
uint32_t rsx_dsp_vertex_data_base_index(const rsx_dispatch* d) { return reg(d, 0x173C); }
uint32_t rsx_dsp_shader_control(const rsx_dispatch* d) { return reg(d, 0x1D60); }
uint32_t rsx_dsp_vp_start(const rsx_dispatch* d) { return reg(d, 0x1EA0); }
uint32_t rsx_dsp_restart_index(const rsx_dispatch* d) { return reg(d, 0x1DB0); }

uint32_t rsx_dsp_fragment_program(const rsx_dispatch* d, uint32_t* in_main) {
    const uint32_t w = reg(d, 0x8E4);
    // The low two bits name the memory and are not part of the offset: 0x12302 is offset 0x12300
    // in main memory.
    if (in_main) *in_main = (w & 3) == 2;
    return w & ~3u;
}

uint32_t rsx_dsp_restart_index_enabled(const rsx_dispatch* d, uint32_t indices_are_32bit) {
    if (reg(d, 0x1DAC) == 0) return 0;
    if (indices_are_32bit) return 1;
    // A 16-bit index can never equal a restart value above 0xFFFF, so restart counts as off then.
    return (reg(d, 0x1DB0) >> 16) == 0;
}

void rsx_dsp_vertex_default(const rsx_dispatch* d, uint32_t attribute, float out[4]) {
    out[0] = out[1] = out[2] = 0.0f;
    out[3] = 1.0f;
    if (attribute > 15) return;
    const uint32_t* w = &d->regs[(0x1C00 + 16 * attribute) >> 2];
    // Four zero words are taken as unset, so a slot written as all zeros also yields w = 1.
    if ((w[0] | w[1] | w[2] | w[3]) == 0) return;
    for (int k = 0; k < 4; k++) out[k] = u2f(w[k]);
}

void rsx_dsp_get_surface(const rsx_dispatch* d, rsx_dsp_surface* o) {
    memset(o, 0, sizeof *o);
    const uint32_t fmt = reg(d, 0x208);
    o->color_format = fmt & 0x1F;
    o->depth_format = (fmt >> 5) & 7;
    o->surface_type = (fmt >> 8) & 0xF;
    o->antialias = (fmt >> 12) & 0xF;
    o->sample_x = (o->antialias >= 3 && o->antialias <= 5) ? 2 : 1;
    // The mask skips the field's lowest bit, so this matches antialias 4 and 5, while x doubles
    // for 3, 4 and 5.
    o->sample_y = (fmt & 0xE000) == 0x4000 ? 2 : 1;
    const uint32_t sx = o->sample_x == 2, sy = o->sample_y == 2;
    const uint32_t h = reg(d, 0x200), v = reg(d, 0x204);
    // The clip rectangle is scaled from pixels to samples: width 640 becomes 1280 when sample_x is
    // 2.
    o->clip_x = (h & 0xFFFF) << sx;
    o->clip_width = (h >> 16) << sx;
    o->clip_y = (v & 0xFFFF) << sy;
    o->clip_height = (v >> 16) << sy;
    // The four colour targets' registers are not evenly spaced, so each is looked up by index.
    static const uint16_t offs[4] = {0x210, 0x218, 0x288, 0x28C};
    static const uint16_t pitches[4] = {0x20C, 0x21C, 0x280, 0x284};
    static const uint16_t dmas[4] = {0x194, 0x18C, 0x1B4, 0x1B8};
    for (int i = 0; i < 4; i++) {
        o->color_offset[i] = reg(d, offs[i]);
        o->pitch[i] = reg(d, pitches[i]);
        o->color_main[i] = reg(d, dmas[i]) == 0xFEED0001u;
    }
    o->color_target = reg(d, 0x220);
    o->depth_offset = reg(d, 0x214);
    o->depth_pitch = reg(d, 0x22C);
    o->depth_main = reg(d, 0x198) == 0xFEED0001u;
}

void rsx_dsp_get_viewport(const rsx_dispatch* d, rsx_dsp_viewport* o) {
    const uint32_t h = reg(d, 0xA00), v = reg(d, 0xA04);
    o->x = h & 0xFFFF;
    o->width = h >> 16;
    o->y = v & 0xFFFF;
    o->height = v >> 16;
    for (uint32_t k = 0; k < 4; k++) {
        o->scale[k] = reg(d, 0xA30 + 4 * k);
        o->offset[k] = reg(d, 0xA20 + 4 * k);
    }
}

void rsx_dsp_get_vertex_attr(const rsx_dispatch* d, uint32_t i, rsx_dsp_vertex_attr* o) {
    memset(o, 0, sizeof *o);
    if (i > 15) return;
    // Format 0x0C32 decodes to type 2, size 3, stride 12. The offset word's top bit is the
    // location.
    const uint32_t f = reg(d, 0x1740 + 4 * i), off = reg(d, 0x1680 + 4 * i);
    o->type = f & 7;
    o->size = (f >> 4) & 0xF;
    o->stride = (f >> 8) & 0xFF;
    o->frequency = f >> 16;
    o->offset = off & 0x7FFFFFFF;
    o->location = off >> 31;
}

namespace {

// The fields fragment and vertex units share.
template <typename T>
void texture_common(T* o, uint32_t offset, uint32_t format, uint32_t address, uint32_t control0, uint32_t filter,
                    uint32_t rect, uint32_t border, uint32_t control3) {
    // rect packs width over height, 0x02000100 being 512 by 256; control3 packs a 20-bit pitch
    // under a 12-bit depth.
    o->enabled = control0 >> 31;
    o->offset = offset & 0x7FFFFFFF;
    o->main_memory = (format & 3) == 2;
    o->format = (format >> 8) & 0xFF;
    o->dimension = (format >> 4) & 0xF;
    o->cube = (format >> 2) & 1;
    o->mipmaps = format >> 16;
    o->width = rect >> 16;
    o->height = rect & 0xFFFF;
    o->pitch = control3 & 0xFFFFF;
    o->depth = control3 >> 20;
    o->address = address;
    o->filter = filter;
    o->control0 = control0;
    o->border = border;
}

}  // namespace

void rsx_dsp_get_texture(const rsx_dispatch* d, uint32_t u, rsx_dsp_texture* o) {
    memset(o, 0, sizeof *o);
    // An unknown unit leaves the zeroed record, which reads as disabled.
    if (u > 15) return;
    const uint32_t b = 0x1A00 + 32 * u;
    // Word +16 holds the remap here, so control3 comes from its own bank at 0x1840, 4 bytes per
    // unit.
    texture_common(o, reg(d, b), reg(d, b + 4), reg(d, b + 8), reg(d, b + 12), reg(d, b + 20), reg(d, b + 24),
                   reg(d, b + 28), reg(d, 0x1840 + 4 * u));
    o->remap = reg(d, b + 16);
}

void rsx_dsp_get_vertex_texture(const rsx_dispatch* d, uint32_t u, rsx_dsp_vertex_texture* o) {
    memset(o, 0, sizeof *o);
    if (u > 3) return;
    const uint32_t b = 0x900 + 32 * u;
    // Vertex units keep control3 at +16 and have no remap.
    texture_common(o, reg(d, b), reg(d, b + 4), reg(d, b + 8), reg(d, b + 12), reg(d, b + 20), reg(d, b + 24),
                   reg(d, b + 28), reg(d, b + 16));
}

void rsx_dsp_get_index_array(const rsx_dispatch* d, rsx_dsp_index_array* o) {
    o->offset = reg(d, 0x181C);
    o->location = reg(d, 0x1820) & 0xF;
    // Zero in bits 4 to 11 means 32-bit indices: 0x01 is location 1 with 32-bit, 0x11 the same
    // with 16-bit.
    o->is32 = (reg(d, 0x1820) & 0xFF0) == 0;
}
