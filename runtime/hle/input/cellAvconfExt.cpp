// The cellAvconfExt firmware library: the display gamma the game sets,
// kept for the presentation, and the audio-output configuration call.
#include "runtime/hle/input/cellAvconfExt.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/core/cell_result.h"
#include "runtime/core/hle_registry.h"
#include "runtime/core/switches.h"
#include "runtime/core/vm_access.h"

#define PS3_HLE_LIBRARY "cellAvconfExt"

namespace {

// Written on a guest thread, read by the frame clock.
std::atomic<float> s_gamma{1.0f};

bool gamma_in_range(float g) { return g >= 0.8f && g <= 1.2f; }

// PS3_DISPLAY_GAMMA, read once: 0 when absent or not a number.
float override_gamma(void) {
    static const float s_override = [] {
        const char* v = ps3_env_text("PS3_DISPLAY_GAMMA");
        if (!v) return 0.0f;
        char* end;
        const float g = strtof(v, &end);
        return end == v ? 0.0f : g;
    }();
    return s_override;
}

uint32_t float_bits(float f) {
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}

// The game's gamma: stored when in 0.8..1.2, else refused.
uint32_t set_gamma(float g) {
    printf("[cellAvconfExt] VideoOutSetGamma(%.2f)\n", (double)g);
    if (!gamma_in_range(g)) return CELL_VIDEO_OUT_ERROR_GAMMA_RANGE;
    s_gamma.store(g, std::memory_order_relaxed);
    return CELL_OK;
}

// The context row: the gamma arrives in f1, the first floating-point
// argument register, which a plain handler cannot see.
void hle_video_out_set_gamma(ppu_context* ctx) {
    ctx->gpr[3] = (uint64_t)cell_ctx_code(set_gamma((float)ctx->fpr[1]));
}

}  // namespace

float cellAvconfExt_display_gamma(void) {
    const float o = override_gamma();
    return o > 0.0f ? o : s_gamma.load(std::memory_order_relaxed);
}

uint64_t hle_cellAvconfExt_display_gamma(PS3_HLE_PARAMS) { return float_bits(cellAvconfExt_display_gamma()); }

uint64_t cellVideoOutGetGamma(uint64_t, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    const uint32_t out = (uint32_t)r4;
    if (out == 0) return cell_plain_code(CELL_EINVAL);
    vm_hle_write32(out, float_bits(s_gamma.load(std::memory_order_relaxed)));
    return CELL_OK;
}

// Reached only before the context row is registered: the gamma's bits in
// the first integer argument.
uint64_t cellVideoOutSetGamma(uint64_t, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                              uint64_t) {
    float g;
    const uint32_t bits = (uint32_t)r4;
    memcpy(&g, &bits, 4);
    return cell_plain_code(set_gamma(g));
}

uint64_t cellAudioOutConfigure(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                               uint64_t) {
    printf("[cellAvconfExt] AudioOutConfigure(audioOut=%u) -> ok\n", (uint32_t)r3);
    return CELL_OK;
}

void avconf_register_ctx(void) {
    ps3_hle_register_ctx(ps3_compute_nid("cellVideoOutSetGamma"), "cellVideoOutSetGamma", hle_video_out_set_gamma);
}
