// The image encoders cellJpgEnc and cellPngEnc: what each pixel layout
// hands to stb_image_write (the delivered JPEG is compared with one the test
// encodes itself from the expected samples; the delivered PNG is decoded
// back), delivery into the game's buffer and its capacity, the length-only
// answer, and sources and buffers outside guest memory.
#include <stb_image.h>
#include <stb_image_write.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit.h"
#include "runtime/core/hle_registry.h"
#include "text.h"

// Drives the two image encoders through their guest calls, with the settings, handle, result
// words, source and output all at fixed guest addresses. A test writes eight config words, then
// one helper stores the pixels, creates a handle, encodes and destroys it again, after which the
// test reads the result words and the output back. Layout tests check the picture that comes out;
// the remaining tests run one set of checks over a table holding both encoders' functions and
// error codes. Handle numbers are expected to count up from 0, so an encode must not leave its
// handle open.
uint64_t cellJpgEncQueryAttr(PS3_HLE_PARAMS);
uint64_t cellJpgEncCreate(PS3_HLE_PARAMS);
uint64_t cellJpgEncDestroy(PS3_HLE_PARAMS);
uint64_t cellJpgEncEncode(PS3_HLE_PARAMS);
uint64_t cellJpgEncReset(PS3_HLE_PARAMS);
uint64_t cellPngEncQueryAttr(PS3_HLE_PARAMS);
uint64_t cellPngEncCreate(PS3_HLE_PARAMS);
uint64_t cellPngEncDestroy(PS3_HLE_PARAMS);
uint64_t cellPngEncEncode(PS3_HLE_PARAMS);
uint64_t cellPngEncReset(PS3_HLE_PARAMS);

namespace {

using fn = uint64_t (*)(PS3_HLE_PARAMS);
// Arguments left out arrive as 0, so an encode called with just handle, source and result has no
// output buffer and no capacity.
uint64_t call(fn f, uint64_t a = 0, uint64_t b = 0, uint64_t c = 0, uint64_t d = 0, uint64_t e = 0) {
    return f(a, b, c, d, e, 0, 0, 0);
}

// The config block fills 0x20 bytes and the result block 12, so the 0x40 spacing keeps them apart.
constexpr uint32_t CONFIG = 0x0AB00000, HANDLE = 0x0AB00040, RESULT = 0x0AB00080, SRC = 0x0AB01000;
constexpr uint32_t DST = 0x0AB10000;

// The three arrays hold the same two opaque pixels, (10, 20, 30) and (40, 50, 60), so each colour
// layout should yield the same picture.
const uint8_t k_argb[8] = {255, 10, 20, 30, 255, 40, 50, 60};
const uint8_t k_rgba[8] = {10, 20, 30, 255, 40, 50, 60, 255};
const uint8_t k_rgb[6] = {10, 20, 30, 40, 50, 60};

// stb_image_write may hand over its output in several pieces, so each is appended rather than
// assigned.
void collect(void* ctx, void* data, int size) {
    static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), (size_t)size);
}

// The JPEG stb_image_write makes of a 2 x 1 picture.
std::string reference_jpeg(const uint8_t* pixels, int comps, int quality) {
    std::string out;
    EXPECT_NE(stbi_write_jpg_to_func(collect, &out, 2, 1, comps, pixels, quality), 0);
    return out;
}

class ImageEncTest : public kt::GuestMemoryTest {
protected:
    void configure(uint32_t w, uint32_t h, uint32_t code, uint32_t quality) {
        // Width, height, layout code and quality come first; word k goes to CONFIG + 4k and the
        // last four are zero.
        const uint32_t words[8] = {w, h, code, quality, 0, 0, 0, 0};
        for (uint32_t k = 0; k < 8; k++) kt::poke32(CONFIG + 4 * k, words[k]);
    }
    // Encodes with a fresh handle into DST (capacity cap; dst 0 for the
    // length only); the result code.
    uint64_t encode(fn create, fn enc, fn destroy, const void* src, size_t n, uint32_t dst, uint32_t cap) {
        kt::poke_bytes(SRC, src, n);
        // EXPECT is used because ASSERT would not compile in a function that returns a value. The
        // destroy below runs even when the encode fails, which keeps the few handle slots free for
        // the next case.
        EXPECT_EQ(call(create, CONFIG, HANDLE), 0u);
        const uint64_t r = call(enc, kt::peek32(HANDLE), SRC, RESULT, dst, cap);
        EXPECT_EQ(call(destroy, kt::peek32(HANDLE)), 0u);
        return r;
    }
    void clear_result() {
        // Three different markers show which result words an encode wrote and which it left alone.
        kt::poke32(RESULT, 0xAAAAAAAAu);
        kt::poke32(RESULT + 4, 0xBBBBBBBBu);
        kt::poke32(RESULT + 8, 0xCCCCCCCCu);
    }
};

