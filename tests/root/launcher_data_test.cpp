// The launcher's game data: the scan over Documents (image, unpacked
// folder, replacement counts), the game start's image path with its
// executable cache and identity check, the one-time copy of older saves,
// and the guest start on its own thread.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "launcher_kit.h"
#include "platform/host_hash.h"
#include "platform/host_queue.h"

namespace fs = std::filesystem;

namespace {

using lk::LauncherTest;

bool has_line(const std::string& text, const std::string& start) {
    return text.find("\n" + start) != std::string::npos || text.rfind(start, 0) == 0;
}

TEST_F(LauncherTest, EmptyDocumentsShowsTheCopyHint) {
    LauncherController c(&services);
    const std::string log = scan(c);
    EXPECT_TRUE(has_line(log, "[data] Scan (startup): romfs.img / game/PS3_GAME/USRDIR/EBOOT.elf\n")) << log;
    EXPECT_TRUE(has_line(log, "[data] ELF unavailable: PS3_GAME=0 USRDIR=0 regular=0 error=No such file")) << log;
    EXPECT_EQ(c.status(LAUNCHER_STATUS_DATA), "Copy romfs.img into " + docs.path() + ", or unpack the game into " +
                                                  docs.path() + "/game/PS3_GAME; then run kestrune again.");
    EXPECT_FALSE(c.playEnabled());
    EXPECT_TRUE(fs::is_directory(game_folder() + "/dev_hdd0/home/00000001/savedata"));
    EXPECT_TRUE(has_line(scan(c, &c), "[data] Scan (foreground):"));
}

// A save folder that cannot be made stops the scan with the folder, the
// reason and what to do.
TEST_F(LauncherTest, ASaveFolderThatCannotBeMadeSaysWhichAndWhy) {
    lk::write(game_folder() + "/dev_hdd0", "a file where the folder goes");
    LauncherController c(&services);
    const std::string log = scan(c);
    EXPECT_TRUE(has_line(log, "[savedata] Could not prepare saves: ")) << log;
    const std::string status = c.status(LAUNCHER_STATUS_DATA);
    EXPECT_EQ(status.rfind("Could not prepare saves in " + game_folder() + ": ", 0), 0u) << status;
    EXPECT_NE(status.find(game_folder() + "/dev_hdd0/home/00000001/savedata"), std::string::npos) << status;
    EXPECT_NE(status.find(". Check free space and that the folder is writable."), std::string::npos) << status;
    EXPECT_FALSE(c.playEnabled());
}

// The image wins over the folder while it is whole and its executable has
// the accepted size; otherwise the folder serves and the image is let go,
// with the reason in the log, and in the status line when no folder serves.
TEST_F(LauncherTest, ImageWinsOverTheFolderUnlessDamagedOrOfAnotherSize) {
    enum image_kind { GOOD, DAMAGED, OTHER_SIZE, FOLDER_ENTRY };
    const std::string size = std::to_string(k_pal_elf_size);
    const char* const reasons[] = {"", "it does not mount: its table does not run to the end of the file",
                                   "", "it holds no file PS3_GAME/USRDIR/EBOOT.elf"};
    for (image_kind kind : {GOOD, DAMAGED, OTHER_SIZE, FOLDER_ENTRY}) {
        SCOPED_TRACE(kind);
        const std::string reason =
            kind == OTHER_SIZE ? "its PS3_GAME/USRDIR/EBOOT.elf has 5 bytes; KXPA41862's has " + size : reasons[kind];
        const std::string image = docs.path() + "/romfs.img";
        if (kind == GOOD) lk::pack_image(image, lk::impostor_elf());
        if (kind == DAMAGED) {
            lk::pack_image(image, lk::impostor_elf());
            fs::resize_file(image, fs::file_size(image) - 7);
        }
        if (kind == OTHER_SIZE) lk::pack_image(image, "short");
        if (kind == FOLDER_ENTRY) {
            using namespace romfs_tree;
            std::string err;
            ASSERT_EQ(romfs_write_image(dir("", {dir("PS3_GAME", {dir("USRDIR", {dir("EBOOT.elf", {})})})}), image, &err), 0);
        }
        lk::write(game_folder() + "/PS3_GAME/USRDIR/EBOOT.elf", "folder executable");
        LauncherController c(&services);
        const std::string log = scan(c);
        EXPECT_TRUE(c.playEnabled());
        if (kind == GOOD) {
            EXPECT_EQ(c.romfsImage(), image);
            EXPECT_EQ(c.gameELF(), "");
            EXPECT_EQ(c.heroIcon(), "romfs");
            EXPECT_EQ(c.heroIconImage().rgba, lk::k_icon_rgba);
            EXPECT_TRUE(has_line(log, "[data] romfs.img ready (" + std::to_string(k_pal_elf_size) +
                                          " ELF bytes) hd=0 prompts=0\n")) << log;
            EXPECT_EQ(c.status(LAUNCHER_STATUS_DATA), "Ready to play (romfs.img).");
            EXPECT_EQ(telvoro_ios_romfs_is_mounted(), 1);
        } else {
            EXPECT_EQ(c.romfsImage(), "");
            EXPECT_EQ(c.gameELF(), game_folder() + "/PS3_GAME/USRDIR/EBOOT.elf");
            EXPECT_TRUE(has_line(log, "[data] romfs.img refused: " + reason + "\n")) << log;
            EXPECT_TRUE(has_line(log, "[data] ELF readable (17 bytes) hd=0 prompts=0\n")) << log;
            EXPECT_EQ(c.status(LAUNCHER_STATUS_DATA), "Ready to play.");
            EXPECT_EQ(telvoro_ios_romfs_is_mounted(), 0);
            fs::remove(game_folder() + "/PS3_GAME/USRDIR/EBOOT.elf");
            scan(c);
            EXPECT_FALSE(c.playEnabled());
            EXPECT_EQ(c.status(LAUNCHER_STATUS_DATA),
                      image + " cannot be played: " + reason + ". Copy romfs.img into " + docs.path() +
                          ", or unpack the game into " + docs.path() + "/game/PS3_GAME; then run kestrune again.");
        }
        fs::remove(image);
        telvoro_ios_romfs_unmount();
    }
}

// The hero icon is the game's ICON0.PNG decoded, the image's before the
// folder's; an icon that does not decode, or none, leaves the symbol.
TEST_F(LauncherTest, TheHeroIconIsTheGamesIconDecodedElseTheSymbol) {
    enum where { IMAGE, FOLDER };
    const std::string good = lk::png(2, 1, lk::k_icon_rgba);
    const struct {
        where at;
        const char* icon;  // null: none; "good": the 2 x 1 icon
        const char* source;
    } cases[] = {
        {IMAGE, "good", "romfs"},
        {IMAGE, "not a picture", "flame.circle.fill"},
        {IMAGE, nullptr, "flame.circle.fill"},
        {FOLDER, "good", "folder"},
        {FOLDER, "\x89PNG\r\n\x1a\n cut short", "flame.circle.fill"},
        {FOLDER, nullptr, "flame.circle.fill"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.at == IMAGE ? "image " : "folder ") + (c.icon ? c.icon : "none"));
        const std::string bytes = c.icon && std::string(c.icon) == "good" ? good : c.icon ? c.icon : "";
        const std::string image = docs.path() + "/romfs.img";
        if (c.at == IMAGE) lk::pack_image(image, lk::impostor_elf(), c.icon != nullptr, bytes);
        lk::write(game_folder() + "/PS3_GAME/USRDIR/EBOOT.elf", "folder executable");
        if (c.at == FOLDER && c.icon) lk::write(game_folder() + "/PS3_GAME/ICON0.PNG", bytes);
        LauncherController c2(&services);
        scan(c2);
        ASSERT_TRUE(c2.playEnabled());
        EXPECT_EQ(c2.romfsImage().empty(), c.at == FOLDER);
        EXPECT_EQ(c2.heroIcon(), c.source);
        const hero_icon& icon = c2.heroIconImage();
        if (std::string(c.source) == "flame.circle.fill") {
            EXPECT_TRUE(icon.rgba.empty());
            EXPECT_EQ(icon.width, 0u);
        } else {
            EXPECT_EQ(icon.width, 2u);
            EXPECT_EQ(icon.height, 1u);
            EXPECT_EQ(icon.rgba, lk::k_icon_rgba);
        }
        telvoro_ios_romfs_unmount();
        fs::remove(image);
        fs::remove(game_folder() + "/PS3_GAME/ICON0.PNG");
    }
}

