// Guest path translation: one table per translator of (guest path,
// settings) to host path, and the PS3_GAME folder rewrite on real folders.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "kit.h"
#include "runtime/core/hle_registry.h"
#include "runtime/core/stubs.h"
#include "runtime/hle/fs/vfs_path.h"

// The guest forms of the mapping calls (rows of the firmware table).
uint64_t hle_cellfs_add_path_mapping(PS3_HLE_PARAMS);
uint64_t hle_cellfs_translate_path(PS3_HLE_PARAMS);

namespace {

// Settings that settle() controls. One left out of this list would keep its value from an earlier
// test or from the tester's shell.
const char* const k_settings[] = {"PS3_VFS_ROOT", "PS3_SAVEDATA_ROOT", "PS3_HDD0_ROOT", "PS3_HDD1_ROOT",
                                  "PS3_DEV_FLASH", "PS3_USRDIR_BASE"};

struct setting {
    const char* name;
    // Null leaves the variable unset, while "" sets it empty. The tables use both forms, since a
    // translator has to treat an empty root like a missing one.
    const char* value;
};

// Every translation setting unset but the ones given, and the translators'
// caches forgotten, as in a fresh process.
void settle(const std::vector<setting>& given) {
    for (const char* name : k_settings) {
        const char* value = nullptr;
        // If a name is given twice, the later entry wins.
        for (const setting& s : given)
            if (strcmp(s.name, name) == 0) value = s.value;
        kt::set_switch(name, value);
    }
    // Must follow the changes above: translators hold on to what they read, so without the reset
    // they would go on using the previous row's roots. It also drops added path mappings, but
    // leaves ppu_vfs_root alone.
    ps3_vfs_path_reset();
}

// A folder that should not exist, so that the lookups for other disc layouts find nothing and the
// expected paths follow from the text alone.
const std::string k_disc = "/kt-absent/disc";
// Longer by itself than both buffer sizes used below, 1,100 and 1,024 bytes.
const std::string k_long(1200, 'a');

struct row {
    std::string guest;
    std::vector<setting> settings;
    std::string host;  // "" when no host path may come out
};

TEST(HostPath, MapsGuestPathsBySettings) {
    // ppu_vfs_root is a bare pointer, so the string behind it has to outlive the calls that use
    // it; k_disc lasts for the whole process.
    ppu_vfs_root = k_disc.c_str();
    const std::vector<setting> save = {{"PS3_SAVEDATA_ROOT", "/save"}};
    // The save folder matches whole components: with PS3_SAVEDATA_ROOT=/save,
    // "savedata/SLOT01/DATA" becomes "/save/SLOT01/DATA", but "savedataX/a" stays under the disc
    // root. Backslashes turn into slashes before the check for "..", so "a\..\..\b" is refused as
    // well, while "a..b" and "..." are ordinary names and pass.
    const row rows[] = {
        {"/dev_hdd0/home/00000001/savedata", save, "/save"},
        {"/dev_hdd0/home/00000001/savedata/SLOT01/DATA", save, "/save/SLOT01/DATA"},
        {"/dev_hdd0/home/00000001/savedataX/a", save, k_disc + "/home/00000001/savedataX/a"},
        {"/dev_hdd0/home/00000001/savedata/a", {{"PS3_SAVEDATA_ROOT", ""}}, k_disc + "/home/00000001/savedata/a"},
        {"/dev_hdd0/x", {}, k_disc + "/x"},
        {"/dev_hdd0/x", {{"PS3_HDD0_ROOT", ""}}, k_disc + "/x"},
        {"/dev_hdd0/x\\y", {{"PS3_HDD0_ROOT", "/h0"}}, "/h0/x/y"},
        {"/dev_hdd1/a", {{"PS3_HDD1_ROOT", "/h1"}}, "/h1/a"},
        {"/dev_hdd1/a", {{"PS3_HDD1_ROOT", ""}}, k_disc + "/a"},
        {"/dev_flash/sys/a", {}, "gamedata/dev_flash/sys/a"},
        {"/dev_flash/sys/a", {{"PS3_DEV_FLASH", ""}}, "gamedata/dev_flash/sys/a"},
        {"/dev_flash/sys/a", {{"PS3_DEV_FLASH", "/fl"}}, "/fl/sys/a"},
        {"/dev_bdvd", {}, k_disc + "/"},
        {"/dev_bdvd/PS3_GAME\\USRDIR\\a", {}, k_disc + "/PS3_GAME/USRDIR/a"},
        {"/app_home/USRDIR/a", {}, k_disc + "/USRDIR/a"},
        {"/host_root/a", {}, k_disc + "/a"},
        {"/dev_usb000/a", {}, k_disc + "/a"},
        {"/dev_usb/a", {}, k_disc + "/a"},
        {"/other/a", {}, k_disc + "/other/a"},
        {"/dev_bdvd/a..b/...", {}, k_disc + "/a..b/..."},
        // ".." never yields a host path, under any root.
        {"/dev_bdvd/../etc/passwd", {}, ""},
        {"/dev_bdvd/a\\..\\..\\b", {}, ""},
        {"/dev_hdd0/home/00000001/savedata/../../x", save, ""},
        {"/dev_hdd0/..", {{"PS3_HDD0_ROOT", "/h0"}}, ""},
        {"/dev_flash/..", {}, ""},
        {"..", {}, ""},
        // Too long for the 1,100 bytes: no path rather than a shortened one.
        {"/dev_bdvd/" + k_long, {}, ""},
        {"/dev_hdd0/home/00000001/savedata/" + k_long, save, ""},
    };
    for (const row& r : rows) {
        settle(r.settings);
        char out[1100];
        // Filling the buffer means that a refused path passes only if the function wrote an empty
        // string itself.
        memset(out, 'X', sizeof out);
        host_path(out, sizeof out, r.guest.c_str());
        EXPECT_EQ(out, r.host) << r.guest;
    }
}

// Disc paths the game's tree does not have take the lv2 calls' own rules;
// every other device is the folder host_path gives it.
TEST(SysFsTranslatePath, MapsGuestPathsBySettings) {
    ppu_vfs_root = ".";
    const std::vector<setting> vfs = {{"PS3_VFS_ROOT", "/v"}};
    // Adds PS3_VFS_ROOT=/v to a row's own settings, so that a path which falls back to the disc
    // root is recognisable by its /v.
    auto with = [&](std::vector<setting> more) {
        more.push_back(vfs[0]);
        return more;
    };
    // These rules differ from host_path in two ways. The PS3_GAME level is dropped from disc
    // paths, so "/dev_bdvd/PS3_GAME/USRDIR/a" gives "/v/USRDIR/a", and a backslash in a disc path
    // is kept. Paths on dev_hdd0 still have theirs turned into slashes.
    const row rows[] = {
        {"/dev_bdvd/PS3_GAME/USRDIR/a", vfs, "/v/USRDIR/a"},
        {"/dev_bdvd/PS3_GAME/USRDIR/a", with({{"PS3_USRDIR_BASE", "/ub"}}), "/ub/USRDIR/a"},
        {"/dev_bdvd/PS3_GAME/USRDIR/a", with({{"PS3_USRDIR_BASE", ""}}), "/v/USRDIR/a"},
        {"/dev_hdd0/home/00000001/savedata/S/a", with({{"PS3_SAVEDATA_ROOT", "/save"}}), "/save/S/a"},
        {"/dev_hdd0/home/00000001/savedata", with({{"PS3_SAVEDATA_ROOT", "/save"}}), "/save"},
        {"/dev_hdd0/x", vfs, "/v/x"},
        {"/dev_hdd0/x", with({{"PS3_HDD0_ROOT", ""}}), "/v/x"},
        {"/dev_hdd0/x\\y", with({{"PS3_HDD0_ROOT", "/h0"}}), "/h0/x/y"},
        {"/dev_hdd0/game/KXPA/USRDIR/a", with({{"PS3_HDD0_ROOT", "/h0"}}), "/h0/game/KXPA/USRDIR/a"},
        {"/dev_hdd1/x", with({{"PS3_HDD1_ROOT", "/h1"}}), "/h1/x"},
        {"/dev_flash/x", vfs, "gamedata/dev_flash/x"},
        {"/dev_flash/x", with({{"PS3_DEV_FLASH", "/fl"}}), "/fl/x"},
        {"/dev_usb000/x", vfs, "/v/x"},
        {"/dev_usb/x", vfs, "/v/x"},
        {"/mnt/app_home/x", vfs, "/v/x"},
        {"/other/x", vfs, "/v/other/x"},
        {"/dev_bdvd/a\\b", vfs, "/v/a\\b"},
        {"/dev_bdvd/x", {}, "./x"},
        {"/dev_bdvd/x", {{"PS3_VFS_ROOT", ""}}, "./x"},
        {"/dev_bdvd/../x", vfs, ""},
        {"/dev_bdvd/PS3_GAME/USRDIR/../../x", with({{"PS3_USRDIR_BASE", "/ub"}}), ""},
        {"/dev_hdd0/../x", with({{"PS3_HDD0_ROOT", "/h0"}}), ""},
        {"/dev_bdvd/" + k_long, vfs, ""},
    };
    for (const row& r : rows) {
        settle(r.settings);
        char out[1024];
        memset(out, 'X', sizeof out);
        sys_fs_translate_path(r.guest.c_str(), out, sizeof out);
        EXPECT_EQ(out, r.host) << r.guest;
    }
}

// The lv2 rules' root, for disc paths outside the game's tree.
TEST(SysFsTranslatePath, AdoptsTheDiscRootOnce) {
    ppu_vfs_root = k_disc.c_str();
    settle({{"PS3_VFS_ROOT", "/first"}});
    char out[1024];
    sys_fs_translate_path("/dev_bdvd/a", out, sizeof out);
    EXPECT_STREQ(out, "/first/a");
    // Changed directly and not through settle(), whose reset would make the translator read the
    // setting again and hide the caching under test.
    kt::set_switch("PS3_VFS_ROOT", "/second");
    sys_fs_translate_path("/dev_bdvd/a", out, sizeof out);
    EXPECT_STREQ(out, "/first/a");
}

// Without PS3_VFS_ROOT every translator takes the runner's root, fixed
// from the executable's path, as the disc; the setting wins over it.
TEST(Translators, FollowTheRunnersRootWithoutTheSetting) {
    ppu_vfs_root = "/runner";
    settle({});
    char out[1100];
    // The same disc folder gives two shapes: this translator drops PS3_GAME, while
    // cellfs_translate_path below keeps it.
    sys_fs_translate_path("/dev_bdvd/PS3_GAME/USRDIR/a", out, sizeof out);
    EXPECT_STREQ(out, "/runner/USRDIR/a");
    ASSERT_EQ(cellfs_translate_path("/dev_bdvd/PS3_GAME/icon.png", out, sizeof out), 0);
    EXPECT_STREQ(out, "/runner/PS3_GAME/icon.png");
    host_path(out, sizeof out, "/dev_bdvd/a");
    EXPECT_STREQ(out, "/runner/a");

    // A full settle() is needed here, because the calls above have already adopted /runner as the
    // disc.
    settle({{"PS3_VFS_ROOT", "/v"}});
    sys_fs_translate_path("/dev_bdvd/a", out, sizeof out);
    EXPECT_STREQ(out, "/v/a");
    ASSERT_EQ(cellfs_translate_path("/dev_bdvd/a", out, sizeof out), 0);
    EXPECT_STREQ(out, "/v/a");
    // settle() does not reset this process-wide pointer, so the test puts a neutral root back
    // itself.
    ppu_vfs_root = ".";
}

struct mapping_row {
    std::string guest;
    std::vector<setting> settings;
    // Pairs of guest prefix and host target, added in this order on top of the defaults.
    std::vector<std::pair<const char*, const char*>> mappings;
    int rc;
    // The buffer's content after the call, also on failure: "untouched" when no prefix matches, ""
    // when the path matched but was refused.
    std::string host;
};

TEST(TranslatePath, MapsThroughTheLongestPrefix) {
    ppu_vfs_root = ".";
    // A prefix ends in a slash, so "/dev_hdd0/game/" takes "/dev_hdd0/game/x" from the shorter
    // default but does not match "/dev_hdd0/gamex". The bare device still matches: "/dev_c" with
    // target "C:\" gives "C:/". A relative target goes under the root, so "rel" yields "./rel/x",
    // while "/h0" and "C:\data\" are taken as absolute. The numbered "/dev_usb000" shares the
    // folder dev_usb.
    const mapping_row rows[] = {
        {"/dev_hdd0/a", {}, {}, 0, "./gamedata/dev_hdd0/a"},
        {"/dev_bdvd/a", {}, {}, 0, "./gamedata/dev_bdvd/a"},
        {"/dev_bdvd", {}, {}, 0, "./gamedata/dev_bdvd"},
        {"/dev_bdvd/a/", {}, {}, 0, "./gamedata/dev_bdvd/a"},
        {"/dev_bdvd/a\\b", {{"PS3_VFS_ROOT", "/v"}}, {}, 0, "/v/a/b"},
        {"/dev_bdvd/a", {{"PS3_VFS_ROOT", ""}}, {}, 0, "./gamedata/dev_bdvd/a"},
        {"/dev_flash/a", {}, {}, 0, "./gamedata/dev_flash/a"},
        {"/app_home/a", {}, {}, 0, "./gamedata/app_home/a"},
        {"/dev_usb000/a", {}, {}, 0, "./gamedata/dev_usb/a"},
        {"/dev_hdd0/game/x", {}, {{"/dev_hdd0/game/", "/games"}}, 0, "/games/x"},
        {"/dev_hdd0/gamex", {}, {{"/dev_hdd0/game/", "/games"}}, 0, "./gamedata/dev_hdd0/gamex"},
        {"/dev_hdd0/a", {}, {{"/dev_hdd0/", "/h0"}}, 0, "/h0/a"},
        {"/dev_c/x", {}, {{"/dev_c/", "C:\\data\\"}}, 0, "C:/data/x"},
        {"/dev_c", {}, {{"/dev_c/", "C:\\"}}, 0, "C:/"},
        {"/dev_r", {}, {{"/dev_r/", "/"}}, 0, "/"},
        {"/dev_t/x", {}, {{"/dev_t/", "rel"}}, 0, "./rel/x"},
        {"/other/x", {}, {}, -1, "untouched"},
        {"/dev_bdvd/../x", {}, {}, -1, ""},
        {"/dev_hdd0/a/..", {}, {{"/dev_hdd0/", "/h0"}}, -1, ""},
        {"/dev_bdvd/" + k_long, {}, {}, -1, ""},
    };
    for (const mapping_row& r : rows) {
        settle(r.settings);
        // Added after settle(), whose reset would otherwise discard them.
        for (auto& m : r.mappings) cellfs_add_path_mapping(m.first, m.second);
        char out[1024] = "untouched";
        EXPECT_EQ(cellfs_translate_path(r.guest.c_str(), out, sizeof out), r.rc) << r.guest;
        EXPECT_EQ(out, r.host) << r.guest;
    }
}

TEST(TranslatePath, FailsWhenTheResultDoesNotFitAndTakesTheRootPath) {
    settle({});
    // "./gamedata/dev_hdd0/a" needs 22 bytes with its NUL. The call must fail and empty the
    // buffer, not hand back a shortened path.
    char small[8] = "x";
    EXPECT_EQ(translate_path("/dev_hdd0/a", small, sizeof small), -1);
    EXPECT_STREQ(small, "");
    EXPECT_EQ(translate_path(nullptr, small, sizeof small), -1);
    EXPECT_EQ(translate_path("/dev_hdd0/a", small, 0), -1);
    // Replaces the "." in front of the default gamedata folders, even though a translation has
    // already run with the old root.
    cellfs_set_root_path("/r");
    char out[1024];
    ASSERT_EQ(translate_path("/dev_hdd0/a", out, sizeof out), 0);
    EXPECT_STREQ(out, "/r/gamedata/dev_hdd0/a");
}

TEST(TranslatePath, KeepsSixteenMappings) {
    settle({});
    for (int i = 0; i < 11; i++) {  // with the 5 defaults: all 16 slots
        std::string p = "/m" + std::to_string(i) + "/";
        cellfs_add_path_mapping(p.c_str(), "/t");
    }
    // The table is full, so this prefix is dropped. Its paths then fail to translate, and the
    // mappings already present keep working.
    cellfs_add_path_mapping("/seventeenth/", "/t17");
    char out[1024];
    EXPECT_EQ(translate_path("/seventeenth/x", out, sizeof out), -1);
    ASSERT_EQ(translate_path("/m10/x", out, sizeof out), 0);
    EXPECT_STREQ(out, "/t/x");
    cellfs_add_path_mapping("/m10/", "/new");  // a known prefix still takes a new target
    ASSERT_EQ(translate_path("/m10/x", out, sizeof out), 0);
    EXPECT_STREQ(out, "/new/x");
}

// Makes a small file and any missing parent folders, since the fallbacks under test look at what
// exists on the host.
void touch(const std::string& path) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << "x";
}

