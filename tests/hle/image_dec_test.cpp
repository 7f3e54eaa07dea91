// The image decoders cellPngDec, cellJpgDec and cellGifDec: PNGs written by
// tests/hle/png_writer.py with pixels known by construction, JPEGs and GIFs
// made by ffmpeg, whose own rawvideo decode is the pixel oracle. Header and
// parameter records, rows at the game's pitch and their stamps, file
// sources with offsets and sizes, scaled JPEG output, and inputs that must
// be refused without touching memory outside the guest's.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "kit.h"
#include "runtime/core/hle_registry.h"
#include "runtime/core/vm_stamp.h"
#include "runtime/hle/codec/image_dec.h"
#include "runtime/hle/fs/vfs_path.h"
#include "text.h"

// Runs three decoder families through one set of helpers by describing each library as a record of
// entry points, an error base and a record shape. A test writes its input into guest memory, then
// goes create, open, read header, set parameter, decode, and reads results back from fixed guest
// addresses. The order matters: set-parameter before a header has been read, or decode before
// parameters are set, answers error base + 4. Handles live in process-wide tables, so cases that
// open their own main handle destroy it and the fixture's teardown ends whatever is left.
#define DECODER_FNS(P)                           \
    uint64_t cell##P##DecCreate(PS3_HLE_PARAMS); \
    uint64_t cell##P##DecDestroy(PS3_HLE_PARAMS); \
    uint64_t cell##P##DecOpen(PS3_HLE_PARAMS);   \
    uint64_t cell##P##DecReadHeader(PS3_HLE_PARAMS); \
    uint64_t cell##P##DecSetParameter(PS3_HLE_PARAMS); \
    uint64_t cell##P##DecDecodeData(PS3_HLE_PARAMS); \
    uint64_t cell##P##DecClose(PS3_HLE_PARAMS);
DECODER_FNS(Png)
DECODER_FNS(Jpg)
DECODER_FNS(Gif)

namespace {

using fn = uint64_t (*)(PS3_HLE_PARAMS);
// Entry points take eight 64-bit arguments; those a call doesn't name go in as 0, which the tests
// also use for null addresses and for main handle 0.
uint64_t call(fn f, uint64_t a = 0, uint64_t b = 0, uint64_t c = 0, uint64_t d = 0, uint64_t e = 0) {
    return f(a, b, c, d, e, 0, 0, 0);
}

// Create writes the main handle at MAIN and the version at VERSION, and open writes the sub handle
// at SUB, so helpers read handles back from here after each call. The next create or open
// overwrites them.
constexpr uint32_t MAIN = 0x0A800000, SUB = 0x0A800004, VERSION = 0x0A800008, INFO = 0x0A800010;
constexpr uint32_t HEADER = 0x0A800040, PARAM = 0x0A800080, OUTP = 0x0A8000C0, CONTROL = 0x0A800100;
// SRC is given a whole 4 KiB page because the inline records reach past offset 1056, and DATA
// leaves almost 2 MiB for the encoded input before OUT.
constexpr uint32_t DINFO = 0x0A800120, NAME = 0x0A800200, SRC = 0x0A801000, DATA = 0x0A810000;
constexpr uint32_t OUT = 0x0AA00000;

// One library of the family: its entry points, error base and source
// record shape.
struct decoder {
    const char* name;
    fn create, destroy, open, read_header, set_param, decode, close;
    // Failures are this base plus a small code. The tests meet 1 for a refused header, 2 for
    // undecodable data, 3 for a null or out-of-range address, 4 for a wrong handle or order, 5 for
    // full tables and 7 for a source that can't be loaded.
    uint32_t err;
    // This also moves the buffer fields: a 64-bit address at 1048 and the size at 1056, against a
    // 32-bit address at 20 and the size at 24.
    bool inline_record;  // cellJpgDec and cellGifDec hold the name in the record
    bool control;        // cellPngDec's decode takes a data-control record
};
const decoder PNG = {"png", cellPngDecCreate, cellPngDecDestroy, cellPngDecOpen, cellPngDecReadHeader,
                     cellPngDecSetParameter, cellPngDecDecodeData, cellPngDecClose, 0x80611200u, false, true};
const decoder JPG = {"jpg", cellJpgDecCreate, cellJpgDecDestroy, cellJpgDecOpen, cellJpgDecReadHeader,
                     cellJpgDecSetParameter, cellJpgDecDecodeData, cellJpgDecClose, 0x80611300u, true, false};
const decoder GIF = {"gif", cellGifDecCreate, cellGifDecDestroy, cellGifDecOpen, cellGifDecReadHeader,
                     cellGifDecSetParameter, cellGifDecDecodeData, cellGifDecClose, 0x80611400u, true, false};

// The expected value of channel c at pixel (x, y), which has to stay equal to what the PNG writer
// script generates. For example sample(2, 1, 3) is 14 + 31 + 183 + 13 = 241.
uint8_t sample(uint32_t x, uint32_t y, uint32_t c) { return (uint8_t)((x * 7 + y * 31 + c * 61 + 13) & 255); }

// Holds the temporary directory for generated files and the helpers that take a decoder record, so
// one test body can serve any of the three libraries.
class ImageDecTest : public kt::GuestMemoryTest {
protected:
    // The libraries' handles are the process's: every one a test made ends.
    void TearDown() override {
        // The sweep below calls destroy on every main slot, live or not, and whatever that prints
        // to standard error is kept out of the test output.
        kt::StdCapture quiet(2);
        for (const decoder* d : {&PNG, &JPG, &GIF})
            for (uint32_t main = 0; main < IMG_MAIN_SLOTS; main++) call(d->destroy, main);
    }
    kt::TempDir dir;

