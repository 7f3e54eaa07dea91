// Load-time registration of generated SPU images: function tables, the
// workload registry's two fingerprints per program image, and the audio
// programs that share one LS area.
#include <gtest/gtest.h>

#include <cstring>

#include "kit.h"
#include "runtime/hle/spurs/spu_image_register.h"
#include "runtime/hle/spurs/spu_workload.h"
#include "runtime/spu/spu_registry.h"

namespace {

// Each N gives an empty function with an address of its own, so comparing pointers tells which
// table row a lookup found.
template <int N>
void region(spu_context*) {}

// The walk ends at the first row whose function is null. The 0x300 row behind it is a real
// function, yet it must stay unregistered: two functions are added, not three.
const spu_function_table_entry k_prog_table[] = {
    {0x98, 0, region<1>, "spu_demo_spu_func_00000098"},
    {0x100, 0, region<2>, "spu_demo_spu_func_00000100"},
    {0x200, 0, nullptr, "after a null function: not registered"},
    {0x300, 0, region<3>, "spu_demo_spu_func_00000300"},
    {0, 0, nullptr, nullptr},
};
void prog_register(void) { spu_recomp_register_table(k_prog_table); }

// Both tables hold 0x32D8C with different functions, so only the image number can tell those two
// apart. The empty last row is the null entry that ends each table.
const spu_function_table_entry k_pcm_table[] = {{0x32D80, 0, region<6>, "pcm"}, {0x32D8C, 0, region<60>, "pcm"}, {}};
const spu_function_table_entry k_mix_table[] = {{0x32D88, 0, region<7>, "mix"}, {0x32D8C, 0, region<70>, "mix"}, {}};
void pcm_register(void) { spu_recomp_register_table(k_pcm_table); }
void mix_register(void) { spu_recomp_register_table(k_mix_table); }

TEST(SpuImageRegister, ProgramTablesEndAtTheNullEntryAndBothFingerprintsFindTheImage) {
    const spu_program_image images[] = {{3, "spu_demo", "spu_demo.text", prog_register, 0x1111, 0x2222, region<1>}};
    // Taken as a difference, so functions registered before this test do not count.
    uint32_t before = spu_registry_size();
    telvoro_spu_register_all(images, 1);
    EXPECT_EQ(spu_registry_size() - before, 2u);
    EXPECT_EQ(spu_lookup(0x100, 3), region<2>);
    EXPECT_EQ(spu_lookup(0x300, 3), nullptr);
    for (uint64_t fp : {0x1111ull, 0x2222ull}) {
        int32_t image = 0;
        EXPECT_EQ(spu_workload_find_img(fp, &image), region<1>) << fp;
        EXPECT_EQ(image, 3) << fp;
    }
    // One image makes two entries, one for each fingerprint. This count is absolute, so it needs a
    // registry that started empty.
    EXPECT_EQ(spu_workload_count(), 2u);
    // The block is closed: a later registration carries no image.
    spu_register_function(0x400, region<4>);
    EXPECT_EQ(spu_image_of_function(0x400), 0);
}

TEST(SpuImageRegister, AudioProgramsShareTheirLsAreaByImage) {
    const spu_audio_image audio[] = {
        {6, "telvoro_audio_pcm", pcm_register, 0x00676C80, 8128, {1}},
        {7, "telvoro_audio_mix", mix_register, 0x00678E80, 4880, {2}},
    };
    telvoro_audio_register(audio, 2);
    EXPECT_EQ(spu_lookup(0x32D80, 6), region<6>);
    EXPECT_EQ(spu_lookup(0x32D80, 7), nullptr);
    EXPECT_EQ(spu_lookup(0x32D8C, 6), region<60>);
    EXPECT_EQ(spu_lookup(0x32D8C, 7), region<70>);
    // The first byte equals the 2 given for the mix image, and the rest are zero, so the match
    // answers 7.
    uint8_t code[512] = {2};
    EXPECT_EQ(spu_overlay_match_sig(code), 7);
}

}  // namespace
