// cellVdec and cellVpost: messages and the held picture, the picture item's
// place and fields, the blank pictures of each format (compared with bytes
// Python makes), outputs outside guest memory, and the post-processor's handles.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "guest_callback.h"
#include "kit.h"
#include "runtime/core/hle_registry.h"
#include "runtime/core/vm.h"
#include "runtime/lv2/lv2_syscalls.h"
#include "text.h"

// Calls the video decoder, DivX and post-processor entry points directly, as a guest program
// would, and checks return codes and what lands in guest memory. Each test writes its parameter
// blocks to fixed scratch addresses, opens a handle, submits an access unit if it needs a picture,
// then queries or takes that picture. Handles outlive a single test, so the fixture closes them
// afterwards; several tests rely on numbering that starts again at 0. Picture contents are
// compared by hash against bytes generated in Python.
uint64_t cellVdecOpen(PS3_HLE_PARAMS);
uint64_t cellVdecClose(PS3_HLE_PARAMS);
uint64_t cellVdecDivxClose(PS3_HLE_PARAMS);
uint64_t cellVdecStartSeq(PS3_HLE_PARAMS);
uint64_t cellVdecEndSeq(PS3_HLE_PARAMS);
uint64_t cellVdecDecodeAu(PS3_HLE_PARAMS);
uint64_t cellVdecGetPicItem(PS3_HLE_PARAMS);
uint64_t cellVdecGetPicture(PS3_HLE_PARAMS);
uint64_t cellVdecGetPictureExt(PS3_HLE_PARAMS);
uint64_t cellVdecDivxOpen(PS3_HLE_PARAMS);
uint64_t cellVdecDivxDecode(PS3_HLE_PARAMS);
uint64_t cellVpostInit(PS3_HLE_PARAMS);
uint64_t cellVpostEnd(PS3_HLE_PARAMS);
uint64_t cellVpostExec(PS3_HLE_PARAMS);