enum translator { HOST, MAPPED, LV2 };

// Gives the three translators one form. host_path returns no status, so a refusal shows as an
// empty string, whereas a failing translate_path yields "failed", which can't equal an expected
// path because those begin with the disc folder.
std::string translate(translator t, const std::string& guest) {
    char out[1100] = "";
    if (t == HOST) host_path(out, sizeof out, guest.c_str());
    if (t == MAPPED && translate_path(guest.c_str(), out, 1024) != 0) return "failed";
    if (t == LV2) sys_fs_translate_path(guest.c_str(), out, 1024);
    return out;
}

// An unpacked disc serves the same guest paths with or without its
// PS3_GAME level, for files it has and files to be made in its folders; a
// path that exists is never rewritten.
TEST(Ps3GameFallback, FindsFilesOfEitherDiscLayout) {
    // One disc without the PS3_GAME level, one with it, and one where both paths exist and the
    // guest's own spelling must win.
    kt::TempDir flat, level, both;
    touch(flat.path() + "/USRDIR/a.txt");
    touch(level.path() + "/PS3_GAME/USRDIR/a.txt");
    touch(both.path() + "/USRDIR/a.txt");
    touch(both.path() + "/PS3_GAME/USRDIR/a.txt");
    struct fallback_row {
        translator t;
        const kt::TempDir* disc;
        std::string guest, host;  // host relative to the disc
    };
    // A missing file follows its folder: "USRDIR/none.txt" moves to PS3_GAME/USRDIR because that
    // folder exists, but "other/none.txt" has no folder in either layout and stays as given.
    const fallback_row rows[] = {
        {HOST, &flat, "/dev_bdvd/PS3_GAME/USRDIR/a.txt", "/USRDIR/a.txt"},
        {HOST, &level, "/app_home/USRDIR/a.txt", "/PS3_GAME/USRDIR/a.txt"},
        {HOST, &both, "/dev_bdvd/PS3_GAME/USRDIR/a.txt", "/PS3_GAME/USRDIR/a.txt"},
        {HOST, &both, "/dev_bdvd/USRDIR/a.txt", "/USRDIR/a.txt"},
        // A file yet to be made goes to the folder that exists.
        {HOST, &level, "/dev_bdvd/USRDIR/none.txt", "/PS3_GAME/USRDIR/none.txt"},
        {HOST, &level, "/dev_bdvd/other/none.txt", "/other/none.txt"},
        {MAPPED, &flat, "/dev_bdvd/PS3_GAME/USRDIR/a.txt", "/USRDIR/a.txt"},
        {MAPPED, &level, "/dev_bdvd/USRDIR/a.txt", "/PS3_GAME/USRDIR/a.txt"},
        {MAPPED, &both, "/dev_bdvd/USRDIR/a.txt", "/USRDIR/a.txt"},
        {LV2, &flat, "/dev_bdvd/PS3_GAME/USRDIR/a.txt", "/USRDIR/a.txt"},
        {LV2, &level, "/dev_bdvd/USRDIR/a.txt", "/PS3_GAME/USRDIR/a.txt"},
        {LV2, &both, "/dev_bdvd/USRDIR/a.txt", "/USRDIR/a.txt"},
    };
    for (const fallback_row& r : rows) {
        settle({{"PS3_VFS_ROOT", r.disc->path().c_str()}});
        // Both roots name the same disc, so the expected path is the same whichever of them a
        // translator takes.
        ppu_vfs_root = r.disc->path().c_str();
        EXPECT_EQ(translate(r.t, r.guest), r.disc->path() + r.host) << r.t << " " << r.guest;
    }
}