// The decoder takes pictures of up to 4096 on a side and leaves the icon
// as it was for anything else.
TEST(HeroIcon, DecodesPicturesUpToTheSideLimitOnly) {
    const struct {
        std::string bytes;
        bool ok;
    } cases[] = {
        {lk::png(2, 1, lk::k_icon_rgba), true},
        {lk::png(4096, 1, std::vector<uint8_t>(4096 * 4, 7)), true},
        {lk::png(4097, 1, std::vector<uint8_t>(4097 * 4, 7)), false},
        {lk::png(1, 4097, std::vector<uint8_t>(4097 * 4, 7)), false},
        {lk::png(2, 1, lk::k_icon_rgba).substr(0, 40), false},
        {"GIF89a", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes.size());
        hero_icon icon;
        icon.source = "before";
        EXPECT_EQ(hero_icon_decode(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(), "decoded", &icon),
                  c.ok);
        EXPECT_EQ(icon.source, c.ok ? "decoded" : "before");
        EXPECT_EQ(icon.rgba.size(), c.ok ? (size_t)icon.width * icon.height * 4 : 0u);
    }
    kt::TempDir dir;
    lk::write(dir.path() + "/icon.png", lk::png(2, 1, lk::k_icon_rgba));
    hero_icon icon;
    ASSERT_TRUE(hero_icon_decode_file((dir.path() + "/icon.png").c_str(), "AppIcon.png", &icon));
    EXPECT_EQ(icon.source, "AppIcon.png");
    EXPECT_EQ(icon.rgba, lk::k_icon_rgba);
    EXPECT_FALSE(hero_icon_decode_file(dir.path().c_str(), "folder", &icon)) << "a folder is no icon";
    EXPECT_FALSE(hero_icon_decode_file((dir.path() + "/none.png").c_str(), "folder", &icon));
    EXPECT_EQ(icon.source, "AppIcon.png");
}

