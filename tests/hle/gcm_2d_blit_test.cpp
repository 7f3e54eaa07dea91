// The 2D engines on guest memory: the scaled image's blit paths, its
// clipping and format rules, the swizzled destination, the inline image,
// and the ranges a blit must never leave.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "gcm_2d_kit.h"
#include "gcm_fifo_kit.h"
#include "guest_rules.h"
#include "kit.h"
#include "spu_kit.h"
#include "runtime/core/vm.h"
#include "runtime/hle/gcm/cellGcmSys.h"
#include "runtime/hle/gcm/gcm_2d.h"
#include "runtime/spu/spu_lockline.h"

namespace {

constexpr uint32_t LOCAL = 0xC0000000;
constexpr uint32_t DMA_MAIN = 0xFEED0001, DMA_LOCAL = 0xFEED0000;

using gcmkit::blit_regs;

// The 2D surface: local memory at `offset`, rows `pitch` bytes apart.
void local_surface(uint32_t offset, uint32_t pitch) {
    gcm_2d_method(3, 0x184, DMA_LOCAL);
    gcm_2d_method(3, 0x304, pitch << 16);
    gcm_2d_method(3, 0x30C, offset);
}

void run(const blit_regs& b) { gcmkit::scaled_image(b); }

class Blit : public gcmkit::FifoTest {
protected:
    static void fill_source(uint32_t ea, uint32_t n) {
        std::vector<uint8_t> bytes(n);
        for (uint32_t i = 0; i < n; i++) bytes[i] = (uint8_t)(i * 7 + (i >> 8) * 13 + 1);
        kt::poke_bytes(ea, bytes.data(), n);
    }
    static void clear(uint32_t ea, uint32_t n) { kt::poke_bytes(ea, std::vector<uint8_t>(n, 0xEE).data(), n); }
    // The pixel size the blit moves.
    static uint32_t bpp(const blit_regs& b) {
        const uint32_t s = b.fmt == 7 ? 2 : b.fmt == 8 ? 1 : 4;
        const uint32_t d = b.dst_fmt == 4 ? 2 : b.dst_fmt == 1 ? 1 : 4;
        return (b.dst_fmt == 4 && b.fmt == 7) || s == d ? s : 4;
    }
    // The destination a blit must leave: every visible output pixel is the
    // source pixel its steps name, the rest untouched.
    static std::string expected(const blit_regs& b, const std::string& src, const std::string& dst_before) {
        std::string out = dst_before;
        const uint32_t p = bpp(b);
        const uint64_t cx1 = b.cw ? (uint64_t)b.cx + b.cw : ~0ull, cy1 = b.ch ? (uint64_t)b.cy + b.ch : ~0ull;
        for (uint32_t l = 0; l < b.h; l++)
            for (uint32_t m = 0; m < b.w; m++) {
                const uint64_t x = b.x0 + m, y = b.y0 + l;
                if (x < b.cx || x >= cx1 || y < b.cy || y >= cy1) continue;
                const uint64_t col = (((uint64_t)b.u << 16) + (uint64_t)m * b.ds) >> 20;
                const uint64_t row = (((uint64_t)b.v << 16) + (uint64_t)l * b.dt) >> 20;
                out.replace(y * b.dst_pitch + x * p, p, src.substr(row * b.src_pitch + col * p, p));
            }
        return out;
    }
};

TEST_F(Blit, EveryPathLeavesTheSameGuestMemoryAsTheReference) {
    struct fmt_case {
        uint32_t fmt, dst_fmt;
    } fmts[] = {{3, 10}, {7, 4}, {8, 1}, {13, 10}};
    struct clip_case {
        uint32_t cx, cy, cw, ch;
    } clips[] = {{0, 0, 0, 0}, {5, 3, 9, 4}};
    const uint32_t scales[] = {0x100000, 0x200000};
    const gcm_2d_paths paths[] = {{1, 0, 0}, {1, 1, 0}, {1, 1, 1}};  // per pixel, row copy, scaled rows
    const uint32_t src = LOCAL + 0x100000, dst = LOCAL + 0x200000, src_n = 256 * 64, dst_n = 512 * 24;
    fill_source(src, src_n);
    const std::string source = kt::peek_bytes(src, src_n);
    for (const auto& f : fmts)
        for (const auto& c : clips)
            for (uint32_t s : scales) {
                blit_regs b;
                b.fmt = f.fmt;
                b.dst_fmt = f.dst_fmt;
                b.x0 = 3;
                b.y0 = 2;
                b.w = 20;
                b.h = 12;
                b.cx = c.cx, b.cy = c.cy, b.cw = c.cw, b.ch = c.ch;
                b.ds = b.dt = s;
                b.u = 2 << 4, b.v = 1 << 4;
                SCOPED_TRACE(testing::Message() << "fmt " << f.fmt << " clip " << c.cw << " scale " << std::hex << s);
                clear(dst, dst_n);
                const std::string want = expected(b, source, kt::peek_bytes(dst, dst_n));
                for (const auto& p : paths) {
                    SCOPED_TRACE(testing::Message() << "row copy " << p.row_copy << " scaled rows " << p.scaled_rows);
                    gcm_2d_set_paths(&p);
                    clear(dst, dst_n);
                    run(b);
                    EXPECT_EQ(kt::peek_bytes(dst, dst_n), want);
                }
            }
}

TEST_F(Blit, TheScaledRowsPathCopiesWideRowsScaledByTwo) {
    const uint32_t src = LOCAL + 0x100000, dst = LOCAL + 0x200000;
    fill_source(src, 256 * 64);
    blit_regs b;
    b.ds = b.dt = 0x200000;
    const uint64_t rows = gcm_2d_scaled_rows(), pixels = gcm_2d_scaled_pixels();
    run(b);
    EXPECT_EQ(gcm_2d_scaled_rows() - rows, 8u);
    EXPECT_EQ(gcm_2d_scaled_pixels() - pixels, 8u * 16);
    // Every second pixel of every second row.
    EXPECT_EQ(kt::peek32(dst + 512 + 4), kt::peek32(src + 2 * 256 + 8));
}

TEST_F(Blit, ZeroSizesOrPitchesDoNothing) {
    const uint32_t dst = LOCAL + 0x200000;
    fill_source(LOCAL + 0x100000, 256 * 64);
    blit_regs zero_w, zero_src_pitch, zero_dst_pitch;
    zero_w.w = 0;
    zero_src_pitch.src_pitch = 0;
    zero_dst_pitch.dst_pitch = 0;
    for (const blit_regs& b : {zero_w, zero_src_pitch, zero_dst_pitch}) {
        clear(dst, 512 * 16);
        const std::string before = kt::peek_bytes(dst, 512 * 16);
        run(b);
        EXPECT_EQ(kt::peek_bytes(dst, 512 * 16), before);
    }
}

TEST_F(Blit, ClipsStepsAndFormatsPickTheRightPixels) {
    const uint32_t src = LOCAL + 0x100000, dst = LOCAL + 0x200000, dst_n = 512 * 24;
    fill_source(src, 256 * 64);
    const std::string source = kt::peek_bytes(src, 256 * 64);
    struct named {
        const char* what;
        blit_regs b;
    };
    std::vector<named> cases;
    {
        blit_regs b;  // a clip width of 0 leaves the right edge open
        b.x0 = 4, b.cx = 6, b.cw = 0, b.cy = 0, b.ch = 3;
        cases.push_back({"open right edge", b});
    }
    {
        blit_regs b;  // the clip ends left of the output point
        b.x0 = 40, b.cx = 10, b.cw = 20;
        cases.push_back({"clip end left of the output", b});
    }
    {
        blit_regs b;
        b.ds = 0x200000;
        cases.push_back({"every second pixel", b});
    }
    {
        blit_regs b;
        b.dt = 0x80000;
        cases.push_back({"each row twice", b});
    }
    {
        blit_regs b;
        b.fmt = 7, b.dst_fmt = 4;
        cases.push_back({"format 7 into 4: 2-byte pixels", b});
    }
    {
        blit_regs b;
        b.fmt = 7, b.dst_fmt = 10;
        cases.push_back({"format 7 into 10: 4-byte pixels", b});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        clear(dst, dst_n);
        const std::string before = kt::peek_bytes(dst, dst_n);
        run(c.b);
        const std::string after = kt::peek_bytes(dst, dst_n);
        EXPECT_EQ(after, expected(c.b, source, before));
        if (std::string(c.what) == "clip end left of the output") {
            EXPECT_EQ(after, before);
        }
    }
    // Spot checks of the reference itself.
    clear(dst, dst_n);
    blit_regs rows;
    rows.dt = 0x80000;
    run(rows);
    EXPECT_EQ(kt::peek_bytes(dst, 64), kt::peek_bytes(dst + 512, 64));
    EXPECT_EQ(kt::peek_bytes(dst + 1024, 64), source.substr(256, 64));
    blit_regs narrow;
    narrow.fmt = 7, narrow.dst_fmt = 4;
    clear(dst, dst_n);
    run(narrow);
    EXPECT_EQ(kt::peek_bytes(dst, 32), source.substr(0, 32));
    EXPECT_EQ(kt::peek8(dst + 32), 0xEE);
}

TEST_F(Blit, AnUnsupportedFormatPrintsItsLinesAndCopiesNothing) {
    const uint32_t dst = LOCAL + 0x200000;
    fill_source(LOCAL + 0x100000, 256 * 64);
    clear(dst, 512 * 16);
    blit_regs b;
    b.fmt = 5;
    testing::internal::CaptureStderr();
    run(b);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[NV3089] SKIPPED fmt=0x5  16x8  src=0x00100000(pitch 256,LOCAL) -> dst=0x00200000(pitch 512,LOCAL) at 0,0\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("[NV3089] unsupported colour format 0x5, blit skipped\n"), std::string::npos);
    EXPECT_EQ(kt::peek_bytes(dst, 512 * 16), std::string(512 * 16, '\xEE'));
}

