// Replaying a recorded frame of 10,000 draws into a Vulkan command buffer
// (uploads and recording; no GPU work: the buffer is not submitted)
// against recording the same frame through the Metal-shaped layer. Each
// draw sets its pipeline, vertex and fragment bytes, four textures and
// samplers (changing every 16 draws), viewport and scissor. Goal: at most
// 4x.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "kit/ratio.h"
#include "platform/mtl.h"
#include "platform/mtl_log.h"
#include "platform/mtl_vk.h"
#include "runtime/rsx/rsx_hlsl_msl.h"

namespace {

// Measures two stages of one frame: recording it through the layer, and turning its log into
// Vulkan commands. The scene's constructor records the frame once and commits it to the tap
// executor, which saves the log in s_log. The replay benchmark feeds that same log to
// mtl_vk_record_only on every iteration, while the other benchmark calls record() afresh. Both
// skip with an error unless the whole set-up, including one trial replay, succeeded.
constexpr int k_draws = 10000;

// The offset sits in b1 because index 0 of the vertex stage carries the vertices themselves;
// record() fills both with vertex bytes.
const char* const k_vs = R"(
cbuffer V : register(b1) { float4 offset; };
struct VOut { float4 pos : SV_Position; float4 uv : TEXCOORD0; };
VOut main(float4 p : POSITION0) { VOut o; o.pos = p + offset; o.uv = p; return o; }
)";
const char* const k_fs = R"(
Texture2D t0 : register(t0); Texture2D t1 : register(t1); Texture2D t2 : register(t2); Texture2D t3 : register(t3);
SamplerState s0 : register(s0); SamplerState s1 : register(s1); SamplerState s2 : register(s2);
SamplerState s3 : register(s3);
cbuffer F : register(b0) { float4 tint; };
float4 main(float4 pos : SV_Position, float4 uv : TEXCOORD0) : SV_Target0 {
    return tint * (t0.Sample(s0, uv.xy) + t1.Sample(s1, uv.xy) + t2.Sample(s2, uv.xy) + t3.Sample(s3, uv.xy));
}
)";

// The log of the last commit, kept while its command buffer is held.
mtl_log s_log;
// Copies only the log structure. What it points at is still the command buffer's, so the scene
// keeps `recorded` and does not release it.
bool tap(void*, const mtl_log* log, mtl_error*) {
    s_log = *log;
    return true;
}
const mtl_executor k_tap = {nullptr, "tap", tap};

struct scene {
    // Stays false on every early return of the constructor, which is how the benchmarks learn that
    // they must skip.
    bool ok = false;
    mtl_device* dev = nullptr;
    mtl_command_queue* queue = nullptr;
    mtl_texture* target = nullptr;
    mtl_texture* tex[8] = {};
    mtl_sampler* samp[4] = {};
    mtl_pipeline* pipe = nullptr;
    mtl_command_buffer* recorded = nullptr;

    // Translates the HLSL to MSL, builds a library from the text and looks up its entry as main0.
    // A failed translation prints its log and gives null, as does a library that cannot be made.
    // The static text buffer is overwritten by the next call.
    mtl_function* function(const char* hlsl, int fragment) {
        static std::vector<char> msl(256 * 1024);
        char log[512];
        if (rsx_hlsl_to_msl(hlsl, fragment, msl.data(), (uint32_t)msl.size(), log, sizeof log) != 0) {
            fprintf(stderr, "shader: %s\n", log);
            return nullptr;
        }
        mtl_library* lib = mtl_device_new_library(dev, msl.data(), nullptr);
        return lib ? mtl_library_new_function(lib, "main0") : nullptr;
    }

