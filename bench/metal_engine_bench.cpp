// 10,000 draws through the Metal engine as the draw engine issues them
// (targets, pipeline, the vertex block of the draw engine's size and the
// fragment block, constants that repeat, a vertex program reading a matrix
// and the viewport vectors, four textures, no vertex textures,
// viewport, scissor, stencil reference, vertices staged with stage_alloc,
// draw_staged) and encoded at the submission into the Metal-shaped command
// buffer, against the call floor: the same twelve calls a draw into
// operations that only store their arguments. Goal: at most 5x. The
// committed log goes to an executor that plays nothing; with
// KESTRUNE_MTL_EXECUTOR=cpu in the environment the CPU executor's walk of
// the log (it counts the draws) is measured with it.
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
        // committed log is handed to an executor that plays nothing.
        static const mtl_executor k_none = {nullptr, "bench-none", [](void*, const mtl_log*, mtl_error*) { return true; }};
        mtl_executor_register(&k_none);
        setenv("KESTRUNE_MTL_EXECUTOR", "bench-none", 0);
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
                                     // As a translated program reads them: a matrix
                                     // of the transform constants, then the two
                                     // viewport vectors.
                                     "cbuffer VPConst : register(b0) {\n"
                                     "    float4 vp_c[512]; float4 vp_posscale; float4 vp_posoffset;\n"
                                     "};\n"
                                     "struct VIn { float4 p : TEXCOORD0; };\n"
                                     "struct VOut { float4 p : SV_Position; };\n"
                                     "VOut main(VIn i) {\n"
                                     "    float4 q = float4(dot(vp_c[0], i.p), dot(vp_c[1], i.p), dot(vp_c[2], i.p),\n"
                                     "                      dot(vp_c[3], i.p));\n"
                                     "    VOut o; o.p = float4(q.xyz * vp_posscale.xyz + q.w * vp_posoffset.xyz, q.w);\n"
                                     "    return o;\n"
                                     "}\n",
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

// The draw engine's calls for 10,000 draws, through table T.
void issue_draws(const rsx_engine_backend& T, scene& s) {
    static const float tri[12] = {0, 0, 0, 1, 1, 0, 0, 1, 0, 1, 0, 1};
    for (int i = 0; i < k_draws; i++) {
        T.bind_targets(T.user, &s.target, 1, 0);
        T.bind_pipeline(T.user, s.pipeline);
        // A new vertex block every 16 draws, the fragment block every 4.
        s.vs_constants[0] = (float)(i >> 4);
        s_serial = 1 + (uint32_t)(i >> 4);
        s.ps_constants[0] = (float)(i >> 2);
        T.bind_vs_constants(T.user, s.vs_constants, sizeof s.vs_constants);
        T.bind_ps_constants(T.user, s.ps_constants, sizeof s.ps_constants);
        uint32_t h[16] = {s.tex[i & 3], s.tex[(i + 1) & 3], s.tex[(i + 2) & 3], s.tex[(i + 3) & 3]};
        T.bind_textures(T.user, h, s.samplers, 0xF);
        T.bind_vertex_textures(T.user, h, s.samplers, 0);
        T.set_viewport(T.user, 0, 0, 64, 64);
        T.set_scissor(T.user, 0, 0, 64, 64);
        T.set_stencil_ref(T.user, 0);
        uint32_t off = 0;
        void* v = T.stage_alloc(T.user, sizeof tri, &off);
        memcpy(v, tri, sizeof tri);
        T.draw_staged(T.user, ENG_PRIM_TRIANGLES, off, 3, 16, 0, 0);
    }
}

void BM_engine_draws(benchmark::State& state) {
    scene& s = the_scene();
    if (!s.ok) return state.SkipWithError("setup failed");
    for (auto _ : state) {
        issue_draws(B, s);
        B.submit_and_wait(B.user, ENG_SUBMIT_FLUSH);
    }
}

// The floor under any engine behind this table: the same calls with the same
// arguments into operations that only store them, each draw appending its
// own arguments to a list; nothing is recorded or encoded.
struct floor_pending {
    uint32_t colors[4], color_count, depth, pipeline, vs_bytes, ps_bytes;
    uint32_t textures[16], texture_mask, vertex_textures[4], vertex_texture_mask, stencil_ref;
    float viewport[4];
    uint32_t scissor[4];
};
struct floor_draw {
    uint32_t code, offset, count, stride;
};
floor_pending s_floor;
std::vector<floor_draw> s_floor_list(k_draws);
uint32_t s_floor_count = 0;

rsx_engine_backend floor_table() {
    rsx_engine_backend t{};
    t.bind_targets = [](void*, const uint32_t* h, uint32_t n, uint32_t depth) {
        s_floor.colors[0] = h[0];
        s_floor.color_count = n;
        s_floor.depth = depth;
    };
    t.bind_pipeline = [](void*, uint32_t h) { s_floor.pipeline = h; };
    t.bind_vs_constants = [](void*, const void*, uint32_t bytes) { s_floor.vs_bytes = bytes; };
    t.bind_ps_constants = [](void*, const void*, uint32_t bytes) { s_floor.ps_bytes = bytes; };
    t.bind_textures = [](void*, const uint32_t* h, const eng_sampler_desc*, uint32_t mask) {
        memcpy(s_floor.textures, h, sizeof s_floor.textures);
        s_floor.texture_mask = mask;
    };
    t.bind_vertex_textures = [](void*, const uint32_t* h, const eng_sampler_desc*, uint32_t mask) {
        memcpy(s_floor.vertex_textures, h, sizeof s_floor.vertex_textures);
        s_floor.vertex_texture_mask = mask;
    };
    t.set_viewport = [](void*, float x, float y, float w, float h) {
        const float v[4] = {x, y, w, h};
        memcpy(s_floor.viewport, v, sizeof v);
    };
    t.set_scissor = [](void*, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
        const uint32_t v[4] = {x, y, w, h};
        memcpy(s_floor.scissor, v, sizeof v);
    };
    t.set_stencil_ref = [](void*, uint32_t ref) { s_floor.stencil_ref = ref; };
    t.stage_alloc = [](void*, uint32_t, uint32_t* off) -> void* {
        static uint8_t block[64];
        *off = 0;
        return block;
    };
    t.draw_staged = [](void*, uint32_t code, uint32_t off, uint32_t count, uint32_t stride, uint32_t, uint32_t) {
        s_floor_list[s_floor_count++ % k_draws] = {code, off, count, stride};
    };
    return t;
}

void BM_call_floor(benchmark::State& state) {
    static const rsx_engine_backend t = floor_table();
    const rsx_engine_backend* volatile vt = &t;  // calls stay indirect, as the draw engine's are
    scene& s = the_scene();
    for (auto _ : state) {
        issue_draws(*vt, s);
        benchmark::DoNotOptimize(s_floor_list.data());
        benchmark::ClobberMemory();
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
BENCHMARK(BM_call_floor)->Unit(benchmark::kMicrosecond);
KESTRUNE_RATIO("Metal engine: 10,000 draws recorded and encoded / the same calls into operations that only store "
               "(goal: at most 5)",
               "BM_engine_draws", "BM_call_floor");
KESTRUNE_RATIO("Metal engine: 10,000 draws recorded and encoded / memcpy of 10,000 eng_records", "BM_engine_draws",
               "BM_memcpy_records");
KESTRUNE_RATIO("the same calls into operations that only store their arguments / memcpy of 10,000 eng_records",
               "BM_call_floor", "BM_memcpy_records");
KESTRUNE_BENCH_MAIN();
