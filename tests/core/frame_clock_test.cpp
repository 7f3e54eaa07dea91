/*
 * Runs the frame clock on virtual time and checks when it ticks vblanks, drains commands, pumps
 * messages and presents. services_for points the clock's services at a fake_rsx, whose time moves
 * as the callbacks add to it, so seconds pass without real waiting. run_for sets the end; each
 * scene tick lets on_tick act as the guest, then raises the stop flag once the end is reached.
 * After the run the tests judge the recorded times. The settings tests call the parsing functions
 * directly.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "kit.h"
#include "runtime/core/frame_clock.h"

namespace {

// A virtual monotonic clock and recorders for every service the clock calls.
struct fake_rsx {
    double t = 1000.0;
    // Has to be set before a run: left at 0, the first scene tick would already raise the stop.
    double end_at = 0;            // the stop flag rises once t passes this
    std::atomic<uint32_t> stop{0};
    uint32_t flips = 0;           // guest flip requests so far
    uint32_t flip_pending = 0;
    // The default range from -1 to -1 is empty, so the fake stays in the foreground.
    double bg_from = -1, bg_to = -1;  // in the background over [bg_from, bg_to)
    int init_result = 0;
    std::vector<double> presents, vblanks;
    std::vector<std::string> calls;  // shutdown order
    uint32_t full_drains = 0, sync_drains = 0;
    std::function<void(fake_rsx&)> on_tick;  // the guest's activity, per scene tick
    // A negative time switches the stall off, as it does for the pump failure below.
    double stall_once_at = -1, stall_ms = 0;
    double pump_fails_from = -1;           // the pump answers failure from then on
    bool fifo_busy = false;                // the guest always has commands queued
    double kick_overshoot = 0;             // a kick wait passes this much longer
    std::vector<double> pumps, drains;     // when they happened
};

// The services get their state as an untyped user pointer; this turns it back into the fake.
fake_rsx* F(void* u) { return static_cast<fake_rsx*>(u); }

// The result keeps the address of f, so f must outlive every run that uses it.
frame_clock_services services_for(fake_rsx& f) {
    frame_clock_services s{};
    s.user = &f;
    s.now_ms = [](void* u) { return F(u)->t; };
    s.sleep_ms = [](void* u, uint32_t ms) { F(u)->t += ms; };
    // Moves time forward to the deadline, and leaves it alone if the deadline has passed, so the
    // clock stays monotonic.
    s.spin_until_ms = [](void* u, double when) { if (when > F(u)->t) F(u)->t = when; };
    s.in_foreground = [](void* u) {
        fake_rsx* f = F(u);
        return (f->t >= f->bg_from && f->t < f->bg_to) ? 0 : 1;
    };
    s.backend_init = [](void* u, uint32_t, uint32_t, const char*) { return F(u)->init_result; };
    s.backend_pump_messages = [](void* u) {
        fake_rsx* f = F(u);
        // Recorded before the answer is given, so a failing pump is in the list too and its time
        // can be compared with the other records.
        f->pumps.push_back(f->t);
        return f->pump_fails_from >= 0 && f->t >= f->pump_fails_from ? 1 : 0;
    };
    // Notes the start of the present and then charges 0.25 ms for it, so presenting takes time
    // from the schedule.
    s.backend_present = [](void* u) { F(u)->presents.push_back(F(u)->t); F(u)->t += 0.25; };
    s.backend_shutdown = [](void* u) { F(u)->calls.push_back("backend_shutdown"); };
    s.tick_vblank = [](void* u) { F(u)->vblanks.push_back(F(u)->t); };
    s.tick_flip = [](void*) {};
    s.fifo_has_commands = [](void* u) {
        fake_rsx* f = F(u);
        if (!f->fifo_busy) return 0;
        // Without this step a guest that is never idle would keep the time still, and the next
        // deadline would not come.
        f->t += 0.1;  // a busy guest's time still passes
        return 1;
    };
    // A wait of 0 ms still moves time by 0.01, so a loop that polls with zero waits makes progress
    // too.
    s.fifo_kick_wait = [](void* u, uint32_t ms) { F(u)->t += (ms ? ms : 0.01) + F(u)->kick_overshoot; };
    s.process_fifo = [](void* u) {
        fake_rsx* f = F(u);
        f->full_drains++;
        f->drains.push_back(f->t);
        // The stall happens inside a full drain, once: the time jumps by stall_ms and the trigger
        // is disarmed.
        if (f->stall_once_at >= 0 && f->t >= f->stall_once_at) {
            f->t += f->stall_ms;
            f->stall_once_at = -1;
        }
    };
    s.process_fifo_sync = [](void* u) {
        F(u)->sync_drains++;
        // Shares the drains list with the full drain, so that list holds both kinds in order of
        // time; the two counters tell them apart.
        F(u)->drains.push_back(F(u)->t);
    };
    s.flip_request_count = [](void* u) { return F(u)->flips; };
    s.take_flip_pending = [](void* u) { uint32_t p = F(u)->flip_pending; F(u)->flip_pending = 0; return p; };
    s.realtime_cutscene_active = [](void*) { return 0; };
    s.shutdown_video = [](void* u) { F(u)->calls.push_back("shutdown_video"); };
    s.audio_quit = [](void* u) { F(u)->calls.push_back("audio_quit"); };
    s.scene_state_tick = [](void* u) {
        fake_rsx* f = F(u);
        // The guest acts before the end is checked, so it also gets its turn on the last tick.
        // During a run nothing else raises the stop, so a run ends only if the clock keeps making
        // scene ticks.
        if (f->on_tick) f->on_tick(*f);
        if (f->t >= f->end_at) f->stop.store(1);
    };
    return s;
}

// Runs from the fake's present time for ms of virtual time; the clock's standard output is
// captured to keep it out of the test log.
void run_for(fake_rsx& f, double ms) {
    f.end_at = f.t + ms;
    frame_clock_services s = services_for(f);
    kt::StdCapture out(1);
    EXPECT_EQ(frame_clock_run(&s, &f.stop), 0u);
}

TEST(FrameClockSettings, DisplaySize) {
    // Unset and empty give 720p silently, while out-of-range or non-numeric text adds a message.
    // An odd height becomes even: 1081 gives 1082, and 1082 * 16 / 9 = 1923.6 goes up to the even
    // width 1924.
    struct { const char* v; uint32_t w, h; bool msg; } cases[] = {
        {nullptr, 1280, 720, false}, {"", 1280, 720, false}, {"1080", 1920, 1080, false},
        {"2160", 3840, 2160, false}, {"1081", 1924, 1082, false}, {"479", 1280, 720, true},
        {"2161", 1280, 720, true},   {"tall", 1280, 720, true},
    };
    for (auto& c : cases) {
        kt::StdCapture err(2);
        uint32_t w = 0, h = 0;
        frame_clock_display_size(c.v, &w, &h);
        std::string e = err.take();
        EXPECT_EQ(w, c.w) << (c.v ? c.v : "unset");
        EXPECT_EQ(h, c.h) << (c.v ? c.v : "unset");
        // Cases with a message have a non-null v, which the string concatenation below relies on.
        if (c.msg) {
            EXPECT_EQ(e, std::string("[output] PS3_INTERNAL=") + c.v + " is not a height; using 720p\n");
        } else {
            EXPECT_EQ(e, "");
        }
    }
}

TEST(FrameClockSettings, CapAndTickRate) {
    // The cap is in frames per second and the result in milliseconds per frame. 0 means no cap,
    // 120 is still accepted, and 121 or -5 falls back to 30 a second.
    struct { const char* v; double ms; } caps[] = {
        {nullptr, 1000.0 / 30}, {"0", 0}, {"121", 1000.0 / 30}, {"-5", 1000.0 / 30},
        {"60", 1000.0 / 60}, {"120", 1000.0 / 120},
    };
    for (auto& c : caps) EXPECT_DOUBLE_EQ(frame_clock_cap_ms(c.v), c.ms) << (c.v ? c.v : "unset");
    // The tick rate is accepted from 30 to 240 Hz; 29.9, 241 and plain text fall back to 60 Hz, or
    // 16.67 ms.
    struct { const char* v; double ms; } ticks[] = {
        {nullptr, 16.666666666666668}, {"29.9", 16.666666666666668}, {"240", 1000.0 / 240},
        {"30", 1000.0 / 30}, {"241", 16.666666666666668}, {"fast", 16.666666666666668},
    };
    for (auto& c : ticks) EXPECT_DOUBLE_EQ(frame_clock_tick_ms(c.v), c.ms) << (c.v ? c.v : "unset");
}

TEST(FrameClock, StopBeforeStartShutsDownInOrder) {
    fake_rsx f;
    // With the stop already raised, the backend is still opened and then shut down, but no vblank
    // is ticked in between.
    f.stop.store(1);
    frame_clock_services s = services_for(f);
    kt::StdCapture out(1);
    EXPECT_EQ(frame_clock_run(&s, &f.stop), 0u);
    std::string o = out.take();
    EXPECT_NE(o.find("[output] guest display coordinates 1280x720\n"), std::string::npos);
    EXPECT_NE(o.find("[rsx] Metal backend init OK -- window open\n"), std::string::npos);
    // The list compares order as well as content: video first, then audio, and the backend last.
    EXPECT_EQ(f.calls, (std::vector<std::string>{"shutdown_video", "audio_quit", "backend_shutdown"}));
    EXPECT_TRUE(f.vblanks.empty());
}

TEST(FrameClock, TicksAtTheRateWithoutFlipsPresentsEvery100ms) {
    fake_rsx f;
    run_for(f, 1000.0);
    // 60 Hz over a virtual second.
    EXPECT_NEAR((double)f.vblanks.size(), 60.0, 2.0);
    for (size_t i = 1; i < f.vblanks.size(); i++)
        EXPECT_NEAR(f.vblanks[i] - f.vblanks[i - 1], 1000.0 / 60, 1.0);
    // Until the first flip the current frame is shown about every 100 ms.
    EXPECT_NEAR((double)f.presents.size(), 10.0, 1.0);
    // The 0.1 ms of slack absorbs the rounding of the added-up virtual times.
    for (size_t i = 1; i < f.presents.size(); i++) EXPECT_GE(f.presents[i] - f.presents[i - 1], 99.9);
    EXPECT_EQ(ppu_boot_frames_presented(), 0u) << "forced presents are not guest frames";
}

TEST(FrameClock, AfterTheFirstFlipPresentsOnlyOnFlips) {
    fake_rsx f;
    double start = f.t;
    int requested = 0;
    double first_flip = 0;
    f.on_tick = [&](fake_rsx& r) {
        // five flips, 200 ms apart, from 300 ms on
        double rel = r.t - start;
        // Requests fall at the first scene tick at or after 300, 500, 700, 900 and 1100 ms. The
        // run lasts until 1500, which leaves time for the last one to be shown.
        if (requested < 5 && rel >= 300.0 + 200.0 * requested) {
            if (!requested) first_flip = r.t;
            r.flips++;
            requested++;
        }
    };
    run_for(f, 1500.0);
    EXPECT_EQ(requested, 5);
    EXPECT_EQ(ppu_boot_frames_presented(), 5u);
    size_t after_first = 0;
    // Adds 1 for each present at or after the first flip. Presents forced every 100 ms would add
    // about a dozen to the five.
    for (double p : f.presents) after_first += p >= first_flip;
    EXPECT_EQ(after_first, 5u) << "no forced presents once the guest flips";
}

TEST(FrameClock, CapPacesFlipsAndZeroRemovesIt) {
    struct { const char* cap; double lo, hi; } cases[] = {
        {"30", 28, 32},  // the guest flips at 60 Hz; the cap shows 30 a second
        {"0", 55, 62},   // every flip as soon as it is seen
    };
    for (auto& c : cases) {
        kt::set_switch("PS3_FPS_CAP", c.cap);
        fake_rsx f;
        // Requests one flip for each vblank, so the guest offers 60 frames in the virtual second.
        f.on_tick = [](fake_rsx& r) {
            if (r.vblanks.size() > r.flips) r.flips = (uint32_t)r.vblanks.size();
        };
        // Taken as a base because the counter is not reset between the two cases; the difference
        // belongs to this run.
        uint32_t before = ppu_boot_frames_presented();
        run_for(f, 1000.0);
        double shown = ppu_boot_frames_presented() - before;
        EXPECT_GE(shown, c.lo) << "cap " << c.cap;
        EXPECT_LE(shown, c.hi) << "cap " << c.cap;
        if (std::string(c.cap) == "30") {
            EXPECT_GT(f.sync_drains, 0u) << "a waiting flip only drains sync methods";
        }
    }
    // Clears the switch so that the tests after this one run with the default cap.
    kt::set_switch("PS3_FPS_CAP", nullptr);
}

TEST(FrameClock, StallRunsFourTicksAndResumesOnePeriodAfterNow) {
    fake_rsx f;
    const double period = 1000.0 / 60;
    f.stall_once_at = f.t + 200.0;
    // Ten periods, about 167 ms: well over the search threshold of five periods, and more missed
    // ticks than the four the clock makes up.
    f.stall_ms = 10 * period;
    run_for(f, 600.0);
    // find the gap of the stall
    size_t gap = 0;
    // gap becomes the index of the first vblank after the stall. The loop starts at 1, so 0 still
    // means that none was found.
    for (size_t i = 1; i < f.vblanks.size(); i++)
        if (f.vblanks[i] - f.vblanks[i - 1] > 5 * period) gap = i;
    ASSERT_GT(gap, 0u);
    // four ticks back to back at the end of the stall, then one period later
    ASSERT_GT(f.vblanks.size(), gap + 4);
    // Ticks gap to gap + 3 make up for the stall almost at once. The fifth then comes one period
    // after the first of them, and the other missed ticks are dropped.
    EXPECT_LT(f.vblanks[gap + 3] - f.vblanks[gap], 2.0);
    EXPECT_NEAR(f.vblanks[gap + 4] - f.vblanks[gap], period, 1.5);
}

TEST(FrameClock, BackgroundIdlesWithoutTicksAndRestartsTheSchedule) {
    fake_rsx f;
    double start = f.t;
    f.bg_from = start + 200.0;
    f.bg_to = start + 3200.0;
    run_for(f, 3500.0);
    size_t during = 0, after = 0;
    double first_after = 0;
    for (double v : f.vblanks) {
        double rel = v - start;
        // The 20 ms after the switch to the background leave room for a tick that was already
        // under way.
        if (rel > 220.0 && rel < 3200.0) during++;
        if (rel >= 3200.0) {
            if (!after) first_after = rel;
            after++;
        }
    }
    EXPECT_EQ(during, 0u);
    EXPECT_NEAR(first_after, 3200.0, 20.0) << "the next tick starts from the return";
    // 300 ms of foreground remain, about 18 ticks; making up for the 3000 ms away would add some
    // 180 more.
    EXPECT_NEAR((double)after, 300.0 / (1000.0 / 60), 3.0) << "no burst of missed vblanks";
}

TEST(FrameClock, FailedBackendTicksWithoutDrainsOrPresents) {
    fake_rsx f;
    f.init_result = -1;
    // Flips are already requested, so there is something to present, and an empty list shows that
    // the failed backend held it back.
    f.flips = 3;
    f.end_at = f.t + 300.0;
    frame_clock_services s = services_for(f);
    kt::StdCapture out(1);
    frame_clock_run(&s, &f.stop);
    EXPECT_NE(out.take().find("[rsx] Metal backend init FAILED\n"), std::string::npos);
    EXPECT_GT(f.vblanks.size(), 10u);
    EXPECT_TRUE(f.presents.empty());
    EXPECT_EQ(f.full_drains + f.sync_drains, 0u);
}

// A pump that answers failure ends the backend's part of the session, on a
// tick or between ticks: no further pump, drain or present, while vblanks
// keep ticking until the stop.
TEST(FrameClock, AFailedPumpLeavesTicksWithoutBackendCalls) {
    struct {
        const char* what;
        bool busy;
        double overshoot;  // waits that pass the deadline leave no time between ticks
        double fails_after;
    } cases[] = {{"an idle guest: the pump of a tick fails", false, 1.0, 200.0},
                 {"a busy guest: a pump between ticks fails", true, 0, 205.0}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        fake_rsx f;
        f.fifo_busy = c.busy;
        f.kick_overshoot = c.overshoot;
        f.pump_fails_from = f.t + c.fails_after;
        run_for(f, 600.0);
        ASSERT_FALSE(f.pumps.empty());
        const double failed_at = f.pumps.back();
        EXPECT_GE(failed_at, f.pump_fails_from);
        // The failure has to be met within 20 ms, a little more than one tick, so the failing pump
        // is the first one after the set time.
        EXPECT_LT(failed_at, f.pump_fails_from + 20.0);
        size_t failing = 0;
        for (double p : f.pumps) failing += p >= f.pump_fails_from;
        EXPECT_EQ(failing, 1u) << "no pump after the one that failed";
        // A tick pumps before its vblank and its drain; between ticks the
        // drain comes first.
        auto at = [&](const std::vector<double>& v) { return std::count(v.begin(), v.end(), failed_at) != 0; };
        // The pump itself takes no virtual time, so whatever ran in the same step carries exactly
        // the same time and equality is a valid test. In the idle case that is the tick's vblank,
        // in the busy case the drain before the pump.
        EXPECT_EQ(at(f.vblanks), !c.busy);
        EXPECT_EQ(at(f.drains), c.busy);
        // A drain may share the failing pump's time, as it does for the busy guest, but a present
        // must be strictly earlier.
        for (double d : f.drains) EXPECT_LE(d, failed_at);
        for (double p : f.presents) EXPECT_LT(p, failed_at);
        size_t later_vblanks = 0;
        for (double v : f.vblanks) later_vblanks += v > failed_at;
        // Vblanks go on to the end of the run: 400 ms give about 24 ticks in the idle case and 395
        // ms nearly as many in the busy one.
        EXPECT_NEAR((double)later_vblanks, (600.0 - c.fails_after) / (1000.0 / 60), 3.0);
    }
}

TEST(FrameClock, FrameTimesFile) {
    kt::TempDir dir;
    std::string path = dir.path() + "/times.bin";
    kt::set_switch("FRAME_TIMES", path.c_str());
    // Without a cap each flip is shown as it is seen, so the recorded intervals equal the tick
    // period of 16.67 ms.
    kt::set_switch("PS3_FPS_CAP", "0");
    fake_rsx f;
    f.on_tick = [](fake_rsx& r) { r.flips = (uint32_t)r.vblanks.size(); };
    run_for(f, 2600.0);  // about 150 flips: one block of 120 intervals
    FILE* fp = fopen(path.c_str(), "rb");
    ASSERT_NE(fp, nullptr);
    char magic[8];
    ASSERT_EQ(fread(magic, 1, 8, fp), 8u);
    // The eighth byte is a zero, so both strings are built with an explicit length.
    EXPECT_EQ(std::string(magic, 8), std::string("FTIME01\0", 8));
    // Room for two blocks of 120 two-number records, 480 values; reading exactly 240 shows that
    // the unfinished second block was not written.
    std::vector<double> recs(240 * 2);
    size_t n = fread(recs.data(), sizeof(double), recs.size(), fp);
    fclose(fp);
    ASSERT_EQ(n, 240u) << "exactly one block of 120 records";
    // The second number of each record is the interval in milliseconds; the first must rise from
    // record to record.
    for (size_t i = 0; i < 120; i++) EXPECT_NEAR(recs[2 * i + 1], 1000.0 / 60, 1.5) << i;
    for (size_t i = 1; i < 120; i++) EXPECT_GT(recs[2 * i], recs[2 * i - 2]);
}

TEST(FrameClock, FrameTimesUnwritableIsReported) {
    kt::set_switch("FRAME_TIMES", "/nonexistent-dir/x/times.bin");
    fake_rsx f;
    // Captures standard error while run_for captures standard output, so the two don't meet.
    // run_for also checks that the run still ends with 0 without the file.
    kt::StdCapture err(2);
    run_for(f, 50.0);
    EXPECT_NE(err.take().find("[FRAME times] cannot open /nonexistent-dir/x/times.bin\n"), std::string::npos);
}

}  // namespace
