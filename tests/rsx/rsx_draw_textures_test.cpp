// The draw engine's textures: sampler descriptions, the texture cache and
// its validation, uploads (layout classes, cube, 3D, the override hook),
// the fragment-unit roads over surfaces and depth buffers, and the depth
// write-back, over the recording backend.
#include <gtest/gtest.h>

#include <malloc.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../hle/gcm_fifo_kit.h"
#include "eng_rec.h"
#include "eng_surface_regs.h"
#include "fresh_process.h"
#include "runtime/core/vm_stamp.h"
#include "runtime/rsx/metal/rsx_draw_engine.h"
#include "runtime/rsx/rsx_draw_coherence.h"
#include "runtime/rsx/rsx_draw_surface.h"
#include "runtime/rsx/rsx_draw_textures.h"

namespace {

constexpr uint32_t ARGB_LINEAR = 0xA5; // A8R8G8B8 with the linear bit

// Drives the texture cache directly through slot(), or through register writes with unit() and the
// sink_bind calls, and judges the result by what the recording backend logged. adjust() runs
// before the backend is installed, so a derived fixture can take entries out of the table.
class Textures : public gcmkit::FifoTest {
protected:
    void SetUp() override {
        FifoTest::SetUp();
        adjust(table);
        rsx_draw_engine_set_backend(&table);
        ASSERT_EQ(0, rsx_draw_engine_init(0, 0));
        // The address resolver takes 1 for local memory, whereas the engine's own location
        // argument is 0 for local and 1 for main memory.
        local_ = cellGcmResolveLocated(1, 0);
    }
    void TearDown() override {
        rsx_draw_engine_set_tex_override(nullptr);
        rsx_draw_engine_shutdown();
        rsx_draw_engine_set_backend(nullptr);
    }
    virtual void adjust(rsx_engine_backend&) {}
    static void m(uint32_t method, uint32_t value) { rsx_draw_engine_method(method, value); }
    // Host bytes of local memory, written without stamping the pages.
    uint8_t* local(uint32_t offset, uint32_t size) const { return vm_host_range(local_ + offset, size); }
    // Byte i becomes seed + 7 * i modulo 256, so two different seeds differ in every byte.
    void fill(uint32_t offset, uint32_t size, uint8_t seed) const {
        uint8_t* p = local(offset, size);
        ASSERT_NE(p, nullptr);
        for (uint32_t i = 0; i < size; ++i) p[i] = uint8_t(seed + i * 7);
    }
    static uint32_t slot(uint32_t offset, uint32_t w, uint32_t h, uint32_t location = 0) {
        // The arguments after the size are the level count, pitch, cube flag, remap and depth.
        return eng_texture_slot(location, offset, ARGB_LINEAR, w, h, 1, w * 4, 0, 0xAAE4, 1);
    }
    // The trailing space keeps texture_create_3d lines out of the count.
    size_t creates() const { return kt::eng_rec_ops(rec, "texture_create ").size(); }
    // Fragment unit u: a 2D texture of one level.
    static void unit(uint32_t u, uint32_t offset, uint32_t format, uint32_t w, uint32_t h, uint32_t pitch,
                     uint32_t remap = 0xAAE4, uint32_t levels = 1, uint32_t location = 0) {
        // Each unit has 32 bytes of registers, so unit 3 starts at 0x1A60; its pitch sits apart,
        // at 0x1840 + 4 * 3 = 0x184C.
        const uint32_t b = 0x1A00 + 32 * u;
        m(b, offset);
        // The low bits hold the location as 1 for local or 2 for main memory; the dimension
        // follows at bit 4, the format at bit 8 and the level count at bit 16.
        m(b + 4, (location ? 2u : 1u) | 2u << 4 | format << 8 | levels << 16);
        m(b + 12, 1u << 31);
        m(b + 16, remap);
        m(b + 24, w << 16 | h);
        m(0x1840 + 4 * u, pitch);
    }
    kt::eng_rec rec;
    rsx_engine_backend table = kt::eng_rec_table(&rec);
    uint32_t local_ = 0;
    // The object a bound handle shows: a view's source, else itself.
    uint32_t source_of(uint32_t h) const { return rec.objects[h].kind == kt::ENG_OBJ_VIEW ? rec.objects[h].of : h; }
};

// The filter word carries the minifying filter from bit 16 and the magnifying one from bit 24.
// Both lods are fixed point with 8 fraction bits, the maximum from bit 7 and the minimum from bit
// 19: 128 << 7 gives 0.5, and 1 << 27 equals 256 << 19 and gives 1.0.
TEST(Sampler, DescriptionsFromRegisterWords) {
    struct Case {
        uint32_t filter, address, border, control0;
        eng_sampler_desc want;
    } cases[] = {
        // min 1 (nearest), mag 1: point, no mips; max_lod 0 below min filter 3.
        {0x01010000, 0x00030201, 0x00000000, 0x00000000, {0, 0, 0, 0, 1, 2, 3, 0, 0.0f, 0.0f}},
        // min 2 linear, mag 2 linear; opaque black border.
        {0x02020000, 0, 0x80000000, 0, {1, 1, 0, 0, 0, 0, 0, 1, 0.0f, 0.0f}},
        // min 5: nearest within a level, linear between; lods 1.0 .. 12.0.
        {0x01050000, 0, 0x00000080, 1u << 27 | (12u * 256) << 7, {0, 0, 1, 1, 0, 0, 0, 2, 1.0f, 12.0f}},
        // min 6: trilinear; max_lod below min_lod is raised to it.
        {0x02060000, 0, 0x00800000, 2u << 27 | 256u << 7, {1, 1, 1, 1, 0, 0, 0, 2, 2.0f, 2.0f}},
        // min 4: linear, nearest mip; white wins over bit 31.
        {0x01040000, 0x000F0F0F, 0x80008000, 128u << 7, {1, 0, 0, 1, 15, 15, 15, 2, 0.0f, 0.5f}},
        // min 3: nearest, nearest mip; min_lod without max.
        {0x01030000, 0, 0, 0x7FFu << 19, {0, 0, 0, 1, 0, 0, 0, 0, 2047.0f / 256, 2047.0f / 256}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.filter);
        eng_sampler_desc d;
        // The fill makes a field that the function leaves unset show up as a mismatch.
        memset(&d, 0xCC, sizeof d);
        eng_sampler_from_words(c.filter, c.address, c.border, c.control0, &d);
        EXPECT_EQ(c.want.min_linear, d.min_linear);
        EXPECT_EQ(c.want.mag_linear, d.mag_linear);
        EXPECT_EQ(c.want.mip_linear, d.mip_linear);
        EXPECT_EQ(c.want.mipmapped, d.mipmapped);
        EXPECT_EQ(c.want.wrap_s, d.wrap_s);
        EXPECT_EQ(c.want.wrap_t, d.wrap_t);
        EXPECT_EQ(c.want.wrap_r, d.wrap_r);
        EXPECT_EQ(c.want.border, d.border);
        EXPECT_FLOAT_EQ(c.want.min_lod, d.min_lod);
        EXPECT_FLOAT_EQ(c.want.max_lod, d.max_lod);
    }
}

// The cache relies on its upload between checks: through frames 1 to 31 the old handle comes back
// although the bytes have changed. The check due at frame 32 finds the change, uploads a new
// texture and releases the old handle.
TEST_F(Textures, ASmallTextureIsCheckedEvery32FramesAndAtItsNextCheckReuploaded) {
    fill(0x100000, 16 * 16 * 4, 1);
    const uint32_t h = slot(0x100000, 16, 16);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(1u, creates());
    fill(0x100000, 16 * 16 * 4, 9); // unstamped: only a hash can see it
    for (uint32_t f = 1; f <= 31; ++f) {
        eng_textures_set_frame(f);
        EXPECT_EQ(h, slot(0x100000, 16, 16)) << f;
    }
    EXPECT_EQ(1u, creates());
    eng_textures_set_frame(32);
    const uint32_t again = slot(0x100000, 16, 16);
    EXPECT_NE(again, 0u);
    EXPECT_EQ(2u, creates()) << "1,024 bytes are hashed in full at every check";
    EXPECT_EQ(1u, kt::eng_rec_ops(rec, "texture_release " + std::to_string(h)).size());
}

// A 64x64 texture holds 16,384 bytes, of which the sparse hash reads samples. A change between the
// samples goes unseen until 256 frames after the full hash taken at the upload in frame 0, when
// the next full hash finds it.
TEST_F(Textures, ALargeTextureWithTheSameSparseHashIsReuploaded256FramesAfterItsFullHash) {
    const uint32_t w = 64, hgt = 64, size = w * hgt * 4;
    fill(0x200000, size, 1);
    ASSERT_NE(slot(0x200000, w, hgt), 0u);
    // Bytes 100 .. 1000 lie between the sparse hash's samples.
    for (uint32_t i = 100; i < 1000; ++i) local(0x200000, size)[i] ^= 0x5A;
    uint32_t reuploaded_at = 0;
    for (uint32_t f = 1; f <= 300 && !reuploaded_at; ++f) {
        eng_textures_set_frame(f);
        slot(0x200000, w, hgt);
        if (creates() == 2) reuploaded_at = f;
    }
    EXPECT_EQ(256u, reuploaded_at);
}

// A stamp makes the cache look again without waiting for the periodic check. In local memory a
// second lookup in the same frame already uploads; main memory is taken as unchanged for the rest
// of the frame and uploads in the next.
TEST_F(Textures, StampedPagesAreSeenInALaterFrameAndInLocalMemoryAtOnce) {
    struct Case {
        uint32_t location, offset, ea;
        bool same_frame;
    } cases[] = {
        {0, 0x300000, 0, true},
        {1, 0x80000, gcmkit::IO_ADDR + 0x80000, false},
    };
    uint32_t frame = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.location);
        const uint32_t ea = c.location ? c.ea : local_ + c.offset;
        const uint32_t size = 64 * 64 * 4;
        for (uint32_t i = 0; i < size; i += 4) kt::poke32(ea + i, i);
        eng_textures_set_frame(++frame);
        const size_t before = creates();
        ASSERT_NE(slot(c.offset, 64, 64, c.location), 0u);
        EXPECT_EQ(before + 1, creates());
        kt::poke32(ea + 40, 0xDEADBEEF);
        ps3_guest_stamp(ea + 40, 4);
        slot(c.offset, 64, 64, c.location);
        EXPECT_EQ(before + (c.same_frame ? 2 : 1), creates()) << "the same frame";
        eng_textures_set_frame(++frame);
        slot(c.offset, 64, 64, c.location);
        // Both cases end at two uploads: local memory has already made its second one and finds
        // nothing newer in this frame.
        EXPECT_EQ(before + 2, creates()) << "a later frame";
    }
}