    std::string file(const std::string& name) { return dir.path() + "/" + name; }
    // A gtest ASSERT needs a void function and leaves only that function, so after a failed
    // command the caller still runs on, with the test already marked failed.
    void sh(const std::string& cmd) { ASSERT_EQ(system(cmd.c_str()), 0) << cmd; }
    // The arguments begin with width, height and PNG colour type, as in "3 2 6" for a 3 x 2 RGBA
    // image. The bytes are returned, and the file stays in the directory for tests that open it by
    // name.
    std::string png(const std::string& name, const std::string& args) {
        sh("python3 '" + kt::source_dir() + "/tests/hle/png_writer.py' '" + file(name) + "' " + args);
        return kt::command_output("cat '" + file(name) + "'");
    }
    // A smooth RGB picture (ffmpeg's encoders and decoders then agree
    // closely) encoded by ffmpeg into `name`.
    std::string ffmpeg_image(const std::string& name, uint32_t w, uint32_t h) {
        const std::string raw = file(name + ".rgb");
        // Each divisor is larger than its coordinate can get, so values stay within a byte, as
        // Python's bytes() demands. At 640 x 480 the largest sum gives (639 + 479) * 255 // 1120 =
        // 254.
        sh(kt::format("python3 -c \"import sys; sys.stdout.buffer.write(bytes(v for y in range(%u) for x in "
                      "range(%u) for v in (x * 255 // %u, y * 255 // %u, (x + y) * 255 // %u)))\" > '%s'",
                      h, w, w, h, w + h, raw.c_str()));
        // The extension of `name` picks the output format, and -q:v 2 asks for high quality so
        // that compression loss stays small.
        sh("ffmpeg -v error -y -f rawvideo -pix_fmt rgb24 -s " + kt::format("%ux%u", w, h) + " -i '" + raw +
           "' -q:v 2 '" + file(name) + "'");
        return kt::command_output("cat '" + file(name) + "'");
    }
    // ffmpeg's RGBA decode of a file.
    std::string oracle(const std::string& name) {
        return kt::command_output("ffmpeg -v error -i '" + file(name) + "' -f rawvideo -pix_fmt rgba -");
    }

