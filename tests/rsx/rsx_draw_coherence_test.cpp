// The page check and the stale test against guest write stamps; the
// read-back, the upload and the GPU blit over the recording backend.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../hle/gcm_fifo_kit.h"
#include "eng_rec.h"
#include "fresh_process.h"
#include "runtime/core/vm_stamp.h"
#include "runtime/rsx/metal/rsx_draw_engine.h"
#include "runtime/rsx/rsx_draw_coherence.h"
#include "runtime/rsx/rsx_draw_surface.h"
#include "text.h"
#include "waits.h"

namespace {

// Checks when guest memory counts as newer than a GPU surface, and how pixels then move between
// the two. The first tests take a generation, stamp guest lines and ask eng_pages_dirty or
// eng_target_stale; a stamp made after the generation was taken is what makes a range dirty. The
// later ones run the engine over a recording backend: a surface is made and marked drawn, a
// read-back, upload or blit is requested, and the logged operations, guest memory or return value
// tell whether the GPU path was used.
class Coherence : public gcmkit::FifoTest {
protected:
    void SetUp() override {
        FifoTest::SetUp();
        local_ = cellGcmResolveLocated(1, 0);
    }
    uint32_t local_ = 0;
};

TEST_F(Coherence, OnlyLinesInsideTheRangeCountOnItsEdgeLocalPages) {
    const uint32_t off = 0x500000 + 0x100; // a range from line 2 of a page ...
    const uint64_t len = 0x2000;           // ... to line 1 of the page two on
    const uint64_t gen = vm_stamp_take();
    struct Case {
        uint32_t store; // local offset stamped after the generation was taken
        int dirty;
    } cases[] = {
        {0x500000 + 0x80, 0},   // first page, a line before the range
        {0x502000 + 0x180, 0},  // last page, a line after the range
        {0x502000 + 0x0C0, 1},  // last page, a line inside
        {0x500000 + 0x100, 1},  // first byte
        {0x501800, 1},          // the middle page
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.store);
        // A generation taken anew for each case puts the stamps of the cases before it in the
        // past; with the one shared `gen`, a single dirty case would make the rest dirty as well.
        const uint64_t g = vm_stamp_take();
        ps3_guest_stamp(local_ + c.store, 4);
        EXPECT_EQ(c.dirty, eng_pages_dirty(0, off, len, g));
    }
    EXPECT_EQ(1, eng_pages_dirty(0, off, len, gen)) << "older generations see every store";
}

TEST_F(Coherence, GenerationZeroAndAWrappingRangeAreDirty) {
    const uint64_t g = vm_stamp_take();
    EXPECT_EQ(0, eng_pages_dirty(0, 0x600000, 0x1000, g));
    // Generation 0 and ranges that cannot be followed are answered as dirty, so a caller treats
    // them as changed. 0x600000 + 2^32 no longer fits 32 bits.
    EXPECT_EQ(1, eng_pages_dirty(0, 0x600000, 0x1000, 0));
    EXPECT_EQ(1, eng_pages_dirty(0, 0x600000, 0x100000000ull, g)) << "wraps past 2^32";
    EXPECT_EQ(1, eng_pages_dirty(0, 0x20000000, 0x10, g)) << "does not resolve";
}

TEST_F(Coherence, TheStaleTestCoversTheFootprint) {
    const uint64_t g = vm_stamp_take();
    // With pitch 0x1000, 256 bytes a row and 4 rows, the footprint is 0x700000 to 0x7000FF,
    // 0x701000 to 0x7010FF and so on, without the bytes between rows. Unlike in eng_pages_dirty,
    // generation 0 here means not stale.
    EXPECT_EQ(0, eng_target_stale(0, 0x700000, 0x1000, 256, 4, g));
    EXPECT_EQ(0, eng_target_stale(0, 0x700000, 0x1000, 256, 0, g)) << "no rows";
    EXPECT_EQ(0, eng_target_stale(0, 0x700000, 0x1000, 256, 4, 0)) << "no generation";
    ps3_guest_stamp(local_ + 0x703000 + 0x200, 4); // row 3, beyond its 256 bytes
    EXPECT_EQ(0, eng_target_stale(0, 0x700000, 0x1000, 256, 4, g));
    kt::StdCapture err(2);
    ps3_guest_stamp(local_ + 0x703000 + 0x80, 4); // row 3, inside
    EXPECT_EQ(1, eng_target_stale(0, 0x700000, 0x1000, 256, 4, g));
    EXPECT_EQ("[RSX alias] guest newer 0:00700000 pitch=4096 row=256 h=4\n", err.take());
}

