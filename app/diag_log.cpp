/*
 * Sends standard output and standard error to an append-only log file, while lines meant for a
 * person also go to the terminal the streams had before. diag_log_open keeps duplicates of those
 * terminals, then redirects; diag_note and diag_error format a line once and write it to the
 * stream and to a kept terminal. Until the log is open there are no duplicates, so a line goes to
 * its stream alone. The shared state has no lock, hence diag_log_open belongs before other threads
 * start. diag_log_share stands apart: it finds the log by folder and needs no open log.
 */
#include "app/diag_log.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string s_path;  // set once, on the main thread, before other threads run
// The standard streams that were terminals before the log took them; -1
// for none. Set once, before other threads run.
int s_term_out = -1, s_term_err = -1;
bool s_quiet = false;

// Asks for a descriptor of 3 or above, so the duplicate cannot land on a standard stream that
// happens to be closed.
int keep_if_terminal(int fd) { return isatty(fd) ? fcntl(fd, F_DUPFD_CLOEXEC, 3) : -1; }

void write_all(int fd, const char* s, size_t n) {
    while (n) {
        const ssize_t w = write(fd, s, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        s += w;
        n -= (size_t)w;
    }
}

void to_terminal(bool error, const char* text) {
    // Each kind of line falls back to the other stream's terminal: with standard error sent to a
    // file at start, errors still show on standard output's terminal.
    const int fd = error ? (s_term_err >= 0 ? s_term_err : s_term_out) : (s_term_out >= 0 ? s_term_out : s_term_err);
    if (fd >= 0) write_all(fd, text, strlen(text));
}

std::string vformat(const char* fmt, va_list ap) {
    char small[1024];
    va_list copy;
    // The first vsnprintf uses up the list it is given, so it gets a copy and ap stays fresh for
    // the second pass. A text of 1023 bytes fits in small with its terminator; one of 1024 takes
    // the second pass, into a string one byte longer that is then trimmed.
    va_copy(copy, ap);
    const int n = vsnprintf(small, sizeof small, fmt, copy);
    va_end(copy);
    if (n < 0) return "";
    if ((size_t)n < sizeof small) return small;
    std::string big((size_t)n + 1, '\0');
    vsnprintf(big.data(), big.size(), fmt, ap);
    big.resize((size_t)n);
    return big;
}

}  // namespace

void diag_set_quiet(bool quiet) { s_quiet = quiet; }

namespace {

void say(FILE* stream, bool error, const char* fmt, va_list ap) {
    const std::string text = vformat(fmt, ap);
    fputs(text.c_str(), stream);
    fflush(stream);
    // Quiet holds back the terminal copy alone; the stream has had the line already.
    if (error || !s_quiet) to_terminal(error, text.c_str());
}

}  // namespace

void diag_note(FILE* stream, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    say(stream, false, fmt, ap);
    va_end(ap);
}

void diag_error(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    say(stderr, true, fmt, ap);
    va_end(ap);
}

void diag_terminal_error(const char* text) {
    if (text) to_terminal(true, text);
}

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
    // A log of 2097151 bytes is appended to, one of 2097152 is moved aside. If the rename fails,
    // the large file simply goes on growing.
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
    // Text still buffered belongs to the old destination; flushed after dup2 it would end up in
    // the log.
    fflush(stderr);
    fflush(stdout);
    // Has to precede dup2, after which both descriptors are the file and isatty would say no.
    const int term_out = keep_if_terminal(1), term_err = keep_if_terminal(2);
    // Standard error goes first because its failure is the one that fails the call, and at this
    // point nothing else has changed.
    if (dup2(fd, 2) < 0) {
        diag_system_log("[launcher] Could not redirect stderr: %s", strerror(errno));
        close(fd);
        if (term_out >= 0) close(term_out);
        if (term_err >= 0) close(term_err);
        return false;
    }
    s_term_out = term_out;
    s_term_err = term_err;
    if (dup2(fd, 1) < 0) {
        fprintf(stderr, "[launcher] Could not redirect stdout: %s\n", strerror(errno));
        // Standard output still reaches its terminal itself.
        if (s_term_out >= 0) close(s_term_out);
        s_term_out = -1;
    }
    // With a standard stream closed at start, open may have returned 1 or 2 itself; closing that
    // would close the log.
    if (fd != 1 && fd != 2) close(fd);
    // A buffer of our own: the C library takes up a new mode at once only
    // with a new buffer, and standard output has been written to already.
    static char s_stdout_buffer[BUFSIZ];
    // The buffer is static since stdio uses it long after this function returns.
    setvbuf(stdout, s_stdout_buffer, _IOLBF, sizeof s_stdout_buffer);
    s_path = path;
    return true;
}

