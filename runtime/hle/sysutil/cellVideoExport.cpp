// The cellVideoExport firmware library: exporting a video to the video
// library is not supported; the game's callback hears so at once.
#include <cstdio>

#include "runtime/core/cell_result.h"
#include "runtime/core/hle_registry.h"
#include "runtime/hle/sysutil/answering.h"

// Passes each guest call to the shared answer_ helpers together with one record, s_video_export,
// which holds this library's log lines and error codes. No export work happens here: Start hands
// over the unsupported code, and the other calls hand over fixed results.
#define PS3_HLE_LIBRARY "cellVideoExport"

namespace {

answer_lib s_video_export = {"[cellVideoExport] Init()", "[cellVideoExport] End()", CELL_VIDEO_EXPORT_ERROR_NOT_INIT,
                             CELL_VIDEO_EXPORT_ERROR_ALREADY_INIT, CELL_VIDEO_EXPORT_ERROR_NULL, false};

}  // namespace

uint64_t cellVideoExportInit(PS3_HLE_PARAMS) { return answer_init(&s_video_export); }
uint64_t cellVideoExportEnd(PS3_HLE_PARAMS) { return answer_end(&s_video_export); }

uint64_t cellVideoExportStart(uint64_t, uint64_t callback, uint64_t user_data, uint64_t, uint64_t, uint64_t,
                              uint64_t, uint64_t) {
    // Printed before the helper is called, so the line appears whatever the helper answers.
    printf("[cellVideoExport] Start() - not supported\n");
    return answer_complete(&s_video_export, CELL_VIDEO_EXPORT_ERROR_UNSUPPORTED, callback,
                           CELL_VIDEO_EXPORT_ERROR_UNSUPPORTED, user_data);
}

uint64_t cellVideoExportAbort(PS3_HLE_PARAMS) { return answer_code(&s_video_export, CELL_OK); }

uint64_t cellVideoExportGetProgress(uint64_t progress, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                    uint64_t) {
    // No export ever runs, so the progress value handed over is a constant 0.
    return answer_store(&s_video_export, progress, 0);
}