TEST(SysFsTranslatePath, FallsBackToExtractedAndUsrdirFolders) {
    kt::TempDir disc;
    touch(disc.path() + "/extracted/USRDIR/a.txt");
    touch(disc.path() + "/USRDIR/data/b.txt");
    settle({{"PS3_VFS_ROOT", disc.path().c_str()}});
    // Without its PS3_GAME level the path would be /USRDIR/a.txt, which this disc lacks; the copy
    // under extracted is found instead.
    EXPECT_EQ(translate(LV2, "/dev_bdvd/PS3_GAME/USRDIR/a.txt"), disc.path() + "/extracted/USRDIR/a.txt");
    // The guest path has no USRDIR, yet the file is found there because /data/b.txt does not exist
    // at the root.
    EXPECT_EQ(translate(LV2, "/dev_bdvd/data/b.txt"), disc.path() + "/USRDIR/data/b.txt");
    // Found in no candidate folder, so the plain path under the root comes back.
    EXPECT_EQ(translate(LV2, "/dev_bdvd/data/c.txt"), disc.path() + "/data/c.txt");
}

const char* installed_title() { return "KXPA41862"; }

TEST(Ps3GameFallback, FindsAnInstalledGameUnderItsPs3GameFolder) {
    kt::TempDir drive;
    touch(drive.path() + "/PS3_GAME/USRDIR/a.txt");
    // The rewrite needs to know which title is installed: game/KXPA41862 is replaced by PS3_GAME
    // because the folder's name equals the id this hook returns.
    g_ps3_vfs_hooks.hdd_title_id = installed_title;
    // The fallback works on a host path already built, which may hold either separator; the
    // rewritten path has plain slashes in both rounds.
    for (const std::string sep : {"/", "\\"}) {
        char p[1024];
        snprintf(p, sizeof p, "%s%sgame%sKXPA41862%sUSRDIR/a.txt", drive.path().c_str(), sep.c_str(), sep.c_str(),
                 sep.c_str());
        ps3_vfs_ps3game_fallback(p, sizeof p);
        EXPECT_EQ(std::string(p), drive.path() + "/PS3_GAME/USRDIR/a.txt") << sep;
    }
    // A candidate that does not fit the caller's buffer is not taken.
    std::string tight = drive.path() + "/USRDIR/a.txt";
    // The buffer holds the path and its NUL with no byte to spare. The file under PS3_GAME does
    // exist, but its path is nine characters longer, so size alone rules it out and the text must
    // stay as it was.
    std::vector<char> buf(tight.begin(), tight.end());
    buf.push_back('\0');
    ps3_vfs_ps3game_fallback(buf.data(), buf.size());
    EXPECT_EQ(std::string(buf.data()), tight);
    // The hook is process-wide; left set, it would carry this title into later tests.
    g_ps3_vfs_hooks.hdd_title_id = nullptr;
}

