// The SPU image import: SPU ELF program headers to the guest's image record
// and segment array.
#include <string>
#include <vector>

#include "fresh_process.h"
#include "kit.h"
#include "lv2_call.h"
#include "text.h"
#include "runtime/lv2/sysPrxForUser.h"

namespace {

// Each test starts with no import made and leaves none behind.
class SpuImage : public kt::GuestMemoryTest {
protected:
    void SetUp() override { ps3_spu_image_reset(); }
    void TearDown() override { ps3_spu_image_reset(); }
};
using kt::format;

// The ELF image and the image record lie 1 MiB apart, so a second image placed at ELF + 0x10000
// still ends well below the record.
constexpr uint32_t ELF = 0x01000000;
constexpr uint32_t IMG = 0x01100000;

// Holds only the header words these tests vary. The physical address, flags and alignment words of
// an ELF32 program header have no field here, and put_elf leaves them unwritten.
struct phdr {
    uint32_t type, offset, vaddr, filesz, memsz;
};

// An SPU ELF32 image at ea with the given program headers (entry size 32).
void put_elf(uint32_t ea, uint32_t entry, const std::vector<phdr>& ph, uint16_t phentsize = 32) {
    // The 52 bytes are the size of an ELF32 file header. It starts as zeros plus the magic, and
    // the pokes below fill in machine, entry point, header table offset, entry size and count. The
    // table offset is 52, so the program headers follow directly.
    std::vector<uint8_t> h(52, 0);
    h[0] = 0x7F, h[1] = 'E', h[2] = 'L', h[3] = 'F';
    kt::poke_bytes(ea, h.data(), h.size());
    kt::poke16(ea + 18, 23);
    kt::poke32(ea + 24, entry);
    kt::poke32(ea + 28, 52);
    kt::poke16(ea + 42, phentsize);
    kt::poke16(ea + 44, (uint16_t)ph.size());
    for (size_t i = 0; i < ph.size(); i++) {
        // An entry size of 0 would put all headers on top of each other, so they are then spaced
        // by 32 while the file header still says 0.
        uint32_t at = ea + 52 + (uint32_t)i * (phentsize ? phentsize : 32);
        kt::poke32(at + 0, ph[i].type);
        kt::poke32(at + 4, ph[i].offset);
        kt::poke32(at + 8, ph[i].vaddr);
        // Offset 12, the physical address, is skipped: the file size is at 16 and the memory size
        // at 20.
        kt::poke32(at + 16, ph[i].filesz);
        kt::poke32(at + 20, ph[i].memsz);
    }
}

// Runs the import as a guest call with its four arguments and returns the register state, so a
// caller can read the result from gpr[3].
ppu_context import(uint32_t img, uint32_t src, uint32_t r5 = 0, uint32_t r6 = 0) {
    return kt::hle_run(hle_sys_spu_image_import, {img, src, r5, r6}, 0);
}

struct seg {
    uint32_t type, ls, size, src;
};

// Reads entry i of a segment array with 24-byte entries. The source address is expected twice, at
// +16 and +20, which is why the diagnostics print it as 0x0100008001000080; a mismatch fails the
// calling test.
seg segment(uint32_t array, uint32_t i) {
    uint32_t at = array + 24 * i;
    EXPECT_EQ(kt::peek32(at + 16), kt::peek32(at + 20));
    return {kt::peek32(at), kt::peek32(at + 4), kt::peek32(at + 8), kt::peek32(at + 16)};
}

TEST_F(SpuImage, LoadableHeadersBecomeCopyAndFillSegments) {
    // The first header has equal sizes and gives one copy segment. The second is not loadable
    // (type 4) and gives none. The third has 0x200 bytes in the file but 0x600 in memory, so it
    // gives a copy at 0x1000 and a fill of 0x400 at 0x1200: three segments in total.
    put_elf(ELF, 0x120, {{1, 0x100, 0x0, 0x800, 0x800}, {4, 0, 0, 0, 0}, {1, 0x900, 0x1000, 0x200, 0x600}});
    kt::StdCapture err(2);
    ppu_context ctx = import(IMG, ELF, 0x55, 0x66);
    EXPECT_EQ(err.take(),
              "[HLE] _sys_spu_image_import(img=0x01100000 src=0x01000000 r5=0x00000055 r6=0x00000066)\n"
              "[HLE] _sys_spu_image_import -> entry=0x00120 nsegs=3 machine=23 (SPU=23)\n");
    EXPECT_EQ(ctx.gpr[3], 0u);
    EXPECT_EQ(kt::peek32(IMG + 0), 0u);
    EXPECT_EQ(kt::peek32(IMG + 4), 0x120u);
    EXPECT_EQ(kt::peek32(IMG + 8), SPU_SEG_ARRAY_BASE);
    EXPECT_EQ(kt::peek32(IMG + 12), 3u);
    seg s0 = segment(SPU_SEG_ARRAY_BASE, 0), s1 = segment(SPU_SEG_ARRAY_BASE, 1), s2 = segment(SPU_SEG_ARRAY_BASE, 2);
    EXPECT_EQ(std::vector<uint32_t>({s0.type, s0.ls, s0.size, s0.src}), std::vector<uint32_t>({1, 0, 0x800, ELF + 0x100}));
    EXPECT_EQ(std::vector<uint32_t>({s1.type, s1.ls, s1.size, s1.src}), std::vector<uint32_t>({1, 0x1000, 0x200, ELF + 0x900}));
    EXPECT_EQ(std::vector<uint32_t>({s2.type, s2.ls, s2.size, s2.src}), std::vector<uint32_t>({2, 0x1200, 0x400, 0}));
    // These globals describe the copied data as a whole: the source of the first loadable header,
    // its local store start, and a span that ends with the last copied byte, 0x1000 + 0x200 =
    // 0x1200. The fill up to 0x1600 is not counted.
    EXPECT_EQ(g_spu_image_src_ea, ELF + 0x100);
    EXPECT_EQ(g_spu_image_ls_start, 0u);
    EXPECT_EQ(g_spu_image_span, 0x1200u);
    EXPECT_EQ(ps3_spu_image_source_ea(IMG), ELF);
    // A record is 16 bytes, so IMG + 16 is the neighbouring one, which has had no import and has
    // no source.
    EXPECT_EQ(ps3_spu_image_source_ea(IMG + 16), 0u);

    // The next array starts after this one; a second import of the same
    // image record reuses its source entry.
    put_elf(ELF + 0x10000, 0x8, {{1, 0, 0x100, 0x10, 0x10}});
    kt::StdCapture err2(2);
    import(IMG, ELF + 0x10000);
    err2.take();
    // The first import used three entries, so the next array begins 72 bytes on; space is taken by
    // the actual count, not by the maximum.
    EXPECT_EQ(kt::peek32(IMG + 8), SPU_SEG_ARRAY_BASE + 3 * 24);
    EXPECT_EQ(kt::peek32(IMG + 12), 1u);
    EXPECT_EQ(ps3_spu_image_source_ea(IMG), ELF + 0x10000);
}

TEST_F(SpuImage, ThirtyTwoSegmentsAtMostAndNoHeadersGiveAnEmptyRecord) {
    std::vector<phdr> ph;
    // Each header has more memory than file bytes and so needs two segments. Sixteen of them fill
    // the limit of 32, and the 17th would make 34.
    for (uint32_t i = 0; i < 17; i++) ph.push_back({1, 0x100 * i, 0x1000 * i, 0x80, 0x100});
    put_elf(ELF, 0x40, ph);
    kt::StdCapture err(2);
    import(IMG, ELF);
    EXPECT_EQ(kt::peek32(IMG + 12), 32u);
    seg last = segment(SPU_SEG_ARRAY_BASE, 31);
    EXPECT_EQ(last.type, 2u);
    // The last segment is the fill of header 15: 0x1000 * 15 = 0xF000, plus the 0x80 bytes copied
    // before it.
    EXPECT_EQ(last.ls, 0xF000u + 0x80);
    // The 17th header was not read: nothing follows the 32nd segment.
    EXPECT_EQ(kt::peek32(SPU_SEG_ARRAY_BASE + 32 * 24 + 4), 0u);

    // With no program headers the entry point is still recorded, but the array address and count
    // are both 0.
    put_elf(ELF + 0x10000, 0x44, {});
    import(IMG + 16, ELF + 0x10000);
    err.take();
    EXPECT_EQ(kt::peek32(IMG + 16 + 4), 0x44u);
    EXPECT_EQ(kt::peek32(IMG + 16 + 8), 0u);
    EXPECT_EQ(kt::peek32(IMG + 16 + 12), 0u);
}

TEST_F(SpuImage, NotAnElfLeavesTheRecordAlone) {
    kt::poke32(ELF, 0x12345678);
    // A marker in the entry word shows whether a refused import wrote to the record.
    kt::poke32(IMG + 4, 0xAAAAAAAA);
    kt::StdCapture err(2);
    // The guest gets 0 even when the source is refused, so only the log and the untouched record
    // tell the difference.
    EXPECT_EQ(import(IMG, ELF).gpr[3], 0u);
    import(IMG, 0xDFFFFFF0);  // header would leave guest memory
    import(0, ELF);
    // The call with a null record logs its arguments and nothing more. The source is still no ELF
    // at that point, so the missing second line shows that the record is checked first.
    EXPECT_EQ(err.take(),
              "[HLE] _sys_spu_image_import(img=0x01100000 src=0x01000000 r5=0x00000000 r6=0x00000000)\n"
              "[HLE] _sys_spu_image_import: src not an ELF -> no-op\n"
              "[HLE] _sys_spu_image_import(img=0x01100000 src=0xDFFFFFF0 r5=0x00000000 r6=0x00000000)\n"
              "[HLE] _sys_spu_image_import: src not an ELF -> no-op\n"
              "[HLE] _sys_spu_image_import(img=0x00000000 src=0x01000000 r5=0x00000000 r6=0x00000000)\n");
    EXPECT_EQ(kt::peek32(IMG + 4), 0xAAAAAAAAu);
    EXPECT_EQ(ps3_spu_image_source_ea(IMG), 0u);
}

TEST_F(SpuImage, SegmentArraysCycleWithoutReachingTheThreadLocalBlocks) {
    std::vector<phdr> ph;
    for (uint32_t i = 0; i < 16; i++) ph.push_back({1, 0, 0x1000 * i, 0x80, 0x100});
    put_elf(ELF, 0x40, ph);
    // The first word past the array area holds a marker, which must survive all imports.
    kt::poke32(SPU_SEG_ARRAY_END, 0x5E5E5E5E);
    kt::StdCapture err(2);
    const uint32_t full = 32 * 24;
    uint32_t expected = SPU_SEG_ARRAY_BASE;
    // Each array takes 768 bytes, so this many imports ask for 16,778,496 bytes, just over 16 MiB.
    // If the area grows, the count must grow with it or the wrap is no longer reached.
    for (int i = 0; i < 21847; i++) {
        import(IMG, ELF);
        uint32_t at = kt::peek32(IMG + 8);
        ASSERT_EQ(at, expected) << i;
        ASSERT_LE(at + full, SPU_SEG_ARRAY_END);
        // An array is never split. If another full one after this would pass the end, the next
        // starts at the base again; one that ends exactly at the limit is still placed.
        expected = at + full + full > SPU_SEG_ARRAY_END ? SPU_SEG_ARRAY_BASE : at + full;
    }
    err.take();
    EXPECT_EQ(kt::peek32(SPU_SEG_ARRAY_END), 0x5E5E5E5Eu);
}

TEST_F(SpuImage, DiagnosticsListSegmentsAndDescriptorMarkers) {
    KT_NEEDS_FRESH_PROCESS("SPU_IMAGE_DIAG");
    kt::set_switch("SPU_IMAGE_DIAG", "1");
    put_elf(ELF, 0x40, {{1, 0x80, 0x0, 0x100, 0x180}});
    const uint32_t r6 = 0x01200000;
    // The marker goes 8 bytes below r6, at 0x011FFFF8, the address the log must name.
    kt::poke32(r6 - 8, 0x0052E1E8);
    kt::poke32(r6 + 16, 0x248);
    kt::poke32(r6 + 20, 0x2CB0);
    // The report takes the descriptor to start 0x150 below the quad: 0x01200010 - 0x150 =
    // 0x011FFEC0. Its +0x140 is then r6 itself, so these four words are the ones printed.
    for (uint32_t i = 0; i < 4; i++) kt::poke32(r6 + i * 4, 0xA0 + i);
    kt::StdCapture err(2);
    import(IMG, ELF, 0, r6);
    EXPECT_EQ(err.take(),
              "[HLE] _sys_spu_image_import(img=0x01100000 src=0x01000000 r5=0x00000000 r6=0x01200000)\n"
              "[HLE] _sys_spu_image_import -> entry=0x00040 nsegs=2 machine=23 (SPU=23)\n"
              "        seg[0] type=1 ls=0x00000 size=256 src=0x0100008001000080\n"
              "        seg[1] type=2 ls=0x00100 size=128 src=0x0000000000000000\n"
              "        descriptor marker 0x0052E1E8 at r6-8 (0x011FFFF8)\n"
              "        image quad {248,2CB0,80,2CB0} at r6+16 (0x01200010) => descriptor+0x150, "
              "descriptor=0x011FFEC0, its +0x140=000000A0 000000A1 000000A2 000000A3\n");
}

}  // namespace