TEST_F(Coherence, ChecksWhileAnotherThreadRaisesStamps) {
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        // The stores cycle through 64 lines of 0x80 bytes, the same 0x2000 bytes that both checks
        // below cover.
        uint32_t i = 0;
        while (!stop.load()) ps3_guest_stamp(local_ + 0x800000 + (i++ % 64) * 0x80, 4);
    });
    const uint64_t g = vm_stamp_take();
    // The writer may have run before the generation was taken, so the check is repeated until a
    // newer stamp shows. This must not become an ASSERT: returning with the thread still joinable
    // would end the process in std::terminate.
    EXPECT_TRUE(kt::eventually([&] { return eng_pages_dirty(0, 0x800000, 0x2000, g) == 1; }));
    // These answers depend on timing and are discarded; the loop just runs the check against
    // moving stamps.
    for (int i = 0; i < 1000; ++i) (void)eng_target_stale(0, 0x800000, 0x100, 0x80, 32, g);
    stop = true;
    writer.join();
}

// --- The copies between guest memory and the engine's targets ------------------------

constexpr uint32_t ONE = 0x100000;
constexpr uint32_t SRC = 0x1000000, DST = 0x2000000, PITCH = 1024;
constexpr uint32_t OPEN = 0xFFFFFFFFu;

// Starts the engine over a backend that logs its operations and keeps surface pixels for the tests
// to inspect. The backend is set before init and removed only after shutdown.
class Copies : public Coherence {
protected:
    void SetUp() override {
        Coherence::SetUp();
        rsx_draw_engine_set_backend(&table);
        ASSERT_EQ(0, rsx_draw_engine_init(0, 0));
    }
    void TearDown() override {
        rsx_draw_engine_shutdown();
        rsx_draw_engine_set_backend(nullptr);
    }
    // A colour surface the GPU has drawn, cleared to `rgba` once submitted.
    int drawn(uint32_t offset, uint32_t w, uint32_t h, uint32_t pitch, const float rgba[4] = nullptr,
              uint32_t format = ENG_FMT_RGBA8) {
        const int i = eng_surface_get(0, offset, w, h, format, pitch);
        EXPECT_GE(i, 0);
        if (i < 0) return i;
        if (rgba) table.clear_color(table.user, eng_surface_rec(i)->handle, rgba);
        // Marks the surface as drawn by the GPU and newer than the guest stores so far. Without
        // this it is refused as a blit source, and a later stamp inside it makes it stale.
        eng_surface_wrote(i, eng_next_write_serial(), vm_stamp_take());
        return i;
    }
    uint32_t handle(int i) { return eng_surface_rec(i)->handle; }
    // A scaled-image blit from SRC to the local destination.
    static int blit(uint32_t dst, uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint32_t ds = ONE, uint32_t dt = ONE,
                    uint32_t dst_main = 0, uint32_t src = SRC, uint32_t clip_x0 = 0, uint32_t clip_x1 = OPEN) {
        // ds and dt are source steps per destination pixel with 20 fraction bits, so 2 * ONE
        // advances two source pixels for each one written. The source origin is fixed at (0, 0),
        // and only the horizontal clip can be set.
        return rsx_draw_engine_blit(0, src, PITCH, 0, 0, ds, dt, dst_main, dst, PITCH, x, y, w, h, clip_x0, 0, clip_x1,
                                    OPEN);
    }
    std::vector<std::string> ops(const std::string& prefix) const { return kt::eng_rec_ops(rec, prefix); }
    // Starts the engine again over `t` (the same recorder).
    void restart(const rsx_engine_backend& t) {
        rsx_draw_engine_shutdown();
        // Kept in a member because the engine is given a pointer to it, which must outlive this
        // call. Tests draw their surfaces again after a restart.
        other = t;
        rsx_draw_engine_set_backend(&other);
        ASSERT_EQ(0, rsx_draw_engine_init(0, 0));
    }
    kt::eng_rec rec;
    // Initialised from the address of `rec`, which must stay declared above it.
    rsx_engine_backend table = kt::eng_rec_table(&rec), other{};
};

const float kRed[4] = {1, 0, 0, 1};

