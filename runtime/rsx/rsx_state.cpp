// The state record and the direct path's method decoding.
#include "runtime/rsx/rsx_state.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "runtime/core/switches.h"
#include "runtime/core/vm.h"
#include "runtime/core/vm_access.h"
#include "runtime/diag/ps3_milestone.h"
#include "runtime/hle/gcm/cellGcmSys.h"
#include "runtime/rsx/rsx_vertex.h"

// These registers live outside rsx_state, so rsx_state_init does not reset them. Methods 0x180,
// 0x1A4, 0x1D6C and 0x50 set them in this order; notify and release read the first three when
// their own methods arrive.
uint32_t s_notify_ctx;
uint32_t s_sem_ctx;
uint32_t s_sem_off;
uint32_t g_rsx_last_reference;

namespace {

// With this value in s_sem_ctx, release resolves its offset through the IO mapping instead of
// adding it to ppu_hle_inject_base.
constexpr uint32_t DMA_MAIN = 0xFEED0001u;
// Borrowed, not copied: the table must stay alive while it is set. Null means no backend, and
// methods then just update the state.
const rsx_backend* s_backend;

// Reinterprets the bits without converting the number: 0x3F800000 gives 1.0.
float u2f(uint32_t u) {
    float f;
    memcpy(&f, &u, 4);
    return f;
}

bool load_dbg() { return PS3_SWITCH("LOAD_DBG"); }
bool tconst_all() { return PS3_SWITCH("TCONST_ALL"); }
bool tconst_dbg() { return PS3_SWITCH("TCONST_DBG") || tconst_all(); }
bool seq_dbg() { return PS3_SWITCH("SEQ_DBG"); }

// The method diagnostics VPSEL, MTDBG, SURFDBG, MVPDBG and VDATA_DBG, read
// once, when the first state record is made; only the methods they print
// test them, as a plain load.
struct state_switches {
    // any is the OR of the other five, so draw tests one flag before it calls draw_lines.
    bool vpsel, mtdbg, surfdbg, mvpdbg, vdata, any;
};

// All false until the first rsx_state_init, so methods handled before that print none of these
// lines.
state_switches s_diag;

void read_diag_switches() {
    // The initialiser of this static runs once. Later calls copy the same values, so changing a
    // switch after the first state record has no effect here.
    static const state_switches s = [] {
        state_switches d{PS3_SWITCH("VPSEL"), PS3_SWITCH("MTDBG"), PS3_SWITCH("SURFDBG"), PS3_SWITCH("MVPDBG"),
                         PS3_SWITCH("VDATA_DBG"), false};
        d.any = d.vpsel || d.mtdbg || d.surfdbg || d.mvpdbg || d.vdata;
        return d;
    }();
    s_diag = s;
}

inline const state_switches& diag_sw() { return s_diag; }

// The diagnostic lines of one method, after the state took it.
[[gnu::cold, gnu::noinline]] void method_lines(const rsx_state* s, uint32_t m, uint32_t v) {
    const state_switches& d = diag_sw();
    if (d.vpsel && (m == 0x1E9C || m == 0x1EA0)) {
        // Two caps, so that a flood of load lines cannot use up the allowance of the start lines.
        static ps3_cap s_load, s_start;
        if (m == 0x1E9C ? ps3_cap_first(&s_load, 120) : ps3_cap_first(&s_start, 120))
            fprintf(stderr, "[VPSEL] %s slot=%u @+%llu\n", m == 0x1E9C ? "LOAD " : "START", v,
                    (unsigned long long)v * 16);
    }
    if (d.mtdbg) {
        static ps3_cap s_stencil, s_h, s_v;
        if (m == 0x328 && ps3_cap_first(&s_stencil, 40)) fprintf(stderr, "[MTDBG] stencil enable=%u\n", v);
        if (m == 0x8C0 && ps3_cap_first(&s_h, 40))
            fprintf(stderr, "[MTDBG] scissor H x=%u w=%u\n", s->scissor_x, s->scissor_width);
        if (m == 0x8C4 && ps3_cap_first(&s_v, 40))
            fprintf(stderr, "[MTDBG] scissor V y=%u h=%u\n", s->scissor_y, s->scissor_height);
    }
    if (d.surfdbg) {
        if (m == 0x210) {
            // Remembers up to 64 different offsets and prints each once. When the table is full,
            // new offsets go unprinted.
            static uint32_t s_seen[64], s_count;
            bool seen = false;
            for (uint32_t i = 0; i < s_count; i++) seen |= s_seen[i] == v;
            if (!seen && s_count < 64) {
                s_seen[s_count++] = v;
                fprintf(stderr, "[SURF] A color offset -> 0x%08X%c", v, '\n');
            }
        }
        const char target = m == 0x218 ? 'B' : m == 0x288 ? 'C' : m == 0x28C ? 'D' : 0;
        if (target) fprintf(stderr, "[SURF] %c color offset -> 0x%08X\n", target, v);
    }
    if (d.vdata && m >= 0x1C00 && m <= 0x1CFC) {
        static ps3_cap s_cap;
        if (ps3_cap_first(&s_cap, 400))
            fprintf(stderr, "[VDATA4F] attr=%u lane=%u = %.4f%c", (m - 0x1C00) >> 4, (m >> 2) & 3, (double)u2f(v),
                    '\n');
    }
}

// VPSEL's draw line (new pairs of program start and texture 0, 96 at most)
// and MVPDBG's constants at the first draw into colour offset 0xCC0000.
[[gnu::cold, gnu::noinline]] void draw_lines(const rsx_state* s, uint32_t count) {
    const state_switches& d = diag_sw();
    if (d.vpsel) {
        static uint64_t s_pairs[96];
        static uint32_t s_pair_count;
        // Program start in the upper half and texture offset in the lower, so one comparison tests
        // both.
        const uint64_t pair = (uint64_t)s->program_start << 32 | s->textures[0].offset;
        bool seen = false;
        for (uint32_t i = 0; i < s_pair_count; i++) seen |= s_pairs[i] == pair;
        if (!seen && s_pair_count < 96) {
            s_pairs[s_pair_count++] = pair;
            fprintf(stderr, "[VPSEL] DRAW tpstart=%u (@+%llu) tex0=0x%08X n=%u%c", s->program_start,
                    (unsigned long long)s->program_start * 16, s->textures[0].offset, count, '\n');
        }
    }
    // Cleared by nothing, so the constants are dumped once per process.
    static bool s_mvp_done;
    if (d.mvpdbg && !s_mvp_done && s->color_offset[0] == 0xCC0000) {
        s_mvp_done = true;
        for (uint32_t c = 0; c < RSX_STATE_CONSTANTS; c++) {
            const uint32_t* k = s->constants[c];
            // Tests bits, not values: a row of four zero words is skipped, but one holding -0.0
            // (0x80000000) is printed.
            if (!(k[0] | k[1] | k[2] | k[3])) continue;
            fprintf(stderr, "[MVP] c[%3d] = %10.4f %10.4f %10.4f %10.4f\n", (int)c, (double)u2f(k[0]),
                    (double)u2f(k[1]), (double)u2f(k[2]), (double)u2f(k[3]));
        }
    }
}

// Takes the slot unchecked; store_constant and rsx_write_transform_constants_be reject slots
// beyond the array when words arrive.
void set_load_slot(rsx_state* s, uint32_t v) {
    s->constant_load_slot = v;
    static ps3_cap s_cap;
    if (load_dbg() && ps3_cap_first(&s_cap, 200)) fprintf(stderr, "[LOAD] transform_constant_load = %u\n", v);
}

// Constant change tracking: `n` changed words over slots lo to hi.
void track_constants(rsx_state* s, uint32_t lo, uint32_t hi, uint32_t n) {
    // The range covers the changes since the last draw, which closes it. constant_changes keeps
    // running across draws, and constant_first_change holds its value from before the range
    // opened. With the counter at 10, changing one word in slot 6 and one in slot 4 gives lo 4, hi
    // 6, first change 10 and a counter of 12.
    if (s->constant_range_valid) {
        if (lo < s->constant_lo) s->constant_lo = lo;
        if (hi > s->constant_hi) s->constant_hi = hi;
    } else {
        s->constant_first_change = s->constant_changes;
        s->constant_lo = lo;
        s->constant_hi = hi;
        s->constant_range_valid = 1;
    }
    s->constant_changes += n;
}

void note_constant(const rsx_state* s, uint32_t slot, uint32_t lane, uint32_t v) {
    // TCONST_ALL covers every slot with a limit from TCONST_MAX (64 by default); TCONST_DBG alone
    // covers slots 12 to 30 with a limit of 400.
    if (tconst_all()) {
        static const uint64_t s_max = ps3_env_u64("TCONST_MAX", 64);
        static ps3_cap s_cap;
        if (ps3_cap_first(&s_cap, s_max))
            fprintf(stderr, "[TCONST] load=%u slot=%u lane=%u = %.4f\n", s->constant_load_slot, slot, lane,
                    (double)u2f(v));
    } else if (tconst_dbg() && slot >= 12 && slot <= 30) {
        static ps3_cap s_cap;
        if (ps3_cap_first(&s_cap, 400))
            fprintf(stderr, "[TCONST] load=%u slot=%u lane=%u = %.4f\n", s->constant_load_slot, slot, lane,
                    (double)u2f(v));
    }
    if (seq_dbg() && slot == 256 && lane == 0) {
        static ps3_cap s_cap;
        if (ps3_cap_first(&s_cap, 500))
            fprintf(stderr, "[SEQ] upload c256.x=%.4f (load=%u)\n", (double)u2f(v), s->constant_load_slot);
    }
}

void store_constant(rsx_state* s, uint32_t m, uint32_t v) {
    // The window 0x1F00 to 0x1F7C holds eight slots of four words. With load slot 4, method 0x1F14
    // gives slot 5, lane 1. The sum is made in 64 bits so that a load slot near 2^32 cannot wrap
    // round to a low slot.
    const uint64_t slot = (uint64_t)s->constant_load_slot + ((m - 0x1F00) >> 4);
    const uint32_t lane = (m >> 2) & 3;
    if (slot >= RSX_STATE_CONSTANTS) return;
    // Comes before the comparison, so the trace also shows words that rewrite the same value.
    note_constant(s, (uint32_t)slot, lane, v);
    // An unchanged word neither widens the range nor moves the counter.
    if (s->constants[slot][lane] == v) return;
    s->constants[slot][lane] = v;
    track_constants(s, (uint32_t)slot, (uint32_t)slot, 1);
}

void notify(uint32_t) {
    // Eight context values are accepted, and they count downwards: 0x66604208 gives slot 7 and
    // 0x6660420F slot 0. Slots lie 64 bytes apart, so slot 7 is at IO offset 0x0F1001C0. Other
    // contexts are ignored.
    if (s_notify_ctx < 0x66604208u || s_notify_ctx > 0x6660420Fu) return;
    const uint32_t slot = 7 - (s_notify_ctx & 7);
    const uint32_t ea = gcm_io_offset_to_ea(0x0F100000u + slot * 64);
    static ps3_cap s_cap;
    if (ps3_cap_first(&s_cap, 4)) fprintf(stderr, "[RSX] NOTIFY slot %u -> ea 0x%08X\n", slot, ea);
    if (!ea) return;
    // Sixteen bytes are written: the time scaled by 1000000 as a high and a low word, then two
    // zero words.
    const uint64_t ns = ps3_ms_now() * 1000000ull;
    vm_write32(ea, (uint32_t)(ns >> 32));
    vm_write32((uint64_t)ea + 4, (uint32_t)ns);
    vm_write32((uint64_t)ea + 8, 0);
    vm_write32((uint64_t)ea + 12, 0);
}

void release(uint32_t m, uint32_t v) {
    const bool back_end = m == 0x1D70;
    // The back end's release arrives with bytes 0 and 2 exchanged.
    const uint32_t value = back_end ? (v & 0xFF00FF00u) | (v & 0xFFu) << 16 | ((v >> 16) & 0xFFu) : v;
    uint32_t ea;
    if (s_sem_ctx == DMA_MAIN) {
        // An offset that the IO mapping does not resolve drops the release.
        ea = gcm_io_offset_to_ea(s_sem_off);
        if (!ea) return;
    } else {
        // For other contexts the low 24 bits are the offset from ppu_hle_inject_base. The
        // bookkeeping below, for the back end alone, serves the log and does not affect the write.
        const uint32_t off = s_sem_off & 0xFFFFFF;
        ea = ppu_hle_inject_base + off;
        if (back_end) {
            static uint32_t s_seen[64], s_seen_count;
            bool seen = false;
            for (uint32_t i = 0; i < s_seen_count; i++) seen |= s_seen[i] == off;
            if (!seen && s_seen_count < 64) {
                s_seen[s_seen_count++] = off;
                fprintf(stderr, "[RSX] first back-end release @off 0x%X val 0x%08X\n", off, value);
            }
            static ps3_cap s_cap;
            if (ps3_cap_first(&s_cap, 8))
                fprintf(stderr, "[RSX] label write @0x%08X = 0x%08X (sync fence, raw 0x%08X)\n", ea, value, v);
        }
    }
    vm_write32(ea, value);
}

// A zero ends the primitive; another value is the primitive type and starts one. On a start, the
// groups changed since the last one go to the backend before a draw can follow.
void begin(rsx_state* s, uint32_t v) {
    if (v == 0) {
        s->in_begin = 0;
        return;
    }
    s->primitive = v;
    s->in_begin = 1;
    s->begin_count++;
    const rsx_backend* b = s_backend;
    // Returns with the dirty flags still set, so a backend installed later receives the
    // accumulated state at its first begin.
    if (!b) return;
    void* u = b->user;
    if (s->surface_dirty && b->set_render_target) b->set_render_target(u, s);
    if (s->viewport_dirty && b->latch_viewport) b->latch_viewport(u, s);
    if (s->blend_dirty && b->latch_blend) b->latch_blend(u, s);
    if ((s->depth_dirty || s->stencil_dirty) && b->latch_depth_stencil) b->latch_depth_stencil(u, s);
    if (s->color_mask_dirty && b->latch_color_mask) b->latch_color_mask(u, s);
    if (s->alpha_dirty && b->latch_alpha_test) b->latch_alpha_test(u, s);
    if (s->program_dirty && b->latch_programs) b->latch_programs(u, s);
    if (s->arrays_dirty && b->latch_vertex_arrays) b->latch_vertex_arrays(u, s);
    if (s->texture_dirty && b->bind_texture) {
        // texture_dirty says that some unit changed; the flag of the unit itself picks those to
        // bind, so unchanged textures are not bound again.
        for (uint32_t t = 0; t < 16; t++) {
            if (!s->textures[t].dirty) continue;
            b->bind_texture(u, t, &s->textures[t]);
            s->textures[t].dirty = 0;
        }
    }
    // The group flags drop even where the table has no callback for them, so such a change is not
    // offered again.
    s->surface_dirty = s->viewport_dirty = s->blend_dirty = s->depth_dirty = s->stencil_dirty = 0;
    s->texture_dirty = s->arrays_dirty = s->color_mask_dirty = s->alpha_dirty = s->program_dirty = 0;
}

void clear(rsx_state* s, uint32_t v) {
    static ps3_cap s_first;
    bool printed = false;
    if (ps3_cap_first(&s_first, 12)) {
        fprintf(stderr, "[RSX] CLEAR_SURFACE mask=0x%X color=0x%08X\n", v, s->clear_color);
        printed = true;
    }
    // Beyond the first 12 clears, a line appears just for a mask not met before, up to 16 masks.
    // printed stops one clear from giving two lines.
    static uint32_t s_masks[16], s_mask_count;
    bool seen = false;
    for (uint32_t i = 0; i < s_mask_count; i++) seen |= s_masks[i] == v;
    if (!seen && s_mask_count < 16) {
        s_masks[s_mask_count++] = v;
        if (!printed) fprintf(stderr, "[RSX] CLEAR_SURFACE new mask=0x%X color=0x%08X\n", v, s->clear_color);
    }
    const rsx_backend* b = s_backend;
    // Stencil is the low byte and depth the upper 24 bits over 2^24 - 1: 0xFFFFFF00 clears to
    // depth 1.0 and stencil 0.
    if (b && b->clear)
        b->clear(b->user, v, s->clear_color, s->clear_zstencil & 0xFF,
                 (float)(s->clear_zstencil >> 8) / 16777215.0f);
}

void draw(rsx_state* s, uint32_t m, uint32_t v) {
    // The word packs the first element in 24 bits and the count less one in the top 8: 0x05000010
    // is 6 elements from 16. One word thus draws 1 to 256 elements.
    const uint32_t first = v & 0xFFFFFF, count = (v >> 24) + 1;
    const rsx_backend* b = s_backend;
    if (m == 0x1814) {
        static ps3_cap s_cap;
        if (ps3_cap_first(&s_cap, 32))
            fprintf(stderr, "[RSX] DRAW_ARRAYS prim=%u first=%u count=%u\n", s->primitive, first, count);
        if (ps3_ms_active()) ps3_ms("rsx:draw_arrays");
        if (b && b->draw_arrays) b->draw_arrays(b->user, s->primitive, first, count);
    } else {
        static ps3_cap s_cap;
        if (ps3_cap_first(&s_cap, 8))
            fprintf(stderr, "[RSX] DRAW_INDEX_ARRAY prim=%u first=%u count=%u idxoff=0x%X dma=0x%X\n", s->primitive,
                    first, count, s->index_offset, s->index_format);
        if (ps3_ms_active()) ps3_ms("rsx:draw_indexed");
        if (b && b->draw_indexed) b->draw_indexed(b->user, s->primitive, first, count);
    }
    if (__builtin_expect(diag_sw().any, 0)) draw_lines(s, count);
    if (seq_dbg()) {
        static ps3_cap s_cap;
        if (ps3_cap_first(&s_cap, 500))
            fprintf(stderr, "[SEQ] DRAW surf0=0x%X c256.x=%.4f c257.y=%.4f\n", s->color_offset[0],
                    (double)u2f(s->constants[256][0]), (double)u2f(s->constants[257][1]));
    }
    // Closed after the callback, so the backend can still read the changed range during the draw.
    // The next changed constant opens a new one.
    s->constant_range_valid = 0;
}

// Surface methods; false for an offset of the surface block it does not know.
bool surface(rsx_state* s, uint32_t m, uint32_t v) {
    // Clip words carry the origin in the low half and the size in the high half: 0x05000000 is
    // origin 0, size 1280. An unlisted offset returns before the dirty flag is set, and
    // rsx_process_method reports it as -1.
    switch (m) {
    case 0x200: s->clip_x = v & 0xFFFF, s->clip_width = v >> 16; break;
    case 0x204: s->clip_y = v & 0xFFFF, s->clip_height = v >> 16; break;
    case 0x208: s->surface_format = v; break;
    case 0x20C: s->color_pitch[0] = v; break;
    case 0x210: s->color_offset[0] = v; break;
    case 0x214: s->depth_offset = v; break;
    case 0x218: s->color_offset[1] = v; break;
    case 0x21C: s->color_pitch[1] = v; break;
    case 0x220: s->color_target = v; break;
    case 0x22C: s->depth_pitch = v; break;
    case 0x280: s->color_pitch[2] = v; break;
    case 0x284: s->color_pitch[3] = v; break;
    case 0x288: s->color_offset[2] = v; break;
    case 0x28C: s->color_offset[3] = v; break;
    default: return false;
    }
    s->surface_dirty = 1;
    if (__builtin_expect(diag_sw().surfdbg, 0)) method_lines(s, m, v);
    return true;
}

// One register of a texture unit: its eight fields in method order.
void texture_field(rsx_state* s, uint32_t* const fields[8], uint32_t* unit_dirty, uint32_t m, uint32_t v) {
    // Units are 32 bytes apart, so bits 2 to 4 of the method number the word within the unit. Word
    // 0, the offset, loses its top bit.
    const uint32_t k = (m >> 2) & 7;
    *fields[k] = k == 0 ? v & 0x7FFFFFFF : v;
    *unit_dirty = 1;
    s->texture_dirty = 1;
}

// A fragment unit's eight fields lie in method order, so the field is the
// method's word within the unit.
static_assert(offsetof(rsx_texture_unit, border) == 7 * sizeof(uint32_t), "fields in method order");

void fragment_texture(rsx_state* s, uint32_t m, uint32_t v) {
    // For 0x1A48 this is unit 2, and k below is 2. The range 0x1A00 to 0x1BFF gives units 0 to 15.
    rsx_texture_unit& t = s->textures[(m - 0x1A00) >> 5];
    const uint32_t k = (m >> 2) & 7;
    const uint32_t field = k == 0 ? v & 0x7FFFFFFF : v;
    // Writes by byte offset, so reordering the first eight members of rsx_texture_unit would send
    // registers to the wrong fields.
    memcpy(reinterpret_cast<uint8_t*>(&t) + 4 * k, &field, 4);
    t.dirty = 1;
    s->texture_dirty = 1;
}

void vertex_texture(rsx_state* s, uint32_t m, uint32_t v) {
    rsx_vertex_texture_unit& t = s->vertex_textures[(m - 0x900) >> 5];
    // The order of this table, not that of the struct, ties methods to fields: control3 answers to
    // word 4 and border to word 7. The method range gives units 0 to 3.
    uint32_t* const fields[8] = {&t.offset, &t.format, &t.address, &t.control0,
                                 &t.control3, &t.filter, &t.image_rect, &t.border};
    texture_field(s, fields, &t.dirty, m, v);
}

// The write position saturates below 2^32, so no guest value brings it back
// into the program from beyond its end.
constexpr uint32_t PROGRAM_POS_MAX = 0xFFFFFFFCu;

void program_word(rsx_state* s, uint32_t v) {
    // Words beyond the program store are dropped, but the position still advances and they still
    // count in program_words. program_high_water can therefore exceed RSX_STATE_PROGRAM_BYTES, and
    // a reader has to clamp it.
    if (s->program_write_pos <= RSX_STATE_PROGRAM_BYTES - 4) s->program[s->program_write_pos / 4] = v;
    if (s->program_write_pos < PROGRAM_POS_MAX) s->program_write_pos += 4;
    if (s->program_write_pos > s->program_high_water) s->program_high_water = s->program_write_pos;
    s->program_words++;
    s->program_changed = 1;
}

void array_format(rsx_state* s, uint32_t m, uint32_t v) {
    // One word per array. A format of 0x1432 reads as type 2, size 3, stride 20 and frequency 0.
    // Size 0 switches the array off, and fetches then return the immediate value.
    rsx_vertex_array& a = s->arrays[(m - 0x1740) >> 2];
    a.format = v;
    a.type = v & 0xF;
    a.size = (v >> 4) & 0xF;
    a.stride = (v >> 8) & 0xFF;
    a.frequency = v >> 16;
    a.enabled = a.size != 0;
    s->arrays_dirty = 1;
}

void array_offset(rsx_state* s, uint32_t m, uint32_t v) {
    s->arrays[(m - 0x1680) >> 2].offset = v;
    s->arrays_dirty = 1;
}

// Sixteen bytes per attribute: 0x1C14 is attribute 1, lane 1.
void immediate(rsx_state* s, uint32_t m, uint32_t v) { s->immediate[(m - 0x1C00) >> 4][(m >> 2) & 3] = u2f(v); }

void viewport_vector(rsx_state* s, uint32_t m, uint32_t v) {
    if (m < 0xA30) s->viewport_offset[(m - 0xA20) >> 2] = u2f(v);
    else s->viewport_scale[(m - 0xA30) >> 2] = u2f(v);
}

// A run of big-endian words from `m` up through one register block, each
// word handed to `one`.
template <void (*One)(rsx_state*, uint32_t, uint32_t)>
void block_run(rsx_state* s, uint32_t m, const uint32_t* w, uint32_t n) {
    // Does no range check; the caller has to make sure that the whole run stays inside the block
    // that One handles.
    for (uint32_t i = 0; i < n; i++) One(s, m + 4 * i, vm_bswap32(w[i]));
}

}  // namespace