    // Create and open a buffer source of `bytes`; the sub handle.
    uint32_t open_buffer(const decoder& d, const std::string& bytes) {
        // The input goes to one fixed address, so a later call overwrites the bytes an earlier
        // source points at.
        kt::poke_bytes(DATA, bytes.data(), bytes.size());
        EXPECT_EQ(call(d.create, MAIN, 0, VERSION), 0u);
        if (d.inline_record) {
            // Source select 1 means a buffer. The file test uses 0, and 2 is the value the last
            // test expects to fail at load.
            kt::poke32(SRC, 1);
            kt::poke64(SRC + 1048, DATA);
            kt::poke32(SRC + 1056, (uint32_t)bytes.size());
        } else {
            kt::poke32(SRC, 1);
            kt::poke32(SRC + 20, DATA);
            kt::poke32(SRC + 24, (uint32_t)bytes.size());
        }
        // Open only takes the record; a source that can't be read shows up at read_header, so
        // success here says nothing about the bytes.
        EXPECT_EQ(call(d.open, kt::peek32(MAIN), SUB, SRC, INFO), 0u);
        return kt::peek32(SUB);
    }
    // Set-parameter with a colour space (and cellJpgDec's down-scale).
    uint64_t set_param(const decoder& d, uint32_t sub, uint32_t space, uint32_t downscale = 0) {
        // Clears the eight words first, so no field from an earlier case or another library's
        // layout remains.
        for (uint32_t k = 0; k < 8; k++) kt::poke32(PARAM + 4 * k, 0);
        // The colour space sits at offset 4 for cellGifDec and at 8 for the other two. The library
        // is recognised by the record's address, so pass the constants themselves and not copies.
        kt::poke32(PARAM + (&d == &GIF ? 4 : 8), space);
        if (&d == &JPG) kt::poke32(PARAM + 12, downscale);
        return call(d.set_param, 0, sub, PARAM, OUTP);
    }
    // With a control record the data-info address moves from the fourth argument to the fifth. A
    // control address of 0 is accepted by cellPngDec and gives rows without gaps.
    uint64_t decode(const decoder& d, uint32_t sub, uint32_t out, uint32_t control = 0) {
        if (d.control) return call(d.decode, 0, sub, out, control, DINFO);
        return call(d.decode, 0, sub, out, DINFO);
    }
};

TEST_F(ImageDecTest, PngRowsLandAtThePitchAsARGBAndTheWholeRangeIsStamped) {
    const std::string bytes = png("a.png", "3 2 6");
    // In RSX local memory the stamps are kept per 128-byte line: the rows
    // start 31 bytes before a line, so stamping 32 bytes reaches it and 28
    // (the rows without the gap after the last) would not.
    constexpr uint32_t VOUT = 0xC0100000 - 31;
    struct row_case {
        // The pitch asked for in the control record. One smaller than the 12 bytes of a row, 0
        // included, falls back to 12, while 16 is kept.
        uint64_t pitch;
        uint32_t stride;
    } cases[] = {{16, 16}, {8, 12}, {0, 12}};
    for (const row_case& c : cases) {
        SCOPED_TRACE(c.pitch);
        // The filler covers both rows and what follows them, so a write into the gap or past the
        // end shows up.
        std::vector<uint8_t> ff(64, 0xEE);
        kt::poke_bytes(VOUT, ff.data(), ff.size());
        const uint32_t sub = open_buffer(PNG, bytes);
        ASSERT_EQ(call(PNG.read_header, 0, sub, HEADER), 0u);
        ASSERT_EQ(set_param(PNG, sub, 20), 0u);
        // The output record for 3 x 2 pixels of four bytes: 12 bytes a row, 4 components, colour
        // space 20 and 24 bytes in total. The pitch isn't part of it, since it is given only at
        // decode.
        EXPECT_EQ(kt::peek64(OUTP), 12u);
        EXPECT_EQ(kt::peek32(OUTP + 16), 4u);
        EXPECT_EQ(kt::peek32(OUTP + 28), 20u);
        EXPECT_EQ(kt::peek32(OUTP + 32), 24u);
        kt::poke64(CONTROL, c.pitch);
        const uint32_t line = (VOUT + 31) >> 7 & 31, page = (VOUT + 31) >> 12;
        const uint64_t before = __atomic_load_n(vm_vram_line_stamp(page, line), __ATOMIC_RELAXED);
        // Moves the global generation on, so a stamp made by the decode compares greater than one
        // already on the line.
        __atomic_fetch_add(&g_guest_gen, 1, __ATOMIC_RELAXED);
        ASSERT_EQ(decode(PNG, sub, VOUT, CONTROL), 0u);
        EXPECT_EQ(kt::peek32(DINFO + 12), 0u);
        for (uint32_t y = 0; y < 2; y++)
            for (uint32_t x = 0; x < 3; x++) {
                const uint32_t at = VOUT + y * c.stride + x * 4;
                // Colour space 20 puts alpha first, so channel 3 of the source is at byte 0 and
                // red, green and blue follow.
                EXPECT_EQ(kt::peek8(at), sample(x, y, 3));
                for (uint32_t k = 0; k < 3; k++) EXPECT_EQ(kt::peek8(at + 1 + k), sample(x, y, k));
            }
        // The gap after the first row must keep its filler. At stride 12 there is no gap and the
        // loop doesn't run.
        for (uint32_t k = 12; k < c.stride; k++) EXPECT_EQ(kt::peek8(VOUT + k), 0xEE) << k;
        EXPECT_EQ(kt::peek8(VOUT + c.stride + 12), 0xEE);
        const uint64_t after = __atomic_load_n(vm_vram_line_stamp(page, line), __ATOMIC_RELAXED);
        if (c.stride == 16) EXPECT_GT(after, before);
        else EXPECT_EQ(after, before);  // 24 bytes end before the line
        // Gives the main slot back for the next case; a process has only four, as
        // CallsOutOfOrderAndNullAddresses shows.
        ASSERT_EQ(call(PNG.destroy, kt::peek32(MAIN)), 0u);
    }
}

// Two corrupt files in the way of PngSuite's xhdn0g08 (a wrong IHDR CRC)
// and xcsn0g01 (a wrong IDAT CRC): stb_image decodes them, the decoder
// answers the decode error with status 1. The same bytes whole decode.
TEST_F(ImageDecTest, PngChunksWithAWrongCrcAreNotDecoded) {
    const std::string good = png("c.png", "4 3 6");
    auto crc_at = [&](const char* type) {
        const size_t at = good.find(type);
        EXPECT_NE(at, std::string::npos) << type;
        // A chunk's big-endian length stands in the four bytes before its type. The casts keep a
        // signed char from spreading its sign over the other bytes.
        const uint32_t len = (uint8_t)good[at - 4] << 24 | (uint8_t)good[at - 3] << 16 | (uint8_t)good[at - 2] << 8 |
                             (uint8_t)good[at - 1];
        // Steps over the type and the data to the CRC. For IHDR, whose type is at 12 and whose
        // length is 13, that is offset 12 + 4 + 13 = 29.
        return at + 4 + len;
    };
    struct crc_case {
        const char* what;
        std::string bytes;
        uint32_t rc, status;
    };
    std::vector<crc_case> cases = {{"whole", good, 0, 0}};
    for (const char* type : {"IHDR", "IDAT"}) {
        std::string bad = good;
        // XOR with a non-zero value surely changes the byte, whatever the CRC was.
        bad[crc_at(type)] ^= 0x5A;
        cases.push_back({type, bad, 0x80611202u, 1});
    }
    for (const crc_case& c : cases) {
        const uint32_t sub = open_buffer(PNG, c.bytes);
        // A wrong CRC, even that of IHDR, doesn't fail the header read or set-parameter; the
        // refusal comes at decode.
        ASSERT_EQ(call(PNG.read_header, 0, sub, HEADER), 0u) << c.what;
        ASSERT_EQ(set_param(PNG, sub, 10), 0u) << c.what;
        // A value that is neither expected status, so the check proves that decode wrote the field
        // on success and on failure.
        kt::poke32(DINFO + 12, 0xFF);
        EXPECT_EQ(decode(PNG, sub, OUT), c.rc) << c.what;
        EXPECT_EQ(kt::peek32(DINFO + 12), c.status) << c.what;
        ASSERT_EQ(call(PNG.destroy, kt::peek32(MAIN)), 0u);
    }
}

TEST_F(ImageDecTest, PngHeaderColourSpacesAndGreyWithAlphaDecodesAsRGBA) {
    struct header_case {
        int type;
        uint32_t components, space;
    } cases[] = {{0, 1, 1}, {4, 2, 9}, {2, 3, 2}, {6, 4, 10}};
    for (const header_case& c : cases) {
        SCOPED_TRACE(c.type);
        const uint32_t sub = open_buffer(PNG, png("h.png", kt::format("5 4 %d", c.type)));
        ASSERT_EQ(call(PNG.read_header, 0, sub, HEADER), 0u);
        // The first seven header words in order: width, height, components and colour space, then
        // 8, 0 and 0 for each of these files.
        const uint32_t want[7] = {5, 4, c.components, c.space, 8, 0, 0};
        for (uint32_t k = 0; k < 7; k++) EXPECT_EQ(kt::peek32(HEADER + 4 * k), want[k]) << k;
        ASSERT_EQ(call(PNG.destroy, kt::peek32(MAIN)), 0u);
    }
    // Asking for colour space 9 gives four components, reported as 10.
    const uint32_t sub = open_buffer(PNG, png("ga.png", "2 1 4"));
    ASSERT_EQ(call(PNG.read_header, 0, sub, HEADER), 0u);
    ASSERT_EQ(set_param(PNG, sub, 9), 0u);
    EXPECT_EQ(kt::peek32(OUTP + 16), 4u);
    EXPECT_EQ(kt::peek32(OUTP + 28), 10u);
    ASSERT_EQ(decode(PNG, sub, OUT), 0u);
    for (uint32_t x = 0; x < 2; x++) {
        // Grey is copied into red, green and blue, and the file's second channel becomes alpha.
        // Pixel 1 is 20, 20, 20, 81.
        for (uint32_t k = 0; k < 3; k++) EXPECT_EQ(kt::peek8(OUT + 4 * x + k), sample(x, 0, 0));
        EXPECT_EQ(kt::peek8(OUT + 4 * x + 3), sample(x, 0, 1));
    }
}

TEST_F(ImageDecTest, FileSourceTakesOffsetAndSizeAndReadsTheFileOnce) {
    // The image starts after a 100-byte prefix in a file of 1000 bytes, so reading from offset 100
    // to the end gives 900.
    png("f.png", "4 4 6 --prefix 100 --total 1000");
    cellfs_add_path_mapping("/img/", (dir.path() + "/").c_str());
    const char name[] = "/img/f.png";
    // sizeof counts the closing NUL, which the guest string needs.
    kt::poke_bytes(NAME, name, sizeof name);
    struct file_case {
        uint64_t offset;
        // 0 means up to the end of the file, and a size past the end is cut: 2000 from offset 100
        // still loads 900.
        uint32_t size;
        uint32_t rc;
        const char* line;
    } cases[] = {
        {100, 0, 0, "[cellPngDec] Loaded 900 bytes from '/img/f.png'\n"},
        {100, 2000, 0, "[cellPngDec] Loaded 900 bytes from '/img/f.png'\n"},
        {100, 500, 0, "[cellPngDec] Loaded 500 bytes from '/img/f.png'\n"},
        {1000, 0, 0x80611207u, "[cellPngDec] File is empty or offset past end: /img/f.png\n"},
    };
    ASSERT_EQ(call(PNG.create, MAIN, 0, VERSION), 0u);
    EXPECT_EQ(kt::peek32(VERSION), 0x10000u);
    for (const file_case& c : cases) {
        // Packs both inputs into one number for failure messages: offset 100 with size 500 reads
        // 1000500.
        SCOPED_TRACE(c.offset * 10000 + c.size);
        // Select 0 means a file: name address at 4, 64-bit offset at 8 and size at 16.
        kt::poke32(SRC, 0);
        kt::poke32(SRC + 4, NAME);
        kt::poke64(SRC + 8, c.offset);
        kt::poke32(SRC + 16, c.size);
        ASSERT_EQ(call(PNG.open, kt::peek32(MAIN), SUB, SRC, INFO), 0u);
        const uint32_t sub = kt::peek32(SUB);
        kt::StdCapture err(2);
        EXPECT_EQ(call(PNG.read_header, 0, sub, HEADER), c.rc);
        if (c.rc == 0) {
            // The second header read has to use the bytes already loaded, which is why the load
            // line may appear just once below.
            EXPECT_EQ(call(PNG.read_header, 0, sub, HEADER), 0u);
        }
        const std::string log = err.take();
        EXPECT_EQ(kt::count_of(log, c.line), 1u) << log;
        if (c.rc == 0) {
            EXPECT_EQ(kt::peek32(HEADER), 4u);
        }
        EXPECT_EQ(call(PNG.close, 0, sub), 0u);
    }
    // A name no mapping covers, and one that does not open.
    const char* bad[] = {"/nowhere/f.png", "/img/missing.png"};
    for (const char* b : bad) {
        kt::poke_bytes(NAME, b, strlen(b) + 1);
        // The last case left offset 1000 here. The select word, name address and size of 0 are
        // still in place, so only the name decides the result.
        kt::poke64(SRC + 8, 0);
        ASSERT_EQ(call(PNG.open, kt::peek32(MAIN), SUB, SRC, INFO), 0u);
        EXPECT_EQ(call(PNG.read_header, 0, kt::peek32(SUB), HEADER), 0x80611207u) << b;
    }
}

TEST_F(ImageDecTest, DestroyClosesTheImagesOfItsMainHandle) {
    // PNG bytes serve all three libraries, because no header is read while a handle is live.
    const std::string bytes = png("d.png", "2 2 6");
    for (const decoder* d : {&PNG, &JPG, &GIF}) {
        SCOPED_TRACE(d->name);
        const uint32_t sub = open_buffer(*d, bytes);
        const uint32_t main = kt::peek32(MAIN);
        EXPECT_EQ(call(d->destroy, main), 0u);
        // Destroying the main handle ends its sub handles too, so using or closing one answers +
        // 4. A second destroy answers + 3, while opening on the dead main handle answers + 4.
        EXPECT_EQ(call(d->read_header, 0, sub, HEADER), d->err + 4);
        EXPECT_EQ(call(d->close, 0, sub), d->err + 4);
        EXPECT_EQ(call(d->destroy, main), d->err + 3);
        EXPECT_EQ(call(d->open, main, SUB, SRC, INFO), d->err + 4);
    }
}

TEST_F(ImageDecTest, HugeImagesAndOutputsOutsideGuestMemoryAreRefused) {
    // A header declaring 20000 x 20000 (its data is 2 x 2): refused before
    // anything is allocated for it.
    // 16385 x 4 passes stb_image's own limit, not ours.
    for (const char* size : {"20000x20000", "16385x4", "4x16385"}) {
        SCOPED_TRACE(size);
        const uint32_t big = open_buffer(PNG, png("big.png", std::string("2 2 6 --declare ") + size));
        kt::StdCapture err(2);
        EXPECT_EQ(call(PNG.read_header, 0, big, HEADER), 0x80611201u);
        const std::string log = err.take();
        // The message is checked only for the two 16385 sizes; 20000x20000 has to give the same
        // code, but its text is left open.
        if (size[0] != '2') {
            EXPECT_NE(log.find(std::string("[cellPngDec] Image too large: ") + size), std::string::npos) << log;
        }
        // A refused header counts as not read, so set-parameter answers the order error.
        EXPECT_EQ(set_param(PNG, big, 10), 0x80611204u);
        ASSERT_EQ(call(PNG.destroy, kt::peek32(MAIN)), 0u);
    }

    // Outputs whose rows leave guest memory: nothing written, status 1.
    const uint32_t sub = open_buffer(PNG, png("s.png", "3 2 6"));
    ASSERT_EQ(call(PNG.read_header, 0, sub, HEADER), 0u);
    ASSERT_EQ(set_param(PNG, sub, 10), 0u);
    // The image takes two rows of 12 bytes and guest memory ends at 0xE0000000. The first two
    // cases run 4 and 8 bytes over, and pitch 0xD0000000 puts row two exactly at the end. Pitch ~0
    // wraps a 64-bit sum to 0x0FFFFFFF, and 0xFFFFFFF0 + 24 wraps 32 bits to 8, so truncated
    // arithmetic would take both for valid.
    struct out_case {
        uint32_t out;
        uint64_t pitch;
    } cases[] = {{0xE0000000u - 20, 0}, {0xE0000000u - 16, 0}, {0x10000000, 0xD0000000ull},
                 {0x10000000, ~0ull}, {0xFFFFFFF0u, 0}};
    for (const out_case& c : cases) {
        SCOPED_TRACE(c.out);
        kt::poke64(CONTROL, c.pitch);
        kt::poke32(DINFO + 12, 7);
        EXPECT_EQ(decode(PNG, sub, c.out, CONTROL), 0x80611203u);
        EXPECT_EQ(kt::peek32(DINFO + 12), 1u);
    }
    // The last byte of guest memory is a fine place to end.
    kt::poke64(CONTROL, 0);
    // The same handle decodes after five refusals, so a bad output address doesn't use up the
    // image.
    EXPECT_EQ(decode(PNG, sub, 0xE0000000u - 24, CONTROL), 0u);
    EXPECT_EQ(kt::peek8(0xE0000000u - 1), sample(2, 1, 3));

    // A buffer source outside guest memory fails to load, for each library.
    for (const decoder* d : {&PNG, &JPG, &GIF}) {
        SCOPED_TRACE(d->name);
        const uint32_t s = open_buffer(*d, "xx");
        const uint32_t at = d->inline_record ? SRC + 1048 : SRC + 20;
        // The start is inside guest memory but 0x200 bytes from there end at 0xE0000100, so the
        // whole range has to be checked and not just the address.
        if (d->inline_record) kt::poke64(at, 0xDFFFFF00u);
        else kt::poke32(at, 0xDFFFFF00u);
        kt::poke32(d->inline_record ? SRC + 1056 : SRC + 24, 0x200);
        ASSERT_EQ(call(d->open, kt::peek32(MAIN), SUB, SRC, INFO), 0u);
        EXPECT_EQ(call(d->read_header, 0, kt::peek32(SUB), HEADER), d->err + 7);
        EXPECT_EQ(call(d->close, 0, s), 0u);
        EXPECT_EQ(call(d->destroy, kt::peek32(MAIN)), 0u);
    }
}

// The largest difference and the mean absolute difference of two images.
void compare(const std::string& got, const std::string& want, int* max_diff, double* mean) {
    // On a size mismatch this returns before the results are written, so callers set them
    // beforehand.
    ASSERT_EQ(got.size(), want.size());
    long total = 0;
    *max_diff = 0;
    for (size_t i = 0; i < got.size(); i++) {
        // Without the casts a signed char would make 0xFF and 0x00 differ by 1 and not by 255.
        const int d = std::abs((uint8_t)got[i] - (uint8_t)want[i]);
        total += d;
        if (d > *max_diff) *max_diff = d;
    }
    *mean = (double)total / (double)got.size();
}

TEST_F(ImageDecTest, JpegDownScaleReportsAndWritesTheScaledImage) {
    const std::string jpg = ffmpeg_image("p.jpg", 640, 480);
    const std::string full = oracle("p.jpg");
    ASSERT_EQ(full.size(), 640u * 480 * 4);
    struct scale_case {
        // Scaled sizes round down: 640 / 3 gives 213, so the last source column belongs to no
        // output pixel.
        uint32_t factor, w, h;
    } cases[] = {{0, 640, 480}, {1, 640, 480}, {2, 320, 240}, {3, 213, 160}};
    for (const scale_case& c : cases) {
        SCOPED_TRACE(c.factor);
        const uint32_t sub = open_buffer(JPG, jpg);
        ASSERT_EQ(call(JPG.read_header, 0, sub, HEADER), 0u);
        EXPECT_EQ(kt::peek32(HEADER), 640u);
        EXPECT_EQ(kt::peek32(HEADER + 4), 480u);
        EXPECT_EQ(kt::peek32(HEADER + 8), 3u);
        EXPECT_EQ(kt::peek32(HEADER + 12), 2u);
        ASSERT_EQ(set_param(JPG, sub, 10, c.factor), 0u);
        const uint64_t total = (uint64_t)c.w * c.h * 4;
        EXPECT_EQ(kt::peek64(OUTP), c.w * 4u);
        EXPECT_EQ(kt::peek32(OUTP + 8), c.w);
        EXPECT_EQ(kt::peek32(OUTP + 12), c.h);
        EXPECT_EQ(kt::peek32(OUTP + 16), 4u);
        EXPECT_EQ(kt::peek32(OUTP + 24), 10u);
        // Factors 0 and 1 both mean full size and are reported as 1.
        EXPECT_EQ(kt::peek32(OUTP + 28), c.factor < 2 ? 1u : c.factor);
        EXPECT_EQ(kt::peek32(OUTP + 32), total);
        // The 64 extra filler bytes show a write past the total; at factor 3 the total is 213 *
        // 160 * 4 = 136320.
        std::vector<uint8_t> fill(total + 64, 0xEE);
        kt::poke_bytes(OUT, fill.data(), fill.size());
        ASSERT_EQ(decode(JPG, sub, OUT), 0u);
        EXPECT_EQ(kt::peek32(DINFO), 0u);
        // Exactly the announced bytes.
        EXPECT_EQ(kt::peek8(OUT + (uint32_t)total), 0xEE);
        EXPECT_NE(kt::peek32(OUT + (uint32_t)total - 4), 0xEEEEEEEEu);
        // ffmpeg's decode, scaled by the same box averages.
        const uint32_t f = c.factor < 2 ? 1 : c.factor;
        std::string want(total, '\0');
        for (uint32_t y = 0; y < c.h; y++)
            for (uint32_t x = 0; x < c.w; x++)
                for (uint32_t k = 0; k < 4; k++) {
                    uint32_t sum = 0;
                    for (uint32_t dy = 0; dy < f; dy++)
                        for (uint32_t dx = 0; dx < f; dx++)
                            sum += (uint8_t)full[((y * f + dy) * 640 + x * f + dx) * 4 + k];
                    // Adding half the divisor rounds to nearest. At factor 2 a sum of 10 gives (10
                    // + 2) / 4 = 3.
                    want[(y * c.w + x) * 4 + k] = (char)((sum + f * f / 2) / (f * f));
                }
        int max_diff = 0;
        double mean = 0;
        compare(kt::peek_bytes(OUT, total), want, &max_diff, &mean);
        // JPEG decoders may differ slightly in their transforms and chroma upsampling, so the
        // match is held to a bound; the low mean catches a shift or channel swap that stays small
        // per byte.
        EXPECT_LE(max_diff, 12);
        EXPECT_LT(mean, 1.5);
        ASSERT_EQ(call(JPG.destroy, kt::peek32(MAIN)), 0u);
    }
}

TEST_F(ImageDecTest, JpegColourSpacesChooseComponents) {
    const std::string jpg = ffmpeg_image("c.jpg", 16, 8);
    struct space_case {
        // Space 5 isn't one of the supported choices and falls back to three components, reported
        // as 2.
        uint32_t space, components, reported;
    } cases[] = {{1, 1, 1}, {2, 3, 2}, {10, 4, 10}, {20, 4, 20}, {5, 3, 2}};
    for (const space_case& c : cases) {
        SCOPED_TRACE(c.space);
        const uint32_t sub = open_buffer(JPG, jpg);
        ASSERT_EQ(call(JPG.read_header, 0, sub, HEADER), 0u);
        ASSERT_EQ(set_param(JPG, sub, c.space), 0u);
        EXPECT_EQ(kt::peek32(OUTP + 16), c.components);
        EXPECT_EQ(kt::peek32(OUTP + 24), c.reported);
        ASSERT_EQ(decode(JPG, sub, OUT), 0u);
        if (c.space == 20) {
            EXPECT_EQ(kt::peek8(OUT), 255u);  // alpha first
        }
        ASSERT_EQ(call(JPG.destroy, kt::peek32(MAIN)), 0u);
    }
}

TEST_F(ImageDecTest, GifMatchesFfmpegAndReportsItsScreenDescriptor) {
    const std::string raw = file("g.rgb");
    sh("python3 -c \"import sys; sys.stdout.buffer.write(bytes(v for y in range(24) for x in range(40) for v in "
       "((x * 6) & 255, (y * 10) & 255, ((x ^ y) * 16) & 255)))\" > '" + raw + "'");
    sh("ffmpeg -v error -y -f rawvideo -pix_fmt rgb24 -s 40x24 -i '" + raw + "' '" + file("g.gif") + "'");
    const std::string gif = kt::command_output("cat '" + file("g.gif") + "'");
    // The signature and screen descriptor take 13 bytes, and bytes 10 to 12 are read below.
    ASSERT_GT(gif.size(), 13u);
    const uint32_t sub = open_buffer(GIF, gif);
    ASSERT_EQ(call(GIF.read_header, 0, sub, HEADER), 0u);
    const uint32_t lsd = (uint8_t)gif[10];
    // Splits the descriptor's packed byte into table flag, colour resolution, sort flag and table
    // size. 0xF7, for instance, gives 1, 8, 0 and 2 << 7 = 256.
    const uint32_t want[8] = {40, 24, lsd >> 7u, ((lsd >> 4u) & 7u) + 1, (lsd >> 3u) & 1u, 2u << (lsd & 7u),
                              (uint8_t)gif[11], (uint8_t)gif[12]};
    for (uint32_t k = 0; k < 8; k++) EXPECT_EQ(kt::peek32(HEADER + 4 * k), want[k]) << k;
    // Colour space 0 is accepted and reported as 10, four bytes a pixel, which makes a row 160
    // bytes.
    ASSERT_EQ(set_param(GIF, sub, 0), 0u);
    EXPECT_EQ(kt::peek64(OUTP), 160u);
    EXPECT_EQ(kt::peek32(OUTP + 20), 10u);
    EXPECT_EQ(kt::peek32(OUTP + 24), 40u * 24 * 4);
    kt::poke32(DINFO, 9);
    ASSERT_EQ(decode(GIF, sub, OUT), 0u);
    EXPECT_EQ(kt::peek32(DINFO), 0u);
    EXPECT_EQ(kt::peek32(DINFO + 4), 0u);
    // GIF stores palette indices without loss, so two decoders must agree byte for byte, unlike
    // the JPEG comparison.
    EXPECT_EQ(kt::peek_bytes(OUT, 40 * 24 * 4), oracle("g.gif"));
}

TEST_F(ImageDecTest, ShortOrForeignGifBytes) {
    struct gif_case {
        std::string bytes;
        // decode_rc counts only where header_rc is 0; the other cases stop at the header. Ten
        // bytes are too short for one (+ 1), and fifteen with a foreign signature are refused as
        // data (+ 2).
        uint32_t header_rc, decode_rc;
    } cases[] = {
        {"GIF89a\x01\x02\x03\x04", 0x80611401u, 0},
        {std::string("PNGxx\0\0\0\0\0\0\0\0\0\0", 15), 0x80611402u, 0},
        // A header that parses but no image data: decoding fails.
        {std::string("GIF89a\x05\x00\x03\x00\x00\x00\x00\x3B", 14), 0, 0x80611402u},
    };
    for (const gif_case& c : cases) {
        const uint32_t sub = open_buffer(GIF, c.bytes);
        EXPECT_EQ(call(GIF.read_header, 0, sub, HEADER), c.header_rc);
        if (c.header_rc == 0) {
            EXPECT_EQ(kt::peek32(HEADER), 5u);
            EXPECT_EQ(kt::peek32(HEADER + 4), 3u);
            ASSERT_EQ(set_param(GIF, sub, 10), 0u);
            EXPECT_EQ(decode(GIF, sub, OUT), c.decode_rc);
            // cellGifDec's status is the second data-info word; cellJpgDec has it in the first and
            // cellPngDec in the fourth.
            EXPECT_EQ(kt::peek32(DINFO + 4), 1u);
        }
        ASSERT_EQ(call(GIF.destroy, kt::peek32(MAIN)), 0u);
    }
    // A PNG handed to cellGifDec is not a GIF.
    const uint32_t sub = open_buffer(GIF, png("n.png", "2 2 6"));
    // A real PNG gets through the header read here, unlike the PNGxx bytes above, and is refused
    // only at decode.
    ASSERT_EQ(call(GIF.read_header, 0, sub, HEADER), 0u);
    ASSERT_EQ(set_param(GIF, sub, 10), 0u);
    EXPECT_EQ(decode(GIF, sub, OUT), 0x80611402u);
}

TEST_F(ImageDecTest, CallsOutOfOrderAndNullAddresses) {
    const uint32_t sub = open_buffer(PNG, png("o.png", "2 2 6"));
    EXPECT_EQ(set_param(PNG, sub, 10), 0x80611204u);  // header not read
    ASSERT_EQ(call(PNG.read_header, 0, sub, HEADER), 0u);
    EXPECT_EQ(decode(PNG, sub, OUT), 0x80611204u);  // parameters not set
    EXPECT_EQ(call(PNG.read_header, 0, sub, 0), 0x80611203u);
    EXPECT_EQ(call(PNG.set_param, 0, sub, 0, OUTP), 0x80611203u);
    ASSERT_EQ(set_param(PNG, sub, 10), 0u);
    EXPECT_EQ(decode(PNG, sub, 0), 0x80611203u);
    // The data-info address is null too, yet the answer is + 4: the missing image is reported
    // before the null address.
    EXPECT_EQ(call(JPG.decode, 0, 0, OUT, 0), 0x80611304u);
    // Sub handles run from 0 to 7, so 8 is the first one out of range.
    EXPECT_EQ(call(PNG.read_header, 0, 8, HEADER), 0x80611204u);
    EXPECT_EQ(call(PNG.create, 0), 0x80611203u);
    // open_buffer made the first main handle, so three more fill the four slots and the fifth is
    // refused.
    for (int i = 1; i < 4; i++) EXPECT_EQ(call(PNG.create, MAIN), 0u);
    EXPECT_EQ(call(PNG.create, MAIN), 0x80611205u);
    // One image is already open, so seven more fill the eight sub slots.
    for (int i = 1; i < 8; i++) EXPECT_EQ(call(PNG.open, 0, SUB, SRC, INFO), 0u);
    EXPECT_EQ(call(PNG.open, 0, SUB, SRC, INFO), 0x80611205u);
    // The sub table is full at this point, so + 3 shows that a null result address is checked
    // before a slot is looked for.
    EXPECT_EQ(call(PNG.open, 0, 0, SRC, INFO), 0x80611203u);
    kt::poke32(SRC, 2);
    // Frees one sub slot; without it the next open would answer + 5 and never reach the source
    // select.
    EXPECT_EQ(call(PNG.close, 0, 7), 0u);
    ASSERT_EQ(call(PNG.open, 0, SUB, SRC, INFO), 0u);
    EXPECT_EQ(call(PNG.read_header, 0, kt::peek32(SUB), HEADER), 0x80611207u);  // source select 2
}

}  // namespace
