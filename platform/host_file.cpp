/*
 * Opens a path without waiting, accepts it only when fstat shows a regular file, then either
 * closes it again for a probe or reads it whole into a malloc buffer. Both entry points go through
 * the same opener, so they refuse a path for the same reasons. The buffer reaches the caller only
 * once the full length has arrived.
 */
#include "platform/host_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {

// O_NONBLOCK keeps the open of a FIFO without a writer from waiting; the
// descriptor is only read once fstat has shown a regular file.
int open_regular(const char* path, struct stat* st, host_file_status* status) {
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *status = HOST_FILE_CANNOT_OPEN;
        return -1;
    }
    if (fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
        close(fd);
        *status = HOST_FILE_NOT_REGULAR;
        return -1;
    }
    *status = HOST_FILE_OK;
    return fd;
}

}  // namespace

host_file_status host_file_read(const char* path, uint64_t max, uint8_t** data, uint64_t* size) {
    *data = nullptr;
    *size = 0;
    struct stat st;
    host_file_status status;
    int fd = open_regular(path, &st, &status);
    if (fd < 0) return status;
    uint64_t len = (uint64_t)st.st_size;
    // A length equal to max still passes. Checking before the malloc makes max bound the
    // allocation too.
    if (st.st_size < 0 || len > max) {
        close(fd);
        return HOST_FILE_TOO_LARGE;
    }
    uint8_t* buf = static_cast<uint8_t*>(malloc(len ? (size_t)len : 1));
    if (!buf) {
        close(fd);
        return HOST_FILE_NO_MEMORY;
    }
    uint64_t got = 0;
    while (got < len) {
        ssize_t n = read(fd, buf + got, (size_t)(len - got));
        // A signal can interrupt read before it delivers a byte, so that case is retried; end of
        // file or another error leaves got below len.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += (uint64_t)n;
    }
    close(fd);
    // A file cut from 100 bytes to 60 after the fstat ends with got at 60 and is refused.
    if (got != len) {
        free(buf);
        return HOST_FILE_SHORT_READ;
    }
    *data = buf;
    *size = len;
    return HOST_FILE_OK;
}

host_file_status host_file_probe(const char* path) {
    struct stat st;
    host_file_status status;
    int fd = open_regular(path, &st, &status);
    if (fd >= 0) close(fd);
    return status;
}

const char* host_file_reason(host_file_status status) {
    switch (status) {
    case HOST_FILE_OK: return "was read";
    case HOST_FILE_CANNOT_OPEN: return "cannot be opened";
    case HOST_FILE_NOT_REGULAR: return "is not a regular file";
    case HOST_FILE_TOO_LARGE: return "is too large";
    case HOST_FILE_NO_MEMORY: return "does not fit in host memory";
    case HOST_FILE_SHORT_READ: return "could not be read whole";
    }
    return "cannot be read";
}
