// Save-data storage: the save root, listing with prefixes, hidden load
// stubs and both sort orders, numbered slots and incomplete-slot reuse,
// sizes, the secure-file list and removal that never leaves the save.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include <string>
#include <vector>

#include "fixtures.h"
#include "fresh_process.h"
#include "kit.h"
#include "runtime/hle/sysutil/savedata_store.h"
#include "savedata_kit.h"

namespace {

// Checks the save-data storage functions against real folders on disk. A test builds its saves
// through kt::SaveRoot, which empties the shared parent folder when it is made and when it goes,
// then calls the library and compares names, counts, sizes or what is left on disk. names() turns
// a listing into plain strings, and sorted() takes the order out of the comparison where the order
// is not under test. The root test makes no SaveRoot: it needs a process in which the root has not
// been resolved yet.
std::vector<std::string> names(const char* prefixes, bool for_load = false, uint32_t sort_type = 0,
                               uint32_t order = 1) {
    ps3_savedata_dir_entry list[16];
    const uint32_t n = enumerate_save_dirs(prefixes, list, nullptr, 16, sort_type, order, for_load ? 1 : 0);
    std::vector<std::string> out;
    // n counts the saves found, not the entries written, so the loop needs both bounds: with 20
    // saves n would be 20 while list holds 16.
    for (uint32_t i = 0; i < n && i < 16; i++) out.push_back(list[i].dir_name);
    return out;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

TEST(SaveRoot, ComesFromTheGameDataRootAndIsResolvedOnce) {
    KT_NEEDS_FRESH_PROCESS("PS3_SAVEDATA_ROOT and PS3_GAMEDATA_ROOT");
    kt::TempDir games, other;
    kt::set_switch("PS3_SAVEDATA_ROOT", "");
    kt::set_switch("PS3_GAMEDATA_ROOT", games.path().c_str());
    const std::string root = games.path() + "/dev_hdd0/home/00000001/savedata";
    EXPECT_EQ(adopt_gamedata_root(), root);
    // No room and no lists are given: the call is made for its side effect on the disk.
    EXPECT_EQ(enumerate_save_dirs("", nullptr, nullptr, 0, 0, 1, 0), 0u);  // makes the root
    EXPECT_TRUE(kt::SaveRoot::exists(root));

    // Both switches now name another folder, yet the first answer must stand, for the root itself
    // and for the paths built from it.
    kt::set_switch("PS3_SAVEDATA_ROOT", other.path().c_str());
    kt::set_switch("PS3_GAMEDATA_ROOT", other.path().c_str());
    EXPECT_EQ(adopt_gamedata_root(), root);
    char path[1024];
    ASSERT_TRUE(build_save_path(path, sizeof path, "GAME-00"));
    EXPECT_EQ(std::string(path), root + "/GAME-00");
}

TEST(SaveListing, PrefixesPickTheirSavesAndOnlyFoldersWithParamSfoCount) {
    kt::SaveRoot sr;
    sr.save("ABC01");
    sr.save("DEF-02");
    sr.save("DE");
    mkdir(sr.path("ABC-NOSFO").c_str(), 0755);            // no PARAM.SFO: not a save
    kt::write_file(sr.path("ABCFILE"), "a file, not a folder");
    sr.save(".ABC-HIDDEN");
    // 32 characters, one more than the longest folder name the flows accept.
    sr.save(std::string(32, 'A'));                          // too long a name for a save

    EXPECT_EQ(sorted(names("ABC|DEF-")), (std::vector<std::string>{"ABC01", "DEF-02"}));
    EXPECT_EQ(sorted(names("")), (std::vector<std::string>{"ABC01", "DE", "DEF-02"}));
    // The empty pieces around the bars select nothing, or ABC01 would be listed too; DE matches
    // itself and, as a prefix, DEF-02.
    EXPECT_EQ(sorted(names("|DE|")), (std::vector<std::string>{"DE", "DEF-02"}));
    // The count is every save found, beyond the room given.
    ps3_savedata_dir_entry one[1];
    EXPECT_EQ(enumerate_save_dirs("", one, nullptr, 1, 0, 1, 0), 3u);
}

TEST(SaveListing, SortsBySubtitleOrTimeInEitherOrder) {
    kt::SaveRoot sr;
    // The time is pinned after save() has returned, because creating PARAM.SFO changes the
    // folder's modification time. Times, subtitles and names run in different orders, so sorting
    // by the wrong key shows.
    kt::SaveRoot::set_mtime(sr.save("S1", "gamma", "Third"), 3000);
    kt::SaveRoot::set_mtime(sr.save("S2", "alpha", "First"), 2000);
    kt::SaveRoot::set_mtime(sr.save("S3", "beta", "Second"), 1000);

    // The third argument picks the key, 1 for the subtitle and 0 for the time; the last one is 1
    // for ascending and 0 for descending.
    EXPECT_EQ(names("", false, 1, 1), (std::vector<std::string>{"S2", "S3", "S1"}));  // alpha beta gamma
    EXPECT_EQ(names("", false, 1, 0), (std::vector<std::string>{"S1", "S3", "S2"}));
    EXPECT_EQ(names("", false, 0, 1), (std::vector<std::string>{"S3", "S2", "S1"}));  // oldest first
    EXPECT_EQ(names("", false, 0, 0), (std::vector<std::string>{"S1", "S2", "S3"}));

    // The detail records say what the chooser shows.
    std::vector<ps3_savedata_detail> d(3);
    ASSERT_EQ(enumerate_save_dirs("", nullptr, d.data(), 3, 1, 1, 0), 3u);
    EXPECT_STREQ(d[0].dir_name, "S2");
    EXPECT_STREQ(d[0].title, "First");
    EXPECT_STREQ(d[0].subtitle, "alpha");
    EXPECT_EQ(d[0].mtime, 2000);
    EXPECT_EQ(std::string(d[0].path), sr.path("S2"));
    // 2,736 / 1,024 is about 2.7, rounded up to 3.
    EXPECT_EQ(d[0].size_kb, 3u);  // the 2,736-byte PARAM.SFO
}

TEST(SaveListing, ALoadHidesANamedStubUntilItHoldsAFile) {
    kt::SaveRoot sr;
    // Set after the SaveRoot is made, since its constructor clears this switch. OTHER matches no
    // folder here and must do no harm.
    kt::set_switch("PS3_SAVEDATA_HIDE_LOAD", "OTHER|GAME-01");
    sr.stub("GAME-01");
    sr.stub("GAME-02");  // a stub not named stays
    {
        kt::StdCapture out(1);
        EXPECT_EQ(sorted(names("", true)), (std::vector<std::string>{"GAME-02"}));
        // The whole output is compared, so keeping GAME-02 must print nothing.
        EXPECT_EQ(out.take(), "[cellSaveData] load: hiding stub 'GAME-01'\n");
    }
    EXPECT_EQ(sorted(names("", false)), (std::vector<std::string>{"GAME-01", "GAME-02"}));  // saves see it
    kt::write_file(sr.path("GAME-01/DATA.BIN"), "x");
    EXPECT_EQ(sorted(names("", true)), (std::vector<std::string>{"GAME-01", "GAME-02"}));
}

TEST(SaveSlots, TheNextFreeNumberedSlot) {
    kt::SaveRoot sr;
    mkdir(sr.path("KEEP-00").c_str(), 0755);  // a folder without PARAM.SFO is free
    sr.save("KEEP-01");
    // ok is the expected return value; slot is compared only where ok is 1.
    struct row {
        const char* name;
        int ok;
        const char* slot;
    };
    // The number asked for does not matter, only the base before it: GAME-07 gives GAME-00 as no
    // GAME folder exists. The number must be a dash and two decimal digits, and the base may be
    // empty.
    const row rows[] = {
        {"GAME-07", 1, "GAME-00"},
        {"GAME7", 0, ""},
        {"GAME-7", 0, ""},
        {"GAME-0A", 0, ""},
        {"KEEP-05", 1, "KEEP-00"},
        {"-00", 1, "-00"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXY-00", 1, "ABCDEFGHIJKLMNOPQRSTUVWXY-00"},  // 28 characters
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZ0-00", 0, ""},                            // 30
    };
    for (const row& r : rows) {
        char out[32] = "";
        EXPECT_EQ(savedata_next_slot(r.name, out), r.ok) << r.name;
        if (r.ok) {
            EXPECT_STREQ(out, r.slot) << r.name;
        }
    }
    sr.save("KEEP-00");
    char out[32];
    // 00 and 01 now both hold a PARAM.SFO, so the search from zero stops at 02, not at the 05
    // asked for.
    ASSERT_EQ(savedata_next_slot("KEEP-05", out), 1);
    EXPECT_STREQ(out, "KEEP-02");
}

TEST(SaveSlots, ASaveGoesToTheHighestStubBelowItsNumber) {
    kt::SaveRoot sr;
    sr.stub("GAME-01");
    sr.stub("GAME-03");
    sr.full("GAME-04");
    sr.stub("GAMEX03");  // another base
    char out[32] = "";
    // Below 05 there are 01, 03 and 04; 04 holds a game file and is passed over, which leaves 03
    // as the highest stub.
    ASSERT_EQ(savedata_incomplete_slot("GAME-05", out), 1);
    EXPECT_STREQ(out, "GAME-03");
    // Strictly below: GAME-03 is a stub itself but is not its own answer.
    ASSERT_EQ(savedata_incomplete_slot("GAME-03", out), 1);
    EXPECT_STREQ(out, "GAME-01");
    EXPECT_EQ(savedata_incomplete_slot("GAME-01", out), 0);
    EXPECT_EQ(savedata_incomplete_slot("GAME-00", out), 0);
    EXPECT_EQ(savedata_incomplete_slot("GAME5", out), 0);
}

TEST(SaveFolders, SizesInWholeKiBAndStubs) {
    kt::SaveRoot sr;
    const std::string p = sr.path("SIZED");
    mkdir(p.c_str(), 0755);
    EXPECT_EQ(savedata_dir_size_kb(p.c_str()), 0u);
    EXPECT_EQ(savedata_slot_is_stub(p.c_str()), 0);  // no PARAM.SFO
    kt::write_file(p + "/A", "x");
    kt::write_file(p + "/B", std::string(1024, 'b'));
    kt::write_file(p + "/.hidden", std::string(4096, 'h'));
    mkdir((p + "/SUB").c_str(), 0755);
    kt::write_file(p + "/SUB/C", std::string(4096, 'c'));
    // A and B hold 1 + 1,024 = 1,025 bytes, which round up to 2 KiB. The hidden file and the one
    // in SUB would add 4 KiB each if they were counted.
    EXPECT_EQ(savedata_dir_size_kb(p.c_str()), 2u);
    EXPECT_EQ(savedata_dir_size_kb(sr.path("MISSING").c_str()), 0u);

    EXPECT_EQ(savedata_slot_is_stub(sr.stub("STUB").c_str()), 1);
    EXPECT_EQ(savedata_slot_is_stub(sr.full("FULL").c_str()), 0);
}

TEST(SaveFolders, TheSecureFileListHoldsEachNameOnce) {
    kt::SaveRoot sr;
    const std::string p = sr.save("PFD");
    EXPECT_EQ(pfd_has(p.c_str(), "DATA.BIN"), 0);
    pfd_add(p.c_str(), "DATA.BIN");
    pfd_add(p.c_str(), "DATA.BIN");
    pfd_add(p.c_str(), "DATA2.BIN");
    EXPECT_EQ(kt::read_file(p + "/PARAM.PFD"), "DATA.BIN\nDATA2.BIN\n");
    EXPECT_EQ(pfd_has(p.c_str(), "DATA.BIN"), 1);
    // A name must match a whole line; DATA is only the start of two held names.
    EXPECT_EQ(pfd_has(p.c_str(), "DATA"), 0);
    // A carriage return before the line feed is not part of the name.
    kt::write_file(p + "/PARAM.PFD", "CRLF.BIN\r\n");
    EXPECT_EQ(pfd_has(p.c_str(), "CRLF.BIN"), 1);
}

TEST(SaveFolders, RemovalTakesLinksAsLinks) {
    kt::SaveRoot sr;
    kt::TempDir outside;
    kt::write_file(outside.path() + "/KEEP", "outside the save");
    const std::string p = sr.full("DOOMED");
    mkdir((p + "/SUB").c_str(), 0755);
    kt::write_file(p + "/SUB/F", "f");
    // One link at the top and one a level down, so that the recursion is checked at both depths.
    ASSERT_EQ(symlink(outside.path().c_str(), (p + "/LINK").c_str()), 0);
    ASSERT_EQ(symlink(outside.path().c_str(), (p + "/SUB/LINK").c_str()), 0);

    EXPECT_EQ(remove_dir_recursive(p.c_str()), 0);
    EXPECT_FALSE(kt::SaveRoot::exists(p));
    EXPECT_EQ(kt::read_file(outside.path() + "/KEEP"), "outside the save");

    // A save that is itself a link: the link goes, what it names stays.
    ASSERT_EQ(symlink(outside.path().c_str(), sr.path("LINKED").c_str()), 0);
    EXPECT_EQ(remove_dir_recursive(sr.path("LINKED").c_str()), 0);
    // exists() uses lstat, so a link left behind would be seen even if its target were gone.
    EXPECT_FALSE(kt::SaveRoot::exists(sr.path("LINKED")));
    EXPECT_EQ(kt::read_file(outside.path() + "/KEEP"), "outside the save");

    EXPECT_EQ(remove_dir_recursive(sr.path("NONE").c_str()), -1);
}

TEST(SaveFolders, FolderNamesTheFlowsAccept) {
    struct row {
        const char* name;
        bool ok;
    };
    // The rows keep pointers into these strings, so both must outlive the table.
    const std::string max(31, 'N'), over(32, 'N');
    // Only the exact names "." and ".." are special: three dots make an ordinary folder name.
    const row rows[] = {{"GAME-00", true}, {max.c_str(), true}, {over.c_str(), false}, {"", false},
                        {".", false},      {"..", false},       {"A/B", false},        {"A\\B", false},
                        {"...", true}};
    for (const row& r : rows) EXPECT_EQ(savedata_dir_name_ok(r.name), r.ok) << r.name;
}

}  // namespace
