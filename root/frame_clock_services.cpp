// The frame clock's real services, part of the composition root: the
// monotonic clock, the GCM layer, the rendering backend, the shell, the title
// hooks and the media libraries.
#include <sched.h>
#include <time.h>

#include "app/telvoro_ios.h"
#include "root/composition_root.h"
#include "runtime/core/frame_clock.h"
#include "runtime/core/host_clock.h"
#include "runtime/hle/audio/cellAudio.h"
#include "runtime/hle/codec/sail_video.h"
#include "runtime/hle/gcm/cellGcmSys.h"
#include "runtime/rsx/metal/rsx_metal_backend.h"
#include "title/telvoro_title.h"

namespace {

double mono_ms(void*) { return (double)ps3_mono_ns() / 1e6; }
void sleep_ms(void*, uint32_t ms) { ps3_sleep_ms(ms); }
// Waits under 1.2 ms land on time only when spun.
void spin_until(void* u, double t) {
    while (mono_ms(u) < t) {
    }
}
int in_foreground(void*) { return telvoro_ios_in_foreground(); }
int backend_init(void*, uint32_t w, uint32_t h, const char* title) { return rsx_metal_backend_init(w, h, title); }
int backend_pump(void*) { return rsx_metal_backend_pump_messages(); }
void backend_present(void*) { rsx_metal_backend_present(); }
void backend_shutdown(void*) { rsx_metal_backend_shutdown(); }
void tick_vblank(void*) { cellGcmTickVBlank(); }
void tick_flip(void*) { cellGcmTickFlip(); }
int fifo_has_commands(void*) { return cellGcm_fifo_has_commands() ? 1 : 0; }
void fifo_kick_wait(void*, uint32_t ms) { cellGcm_fifo_kick_wait(ms); }
void process_fifo(void*) { cellGcm_rsx_process_fifo(); }
void process_fifo_sync(void*) { cellGcm_rsx_process_fifo_sync(); }
uint32_t flip_request_count(void*) { return cellGcm_flip_request_count(); }
uint32_t take_flip_pending(void*) { return cellGcm_take_flip_pending(); }
int cutscene_active(void*) { return telvoro::realtime_cutscene_active() ? 1 : 0; }
void shutdown_video(void*) { telvoro_shutdown_video(); }
void audio_quit(void*) { cellAudioQuit(); }
// The scene-state hook has nothing to do in this title.
void scene_state_tick(void*) {}

const frame_clock_services s_services = {
    nullptr,        mono_ms,          sleep_ms,          spin_until,         in_foreground,
    backend_init,   backend_pump,     backend_present,   backend_shutdown,   tick_vblank,
    tick_flip,      fifo_has_commands, fifo_kick_wait,   process_fifo,       process_fifo_sync,
    flip_request_count, take_flip_pending, cutscene_active, shutdown_video,  audio_quit,
    scene_state_tick,
};

}  // namespace

void kestrune_install_frame_clock(void) { frame_clock_install(&s_services); }
