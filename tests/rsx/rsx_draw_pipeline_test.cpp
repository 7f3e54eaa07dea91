// The render-state hash and the built-in key against a script written from
// their definitions, and the built-in shaders through the HLSL front end
// and the SPIR-V validator.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "eng_rec.h"
#include "kit.h"
#include "runtime/rsx/rsx_draw_pipeline.h"
#include "runtime/rsx/rsx_vertex.h"

namespace {

std::string run(const std::string& cmd, int* status = nullptr) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[512];
    while (fgets(buf, sizeof buf, p)) out += buf;
    const int st = pclose(p);
    if (status) *status = st;
    return out;
}

TEST(RenderStateHash, MatchesTheScript) {
    eng_render_state rs;
    uint32_t* w = &rs.alpha_test;
    for (uint32_t i = 0; i < 37; ++i) w[i] = 0x01000193u * (i + 1) ^ (i << 24);
    rsx_vertex_layout_plan layout{};
    layout.mask = 0x0109;
    layout.stride = 48;
    const uint64_t seed = 0x0123456789ABCDEFull;
    char want[64];
    snprintf(want, sizeof want, "%016llx\n%016llx\n",
             (unsigned long long)rsx_draw_engine_hash_render_state(&rs, seed),
             (unsigned long long)eng_builtin_pipeline_key(&rs, &layout, 3, 2));
    std::string cmd = "python3 " + kt::source_dir() + "/tests/rsx/render_state_hash.py " + std::to_string(seed);
    for (uint32_t i = 0; i < 37; ++i) cmd += " " + std::to_string(w[i]);
    cmd += " " + std::to_string(layout.mask) + " 48 3 2";
    EXPECT_EQ(want, run(cmd));
}

TEST(RenderStateHash, LeavesOutTheAlphaReferenceAndColourFormat) {
    eng_render_state a{}, b{};
    a.alpha_func = b.alpha_func = 0x204;
    b.alpha_ref = 0x80;
    b.color_format = 11;
    EXPECT_EQ(rsx_draw_engine_hash_render_state(&a, ENG_FNV_BASIS), rsx_draw_engine_hash_render_state(&b, ENG_FNV_BASIS));
    b.alpha_func = 0x205;
    EXPECT_NE(rsx_draw_engine_hash_render_state(&a, ENG_FNV_BASIS), rsx_draw_engine_hash_render_state(&b, ENG_FNV_BASIS));
}

TEST(BuiltInShaders, PassTheHlslFrontEndAndSpirvVal) {
    char tmpl[] = "/tmp/builtinXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    const std::string dir = tmpl;
    struct Stage {
        const char* stage;
        const char* text;
    } stages[] = {{"vert", k_eng_builtin_vs}, {"frag", k_eng_builtin_ps}};
    for (const Stage& s : stages) {
        const std::string src = dir + "/" + s.stage + ".hlsl", spv = dir + "/" + s.stage + ".spv";
        std::ofstream(src) << s.text;
        int st = -1;
        const std::string out =
            run("glslangValidator -D -V -S " + std::string(s.stage) + " -e main -o " + spv + " " + src + " 2>&1", &st);
        EXPECT_EQ(0, st) << s.stage << ": " << out;
        const std::string val = run("spirv-val " + spv + " 2>&1", &st);
        EXPECT_EQ(0, st) << s.stage << ": " << val;
    }
    run("rm -rf " + dir);
}

TEST(PipelineTable, TheBuiltInPairSamplesEveryUnitAndIsFoundAgain) {
    kt::eng_rec rec;
    const rsx_engine_backend t = kt::eng_rec_table(&rec);
    eng_render_state rs{};
    rsx_vertex_layout_plan layout;
    rsx_vertex_layout_plan_init(&layout, 0xFFFF);
    const uint64_t key = eng_builtin_pipeline_key(&rs, &layout, 3, 1);
    const eng_pipeline_entry* e = eng_pipeline_get(&t, key, nullptr, &rs, &layout, 3, 1);
    ASSERT_NE(nullptr, e);
    EXPECT_EQ(1u, e->handle);
    EXPECT_EQ(1u, e->builtin);
    EXPECT_EQ(0xFFFFu, e->sampler_mask);
    EXPECT_EQ(0u, e->fp_hash);
    EXPECT_EQ(0u, e->uses_wpos);
    EXPECT_EQ(e, eng_pipeline_get(&t, key, nullptr, &rs, &layout, 3, 1));
    EXPECT_EQ(std::string(k_eng_builtin_vs), rec.last_vs);
    EXPECT_EQ(std::string(k_eng_builtin_ps), rec.last_fs);
    EXPECT_EQ(1u, kt::eng_rec_ops(rec, "pipeline_create").size());
    eng_pipelines_release_all(&t);
    EXPECT_EQ(0u, eng_pipeline_count());
    EXPECT_EQ(std::vector<std::string>{"pipeline_release 1"}, kt::eng_rec_ops(rec, "pipeline_release"));
}

} // namespace