struct FullHashCase {
    const char* value;
    bool every_check_full;
};

class FullHash : public Textures, public ::testing::WithParamInterface<FullHashCase> {
    void SetUp() override {
        // The switch is set before the base SetUp starts the engine, so that each parameter
        // governs its own engine.
        kt::set_switch("KESTRUNE_ENG_TEXHASH_FULL", GetParam().value);
        Textures::SetUp();
    }
};

TEST_P(FullHash, TheSwitchMakesEveryCheckHashInFull) {
    const uint32_t size = 64 * 64 * 4;
    fill(0x280000, size, 1);
    ASSERT_NE(slot(0x280000, 64, 64), 0u);
    for (uint32_t i = 100; i < 1000; ++i) local(0x280000, size)[i] ^= 0x5A; // outside the sparse samples
    // Frame 1 is well before the 32-frame interval, so an upload here shows that the switch also
    // does away with the wait between checks.
    eng_textures_set_frame(1);
    slot(0x280000, 64, 64);
    EXPECT_EQ(GetParam().every_check_full ? 2u : 1u, creates());
    // By frame 40 the ordinary check has come due as well, but the sparse hash skips the changed
    // bytes 100 to 999 and the old texture stays.
    eng_textures_set_frame(40);
    slot(0x280000, 64, 64);
    EXPECT_EQ(GetParam().every_check_full ? 2u : 1u, creates()) << "a check by the sparse hash alone";
}