TEST_F(ImageEncTest, JpegLayoutsAndQualityReachTheEncoder) {
    struct jpg_case {
        uint32_t code, quality;
        // src and n are what the guest supplies; fed and comps describe the samples the encoder
        // should see after conversion. Quality 0 is expected to act as 85. In the last row two
        // source bytes, 10 and 20, are two grey pixels, hence one component.
        const uint8_t* src;
        size_t n;
        const uint8_t* fed;
        int comps, used_quality;
    } cases[] = {
        {0, 0, k_argb, 8, k_rgb, 3, 85},  {1, 0, k_rgba, 8, k_rgb, 3, 85}, {2, 70, k_rgb, 6, k_rgb, 3, 70},
        {7, 40, k_rgb, 6, k_rgb, 3, 40},  {3, 85, k_rgb, 2, k_rgb, 1, 85},
    };
    for (const jpg_case& c : cases) {
        SCOPED_TRACE(c.code);
        configure(2, 1, c.code, c.quality);
        clear_result();
        // The guard is longer than the 4000-byte capacity, so the byte right after the image must
        // still read 0xEE.
        std::vector<uint8_t> guard(4096, 0xEE);
        kt::poke_bytes(DST, guard.data(), guard.size());
        ASSERT_EQ(encode(cellJpgEncCreate, cellJpgEncEncode, cellJpgEncDestroy, c.src, c.n, DST, 4000), 0u);
        const std::string want = reference_jpeg(c.fed, c.comps, c.used_quality);
        EXPECT_EQ(kt::peek32(RESULT), 0u);
        // The second result word is expected to stay as the marker, while the first becomes 0 and
        // the third the length.
        EXPECT_EQ(kt::peek32(RESULT + 4), 0xBBBBBBBBu);
        ASSERT_EQ(kt::peek32(RESULT + 8), want.size());
        EXPECT_EQ(kt::peek_bytes(DST, want.size()), want);
        EXPECT_EQ(kt::peek8(DST + (uint32_t)want.size()), 0xEE);
        // The length-only answer is the same length.
        clear_result();
        ASSERT_EQ(encode(cellJpgEncCreate, cellJpgEncEncode, cellJpgEncDestroy, c.src, c.n, 0, 0), 0u);
        EXPECT_EQ(kt::peek32(RESULT + 8), want.size());
    }
    // What a JPEG reader makes of it.
    configure(2, 1, 0, 0);
    // Encoded again because the loop ended on a length-only call, and on a grey picture. ffprobe
    // has to be installed for the check below.
    ASSERT_EQ(encode(cellJpgEncCreate, cellJpgEncEncode, cellJpgEncDestroy, k_argb, 8, DST, 4000), 0u);
    kt::TempDir dir;
    const std::string path = dir.path() + "/e.jpg";
    FILE* f = fopen(path.c_str(), "wb");
    const std::string bytes = kt::peek_bytes(DST, kt::peek32(RESULT + 8));
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
    EXPECT_EQ(kt::command_output("ffprobe -v error -show_entries stream=width,height -of csv=p=0 '" + path + "'"),
              "2,1\n");
}

