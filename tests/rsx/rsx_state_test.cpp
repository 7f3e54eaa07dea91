// The state record: fields and dirty groups, the backend table at begin,
// clear and draw, the guest-visible notifies and releases, constants (one
// by one and in bulk), the command-buffer walk and the direct fetch.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "fresh_process.h"
#include "kit.h"
#include "runtime/core/vm.h"
#include "runtime/hle/gcm/cellGcmSys.h"
#include "runtime/rsx/rsx_state.h"

namespace {

// Comparing bits tells -0.0 from 0.0 and lets a NaN equal itself, which a float comparison cannot
// do.
uint32_t fbits(float f) {
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}

class RsxState : public kt::GuestMemoryTest {
protected:
    void SetUp() override {
        s_ = std::make_unique<rsx_state>();
        rsx_state_init(s_.get());
    }
    // The backend is global and kept by pointer, while the table that a test installs is a local
    // of its body. Without this reset the next test would call through a dead pointer.
    void TearDown() override { rsx_set_backend(nullptr); }
    rsx_state& s() { return *s_; }
    int m(uint32_t method, uint32_t v) { return rsx_process_method(s_.get(), method, v); }
    std::unique_ptr<rsx_state> s_;
};

TEST_F(RsxState, Defaults) {
    EXPECT_EQ(s().viewport_width, 1280u);
    EXPECT_EQ(s().viewport_height, 720u);
    EXPECT_EQ(s().depth_far, 1.0f);
    EXPECT_EQ(s().scissor_width, 4096u);
    EXPECT_EQ(s().depth_func, 1u);
    EXPECT_EQ(s().stencil_func, 0x207u);
    EXPECT_EQ(s().stencil_mask, 0xFFu);
    EXPECT_EQ(s().stencil_pass, 0x1E00u);
    EXPECT_EQ(s().color_mask, 0x01010101u);
    EXPECT_EQ(s().alpha_func, 0x207u);
    EXPECT_EQ(s().shader_control, 0x40u);
    EXPECT_EQ(s().immediate[7][3], 1.0f);
    // The flags are ANDed, so a single clear one makes the result 0: a new record starts with
    // these groups dirty, and the first begin with a backend latches them.
    EXPECT_EQ(s().surface_dirty & s().viewport_dirty & s().texture_dirty & s().arrays_dirty & s().program_dirty, 1u);
}

// Methods against the field they set and the group they dirty.
TEST_F(RsxState, MethodsSetFieldsAndDirtyTheirGroups) {
    using field = std::function<uint32_t(const rsx_state&)>;
    using flag = std::function<uint32_t(const rsx_state&)>;
    // An empty function tests false, which is how the loop below tells a row that must dirty
    // nothing.
    const flag none;  // no group
    const flag surface = [](const rsx_state& x) { return x.surface_dirty; };
    const flag viewport = [](const rsx_state& x) { return x.viewport_dirty; };
    const flag blend = [](const rsx_state& x) { return x.blend_dirty; };
    const flag depth = [](const rsx_state& x) { return x.depth_dirty; };
    const flag stencil = [](const rsx_state& x) { return x.stencil_dirty; };
    const flag texture = [](const rsx_state& x) { return x.texture_dirty; };
    const flag arrays = [](const rsx_state& x) { return x.arrays_dirty; };
    const flag cmask = [](const rsx_state& x) { return x.color_mask_dirty; };
    const flag alpha = [](const rsx_state& x) { return x.alpha_dirty; };
    const flag program = [](const rsx_state& x) { return x.program_dirty; };
    // One method write, the field to read back, its expected value and the one group it may dirty.
    // Several words are packed: 0x00032043 for array 5 holds frequency 3 in the high half and
    // stride 0x20 in the second byte, and a size nibble of 0, as in 0x00000003, disables the
    // array. Texture offsets lose their top bit, while array offsets keep it.
    struct row {
        uint32_t method, value;
        field get;
        uint32_t want;
        flag dirty;
    } rows[] = {
        {0x208, 0x121, [](const rsx_state& x) { return x.surface_format; }, 0x121, surface},
        {0x28C, 0x400, [](const rsx_state& x) { return x.color_offset[3]; }, 0x400, surface},
        {0x284, 0x40, [](const rsx_state& x) { return x.color_pitch[3]; }, 0x40, surface},
        {0x200, 0x02800010, [](const rsx_state& x) { return x.clip_width; }, 0x280, surface},
        {0x22C, 0x80, [](const rsx_state& x) { return x.depth_pitch; }, 0x80, surface},
        {0xA04, 0x01E00004, [](const rsx_state& x) { return x.viewport_height; }, 0x1E0, viewport},
        {0x8C0, 0x01000010, [](const rsx_state& x) { return x.scissor_x; }, 16, none},
        {0x8C0, 0x01000010, [](const rsx_state& x) { return x.scissor_width; }, 257, none},
        {0x310, 7, [](const rsx_state& x) { return x.blend_enable; }, 1, blend},
        {0x320, 0x8006, [](const rsx_state& x) { return x.blend_equation; }, 0x8006, blend},
        {0xA6C, 0x203, [](const rsx_state& x) { return x.depth_func; }, 0x203, depth},
        {0xA68, 1, [](const rsx_state& x) { return x.polygon_offset_enable; }, 1, depth},
        {0x344, 0x1E01, [](const rsx_state& x) { return x.stencil_pass; }, 0x1E01, stencil},
        {0x324, 0x01000100, [](const rsx_state& x) { return x.color_mask; }, 0x01000100, cmask},
        {0x30C, 0x80, [](const rsx_state& x) { return x.alpha_ref; }, 0x80, alpha},
        {0x1A00 + 32 * 3, 0x80001000u, [](const rsx_state& x) { return x.textures[3].offset; }, 0x1000, texture},
        {0x1A00 + 32 * 3 + 16, 0xAAE4, [](const rsx_state& x) { return x.textures[3].control1; }, 0xAAE4, texture},
        {0x1840 + 4 * 9, 0x300400, [](const rsx_state& x) { return x.textures[9].control3; }, 0x300400, texture},
        {0x900 + 32 * 2 + 0x10, 0x77, [](const rsx_state& x) { return x.vertex_textures[2].control3; }, 0x77,
         texture},
        {0x900 + 32 * 2, 0x80000040u, [](const rsx_state& x) { return x.vertex_textures[2].offset; }, 0x40,
         texture},
        {0x1740 + 4 * 5, 0x00032043u, [](const rsx_state& x) { return x.arrays[5].stride; }, 0x20, arrays},
        {0x1740 + 4 * 5, 0x00032043u, [](const rsx_state& x) { return x.arrays[5].frequency; }, 3, arrays},
        {0x1740 + 4 * 5, 0x00000003u, [](const rsx_state& x) { return x.arrays[5].enabled; }, 0, arrays},
        {0x1680 + 4 * 5, 0x80000010u, [](const rsx_state& x) { return x.arrays[5].offset; }, 0x80000010u, arrays},
        {0x8E4, 0x1232, [](const rsx_state& x) { return x.fragment_program_offset; }, 0x1230, program},
        {0x1D60, 0x02000040, [](const rsx_state& x) { return x.shader_control; }, 0x02000040, program},
        {0x1E9C, 3, [](const rsx_state& x) { return x.program_write_pos; }, 48, program},
        {0x1EA0, 9, [](const rsx_state& x) { return x.program_changed; }, 1, program},
        {0x1C00 + 16 * 2 + 8, fbits(2.5f), [](const rsx_state& x) { return fbits(x.immediate[2][2]); },
         fbits(2.5f), none},
        {0xA34, fbits(3.0f), [](const rsx_state& x) { return fbits(x.viewport_scale[1]); }, fbits(3.0f), none},
        {0x1DB0, 0xFFFF, [](const rsx_state& x) { return x.restart_index; }, 0xFFFF, none},
        {0x183C, 5, [](const rsx_state& x) { return x.cull_enable; }, 1, none},
        {0x1FC0, 0x6, [](const rsx_state& x) { return x.divider_modulo_mask; }, 6, none},
        {0x1820, 0x10, [](const rsx_state& x) { return x.index_format; }, 0x10, none},
        {0x1D8C, 0xFFFFFF00u, [](const rsx_state& x) { return x.clear_zstencil; }, 0xFFFFFF00u, none},
    };
    for (const row& r : rows) {
        rsx_state_init(&s());
        // Initialising sets dirty flags by itself, so they are all cleared here; otherwise the sum
        // below could not show what this one write did.
        s().surface_dirty = s().viewport_dirty = s().blend_dirty = s().depth_dirty = s().stencil_dirty = 0;
        s().texture_dirty = s().arrays_dirty = s().color_mask_dirty = s().alpha_dirty = s().program_dirty = 0;
        EXPECT_EQ(m(r.method, r.value), 0) << std::hex << r.method;
        EXPECT_EQ(r.get(s()), r.want) << std::hex << r.method;
        // The flags are 0 or 1, so a sum of 1 together with the row's own flag set proves that no
        // other group was touched.
        const uint32_t groups = s().surface_dirty + s().viewport_dirty + s().blend_dirty + s().depth_dirty +
                                s().stencil_dirty + s().texture_dirty + s().arrays_dirty + s().color_mask_dirty +
                                s().alpha_dirty + s().program_dirty;
        if (r.dirty) {
            EXPECT_EQ(r.dirty(s()), 1u) << std::hex << r.method;
            EXPECT_EQ(groups, 1u) << std::hex << r.method << ": its group alone";
        } else {
            EXPECT_EQ(groups, 0u) << std::hex << r.method;
        }
    }
    // Besides the group flag, each texture unit has a flag of its own, which decides whether the
    // unit is bound again at begin.
    EXPECT_EQ(m(0x1A00 + 32 * 3, 1), 0);
    EXPECT_EQ(s().textures[3].dirty, 1u);
}

TEST_F(RsxState, UnknownMethodsAnswerMinusOne) {
    for (uint32_t method : {0x224u, 0x23Cu, 0x298u, 0xE944u, 0x1234u})
        EXPECT_EQ(m(method, 1), -1) << std::hex << method;
    // These methods are accepted with 0, in contrast to the unknown ones above.
    EXPECT_EQ(m(0xE920, 1), 0);
    EXPECT_EQ(m(0xE924, 1), 0);
    EXPECT_EQ(m(0x1FD8, 1), 0);
}

TEST_F(RsxState, ProgramSlot1023TakesFourOfFiveWords) {
    // Slot 1023 starts at byte 1023 x 16 = 16368, so four words reach the end of the program at
    // 16384.
    m(0x1E9C, 1023);
    // The fifth word goes to register 0xB80 again, but storage follows the running write position
    // and not the register. It is therefore past the end and dropped, yet the word count and the
    // position still move on, to 5 and 16388.
    for (uint32_t k = 0; k < 5; k++) m(0xB80 + 4 * (k & 3), 0x10 + k);
    for (uint32_t k = 0; k < 4; k++) EXPECT_EQ(s().program[1023 * 4 + k], 0x10 + k);
    EXPECT_EQ(s().program_words, 5u);
    EXPECT_EQ(s().program_write_pos, 16384u + 4);
    EXPECT_EQ(s().program_high_water, 16384u + 4);
}

// A load slot whose byte position passes 2^32 drops every word after it:
// the position never wraps back into the program (0x0FFFFFFF x 16 is four
// words below 2^32; 0x10000000 x 16 is 2^32 itself).
TEST_F(RsxState, ProgramSlotsPastTheEndNeverWrapIntoTheProgram) {
    for (uint32_t slot : {0x0FFFFFFFu, 0x10000000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(slot);
        m(0x1E9C, slot);
        // Twelve words from slot 0x0FFFFFFF are four up to 2^32 and eight beyond it; a position
        // that wrapped would put those eight at the start of the program. None of the values is
        // zero, so any stray store shows in the scan below.
        for (uint32_t k = 0; k < 12; k++) m(0xB80 + 4 * (k & 3), 0xA0 + k);
        for (uint32_t w : s().program) ASSERT_EQ(w, 0u);
        EXPECT_GT(s().program_write_pos, RSX_STATE_PROGRAM_BYTES);
    }
}

TEST_F(RsxState, ConstantTracking) {
    m(0x1EFC, 10);
    // The address is relative to the load slot: 20 bytes into the block is one slot and one lane
    // on, so slot 10 + 1, lane 1.
    m(0x1F00 + 16 + 4, 0x3F800000);  // c[11].y
    EXPECT_EQ(s().constants[11][1], 0x3F800000u);
    EXPECT_EQ(s().constant_changes, 1u);
    // Holds the change count from before the first change of the range, hence 0 while the count
    // itself is already 1.
    EXPECT_EQ(s().constant_first_change, 0u);
    EXPECT_EQ(s().constant_lo, 11u);
    EXPECT_EQ(s().constant_range_valid, 1u);
    m(0x1F00 + 16 + 4, 0x3F800000);  // the same word: nothing changes
    EXPECT_EQ(s().constant_changes, 1u);
    // No draw has come between, so the range that is open at slot 11 grows down to 4 instead of
    // starting afresh.
    m(0x1EFC, 4);
    m(0x1F00, 1);
    EXPECT_EQ(s().constant_changes, 2u);
    EXPECT_EQ(s().constant_lo, 4u);
    EXPECT_EQ(s().constant_hi, 11u);
    m(0x1814, 0);  // a draw ends the range
    EXPECT_EQ(s().constant_range_valid, 0u);
    // A slot beyond the constants neither stores nor counts, and it must not open a range either.
    m(0x1EFC, 600);
    m(0x1F00, 5);  // slot 600: nothing stored
    EXPECT_EQ(s().constant_changes, 2u);
    m(0x1EFC, 20);
    m(0x1F00, 5);
    // The first change after the draw opens a new range: it records the count of 2 reached before
    // it, and both bounds restart at slot 20.
    EXPECT_EQ(s().constant_first_change, 2u);
    EXPECT_EQ(s().constant_lo, 20u);
    EXPECT_EQ(s().constant_hi, 20u);
}

// Bulk runs against the word-by-word decode of the same words.
TEST_F(RsxState, BulkConstantsEqualTheWordByWordDecode) {
    // The fixed seed gives the same 300 runs each time, so the run number printed by a failure is
    // enough to find it again.
    std::mt19937 rng(11);
    auto one = std::make_unique<rsx_state>(), bulk = std::make_unique<rsx_state>();
    rsx_state_init(one.get());
    rsx_state_init(bulk.get());
    for (int run = 0; run < 300; run++) {
        const bool with_load = rng() % 2;
        // A run without a load word starts at lane word j and is cut to stay within the 32
        // registers from 0x1F00; with j = 30, n is 1 or 2. A run with a load word starts at
        // 0x1F00.
        const uint32_t j = with_load ? 0 : rng() % 32;
        const uint32_t n = 1 + rng() % (32 - j);
        std::vector<uint32_t> host;
        // A third of the loads are drawn from 500 to 519 alone, so that runs around and past the
        // end of the constants come up often.
        if (with_load) host.push_back(rng() % 3 == 0 ? 500 + rng() % 20 : rng() % 520);
        // With only the values 0, 1 and 2, many writes repeat the word already stored, which
        // exercises the rule that an equal word is no change.
        for (uint32_t k = 0; k < n; k++) host.push_back(rng() % 4 == 0 ? 0 : (uint32_t)(rng() % 3));
        std::vector<uint32_t> be(host.size());
        for (size_t k = 0; k < host.size(); k++) be[k] = vm_bswap32(host[k]);
        const uint32_t method = with_load ? 0x1EFC : 0x1F00 + 4 * j;
        ASSERT_EQ(rsx_write_transform_constants_be(bulk.get(), method, be.data(), (uint32_t)be.size()), 1);
        // Replays the same words in host order. With a load, word 0 goes to 0x1EFC and word k to
        // 0x1F00 + 4 x (k - 1); without one, the registers simply follow on from the start method.
        for (size_t k = 0; k < host.size(); k++)
            rsx_process_method(one.get(), with_load ? (k == 0 ? 0x1EFC : 0x1F00 + 4 * (uint32_t)(k - 1))
                                                    : method + 4 * (uint32_t)k,
                               host[k]);
        // Draws end the range in both records, but only after about one run in five, so ranges
        // also build up over several runs.
        if (rng() % 5 == 0) {
            rsx_process_method(one.get(), 0x1814, 0);
            rsx_process_method(bulk.get(), 0x1814, 0);
        }
        ASSERT_EQ(memcmp(one->constants, bulk->constants, sizeof one->constants), 0) << run;
        ASSERT_EQ(one->constant_load_slot, bulk->constant_load_slot) << run;
        ASSERT_EQ(one->constant_changes, bulk->constant_changes) << run;
        ASSERT_EQ(one->constant_first_change, bulk->constant_first_change) << run;
        ASSERT_EQ(one->constant_range_valid, bulk->constant_range_valid) << run;
        // The bounds are compared only while a range is open; after a draw the two paths need not
        // agree on what is left in them.
        if (one->constant_range_valid) {
            ASSERT_EQ(one->constant_lo, bulk->constant_lo) << run;
            ASSERT_EQ(one->constant_hi, bulk->constant_hi) << run;
        }
    }
}

TEST_F(RsxState, BulkConstantsRefuseWhatDoesNotFit) {
    const uint32_t w[34] = {};
    EXPECT_EQ(rsx_write_transform_constants_be(&s(), 0x1EFC, w, 1), 0);       // a load word alone
    // The block has 32 data registers, so a load word may be followed by 32 words at most: 33 in
    // total pass, 34 do not.
    EXPECT_EQ(rsx_write_transform_constants_be(&s(), 0x1EFC, w, 34), 0);      // 33 words
    EXPECT_EQ(rsx_write_transform_constants_be(&s(), 0x1EFC, w, 33), 1);
    // 0x1F7C is the last register of the block, 0x1F00 + 31 x 4. One word fits there, and a second
    // would run into 0x1F80.
    EXPECT_EQ(rsx_write_transform_constants_be(&s(), 0x1F7C, w, 2), 0);
    EXPECT_EQ(rsx_write_transform_constants_be(&s(), 0x1F7C, w, 1), 1);
    EXPECT_EQ(rsx_write_transform_constants_be(&s(), 0x1F00, w, 0), 0);
    EXPECT_EQ(rsx_write_transform_constants_be(&s(), 0x1F80, w, 1), 0);
    // A load slot this large is refused as a whole, although slots a little past the end are
    // accepted, as the random runs show.
    const uint32_t big[2] = {vm_bswap32(0xFFFFFFFFu), 0};
    EXPECT_EQ(rsx_write_transform_constants_be(&s(), 0x1EFC, big, 2), 0);
}

TEST_F(RsxState, BulkConstantsStepAsideForTheTraceSwitch) {
    KT_NEEDS_FRESH_PROCESS("TCONST_DBG");
    kt::set_switch("TCONST_DBG", "1");
    // Without the switch this run would be taken, since it lies inside the block; the 0 sends the
    // caller to the word-by-word path, where each word can be traced.
    const uint32_t w[2] = {0, 0};
    EXPECT_EQ(rsx_write_transform_constants_be(&s(), 0x1F00, w, 2), 0);
}

// Every backend call in order.
struct calls {
    std::vector<std::string> log;
};
// Turns the backend's user pointer back into the recorder. The callbacks capture nothing, as they
// must convert to plain function pointers, so this is their only way to the log.
calls* C(void* u) { return static_cast<calls*>(u); }

// Builds a table whose callbacks append one string per call, so a test can compare both the order
// and the arguments. The recorder is referenced and not copied: it has to outlive every use of the
// table.
rsx_backend recording_backend(calls* c) {
    rsx_backend b{};
    b.user = c;
    b.set_render_target = [](void* u, const rsx_state*) { C(u)->log.push_back("6"); };
    b.latch_viewport = [](void* u, const rsx_state*) { C(u)->log.push_back("7"); };
    b.latch_blend = [](void* u, const rsx_state*) { C(u)->log.push_back("8"); };
    b.latch_depth_stencil = [](void* u, const rsx_state*) { C(u)->log.push_back("9"); };
    b.latch_color_mask = [](void* u, const rsx_state*) { C(u)->log.push_back("10"); };
    b.latch_alpha_test = [](void* u, const rsx_state*) { C(u)->log.push_back("11"); };
    b.latch_programs = [](void* u, const rsx_state*) { C(u)->log.push_back("12"); };
    b.latch_vertex_arrays = [](void* u, const rsx_state*) { C(u)->log.push_back("13"); };
    b.clear = [](void* u, uint32_t mask, uint32_t color, uint32_t stencil, float depth) {
        C(u)->log.push_back("clear " + std::to_string(mask) + " " + std::to_string(color) + " " +
                            std::to_string(stencil) + " " + std::to_string(depth));
    };
    b.draw_arrays = [](void* u, uint32_t p, uint32_t f, uint32_t n) {
        C(u)->log.push_back("arrays " + std::to_string(p) + " " + std::to_string(f) + " " + std::to_string(n));
    };
    b.draw_indexed = [](void* u, uint32_t p, uint32_t f, uint32_t n) {
        C(u)->log.push_back("indexed " + std::to_string(p) + " " + std::to_string(f) + " " + std::to_string(n));
    };
    b.bind_texture = [](void* u, uint32_t unit, const rsx_texture_unit* t) {
        C(u)->log.push_back("tex " + std::to_string(unit) + " " + std::to_string(t->offset));
    };
    return b;
}

TEST_F(RsxState, BeginLatchesDirtyGroupsOnlyWithABackend) {
    // Unit 5 is written before unit 2 on purpose: the expected log has 2 first, so textures are
    // bound in unit order and not in the order of the writes.
    m(0x1A00 + 32 * 5, 0x500);
    m(0x1A00 + 32 * 2, 0x200);
    testing::internal::CaptureStderr();
    m(0x1808, 5);  // no backend: every flag stays
    // The sum is 4 only if all four flags are still 1. Clearing them without a backend would lose
    // the state for one installed later.
    EXPECT_EQ(s().surface_dirty + s().program_dirty + s().texture_dirty + s().textures[5].dirty, 4u);
    EXPECT_EQ(s().begin_count, 1u);
    m(0x1808, 0);

    calls c;
    const rsx_backend b = recording_backend(&c);
    rsx_set_backend(&b);
    EXPECT_EQ(rsx_get_backend(), &b);
    // The new record's groups are still dirty, so each latch runs once, before the textures. The
    // offsets are logged in decimal: 0x200 is 512 and 0x500 is 1280.
    m(0x1808, 6);
    const std::vector<std::string> first = {"6", "7", "8", "9", "10", "11", "12", "13", "tex 2 512", "tex 5 1280"};
    EXPECT_EQ(c.log, first);
    EXPECT_EQ(s().textures[5].dirty, 0u);
    c.log.clear();
    m(0x1808, 0);
    m(0x1808, 6);  // nothing dirty now
    EXPECT_TRUE(c.log.empty());
    // A stencil change alone repeats the call that depth and stencil share. Unit 7 is bound
    // although only its control word was written, hence offset 0.
    m(0x344, 1);
    m(0x1840 + 4 * 7, 0x10);
    m(0x1808, 6);
    EXPECT_EQ(c.log, (std::vector<std::string>{"9", "tex 7 0"}));
    c.log.clear();

    // The three clear words arrive first and the last one triggers the call. 0xFFFFFF7F splits
    // into 24 bits of depth, all ones and so 1.0, and the stencil byte 0x7F, 127; the mask 0xF3 is
    // 243.
    m(0x1D90, 0xFF00FF00u);
    m(0x1D8C, 0xFFFFFF7Fu);
    m(0x1D94, 0xF3);
    // Count less one is in the top byte: 0xFF000010 draws 256 vertices from 16, and 0x02000003
    // draws 3 indices from 3. The primitive 6 comes from the last begin.
    m(0x1814, 0xFF000010u);
    m(0x1824, 0x02000003u);
    const std::vector<std::string> rest = {"clear 243 4278255360 127 " + std::to_string(1.0f),
                                           "arrays 6 16 256", "indexed 6 3 3"};
    EXPECT_EQ(c.log, rest);
    // Taken before the early return below, so that the capture is ended on both paths.
    const std::string err = testing::internal::GetCapturedStderr();
    // The first clears and draws of the process are reported: seen when the test runs alone.
    if (kt::sharing_process()) return;
    EXPECT_NE(err.find("[RSX] CLEAR_SURFACE mask=0xF3 color=0xFF00FF00\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[RSX] DRAW_ARRAYS prim=6 first=16 count=256\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[RSX] DRAW_INDEX_ARRAY prim=6 first=3 count=3 idxoff=0x0 dma=0x0\n"), std::string::npos)
        << err;
}

TEST_F(RsxState, BackEndReleaseSwapsBytesZeroAndTwo) {
    m(0x1A4, 0x66616661);  // the label area
    m(0x1D6C, 0x00000100);
    // This release exchanges bytes 0 and 2 of the value, so 0x11223344 arrives as 0x11443322; the
    // one at 0x1D74 writes its value unchanged.
    m(0x1D70, 0x11223344);
    EXPECT_EQ(kt::peek32(VM_HLE_INJECT_BASE + 0x100), 0x11443322u);
    m(0x1D6C, 0x01000110);  // the offset keeps its low 24 bits
    m(0x1D74, 0x11223344);
    EXPECT_EQ(kt::peek32(VM_HLE_INJECT_BASE + 0x110), 0x11223344u);
}

TEST_F(RsxState, MainMemoryReleaseGoesThroughTheIoMap) {
    cellGcm_syscall_bringup(0);
    // Maps 1 MiB of IO space from 0x00300000 to guest address 0x0A300000, so the release offset
    // 0x00300040 must arrive at 0x0A300040.
    cellGcm_syscall_iomap(0x0A300000, 0x00300000, 0x100000);
    kt::poke32(0x0A300040, 0xAAAAAAAA);
    // Marks the place where the unmapped release below would land if it fell back to the label
    // area.
    kt::poke32(VM_HLE_INJECT_BASE + 0x500040, 0xAAAAAAAA);
    m(0x1A4, 0xFEED0001u);
    m(0x1D6C, 0x00300040);
    m(0x1D74, 0x12345678);
    EXPECT_EQ(kt::peek32(0x0A300040), 0x12345678u);
    m(0x1D6C, 0x00500040);  // not mapped: nothing anywhere
    m(0x1D70, 0x55667788);
    EXPECT_EQ(kt::peek32(0x0A300040), 0x12345678u);
    EXPECT_EQ(kt::peek32(VM_HLE_INJECT_BASE + 0x500040), 0xAAAAAAAAu);
}

TEST_F(RsxState, NotifySlots) {
    cellGcm_syscall_bringup(0);
    cellGcm_syscall_iomap(0x0A100000, 0x0F100000, 0x100000);
    // The context selects a 64-byte step counted down from 0x6660420F: that one gives offset 0,
    // and 0x66604208, seven lower, gives 7 x 64 = 0x1C0. The next context, 0x66604210, has no
    // slot; its address 0 matches no block, so the loop expects all of them untouched.
    struct row {
        uint32_t context, ea;
    } rows[] = {{0x66604208, 0x0A1001C0}, {0x6660420F, 0x0A100000}, {0x66604210, 0}};
    for (const row& r : rows) {
        // The pattern is laid again for each row, since the previous notify has overwritten a
        // block.
        for (uint32_t a = 0; a < 0x200; a += 4) kt::poke32(0x0A100000 + a, 0xEEEEEEEE);
        m(0x180, r.context);
        EXPECT_EQ(m(0x104, 0), 0);
        for (uint32_t a = 0; a < 0x200; a += 16) {
            const uint32_t ea = 0x0A100000 + a;
            if (ea == r.ea) {
                // The first eight bytes are only required to change, as their value is not fixed;
                // the eight after them must be zero.
                EXPECT_NE(kt::peek64(ea), 0xEEEEEEEEEEEEEEEEull) << std::hex << r.context;
                EXPECT_EQ(kt::peek64(ea + 8), 0u) << std::hex << r.context;
            } else {
                EXPECT_EQ(kt::peek32(ea), 0xEEEEEEEEu) << std::hex << r.context << " " << ea;
            }
        }
    }
}

TEST_F(RsxState, ReferenceAndContexts) {
    m(0x50, 0x1234);
    // The reference and the notify context are globals outside the record, so they carry over from
    // one record to the next.
    EXPECT_EQ(g_rsx_last_reference, 0x1234u);
    m(0x180, 7);
    EXPECT_EQ(s_notify_ctx, 7u);
}

TEST_F(RsxState, CommandBufferWalk) {
    // A header holds the word count from bit 18 and the method in its low bits; 0x40000000 keeps
    // the method fixed, so the second word overwrites the first.
    const uint32_t words[] = {
        1u << 18 | 0x1EFC,        2,                    // load slot 2
        2u << 18 | 0x1F00,        10, 11,               // c[2].x, c[2].y
        0x40000000u | 2u << 18 | 0x1F08, 20, 21,        // non-increasing: c[2].z twice
        0u << 18 | 0x1F00,                              // count 0: skipped
        0x20000000u,                                    // ends the walk
        1u << 18 | 0x1F0C,        99,
    };
    // The size is passed in bytes, while the result counts the data words decoded: 1 + 2 + 2,
    // without the headers. The 99 comes after the end of the walk and must not reach c[2].w.
    EXPECT_EQ(rsx_process_command_buffer(&s(), words, sizeof words), 5u);
    EXPECT_EQ(s().constants[2][0], 10u);
    EXPECT_EQ(s().constants[2][1], 11u);
    EXPECT_EQ(s().constants[2][2], 21u);
    EXPECT_EQ(s().constants[2][3], 0u);
    // A header whose data the buffer cuts short decodes what is there.
    const uint32_t cut[] = {3u << 18 | 0x1F00, 1, 2};
    // The header promises three words but only two follow, so the result is 2 and nothing is read
    // past the buffer.
    EXPECT_EQ(rsx_process_command_buffer(&s(), cut, sizeof cut), 2u);
    EXPECT_EQ(rsx_process_command_buffer(&s(), cut, 0), 0u);
}

TEST_F(RsxState, HalfReadFlushesSubnormals) {
    const uint8_t one[2] = {0x3C, 0x00}, sub[2] = {0x80, 0x01}, inf[2] = {0x7C, 0x00}, nan[2] = {0x7E, 0x01};
    EXPECT_EQ(rsx_rd_half_be(one), 1.0f);
    // The subnormal 0x8001 becomes -0.0: its value is flushed but its sign stays, which only the
    // bit comparison can see.
    EXPECT_EQ(fbits(rsx_rd_half_be(sub)), 0x80000000u);
    EXPECT_EQ(fbits(rsx_rd_half_be(inf)), 0x7F800000u);
    // The ten mantissa bits move up by 13 to the top of the float's mantissa, so the NaN keeps its
    // payload.
    EXPECT_EQ(fbits(rsx_rd_half_be(nan)), 0x7F800000u | 0x201u << 13);
    const uint8_t f[4] = {0x40, 0x49, 0x0F, 0xDB};
    EXPECT_EQ(fbits(rsx_rd_bef(f)), 0x40490FDBu);
}

class RsxDirectFetch : public RsxState {
protected:
    void SetUp() override {
        RsxState::SetUp();
        cellGcm_syscall_bringup(0);
    }
    // The format word holds the type in bits 0 to 3, the size in 4 to 7, the stride in 8 to 15 and
    // the frequency above. With its top bit set the offset refers to main memory through the IO
    // map, otherwise to local memory.
    void array(uint32_t attr, uint32_t format, uint32_t offset) {
        m(0x1740 + 4 * attr, format);
        m(0x1680 + 4 * attr, offset);
    }
};

TEST_F(RsxDirectFetch, ReadsElementsOverTheImmediateValue) {
    const uint32_t base = GCM_LOCAL_ADDR + 0x1000;
    // Element i is the pair (i, -i), so a fetched value names the element it came from.
    for (uint32_t i = 0; i < 8; i++) {
        kt::poke32(base + 8 * i, fbits((float)i));
        kt::poke32(base + 8 * i + 4, fbits(-(float)i));
    }
    m(0x1C00 + 16 * 1 + 8, fbits(7.0f));
    array(1, 0x0822, 0x1000);  // two floats, stride 8
    float v[4];
    rsx_fetch_attrib(&s(), 1, 3, v);
    EXPECT_EQ(v[0], 3.0f);
    EXPECT_EQ(v[1], -3.0f);
    EXPECT_EQ(v[2], 7.0f);  // beyond the array's size: the immediate value
    EXPECT_EQ(v[3], 1.0f);
    const uint8_t* b = rsx_attrib_base(&s(), 1);
    ASSERT_EQ(b, vm_base + base);
    rsx_fetch_attrib_base(&s(), 1, 5, v, b);
    EXPECT_EQ(v[0], 5.0f);
    // Frequency 3, divide: index 7 reads element 2.
    array(1, 0x00030822u, 0x1000);
    rsx_fetch_attrib(&s(), 1, 7, v);
    EXPECT_EQ(v[0], 2.0f);
    // Bit 1 switches attribute 1 from dividing the index by the frequency to taking the remainder:
    // 7 / 3 is 2, but 7 % 3 is 1.
    m(0x1FC0, 1u << 1);
    rsx_fetch_attrib(&s(), 1, 7, v);
    EXPECT_EQ(v[0], 1.0f);
    // Halves: a subnormal flushes to zero.
    kt::poke32(base, 0x3C008001u);
    // Type 3, size 2 and stride 4: the word just stored holds the halves 0x3C00 and 0x8001.
    array(2, 0x0423, 0x1000);
    rsx_fetch_attrib(&s(), 2, 0, v);
    EXPECT_EQ(v[0], 1.0f);
    EXPECT_EQ(fbits(v[1]), 0x80000000u);
    // Disabled or without stride: only the immediate value.
    array(4, 0x0002, 0x1000);
    rsx_fetch_attrib(&s(), 4, 0, v);
    EXPECT_EQ(v[3], 1.0f);
    EXPECT_EQ(rsx_attrib_base(&s(), 4), nullptr);
}

// Elements that reach past guest memory keep the immediate value instead of
// being read from beyond the reservation.
TEST_F(RsxDirectFetch, ElementsOutsideGuestMemoryKeepTheImmediateValue) {
    // IO offset 0x00700000 maps the last MiB below the end of guest memory.
    const uint32_t top = (uint32_t)vm_limit() - 0x100000;
    cellGcm_syscall_iomap(top, 0x00700000, 0x100000);
    // The element starts 256 bytes below the end of guest memory, so its 16 bytes fit and the
    // first fetch succeeds.
    kt::poke32(top + 0xFFF00, fbits(4.0f));
    m(0x1C00 + 16 * 3, fbits(9.0f));
    float v[4];
    array(3, 0xFF42, 0x807FFF00u);  // four floats, stride 255, main memory
    rsx_fetch_attrib(&s(), 3, 0, v);
    EXPECT_EQ(v[0], 4.0f);  // inside
    const uint8_t* base = rsx_attrib_base(&s(), 3);
    ASSERT_EQ(base, vm_base + top + 0xFFF00);
    // One stride of 255 leads to the last byte of guest memory, so 15 of the 16 bytes would lie
    // outside. Having a valid base is not enough; each element needs its own check.
    rsx_fetch_attrib_base(&s(), 3, 1, v, base);  // 0xFFFFF..: crosses the end
    EXPECT_EQ(v[0], 9.0f);
    // 255 x 0x01000000 is 0xFF000000 bytes. Added in 32 bits, that would wrap to 0x01000000 bytes
    // below the base instead of lying far past the end.
    rsx_fetch_attrib_base(&s(), 3, 0x01000000, v, base);
    EXPECT_EQ(v[0], 9.0f);
    array(3, 0xFF42, 0x807FFFF8u);  // the element's last 8 bytes lie beyond
    rsx_fetch_attrib(&s(), 3, 0, v);
    EXPECT_EQ(v[0], 9.0f);
    rsx_fetch_attrib(&s(), 3, 0xFFFFFFFFu, v);  // past 32 bits of offset
    EXPECT_EQ(v[0], 9.0f);
    // A start that names no guest memory has no base.
    array(3, 0xFF42, 0x10000000u);
    EXPECT_EQ(rsx_attrib_base(&s(), 3), nullptr);
    rsx_fetch_attrib(&s(), 3, 0, v);
    EXPECT_EQ(v[0], 9.0f);
}

TEST_F(RsxDirectFetch, NoFetchSwitchKeepsImmediates) {
    KT_NEEDS_FRESH_PROCESS("PS3_CANARY_NOFETCH");
    kt::set_switch("PS3_CANARY_NOFETCH", "1");
    kt::poke32(GCM_LOCAL_ADDR, fbits(3.0f));
    m(0x1C00, fbits(8.0f));
    array(0, 0x0412, 0);
    float v[4];
    rsx_fetch_attrib(&s(), 0, 0, v);
    EXPECT_EQ(v[0], 8.0f);
    // The switch stops the fetch alone: the array still resolves to a base, so a non-null base
    // does not mean that elements will be read.
    EXPECT_NE(rsx_attrib_base(&s(), 0), nullptr);
}

}  // namespace