INSTANTIATE_TEST_SUITE_P(Values, FullHash,
                         ::testing::Values(FullHashCase{"1", true}, FullHashCase{"yes", true},
                                           FullHashCase{"0", false}, FullHashCase{"", false}),
                         [](const ::testing::TestParamInfo<FullHashCase>& i) {
                             // The index is appended because two values share each prefix, and
                             // test names within a suite must differ.
                             return std::string(i.param.every_check_full ? "On" : "Off") + std::to_string(i.index);
                         });

// Each entry covers 64 * 16 * 4 = 0x1000 bytes. The touched range 0x400FFC to 0x400FFF is the last
// word of the first entry, so that one is checked long before frame 32 and uploaded; the second
// keeps its old texture although its bytes changed too.
TEST_F(Textures, TouchingARangeForcesAFullCheckOfOverlappingEntriesOnly) {
    fill(0x400000, 0x4000, 1);
    ASSERT_NE(slot(0x400000, 64, 16), 0u); // 4 KiB
    ASSERT_NE(slot(0x402000, 64, 16), 0u);
    fill(0x400000, 0x4000, 2);
    eng_textures_touch(0, 0x400FFC, 4);
    eng_textures_set_frame(1);
    slot(0x400000, 64, 16);
    slot(0x402000, 64, 16);
    EXPECT_EQ(3u, creates());
    EXPECT_EQ(0u, eng_texture_entry_at(1)->check_frame) << "the untouched entry was not checked";
}

// All lookups happen in one frame, so age has to follow the order of use and not the frame number.
// The new texture takes over the index of the evicted entry, and the count stays at
// ENG_MAX_TEXTURES.
TEST_F(Textures, TheEntryAfterAFullCacheEvictsTheLeastRecentlyUsedAndTheRestAreStillFound) {
    std::vector<uint32_t> handles;
    for (uint32_t i = 0; i < ENG_MAX_TEXTURES; ++i) {
        handles.push_back(slot(0x1000000 + 256 * i, 4, 4));
        ASSERT_NE(handles.back(), 0u);
    }
    EXPECT_EQ(handles[0], slot(0x1000000, 4, 4)); // entry 0 is used again: entry 1 is now the oldest
    const uint32_t fresh = slot(0x2000000, 4, 4);
    ASSERT_NE(fresh, 0u);
    EXPECT_EQ(ENG_MAX_TEXTURES, eng_texture_count());
    EXPECT_EQ(1u, kt::eng_rec_ops(rec, "texture_release " + std::to_string(handles[1])).size());
    EXPECT_EQ(0x2000000u, eng_texture_entry_at(1)->offset);
    const size_t made = creates();
    for (uint32_t i = 0; i < ENG_MAX_TEXTURES; ++i) {
        // Looking up the evicted offset would upload it again and push out another entry.
        if (i == 1) continue;
        EXPECT_EQ(handles[i], slot(0x1000000 + 256 * i, 4, 4)) << i;
    }
    EXPECT_EQ(fresh, slot(0x2000000, 4, 4));
    EXPECT_EQ(made, creates()) << "every entry left is found without an upload";
}