TEST_F(Copies, AReadBackStoresTheCoveredSpanAsArgbAndLeavesTheSurfaceFresh) {
    for (uint32_t i = 0; i < 16 * 64; ++i) kt::poke32(local_ + SRC + 4 * i, 0xEEEEEEEE);
    const int s = drawn(SRC, 64, 16, 256, kRed);
    // Columns 8 to 11 from row 2 on; the surface ends after 14 of the 100 rows.
    rsx_draw_engine_guest_read(0, SRC + 2 * 256 + 8 * 4, 256, 4, 100);
    EXPECT_EQ(std::vector<std::string>{"readback " + std::to_string(handle(s)) + " 8,2 4x14"}, ops("readback"));
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 7; x <= 12; ++x) {
            const bool inside = y >= 2 && x >= 8 && x <= 11;
            ASSERT_EQ(inside ? 0xFFFF0000u : 0xEEEEEEEEu, kt::peek32(local_ + SRC + y * 256 + 4 * x)) << x << "," << y;
        }
    // The read-back stamps the memory it writes. Had the surface kept its old generation, the
    // engine's own store would look like a newer guest one and the next read would be refused.
    EXPECT_EQ(0, eng_color_stale(eng_surface_rec(s))) << "the read-back renewed the generation after its stamps";
    EXPECT_EQ(1, eng_pages_dirty(0, SRC, 16 * 256, eng_surface_rec(s)->generation - 1)) << "and it stamped";
}

TEST_F(Copies, AReadBackFromInsideAPixelCopiesFromThatByte) {
    const int s = drawn(SRC, 64, 4, 256, kRed);
    kt::poke32(local_ + SRC + 32, 0x11111111);
    kt::poke32(local_ + SRC + 40, 0x22222222);
    // Byte 34 is byte 2 of pixel 8, and two pixels from there end with byte 41, in pixel 10. So
    // three pixels are fetched, yet only bytes 34 to 41 are stored: the 0x11 pair before and the
    // 0x22 pair after survive.
    rsx_draw_engine_guest_read(0, SRC + 34, 256, 2, 1);
    EXPECT_EQ(std::vector<std::string>{"readback " + std::to_string(handle(s)) + " 8,0 3x1"}, ops("readback"));
    EXPECT_EQ(std::string("\x11\x11\x00\x00\xFF\xFF\x00\x00\xFF\xFF\x22\x22", 12),
              kt::peek_bytes(local_ + SRC + 32, 12));
}

TEST_F(Copies, GuestNewerMemoryIsNotReadBack) {
    drawn(SRC, 64, 16, 256, kRed);
    kt::poke32(local_ + SRC + 5 * 256 + 4, 0x12345678);
    // The poke alone leaves no stamp; this call is what makes the guest newer. One such pixel
    // holds back the whole read, since copying would overwrite the guest's value.
    ps3_guest_stamp(local_ + SRC + 5 * 256 + 4, 4);
    rsx_draw_engine_guest_read(0, SRC, 256, 64, 16);
    EXPECT_TRUE(ops("readback").empty());
    EXPECT_EQ(0x12345678u, kt::peek32(local_ + SRC + 5 * 256 + 4));
}

TEST_F(Copies, ReadBacksNeedASurfaceOfThatPitchAndTheReadBackSlot) {
    drawn(SRC, 64, 16, 256, kRed);
    // In turn: a pitch that does not match, an address just past the last row (16 * 256), and main
    // memory in place of local.
    rsx_draw_engine_guest_read(0, SRC, 512, 64, 16);
    rsx_draw_engine_guest_read(0, SRC + 16 * 256, 256, 64, 16);
    rsx_draw_engine_guest_read(1, SRC, 256, 64, 16);
    EXPECT_TRUE(ops("readback").empty());
    restart(kt::eng_rec_required_only(&rec));
    drawn(SRC, 64, 16, 256, kRed);
    rsx_draw_engine_guest_read(0, SRC, 256, 64, 16);
    EXPECT_TRUE(ops("readback").empty());
}

