// The answering-only libraries: one table of calls, each run after the calls
// that lead up to it and followed by every library's end, with the result, the words the
// call stores and the completion callbacks it makes through the real
// guest-call hook.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "guest_callback.h"
#include "kit.h"
#include "runtime/core/hle_registry.h"
#include "runtime/hle/sysutil/cellScreenshot.h"
#include "runtime/lv2/lv2_syscalls.h"

// Declared at global scope, ahead of the unnamed namespace: the same declarations inside it would
// name new functions with internal linkage and no definition. The calls below show the parameter
// list as eight integer arguments, so one function pointer type fits the whole table.
#define DECLARE(name) uint64_t name(PS3_HLE_PARAMS);
DECLARE(cellBgdlInit)
DECLARE(cellBgdlTerm)
DECLARE(cellBgdlGetInfo)
DECLARE(cellBgdlGetList)
DECLARE(cellBgdlStartDownload)
DECLARE(cellBgdlPauseDownload)
DECLARE(cellBgdlResumeDownload)
DECLARE(cellBgdlCancelDownload)
DECLARE(cellGameRecordingInit)
DECLARE(cellGameRecordingEnd)
DECLARE(cellGameRecordingStart)
DECLARE(cellGameRecordingStop)
DECLARE(cellGameRecordingPause)
DECLARE(cellGameRecordingResume)
DECLARE(cellGameRecordingIsRecording)
DECLARE(cellGameRecordingGetDuration)
DECLARE(cellMusicDecodeInit)
DECLARE(cellMusicDecodeFinish)
DECLARE(cellMusicDecodeSetDecodeCommand)
DECLARE(cellMusicDecodeGetDecodeStatus)
DECLARE(cellMusicDecodeRead)
DECLARE(cellMusicDecodeGetSelectionContext)
DECLARE(cellMusicDecode2Init)
DECLARE(cellMusicDecode2Finalize)
DECLARE(cellMusicDecode2GetDecodeStatus)
DECLARE(cellMusicDecode2Read)
DECLARE(cellMusicDecode2GetInfo)
DECLARE(cellMusicDecode2SetSelectionContext)
DECLARE(cellMusicExportInit)
DECLARE(cellMusicExportEnd)
DECLARE(cellMusicExportStart)
DECLARE(cellMusicExportGetProgress)
DECLARE(cellOvisInit)
DECLARE(cellOvisTerm)
DECLARE(cellOvisGetOverlayTableSize)
DECLARE(cellOvisCreateOverlay)
DECLARE(cellOvisDestroyOverlay)
DECLARE(cellPhotoExportInit)
DECLARE(cellPhotoExportEnd)
DECLARE(cellPhotoExportStart)
DECLARE(cellPhotoImportInit)
DECLARE(cellPhotoImportEnd)
DECLARE(cellPhotoImportStart)
DECLARE(cellPrintInit)
DECLARE(cellPrintEnd)
DECLARE(cellPrintGetPrinterCount)
DECLARE(cellRemotePlayInit)
DECLARE(cellRemotePlayEnd)
DECLARE(cellRemotePlayIsAvailable)
DECLARE(cellRemotePlayGetStatus)
DECLARE(cellScreenShotEnable)
DECLARE(cellScreenShotSetParameter)
DECLARE(cellScreenShotSetOverlayImage)
DECLARE(cellSubdisplayInit)
DECLARE(cellSubdisplayEnd)
DECLARE(cellSubdisplayStart)
DECLARE(cellSubdisplayIsConnected)
DECLARE(cellSubdisplayGetRequiredMemory)
DECLARE(cellSubdisplayGetTouchData)
DECLARE(cellVideoExportInit)
DECLARE(cellVideoExportEnd)
DECLARE(cellVideoExportStart)
DECLARE(cellVideoExportAbort)
DECLARE(cellVideoExportGetProgress)
DECLARE(cellVideoUploadInit)
DECLARE(cellVideoUploadTerm)
DECLARE(cellVideoUploadStart)
DECLARE(cellVideoUploadGetStatus)
#undef DECLARE

