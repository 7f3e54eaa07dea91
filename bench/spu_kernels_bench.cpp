// Three SPU kernels (bench/spu/*.s) as generated code, registered before
// main as a build's images are, against the interpreter running the same
// program and against the same algorithm written in plain C++: an integer
// checksum over LS, a single-precision dot product with fma in both float
// modes, and a shufb byte swizzle.
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "generated/spu/spu_images.h"
#include "kit/ratio.h"
#include "runtime/spu/spu_driver.h"
#include "runtime/spu/spu_interp.h"
#include "runtime/spu/spu_registry.h"
#include "tools/spu_asm/spu_asm.h"

namespace {

// Each kernel has a context that lives as long as the process, and the generated, interpreted and
// plain C++ runs take their input from such a context's local store. The first use builds the
// contexts from ELF files and seeded random data. Before its timed loop each benchmark goes
// through checked, which runs three of the generated kernels once and aborts the process when a
// result differs from the C++ one. The ratios at the end then set the measured times against each
// other.
constexpr uint32_t k_quadwords = 1024;
// 1024 quadwords are 0x4000 bytes. The swizzle reads 32 bytes for every 16 it writes, so its input
// is 0x8000 bytes and ends exactly where k_y begins. load fills only k_in up to k_out at random,
// so the pattern has to come with the program's segments.
constexpr uint32_t k_in = 0x10000, k_y = 0x18000, k_out = 0x20000, k_pattern = 0x200;

// Local store words are big-endian. memcpy lets p have any alignment, and the swap takes the host
// to be little-endian.
uint32_t be32(const uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return __builtin_bswap32(v);
}
void put_be32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (24 - 8 * i));
}

// A kernel's context: its image loaded over its data, ready to run.
struct kernel {
    // Allocated by load and never freed, since the kernels stay in a static array.
    spu_context* ctx;
    spu_fn entry;
};