TEST_F(Copies, TheCoherenceMessagesLastAsLongAsTheirBudget) {
    KT_NEEDS_FRESH_PROCESS("RSX_ENGINE_COHERENCE_LOG");
    kt::set_switch("RSX_ENGINE_COHERENCE_LOG", "3");
    kt::StdCapture err(2);
    drawn(SRC, 64, 16, 256, kRed);
    // Four calls against a budget of three. The last repeats the first, so a count of one for that
    // message shows it was silenced; the second reads 64 * 2 red pixels, the 128 in its message.
    rsx_draw_engine_guest_read(0, DST, 256, 4, 4);
    rsx_draw_engine_guest_read(0, SRC, 256, 64, 2);
    rsx_draw_engine_guest_wrote(0, DST, 256, 4, 4);
    rsx_draw_engine_guest_read(0, DST, 256, 4, 4);
    const std::string text = err.take();
    EXPECT_EQ(1u, kt::count_of(text, "[rsx engine] guest_read 0:0x02000000 4x4: no surface\n"));
    EXPECT_NE(std::string::npos,
              text.find("[rsx engine] guest_read 0:0x01000000 64x2 <- surface 0x01000000 (4 bpp) at 0,0: 128 non-zero "
                        "pixels\n"))
        << text;
    EXPECT_NE(std::string::npos, text.find("[rsx engine] guest_wrote 0:0x02000000 4x4: no A8R8G8B8 surface\n"));
    EXPECT_EQ(3u, kt::count_of(text, "[rsx engine] guest_")) << "the fourth message is over budget";
}

TEST_F(Copies, WrittenPixelsGoIntoTheSurfaceAsRgbaClippedToIt) {
    const int s = drawn(SRC, 64, 16, 256);
    for (uint32_t x = 58; x < 64; ++x) kt::poke32(local_ + SRC + 3 * 256 + 4 * x, 0x80112233 + x);
    // Starts at (60, 3) and asks for 10 by 30, of which 64 - 60 = 4 columns and 16 - 3 = 13 rows
    // lie on the surface.
    rsx_draw_engine_guest_wrote(0, SRC + 3 * 256 + 60 * 4, 256, 10, 30);
    EXPECT_EQ(std::vector<std::string>{"surface_upload " + std::to_string(handle(s)) + " 60,3 4x13"},
              ops("surface_upload"));
    EXPECT_EQ(0x80112233u + 60, kt::eng_rec_argb(rec, handle(s), 60, 3));
    EXPECT_EQ(0x80112233u + 63, kt::eng_rec_argb(rec, handle(s), 63, 3));
    EXPECT_EQ(0u, kt::eng_rec_argb(rec, handle(s), 59, 3)) << "left of the written rectangle";
}

TEST_F(Copies, NoUploadWithoutAnRgba8SurfaceOrTheUploadSlot) {
    drawn(SRC, 64, 16, 512, nullptr, ENG_FMT_RGBA16F);
    // Nothing is uploaded into a half-float surface, nor where no surface exists; the last call
    // has a fitting surface but no upload function. The log is checked once for all three.
    rsx_draw_engine_guest_wrote(0, SRC, 512, 4, 4);
    rsx_draw_engine_guest_wrote(0, DST, 256, 4, 4);
    rsx_engine_backend without = kt::eng_rec_table(&rec);
    without.surface_upload = nullptr;
    restart(without);
    drawn(SRC, 64, 16, 256);
    rsx_draw_engine_guest_wrote(0, SRC, 256, 4, 4);
    EXPECT_TRUE(ops("surface_upload").empty());
}

TEST_F(Copies, OnlyExactlyUnitStepsBlitUnfiltered) {
    const int src = drawn(SRC, 256, 256, PITCH), dst = drawn(DST, 256, 256, PITCH);
    // ONE + 1 is the tightest case: a step one unit off in a single axis already turns filtering
    // on.
    const struct {
        uint32_t ds, dt, linear;
    } cases[] = {{ONE, ONE, 0}, {2 * ONE, 2 * ONE, 1}, {ONE, 2 * ONE, 1}, {ONE / 2, ONE / 2, 1}, {ONE + 1, ONE, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ds);
        rec.log.clear();
        ASSERT_EQ(1, blit(DST, 0, 0, 64, 64, c.ds, c.dt));
        EXPECT_EQ(std::vector<std::string>{"surface_blit " + std::to_string(handle(src)) + " -> " +
                                           std::to_string(handle(dst)) + " 0,0 64x64 linear=" +
                                           std::to_string(c.linear) + " discard=0"},
                  ops("surface_blit"));
    }
}

TEST_F(Copies, ABlitWithinOneSurfaceReadsASnapshot) {
    const int s = drawn(SRC, 256, 256, PITCH);
    // Source columns 0 to 63 and destination columns 128 to 191 do not even overlap; sharing a
    // surface is enough to go through a copy.
    ASSERT_EQ(1, rsx_draw_engine_blit(0, SRC, PITCH, 0, 0, ONE, ONE, 0, SRC, PITCH, 128, 0, 64, 64, 0, 0, OPEN, OPEN));
    const std::string h = std::to_string(handle(s));
    const auto snap = ops("color_mip_snapshot");
    ASSERT_EQ(1u, snap.size());
    // The copy's handle is made inside the engine, so it is read from the end of the log line and
    // then expected as the blit's source and in the release.
    const std::string copy = snap[0].substr(snap[0].rfind(' ') + 1);
    EXPECT_EQ("color_mip_snapshot " + h + " mips=1 -> " + copy, snap[0]);
    const auto blits = ops("surface_blit"), released = ops("texture_release");
    EXPECT_EQ(std::vector<std::string>{"surface_blit " + copy + " -> " + h + " 128,0 64x64 linear=0 discard=0"}, blits);
    EXPECT_EQ(std::vector<std::string>{"texture_release " + copy}, released);
}