namespace {

using fn = uint64_t (*)(PS3_HLE_PARAMS);

// Argument placeholders: the output area, the game's callback and its user
// data.
constexpr uint64_t OUT = 0x0A600000;
// A marker rather than an address, because the table is built before a callback double exists. It
// must differ from the real arguments used in rows, since arg() swaps any argument equal to it.
constexpr uint64_t CB = 0xCB000000;  // replaced by the callback double's descriptor
// Lies beyond the 0x100 bytes filled at OUT, so it cannot be mistaken for an output address. Rows
// only check that this number comes back as a callback argument.
constexpr uint64_t USER = 0x0A6055AA;
// Four bytes of the 0xEE fill read as one word. All four bytes are equal, so the value is the same
// in either byte order.
constexpr uint32_t UNTOUCHED = 0xEEEEEEEE;

// One library call. Arguments left out of the braces are zero, so {cellBgdlInit, {}} passes four
// zeros and {cellBgdlGetInfo, {OUT}} passes OUT and three zeros; run() adds zeros for the other
// four parameters.
struct call {
    fn f;
    std::array<uint64_t, 4> args;
};

// A guest address and the 32-bit value that kt::peek32 must read there once the tested call has
// returned.
struct word {
    uint32_t ea, value;
};

// The rows are brace-initialised by position, so a field added or moved here changes the meaning
// of the entries in k_rows.
struct row {
    const char* name;
    // Their results are not checked. A lead-up call that fails shows only through the result or
    // the stored words of the tested call.
    std::vector<call> before;  // the calls that lead up to the one tested
    call tested;
    // Compared with the full 64-bit return value, so an error code must come back zero-extended:
    // 0x80410902 matches 0x0000000080410902, while a sign-extended 0xFFFFFFFF80410902 fails the
    // row.
    uint32_t result;
    // An empty list checks no memory at all. Listing a word just past the output pins its size:
    // SubdisplayTouch expects zero at O, O + 16 and O + 32 but the fill at O + 36, so the call may
    // not write beyond its first 36 bytes.
    std::vector<word> stored;                          // words at OUT.. after the call
    // The position of the user data differs between libraries. The music, photo and video exports
    // pass code, USER, 0, while the photo import passes code, 0, USER. Empty braces give an empty
    // optional, which makes the test demand that no callback happens.
    std::optional<std::array<uint64_t, 3>> callback;  // its arguments; none when not called
};

// Replaces the marker in whichever position it stands, since the callback is the second argument
// of the export starts but the first of cellPhotoImportStart. Other values, including a null
// callback, pass through unchanged.
uint64_t arg(uint64_t a, uint32_t cb) { return a == CB ? cb : a; }

// Used for the lead-up calls as well as the tested one, so both see the same callback descriptor
// within one test.
uint64_t run(const call& c, uint32_t cb) {
    return c.f(arg(c.args[0], cb), arg(c.args[1], cb), arg(c.args[2], cb), arg(c.args[3], cb), 0, 0, 0, 0);
}

// Ends every library the table initialises (an end of one not initialised
// answers its code and changes nothing).
void end_all() {
    // Initialisation is library state that outlives a single test in the same process. If a
    // library were left out here, a row such as BgdlStartDownloadNotInit could find it still
    // initialised and get 0x80410905 instead of 0x80410901. A library added to the table needs its
    // end added to this list.
    for (fn f : {cellBgdlTerm, cellGameRecordingEnd, cellMusicDecodeFinish, cellMusicDecode2Finalize,
                 cellMusicExportEnd, cellOvisTerm, cellPhotoExportEnd, cellPhotoImportEnd, cellPrintEnd,
                 cellRemotePlayEnd, cellSubdisplayEnd, cellVideoExportEnd, cellVideoUploadTerm})
        f(0, 0, 0, 0, 0, 0, 0, 0);
}

// Runs one row per test. Rows may rely on starting with the libraries ended, and they hand that
// state on through TearDown, also when a check has failed.
class Answering : public ::testing::TestWithParam<row> {
protected:
    // Guest memory has to exist before the test body fills the output area, and the hooks have to
    // be in place before a start call tries to reach the callback.
    void SetUp() override {
        kt::guest_memory_init();
        lv2_install_core_hooks();  // the guest call's stack
    }
    void TearDown() override {
        // Opened before the ends run because they can print, as the Term() line in the log test
        // below shows.
        kt::StdCapture quiet(1);
        end_all();
    }
};

// The order of steps matters. The fill comes before the lead-up calls so that what they store can
// be checked too: OvisHandle3 stores handle 1 at O + 8 and 2 at O + 4 on the way, then 3 at O, and
// expects all three words.
TEST_P(Answering, Call) {
    const row& r = GetParam();
    kt::GuestCallback cb;
    // The area must cover the furthest word a row reads, now O + 36. A row that checks a word
    // beyond 0x100 bytes would not find the fill there.
    vm_fill_guest((uint32_t)OUT, 0xEE, 0x100);
    for (const call& c : r.before) run(c, cb.opd());
    // Drops callbacks made by the lead-up calls, so the count below belongs to the tested call
    // alone.
    cb.calls.clear();
    EXPECT_EQ(run(r.tested, cb.opd()), r.result);
    for (const word& w : r.stored) EXPECT_EQ(kt::peek32(w.ea), w.value) << std::hex << "at 0x" << w.ea;
    if (r.callback) {
        // An assertion that ends the test body, because the next line indexes the first recorded
        // call and must not run on an empty list.
        ASSERT_EQ(cb.calls.size(), 1u);
        for (size_t i = 0; i < 3; i++) EXPECT_EQ(cb.calls[0][i], (*r.callback)[i]) << "argument " << i;
    } else {
        // Covers the calls made without initialisation or with a null callback, for example
        // MusicExportStartNoCallback, which still returns 0x80610605.
        EXPECT_TRUE(cb.calls.empty());
    }
}

constexpr uint32_t O = (uint32_t)OUT;
// Expected where a refused call must not write its output. It looks at the first word only. This
// list and the next are defined ahead of k_rows because objects at namespace scope in one source
// file are initialised in order, and the table copies them.
const std::vector<word> untouched = {{O, UNTOUCHED}};
const std::vector<call> none = {};

// A lead-up of a single call, the library's initialisation with zero arguments.
std::vector<call> init(fn f) { return {{f, {}}}; }
// Puts the initialisation in front of the given calls: init_then(cellBgdlInit, {{cellBgdlTerm,
// {}}}) yields Init, then Term. The vector is taken by value, so the insertion changes only this
// copy.
std::vector<call> init_then(fn f, std::vector<call> more) {
    more.insert(more.begin(), {f, {}});
    return more;
}

// Some rows fix the order of a call's own checks. SubdisplayMemoryNullNotInit passes null without
// initialisation and expects the null code 0x80029503, whereas MusicDecode2InfoNotInit does the
// same and expects the not-initialised code 0x80310D11. A failing result does not imply untouched
// output either: MusicDecodeRead returns 0x80310D04, yet stores 0 at OUT and leaves its first
// argument's area at OUT + 8 alone. Swapping such checks or stores in a library breaks these rows.
const row k_rows[] = {
    // cellBGDL
    {"BgdlInitTwice", init(cellBgdlInit), {cellBgdlInit, {}}, 0x80410902, {}, {}},
    {"BgdlGetInfo", init(cellBgdlInit), {cellBgdlGetInfo, {OUT}}, 0x80410904, untouched, {}},
    {"BgdlGetListStoresNone", init(cellBgdlInit), {cellBgdlGetList, {1, 2, OUT}}, 0, {{O, 0}}, {}},
    {"BgdlGetListNull", init(cellBgdlInit), {cellBgdlGetList, {OUT, OUT, 0}}, 0x80410903, untouched, {}},
    {"BgdlStartDownload", init(cellBgdlInit), {cellBgdlStartDownload, {}}, 0x80410905, {}, {}},
    {"BgdlStartDownloadNotInit", none, {cellBgdlStartDownload, {}}, 0x80410901, {}, {}},
    {"BgdlPauseNotInit", none, {cellBgdlPauseDownload, {}}, 0x80410901, {}, {}},
    {"BgdlGetListAfterTerm", init_then(cellBgdlInit, {{cellBgdlTerm, {}}}), {cellBgdlGetList, {0, 0, OUT}},
     0x80410901, untouched, {}},
    {"BgdlResumeAfterTerm", init_then(cellBgdlInit, {{cellBgdlTerm, {}}}), {cellBgdlResumeDownload, {}},
     0x80410901, {}, {}},
    {"BgdlCancelAfterTerm", init_then(cellBgdlInit, {{cellBgdlTerm, {}}}), {cellBgdlCancelDownload, {}},
     0x80410901, {}, {}},
    {"BgdlInitAfterTerm", init_then(cellBgdlInit, {{cellBgdlTerm, {}}}), {cellBgdlInit, {}}, 0, {}, {}},
    // cellGameRecording
    {"RecordingAfterStart", init_then(cellGameRecordingInit, {{cellGameRecordingStart, {}}}),
     {cellGameRecordingIsRecording, {}}, 1, {}, {}},
    {"RecordingAfterPause",
     init_then(cellGameRecordingInit, {{cellGameRecordingStart, {}}, {cellGameRecordingPause, {}}}),
     {cellGameRecordingIsRecording, {}}, 0, {}, {}},
    {"RecordingAfterResume",
     init_then(cellGameRecordingInit,
               {{cellGameRecordingStart, {}}, {cellGameRecordingPause, {}}, {cellGameRecordingResume, {}}}),
     {cellGameRecordingIsRecording, {}}, 1, {}, {}},
    {"RecordingAfterStop",
     init_then(cellGameRecordingInit, {{cellGameRecordingStart, {}}, {cellGameRecordingStop, {}}}),
     {cellGameRecordingIsRecording, {}}, 0, {}, {}},
    {"RecordingEndedAndInitAgain",
     init_then(cellGameRecordingInit,
               {{cellGameRecordingStart, {}}, {cellGameRecordingEnd, {}}, {cellGameRecordingInit, {}}}),
     {cellGameRecordingIsRecording, {}}, 0, {}, {}},
    {"RecordingNotInit", none, {cellGameRecordingIsRecording, {}}, 0x80610701, {}, {}},
    {"RecordingStartNotInit", none, {cellGameRecordingStart, {}}, 0x80610701, {}, {}},
    {"RecordingInitTwice", init(cellGameRecordingInit), {cellGameRecordingInit, {}}, 0x80610702, {}, {}},
    {"RecordingDuration", init(cellGameRecordingInit), {cellGameRecordingGetDuration, {OUT}}, 0, {{O, 0}}, {}},
    {"RecordingDurationNull", init(cellGameRecordingInit), {cellGameRecordingGetDuration, {0}}, 0x80610703, {}, {}},
    // cellMusicDecode and cellMusicDecode2
    {"MusicDecodeCommand", init(cellMusicDecodeInit), {cellMusicDecodeSetDecodeCommand, {0}}, 0x80310D04, {}, {}},
    {"MusicDecodeSelection", init(cellMusicDecodeInit), {cellMusicDecodeGetSelectionContext, {OUT}}, 0x80310D04,
     untouched, {}},
    {"MusicDecodeStatus", init(cellMusicDecodeInit), {cellMusicDecodeGetDecodeStatus, {OUT}}, 0, {{O, 0}}, {}},
    {"MusicDecodeStatusNull", init(cellMusicDecodeInit), {cellMusicDecodeGetDecodeStatus, {0}}, 0x80310D03, {}, {}},
    {"MusicDecodeRead", init(cellMusicDecodeInit), {cellMusicDecodeRead, {OUT + 8, OUT}}, 0x80310D04,
     {{O, 0}, {O + 8, UNTOUCHED}}, {}},
    {"MusicDecodeReadNull", init(cellMusicDecodeInit), {cellMusicDecodeRead, {OUT, 0}}, 0x80310D04, untouched, {}},
    {"MusicDecodeReadNotInit", none, {cellMusicDecodeRead, {0, OUT}}, 0x80310D01, untouched, {}},
    {"MusicDecodeFinished", init_then(cellMusicDecodeInit, {{cellMusicDecodeFinish, {}}}),
     {cellMusicDecodeGetDecodeStatus, {OUT}}, 0x80310D01, untouched, {}},
    {"MusicDecode2InitTwice", init(cellMusicDecode2Init), {cellMusicDecode2Init, {}}, 0x80310D12, {}, {}},
    {"MusicDecode2Status", init(cellMusicDecode2Init), {cellMusicDecode2GetDecodeStatus, {OUT}}, 0, {{O, 0}}, {}},
    {"MusicDecode2Read", init(cellMusicDecode2Init), {cellMusicDecode2Read, {0, OUT}}, 0x80310D14, {{O, 0}}, {}},
    {"MusicDecode2Selection", init(cellMusicDecode2Init), {cellMusicDecode2SetSelectionContext, {OUT}}, 0x80310D14,
     {}, {}},
    {"MusicDecode2Info", init(cellMusicDecode2Init), {cellMusicDecode2GetInfo, {OUT}}, 0x80310D14, untouched, {}},
    {"MusicDecode2InfoNull", init(cellMusicDecode2Init), {cellMusicDecode2GetInfo, {0}}, 0x80310D13, {}, {}},
    {"MusicDecode2InfoNotInit", none, {cellMusicDecode2GetInfo, {0}}, 0x80310D11, {}, {}},
    {"MusicDecode2Finalized", init_then(cellMusicDecode2Init, {{cellMusicDecode2Finalize, {}}}),
     {cellMusicDecode2Read, {0, OUT}}, 0x80310D11, untouched, {}},
    // The export and import libraries call back at once with their
    // not-supported code, only while initialised.
    {"MusicExportStart", init(cellMusicExportInit), {cellMusicExportStart, {OUT, CB, USER}}, 0x80610605, {},
     {{0x80610605, USER, 0}}},
    {"MusicExportStartNoCallback", init(cellMusicExportInit), {cellMusicExportStart, {OUT, 0, USER}}, 0x80610605,
     {}, {}},
    {"MusicExportStartNotInit", none, {cellMusicExportStart, {OUT, CB, USER}}, 0x80610601, {}, {}},
    {"MusicExportStartAfterEnd", init_then(cellMusicExportInit, {{cellMusicExportEnd, {}}}),
     {cellMusicExportStart, {OUT, CB, USER}}, 0x80610601, {}, {}},
    {"MusicExportProgress", init(cellMusicExportInit), {cellMusicExportGetProgress, {OUT}}, 0, {{O, 0}}, {}},
    {"MusicExportProgressNull", init(cellMusicExportInit), {cellMusicExportGetProgress, {0}}, 0x80610603, {}, {}},
    {"PhotoExportStart", init(cellPhotoExportInit), {cellPhotoExportStart, {OUT, CB, USER}}, 0x80610805, {},
     {{0x80610805, USER, 0}}},
    {"PhotoExportStartNotInit", none, {cellPhotoExportStart, {OUT, CB, USER}}, 0x80610801, {}, {}},
    {"PhotoExportInitTwice", init(cellPhotoExportInit), {cellPhotoExportInit, {}}, 0x80610802, {}, {}},
    {"PhotoExportEnded", init_then(cellPhotoExportInit, {{cellPhotoExportEnd, {}}}),
     {cellPhotoExportStart, {OUT, CB, USER}}, 0x80610801, {}, {}},
    {"PhotoImportStart", init(cellPhotoImportInit), {cellPhotoImportStart, {CB, USER}}, 0x80610905, {},
     {{0x80610905, 0, USER}}},
    {"PhotoImportStartNotInit", none, {cellPhotoImportStart, {CB, USER}}, 0x80610901, {}, {}},
    {"PhotoImportEnded", init_then(cellPhotoImportInit, {{cellPhotoImportEnd, {}}}),
     {cellPhotoImportStart, {CB, USER}}, 0x80610901, {}, {}},
    {"VideoExportStart", init(cellVideoExportInit), {cellVideoExportStart, {OUT, CB, USER}}, 0x80610505, {},
     {{0x80610505, USER, 0}}},
    {"VideoExportStartNotInit", none, {cellVideoExportStart, {OUT, CB, USER}}, 0x80610501, {}, {}},
    {"VideoExportAbort", init(cellVideoExportInit), {cellVideoExportAbort, {}}, 0, {}, {}},
    {"VideoExportProgress", init(cellVideoExportInit), {cellVideoExportGetProgress, {OUT}}, 0, {{O, 0}}, {}},
    {"VideoExportEnded", init_then(cellVideoExportInit, {{cellVideoExportEnd, {}}}),
     {cellVideoExportGetProgress, {OUT}}, 0x80610501, untouched, {}},
    // cellOvis
    {"OvisHandle1", init(cellOvisInit), {cellOvisCreateOverlay, {0, 0, OUT}}, 0, {{O, 1}}, {}},
    {"OvisHandle3",
     init_then(cellOvisInit, {{cellOvisCreateOverlay, {0, 0, OUT + 8}}, {cellOvisCreateOverlay, {0, 0, OUT + 4}}}),
     {cellOvisCreateOverlay, {0, 0, OUT}}, 0, {{O, 3}, {O + 4, 2}, {O + 8, 1}}, {}},
    {"OvisHandleNullTakesNoNumber",
     init_then(cellOvisInit, {{cellOvisCreateOverlay, {0, 0, 0}}}), {cellOvisCreateOverlay, {0, 0, OUT}}, 0,
     {{O, 1}}, {}},
    {"OvisHandlesRestartAfterInit",
     init_then(cellOvisInit, {{cellOvisCreateOverlay, {0, 0, OUT}}, {cellOvisTerm, {}}, {cellOvisInit, {}}}),
     {cellOvisCreateOverlay, {0, 0, OUT + 4}}, 0, {{O + 4, 1}}, {}},
    {"OvisCreateNotInit", none, {cellOvisCreateOverlay, {0, 0, OUT}}, 0x80410701, untouched, {}},
    {"OvisTableSize", init(cellOvisInit), {cellOvisGetOverlayTableSize, {OUT + 4, OUT}}, 0,
     {{O, 0}, {O + 4, UNTOUCHED}}, {}},
    {"OvisTableSizeNull", init(cellOvisInit), {cellOvisGetOverlayTableSize, {OUT, 0}}, 0x80410703, untouched, {}},
    {"OvisDestroy", init(cellOvisInit), {cellOvisDestroyOverlay, {1}}, 0, {}, {}},
    {"OvisInitTwice", init(cellOvisInit), {cellOvisInit, {}}, 0x80410702, {}, {}},
    // cellPrint, cellRemotePlay, cellSubdisplay, cellVideoUpload
    {"PrintCount", init(cellPrintInit), {cellPrintGetPrinterCount, {OUT}}, 0, {{O, 0}}, {}},
    {"PrintCountNull", init(cellPrintInit), {cellPrintGetPrinterCount, {0}}, 0x80610A03, {}, {}},
    {"PrintCountNotInit", none, {cellPrintGetPrinterCount, {OUT}}, 0x80610A01, untouched, {}},
    {"PrintEnded", init_then(cellPrintInit, {{cellPrintEnd, {}}}), {cellPrintGetPrinterCount, {OUT}}, 0x80610A01,
     untouched, {}},
    {"RemotePlayAvailable", init(cellRemotePlayInit), {cellRemotePlayIsAvailable, {}}, 0, {}, {}},
    {"RemotePlayAvailableNotInit", none, {cellRemotePlayIsAvailable, {}}, 0x80029601, {}, {}},
    {"RemotePlayStatus", init(cellRemotePlayInit), {cellRemotePlayGetStatus, {OUT}}, 0, {{O, 0}}, {}},
    {"RemotePlayStatusNull", init(cellRemotePlayInit), {cellRemotePlayGetStatus, {0}}, 0x80029603, {}, {}},
    {"RemotePlayEnded", init_then(cellRemotePlayInit, {{cellRemotePlayEnd, {}}}), {cellRemotePlayGetStatus, {OUT}},
     0x80029601, untouched, {}},
    {"SubdisplayStart", init(cellSubdisplayInit), {cellSubdisplayStart, {}}, 0, {}, {}},
    {"SubdisplayStartNotInit", none, {cellSubdisplayStart, {}}, 0x80029501, {}, {}},
    {"SubdisplayConnected", init(cellSubdisplayInit), {cellSubdisplayIsConnected, {}}, 0, {}, {}},
    {"SubdisplayMemory", init(cellSubdisplayInit), {cellSubdisplayGetRequiredMemory, {OUT}}, 0, {{O, 0x100000}}, {}},
    {"SubdisplayMemoryNullNotInit", none, {cellSubdisplayGetRequiredMemory, {0}}, 0x80029503, {}, {}},
    {"SubdisplayMemoryNotInit", none, {cellSubdisplayGetRequiredMemory, {OUT}}, 0x80029501, untouched, {}},
    {"SubdisplayTouch", init(cellSubdisplayInit), {cellSubdisplayGetTouchData, {OUT}}, 0,
     {{O, 0}, {O + 16, 0}, {O + 32, 0}, {O + 36, UNTOUCHED}}, {}},
    {"SubdisplayInitTwice", init(cellSubdisplayInit), {cellSubdisplayInit, {}}, 0x80029502, {}, {}},
    {"SubdisplayEnded", init_then(cellSubdisplayInit, {{cellSubdisplayEnd, {}}}), {cellSubdisplayGetTouchData, {OUT}},
     0x80029501, untouched, {}},
    {"VideoUploadStart", init(cellVideoUploadInit), {cellVideoUploadStart, {}}, 0x8002C104, {}, {}},
    {"VideoUploadStartNotInit", none, {cellVideoUploadStart, {}}, 0x8002C101, {}, {}},
    {"VideoUploadStatus", init(cellVideoUploadInit), {cellVideoUploadGetStatus, {OUT}}, 0, {{O, 0}}, {}},
    {"VideoUploadStatusNull", init(cellVideoUploadInit), {cellVideoUploadGetStatus, {0}}, 0x8002C103, {}, {}},
    {"VideoUploadTerminated", init_then(cellVideoUploadInit, {{cellVideoUploadTerm, {}}}),
     {cellVideoUploadGetStatus, {OUT}}, 0x8002C101, untouched, {}},
    {"VideoUploadInitTwice", init(cellVideoUploadInit), {cellVideoUploadInit, {}}, 0x8002C102, {}, {}},
    // cellScreenShot has no initialisation.
    {"ScreenShotEnable", none, {cellScreenShotEnable, {}}, 0, {}, {}},
    {"ScreenShotParameter", none, {cellScreenShotSetParameter, {OUT}}, 0, {}, {}},
    {"ScreenShotParameterNull", none, {cellScreenShotSetParameter, {0}}, 0x80010002, {}, {}},
    {"ScreenShotOverlayNoFile", none, {cellScreenShotSetOverlayImage, {OUT, 0, 1, 2}}, 0x80010002, {}, {}},
    {"ScreenShotOverlayNoDir", none, {cellScreenShotSetOverlayImage, {0, OUT, 1, 2}}, 0x80010002, {}, {}},
};

// The row's name becomes the last part of the test name, so it must be unique in the table and
// made of letters, digits or underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Libraries, Answering, ::testing::ValuesIn(k_rows),
                         [](const ::testing::TestParamInfo<row>& i) { return std::string(i.param.name); });

