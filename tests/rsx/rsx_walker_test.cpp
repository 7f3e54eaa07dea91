// The FIFO walker over the state record it decodes into: a frame's stream
// fills the record's fields, and the bulk path for transform constants
// leaves the record exactly as decoding word by word does.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fresh_process.h"
#include "kit.h"
#include "runtime/hle/gcm/cellGcmSys.h"
#include "runtime/rsx/rsx_walker_state.h"
#include "tests/hle/gcm_fifo_kit.h"

namespace {

using gcmkit::IO_ADDR;
using kt::GcmStream;

// The walker's record, counting the runs offered to its bulk path.
uint32_t s_bulk_runs;
const gcm_state_hooks* counting_hooks() {
    static const gcm_state_hooks h = {
        rsx_walker_state(),
        [](void* u) { rsx_state_init(static_cast<rsx_state*>(u)); },
        [](void* u, uint32_t m, uint32_t v) { return rsx_process_method(static_cast<rsx_state*>(u), m, v); },
        [](void* u, uint32_t m, const uint32_t* w, uint32_t n, int inc) {
            rsx_process_methods_be(static_cast<rsx_state*>(u), m, w, n, inc);
        },
        [](void* u, uint32_t m, const uint32_t* w, uint32_t n) {
            s_bulk_runs++;
            return rsx_write_transform_constants_be(static_cast<rsx_state*>(u), m, w, n);
        },
    };
    return &h;
}

class Walker : public gcmkit::FifoTest {
protected:
    void SetUp() override {
        FifoTest::SetUp();
        gcm_state_install(counting_hooks());
        s_bulk_runs = 0;
        ref_ = std::make_unique<rsx_state>();
        rsx_state_init(ref_.get());
    }
    // A run written into the stream and decoded one by one into the
    // reference record.
    void run(GcmStream& s, uint32_t subch, uint32_t method, const std::vector<uint32_t>& args) {
        s.run(subch, method, args);
        for (size_t i = 0; i < args.size(); i++) rsx_process_method(ref_.get(), method + 4 * (uint32_t)i, args[i]);
    }
    void expect_same_constants() {
        const rsx_state& w = *rsx_walker_state();
        EXPECT_EQ(memcmp(w.constants, ref_->constants, sizeof w.constants), 0);
        EXPECT_EQ(w.constant_load_slot, ref_->constant_load_slot);
        EXPECT_EQ(w.constant_changes, ref_->constant_changes);
        EXPECT_EQ(w.constant_lo, ref_->constant_lo);
        EXPECT_EQ(w.constant_hi, ref_->constant_hi);
    }
    // Runs of every shape the bulk path meets: a load with a whole block,
    // blocks from the middle, a run longer than the constant window, a
    // load slot past the end, the same values again.
    void constant_runs(GcmStream& s) {
        uint32_t v = 0x3F800000;
        auto words = [&](uint32_t n) {
            std::vector<uint32_t> w;
            for (uint32_t i = 0; i < n; i++) w.push_back(v++);
            return w;
        };
        for (uint32_t k = 0; k < 8; k++) {
            std::vector<uint32_t> a = words(33);
            a[0] = k * 8;
            run(s, 0, 0x1EFC, a);
        }
        run(s, 0, 0x1EFC, {100});
        run(s, 0, 0x1F00, words(32));
        run(s, 0, 0x1F40, words(16));
        run(s, 0, 0x1F70, words(6));  // four constants, then 0x1F80 and 0x1F84
        run(s, 0, 0x1EFC, {510, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10});  // past the last slot
        run(s, 0, 0x1EFC, {3, 0x3F800000, 0x3F800001});            // unchanged values
    }
    std::unique_ptr<rsx_state> ref_;
};

TEST_F(Walker, AFrameStreamFillsTheStateRecord) {
    GcmStream s(IO_ADDR);
    run(s, 0, 0x200, {1280u << 16, 720u << 16});
    run(s, 0, 0x208, {0x121, 5120, 0x100000});
    run(s, 0, 0x1D90, {0xFF000001u, 0xF3});  // clear colour, then the clear
    run(s, 0, 0x1808, {5});
    run(s, 0, 0x1814, {2u << 24});
    run(s, 0, 0x1808, {0});
    run(s, 0, 0x1D6C, {0x400, 1});
    s.m(0x50, 1);
    s.put();
    kt::StdCapture err(2);
    pass();
    const std::string text = err.take();
    const rsx_state& w = *rsx_walker_state();
    EXPECT_EQ(w.clip_width, 1280u);
    EXPECT_EQ(w.clip_height, 720u);
    EXPECT_EQ(w.surface_format, 0x121u);
    EXPECT_EQ(w.color_pitch[0], 5120u);
    EXPECT_EQ(w.color_offset[0], 0x100000u);
    EXPECT_EQ(w.clear_color, 0xFF000001u);
    EXPECT_EQ(w.primitive, 5u);
    EXPECT_EQ(w.in_begin, 0u);
    EXPECT_EQ(w.begin_count, 1u);
    EXPECT_NE(text.find("[RSX] CLEAR_SURFACE mask=0xF3 color=0xFF000001\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[RSX] DRAW_ARRAYS prim=5 first=0 count=3\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[RSX] label write @0x20000400 = 0x00010000 (sync fence, raw 0x00000001)\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(kt::peek32(gcmkit::INJECT + 0x400), 0x00010000u);
    EXPECT_EQ(kt::peek32(gcmkit::CTRL_REF), 1u);
    EXPECT_EQ(get(), s.offset());
}

TEST_F(Walker, BulkConstantsMatchWordByWordDecoding) {
    GcmStream s(IO_ADDR);
    constant_runs(s);
    s.put();
    pass();
    EXPECT_EQ(get(), s.offset());
    EXPECT_GT(s_bulk_runs, 8u);
    expect_same_constants();
}

TEST_F(Walker, WithValWatchTheWalkerDecodesWordByWord) {
    KT_NEEDS_FRESH_PROCESS("GCM_VAL_WATCH");
    kt::set_switch("GCM_VAL_WATCH", "0x3F800010");
    GcmStream s(IO_ADDR);
    constant_runs(s);
    s.put();
    kt::StdCapture out(1);
    pass();
    EXPECT_NE(out.take().find("[valwatch] subch=0 method=0x1F3C = 0x3F800010 get=0x0"), std::string::npos);
    EXPECT_EQ(s_bulk_runs, 0u);
    expect_same_constants();
}

TEST_F(Walker, ARunCrossingPutIsLeftWholeBeforeTheBulkPath) {
    GcmStream s(IO_ADDR);
    std::vector<uint32_t> a(33, 0x40000000);
    a[0] = 0;
    s.run(0, 0x1EFC, a);
    GcmStream::put_at(64);
    pass();
    EXPECT_EQ(get(), 0u);
    EXPECT_EQ(s_bulk_runs, 0u);
    EXPECT_EQ(rsx_walker_state()->constants[0][0], 0u);
    s.put();
    pass();
    EXPECT_EQ(rsx_walker_state()->constants[7][3], 0x40000000u);
    EXPECT_EQ(s_bulk_runs, 1u);
}

TEST(StateRuns, ARunDecodesAsItsMethodsOneByOne) {
    struct {
        uint32_t method, count;
        bool incrementing;
    } cases[] = {
        {0x1C00, 64, true},  {0x1CF0, 4, true},  {0x1CF0, 6, true},   // immediates, and past their block
        {0x1740, 16, true},  {0x1680, 16, true}, {0x1678, 6, true},   // array formats and offsets
        {0xA20, 8, true},    {0xA1C, 3, true},                        // viewport vectors
        {0x1A00, 256, true}, {0x1BF8, 4, true},                       // all sixteen texture units, the last edge
        {0x310, 14, true},   {0x1C00, 5, false}, {0x1A04, 3, false},  // the switch; one method
    };
    auto a = std::make_unique<rsx_state>(), b = std::make_unique<rsx_state>();
    rsx_state_init(a.get());
    rsx_state_init(b.get());
    uint32_t v = 0x80000123u;
    for (auto& c : cases) {
        SCOPED_TRACE(c.method);
        std::vector<uint32_t> be;
        for (uint32_t i = 0; i < c.count; i++) {
            v = v * 1103515245u + 12345u;
            be.push_back(__builtin_bswap32(v));
            rsx_process_method(a.get(), c.incrementing ? c.method + 4 * i : c.method, v);
        }
        rsx_process_methods_be(b.get(), c.method, be.data(), c.count, c.incrementing ? 1 : 0);
        EXPECT_EQ(memcmp(a.get(), b.get(), sizeof(rsx_state)), 0);
    }
}

}  // namespace
