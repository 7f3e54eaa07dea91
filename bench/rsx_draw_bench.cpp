// A repeated draw of the register-file draw engine, from the begin method
// to the backend's draw, on a backend whose operations return at once: 3
// vertices, the same pipeline key, unchanged constants. Against FNV-1a-64
// over 400 bytes, the key hash that a repeated draw cannot avoid.
#include <cstdio>
#include <cstring>

#include "kit/ratio.h"
#include "runtime/core/vm.h"
#include "runtime/rsx/metal/rsx_draw_engine.h"
#include "runtime/rsx/rsx_draw_pipeline.h"
#include "runtime/rsx/rsx_engine_backend.h"

namespace {

uint64_t s_draws;

uint32_t one_color(void*, uint32_t, uint32_t, uint32_t, const void*, uint32_t) { return 1; }
uint32_t one_depth(void*, uint32_t, uint32_t) { return 2; }
uint32_t one_pipe(void*, const char*, const char*, const eng_render_state*, const rsx_vertex_layout_plan*, uint32_t,
                  uint32_t, uint32_t) {
    return 1;
}
uint32_t no_tex(void*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) { return 0; }
void no_upload(void*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, const void*, uint32_t) {}
void no_release(void*, uint32_t) {}
uint32_t view_self(void*, uint32_t h, uint32_t, uint32_t) { return h; }
void no_bind_targets(void*, const uint32_t*, uint32_t, uint32_t) {}
void no_bind(void*, uint32_t) {}
void no_consts(void*, const void*, uint32_t) {}
void no_textures(void*, const uint32_t*, const eng_sampler_desc*, uint32_t) {}
void no_viewport(void*, float, float, float, float) {}
void no_scissor(void*, uint32_t, uint32_t, uint32_t, uint32_t) {}
void count_draw(void*, uint32_t, const void*, uint32_t, uint32_t, const uint32_t*, uint32_t) { s_draws++; }
void no_clear(void*, uint32_t, const float*) {}
void no_clear_ds(void*, uint32_t, uint32_t, uint32_t, float) {}

rsx_engine_backend quiet_backend() {
    rsx_engine_backend t{};
    t.texture_create = no_tex;
    t.texture_upload = no_upload;
    t.texture_release = no_release;
    t.color_target_create = one_color;
    t.color_target_release = no_release;
    t.surface_view = view_self;
    t.depth_target_create = one_depth;
    t.depth_target_release = no_release;
    t.pipeline_create = one_pipe;
    t.pipeline_release = no_release;
    t.bind_targets = no_bind_targets;
    t.bind_pipeline = no_bind;
    t.bind_vs_constants = no_consts;
    t.bind_ps_constants = no_consts;
    t.bind_textures = no_textures;
    t.bind_vertex_textures = no_textures;
    t.set_viewport = no_viewport;
    t.set_scissor = no_scissor;
    t.set_stencil_ref = no_bind;
    t.draw = count_draw;
    t.clear_color = no_clear;
    t.clear_depth_stencil = no_clear_ds;
    t.present = no_bind;
    return t;
}

bool setup() {
    static const bool ok = [] {
        static rsx_engine_backend t = quiet_backend();
        if (!freopen("/dev/null", "w", stderr)) return false;
        rsx_draw_engine_set_backend(&t);
        if (rsx_draw_engine_init(0, 0) != 0) return false;
        const uint32_t regs[][2] = {{0x208, 8 | 2 << 5 | 1 << 8}, {0x200, 1280u << 16}, {0x204, 720u << 16},
                                    {0x194, 0xFEED0000},          {0x210, 0x100000},    {0x20C, 5120},
                                    {0x220, 1},                   {0x198, 0xFEED0000},  {0x214, 0x800000},
                                    {0x22C, 5120}};
        for (const auto& r : regs) rsx_draw_engine_method(r[0], r[1]);
        return true;
    }();
    return ok;
}

void BM_repeated_draw(benchmark::State& state) {
    if (!setup()) return state.SkipWithError("setup failed");
    const uint64_t before = s_draws;
    for (auto _ : state) {
        rsx_draw_engine_method(0x1808, 5);
        rsx_draw_engine_method(0x1814, 2u << 24);
        rsx_draw_engine_method(0x1808, 0);
    }
    if (s_draws - before != uint64_t(state.iterations())) state.SkipWithError("draws were dropped");
}

void BM_fnv1a64_400(benchmark::State& state) {
    uint8_t bytes[400];
    for (int i = 0; i < 400; ++i) bytes[i] = uint8_t(i * 7);
    for (auto _ : state) {
        benchmark::DoNotOptimize(bytes);
        benchmark::DoNotOptimize(eng_fnv_bytes(ENG_FNV_BASIS, bytes, sizeof bytes));
    }
}

}  // namespace

BENCHMARK(BM_fnv1a64_400);
BENCHMARK(BM_repeated_draw);
KESTRUNE_RATIO("repeated draw, begin to backend draw / FNV-1a-64 over 400 bytes", "BM_repeated_draw",
               "BM_fnv1a64_400");
KESTRUNE_BENCH_MAIN();
