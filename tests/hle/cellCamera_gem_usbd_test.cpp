// The peripheral libraries a game probes: the virtual camera's records and
// its test picture (against an independent rendering of the formula) with
// the write stamps caches watch, the motion controllers that are never
// there, and the USB driver table with its logged names.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "fresh_process.h"
#include "kit.h"
#include "runtime/core/hle_registry.h"
#include "runtime/core/vm_stamp.h"
#include "runtime/hle/input/cellCamera.h"
#include "text.h"

// The handlers share one signature, which lets call() below and the loop in TearDown take any of
// them as a plain function pointer.
uint64_t cellCameraInit(PS3_HLE_PARAMS);
uint64_t cellCameraEnd(PS3_HLE_PARAMS);
uint64_t cellCameraClose(PS3_HLE_PARAMS);
uint64_t cellCameraOpenEx(PS3_HLE_PARAMS);
uint64_t cellCameraStart(PS3_HLE_PARAMS);
uint64_t cellCameraStop(PS3_HLE_PARAMS);
uint64_t cellCameraRead(PS3_HLE_PARAMS);
uint64_t cellCameraReadEx(PS3_HLE_PARAMS);
uint64_t cellCameraGetType(PS3_HLE_PARAMS);
uint64_t cellCameraIsAttached(PS3_HLE_PARAMS);
uint64_t cellCameraIsStarted(PS3_HLE_PARAMS);
uint64_t cellCameraGetAttribute(PS3_HLE_PARAMS);
uint64_t cellCameraSetNotifyEventQueue2(PS3_HLE_PARAMS);
uint64_t cellGemInit(PS3_HLE_PARAMS);
uint64_t cellGemEnd(PS3_HLE_PARAMS);
uint64_t cellGemGetInfo(PS3_HLE_PARAMS);
uint64_t cellGemGetState(PS3_HLE_PARAMS);
uint64_t cellGemGetMemorySize(PS3_HLE_PARAMS);
uint64_t cellGemCalibrate(PS3_HLE_PARAMS);
uint64_t cellGemGetStatusFlags(PS3_HLE_PARAMS);
uint64_t cellUsbdInit(PS3_HLE_PARAMS);
uint64_t cellUsbdEnd(PS3_HLE_PARAMS);
uint64_t cellUsbdRegisterLdd(PS3_HLE_PARAMS);
uint64_t cellUsbdUnregisterLdd(PS3_HLE_PARAMS);
uint64_t cellUsbdGetDeviceList(PS3_HLE_PARAMS);
uint64_t cellUsbdOpenPipe(PS3_HLE_PARAMS);

