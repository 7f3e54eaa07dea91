// The per-draw analyses of an 8 KiB fragment program, too long for the
// draw engine's program cache (4,096 bytes) and so analysed on every draw:
// its structural hash, its constants and its texture units, against
// FNV-1a-64 over the same 8 KiB.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "demo/rsx_ucode.h"
#include "kit/ratio.h"
#include "runtime/rsx/rsx_fp_format.h"

namespace {

// Three analyses of one synthetic fragment program are timed together and then singly, each
// against a byte-by-byte hash of the same length. Every benchmark builds its own copy with
// program, which yields identical bytes each time, so the ratios compare work on the same input.
// The combined benchmark first checks that the program measures the full kBytes, the length that
// all the analyses are given.
constexpr uint32_t kBytes = 8192;

// TEX, MUL with a constant, MAD with a constant, ADD, repeated; the last
// instruction ends the program exactly at 8 KiB.
std::vector<uint8_t> program() {
    std::vector<uint8_t> p(kBytes);
    const uint32_t temp = RSX_UC_FP_SWZ_XYZW, cst = RSX_UC_FP_SRC_TYPE(RSX_UC_FP_TYPE_CONST) | RSX_UC_FP_SWZ_XYZW;
    const uint32_t always = RSX_UC_FP_EXEC_ALWAYS;
    uint32_t off = 0, n = 0;
    // A round of four instructions and two constants takes 96 bytes. 85 rounds fill 8,160 bytes,
    // and a TEX and the closing ADD take the last 32.
    while (off < kBytes) {
        // The destination runs through registers 0 to 7. TEX comes where n is a multiple of 4, so
        // the units it samples are 0, 4, 8 and 12.
        uint32_t w0 = RSX_UC_FP_DST(n % 8) | RSX_UC_FP_MASK_XYZW | RSX_UC_FP_TEX_UNIT(n % 16);
        bool last = off + 16 == kBytes;
        uint8_t* s = p.data() + off;
        // The final slot is an ADD whatever n says, because ADD here needs no constant after it
        // and can therefore end the program.
        switch (last ? 3 : n % 4) {
        case 0: rsx_uc_fp_store_slot(s, w0 | RSX_UC_FP_OPCODE(RSX_UC_FP_TEX), RSX_UC_FP_SRC_TYPE(1) | always, 0, 0); break;
        case 1: rsx_uc_fp_store_slot(s, w0 | RSX_UC_FP_OPCODE(RSX_UC_FP_MUL), temp | always, cst, 0); break;
        case 2: rsx_uc_fp_store_slot(s, w0 | RSX_UC_FP_OPCODE(RSX_UC_FP_MAD), temp | always, temp, cst); break;
        default:
            rsx_uc_fp_store_slot(s, w0 | RSX_UC_FP_OPCODE(RSX_UC_FP_ADD) | (last ? RSX_UC_FP_END : 0), temp | always,
                                 temp, 0);
            break;
        }
        off += 16;
        if (!last && (n % 4 == 1 || n % 4 == 2)) {
            // off already points past the instruction, to where its constant would go; the
            // constant and a closing instruction need 32 bytes. If they do not fit, the slot just
            // written is replaced by an ADD that reads no constant, so that the next slot is not
            // taken for one.
            if (off + 32 > kBytes) {  // no room for the constant and the end: end here instead
                rsx_uc_fp_store_slot(p.data() + off - 16, w0 | RSX_UC_FP_OPCODE(RSX_UC_FP_ADD), temp | always, temp, 0);
                n++;
                continue;
            }
            // The constant is the instruction's own number in all four components: n = 1 stores
            // 1.0, 0x3F800000, four times. Each constant in the program is therefore different.
            float c = (float)n;
            uint32_t b;
            std::memcpy(&b, &c, 4);
            rsx_uc_fp_store_const(p.data() + off, b, b, b, b);
            off += 16;
        }
        n++;
    }
    return p;
}

// XORs in one byte and multiplies, so each step waits for the one before it and the cost grows
// with the length. For n = 0 it returns the starting value.
uint64_t fnv1a64(const uint8_t* p, size_t n) {
    uint64_t h = 0xCBF29CE484222325ull;
    for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * 0x100000001B3ull;
    return h;
}

void BM_fnv1a64_8k(benchmark::State& state) {
    std::vector<uint8_t> p = program();
    for (auto _ : state) benchmark::DoNotOptimize(fnv1a64(p.data(), p.size()));
}

void BM_fp_draw_analyses_8k(benchmark::State& state) {
    std::vector<uint8_t> p = program();
    auto block = std::make_unique<rsx_fp_constant_block>();
    // Shows that the end flag is found in the last slot and not sooner. With a shorter program,
    // the analyses would not cover the 8 KiB that the hash does.
    if (rsx_fp_program_size(p.data(), kBytes) != kBytes) return state.SkipWithError("program does not measure 8 KiB");
    for (auto _ : state) {
        benchmark::DoNotOptimize(rsx_fp_texture_units(p.data(), kBytes));
        benchmark::DoNotOptimize(rsx_fp_structural_hash(p.data(), kBytes, RSX_FP_HASH_SEED));
        benchmark::DoNotOptimize(rsx_fp_collect_constants(p.data(), kBytes, block.get()));
        // Counts the constants written to the block as observed, so these stores cannot be dropped
        // although nothing reads them.
        benchmark::ClobberMemory();
    }
}

// This and the next two benchmarks time one analysis each, to show how the combined cost is
// divided.
void BM_fp_structural_hash_8k(benchmark::State& state) {
    std::vector<uint8_t> p = program();
    for (auto _ : state) benchmark::DoNotOptimize(rsx_fp_structural_hash(p.data(), kBytes, RSX_FP_HASH_SEED));
}

void BM_fp_collect_constants_8k(benchmark::State& state) {
    std::vector<uint8_t> p = program();
    auto block = std::make_unique<rsx_fp_constant_block>();
    for (auto _ : state) {
        benchmark::DoNotOptimize(rsx_fp_collect_constants(p.data(), kBytes, block.get()));
        benchmark::ClobberMemory();
    }
}

void BM_fp_texture_units_8k(benchmark::State& state) {
    std::vector<uint8_t> p = program();
    for (auto _ : state) benchmark::DoNotOptimize(rsx_fp_texture_units(p.data(), kBytes));
}

}  // namespace

BENCHMARK(BM_fnv1a64_8k);
BENCHMARK(BM_fp_draw_analyses_8k);
BENCHMARK(BM_fp_structural_hash_8k);
BENCHMARK(BM_fp_collect_constants_8k);
BENCHMARK(BM_fp_texture_units_8k);
KESTRUNE_RATIO("hash, constants and texture units of an 8 KiB fragment program / FNV-1a-64 of 8 KiB (goal <= 1.5)",
               "BM_fp_draw_analyses_8k", "BM_fnv1a64_8k");
KESTRUNE_RATIO("structural hash / FNV-1a-64", "BM_fp_structural_hash_8k", "BM_fnv1a64_8k");
KESTRUNE_RATIO("constant collection / FNV-1a-64", "BM_fp_collect_constants_8k", "BM_fnv1a64_8k");
KESTRUNE_RATIO("texture units / FNV-1a-64", "BM_fp_texture_units_8k", "BM_fnv1a64_8k");
KESTRUNE_BENCH_MAIN();