    scene() {
        // The last argument 0 keeps a driver list already set in the environment, while the 1 on
        // the next line forces the tap executor whatever was set. Both come before the Vulkan
        // check and the device.
        setenv("VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", 0);
        setenv("KESTRUNE_MTL_EXECUTOR", "tap", 1);
        mtl_executor_register(&k_tap);
        if (!mtl_vk_available()) return;
        dev = mtl_create_system_default_device();
        queue = mtl_device_new_command_queue(dev);
        mtl_texture_desc d{};
        d.format = MTL_PF_RGBA8_UNORM;
        d.width = d.height = 256;
        d.usage = MTL_USAGE_RENDER_TARGET | MTL_USAGE_SHADER_READ;
        target = mtl_device_new_texture(dev, &d);
        d.width = d.height = 16;
        for (mtl_texture*& t : tex) t = mtl_device_new_texture(dev, &d);
        mtl_sampler_desc sd{};
        for (mtl_sampler*& s : samp) s = mtl_device_new_sampler(dev, &sd);
        mtl_pipeline_desc pd{};
        pd.vertex = function(k_vs, 0);
        pd.fragment = function(k_fs, 1);
        if (!pd.vertex || !pd.fragment) return;
        // One float4 per vertex, read from buffer 0 at offset 0; the stride of 16 is four 4-byte
        // floats.
        pd.attributes[0] = {MTL_VF_FLOAT4, 0, 0};
        pd.layout_stride[0] = 16;
        pd.color[0].format = MTL_PF_RGBA8_UNORM;
        pd.color[0].write_mask = MTL_WRITE_ALL;
        pipe = mtl_device_new_pipeline(dev, &pd, nullptr);
        recorded = record();
        mtl_cb_commit(recorded);
        // The wait comes before s_log is read below, so the tap has run by then.
        mtl_cb_wait_until_completed(recorded);
        mtl_error err{};
        // The tests run left to right: an empty log is never replayed, and err holds text only if
        // the replay itself failed.
        ok = pipe && s_log.count && mtl_vk_record_only(&s_log, &err);
        if (!ok) fprintf(stderr, "replay: %s\n", err.description);
    }

    mtl_command_buffer* record() {
        mtl_command_buffer* cb = mtl_queue_command_buffer(queue);
        mtl_pass_desc p{};
        p.color[0] = {target, 0, 0, MTL_LOAD_CLEAR, MTL_STORE_STORE};
        mtl_render_encoder* e = mtl_cb_render_encoder(cb, &p);
        const float tri[12] = {-1, -1, 0, 1, 1, -1, 0, 1, 0, 1, 0, 1};
        for (int i = 0; i < k_draws; i++) {
            mtl_re_set_pipeline(e, pipe);
            mtl_re_set_vertex_bytes(e, tri, sizeof tri, 0);
            // Steps through seven offsets, 0 to 0.06, so consecutive draws differ in their vertex
            // bytes; draw 13 gives 13 % 7 = 6, or 0.06.
            const float off[4] = {(float)(i % 7) * 0.01f, 0, 0, 0};
            mtl_re_set_vertex_bytes(e, off, sizeof off, 1);
            // Alpha climbs from 0 at draw 0 to 1 at draw 255, then starts again at draw 256.
            const float tint[4] = {1, 1, 1, (float)(i & 255) / 255.0f};
            mtl_re_set_fragment_bytes(e, tint, sizeof tint, 0);
            for (uint32_t t = 0; t < 4; t++) {
                mtl_re_set_fragment_texture(e, tex[(t + (i >> 4)) & 7], t);
                mtl_re_set_fragment_sampler(e, samp[t], t);
            }
            mtl_re_set_viewport(e, {0, 0, 256, 256, 0, 1});
            mtl_re_set_scissor(e, {0, 0, 256, 256});
            mtl_re_draw(e, MTL_PRIM_TRIANGLE, 0, 3);
        }
        mtl_re_end(e);
        return cb;
    }
};

scene& the_scene() {
    static scene s;
    return s;
}

void BM_layer_record_frame(benchmark::State& state) {
    scene& s = the_scene();
    if (!s.ok) return state.SkipWithError("no Vulkan device or shaders");
    for (auto _ : state) {
        // Released without a commit, so the tap does not run and s_log keeps the frame saved at
        // set-up.
        mtl_command_buffer* cb = s.record();
        benchmark::DoNotOptimize(cb);
        mtl_cb_release(cb);
    }
}

void BM_vulkan_replay_frame(benchmark::State& state) {
    scene& s = the_scene();
    if (!s.ok) return state.SkipWithError("no Vulkan device or shaders");
    mtl_error err{};
    for (auto _ : state)
        if (!mtl_vk_record_only(&s_log, &err)) return state.SkipWithError(err.description);
}

}  // namespace

BENCHMARK(BM_layer_record_frame)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_vulkan_replay_frame)->Unit(benchmark::kMillisecond);
KESTRUNE_RATIO("Vulkan executor: a 10,000-draw frame replayed into a command buffer / recorded through the layer",
               "BM_vulkan_replay_frame", "BM_layer_record_frame");
KESTRUNE_BENCH_MAIN();
