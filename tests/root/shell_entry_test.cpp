// The process entry's diagnostic log and crash handlers, each case in a
// child process of its own (the log takes over the standard streams and a
// crash ends the process), and the application's foreground flag.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/crash_handlers.h"
#include "app/diag_log.h"
#include "app/telvoro_ios.h"
#include "child.h"
#include "kit.h"
#include "runtime/core/compat/win32.h"
#include "runtime/diag/ps3_guest_ptr_trap.h"

namespace {

void lk_write(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

void write_size(const std::string& path, uint64_t size) {
    std::ofstream out(path, std::ios::binary);
    out << std::string(size, 'o');
}

// A log of 2 MiB or more is moved aside at start; a smaller one is
// appended to; a new one is made with mode 0600. Both streams land in it,
// standard output line by line.
TEST(DiagLog, RotatesAtTwoMebibytesAndTakesBothStreams) {
    struct {
        int64_t before;  // -1: no log yet
        bool rotated;
    } cases[] = {{2097152, true}, {2097151, false}, {5000000, true}, {-1, false}, {0, false}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.before);
        kt::TempDir docs;
        const std::string log = docs.path() + "/TelvoroMetal.log";
        const std::string previous = docs.path() + "/TelvoroMetal.previous.log";
        if (c.before >= 0) write_size(log, (uint64_t)c.before);
        write_size(previous, 7);  // an older previous log is replaced
        const int st = kt::in_child([&] {
            if (!diag_log_open(docs.path().c_str())) _exit(3);
            if (!diag_log_path() || diag_log_path() != log) _exit(4);
            printf("out line\n");
            fprintf(stderr, "err line\n");
        });
        ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
        const std::string text = kt::file_text(log);
        const uint64_t kept = c.rotated || c.before < 0 ? 0 : (uint64_t)c.before;
        ASSERT_EQ(text.size(), kept + 18);
        EXPECT_EQ(text.substr(kept), "out line\nerr line\n");
        EXPECT_EQ(std::filesystem::file_size(previous), c.rotated ? (uint64_t)c.before : 7u);
        struct stat sb;
        ASSERT_EQ(stat(log.c_str(), &sb), 0);
        if (c.before < 0) {
            EXPECT_EQ(sb.st_mode & 0777, 0600u);
        }
    }
}

// When the large log cannot be moved aside the run appends to it, and the
// failure goes only to the system log, not into the file.
TEST(DiagLog, FailedRotationAppends) {
    kt::TempDir docs;
    const std::string log = docs.path() + "/TelvoroMetal.log";
    write_size(log, 2097152);
    std::filesystem::create_directories(docs.path() + "/TelvoroMetal.previous.log/busy");
    const int st = kt::in_child([&] {
        if (!diag_log_open(docs.path().c_str())) _exit(3);
        fprintf(stderr, "after\n");
    });
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    const std::string text = kt::file_text(log);
    ASSERT_EQ(text.size(), 2097152u + 6);
    EXPECT_EQ(text.substr(2097152), "after\n");
}

TEST(DiagLog, AFolderThatCannotHoldTheLogLeavesTheStreams) {
    const int st = kt::in_child([] {
        if (diag_log_open("/nonexistent/kestrune")) _exit(3);
        if (diag_log_path()) _exit(4);
    });
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

// Share Log copies the log as it stands to a file (made 0600, or replaced
// whole), into a folder, or to standard output; it refuses the log itself
// and a place it cannot write, leaving nothing behind, and says why.
TEST(DiagLog, ShareLogCopiesTheLogWholeOrNotAtAll) {
    enum dest_kind { NEW_FILE, OLD_FILE, FOLDER, STDOUT, THE_LOG, LINK_TO_LOG, MISSING_FOLDER, NO_LOG };
    const struct {
        dest_kind kind;
        bool ok;
        const char* why;  // the start of the reason
    } cases[] = {
        {NEW_FILE, true, ""},
        {OLD_FILE, true, ""},
        {FOLDER, true, ""},
        {STDOUT, true, ""},
        {THE_LOG, false, " is the log itself"},
        {LINK_TO_LOG, false, " is the log itself"},
        {MISSING_FOLDER, false, ": No such file or directory"},
        {NO_LOG, false, "there is no log at "},
    };
    const std::string body = "[launcher] first\n" + std::string(100000, 'x') + "\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        kt::TempDir docs, out;
        const std::string log = docs.path() + "/TelvoroMetal.log";
        if (c.kind != NO_LOG) lk_write(log, body);
        std::string dest = out.path() + "/copy.log", expect_at = dest;
        if (c.kind == OLD_FILE) lk_write(dest, std::string(300000, 'o'));
        if (c.kind == FOLDER) dest = out.path(), expect_at = out.path() + "/TelvoroMetal.log";
        if (c.kind == STDOUT) dest = "-", expect_at = "standard output";
        if (c.kind == THE_LOG) dest = log, expect_at = log;
        if (c.kind == LINK_TO_LOG) {
            ASSERT_EQ(symlink(log.c_str(), dest.c_str()), 0);
        }
        if (c.kind == MISSING_FOLDER) dest = out.path() + "/none/copy.log", expect_at = dest;
        std::string to, why;
        uint64_t bytes = 7;
        bool ok = false;
        {
            kt::StdCapture so(1);
            ok = diag_log_share(docs.path().c_str(), dest.c_str(), &to, &bytes, &why);
            const std::string printed = so.take();
            EXPECT_EQ(printed, c.kind == STDOUT ? body : "");
        }
        EXPECT_EQ(ok, c.ok) << why;
        EXPECT_EQ(bytes, c.ok ? body.size() : 0u);
        if (c.ok) {
            EXPECT_EQ(to, expect_at);
            if (c.kind != STDOUT) {
                EXPECT_EQ(kt::file_text(expect_at), body);
                struct stat sb;
                ASSERT_EQ(stat(expect_at.c_str(), &sb), 0);
                EXPECT_EQ(sb.st_mode & 0777, 0600u);
            }
        } else {
            const std::string want = c.kind == NO_LOG ? std::string(c.why) + log : expect_at + c.why;
            EXPECT_EQ(why.rfind(want, 0), 0u) << why;
        }
        if (c.kind != NO_LOG) {
            EXPECT_EQ(kt::file_text(log), body) << "the log is left as it was";
        }
        // Nothing but the copy: no temporary file is left behind.
        std::vector<std::string> left;
        for (const auto& e : std::filesystem::directory_iterator(out.path())) left.push_back(e.path().string());
        const size_t want_left = c.kind == NEW_FILE || c.kind == OLD_FILE || c.kind == FOLDER || c.kind == LINK_TO_LOG;
        EXPECT_EQ(left.size(), want_left);
    }
}

volatile bool g_never = false;

// Deep enough to run off any stack; the flag keeps it from being an
// endless recursion the compiler may see through.
__attribute__((noinline)) int overflow(int depth) {
    volatile char pad[512];
    pad[0] = (char)depth;
    if (g_never) return pad[0];
    return overflow(depth + 1) + pad[0];
}

volatile uintptr_t g_unmapped = 16;  // in the null page

}  // namespace

