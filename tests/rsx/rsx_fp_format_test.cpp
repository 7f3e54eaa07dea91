// Fragment-program format: sizes, constants, hashes, the texture analyses,
// the depth-comparison descriptor, sRGB output and the alpha reference.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>

#include "fresh_process.h"
#include "kit.h"
#include "rsx_prog.h"
#include "runtime/rsx/rsx_fp_format.h"
#include "text.h"

namespace {

using kt::FpProg;
using kt::fp_const;
using kt::fp_input;
using kt::fp_temp;
using kt::fp_w0;

// MUL r0, input, constant; end.
FpProg mul_const(float a, float b, float c, float d) {
    // The program is 32 bytes: a 16-byte instruction with the end bit, then the 16-byte slot
    // holding its four floats. A limit of 16 therefore cuts exactly between the two, which the
    // size, hash and collection tests rely on.
    FpProg p;
    p.op(fp_w0(RSX_UC_FP_MUL, 0, RSX_UC_FP_END), fp_input(), fp_const()).cst(a, b, c, d);
    return p;
}

TEST(RsxFpFormat, WordsAndNames) {
    // A word is stored as two big-endian halfwords with the low one first: bytes 12 34 are the low
    // half 0x1234 and 56 78 the high half 0x5678, giving 0x56781234. Store must be the exact
    // inverse of read.
    const uint8_t stored[4] = {0x12, 0x34, 0x56, 0x78};
    EXPECT_EQ(rsx_fp_read_word(stored), 0x56781234u);
    uint8_t back[4];
    rsx_uc_fp_store_word(back, 0x56781234u);
    EXPECT_EQ(std::memcmp(back, stored, 4), 0);
    EXPECT_STREQ(rsx_fp_opcode_name(1), "MOV");
    EXPECT_STREQ(rsx_fp_opcode_name(47), "TXL");
    EXPECT_STREQ(rsx_fp_opcode_name(62), "FENCB");
    // 48 and 63 each directly follow a named opcode and 1000 is far outside the range, so both
    // neighbouring gaps and wild numbers must give the fallback name.
    EXPECT_STREQ(rsx_fp_opcode_name(48), "?");
    EXPECT_STREQ(rsx_fp_opcode_name(63), "?");
    EXPECT_STREQ(rsx_fp_opcode_name(1000), "?");
}

TEST(RsxFpFormat, ProgramSize) {
    FpProg one = mul_const(1, 2, 3, 4);
    FpProg no_end;
    no_end.op(fp_w0(RSX_UC_FP_MOV, 0), fp_input()).op(fp_w0(RSX_UC_FP_MOV, 1), fp_input());
    FpProg fourth;
    // Three plain 16-byte moves, then an ending ADD with its constant: 3 * 16 + 16 + 16 = 80
    // bytes. The end bit sits on the fourth instruction, so the scan has to walk past the others
    // and still count the slot behind the last one.
    for (int i = 0; i < 3; i++) fourth.op(fp_w0(RSX_UC_FP_MOV, 0), fp_input());
    fourth.op(fp_w0(RSX_UC_FP_ADD, 0, RSX_UC_FP_END), fp_temp(0), fp_const()).cst(1, 1, 1, 1);
    struct row {
        const uint8_t* program;
        uint32_t limit, size;
    } rows[] = {
        {one.data(), 32, 32},     // instruction and its constant
        {one.data(), 16, 16},     // the constant slot is cut off by the limit
        {one.data(), 15, 0},      // not even the instruction
        {no_end.data(), 32, 0},   // no end instruction
        {nullptr, 64, 0},
        {fourth.data(), 80, 80},
        {fourth.data(), 1000, 80},
    };
    // The same program appears with several limits, so the limit goes into the failure message to
    // tell the rows apart.
    for (const row& r : rows) EXPECT_EQ(rsx_fp_program_size(r.program, r.limit), r.size) << r.limit;
}

TEST(RsxFpFormat, HashesSeparateStructureFromConstants) {
    // Only the fourth constant lane differs between a and b, so the structural hash must agree for
    // them while the literal hash must not.
    FpProg a = mul_const(1, 2, 3, 4), b = mul_const(1, 2, 3, 5);
    FpProg c = mul_const(1, 2, 3, 4);
    // Because the low halfword comes first and is big-endian, byte 1 holds bits 0 to 7 of the
    // first word. Flipping 0x02 there changes bit 1 and leaves the end bit in bit 0 alone, so the
    // program keeps its length.
    c.bytes[1] ^= 0x02;  // destination register 0 becomes 1
    FpProg longer;
    longer.op(fp_w0(RSX_UC_FP_NOP, 0), fp_temp(0));
    // The original program is appended whole behind a NOP without an end bit. Constants and final
    // instruction are the same, so only the additional instruction can make the hash differ.
    longer.bytes.insert(longer.bytes.end(), a.bytes.begin(), a.bytes.end());
    const uint64_t seed = RSX_FP_HASH_SEED;
    uint64_t sa = rsx_fp_structural_hash(a.data(), a.size(), seed);
    ASSERT_NE(sa, 0u);
    EXPECT_EQ(sa, rsx_fp_structural_hash(b.data(), b.size(), seed));
    EXPECT_NE(sa, rsx_fp_structural_hash(c.data(), c.size(), seed));
    EXPECT_NE(sa, rsx_fp_structural_hash(a.data(), a.size(), 1));
    EXPECT_NE(sa, rsx_fp_structural_hash(longer.data(), longer.size(), seed));
    uint64_t la = rsx_fp_literal_source_hash(a.data(), a.size(), seed);
    ASSERT_NE(la, 0u);
    EXPECT_NE(la, sa);
    EXPECT_NE(la, rsx_fp_literal_source_hash(b.data(), b.size(), seed));
    EXPECT_EQ(la, rsx_fp_literal_source_hash(a.data(), a.size(), seed));

    // The structural hash, computed here from its definition.
    uint64_t h = seed;
    // One 64-bit FNV-1a step: xor the byte in first, then multiply, with the product wrapping
    // modulo 2^64. Swapping the two operations would give another hash.
    auto mix = [&](uint8_t byte) { h = (h ^ byte) * 0x100000001B3ull; };
    for (uint8_t t : {0x46, 0x50, 0x53, 0x31}) mix(t);
    // Only the 16 instruction bytes go in; the constant slot at 16 to 31 is left out, which is why
    // a and b hash alike.
    for (int i = 0; i < 16; i++) mix(a.bytes[i]);
    // The instruction count and then the constant count close the hash, each as four little-endian
    // bytes. Both are 1 here; the flow-control test below uses 2 and 1, which fixes their order.
    for (uint32_t v : {1u, 1u})
        for (int i = 0; i < 4; i++) mix((uint8_t)(v >> (8 * i)));
    EXPECT_EQ(sa, h);
    // ... and the literal one continues it with the formatted constant.
    for (char ch : std::string("float4(1,2,3,4)")) mix((uint8_t)ch);
    EXPECT_EQ(la, h);

    // Incomplete programs and a cut-off constant hash to 0.
    EXPECT_EQ(rsx_fp_structural_hash(a.data(), 16, seed), 0u);
    // The size scan accepts this same limit of 16 and returns 16, but hashing needs the whole
    // constant slot and reports failure.
    EXPECT_EQ(rsx_fp_literal_source_hash(a.data(), 16, seed), 0u);
    EXPECT_EQ(rsx_fp_structural_hash(nullptr, 32, seed), 0u);
}

TEST(RsxFpFormat, NonFiniteConstantsCollectAsZero) {
    FpProg p;
    // The lanes are positive infinity, 2.5, a NaN and -3.0e38. They are given as raw bits so that
    // the exact NaN pattern reaches the program.
    p.op(fp_w0(RSX_UC_FP_MUL, 0), fp_input(), fp_const()).cst_bits(0x7F800000u, kt::fbits(2.5f), 0x7FC00001u,
                                                                       kt::fbits(-3.0e38f));
    p.op(fp_w0(RSX_UC_FP_ADD, 0, RSX_UC_FP_END), fp_temp(0), fp_const()).cst_bits(0x7F7FFFFFu, 0, 0, 0);  // the largest float
    auto block = std::make_unique<rsx_fp_constant_block>();
    // A stale value in a row that this program does not fill; it shows whether collection clears
    // more than the rows it writes.
    block->v[5][0] = 9.0f;
    // The counter is global and other tests may already have raised it, so only the difference
    // across this one call is checked.
    uint64_t before = g_rsx_fp_nonfinite_constants.load();
    ASSERT_EQ(rsx_fp_collect_constants(p.data(), p.size(), block.get()), 2);
    EXPECT_EQ(g_rsx_fp_nonfinite_constants.load() - before, 3u);  // infinity, NaN, the largest float
    EXPECT_EQ(block->count, 2u);
    // Comparing bits rather than floats also rejects negative zero, which would compare equal to
    // 0.0f.
    EXPECT_EQ(kt::fbits(block->v[0][0]), 0u);
    EXPECT_EQ(block->v[0][1], 2.5f);
    EXPECT_EQ(kt::fbits(block->v[0][2]), 0u);
    EXPECT_EQ(block->v[0][3], -3.0e38f);  // at the bound: kept
    // The largest float, about 3.4e38, is finite but lies beyond the 3.0e38 bound, so it is zeroed
    // and counted like the infinity and the NaN.
    EXPECT_EQ(kt::fbits(block->v[1][0]), 0u);
    EXPECT_EQ(block->v[5][0], 0.0f);  // the whole block is cleared

    // Negative infinity becomes plain positive zero, without its sign bit, while the bits of 1.0
    // pass through unchanged.
    EXPECT_EQ(rsx_fp_sanitize_constant_word(0xFF800000u), 0u);
    EXPECT_EQ(rsx_fp_sanitize_constant_word(0x3F800000u), 0x3F800000u);
}

TEST(RsxFpFormat, CollectFailures) {
    auto block = std::make_unique<rsx_fp_constant_block>();
    FpProg p = mul_const(1, 2, 3, 4);
    // Failure is -1 rather than 0, because 0 could also be the number of constants in a valid
    // program.
    EXPECT_EQ(rsx_fp_collect_constants(p.data(), 16, block.get()), -1);  // slot does not fit
    EXPECT_EQ(rsx_fp_collect_constants(nullptr, 32, block.get()), -1);
    EXPECT_EQ(rsx_fp_collect_constants(p.data(), 32, nullptr), -1);
    FpProg no_end;
    no_end.op(fp_w0(RSX_UC_FP_MOV, 0), fp_input());
    // The buffer holds a complete instruction, yet running out of bytes before an end bit is a
    // failure.
    EXPECT_EQ(rsx_fp_collect_constants(no_end.data(), no_end.size(), block.get()), -1);

    // 2048 constants are collected; a 2049th fails the collection and the hash.
    FpProg many;
    // Each constant carries its own index in the first lane, so finding 2047.0 in the last row
    // proves both the count and the order.
    for (int i = 0; i < 2048; i++) many.op(fp_w0(RSX_UC_FP_MOV, 0), fp_const()).cst((float)i, 0, 0, 0);
    // The copy is taken before the 2049th constant is added, so both cases share the same 2048
    // instructions.
    FpProg full = many;
    // The closing NOP has no constant operand; it ends the program while the number of constants
    // stays at the limit of 2048.
    full.op(fp_w0(RSX_UC_FP_NOP, 0, RSX_UC_FP_END), fp_temp(0));
    EXPECT_EQ(rsx_fp_collect_constants(full.data(), full.size(), block.get()), 2048);
    EXPECT_EQ(block->v[2047][0], 2047.0f);
    EXPECT_NE(rsx_fp_structural_hash(full.data(), full.size(), 7), 0u);
    many.op(fp_w0(RSX_UC_FP_MOV, 0, RSX_UC_FP_END), fp_const()).cst(1, 1, 1, 1);
    EXPECT_EQ(rsx_fp_collect_constants(many.data(), many.size(), block.get()), -1);
    // The structural hash leaves constant values out but still depends on their number, so it
    // fails together with the collection.
    EXPECT_EQ(rsx_fp_structural_hash(many.data(), many.size(), 7), 0u);
}

// A flow-control instruction with a type-2 operand: the scanners of rule A
// step over a constant slot after it, those of rule B read that slot as the
// next instruction. The slot after it is a TEX on unit 5 with the end bit.
TEST(RsxFpFormat, RulesAAndBOnFlowControlWithConstantOperand) {
    FpProg p;
    // The three 16-byte pieces are the IF at 0, the TEX at 16 and the MOV at 32, 48 bytes
    // together. The type-2 operand on the IF is what makes the piece at 16 ambiguous.
    p.ins(RSX_UC_FP_OPCODE(RSX_UC_FP_FLOW_IF) | RSX_UC_FP_NO_DEST, fp_const() | RSX_UC_FP_EXEC_ALWAYS,
          RSX_UC_FP_FLOW | RSX_UC_FP_FLOW_ELSE(48), RSX_UC_FP_FLOW_END(48));
    // These 16 bytes serve as constant data under rule A and as code under rule B. The end bit
    // makes the difference visible, since rule B stops at byte 32 and never reaches the MOV.
    p.op(fp_w0(RSX_UC_FP_TEX, 1, RSX_UC_FP_END | RSX_UC_FP_TEX_UNIT(5)), fp_input());
    p.op(fp_w0(RSX_UC_FP_MOV, 0, RSX_UC_FP_END), fp_temp(1));
    auto block = std::make_unique<rsx_fp_constant_block>();

    // Rule A: instruction, constant slot, MOV with the end bit.
    EXPECT_EQ(rsx_fp_program_size(p.data(), p.size()), 48u);
    EXPECT_EQ(rsx_fp_collect_constants(p.data(), p.size(), block.get()), 1);
    uint64_t h = RSX_FP_HASH_SEED;
    auto mix = [&](uint8_t byte) { h = (h ^ byte) * 0x100000001B3ull; };
    for (uint8_t t : {0x46, 0x50, 0x53, 0x31}) mix(t);
    // Rule A hashes the bytes at 0 and at 32; the TEX bytes at 16 are skipped as a constant.
    for (uint32_t at : {0u, 32u})
        for (int i = 0; i < 16; i++) mix(p.bytes[at + i]);
    // Two instructions, the IF and the MOV, and one constant.
    for (uint32_t v : {2u, 1u})
        for (int i = 0; i < 4; i++) mix((uint8_t)(v >> (8 * i)));
    EXPECT_EQ(rsx_fp_structural_hash(p.data(), p.size(), RSX_FP_HASH_SEED), h);

    // Rule B: the TEX is an instruction and ends the program.
    EXPECT_EQ(rsx_fp_texture_units(p.data(), p.size()), 1u << 5);
    uint8_t srgb[16] = {}, expand[16] = {};
    // The flag arrays are indexed by texture unit, so entry 5 belongs to the TEX and matches bit 5
    // of the returned masks.
    srgb[5] = 1;
    expand[5] = 1;
    EXPECT_EQ(rsx_fp_texture_gamma_units(p.data(), p.size(), srgb), 1u << 5);
    EXPECT_EQ(rsx_fp_texture_expand_units(p.data(), p.size(), expand), 1u << 5);
    int32_t count = -1;
    uint32_t offsets[4];
    // The return value is the scanned size, 32, as the TEX ends the program there. The count
    // starts at -1, so the 0 below must have been written by the call.
    EXPECT_EQ(rsx_fp_inline_const_offsets(p.data(), p.size(), offsets, 4, &count), 32u);
    EXPECT_EQ(count, 0);
    // The code hash covers both instructions under rule B, the whole range 0 to 31, although rule
    // A would leave the second half out.
    EXPECT_EQ(rsx_fp_code_hash(p.data(), p.size()), rsx_fp_fnv1a32(0x811C9DC5u, p.data(), 32));
}

TEST(RsxFpFormat, CodeHashStepMatchesFnv1a32Vectors) {
    struct row {
        const char* text;
        // The second and third rows are well-known FNV-1a test vectors. The first pins the start
        // value: with no input the state passed in comes back unchanged.
        uint32_t hash;
    } rows[] = {{"", 0x811C9DC5u}, {"a", 0xE40C292Cu}, {"foobar", 0xBF9CF968u}};
    for (const row& r : rows)
        EXPECT_EQ(rsx_fp_fnv1a32(0x811C9DC5u, (const uint8_t*)r.text, (uint32_t)std::strlen(r.text)), r.hash)
            << r.text;
    // The code hash of no instruction is the offset basis; of a program, the
    // step over its instructions without the constant slots.
    EXPECT_EQ(rsx_fp_code_hash(nullptr, 0), 0x811C9DC5u);
    FpProg p;
    p.op(fp_w0(RSX_UC_FP_MUL, 0), fp_input(), fp_const()).cst(1, 2, 3, 4);
    p.op(fp_w0(RSX_UC_FP_MOV, 0, RSX_UC_FP_END), fp_temp(0));
    // The inner result is the start value of the outer call, so the two instructions hash as one
    // stream and the slot at 16 to 31 is skipped.
    uint32_t want = rsx_fp_fnv1a32(rsx_fp_fnv1a32(0x811C9DC5u, p.data(), 16), p.data() + 32, 16);
    EXPECT_EQ(rsx_fp_code_hash(p.data(), p.size()), want);
    // Without the end instruction: the instructions that fit.
    EXPECT_EQ(rsx_fp_code_hash(p.data(), 40), rsx_fp_fnv1a32(0x811C9DC5u, p.data(), 16));
}

TEST(RsxFpFormat, InlineConstantsAndExtraction) {
    FpProg p;
    p.op(fp_w0(RSX_UC_FP_MUL, 0), fp_input(), fp_const()).cst(1, 2, 3, 4);
    p.op(fp_w0(RSX_UC_FP_MOV, 1), fp_temp(0));
    // The layout is MUL at 0, its constant at 16, MOV at 32, ADD at 48 and its constant at 64, for
    // 80 bytes. The offsets expected below are those of the slots, not of the instructions that
    // use them.
    p.op(fp_w0(RSX_UC_FP_ADD, 0, RSX_UC_FP_END), fp_temp(0), fp_const()).cst(5, 6, 7, 8);
    uint32_t offsets[2] = {99, 99};
    int32_t count = -1;
    EXPECT_EQ(rsx_fp_inline_const_offsets(p.data(), p.size(), offsets, 2, &count), 80u);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(offsets[0], 16u);
    EXPECT_EQ(offsets[1], 64u);
    // Capacity limits only what is recorded and counted; the scan still runs to the end and
    // returns the full 80.
    EXPECT_EQ(rsx_fp_inline_const_offsets(p.data(), p.size(), offsets, 1, &count), 80u);
    EXPECT_EQ(count, 1);  // capped at the capacity
    // Without an offsets array the call still counts, so a caller can learn the number of
    // constants first.
    EXPECT_EQ(rsx_fp_inline_const_offsets(p.data(), p.size(), nullptr, 8, &count), 80u);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(rsx_fp_inline_const_offsets(p.data(), 72, offsets, 2, &count), 0u);  // last slot cut off
    EXPECT_EQ(rsx_fp_inline_const_offsets(nullptr, 80, offsets, 2, &count), 0u);
    EXPECT_EQ(count, 0);

    float out[8] = {};
    EXPECT_EQ(rsx_fp_extract_consts(p.data(), p.size(), out, 2), 2);
    EXPECT_EQ(out[0], 1.0f);
    EXPECT_EQ(out[7], 8.0f);
    float one[4] = {};
    EXPECT_EQ(rsx_fp_extract_consts(p.data(), p.size(), one, 1), 1);
    // With the same 72 bytes the offset scan above gives up and returns 0, while extraction keeps
    // the constant it has already read and returns 1.
    EXPECT_EQ(rsx_fp_extract_consts(p.data(), 72, out, 2), 1);  // stops at the slot that does not fit
}

TEST(RsxFpFormat, KdbgPrintsTheFirstThreeExtractions) {
    // Earlier extractions in the same process could use up the three prints, which would make the
    // counts below depend on test order.
    KT_NEEDS_FRESH_PROCESS("FP_KDBG");
    // The switch is set before the first extraction so that the call already sees it.
    kt::set_switch("FP_KDBG", "1");
    FpProg p = mul_const(1, 2, 3, 4);
    float out[4];
    kt::StdCapture err(2);
    // Four calls against three expected prints: the last one must stay silent. Descriptor 2,
    // captured above, is standard error.
    for (int i = 0; i < 4; i++) rsx_fp_extract_consts(p.data(), p.size(), out, 1);
    std::string text = err.take();
    EXPECT_EQ(kt::count_of(text, "[FPK] 1 consts\n"), 3u);
    EXPECT_EQ(kt::count_of(text, "   k[ 0] = (1 2 3 4)\n"), 3u);
}

TEST(RsxFpFormat, TextureAnalyses) {
    FpProg p;
    p.op(fp_w0(RSX_UC_FP_TEX, 1, RSX_UC_FP_TEX_UNIT(3) | RSX_UC_FP_BX2), fp_input());
    p.op(fp_w0(RSX_UC_FP_TXD, 2, RSX_UC_FP_TEX_UNIT(4)), fp_input());  // a fetch, not a sampling one
    p.op(fp_w0(RSX_UC_FP_TXP, 2, RSX_UC_FP_TEX_UNIT(6)), fp_input());
    p.op(fp_w0(RSX_UC_FP_MUL, 0, RSX_UC_FP_TEX_UNIT(9)), fp_temp(1), fp_const()).cst(1, 1, 1, 1);  // no fetch
    p.op(fp_w0(RSX_UC_FP_MOV, 0, RSX_UC_FP_END), fp_temp(1));
    // With every unit flagged, the masks below depend only on the instructions: gamma drops the
    // bx2 fetch on unit 3, and expand drops the TXD on unit 4.
    uint8_t all[16];
    std::memset(all, 1, sizeof all);
    EXPECT_EQ(rsx_fp_texture_units(p.data(), p.size()), (1u << 3) | (1u << 4) | (1u << 6));
    EXPECT_EQ(rsx_fp_texture_bx2_units(p.data(), p.size()), 1u << 3);
    EXPECT_EQ(rsx_fp_texture_gamma_units(p.data(), p.size(), all), (1u << 4) | (1u << 6));  // not the bx2 unit
    EXPECT_EQ(rsx_fp_texture_expand_units(p.data(), p.size(), all), (1u << 3) | (1u << 6));
    uint8_t only6[16] = {};
    // The flag is 0x10 rather than 1, so the test for a set flag must not look at the lowest bit
    // alone.
    only6[6] = 0x10;
    EXPECT_EQ(rsx_fp_texture_expand_units(p.data(), p.size(), only6), 1u << 6);
    EXPECT_EQ(rsx_fp_texture_gamma_units(p.data(), p.size(), nullptr), 0u);
    // Without the end instruction: the units so far, or nothing.
    EXPECT_EQ(rsx_fp_texture_units(p.data(), 48), (1u << 3) | (1u << 4) | (1u << 6));
    // The first 48 bytes hold exactly the three fetches and no end bit. The plain unit scan keeps
    // what it has found, but the other three analyses discard their partial masks.
    EXPECT_EQ(rsx_fp_texture_bx2_units(p.data(), 48), 0u);
    EXPECT_EQ(rsx_fp_texture_gamma_units(p.data(), 48, all), 0u);
    EXPECT_EQ(rsx_fp_texture_expand_units(p.data(), 48, all), 0u);
    EXPECT_EQ(rsx_fp_texture_units(nullptr, 48), 0u);
}

TEST(RsxFpFormat, ShadowDescriptor) {
    // Bit 31 of the control word enables the texture; the alpha-kill row adds bit 2 to it and
    // loses the comparison.
    const uint32_t on = 1u << 31;
    // The minification filter starts at bit 16 and the magnification filter at bit 24, so
    // filter(2, 1) is 0x01020000.
    auto filter = [](uint32_t min, uint32_t mag) { return (min << 16) | (mag << 24); };
    struct row {
        uint32_t format, dimension, cube, mips, filter, address, control0;
        // Mode 0 goes with zeros in all the other fields. In the rows with a comparison, bilinear
        // is 1 exactly when the minification filter is 2, whatever the magnification filter is.
        // The compare function is the top four bits of the address word, so 9u << 28 arrives as 9.
        uint8_t mode, compare, bilinear, unnormalized;
    } rows[] = {
        {0x90, 2, 0, 1, filter(2, 2), 1u << 28, on, 1, 1, 1, 0},
        {0x90, 2, 0, 1, filter(1, 1), 3u << 28, on, 1, 3, 0, 0},           // point filters
        {0x90, 2, 0, 1, filter(2, 1), 1u << 28, on, 2, 1, 1, 0},           // magnification 1
        {0x91, 2, 0, 1, filter(2, 2), 1u << 28, on, 2, 1, 1, 0},           // floating-point depth
        {0x90, 2, 0, 1, filter(2, 2), 7u << 28, on, 0, 0, 0, 0},           // function 7
        {0x90, 2, 0, 1, filter(2, 2), 0, on, 0, 0, 0, 0},                  // function 0
        {0x90, 2, 0, 1, filter(2, 2), 1u << 28, on | 4, 0, 0, 0, 0},       // alpha kill
        {0x90, 2, 0, 1, filter(2, 2), 1u << 28, 0, 0, 0, 0, 0},            // disabled
        {0x85, 2, 0, 1, filter(2, 2), 1u << 28, on, 0, 0, 0, 0},           // colour format
        {0x92 | 0x40, 2, 0, 0, filter(2, 2), 4u << 28, on, 1, 4, 1, 1},    // unnormalised
        {0x90, 3, 0, 1, filter(2, 2), 1u << 28, on, 2, 1, 1, 0},           // volume
        {0x90, 2, 1, 1, filter(2, 2), 1u << 28, on, 2, 1, 1, 0},           // cube
        {0x90, 2, 0, 2, filter(2, 2), 1u << 28, on, 2, 1, 1, 0},           // mipmapped
        {0x90, 2, 0, 1, filter(7, 2), 1u << 28, on, 2, 1, 0, 0},           // minification 7
        {0x90, 2, 0, 1, filter(9 & 7, 1), 9u << 28, on, 2, 9, 0, 0},       // function 9 (above 7)
    };
    for (const row& r : rows) {
        rsx_fp_shadow_desc d;
        // Filling the descriptor with 0xAB first exposes a field the function leaves unwritten,
        // including the reserved bytes checked below.
        std::memset(&d, 0xAB, sizeof d);
        rsx_fp_shadow_desc_from_texture(&d, r.format, r.dimension, r.cube, r.mips, r.filter, r.address, r.control0);
        std::string at = kt::format("format %x func %u", r.format, r.address >> 28);
        EXPECT_EQ(d.mode, r.mode) << at;
        EXPECT_EQ(d.compare, r.compare) << at;
        EXPECT_EQ(d.bilinear, r.bilinear) << at;
        EXPECT_EQ(d.unnormalized, r.unnormalized) << at;
        for (uint8_t b : d.reserved) EXPECT_EQ(b, 0) << at;
    }
}

TEST(RsxFpFormat, SrgbOutputAndAlphaReference) {
    struct srgb_row {
        uint32_t reg, control, format;
        // Output is enabled by a nonzero register value, unless control has bit 0x40 or the format
        // is 11, 12 or 13. The last row shows that other nonzero register values count and that
        // control bits 0x0E do not block it.
        int on;
    } srgb_rows[] = {
        {1, 0x40, 8, 0}, {1, 0, 12, 0}, {1, 0, 8, 1}, {0, 0, 8, 0}, {1, 0, 11, 0}, {1, 0, 13, 0}, {5, 0x0E, 5, 1},
    };
    for (const srgb_row& r : srgb_rows)
        EXPECT_EQ(rsx_fp_srgb_output_enabled(r.reg, r.control, r.format), r.on) << r.control << " " << r.format;

    struct ref_row {
        uint32_t reference, format;
        // Format 11 reads a half float, 12 and 13 read the bits of a 32-bit float, and 5 and 8
        // divide an 8-bit value by 255. 0x80 becomes 128 / 255, and 0x1FF must give 1.0 although
        // 511 / 255 is above 2.
        float value;
    } ref_rows[] = {
        {0x3C00, 11, 1.0f},          {0xFFFF3C00u, 11, 1.0f},  // only the low half counts
        {0x3F800000u, 12, 1.0f},     {0x3F800000u, 13, 1.0f},  {0x80, 8, 128.0f / 255.0f},
        {0x1FF, 5, 1.0f},            {0xC000, 11, -2.0f},
    };
    for (const ref_row& r : ref_rows)
        EXPECT_EQ(rsx_fp_alpha_ref(r.reference, r.format), r.value) << std::hex << r.reference << " " << r.format;
}

// Every half-precision reference against Python's own conversion.
TEST(RsxFpFormat, HalfReferencesMatchPythonBitForBit) {
    // Python prints one line per half value in rising order, so the line index is the input. NaNs
    // are printed as a word because their payload need not survive the conversion; the others are
    // printed as the eight hex digits of the 32-bit float.
    std::string out = kt::command_output(
        "python3 -c \"import struct,math\n"
        "for h in range(65536):\n"
        "    v = struct.unpack('<e', struct.pack('<H', h))[0]\n"
        "    print('nan' if math.isnan(v) else '%08x' % struct.unpack('<I', struct.pack('<f', v))[0])\"");
    std::istringstream lines(out);
    std::string line;
    uint32_t h = 0, nans = 0;
    for (; std::getline(lines, line); h++) {
        ASSERT_LT(h, 65536u);
        float f = rsx_fp_alpha_ref(h, 11);
        if (line == "nan") {
            EXPECT_TRUE(std::isnan(f)) << std::hex << h;
            // For NaNs only the sign, moved from bit 15 to bit 31, and the quiet bit, moved from
            // bit 9 to bit 22, are compared.
            EXPECT_EQ(kt::fbits(f) >> 31, h >> 15) << std::hex << h;
            EXPECT_EQ((kt::fbits(f) >> 22) & 1, (h >> 9) & 1) << std::hex << h;  // quiet or signalling
            nans++;
        } else {
            EXPECT_EQ(kt::format("%08x", kt::fbits(f)), line) << std::hex << h;
        }
    }
    // If the command fails and prints nothing, the loop checks nothing; this count turns that into
    // a failure.
    EXPECT_EQ(h, 65536u);
    // A half NaN has all exponent bits set and a nonzero 10-bit mantissa: 1023 patterns for each
    // sign, 2046 in total.
    EXPECT_EQ(nans, 2u * 1023u);
}

TEST(RsxFpFormat, ConstantRingPlans) {
    struct row {
        uint32_t offset, capacity, size;
        // 1 means placed, 0 means no room at this offset although the block would fit from the
        // start, and -1 means the request cannot be met. Sizes round up to 256, so 100 takes 256
        // and 16 does not fit a ring of 200. Offset 3841 rounds up to 4096, which leaves no room.
        int result;
        uint32_t out_offset, out_size;
    } rows[] = {
        {0, 4096, 100, 1, 0, 256},     {3840, 4096, 256, 1, 3840, 256}, {3841, 4096, 256, 0, 0, 0},
        {5000, 4096, 16, 0, 0, 0},     {0, 4096, 0, -1, 0, 0},          {0, 200, 16, -1, 0, 0},
        {0, 4096, 4097, -1, 0, 0},
    };
    for (const row& r : rows) {
        // Both outputs start at 0, so the rows that are not placed pass whether the function
        // clears the outputs or leaves them alone.
        uint32_t off = 0, size = 0;
        EXPECT_EQ(rsx_fp_constant_ring_plan(r.offset, r.capacity, r.size, &off, &size), r.result) << r.offset;
        EXPECT_EQ(off, r.out_offset) << r.offset;
        EXPECT_EQ(size, r.out_size) << r.offset;
    }
    uint32_t off = 0;
    EXPECT_EQ(rsx_fp_constant_ring_plan(0, 4096, 16, nullptr, &off), -1);
    struct vrow {
        uint32_t offset, capacity, size;
        // The results mean the same as above, but here a size of 100 is refused instead of being
        // rounded up to 256.
        int result;
    } vrows[] = {
        {0, 8192, 8192, 1}, {256, 8192, 8192, 0}, {0, 8192, 100, -1}, {0, 8192, 0, -1}, {0, 256, 512, -1},
        {9000, 8192, 256, 0},
    };
    for (const vrow& r : vrows)
        EXPECT_EQ(rsx_vertex_constant_ring_plan(r.offset, r.capacity, r.size, &off), r.result) << r.offset;
    EXPECT_EQ(rsx_vertex_constant_ring_plan(0, 8192, 256, nullptr), -1);
}

}  // namespace
