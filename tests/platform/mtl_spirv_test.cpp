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