// Clears the record, then sets the fields whose start value is not zero. The backend pointer and
// the notify and semaphore registers are left as they were.
void rsx_state_init(rsx_state* s) {
    if (!s) return;
    read_diag_switches();
    memset(s, 0, sizeof *s);
    s->viewport_width = 1280;
    s->viewport_height = 720;
    s->depth_far = 1.0f;
    s->scissor_width = s->scissor_height = 4096;
    s->depth_func = 1;
    s->depth_write = 1;
    s->stencil_func = 0x207;
    s->stencil_mask = 0xFF;
    s->stencil_fail = s->stencil_zfail = s->stencil_pass = 0x1E00;
    s->cull_face = 1;
    s->color_mask = 0x01010101u;
    s->color_mask_dirty = 1;
    s->alpha_func = 0x207;
    s->alpha_dirty = 1;
    // An attribute that was never written therefore reads as 0, 0, 0, 1.
    for (auto& a : s->immediate) a[3] = 1.0f;
    s->shader_control = 0x40;
    // With the mask and alpha flags above, these mark every group that begin latches, so the first
    // begin sends the backend the full default state.
    s->program_dirty = 1;
    s->surface_dirty = s->viewport_dirty = s->blend_dirty = s->depth_dirty = s->stencil_dirty = 1;
    s->texture_dirty = s->arrays_dirty = 1;
}

