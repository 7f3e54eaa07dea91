// The cellMusicDecode, cellMusicDecode2 and cellMusicExport firmware
// libraries. The player's music library is not available: decoding finds
// nothing to decode and an export fails at once.
#include <cstdio>

#include "runtime/core/cell_result.h"
#include "runtime/core/hle_registry.h"
#include "runtime/hle/sysutil/answering.h"

// Gives three music libraries their fixed answers, each from its own answer_lib record, which
// carries its log lines, error codes and initialised state. The exported calls hand that record to
// the shared answer_* helpers with the code or value to give. Both decode libraries follow the
// same pattern, and their reads meet in decode_read. Since the records are separate, initialising
// one library does not initialise another.
#define PS3_HLE_LIBRARY "cellMusic"

namespace {

// The helpers take their error codes from this record, so a code from another library's set here
// would reach the game through every call that uses it.
answer_lib s_decode = {"[cellMusicDecode] Init()", "[cellMusicDecode] Finish()", CELL_MUSIC_DECODE_ERROR_NOT_INIT,
                       CELL_MUSIC_DECODE_ERROR_ALREADY_INIT, CELL_MUSIC_DECODE_ERROR_NULL, false};
answer_lib s_decode2 = {"[cellMusicDecode2] Init()", "[cellMusicDecode2] Finalize()",
                        CELL_MUSIC_DECODE2_ERROR_NOT_INIT, CELL_MUSIC_DECODE2_ERROR_ALREADY_INIT,
                        CELL_MUSIC_DECODE2_ERROR_NULL, false};
answer_lib s_export = {"[cellMusicExport] Init()", "[cellMusicExport] End()", CELL_MUSIC_EXPORT_ERROR_NOT_INIT,
                       CELL_MUSIC_EXPORT_ERROR_ALREADY_INIT, CELL_MUSIC_EXPORT_ERROR_NULL, false};

// A read zeroes the game's output (its second argument) and still finds no
// music.
uint64_t decode_read(const answer_lib* lib, uint64_t out, uint32_t no_music) {
    // A null output skips the store and goes straight to the no-music answer, so it is not
    // reported as a null error here.
    if (!(uint32_t)out) return answer_code(lib, no_music);
    const uint64_t r = answer_store(lib, out, 0);
    // A nonzero r is the store's own failure and is returned as it is. Zero means the store went
    // through, and the read then still has to report that there is no music.
    return r ? r : cell_plain_code(no_music);
}

}  // namespace

uint64_t cellMusicDecodeInit(PS3_HLE_PARAMS) { return answer_init(&s_decode); }
uint64_t cellMusicDecodeFinish(PS3_HLE_PARAMS) { return answer_end(&s_decode); }
uint64_t cellMusicDecodeSetDecodeCommand(PS3_HLE_PARAMS) {
    return answer_code(&s_decode, CELL_MUSIC_DECODE_ERROR_NO_MUSIC);
}
uint64_t cellMusicDecodeGetSelectionContext(PS3_HLE_PARAMS) {
    return answer_code(&s_decode, CELL_MUSIC_DECODE_ERROR_NO_MUSIC);
}
uint64_t cellMusicDecodeSetSelectionContext(PS3_HLE_PARAMS) {
    return answer_code(&s_decode, CELL_MUSIC_DECODE_ERROR_NO_MUSIC);
}
uint64_t cellMusicDecodeGetDecodeStatus(uint64_t status, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                        uint64_t) {
    // The status given is the constant 0; no decode state is kept that could change it.
    return answer_store(&s_decode, status, 0);
}
uint64_t cellMusicDecodeRead(uint64_t, uint64_t out, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    return decode_read(&s_decode, out, CELL_MUSIC_DECODE_ERROR_NO_MUSIC);
}

uint64_t cellMusicDecode2Init(PS3_HLE_PARAMS) { return answer_init(&s_decode2); }
uint64_t cellMusicDecode2Finalize(PS3_HLE_PARAMS) { return answer_end(&s_decode2); }
// The decode2 calls must pass both s_decode2 and the DECODE2 codes; mixing in the first library's
// would test the wrong state or return the wrong error.
uint64_t cellMusicDecode2SetDecodeCommand(PS3_HLE_PARAMS) {
    return answer_code(&s_decode2, CELL_MUSIC_DECODE2_ERROR_NO_MUSIC);
}
uint64_t cellMusicDecode2GetSelectionContext(PS3_HLE_PARAMS) {
    return answer_code(&s_decode2, CELL_MUSIC_DECODE2_ERROR_NO_MUSIC);
}
uint64_t cellMusicDecode2SetSelectionContext(PS3_HLE_PARAMS) {
    return answer_code(&s_decode2, CELL_MUSIC_DECODE2_ERROR_NO_MUSIC);
}
uint64_t cellMusicDecode2GetDecodeStatus(uint64_t status, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                         uint64_t) {
    return answer_store(&s_decode2, status, 0);
}
uint64_t cellMusicDecode2Read(uint64_t, uint64_t out, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    return decode_read(&s_decode2, out, CELL_MUSIC_DECODE2_ERROR_NO_MUSIC);
}
uint64_t cellMusicDecode2GetInfo(uint64_t info, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                 uint64_t) {
    // Checks the state itself instead of through a helper, and before the pointer: an
    // uninitialised library gives the not-init error even for a null info. Once initialised, null
    // gives the null error and another address the no-music error, with nothing written to it.
    if (!s_decode2.initialized) return cell_plain_code(CELL_MUSIC_DECODE2_ERROR_NOT_INIT);
    return cell_plain_code((uint32_t)info ? CELL_MUSIC_DECODE2_ERROR_NO_MUSIC : CELL_MUSIC_DECODE2_ERROR_NULL);
}

uint64_t cellMusicExportInit(PS3_HLE_PARAMS) { return answer_init(&s_export); }
uint64_t cellMusicExportEnd(PS3_HLE_PARAMS) { return answer_end(&s_export); }
uint64_t cellMusicExportStart(uint64_t, uint64_t callback, uint64_t user_data, uint64_t, uint64_t, uint64_t,
                              uint64_t, uint64_t) {
    // Logged before the helper is called, so the line appears whatever the library's state.
    printf("[cellMusicExport] Start() - not supported\n");
    // The unsupported code is passed twice: once ahead of the callback, and once after it together
    // with the game's user_data.
    return answer_complete(&s_export, CELL_MUSIC_EXPORT_ERROR_UNSUPPORTED, callback,
                           CELL_MUSIC_EXPORT_ERROR_UNSUPPORTED, user_data);
}
uint64_t cellMusicExportGetProgress(uint64_t progress, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                    uint64_t) {
    // No export ever runs, so the progress stored is the constant 0.
    return answer_store(&s_export, progress, 0);
}
