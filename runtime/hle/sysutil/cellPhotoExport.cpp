// The cellPhotoExport firmware library: exporting a picture to the photo
// library is not supported; the game's callback hears so at once.
#include <cstdio>

#include "runtime/core/cell_result.h"
#include "runtime/core/hle_registry.h"
#include "runtime/hle/sysutil/answering.h"

#define PS3_HLE_LIBRARY "cellPhotoExport"

namespace {

answer_lib s_photo_export = {"[cellPhotoExport] Init()", "[cellPhotoExport] End()", CELL_PHOTO_EXPORT_ERROR_NOT_INIT,
                             CELL_PHOTO_EXPORT_ERROR_ALREADY_INIT, 0, false};

}  // namespace

uint64_t cellPhotoExportInit(PS3_HLE_PARAMS) { return answer_init(&s_photo_export); }
uint64_t cellPhotoExportEnd(PS3_HLE_PARAMS) { return answer_end(&s_photo_export); }

uint64_t cellPhotoExportStart(uint64_t, uint64_t callback, uint64_t user_data, uint64_t, uint64_t, uint64_t,
                              uint64_t, uint64_t) {
    printf("[cellPhotoExport] Start() - not supported\n");
    return answer_complete(&s_photo_export, CELL_PHOTO_EXPORT_ERROR_UNSUPPORTED, callback,
                           CELL_PHOTO_EXPORT_ERROR_UNSUPPORTED, user_data);
}