// Several guest formats share one pixel code: 0x82, 0x85 and 0x9E all give 3. The table lists them
// without the linear bit, which is added in the call.
TEST_F(Textures, LayoutClassesGiveTheirPixelCodes) {
    struct Case {
        uint32_t format, code;
    } cases[] = {
        {0x81, 1}, {0x8B, 2}, {0x82, 3}, {0x85, 3}, {0x9E, 3}, {0x86, 4}, {0x87, 5}, {0x88, 6},
        {0x92, 8}, {0x94, 8}, {0x95, 9}, {0x9F, 10}, {0x9A, 11}, {0x90, 12}, {0x9C, 12}, {0x9B, 13},
    };
    uint32_t offset = 0x500000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        fill(offset, 0x1000, uint8_t(c.format));
        rec.log.clear();
        ASSERT_NE(eng_texture_slot(0, offset, c.format | 0x20, 8, 8, 1, 0, 0, 0xAAE4, 1), 0u);
        const std::vector<std::string> made = kt::eng_rec_ops(rec, "texture_create ");
        ASSERT_EQ(1u, made.size());
        // rfind with position 0 matches at the start of the line alone, so the remap, format and
        // handle that follow do not matter.
        EXPECT_EQ(0u, made[0].rfind("texture_create " + std::to_string(c.code) + " 8x8 mips=1 faces=1", 0))
            << made[0];
        EXPECT_EQ(1u, kt::eng_rec_ops(rec, "texture_upload ").size());
        offset += 0x1000;
    }
}

// A cube map uploads each face at each level, 6 * 2 = 12. A volume halves its depth with each
// level, rounding down, so a depth of 3 gives 3 slices and then 1, uploaded level by level.
TEST_F(Textures, CubeFacesAndVolumeSlicesAreUploadedEach) {
    fill(0x600000, 0x10000, 3);
    ASSERT_NE(eng_texture_slot(0, 0x600000, ARGB_LINEAR, 8, 8, 2, 32, 1, 0xAAE4, 1), 0u);
    EXPECT_EQ(1u, kt::eng_rec_ops(rec, "texture_create 3 8x8 mips=2 faces=6").size());
    EXPECT_EQ(12u, kt::eng_rec_ops(rec, "texture_upload ").size());
    // A swizzled 3D texture of depth 3 (no power of two) and two levels.
    rec.log.clear();
    ASSERT_NE(eng_texture_slot(0, 0x700000, 0x85, 8, 8, 2, 0, 0, 0xAAE4, 3), 0u);
    EXPECT_EQ(1u, kt::eng_rec_ops(rec, "texture_create_3d 3 8x8x3 mips=2").size());
    const std::vector<std::string> slices = kt::eng_rec_ops(rec, "texture_upload_3d ");
    ASSERT_EQ(4u, slices.size()) << "three slices of level 0, one of level 1";
    EXPECT_NE(std::string::npos, slices[2].find("z=2 mip=0 8x8"));
    EXPECT_NE(std::string::npos, slices[3].find("z=0 mip=1 4x4"));
}

// The bound is moved to 0x100000 into local memory, and 0xFF000 + 0x4000 ends 0x3000 past it. The
// hash reports the failure through ok and returns 0, and the lookup gives handle 0 without
// creating anything.
TEST_F(Textures, ARangeEndingPastTheGuestBoundGivesNoTexture) {
    const uint32_t saved = ppu_vm_size;
    ppu_vm_size = local_ + 0x100000;
    int ok = 1;
    EXPECT_EQ(0u, eng_texture_content_hash(0, 0xFF000, 0x4000, &ok));
    EXPECT_EQ(0, ok);
    EXPECT_EQ(0u, slot(0xFF000, 64, 64));
    EXPECT_EQ(0u, creates());
    EXPECT_NE(0u, slot(0xF0000, 64, 16)) << "a range ending at the bound is whole";
    // ppu_vm_size is global, so it must be restored; the checks above are EXPECTs, which do not
    // leave the test early and skip this line.
    ppu_vm_size = saved;
}

// The override hook of the tests: a replacement chosen per test, its buffer
// counted.
struct hook_plan {
    // BC7 takes 16 bytes for a block of 4x4 pixels, so the 8x8 level is 64 bytes and the 4x4 level
    // 16. bytes is the size reported to the engine and alloc the size really allocated, so a test
    // can set them apart.
    int rc = 1, format = 7, width = 8, height = 8, levels = 2, compressed = 1, prompt = 0;
    uint64_t bytes = 80; // two BC7 levels of 8 by 8: 4 blocks and 1
    uint64_t alloc = 80;
    uint32_t calls = 0;
    // Prompt replacements only for textures whose first byte is this.
    int prompt_first_byte = -1;
};
// Global because the hook has no argument to carry it; each test that uses the hook resets it
// first, the call count included.
hook_plan s_plan;

// Answers as s_plan says. The buffer is handed over through to_free, and the engine is the one to
// free it. When the first texel byte does not match prompt_first_byte, the hook returns 0 before
// it sets an output or allocates, but the call is still counted.
int test_hook(const void* texels, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t flags, int* fmt, int* w, int* h,
              int* levels, const void** data, uint64_t* bytes, int* compressed, int* prompt, void** to_free) {
    s_plan.calls++;
    EXPECT_EQ(flags, 0u);
    if (s_plan.prompt_first_byte >= 0 && static_cast<const uint8_t*>(texels)[0] != s_plan.prompt_first_byte)
        return 0;
    uint8_t* buf = static_cast<uint8_t*>(malloc(size_t(s_plan.alloc)));
    memset(buf, 0x42, size_t(s_plan.alloc));
    *fmt = s_plan.format;
    *w = s_plan.width;
    *h = s_plan.height;
    *levels = s_plan.levels;
    *data = buf;
    *bytes = s_plan.bytes;
    *compressed = s_plan.compressed;
    *prompt = s_plan.prompt_first_byte >= 0;
    *to_free = buf;
    return s_plan.rc;
}