namespace {

constexpr uint32_t ARG = 0x80610101u, EMPTY = 0x80610104u, DIVX_ARG = 0x80610D03u;
// Guest scratch addresses. PIC sits apart from the small blocks because the largest picture takes
// 1280 * 720 * 4 = 3,686,400 bytes, which must not run over them.
constexpr uint32_t TYPE = 0x0AB00000, CB = 0x0AB00010, OUT = 0x0AB00020, AU = 0x0AB00040, FMT = 0x0AB00080;
constexpr uint32_t INFO = 0x0AB000C0, PIC = 0x0B000000;

using fn = uint64_t (*)(PS3_HLE_PARAMS);
// Arguments left out reach the function as 0, so a short call also passes null for the pointers it
// doesn't name.
uint64_t call(fn f, uint64_t a = 0, uint64_t b = 0, uint64_t c = 0, uint64_t d = 0, uint64_t e = 0, uint64_t g = 0) {
    return f(a, b, c, d, e, g, 0, 0);
}

class Vdec : public kt::GuestMemoryTest {
protected:
    void SetUp() override { lv2_install_core_hooks(); }
    // Closes the decoders and post-processors the test left (a closed
    // handle is refused).
    void TearDown() override {
        kt::StdCapture quiet(1);
        // Handles 0 to 3 cover what the tests here open: the post-processor test takes four and
        // the decoder tests at most three. Results are ignored, since most of these closes find
        // nothing open.
        for (uint32_t h = 0; h < 4; h++) {
            call(cellVdecClose, h);
            call(cellVdecDivxClose, h);
            call(cellVpostEnd, h);
        }
    }
    // Opens a decoder of type 7 and returns its handle. The word after the callback is the
    // argument handed back to it, 0xBEEF; a callback of 0 means no messages are wanted.
    uint32_t open(uint32_t cb = 0) {
        kt::poke32(TYPE, 7);
        kt::poke32(CB, cb);
        kt::poke32(CB + 4, 0xBEEF);
        EXPECT_EQ(call(cellVdecOpen, TYPE, 0, CB, OUT), 0u);
        return kt::peek32(OUT);
    }
    // Submits one access unit of 4096 bytes. The block holds address, size, two 64-bit time stamps
    // and a user value; the second stamp is pts + 1 so a test can tell the two apart in the
    // picture item.
    uint64_t decode(uint32_t h, uint32_t addr, uint64_t pts) {
        kt::poke32(AU, addr);
        kt::poke32(AU + 4, 4096);
        kt::poke64(AU + 8, pts);
        kt::poke64(AU + 16, pts + 1);
        kt::poke64(AU + 24, 0x5555);
        return call(cellVdecDecodeAu, h, 0, AU);
    }
    std::string sha1_of_guest(uint32_t ea, size_t n) {
        kt::TempDir dir;
        const std::string path = dir.path() + "/pic";
        FILE* f = fopen(path.c_str(), "wb");
        fwrite(vm_host_range(ea, n), 1, n, f);
        fclose(f);
        // Reading from standard input keeps the temporary path out of sha1sum's output, so this
        // string can be compared directly with a hash of piped bytes.
        return kt::command_output("sha1sum < '" + path + "'");
    }
};

TEST_F(Vdec, TwoAusGiveMessages0101AndTheSecondPicture) {
    kt::GuestCallback cb;
    const uint32_t h = open(cb.opd());
    ASSERT_EQ(call(cellVdecStartSeq, h), 0u);
    ASSERT_EQ(decode(h, 0x0AC00000, 9000), 0u);
    ASSERT_EQ(decode(h, 0x0AC01000, 12003), 0u);
    ASSERT_EQ(cb.calls.size(), 4u);
    for (size_t i = 0; i < 4; i++) {
        // Each unit gives message 0 and then 1, so two units give 0, 1, 0, 1.
        EXPECT_EQ(cb.calls[i][1], i % 2) << i;
        EXPECT_EQ(cb.calls[i][0], h);
        EXPECT_EQ(cb.calls[i][3], 0xBEEFu);
    }
    ASSERT_EQ(call(cellVdecGetPicItem, h, OUT), 0u);
    const uint32_t item = kt::peek32(OUT);
    EXPECT_EQ(kt::peek32(item), 7u);
    // Nothing took the first picture, so the second unit has replaced it: the item carries address
    // 0x0AC01000 and stamps 12003 and 12004.
    EXPECT_EQ(kt::peek32(item + 4), 0x0AC01000u);
    EXPECT_EQ(kt::peek32(item + 8), 4096u);
    EXPECT_EQ(kt::peek32(item + 20), 12003u);
    EXPECT_EQ(kt::peek32(item + 36), 12004u);
    EXPECT_EQ(kt::peek64(item + 48), 0x5555u);
    EXPECT_EQ(kt::peek16(item + 128), 1280u);
    EXPECT_EQ(kt::peek16(item + 130), 720u);
    ASSERT_EQ(call(cellVdecEndSeq, h), 0u);
    EXPECT_EQ(cb.calls.back()[1], 2u);
}

TEST_F(Vdec, DecoderTwosItemPointsAtItsInformation) {
    open();
    open();
    const uint32_t h = open();
    // Relies on handles being given out from 0, so the third open returns 2. The item address
    // checked below is specific to that handle.
    ASSERT_EQ(h, 2u);
    ASSERT_EQ(decode(h, 0x0AC00000, 1), 0u);
    ASSERT_EQ(call(cellVdecGetPicItem, h, OUT), 0u);
    EXPECT_EQ(kt::peek32(OUT), 0x20050200u);
    // The information block starts 128 bytes into the item, where the previous test reads the
    // width and height.
    EXPECT_EQ(kt::peek32(0x20050200 + 72), 0x20050200u + 128);
}

TEST_F(Vdec, PictureIsTakenOnce) {
    const uint32_t h = open();
    kt::poke32(FMT, 1);
    EXPECT_EQ(call(cellVdecGetPicture, h, FMT, 0), EMPTY);
    ASSERT_EQ(decode(h, 0x0AC00000, 1), 0u);
    EXPECT_EQ(call(cellVdecGetPicItem, h, OUT), 0u);
    EXPECT_EQ(call(cellVdecGetPicItem, h, OUT), 0u);
    // An output address of 0 consumes the picture without writing it. Fetching the item twice
    // above did not consume it, but this does, so the next call finds none.
    EXPECT_EQ(call(cellVdecGetPicture, h, FMT, 0), 0u);
    EXPECT_EQ(call(cellVdecGetPicture, h, FMT, 0), EMPTY);
    EXPECT_EQ(call(cellVdecGetPictureExt, 9, FMT, PIC), 0u);
}

struct format_case {
    const char* name;
    uint32_t type;
    size_t bytes;
    const char* python;  // writes the expected bytes to standard output
};
// GoogleTest finds this by argument lookup and prints the case's name instead of its raw bytes.
void PrintTo(const format_case& c, std::ostream* os) { *os << c.name; }
class VdecFormats : public Vdec, public ::testing::WithParamInterface<format_case> {};

TEST_P(VdecFormats, BlankPictureMatchesItsBytes) {
    const format_case& c = GetParam();
    const uint32_t h = open();
    ASSERT_EQ(decode(h, 0x0AC00000, 1), 0u);
    kt::poke32(FMT, c.type);
    kt::poke8(FMT + 8, 0xFF);
    // A guard word directly after the picture shows whether the fill writes too far.
    kt::poke32(PIC + (uint32_t)c.bytes, 0xA5A5A5A5);
    ASSERT_EQ(call(cellVdecGetPicture, h, FMT, PIC), 0u);
    const std::string want = kt::command_output(std::string("python3 -c \"import sys; sys.stdout.buffer.write(") +
                                                c.python + ")\" | sha1sum");
    EXPECT_EQ(sha1_of_guest(PIC, c.bytes), want);
    EXPECT_EQ(kt::peek32(PIC + (uint32_t)c.bytes), 0xA5A5A5A5u) << "nothing past the picture";
}

// Sizes follow from 921,600 pixels. Yuv420 has one luma byte per pixel plus 460,800 chroma bytes,
// 1,382,400 in all; Uyvy repeats a 4-byte group for every two pixels.
INSTANTIATE_TEST_SUITE_P(
    Types, VdecFormats,
    ::testing::Values(format_case{"Argb", 0, 1280 * 720 * 4, "bytes([255, 0, 0, 0]) * 921600"},
                      format_case{"Rgba", 1, 1280 * 720 * 4, "bytes([0, 0, 0, 255]) * 921600"},
                      format_case{"Uyvy", 2, 1280 * 720 * 2, "bytes([128, 16, 128, 16]) * 460800"},
                      format_case{"Yuv420", 3, 1280 * 720 * 3 / 2, "bytes([16]) * 921600 + bytes([128]) * 460800"}),
    [](const ::testing::TestParamInfo<format_case>& i) { return std::string(i.param.name); });

TEST_F(Vdec, PictureOutsideGuestMemoryIsRefusedAndKept) {
    const uint32_t h = open();
    ASSERT_EQ(decode(h, 0x0AC00000, 1), 0u);
    kt::poke32(FMT, 1);
    // Only 1 MiB remains between this address and the end of guest memory at 0xE0000000, too
    // little for the picture. The refusal must not consume it.
    EXPECT_EQ(call(cellVdecGetPicture, h, FMT, 0xDFF00000u), ARG);
    EXPECT_EQ(call(cellVdecGetPicture, h, FMT, 0), 0u) << "the picture was still there";
}

TEST_F(Vdec, DivxClearsOnlyBuffersInGuestMemory) {
    ASSERT_EQ(call(cellVdecDivxOpen, 0, OUT), 0u);
    const uint32_t h = kt::peek32(OUT);
    kt::poke32(PIC + 60, 0xFFFFFFFF);
    kt::poke32(PIC + 64, 0xFFFFFFFF);
    // With a size of 64, the word at + 60 is the last one cleared and the word at + 64 must
    // survive.
    ASSERT_EQ(call(cellVdecDivxDecode, h, 0, 0, PIC, 64, INFO), 0u);
    EXPECT_EQ(kt::peek32(PIC + 60), 0u);
    EXPECT_EQ(kt::peek32(PIC + 64), 0xFFFFFFFFu);
    EXPECT_EQ(kt::peek32(INFO), 1920u);
    EXPECT_EQ(kt::peek32(INFO + 4), 1080u);
    // 0xDFFFFF00 + 0x1000 ends at 0xE0000F00, past guest memory, although the start is inside.
    EXPECT_EQ(call(cellVdecDivxDecode, h, 0, 0, 0xDFFFFF00u, 0x1000, INFO), DIVX_ARG);
    EXPECT_EQ(call(cellVdecDivxDecode, h + 1, 0, 0, PIC, 64, INFO), DIVX_ARG);
}

TEST_F(Vdec, VpostHandlesAndArguments) {
    constexpr uint32_t V_ARG = 0x80610003u, V_BUSY = 0x80610004u, V_HANDLE = 0x80610005u;
    EXPECT_EQ(call(cellVpostInit, 0, 0, OUT), V_ARG);
    for (uint32_t i = 0; i < 4; i++) {
        ASSERT_EQ(call(cellVpostInit, CB, 0, OUT), 0u);
        EXPECT_EQ(kt::peek32(OUT), i);
    }
    // Handles 0 to 3 are all in use, so a fifth is refused as busy.
    EXPECT_EQ(call(cellVpostInit, CB, 0, OUT), V_BUSY);
    EXPECT_EQ(call(cellVpostExec, 1, PIC, 0, PIC, INFO), V_ARG);
    EXPECT_EQ(call(cellVpostExec, 1, PIC, CB, PIC, INFO), 0u);
    EXPECT_EQ(call(cellVpostEnd, 1), 0u);
    EXPECT_EQ(call(cellVpostEnd, 1), V_HANDLE);
    EXPECT_EQ(call(cellVpostExec, 1, PIC, CB, PIC, INFO), V_HANDLE);
}

}  // namespace
