// The frame clock: the host thread that plays the RSX and the display's
// vertical blank. It ticks vblank and flip completion at a fixed rate, drains
// the guest's command FIFO and presents a frame when the guest has asked for
// a new flip, no more often than the frame-rate cap allows.
#pragma once

#include <atomic>
#include <cstdint>

// What the frame clock calls, in the order of a tick. The composition root
// installs the real table (the GCM layer, the Metal backend, the shell, the
// title hooks and the media libraries); tests bind a virtual clock and
// recorders. With none installed the clock only keeps time: the host's
// monotonic clock and sleeps, always in the foreground, nothing to tick,
// drain or present.
struct frame_clock_services {
    void* user;
    double (*now_ms)(void* user);                 // monotonic milliseconds
    void (*sleep_ms)(void* user, uint32_t ms);     // background idling
    void (*spin_until_ms)(void* user, double t);  // short waits, spun
    int (*in_foreground)(void* user);
    int (*backend_init)(void* user, uint32_t w, uint32_t h, const char* title);
    int (*backend_pump_messages)(void* user);
    void (*backend_present)(void* user);
    void (*backend_shutdown)(void* user);
    void (*tick_vblank)(void* user);
    void (*tick_flip)(void* user);
    int (*fifo_has_commands)(void* user);
    void (*fifo_kick_wait)(void* user, uint32_t ms);
    void (*process_fifo)(void* user);
    void (*process_fifo_sync)(void* user);
    uint32_t (*flip_request_count)(void* user);
    uint32_t (*take_flip_pending)(void* user);
    int (*realtime_cutscene_active)(void* user);
    void (*shutdown_video)(void* user);
    void (*audio_quit)(void* user);
    void (*scene_state_tick)(void* user);
};

// Installs the table the thread routine runs on (null: the idle table).
// Start-up only.
void frame_clock_install(const frame_clock_services* sv);
// The table in force, never null.
const frame_clock_services* frame_clock_services_in_force(void);

// Set to 1 by the runner once the guest's entry function has returned.
extern std::atomic<uint32_t> s_frame_clock_stop;

// Frames presented on a guest flip since start.
uint32_t ppu_boot_frames_presented(void);

// The thread routine (argument ignored): runs the clock on the installed
// services until the stop flag is seen, then shuts the movie bridge, audio
// and the backend down.
uint32_t frame_clock(void* arg);

// The same loop on any services and stop flag.
uint32_t frame_clock_run(const frame_clock_services* sv, std::atomic<uint32_t>* stop);

// Settings as the clock reads them (exposed for tests): the internal height
// and its 16:9 width, the cap's interval (0: none) and the vblank period.
void frame_clock_display_size(const char* internal, uint32_t* w, uint32_t* h);
double frame_clock_cap_ms(const char* fps_cap);
double frame_clock_tick_ms(const char* tick_hz);