// Bytes held in mmap'd blocks: a freed buffer of 8 MiB leaves them.
size_t mapped_bytes() { return mallinfo2().hblkhd; }

// The replacement decides the size and format of the texture: the guest's 16x16 becomes 8x8 BC7.
// Rows are counted in blocks, so 8 pixels are 2 * 16 = 32 bytes and 4 pixels are 16.
TEST_F(Textures, AHookWithTwoBc7LevelsMakesABc7TextureAndFreesItsBufferOnce) {
    s_plan = hook_plan{};
    // Far more than the 80 bytes used: glibc normally serves a block this large by mmap, so that
    // its release shows in the mapped count.
    s_plan.alloc = 8u << 20;
    rsx_draw_engine_set_tex_override(test_hook);
    fill(0x800000, 16 * 16 * 4, 1);
    const size_t held = mapped_bytes();
    const uint32_t h = slot(0x800000, 16, 16);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(1u, s_plan.calls);
    EXPECT_EQ((std::vector<std::string>{"texture_create 7 8x8 mips=2 faces=1 remap=0xAAE4 fmt=0x85 -> " +
                                        std::to_string(h)}),
              kt::eng_rec_ops(rec, "texture_create "));
    EXPECT_EQ((std::vector<std::string>{"texture_upload " + std::to_string(h) + " face=0 mip=0 8x8 row=32",
                                        "texture_upload " + std::to_string(h) + " face=0 mip=1 4x4 row=16"}),
              kt::eng_rec_ops(rec, "texture_upload "));
    if (held) { // (ASan keeps no such count; it catches a second free)
        EXPECT_EQ(held, mapped_bytes()) << "the buffer was freed";
    }
}

// The levels have to fit the reported byte count before the buffer is used. BC7 at 64x64 takes
// 4,096 bytes and the next two levels 1,024 and 256, so three levels need 5,376. In the last case
// 100,000 levels of 4 bytes would need 400,000.
TEST_F(Textures, AReplacementWhoseLevelsDoNotFitItsDataIsDeclinedAndItsBufferFreed) {
    struct Case {
        int format, side, levels, compressed;
        uint64_t bytes;
    } cases[] = {
        {7, 64, 3, 1, 64 * 64},         // BC7 64x64 claiming 3 levels, holding level 0
        {3, 32, 1, 0, 32 * 32 * 4 - 1}, // RGBA8 one byte short
        {7, 8, 2, 1, 79},               // two BC7 levels of 8x8 need 80
        {3, 1, 100000, 0, 4096},        // more 1x1 levels than 4 KiB hold
    };
    uint32_t offset = 0x900000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        s_plan = hook_plan{};
        s_plan.format = c.format;
        s_plan.width = s_plan.height = c.side;
        s_plan.levels = c.levels;
        s_plan.compressed = c.compressed;
        s_plan.bytes = s_plan.alloc = c.bytes; // exactly what was allocated: ASan sees any read past it
        rsx_draw_engine_set_tex_override(test_hook);
        fill(offset, 16 * 16 * 4, 1);
        rec.log.clear();
        ASSERT_NE(slot(offset, 16, 16), 0u);
        EXPECT_EQ(1u, s_plan.calls);
        EXPECT_EQ(1u, kt::eng_rec_ops(rec, "texture_create 3 16x16 mips=1 faces=1 remap=0xAAE4 fmt=0xA5").size())
            << "the guest's own texels go up instead";
        offset += 0x10000;
    }
}

// The hook marks a texture as a prompt and the cache keeps the mark on its entry. Bumping the
// generation renews a marked entry at its next lookup, one time per bump, while for the unmarked
// one the hook is not even called.
TEST_F(Textures, APromptStyleChangeReuploadsOnlyFlaggedEntries) {
    s_plan = hook_plan{};
    s_plan.format = 3;
    s_plan.compressed = 0;
    s_plan.levels = 1;
    s_plan.bytes = s_plan.alloc = 8 * 8 * 4;
    // fill() puts its seed in byte 0, so the texture filled with 0x11 is the one taken as a
    // prompt.
    s_plan.prompt_first_byte = 0x11;
    rsx_draw_engine_set_tex_override(test_hook);
    fill(0xA00000, 1024, 0x11); // a prompt
    fill(0xA10000, 1024, 0x22); // not one
    const uint32_t prompt = slot(0xA00000, 16, 16);
    const uint32_t plain = slot(0xA10000, 16, 16);
    ASSERT_TRUE(prompt && plain);
    EXPECT_EQ(1, eng_texture_entry_at(0)->prompt_flag);
    EXPECT_EQ(0, eng_texture_entry_at(1)->prompt_flag);
    const uint32_t calls = s_plan.calls;
    EXPECT_EQ(prompt, slot(0xA00000, 16, 16)) << "no change, no upload";
    rsx_draw_engine_bump_prompt_gen();
    const uint32_t renewed = slot(0xA00000, 16, 16);
    EXPECT_NE(renewed, prompt);
    EXPECT_EQ(plain, slot(0xA10000, 16, 16));
    EXPECT_EQ(calls + 1, s_plan.calls);
    EXPECT_EQ(renewed, slot(0xA00000, 16, 16)) << "once per change";
}