// The HD count is the first non-empty folder's, Documents/hd_textures
// before mods/hd_textures, hidden files not counted; prompts add both packs.
TEST_F(LauncherTest, ReplacementCountsComeFromTheFirstNonEmptyFolder) {
    for (const char* f : {"a.dds", "b.png", ".DS_Store"}) lk::write(docs.path() + "/hd_textures/" + f, "t");
    for (int i = 0; i < 5; i++) lk::write(docs.path() + "/mods/hd_textures/m" + std::to_string(i), "t");
    lk::write(docs.path() + "/button_prompts/xbox/x.png", "p");
    lk::write(docs.path() + "/button_prompts/nintendo/n.png", "p");
    lk::write(docs.path() + "/button_prompts/nintendo/.hidden", "p");
    lk::pack_image(docs.path() + "/romfs.img", lk::impostor_elf());
    LauncherController c(&services);
    const std::string log = scan(c);
    EXPECT_EQ(c.hdCount(), 2u);
    EXPECT_EQ(c.promptCount(), 2u);
    EXPECT_TRUE(has_line(log, "[data] romfs.img ready (" + std::to_string(k_pal_elf_size) + " ELF bytes) hd=2 prompts=2"));
    EXPECT_EQ(c.status(LAUNCHER_STATUS_DATA), "Ready (romfs.img) · HD: 2 · Icons: 2");

    fs::remove_all(docs.path() + "/hd_textures");
    lk::write(docs.path() + "/hd_textures/.only_hidden", "t");
    scan(c);
    EXPECT_EQ(c.hdCount(), 5u);
}

// An executable of the accepted size but other bytes passes the scan and
// is refused at Play; nothing of the game starts.
TEST_F(LauncherTest, AnImpostorOfTheRightSizeFailsAtPlay) {
    lk::pack_image(docs.path() + "/romfs.img", lk::impostor_elf());
    LauncherController c(&services);
    scan(c);
    ASSERT_TRUE(c.playEnabled());
    kt::StdCapture err(2);
    EXPECT_FALSE(c.start_game());
    const std::string log = err.take();
    EXPECT_TRUE(has_line(log, "[launcher] ELF validation failed for KXPA41862\n")) << log;
    const std::string impostor = lk::impostor_elf();
    uint8_t digest[32];
    host_sha256(impostor.data(), impostor.size(), digest);
    char found[65];
    host_hash_hex(digest, 32, found);
    const std::string size = std::to_string(k_pal_elf_size);
    const std::string detail = "expected " + size + " bytes, SHA-256 " + k_pal_elf_sha256 + "; found " + size +
                               " bytes, SHA-256 " + found + " (" + cache_elf() + ")";
    EXPECT_TRUE(has_line(log, "[launcher] " + detail + "\n")) << log;
    EXPECT_EQ(c.status(LAUNCHER_STATUS_DATA), "Decrypted ELF does not match KXPA41862: " + detail + ".");
    EXPECT_FALSE(c.guestStarted());
    EXPECT_TRUE(c.surface()->hidden);
    EXPECT_EQ(record.calls.load(), 0);
    // The executable was extracted for the check.
    EXPECT_EQ(fs::file_size(cache_elf()), k_pal_elf_size);
}