// Replaces the table without touching a state record. Groups already latched are not marked again,
// so a table installed in mid-stream sees just later changes.
void rsx_set_backend(const rsx_backend* table) { s_backend = table; }
const rsx_backend* rsx_get_backend(void) { return s_backend; }

// Takes the value in host byte order and returns 0 for a method it knows, -1 otherwise. The
// register blocks are tested by range first; single registers go through the switch.
int rsx_process_method(rsx_state* s, uint32_t method, uint32_t v) {
    const uint32_t m = method;
    if ((m >= 0x200 && m <= 0x23C) || (m >= 0x280 && m <= 0x28C)) return surface(s, m, v) ? 0 : -1;
    // The upper bounds of some ranges take in unaligned methods; masking the low two bits sends
    // these to the word that holds them.
    if (m >= 0x1A00 && m <= 0x1BFF) {
        fragment_texture(s, m & ~3u, v);
        return 0;
    }
    if (m >= 0x900 && m <= 0x97F) {
        vertex_texture(s, m & ~3u, v);
        return 0;
    }
    if (m >= 0x1840 && m <= 0x187F) {
        // One word per unit here, unlike the 32-byte blocks at 0x1A00: 0x1848 sets control3 of
        // unit 2.
        rsx_texture_unit& t = s->textures[(m - 0x1840) >> 2];
        t.control3 = v;
        t.dirty = 1;
        s->texture_dirty = 1;
        return 0;
    }
    if (m >= 0x1740 && m <= 0x177F) {
        array_format(s, m, v);
        return 0;
    }
    if (m >= 0x1680 && m <= 0x16BF) {
        array_offset(s, m, v);
        return 0;
    }
    // The address within this window is not used: words are stored in order of arrival at the
    // position that 0x1E9C set.
    if (m >= 0xB80 && m <= 0xBFC) {
        program_word(s, v);
        return 0;
    }
    if (m >= 0x1F00 && m <= 0x1F7C) {
        store_constant(s, m & ~3u, v);
        return 0;
    }
    if (m >= 0x1C00 && m <= 0x1CFC) {
        immediate(s, m, v);
        if (__builtin_expect(diag_sw().vdata, 0)) method_lines(s, m, v);
        return 0;
    }
    if ((m >= 0xA20 && m <= 0xA2C) || (m >= 0xA30 && m <= 0xA3C)) {
        viewport_vector(s, m, v);
        return 0;
    }
    switch (m) {
    case 0x104: notify(v); return 0;
    case 0x180: s_notify_ctx = v; return 0;
    case 0x1A4:
        // Logs changes of context alone, so repeating the same value does not use up the cap.
        if (v != s_sem_ctx) {
            static ps3_cap s_cap;
            if (ps3_cap_first(&s_cap, 8)) fprintf(stderr, "[RSX] semaphore context dma = 0x%08X\n", v);
        }
        s_sem_ctx = v;
        return 0;
    case 0x1D6C: s_sem_off = v; return 0;
    case 0x50: g_rsx_last_reference = v; return 0;
    case 0x1D70: case 0x1D74: release(m, v); return 0;
    case 0xA00: s->viewport_x = v & 0xFFFF, s->viewport_width = v >> 16, s->viewport_dirty = 1; return 0;
    case 0xA04: s->viewport_y = v & 0xFFFF, s->viewport_height = v >> 16, s->viewport_dirty = 1; return 0;
    case 0x8C0:
        s->scissor_x = v & 0xFFFF, s->scissor_width = (v >> 16) + 1;
        if (__builtin_expect(diag_sw().mtdbg, 0)) method_lines(s, m, v);
        return 0;
    case 0x8C4:
        s->scissor_y = v & 0xFFFF, s->scissor_height = (v >> 16) + 1;
        if (__builtin_expect(diag_sw().mtdbg, 0)) method_lines(s, m, v);
        return 0;
    case 0x1D90: s->clear_color = v; return 0;
    case 0x1D8C: s->clear_zstencil = v; return 0;
    case 0x310: s->blend_enable = v != 0, s->blend_dirty = 1; return 0;
    case 0x314: s->blend_src = v, s->blend_dirty = 1; return 0;
    case 0x318: s->blend_dst = v, s->blend_dirty = 1; return 0;
    case 0x31C: s->blend_dirty = 1; return 0;
    case 0x320: s->blend_equation = v, s->blend_dirty = 1; return 0;
    case 0xA68: s->polygon_offset_enable = v != 0, s->depth_dirty = 1; return 0;
    case 0xA6C: s->depth_func = v, s->depth_dirty = 1; return 0;
    case 0xA70: s->depth_write = v != 0, s->depth_dirty = 1; return 0;
    case 0xA74: s->depth_test = v != 0, s->depth_dirty = 1; return 0;
    case 0xA78: s->polygon_offset_scale = v, s->depth_dirty = 1; return 0;
    case 0xA7C: s->polygon_offset_bias = v, s->depth_dirty = 1; return 0;
    case 0x328:
        s->stencil_test = v != 0, s->stencil_dirty = 1;
        if (__builtin_expect(diag_sw().mtdbg, 0)) method_lines(s, m, v);
        return 0;
    case 0x32C: s->stencil_dirty = 1; return 0;
    case 0x330: s->stencil_func = v, s->stencil_dirty = 1; return 0;
    case 0x334: s->stencil_ref = v, s->stencil_dirty = 1; return 0;
    case 0x338: s->stencil_mask = v, s->stencil_dirty = 1; return 0;
    case 0x33C: s->stencil_fail = v, s->stencil_dirty = 1; return 0;
    case 0x340: s->stencil_zfail = v, s->stencil_dirty = 1; return 0;
    case 0x344: s->stencil_pass = v, s->stencil_dirty = 1; return 0;
    case 0x183C: s->cull_enable = v != 0; return 0;
    case 0x1830: s->cull_face = v; return 0;
    case 0x1834: s->front_face = v; return 0;
    case 0x324: s->color_mask = v, s->color_mask_dirty = 1; return 0;
    case 0x304: s->alpha_test = v != 0, s->alpha_dirty = 1; return 0;
    case 0x308: s->alpha_func = v, s->alpha_dirty = 1; return 0;
    case 0x30C: s->alpha_ref = v, s->alpha_dirty = 1; return 0;
    case 0x1FC0: s->divider_modulo_mask = v; return 0;
    case 0x181C: s->index_offset = v; return 0;
    case 0x1820: s->index_format = v; return 0;
    case 0x1DAC: s->restart_enable = v; return 0;
    case 0x1DB0: s->restart_index = v; return 0;
    case 0x1D88: s->word_1d88 = v; return 0;
    case 0x1FF0: s->word_1ff0 = v; return 0;
    case 0x1FF4: s->word_1ff4 = v; return 0;
    case 0x1FF8: s->word_1ff8 = v; return 0;
    case 0x8E4:
        // shader_program keeps the whole word, while the offset drops the two low bits.
        s->shader_program = v;
        s->fragment_program_offset = v & ~3u;
        s->program_dirty = 1;
        return 0;
    case 0x1D60: s->shader_control = v, s->program_dirty = 1; return 0;
    case 0x1E9C:
        s->program_load_slot = v;
        // Slots are 16 bytes, so slot 3 starts at byte 48. A slot above 0x0FFFFFFF would overflow
        // the product and wrap to a low position; it saturates instead, and the words that follow
        // are dropped.
        s->program_write_pos = v <= PROGRAM_POS_MAX / 16 ? v * 16 : PROGRAM_POS_MAX;
        s->program_dirty = 1;
        if (__builtin_expect(diag_sw().vpsel, 0)) method_lines(s, m, v);
        return 0;
    case 0x1EA0:
        // program_changed is raised for a different start only, while program_dirty rises on each
        // write and makes the next begin latch the programs.
        if (v != s->program_start) s->program_changed = 1;
        s->program_start = v;
        s->program_dirty = 1;
        if (__builtin_expect(diag_sw().vpsel, 0)) method_lines(s, m, v);
        return 0;
    case 0x1EFC: set_load_slot(s, v); return 0;
    // Accepted without effect, so the caller does not see it as an unknown method.
    case 0x1FD8: return 0;
    case 0x1808: begin(s, v); return 0;
    case 0x1D94: clear(s, v); return 0;
    case 0x1814: case 0x1824: draw(s, m, v); return 0;
    case 0xE920: case 0xE924: return 0;
    default: return -1;
    }
}