const char* diag_log_path(void) { return s_path.empty() ? nullptr : s_path.c_str(); }

namespace {

constexpr const char* k_log_name = "TelvoroMetal.log";

// Copies at most `count` bytes of `from` to `to`, adding them to *done;
// false with the reason.
bool copy_bytes(int from, int to, uint64_t count, uint64_t* done, std::string* why) {
    // The limit set by count ends the copy even if the log keeps growing. For 100000 bytes the
    // reads ask for 65536 and then 34464. The inner loop finishes a short write before more is
    // read, and *done grows by whole pieces.
    char buf[65536];
    for (uint64_t copied = 0; copied < count;) {
        const size_t want = (size_t)std::min<uint64_t>(sizeof buf, count - copied);
        const ssize_t n = read(from, buf, want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *why = std::string("reading the log: ") + strerror(errno);
            return false;
        }
        if (n == 0) break;  // cut short meanwhile (Clear Log): what there was
        for (ssize_t off = 0; off < n;) {
            const ssize_t w = write(to, buf + off, (size_t)(n - off));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                *why = std::string("writing the copy: ") + (w < 0 ? strerror(errno) : "nothing written");
                return false;
            }
            off += w;
        }
        copied += (uint64_t)n;
        *done += (uint64_t)n;
    }
    return true;
}

}  // namespace

bool diag_log_share(const char* folder, const char* dest, std::string* copied_to, uint64_t* bytes,
                    std::string* why) {
    *bytes = 0;
    const std::string log = std::string(folder ? folder : "") + "/" + k_log_name;
    // O_NONBLOCK keeps the open from waiting if a FIFO bears the log's name; the S_ISREG test then
    // turns it down.
    const int in = open(log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat ls;
    if (in < 0 || fstat(in, &ls) != 0 || !S_ISREG(ls.st_mode)) {
        *why = in < 0 && errno == ENOENT ? "there is no log at " + log + " (a run without --console writes it)"
                                         : log + ": " + (in < 0 ? strerror(errno) : "is not a regular file");
        if (in >= 0) close(in);
        return false;
    }
    const uint64_t size = (uint64_t)ls.st_size;
    bool ok = false;
    if (strcmp(dest, "-") == 0) {
        *copied_to = "standard output";
        // copy_bytes writes to descriptor 1 directly, so text waiting in stdout goes out first.
        fflush(stdout);
        ok = copy_bytes(in, 1, size, bytes, why);
    } else {
        std::string target = dest;
        struct stat ds;
        if (stat(target.c_str(), &ds) == 0 && S_ISDIR(ds.st_mode)) target += std::string("/") + k_log_name;
        const bool there = stat(target.c_str(), &ds) == 0;
        *copied_to = target;
        // Device and inode show the same file under another path or link. Naming the log's own
        // folder as dest ends here too.
        if (there && ds.st_dev == ls.st_dev && ds.st_ino == ls.st_ino) {
            *why = target + " is the log itself";
        } else if (there && !S_ISREG(ds.st_mode)) {
            // A pipe or a device (a clipboard tool's, a terminal) takes the bytes.
            const int out = open(target.c_str(), O_WRONLY | O_CLOEXEC);
            if (out < 0) *why = target + ": " + strerror(errno);
            else {
                ok = copy_bytes(in, out, size, bytes, why);
                close(out);
            }
        } else {
            // Written beside the target and renamed over it: the copy is
            // whole or not there, and a file replaced keeps nothing of before.
            std::string temp = target + ".XXXXXX";
            // mkostemp replaces the X's in temp, so the later rename and unlink use the real name.
            // Being beside the target keeps the rename within one filesystem.
            const int out = mkostemp(temp.data(), O_CLOEXEC);
            if (out < 0) {
                *why = target + ": " + strerror(errno);
            } else {
                ok = copy_bytes(in, out, size, bytes, why);
                // The data is on disk before the rename gives it the final name.
                if (ok && fsync(out) != 0) {
                    *why = target + ": " + strerror(errno);
                    ok = false;
                }
                // close runs whether or not the copy worked, but its error is reported just when
                // no earlier reason stands.
                if (close(out) != 0 && ok) {
                    *why = target + ": " + strerror(errno);
                    ok = false;
                }
                if (ok && rename(temp.c_str(), target.c_str()) != 0) {
                    *why = target + ": " + strerror(errno);
                    ok = false;
                }
                if (!ok) unlink(temp.c_str());
            }
        }
    }
    close(in);
    if (!ok) *bytes = 0;
    return ok;
}