// Exported (the test links with its symbols exported), so the report can
// name it.
extern "C" __attribute__((noinline)) void kt_crash_store() { *reinterpret_cast<volatile int*>(g_unmapped) = 1; }

namespace {

__attribute__((noinline)) void bad_store() {
    kt_crash_store();
    asm volatile("");  // no tail call: this frame stays on the stack
}

DWORD overflow_thread(LPVOID) { return (DWORD)overflow(0); }
DWORD fault_thread(LPVOID) {
    bad_store();
    return 0;
}

// The crash report of a child that died: the fault line after
// "[CRASH] signal=11" and the frames after it.
struct crash_report {
    bool found = false;
    std::string fault;
    std::vector<std::string> frames;
};

crash_report report_in(const std::string& text) {
    crash_report r;
    const size_t at = text.find("\n[CRASH] signal=11\n");
    if (at == std::string::npos) return r;
    r.found = true;
    std::istringstream rest(text.substr(at + 19));
    std::getline(rest, r.fault);
    std::string line;
    while (std::getline(rest, line)) r.frames.push_back(line);
    return r;
}

bool names(const crash_report& r, const char* function) {
    for (const std::string& f : r.frames)
        if (f.find(std::string("(") + function + "+") != std::string::npos) return true;
    return false;
}

// SIGSEGV on the main thread, on a runtime thread and on a foreign one,
// and a runtime thread that overflows its stack: each writes the crash
// line, the fault address with the thread's name, and at most 64 frames
// named by their functions into the log, then dies of SIGSEGV. The
// runtime's own handlers, installed later, pass the faults they do not own
// on.
TEST(CrashHandler, ReportsFaultsAndStackOverflowThenDiesOfTheSignal) {
    enum where { MAIN, RUNTIME_THREAD, FOREIGN_THREAD, OVERFLOW };
    for (where w : {MAIN, RUNTIME_THREAD, FOREIGN_THREAD, OVERFLOW}) {
        SCOPED_TRACE(w);
        kt::TempDir docs;
        const int st = kt::in_child([&] {
            if (!diag_log_open(docs.path().c_str())) _exit(3);
            crash_handlers_install();
            AddVectoredExceptionHandler(1, [](PEXCEPTION_POINTERS) -> LONG { return 0; });
            switch (w) {
                case MAIN: bad_store(); break;
                case RUNTIME_THREAD:
                case OVERFLOW: {
                    HANDLE t = CreateThread(nullptr, w == OVERFLOW ? 256 * 1024 : 0,
                                            w == OVERFLOW ? overflow_thread : fault_thread, nullptr, 0, nullptr);
                    WaitForSingleObject(t, INFINITE);
                    break;
                }
                case FOREIGN_THREAD:
                    std::thread([] {
                        pthread_setname_np(pthread_self(), "kt foreign");
                        bad_store();
                    }).join();
                    break;
            }
            _exit(5);
        });
        ASSERT_TRUE(WIFSIGNALED(st)) << st;
        EXPECT_EQ(WTERMSIG(st), SIGSEGV);
        const std::string log = kt::file_text(docs.path() + "/TelvoroMetal.log");
        const crash_report r = report_in(log);
        EXPECT_TRUE(r.found) << log;
        EXPECT_EQ(r.fault.rfind("[CRASH] fault address 0x", 0), 0u) << log;  // a fault, not a signal sent
        EXPECT_NE(r.fault.find("' (tid "), std::string::npos) << log;
        EXPECT_GE(r.frames.size(), 1u);
        EXPECT_LE(r.frames.size(), 64u);
        if (w != OVERFLOW) {
            EXPECT_EQ(r.fault.rfind("[CRASH] fault address 0x10 in thread '", 0), 0u) << log;
            EXPECT_TRUE(names(r, "kt_crash_store")) << log;
        }
        if (w == FOREIGN_THREAD) {
            EXPECT_NE(r.fault.find(" in thread 'kt foreign' "), std::string::npos) << log;
        }
    }
}

// With the crash handlers in place a runtime handler that owns a fault
// still mends it and the code goes on; the guest-pointer trap still names
// its guest address before the crash report.
TEST(CrashHandler, RuntimeHandlersStillRecoverAndReport) {
    static void* s_page;
    kt::TempDir docs;
    int st = kt::in_child([&] {
        if (!diag_log_open(docs.path().c_str())) _exit(3);
        crash_handlers_install();
        s_page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        AddVectoredExceptionHandler(1, [](PEXCEPTION_POINTERS ep) -> LONG {
            if (ep->ExceptionRecord->ExceptionInformation[1] != (ULONG_PTR)s_page) return 0;
            mprotect(s_page, 4096, PROT_READ | PROT_WRITE);
            return EXCEPTION_CONTINUE_EXECUTION;
        });
        *static_cast<volatile int*>(s_page) = 42;
        fprintf(stderr, "recovered %d\n", *static_cast<volatile int*>(s_page));
    });
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    EXPECT_EQ(kt::file_text(docs.path() + "/TelvoroMetal.log"), "recovered 42\n");

    kt::TempDir docs2;
    st = kt::in_child([&] {
        if (!diag_log_open(docs2.path().c_str())) _exit(3);
        crash_handlers_install();
        ps3_install_guest_ptr_trap();
        g_unmapped = 0x30000040;
        bad_store();
        _exit(5);
    });
    ASSERT_TRUE(WIFSIGNALED(st)) << st;
    EXPECT_EQ(WTERMSIG(st), SIGSEGV);
    const std::string text = kt::file_text(docs2.path() + "/TelvoroMetal.log");
    const size_t named = text.find("UNTRANSLATED GUEST POINTER: access of guest 0x30000040");
    EXPECT_NE(named, std::string::npos) << text;
    EXPECT_GT(text.find("[CRASH] signal=11"), named) << text;
}

// An exception nobody catches is reported with its type and text, then the
// abort that follows is reported as a crash of its own.
TEST(CrashHandler, UncaughtExceptionIsReported) {
    kt::TempDir docs;
    const int st = kt::in_child([&] {
        if (!diag_log_open(docs.path().c_str())) _exit(3);
        crash_handlers_install();
        std::thread([] { throw std::runtime_error("no game data"); }).join();
        _exit(5);
    });
    ASSERT_TRUE(WIFSIGNALED(st)) << st;
    EXPECT_EQ(WTERMSIG(st), SIGABRT);
    const std::string text = kt::file_text(docs.path() + "/TelvoroMetal.log");
    const size_t at = text.find("\n[CRASH] NSException std::runtime_error: no game data\n");
    EXPECT_NE(at, std::string::npos) << text;
    EXPECT_GT(text.find("\n[CRASH] signal=6\n"), at) << text;
}

}  // namespace

namespace {

// Resigning active leaves the foreground (the frame clock stops drawing)
// and becoming active enters it again.
TEST(Foreground, ResignAndBecomeActive) {
    EXPECT_EQ(telvoro_ios_in_foreground(), 1) << "a process starts as if active";
    telvoro_ios_will_resign_active();
    EXPECT_EQ(telvoro_ios_in_foreground(), 0);
    telvoro_ios_did_become_active();
    EXPECT_EQ(telvoro_ios_in_foreground(), 1);
    telvoro_ios_set_foreground(7);
    EXPECT_EQ(telvoro_ios_in_foreground(), 1) << "any non-zero value is the foreground";
}

}  // namespace