TEST_F(ImageEncTest, PngLayoutsDecodeBackToTheSource) {
    const uint8_t grey[2] = {7, 200}, grey_alpha[4] = {7, 100, 200, 50};
    struct png_case {
        // Code 0 moves alpha from the front to the back: 255, 10, 20, 30 must decode as 10, 20,
        // 30, 255. Code 9 is expected to give one grey channel, just as code 2 does.
        uint32_t code;
        const uint8_t* src;
        size_t n;
        const uint8_t* want;
        int channels;
    } cases[] = {
        {0, k_argb, 8, k_rgba, 4}, {1, k_rgba, 8, k_rgba, 4}, {2, grey, 2, grey, 1},
        {3, grey_alpha, 4, grey_alpha, 2}, {9, grey, 2, grey, 1},
    };
    for (const png_case& c : cases) {
        SCOPED_TRACE(c.code);
        configure(2, 1, c.code, 0);
        clear_result();
        // Descriptor 2 is stderr; the capture has to start before the encode that prints the line.
        kt::StdCapture err(2);
        ASSERT_EQ(encode(cellPngEncCreate, cellPngEncEncode, cellPngEncDestroy, c.src, c.n, DST, 4000), 0u);
        const uint32_t len = kt::peek32(RESULT + 8);
        EXPECT_NE(err.take().find(kt::format("[cellPngEnc] Encode complete: %u bytes\n", len)), std::string::npos);
        EXPECT_EQ(kt::peek32(RESULT), 0u);
        EXPECT_EQ(kt::peek32(RESULT + 4), 0xBBBBBBBBu);
        const std::string png = kt::peek_bytes(DST, len);
        int w = 0, h = 0, ch = 0;
        // The final 0 asks stb_image for the file's own channel count, so ch shows what was really
        // encoded instead of a converted form.
        uint8_t* px = stbi_load_from_memory((const uint8_t*)png.data(), (int)png.size(), &w, &h, &ch, 0);
        ASSERT_NE(px, nullptr);
        EXPECT_EQ(w, 2);
        EXPECT_EQ(h, 1);
        EXPECT_EQ(ch, c.channels);
        EXPECT_EQ(std::string((const char*)px, 2 * (size_t)ch), std::string((const char*)c.want, 2 * (size_t)ch));
        stbi_image_free(px);
        clear_result();
        ASSERT_EQ(encode(cellPngEncCreate, cellPngEncEncode, cellPngEncDestroy, c.src, c.n, 0, 0), 0u);
        EXPECT_EQ(kt::peek32(RESULT + 8), len);
    }
}

struct encoder {
    const char* name;
    fn query, create, destroy, encode, reset;
    // arg is expected for bad pointers and handles, busy when no handle is free, fatal when an
    // encode fails or its output does not fit.
    uint32_t arg, busy, fatal;
};
const encoder k_encoders[] = {
    {"jpg", cellJpgEncQueryAttr, cellJpgEncCreate, cellJpgEncDestroy, cellJpgEncEncode, cellJpgEncReset, 0x80611102u,
     0x80611103u, 0x80611105u},
    {"png", cellPngEncQueryAttr, cellPngEncCreate, cellPngEncDestroy, cellPngEncEncode, cellPngEncReset, 0x80611202u,
     0x80611203u, 0x80611205u},
};

TEST_F(ImageEncTest, OutputThatDoesNotFitIsRefusedAndNothingPastTheBufferIsWritten) {
    for (const encoder& e : k_encoders) {
        SCOPED_TRACE(e.name);
        configure(2, 1, 0, 0);
        clear_result();
        ASSERT_EQ(encode(e.create, e.encode, e.destroy, k_argb, 8, 0, 0), 0u);
        const uint32_t len = kt::peek32(RESULT + 8);
        // With more than 16 bytes, each capacity below is truly too small and len - 1 cannot wrap.
        ASSERT_GT(len, 16u);
        // Capacity 0 with a real buffer must be refused; it is the zero buffer address that asks
        // for the length alone.
        for (uint32_t cap : {len - 1, 16u, 0u}) {
            SCOPED_TRACE(cap);
            std::vector<uint8_t> guard(len + 16, 0xEE);
            kt::poke_bytes(DST, guard.data(), guard.size());
            clear_result();
            kt::StdCapture err(2);
            EXPECT_EQ(encode(e.create, e.encode, e.destroy, k_argb, 8, DST, cap), e.fatal);
            EXPECT_NE(err.take().find("do not fit the"), std::string::npos);
            // A refused encode must leave the result words as they were, so the markers survive.
            EXPECT_EQ(kt::peek32(RESULT), 0xAAAAAAAAu);
            EXPECT_EQ(kt::peek32(RESULT + 8), 0xCCCCCCCCu);
            // The check starts at cap, since bytes inside the buffer may have been written before
            // the refusal.
            for (uint32_t k = cap; k < len + 16; k++) ASSERT_EQ(kt::peek8(DST + k), 0xEE) << k;
        }
        // Exactly enough room.
        clear_result();
        EXPECT_EQ(encode(e.create, e.encode, e.destroy, k_argb, 8, DST, len), 0u);
        EXPECT_EQ(kt::peek32(RESULT + 8), len);
    }
}