// The lines the libraries print for the game's log.
TEST(AnsweringLog, LinesOfInitEndAndUnsupportedCalls) {
    // This is a plain test without the fixture, so it prepares guest memory itself, and does so
    // before the capture opens to keep the compared text to the calls below.
    kt::guest_memory_init();
    kt::StdCapture out(1);
    // Made before Init() on purpose: the call is refused at this point, but its line is expected
    // all the same.
    cellBgdlStartDownload(0, 0, 0, 0, 0, 0, 0, 0);
    cellBgdlInit(0, 0, 0, 0, 0, 0, 0, 0);
    // The second Init() is refused with 0x80410902, as BgdlInitTwice shows, and still prints the
    // same line as the first.
    cellBgdlInit(0, 0, 0, 0, 0, 0, 0, 0);
    cellBgdlTerm(0, 0, 0, 0, 0, 0, 0, 0);
    // Also not initialised, and unlike cellSubdisplayStart below it does print. The null callback
    // means there is nothing to call back.
    cellPhotoImportStart(0, 0, 0, 0, 0, 0, 0, 0);
    cellGameRecordingInit(0, 0, 0, 0, 0, 0, 0, 0);
    cellGameRecordingStart(0, 0, 0, 0, 0, 0, 0, 0);
    cellSubdisplayStart(0, 0, 0, 0, 0, 0, 0, 0);  // not initialised: silent
    // Compares the whole text at once, so an extra line, a missing one or a changed order fails
    // the test.
    EXPECT_EQ(out.take(),
              "[cellBGDL] StartDownload() - stub\n"
              "[cellBGDL] Init()\n"
              "[cellBGDL] Init()\n"
              "[cellBGDL] Term()\n"
              "[cellPhotoImport] Start() - not supported\n"
              "[cellGameRecording] Init()\n"
              "[cellGameRecording] Start()\n");
    // cellGameRecording is still initialised here and no TearDown will end it, which would upset a
    // later row such as RecordingNotInit. It runs after the text was taken, so lines from the ends
    // are not compared.
    end_all();
}