// Takes words in guest byte order and swaps them. The shortcuts must leave the same state as
// sending the words one by one through rsx_process_method. Results of -1 are not passed on.
void rsx_process_methods_be(rsx_state* s, uint32_t m, const uint32_t* w, uint32_t n, int incrementing) {
    if (!s || !w) return;
    // The block handlers get the method unmasked, so unaligned runs take the slow loop.
    if (incrementing && n > 1 && !(m & 3)) {
        // Runs inside one register block skip the method search.
        const uint32_t last = m + 4 * (n - 1);
        // Both ends must lie in the block. A run that starts inside and leaves it goes through the
        // loop at the end, where each word finds its own handler.
        if (m >= 0x1C00 && last <= 0x1CFC) {
            block_run<immediate>(s, m, w, n);
            if (__builtin_expect(diag_sw().vdata, 0))
                for (uint32_t i = 0; i < n; i++) method_lines(s, m + 4 * i, vm_bswap32(w[i]));
            return;
        }
        if (m >= 0x1740 && last <= 0x177C) return block_run<array_format>(s, m, w, n);
        if (m >= 0x1680 && last <= 0x16BC) return block_run<array_offset>(s, m, w, n);
        // Offset and scale lie side by side, so one run may cover both.
        if (m >= 0xA20 && last <= 0xA3C) return block_run<viewport_vector>(s, m, w, n);
        if (m >= 0x1A00 && last <= 0x1BFC) return block_run<fragment_texture>(s, m, w, n);
    }
    // Without incrementing, the words all go to one method, such as successive draws to 0x1814.
    for (uint32_t i = 0; i < n; i++) rsx_process_method(s, incrementing ? m + 4 * i : m, vm_bswap32(w[i]));
}

