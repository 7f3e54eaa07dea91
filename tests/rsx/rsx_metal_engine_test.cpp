// The Metal engine over the CPU executor: objects and staging, pipelines and
// the shader cache, frame replay and submission, post-processing.
#include <GL/gl.h>
#include <GL/glext.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "fresh_process.h"
#include "kit.h"
#include "runtime/hle/audio/cellAudio.h"
#include "metal_engine_fixture.h"
#include "text.h"
#include "waits.h"

namespace {

// The tests drive the engine through this function table and pass its own user pointer first.
// Results come back by readback, through the eng_ query functions, from captured standard error or
// from the operation log.
const rsx_engine_backend& B = s_engine_backend;

// Base fixture. A test calls start() itself, after it has set any environment switch or hook,
// because the engine may read those at init. A test that ends with the engine shut down must clear
// started, or TearDown shuts it down a second time.
class MetalEngine : public ::testing::Test {
protected:
    // The device objects must exist before init runs. The ASSERT returns from start() only, not
    // from the calling test, and it leaves started false, so TearDown then skips the shutdown but
    // still releases the objects.
    void start(bool headless = true, uint32_t w = 64, uint32_t h = 64, bool shaders = true) {
        mtl_validation_reset();
        objs.make(headless, w, h, shaders);
        ASSERT_EQ(0, B.init(B.user, 1280, 720));
        started = true;
    }
    // The order matters: the engine stops while its device objects still exist, then the objects
    // go, and the validation count is read last so that lines caused by either step fail the test
    // too.
    void TearDown() override {
        if (started) B.shutdown(B.user);
        if (objs.dev) objs.release();
        EXPECT_EQ(0u, mtl_validation_count()) << "Metal validation lines";
    }
    // An RGBA8 colour target filled with one 0xAABBGGRR word.
    uint32_t target(uint32_t w, uint32_t h, uint32_t abgr) {
        std::vector<uint32_t> px((size_t)w * h, abgr);
        return B.color_target_create(B.user, ENG_FMT_RGBA8, w, h, px.data(), w * 4);
    }
    std::vector<uint32_t> pixels(uint32_t handle, uint32_t w, uint32_t h) {
        // The filler is a value no test expects, so a readback that writes nothing shows up as a
        // mismatch instead of as old memory.
        std::vector<uint32_t> px((size_t)w * h, 0xDEADBEEF);
        B.readback(B.user, handle, 0, 0, w, h, px.data(), w * 4);
        return px;
    }
    eng_stats stats() {
        eng_stats s;
        eng_get_stats(&s);
        return s;
    }
    void draw_quad() {
        // Despite the name this is one triangle, three vertices of 16 bytes that are all zero. It
        // has no area and covers no pixel, so after such a draw the target shows only what the
        // pass loaded or cleared.
        static const float v[4 * 3] = {};
        B.draw(B.user, ENG_PRIM_TRIANGLES, v, 3, 16, nullptr, 0);
    }
    kt::metal_engine_objects objs;
    bool started = false;
};

// --- Objects, samplers and staging ---------------------------------------------------

TEST_F(MetalEngine, ReleaseWithRecordsPendingKeepsTheTextureAndItsViewsUntilTheSubmission) {
    start();
    uint32_t t = B.texture_create(B.user, ENG_FMT_RGBA8, 4, 4, 1, 1, 0, 0x85);
    uint32_t view = B.surface_view(B.user, t, 0, 0x81);
    uint32_t c = target(2, 2, 0xFF000000);
    ASSERT_NE(0u, view);
    ASSERT_NE(t, view);
    EXPECT_EQ(view, B.surface_view(B.user, t, 0, 0x81)) << "views are cached";
    const float red[4] = {1, 0, 0, 1};
    // The clear is what makes the later release wait: it leaves a record in the frame that has not
    // been submitted yet.
    B.clear_color(B.user, c, red);
    B.texture_release(B.user, t);
    EXPECT_NE(nullptr, eng_texture_of(t)) << "a pending record may still sample it";
    EXPECT_NE(nullptr, eng_texture_of(view));
    // Neither slot is free while the record is pending, so a new texture must get a third handle.
    // Reusing one here would let the pending record sample the wrong texture.
    uint32_t other = B.texture_create(B.user, ENG_FMT_RGBA8, 4, 4, 1, 1, 0, 0x85);
    EXPECT_NE(t, other);
    EXPECT_NE(view, other);
    B.submit_and_wait(B.user, ENG_SUBMIT_FLUSH);
    EXPECT_EQ(nullptr, eng_texture_of(t));
    EXPECT_EQ(nullptr, eng_texture_of(view)) << "the view went with its texture";
    // Freed slots come back last in, first out. The view's slot was freed before its texture's, so
    // the first creation returns t and the second returns view.
    EXPECT_EQ(t, B.texture_create(B.user, ENG_FMT_RGBA8, 4, 4, 1, 1, 0, 0x85)) << "the last freed slot first";
    EXPECT_EQ(view, B.texture_create(B.user, ENG_FMT_RGBA8, 4, 4, 1, 1, 0, 0x85));
}

TEST_F(MetalEngine, ColourReadBackRefusesARectangleWhoseEndWraps) {
    start();
    uint32_t c = target(4, 4, 0xFF0000FF);
    uint32_t px[4] = {1, 2, 3, 4};
    // x + width wraps to 3 in 32 bits: inside by a sum, far outside in fact.
    B.readback(B.user, c, 0xFFFFFFFFu, 0, 4, 1, px, 16);
    EXPECT_EQ(1u, px[0]);
    EXPECT_EQ(4u, px[3]);
    // The same for rows: 0xFFFFFFFE + 4 wraps to 2, which is below the height of 4. The buffer
    // must keep the values it had.
    B.readback(B.user, c, 0, 0xFFFFFFFEu, 1, 4, px, 4);
    EXPECT_EQ(1u, px[0]);
    // The boundary that must still pass: 2 + 2 = 4 equals the width, so a check written with "less
    // than" instead of "at most" would refuse it.
    B.readback(B.user, c, 2, 0, 2, 1, px, 8);
    EXPECT_EQ(0xFF0000FFu, px[0]) << "a rectangle that ends at the edge is read";
}

// Zero pages that cost no memory until written.
struct zero_map {
    // The mapping is read only, so it can serve as a source for the engine but nothing may write
    // to it. mmap reports failure as MAP_FAILED and not as null, which is why each user compares p
    // with that before drawing.
    explicit zero_map(size_t n) : size(n) { p = mmap(nullptr, n, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0); }
    ~zero_map() { munmap(p, size); }
    void* p;
    size_t size;
};

// The frame limit is 384 MiB of staging, 0x18000000 bytes. Each big draw stages 0x1000000 vertices
// of 16 bytes, or 256 MiB, so two cannot share a frame and the second forces a submission.
// Constants bound before the first draw must survive that, because the application does not bind
// them again.
TEST_F(MetalEngine, PastTheFrameLimitASubmissionComesFirstAndThePendingConstantsAreStagedAgain) {
    start();
    zero_map big(0x10000000);
    ASSERT_NE(MAP_FAILED, big.p);
    uint8_t vs[64], ps[32];
    // Two different fill bytes, so that vertex and fragment constants staged in each other's place
    // would be noticed.
    memset(vs, 0xA5, sizeof vs);
    memset(ps, 0x5A, sizeof ps);
    B.bind_vs_constants(B.user, vs, sizeof vs);
    B.bind_ps_constants(B.user, ps, sizeof ps);
    B.draw(B.user, ENG_PRIM_TRIANGLES, big.p, 0x1000000, 16, nullptr, 0);  // 256 MiB
    EXPECT_EQ(1u, stats().records);
    EXPECT_GT(stats().stage_used, 0x10000000u);
    B.draw(B.user, ENG_PRIM_TRIANGLES, big.p, 0x1000000, 16, nullptr, 0);  // would pass 384 MiB
    eng_stats s = stats();
    // One record remains in both readings of the counter, but it is now the second draw: the flush
    // emptied the list before that draw was recorded.
    EXPECT_EQ(1u, s.records) << "the first draw was submitted";
    EXPECT_EQ(ENG_SUBMIT_FLUSH, s.flush_reason);
    // The bound leaves less than 4 KiB beside the 256 MiB of vertices, enough for the 96 bytes of
    // constants and their alignment, but not for anything carried over from the frame before.
    EXPECT_LT(s.stage_used, 0x10001000u) << "the space starts again at offset 0";
    // The pending constants point into the fresh space, at their bytes.
    const eng_record* p = eng_pending_record();
    uint32_t off = 0;
    // A reservation of zero bytes serves here to get the start of the space: record offsets are
    // added to this pointer. It has to be fetched after the flush, since the space may have moved.
    const uint8_t* base = (const uint8_t*)B.stage_alloc(B.user, 0, &off);
    ASSERT_NE(nullptr, base);
    ASSERT_EQ(64u, p->vs_cb_bytes);
    ASSERT_LE(p->vs_cb_offset + 64u, s.stage_used);
    EXPECT_EQ(0, memcmp(base + p->vs_cb_offset, vs, 64));
    ASSERT_EQ(32u, p->ps_cb_bytes);
    ASSERT_LE(p->ps_cb_offset + 32u, s.stage_used);
    EXPECT_EQ(0, memcmp(base + p->ps_cb_offset, ps, 32));
    // A later reservation does not land on them.
    uint32_t at = 0;
    uint8_t* more = (uint8_t*)B.stage_alloc(B.user, 4096, &at);
    ASSERT_NE(nullptr, more);
    // Overwriting the new reservation would destroy the constants if they had been copied without
    // advancing the allocation position.
    memset(more, 0xEE, 4096);
    EXPECT_EQ(0, memcmp(base + p->vs_cb_offset, vs, 64));
    EXPECT_EQ(0, memcmp(base + p->ps_cb_offset, ps, 32));
}

// The second draw stages its 64 vertex bytes first, and they still fit. Its 0x2000000 indices of 4
// bytes are 128 MiB, and 256 MiB + 64 bytes + 128 MiB is just over the 384 MiB limit. The flush
// then discards the vertices' first copy, so an offset remembered from before it would point at
// index data.
TEST_F(MetalEngine, ADrawWhoseIndicesNeedAFlushStagesItsVerticesAgain) {
    start();
    zero_map big(0x10000000);
    ASSERT_NE(MAP_FAILED, big.p);
    B.draw(B.user, ENG_PRIM_TRIANGLES, big.p, 0x1000000, 16, nullptr, 0);  // 256 MiB
    uint8_t verts[64];
    // The bytes are non-zero at the start and differ from their neighbours, so the zero pages used
    // for the indices cannot pass for them.
    for (int i = 0; i < 64; i++) verts[i] = (uint8_t)(i * 7 + 1);
    // 128 MiB of indices pass the limit: the first draw is submitted.
    B.draw(B.user, ENG_PRIM_TRIANGLES, verts, 4, 16, (const uint32_t*)big.p, 0x2000000);
    eng_stats s = stats();
    EXPECT_EQ(1u, s.records);
    uint32_t off = 0;
    const uint8_t* base = (const uint8_t*)B.stage_alloc(B.user, 0, &off);
    ASSERT_NE(nullptr, base);
    // Indices at 0, then the vertices, in the fresh space.
    ASSERT_EQ(0x8000000u + 64u, s.stage_used);
    EXPECT_EQ(0, memcmp(base + 0x8000000, verts, 64));
}

TEST_F(MetalEngine, ASnapshotThatGetsNoHandleGivesItsPoolTextureBack) {
    start();
    uint32_t d = B.depth_target_create(B.user, 2, 2);
    // Creates the smallest possible targets until creation returns 0, which uses up the handles.
    // The snapshots below can then get a texture from the pool but no handle for it.
    while (B.depth_target_create(B.user, 1, 1)) {
    }
    // Counted only after the handles have run out, so that the textures of the filling loop are
    // part of the baseline. If each failed snapshot kept its texture, the count would rise by 30
    // instead of by at most one.
    const uint32_t live = mtl_texture_live_count();
    for (int i = 0; i < 30; i++) EXPECT_EQ(0u, B.depth_snapshot(B.user, d, 2, 2));
    EXPECT_LE(mtl_texture_live_count(), live + 1) << "one pool texture, reused";
}

// A length that could not fit even an empty frame must be refused before any flush, since
// submitting would not make room for it. The direct reservation is one byte over the limit, and
// the draw is 0x1800001 * 16 = 0x18000010 bytes, 16 over.
TEST_F(MetalEngine, OneLengthAboveTheFrameLimitIsRefusedAtOnce) {
    start();
    uint32_t off = 7;
    EXPECT_EQ(nullptr, B.stage_alloc(B.user, 0x18000001u, &off));
    // A refused reservation leaves the caller's offset as it was.
    EXPECT_EQ(7u, off);
    zero_map big(0x18000010);
    ASSERT_NE(MAP_FAILED, big.p);
    draw_quad();
    B.draw(B.user, ENG_PRIM_TRIANGLES, big.p, 0x1800001, 16, nullptr, 0);
    eng_stats s = stats();
    EXPECT_EQ(1u, s.records) << "no record, and no submission of the one before";
    EXPECT_LT(s.stage_used, 4096u) << "nothing was reserved for it";
    // The refusal must leave the space usable for the next reservation.
    EXPECT_NE(nullptr, B.stage_alloc(B.user, 256, &off));
}

// The text put into PS3_ANISO and the anisotropy the engine should report for it. An expected 0
// means the feature is off, which also holds for "1" and for the empty text.
struct aniso_case {
    const char* value;
    uint32_t aniso;
};
class Aniso : public MetalEngine, public ::testing::WithParamInterface<aniso_case> {};

TEST_P(Aniso, TheSettingIsReadOnceAndCappedAt16) {
    KT_NEEDS_FRESH_PROCESS("PS3_ANISO");
    // Set before start(), and in a fresh process, because a value that is read once would
    // otherwise remain from an earlier case.
    kt::set_switch("PS3_ANISO", GetParam().value);
    start();
    kt::StdCapture err(2);
    eng_sampler_desc d[16] = {};
    for (int i = 0; i < 2; i++) {
        d[i].min_linear = 1;
        d[i].mipmapped = 1;
        // The two descriptors differ only in their largest level, 1 and 2, which is enough to make
        // two samplers. With two made, a setting read or reported per sampler would have its
        // chance to repeat.
        d[i].max_lod = (float)(i + 1);
    }
    uint32_t h[16] = {};
    // The mask 3 selects units 0 and 1, the two that were filled in.
    B.bind_textures(B.user, h, d, 3);
    EXPECT_EQ(2u, stats().samplers);
    EXPECT_EQ(GetParam().aniso, eng_anisotropy());
    const std::string text = err.take();
    const std::string line = "[RSX metal] anisotropic filtering " + std::to_string(GetParam().aniso) + "x (PS3_ANISO)";
    EXPECT_EQ(GetParam().aniso ? 1u : 0u, kt::count_with({text}, "anisotropic filtering")) << text;
    if (GetParam().aniso) {
        EXPECT_NE(std::string::npos, text.find(line)) << text;
    }
}
INSTANTIATE_TEST_SUITE_P(Values, Aniso,
                         ::testing::Values(aniso_case{"1", 0}, aniso_case{"32", 16}, aniso_case{"4", 4},
                                           aniso_case{"", 0}),
                         [](const ::testing::TestParamInfo<aniso_case>& i) { return "case" + std::to_string(i.index); });

// Each case binds two samplers that differ at most in max_lod and counts how many new ones appear.
// 256 and 512 share one key, so large levels are no longer told apart, while 1.5 and 1.25 stay
// distinct, so the fraction is part of the key.
TEST_F(MetalEngine, SamplerKeysKeepSixteenBitsOfEachLod) {
    start();
    struct Case {
        float a, b;
        uint32_t samplers;
    } cases[] = {{256.0f, 512.0f, 1}, {300.0f, 300.0f, 1}, {100.0f, 200.0f, 2}, {1.5f, 1.25f, 2}};
    uint32_t have = 0;
    for (const Case& k : cases) {
        eng_sampler_desc d[16] = {};
        d[0].max_lod = k.a;
        d[1].max_lod = k.b;
        // The running count is 0, 1, 2 and 4 at the start of the four cases, so wrap_s takes 1, 2,
        // 3 and 5. No case can find a sampler cached by an earlier one, which keeps the expected
        // increase exact.
        d[0].wrap_s = d[1].wrap_s = (uint8_t)(have + 1);  // a fresh pair each case
        uint32_t h[16] = {};
        B.bind_textures(B.user, h, d, 3);
        EXPECT_EQ(have + k.samplers, stats().samplers) << k.a << " " << k.b;
        have = stats().samplers;
    }
    EXPECT_EQ(-1, eng_pending_record()->samplers[2]) << "units outside the mask take the default sampler";
}

// One way to make a submission unclean. provoke receives a live colour target and only records
// work; the test submits it afterwards.
struct failure_case {
    const char* name;
    void (*provoke)(uint32_t color);
};
class DepthReadBack : public MetalEngine, public ::testing::WithParamInterface<failure_case> {};

// First shows that a clean frame reads back, then spoils one submission. The failure must stick: a
// later clean clear and submission still give -1, since the depth contents can no longer be relied
// on. Only a shutdown and a new init end that state.
TEST_P(DepthReadBack, FailsAfterAnUncleanSubmissionUntilTheEngineStartsAgain) {
    start();
    uint32_t d = B.depth_target_create(B.user, 4, 4);
    uint32_t c = target(4, 4, 0);
    float out[16] = {};
    B.clear_depth_stencil(B.user, d, 1, 0, 0.5f);
    B.submit_and_wait(B.user, ENG_SUBMIT_FLUSH);
    ASSERT_EQ(0, B.depth_readback(B.user, d, 0, 0, 4, 4, out, 16));
    EXPECT_EQ(0.5f, out[15]);
    {
        // Captures standard error while the failure is provoked, so that the engine's messages
        // about it do not fill the test's output.
        kt::StdCapture err(2);
        GetParam().provoke(c);
        B.submit_and_wait(B.user, ENG_SUBMIT_FLUSH);
    }
    EXPECT_EQ(-1, B.depth_readback(B.user, d, 0, 0, 4, 4, out, 16));
    B.clear_depth_stencil(B.user, d, 1, 0, 0.25f);
    B.submit_and_wait(B.user, ENG_SUBMIT_FLUSH);
    EXPECT_EQ(-1, B.depth_readback(B.user, d, 0, 0, 4, 4, out, 16)) << "until the engine starts again";
    B.shutdown(B.user);
    ASSERT_EQ(0, B.init(B.user, 1280, 720));
    // The depth target is created again because the old handle belongs to the run that was shut
    // down. started stays true, so TearDown stops this second run.
    d = B.depth_target_create(B.user, 4, 4);
    B.clear_depth_stencil(B.user, d, 1, 0, 0.25f);
    B.submit_and_wait(B.user, ENG_SUBMIT_FLUSH);
    ASSERT_EQ(0, B.depth_readback(B.user, d, 0, 0, 4, 4, out, 16));
    EXPECT_EQ(0.25f, out[0]);
}
INSTANTIATE_TEST_SUITE_P(
    Failures, DepthReadBack,
    ::testing::Values(failure_case{"dropped",
                                   [](uint32_t c) {
                                       const float k[4] = {0, 0, 0, 1};
                                       // The bound is inclusive, so this records one clear more
                                       // than the cap and exactly one record has no room.
                                       for (uint32_t i = 0; i <= ENG_MAX_RECORDS; i++) B.clear_color(B.user, c, k);
                                   }},
                      failure_case{"missing_pipeline",
                                   [](uint32_t c) {
                                       B.bind_targets(B.user, &c, 1, 0);
                                       // No pipeline was created in this run, so 999 names none
                                       // and the draw cannot be encoded.
                                       B.bind_pipeline(B.user, 999);
                                       static const float v[12] = {};
                                       B.draw(B.user, ENG_PRIM_TRIANGLES, v, 3, 16, nullptr, 0);
                                   }}),
    [](const ::testing::TestParamInfo<failure_case>& i) { return std::string(i.param.name); });

// --- Pipelines and the shader cache ---------------------------------------------------

class MetalPipelines : public MetalEngine {
protected:
    // Points the cache at a temporary folder before init, so that each test begins with an empty
    // shader cache and leaves the user's own untouched.
    void SetUp() override { kt::set_switch("XDG_CACHE_HOME", cache.path().c_str()); }
    // Finds a cached shader text by the start of its file name and returns its full path, or an
    // empty string if there is none. With several matches the last in the order of ls wins. The
    // length test comes first because the substr would otherwise start before the beginning of a
    // short name.
    std::string msl_file(const char* prefix) {
        std::string found;
        for (const std::string& f : kt::split_lines(kt::command_output("ls '" + std::string(eng_shader_cache_dir()) + "'")))
            if (f.rfind(prefix, 0) == 0 && f.size() > 4 && f.substr(f.size() - 4) == ".msl") found = f;
        return found.empty() ? found : std::string(eng_shader_cache_dir()) + "/" + found;
    }
    kt::TempDir cache;
};

// The two states differ only in blending. That needs a second pipeline, yet the shader text is the
// same, so the compiled functions must be shared and their count stays at 2 instead of rising to
// 4.
TEST_F(MetalPipelines, TheSameHlslCompilesOnceAndIsKeptOnDiskWithItsSpirV) {
    start();
    eng_render_state a = kt::plain_state(), b = kt::plain_state();
    b.blend = 1;
    EXPECT_EQ(1u, kt::make_pipeline(B, 1, &a));
    EXPECT_EQ(2u, kt::make_pipeline(B, 1, &b));
    EXPECT_EQ(2u, stats().functions) << "one vertex and one fragment function";
    const std::string dir = eng_shader_cache_dir();
    EXPECT_NE(std::string::npos, dir.find(cache.path() + "/kestrune/shadercache/msl-v1-precise-t")) << dir;
    EXPECT_NE(std::string::npos, dir.find("glslang")) << dir;
    const std::string fp = msl_file("fp_");
    ASSERT_FALSE(fp.empty());
    struct stat st;
    // Both files share a stem: dropping the four characters of ".msl" and adding ".spv" gives the
    // SPIR-V file next to the text.
    EXPECT_EQ(0, stat((fp.substr(0, fp.size() - 4) + ".spv").c_str(), &st));
    EXPECT_GT(st.st_size, 0);
    EXPECT_FALSE(msl_file("vp_").empty());
}

// spoil changes the cached file, given its path and its good contents, between two runs of the
// engine. rewritten tells whether the engine must then replace the file, or use the changed text
// as it stands.
struct cache_case {
    const char* name;
    void (*spoil)(const std::string& msl_path, const std::string& good);
    bool rewritten;
};
class ShaderCache : public MetalPipelines, public ::testing::WithParamInterface<cache_case> {};

void write_file(const std::string& path, const std::string& bytes) {
    // Opening an ofstream this way truncates the file, so the contents are replaced and not
    // appended to. The temporary closes at the end of the statement, before the engine reads the
    // file.
    std::ofstream(path, std::ios::binary) << bytes;
}

// Fills the cache, stops the engine, changes the file and builds the same pipeline in a second
// run. The shutdown is needed because a function still held in memory would be used without
// looking at the disk. The pipeline must succeed in every case; only the file's fate differs.
TEST_P(ShaderCache, AnUnusableCachedFileIsTranslatedAgainAndRewritten) {
    start();
    ASSERT_EQ(1u, kt::make_pipeline(B));
    const std::string fp = msl_file("fp_");
    ASSERT_FALSE(fp.empty());
    const std::string good = kt::read_file(fp);
    ASSERT_FALSE(good.empty());
    B.shutdown(B.user);
    GetParam().spoil(fp, good);
    ASSERT_EQ(0, B.init(B.user, 1280, 720));
    kt::StdCapture err(2);
    EXPECT_EQ(1u, kt::make_pipeline(B));
    err.take();
    if (GetParam().rewritten) {
        // Comparing with the whole first text shows that the translation was repeated with the
        // same result, not merely that the damage was removed.
        EXPECT_EQ(good, kt::read_file(fp));
    } else {
        EXPECT_NE(good, kt::read_file(fp)) << "the cached text was used as it was";
    }
    struct stat st;
    // Holds for each case. For "without_spirv", which deletes this file, it shows that the new
    // translation wrote it again.
    EXPECT_EQ(0, stat((fp.substr(0, fp.size() - 4) + ".spv").c_str(), &st));
}
// Only "usable" keeps valid text beside its SPIR-V file. The others break one condition each:
// length, a zero byte, valid UTF-8 (0xC3 opens a two-byte sequence and 0x28 cannot continue one),
// or the presence of the SPIR-V file.
INSTANTIATE_TEST_SUITE_P(
    Files, ShaderCache,
    ::testing::Values(
        cache_case{"usable", [](const std::string& p, const std::string& g) { write_file(p, g + "\n// kept\n"); },
                   false},
        cache_case{"too_long",
                   [](const std::string& p, const std::string& g) {
                       // The padding brings the file to exactly 0x80000 bytes: the good text, two
                       // slashes and 0x80000 - size - 2 letters. It is one long comment, so the
                       // text would still compile and only its length can be the reason for
                       // refusal.
                       write_file(p, g + "//" + std::string(0x80000 - g.size() - 2, 'x'));
                   },
                   true},
        cache_case{"zero_byte", [](const std::string& p, const std::string& g) { write_file(p, g + std::string(1, '\0')); },
                   true},
        cache_case{"not_utf8", [](const std::string& p, const std::string& g) { write_file(p, g + "// \xC3\x28\n"); },
                   true},
        cache_case{"without_spirv",
                   [](const std::string& p, const std::string& g) {
                       // The added comment line marks the text, so that a rewrite can be told from
                       // a file left alone. Apart from the deleted SPIR-V file it is the same
                       // change as in "usable".
                       write_file(p, g + "\n// kept\n");
                       unlink((p.substr(0, p.size() - 4) + ".spv").c_str());
                   },
                   true}),
    [](const ::testing::TestParamInfo<cache_case>& i) { return std::string(i.param.name); });

// The mode is part of the folder name, so text translated for one maths mode is never loaded in
// the other.
TEST_F(MetalPipelines, CacheFoldersDifferByMathsMode) {
    KT_NEEDS_FRESH_PROCESS("KESTRUNE_MSL_FAST");
    kt::set_switch("KESTRUNE_MSL_FAST", "1");
    start();
    EXPECT_NE(std::string::npos, std::string(eng_shader_cache_dir()).find("/msl-v1-fast-t")) << eng_shader_cache_dir();
}

// Two refusals in two runs: guest shaders switched off, then a vertex stride of 0. The function
// count of 0 shows that the stride is checked before anything is compiled, and the last line shows
// that the same run still accepts a proper pipeline.
TEST_F(MetalEngine, StrideZeroOrGuestShadersOffFailWithoutCompiling) {
    start(true, 64, 64, false);
    EXPECT_EQ(0u, kt::make_pipeline(B));
    eng_render_state rs = kt::plain_state();
    rsx_vertex_layout_plan plan{};
    // start() does not stop a running engine, so the first run is taken down by hand before the
    // second. start() also resets the validation count, so TearDown judges only the second run.
    B.shutdown(B.user);
    objs.release();
    start();
    EXPECT_EQ(0u, B.pipeline_create(B.user, kt::vs_hlsl().c_str(), kt::fs_hlsl().c_str(), &rs, &plan, 0, ENG_FMT_RGBA8, 1));
    EXPECT_EQ(0u, stats().functions);
    EXPECT_EQ(1u, kt::make_pipeline(B));
}

TEST_F(MetalEngine, CullFaceWindingAndDepthBias) {
    start();
    // The codes are OpenGL's: 0x404 front, 0x405 back, 0x408 both, 0x900 clockwise and 0x901
    // counter-clockwise. Metal has no mode that culls both faces, and the engine's answer to 0x408
    // is to cull the front. An unknown face such as 0x123 culls nothing, and neither does a known
    // face while culling is off.
    struct Case {
        uint32_t cull, face, front;
        uint64_t want_cull, want_winding;
    } culls[] = {{1, 0x408, 0x900, MTL_CULL_FRONT, MTL_WINDING_CLOCKWISE},
                 {1, 0x404, 0x901, MTL_CULL_FRONT, MTL_WINDING_COUNTER_CLOCKWISE},
                 {1, 0x405, 0x900, MTL_CULL_BACK, MTL_WINDING_CLOCKWISE},
                 {1, 0x123, 0x900, MTL_CULL_NONE, MTL_WINDING_CLOCKWISE},
                 {0, 0x405, 0x900, MTL_CULL_NONE, MTL_WINDING_CLOCKWISE}};
    for (const Case& k : culls) {
        eng_render_state rs = kt::plain_state();
        rs.cull = k.cull;
        rs.cull_face = k.face;
        rs.front_face = k.front;
        eng_pipeline_info info;
        ASSERT_TRUE(eng_pipeline_info_of(kt::make_pipeline(B, 1, &rs), &info));
        EXPECT_EQ(k.want_cull, info.cull) << std::hex << k.face;
        EXPECT_EQ(k.want_winding, info.winding) << std::hex << k.front;
    }
    // The render state carries the polygon offset as raw float bits in 32-bit integers, so the
    // value is copied bit by bit; a cast would store the number 2 instead of the pattern of 2.0f.
    auto bits = [](float f) {
        uint32_t u;
        memcpy(&u, &f, 4);
        return u;
    };
    // A clamp is expected only while the colour mask is 0. Factor 2 with 4 units gives 4 /
    // 16777215 + 6 / 1024, about 0.00586, where 16777215 is the largest 24-bit depth. Factor 1000
    // is held at 0.02, and negative inputs give the same size with a minus sign. With colour
    // writes on, the clamp is 0.
    struct Bias {
        float factor, units;
        uint32_t color_mask;
        float clamp;
    } biases[] = {{2, 4, 0, 4.0f / 16777215.0f + 6.0f / 1024.0f},
                  {1000, 4, 0, 0.02f},
                  {-2, -4, 0, -(4.0f / 16777215.0f + 6.0f / 1024.0f)},
                  {2, 4, 0xFFFFFFFFu, 0}};
    for (const Bias& k : biases) {
        eng_render_state rs = kt::plain_state();
        rs.depth_test = rs.depth_write = 1;
        rs.color_mask = k.color_mask;
        rs.poly_offset = 1;
        rs.poly_offset_factor = bits(k.factor);
        rs.poly_offset_units = bits(k.units);
        eng_pipeline_info info;
        ASSERT_TRUE(eng_pipeline_info_of(kt::make_pipeline(B, 1, &rs), &info));
        EXPECT_EQ(k.factor, info.slope_scale);
        EXPECT_EQ(k.units, info.depth_bias);
        EXPECT_FLOAT_EQ(k.clamp, info.bias_clamp) << k.factor << " " << k.color_mask;
    }
}

// Handles are given out in order from 1 and are not used again. Releasing 7 and 4096 makes those
// handles invalid but brings back no room, so a caller cannot make space by releasing.
TEST_F(MetalEngine, The4097thPipelineFailsEvenAfterReleases) {
    start();
    for (uint32_t i = 1; i <= ENG_MAX_PIPELINES; i++) ASSERT_EQ(i, kt::make_pipeline(B)) << i;
    B.pipeline_release(B.user, 7);
    B.pipeline_release(B.user, 4096);
    EXPECT_FALSE(eng_pipeline_info_of(7, nullptr));
    EXPECT_EQ(0u, kt::make_pipeline(B));
}

// Runs each table through a real pipeline and reads back the description it was made from. Fields
// beside the tested one get a different known value, so a code that lands in the wrong field fails
// as well.
TEST_F(MetalEngine, BlendCompareAndStencilCodesAreOpenGlsConstants) {
    start();
    // The last row is the special one: the constant colour factor is expected to come out as ONE,
    // not as a constant blend factor.
    struct Factor {
        uint32_t gl;
        mtl_blend_factor mtl;
    } factors[] = {{GL_ZERO, MTL_BLEND_ZERO},
                   {GL_ONE, MTL_BLEND_ONE},
                   {GL_SRC_COLOR, MTL_BLEND_SRC_COLOR},
                   {GL_ONE_MINUS_SRC_COLOR, MTL_BLEND_ONE_MINUS_SRC_COLOR},
                   {GL_SRC_ALPHA, MTL_BLEND_SRC_ALPHA},
                   {GL_ONE_MINUS_SRC_ALPHA, MTL_BLEND_ONE_MINUS_SRC_ALPHA},
                   {GL_DST_ALPHA, MTL_BLEND_DST_ALPHA},
                   {GL_ONE_MINUS_DST_ALPHA, MTL_BLEND_ONE_MINUS_DST_ALPHA},
                   {GL_DST_COLOR, MTL_BLEND_DST_COLOR},
                   {GL_ONE_MINUS_DST_COLOR, MTL_BLEND_ONE_MINUS_DST_COLOR},
                   {GL_SRC_ALPHA_SATURATE, MTL_BLEND_SRC_ALPHA_SATURATED},
                   {GL_CONSTANT_COLOR, MTL_BLEND_ONE}};
    struct Equation {
        uint32_t gl;
        mtl_blend_op mtl;
    } equations[] = {{GL_FUNC_ADD, MTL_BLEND_ADD},
                     {GL_MIN, MTL_BLEND_MIN},
                     {GL_MAX, MTL_BLEND_MAX},
                     {GL_FUNC_SUBTRACT, MTL_BLEND_SUBTRACT},
                     {GL_FUNC_REVERSE_SUBTRACT, MTL_BLEND_REVERSE_SUBTRACT}};
    struct Compare {
        uint32_t gl;
        mtl_compare mtl;
    } compares[] = {{GL_NEVER, MTL_COMPARE_NEVER},     {GL_LESS, MTL_COMPARE_LESS},
                    {GL_EQUAL, MTL_COMPARE_EQUAL},     {GL_LEQUAL, MTL_COMPARE_LESS_EQUAL},
                    {GL_GREATER, MTL_COMPARE_GREATER}, {GL_NOTEQUAL, MTL_COMPARE_NOT_EQUAL},
                    {GL_GEQUAL, MTL_COMPARE_GREATER_EQUAL}, {GL_ALWAYS, MTL_COMPARE_ALWAYS}};
    struct Stencil {
        uint32_t gl;
        mtl_stencil_op mtl;
    } stencils[] = {{GL_KEEP, MTL_STENCIL_KEEP},           {GL_ZERO, MTL_STENCIL_ZERO},
                    {GL_REPLACE, MTL_STENCIL_REPLACE},     {GL_INCR, MTL_STENCIL_INCREMENT_CLAMP},
                    {GL_DECR, MTL_STENCIL_DECREMENT_CLAMP}, {GL_INVERT, MTL_STENCIL_INVERT},
                    {GL_INCR_WRAP, MTL_STENCIL_INCREMENT_WRAP}, {GL_DECR_WRAP, MTL_STENCIL_DECREMENT_WRAP}};
    for (const Factor& f : factors) {
        eng_render_state rs = kt::plain_state();
        rs.blend = 1;
        // The tested factor goes into the colour source and the alpha destination, and zero into
        // the other two. A mix-up of source and destination, or of colour and alpha, would
        // therefore be seen.
        rs.blend_src_color = rs.blend_dst_alpha = f.gl;
        rs.blend_dst_color = rs.blend_src_alpha = GL_ZERO;
        eng_pipeline_info info;
        ASSERT_TRUE(eng_pipeline_info_of(kt::make_pipeline(B, 1, &rs), &info));
        const mtl_color_attachment_desc& c = mtl_pipeline_description(info.pipeline)->color[0];
        EXPECT_TRUE(c.blending);
        EXPECT_EQ(f.mtl, c.src_rgb) << std::hex << f.gl;
        EXPECT_EQ(f.mtl, c.dst_alpha) << std::hex << f.gl;
        EXPECT_EQ(MTL_BLEND_ZERO, c.dst_rgb);
    }
    for (const Equation& e : equations) {
        eng_render_state rs = kt::plain_state();
        rs.blend = 1;
        rs.blend_eq_color = e.gl;
        // Alpha keeps ADD while the colour equation varies, which shows that the two are
        // translated separately.
        rs.blend_eq_alpha = GL_FUNC_ADD;
        eng_pipeline_info info;
        ASSERT_TRUE(eng_pipeline_info_of(kt::make_pipeline(B, 1, &rs), &info));
        EXPECT_EQ(e.mtl, mtl_pipeline_description(info.pipeline)->color[0].rgb_op) << std::hex << e.gl;
        EXPECT_EQ(MTL_BLEND_ADD, mtl_pipeline_description(info.pipeline)->color[0].alpha_op);
    }
    for (const Compare& k : compares) {
        eng_render_state rs = kt::plain_state();
        rs.depth_test = 1;
        rs.depth_write = 1;
        // The same code goes to the depth test and to the stencil test, since both use one set of
        // comparison names.
        rs.depth_func = k.gl;
        rs.stencil_test = 1;
        rs.stencil_func = k.gl;
        eng_pipeline_info info;
        ASSERT_TRUE(eng_pipeline_info_of(kt::make_pipeline(B, 1, &rs), &info));
        const mtl_depth_stencil_desc* d = mtl_depth_stencil_description(info.depth_stencil);
        EXPECT_EQ(k.mtl, d->depth_compare) << std::hex << k.gl;
        EXPECT_EQ(k.mtl, d->front.compare) << std::hex << k.gl;
        EXPECT_TRUE(d->depth_write);
    }
    for (const Stencil& k : stencils) {
        eng_render_state rs = kt::plain_state();
        rs.stencil_test = 1;
        rs.two_sided_stencil = 1;
        rs.stencil_func = GL_ALWAYS;
        rs.back_stencil_func = GL_NEVER;
        rs.stencil_fail = rs.stencil_zfail = rs.stencil_pass = k.gl;
        rs.back_stencil_pass = k.gl;
        // The back face differs from the front on purpose: only its pass operation is the tested
        // one, the failures keep, and its comparison is NEVER against ALWAYS on the front. Copying
        // the front state to the back would fail.
        rs.back_stencil_fail = rs.back_stencil_zfail = GL_KEEP;
        rs.stencil_func_mask = 0x0F;
        rs.stencil_write_mask = 0xF0;
        eng_pipeline_info info;
        ASSERT_TRUE(eng_pipeline_info_of(kt::make_pipeline(B, 1, &rs), &info));
        const mtl_depth_stencil_desc* d = mtl_depth_stencil_description(info.depth_stencil);
        EXPECT_TRUE(d->stencil_enabled);
        EXPECT_EQ(k.mtl, d->front.stencil_fail) << std::hex << k.gl;
        EXPECT_EQ(k.mtl, d->front.depth_fail);
        EXPECT_EQ(k.mtl, d->front.pass);
        EXPECT_EQ(k.mtl, d->back.pass);
        EXPECT_EQ(MTL_STENCIL_KEEP, d->back.stencil_fail);
        EXPECT_EQ(MTL_COMPARE_NEVER, d->back.compare);
        EXPECT_EQ(0x0Fu, d->back.read_mask);
        EXPECT_EQ(0xF0u, d->back.write_mask);
        // With the depth test off the comparison must let each fragment through, even though the
        // stencil test still needs a depth-stencil state.
        EXPECT_EQ(MTL_COMPARE_ALWAYS, d->depth_compare) << "no depth test";
    }
}

// State for the hooks of the cutscene test. scene is the answer to the cutscene query, events
// keeps the begin and end calls in order, and next is the start value that begin returns and that
// end must get back.
struct stall_log {
    int scene = 0;
    std::vector<std::string> events;
    uint64_t next = 1000;
};
stall_log g_stall;

// The hooks are plain function pointers, so their lambdas cannot capture the fixture or call its
// stats(). This free function gives them the count.
uint32_t functions_made() {
    eng_stats s;
    eng_get_stats(&s);
    return s.functions;
}

TEST_F(MetalEngine, WithoutStallHooksTheMarkIsCellAudiosAndEndsWithTheCreation) {
    // Only the cutscene query is the test's: the stall is cellAudio's own.
    static std::atomic<int> calls{0};
    // Only the query is set: it counts its calls and reports a cutscene each time. With begin and
    // end left null, the engine falls back to the cellAudio functions. The table is static so that
    // it outlives its installation.
    static const eng_hooks hooks = {nullptr, [](void*) { return calls++, 1; }, nullptr, nullptr, nullptr, nullptr};
    eng_install_hooks(&hooks);
    start();
    EXPECT_EQ(1u, kt::make_pipeline(B));
    EXPECT_GE(calls.load(), 1);
    // The mark is clear again: a fresh begin returns a start of its own and
    // an end hands it back.
    const uint64_t t = cellAudioHostStallBegin();
    EXPECT_NE(0u, t);
    EXPECT_EQ(t, cellAudioHostStallEnd(t));
    // Hooks are global to the process, so they are taken out before another test can run with
    // them.
    eng_install_hooks(nullptr);
}

// Outside a cutscene, compiling leaves no events. Inside one, a begin comes before the compile and
// an end after it, with the number of functions at each call proving the order.
TEST_F(MetalEngine, CompilesInACutsceneAreBracketedByTheHostStall) {
    static const eng_hooks hooks = {
        &g_stall, [](void* u) { return ((stall_log*)u)->scene; },
        [](void* u) {
            stall_log* s = (stall_log*)u;
            s->events.push_back("begin after " + std::to_string(functions_made()));
            return s->next;
        },
        [](void* u, uint64_t start) {
            stall_log* s = (stall_log*)u;
            s->events.push_back("end " + std::to_string(start) + " after " + std::to_string(functions_made()));
        },
        nullptr, nullptr};
    eng_install_hooks(&hooks);
    start();
    g_stall.scene = 0;
    EXPECT_EQ(1u, kt::make_pipeline(B));
    EXPECT_TRUE(g_stall.events.empty());
    g_stall.scene = 1;
    // The second pipeline has a new fragment shader but the old vertex shader, so just one
    // function is added and the count goes from 2 to 3 within a single pair of events.
    EXPECT_EQ(2u, kt::make_pipeline(B, 2));
    rsx_vertex_layout_plan plan{};
    eng_render_state rs = kt::plain_state();
    // Neither text is valid HLSL, so no function is added: begin and end both see 3. Without the
    // end on this path the host would stay marked as stalled.
    EXPECT_EQ(0u, B.pipeline_create(B.user, "x", "y", &rs, &plan, 0, ENG_FMT_RGBA8, 1)) << "a failure ends it too";
    // Around the compile of the new fragment shader, and around a failure.
    const std::vector<std::string> want = {"begin after 2", "end 1000 after 3", "begin after 3", "end 1000 after 3"};
    EXPECT_EQ(want, g_stall.events);
    eng_install_hooks(nullptr);
}

// --- Frame replay --------------------------------------------------------------------

class MetalFrame : public MetalEngine {
protected:
    // The log path must be set before the engine starts, and in a fresh process, so that the log
    // holds the operations of this test alone.
    void SetUp() override {
        KT_NEEDS_FRESH_PROCESS("KESTRUNE_MTL_OPLOG");
        kt::set_switch("KESTRUNE_MTL_OPLOG", (dir.path() + "/ops.txt").c_str());
    }
    // Returns the log lines that open a render pass, in order. Call it after a submission, since
    // recorded work is turned into passes only then.
    std::vector<std::string> pass_lines() {
        std::vector<std::string> out;
        for (const std::string& l : kt::file_lines(dir.path() + "/ops.txt"))
            if (l.find(" pass begin ") != std::string::npos) out.push_back(l);
        return out;
    }
    kt::TempDir dir;
};

// These are pixel words as 0xAABBGGRR, the order used by target() and pixels(), so red sits in the
// low byte. The clear colours below are the same colours as floats in the order red, green, blue,
// alpha.
constexpr uint32_t GREEN = 0xFF00FF00u, RED = 0xFF0000FFu, BLUE = 0xFFFF0000u;
const float kRed[4] = {1, 0, 0, 1}, kBlue[4] = {0, 0, 1, 1};

// Staging that grows mid-frame moves to a larger buffer: the draws before
// read the old one, the draws after bind the new one.
TEST_F(MetalFrame, DrawsOnBothSidesOfAStagingGrowthReadTheirOwnVertices) {
    start();
    uint32_t a = target(8, 8, GREEN);
    uint32_t p = kt::make_pipeline(B, 1);
    B.bind_targets(B.user, &a, 1, 0);
    B.bind_pipeline(B.user, p);
    B.set_viewport(B.user, 0, 0, 8, 8);
    // Writes a rectangle of two triangles from x0 to x1 over the full height, straight into
    // staging, and draws it by offset. The record keeps that offset, so its meaning depends on the
    // buffer that was current when the draw was recorded.
    auto half = [](float x0, float x1) {
        const float v[6][4] = {{x0, -1, 0, 1}, {x1, -1, 0, 1}, {x0, 1, 0, 1},
                               {x1, -1, 0, 1}, {x1, 1, 0, 1},  {x0, 1, 0, 1}};
        uint32_t off = 0;
        void* at = B.stage_alloc(B.user, sizeof v, &off);
        ASSERT_NE(nullptr, at);
        memcpy(at, v, sizeof v);
        B.draw_staged(B.user, ENG_PRIM_TRIANGLES, off, 6, 16, 0, 0);
    };
    half(-1, 0);
    uint32_t off = 0;
    const uint8_t* before = (const uint8_t*)B.stage_alloc(B.user, 0, &off);
    // Asks for 5 MiB to force the growth. The next line proves that the base pointer changed;
    // without that the test would pass while checking nothing.
    ASSERT_NE(nullptr, B.stage_alloc(B.user, 5u << 20, &off));
    ASSERT_NE(before, (const uint8_t*)B.stage_alloc(B.user, 0, &off)) << "the staging space moved";
    half(0, 1);
    B.submit_and_wait(B.user, ENG_SUBMIT_FLUSH);
    EXPECT_EQ(0u, stats().encoding_failed);
    // Changing the vertex buffer must not split the pass.
    EXPECT_EQ(1u, stats().passes);
    // The target started green, so a half whose vertices were read from the wrong buffer would
    // leave green pixels among the 64.
    EXPECT_EQ(std::vector<uint32_t>(64, 0x000000FFu), pixels(a, 8, 8)) << "both halves drawn";
}

// The clear names only a, but the draw has a and b. One pass can serve both if a is cleared on
// load and b is loaded. The triangle covers nothing, so the pixels show the load actions alone: a
// red, b still green.
TEST_F(MetalFrame, AClearFoldsIntoTheLoadActionOfTheDrawThatFollowsIt) {
    start();
    uint32_t a = target(8, 8, GREEN), b = target(8, 8, GREEN);
    uint32_t p = kt::make_pipeline(B, 2);
    ASSERT_NE(0u, p);
    B.clear_color(B.user, a, kRed);
    uint32_t ab[2] = {a, b};
    B.bind_targets(B.user, ab, 2, 0);
    B.bind_pipeline(B.user, p);
    draw_quad();
    B.submit_and_wait(B.user, ENG_SUBMIT_FLUSH);
    EXPECT_EQ(1u, stats().passes);
    EXPECT_EQ(0u, stats().encoding_failed);
    EXPECT_EQ(std::vector<uint32_t>(64, RED), pixels(a, 8, 8));
    EXPECT_EQ(std::vector<uint32_t>(64, GREEN), pixels(b, 8, 8)) << "B was loaded";
    // The same red as 0xAARRGGBB, where RED has it as 0xAABBGGRR.
    EXPECT_EQ(0xFFFF0000u, eng_clear_argb());
}

TEST_F(MetalFrame, AClearOfATargetTheDrawLacksIsAPassOfItsOwn) {
    start();
    uint32_t a = target(8, 8, GREEN), b = target(8, 8, GREEN);
    uint32_t p = kt::make_pipeline(B, 1);
    B.clear_color(B.user, a, kRed);
    B.bind_targets(B.user, &b, 1, 0);
    B.bind_pipeline(B.user, p);
    draw_quad();
    B.submit_and_wait(B.user, ENG_SUBMIT_FLUSH);
    // The clear cannot be folded in, because the draw's pass does not contain a. It must not be
    // lost either, so it gets a pass with no draw, ahead of the draw's own.
    EXPECT_EQ(2u, stats().passes);
    std::vector<std::string> passes = pass_lines();
    ASSERT_EQ(2u, passes.size());
    EXPECT_NE(std::string::npos, passes[0].find("clear=(1,0,0,1)")) << passes[0];
    EXPECT_EQ(std::string::npos, passes[1].find("clear")) << passes[1];
    EXPECT_EQ(std::vector<uint32_t>(64, RED), pixels(a, 8, 8));
    EXPECT_EQ(std::vector<uint32_t>(64, GREEN), pixels(b, 8, 8));
}

TEST_F(MetalFrame, TheLastClearColourOfATargetWins) {
    start();
    uint32_t a = target(8, 8, GREEN);
    uint32_t p = kt::make_pipeline(B, 1);
    B.clear_color(B.user, a, kRed);
    B.clear_color(B.user, a, kBlue);
    B.bind_targets(B.user, &a, 1, 0);
    B.bind_pipeline(B.user, p);
    draw_quad();
    B.submit_and_wait(B.user, ENG_SUBMIT_FLUSH);
    // Two clears in a row still cost one pass: the second replaces the first before any pass is
    // opened.
    EXPECT_EQ(1u, stats().passes);
    EXPECT_EQ(std::vector<uint32_t>(64, BLUE), pixels(a, 8, 8));
}

TEST_F(MetalFrame, ADepthClearWithoutADrawIsAStandAloneDepthPass) {
    start();
    uint32_t d = B.depth_target_create(B.user, 8, 8);
    // The mask 3 clears depth and stencil together. The stencil value 0x1FF does not fit in 8 bits
    // and is expected as 0xFF, or 255, in the log.
    B.clear_depth_stencil(B.user, d, 3, 0x1FF, 0.75f);
    B.submit_and_wait(B.user, ENG_SUBMIT_FLUSH);
    std::vector<std::string> passes = pass_lines();
    ASSERT_EQ(1u, passes.size());
    EXPECT_NE(std::string::npos, passes[0].find("pass begin 8x8 depth=")) << passes[0];
    EXPECT_NE(std::string::npos, passes[0].find("clear=0.75")) << passes[0];
    EXPECT_NE(std::string::npos, passes[0].find("clear=255")) << "the stencil's low byte: " << passes[0];
    float out[64];
    ASSERT_EQ(0, B.depth_readback(B.user, d, 0, 0, 8, 8, out, 32));
    EXPECT_EQ(0.75f, out[63]);
}

// The three draws bind no depth target, and the second changes the viewport. Neither may open
// another pass: the engine attaches its own depth buffer, and the viewport is state within the
// pass.
TEST_F(MetalFrame, DrawsWithoutADepthTargetShareTheBackendsDepthInOnePass) {
    start();
    uint32_t a = target(8, 8, GREEN);
    uint32_t p = kt::make_pipeline(B, 1);
    B.bind_targets(B.user, &a, 1, 0);
    B.bind_pipeline(B.user, p);
    draw_quad();
    B.set_viewport(B.user, 0, 0, 4, 4);
    draw_quad();
    draw_quad();
    B.submit_and_wait(B.user, ENG_SUBMIT_FLUSH);
    std::vector<std::string> passes = pass_lines();
    ASSERT_EQ(1u, passes.size());
    EXPECT_NE(std::string::npos, passes[0].find("depth=")) << passes[0];
    EXPECT_EQ(0u, stats().encoding_failed);
    const std::vector<std::string> ops = kt::file_lines(dir.path() + "/ops.txt");
    EXPECT_EQ(3u, kt::count_with(ops, " draw primitive 3 start 0 count 3"));
    // The pipeline does not change between the three draws, so setting it again for each would be
    // wasted work.
    EXPECT_EQ(1u, kt::count_with(ops, "state pipeline")) << "the pipeline is set once in the pass";
}

TEST_F(MetalFrame, SideBySideBlitStripsShareOnePass) {
    start();
    std::vector<uint32_t> src_px(128 * 4);
    // Green holds the column and red the row, so each pixel is unique and a strip that is shifted,
    // swapped or scaled cannot match the source.
    for (uint32_t i = 0; i < src_px.size(); i++) src_px[i] = 0xFF000000u | (i % 128) << 8 | (i / 128);
    uint32_t src = B.color_target_create(B.user, ENG_FMT_RGBA8, 128, 4, src_px.data(), 128 * 4);
    uint32_t dst = target(128, 4, GREEN);
    // The strips cover columns 0 to 63 and 64 to 127, with source coordinates 0 to 0.5 and 0.5 to
    // 1. Each is thus copied at its original size, and together they must reproduce the source
    // exactly.
    EXPECT_EQ(1u, B.surface_blit(B.user, src, dst, 0, 0, 64, 4, 0, 0, 0, 0.5f, 1, 0));
    EXPECT_EQ(1u, B.surface_blit(B.user, src, dst, 64, 0, 64, 4, 0, 0.5f, 0, 1, 1, 0));
    B.submit_and_wait(B.user, ENG_SUBMIT_FLUSH);
    EXPECT_EQ(1u, stats().resolves);
    EXPECT_EQ(1u, pass_lines().size());
    EXPECT_EQ(src_px, pixels(dst, 128, 4));
}

TEST_F(MetalFrame, ABlitOutsideTheDestinationIsSkippedAndOneOverItsEdgeIsCut) {
    start();
    uint32_t src = target(64, 4, RED);
    uint32_t dst = target(64, 4, GREEN);
    // The strip starts at 64, the width of the destination, so nothing of it is inside. The call
    // still returns 1, because it was recorded; the skip happens at submission.
    EXPECT_EQ(1u, B.surface_blit(B.user, src, dst, 64, 0, 16, 4, 0, 0, 0, 1, 1, 0));
    B.submit_and_wait(B.user, ENG_SUBMIT_FLUSH);
    EXPECT_EQ(0u, stats().resolves);
    EXPECT_EQ(0u, stats().encoding_failed) << "a skip is no failure";
    EXPECT_EQ(std::vector<uint32_t>(256, GREEN), pixels(dst, 64, 4));
    // 48 + 64 = 112 is past the width of 64, so the viewport is cut to 64 - 48 = 16 columns. Pixel
    // 47 stays green and pixels 48 to 63 turn red.
    EXPECT_EQ(1u, B.surface_blit(B.user, src, dst, 48, 0, 64, 4, 0, 0, 0, 1, 1, 0));
    B.submit_and_wait(B.user, ENG_SUBMIT_FLUSH);
    EXPECT_EQ(1u, stats().resolves);
    const std::vector<std::string> ops = kt::file_lines(dir.path() + "/ops.txt");
    EXPECT_EQ(1u, kt::count_with(ops, "state viewport 48 0 16 4")) << "cut to the edge";
    std::vector<uint32_t> px = pixels(dst, 64, 4);
    EXPECT_EQ(GREEN, px[47]);
    EXPECT_EQ(RED, px[48]);
    EXPECT_EQ(RED, px[63]);
    // Unlike a blit that lies outside, an empty size or a dead handle is refused when recording,
    // with 0 as the result.
    EXPECT_EQ(0u, B.surface_blit(B.user, src, dst, 0, 0, 0, 4, 0, 0, 0, 1, 1, 0)) << "width 0";
    EXPECT_EQ(0u, B.surface_blit(B.user, src, 999, 0, 0, 4, 4, 0, 0, 0, 1, 1, 0)) << "not live";
}

// The calls only record, and the handles are valid before the contents exist. Submission runs the
// records in order, so the snapshot and the pack both see the depth of 0.5 that the clear before
// them wrote.
TEST_F(MetalFrame, SnapshotsAndTheDepthPackAreFilledByTheirRecordedPasses) {
    start();
    uint32_t d = B.depth_target_create(B.user, 4, 4);
    std::vector<uint32_t> px(16);
    for (uint32_t i = 0; i < 16; i++) px[i] = 0xFF000000u | i * 0x10;
    uint32_t c = B.color_target_create(B.user, ENG_FMT_RGBA8, 4, 4, px.data(), 16);
    uint32_t packed = target(4, 4, 0);
    B.clear_depth_stencil(B.user, d, 1, 0, 0.5f);
    uint32_t ds = B.depth_snapshot(B.user, d, 4, 4);
    uint32_t cs = B.color_mip_snapshot(B.user, c, 3);
    EXPECT_EQ(1u, B.depth_pack24_blit(B.user, d, packed, 0, 0, 4, 4, 1, 0, 0, 1, 1));
    ASSERT_NE(0u, ds);
    ASSERT_NE(0u, cs);
    B.submit_and_wait(B.user, ENG_SUBMIT_FLUSH);
    eng_stats s = stats();
    EXPECT_EQ(0u, s.encoding_failed);
    EXPECT_EQ(2u, s.resolves) << "the depth resolve and the pack";
    EXPECT_EQ(1u, s.copies);
    float depth[16] = {};
    B.readback(B.user, ds, 0, 0, 4, 4, depth, 16);
    EXPECT_EQ(0.5f, depth[0]);
    EXPECT_EQ(0.5f, depth[15]);
    EXPECT_EQ(px, pixels(cs, 4, 4));
    // Three levels are the full chain of a 4 by 4 texture: 4, 2 and 1.
    EXPECT_EQ(3u, mtl_texture_mip_levels(eng_texture_of(cs)));
    // 0.5 as 24 bits is 0x800000: red bits 8..15, green 0..7, alpha 16..23.
    EXPECT_EQ(0x80000000u, pixels(packed, 4, 4)[5]);
    EXPECT_EQ(0u, B.depth_snapshot(B.user, 999, 4, 4));
    EXPECT_EQ(0u, B.color_snapshot(B.user, 999));
}

// A gate for the engine's frame hook. open is guarded by mu and announced through cv; entered is
// atomic because the hook raises it before taking the lock.
struct hold {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    std::atomic<uint32_t> entered{0};
};
hold g_hold;

// The hook blocks, so no frame completes while the gate is shut. Three presents go through, and
// the fourth must wait. It runs on its own thread so that the test can watch it wait and then open
// the gate.
TEST_F(MetalEngine, AFourthVisiblePresentWaitsForAFrameOnTheGpu) {
    static const eng_hooks hooks = {&g_hold, nullptr, nullptr, nullptr, [](void* u, uint32_t) {
                                        hold* h = (hold*)u;
                                        h->entered++;
                                        std::unique_lock<std::mutex> lk(h->mu);
                                        h->cv.wait(lk, [h] { return h->open; });
                                    },
                                    nullptr};
    eng_install_hooks(&hooks);
    start(false, 16, 16);
    uint32_t c = target(16, 16, RED);
    for (int i = 0; i < 3; i++) B.present(B.user, c);
    EXPECT_EQ(3u, eng_present_frames());
    std::atomic<bool> done{false};
    std::atomic<pid_t> tid{0};
    std::thread fourth([&] {
        // The thread publishes its id just before presenting, so that the test can ask the system
        // whether that thread is blocked. done alone could not tell a waiting thread from a slow
        // one.
        tid = kt::host_tid();
        B.present(B.user, c);
        done = true;
    });
    kt::spin_until([&] { return tid.load() != 0; });
    EXPECT_TRUE(kt::wait_blocked(tid.load()));
    EXPECT_FALSE(done.load());
    EXPECT_EQ(3u, eng_present_frames());
    {
        // open is changed under the lock. Otherwise the change could fall between the hook's check
        // and its sleep, and the notification would be missed.
        std::lock_guard<std::mutex> lk(g_hold.mu);
        g_hold.open = true;
    }
    g_hold.cv.notify_all();
    EXPECT_TRUE(kt::eventually([&] { return done.load(); }));
    fourth.join();
    EXPECT_EQ(4u, eng_present_frames());
    // Stopped here and not in TearDown: the hook has to stay installed until the last frame has
    // gone through it, and entered is read after that.
    B.shutdown(B.user);
    started = false;
    EXPECT_EQ(4u, g_hold.entered.load());
    eng_install_hooks(nullptr);
}

TEST_F(MetalEngine, DroppedRecordsAreReportedOnceAtTheSubmission) {
    start();
    uint32_t a = target(8, 8, GREEN);
    uint32_t p = kt::make_pipeline(B, 1);
    B.bind_targets(B.user, &a, 1, 0);
    B.bind_pipeline(B.user, p);
    kt::StdCapture err(2);
    // The cap is 16384, so 16400 draws lose 16. The single draw and submission that follow must
    // not repeat the message, which shows that the count starts again with each frame.
    for (uint32_t i = 0; i < 16400; i++) draw_quad();
    B.submit_and_wait(B.user, ENG_SUBMIT_FLUSH);
    draw_quad();
    B.submit_and_wait(B.user, ENG_SUBMIT_FLUSH);
    const std::string text = err.take();
    EXPECT_EQ(1u, kt::count_with({text}, "dropped")) << text;
    EXPECT_NE(std::string::npos, text.find("[rsx engine/metal] dropped 16 record(s) (cap 16384)\n")) << text;
}

// A pipeline whose vertex function reads vp_c[slot] of the translator's
// constant block (and vp_c[slot2] under a dynamic index when given).
uint32_t constant_pipeline(uint32_t slot, bool dynamic = false) {
    // The block has 512 vectors of 16 bytes, then vp_posscale as slot 512 and vp_posoffset as slot
    // 513, 514 slots in all. A fixed index lets the engine see which slot is read; an index
    // computed from the vertex does not, so any slot may be needed.
    const std::string vs = "cbuffer VPConst : register(b0) {\n"
                           "    float4 vp_c[512]; float4 vp_posscale; float4 vp_posoffset;\n"
                           "};\n"
                           "struct VIn { float4 p : TEXCOORD0; };\n"
                           "struct VOut { float4 p : SV_Position; };\n"
                           "VOut main(VIn i) { VOut o; o.p = i.p + vp_c[" +
                           (dynamic ? "(uint)i.p.x & 511u" : std::to_string(slot)) +
                           "] * vp_posscale.x; return o; }\n";
    const eng_render_state st = kt::plain_state();
    rsx_vertex_layout_plan plan{};
    plan.count = 1;
    return B.pipeline_create(B.user, vs.c_str(), kt::fs_hlsl().c_str(), &st, &plan, 16, ENG_FMT_RGBA8, 1);
}

// Constants are copied only as far as the bound pipeline reads them. That makes the order matter:
// bind the pipeline first and the constants after it. The rest of the test follows what happens
// when a pipeline is bound later and needs a slot that was never copied.
TEST_F(MetalEngine, VertexConstantsAreStagedForWhatTheBoundPipelineReads) {
    start();
    uint32_t c = target(4, 4, GREEN);
    const uint32_t reads2 = constant_pipeline(2), reads9 = constant_pipeline(9), reads_any = constant_pipeline(0, true);
    ASSERT_NE(0u, reads2);
    ASSERT_NE(0u, reads9);
    ASSERT_NE(0u, reads_any);
    std::vector<float> block(514 * 4);
    // Each float is different and none is zero, so a slot that was not copied cannot match by
    // chance.
    for (size_t i = 0; i < block.size(); i++) block[i] = float(i) + 0.5f;
    const uint32_t bytes = uint32_t(block.size() * 4);
    // The slots the pending pipeline reads hold the block's bytes.
    auto staged = [&](uint32_t slot) {
        const eng_record* p = eng_pending_record();
        uint32_t off = 0;
        const uint8_t* base = (const uint8_t*)B.stage_alloc(B.user, 0, &off);
        // The recorded size is that of the whole block even when only some slots were copied, so
        // it cannot tell which slots are valid; only comparing the bytes can.
        return base && p->vs_cb_bytes == bytes &&
               memcmp(base + p->vs_cb_offset + 16 * slot, &block[4 * slot], 16) == 0;
    };
    B.bind_targets(B.user, &c, 1, 0);
    B.bind_pipeline(B.user, reads2);
    B.bind_vs_constants(B.user, block.data(), bytes);
    EXPECT_TRUE(staged(2));
    EXPECT_TRUE(staged(512)) << "vp_posscale";
    draw_quad();
    EXPECT_EQ(1u, stats().records);
    // A pipeline bound after them that reads another slot: no draw from
    // bytes that were never staged, and one line saying why.
    kt::StdCapture err(2);
    B.bind_pipeline(B.user, reads9);
    draw_quad();
    EXPECT_EQ(1u, stats().records);
    const std::string text = err.take();
    EXPECT_NE(std::string::npos, text.find("bound after the vertex constants: draw dropped")) << text;
    // Bound again for it (the same bytes): staged for its slot and drawn.
    B.bind_vs_constants(B.user, block.data(), bytes);
    EXPECT_TRUE(staged(9));
    draw_quad();
    EXPECT_EQ(2u, stats().records);
    // A dynamic index reads the whole block.
    B.bind_pipeline(B.user, reads_any);
    B.bind_vs_constants(B.user, block.data(), bytes);
    // Samples slots from both ends and the middle, including the last one, 513.
    for (uint32_t slot : {0u, 2u, 9u, 300u, 511u, 513u}) EXPECT_TRUE(staged(slot)) << slot;
    draw_quad();
    EXPECT_EQ(3u, stats().records);
    // A submission to make room stages them again, cut as they were: a
    // pipeline bound after them still finds them lacking.
    block[4 * 2] = -1;  // new bytes: a new copy, cut for the pipeline
    B.bind_pipeline(B.user, reads2);
    B.bind_vs_constants(B.user, block.data(), bytes);
    zero_map big(0x10000000);
    ASSERT_NE(MAP_FAILED, big.p);
    B.draw(B.user, ENG_PRIM_TRIANGLES, big.p, 0x1000000, 16, nullptr, 0);  // 256 MiB
    B.draw(B.user, ENG_PRIM_TRIANGLES, big.p, 0x1000000, 16, nullptr, 0);  // past the frame's limit
    EXPECT_EQ(1u, stats().records) << "the draws before were submitted";
    EXPECT_TRUE(staged(2));
    // The constants were staged again in the new frame, but only the slots chosen for reads2. The
    // draw with reads9 must therefore be dropped as before the flush, and the record count stays
    // at 1.
    B.bind_pipeline(B.user, reads9);
    draw_quad();
    EXPECT_EQ(1u, stats().records);
    B.submit_and_wait(B.user, ENG_SUBMIT_FLUSH);
}

// --- Post-processing ----------------------------------------------------------------

struct sharpen_case {
    const char* value;
    float strength;
};
class Sharpen : public MetalEngine, public ::testing::WithParamInterface<sharpen_case> {};

// Reads the settings without starting an engine. 2.5 is cut to 1 and -1 is raised to 0, while text
// that is no number and the empty text both give 0, which is off.
TEST_P(Sharpen, IsLimitedToZeroToOne) {
    KT_NEEDS_FRESH_PROCESS("PS3_SHARPEN");
    kt::set_switch("PS3_SHARPEN", GetParam().value);
    eng_post_settings s;
    eng_post_settings_of(&s);
    EXPECT_EQ(GetParam().strength, s.sharpen);
}
INSTANTIATE_TEST_SUITE_P(Values, Sharpen,
                         ::testing::Values(sharpen_case{"2.5", 1}, sharpen_case{"-1", 0}, sharpen_case{"0.25", 0.25f},
                                           sharpen_case{"x", 0}, sharpen_case{"", 0}),
                         [](const ::testing::TestParamInfo<sharpen_case>& i) { return "case" + std::to_string(i.index); });

// Both names are given in a spelling with capitals. The grade name stands for three numbers,
// saturation, contrast and gamma, and the line that is printed shows them in that order.
TEST(MetalPost, UpscaleAndGradeNamesAreComparedWithoutCase) {
    KT_NEEDS_FRESH_PROCESS("PS3_UPSCALE and PS3_GRADE");
    kt::set_switch("PS3_UPSCALE", "MetalFX");
    kt::set_switch("PS3_GRADE", "ANIME");
    kt::StdCapture err(2);
    eng_post_settings s;
    eng_post_settings_of(&s);
    EXPECT_EQ(1, s.upscale);
    EXPECT_EQ(1.32f, s.saturation);
    EXPECT_EQ(1.14f, s.contrast);
    EXPECT_EQ(0.94f, s.grade_gamma);
    EXPECT_NE(std::string::npos,
              err.take().find("[RSX metal] present: AA=off upscale=MetalFX sharpen=0.00 grade=1.32/1.14/0.94\n"));
}

TEST(MetalPost, AnUnknownAaValueIsNamedAndLeavesFxaaOff) {
    KT_NEEDS_FRESH_PROCESS("PS3_AA");
    kt::set_switch("PS3_AA", "on");
    kt::StdCapture err(2);
    eng_post_settings s;
    eng_post_settings_of(&s);
    // An unknown value must turn the feature off and say so; it must not be taken as a general
    // "yes".
    EXPECT_EQ(0, s.fxaa);
    EXPECT_NE(std::string::npos, err.take().find("[RSX metal] PS3_AA=on unknown (fxaa); off\n"));
}

TEST_F(MetalEngine, TheFirstPresentNamesThePostProcessingOnce) {
    // The fresh process ensures that none of these switches is set and that the line, printed
    // once, has not been used up by another test.
    KT_NEEDS_FRESH_PROCESS("PS3_AA, PS3_SHARPEN, PS3_UPSCALE and PS3_GRADE");
    start(false, 16, 16);
    uint32_t c = target(16, 16, RED);
    kt::StdCapture err(2);
    B.present(B.user, c);
    B.present(B.user, c);
    B.shutdown(B.user);
    started = false;
    const std::string text = err.take();
    EXPECT_EQ(1u, kt::count_with(kt::split_lines(text), "[RSX metal] present:")) << text;
    EXPECT_NE(std::string::npos,
              text.find("[RSX metal] present: AA=off upscale=off sharpen=0.00 grade=1.00/1.00/1.00\n"))
        << text;
    EXPECT_EQ(std::string::npos, text.find("PS3_AA=")) << "unset is no unknown value";
}

// The offscreen output as 0xAARRGGBB words.
std::vector<uint32_t> output_argb(mtl_texture* out) {
    std::vector<uint8_t> b = kt::mtl_read(out);
    std::vector<uint32_t> w(b.size() / 4);
    memcpy(w.data(), b.data(), b.size());
    return w;
}

TEST_F(MetalEngine, WithEverythingOffThePresentIsAnExactPointSampledCopy) {
    start(true, 8, 8);
    std::vector<uint32_t> px(64);
    // The three channels follow different formulas, so every pixel is unique and a moved pixel or
    // a swapped channel is found. The output has red and blue in each other's place compared with
    // the source, and the loop below converts for that.
    for (uint32_t i = 0; i < 64; i++) px[i] = 0xFF000000u | (i * 4) << 16 | (255 - i) << 8 | (i * 3);
    uint32_t c = B.color_target_create(B.user, ENG_FMT_RGBA8, 8, 8, px.data(), 32);
    B.present(B.user, c);
    std::vector<uint32_t> out = output_argb(objs.offscreen);
    for (uint32_t i = 0; i < 64; i++) {
        const uint32_t r = px[i] & 0xFF, g = px[i] >> 8 & 0xFF, b = px[i] >> 16 & 0xFF;
        ASSERT_EQ(0xFF000000u | r << 16 | g << 8 | b, out[i]) << i;
    }
}

TEST_F(MetalEngine, APresentOfAnotherSizeSamplesLinearly) {
    start(true, 8, 8);
    // A black and white checker of 2 by 2. Point sampling could give only 0 and 255 in the output,
    // so any value in between proves that pixels were blended.
    std::vector<uint32_t> px = {0xFF000000u, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFF000000u};
    uint32_t c = B.color_target_create(B.user, ENG_FMT_RGBA8, 2, 2, px.data(), 8);
    B.present(B.user, c);
    std::vector<uint32_t> out = output_argb(objs.offscreen);
    uint32_t between = 0;
    for (uint32_t w : out) between += (w & 0xFF) != 0 && (w & 0xFF) != 0xFF;
    EXPECT_GT(between, 0u) << "linear filtering blends the checker";
}

TEST_F(MetalEngine, TheScalerIsMadeForAStrictlyLargerOutputAndAgainAfterAResize) {
    KT_NEEDS_FRESH_PROCESS("PS3_UPSCALE");
    kt::set_switch("PS3_UPSCALE", "metalfx");
    start(false, 32, 32);
    // wide is shorter than the 32 by 32 drawable but just as wide, and that is not enough: the
    // output must be larger in both directions. small, at 16 by 16, qualifies.
    uint32_t small = target(16, 16, RED), wide = target(32, 16, RED);
    B.present(B.user, wide);
    EXPECT_EQ(0u, eng_post_scalers_made()) << "as wide as the drawable";
    B.present(B.user, small);
    EXPECT_EQ(1u, eng_post_scalers_made());
    B.present(B.user, small);
    EXPECT_EQ(1u, eng_post_scalers_made()) << "kept while nothing changes";
    mtl_layer_set_drawable_size(objs.layer, 48, 40);
    B.present(B.user, small);
    // A scaler is built for fixed sizes, so the new drawable of 48 by 40 needs another.
    EXPECT_EQ(2u, eng_post_scalers_made());
}

// The text put into PS3_DISPLAY_GAMMA and the exponent expected from it. "0" and text that is no
// number both mean 1.0, which leaves the picture unchanged.
struct gamma_case {
    const char* value;
    double gamma;
};
class DisplayGamma : public MetalEngine, public ::testing::WithParamInterface<gamma_case> {};

TEST_P(DisplayGamma, ReachesThePresentPass) {
    KT_NEEDS_FRESH_PROCESS("PS3_DISPLAY_GAMMA");
    kt::set_switch("PS3_DISPLAY_GAMMA", GetParam().value);
    start(true, 4, 4);
    uint32_t c = target(4, 4, 0xFF808080u);
    B.present(B.user, c);
    // For mid-grey, 128 / 255 raised to 2.2 is about 0.2195, which gives 56 out of 255. With an
    // exponent of 1 the value stays 128. The check allows a difference of 1 for rounding on the
    // way to 8 bits.
    const uint32_t want = (uint32_t)std::lround(255.0 * std::pow(128.0 / 255.0, GetParam().gamma));
    const uint32_t got = output_argb(objs.offscreen)[5] & 0xFF;
    EXPECT_NEAR((double)want, (double)got, 1.0) << GetParam().value;
}
INSTANTIATE_TEST_SUITE_P(Values, DisplayGamma,
                         ::testing::Values(gamma_case{"2.2", 2.2}, gamma_case{"0", 1.0}, gamma_case{"x", 1.0}),
                         [](const ::testing::TestParamInfo<gamma_case>& i) { return "case" + std::to_string(i.index); });

TEST_F(MetalEngine, EveryHundredAndTwentiethPresentIsWrittenAsAP6File) {
    KT_NEEDS_FRESH_PROCESS("KESTRUNE_METAL_FRAME_DUMP");
    kt::TempDir dir;
    const std::string path = dir.path() + "/frame.ppm";
    kt::set_switch("KESTRUNE_METAL_FRAME_DUMP", path.c_str());
    start(false, 16, 16);
    // The picture is 12 by 5 on a 16 by 16 drawable, so the size in the file shows that the source
    // is dumped and not the scaled output.
    std::vector<uint32_t> px(12 * 5);
    for (uint32_t i = 0; i < px.size(); i++) px[i] = 0xFF000000u | (i * 4) << 16 | (i * 2) << 8 | i;
    uint32_t c = B.color_target_create(B.user, ENG_FMT_RGBA8, 12, 5, px.data(), 48);
    kt::StdCapture err(2);
    for (int i = 0; i < 119; i++) B.present(B.user, c);
    struct stat st;
    EXPECT_NE(0, stat(path.c_str(), &st)) << "not before the 120th";
    B.present(B.user, c);
    EXPECT_NE(std::string::npos, err.take().find("[rsx engine/metal] captured frame 120 to " + path + "\n"));
    EXPECT_NE(std::string::npos, kt::command_output("pamfile '" + path + "' 2>&1").find("12 by 5"));
    const std::string bytes = kt::read_file(path);
    const std::string head = "P6\n12 5\n255\n";
    // The header has 12 bytes and each pixel three, so the file must have 12 + 180 = 192 bytes. P6
    // has no alpha channel; the loop below checks red, green and blue, taken from the low byte
    // upwards.
    ASSERT_EQ(head.size() + 12 * 5 * 3, bytes.size());
    EXPECT_EQ(head, bytes.substr(0, head.size()));
    for (uint32_t i = 0; i < px.size(); i++)
        for (int ch = 0; ch < 3; ch++)
            ASSERT_EQ((uint8_t)(px[i] >> (8 * ch)), (uint8_t)bytes[head.size() + 3 * i + ch]) << i;
}

// An interval needs two presents of the same run. Each run here makes one, so the total must not
// change; a time stamp kept over the shutdown would add the length of the pause as a false
// interval.
TEST_F(MetalEngine, AnEngineStartedAgainMeasuresNoIntervalAcrossTheStop) {
    start(false, 8, 8);
    B.present(B.user, target(8, 8, RED));
    B.shutdown(B.user);
    uint32_t before = 0, after = 0;
    double ms[120];
    eng_present_intervals(ms, 120, &before);
    ASSERT_EQ(0, B.init(B.user, 1280, 720));
    B.present(B.user, target(8, 8, RED));
    B.shutdown(B.user);
    started = false;
    eng_present_intervals(ms, 120, &after);
    EXPECT_EQ(before, after);
}

TEST_F(MetalEngine, TheCompletionThreadAndAStatisticsReaderShareTheRing) {
    start(false, 8, 8);
    uint32_t c = target(8, 8, RED);
    const uint32_t before = eng_present_frames();
    uint32_t total = 0;
    double ms[120];
    eng_present_intervals(ms, 120, &total);
    // The totals run on across engine starts within a process, so the test compares differences,
    // not absolute values.
    const uint32_t intervals_before = total;
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        // The reader has its own buffer and total. These names hide the outer ones, so the two
        // threads share only the engine's ring and the stop flag.
        double ms[120];
        uint32_t total = 0;
        while (!stop.load()) {
            eng_present_intervals(ms, 120, &total);
            (void)eng_present_frames();
        }
    });
    for (int i = 0; i < 60; i++) B.present(B.user, c);
    // The shutdown comes before the final counts, so that all 60 frames are complete and counted.
    // The reader keeps running through it on purpose and is stopped afterwards.
    B.shutdown(B.user);
    started = false;
    stop = true;
    reader.join();
    EXPECT_EQ(before + 60, eng_present_frames());
    eng_present_intervals(ms, 120, &total);
    // 60 frames have 59 gaps between them. A 60th interval would have to reach back to a frame
    // from before this start.
    EXPECT_LE(total - intervals_before, 59u) << "none before the first frame of this start";
}

}  // namespace
