// The bundled demo guest, run by the application on its game folder: the
// start-up road in order, the threaded counter exact; and the same program
// under qemu-ppc64 printing the same results, apart from timings.
#include <string>
#include <vector>

#include "demo_run.h"

namespace {

using namespace demo;

TEST_F(Demo, StartUpRoadRunsInOrderAndEndsTheProcess) {
    const run_output& r = demo_run();
    EXPECT_EQ(r.status, 0) << r.text;
    // Each step, in the order the road takes them.
    const char* const road[] = {
        "=== kestrune game runner ===",
        "[cellGame] title id from PARAM.SFO ('*/PS3_GAME/PARAM.SFO'): 'KXPA41862'",
        "[crt] sys_initialize_tls: block 0x0E000000, r13=0x0E007000 (seg 0x*+*, mem *)",
        "[LWM] create #1 lwm=0x* attr=0x*",  // the library's memory, stream and exit locks
        "[LWM] create #2 lwm=0x* attr=0x*",
        "[LWM] create #3 lwm=0x* attr=0x*",
        "[hle] unresolved NID 0x42B23552",
        "[hle] unresolved NID 0x42B23552",
        "[demo] main: argc=1 argv[0]=/dev_bdvd/PS3_GAME/USRDIR/EBOOT.BIN argv[1]=null",
        "[demo] constructors ran before main: first second",
        "[demo] done: every check held",
        "[sysPrxForUser] sys_prx_exitspawn_with_level() - no-op",
        "[demo] destructor ran after main",
        "[LWM] destroy #2 lwm=0x* r4=0x* r5=0x*",  // the library's end
        "[LWM] destroy #3 lwm=0x* r4=0x* r5=0x*",
        "[LWM] destroy #4 lwm=0x* r4=0x* r5=0x*",
        "[sysPrxForUser] sys_process_exit(code=0)",
    };
    const char* missing = first_step_missing(r.text, road);
    ASSERT_EQ(missing, nullptr) << "missing, or out of order: " << missing << "\n" << r.text;
    std::vector<std::string> lines = lines_of(r.text);
    // Of the three module records only the two in use reach the unnamed
    // import; the process ends inside sys_process_exit, so the entry never
    // returns to the runner.
    size_t unnamed = 0;
    for (const std::string& l : lines) unnamed += l == "[hle] unresolved NID 0x42B23552";
    EXPECT_EQ(unnamed, 2u) << r.text;
    EXPECT_EQ(r.text.find("[boot] ppu_run returned"), std::string::npos) << r.text;
}

TEST_F(Demo, ThreadedCounterIsExactAndEveryCheckHolds) {
    const run_output& r = demo_run();
    std::vector<std::string> results = results_of(r.text);
    auto has = [&](const std::string& line) {
        for (const std::string& l : results)
            if (l == line) return true;
        return false;
    };
    EXPECT_TRUE(has("[demo] threads: counter = 10000 (expected 10000), exit statuses sum to 10000, distinct thread "
                    "ids: yes"))
        << r.text;
    EXPECT_TRUE(has("[demo] threads: main thread's thread-local value kept: yes")) << r.text;
    EXPECT_TRUE(has("[demo] heap: sieve of 100000 bytes: 9592 primes below 100000")) << r.text;
    EXPECT_TRUE(has("[demo] time: slept 20000 us; system time advanced at least that: yes; time base advanced: yes"))
        << r.text;
    EXPECT_TRUE(has("[demo] done: every check held")) << r.text;
    EXPECT_NE(r.text.find("[demo] timing: system time +"), std::string::npos) << r.text;
}

TEST_F(Demo, AsksWhatItWasBootedFrom) {
    const run_output& r = demo_run();
    const std::vector<std::string> lines = lines_of(r.text);
    std::vector<std::string> game;
    for (const std::string& l : lines)
        if (l.rfind("[demo] game:", 0) == 0) game.push_back(l);
    EXPECT_EQ(game, (std::vector<std::string>{
                        "[demo] game: boot check type 1, dir KXPA41862",
                        "[demo] game: content /dev_bdvd/PS3_GAME, data /dev_bdvd/PS3_GAME/USRDIR, title 'kestrune demo'",
                    }))
        << r.text;
}

TEST_F(Demo, SameResultsAsTheLinuxBuildUnderQemu) {
    const run_output& lx = linux_run();
    EXPECT_EQ(lx.status, 0) << lx.text;
    EXPECT_NE(lx.text.find("[demo] timing: system time +"), std::string::npos) << lx.text;
    std::vector<std::string> expected = results_of(lx.text);
    ASSERT_GE(expected.size(), 10u) << lx.text;
    EXPECT_EQ(results_of(demo_run().text), expected) << demo_run().text;
}

}  // namespace
