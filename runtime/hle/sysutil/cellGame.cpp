// The cellGame firmware library.
//
// Entry points without a handler of their own are listed with PS3_HLE_DEFAULT:
// they log their first call and answer CELL_OK.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/host_file.h"
#include "runtime/core/hle_registry.h"
#include "runtime/hle/sysutil/cellGame.h"

#define PS3_HLE_LIBRARY "cellGame"

static char s_title_id[16] = "KXPA00000";

// One key of a PARAM.SFO: the file must be 20 bytes to 1 MiB and begin with
// "\0PSF"; the first entry of that key wins; every offset is checked against
// the file. False when the key is not read.
static bool sfo_read_key(const char* path, const char* key, char* out, size_t out_size) {
    uint8_t* file = nullptr;
    uint64_t size = 0;
    if (host_file_read(path, 1048576, &file, &size) != HOST_FILE_OK) return false;
    std::vector<unsigned char> buf(file, file + size);
    free(file);
    if (buf.size() < 20 || memcmp(buf.data(), "\0PSF", 4) != 0) return false;
    auto le16 = [&](size_t o) { return (uint32_t)buf[o] | (uint32_t)buf[o + 1] << 8; };
    auto le32 = [&](size_t o) { return le16(o) | le16(o + 2) << 16; };
    const uint64_t n = buf.size(), keys = le32(8), data = le32(12), count = le32(16);
    for (uint64_t i = 0; i < count && 20 + 16 * (i + 1) <= n; i++) {
        size_t e = (size_t)(20 + 16 * i);
        uint64_t k = keys + le16(e);
        if (k >= n) continue;
        const void* nul = memchr(buf.data() + k, 0, (size_t)(n - k));
        if (!nul || strcmp((const char*)buf.data() + k, key) != 0) continue;
        uint64_t d = data + le32(e + 12);
        if (d >= n) return false;
        uint64_t len = le32(e + 4);
        if (len > n - d) len = n - d;
        if (len > 255) len = 255;
        if (len > out_size - 1) len = out_size - 1;
        memcpy(out, buf.data() + d, (size_t)len);
        out[len] = '\0';
        return true;
    }
    return false;
}

void cellGame_init_from_paramsfo(const char* path) {
    char id[256] = "";
    if (sfo_read_key(path, "TITLE_ID", id, sizeof id) && id[0]) {
        snprintf(s_title_id, sizeof s_title_id, "%s", id);
        printf("[cellGame] title id from PARAM.SFO ('%s'): '%s'\n", path, s_title_id);
    } else {
        printf("[cellGame] PARAM.SFO not read ('%s'); keeping title id '%s'\n", path, s_title_id);
    }
}

const char* cellGame_get_title_id(void) { return s_title_id; }

PS3_HLE_DEFAULT(cellGame_set_title_id)
PS3_HLE_DEFAULT(cellGame_set_title)
PS3_HLE_DEFAULT(cellGame_get_title)
PS3_HLE_DEFAULT(cellGame_set_content_path)
PS3_HLE_DEFAULT_AS(hle_cellGame_init_from_paramsfo, cellGame_init_from_paramsfo)
PS3_HLE_DEFAULT_AS(hle_cellGame_get_title_id, cellGame_get_title_id)
PS3_HLE_DEFAULT(cellGame_get_hdd_title_id)
PS3_HLE_DEFAULT(cellGameBootCheck)
PS3_HLE_DEFAULT(cellGameContentPermit)
PS3_HLE_DEFAULT(cellGameDataCheck)
PS3_HLE_DEFAULT(cellGameDataCheckCreate2)
PS3_HLE_DEFAULT(cellGameDataCheckCreate)
PS3_HLE_DEFAULT(cellHddGameCheck)
PS3_HLE_DEFAULT(cellGameSetParamString)
PS3_HLE_DEFAULT(cellGameGetParamInt)
PS3_HLE_DEFAULT(cellGameGetParamString)
PS3_HLE_DEFAULT(cellGameCreateGameData)
PS3_HLE_DEFAULT(cellGameDeleteGameData)
PS3_HLE_DEFAULT(cellGameGetSizeKB)
PS3_HLE_DEFAULT(cellGameGetLocalWebContentPath)
PS3_HLE_DEFAULT(cellGameContentErrorDialog)
PS3_HLE_DEFAULT(cellGameSetExitParam)
PS3_HLE_DEFAULT(cellGameGetExitParam)
PS3_HLE_DEFAULT(cellGameExitToShelf)
PS3_HLE_DEFAULT(cellGameGetBootGameInfo)
PS3_HLE_DEFAULT(cellGameRecordingInit)
PS3_HLE_DEFAULT(cellGameRecordingEnd)
PS3_HLE_DEFAULT(cellGameRecordingStart)
PS3_HLE_DEFAULT(cellGameRecordingStop)
PS3_HLE_DEFAULT(cellGameRecordingPause)
PS3_HLE_DEFAULT(cellGameRecordingResume)
PS3_HLE_DEFAULT(cellGameRecordingIsRecording)
PS3_HLE_DEFAULT(cellGameRecordingGetDuration)