// The index of the surface at a local offset, made by a colour clear.
int cleared_surface(uint32_t offset) {
    // The clear makes the engine create the surfaces that its registers name; the search by offset
    // then finds the index, or gives -1.
    rsx_draw_engine_method(0x1D94, 0xF0);
    for (uint32_t i = 0; i < eng_surface_count(); ++i)
        if (eng_surface_rec(int(i))->offset == offset) return int(i);
    return -1;
}

class NoView : public Textures {
    void adjust(rsx_engine_backend& t) override { t.surface_view = nullptr; }
};

// Unit 0 reads the surface that is also the draw's colour target, so it is given a snapshot. With
// remap 0xAAE4 the snapshot can be bound directly; 0xAA1B needs a view, which this backend lacks,
// so the whole draw is rejected.
TEST_F(NoView, AFeedbackReadWithARemapAndNoViewRejectsTheDraw) {
    kt::eng_surface_regs(64, 64, 0x100000, 256);
    const int si = cleared_surface(0x100000);
    ASSERT_GE(si, 0);
    struct Case {
        uint32_t remap;
        bool rejected;
    } cases[] = {{0xAAE4, false}, {0xAA1B, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.remap);
        unit(0, 0x100000, ARGB_LINEAR, 64, 64, 256, c.remap);
        uint32_t handles[16] = {};
        eng_sampler_desc samplers[16] = {};
        kt::StdCapture err(2);
        const uint32_t mask = sink_bind_textures(&si, 1, -1, 1, handles, samplers);
        const std::string text = err.take();
        if (c.rejected) {
            // All bits set cannot be mistaken for a real result, since the handle array has room
            // for 16 units.
            EXPECT_EQ(0xFFFFFFFFu, mask);
            EXPECT_EQ("[rsx engine] rejected colour feedback unit 0: target 64x64 fmt3 pitch256, texture 64x64 "
                      "fmtA5 pitch256 dim2 levels1 cube0 color8 raster1\n",
                      text);
        } else {
            EXPECT_EQ(1u, mask);
            EXPECT_EQ(eng_surface_rec(si)->feedback_snapshot, handles[0]) << "the snapshot as it is";
            EXPECT_NE(0u, handles[0]);
        }
    }
}

// Units 0 and 3 are the enabled ones, which gives the mask 1 | 8 = 9 out of the 16 asked for. Each
// may get a view of its own, so it is the source objects that must match.
TEST_F(Textures, UnitsSamplingTheSameTargetShareOneSnapshot) {
    kt::eng_surface_regs(64, 64, 0x100000, 256);
    const int si = cleared_surface(0x100000);
    unit(0, 0x100000, ARGB_LINEAR, 64, 64, 256);
    unit(3, 0x100000, ARGB_LINEAR, 64, 64, 0);
    uint32_t handles[16] = {};
    eng_sampler_desc samplers[16] = {};
    EXPECT_EQ(9u, sink_bind_textures(&si, 1, -1, 0xFFFF, handles, samplers));
    EXPECT_EQ(1u, kt::eng_rec_ops(rec, "color_mip_snapshot").size());
    EXPECT_EQ(source_of(handles[0]), source_of(handles[3]));
}

// Publishing keeps a selector copy, and a texture of the portrait size binds a view of that copy.
// In the stale pass the guest pages are stamped after the surface's write, and the copy must still
// win over an upload from guest memory.
TEST_F(Textures, APortraitSizedTextureBindsThePublishedSelectorCopyEvenOverAStaleSurface) {
    for (const bool stale : {false, true}) {
        SCOPED_TRACE(stale);
        const uint32_t off = stale ? 0x3000000 : 0x2000000;
        const int si = eng_surface_get(0, off, 552, 308, ENG_FMT_RGBA8, 2560);
        ASSERT_GE(si, 0);
        eng_surface_wrote(si, eng_next_write_serial(), vm_stamp_take());
        eng_publish_portrait(si);
        const uint32_t copy = eng_surface_rec(si)->selector_handle;
        ASSERT_NE(0u, copy);
        if (stale) ps3_guest_stamp(local_ + off, 2560 * 308);
        unit(2, off, ARGB_LINEAR, 552, 308, 2560);
        rec.log.clear();
        uint32_t handles[16] = {};
        eng_sampler_desc samplers[16] = {};
        EXPECT_EQ(4u, sink_bind_textures(nullptr, 0, -1, 4, handles, samplers));
        const std::vector<std::string> views = kt::eng_rec_ops(rec, "surface_view ");
        ASSERT_EQ(1u, views.size());
        EXPECT_EQ(0u, views[0].rfind("surface_view " + std::to_string(copy) + " remap=0xAAE4 fmt=0xA5 -> " +
                                         std::to_string(handles[2]),
                                     0))
            << views[0];
        EXPECT_TRUE(kt::eng_rec_ops(rec, "texture_create").empty());
    }
}

// A drawn Z24S8 depth buffer of w by h at a local offset.
int drawn_depth(uint32_t offset, uint32_t w, uint32_t h, uint32_t pitch, uint32_t format = 2) {
    // Finds or creates the buffer, records a write with its format and pitch, which leaves it
    // pending, and sets drawn by hand in place of a real draw. A negative index is passed on for
    // the caller to check.
    const int zi = eng_zdepth_get(0, offset, w, h);
    if (zi < 0) return zi;
    eng_zdepth_wrote(zi, format, pitch, w, h);
    eng_zdepth_rec(zi)->drawn = 1;
    return zi;
}

