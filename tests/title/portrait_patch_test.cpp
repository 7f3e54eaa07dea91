// The portrait patch cache from fixture pairs, and the portrait and model
// PAR patchers on packs written by the fixture writer.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <map>
#include <filesystem>
#include <fstream>

#include "d00_fixture.h"
#include "kit.h"
#include "title/d00_index.h"
#include "title/par_patch.h"
#include "title/portrait_cache.h"
#include "title/recolor.h"

namespace {

namespace fs = std::filesystem;
namespace tf = title_fixture;
namespace pd = telvoro::portrait_detail;
using telvoro::PortraitPatchCache;

constexpr uint8_t DXT1 = 0x86;

tf::bytes recoloured(tf::bytes t, uint32_t style) {
    pd::map_dxt5_blocks(t.data(), t.size(), style);
    return t;
}
tf::bytes attr_recoloured(tf::bytes t, uint32_t from, uint32_t to) {
    telvoro::recolor_dxt5_rgb565_attr(t.data(), t.size(), from, to);
    return t;
}
tf::bytes dxt1_attr(tf::bytes t, uint32_t from, uint32_t to) {
    telvoro::recolor_dxt1_rgb565_attr(t.data(), t.size(), from, to);
    return t;
}
std::array<tf::bytes, 3> textures(uint64_t seed) {
    return {d00fx::texture(0, seed), d00fx::texture(1, seed + 1), d00fx::texture(2, seed + 2)};
}

// The texels of file k of a pack, as the format says.
tf::bytes texels(const tf::bytes& par, uint32_t k) {
    const uint32_t file = tf::get_be32(par, 16 + 4 * k);
    const uint32_t at = file + tf::get_be32(par, file + 16), size = tf::get_be32(par, file + 20);
    return tf::bytes(par.begin() + at, par.begin() + at + size);
}
std::string name_of(const tf::bytes& par, uint32_t k) {
    const size_t n = tf::get_be32(par, 8), at = tf::align16(16 + 4 * n) + 32 * k;
    return std::string((const char*)par.data() + at, strnlen((const char*)par.data() + at, 32));
}

// A pack whose texture 1 is the placeholder, the others real.
tf::bytes half_filler(const std::string& first, uint64_t seed) {
    return tf::par({{first, tf::gtf(0xA8, d00fx::texture(0, seed))},
                    {first + ".1", tf::gtf(0xA8, d00fx::texture(1, d00fx::kFillerSeed))},
                    {first + ".2", tf::gtf(0xA8, d00fx::texture(2, seed + 2))}});
}

class PortraitCache : public ::testing::Test {
protected:
    kt::TempDir tmp;
    d00fx::placeholder_table fillers;
    std::string root;
    tf::d00_pair pair;

