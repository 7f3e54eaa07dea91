/*
 * Reads RSX fragment programs in place: it walks their instruction slots to size and hash them,
 * pull out inline constants and find the texture units they fetch from, and it turns register
 * words into shadow, sRGB, alpha reference and constant ring settings. A walk takes one slot at a
 * time, steps over the constant slot that may follow, and stops at the end instruction or the
 * length. Two stepping rules are in use; they differ only for flow control slots, so results of
 * walks under different rules need not line up.
 */
#include "runtime/rsx/rsx_fp_format.h"

#include "runtime/core/fnv.h"
#include "runtime/core/switches.h"

#include <cmath>
#include <cstdio>
#include <cstring>

// Counts replacements, not distinct constants: a bad word read by several walks adds to it each
// time.
std::atomic<uint64_t> g_rsx_fp_nonfinite_constants{0};

namespace {

// Feeding the bytes in a fixed order keeps the hash independent of the host's byte order.
inline uint64_t fnv64_u32le(uint64_t h, uint32_t v) {
    const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    return fnv1a64(h, b, 4);
}

inline float word_float(uint32_t w) {
    float f;
    std::memcpy(&f, &w, 4);
    return f;
}

// The four sanitised floats of a constant slot.
inline void read_constant(const uint8_t* slot, float out[4]) {
    for (int c = 0; c < 4; c++) out[c] = word_float(rsx_fp_sanitize_constant_word(rsx_fp_read_word(slot + 4 * c)));
}

// Stored byte 2 holds the opcode, byte 3 the unit, byte 10 the flow flag,
// bytes 5, 9 and 13 the operands' register types.
inline bool slot_has_const_a(const uint8_t* s) { return (s[5] & 3) == 2 || (s[9] & 3) == 2 || (s[13] & 3) == 2; }
inline bool slot_is_flow(const uint8_t* s) { return (s[10] & 0x80) != 0; }
inline bool slot_is_end(const uint8_t* s) { return (s[1] & 1) != 0; }
inline uint32_t slot_opcode(const uint8_t* s) { return s[2] & 0x3Fu; }
// Four bits give 0 to 15, so the unit can index the 16-entry tables and shift a 32-bit mask
// without a range check.
inline uint32_t slot_unit(const uint8_t* s) { return (s[3] >> 1) & 0xFu; }
inline bool slot_bx2(const uint8_t* s) { return (s[3] & 0x20) != 0; }

// Walks with rule B, calling visit(slot) for every texture fetch outside
// flow control. Answers whether an end instruction was reached.
template <typename Visit>
bool walk_fetches(const uint8_t* program, uint32_t length, Visit visit) {
    uint32_t off = 0;
    // The first test keeps length - RSX_FP_SLOT from wrapping around when the length is shorter
    // than one slot.
    while (length >= RSX_FP_SLOT && off <= length - RSX_FP_SLOT) {
        const uint8_t* s = program + off;
        bool flow = slot_is_flow(s);
        if (!flow && rsx_fp_is_tex_fetch(slot_opcode(s))) visit(s);
        if (slot_is_end(s)) return true;
        off += RSX_FP_SLOT;
        // Under rule B a flow control slot has no constant after it, even if its operand bits look
        // like a constant register.
        if (!flow && slot_has_const_a(s)) off += RSX_FP_SLOT;
    }
    return false;
}

const char* const kOpcodeNames[63] = {
    "NOP", "MOV",  "MUL",  "ADD",  "MAD",   "DP3",   "DP4",   "DST",  "MIN",   "MAX",   "SLT",   "SGE",  "SLE",
    "SGT", "SNE",  "SEQ",  "FRC",  "FLR",   "KIL",   "PK4B",  "UP4B", "DDX",   "DDY",   "TEX",   "TXP",  "TXD",
    "RCP", "RSQ",  "EX2",  "LG2",  "LIT",   "LRP",   "STR",   "SFL",  "COS",   "SIN",   "PK2H",  "UP2H", "POW",
    "PK4UB", "UP4UB", "PK2US", "UP2US", "?", "PKG", "UPG", "DP2A", "TXL", "?", "TXB", "?", "?", "?", "?", "RFL",
    "?",   "DP2",  "NRM",  "DIV",  "DIVSQ", "LIF",   "FENCT", "FENCB",
};

ps3_cap s_kdbg_calls;

}  // namespace

