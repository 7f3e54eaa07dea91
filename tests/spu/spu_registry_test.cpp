// The SPU function registry: lookups by image, cross-image reports, the
// table's bound, and the overlay sources and resident spans.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fresh_process.h"
#include "kit.h"
#include "runtime/spu/spu_registry.h"
#include "spu_kit.h"
#include "text.h"

namespace {

// Each N makes a separate function, so the pointer a lookup returns tells which registration
// answered. The bodies are empty because the tests compare addresses and don't run them.
template <int N>
void fn(spu_context*) {}

TEST(SpuRegistry, LookupsByImageAndTheirCrossImageReports) {
    // The order of these blocks matters: 0x98 is registered by image 4, then 5, 0 and 3, and the
    // cases below depend on which entry comes first.
    spu_begin_image(4);
    spu_register_function(0x98, fn<4>);
    spu_begin_image(5);
    spu_register_function(0x98, fn<5>);
    spu_begin_image(0);
    spu_register_function(0x98, fn<0>);
    spu_begin_image(3);
    spu_register_function(0x98, fn<3>);
    spu_register_function(0x200, fn<30>);
    spu_begin_image(0);

    kt::StdCapture err(2);
    struct {
        int32_t image;
        spu_fn want;
    } cases[] = {
        {4, fn<4>}, {5, fn<5>},
        {3, fn<0>},  // the image-0 entry comes first and serves any image
        {0, fn<4>},  // any image: the first registered
        {7, fn<0>},
        {3, fn<0>}, {0, fn<4>},  // again: no second report
    };
    for (auto& c : cases) EXPECT_EQ(spu_lookup(0x98, c.image), c.want) << c.image;
    EXPECT_EQ(spu_lookup(0x200, 2), nullptr);  // only another numbered image has it
    EXPECT_EQ(spu_lookup(0x200, 3), fn<30>);
    EXPECT_EQ(spu_lookup(0x204, 0), nullptr);
    std::string text = err.take();
    // The three reports are 3 served by 0, 0 served by 4 and 7 served by 0. The two repeats and
    // the null result add none.
    EXPECT_EQ(kt::count_of(text, "CROSS-IMAGE"), 3u) << text;
    EXPECT_NE(text.find("[spu] CROSS-IMAGE dispatch: LS 0x00098 requested by image 3, served by image 0's function "
                        "(id-0 wildcard). If this job was loaded at a runtime-chosen base, it may be running the "
                        "WRONG program -- check the image registration.\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("requested by image 0, served by image 4's"), std::string::npos);
    EXPECT_NE(text.find("requested by image 7, served by image 0's"), std::string::npos);

    EXPECT_EQ(spu_image_of_function(0x98), 4);
    EXPECT_EQ(spu_image_of_function(0x9C), -1);
    EXPECT_EQ(spu_have_function(0x98), 1);
    // 0x40098 is 0x98 plus the 0x40000 bytes of the local store, so the address wraps before it is
    // looked up.
    EXPECT_EQ(spu_lifted_thread_available(0x40098), 1);
    EXPECT_EQ(spu_have_function(0x9C), 0);
    spu_context* none = nullptr;
    EXPECT_EQ(spu_lifted_lookup(none, 0x200), fn<30>);
    EXPECT_EQ(spu_registry_size(), 5u);
    spu_fn f = nullptr;
    uint32_t lsa = 0;
    EXPECT_EQ(spu_registry_entry(1, &f, &lsa), 1);
    EXPECT_EQ(f, fn<5>);
    EXPECT_EQ(lsa, 0x98u);
    EXPECT_EQ(spu_registry_entry(5, &f, nullptr), 0);
}

TEST(SpuRegistry, CrossImageReportsEndWithOneClosingLine) {
    KT_NEEDS_FRESH_PROCESS("the first 64 cross-image reports");
    spu_begin_image(1);
    for (uint32_t i = 0; i < 70; i++) spu_register_function(0x1000 + 4 * i, fn<1>);
    spu_begin_image(0);
    kt::StdCapture err(2);
    // The first round asks for 70 distinct addresses: 64 reports, one closing line, then silence.
    // The later rounds check that neither reported nor unreported addresses print again.
    for (int round = 0; round < 3; round++)
        for (uint32_t i = 0; i < 70; i++) spu_lookup(0x1000 + 4 * i, 0);
    std::string text = err.take();
    EXPECT_EQ(kt::count_of(text, "CROSS-IMAGE dispatch: LS"), 64u);
    EXPECT_EQ(kt::count_of(text, "\n"), 65u) << text;
    EXPECT_NE(text.find("further ones are not printed"), std::string::npos) << text;
}

TEST(SpuRegistry, AFullRegistryDropsWithOneMessage) {
    KT_NEEDS_FRESH_PROCESS("the registry, filled for the rest of the process");
    spu_begin_image(2);
    // The mask keeps word-aligned addresses below 0x40000, so i = 0 to 3 give address 0 and each
    // of the 65536 addresses is registered four times. Duplicates take a slot too, which is how
    // the table fills.
    for (uint32_t i = 0; i < SPU_FN_REGISTRY_MAX; i++) spu_register_function(i & 0x3FFFC, fn<2>);
    EXPECT_EQ(spu_registry_size(), 262144u);
    kt::StdCapture err(2);
    spu_register_function(0x40, fn<9>);
    spu_register_function(0x44, fn<9>);
    std::string text = err.take();
    // Two registrations are dropped but one line is printed, and it names the first, 0x40.
    EXPECT_EQ(kt::count_of(text, "\n"), 1u) << text;
    EXPECT_NE(text.find("registry full at 262144 entries"), std::string::npos) << text;
    EXPECT_NE(text.find("image 2 function 0x00040"), std::string::npos) << text;
    EXPECT_EQ(spu_registry_size(), 262144u);
    EXPECT_NE(spu_lookup(0x40, 2), fn<9>);
}

class SpuOverlay : public ::testing::Test {
protected:
    std::unique_ptr<spu_context> ctx = kt::new_spu_context(2);
    void get(uint32_t ea, uint32_t lsa, uint32_t size) { spu_overlay_note_get(ctx.get(), ea, ctx->ls + lsa, size); }
};

TEST_F(SpuOverlay, RegionLengthsAreBoundedByTheLocalStore) {
    // Lengths 0 and 0x40001 are refused; 0x40000, the whole local store, is the largest that is
    // taken. Different image numbers show which registration won.
    spu_overlay_register_region(0x10000000, 0, 6);
    spu_overlay_register_region(0x10000000, 0x40001, 6);
    spu_overlay_register_region(0x10000000, 0x40000, 7);
    get(0x10000000, 0, 0x4000);
    EXPECT_EQ(ctx->ovl_image, 0);  // neither refused length became a source
    EXPECT_EQ(ctx->ovl_spans[0].image, 7);
    EXPECT_EQ(ctx->ovl_spans[0].size, 0x40000u);
    // The same source landing higher would pass the LS end: no span.
    ctx->ovl_spans[0].image = 0;
    get(0x10000000, 0x100, 0x4000);
    EXPECT_EQ(ctx->ovl_spans[0].image, 0);
}

TEST_F(SpuOverlay, SignatureGetsMakeTheOverlayResidentOnce) {
    uint8_t sig[16];
    for (int i = 0; i < 16; i++) sig[i] = (uint8_t)(0x40 + i);
    spu_overlay_register_sig(sig, 6);
    EXPECT_EQ(spu_overlay_match_sig(sig), 6);
    memcpy(ctx->ls + 0x8000, sig, 16);
    kt::StdCapture err(2);
    get(0x20000000, 0x8000, 511);  // too short for a signature
    EXPECT_EQ(ctx->ovl_image, 0);
    get(0x20000000, 0x8000, 512);
    EXPECT_EQ(ctx->ovl_image, 6);
    get(0x20000000, 0x8000, 512);
    std::string text = err.take();
    // One line for two matching gets: the repeat finds image 6 already resident and prints
    // nothing, as does the short get.
    EXPECT_EQ(text,
              "[spu-ovl] img=2 streamed overlay src=0x20000000 -> LS 0x08000 size=512 -> resident ovl image 6 (sig "
              "match)\n");
}

TEST_F(SpuOverlay, SpansFollowTheirStreamAndAreFreedByOthers) {
    spu_overlay_register_region(0x30000000, 0x2000, 7);
    get(0x30000000, 0x4000, 0x800);
    ASSERT_EQ(ctx->ovl_spans[0].image, 7);
    EXPECT_EQ(ctx->ovl_spans[0].ls_start, 0x4000u);
    EXPECT_EQ(ctx->ovl_spans[0].source_ea, 0x30000000u);
    get(0x30000800, 0x4800, 0x800);  // the next bytes of the same stream
    // Source and landing place have both moved by 0x800, so the get still fits the span that began
    // at 0x4000.
    EXPECT_EQ(ctx->ovl_spans[0].image, 7);
    get(0x31000000, 0x5000, 0x100);  // another source over the span
    // 0x5000 lies within the span's 0x4000 to 0x5FFF; overwriting just 0x100 bytes of it frees the
    // whole span.
    EXPECT_EQ(ctx->ovl_spans[0].image, 0);
    // Four spans fill; a fifth start finds none, and says so.
    for (uint32_t k = 0; k < 4; k++) get(0x30000000, 0x8000 + 0x4000 * k, 0x100);
    // At 0x2000 bytes apiece the spans start 0x4000 apart and don't overlap, so none frees another
    // and slots 0 to 3 fill in order.
    for (int k = 0; k < 4; k++) EXPECT_EQ(ctx->ovl_spans[k].ls_start, 0x8000u + 0x4000 * k);
    kt::StdCapture err(2);
    get(0x30000000, 0x30000, 0x100);
    get(0x30000000, 0x8000, 0x100);  // restarts the stream of span 0 in place
    // The one line is for 0x30000. The get at 0x8000 reuses its own slot, so a full table doesn't
    // refuse it.
    EXPECT_EQ(err.take(), "[spu-ovl] no free resident code span for image 7\n");
    EXPECT_EQ(ctx->ovl_spans[0].image, 7);
}

}  // namespace