// A bulk path for constant uploads. It returns 1 when the whole run has been dealt with, and 0
// with the state untouched, so the caller can then send the same words through
// rsx_process_methods_be.
int rsx_write_transform_constants_be(rsx_state* s, uint32_t method, const uint32_t* w, uint32_t count) {
    if (!s || !w) return 0;
    const bool load = method == 0x1EFC;
    uint32_t j, n;
    if (load) {
        // A run from 0x1EFC opens with the load slot; the next word falls on 0x1F00, the start of
        // the window, hence j = 0.
        j = 0;
        n = count ? count - 1 : 0;
    } else {
        if (method < 0x1F00 || method > 0x1F7C || (method & 3)) return 0;
        j = (method - 0x1F00) >> 2;
        n = count;
    }
    // The window has 32 words. A run that would pass its end is refused, since its later words
    // belong to other methods.
    if (n == 0 || n > 32 - j) return 0;
    // The trace lines come from the word-by-word path, so with these switches on the run is left
    // to it.
    if (tconst_dbg() || seq_dbg() || (load && load_dbg())) return 0;
    uint32_t slot = s->constant_load_slot;
    if (load) {
        slot = vm_bswap32(w[0]);
        // The window reaches up to 7 slots beyond the load slot, and 0xFFFFFFF8 + 7 is the last
        // sum that fits 32 bits.
        if (slot > 0xFFFFFFF8u) return 0;
        s->constant_load_slot = slot;
        w++;
    } else if (slot > 0xFFFFFFF8u) {
        return 0;
    }
    // Counts as handled: store_constant would drop these words too, and the load slot has been
    // kept.
    if (slot >= RSX_STATE_CONSTANTS) return 1;
    uint32_t* flat = &s->constants[0][0];
    uint32_t changed = 0, lo = 0, hi = 0;
    // Treats the slots as one flat array: slot 4 with j = 5 gives index 21, which is slot 5, lane
    // 1. The loop ends at the last constant, dropping the rest.
    for (uint32_t k = 0, index = slot * 4 + j; k < n && index < RSX_STATE_CONSTANTS * 4; k++, index++) {
        const uint32_t v = vm_bswap32(w[k]);
        if (flat[index] == v) continue;
        flat[index] = v;
        // Indices rise, so the first changed word gives the lowest slot and the latest one the
        // highest. The single call below then records the same range and count as one call per
        // word.
        if (!changed) lo = index / 4;
        hi = index / 4;
        changed++;
    }
    if (changed) track_constants(s, lo, hi, changed);
    return 1;
}