// Depth read as colour goes through a packed copy in a colour target. Three binds after one write
// cost one blit, and the next write costs one more into the same pack target.
TEST_F(Textures, ADepthBufferReadAsA8R8G8B8IsPackedOncePerDepthWrite) {
    const int zi = drawn_depth(0x1800000, 64, 64, 256);
    ASSERT_GE(zi, 0);
    unit(0, 0x1800000, ARGB_LINEAR, 64, 64, 256);
    uint32_t handles[16] = {};
    eng_sampler_desc samplers[16] = {};
    m(0x1A00 + 20, 0x02020000); // linear filters, cleared for the packed copy
    for (int write = 0; write < 2; ++write) {
        for (int bind = 0; bind < 3; ++bind) {
            EXPECT_EQ(1u, sink_bind_textures(nullptr, 0, -1, 1, handles, samplers));
            EXPECT_EQ(eng_zdepth_rec(zi)->pack_handle, source_of(handles[0]));
            // The unit asks for linear filters, but blending the separate bytes of a packed depth
            // would give wrong values, so the sampler comes back as nearest.
            EXPECT_EQ(0, samplers[0].min_linear | samplers[0].mag_linear);
        }
        EXPECT_EQ(size_t(write + 1), kt::eng_rec_ops(rec, "depth_pack24_blit").size());
        eng_zdepth_wrote(zi, 2, 256, 64, 64);
    }
    EXPECT_EQ(1u, kt::eng_rec_ops(rec, "color_target_create 3 64x64").size()) << "one pack target";
    // The write at the end of the loop has put the copy out of date, so a third blit would be due
    // here if the buffer were not also bound as the depth target.
    sink_bind_textures(nullptr, 0, zi, 1, handles, samplers);
    EXPECT_EQ(2u, kt::eng_rec_ops(rec, "depth_pack24_blit").size()) << "the bound depth buffer is never packed";
}

// Sets every value of a recorded depth target.
void set_depth(kt::eng_rec& rec, uint32_t handle, float (*value)(uint32_t x, uint32_t y)) {
    kt::eng_obj& o = rec.objects[handle];
    for (uint32_t y = 0; y < o.height; ++y)
        for (uint32_t x = 0; x < o.width; ++x) o.depth[size_t(y) * o.width + x] = value(x, y);
}

// Format 2 stores the depth times 0xFFFFFF, rounded, in the top three bytes: 0.5 gives 8388607.5 +
// 0.5 = 0x800000. Format 1 does the same over 0xFFFF in two bytes. Values above 1 are stored as 1,
// and negative ones and NaN as 0.
TEST_F(Textures, DepthWriteBackStoresBigEndianDepthValues) {
    struct Case {
        uint32_t format;
        float depth;
        const char* bytes;
    } cases[] = {
        {2, 1.0f, "\xFF\xFF\xFF\x00"}, {2, 0.5f, "\x80\x00\x00\x00"}, {2, 2.0f, "\xFF\xFF\xFF\x00"},
        {2, NAN, "\x00\x00\x00\x00"},  {1, 1.0f, "\xFF\xFF"},         {1, 0.5f, "\x80\x00"},
        {2, -1.0f, "\x00\x00\x00\x00"},
    };
    uint32_t offset = 0x1900000;
    // Static, because the lambda passed to set_depth must capture nothing to turn into a function
    // pointer.
    static float s_value;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.depth);
        const uint32_t bpp = c.format == 1 ? 2 : 4;
        const int zi = drawn_depth(offset, 16, 16, 16 * bpp, c.format);
        ASSERT_GE(zi, 0);
        s_value = c.depth;
        set_depth(rec, eng_zdepth_rec(zi)->handle, [](uint32_t, uint32_t) { return s_value; });
        fill(offset, 16 * 16 * bpp, 0x33);
        ASSERT_EQ(1, eng_zdepth_to_guest(zi));
        EXPECT_EQ(0u, eng_zdepth_rec(zi)->pending);
        // A backend that reads no stencil leaves the guest's stencil byte.
        auto want = [&](uint32_t at) {
            // The length is given because the expected bytes contain zeros, at which a plain C
            // string would end. The last byte is then replaced by what fill() put at offset at +
            // 3.
            std::string w(c.bytes, bpp);
            if (bpp == 4) w[3] = char(uint8_t(0x33 + (at + 3) * 7));
            return w;
        };
        // Row 15 times the pitch plus column 15: 960 + 60 = 1020 at 4 bytes per pixel.
        const uint32_t last = 16 * bpp * 15 + 15 * bpp;
        EXPECT_EQ(want(0), kt::peek_bytes(local_ + offset, bpp));
        EXPECT_EQ(want(last), kt::peek_bytes(local_ + offset + last, bpp)) << "the last pixel";
        offset += 0x10000;
    }
}

