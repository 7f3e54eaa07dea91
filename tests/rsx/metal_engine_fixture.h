// The objects the Metal backend hands the engine (device, queue, layer,
// placeholder, default sampler, shared depth target), made here until the
// backend's start-up does, and the engine started over them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "mtl_kit.h"
#include "runtime/rsx/metal/rsx_metal_engine.h"
#include "runtime/rsx/rsx_draw_pipeline.h"
#include "runtime/rsx/rsx_vertex.h"

namespace kt {

// Sets up a small Metal environment for engine tests and gives them short ways to build pipelines
// and read text. A test calls make, which creates the objects and registers them with the engine,
// and release at the end, which withdraws them before letting them go. In between, make_pipeline
// joins the generated shader text and a render state into one call on the backend. The remaining
// helpers turn files or captured text into lines and count matches.
struct metal_engine_objects {
    mtl_device* dev = nullptr;
    mtl_command_queue* queue = nullptr;
    mtl_layer* layer = nullptr;
    mtl_texture* offscreen = nullptr;
    mtl_texture* null_tex = nullptr;
    mtl_sampler* sampler = nullptr;
    mtl_texture* depth = nullptr;

    // headless: presents go to an offscreen BGRA8 texture of w by h; else
    // to a layer's drawables of that size.
    void make(bool headless, uint32_t w = 64, uint32_t h = 64, bool guest_shaders = true) {
        dev = mtl_create_system_default_device();
        queue = mtl_device_new_command_queue(dev);
        // A single texel is enough for a texture that stands in where none is bound.
        null_tex = mtl_tex2d(dev, MTL_PF_RGBA8_UNORM, 1, 1, MTL_USAGE_SHADER_READ);
        mtl_sampler_desc sd{};
        sampler = mtl_device_new_sampler(dev, &sd);
        depth = mtl_tex2d(dev, MTL_PF_DEPTH32_FLOAT_STENCIL8, 256, 256,
                          MTL_USAGE_SHADER_READ | MTL_USAGE_RENDER_TARGET, MTL_STORAGE_PRIVATE);
        if (headless) {
            offscreen = mtl_tex2d(dev, MTL_PF_BGRA8_UNORM, w, h, MTL_USAGE_SHADER_READ | MTL_USAGE_RENDER_TARGET);
        } else {
            layer = mtl_layer_new();
            mtl_layer_set_device(layer, dev);
            // Without this the drawables could serve as render targets alone, and their pixels
            // could not be read or copied.
            mtl_layer_set_framebuffer_only(layer, false);
            mtl_layer_set_drawable_size(layer, w, h);
        }
        // Filled by position, so the order has to follow the struct's fields.
        eng_backend_objects o{dev, queue, layer, headless ? 1 : 0, offscreen, null_tex, sampler, depth,
                              guest_shaders ? 1 : 0};
        eng_set_backend_objects(&o);
    }
    void release() {
        // Comes first, so that the engine no longer has the objects when they are released.
        eng_set_backend_objects(nullptr);
        mtl_texture_release(offscreen);
        mtl_texture_release(null_tex);
        mtl_texture_release(depth);
        mtl_sampler_release(sampler);
        if (layer) mtl_layer_release(layer);
        mtl_command_queue_release(queue);
    }
};

// Minimal guest shaders the HLSL path accepts: position from attribute 0,
// a constant colour to `targets` outputs.
inline std::string vs_hlsl(int variant = 0) {
    // The variant changes the source text through its factor: variant 0 multiplies by 1.0, variant
    // 2 by 3.0.
    return "struct VIn { float4 p : TEXCOORD0; };\n"
           "struct VOut { float4 p : SV_Position; };\n"
           "VOut main(VIn i) { VOut o; o.p = i.p * " +
           std::to_string(variant + 1) + ".0; return o; }\n";
}
inline std::string fs_hlsl(uint32_t targets = 1, int variant = 0) {
    std::string s = "struct POut {";
    // Two targets declare c0 and c1 on SV_Target0 and SV_Target1. The variant goes into the alpha
    // value, which again makes the text differ.
    for (uint32_t i = 0; i < targets; i++) s += " float4 c" + std::to_string(i) + " : SV_Target" + std::to_string(i) + ";";
    s += " };\nPOut main() { POut o;";
    for (uint32_t i = 0; i < targets; i++) s += " o.c" + std::to_string(i) + " = float4(1, 0, 0, " + std::to_string(variant) + ");";
    return s + " return o; }\n";
}

inline eng_render_state plain_state() {
    // Fields not set below are zero.
    eng_render_state rs{};
    rs.color_mask = 0xFFFFFFFFu;
    rs.depth_func = 0x201;
    return rs;
}

inline uint32_t make_pipeline(const rsx_engine_backend& b, uint32_t targets = 1, const eng_render_state* rs = nullptr,
                              int variant = 0) {
    // A null state means the plain one.
    const eng_render_state st = rs ? *rs : plain_state();
    rsx_vertex_layout_plan plan{};
    // One attribute, to match the single input of the vertex shader.
    plan.count = 1;
    // The same target count shapes the fragment shader and is passed on to the backend, so the two
    // agree.
    return b.pipeline_create(b.user, vs_hlsl(variant).c_str(), fs_hlsl(targets, variant).c_str(), &st, &plan, 16,
                             ENG_FMT_RGBA8, targets);
}

inline std::vector<std::string> file_lines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    // A final newline adds no empty line, and a file that cannot be opened gives an empty list,
    // just like an empty file.
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

inline std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

inline std::string read_file(const std::string& path) {
    // Binary mode keeps the bytes as they are; a file that cannot be opened gives an empty string.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline uint32_t count_with(const std::vector<std::string>& lines, const std::string& part) {
    uint32_t n = 0;
    // Counts lines and not occurrences: a line that holds the part twice adds 1.
    for (const std::string& l : lines) n += l.find(part) != std::string::npos;
    return n;
}

}  // namespace kt
