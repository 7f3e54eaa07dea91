/*
 * Ends a child process from a second thread and then checks, in the parent, the two files the
 * child left behind. The child records one trace span and one milestone, so each file's expected
 * text is known down to its counts.
 */
#include <pthread.h>

#include <string>

#include "fixtures.h"
#include "kit.h"
#include "runtime/diag/ps3_ftrace.h"
#include "runtime/diag/ps3_milestone.h"
#include "runtime/lv2/sysPrxForUser.h"

namespace {

// There is no return statement, so this relies on sys_process_exit not coming back.
void* exit_from_thread(void*) { sys_process_exit(4); }

// sys_process_exit skips the exit handlers, yet the tracer's file and the
// milestone log's last counts are written, also when another thread than
// the main one ends the process.
TEST(ProcessExit, WritesTheExitTimeDumpsBeforeTheProcessEnds) {
    kt::TempDir dir;
    const std::string trace = dir.path() + "/trace.txt", ms = dir.path() + "/ms.txt";
    // The switches are set inside the child, so the parent keeps its own settings. Status 90 means
    // the tracer never started recording, and 91 that the process outlived the exiting thread.
    EXPECT_EXIT(
        {
            kt::set_switch("PS3_FTRACE", ("0:1000:" + trace).c_str());
            kt::set_switch("PS3_MILESTONE_OUT", ms.c_str());
            kt::install_diagnostics();
            if (!ps3_ftrace_recording()) _exit(90);
            uint64_t now = ps3_ftrace_now_ns();
            ps3_ftrace_span(PS3_FT_RSX_SEM, 0x10, 2, 0, now, now + 1000);
            ps3_ms("sys:141");
            pthread_t t;
            pthread_create(&t, nullptr, exit_from_thread, nullptr);
            pthread_join(t, nullptr);
            _exit(91);
        },
        ::testing::ExitedWithCode(4), "\\[ftrace\\] wrote 1 spans \\(0 dropped\\)");

    // The switch's 0:1000 shows up in the header as microseconds: 1000 seconds are 1000000000.000.
    const std::string spans = kt::read_file(trace);
    EXPECT_EQ(spans.rfind("# ps3_ftrace start_us=0.000 end_us=1000000000.000 spans=1 dropped=0\n", 0), 0u) << spans;
    EXPECT_NE(spans.find("\n5 0 10 2 "), std::string::npos) << spans;
    const std::string log = kt::read_file(ms);
    const std::string tail = "# counts\ncount\tsys:141\t1\n# end\n";
    EXPECT_EQ(log.rfind("# kestrune milestone log v1\n1\tsys:141\n", 0), 0u) << log;
    ASSERT_GE(log.size(), tail.size()) << log;
    EXPECT_EQ(log.substr(log.size() - tail.size()), tail) << log;
}

}  // namespace