// Takes words in host byte order, unlike the _be functions. It returns the number of data words
// passed on, including those whose method was not known.
uint32_t rsx_process_command_buffer(rsx_state* s, const uint32_t* words, uint32_t bytes) {
    const uint32_t n = bytes / 4;
    if (!s || !words || !n) return 0;
    static ps3_cap s_cap;
    if (ps3_cap_first(&s_cap, 16))
        fprintf(stderr, "[RSX] process_cmd_buffer words=%u first_hdr=0x%08X\n", n, words[0]);
    uint32_t decoded = 0, i = 0;
    while (i < n) {
        const uint32_t h = words[i];
        // Headers below 0x20000000 step the method by 4 per word; those from 0x40000000 to
        // 0x5FFFFFFF repeat it. Another header ends the decoding.
        if (h >= 0x20000000u && !(h >= 0x40000000u && h <= 0x5FFFFFFFu)) break;
        // 0x00081A00 has count 2 and method 0x1A00, so its two words go to 0x1A00 and 0x1A04.
        const uint32_t count = (h >> 18) & 0x7FF, method = h & 0x1FFC;
        const bool increasing = h < 0x20000000u;
        // A packet cut off by the end of the buffer passes on the words that are there.
        for (uint32_t k = 0; k < count && i + 1 + k < n; k++) {
            rsx_process_method(s, increasing ? method + 4 * k : method, words[i + 1 + k]);
            decoded++;
        }
        // A count of 0 still moves past the header, so a zero word is skipped and the loop cannot
        // stall.
        i += 1 + count;
    }
    return decoded;
}

