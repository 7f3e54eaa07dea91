// SPU instructions against outside oracles: AltiVec on the Cell's PowerPC
// core (a static program run under qemu-ppc64) for the integer, shuffle,
// select, rotate and compare instructions they share, and host doubles for
// the double-precision instructions, over random vectors.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "kit.h"
#include "runtime/spu/spu_interp.h"
#include "spu_kit.h"

namespace {

// One instruction executed by the interpreter on the context's registers.
void execute(spu_context* ctx, const std::string& line) {
    uint32_t word = 0;
    std::string error;
    // A failed assertion here returns from this helper only; the calling test goes on and compares
    // whatever r5 holds.
    ASSERT_TRUE(spu_asm_line(line, 0, &word, &error)) << line << ": " << error;
    // The local store holds instructions big-endian, so the host-order word is swapped before it
    // is copied to address 0, where pc then points.
    uint32_t be = __builtin_bswap32(word);
    memcpy(ctx->ls, &be, 4);
    ctx->pc = 0;
    ASSERT_EQ(spu_step(ctx), 0) << line;
}

// Byte 0 becomes the most significant byte of word 0, so bytes 00 01 02 03 load as 0x00010203 on a
// little-endian host.
void set_be(spu_context* ctx, uint32_t r, const uint8_t* bytes) {
    for (int i = 0; i < 4; i++) {
        uint32_t w;
        memcpy(&w, bytes + 4 * i, 4);
        ctx->gpr[r][i] = __builtin_bswap32(w);
    }
}
// The inverse of set_be, giving the register as 16 bytes in the oracle's order so that results
// compare as strings.
std::string get_be(const spu_context* ctx, uint32_t r) {
    std::string s(16, '\0');
    for (int i = 0; i < 4; i++) {
        uint32_t w = __builtin_bswap32(ctx->gpr[r][i]);
        memcpy(&s[4 * i], &w, 4);
    }
    return s;
}
std::string hex(const std::string& s) {
    std::string out;
    char b[4];
    // The unsigned type keeps a byte such as 0x80 from being sign-extended and formatted as
    // FFFFFF80.
    for (unsigned char c : s) {
        snprintf(b, sizeof b, "%02X", c);
        out += b;
    }
    return out;
}

// The oracle's operations, in its output order, as SPU instructions on
// a = r2, b = r3, c = r4, result r5 (r5 holds c first for the forms that
// accumulate into their target). shufb sees c with bit 7 of each selector
// cleared, as vperm does.
struct oracle_op {
    const char* line;
    bool target_is_c;
    bool selectors;
};
const oracle_op k_ops[] = {
    {"shufb $5, $2, $3, $4", false, true}, {"cg $5, $2, $3", false, false},
    {"bg $5, $2, $3", false, false},        {"avgb $5, $2, $3", false, false},
    {"mpy $5, $2, $3", false, false},       {"mpyu $5, $2, $3", false, false},
    {"mpyh $5, $2, $3", false, false},      {"mpys $5, $2, $3", false, false},
    {"mpyhh $5, $2, $3", false, false},     {"mpyhhu $5, $2, $3", false, false},
    {"mpya $5, $2, $3, $4", false, false},  {"mpyhhau $5, $2, $3", true, false},
    {"mpyhha $5, $2, $3", true, false},     {"selb $5, $2, $3, $4", false, false},
    {"rot $5, $2, $3", false, false},       {"ceq $5, $2, $3", false, false},
    {"cgt $5, $2, $3", false, false},       {"clgt $5, $2, $3", false, false},
};
constexpr size_t k_nops = sizeof k_ops / sizeof k_ops[0];

TEST(SpuOracle, AltivecAgreesOnRandomVectors) {
    constexpr int k_records = 4000;
    // A fixed seed gives the same vectors in each run, so a reported mismatch can be reproduced.
    std::mt19937_64 rng(0xA171FEC);
    // Each record is 48 bytes: a, b and c, 16 bytes apiece.
    std::vector<uint8_t> input(48 * k_records);
    for (size_t i = 0; i < input.size(); i += 8) {
        uint64_t v = rng();
        // Some equal and extreme elements, so that compares and carries
        // see their edges.
        if (rng() % 8 == 0) v = rng() % 2 ? ~0ull : 0;
        memcpy(&input[i], &v, 8);
    }
    // Every 16th record, 250 in all, gets whole equal vectors, which independent random draws
    // would hardly ever produce.
    for (int r = 0; r < k_records; r += 16) memcpy(&input[48 * r + 16], &input[48 * r], 16);  // b == a
    kt::TempDir dir;
    std::string in_path = dir.path() + "/in.bin", out_path = dir.path() + "/out.bin";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the command reads it.
    std::ofstream(in_path, std::ios::binary).write((const char*)input.data(), (std::streamsize)input.size());
    std::string cmd = std::string("qemu-ppc64 ") + KT_ALTIVEC_ORACLE + " < " + in_path + " > " + out_path;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::ifstream f(out_path, std::ios::binary);
    std::string expected((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The exact size keeps each substr below in range, and stops the test if the oracle emits a
    // different number of results than k_ops has rows.
    ASSERT_EQ(expected.size(), (size_t)k_records * k_nops * 16);

    auto ctx = kt::new_spu_context(-1);
    int mismatches = 0;
    for (int r = 0; r < k_records; r++) {
        const uint8_t* rec = &input[48 * r];
        for (size_t k = 0; k < k_nops; k++) {
            const oracle_op& op = k_ops[k];
            set_be(ctx.get(), 2, rec);
            set_be(ctx.get(), 3, rec + 16);
            // A copy for each instruction, so masking the selectors changes neither the input
            // record nor the c that later instructions see.
            uint8_t c[16];
            memcpy(c, rec + 32, 16);
            // With bit 7 set, shufb produces a constant (0x80 gives 0x00), while vperm looks only
            // at the low five bits and would pick byte 0 of a. Masked to 0x00, the selector means
            // byte 0 of a to both.
            if (op.selectors)
                for (uint8_t& s : c) s &= 0x7F;
            set_be(ctx.get(), 4, c);
            // The filler replaces the previous result, so an instruction that fails to write part
            // of r5 cannot pass on stale bytes.
            set_be(ctx.get(), 5, op.target_is_c ? c : (const uint8_t*)"\x55\x55\x55\x55\x55\x55\x55\x55\x55\x55\x55\x55\x55\x55\x55\x55");
            execute(ctx.get(), op.line);
            // Results are found by position alone, so rows of k_ops must stay in step with the
            // oracle. With 18 rows, record 1 and row 2 start at byte (18 + 2) * 16 = 320.
            std::string want = expected.substr(((size_t)r * k_nops + k) * 16, 16);
            std::string got = get_be(ctx.get(), 5);
            // Every mismatch is counted, but only the first 12 are printed; the final check
            // reports the total.
            if (got != want && mismatches++ < 12)
                ADD_FAILURE() << op.line << " a=" << hex(std::string((const char*)rec, 16))
                              << " b=" << hex(std::string((const char*)rec + 16, 16))
                              << " c=" << hex(std::string((const char*)c, 16)) << " got " << hex(got) << " want "
                              << hex(want);
        }
    }
    EXPECT_EQ(mismatches, 0);
}

// Copying the bytes reinterprets them without breaking the aliasing rules.
double as_double(uint64_t b) {
    double d;
    memcpy(&d, &b, 8);
    return d;
}
uint64_t as_bits(double d) {
    uint64_t b;
    memcpy(&b, &d, 8);
    return b;
}

TEST(SpuOracle, DoublePrecisionMatchesHostDoubles) {
    std::mt19937_64 rng(99);
    auto ctx = kt::new_spu_context(-1);
    // Normal operands of moderate range: the SPU rules reduce to the host's.
    auto draw = [&] {
        // The biased exponent runs from 963 to 1082, that is 2^-60 to 2^59, so products and sums
        // stay far from overflow and denormals.
        uint64_t e = 1023 - 60 + rng() % 120;
        // The mask keeps the random sign and 52 fraction bits and clears the exponent field for e.
        return (rng() & 0x800FFFFFFFFFFFFFull) | e << 52;
    };
    // The host side uses std::fma because the multiply-add forms round once; a * b + t could round
    // twice and differ in the last bit. The parameter t is the old value of r5, ignored by the
    // first three.
    struct {
        const char* line;
        double (*host)(double a, double b, double t);
    } ops[] = {
        {"dfa $5, $2, $3", [](double a, double b, double) { return a + b; }},
        {"dfs $5, $2, $3", [](double a, double b, double) { return a - b; }},
        {"dfm $5, $2, $3", [](double a, double b, double) { return a * b; }},
        {"dfma $5, $2, $3", [](double a, double b, double t) { return std::fma(a, b, t); }},
        {"dfms $5, $2, $3", [](double a, double b, double t) { return std::fma(a, b, -t); }},
        {"dfnma $5, $2, $3", [](double a, double b, double t) { return -std::fma(a, b, t); }},
        {"dfnms $5, $2, $3", [](double a, double b, double t) { return -std::fma(a, b, -t); }},
    };
    int bad = 0;
    for (int n = 0; n < 20000; n++) {
        uint64_t a[2] = {draw(), draw()}, b[2] = {draw(), draw()}, t[2] = {draw(), draw()};
        for (auto& op : ops) {
            for (int d = 0; d < 2; d++) {
                // Doubleword d occupies words 2d and 2d + 1, high half first. All three registers
                // are reloaded for each instruction, since r5 holds the previous result and the
                // accumulating forms read it.
                ctx->gpr[2][2 * d] = (uint32_t)(a[d] >> 32), ctx->gpr[2][2 * d + 1] = (uint32_t)a[d];
                ctx->gpr[3][2 * d] = (uint32_t)(b[d] >> 32), ctx->gpr[3][2 * d + 1] = (uint32_t)b[d];
                ctx->gpr[5][2 * d] = (uint32_t)(t[d] >> 32), ctx->gpr[5][2 * d + 1] = (uint32_t)t[d];
            }
            execute(ctx.get(), op.line);
            for (int d = 0; d < 2; d++) {
                uint64_t got = (uint64_t)ctx->gpr[5][2 * d] << 32 | ctx->gpr[5][2 * d + 1];
                uint64_t want = as_bits(op.host(as_double(a[d]), as_double(b[d]), as_double(t[d])));
                // Comparing bits rather than doubles also catches a wrong sign on zero.
                if (got != want && bad++ < 8)
                    ADD_FAILURE() << op.line << std::hex << " got 0x" << got << " want 0x" << want;
            }
        }
        // Compares are host compares; dfcmeq and dfcmgt compare magnitudes.
        for (int d = 0; d < 2; d++) {
            ctx->gpr[2][2 * d] = (uint32_t)(a[d] >> 32), ctx->gpr[2][2 * d + 1] = (uint32_t)a[d];
            ctx->gpr[3][2 * d] = (uint32_t)(b[d] >> 32), ctx->gpr[3][2 * d + 1] = (uint32_t)b[d];
        }
        execute(ctx.get(), "dfcgt $5, $2, $3");
        // Only the high word of each doubleword's result is examined, and only for being nonzero.
        for (int d = 0; d < 2; d++)
            if ((ctx->gpr[5][2 * d] != 0) != (as_double(a[d]) > as_double(b[d])) && bad++ < 8) ADD_FAILURE() << "dfcgt";
        // Signs are dropped here: for a = -3 and b = 2, dfcgt is false but dfcmgt is true.
        execute(ctx.get(), "dfcmgt $5, $2, $3");
        for (int d = 0; d < 2; d++)
            if ((ctx->gpr[5][2 * d] != 0) != (std::fabs(as_double(a[d])) > std::fabs(as_double(b[d]))) && bad++ < 8)
                ADD_FAILURE() << "dfcmgt";
    }
    EXPECT_EQ(bad, 0);
}

}  // namespace
