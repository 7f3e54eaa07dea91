// RSX fragment programs: how the microcode is read (words with exchanged
// halves, 16-byte instruction slots, inline constant slots) and the analyses
// that run before a program is translated: its length, its constants, the
// cache hashes, the texture units it samples and how, the depth-comparison
// descriptor of a unit, sRGB output and the alpha-test reference.
//
// All functions only read the bytes they are given. State: the non-finite
// constant counter and the FP_KDBG diagnostic, both process-wide.
#pragma once

#include <atomic>
#include <cstdint>

constexpr uint32_t RSX_FP_SLOT = 16;
constexpr uint32_t RSX_FP_MAX_CONSTANTS = 2048;
constexpr uint64_t RSX_FP_HASH_SEED = 0x14650FB0739D0383ull;

// Constant words replaced by 0.0 because they were not finite (or beyond
// +-3.0e38). Diagnostic only.
extern std::atomic<uint64_t> g_rsx_fp_nonfinite_constants;

// The constants of a program, in program order.
struct rsx_fp_constant_block {
    uint32_t count;
    float v[RSX_FP_MAX_CONSTANTS][4];
};

// Depth-comparison descriptor of one texture unit; 12 bytes, the last eight
// stay zero (pipeline keys hash all of them).
struct rsx_fp_shadow_desc {
    uint8_t mode;  // 0 none, 1 supported comparison, 2 unsupported layout
    uint8_t compare;
    uint8_t bilinear;
    uint8_t unnormalized;
    uint8_t reserved[8];
};
static_assert(sizeof(rsx_fp_shadow_desc) == 12);

// Fields of the words of one slot.
inline bool rsx_fp_is_end(uint32_t w0) { return (w0 & 1u) != 0; }
inline uint32_t rsx_fp_opcode(uint32_t w0) { return (w0 >> 24) & 0x3Fu; }
inline uint32_t rsx_fp_tex_unit(uint32_t w0) { return (w0 >> 17) & 0xFu; }
inline bool rsx_fp_is_bx2(uint32_t w0) { return (w0 >> 21) & 1u; }
inline bool rsx_fp_is_flow(uint32_t w2) { return (w2 >> 31) != 0; }
inline uint32_t rsx_fp_reg_type(uint32_t w) { return w & 3u; }

// Opcode sets.
inline bool rsx_fp_is_tex_fetch(uint32_t op) {
    return op == 23 || op == 24 || op == 25 || op == 47 || op == 49 || op == 51 || op == 52;
}
inline bool rsx_fp_is_sampling_fetch(uint32_t op) { return op == 23 || op == 24 || op == 47 || op == 49; }
inline bool rsx_fp_is_gamma_refused_fetch(uint32_t op) { return op == 25 || op == 51 || op == 52; }
inline bool rsx_fp_is_shadow_refused_fetch(uint32_t op) {
    return op == 25 || op == 47 || op == 49 || op == 51 || op == 52;
}

uint32_t rsx_fp_read_word(const uint8_t* p);
const char* rsx_fp_opcode_name(uint32_t opcode);

// Rule A: a constant slot follows an instruction any of whose operands has
// register type 2. Rule B: the same, except after flow-control instructions.
bool rsx_fp_has_const_a(const uint8_t* slot);
bool rsx_fp_has_const_b(const uint8_t* slot);

uint32_t rsx_fp_program_size(const uint8_t* program, uint32_t limit);
uint32_t rsx_fp_sanitize_constant_word(uint32_t word);
int32_t rsx_fp_collect_constants(const uint8_t* program, uint32_t length, rsx_fp_constant_block* block);
uint64_t rsx_fp_structural_hash(const uint8_t* program, uint32_t length, uint64_t seed);
uint64_t rsx_fp_literal_source_hash(const uint8_t* program, uint32_t length, uint64_t seed);
// The code hash: 32-bit FNV-1a (offset basis 0x811C9DC5) over the stored
// bytes of each instruction, rule B, constants not mixed.
uint32_t rsx_fp_code_hash(const uint8_t* program, uint32_t length);
// Its step: mixes n bytes into h.
uint32_t rsx_fp_fnv1a32(uint32_t h, const uint8_t* bytes, uint32_t n);
uint32_t rsx_fp_inline_const_offsets(const uint8_t* program, uint32_t length, uint32_t* offsets, int32_t capacity,
                                     int32_t* count);
int32_t rsx_fp_extract_consts(const uint8_t* program, uint32_t length, float* out, int32_t capacity);

uint32_t rsx_fp_texture_units(const uint8_t* program, uint32_t length);
uint32_t rsx_fp_texture_gamma_units(const uint8_t* program, uint32_t length, const uint8_t srgb[16]);
uint32_t rsx_fp_texture_expand_units(const uint8_t* program, uint32_t length, const uint8_t expand[16]);
uint32_t rsx_fp_texture_bx2_units(const uint8_t* program, uint32_t length);

void rsx_fp_shadow_desc_from_texture(rsx_fp_shadow_desc* desc, uint32_t format, uint32_t dimension, uint32_t cube,
                                     uint32_t mipmaps, uint32_t filter, uint32_t address, uint32_t control0);
int rsx_fp_srgb_output_enabled(uint32_t srgb_register, uint32_t shader_control, uint32_t color_format);
float rsx_fp_alpha_ref(uint32_t reference, uint32_t color_format);

int rsx_fp_constant_ring_plan(uint32_t offset, uint32_t capacity, uint32_t size, uint32_t* out_offset,
                              uint32_t* out_size);
int rsx_vertex_constant_ring_plan(uint32_t offset, uint32_t capacity, uint32_t size, uint32_t* out_offset);