// The swizzled surface's texel index of (m, l) for a 256x64 surface: 6
// interleaved bits, then the two remaining column bits.
uint32_t swizzle_256x64(uint32_t m, uint32_t l) {
    uint32_t r = 0;
    for (uint32_t i = 0; i < 6; i++) r |= ((m >> i) & 1) << (2 * i) | ((l >> i) & 1) << (2 * i + 1);
    return r | (m >> 6) << 12;
}

TEST_F(Blit, ASwizzledDestinationOfTheOutputSizeTakesTheSwizzlePath) {
    const uint32_t src = LOCAL + 0x100000, swz = LOCAL + 0x400000, dst = LOCAL + 0x200000;
    fill_source(src, 1024 * 64);
    gcm_2d_method(5, 0x300, 6u << 24 | 8u << 16);  // 256x64
    gcm_2d_method(5, 0x304, 0x400000);
    struct {
        uint32_t h;
        bool swizzled;
    } cases[] = {{64, true}, {32, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.h);
        clear(swz, 256 * 64 * 4);
        clear(dst, 1024 * 64);
        blit_regs b;
        b.w = 256, b.h = c.h, b.src_pitch = 1024, b.dst_pitch = 1024;
        run(b);
        const uint32_t m = 37, l = 21;
        const uint32_t texel = kt::peek32(src + l * 1024 + m * 4);
        if (c.swizzled) {
            EXPECT_EQ(kt::peek32(swz + 4 * swizzle_256x64(m, l)), texel);
            EXPECT_EQ(kt::peek32(dst + l * 1024 + m * 4), 0xEEEEEEEEu);
        } else {
            EXPECT_EQ(kt::peek32(dst + l * 1024 + m * 4), texel);
            EXPECT_EQ(kt::peek_bytes(swz, 256 * 64 * 4), std::string(256 * 64 * 4, '\xEE'));
        }
    }
}