TEST(ElfIdentity, SizeAndDigestMustBothMatch) {
    kt::TempDir dir;
    const std::string path = dir.path() + "/e";
    lk::write(path, "abc");
    const char* abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    EXPECT_TRUE(matches_elf_identity(path.c_str(), 3, abc));
    EXPECT_FALSE(matches_elf_identity(path.c_str(), 4, abc));
    EXPECT_FALSE(matches_elf_identity(path.c_str(), 3, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ae"));
    EXPECT_FALSE(matches_elf_identity((dir.path() + "/missing").c_str(), 3, abc));
    EXPECT_FALSE(matches_elf_identity(dir.path().c_str(), 3, abc));  // a folder
    ASSERT_EQ(mkfifo((dir.path() + "/fifo").c_str(), 0600), 0);
    EXPECT_FALSE(matches_elf_identity((dir.path() + "/fifo").c_str(), 0, abc));  // refused, not waited on
}

class AcceptedElf : public LauncherTest {
protected:
    void SetUp() override {
        LauncherTest::SetUp();
        if (lk::accepted_elf().empty()) GTEST_SKIP() << "the build names no accepted executable file";
    }
};

// A cache of the right size that fails the check is extracted again
// before the check.
TEST_F(AcceptedElf, ACacheThatFailsTheCheckIsExtractedAgain) {
    const std::string good = lk::accepted_elf();
    lk::pack_image(docs.path() + "/romfs.img", good);
    lk::write(cache_elf(), lk::impostor_elf());
    LauncherController c(&services);
    scan(c);
    ASSERT_TRUE(c.start_game());
    EXPECT_EQ(run_session(c), 0);
    EXPECT_EQ(kt::file_text(cache_elf()), good);
    EXPECT_EQ(record.argv, (std::vector<std::string>{"TelvoroMetal", "--game", cache_elf()}));
}

// A cache that passes is used as it is: the same file, not written again.
TEST_F(AcceptedElf, AGoodCacheIsReusedUnchanged) {
    const std::string good = lk::accepted_elf();
    lk::pack_image(docs.path() + "/romfs.img", good);
    lk::write(cache_elf(), good);
    const fs::file_time_type old = fs::file_time_type::clock::now() - std::chrono::hours(30);
    fs::last_write_time(cache_elf(), old);
    struct stat before, after;
    ASSERT_EQ(stat(cache_elf().c_str(), &before), 0);
    LauncherController c(&services);
    scan(c);
    ASSERT_TRUE(c.start_game());
    EXPECT_EQ(run_session(c), 0);
    ASSERT_EQ(stat(cache_elf().c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(fs::last_write_time(cache_elf()), old);
    EXPECT_EQ(record.calls.load(), 1);
}

// --- Saves ------------------------------------------------------------------

class Saves : public ::testing::Test {
protected:
    kt::TempDir root, game;
    std::string legacy() const { return root.path() + "/dev_hdd0/home/00000001/savedata"; }
    std::string target() const { return game.path() + "/dev_hdd0/home/00000001/savedata"; }
    std::string prepare() { return telvoro::prepare_ios_savedata(root.path(), game.path()); }
    bool staging_left() const {
        for (const auto& e : fs::directory_iterator(game.path()))
            if (e.path().filename().string().rfind(".save-import-", 0) == 0) return true;
        return false;
    }
};

// Older saves are copied once, whole, with the folder's time; they stay
// where they were; a name that exists is not overwritten; after the marker
// nothing is copied again.
TEST_F(Saves, LegacySavesAreCopiedOnceAndKept) {
    lk::write(legacy() + "/SAVE1/DATA.BIN", "one");
    lk::write(legacy() + "/SAVE1/sub/deep.bin", "deep");
    lk::write(legacy() + "/SAVE2/DATA.BIN", "legacy two");
    lk::write(legacy() + "/stray-file", "not a save");
    lk::write(target() + "/SAVE2/DATA.BIN", "newer two");
    const fs::file_time_type when = fs::file_time_type::clock::now() - std::chrono::hours(48);
    fs::last_write_time(legacy() + "/SAVE1", when);

    EXPECT_EQ(prepare(), target());
    EXPECT_EQ(kt::file_text(target() + "/SAVE1/DATA.BIN"), "one");
    EXPECT_EQ(kt::file_text(target() + "/SAVE1/sub/deep.bin"), "deep");
    EXPECT_EQ(fs::last_write_time(target() + "/SAVE1"), when);
    EXPECT_EQ(kt::file_text(target() + "/SAVE2/DATA.BIN"), "newer two");
    EXPECT_FALSE(fs::exists(target() + "/stray-file"));
    EXPECT_TRUE(fs::exists(legacy() + "/SAVE1/DATA.BIN"));
    EXPECT_TRUE(fs::is_directory(root.path() + "/.savedata-in-documents-v1"));
    EXPECT_FALSE(staging_left());

    lk::write(legacy() + "/SAVE3/DATA.BIN", "late");
    fs::remove_all(target() + "/SAVE1");
    prepare();
    EXPECT_FALSE(fs::exists(target() + "/SAVE3"));
    EXPECT_FALSE(fs::exists(target() + "/SAVE1"));
}

// Symbolic links are neither followed nor copied: a linked save folder, a
// link inside a save, and a link in the target that takes a name.
TEST_F(Saves, LinksAreNeitherFollowedNorCopied) {
    kt::TempDir outside;
    lk::write(outside.path() + "/secret", "outside");
    lk::write(outside.path() + "/LINKED/DATA.BIN", "linked");
    lk::write(legacy() + "/SAVE1/DATA.BIN", "one");
    fs::create_symlink(outside.path() + "/secret", legacy() + "/SAVE1/link");
    fs::create_directory_symlink(outside.path(), legacy() + "/SAVE1/dirlink");
    fs::create_directory_symlink(outside.path() + "/LINKED", legacy() + "/LINKED");
    lk::write(legacy() + "/TAKEN/DATA.BIN", "legacy");
    fs::create_directories(target());
    fs::create_symlink("/nonexistent", target() + "/TAKEN");

    prepare();
    EXPECT_EQ(kt::file_text(target() + "/SAVE1/DATA.BIN"), "one");
    EXPECT_FALSE(fs::exists(fs::symlink_status(target() + "/SAVE1/link")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(target() + "/SAVE1/dirlink")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(target() + "/LINKED")));
    EXPECT_TRUE(fs::is_symlink(target() + "/TAKEN"));
}

// A save that cannot be copied (a FIFO inside it) fails the preparation
// and leaves no staging folder and no half save behind.
TEST_F(Saves, AFailedCopyLeavesNoStagingFolder) {
    lk::write(legacy() + "/SAVE1/DATA.BIN", "one");
    ASSERT_EQ(mkfifo((legacy() + "/SAVE1/pipe").c_str(), 0600), 0);
    EXPECT_THROW(prepare(), fs::filesystem_error);
    EXPECT_FALSE(staging_left());
    EXPECT_FALSE(fs::exists(target() + "/SAVE1"));
    EXPECT_FALSE(fs::exists(root.path() + "/.savedata-in-documents-v1"));

    kt::StdCapture err(2);
    EXPECT_EQ(telvoro_ios_prepare_saves(root.path().c_str(), game.path().c_str()), 0);
    EXPECT_TRUE(err.take().rfind("[savedata] Could not prepare saves: ", 0) == 0);
    EXPECT_FALSE(staging_left());
    EXPECT_EQ(telvoro_ios_prepare_saves(nullptr, game.path().c_str()), 0);
}

TEST_F(Saves, ReadySavesNameTheRoot) {
    kt::StdCapture err(2);
    EXPECT_EQ(telvoro_ios_prepare_saves(root.path().c_str(), game.path().c_str()), 1);
    EXPECT_EQ(err.take(), "[savedata] Documents/game/dev_hdd0/home/00000001/savedata ready\n");
    EXPECT_STREQ(getenv("PS3_SAVEDATA_ROOT"), target().c_str());
}

// --- Guest start ---------------------------------------------------------------

// The eight variables are in place before the guest thread exists, which
// then sees them all, runs under its name, with the rumble actuator and
// the layer only while the runner runs.
TEST_F(LauncherTest, TheGuestThreadSeesItsEnvironmentAndActuator) {
    const std::string root = xdg.path() + "/gamedata";
    kt::set_switch("PS3_GAMEDATA_ROOT", root.c_str());
    kt::set_switch("PS3_SAVEDATA_ROOT", (xdg.path() + "/saves").c_str());
    kt::set_switch("GCM_FULL_FRAMES", nullptr);
    record.result = 7;
    LauncherController c(&services);
    kt::StdCapture err(2);
    ASSERT_TRUE(c.start_game_developer("/some/EBOOT.elf"));
    // Written on this thread by the time the start returns.
    EXPECT_STREQ(getenv("GCM_FULL_FRAMES"), "1");
    EXPECT_STREQ(getenv("PS3_HDD1_ROOT"), (root + "/dev_hdd1").c_str());
    EXPECT_TRUE(c.guestStarted());
    EXPECT_FALSE(c.surface()->hidden);
    ASSERT_NE(c.touchOverlay(), nullptr);
    EXPECT_EQ(run_session(c), 7);
    const std::string log = err.take();
    EXPECT_TRUE(has_line(log, "[launcher] Boot requested for KXPA41862\n")) << log;
    EXPECT_TRUE(has_line(log, "[launcher] Guest returned 7\n")) << log;

    ASSERT_EQ(record.calls.load(), 1);
    EXPECT_EQ(record.argv, (std::vector<std::string>{"TelvoroMetal", "--game", "/some/EBOOT.elf"}));
    EXPECT_EQ(record.thread_name, "Telvoro PPU");
    const std::map<std::string, std::string> want = {
        {"PS3_GAMEDATA_ROOT", root},   {"PS3_HDD0_ROOT", root + "/dev_hdd0"}, {"PS3_HDD1_ROOT", root + "/dev_hdd1"},
        {"PS3_INTERNAL", "720"},       {"PS3_VERBOSE", "0"},                  {"SPU_INTERP_UNLIFTED", "1"},
        {"RSX_ACCUM_FRAME", "1"},      {"GCM_FULL_FRAMES", "1"}};
    EXPECT_EQ(record.env, want);
    EXPECT_TRUE(record.actuator_set);
    EXPECT_TRUE(record.layer_attached);
    EXPECT_EQ(record.actuator, nullptr);
    EXPECT_EQ(telvoro_metal_attached_layer(), nullptr);

    EXPECT_FALSE(c.guestStarted());
    EXPECT_TRUE(c.sessionEnded());
    EXPECT_TRUE(c.surface()->hidden);
    EXPECT_EQ(c.touchOverlay(), nullptr);
    EXPECT_EQ(c.sixaxis(), nullptr);
    EXPECT_EQ(c.status(LAUNCHER_STATUS_METAL), "Session ended (7). Run kestrune again to play again.");
    // Once ended, neither a scan nor Play starts anything.
    EXPECT_FALSE(has_line(scan(c, &c), "[data] Scan"));
    EXPECT_FALSE(c.playEnabled());
    EXPECT_FALSE(c.start_game());
}

// A plain file where dev_hdd1 goes ends the session with 2 before any
// thread starts.
TEST_F(LauncherTest, AFolderThatCannotBeMadeEndsTheSessionWithTwo) {
    const std::string root = xdg.path() + "/gamedata";
    lk::write(root + "/dev_hdd1", "in the way");
    kt::set_switch("PS3_GAMEDATA_ROOT", root.c_str());
    LauncherController c(&services);
    kt::StdCapture err(2);
    ASSERT_TRUE(c.start_game_developer("/some/EBOOT.elf"));
    EXPECT_EQ(run_session(c), 2);
    EXPECT_TRUE(has_line(err.take(), "[guest] Could not create dev_hdd1: "));
    EXPECT_EQ(record.calls.load(), 0);
    EXPECT_EQ(c.status(LAUNCHER_STATUS_METAL), "Session ended (2). Run kestrune again to play again.");
}

}  // namespace
