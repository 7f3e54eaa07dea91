// The FPS and performance readout of a running game: a 0.5 s timer on the
// main queue that feeds the overlay's FPS label and, with advanced logs,
// writes "[PERF]" (and from the second sample on "[POWER]") lines every
// tenth tick. Process figures come from /proc: the resident set, the
// memory still available (MemAvailable, or less under a cgroup limit) and
// each thread's CPU time.
#pragma once

#include <cstdint>

class TelvoroTouchOverlay;

// Where the readout takes its time (media seconds) and the presented-frame
// count; the user data first.
struct perf_sources {
    void* user;
    double (*now)(void* user);
    uint32_t (*present_frames)(void* user);
};
// The renderer's counter on the media clock.
extern const perf_sources g_perf_sources_host;

struct perf_readout {
    const perf_sources* src;
    TelvoroTouchOverlay* overlay;
    const bool* guest_started;
    bool advanced;
    int timer;
    uint32_t last_present_frames;
    double last_fps_timestamp;
    uint32_t perf_log_ticks;
};

// startFPSTimerIfNeeded: stops a running timer, then starts one unless the
// overlay's label is hidden and advanced logs are off. True when started.
bool perf_readout_start(perf_readout* r, const perf_sources* src, TelvoroTouchOverlay* overlay,
                        const bool* guest_started, bool advanced);
void perf_readout_stop(perf_readout* r);
// One tick (what the timer runs).
void perf_readout_tick(perf_readout* r);

// The four busiest threads of the process since the last call (a thread
// seen first: since it started), in thousandths of one core, busiest first;
// empty slots are zero.
struct perf_hot_thread {
    uint64_t tid;
    int usage;
};
void perf_hot_threads(perf_hot_thread out[4]);