using kt::interleaved;

// Surfaces wide and tall, the tall ones at the top of local memory: every
// texel lands at its interleaved index, and nothing past the surface (at
// 0xD0000000 for the tall ones) changes.
TEST_F(Blit, SwizzledDestinationsWideAndTallFollowTheInterleaveRule) {
    const struct {
        uint32_t lw, lh, offset;
    } cases[] = {{8, 6, 0x400000}, {1, 3, 0x0FFFFFC0}, {0, 4, 0x0FFFFFC0}, {2, 5, 0x0FFFFE00}, {6, 8, 0x0FFF0000}};
    const uint32_t src = LOCAL + 0x100000;
    for (const auto& c : cases) {
        const uint32_t w = 1u << c.lw, h = 1u << c.lh, bytes = 4 * w * h;
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        const uint32_t swz = LOCAL + c.offset;
        for (uint32_t i = 0; i < w * h; i++) kt::poke32(src + 4 * i, 0x10000000u + i);
        clear(swz, bytes);
        clear(swz + bytes, 0x8000);
        gcm_2d_method(5, 0x300, c.lh << 24 | c.lw << 16);
        gcm_2d_method(5, 0x304, c.offset);
        blit_regs b;
        b.w = w, b.h = h, b.src_pitch = 4 * w, b.dst_pitch = 4 * w;
        run(b);
        uint32_t misplaced = 0;
        for (uint32_t l = 0; l < h; l++)
            for (uint32_t m = 0; m < w; m++)
                misplaced += kt::peek32(swz + 4 * interleaved(m, l, c.lw, c.lh)) != 0x10000000u + l * w + m;
        EXPECT_EQ(misplaced, 0u);
        const std::string past = kt::peek_bytes(swz + bytes, 0x8000);
        EXPECT_EQ(std::count(past.begin(), past.end(), '\xEE'), 0x8000) << "bytes changed past the surface";
    }
}

