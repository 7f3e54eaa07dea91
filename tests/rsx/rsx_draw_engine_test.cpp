// The draw engine's life over a recording backend: the enable rule, start-up
// and teardown, flushes, and the fragment program a draw finds.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "../hle/gcm_fifo_kit.h"
#include "eng_rec.h"
#include "runtime/rsx/metal/rsx_draw_engine.h"
#include "runtime/rsx/rsx_dispatch.h"
#include "runtime/rsx/rsx_draw_program.h"

namespace {

TEST(DrawEngineEnable, WithoutATableTheEngineIsOffAndNothingIsCached) {
    rsx_draw_engine_set_default(1);
    EXPECT_EQ(0, rsx_draw_engine_enabled());
    kt::eng_rec rec;
    rsx_engine_backend t = kt::eng_rec_table(&rec);
    rsx_draw_engine_set_backend(&t);
    EXPECT_EQ(1, rsx_draw_engine_enabled());
    rsx_draw_engine_set_default(0);
    EXPECT_EQ(1, rsx_draw_engine_enabled()) << "the first answer with a table is kept";
    rsx_draw_engine_set_backend(nullptr);
}

TEST(DrawEngineEnable, TheSwitchForcesTheAnswer) {
    struct Case {
        const char* value;
        uint32_t default_on;
        int want;
    } cases[] = {{"dispatch", 0, 1}, {"direct", 1, 0}, {"", 0, 0}, {"", 1, 1}};
    // The switch and the answer are kept once per process: each case runs in
    // a child started afresh, not forked from a process that has answered.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EXIT(
            {
                setenv("KESTRUNE_RSX_ENGINE", c.value, 1);
                kt::eng_rec rec;
                rsx_engine_backend t = kt::eng_rec_table(&rec);
                rsx_draw_engine_set_backend(&t);
                rsx_draw_engine_set_default(c.default_on);
                std::exit(rsx_draw_engine_enabled() == c.want ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

class DrawEngine : public gcmkit::FifoTest {
protected:
    void TearDown() override {
        rsx_draw_engine_shutdown();
        rsx_draw_engine_set_backend(nullptr);
    }
    kt::eng_rec rec;
    rsx_engine_backend table = kt::eng_rec_table(&rec);
};

TEST_F(DrawEngine, StartsAtTheDefaultSizeAndSaysSo) {
    rsx_draw_engine_set_backend(&table);
    kt::StdCapture err(2);
    ASSERT_EQ(0, rsx_draw_engine_init(0, 0));
    EXPECT_EQ("[rsx engine] register-file draw engine up (1280x720)\n", err.take());
    EXPECT_EQ(1280u, rec.init_width);
    EXPECT_EQ(720u, rec.init_height);
}

TEST_F(DrawEngine, StartFailsWithoutATableOrWhenTheBackendRefuses) {
    EXPECT_EQ(-1, rsx_draw_engine_init(640, 480));
    rec.init_result = 5;
    rsx_draw_engine_set_backend(&table);
    EXPECT_EQ(-1, rsx_draw_engine_init(640, 480));
    // Methods are ignored while the engine is not up; the teardown does not
    // reach the backend.
    rsx_draw_engine_method(0x1D94, 0xF3);
    rsx_draw_engine_flush();
    rsx_draw_engine_shutdown();
    EXPECT_EQ(std::vector<std::string>{"init 640x480"}, rec.log);
}

TEST_F(DrawEngine, FlushAndTeardownSubmitWithTheirReasons) {
    rsx_draw_engine_set_backend(&table);
    ASSERT_EQ(0, rsx_draw_engine_init(0, 0));
    rsx_draw_engine_flush();
    rsx_draw_engine_shutdown();
    EXPECT_EQ((std::vector<std::string>{"submit_and_wait 1", "submit_and_wait 2"}),
              kt::eng_rec_ops(rec, "submit"));
    EXPECT_EQ(1u, kt::eng_rec_ops(rec, "shutdown").size());
}

TEST_F(DrawEngine, ABackendWithoutSubmitIsFlushedWithoutACall) {
    table = kt::eng_rec_required_only(&rec);
    rsx_draw_engine_set_backend(&table);
    ASSERT_EQ(0, rsx_draw_engine_init(0, 0));
    rsx_draw_engine_flush();
    rsx_draw_engine_shutdown();
    EXPECT_TRUE(rec.log.empty());
}

class FragmentProgram : public gcmkit::FifoTest {
protected:
    void SetUp() override {
        FifoTest::SetUp();
        local_ = cellGcmResolveLocated(1, 0);
        d_.reset(new rsx_dispatch);
        rsx_dispatch_init(d_.get(), nullptr);
    }
    void TearDown() override { ppu_vm_size = saved_; }
    void program_at(uint32_t local_offset) { rsx_dispatch_method(d_.get(), 0x8E4, local_offset | 1); }
    uint32_t local_ = 0;
    uint32_t saved_ = ppu_vm_size;
    std::unique_ptr<rsx_dispatch> d_;
};

TEST_F(FragmentProgram, IsMeasuredOnlyUpToTheEndOfGuestMemory) {
    // A slot that does not end 16 bytes below the bound, an end slot right
    // past it: the program must not be measured through the bound.
    const uint32_t at = 0x200000;
    for (int i = 0; i < 16; ++i) kt::poke8(local_ + at + i, 0);
    kt::poke8(local_ + at + 16 + 1, 1);
    ppu_vm_size = local_ + at + 16;
    program_at(at);
    eng_fp_located fp;
    EXPECT_EQ(0, eng_fragment_program(d_.get(), &fp));
    EXPECT_EQ(nullptr, fp.program);
    // With the bound beyond the end slot the same program is found.
    ppu_vm_size = local_ + at + 32;
    ASSERT_EQ(1, eng_fragment_program(d_.get(), &fp));
    EXPECT_EQ(32u, fp.size);
    EXPECT_EQ(local_ + at, fp.ea);
}

TEST_F(FragmentProgram, StopsShortOfAPageWithoutAccess) {
    // The program's first slot ends its page; the next page is a guard page
    // that the measurement must not read.
    const uint32_t at = 0x400000 - 16;
    for (int i = 0; i < 16; ++i) kt::poke8(local_ + at + i, 0);
    ASSERT_TRUE(vm_protect_pages(local_ + 0x400000, 0x1000, VM_PAGES_GUARD));
    program_at(at);
    eng_fp_located fp;
    EXPECT_EQ(0, eng_fragment_program(d_.get(), &fp)) << "no end before the guard page";
    ASSERT_TRUE(vm_protect_pages(local_ + 0x400000, 0x1000, VM_PAGES_ACCESSIBLE));
    kt::poke8(local_ + at + 1, 1);
    ASSERT_TRUE(vm_protect_pages(local_ + 0x400000, 0x1000, VM_PAGES_GUARD));
    ASSERT_EQ(1, eng_fragment_program(d_.get(), &fp));
    EXPECT_EQ(16u, fp.size);
    ASSERT_TRUE(vm_protect_pages(local_ + 0x400000, 0x1000, VM_PAGES_ACCESSIBLE));
}

TEST_F(FragmentProgram, NoneWithoutRegisterOrReadableStart) {
    eng_fp_located fp;
    EXPECT_EQ(0, eng_fragment_program(d_.get(), &fp)) << "register 0";
    ppu_vm_size = local_ + 0x300008;
    program_at(0x300000);
    EXPECT_EQ(0, eng_fragment_program(d_.get(), &fp)) << "only 8 bytes readable";
    program_at(0x0FFFFFF0 + 0x100); // beyond local memory
    EXPECT_EQ(0, eng_fragment_program(d_.get(), &fp));
}

} // namespace