// The image lookup is tried as given, then with the PS3_GAME level added or
// removed.
std::vector<std::string> g_looked_up;
// Stands in for the disc image: it records each path asked for, in order, and knows just three of
// them. The index may be null, as in a lookup that only asks whether a file exists.
int image_with(const char* path, uint32_t* index, int*, uint64_t*, uint64_t*) {
    g_looked_up.push_back(path);
    const std::string p(path);
    if (p != "PS3_GAME/USRDIR/a" && p != "" && p != "b") return -1;
    if (index) *index = 7;
    return 0;
}

TEST(RomfsLookupGuest, TriesBothDiscLayouts) {
    EXPECT_EQ(romfs_lookup_guest("/dev_bdvd/x", nullptr, nullptr, nullptr, nullptr), -1);  // no image
    g_ps3_vfs_hooks.image_lookup = image_with;
    struct lookup_row {
        const char* guest;
        int rc;
        std::vector<std::string> tried;
    };
    // The second column is the status, the third the exact sequence of attempts.
    // "/app_home/USRDIR/a" misses as "USRDIR/a" and hits once PS3_GAME is added, and a hit ends
    // the search. Doubled slashes are skipped. A bare "PS3_GAME" gets no second try. Paths on
    // other devices never reach the image, nor does "/dev_bdvdx/b", since the device name must end
    // at a slash or at the end of the text.
    const lookup_row rows[] = {
        {"/app_home/USRDIR/a", 0, {"USRDIR/a", "PS3_GAME/USRDIR/a"}},
        {"/dev_bdvd//PS3_GAME/USRDIR/a", 0, {"PS3_GAME/USRDIR/a"}},
        {"/dev_bdvd/PS3_GAME/b", 0, {"PS3_GAME/b", "b"}},
        {"/dev_bdvd", 0, {""}},
        {"/dev_bdvd/PS3_GAME", -1, {"PS3_GAME"}},
        {"/dev_hdd0/b", -1, {}},
        {"/dev_bdvdx/b", -1, {}},
    };
    for (const lookup_row& r : rows) {
        // Cleared for each row, so the list compared below holds this row's attempts alone.
        g_looked_up.clear();
        uint32_t index = 0;
        EXPECT_EQ(romfs_lookup_guest(r.guest, &index, nullptr, nullptr, nullptr), r.rc) << r.guest;
        EXPECT_EQ(g_looked_up, r.tried) << r.guest;
        if (r.rc == 0) {
            EXPECT_EQ(index, 7u) << r.guest;
        }
    }
    // Removes the fake image, so that later translations see no image, as at the start of this
    // test.
    g_ps3_vfs_hooks.image_lookup = nullptr;
}

