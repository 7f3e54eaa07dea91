// The frame clock thread: vblank ticks, FIFO drains and paced presents.
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/core/diag_hooks.h"
#include "runtime/core/frame_clock.h"
#include "runtime/core/host_clock.h"
#include "runtime/core/switches.h"

// Runs the host side of the guest's display on one thread: it ticks vblank and flip at a fixed
// rate, feeds the guest's FIFO and presents a frame once the flip count has moved. frame_clock_run
// brings up the backend and reads the switches, then loops: wait, run the due ticks, and call
// present_step before each FIFO drain, whose answer picks a full or a sync drain, and again after
// it. The outside work goes through a frame_clock_services record, which must be installed before
// the thread starts. Another thread ends the loop by setting the stop flag, and the loop then does
// the shutdown itself.
std::atomic<uint32_t> s_frame_clock_stop{0};

namespace {

double idle_now_ms(void*) { return (double)ps3_mono_ns() / 1e6; }
void idle_sleep_ms(void*, uint32_t ms) { ps3_sleep_ms(ms); }
void idle_spin_until(void* u, double t) {
    while (idle_now_ms(u) < t) {
    }
}
// Has to be non-zero: frame_clock_run would otherwise stay in its background loop and never tick.
int idle_foreground(void*) { return 1; }
int idle_init(void*, uint32_t, uint32_t, const char*) { return 0; }
int idle_int(void*) { return 0; }
void idle_void(void*) {}
void idle_wait(void*, uint32_t ms) {
    if (ms) ps3_sleep_ms(ms);
    else sched_yield();
}
uint32_t idle_count(void*) { return 0; }

// Filled by position, so a change to the order of the fields in frame_clock_services needs the
// same change here.
const frame_clock_services k_idle = {
    nullptr,   idle_now_ms, idle_sleep_ms, idle_spin_until, idle_foreground, idle_init, idle_int,
    idle_void, idle_void,   idle_void,     idle_void,       idle_int,        idle_wait, idle_void,
    idle_void, idle_count,  idle_count,    idle_int,        idle_void,       idle_void, idle_void,
};
const frame_clock_services* s_services = &k_idle;

}  // namespace

void frame_clock_install(const frame_clock_services* sv) { s_services = sv ? sv : &k_idle; }

const frame_clock_services* frame_clock_services_in_force(void) { return s_services; }

// Atomic because ppu_boot_frames_presented may be asked from another thread; relaxed is enough, as
// the count publishes no other data. Forced presents are not counted.
static std::atomic<uint32_t> g_frames_presented{0};
static constexpr double s_qpc_freq2 = 1e9;  // ticks per second of the measurements

// Statistics of the "[FRAME]" line.
static double s_pres_s = 0;
static uint32_t s_pres_n = 0;
static double s_pump_s = 0;

uint32_t ppu_boot_frames_presented(void) { return g_frames_presented.load(std::memory_order_relaxed); }

void frame_clock_display_size(const char* internal, uint32_t* w, uint32_t* h) {
    long height = 720;
    if (internal && *internal) {
        char* end = nullptr;
        long v = strtol(internal, &end, 10);
        if (end == internal || v < 480 || v > 2160) {
            fprintf(stderr, "[output] PS3_INTERNAL=%s is not a height; using %dp\n", internal, 720);
            v = 720;
        }
        height = v;
    }
    // Both sizes come out even. The width is 16:9 rounded to the nearest even number: 720 gives 2
    // * (11528 / 18) = 1280, and 480 gives 2 * (7688 / 18) = 854.
    if (height & 1) height++;
    *h = (uint32_t)height;
    *w = 2u * (uint32_t)((16 * height + 8) / 18);
}

