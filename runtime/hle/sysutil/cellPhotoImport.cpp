// The cellPhotoImport firmware library: importing a picture from the photo
// library is not supported; the game's callback hears so at once, with no
// file.
#include <cstdio>

#include "runtime/core/cell_result.h"
#include "runtime/core/hle_registry.h"
#include "runtime/hle/sysutil/answering.h"

#define PS3_HLE_LIBRARY "cellPhotoImport"

namespace {

answer_lib s_photo_import = {"[cellPhotoImport] Init()", "[cellPhotoImport] End()", CELL_PHOTO_IMPORT_ERROR_NOT_INIT,
                             CELL_PHOTO_IMPORT_ERROR_ALREADY_INIT, 0, false};

}  // namespace

uint64_t cellPhotoImportInit(PS3_HLE_PARAMS) { return answer_init(&s_photo_import); }
uint64_t cellPhotoImportEnd(PS3_HLE_PARAMS) { return answer_end(&s_photo_import); }

uint64_t cellPhotoImportStart(uint64_t callback, uint64_t user_data, uint64_t, uint64_t, uint64_t, uint64_t,
                              uint64_t, uint64_t) {
    printf("[cellPhotoImport] Start() - not supported\n");
    return answer_complete(&s_photo_import, CELL_PHOTO_IMPORT_ERROR_UNSUPPORTED, callback,
                           CELL_PHOTO_IMPORT_ERROR_UNSUPPORTED, 0, user_data);
}
