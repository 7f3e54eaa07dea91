// The cellVideoUpload firmware library: uploading a video to a web service
// is not supported.
#include "runtime/core/cell_result.h"
#include "runtime/core/hle_registry.h"
#include "runtime/hle/sysutil/answering.h"

// Routes the guest's upload calls to the shared answer_ helpers, all through the one record
// s_video_upload, which supplies the log lines and error codes. Nothing is ever uploaded, so the
// results handed over are constants.
#define PS3_HLE_LIBRARY "cellVideoUpload"

namespace {

answer_lib s_video_upload = {"[cellVideoUpload] Init()", "[cellVideoUpload] Term()", CELL_VIDEO_UPLOAD_ERROR_NOT_INIT,
                             CELL_VIDEO_UPLOAD_ERROR_ALREADY_INIT, CELL_VIDEO_UPLOAD_ERROR_NULL, false};

}  // namespace

uint64_t cellVideoUploadInit(PS3_HLE_PARAMS) { return answer_init(&s_video_upload); }
uint64_t cellVideoUploadTerm(PS3_HLE_PARAMS) { return answer_end(&s_video_upload); }

uint64_t cellVideoUploadStart(PS3_HLE_PARAMS) {
    // The log text goes to the helper instead of being printed here, and none of the guest's
    // arguments are used.
    return answer_logged(&s_video_upload, "[cellVideoUpload] Start() - not supported",
                         CELL_VIDEO_UPLOAD_ERROR_UNSUPPORTED);
}

uint64_t cellVideoUploadCancel(PS3_HLE_PARAMS) { return answer_code(&s_video_upload, CELL_OK); }

uint64_t cellVideoUploadGetStatus(uint64_t status, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                  uint64_t) {
    // With no upload ever started, the status value handed over is a constant 0.
    return answer_store(&s_video_upload, status, 0);
}
