// The SPU workload registry, SPU ELF loading and measuring, and the run of
// a generated entry on a fresh context.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "kit.h"
#include "runtime/hle/spurs/spu_workload.h"
#include "runtime/spu/spu_context.h"

namespace {

// Writes high byte first whatever the host's order: 0x300 becomes 00 00 03 00. The vector must
// already reach at + 3, since nothing here grows it.
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) b[at + i] = (uint8_t)(v >> (24 - 8 * i));
}
void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
    b[at] = (uint8_t)(v >> 8);
    b[at + 1] = (uint8_t)v;
}

struct seg {
    uint32_t type, offset, vaddr, filesz, memsz;
};

// A 32-bit big-endian ELF: header, program headers at 52 (stride 32), data
// from 0x100 on, `size` bytes in all.
std::vector<uint8_t> make_elf(std::initializer_list<seg> segs, size_t size = 0x400) {
    std::vector<uint8_t> b(size, 0);
    b[0] = 0x7F, b[1] = 'E', b[2] = 'L', b[3] = 'F', b[4] = 1, b[5] = 2;
    put32(b, 0x18, 0x100);
    put32(b, 0x1C, 52);
    put16(b, 0x2A, 32);
    put16(b, 0x2C, (uint16_t)segs.size());
    // Headers run from 52 in steps of 32, so six of them end at 244, below the data at 0x100. A
    // seventh would be partly overwritten by the filler written afterwards.
    size_t at = 52;
    for (const seg& s : segs) {
        put32(b, at, s.type);
        put32(b, at + 4, s.offset);
        put32(b, at + 8, s.vaddr);
        put32(b, at + 0x10, s.filesz);
        put32(b, at + 0x14, s.memsz);
        at += 32;
    }
    // The filler follows the offset, so a copy from a slightly wrong place shows: the byte at
    // 0x100 is 1 and the one at 0x101 is 8.
    for (size_t i = 0x100; i < size; i++) b[i] = (uint8_t)(i * 7 + 1);
    return b;
}

TEST(SpuWorkload, FingerprintIsFnv1aFromItsBasis) {
    struct {
        const char* text;
        uint64_t want;
    } cases[] = {{"", 0xCBF29CE484222325ull}, {"a", 0xAF63DC4C8601EC8Cull}, {"foobar", 0x85944171F73967E8ull}};
    for (const auto& k : cases)
        EXPECT_EQ(spu_workload_fingerprint((const uint8_t*)k.text, strlen(k.text)), k.want) << k.text;
    EXPECT_EQ(SPU_WORKLOAD_FP_BASIS, 0xCBF29CE484222325ull);
}

template <int N>
void entry(spu_context*) {}

TEST(SpuWorkload, RegistryUpdatesByFingerprintAndDropsThe257th) {
    // The second registration of fingerprint 1 replaces the function and the image in place, and a
    // null function adds nothing, which leaves a count of 1.
    spu_workload_register_img(1, entry<1>, 3, "one");
    spu_workload_register_img(1, entry<2>, 4, "one again");
    spu_workload_register_img(2, nullptr, 5, "null");
    int32_t image = -9;
    EXPECT_EQ(spu_workload_find_img(1, &image), entry<2>);
    EXPECT_EQ(image, 4);
    // A failed lookup also writes the image, replacing the 4 left by the call before with 0.
    EXPECT_EQ(spu_workload_find_img(2, &image), nullptr);
    EXPECT_EQ(image, 0);
    EXPECT_EQ(spu_workload_count(), 1u);
    // Fingerprints from 100 up are new, so each pass adds one entry until the registry is full.
    for (uint64_t fp = 100; spu_workload_count() < SPU_WORKLOAD_MAX; fp++) spu_workload_register(fp, entry<3>, "x");
    kt::StdCapture err(2);
    spu_workload_register(99999, entry<3>, "late");
    spu_workload_register(99998, entry<3>, nullptr);
    EXPECT_EQ(err.take(), "[spu_workload] registry full (256); dropping 'late'\n"
                          "[spu_workload] registry full (256); dropping '?'\n");
    EXPECT_EQ(spu_workload_find(99999), nullptr);
    EXPECT_EQ(spu_workload_find(1), entry<2>);
}