// Finds the generated image by name and the program bytes by ELF name. The two are separate
// because dot_host and dot_exact are two images of the one dot program.
kernel load(const char* image, const char* elf_name, bool floats) {
    const spu_program_image* im = nullptr;
    for (uint32_t i = 0; i < g_spu_program_image_count; i++)
        if (!strcmp(g_spu_program_images[i].name, image)) im = &g_spu_program_images[i];
    auto* ctx = new spu_context();
    ctx->ls_ptr = ctx->ls;
    // Data: floats in [1, 2) for the dot product (ordinary values, no
    // fix-up), random words otherwise.
    std::mt19937 rng(7);
    // 0x3F800000 is 1.0f and the random low 23 bits are its mantissa: with 0x400000 the word is
    // 0x3FC00000, or 1.5f. The fixed seed gives both dot contexts the same vectors.
    for (uint32_t a = k_in; a < k_out; a += 4)
        put_be32(ctx->ls + a, floats ? 0x3F800000u | (rng() & 0x7FFFFF) : (uint32_t)rng());
    std::ifstream in(std::string(KT_BENCH_SPU_DIR) + "/" + elf_name + ".elf", std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    spu_asm_program p;
    std::string err;
    // A missing image short-circuits the ELF read, so im tells below which of the two failed.
    if (!im || !spu_asm_read_elf(bytes.data(), bytes.size(), &p, &err)) {
        fprintf(stderr, "spu_kernels_bench: %s: %s\n", image, im ? err.c_str() : "no such image");
        abort();
    }
    // Copied after the random fill, so that the program's bytes win wherever a segment overlaps
    // the data.
    for (const spu_asm_segment& s : p.segments) memcpy(ctx->ls + s.addr, s.bytes.data(), s.bytes.size());
    ctx->image_id = im->id;
    // 0x100 is the entry address of every kernel here, so the image id is what tells their
    // functions apart.
    return {ctx, spu_lookup(0x100, im->id)};
}

// The four images, loaded at the first use (once they are registered).
const kernel& loaded(int which) {
    // The order of this list is the index that the four accessors below pass.
    static const kernel k[] = {load("checksum_host", "checksum", false), load("dot_host", "dot", true),
                               load("dot_exact", "dot", true), load("shufb_host", "shufb", false)};
    return k[which];
}
const kernel& checksum() { return loaded(0); }
const kernel& dot_host() { return loaded(1); }
const kernel& dot_exact() { return loaded(2); }
const kernel& shufb() { return loaded(3); }

void checked();

void run_generated(benchmark::State& state, const kernel& k) {
    checked();
    for (auto _ : state) {
        // A finished run leaves status at 2, so status and pc are set again before each run.
        // Registers and local store carry over from the run before.
        k.ctx->status = 1;
        k.ctx->pc = 0x100;
        spu_run_with_halt(k.entry, k.ctx);
    }
    if (k.ctx->status != 2) state.SkipWithError("the kernel did not end with its stop");
}

// The interpreter computes single precision by the SPU's rules, or by the
// host's as host-mode generated code does.
void run_interpreted(benchmark::State& state, const kernel& k, bool host_float = false) {
    checked();
    const int32_t image = k.ctx->image_id;
    k.ctx->image_id = -1;  // an interpreted job: nothing to hand back to
    spu_interp_set_host_float(host_float);
    for (auto _ : state) spu_interp_run_until(k.ctx, 0x100, 0);
    spu_interp_set_host_float(false);
    // The generated benchmark shares this context, so it must find its own image id again.
    k.ctx->image_id = image;
    if (k.ctx->status != 2) state.SkipWithError("the kernel did not end with its stop");
}

// The kernels in plain C++, on the same local store.
uint32_t checksum_native(const uint8_t* ls) {
    // Four independent lanes, as in a vector register; unsigned sums wrap modulo 2^32.
    uint32_t sum[4] = {}, mix[4] = {};
    for (uint32_t q = 0; q < k_quadwords; q++)
        for (int l = 0; l < 4; l++) {
            sum[l] += be32(ls + k_in + 16 * q + 4 * l);
            // A rotate left by 7, as the shifts bind tighter than the or: 0x80000001 gives 0x80 |
            // 0x40 = 0xC0.
            mix[l] ^= sum[l] << 7 | sum[l] >> 25;
        }
    // Lane 0 alone is returned, to match the single register word that checked_once compares.
    return sum[0] ^ mix[0];
}

float lane_float(const uint8_t* p) {
    const uint32_t b = be32(p);
    float f;
    memcpy(&f, &b, 4);
    return f;
}
float dot_native(const uint8_t* ls) {
    float acc[4] = {};
    for (uint32_t q = 0; q < k_quadwords; q++)
        for (int l = 0; l < 4; l++) {
            const float p = lane_float(ls + k_in + 16 * q + 4 * l) * lane_float(ls + k_y + 16 * q + 4 * l);
            acc[l] = p + acc[l];
        }
    // Float addition is not associative and the check compares raw bits, so this pairing of lanes
    // must stay as it is.
    return (acc[0] + acc[2]) + (acc[1] + acc[3]);
}

void shufb_native(const uint8_t* ls, uint8_t* out) {
    const uint8_t* pattern = ls + k_pattern;
    for (uint32_t q = 0; q < k_quadwords; q++) {
        const uint8_t* src = ls + k_in + 32 * q;
        for (int b = 0; b < 16; b++) {
            const uint8_t c = pattern[b];
            // The ranges are tested from the top down, because each test relies on the higher ones
            // having failed. Below 0x80 the low five bits pick one of 32 source bytes: 0x13 takes
            // src[19], which is byte 3 of the second quadword.
            out[16 * q + b] = c >= 0xE0 ? 0x80 : c >= 0xC0 ? 0xFF : c >= 0x80 ? 0 : src[c & 0x1F];
        }
    }
}

// Once, before the first measure (the images are registered by then):
// generated code computes what the plain C++ does.
void check(bool ok, const char* what) {
    if (ok) return;
    fprintf(stderr, "spu_kernels_bench: the generated %s differs from plain C++\n", what);
    abort();
}
bool checked_once() {
    // dot_exact is left out: SPU single precision truncates where the host rounds to nearest, so
    // its bits need not equal the C++ sum.
    for (const kernel* k : {&checksum(), &dot_host(), &shufb()}) {
        k->ctx->status = 1;
        spu_run_with_halt(k->entry, k->ctx);
    }
    // Register words are compared in host order without a swap, unlike words read from local
    // store.
    check(checksum().ctx->gpr[4][0] == checksum_native(checksum().ctx->ls), "checksum");
    const float d = dot_native(dot_host().ctx->ls);
    uint32_t bits;
    memcpy(&bits, &d, 4);
    check(dot_host().ctx->gpr[4][0] == bits, "dot product");
    std::vector<uint8_t> out(16 * k_quadwords);
    shufb_native(shufb().ctx->ls, out.data());
    check(memcmp(out.data(), shufb().ctx->ls + k_out, out.size()) == 0, "swizzle");
    return true;
}
void checked() {
    // The static's initializer runs once, at the first call; later calls cost only its guard, and
    // callers make them outside their timed loops.
    static const bool s_checked = checked_once();
    (void)s_checked;
}

void BM_checksum_generated(benchmark::State& s) { run_generated(s, checksum()); }
void BM_checksum_interpreter(benchmark::State& s) { run_interpreted(s, checksum()); }
void BM_checksum_native(benchmark::State& s) {
    checked();
    for (auto _ : s) benchmark::DoNotOptimize(checksum_native(checksum().ctx->ls));
}
void BM_dot_host_generated(benchmark::State& s) { run_generated(s, dot_host()); }
void BM_dot_exact_generated(benchmark::State& s) { run_generated(s, dot_exact()); }
void BM_dot_interpreter(benchmark::State& s) { run_interpreted(s, dot_exact()); }
// Host arithmetic pairs with the dot_host context, and the SPU's rules above pair with dot_exact.
void BM_dot_interpreter_host(benchmark::State& s) { run_interpreted(s, dot_host(), true); }
void BM_dot_native(benchmark::State& s) {
    checked();
    for (auto _ : s) benchmark::DoNotOptimize(dot_native(dot_host().ctx->ls));
}
void BM_shufb_generated(benchmark::State& s) { run_generated(s, shufb()); }
void BM_shufb_interpreter(benchmark::State& s) { run_interpreted(s, shufb()); }
void BM_shufb_native(benchmark::State& s) {
    checked();
    std::vector<uint8_t> out(16 * k_quadwords);
    for (auto _ : s) {
        shufb_native(shufb().ctx->ls, out.data());
        // Makes the compiler treat the stores to out as observed, so the loop is not dropped.
        benchmark::ClobberMemory();
    }
}

}  // namespace

