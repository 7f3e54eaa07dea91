// The SPIR-V registry: words recorded under an MSL source, found by it.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/mtl_spirv.h"

namespace {

TEST(MtlSpirv, RecordLookupReplace) {
    const uint32_t a[3] = {0x07230203u, 1, 2};
    const uint32_t b[2] = {0x07230203u, 9};
    // The registry is the process's: counts go from what it held.
    const size_t held = mtl_spirv_count();
    EXPECT_EQ(mtl_spirv_lookup("kernel void k() {}", nullptr, 0), 0u);
    mtl_spirv_record("kernel void k() {}", a, 3);
    mtl_spirv_record("vertex void v() {}", b, 2);
    EXPECT_EQ(mtl_spirv_count(), held + 2);
    uint32_t out[4] = {};
    EXPECT_EQ(mtl_spirv_lookup("kernel void k() {}", out, 4), 3u);
    EXPECT_EQ(out[2], 2u);
    // A short buffer gets the first words; the answer is the whole count.
    uint32_t one[1] = {};
    EXPECT_EQ(mtl_spirv_lookup("vertex void v() {}", one, 1), 2u);
    EXPECT_EQ(one[0], 0x07230203u);
    mtl_spirv_record("kernel void k() {}", b, 2);
    EXPECT_EQ(mtl_spirv_count(), held + 2);
    EXPECT_EQ(mtl_spirv_lookup("kernel void k() {}", out, 4), 2u);
    EXPECT_EQ(out[1], 9u);
    EXPECT_EQ(mtl_spirv_lookup(nullptr, out, 4), 0u);
    mtl_spirv_record(nullptr, a, 3);
    EXPECT_EQ(mtl_spirv_count(), held + 2);
}

// A converting thread records while an executor's thread looks up.
TEST(MtlSpirv, RecordAndLookupFromTwoThreads) {
    const uint32_t words[4] = {0x07230203u, 0x00010300u, 0, 7};
    const size_t held = mtl_spirv_count();
    std::thread writer([&] {
        for (int i = 0; i < 200; i++) mtl_spirv_record(("src " + std::to_string(i % 20)).c_str(), words, 4);
    });
    size_t found = 0;
    std::thread reader([&] {
        uint32_t out[4];
        for (int i = 0; i < 200; i++)
            if (mtl_spirv_lookup(("src " + std::to_string(i % 20)).c_str(), out, 4) == 4 && out[3] == 7) found++;
    });
    writer.join();
    reader.join();
    EXPECT_EQ(mtl_spirv_count(), held + 20);
    uint32_t out[4] = {};
    EXPECT_EQ(mtl_spirv_lookup("src 19", out, 4), 4u);
    EXPECT_LE(found, 200u);
}

}  // namespace

namespace {

constexpr uint32_t op(uint32_t count, uint32_t code) { return count << 16 | code; }

// A module's head (capability, memory model), a decoration already there,
// a type, then float multiply and add, an integer add and a dot.
std::vector<uint32_t> arithmetic_module() {
    return {0x07230203u, 0x00010000u, 0, 20, 0,
            op(2, 17), 1,                // OpCapability Shader
            op(3, 14), 0, 1,             // OpMemoryModel
            op(3, 71), 7, 42,            // OpDecorate %7 NoContraction
            op(3, 71), 9, 2,             // OpDecorate %9 Block
            op(3, 22), 1, 32,            // OpTypeFloat %1 32
            op(5, 133), 1, 6, 2, 3,      // OpFMul %6
            op(5, 129), 1, 7, 6, 4,      // OpFAdd %7 (already decorated)
            op(5, 128), 1, 8, 2, 3,      // OpIAdd %8
            op(5, 148), 1, 10, 2, 3};    // OpDot %10
}

}  // namespace

// The float arithmetic results get NoContraction among the annotations, in
// front of the first type; integer arithmetic and results already so
// decorated do not.
TEST(MtlSpirv, NoContractionDecoratesEachFloatResultOnce) {
    std::vector<uint32_t> w = arithmetic_module();
    EXPECT_EQ(mtl_spirv_no_contraction(&w), 2u);
    std::vector<uint32_t> want = arithmetic_module();
    const std::vector<uint32_t> added = {op(3, 71), 6, 42, op(3, 71), 10, 42};
    want.insert(want.begin() + 16, added.begin(), added.end());
    EXPECT_EQ(w, want);
    EXPECT_EQ(mtl_spirv_no_contraction(&w), 0u) << "a second pass finds every result decorated";
}

TEST(MtlSpirv, NoContractionLeavesWordsThatAreNoModule) {
    std::vector<uint32_t> not_spirv = arithmetic_module();
    not_spirv[0] = 0x12345678u;
    std::vector<uint32_t> overrun = arithmetic_module();
    overrun[overrun.size() - 5] = op(9, 148);  // the dot reaches past the end
    std::vector<uint32_t> zero = arithmetic_module();
    zero[5] = 0;  // an instruction of no words
    std::vector<uint32_t> head_only = arithmetic_module();
    head_only.resize(4);
    for (std::vector<uint32_t>* w : {&not_spirv, &overrun, &zero, &head_only}) {
        const std::vector<uint32_t> before = *w;
        EXPECT_EQ(mtl_spirv_no_contraction(w), 0u);
        EXPECT_EQ(*w, before);
    }
}
