// The contract every draw-engine backend keeps, run against each backend
// that can be built here.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "eng_rec.h"
#include "kit.h"
#include "metal_engine_fixture.h"
#include "runtime/rsx/rsx_engine_backend.h"

namespace {

// A backend under test: its table and how it reports dropped records.
struct contract_backend {
    // The tests hold a backend through a pointer to this base, so the virtual destructor is what
    // lets metal_backend run its release and validation check.
    virtual ~contract_backend() = default;
    virtual rsx_engine_backend table() = 0;
    // The drops reported at submissions so far, one entry per report.
    virtual std::vector<uint32_t> dropped_reports() = 0;
    // A release with no records pending takes effect at once (the Metal
    // engine's), instead of at the next submission.
    virtual bool collects_when_idle() { return false; }
    // Views test the format without its layout bits (AND 0x9F), so a linear
    // A8R8G8B8 (0xA5) with an identity remap is the texture itself.
    virtual bool view_ignores_layout_bits() { return false; }
};

// The table is built around the address of rec, so this object has to outlive every call made
// through the table.
struct recording_backend : contract_backend {
    kt::eng_rec rec;
    rsx_engine_backend table() override { return kt::eng_rec_table(&rec); }
    std::vector<uint32_t> dropped_reports() override { return rec.dropped_reports; }
};

// The Metal engine over the CPU layer, on objects the backend would own;
// its drops are the lines it prints at submissions.
struct metal_backend : contract_backend {
    kt::metal_engine_objects objs;
    // Capturing begins before the constructor body runs, so lines printed while the objects are
    // made are in the text too.
    kt::StdCapture err{2};
    metal_backend() {
        // Reset before the objects are made, so the count read in the destructor belongs to this
        // test alone.
        mtl_validation_reset();
        objs.make(true);
    }
    ~metal_backend() override {
        // The release comes before the text and the count are read, so a validation line it causes
        // still fails the test. The captured text is then printed again to keep it in the test's
        // output.
        objs.release();
        std::string text = err.take();
        fprintf(stderr, "%s", text.c_str());
        EXPECT_EQ(0u, mtl_validation_count()) << "Metal validation lines:\n" << text;
    }
    rsx_engine_backend table() override { return s_engine_backend; }
    bool collects_when_idle() override { return true; }
    bool view_ignores_layout_bits() override { return true; }
    std::vector<uint32_t> dropped_reports() override {
        std::vector<uint32_t> out;
        // Peeking leaves the text in place for later calls and for the destructor, so each call
        // parses from the start and returns the whole history. A line with "dropped 1" after the
        // engine's tag adds the entry 1, as strtoul stops at the first character that is no digit.
        const std::string text = err.peek();
        const std::string tag = "[rsx engine/metal] dropped ";
        for (size_t at = text.find(tag); at != std::string::npos; at = text.find(tag, at + 1))
            out.push_back((uint32_t)strtoul(text.c_str() + at + tag.size(), nullptr, 10));
        return out;
    }
};

struct backend_kind {
    const char* name;
    // A factory rather than an instance, so every test starts with a new backend whose handles and
    // records are untouched.
    std::unique_ptr<contract_backend> (*make)();
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// backend_kind.
void PrintTo(const backend_kind& k, std::ostream* os) { *os << k.name; }

const backend_kind kKinds[] = {
    {"recording", [] { return std::unique_ptr<contract_backend>(new recording_backend); }},
    {"metal", [] { return std::unique_ptr<contract_backend>(new metal_backend); }},
};

class EngineBackendContract : public ::testing::TestWithParam<backend_kind> {
protected:
    // The backend is made before its table is asked for, since making it sets up what the table
    // works on. A failed init skips the test body, but TearDown still runs.
    void SetUp() override {
        impl = GetParam().make();
        b = impl->table();
        if (b.init) {
            ASSERT_EQ(0, b.init(b.user, 1280, 720));
        }
    }
    // Runs before impl is destroyed, so the engine shuts down while the objects it works on still
    // exist.
    void TearDown() override {
        if (b.shutdown) b.shutdown(b.user);
    }
    std::unique_ptr<contract_backend> impl;
    rsx_engine_backend b{};
};

TEST_P(EngineBackendContract, HandlesStartAtOneAndTheSpaceHoldsAtMost8192LiveObjects) {
    // Kinds share one space.
    uint32_t first = b.texture_create(b.user, ENG_FMT_RGBA8, 4, 4, 1, 1, 0, 0x85);
    EXPECT_EQ(1u, first);
    EXPECT_EQ(2u, b.color_target_create(b.user, ENG_FMT_RGBA8, 4, 4, nullptr, 0));
    EXPECT_EQ(3u, b.depth_target_create(b.user, 4, 4));
    // ASSERT stops at the first wrong handle instead of printing thousands of failures.
    for (uint32_t i = 4; i <= ENG_MAX_OBJECTS; ++i) ASSERT_EQ(i, b.depth_target_create(b.user, 1, 1)) << i;
    EXPECT_EQ(0u, b.texture_create(b.user, ENG_FMT_RGBA8, 4, 4, 1, 1, 0, 0x85)) << "the 8,193rd live object";
    EXPECT_EQ(0u, b.color_target_create(b.user, ENG_FMT_RGBA8, 4, 4, nullptr, 0));
}

TEST_P(EngineBackendContract, AReleasedHandleComesBackOnlyAfterTheNextSubmission) {
    ASSERT_NE(nullptr, b.submit_and_wait);
    for (uint32_t i = 1; i <= ENG_MAX_OBJECTS; ++i) ASSERT_EQ(i, b.depth_target_create(b.user, 1, 1));
    // A record that may hold the handles keeps the releases waiting.
    if (impl->collects_when_idle()) b.clear_depth_stencil(b.user, 1, 1, 0, 1.0f);
    b.depth_target_release(b.user, 17);
    // Handle 4000 was created as a depth target, is released as a texture and comes back below as
    // a colour target: the slots belong to no kind.
    b.texture_release(b.user, 4000);
    // The releases have not taken effect: records may still hold the handles.
    EXPECT_EQ(0u, b.depth_target_create(b.user, 1, 1));
    b.submit_and_wait(b.user, ENG_SUBMIT_FLUSH);
    // The last slot freed is reused first.
    EXPECT_EQ(4000u, b.color_target_create(b.user, ENG_FMT_RGBA8, 2, 2, nullptr, 0));
    // 17 was released before 4000, so it is handed out second. With both taken the space is full
    // again, and the next create returns 0.
    EXPECT_EQ(17u, b.depth_target_create(b.user, 1, 1));
    EXPECT_EQ(0u, b.depth_target_create(b.user, 1, 1));
}

TEST_P(EngineBackendContract, CreatesOfAnEmptySizeFail) {
    EXPECT_EQ(0u, b.texture_create(b.user, ENG_FMT_RGBA8, 0, 4, 1, 1, 0, 0x85));
    EXPECT_EQ(0u, b.color_target_create(b.user, ENG_FMT_RGBA8, 4, 0, nullptr, 0));
    EXPECT_EQ(0u, b.depth_target_create(b.user, 0, 0));
    EXPECT_EQ(1u, b.depth_target_create(b.user, 1, 1)) << "failed creates take no handle";
}

TEST_P(EngineBackendContract, TheRecordAfter16384InAFrameIsDroppedAndReportedAtSubmission) {
    uint32_t c = b.color_target_create(b.user, ENG_FMT_RGBA8, 1, 1, nullptr, 0);
    ASSERT_NE(0u, c);
    const float black[4] = {0, 0, 0, 1};
    const float red[4] = {1, 0, 0, 1};
    for (uint32_t i = 0; i < ENG_MAX_RECORDS; ++i) b.clear_color(b.user, c, black);
    // The list is exactly full here, which is not yet a drop.
    EXPECT_TRUE(impl->dropped_reports().empty());
    b.clear_color(b.user, c, red); // the 16,385th: dropped
    b.submit_and_wait(b.user, ENG_SUBMIT_FLUSH);
    EXPECT_EQ(std::vector<uint32_t>{1}, impl->dropped_reports());
    uint32_t px = 0;
    b.readback(b.user, c, 0, 0, 1, 1, &px, 4);
    // Opaque black tells three outcomes apart: the dropped red would give FF 0 0 FF, and a
    // readback that wrote nothing would leave px at 0 0 0 0.
    const uint8_t want[4] = {0, 0, 0, 0xFF};
    EXPECT_EQ(0, std::memcmp(&px, want, 4)) << "the dropped clear did nothing";
    // The next frame starts with an empty record list and nothing to report.
    b.clear_color(b.user, c, red);
    b.submit_and_wait(b.user, ENG_SUBMIT_FLUSH);
    // The reports accumulate over the test, so an unchanged {1} means the second submission added
    // none.
    EXPECT_EQ(std::vector<uint32_t>{1}, impl->dropped_reports());
}

TEST_P(EngineBackendContract, SurfaceViewOfAnIdentityA8R8G8B8ReturnsItsOwnHandle) {
    struct Case {
        uint32_t remap, format;
        bool same;
    } cases[] = {
        {0, 0x85, true}, {0xAAE4, 0x85, true}, {0xA4E4, 0x85, false}, {0, 0x81, false}, {0xAAE4, 0xA5, false},
    };
    uint32_t t = b.texture_create(b.user, ENG_FMT_RGBA8, 4, 4, 1, 1, 0xAAE4, 0x85);
    ASSERT_NE(0u, t);
    for (const Case& k : cases) {
        uint32_t v = b.surface_view(b.user, t, k.remap, k.format);
        EXPECT_NE(0u, v) << std::hex << k.remap << " " << k.format;
        // For a backend that ignores the layout bits, 0xA5 & 0x9F is 0x85, so the last case turns
        // into the texture itself. 0x81 keeps its value under the mask and still needs a view of
        // its own.
        const bool same = k.same || (impl->view_ignores_layout_bits() && (k.format & 0x9F) == 0x85 &&
                                     (k.remap == 0 || k.remap == 0xAAE4));
        EXPECT_EQ(same, v == t) << std::hex << k.remap << " " << k.format;
    }
    EXPECT_EQ(0u, b.surface_view(b.user, 999, 0, 0x85)) << "a handle that is not live";
}

TEST_P(EngineBackendContract, ClearsReachTheTargetAtSubmissionAndReadBack) {
    uint32_t c = b.color_target_create(b.user, ENG_FMT_RGBA8, 2, 2, nullptr, 0);
    uint32_t d = b.depth_target_create(b.user, 2, 2);
    ASSERT_NE(0u, c);
    ASSERT_NE(0u, d);
    const float red[4] = {1, 0, 0, 1};
    b.clear_color(b.user, c, red);
    b.clear_depth_stencil(b.user, d, 3, 0x5A, 0.25f);
    b.submit_and_wait(b.user, ENG_SUBMIT_FLUSH);
    uint8_t px[2 * 2 * 4] = {};
    // The last argument is the row pitch in bytes: 8 for two RGBA8 pixels, 8 again for two depth
    // floats and 2 for two stencil bytes below.
    b.readback(b.user, c, 0, 0, 2, 2, px, 8);
    for (int i = 0; i < 4; ++i) {
        const uint8_t want[4] = {0xFF, 0, 0, 0xFF};
        EXPECT_EQ(0, std::memcmp(px + 4 * i, want, 4)) << i;
    }
    float depth[4] = {};
    ASSERT_EQ(0, b.depth_readback(b.user, d, 0, 0, 2, 2, depth, 8));
    for (float v : depth) EXPECT_EQ(0.25f, v);
    EXPECT_EQ(-1, b.depth_readback(b.user, c, 0, 0, 1, 1, depth, 4)) << "not a depth target";
    // Stencil readback is optional, so a backend without it is checked on colour and depth only.
    if (b.stencil_readback) {
        uint8_t stencil[4] = {};
        ASSERT_EQ(0, b.stencil_readback(b.user, d, 0, 0, 2, 2, stencil, 2));
        for (uint8_t v : stencil) EXPECT_EQ(0x5A, v);
        EXPECT_EQ(-1, b.stencil_readback(b.user, c, 0, 0, 1, 1, stencil, 1)) << "not a depth target";
    }
}

TEST_P(EngineBackendContract, EveryRequiredSlotIsFilledAndReadBackComesWithSubmit) {
    // Reads the table as an array of pointers, so slot numbers are member positions. Adding or
    // moving a member of rsx_engine_backend means updating the optional list and the bound of 41
    // as well.
    void* const* slots = reinterpret_cast<void* const*>(&b);
    const int optional[] = {1, 2, 3, 9, 13, 25, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40};
    for (int s = 1; s < 41; ++s) {
        bool opt = false;
        for (int o : optional) opt |= o == s;
        if (!opt) {
            EXPECT_NE(nullptr, slots[s]) << "slot " << s;
        }
    }
    if (b.readback || b.depth_readback || b.stencil_readback) {
        EXPECT_NE(nullptr, b.submit_and_wait);
    }
    // Passes when both are set or both are null.
    EXPECT_EQ(b.stage_alloc == nullptr, b.draw_staged == nullptr) << "slots 38 and 39 come together";
}

// The kind's name becomes part of the test name, so it has to be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Backends, EngineBackendContract, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<backend_kind>& i) { return std::string(i.param.name); });

} // namespace