TEST_F(Copies, WithoutADestinationSurfaceOnlyAWholeBlitToTheOriginMakesOne) {
    drawn(SRC, 256, 256, PITCH);
    // The fourth case reads 64 * 4 = 256 source rows, the whole height, so its surface gets the
    // full pitch of 1024 / 4 = 256 pixels although the blit is 64 wide; the fifth reads just 64
    // rows and gets none. Destinations 0x100000 apart keep a surface made by one case from serving
    // the next.
    const struct {
        uint32_t dst, x, y, w, h, dt, made_width; // made_width 0: the CPU does it
        uint32_t dst_main;
    } cases[] = {
        {DST, 16, 0, 64, 64, ONE, 0, 0},                // not at the origin
        {DST, 0, 0, 63, 64, ONE, 0, 0},                 // too narrow
        {DST + 0x100000, 0, 0, 256, 64, ONE, 256, 0},
        // A pitch much wider than the blit: the surface spans the pitch
        // when the blit takes the source's whole height.
        {DST + 0x200000, 0, 0, 64, 64, 4 * ONE, 256, 0},
        {DST + 0x300000, 0, 0, 64, 64, ONE, 0, 0},
        {0x10000, 0, 0, 256, 64, ONE, 0, 1},            // main memory
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dst + c.x);
        rec.log.clear();
        const uint32_t before = eng_surface_count();
        EXPECT_EQ(c.made_width ? 1 : 0, blit(c.dst, c.x, c.y, c.w, c.h, ONE, c.dt, c.dst_main));
        if (!c.made_width) {
            EXPECT_EQ(before, eng_surface_count());
            EXPECT_TRUE(ops("surface_blit").empty());
            continue;
        }
        ASSERT_EQ(before + 1, eng_surface_count());
        // A new surface takes the next index, which is the count from before the blit.
        const eng_surface* d = eng_surface_rec(int(before));
        EXPECT_EQ(c.dst, d->offset);
        EXPECT_EQ(c.made_width, d->width);
        EXPECT_EQ(64u, d->height);
        EXPECT_EQ(PITCH, d->pitch);
        EXPECT_EQ(1u, d->pending);
        EXPECT_NE(0u, d->write_serial);
        EXPECT_EQ(1u, ops("surface_blit").size());
    }
}

TEST_F(Copies, AMainMemoryDestinationFallsBackEvenOverASurface) {
    drawn(SRC, 256, 256, PITCH);
    // The source is drawn and a matching surface is in place, so the refusal comes from the
    // main-memory location.
    ASSERT_GE(eng_surface_get(1, 0x10000, 256, 64, ENG_FMT_RGBA8, PITCH), 0);
    EXPECT_EQ(0, blit(0x10000, 0, 0, 256, 64, ONE, ONE, 1));
    EXPECT_TRUE(ops("surface_blit").empty());
}

TEST_F(Copies, SourcesTheGpuCannotServeFallBack) {
    drawn(DST, 256, 256, PITCH);
    // Never drawn.
    ASSERT_GE(eng_surface_get(0, SRC, 256, 256, ENG_FMT_RGBA8, PITCH), 0);
    EXPECT_EQ(0, blit(DST, 0, 0, 64, 64));
    // Drawn, then written by the guest.
    const uint32_t written = SRC + 0x400000;
    drawn(written, 256, 256, PITCH);
    ps3_guest_stamp(local_ + written + 8, 4);
    EXPECT_EQ(0, blit(DST, 0, 0, 64, 64, ONE, ONE, 0, written));
    // Drawn and fresh, but read past its right or bottom edge, or from inside a pixel.
    const uint32_t fresh = SRC + 0x800000;
    drawn(fresh, 256, 256, PITCH);
    // 200 * 2 = 400 source columns, and 400 rows in the next call, exceed the 256 there are; 128 *
    // 2 = 256 in the last call still fits.
    EXPECT_EQ(0, blit(DST, 0, 0, 200, 64, 2 * ONE, ONE, 0, fresh));
    EXPECT_EQ(0, blit(DST, 0, 0, 64, 200, ONE, 2 * ONE, 0, fresh));
    EXPECT_EQ(0, blit(DST, 0, 0, 64, 64, ONE, ONE, 0, fresh + 2));
    EXPECT_TRUE(ops("surface_blit").empty());
    EXPECT_EQ(1, blit(DST, 0, 0, 128, 64, 2 * ONE, ONE, 0, fresh)) << "exactly the whole width";
}