// cellScreenShot has no end call in end_all(), so these tests must not assume that its overlay
// records are emptied by it.
class ScreenShotOverlays : public kt::GuestMemoryTest {};

// Four records are filled in turn and then reused: images 0 to 3 go to records 0 to 3, and image 4
// replaces image 0. The expected positions hold only if the first of the five lands in record 0.
TEST_F(ScreenShotOverlays, FifthImageLandsInRecordZero) {
    const uint32_t dir = 0x0A610000, file = 0x0A610100;
    // 31 characters and the terminating zero; the length must follow if the path is changed.
    kt::poke_bytes(dir, "/dev_hdd0/game/KXPA41862/USRDIR", 32);
    for (int i = 0; i < 5; i++) {
        const std::string name = "overlay" + std::to_string(i) + ".png";
        // Each round overwrites the same guest buffer. Records 1 to 3 can therefore show their own
        // names afterwards only if the library copied the text instead of keeping the guest
        // address.
        kt::poke_bytes(file, name.c_str(), name.size() + 1);
        // The position differs for each image so that the surviving one can be told apart: x = 10
        // * 4 = 40 and y = -4 for the last. The negative y is passed sign-extended to 64 bits, and
        // the record must give it back as a signed number.
        EXPECT_EQ(cellScreenShotSetOverlayImage(dir, file, (uint64_t)(10 * i), (uint64_t)(int64_t)-i, 0, 0, 0, 0), 0u);
    }
    EXPECT_STREQ(cellScreenShot_overlay(0)->file, "overlay4.png");
    EXPECT_EQ(cellScreenShot_overlay(0)->x, 40);
    EXPECT_EQ(cellScreenShot_overlay(0)->y, -4);
    EXPECT_STREQ(cellScreenShot_overlay(0)->dir, "/dev_hdd0/game/KXPA41862/USRDIR");
    // The fifth image must replace one record only, so the second, third and fourth images are
    // still in place.
    for (uint32_t i = 1; i < 4; i++) {
        EXPECT_EQ(cellScreenShot_overlay(i)->used, 1u);
        // The std::string on the right makes this a comparison of text and not of pointers.
        EXPECT_EQ(cellScreenShot_overlay(i)->file, "overlay" + std::to_string(i) + ".png");
    }
    // Index 4 is the first one past the records and must give null, not wrap round to record 0.
    EXPECT_EQ(cellScreenShot_overlay(4), nullptr);
}

// A null directory is refused with 0x80010002, but the line is still printed, with (null) in place
// of the text and y shown as a signed number.
TEST_F(ScreenShotOverlays, LogLineShowsMissingTexts) {
    const uint32_t file = 0x0A610100;
    kt::poke_bytes(file, "a.png", 6);
    // A copy rather than a pointer, since the record may already hold an image from another test.
    // The check is that the refused call changes nothing, not that the record is empty.
    const screenshot_overlay before = *cellScreenShot_overlay(0);
    kt::StdCapture out(1);
    EXPECT_EQ(cellScreenShotSetOverlayImage(0, file, 3, (uint64_t)(int64_t)-7, 0, 0, 0, 0), 0x80010002u);
    EXPECT_EQ(out.take(), "[cellScreenshot] SetOverlayImage(dir=(null), file=a.png, x=3, y=-7)\n");
    // Compares the bytes of the entire record, so a refused call that altered just the position or
    // the used mark would be noticed as well.
    EXPECT_EQ(memcmp(cellScreenShot_overlay(0), &before, sizeof before), 0) << "the refused image was stored";
}

}  // namespace