double frame_clock_cap_ms(const char* fps_cap) {
    long cap = 30;
    if (fps_cap) {
        char* end = nullptr;
        long v = strtol(fps_cap, &end, 10);
        // Text that is no number keeps 30, and so does a value outside 0 to 120. "60" gives 16.67
        // ms, "200" gives 33.33 ms, and "0" gives 0.0, which turns pacing off in present_step.
        if (end != fps_cap) cap = (v > 120 || v < 0) ? 30 : v;
    }
    return cap == 0 ? 0.0 : 1000.0 / (double)cap;
}

double frame_clock_tick_ms(const char* tick_hz) {
    const double fallback = 1000.0 / 60.0;
    if (!tick_hz) return fallback;
    char* end = nullptr;
    double v = strtod(tick_hz, &end);
    // Written as a negated range test so that a parsed "nan", which fails both comparisons, also
    // takes the fallback.
    if (end == tick_hz || !(v >= 30.0 && v <= 240.0)) return fallback;
    return 1000.0 / v;
}

namespace {

// Optional timing reports of presents, each switch read once.
struct present_reports {
    bool av_sync = false;
    bool metrics = false;
    FILE* times = nullptr;
    // window of the AV sync line
    double av_win_start = 0, av_last = 0, av_max = 0, av_sum = 0, av_pres_ms = 0;
    uint32_t av_n = 0;
    // intervals for metrics and the times file
    std::vector<double> intervals, ends;
    double last_end = 0;
    bool have_last = false;
};

struct clock_state {
    const frame_clock_services* sv;
    std::atomic<uint32_t>* stop;
    // A flip request has been noticed but not yet presented; it stays set while pacing holds the
    // frame back.
    bool pending = false;
    // The guest has flipped but the request count has not moved yet. While set, the loop skips its
    // wait and present_step asks for sync drains.
    bool flip_seen = false;
    uint32_t last_presented = 0;
    uint64_t flip_rec_flip = 0;
    // Earliest due time of the next paced present in ms; 0 until the first one has been made.
    double next_present = 0;
    double cap_ms = 0;
    // cutscene pacing window
    double av_window_start = 0, av_last_present = 0, av_max_interval = 0;
    uint32_t av_presents = 0;
    present_reports rep;
};

double now(const clock_state& st) { return st.sv->now_ms(st.sv->user); }

void report_present(clock_state& st, double end_ms, double dur_ms) {
    present_reports& r = st.rep;
    // The first present has no predecessor to measure from, so it only sets the starting points.
    if (!r.have_last) {
        r.have_last = true;
        r.last_end = end_ms;
        r.av_win_start = end_ms;
        return;
    }
    double interval = end_ms - r.last_end;
    r.last_end = end_ms;
    if (r.av_sync) {
        r.av_sum += interval;
        r.av_max = std::max(r.av_max, interval);
        r.av_pres_ms += dur_ms;
        r.av_n++;
        double win = end_ms - r.av_win_start;
        if (win >= 1000.0 && r.av_n > 0) {
            double fps = r.av_n * 1000.0 / win;
            fprintf(stderr,
                    "[AVSYNC][PACE] t=%.3fs real_fps=%.2f est_pres_fps=%.2f fg_disp=%llu mean_ms=%.2f max_ms=%.2f "
                    "pres_ms=%.2f wait_ms=%.2f interp=%d deferred=%u coalesced=%u delayed=%u\n",
                    0.0, fps, fps, 0ull, r.av_sum / r.av_n, r.av_max, r.av_pres_ms, 0.0, 0, 0u, 0u, 0u);
            r.av_win_start = end_ms;
            r.av_sum = r.av_max = r.av_pres_ms = 0;
            r.av_n = 0;
        }
    }
    if (r.metrics || r.times) {
        r.intervals.push_back(interval);
        r.ends.push_back(end_ms);
        // Works on blocks of 120 intervals, shared by the metrics line and the times file; both
        // vectors are emptied together so that their indexes keep matching.
        if (r.intervals.size() == 120) {
            if (r.metrics) {
                // Sorts a copy, because the times file below needs the intervals in the order they
                // happened.
                std::vector<double> s = r.intervals;
                std::sort(s.begin(), s.end());
                double sum = 0;
                for (double x : s) sum += x;
                // Percentiles by nearest rank: 95% of 120 is rank 114, hence index 113, and 99% is
                // 118.8, rounded up to rank 119, index 118.
                fprintf(stderr,
                        "[FRAME metrics] n=120 mean_ms=%.3f p50_ms=%.3f p95_ms=%.3f p99_ms=%.3f min_ms=%.3f max_ms=%.3f\n",
                        sum / 120.0, s[59], s[113], s[118], s[0], s[119]);
            }
            if (r.times) {
                for (size_t i = 0; i < 120; i++) {
                    double rec[2] = {r.ends[i], r.intervals[i]};
                    fwrite(rec, sizeof rec, 1, r.times);
                }
                fflush(r.times);
            }
            r.intervals.clear();
            r.ends.clear();
        }
    }
}

void cutscene_pacing(clock_state& st, double t) {
    // Outside a cutscene the window is wiped, so the gap between two scenes never counts as a long
    // interval. A start of 0 means that no window is open.
    if (!st.sv->realtime_cutscene_active(st.sv->user)) {
        st.av_window_start = st.av_last_present = st.av_max_interval = 0;
        st.av_presents = 0;
        return;
    }
    if (st.av_window_start == 0) {
        st.av_window_start = st.av_last_present = t;
        return;
    }
    st.av_max_interval = std::max(st.av_max_interval, t - st.av_last_present);
    st.av_last_present = t;
    st.av_presents++;
    if (t - st.av_window_start >= 2000.0) {
        fprintf(stderr, "[AV] scene_fps=%.2f max_ms=%.2f\n", st.av_presents * 1000.0 / (t - st.av_window_start),
                st.av_max_interval);
        st.av_window_start = t;
        st.av_presents = 0;
        st.av_max_interval = 0;
    }
}

// Decides whether to present; answers whether the drain that follows (before)
// may consume the whole FIFO, or (after) whether nothing waits any more.
bool present_step(clock_state& st, bool after_drain) {
    const frame_clock_services* sv = st.sv;
    // Read once up front: the count that makes the frame pending is the one recorded as presented
    // later, even if the guest requests more flips meanwhile.
    uint32_t c = sv->flip_request_count(sv->user);
    if (!st.pending) {
        st.flip_seen |= sv->take_flip_pending(sv->user) != 0;
        if (c != st.last_presented) {
            st.flip_rec_flip = c;
            st.pending = true;
            // The count has caught up with the flip, so the flip is now represented by the pending
            // frame.
            st.flip_seen = false;
        }
    }
    if (!st.pending) return !st.flip_seen;
    if (st.cap_ms > 0) {
        double t = now(st);
        // Up to 3 ms early is accepted; earlier than that the frame stays pending and the FIFO
        // gets a sync drain only.
        if (st.next_present != 0 && t < st.next_present - 3.0) return false;
        // Small lateness keeps the grid, while more than one period restarts it, so no burst of
        // catch-up presents follows. With a 33.3 ms cap and 1000 due, presenting at 1010 makes
        // 1033.3 the next time, but presenting at 1040 makes it 1073.3.
        if (st.next_present == 0 || t - st.next_present > st.cap_ms) st.next_present = t;
        st.next_present += st.cap_ms;
        cutscene_pacing(st, t);
    }
    double t0 = now(st);
    sv->backend_present(sv->user);
    double t1 = now(st);
    g_frames_presented.fetch_add(1, std::memory_order_relaxed);
    s_pres_s += (t1 - t0) / 1000.0;
    s_pres_n++;
    report_present(st, t1, t1 - t0);
    // Stores the count noted when the frame became pending. If the guest has moved on since, the
    // next call sees a difference and presents again.
    st.last_presented = (uint32_t)st.flip_rec_flip;
    st.pending = false;
    // After a drain the caller uses the answer only to allow a forced present, so the flip state
    // is left for the next call to read.
    if (after_drain) return true;
    st.flip_seen = sv->take_flip_pending(sv->user) != 0;
    if (st.flip_seen) return false;
    // A full drain is allowed only if no further request came in during the present.
    return sv->flip_request_count(sv->user) == st.last_presented;
}

// The backend goes last, after the video and audio users have stopped. Runs on the clock thread,
// even when the backend failed to start.
uint32_t shutdown_sequence(const frame_clock_services* sv) {
    sv->shutdown_video(sv->user);
    sv->audio_quit(sv->user);
    sv->backend_shutdown(sv->user);
    return 0;
}

void open_reports(present_reports& r) {
    const char* av = ps3_env_text("TELVORO_AV_SYNC_DEBUG");
    r.av_sync = av && *av && strcmp(av, "0") != 0;
    r.metrics = ps3_env_u64("FRAME_METRICS", 0) != 0;
    if (const char* path = ps3_env_text("FRAME_TIMES")) {
        r.times = fopen(path, "wb");
        if (!r.times) {
            fprintf(stderr, "[FRAME times] cannot open %s\n", path);
        } else {
            // The file is this 8-byte header followed by pairs of doubles, end time and interval
            // in ms, 16 bytes a pair.
            static const char magic[8] = {'F', 'T', 'I', 'M', 'E', '0', '1', '\0'};
            fwrite(magic, sizeof magic, 1, r.times);
            fflush(r.times);
        }
    }
}

}  // namespace