TEST_F(Blit, AHugeSwizzleLog2NeverTakesTheSwizzlePath) {
    // 40 and 38 wrap to 8 and 6 in a 32-bit shift: 256x64 again.
    const uint32_t src = LOCAL + 0x100000, swz = LOCAL + 0x400000, dst = LOCAL + 0x200000;
    fill_source(src, 1024 * 64);
    gcm_2d_method(5, 0x300, 38u << 24 | 40u << 16);
    gcm_2d_method(5, 0x304, 0x400000);
    clear(swz, 256 * 64 * 4);
    clear(dst, 1024 * 64);
    blit_regs b;
    b.w = 256, b.h = 64, b.src_pitch = 1024, b.dst_pitch = 1024;
    run(b);
    EXPECT_EQ(kt::peek_bytes(swz, 256 * 64 * 4), std::string(256 * 64 * 4, '\xEE'));
    EXPECT_EQ(kt::peek_bytes(dst, 1024 * 64), kt::peek_bytes(src, 1024 * 64));
}

TEST_F(Blit, TheSwizzledSurfaceTakesOverThePointMethodOnlyOnItsSubchannel) {
    const uint32_t dst = LOCAL + 0x200000;
    clear(dst, 512 * 8);
    local_surface(0x200000, 512);
    gcm_2d_method(5, 0x300, 6u << 24 | 8u << 16);
    gcm_2d_method(5, 0x304, 2u << 16 | 3);  // an offset now, not a point
    gcm_2d_method(5, 0x400, 0x11223344);
    EXPECT_EQ(kt::peek32(dst), 0x11223344u);
    gcm_2d_method(4, 0x304, 2u << 16 | 3);  // the point: x 3, y 2
    gcm_2d_method(4, 0x404, 0x55667788);
    EXPECT_EQ(kt::peek32(dst + 2 * 512 + 4 * 4), 0x55667788u);
}

