// The cellBGDL firmware library: background downloads. None is ever
// available; the library answers as an idle service.
#include <cstdio>

#include "runtime/core/cell_result.h"
#include "runtime/core/hle_registry.h"
#include "runtime/hle/sysutil/answering.h"

#define PS3_HLE_LIBRARY "cellBGDL"

namespace {

answer_lib s_bgdl = {"[cellBGDL] Init()", "[cellBGDL] Term()", CELL_BGDL_ERROR_NOT_INIT,
                     CELL_BGDL_ERROR_ALREADY_INIT, CELL_BGDL_ERROR_NULL, false};

}  // namespace

uint64_t cellBgdlInit(PS3_HLE_PARAMS) { return answer_init(&s_bgdl); }
uint64_t cellBgdlTerm(PS3_HLE_PARAMS) { return answer_end(&s_bgdl); }
uint64_t cellBgdlGetInfo(PS3_HLE_PARAMS) { return answer_code(&s_bgdl, CELL_BGDL_ERROR_NO_SERVICE); }
uint64_t cellBgdlPauseDownload(PS3_HLE_PARAMS) { return answer_code(&s_bgdl, CELL_BGDL_ERROR_NO_SERVICE); }
uint64_t cellBgdlResumeDownload(PS3_HLE_PARAMS) { return answer_code(&s_bgdl, CELL_BGDL_ERROR_NO_SERVICE); }
uint64_t cellBgdlCancelDownload(PS3_HLE_PARAMS) { return answer_code(&s_bgdl, CELL_BGDL_ERROR_NO_SERVICE); }

// The third argument receives the number of downloads: none.
uint64_t cellBgdlGetList(uint64_t, uint64_t, uint64_t count, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    return answer_store(&s_bgdl, count, 0);
}

uint64_t cellBgdlStartDownload(PS3_HLE_PARAMS) {
    printf("[cellBGDL] StartDownload() - stub\n");
    return answer_code(&s_bgdl, CELL_BGDL_ERROR_UNSUPPORTED);
}