BENCHMARK(BM_checksum_generated);
BENCHMARK(BM_checksum_interpreter);
BENCHMARK(BM_checksum_native);
BENCHMARK(BM_dot_host_generated);
BENCHMARK(BM_dot_exact_generated);
BENCHMARK(BM_dot_interpreter);
BENCHMARK(BM_dot_interpreter_host);
BENCHMARK(BM_dot_native);
BENCHMARK(BM_shufb_generated);
BENCHMARK(BM_shufb_interpreter);
BENCHMARK(BM_shufb_native);
// The names are those the benchmarks are registered under, numerator first, so renaming a function
// means changing them here too.
KESTRUNE_RATIO("checksum: interpreter / generated (goal >= 30)", "BM_checksum_interpreter", "BM_checksum_generated");
KESTRUNE_RATIO("checksum: generated / plain C++ (goal <= 2)", "BM_checksum_generated", "BM_checksum_native");
KESTRUNE_RATIO("dot product: interpreter / generated, host mode (goal >= 30)", "BM_dot_interpreter_host",
               "BM_dot_host_generated");
KESTRUNE_RATIO("dot product: interpreter / generated, exact mode (goal >= 30)", "BM_dot_interpreter",
               "BM_dot_exact_generated");
KESTRUNE_RATIO("dot product: generated host / plain C++ (goal <= 2)", "BM_dot_host_generated", "BM_dot_native");
KESTRUNE_RATIO("dot product: generated exact / host mode (goal <= 3)", "BM_dot_exact_generated",
               "BM_dot_host_generated");
KESTRUNE_RATIO("shufb swizzle: interpreter / generated (goal >= 30)", "BM_shufb_interpreter", "BM_shufb_generated");
KESTRUNE_RATIO("shufb swizzle: generated / plain C++ (goal <= 2)", "BM_shufb_generated", "BM_shufb_native");
KESTRUNE_BENCH_MAIN();