TEST_F(Blit, InlineImageWordsGoToTheSurfaceAndFromTheSeventhOnToTheBulkPath) {
    const uint32_t dst = LOCAL + 0x200000;
    clear(dst, 512 * 8);
    local_surface(0x200000, 512);
    gcm_2d_method(4, 0x304, 1u << 16 | 2);
    EXPECT_EQ(gcm_2d_inline_dest(0x400, 4), 0u);
    for (uint32_t i = 0; i < 6; i++) gcm_2d_method(4, 0x400 + 4 * i, 0xA0 + i);
    for (uint32_t i = 0; i < 6; i++) EXPECT_EQ(kt::peek32(dst + 512 + (2 + i) * 4), 0xA0 + i);
    EXPECT_EQ(gcm_2d_inline_dest(0x408, 4), dst + 512 + 4 * 4);
}

TEST_F(Blit, AnInlinePixelOnTheControlRegisterPageIsDropped) {
    // Main memory offset 0x200000 is the inject area, whose page at + 0x2000
    // holds put, get and the reference word.
    cellGcm_syscall_iomap(gcmkit::INJECT, 0x200000, 0x100000);
    const std::string before = kt::peek_bytes(gcmkit::CTRL_PUT, 16);
    gcm_2d_method(3, 0x184, DMA_MAIN);
    gcm_2d_method(3, 0x304, 0x100u << 16);
    gcm_2d_method(3, 0x30C, 0x200000 + 0x1F00);
    gcm_2d_method(4, 0x304, 1u << 16);  // row 1: inject + 0x2000
    gcm_2d_method(4, 0x400, 0xBADBAD00);
    gcm_2d_method(4, 0x404, 0xBADBAD01);
    EXPECT_EQ(kt::peek_bytes(gcmkit::CTRL_PUT, 16), before);
    gcm_2d_method(4, 0x304, 0);  // row 0 lies below the page
    gcm_2d_method(4, 0x400, 0x600D600D);
    EXPECT_EQ(kt::peek32(gcmkit::INJECT + 0x1F00), 0x600D600Du);
}

// An inline-image run of 256 words (1 KiB) through the walker's bulk path,
// after the engine's first six words one by one, into the 2D surface at
// `offset` (main memory when `main`), row 0, column 0.
void inline_run(kt::GcmStream& s, bool main, uint32_t offset) {
    gcm_2d_method(3, 0x184, DMA_LOCAL);
    gcm_2d_method(3, 0x304, 0x1000u << 16);
    gcm_2d_method(3, 0x30C, 0x300000);
    gcm_2d_method(4, 0x304, 0);
    for (uint32_t i = 0; i < 6; i++) gcm_2d_method(4, 0x400 + 4 * i, 0);
    s.method(3, 0x184, {main ? DMA_MAIN : DMA_LOCAL}).method(3, 0x30C, {offset});
    std::vector<uint32_t> words(256);
    for (uint32_t i = 0; i < 256; i++) words[i] = 0x51000000u + i;
    s.run(4, 0x400, words);
    s.put();
}

// A run at the top of local memory writes the words that fit and none past
// it (0xD0000000 on holds the PPU stacks).
TEST_F(Blit, AnInlineRunAtTheTopOfLocalMemoryStopsAtItsEnd) {
    kt::GcmStream s = stream();
    clear(LOCAL + 0x0FFFFF00, 0x100);
    clear(0xD0000000u, 0x400);
    inline_run(s, false, 0x0FFFFF00);
    pass();
    for (uint32_t i = 0; i < 64; i++) ASSERT_EQ(kt::peek32(LOCAL + 0x0FFFFF00 + 4 * i), 0x51000000u + i) << i;
    const std::string past = kt::peek_bytes(0xD0000000u, 0x400);
    EXPECT_EQ(std::count(past.begin(), past.end(), '\xEE'), 0x400) << "bytes changed past local memory";
}