// The guest's texts are read from guest memory and the host path written
// back, within the capacity the guest gives; a failure leaves its buffer.
TEST(GuestTranslatePath, ReadsAndWritesGuestMemory) {
    // This test has no guest memory fixture, so it sets the memory up itself before the first
    // poke.
    kt::guest_memory_init();
    settle({});
    const uint32_t prefix = 0x00200000, target = 0x00200100, path = 0x00200200, out = 0x00200400;
    kt::poke_bytes(prefix, "/dev_x/", 8);
    kt::poke_bytes(target, "/hx", 4);
    EXPECT_EQ(hle_cellfs_add_path_mapping(prefix, target, 0, 0, 0, 0, 0, 0), 0u);
    kt::poke_bytes(path, "/dev_x/a\\b/", 12);
    // The result "/hx/a/b" shows the mapping, the backslash turned round and the trailing slash
    // removed, all in one path.
    ASSERT_EQ(hle_cellfs_translate_path(path, out, 64, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(kt::peek_bytes(out, 8), std::string("/hx/a/b\0", 8));
    // The handlers return a 64-bit register value, so -1 is widened with its sign to all ones.
    const uint64_t fail = (uint64_t)(int64_t)-1;
    kt::poke_bytes(out, "keep", 5);
    EXPECT_EQ(hle_cellfs_translate_path(path, out, 7, 0, 0, 0, 0, 0), fail);  // "/hx/a/b" needs 8
    kt::poke_bytes(path, "/dev_x/../b", 12);
    EXPECT_EQ(hle_cellfs_translate_path(path, out, 64, 0, 0, 0, 0, 0), fail);
    // The path pointer lies 16 bytes below the end of the 32-bit guest address space; the call
    // must report failure.
    EXPECT_EQ(hle_cellfs_translate_path(0xFFFFFFF0u, out, 64, 0, 0, 0, 0, 0), fail);
    // Checked once after the three failures: too small a capacity, a ".." component and a bad path
    // pointer have all left the guest's earlier text in place.
    EXPECT_EQ(kt::peek_bytes(out, 5), std::string("keep\0", 5));
}

// Guest threads translate at once, also the first time, when the settings
// are read and the default mappings installed.
TEST(Translators, AgreeAcrossThreadsFromAFreshStart) {
    // Differs from the /v given as a setting below, so a thread that used the root before the
    // settings were read would get a path that counts as wrong.
    ppu_vfs_root = k_disc.c_str();
    settle({{"PS3_HDD0_ROOT", "/h0"}, {"PS3_VFS_ROOT", "/v"}});
    std::vector<std::thread> threads;
    // One counter per thread: each thread writes its own element, so no lock is needed, and the
    // totals are read after the joins.
    std::vector<int> wrong(4, 0);
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([t, &wrong] {
            for (int i = 0; i < 200; i++) {
                // Threads 1 and 3 keep adding the same mapping while the others read the table.
                // Its prefix covers none of the paths translated below, so the expected results
                // stay the same throughout.
                if (t % 2) cellfs_add_path_mapping("/dev_hdd0/game/", "/games");
                wrong[t] += translate(HOST, "/dev_hdd0/x") != "/h0/x";
                wrong[t] += translate(LV2, "/dev_bdvd/x") != "/v/x";
                wrong[t] += translate(MAPPED, "/dev_bdvd/x") != "/v/x";
            }
        });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

}  // namespace
