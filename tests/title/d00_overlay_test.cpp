// Building the content mod's overlay of D00.BIN from fixture pairs.
#include <gtest/gtest.h>

#include <filesystem>

#include "d00_fixture.h"
#include "child.h"
#include "kit.h"
#include "romfs_tree.h"
#include "runtime/hle/fs/romfs.h"
#include "title/d00_fs_bridge.h"
#include "title/d00_overlay.h"

namespace {

namespace fs = std::filesystem;
namespace tf = title_fixture;
using telvoro::D00Overlay;

class Overlay : public ::testing::Test {
protected:
    kt::TempDir tmp;
    std::string root, mod;
    tf::d00_pair pair;
    void SetUp() override {
        root = tmp.path() + "/game";
        pair = d00fx::write_pair(root);
        mod = tmp.path() + "/mods/qeth";
    }
    std::string bin() const { return root + "/PS3_GAME/USRDIR/D00.BIN"; }
    bool load(D00Overlay& ov, bool required = true) { return telvoro::load_d00_overlay(bin(), mod, ov, required); }
};

TEST_F(Overlay, SevenRequiredFilesFillTheWindow) {
    d00fx::write_mod(mod);
    D00Overlay ov;
    ASSERT_TRUE(load(ov));
    EXPECT_TRUE(ov.active);
    EXPECT_EQ(ov.count, 7u);
    EXPECT_EQ(ov.end_offset, 0x73C00000u);
    const uint32_t n = d00fx::kEntries;
    // The index is a 32-byte header, n records of 16 bytes, then n big-endian 32-bit offsets; an
    // entry's size is at byte 4 of its record. With n = 4017 the offsets start at 32 + 64272 =
    // 64304, so entry 811's is at 67548.
    auto stored = [&](uint32_t i) { return tf::get_be32(ov.index, 32 + 16 * n + 4 * i); };
    auto size = [&](uint32_t i) { return tf::get_be32(ov.index, 32 + 16 * i + 4); };
    // Replacements get 4 MiB slots from 0x72000000 in ascending index order, whatever their size:
    // 816 is the sixth, so 0x72000000 + 5 * 0x400000 = 0x73400000, and the seventh slot ends at
    // 0x73C00000.
    EXPECT_EQ(stored(811), 0x72000000u);
    EXPECT_EQ(stored(816), 0x73400000u);
    EXPECT_EQ(stored(4016), 0x73800000u);
    EXPECT_EQ(size(811), d00fx::mod_file(811).size());
    EXPECT_EQ(ov.payloads[6], d00fx::mod_file(4016));
    // Everything else of the index is the game's.
    tf::bytes rest = ov.index;
    // Putting the game's offset and size back for the seven entries must restore the index byte
    // for byte, which shows that no other field was touched.
    for (uint32_t i : {811u, 812u, 813u, 814u, 815u, 816u, 4016u}) {
        tf::put_be32(rest, 32 + 16 * n + 4 * i, tf::get_be32(pair.index, 32 + 16 * n + 4 * i));
        tf::put_be32(rest, 32 + 16 * i + 4, tf::get_be32(pair.index, 32 + 16 * i + 4));
    }
    EXPECT_TRUE(rest == pair.index);
}

TEST_F(Overlay, FolderRules) {
    struct row {
        const char* what;
        std::vector<std::pair<std::string, size_t>> extra;  // name, size
        bool ok;
        uint64_t count;
    } const rows[] = {
        {"capital extension", {{"20.BIN", 100}}, true, 8},
        {"further extension, letter first", {{"20.bin.bak", 100}, {"a20.bin", 100}}, true, 7},
        {"exactly 4 MiB", {{"21.bin", 0x400000}}, true, 8},
        {"4 MiB + 1", {{"21.bin", 0x400001}}, false, 0},
        {"index equal to n", {{std::to_string(d00fx::kEntries) + ".bin", 10}}, false, 0},
        {"empty file", {{"22.bin", 0}}, false, 0},
    };
    for (const row& r : rows) {
        // The rows share the folder, so it is emptied first; a file left by an earlier row would
        // change the count.
        fs::remove_all(mod);
        d00fx::write_mod(mod);
        for (const auto& [name, size] : r.extra) tf::write_file(mod + "/" + name, tf::bytes(size, 0x5A));
        D00Overlay ov;
        EXPECT_EQ(load(ov), r.ok) << r.what;
        EXPECT_EQ(ov.active, r.ok) << r.what;
        EXPECT_EQ(ov.count, r.count) << r.what;
        // One bad file refuses the whole folder, and the overlay stays empty although the seven
        // required files were good.
        if (!r.ok) {
            EXPECT_TRUE(ov.payloads.empty() && ov.index.empty()) << r.what;
        }
    }
}

TEST_F(Overlay, ThirtyThreeFilesOrAMissingRequiredOneFail) {
    std::vector<uint32_t> extra;
    // 100.bin to 125.bin and the seven required files make 33, one above the limit; removing
    // 100.bin brings the folder to 32.
    for (uint32_t i = 0; i < 26; i++) extra.push_back(100 + i);
    d00fx::write_mod(mod, extra);
    D00Overlay ov;
    EXPECT_FALSE(load(ov)) << "33 files";
    fs::remove(mod + "/100.bin");
    EXPECT_TRUE(load(ov)) << "32 files";
    fs::remove(mod + "/4016.bin");
    EXPECT_FALSE(load(ov)) << "4016 missing";
    EXPECT_TRUE(load(ov, false)) << "not demanded";
}

TEST_F(Overlay, IndexRules) {
    d00fx::write_mod(mod);
    // Writes ix over D00.BIN and leaves it there, so a later call that opens the file sees the
    // last index tried.
    auto with_index = [&](const tf::bytes& ix) {
        tf::write_file(bin(), ix);
        D00Overlay ov;
        return telvoro::load_d00_overlay(bin(), mod, ov, false);
    };
    // The last entry ending exactly at the window is taken; one byte more is not.
    tf::bytes ix = pair.index;
    const uint32_t n = d00fx::kEntries, last = n - 1;
    // An offset of 0x72000000 less the size puts the entry's end on the window's first byte. The
    // mod replaces entry 4016 too, yet its original extent still counts for the check.
    tf::put_be32(ix, 32 + 16 * n + 4 * last, 0x72000000u - tf::get_be32(ix, 32 + 16 * last + 4));
    EXPECT_TRUE(with_index(ix));
    tf::put_be32(ix, 32 + 16 * n + 4 * last, tf::get_be32(ix, 32 + 16 * n + 4 * last) + 1);
    EXPECT_FALSE(with_index(ix));
    // A count whose 32 + 20n wraps to 36 in 32 bits: refused, nothing read past the copy.
    tf::bytes wrap(36, 0);
    wrap[0] = 'P', wrap[1] = 'A', wrap[2] = 'A';
    // 20 * 0x0CCCCCCD is 2^32 + 4, so in 32 bits the needed length comes out as 36, exactly the
    // size of this file, and a plain length check would pass.
    tf::put_be32(wrap, 8, 0x0CCCCCCD);
    EXPECT_FALSE(with_index(wrap));
    EXPECT_FALSE(telvoro_install_portrait_d00_bridge(root.c_str())) << "the bridge refuses it too";
    tf::put_be32(wrap, 8, 0);
    EXPECT_FALSE(with_index(wrap)) << "no entries";
    EXPECT_FALSE(with_index(tf::bytes(pair.index.begin(), pair.index.begin() + 35))) << "35 bytes";
}

// A name is decimal digits followed by .bin in either case and nothing more. The number must fit
// 32 bits, so 4294967295 parses and 4294967296 is refused.
TEST_F(Overlay, ReplacementNames) {
    struct row {
        const char* name;
        bool ok;
        uint32_t index;
    } const rows[] = {{"811.bin", true, 811}, {"0.BIN", true, 0},        {"4294967295.bin", true, 0xFFFFFFFF},
                      {"4294967296.bin", false, 0}, {".bin", false, 0}, {"1.bi", false, 0},
                      {"1x.bin", false, 0}, {"1.bin ", false, 0},      {"12.bIn", true, 12}};
    for (const row& r : rows) {
        uint32_t got = 0;
        EXPECT_EQ(telvoro::d00_detail::parse_index_filename(r.name, &got), r.ok) << r.name;
        if (r.ok) {
            EXPECT_EQ(got, r.index) << r.name;
        }
    }
}

TEST_F(Overlay, ModFolderSearch) {
    d00fx::write_mod(mod);
    tf::write_file(tmp.path() + "/plain", tf::bytes(1, 0));
    kt::set_switch("PS3_MOD_QETH_DIR", (tmp.path() + "/plain").c_str());
    // A file named by the switch is ignored; root/.. holds mods/qeth.
    EXPECT_EQ(telvoro::resolve_qeth_mod_dir(root.c_str()), fs::path(tmp.path()) / "mods" / "qeth");
    EXPECT_EQ(telvoro::resolve_d00_bin_path(root.c_str()), fs::path(bin()));
    EXPECT_TRUE(telvoro::resolve_d00_bin_path("").empty());
}

// A game launched from its image: the pair is the image's when the root
// holds none, found at the same places, and the overlay made from it is the
// one the host pair gives; a host file wins.
TEST_F(Overlay, ThePairComesFromTheImageWhenTheRootLacksIt) {
    d00fx::write_mod(mod);
    namespace rt = romfs_tree;
    const std::string img = tmp.path() + "/romfs.img";
    std::string err;
    // This image has USRDIR at its top with no PS3_GAME above it, and the search must find the
    // file in that layout as well.
    ASSERT_EQ(romfs_write_image(rt::dir("", {rt::dir("USRDIR", {rt::file("D00.BIN", kt::file_text(bin())),
                                                                rt::file("D00.ARC", std::string(pair.archive.begin(),
                                                                                                pair.archive.end()))})}),
                                img, &err),
              0)
        << err;
    ASSERT_EQ(telvoro_ios_romfs_mount(img.c_str()), 0);
    const std::string bare = tmp.path() + "/no-disc-here";
    const telvoro::D00File from_image = telvoro::resolve_d00_file(bare.c_str(), "D00.BIN");
    EXPECT_TRUE(from_image.host.empty());
    EXPECT_EQ(from_image.image, "USRDIR/D00.BIN");
    EXPECT_EQ(from_image.name(), "romfs.img:USRDIR/D00.BIN");
    // The sibling comes from the same source as the file it is asked of, so the index and the
    // archive cannot be taken from different places.
    const telvoro::D00File arc = from_image.sibling("D00.ARC");
    EXPECT_EQ(arc.image, "USRDIR/D00.ARC");
    std::vector<uint8_t> arc_bytes;
    ASSERT_TRUE(telvoro::d00_detail::read_file_bytes(arc, arc_bytes));
    EXPECT_TRUE(arc_bytes == pair.archive);
    D00Overlay image_ov, host_ov;
    ASSERT_TRUE(telvoro::load_d00_overlay(from_image, mod, image_ov, true));
    ASSERT_TRUE(load(host_ov));
    EXPECT_TRUE(image_ov.index == host_ov.index);
    EXPECT_EQ(telvoro::resolve_d00_file(root.c_str(), "D00.BIN").host, fs::path(bin()));
    telvoro_ios_romfs_unmount();
    EXPECT_TRUE(telvoro::resolve_d00_file(bare.c_str(), "D00.BIN").empty());
}

}  // namespace
