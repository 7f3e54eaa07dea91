// The image tool, run as a program: its images against an independent
// writer, its listing, and its copies out.
#include "fixtures.h"
#include "kit.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

// Gives the exit code of a shell command, or -1 when the shell was ended by a signal. A command
// that cannot be found comes back as 127, so it is not mistaken for the tool's own 1 or 2.
int run(const std::string& cmd) {
    int st = system(cmd.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// For paths with spaces or shell characters; the text must hold no single quote, which would end
// the quoting.
std::string q(const std::string& s) { return "'" + s + "'"; }

const std::string tool = KT_ROMFS_TOOL;

class RomfsTool : public ::testing::Test {
protected:
    kt::TempDir tmp;
    std::string src = tmp.path() + "/src";

    void SetUp() override {
        // mkdir makes one level at a time, so parents come first, with src itself as the empty
        // string.
        for (const char* d : {"", "/PS3_GAME", "/PS3_GAME/USRDIR", "/d1", "/d1/d2", "/emptydir"})
            ASSERT_EQ(mkdir((src + d).c_str(), 0755), 0) << d;
        std::string bin(1000, '\0');
        // Each byte value occurs, NUL and those above 0x7F included; index 256 starts again at 0.
        for (size_t i = 0; i < bin.size(); i++) bin[i] = (char)i;
        kt::write_file(src + "/PS3_GAME/USRDIR/EBOOT.elf", bin);
        kt::write_file(src + "/PS3_GAME/PARAM.SFO", "sfo");
        kt::write_file(src + "/PS3_GAME/ICON0.PNG", "png!");
        // Prefixes, case and a byte above 0x7F, for the order of names.
        for (const char* n : {"b", "a", "ab", "abc", "ab.x", "Z", "\xC3\xA9"}) kt::write_file(src + "/" + n, n);
        kt::write_file(src + "/empty", "");
        kt::write_file(src + "/d1/d2/f", "deep");
    }
};

TEST_F(RomfsTool, ImagesMatchAnIndependentWriterByteForByte) {
    const std::string ours = tmp.path() + "/ours.img", theirs = tmp.path() + "/theirs.img";
    ASSERT_EQ(run(q(tool) + " pack " + q(src) + " " + q(ours)), 0);
    ASSERT_EQ(run("python3 " + q(kt::source_dir() + "/tests/hle/romfs_writer.py") + " " + q(src) + " " + q(theirs)), 0);
    std::string a = kt::read_file(ours), b = kt::read_file(theirs);
    // Two empty reads would compare equal, so the image must be larger than its 32-byte header.
    ASSERT_GT(a.size(), 32u);
    EXPECT_TRUE(a == b) << "the images differ (" << a.size() << " and " << b.size() << " bytes)";
}

TEST_F(RomfsTool, ListsInImageOrder) {
    const std::string img = tmp.path() + "/game.img", list = tmp.path() + "/list.txt";
    ASSERT_EQ(run(q(tool) + " pack " + q(src) + " " + q(img)), 0);
    ASSERT_EQ(run(q(tool) + " list " + q(img) + " > " + q(list)), 0);
    // A folder is followed at once by what it holds, and siblings go by byte value: Z before a, ab
    // before the longer ab.x, ab.x before abc since '.' is 0x2E and 'c' 0x63, and the 0xC3 name
    // last. The files SetUp writes in a loop hold their own name, hence 4 for ab.x.
    EXPECT_EQ(kt::read_file(list),
              "- PS3_GAME/\n"
              "4 PS3_GAME/ICON0.PNG\n"
              "3 PS3_GAME/PARAM.SFO\n"
              "- PS3_GAME/USRDIR/\n"
              "1000 PS3_GAME/USRDIR/EBOOT.elf\n"
              "1 Z\n"
              "1 a\n"
              "2 ab\n"
              "4 ab.x\n"
              "3 abc\n"
              "1 b\n"
              "- d1/\n"
              "- d1/d2/\n"
              "4 d1/d2/f\n"
              "0 empty\n"
              "- emptydir/\n"
              "2 \xC3\xA9\n");
}

TEST_F(RomfsTool, ExtractAndUnpackCopyEveryByte) {
    const std::string img = tmp.path() + "/game.img", out = tmp.path() + "/out";
    ASSERT_EQ(run(q(tool) + " pack " + q(src) + " " + q(img)), 0);
    ASSERT_EQ(run(q(tool) + " unpack " + q(img) + " " + q(out)), 0);
    // Compares both ways, so a missing empty folder or an extra file shows as well.
    EXPECT_EQ(run("diff -r " + q(src) + " " + q(out)), 0);
    const std::string one = tmp.path() + "/one/EBOOT.elf";
    // The folder names are in another case than in the image, and the destination's folder does
    // not exist yet.
    ASSERT_EQ(run(q(tool) + " extract " + q(img) + " ps3_game/usrdir/EBOOT.elf " + q(one)), 0);
    EXPECT_EQ(run("cmp " + q(src + "/PS3_GAME/USRDIR/EBOOT.elf") + " " + q(one)), 0);
    EXPECT_EQ(run("test -z \"$(find " + q(tmp.path()) + " -name '*.part')\""), 0);

    EXPECT_EQ(run(q(tool) + " extract " + q(img) + " missing " + q(tmp.path() + "/m") + " 2>/dev/null"), 1);
    EXPECT_EQ(run(q(tool) + " list " + q(src + "/b") + " 2>/dev/null"), 1);
    EXPECT_EQ(run(q(tool) + " pack " + q(src + "/none") + " " + q(img + "2") + " 2>/dev/null"), 1);
    // Without arguments the exit code is 2, apart from the 1 of a command that failed.
    EXPECT_EQ(run(q(tool) + " 2>/dev/null"), 2);
}

// An image whose entry names would lead out of the target folder ("..",
// a name with a separator) is not unpacked: nothing lands outside it.
TEST_F(RomfsTool, UnpackRefusesNamesThatLeadOutOfTheFolder) {
    const std::string img = tmp.path() + "/game.img";
    ASSERT_EQ(mkdir((src + "/qq").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((src + "/qq/made").c_str(), 0755), 0);
    kt::write_file(src + "/qq/made/escape.txt", "out");
    ASSERT_EQ(run(q(tool) + " pack " + q(src) + " " + q(img)), 0);
    const std::string clean = kt::read_file(img);
    // Names are stored as they are: same-length renames of an entry.
    auto renamed = [&](const std::string& from, const std::string& to) {
        std::string b = clean;
        const size_t at = b.find(from);
        EXPECT_NE(at, std::string::npos);
        // The name must occur once, or the edit might hit something else. As no length changes,
        // the offsets in the table stay right.
        EXPECT_EQ(b.find(from, at + 1), std::string::npos) << from << " twice in the image";
        b.replace(at, from.size(), to);
        kt::write_file(img, b);
    };
    for (const std::string& bad : {std::string(".."), std::string("/t")}) {
        renamed("qq", bad);
        // Two levels deep, so that ".." leads to the folder deep, inside tmp, where a stray made
        // can be seen and removed before the next round.
        const std::string out = tmp.path() + "/deep/out";
        EXPECT_EQ(run(q(tool) + " unpack " + q(img) + " " + q(out) + " 2>/dev/null"), 1) << bad;
        EXPECT_FALSE(std::filesystem::exists(tmp.path() + "/deep/made")) << bad;
        EXPECT_FALSE(std::filesystem::exists(out + "/qq")) << bad;
        EXPECT_EQ(run("rm -rf " + q(tmp.path() + "/deep")), 0);
    }
}

}  // namespace
