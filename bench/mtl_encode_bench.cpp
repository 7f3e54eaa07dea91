// Encoding 10,000 draws into one command buffer of the Metal-shaped layer
// (pipeline, two buffer offsets, four textures and samplers, viewport,
// scissor, draw) against copying as many draw records that hold that whole
// state. Goal: at most 2x.
#include <cstring>
#include <vector>

#include "kit/ratio.h"
#include "platform/mtl.h"

namespace {

// Times filling a command buffer against copying an array of plain structs, with both benchmarks
// drawing their handles from one shared scene. The scene is built on first use, before the timed
// loop. Each encoding iteration opens a command buffer and a render encoder, sets the state of
// every draw, ends the encoder and releases the buffer without committing it. The ratio at the end
// pairs the two results by their benchmark names.
constexpr int k_draws = 10000;

// The state one draw needs, as a recorder that copies it whole keeps it.
struct draw_record {
    // With 8-byte pointers the fields add up to 184 bytes without gaps, so one pass copies
    // 1,840,000 bytes.
    const void* pipeline;
    const void* buffer[2];
    uint64_t offset[2];
    const void* texture[4];
    const void* sampler[4];
    double viewport[6];
    uint32_t scissor[4];
    uint32_t primitive, start, count, pad;
};

struct scene {
    // Members initialise in declaration order, so the device exists before the queue that is made
    // from it.
    mtl_device* dev = mtl_create_system_default_device();
    mtl_command_queue* queue = mtl_device_new_command_queue(dev);
    mtl_texture* target;
    mtl_texture* tex[8];
    mtl_sampler* samp[4];
    mtl_buffer* vb;
    mtl_buffer* cb;
    mtl_pipeline* pipe;
    mtl_library* lib;

    scene() {
        mtl_texture_desc d{};
        d.format = MTL_PF_RGBA8_UNORM;
        d.width = d.height = 64;
        d.usage = MTL_USAGE_RENDER_TARGET | MTL_USAGE_SHADER_READ;
        target = mtl_device_new_texture(dev, &d);
        // The descriptor is reused: only the size changes, so the eight small textures keep the
        // target's format and usage.
        d.width = d.height = 4;
        for (mtl_texture*& t : tex) t = mtl_device_new_texture(dev, &d);
        mtl_sampler_desc sd{};
        for (mtl_sampler*& s : samp) s = mtl_device_new_sampler(dev, &sd);
        // One mebibyte covers the offsets used below: the last draw's vertex offset is 9999 * 64 =
        // 639,936.
        vb = mtl_device_new_buffer(dev, nullptr, 1 << 20, MTL_STORAGE_SHARED);
        cb = mtl_device_new_buffer(dev, nullptr, 1 << 20, MTL_STORAGE_SHARED);
        lib = mtl_device_new_library(dev, "vertex float4 v() { return 0; } fragment float4 f() { return 0; }",
                                     nullptr);
        mtl_function* v = mtl_library_new_function(lib, "v");
        mtl_function* f = mtl_library_new_function(lib, "f");
        mtl_pipeline_desc pd{};
        pd.vertex = v;
        pd.fragment = f;
        pd.color[0].format = MTL_PF_RGBA8_UNORM;
        pd.color[0].write_mask = MTL_WRITE_ALL;
        pipe = mtl_device_new_pipeline(dev, &pd, nullptr);
        // The descriptor still points at both functions, so they are released only after the
        // pipeline is made.
        mtl_function_release(v);
        mtl_function_release(f);
    }
};

scene& the_scene() {
    static scene s;
    return s;
}

void BM_mtl_encode_draws(benchmark::State& state) {
    scene& s = the_scene();
    for (auto _ : state) {
        mtl_command_buffer* cb = mtl_queue_command_buffer(s.queue);
        mtl_pass_desc p{};
        p.color[0] = {s.target, 0, 0, MTL_LOAD_LOAD, MTL_STORE_STORE};
        mtl_render_encoder* e = mtl_cb_render_encoder(cb, &p);
        // Buffers are bound once per encoder; the loop then moves only their offsets, at indices
        // 30 and 1.
        mtl_re_set_vertex_buffer(e, s.vb, 0, 30);
        mtl_re_set_fragment_buffer(e, s.cb, 0, 1);
        for (int i = 0; i < k_draws; i++) {
            mtl_re_set_pipeline(e, s.pipe);
            mtl_re_set_vertex_buffer_offset(e, (size_t)i * 64, 30);
            mtl_re_set_fragment_buffer_offset(e, (size_t)(i % 64) * 256, 1);
            for (uint32_t t = 0; t < 4; t++) {
                // The texture set shifts by one every 16 draws: draw 16 binds textures 1 to 4, and
                // the mask wraps index 8 back to 0.
                mtl_re_set_fragment_texture(e, s.tex[(t + (i >> 4)) & 7], t);
                mtl_re_set_fragment_sampler(e, s.samp[t], t);
            }
            mtl_re_set_viewport(e, {0, 0, 64, 64, 0, 1});
            mtl_re_set_scissor(e, {0, 0, 64, 64});
            mtl_re_draw(e, MTL_PRIM_TRIANGLE, 0, 3);
        }
        mtl_re_end(e);
        benchmark::DoNotOptimize(cb);
        mtl_cb_release(cb);
    }
}

void BM_memcpy_draw_records(benchmark::State& state) {
    scene& s = the_scene();
    draw_record proto{};
    proto.pipeline = s.pipe;
    proto.buffer[0] = s.vb;
    proto.buffer[1] = s.cb;
    for (int t = 0; t < 4; t++) {
        proto.texture[t] = s.tex[t];
        proto.sampler[t] = s.samp[t];
    }
    proto.viewport[2] = proto.viewport[3] = 64;
    proto.viewport[5] = 1;
    proto.scissor[2] = proto.scissor[3] = 64;
    proto.count = 3;
    std::vector<draw_record> src(k_draws, proto);
    for (auto _ : state) {
        std::vector<draw_record> dst(k_draws);
        memcpy(dst.data(), src.data(), sizeof(draw_record) * k_draws);
        benchmark::DoNotOptimize(dst.data());
        // Makes the copied bytes count as observed, so the compiler cannot drop the memcpy.
        benchmark::ClobberMemory();
    }
}

}  // namespace

BENCHMARK(BM_mtl_encode_draws);
BENCHMARK(BM_memcpy_draw_records);
KESTRUNE_RATIO("Metal layer: 10,000 draws encoded / memcpy of 10,000 draw records", "BM_mtl_encode_draws",
               "BM_memcpy_draw_records");
KESTRUNE_BENCH_MAIN();
