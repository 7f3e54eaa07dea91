// SPURS task queries and signals: the read-only area pattern of a task ELF
// (against readelf's reading of the same file), the context save area size
// of an LS pattern, and signals reaching the taskset's signalled set.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "kit.h"
#include "lv2_call.h"
#include "runtime/core/hle_registry.h"
#include "runtime/spu/spu_lockline.h"
#include "spu_elf_image.h"

uint64_t cellSpursTaskGetReadOnlyAreaPattern(PS3_HLE_PARAMS);
uint64_t cellSpursTaskGetContextSaveAreaSize(PS3_HLE_PARAMS);
uint64_t cellSpursSendSignal(PS3_HLE_PARAMS);
uint64_t _cellSpursSendSignal(PS3_HLE_PARAMS);

namespace {

using kt::peek32;
using kt::peek64;
using kt::plain_call;

constexpr uint32_t ELF = 0x0A360000;
constexpr uint32_t OUT = 0x0A370000;
constexpr uint32_t PATTERN = 0x0A370100;
constexpr uint32_t TASKSET = 0x0A380000;
constexpr uint32_t UNMAPPED = 0xF0000000;
constexpr uint32_t NULLP = 0x80410731;

class TaskTest : public kt::GuestMemoryTest {
protected:
    void SetUp() override {
        // The static's initialiser runs once per process, so the hooks are installed once however
        // many tests use the fixture.
        static const bool s_hooks = (spu_install_vm_hooks(), true);
        (void)s_hooks;
    }
};

// The blocks of local store that readelf -l lists as loadable and not
// writable, as a 128-bit pattern.
void readelf_pattern(const std::vector<uint8_t>& elf, uint64_t out[2]) {
    // A writable array, because mkstemp replaces the X's in place.
    char path[] = "/tmp/kestrune-task-elf-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, elf.data(), elf.size()), (ssize_t)elf.size());
    close(fd);
    // The W option keeps each program header on one line, which the parser below relies on.
    std::string cmd = std::string("readelf -lW ") + path;
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    out[0] = out[1] = 0;
    char line[512];
    int loads = 0;
    while (fgets(line, sizeof line, p)) {
        std::istringstream in(line);
        std::string type, off, vaddr, paddr, filesz, memsz, flags;
        if (!(in >> type) || type != "LOAD") continue;
        in >> off >> vaddr >> paddr >> filesz >> memsz >> flags;
        loads++;
        // A segment such as "R E" splits at the blank, but W follows R directly and so is still in
        // the first word. The segment is counted before this skip, so writable ones count too.
        if (flags.find('W') != std::string::npos) continue;
        const uint32_t va = (uint32_t)std::stoul(vaddr, nullptr, 16), ms = (uint32_t)std::stoul(memsz, nullptr, 16);
        // Blocks are 2048 bytes and 128 of them make up the local store. For 0x1801 bytes at
        // 0x1000 the first block is 2 and the last is 0x2800 / 2048 = 5. Testing ms first keeps ms
        // - 1 from wrapping on an empty segment.
        for (uint32_t b = va / 2048; ms && b <= (va + ms - 1) / 2048 && b < 128; b++)
            out[b / 64] |= 1ull << (63 - b % 64);
    }
    pclose(p);
    unlink(path);
    // Guards against readelf output that did not parse, which would pass for an empty pattern.
    EXPECT_EQ(loads, 1);
}

TEST_F(TaskTest, ReadOnlyPatternCoversTheBlocksOfNonWritableLoadSegments) {
    struct {
        // The sizes probe block edges: 0x1801 spills one byte into a fourth block, 0xA00 starts
        // inside block 1, and 0x3F800 is block 127, the last bit. Flags 7 make the first segment
        // writable, so its pattern must be zero.
        uint32_t vaddr, size, flags;
    } cases[] = {{0x1000, 0x1801, 5}, {0xA00, 0x80, 4}, {0x3F800, 0x800, 5}, {0x1000, 0x1801, 7}};
    for (const auto& k : cases) {
        std::vector<uint8_t> elf = kt::spu_elf_image(std::vector<uint8_t>(k.size, 0x40), k.vaddr);
        // The program header follows the 52-byte ELF header. Its flags word is at 0x18 and
        // big-endian, so the low byte is at 0x1B.
        elf[52 + 0x1B] = (uint8_t)k.flags;
        uint64_t want[2];
        readelf_pattern(elf, want);
        // A value worked out by hand, so that the expectation does not rest on the readelf parsing
        // alone.
        if (k.vaddr == 0x1000 && k.flags == 5) {
            EXPECT_EQ(want[0], 0x3C00000000000000ull);  // blocks 2 to 5
        }
        kt::poke_bytes(ELF, elf.data(), elf.size());
        ASSERT_EQ(plain_call(cellSpursTaskGetReadOnlyAreaPattern, OUT, ELF), 0u);
        EXPECT_EQ(peek64(OUT), want[0]) << std::hex << k.vaddr;
        EXPECT_EQ(peek64(OUT + 8), want[1]) << std::hex << k.vaddr;
    }
}

TEST_F(TaskTest, ReadOnlyPatternOfNoElfIsZeroAndANullOutIsRefused) {
    const uint32_t not_elf[] = {0, ELF + 0x100, UNMAPPED};
    kt::poke32(ELF + 0x100, 0x12345678);
    for (uint32_t elf : not_elf) {
        // All ones beforehand show that the call writes the zeros itself.
        kt::poke64(OUT, ~0ull);
        kt::poke64(OUT + 8, ~0ull);
        EXPECT_EQ(plain_call(cellSpursTaskGetReadOnlyAreaPattern, OUT, elf), 0u);
        EXPECT_EQ(peek64(OUT), 0u);
        EXPECT_EQ(peek64(OUT + 8), 0u);
    }
    EXPECT_EQ(plain_call(cellSpursTaskGetReadOnlyAreaPattern, 0, ELF), NULLP);
}

// The size is (bits set + 1) x 2048: 128 bits give 129 x 2048 = 264192, and the last case has
// three bits over both halves, giving 8192.
TEST_F(TaskTest, ContextSaveAreaIsTwoKiBPerPatternBlockAndOneMore) {
    struct {
        uint64_t hi, lo;
        uint32_t size;
    } cases[] = {{0, 0, 2048}, {~0ull, ~0ull, 264192}, {0x8000000000000001ull, 0x10, 8192}};
    for (const auto& k : cases) {
        kt::poke64(PATTERN, k.hi);
        kt::poke64(PATTERN + 8, k.lo);
        ASSERT_EQ(plain_call(cellSpursTaskGetContextSaveAreaSize, OUT, PATTERN), 0u);
        EXPECT_EQ(peek32(OUT), k.size);
    }
    EXPECT_EQ(plain_call(cellSpursTaskGetContextSaveAreaSize, 0, PATTERN), NULLP);
    EXPECT_EQ(plain_call(cellSpursTaskGetContextSaveAreaSize, OUT, 0), NULLP);
    EXPECT_EQ(plain_call(cellSpursTaskGetContextSaveAreaSize, OUT, UNMAPPED), NULLP);
}

TEST_F(TaskTest, SignalsSetTheTasksSignalledBits) {
    for (uint32_t at = 0x40; at < 0x50; at += 4) kt::poke32(TASKSET + at, 0);
    EXPECT_EQ(plain_call(cellSpursSendSignal, TASKSET, 3), 0u);
    EXPECT_EQ(plain_call(_cellSpursSendSignal, TASKSET, 127), 0u);
    EXPECT_EQ(plain_call(cellSpursSendSignal, TASKSET, 128), 0u);  // no such task: nothing set
    // A null taskset also answers 0, so the return code does not tell whether a signal was
    // delivered; the set has to be read.
    EXPECT_EQ(plain_call(cellSpursSendSignal, 0, 3), 0u);
    // Task 3 is 0x80000000 >> 3 in the first word, and task 127 is the lowest bit of the fourth.
    EXPECT_EQ(peek32(TASKSET + 0x40), 0x10000000u);
    EXPECT_EQ(peek32(TASKSET + 0x44), 0u);
    EXPECT_EQ(peek32(TASKSET + 0x4C), 1u);
}

}  // namespace