// The two bytes of each halfword are in order but the low halfword comes first: stored bytes 00 00
// 3F 80 read as 0x3F800000, which is 1.0f.
uint32_t rsx_fp_read_word(const uint8_t* p) {
    return ((uint32_t)p[2] << 24) | ((uint32_t)p[3] << 16) | ((uint32_t)p[0] << 8) | p[1];
}

// A 6-bit opcode can be 63, one past the table's last entry, hence the bound check.
const char* rsx_fp_opcode_name(uint32_t opcode) { return opcode < 63 ? kOpcodeNames[opcode] : "?"; }

bool rsx_fp_has_const_a(const uint8_t* slot) { return slot_has_const_a(slot); }
bool rsx_fp_has_const_b(const uint8_t* slot) { return !slot_is_flow(slot) && slot_has_const_a(slot); }

// Steps by rule A and returns the size in bytes including the end instruction and its constant, or
// 0 when no end instruction lies within the limit.
uint32_t rsx_fp_program_size(const uint8_t* program, uint32_t limit) {
    if (!program) return 0;
    uint32_t off = 0;
    while (limit >= RSX_FP_SLOT && off <= limit - RSX_FP_SLOT) {
        const uint8_t* s = program + off;
        uint32_t start = off;
        off += RSX_FP_SLOT;
        // A constant slot cut off by the limit is not counted.
        if (slot_has_const_a(s) && limit - start >= 2 * RSX_FP_SLOT) off += RSX_FP_SLOT;
        if (slot_is_end(s)) return off;
    }
    return 0;
}

