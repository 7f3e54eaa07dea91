#include "app/diag_log.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::string s_path;  // set once, on the main thread, before other threads run

}  // namespace

void diag_system_log(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsyslog(LOG_USER | LOG_ERR, fmt, ap);
    va_end(ap);
}

bool diag_log_open(const char* folder) {
    const std::string dir = folder ? folder : "";
    const std::string path = dir + "/TelvoroMetal.log";
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && (uint64_t)st.st_size >= k_diag_log_rotate_bytes) {
        const std::string previous = dir + "/TelvoroMetal.previous.log";
        if (rename(path.c_str(), previous.c_str()) != 0)
            diag_system_log("[launcher] Could not rotate diagnostic log: %s", strerror(errno));
    }
    const int fd = open(path.c_str(), O_CREAT | O_APPEND | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) {
        diag_system_log("[launcher] Could not open diagnostic log: %s", strerror(errno));
        return false;
    }
    fflush(stderr);
    fflush(stdout);
    if (dup2(fd, 2) < 0) {
        diag_system_log("[launcher] Could not redirect stderr: %s", strerror(errno));
        close(fd);
        return false;
    }
    if (dup2(fd, 1) < 0) fprintf(stderr, "[launcher] Could not redirect stdout: %s\n", strerror(errno));
    if (fd != 1 && fd != 2) close(fd);
    // A buffer of our own: the C library takes up a new mode at once only
    // with a new buffer, and standard output has been written to already.
    static char s_stdout_buffer[BUFSIZ];
    setvbuf(stdout, s_stdout_buffer, _IOLBF, sizeof s_stdout_buffer);
    s_path = path;
    return true;
}

const char* diag_log_path(void) { return s_path.empty() ? nullptr : s_path.c_str(); }
