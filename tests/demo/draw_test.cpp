// The demo's draw road: eight frames of a triangle and a textured quad
// through the guest's own programs, on the register-file draw engine over
// the CPU executor, each presented and written as a picture.
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb/stb_image.h>

#include "demo_run.h"

namespace {

using namespace demo;

// One command buffer of the op log: its recorded lines, without "cb #N ",
// and the operations outside any command buffer logged since the previous
// one began (object creation, uploads).
struct command_buffer {
    std::vector<std::string> lines;
    std::vector<std::string> before;
};

// The op log's command buffers in order, and the shaders of each pipeline
// ("vs=... fs=..." of its create line) by handle.
struct op_log {
    std::vector<command_buffer> cbs;
    std::map<std::string, std::string> pipelines;
};

op_log read_op_log(const std::string& path) {
    op_log log;
    std::ifstream in(path);
    std::map<std::string, size_t> index;
    std::vector<std::string> pending;
    for (std::string l; std::getline(in, l);) {
        if (l.rfind("create pipeline #", 0) == 0) {
            const size_t sp = l.find(' ', 16);
            const size_t color = l.find(" color0=");
            if (sp != std::string::npos && color != std::string::npos)
                log.pipelines[l.substr(16, sp - 16)] = l.substr(sp + 1, color - sp - 1);
        }
        if (l.rfind("cb #", 0) != 0) {
            pending.push_back(l);
            continue;
        }
        const size_t sp = l.find(' ', 3);
        if (sp == std::string::npos) continue;
        const std::string id = l.substr(3, sp - 3);
        auto it = index.find(id);
        if (it == index.end()) {
            it = index.emplace(id, log.cbs.size()).first;
            log.cbs.emplace_back();
            log.cbs.back().before.swap(pending);
        }
        log.cbs[it->second].lines.push_back(l.substr(sp + 1));
    }
    return log;
}

// The passes of one command buffer: each the lines from "pass begin" to
// "pass end", the begin line first.
std::vector<std::vector<std::string>> passes_of(const command_buffer& cb) {
    std::vector<std::vector<std::string>> passes;
    bool open = false;
    for (const std::string& l : cb.lines) {
        if (l.rfind("pass begin ", 0) == 0) {
            passes.emplace_back();
            open = true;
        }
        if (open) passes.back().push_back(l);
        if (l == "pass end") open = false;
    }
    return passes;
}

// The draws and the shaders of the pipelines a pass sets, in order.
std::vector<std::string> draws_of(const std::vector<std::string>& pass, const op_log& log) {
    std::vector<std::string> out;
    for (const std::string& l : pass) {
        if (l.rfind("state pipeline #", 0) == 0) {
            const auto it = log.pipelines.find(l.substr(15));
            out.push_back(it == log.pipelines.end() ? "unknown " + l : it->second);
        }
        if (l.rfind("draw ", 0) == 0) out.push_back(l.substr(0, l.find(" offset ")));
    }
    return out;
}

TEST_F(Demo, DrawRoadDrawsItsFramesWithGuestPrograms) {
    DEMO_SKIP_UNDER_TSAN(k_pictures_outlast_waits);
    const temp_folder dir("kestrune-demo-draw");
    const run_output r =
        run(app_command(prefs_root(), "KESTRUNE_MTL_EXECUTOR=cpu KESTRUNE_METAL_HEADLESS=1 KESTRUNE_MTL_OPLOG=" +
                                          dir.path + "/ops.txt KESTRUNE_FRAME_PNG=" + dir.path));
    EXPECT_EQ(r.status, 0) << r.text;
    EXPECT_EQ(lines_with(r.text, "[demo] rsx draw:"),
              (std::vector<std::string>{
                  "[demo] rsx draw: 8 frames of a triangle and a textured quad, reference 8"}))
        << r.text;
    // Guest pipelines: one for each of the road's two fragment programs,
    // and four for the blocks frame (its three depth and stencil states and
    // the texture).
    uint32_t pipelines = 0;
    for (const std::string& l : lines_with(r.text, "[rsx engine] pipeline "))
        pipelines += glob_match("[rsx engine] pipeline *: guest vp 3, fp 1, 0 constants, fp * -> ok", l.c_str());
    EXPECT_EQ(6u, pipelines) << r.text;
    EXPECT_EQ(lines_with(r.text, "[demo] rsx read-back:"),
              (std::vector<std::string>{"[demo] rsx read-back: corner 0xFF102030 after the 2D copy; texture "
                                        "rewritten after frame 4"}))
        << r.text;
    EXPECT_NE(r.text.find("[demo] done: every check held"), std::string::npos) << r.text;
    // Each of the road's frames is one pass on its RGBA8 target that loads
    // the clear colour and draws the triangle and the quad through guest
    // pipelines, then the present pass into the BGRA8 target.
    const op_log log = read_op_log(dir.path + "/ops.txt");
    const std::string road_pass =
        "pass begin 1280x720 color0=#* RGBA8Unorm 1280x720 level 0 slice 0 clear/store "
        "clear=(0.0627451,0.12549,0.188235,1) *";
    // The 4x4 texture is uploaded for the first frame and again for the
    // fifth, after the rewrite, and not in between.
    const char* texture_upload = "upload texture #* level 0 slice 0 region (0,0,0) 4x4x1";
    std::vector<uint32_t> uploads;
    uint32_t frames = 0;
    for (const command_buffer& cb : log.cbs) {
        const std::vector<std::vector<std::string>> passes = passes_of(cb);
        if (passes.empty() || !glob_match(road_pass.c_str(), passes[0][0].c_str())) continue;
        frames++;
        uploads.push_back(0);
        for (const std::string& l : cb.before) uploads.back() += glob_match(texture_upload, l.c_str());
        ASSERT_EQ(2u, passes.size()) << passes[0][0];
        EXPECT_EQ((std::vector<std::string>{"vs=main0 fs=main0", "draw primitive 3 start 0 count 3",
                                            "vs=main0 fs=main0", "draw indexed primitive 3 count 6"}),
                  draws_of(passes[0], log));
        EXPECT_TRUE(glob_match("pass begin 1280x720 color0=#* BGRA8Unorm 1280x720 *", passes[1][0].c_str()))
            << passes[1][0];
        EXPECT_EQ((std::vector<std::string>{"vs=eng_fullscreen_vs fs=eng_present_fs", "draw primitive 3 start 0 count 3"}),
                  draws_of(passes[1], log));
    }
    EXPECT_EQ(8u, frames);
    EXPECT_EQ((std::vector<uint32_t>{1, 0, 0, 0, 1, 0, 0, 0}), uploads);
    // The last picture shows the clear colour away from the draws.
    const std::vector<std::string> pictures = frame_pictures(dir.path);
    ASSERT_FALSE(pictures.empty()) << r.text;
    int w = 0, h = 0, n = 0;
    uint8_t* px = stbi_load((dir.path + "/" + pictures.back()).c_str(), &w, &h, &n, 4);
    ASSERT_NE(nullptr, px) << pictures.back();
    EXPECT_EQ(1280, w);
    EXPECT_EQ(720, h);
    const uint8_t* c = px + (4 * w + 4) * 4;
    EXPECT_EQ((std::vector<uint8_t>{0x10, 0x20, 0x30, 0xFF}), std::vector<uint8_t>(c, c + 4));
    stbi_image_free(px);
}

// With the draw engine off the backend records the road's draws on the
// state record's table and replays them through pipelines of its own
// translations of the same guest programs. That path keeps its targets on
// the GPU, so the road's 2D read-back finds no frame in guest memory and
// the run's overall result is not checked here.
TEST_F(Demo, DrawRoadRunsOnTheVtablePathWithTranslatedPipelines) {
    DEMO_SKIP_UNDER_TSAN(
        "the road's frames on the CPU renderer under ThreadSanitizer outlast the demo's bounded waits");
    const temp_folder dir("kestrune-demo-draw-vtable");
    const run_output r = run(app_command(prefs_root(), "KESTRUNE_MTL_EXECUTOR=cpu KESTRUNE_METAL_HEADLESS=1 "
                                                       "KESTRUNE_RSX_ENGINE=off KESTRUNE_MTL_OPLOG=" +
                                                           dir.path + "/ops.txt"));
    const std::vector<std::string> start = lines_with(r.text, "[RSX metal] headless on ");
    ASSERT_EQ(1u, start.size()) << r.text;
    EXPECT_TRUE(glob_match("[RSX metal] headless on * (1280x720), guest shaders on, vtable path", start[0].c_str()))
        << start[0];
    EXPECT_EQ(lines_with(r.text, "[demo] rsx draw:"),
              (std::vector<std::string>{
                  "[demo] rsx draw: 8 frames of a triangle and a textured quad, reference 8"}))
        << r.text;
    uint32_t fps = 0, vps = 0;
    for (const std::string& l : lines_with(r.text, "[RSX metal] ")) {
        fps += glob_match("[RSX metal] fragment program *: 1 instrs, 0 constants -> ok", l.c_str());
        vps += glob_match("[RSX metal] vertex program *: 3 instrs -> ok", l.c_str());
    }
    EXPECT_EQ(2u, fps) << r.text;
    EXPECT_EQ(1u, vps) << r.text;
    uint32_t guest_pipelines = 0;
    for (const auto& [handle, shaders] : read_op_log(dir.path + "/ops.txt").pipelines)
        guest_pipelines += shaders == "vs=main0 fs=main0";
    EXPECT_EQ(2u, guest_pipelines);
}

}  // namespace