// A run across IO pages 1 and 2, which map to guest pages 2 MiB apart:
// each word goes where its own IO offset maps, none to the guest page after
// the first.
TEST_F(Blit, AnInlineRunAcrossAnIoPageFollowsTheMapping) {
    const uint32_t a = 0x0A800000, b = 0x0AA00000;
    cellGcm_syscall_iomap(a, 0x100000, 0x100000);
    cellGcm_syscall_iomap(b, 0x200000, 0x100000);
    clear(a + 0xFFF00, 0x100);
    clear(a + 0x100000, 0x400);
    clear(b, 0x400);
    kt::GcmStream s = stream();
    inline_run(s, true, 0x1FFF00);
    pass();
    for (uint32_t i = 0; i < 64; i++) ASSERT_EQ(kt::peek32(a + 0xFFF00 + 4 * i), 0x51000000u + i) << i;
    for (uint32_t i = 64; i < 256; i++) ASSERT_EQ(kt::peek32(b + 4 * (i - 64)), 0x51000000u + i) << i;
    const std::string next = kt::peek_bytes(a + 0x100000, 0x400);
    EXPECT_EQ(std::count(next.begin(), next.end(), '\xEE'), 0x400) << "bytes changed on the page after the first";
}

TEST_F(Blit, ARowCopyIntoAReservedLineBreaksTheReservation) {
    static const bool s_hooks = (spu_install_vm_hooks(), true);
    (void)s_hooks;
    const uint32_t dst = LOCAL + 0x200000;
    fill_source(LOCAL + 0x100000, 256 * 64);
    // The context lives as long as the process: the wake-up record its
    // notification makes stays with it.
    static spu_context* const spu = kt::new_spu_context(1).release();
    kt::spu_reserve(spu, dst + 512 * 3);
    ASSERT_TRUE(kt::spu_holds(spu));
    run(blit_regs{});
    EXPECT_FALSE(kt::spu_holds(spu));
    EXPECT_EQ(kt::peek_bytes(dst + 512 * 3, 64), kt::peek_bytes(LOCAL + 0x100000 + 256 * 3, 64));
}

TEST_F(Blit, RangesOutsideGuestMemoryOrLocalMemoryWriteNothing) {
    // Main memory mapped at the very end of guest memory.
    const uint32_t top = 0xDFF00000;
    cellGcm_syscall_iomap(top, 0x100000, 0x100000);
    fill_source(LOCAL + 0x100000, 256 * 64);
    clear(top + 0xFFC00, 0x400);
    blit_regs past_end;
    past_end.dst_dma = DMA_MAIN;
    past_end.dst_off = 0x100000 + 0xFFC00;
    past_end.dst_pitch = 0x100;
    past_end.w = 64, past_end.h = 8;  // rows 0-3 fit, 4-7 would pass 0xE0000000
    run(past_end);
    EXPECT_EQ(kt::peek_bytes(top + 0xFFC00, 0x100), kt::peek_bytes(LOCAL + 0x100000, 0x100));
    EXPECT_EQ(kt::peek_bytes(top + 0xFFF00, 0x100), kt::peek_bytes(LOCAL + 0x100000 + 3 * 256, 0x100));

    // A local offset at the local memory size names nothing.
    const uint32_t after_local = LOCAL + 0x10000000;
    const std::string before = kt::peek_bytes(after_local, 0x1000);
    blit_regs off_end;
    off_end.dst_off = 0x10000000;
    run(off_end);
    off_end.dst_off = 0x0FFFFF00;  // starts inside, runs out of local memory
    off_end.dst_pitch = 0x100;
    off_end.w = 64;
    run(off_end);
    EXPECT_EQ(kt::peek_bytes(after_local, 0x1000), before);
    blit_regs src_end;
    src_end.src_off = 0x10000000;
    clear(LOCAL + 0x200000, 512 * 8);
    run(src_end);
    EXPECT_EQ(kt::peek_bytes(LOCAL + 0x200000, 512 * 8), std::string(512 * 8, '\xEE'));
}

}  // namespace