TEST(SpuWorkload, LoadingChecksEachSegmentAgainstTheLocalStore) {
    struct {
        seg s;
        bool ok;
        const char* what;
    } cases[] = {
        {{1, 0x100, 0x3FF00, 0x100, 0x100}, true, "ends at the LS end"},
        {{1, 0x100, 0x3FF00, 0x100, 0x101}, false, "memory one past the end"},
        {{1, 0x100, 0x3FF00, 0x101, 0x10}, false, "file size above memory size, past the end"},
        {{1, 0x100, 0xFFFFFF00, 0x100, 0x100}, false, "address wraps in 32 bits"},
        {{1, 0x100, 0x1000, 0x400, 0x400}, false, "file data past the ELF"},
        {{1, 0x100, 0x2000, 0, 0x100}, true, "memory only"},
        {{4, 0x100, 0xFFFFFF00, 0x100, 0x100}, true, "other types are skipped"},
    };
    // 0x3FF00 + 0x100 is 0x40000, exactly the LS size, and passes. In the third row the memory
    // size 0x10 would fit but the file size 0x101 does not, so both need checking. 0xFFFFFF00 +
    // 0x100 is 0 in 32 bits, so a 32-bit sum would seem to fit.
    for (const auto& k : cases) {
        std::vector<uint8_t> e = make_elf({k.s});
        // Filled with 0xEE, so the zeros expected between file size and memory size can only come
        // from the loader.
        std::vector<uint8_t> ls(0x40000, 0xEE);
        uint32_t pc = 0;
        EXPECT_EQ(spu_elf_load_to_ls(e.data(), e.size(), ls.data(), &pc), k.ok) << k.what;
        // The skipped segment's address lies far outside the vector, so its contents must not be
        // compared.
        if (k.ok && k.s.type == 1) {
            EXPECT_EQ(pc, 0x100u) << k.what;
            EXPECT_EQ(memcmp(ls.data() + k.s.vaddr, e.data() + k.s.offset, k.s.filesz), 0) << k.what;
            for (uint32_t i = k.s.filesz; i < k.s.memsz; i++) ASSERT_EQ(ls[k.s.vaddr + i], 0) << k.what;
        }
    }
    // Entry size 16 is walked in steps of 32.
    std::vector<uint8_t> e = make_elf({{1, 0x100, 0x500, 0x10, 0x10}});
    put16(e, 0x2A, 16);
    std::vector<uint8_t> ls(0x40000, 0);
    EXPECT_TRUE(spu_elf_load_to_ls(e.data(), e.size(), ls.data(), nullptr));
    EXPECT_EQ(ls[0x500], e[0x100]);
}

TEST(SpuWorkload, ImageSizeCoversSegmentsAndSectionsUpToTheLimit) {
    std::vector<uint8_t> e = make_elf({{1, 0x2000, 0, 0x1000, 0x1000}}, 0x1300);
    // Clears the filler, which would otherwise be read as fields of the first two section headers.
    std::fill(e.begin() + 0x1000, e.end(), 0);
    put32(e, 0x20, 0x1000);  // section headers at 0x1000, 0x28 bytes each
    put16(e, 0x2E, 0x28);
    put16(e, 0x30, 3);        // ... ending at 0x1078
    // Counted like the others, this section would end at 0x3000 + 0x5000 = 0x8000. The answer
    // stays 0x3000, the end of the segment at 0x2000 with 0x1000 bytes.
    put32(e, 0x1000 + 0x28 * 2 + 4, 8);  // the last has no bits in the file
    put32(e, 0x1000 + 0x28 * 2 + 0x10, 0x3000);
    put32(e, 0x1000 + 0x28 * 2 + 0x14, 0x5000);
    EXPECT_EQ(spu_elf_image_size(e.data(), 0x100000), 0x3000u);
    EXPECT_EQ(spu_elf_image_size(e.data(), 0x2000), 0x2000u);
    // Byte 5 of an ELF header gives the data order, and 1 is little-endian, which measures as 0.
    e[5] = 1;
    EXPECT_EQ(spu_elf_image_size(e.data(), 0x100000), 0u);
}

// Leaves the four words of register 3 in the local store, where the test can read them after the
// context is gone.
void read_args(spu_context* ctx) {
    for (int i = 0; i < 4; i++) memcpy(ctx->ls + 0x10 + 4 * i, &ctx->gpr[3][i], 4);
}

TEST(SpuWorkload, JobRunArgumentsByMode) {
    const uint32_t block[4] = {1, 0, 3, 4};
    struct {
        bool task;
        const uint32_t* block;
        uint32_t want[4];
    } cases[] = {
        {false, nullptr, {0x55, 0, 0, 0}},
        {true, block, {1, 0x55, 3, 4}},
        {true, nullptr, {0x400000, 0x55, 0, 0}},
    };
    // Outside task mode 0x55 is the first word. In task mode it is the second, replacing the
    // block's 0 while 1, 3 and 4 stay; without a block the first word is 0x400000.
    for (const auto& k : cases) {
        std::vector<uint8_t> ls(0x40000, 0);
        EXPECT_EQ(spu_run_lifted_job_abi(read_args, ls.data(), 0x55, 2, k.task, k.block), 0u);
        uint32_t got[4];
        memcpy(got, ls.data() + 0x10, 16);
        EXPECT_EQ(std::vector<uint32_t>(got, got + 4), std::vector<uint32_t>(k.want, k.want + 4));
    }
    EXPECT_EQ(spu_run_lifted_job_abi(nullptr, nullptr, 0, 0, false, nullptr), 0xFFFFFFFFu);
}

}  // namespace