// The texture is cached from the bytes that the write-back then overwrites. Frame 1 is far before
// the periodic check, so the second upload shows that the write-back itself marked the range as
// changed.
TEST_F(Textures, ADepthWriteBackInvalidatesTexturesOverIt) {
    KT_NEEDS_FRESH_PROCESS("RSX_ENGINE_COHERENCE_LOG");
    kt::set_switch("RSX_ENGINE_COHERENCE_LOG", "1");
    const int zi = drawn_depth(0x1A00000, 16, 16, 64);
    fill(0x1A00000, 1024, 5);
    ASSERT_NE(0u, slot(0x1A00000, 16, 16));
    set_depth(rec, eng_zdepth_rec(zi)->handle, [](uint32_t, uint32_t) { return 0.25f; });
    kt::StdCapture err(2);
    ASSERT_EQ(1, eng_zdepth_to_guest(zi));
    EXPECT_NE(std::string::npos,
              err.take().find("[rsx engine] depth 0x01A00000 (Z24S8, pitch 64) 16x16 stored to guest memory\n"));
    eng_textures_set_frame(1);
    slot(0x1A00000, 16, 16);
    EXPECT_EQ(2u, creates()) << "the stored depth goes up at the next use";
}

// The depth reaches the texture by way of guest memory: binding first stores the pending buffer,
// which clears pending, and then uploads from there as an ordinary cache entry. The reverse order
// would upload the old contents.
TEST_F(Textures, ADepthReadAsTextureWritesPendingDepthBackThroughTheCache) {
    const int zi = drawn_depth(0x1B00000, 16, 16, 64);
    set_depth(rec, eng_zdepth_rec(zi)->handle, [](uint32_t, uint32_t) { return 1.0f; });
    unit(0, 0x1B00000, 0x9E | 0x20, 16, 16, 64); // not packable, not a shadow
    uint32_t handles[16] = {};
    eng_sampler_desc samplers[16] = {};
    EXPECT_EQ(1u, sink_bind_textures(nullptr, 0, -1, 1, handles, samplers));
    EXPECT_NE(0u, handles[0]);
    EXPECT_EQ(0u, eng_zdepth_rec(zi)->pending);
    EXPECT_EQ(std::string("\xFF\xFF\xFF\x00", 4), kt::peek_bytes(local_ + 0x1B00000, 4));
    EXPECT_EQ(1u, eng_texture_count());
}

class Scaled : public Textures {
    void SetUp() override {
        KT_NEEDS_FRESH_PROCESS("PS3_RENDER_RESOLUTION");
        // Set before the engine starts, so that its targets are sized at 150% from the first.
        kt::set_switch("PS3_RENDER_RESOLUTION", "1080p");
        Textures::SetUp();
    }
};

// The 96x96 host target is read whole and reduced to 64x64. Its quadrants meet at host pixel 48,
// which is guest pixel 32, so (31, 31) and (32, 0) lie on either side of the edge and must show no
// blending.
TEST_F(Scaled, At150PercentTheWriteBackStoresTheWholeTargetAtGuestSize) {
    ASSERT_EQ(150u, eng_render_scale_pct());
    const int zi = drawn_depth(0x1C00000, 64, 64, 256);
    ASSERT_GE(zi, 0);
    const eng_zdepth* z = eng_zdepth_rec(zi);
    ASSERT_EQ(96u, z->host_width);
    // Quadrants of the host target: 0.125, 0.25 above, 0.375, 0.5 below.
    set_depth(rec, z->handle, [](uint32_t x, uint32_t y) { return 0.125f * float(1 + (x >= 48) + 2 * (y >= 48)); });
    ASSERT_EQ(1, eng_zdepth_to_guest(zi));
    EXPECT_EQ(1u, kt::eng_rec_ops(rec, "depth_readback " + std::to_string(z->handle) + " 0,0 96x96").size());
    // The shift drops the stencil byte and leaves the 24-bit depth; 0.125 gives 2097151.875 + 0.5,
    // cut to 0x200000.
    auto at = [&](uint32_t x, uint32_t y) { return kt::peek32(local_ + 0x1C00000 + 256 * y + 4 * x) >> 8; };
    struct Case {
        uint32_t x, y;
        float depth;
    } cases[] = {{0, 0, 0.125f}, {31, 31, 0.125f}, {32, 0, 0.25f}, {0, 32, 0.375f}, {40, 40, 0.5f}, {63, 63, 0.5f}};
    for (const Case& c : cases)
        EXPECT_EQ(uint32_t(double(c.depth) * 16777215.0 + 0.5), at(c.x, c.y)) << c.x << "," << c.y;
}

// Vertex units have their registers from 0x900, 32 bytes apart, and unit 1 gives the mask 2. Their
// word at +16 holds the pitch, where a fragment unit has its remap, and the texture is created
// with remap 0xAAE4.
TEST_F(Textures, VertexUnitsBindThroughTheCacheWithTheirMask) {
    const uint32_t b = 0x900 + 32 * 1;
    fill(0x1D00000, 0x1000, 7);
    m(b, 0x1D00000);
    m(b + 4, 1u | 2u << 4 | ARGB_LINEAR << 8 | 1u << 16);
    m(b + 12, 1u << 31);
    m(b + 24, 16u << 16 | 16);
    m(b + 16, 64);
    EXPECT_EQ(2u, eng_vtex_mask());
    uint32_t handles[4] = {};
    eng_sampler_desc samplers[4] = {};
    EXPECT_EQ(2u, sink_bind_vertex_textures(eng_vtex_mask(), handles, samplers));
    EXPECT_NE(0u, handles[1]);
    EXPECT_EQ(1u, kt::eng_rec_ops(rec, "texture_create 3 16x16 mips=1 faces=1 remap=0xAAE4 fmt=0xA5").size());
}

} // namespace