namespace {

constexpr uint32_t k_rec = 0x01000000;
constexpr uint32_t k_canary = 0xA5A5A5A5u;

// Handlers take eight argument registers; the ones a test doesn't name are passed as 0, so an
// omitted pointer argument is a null one.
uint64_t call(uint64_t (*fn)(PS3_HLE_PARAMS), uint64_t a = 0, uint64_t b = 0, uint64_t c = 0, uint64_t d = 0) {
    return fn(a, b, c, d, 0, 0, 0, 0);
}

// The libraries keep their state in the process from one test to the next, so TearDown shuts all
// of them down, whichever the test used. The results are ignored because a library that was never
// started may answer an error, and the capture keeps the log lines out of the test output.
class Peripherals : public kt::GuestMemoryTest {
protected:
    void SetUp() override {
        // Fills 64 words, 256 bytes, with a marker, so a field that a call must leave alone can be
        // told from one that it set to 0.
        for (uint32_t i = 0; i < 64; i++) kt::poke32(k_rec + i * 4, k_canary);
    }
    void TearDown() override {
        kt::StdCapture quiet(1);
        for (auto f : {cellCameraClose, cellCameraEnd, cellGemEnd, cellUsbdEnd}) call(f);
    }
};

// Returns the raw bytes of frame f as drawn by a separate Python script, to compare with the
// guest's buffer.
std::string python_frame(uint32_t f) {
    return kt::command_output("python3 '" + kt::source_dir() + "/tests/hle/camera_frame.py' " + std::to_string(f));
}

TEST_F(Peripherals, CameraOpensAndDrawsTheTestPicture) {
    EXPECT_EQ(call(cellCameraInit), 0u);
    ASSERT_EQ(call(cellCameraOpenEx, 0, k_rec), 0u);
    // Pairs of byte offset and expected word. The picture is 640 x 480 at one byte per pixel,
    // hence the size of 307200, and its buffer lies at 0x03200000.
    const uint32_t want[][2] = {{12, 0x03200000}, {16, 307200}, {20, 640}, {24, 480}, {28, 0},
                                {32, 0x00EE7031}, {44, 0},      {48, 0x03200000}, {52, 0x03200000}};
    for (const auto& w : want) EXPECT_EQ(kt::peek32(k_rec + w[0]), w[1]) << "byte " << w[0];
    EXPECT_EQ(kt::peek32(k_rec + 0), k_canary);  // the guest's fields stay
    EXPECT_EQ(kt::peek32(k_rec + 36), k_canary);
    EXPECT_EQ(call(cellCameraGetType, 0, k_rec + 0x80), 0u);
    EXPECT_EQ(kt::peek32(k_rec + 0x80), 2u);
    EXPECT_EQ(call(cellCameraIsAttached), 1u);

    // Reading before the start is refused, and the frame number's word keeps its marker, so a
    // failed read writes no result.
    EXPECT_EQ(call(cellCameraRead, 0, k_rec + 0x90, k_rec + 0x94), 0x80140807u);
    EXPECT_EQ(kt::peek32(k_rec + 0x90), k_canary);
    ASSERT_EQ(call(cellCameraStart), 0u);
    // A cache that copied the buffer now must see the frame as new.
    const uint64_t copied_at = vm_stamp_take();
    ASSERT_EQ(call(cellCameraRead, 0, k_rec + 0x90, k_rec + 0x94), 0u);
    EXPECT_EQ(kt::peek32(k_rec + 0x90), 1u);
    EXPECT_EQ(kt::peek32(k_rec + 0x94), 307200u);
    EXPECT_EQ(kt::peek_bytes(0x03200000, 307200), python_frame(1));
    // Fixed pixels at row x 640 + column: row 3 column 5, row 98 column 100, then the right-hand
    // end of rows 0 and 1. They hold the picture in place without relying on the script.
    EXPECT_EQ(kt::peek8(0x03200000 + 3 * 640 + 5), 250u);
    EXPECT_EQ(kt::peek8(0x03200000 + 98 * 640 + 100), 250u);
    EXPECT_EQ(kt::peek8(0x03200000 + 639), 254u);
    EXPECT_EQ(kt::peek8(0x03200000 + 640 + 638), 1u);
    EXPECT_EQ(kt::peek8(0x03200000 + 638), 0u);
    // The frame covers 307200 / 4096 = 75 whole pages, 0x3200 to 0x324A. Each needs a stamp newer
    // than copied_at; a page left out would let a cache go on using its old part of the picture.
    for (uint32_t page = 0x03200000 >> 12; page <= (0x03200000 + 307199) >> 12; page++)
        ASSERT_GT(g_guest_page_gen[page], copied_at) << std::hex << page;

    // This variant writes one record, with the frame number at +0 and the byte count at +4, in
    // place of two separate results. The number goes on from the earlier read, so it is 2.
    ASSERT_EQ(call(cellCameraReadEx, 0, k_rec + 0xA0), 0u);
    EXPECT_EQ(kt::peek32(k_rec + 0xA0), 2u);
    EXPECT_EQ(kt::peek32(k_rec + 0xA4), 307200u);
    EXPECT_EQ(kt::peek_bytes(0x03200000, 307200), python_frame(2));
    // Far along, the square still lies inside the picture.
    for (uint32_t f = 0; f < 2000; f++) ASSERT_TRUE(cellCamera_draw_frame(f));
    // The loop draws straight into the same buffer, so what remains is its last frame, 1999.
    EXPECT_EQ(kt::peek_bytes(0x03200000, 307200), python_frame(1999));
}

TEST_F(Peripherals, CameraQueriesAndCodes) {
    EXPECT_EQ(call(cellCameraSetNotifyEventQueue2), 0x80140801u);
    // Null pointers are reported even though the library isn't initialised yet, unlike the queue
    // call above, which answers that it needs init.
    EXPECT_EQ(call(cellCameraOpenEx, 0, 0), 0x80140803u);
    EXPECT_EQ(call(cellCameraGetType, 0, 0), 0x80140803u);
    ASSERT_EQ(call(cellCameraInit), 0u);
    EXPECT_EQ(call(cellCameraSetNotifyEventQueue2), 0u);
    EXPECT_EQ(call(cellCameraGetAttribute, 0, 1, k_rec, k_rec + 4), 0u);
    EXPECT_EQ(kt::peek32(k_rec), 128u);
    EXPECT_EQ(kt::peek32(k_rec + 4), 0u);
    // Start succeeds without an open before it. After the stop, the read answers the same code as
    // a camera never started, and does so although both result pointers are null.
    ASSERT_EQ(call(cellCameraStart), 0u);
    EXPECT_EQ(call(cellCameraIsStarted), 1u);
    ASSERT_EQ(call(cellCameraStop), 0u);
    EXPECT_EQ(call(cellCameraRead, 0, 0, 0), 0x80140807u);
}

// The value is a digit zero followed by "ff", and it counts as off. Init still succeeds; the open
// then fails without touching the record, while the type query succeeds and reports type 0.
TEST_F(Peripherals, CameraSwitchedOffIsAbsent) {
    KT_NEEDS_FRESH_PROCESS("PS3_CAMERA");
    kt::set_switch("PS3_CAMERA", "0ff");
    ASSERT_EQ(call(cellCameraInit), 0u);
    EXPECT_EQ(call(cellCameraOpenEx, 0, k_rec), 0x80140805u);
    EXPECT_EQ(kt::peek32(k_rec + 12), k_canary);
    EXPECT_EQ(call(cellCameraGetType, 0, k_rec), 0u);
    EXPECT_EQ(kt::peek32(k_rec), 0u);
    EXPECT_EQ(call(cellCameraIsAttached), 0u);
}

TEST_F(Peripherals, GemServesAtMostFourAndNeverHasData) {
    EXPECT_EQ(call(cellGemGetInfo, k_rec), 0x80121801u);
    EXPECT_EQ(call(cellGemInit, 0), 0x80121803u);
    // The init record's second word asks for 7 controllers. The info record below shows the
    // request cut to 4.
    kt::poke32(k_rec + 0x80, 0);
    kt::poke32(k_rec + 0x84, 7);
    ASSERT_EQ(call(cellGemInit, k_rec + 0x80), 0u);
    EXPECT_EQ(call(cellGemInit, k_rec + 0x80), 0x80121802u);
    ASSERT_EQ(call(cellGemGetInfo, k_rec), 0u);
    EXPECT_EQ(kt::peek32(k_rec), 4u);
    // The nine words after the maximum are 0, so no controller is reported as connected. The
    // marker at +40 shows that the record ends after ten words.
    for (uint32_t i = 1; i < 10; i++) EXPECT_EQ(kt::peek32(k_rec + i * 4), 0u) << i;
    EXPECT_EQ(kt::peek32(k_rec + 40), k_canary);
    // A null result pointer is reported ahead of the missing controller; with a valid one the
    // answer is that nothing is connected.
    EXPECT_EQ(call(cellGemGetState, 0, 0, 0, 0), 0x80121803u);
    EXPECT_EQ(call(cellGemGetState, 0, 0, 0, k_rec), 0x80121804u);
    EXPECT_EQ(call(cellGemCalibrate), 0x80121804u);
    EXPECT_EQ(call(cellGemGetStatusFlags, 0, k_rec + 0x40), 0u);
    EXPECT_EQ(kt::peek64(k_rec + 0x40), 0u);
    // The size is the return value itself, as are the errors for 0 and 5, which lie outside the 1
    // to 4 controllers allowed.
    const uint32_t sizes[][2] = {{1, 0x120000}, {2, 0x120000}, {3, 0x140000}, {4, 0x140000},
                                 {0, 0x80121803}, {5, 0x80121803}};
    for (const auto& s : sizes) EXPECT_EQ(call(cellGemGetMemorySize, s[0]), s[1]) << s[0];
}

TEST_F(Peripherals, UsbdKeepsEightDriversAndLogsBoundedNames) {
    EXPECT_EQ(call(cellUsbdRegisterLdd, k_rec), 0x80110001u);
    ASSERT_EQ(call(cellUsbdInit), 0u);
    EXPECT_EQ(call(cellUsbdInit), 0x80110002u);
    // Driver 0 names "pad", 1 a string of 80 unterminated letters, 2 has no
    // name, 3 a name outside guest memory.
    kt::poke_bytes(k_rec + 0x100, "pad", 4);
    // Written without a terminator, so the logging has to stop by itself: the line checked below
    // holds 63 letters, not 80.
    kt::poke_bytes(k_rec + 0x200, std::string(80, 'n').data(), 80);
    const uint32_t names[] = {k_rec + 0x100, k_rec + 0x200, 0, 0xE0000100u};
    kt::StdCapture out(1);
    for (uint32_t i = 0; i < 8; i++) {
        // Driver records lie 16 bytes apart and begin with the address of the name. The four kinds
        // of name are used twice over to fill the eight slots.
        kt::poke32(k_rec + i * 16, names[i % 4]);
        EXPECT_EQ(call(cellUsbdRegisterLdd, k_rec + i * 16), 0u) << i;
    }
    EXPECT_EQ(call(cellUsbdRegisterLdd, k_rec + 0x80), 0x80110003u);  // the ninth
    EXPECT_EQ(call(cellUsbdRegisterLdd, 0), 0x80110003u);
    // The name's address would span 0xDFFFFFFE to 0xE0000001, so this record begins below
    // 0xE0000000 and runs past it.
    EXPECT_EQ(call(cellUsbdRegisterLdd, 0xDFFFFFFEu), 0x80110003u);
    const std::string text = out.take();
    EXPECT_NE(text.find("[cellUsbd] RegisterLdd(pad)\n"), std::string::npos);
    EXPECT_NE(text.find("[cellUsbd] RegisterLdd(" + std::string(63, 'n') + ")\n"), std::string::npos);
    EXPECT_NE(text.find("[cellUsbd] RegisterLdd(?)\n"), std::string::npos);
    EXPECT_NE(text.find("[cellUsbd] RegisterLdd(null)\n"), std::string::npos);
    // Looks through the whole log, so a longer run of the letter can't slip by in some other line.
    EXPECT_EQ(text.find(std::string(64, 'n')), std::string::npos);
    // Unregistering frees a slot.
    EXPECT_EQ(call(cellUsbdUnregisterLdd, k_rec + 16), 0u);
    // Nothing was registered at this address, yet the call answers 0. It frees no slot: of the two
    // registrations that follow, just the first finds room.
    EXPECT_EQ(call(cellUsbdUnregisterLdd, k_rec + 4), 0u);
    EXPECT_EQ(call(cellUsbdRegisterLdd, k_rec + 0x80), 0u);
    EXPECT_EQ(call(cellUsbdRegisterLdd, k_rec + 0x90), 0x80110003u);
    // Puts the marker back so that the 0 read below must be the device count written by the call.
    kt::poke32(k_rec + 0xF0, k_canary);
    EXPECT_EQ(call(cellUsbdGetDeviceList, 0, 0, k_rec + 0xF0), 0u);
    EXPECT_EQ(kt::peek32(k_rec + 0xF0), 0u);
    EXPECT_EQ(call(cellUsbdGetDeviceList, 0, 0, 0), 0x80110003u);
    EXPECT_EQ(call(cellUsbdOpenPipe), 0x80110004u);
}

}  // namespace