TEST_F(ImageEncTest, SourcesAndBuffersOutsideGuestMemoryAndBadSizes) {
    for (const encoder& e : k_encoders) {
        SCOPED_TRACE(e.name);
        // 2 x 2 four-byte pixels: 16 bytes, 8 of them past the end.
        configure(2, 2, 0, 0);
        ASSERT_EQ(call(e.create, CONFIG, HANDLE), 0u);
        const uint32_t h = kt::peek32(HANDLE);
        EXPECT_EQ(call(e.encode, h, 0xE0000000u - 8, RESULT, DST, 4000), e.arg);
        // Guest memory ends at 0xE0000000 here: 100 bytes remain, but the buffer claims 4000.
        EXPECT_EQ(call(e.encode, h, SRC, RESULT, 0xE0000000u - 100, 4000), e.arg);
        EXPECT_EQ(call(e.encode, h, 0, RESULT), e.arg);
        EXPECT_EQ(call(e.encode, h, SRC, 0), e.arg);
        EXPECT_EQ(call(e.destroy, h), 0u);
        // A size whose bytes wrap 32 bits lies outside guest memory; sizes
        // the encoders cannot take fail as encodes.
        struct size_case {
            // The byte count must be worked out in more than 32 bits. 60000 x 60000 x 4 is
            // 14,400,000,000, which would wrap to 1,515,098,112 and seem to fit behind SRC.
            uint32_t w, h, rc;
        } sizes[] = {{65536, 65536, e.fatal}, {0, 4, e.fatal}, {60000, 60000, e.arg}};
        for (const size_case& s : sizes) {
            configure(s.w, s.h, 0, 0);
            ASSERT_EQ(call(e.create, CONFIG, HANDLE), 0u);
            EXPECT_EQ(call(e.encode, kt::peek32(HANDLE), SRC, RESULT, DST, 4000), s.rc) << s.w;
            EXPECT_EQ(call(e.destroy, kt::peek32(HANDLE)), 0u);
        }
    }
}

TEST_F(ImageEncTest, HandlesQueryAndCreateArguments) {
    for (const encoder& e : k_encoders) {
        SCOPED_TRACE(e.name);
        configure(2, 1, 0, 0);
        EXPECT_EQ(call(e.query, 0, RESULT), 0u);
        EXPECT_EQ(kt::peek32(RESULT), 0x100000u);
        EXPECT_EQ(call(e.query, 0, 0), e.arg);
        EXPECT_EQ(call(e.create, 0, HANDLE), e.arg);
        EXPECT_EQ(call(e.create, CONFIG, 0), e.arg);
        // Four handles can be open at once, numbered 0 to 3 in order of creation; the fifth create
        // gets the busy code.
        for (uint32_t i = 0; i < 4; i++) {
            ASSERT_EQ(call(e.create, CONFIG, HANDLE), 0u);
            EXPECT_EQ(kt::peek32(HANDLE), i);
        }
        EXPECT_EQ(call(e.create, CONFIG, HANDLE), e.busy);
        EXPECT_EQ(call(e.reset, 2), 0u);
        // Once destroyed, handle 2 must be refused by reset, destroy and encode alike, and 4 lies
        // outside the range.
        EXPECT_EQ(call(e.destroy, 2), 0u);
        EXPECT_EQ(call(e.reset, 2), e.arg);
        EXPECT_EQ(call(e.destroy, 2), e.arg);
        EXPECT_EQ(call(e.destroy, 4), e.arg);
        EXPECT_EQ(call(e.encode, 2, SRC, RESULT), e.arg);
        // The freed number is handed out again: 2 is the one gap among 0 to 3.
        ASSERT_EQ(call(e.create, CONFIG, HANDLE), 0u);
        EXPECT_EQ(kt::peek32(HANDLE), 2u);
    }
}

}  // namespace