uint32_t frame_clock_run(const frame_clock_services* sv, std::atomic<uint32_t>* stop) {
    clock_state st;
    st.sv = sv;
    st.stop = stop;
    auto stopped = [&] { return stop->load(std::memory_order_acquire) != 0; };

    const char* title = ps3_env_text("PS3_TITLE");
    if (!title || !*title) title = "Telvoro: Vandrell";
    uint32_t w = 0, h = 0;
    frame_clock_display_size(ps3_env_text("PS3_INTERNAL"), &w, &h);
    printf("[output] guest display coordinates %ux%u\n", w, h);
    bool backend_ok = sv->backend_init(sv->user, w, h, title) == 0;
    printf("[rsx] %s backend init %s\n", "Metal", backend_ok ? "OK -- window open" : "FAILED");
    printf("[frame_clock] host tid=%lu\n", (unsigned long)pthread_self());
    fflush(stdout);

    st.cap_ms = frame_clock_cap_ms(ps3_env_text("PS3_FPS_CAP"));
    const double period = frame_clock_tick_ms(ps3_env_text("PS3_TICK_HZ"));
    open_reports(st.rep);
    if (stopped()) return shutdown_sequence(sv);

    double next_due = now(st);
    // Set 100 ms back so that the first forced present may happen at once.
    double last_forced = next_due - 100.0;
    double stats_start = next_due;
    uint64_t loops = 0, due_ticks = 0, pumps = 0, drains = 0;
    double drain_s = 0;

    auto drain = [&](bool full) {
        double t0 = now(st);
        if (full) sv->process_fifo(sv->user);
        else sv->process_fifo_sync(sv->user);
        drain_s += (now(st) - t0) / 1000.0;
        drains++;
    };
    auto forced_present = [&](bool after_ok) {
        double t = now(st);
        // Until the guest's first flip has been presented, the window is refreshed at most every
        // 100 ms; after that only present_step presents.
        if (after_ok && st.last_presented == 0 && t - last_forced >= 100.0) {
            sv->backend_present(sv->user);
            last_forced = t;
        }
    };
    auto pump = [&]() -> bool {
        double t0 = now(st);
        int r = sv->backend_pump_messages(sv->user);
        s_pump_s += (now(st) - t0) / 1000.0;
        pumps++;
        return r == 0;
    };

    for (;;) {
        loops++;
        // 1. Background: idle and keep the tick schedule from running up a debt.
        while (!sv->in_foreground(sv->user)) {
            sv->sleep_ms(sv->user, 16);
            // The schedule restarts from now, so coming back to the foreground owes one tick
            // instead of one for each period spent away.
            next_due = now(st);
            if (stopped()) return shutdown_sequence(sv);
        }
        // 2. Wait for the next tick, a paced present or a guest kick.
        double t = now(st);
        bool paced_waiting = st.pending && st.next_present != 0;
        // A held-back frame waits even if the FIFO has commands; otherwise waiting commands or a
        // seen flip send the loop straight on to draining.
        if (!st.flip_seen && (paced_waiting || !sv->fifo_has_commands(sv->user))) {
            double wait = next_due - t;
            if (paced_waiting) wait = std::min(wait, st.next_present - 3.0 - t);
            // The cast drops the fraction, so a wait of 5.7 ms asks for 5 and the rest is spun off
            // in a later pass. From 1.2 ms up the result is at least 1, and 8 ms is the longest
            // single wait.
            if (wait >= 1.2) sv->fifo_kick_wait(sv->user, (uint32_t)std::min(wait, 8.0));
            else if (wait > 0) sv->spin_until_ms(sv->user, t + wait);
        }
        // 3. Due ticks, at most four; a longer stall drops its backlog.
        t = now(st);
        if (t >= next_due) {
            // With a 16.67 ms period, being 40 ms late gives floor(2.4) + 1 = 3 ticks and moves
            // next_due 50 ms on, past t. Being 90 ms late gives 6: four run, and the schedule
            // restarts one period after t.
            uint64_t n = (uint64_t)std::floor((t - next_due) / period) + 1;
            uint64_t run = std::min<uint64_t>(n, 4);
            if (n <= 4) next_due += (double)n * period;
            else next_due = t + period;
            for (uint64_t i = 0; i < run; i++) {
                due_ticks++;
                // Once the pump reports a stop, the guest's vblank and flip ticks go on, but
                // draining and presenting end for good.
                if (backend_ok && !pump()) backend_ok = false;
                sv->tick_vblank(sv->user);
                sv->tick_flip(sv->user);
                if (backend_ok) {
                    drain(present_step(st, false));
                    forced_present(present_step(st, true));
                }
            }
        } else if (backend_ok) {
            // 4. Between ticks: keep the FIFO moving.
            drain(present_step(st, false));
            if (!pump()) {
                backend_ok = false;
                if (stopped()) return shutdown_sequence(sv);
                continue;
            }
            forced_present(present_step(st, true));
        }
        // 5. Statistics.
        t = now(st);
        double elapsed_ms = t - stats_start;
        if (elapsed_ms >= 2000.0 && drains > 0) {
            double secs = elapsed_ms / 1000.0;
            fprintf(stderr,
                    "[FRAME] outer/s=%.1f due/s=%.1f pump/s=%.0f drain/s=%.0f | drain %.3fs of %.2fs | wait %.3fs | "
                    "pres %.3fs (%u) | pump %.3fs%c",
                    loops / secs, due_ticks / secs, pumps / secs, drains / secs, drain_s, secs, 0.0, s_pres_s,
                    s_pres_n, s_pump_s, '\n');
            // Each line covers its own window, so the file-wide sums are cleared together with the
            // local counters.
            loops = due_ticks = pumps = drains = 0;
            drain_s = s_pres_s = s_pump_s = 0;
            s_pres_n = 0;
            stats_start = t;
        }
        // 6.
        sv->scene_state_tick(sv->user);
        if (stopped()) return shutdown_sequence(sv);
    }
}

uint32_t frame_clock(void* arg) {
    (void)arg;
    // The GCM side's spans (FIFO passes, flips, RSX waits) carry tid 0.
    PS3_DIAG(thread_name, 0, "frame clock");
    (void)s_qpc_freq2;
    // The record is read once here; a later frame_clock_install does not reach a loop that is
    // already running.
    return frame_clock_run(s_services, &s_frame_clock_stop);
}