float rsx_rd_bef(const uint8_t* p) {
    uint32_t u;
    // memcpy allows an address that is not aligned to 4.
    memcpy(&u, p, 4);
    return u2f(vm_bswap32(u));
}

float rsx_rd_half_be(const uint8_t* p) {
    const uint32_t h = (uint32_t)p[0] << 8 | p[1];
    const uint32_t sign = (h & 0x8000) << 16, exp = (h >> 10) & 0x1F, man = h & 0x3FF;
    // Exponent 0 gives a signed zero whatever the mantissa. Exponent 31 keeps infinity or NaN. The
    // others are rebiased by 127 - 15 = 112, so 0x3C00 becomes 0x3F800000, which is 1.0.
    if (exp == 0) return u2f(sign);
    if (exp == 31) return u2f(sign | 0x7F800000u | man << 13);
    return u2f(sign | (exp + 112) << 23 | man << 13);
}

namespace {

bool fetchable(const rsx_state* s, uint32_t attribute) {
    // Fails as well before guest memory exists; the fetch then keeps the immediate value.
    if (attribute > 15 || !vm_base) return false;
    const rsx_vertex_array& a = s->arrays[attribute];
    return a.enabled && a.stride != 0;
}

// Bytes of one element as the direct path reads it.
uint32_t direct_element_bytes(const rsx_vertex_array& a) {
    // Sizes above 4 count as 4, the width of the output. Unlisted types take 4 bytes per
    // component, matching the float reading in the fetch.
    const uint32_t n = a.size < 4 ? a.size : 4;
    switch (a.type) {
    case RSX_VTX_S16N: case RSX_VTX_F16: case RSX_VTX_S16: return 2 * n;
    case RSX_VTX_U8N: case RSX_VTX_U8: return n;
    default: return 4 * n;
    }
}

// The guest address of the array's element `index`, or 0 when it names no
// guest memory.
uint64_t element_ea(const rsx_vertex_array& a, uint32_t index, const uint8_t* base) {
    // A 64-bit product, so a large index is caught below instead of wrapping to a low address.
    const uint64_t step = (uint64_t)a.stride * index;
    if (base) {
        // A base replaces the array's own offset. It is turned back into a guest address so that
        // the element can be range checked like one without a base; a pointer outside guest memory
        // gives ~0.
        const uint64_t b = vm_guest_addr(base);
        return b == ~0ull ? 0 : b + step;
    }
    // The low 31 bits are the offset; the top bit selects the memory area passed to
    // cellGcmResolveLocated.
    const uint64_t off = step + (a.offset & 0x7FFFFFFF);
    if (off > 0xFFFFFFFFull) return 0;
    return cellGcmResolveLocated((a.offset >> 31) == 0, (uint32_t)off);
}

}  // namespace

