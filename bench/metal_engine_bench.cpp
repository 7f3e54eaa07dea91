// 10,000 draws through the Metal engine as the draw engine issues them
// (targets, pipeline, the vertex block of the draw engine's size and the
// fragment block, constants that repeat, four textures, no vertex textures,
// viewport, scissor, stencil reference, vertices staged with stage_alloc,
// draw_staged) and encoded at the submission, against memcpy of 10,000
// eng_records. Goal: at most 3x.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kit/ratio.h"
#include "platform/mtl.h"
#include "runtime/rsx/metal/rsx_metal_engine.h"
#include "runtime/rsx/rsx_draw_pipeline.h"
#include "runtime/rsx/rsx_vertex.h"

namespace {

constexpr int k_draws = 10000;
// The draw engine's vertex block: 512 constants and two vectors of its own.
constexpr uint32_t k_vp_block_floats = (512 + 2) * 4;
const rsx_engine_backend& B = s_engine_backend;

// The draw engine's serial of the vertex constants: it moves with them.
uint32_t s_serial = 1;
const eng_hooks k_hooks = {nullptr, nullptr, nullptr, nullptr, nullptr, [](void*) { return s_serial; }};

struct scene {
    bool ok = false;
    uint32_t target = 0, pipeline = 0, tex[4] = {};
    eng_sampler_desc samplers[16] = {};
    float vs_constants[k_vp_block_floats] = {}, ps_constants[16] = {};

    scene() {
        // The engine's recording and encoding, not a device's drawing: the
        // CPU executor only counts the draws.
        setenv("KESTRUNE_MTL_EXECUTOR", "cpu", 0);
        mtl_device* dev = mtl_create_system_default_device();
        mtl_texture_desc d{};
        d.format = MTL_PF_RGBA8_UNORM;
        d.width = d.height = 1;
        d.usage = MTL_USAGE_SHADER_READ;
        mtl_texture* null_tex = mtl_device_new_texture(dev, &d);
        d.format = MTL_PF_DEPTH32_FLOAT_STENCIL8;
        d.width = d.height = 64;
        d.usage = MTL_USAGE_SHADER_READ | MTL_USAGE_RENDER_TARGET;
        d.storage = MTL_STORAGE_PRIVATE;
        mtl_texture* depth = mtl_device_new_texture(dev, &d);
        mtl_sampler_desc sd{};
        eng_backend_objects o{dev, mtl_device_new_command_queue(dev), nullptr, 1, nullptr, null_tex,
                              mtl_device_new_sampler(dev, &sd), depth, 1};
        eng_set_backend_objects(&o);
        eng_install_hooks(&k_hooks);
        if (B.init(B.user, 64, 64) != 0) return;
        target = B.color_target_create(B.user, ENG_FMT_RGBA8, 64, 64, nullptr, 0);
        for (uint32_t& t : tex) t = B.texture_create(B.user, ENG_FMT_RGBA8, 4, 4, 1, 1, 0, 0x85);
        eng_render_state rs{};
        rs.color_mask = 0xFFFFFFFFu;
        rsx_vertex_layout_plan plan{};
        plan.count = 1;
        pipeline = B.pipeline_create(B.user,
                                     "struct VIn { float4 p : TEXCOORD0; };\n"
                                     "struct VOut { float4 p : SV_Position; };\n"
                                     "VOut main(VIn i) { VOut o; o.p = i.p; return o; }\n",
                                     "float4 main() : SV_Target0 { return float4(1, 0, 0, 1); }\n", &rs, &plan, 16,
                                     ENG_FMT_RGBA8, 1);
        for (eng_sampler_desc& s : samplers) s.min_linear = s.mag_linear = 1;
        for (uint32_t i = 0; i < k_vp_block_floats; i++) vs_constants[i] = (float)i;
        ok = target && pipeline;
    }
};

scene& the_scene() {
    static scene s;
    return s;
}

void BM_engine_draws(benchmark::State& state) {
    scene& s = the_scene();
    if (!s.ok) return state.SkipWithError("setup failed");
    const float tri[12] = {0, 0, 0, 1, 1, 0, 0, 1, 0, 1, 0, 1};
    for (auto _ : state) {
        for (int i = 0; i < k_draws; i++) {
            B.bind_targets(B.user, &s.target, 1, 0);
            B.bind_pipeline(B.user, s.pipeline);
            // A new vertex block every 16 draws, the fragment block every 4.
            s.vs_constants[0] = (float)(i >> 4);
            s_serial = 1 + (uint32_t)(i >> 4);
            s.ps_constants[0] = (float)(i >> 2);
            B.bind_vs_constants(B.user, s.vs_constants, sizeof s.vs_constants);
            B.bind_ps_constants(B.user, s.ps_constants, sizeof s.ps_constants);
            uint32_t h[16] = {s.tex[i & 3], s.tex[(i + 1) & 3], s.tex[(i + 2) & 3], s.tex[(i + 3) & 3]};
            B.bind_textures(B.user, h, s.samplers, 0xF);
            B.bind_vertex_textures(B.user, h, s.samplers, 0);
            B.set_viewport(B.user, 0, 0, 64, 64);
            B.set_scissor(B.user, 0, 0, 64, 64);
            B.set_stencil_ref(B.user, 0);
            uint32_t off = 0;
            void* v = B.stage_alloc(B.user, sizeof tri, &off);
            memcpy(v, tri, sizeof tri);
            B.draw_staged(B.user, ENG_PRIM_TRIANGLES, off, 3, 16, 0, 0);
        }
        B.submit_and_wait(B.user, ENG_SUBMIT_FLUSH);
    }
}

void BM_memcpy_records(benchmark::State& state) {
    std::vector<eng_record> src(k_draws);
    for (int i = 0; i < k_draws; i++) src[i].vertex_offset = (uint32_t)i * 256;
    std::vector<eng_record> dst(k_draws);
    for (auto _ : state) {
        memcpy(dst.data(), src.data(), sizeof(eng_record) * k_draws);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
}

}  // namespace

BENCHMARK(BM_memcpy_records);
BENCHMARK(BM_engine_draws)->Unit(benchmark::kMillisecond);
KESTRUNE_RATIO("Metal engine: 10,000 draws recorded and encoded / memcpy of 10,000 eng_records", "BM_engine_draws",
               "BM_memcpy_records");
KESTRUNE_BENCH_MAIN();
