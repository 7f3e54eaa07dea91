// The cutscene and movie hooks: the game's cutscene task stamps the flip it
// runs in, which tells the renderer and the frame clock that a realtime
// cutscene plays; under TELVORO_VIDEO_TRACE the movie entry and the boot
// movie sequence print what they see.
#include <atomic>
#include <cstdio>

#include "runtime/core/switches.h"
#include "title/hooks.h"
#include "title/telvoro_title.h"

namespace {

// The flip count plus one at the cutscene task's last run in states 0 to 3
// (0: never). Written by the task's thread, read by the frame clock and the
// renderer.
std::atomic<uint64_t> s_cutscene_tick{0};

std::atomic<uint32_t> s_boot_movie_state{0xFFFFFFFFu};

template <uint32_t A>
void cutscene_task_update(ppu_context* ctx) {
    const uint32_t task = (uint32_t)ctx->gpr[3];
    if (hooks_game_toc(ctx) && hooks_plausible(ctx->gpr[3]) && hooks_r32(task) == 0x68D8B0 &&
        hooks_r32(task + 20) <= 3)
        s_cutscene_tick.store((uint64_t)hooks_flips() + 1, std::memory_order_release);
    hooks_run<A>(ctx);
}

template <uint32_t A>
void shadow_light_dir_scaled_pcf(ppu_context* ctx) {
    hooks_run<A>(ctx);
}

template <uint32_t A>
void trace_movie_enter(ppu_context* ctx) {
    const uint32_t self = (uint32_t)ctx->gpr[3];
    fprintf(stderr, "[movie] enter self=0x%08X asset=0x%08X player=0x%08X\n", self, hooks_r32(self + 44),
            hooks_r32(self + 52));
    hooks_run<A>(ctx);
    fprintf(stderr, "[movie] enter returned r3=0x%08X\n", (uint32_t)ctx->gpr[3]);
}

template <uint32_t A>
void trace_boot_movies(ppu_context* ctx) {
    const uint32_t self = (uint32_t)ctx->gpr[3];
    const uint32_t state = hooks_r32(self + 20);
    if (s_boot_movie_state.exchange(state, std::memory_order_acq_rel) != state)
        fprintf(stderr, "[movie] boot sequence self=0x%08X state=%u\n", self, state);
    hooks_run<A>(ctx);
}

const hooks_row k_prx[] = {
    HOOKS_ROW(0x24433C, cutscene_task_update),
    HOOKS_ROW(0x2EFB10, shadow_light_dir_scaled_pcf),
};
const hooks_row k_prx_video_trace[] = {
    HOOKS_ROW(0x24433C, cutscene_task_update),
    HOOKS_ROW(0x2EFB10, shadow_light_dir_scaled_pcf),
    HOOKS_ROW(0x2AA48C, trace_movie_enter),
    HOOKS_ROW(0x19B8C4, trace_boot_movies),
};

}  // namespace

namespace telvoro {

bool realtime_cutscene_active(void) {
    const uint32_t flip = hooks_flips();
    const uint64_t tick = s_cutscene_tick.load(std::memory_order_acquire);
    if (tick == 0) return false;
    if (flip - (uint32_t)tick + 1u > 2u) return false;
    return !hooks_movie_active();
}

}  // namespace telvoro

void ps3_load_prx_modules(void) {
    if (ps3_env_text("TELVORO_VIDEO_TRACE"))
        hooks_install("ps3_load_prx_modules", k_prx_video_trace, sizeof k_prx_video_trace / sizeof k_prx_video_trace[0]);
    else
        hooks_install("ps3_load_prx_modules", k_prx, sizeof k_prx / sizeof k_prx[0]);
}