void rsx_fetch_attrib_base(const rsx_state* s, uint32_t attribute, uint32_t index, float out[4],
                           const uint8_t* base) {
    if (!s || !out) return;
    if (attribute > 15) return;
    // Done first, so each return below leaves a complete value. An attribute above 15 leaves out
    // untouched.
    memcpy(out, s->immediate[attribute], 16);
    if (!fetchable(s, attribute) || PS3_SWITCH("PS3_CANARY_NOFETCH")) return;
    const rsx_vertex_array& a = s->arrays[attribute];
    // The attribute's bit in the mask selects modulo over division: with frequency 4, index 9
    // reads element 1 by modulo and element 2 by division. Frequencies 0 and 1 leave the index
    // alone.
    if (a.frequency > 1 && !PS3_SWITCH("VP_NOFREQ"))
        index = (s->divider_modulo_mask >> attribute) & 1 ? index % a.frequency : index / a.frequency;
    const uint64_t ea = element_ea(a, index, base);
    const uint32_t bytes = direct_element_bytes(a);
    // An element outside guest memory keeps the immediate value.
    const uint8_t* p = ea ? vm_host_range(ea, bytes) : nullptr;
    if (!p || !bytes) return;
    const uint32_t n = a.size < 4 ? a.size : 4;
    float v[4];
    switch (a.type) {
    case RSX_VTX_S16N: case RSX_VTX_F32: case RSX_VTX_U8N: case RSX_VTX_S16: case RSX_VTX_U8:
        rsx_vertex_decode_element(a.type, n, p, v);
        break;
    case RSX_VTX_F16:
        for (uint32_t k = 0; k < n; k++) v[k] = rsx_rd_half_be(p + 2 * k);
        break;
    default:
        if (PS3_SWITCH("VTX_TYPEDBG")) {
            static uint8_t s_seen[16];
            if (!s_seen[a.type & 15]) {
                s_seen[a.type & 15] = 1;
                fprintf(stderr, "[VTXTYPE] UNHANDLED type=%u attr=%d size=%u stride=%u\n", a.type, (int)attribute,
                        a.size, a.stride);
            }
        }
        // Other types are read as big-endian floats, with or without the diagnostic.
        for (uint32_t k = 0; k < n; k++) v[k] = rsx_rd_bef(p + 4 * k);
        break;
    }
    // Replaces the n lanes that the array supplies. A three-component position keeps the immediate
    // fourth lane, 1.0 by default.
    memcpy(out, v, 4 * (size_t)n);
}

void rsx_fetch_attrib(const rsx_state* s, uint32_t attribute, uint32_t index, float out[4]) {
    rsx_fetch_attrib_base(s, attribute, index, out, nullptr);
}

// Gives the host address of element 0, which can be passed as base to rsx_fetch_attrib_base so
// that the location is not resolved for each vertex. It is null for an array that cannot be
// fetched. One byte is checked here; the fetch checks each element itself.
const uint8_t* rsx_attrib_base(const rsx_state* s, uint32_t attribute) {
    if (!s || !fetchable(s, attribute)) return nullptr;
    const uint64_t ea = element_ea(s->arrays[attribute], 0, nullptr);
    return ea ? vm_host_range(ea, 1) : nullptr;
}