TEST_F(Copies, AClipWindowNarrowsTheBlitAndAnEmptyOneFallsBack) {
    const int src = drawn(SRC, 256, 256, PITCH), dst = drawn(DST, 256, 256, PITCH);
    // Output columns 16 to 79 meet the window 40 to 59, as its end bound is exclusive: x 40, width
    // 20. A window starting at 100 leaves nothing.
    ASSERT_EQ(1, blit(DST, 16, 0, 64, 64, ONE, ONE, 0, SRC, 40, 60));
    EXPECT_EQ(std::vector<std::string>{"surface_blit " + std::to_string(handle(src)) + " -> " +
                                       std::to_string(handle(dst)) + " 40,0 20x64 linear=0 discard=0"},
              ops("surface_blit"));
    EXPECT_EQ(0, blit(DST, 16, 0, 64, 64, ONE, ONE, 0, SRC, 100, 200)) << "the window misses the output";
}

TEST_F(Copies, ADrawnZ24BufferBlitsPackedIntoColour) {
    const int zi = eng_zdepth_get(0, SRC, 64, 64);
    ASSERT_GE(zi, 0);
    eng_zdepth_wrote(zi, 2, 256, 64, 64);
    // No draw runs here, so the flag is set by hand. The 2 passed above selects the 24-bit format,
    // the 1 further down the 16-bit one.
    eng_zdepth_rec(zi)->drawn = 1;
    ASSERT_EQ(1, rsx_draw_engine_blit(0, SRC, 256, 0, 0, ONE, ONE, 0, DST, 256, 0, 0, 64, 64, 0, 0, OPEN, OPEN));
    const auto packs = ops("depth_pack24_blit");
    ASSERT_EQ(1u, packs.size());
    EXPECT_EQ(0u, packs[0].find("depth_pack24_blit " + std::to_string(eng_zdepth_rec(zi)->handle) + " -> "));
    EXPECT_NE(std::string::npos, packs[0].find(" 0,0 64x64 discard=1")) << "the new surface is covered whole";
    eng_zdepth_wrote(zi, 1, 256, 64, 64);
    EXPECT_EQ(0, rsx_draw_engine_blit(0, SRC, 256, 0, 0, ONE, ONE, 0, DST, 256, 0, 0, 64, 64, 0, 0, OPEN, OPEN))
        << "a 16-bit depth buffer packs nothing";
}

TEST_F(Copies, TheFirstEightBlitsAreReported) {
    KT_NEEDS_FRESH_PROCESS("the first eight blit reports");
    const uint32_t depth = SRC + 0x400000;
    const int zi = eng_zdepth_get(0, depth, 64, 64);
    ASSERT_GE(zi, 0);
    eng_zdepth_wrote(zi, 2, 256, 64, 64);
    eng_zdepth_rec(zi)->drawn = 1;
    drawn(SRC, 256, 256, PITCH);
    drawn(DST, 256, 256, PITCH);
    kt::StdCapture err(2);
    // Nine blits for eight reports: this depth one and seven of the colour ones. Both kinds draw
    // on a single count, which lasts for the process, so the test needs a fresh one.
    ASSERT_EQ(1, rsx_draw_engine_blit(0, depth, 256, 0, 0, ONE, ONE, 0, DST + 0x400000, 256, 0, 0, 64, 64, 0, 0, OPEN,
                                      OPEN));
    for (int i = 0; i < 8; ++i) ASSERT_EQ(1, blit(DST, 0, 0, 64, 32));
    const std::string text = err.take();
    EXPECT_EQ(8u, kt::count_of(text, "[RSX blit] "));
    EXPECT_NE(std::string::npos, text.find("[RSX blit] z24->rgba 01400000 -> 02400000 64x64 (host 64x64) @ 0,0\n"
                            "[RSX blit] rgba 01000000 -> 02000000 64x32 (host 64x32) @ 0,0\n"))
        << text;
}

} // namespace
