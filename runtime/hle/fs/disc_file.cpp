/*
 * Loads a stretch of one file into a malloc buffer, trying the host path first and turning to the
 * mounted image only when that path is null, empty or does not open. Both routes size their read
 * with the same clamp.
 */
#include "runtime/hle/fs/disc_file.h"

#include <cstdio>
#include <cstdlib>

#include "runtime/hle/fs/romfs.h"
#include "runtime/hle/fs/vfs_path.h"

namespace {

// With end 100 and offset 30, a limit of 50 gives 50 and a limit of 0 gives 70; offset 100 gives
// 0.
uint64_t span(uint64_t end, uint64_t offset, uint64_t limit) {
    const uint64_t n = offset < end ? end - offset : 0;
    return limit && n > limit ? limit : n;
}

}  // namespace

bool disc_file_read(const char* guest, const char* host, uint64_t offset, uint64_t limit, uint8_t** out,
                    uint64_t* size) {
    *out = nullptr;
    *size = 0;
    if (FILE* f = host && *host ? fopen(host, "rb") : nullptr) {
        int64_t end = -1;
        if (fseeko(f, 0, SEEK_END) == 0) end = ftello(f);
        const uint64_t n = span(end > 0 ? (uint64_t)end : 0, offset, limit);
        uint8_t* buf = (uint8_t*)malloc(n ? n : 1);
        // Once the host file has opened, a failure ends the call; the image is not tried.
        if (!buf || (n && fseeko(f, (off_t)offset, SEEK_SET) != 0)) {
            free(buf);
            fclose(f);
            return false;
        }
        *size = n ? fread(buf, 1, n, f) : 0;
        fclose(f);
        *out = buf;
        return true;
    }
    uint64_t at = 0, file_size = 0;
    int folder = 1;
    if (!guest || romfs_lookup_guest(guest, nullptr, &folder, &at, &file_size) != 0 || folder) return false;
    const uint64_t n = span(file_size, offset, limit);
    uint8_t* buf = (uint8_t*)malloc(n ? n : 1);
    if (!buf) return false;
    const int64_t got = n ? telvoro_ios_romfs_pread(at, file_size, offset, buf, n) : 0;
    if (got < 0) {
        free(buf);
        return false;
    }
    *out = buf;
    *size = (uint64_t)got;
    return true;
}