uint32_t rsx_fp_sanitize_constant_word(uint32_t word) {
    float f = word_float(word);
    // NaN fails both comparisons, so it is replaced by zero along with the infinities. Finite
    // values beyond 3.0e38 in magnitude are zeroed too; the rest keep their exact bits.
    if (f >= -3.0e38f && f <= 3.0e38f) return word;
    g_rsx_fp_nonfinite_constants.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

// Steps by rule A and gathers the constants in program order. It returns their number, or -1 for a
// missing end instruction, a cut-off constant or too many constants; the block may then hold those
// read so far.
int32_t rsx_fp_collect_constants(const uint8_t* program, uint32_t length, rsx_fp_constant_block* block) {
    if (!block) return -1;
    std::memset(block, 0, sizeof *block);
    if (!program) return -1;
    uint32_t off = 0, count = 0;
    while (length >= RSX_FP_SLOT && off <= length - RSX_FP_SLOT) {
        const uint8_t* s = program + off;
        off += RSX_FP_SLOT;
        if (slot_has_const_a(s)) {
            // off is at most length here, so the subtraction cannot wrap.
            if (length - off < RSX_FP_SLOT || count >= RSX_FP_MAX_CONSTANTS) return -1;
            read_constant(program + off, block->v[count]);
            block->count = ++count;
            off += RSX_FP_SLOT;
        }
        if (slot_is_end(s)) return (int32_t)count;
    }
    return -1;
}

// Hashes the instruction slots but not the constant values, so programs that differ only in their
// constants share a hash. Limits and stepping match rsx_fp_collect_constants, and 0 stands for
// failure.
uint64_t rsx_fp_structural_hash(const uint8_t* program, uint32_t length, uint64_t seed) {
    if (!program) return 0;
    static const uint8_t kTag[4] = {0x46, 0x50, 0x53, 0x31};
    uint64_t h = fnv1a64(seed, kTag, 4);
    uint32_t off = 0, instructions = 0, constants = 0;
    while (length >= RSX_FP_SLOT && off <= length - RSX_FP_SLOT) {
        const uint8_t* s = program + off;
        h = fnv1a64(h, s, RSX_FP_SLOT);
        instructions++;
        off += RSX_FP_SLOT;
        if (slot_has_const_a(s)) {
            if (length - off < RSX_FP_SLOT || constants >= RSX_FP_MAX_CONSTANTS) return 0;
            constants++;
            off += RSX_FP_SLOT;
        }
        if (slot_is_end(s)) return fnv64_u32le(fnv64_u32le(h, instructions), constants);
    }
    return 0;
}

// Extends the structural hash with the constants as printed text, so values that look the same at
// %g's six significant digits hash alike: 0.1f and the next float above it both print as 0.1.
uint64_t rsx_fp_literal_source_hash(const uint8_t* program, uint32_t length, uint64_t seed) {
    uint64_t h = rsx_fp_structural_hash(program, length, seed);
    if (h == 0) return 0;
    // Not reentrant, like the rest of the shader path: one call at a time.
    static rsx_fp_constant_block s_block;
    int32_t n = rsx_fp_collect_constants(program, length, &s_block);
    if (n < 0) return 0;
    for (int32_t k = 0; k < n; k++) {
        char text[128];
        const float* v = s_block.v[k];
        int len = std::snprintf(text, sizeof text, "float4(%g,%g,%g,%g)", v[0], v[1], v[2], v[3]);
        if (len < 0 || len >= (int)sizeof text) return 0;
        h = fnv1a64(h, (const uint8_t*)text, (uint32_t)len);
    }
    return h;
}

uint32_t rsx_fp_fnv1a32(uint32_t h, const uint8_t* bytes, uint32_t n) { return fnv1a32(h, bytes, n); }

// Hashes instruction slots by rule B and leaves constants out. Without an end instruction it still
// returns the hash of the slots walked, and a null program gives the bare basis.
uint32_t rsx_fp_code_hash(const uint8_t* program, uint32_t length) {
    uint32_t h = FNV32_BASIS;
    if (!program) return h;
    uint32_t off = 0;
    while (length >= RSX_FP_SLOT && off <= length - RSX_FP_SLOT) {
        const uint8_t* s = program + off;
        h = rsx_fp_fnv1a32(h, s, RSX_FP_SLOT);
        if (slot_is_end(s)) break;
        off += RSX_FP_SLOT;
        if (rsx_fp_has_const_b(s)) off += RSX_FP_SLOT;
    }
    return h;
}

// Returns the program's size by rule B, or 0 if it is cut off or has no end. Offsets are in bytes
// from the program start and point at the constants, not at their instructions.
uint32_t rsx_fp_inline_const_offsets(const uint8_t* program, uint32_t length, uint32_t* offsets, int32_t capacity,
                                     int32_t* count) {
    int32_t n = 0;
    if (count) *count = 0;
    if (!program) return 0;
    uint32_t off = 0;
    while (length >= RSX_FP_SLOT && off <= length - RSX_FP_SLOT) {
        const uint8_t* s = program + off;
        off += RSX_FP_SLOT;
        if (rsx_fp_has_const_b(s)) {
            if (length - off < RSX_FP_SLOT) return 0;
            // Constants past the capacity are left out of the list and the count, but still
            // stepped over so that the returned size is right.
            if (n < capacity) {
                if (offsets) offsets[n] = off;
                n++;
                if (count) *count = n;
            }
            off += RSX_FP_SLOT;
        }
        if (slot_is_end(s)) return off;
    }
    return 0;
}

// Copies sanitised constants by rule B, four floats each, so out needs room for 4 * capacity
// floats. Unlike rsx_fp_collect_constants it does not fail on a truncated program but returns what
// it found.
int32_t rsx_fp_extract_consts(const uint8_t* program, uint32_t length, float* out, int32_t capacity) {
    static int64_t s_kdbg = -1;
    if (s_kdbg < 0) s_kdbg = ps3_env_i64("FP_KDBG", 0) != 0 ? 1 : 0;
    if (!program || !out) return 0;
    int32_t n = 0;
    uint32_t off = 0;
    while (length >= RSX_FP_SLOT && off <= length - RSX_FP_SLOT) {
        const uint8_t* s = program + off;
        off += RSX_FP_SLOT;
        if (rsx_fp_has_const_b(s)) {
            if (length - off < RSX_FP_SLOT) break;
            if (n < capacity) read_constant(program + off, out + 4 * n++);
            off += RSX_FP_SLOT;
        }
        if (slot_is_end(s)) break;
    }
    if (s_kdbg && ps3_cap_first(&s_kdbg_calls, 3)) {
        std::fprintf(stderr, "[FPK] %d consts%c", n, '\n');
        for (int32_t k = 0; k < n; k++)
            std::fprintf(stderr, "   k[%2d] = (%g %g %g %g)%c", k, out[4 * k], out[4 * k + 1], out[4 * k + 2],
                         out[4 * k + 3], '\n');
    }
    return n;
}

// The walk's answer is ignored here: a program without an end instruction still reports the units
// seen, where the three functions below return 0.
uint32_t rsx_fp_texture_units(const uint8_t* program, uint32_t length) {
    if (!program) return 0;
    uint32_t mask = 0;
    walk_fetches(program, length, [&](const uint8_t* s) { mask |= 1u << slot_unit(s); });
    return mask;
}

uint32_t rsx_fp_texture_gamma_units(const uint8_t* program, uint32_t length, const uint8_t srgb[16]) {
    if (!program || !srgb) return 0;
    uint32_t mask = 0;
    bool ended = walk_fetches(program, length, [&](const uint8_t* s) {
        // One plain fetch is enough to set the unit's bit, even if other fetches from the same
        // unit carry the bx2 flag.
        if (!slot_bx2(s) && srgb[slot_unit(s)]) mask |= 1u << slot_unit(s);
    });
    return ended ? mask : 0;
}

uint32_t rsx_fp_texture_expand_units(const uint8_t* program, uint32_t length, const uint8_t expand[16]) {
    if (!program || !expand) return 0;
    uint32_t mask = 0;
    bool ended = walk_fetches(program, length, [&](const uint8_t* s) {
        if (rsx_fp_is_sampling_fetch(slot_opcode(s)) && expand[slot_unit(s)]) mask |= 1u << slot_unit(s);
    });
    return ended ? mask : 0;
}

uint32_t rsx_fp_texture_bx2_units(const uint8_t* program, uint32_t length) {
    if (!program) return 0;
    uint32_t mask = 0;
    bool ended = walk_fetches(program, length, [&](const uint8_t* s) {
        if (rsx_fp_is_sampling_fetch(slot_opcode(s)) && slot_bx2(s)) mask |= 1u << slot_unit(s);
    });
    return ended ? mask : 0;
}

// Leaves the description all zero when the unit is disabled, the format is not matched or the
// compare function is 0 or 7. Otherwise mode is 1 for a supported lookup and 2 for an unsupported
// one.
void rsx_fp_shadow_desc_from_texture(rsx_fp_shadow_desc* desc, uint32_t format, uint32_t dimension, uint32_t cube,
                                     uint32_t mipmaps, uint32_t filter, uint32_t address, uint32_t control0) {
    if (!desc) return;
    std::memset(desc, 0, sizeof *desc);
    uint32_t func = address >> 28;
    bool enabled = (control0 >> 31) != 0 && (control0 & 4u) == 0;
    if (!enabled || (format & 0x9Cu) != 0x90u || func == 0 || func == 7) return;
    uint32_t min = (filter >> 16) & 7u, mag = (filter >> 24) & 7u;
    // Filters 2, 4 and 6 count as linear, and support requires the magnification filter to agree:
    // min 5 with mag 1 passes, min 2 with mag 1 gives mode 2.
    bool min_linear = min == 2 || min == 4 || min == 6;
    desc->compare = (uint8_t)func;
    desc->bilinear = min_linear ? 1 : 0;
    desc->unnormalized = (format >> 6) & 1u;
    bool supported = (format & 0x91u) != 0x91u && func < 8 && dimension == 2 && !cube && mipmaps <= 1 &&
                     min != 0 && min != 7 && (mag == 1 || mag == 2) && min_linear == (mag == 2);
    desc->mode = supported ? 1 : 2;
}

// Colour formats 11 to 13 are excluded; they are the ones whose alpha reference is decoded as a
// float below.
int rsx_fp_srgb_output_enabled(uint32_t srgb_register, uint32_t shader_control, uint32_t color_format) {
    return srgb_register != 0 && (shader_control & 0x40u) == 0 && color_format != 11 && color_format != 12 &&
                   color_format != 13
               ? 1
               : 0;
}

float rsx_fp_alpha_ref(uint32_t reference, uint32_t color_format) {
    if (color_format == 11) {
        uint32_t h = reference & 0xFFFFu;
        uint32_t sign = (h >> 15) << 31, exp = (h >> 10) & 0x1Fu, man = h & 0x3FFu;
        uint32_t bits;
        if (exp == 0x1F) {
            bits = sign | 0x7F800000u | (man << 13);  // infinity or NaN, payload kept
        } else if (exp != 0) {
            // Adding 112 moves the exponent from the half bias 15 to the float bias 127: 0x3C00
            // has exponent 15, becomes 127 and yields 1.0.
            bits = sign | ((exp + 112u) << 23) | (man << 13);
        } else if (man == 0) {
            bits = sign;
        } else {
            // Subnormal: normalise the mantissa.
            int e = -1;
            do {
                // Shifts until the implicit leading bit appears at 0x400. For 0x0001 that takes
                // ten shifts, e ends at 9 and the exponent is 112 - 9 = 103, which is 2^-24.
                man <<= 1;
                e++;
            } while ((man & 0x400u) == 0);
            bits = sign | ((uint32_t)(112 - e) << 23) | ((man & 0x3FFu) << 13);
        }
        return word_float(bits);
    }
    if (color_format == 12 || color_format == 13) return word_float(reference);
    return (float)(reference & 0xFFu) / 255.0f;
}

// Returns 1 with the placement, 0 when the block would fit the ring but not behind offset, and -1
// when it cannot fit at all or the arguments are invalid. The outputs are written only on 1.
int rsx_fp_constant_ring_plan(uint32_t offset, uint32_t capacity, uint32_t size, uint32_t* out_offset,
                              uint32_t* out_size) {
    // Rounding in 64 bits keeps sizes near the 32-bit limit from wrapping to 0. Size 300 becomes
    // 512: with capacity 1024 it fits at offset 512 but not at 768.
    uint64_t rounded = ((uint64_t)size + 255u) & ~(uint64_t)255u;
    if (rounded == 0 || !out_offset || !out_size || capacity < rounded) return -1;
    if (offset <= capacity && capacity - offset >= rounded) {
        *out_offset = offset;
        *out_size = (uint32_t)rounded;
        return 1;
    }
    return 0;
}

// Same answers as above, but the size is not rounded: it must already be a multiple of 256, so 300
// gives -1.
int rsx_vertex_constant_ring_plan(uint32_t offset, uint32_t capacity, uint32_t size, uint32_t* out_offset) {
    if (size == 0 || (size & 255u) != 0 || size > capacity || !out_offset) return -1;
    if (offset <= capacity && capacity - offset >= size) {
        *out_offset = offset;
        return 1;
    }
    return 0;
}