    void write(const std::vector<std::pair<std::string, tf::bytes>>& entries, const std::string& sub = "/PS3_GAME/USRDIR") {
        root = tmp.path() + "/game";
        pair = tf::d00(entries);
        fs::create_directories(root + sub);
        tf::write_file(root + sub + "/D00.BIN", pair.index);
        tf::write_file(root + sub + "/D00.ARC", pair.archive);
    }
    static std::vector<std::pair<std::string, tf::bytes>> scan_entries(bool with_50 = true) {
        std::vector<std::pair<std::string, tf::bytes>> e = {
            {"texture/telvoro/56_WI.bin", d00fx::pack3("telv1_56_WI.gtf", 100)},
            {"texture/telvoro/97_WA.bin", d00fx::pack3("telv1_97_WA.gtf", 110)},
            {"texture/telvoro/11_XY.bin", d00fx::pack3("telv1_11_XY.gtf", 120)},
            {"texture/telvoro/14_FI.bin", half_filler("telv1_14_FI.gtf", 130)},
            {"texture/telvoro/15.bin", d00fx::pack3("telv1_15_FI.gtf", 140)},
            {"texture/telvoro/12_EA.bin", d00fx::pack3("telv1_12_EA.gtf", 150)},
            {"texture/telvoro/12_WA.bin", d00fx::pack3("telv1_12_WA.gtf", 160)},
            {"texture/telvoro/06_DA.bin", d00fx::pack3("telv1_06_DA.gtf", 170)},
        };
        if (with_50) e.push_back({"texture/telvoro/50_WA.bin", d00fx::pack3("telv1_50_WA.gtf", 180)});
        return e;
    }
};

TEST_F(PortraitCache, FixtureOffsetsAreTheRunningSums) {
    write(scan_entries());
    const telvoro::D00Index ix = {pair.index.data(), pair.index.size()};
    uint64_t running = telvoro::kD00FirstData;
    for (uint32_t i = 0; i < telvoro::d00_index_count(ix); i++) {
        EXPECT_EQ(telvoro::d00_entry_stored_offset(ix, i), running) << i;
        EXPECT_EQ(pair.offsets[i], running) << i;
        running = telvoro::d00_next_running(running, telvoro::d00_entry_size(ix, i));
    }
}

TEST_F(PortraitCache, ScanBasePacksSpeciesAndPartners) {
    write(scan_entries());
    PortraitPatchCache cache;
    ASSERT_TRUE(telvoro::load_portrait_patch_cache(root.c_str(), cache));
    const auto t56 = textures(100), t50 = textures(180);
    for (uint32_t k = 0; k < 3; k++) {
        EXPECT_TRUE(cache.base[0].textures[k] == recoloured(t56[k], 0)) << k;
        EXPECT_TRUE(cache.base[1].textures[k] == recoloured(t56[k], 1)) << k;
        EXPECT_TRUE(cache.base[2].textures[k] == recoloured(t50[k], 2)) << k;
    }
    // Species 12: the first clean pack (EA) wins; its bytes prove the
    // offsets ran on across the skipped 97, XY, 14 and 22-character entries.
    ASSERT_TRUE(cache.species[12].valid);
    EXPECT_EQ(cache.attribute[12], 2);
    EXPECT_TRUE(cache.species[12].textures == textures(150));
    EXPECT_FALSE(cache.species[14].valid) << "a placeholder texture 1 rejects the pack";
    EXPECT_FALSE(cache.species[15].valid);
    EXPECT_FALSE(cache.species[11].valid);
    ASSERT_TRUE(cache.species[72].valid);
    EXPECT_TRUE(cache.species[72].textures == cache.species[6].textures);
    EXPECT_EQ(cache.attribute[72], 4);
    EXPECT_TRUE(cache.species[56].valid && cache.species[50].valid) << "the base entries are species packs too";
    EXPECT_TRUE(cache.species[79].textures == cache.species[12].textures);
    EXPECT_EQ(cache.species_count, 6u) << "56, 12, 6, 50, then 72 from 6 and 79 from 12";
    EXPECT_EQ(cache.attribute[0], 0xFF);
}

TEST_F(PortraitCache, FailuresKeepWhatLoaded) {
    PortraitPatchCache cache;
    EXPECT_FALSE(telvoro::load_portrait_patch_cache((tmp.path() + "/none").c_str(), cache));
    EXPECT_EQ(cache.species_count, 0u);
    EXPECT_EQ(cache.attribute[12], 0xFF);
    // The index under USRDIR pairs with the archive beside it, not the one
    // under PS3_GAME; without 50 WA the result is false but the rest loads.
    write(scan_entries(false), "/USRDIR");
    fs::create_directories(root + "/PS3_GAME/USRDIR");
    tf::write_file(root + "/PS3_GAME/USRDIR/D00.ARC", tf::bytes(pair.archive.size(), 0));
    EXPECT_FALSE(telvoro::load_portrait_patch_cache(root.c_str(), cache));
    EXPECT_TRUE(cache.base[0].valid && cache.base[1].valid);
    EXPECT_FALSE(cache.base[2].valid);
    EXPECT_TRUE(cache.species[12].valid);
    // An index of 32 bytes is refused.
    tf::write_file(root + "/USRDIR/D00.BIN", tf::bytes(pair.index.begin(), pair.index.begin() + 32));
    EXPECT_FALSE(telvoro::load_portrait_patch_cache(root.c_str(), cache));
    EXPECT_FALSE(cache.base[0].valid);
}

// An index that claims more than the archive holds is refused before
// anything is allocated for the claim.
TEST_F(PortraitCache, AnEntryLargerThanTheArchiveIsRefusedBeforeItIsAllocated) {
    write(scan_entries());
    tf::bytes index = pair.index;
    tf::put_be32(index, 32 + 4, 64u << 20);  // entry 0, 56_WI, claims 64 MiB
    std::ifstream arc(root + "/PS3_GAME/USRDIR/D00.ARC", std::ios::binary);
    ASSERT_TRUE(arc);
    std::vector<uint8_t> out;
    EXPECT_FALSE(pd::read_d00_entry(index, arc, "texture/telvoro/56_WI.bin", out));
    EXPECT_LT(out.capacity(), (size_t)1 << 20) << "the claimed size was allocated";
    // The same entry with its true size still reads.
    EXPECT_TRUE(pd::read_d00_entry(pair.index, arc, "texture/telvoro/56_WI.bin", out));
    EXPECT_EQ(out.size(), (size_t)tf::get_be32(pair.index, 32 + 4));
}

TEST_F(PortraitCache, ThreeFilePacksFilledFromTheCache) {
    write(scan_entries());
    PortraitPatchCache cache;
    ASSERT_TRUE(telvoro::load_portrait_patch_cache(root.c_str(), cache));
    // Species 12 (stored EA) into WI.
    tf::bytes pack = d00fx::filler_pack("telv1_12_WI.gtf");
    EXPECT_EQ(telvoro::patch_telvoro_portrait_par(pack.data(), pack.size(), &cache), 3u);
    const auto t12 = textures(150);
    for (uint32_t k = 0; k < 3; k++) EXPECT_TRUE(texels(pack, k) == attr_recoloured(t12[k], 2, 5)) << k;
    const tf::bytes once = pack;
    EXPECT_EQ(telvoro::patch_telvoro_portrait_par(pack.data(), pack.size(), &cache), 0u) << "nothing left";
    EXPECT_TRUE(pack == once);
    // Base pack 0 for the WA name.
    tf::bytes wa = d00fx::filler_pack("telv1_56_WA.gtf");
    EXPECT_EQ(telvoro::patch_telvoro_portrait_par(wa.data(), wa.size(), &cache), 3u);
    EXPECT_TRUE(texels(wa, 1) == cache.base[0].textures[1]);
    // Real textures stay; an empty cache gives nothing.
    tf::bytes real = d00fx::pack3("telv1_12_WI.gtf", 500);
    const tf::bytes real0 = real;
    EXPECT_EQ(telvoro::patch_telvoro_portrait_par(real.data(), real.size(), &cache), 0u);
    EXPECT_TRUE(real == real0);
    PortraitPatchCache empty;
    tf::bytes wa2 = d00fx::filler_pack("telv1_56_WA.gtf");
    EXPECT_EQ(telvoro::patch_telvoro_portrait_par(wa2.data(), wa2.size(), &empty), 0u);
    EXPECT_EQ(telvoro::patch_telvoro_portrait_par(wa2.data(), wa2.size(), nullptr), 0u);
}

// An 18-file pack: file j + 6k is texture k of attribute j; `real` maps an
// attribute to a seed, the others are placeholders.
tf::bytes eighteen(const std::string& species, std::map<uint32_t, uint64_t> real) {
    static const char* codes[6] = {"FI", "WA", "EA", "LI", "DA", "WI"};
    std::vector<std::pair<std::string, tf::bytes>> files(18);
    for (uint32_t k = 0; k < 3; k++)
        for (uint32_t j = 0; j < 6; j++) {
            const auto it = real.find(j);
            const uint64_t seed = it == real.end() ? d00fx::kFillerSeed : it->second + k;
            files[j + 6 * k] = {"telv1_" + species + "_" + codes[j] + ".gtf" + (k ? "." + std::to_string(k) : ""),
                                tf::gtf(0xA8, d00fx::texture(k, seed))};
        }
    return tf::par(files);
}

TEST_F(PortraitCache, EighteenFilePacks) {
    {
        // Species 12: FI placeholders, WA the first complete set: every other
        // attribute is filled from WA.
        tf::bytes pack = eighteen("12", {{1, 600}});
        EXPECT_EQ(telvoro::patch_telvoro_portrait_par(pack.data(), pack.size(), nullptr), 15u);
        const auto wa = textures(600);
        for (uint32_t j : {0u, 2u, 3u, 4u, 5u})
            for (uint32_t k = 0; k < 3; k++)
                EXPECT_TRUE(texels(pack, j + 6 * k) == attr_recoloured(wa[k], 1, j)) << j << "/" << k;
        EXPECT_EQ(telvoro::patch_telvoro_portrait_par(pack.data(), pack.size(), nullptr), 0u);
    }
    {
        // Species 56: WA and DA only from WI with styles 0 and 1.
        tf::bytes pack = eighteen("56", {{5, 700}});
        const size_t count = telvoro::patch_telvoro_portrait_par(pack.data(), pack.size(), nullptr);
        const auto wi = textures(700);
        for (uint32_t k = 0; k < 3; k++) {
            EXPECT_TRUE(texels(pack, 1 + 6 * k) == recoloured(wi[k], 0)) << k;
            EXPECT_TRUE(texels(pack, 4 + 6 * k) == recoloured(wi[k], 1)) << k;
            EXPECT_TRUE(texels(pack, 0 + 6 * k) == attr_recoloured(recoloured(wi[k], 0), 1, 0)) << k;
        }
        EXPECT_EQ(count, 6u + 9u) << "two fixed fills, then FI, EA and LI from the filled WA";
    }
}

tf::bytes model_pack(const std::vector<std::string>& names, uint64_t seed, uint8_t format = DXT1) {
    std::vector<std::pair<std::string, tf::bytes>> files;
    for (size_t i = 0; i < names.size(); i++) files.push_back({names[i], tf::gtf(format, tf::dxt_texels(64, seed + i))});
    return tf::par(files);
}

// The set of recoloured payloads is the process's: each test starts and
// ends with it empty.
class ModelPatch : public ::testing::Test {
protected:
    void SetUp() override { pd::forget_patched_hashes(); }
    void TearDown() override { pd::forget_patched_hashes(); }
};

TEST_F(ModelPatch, AttributeRecolourRenamesAndRemembers) {
    const std::vector<std::string> names = {"20_Foo_P_A_WA.gtf", "20_Foo_n_WA.gtf", "08_Bar_U_A_WA.gtf",
                                            "ramp_WA.gtf", "20_Foo_P_A_DA.gtf", "20_Foo_n._WA.gtf"};
    tf::bytes pack = model_pack(names, 40);
    const tf::bytes orig = pack;
    EXPECT_EQ(telvoro::patch_telvoro_model_par_for_attr(pack.data(), pack.size(), 4), 2u);
    EXPECT_EQ(name_of(pack, 0), "20_Foo_P_A_DA.gtf");
    EXPECT_TRUE(texels(pack, 0) == dxt1_attr(texels(orig, 0), 1, 4));
    EXPECT_EQ(name_of(pack, 1), names[1]) << "normal maps never change";
    EXPECT_TRUE(texels(pack, 1) == texels(orig, 1));
    EXPECT_EQ(name_of(pack, 2), "08_Bar_U_A_DA.gtf");
    EXPECT_TRUE(texels(pack, 2) == dxt1_attr(texels(orig, 2), 0, 4)) << "08 _U_ counts as FI";
    EXPECT_TRUE(texels(pack, 3) == texels(orig, 3));
    EXPECT_TRUE(texels(pack, 4) == texels(orig, 4)) << "already the target";
    EXPECT_EQ(name_of(pack, 5), names[5]) << "\"_n.\" marks a normal map";
    EXPECT_TRUE(texels(pack, 5) == texels(orig, 5));
    // Loaded again for another target: the recoloured payloads are known;
    // only the texture that was DA from the start moves.
    EXPECT_EQ(telvoro::patch_telvoro_model_par_for_attr(pack.data(), pack.size(), 3), 1u);
    EXPECT_EQ(name_of(pack, 0), "20_Foo_P_A_DA.gtf");
    EXPECT_EQ(name_of(pack, 2), "08_Bar_U_A_DA.gtf");
    EXPECT_EQ(name_of(pack, 4), "20_Foo_P_A_LI.gtf");
    // With WA as target the 08 _U_ texture is skipped.
    tf::bytes wa = model_pack({"08_Bar_U_A_WA.gtf", "08_Bar_P_A_FI.gtf"}, 90);
    EXPECT_EQ(telvoro::patch_telvoro_model_par_for_attr(wa.data(), wa.size(), 1), 1u);
    EXPECT_EQ(name_of(wa, 0), "08_Bar_U_A_WA.gtf");
    EXPECT_EQ(telvoro::patch_telvoro_model_par_for_attr(pack.data(), pack.size(), 9), 0u);
}

TEST_F(ModelPatch, DigestSetForgetsAfter8192) {
    tf::bytes pack = model_pack({"20_Foo_P_A_WA.gtf"}, 1);
    ASSERT_EQ(telvoro::patch_telvoro_model_par_for_attr(pack.data(), pack.size(), 4), 1u);
    EXPECT_EQ(telvoro::patch_telvoro_model_par_for_attr(pack.data(), pack.size(), 3), 0u);
    // The set holds 1 + 8,192 digests after as many further recolours; the
    // next insert finds it over the limit and empties it first.
    for (uint64_t i = 0; i < 8193; i++) {
        tf::bytes other = model_pack({"30_Other_WA.gtf"}, 1000 + i);
        ASSERT_EQ(telvoro::patch_telvoro_model_par_for_attr(other.data(), other.size(), 0), 1u) << i;
    }
    EXPECT_EQ(pd::patched_hash_count(), 1u) << "emptied once it held more than 8,192";
    EXPECT_EQ(telvoro::patch_telvoro_model_par_for_attr(pack.data(), pack.size(), 3), 1u) << "forgotten";
}

TEST_F(ModelPatch, FixedRecoloursNeedTheVanillaDigest) {
    const std::vector<std::string> names = {"56_Pelgar_U_A_03_WA.gtf", "b.gtf", "c.gtf", "d.gtf", "e.gtf"};
    tf::bytes pack = model_pack(names, 70);
    const tf::bytes orig = pack;
    EXPECT_EQ(telvoro::patch_telvoro_model_par(pack.data(), pack.size()), 0u) << "empty table";
    std::vector<telvoro::VanillaDigestRow> rows;
    for (uint32_t f : {0u, 2u, 3u, 4u}) {
        const tf::bytes t = texels(orig, f);
        rows.push_back({"56_Pelgar_U_A_03_WA.gtf", f, telvoro::fnv1a64(t.data(), t.size())});
    }
    const telvoro::TitleData data = {nullptr, 0, nullptr, 0, rows.data(), rows.size()};
    telvoro::title_data_use(&data);
    EXPECT_EQ(telvoro::patch_telvoro_model_par(pack.data(), pack.size()), 4u);
    for (uint32_t f : {0u, 2u, 3u, 4u}) {
        tf::bytes want = texels(orig, f);
        telvoro::recolor_dxt1_rgb565(want.data(), want.size(), 0);
        EXPECT_TRUE(texels(pack, f) == want) << f;
    }
    EXPECT_TRUE(texels(pack, 1) == texels(orig, 1));
    EXPECT_EQ(telvoro::patch_telvoro_model_par(pack.data(), pack.size()), 0u) << "no longer vanilla";
    // Through the portrait entry, a 5-file pack goes the same way.
    tf::bytes again = orig;
    EXPECT_EQ(telvoro::patch_telvoro_portrait_par(again.data(), again.size(), nullptr), 4u);
    telvoro::title_data_use(nullptr);
}

TEST_F(ModelPatch, Containers) {
    const tf::bytes pack = model_pack({"20_Foo_P_A_WA.gtf"}, 5);
    tf::bytes obj(128, 0);
    tf::put_be32(obj, 0, 0x18);
    tf::put_be32(obj, 20, 128);
    tf::put_be32(obj, 24, (uint32_t)pack.size());
    obj.insert(obj.end(), pack.begin(), pack.end());
    tf::bytes rel = obj;
    EXPECT_EQ(telvoro::patch_telvoro_model_container_for_attr(rel.data(), 0x00500000, rel.size(), 2), 1u);
    // Guest references: one below the container's own address is ignored.
    tf::bytes guest = obj;
    tf::put_be32(guest, 0, 0x80000018);
    tf::put_be32(guest, 20, 0x00500000 + 128);
    tf::bytes below = guest;
    const tf::bytes below_before = below;
    EXPECT_EQ(telvoro::patch_telvoro_model_container_for_attr(guest.data(), 0x00500000, guest.size(), 2), 1u);
    EXPECT_EQ(telvoro::patch_telvoro_model_container_for_attr(below.data(), 0x00500100, below.size(), 2), 0u);
    EXPECT_TRUE(below == below_before);
}

TEST(ParFormat, TexelOffsetsThatWrapAreRefused) {
    // File 0's texel offset is chosen so that file offset + texel offset
    // wraps in 32 bits to a place inside the pack.
    tf::bytes pack = model_pack({"20_Foo_P_A_WA.gtf"}, 3);
    const uint32_t file = tf::get_be32(pack, 16);
    tf::put_be32(pack, file + 16, 0u - file);  // wraps to 0
    const tf::bytes before = pack;
    EXPECT_EQ(telvoro::patch_telvoro_model_par_for_attr(pack.data(), pack.size(), 4), 0u);
    EXPECT_TRUE(pack == before);
    telvoro::PortraitPack3 p3;
    tf::bytes three = d00fx::pack3("telv1_12_WA.gtf", 1);
    const uint32_t f0 = tf::get_be32(three, 16);
    tf::put_be32(three, f0 + 16, 0u - f0);
    EXPECT_FALSE(pd::extract_pack3_from_par(three.data(), three.size(), p3));
    EXPECT_FALSE(p3.valid);
}

class GuestBuffer : public kt::GuestMemoryTest {};

TEST_F(GuestBuffer, WindowStaysInsideGuestMemory) {
    const tf::bytes pack = model_pack({"20_Foo_P_A_WA.gtf"}, 8);
    ASSERT_LT(pack.size(), 4096u);
    const uint32_t ea = ppu_vm_size - 4096;
    kt::poke_bytes(ea, pack.data(), pack.size());
    telvoro::patch_guest_asset_buffer(ea, 0, 4, nullptr);  // the 8 MiB default, cut at the end
    const std::string name = kt::peek_bytes(ea + (uint32_t)tf::align16(16 + 4), 17);
    EXPECT_EQ(name, "20_Foo_P_A_DA.gtf");
    // From the bound on, and below 0x10000, nothing is touched.
    for (uint32_t at : {ppu_vm_size, ppu_vm_size + 0x100u, 0xEFFFFFF0u, 0x8000u})
        telvoro::patch_guest_asset_buffer(at, 0, 4, nullptr);
}

}  // namespace
