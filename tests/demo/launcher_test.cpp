// The launcher on the demo: its game data in Documents as the player puts
// it there, packed into romfs.img or unpacked as game/PS3_GAME (the content
// mod in mods/qeth beside them), and `kestrune --data D` alone, which scans,
// checks the executable and starts the game, with no PS3_VFS_ROOT: every road
// of the demo must read the image's or the folder's files. The demo ends with
// sys_process_exit, which ends the process with its code; a session that ends
// by the runner's return is seen with developer mode's folder failure below.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "demo_run.h"
#include "fixtures.h"
#include "runtime/hle/fs/romfs_pack.h"

namespace {

using namespace demo;
namespace fs = std::filesystem;

struct launcher_folders {
    temp_folder docs{"kestrune-launcher-docs"};
    temp_folder xdg{"kestrune-launcher-xdg"};
    std::string command(const std::string& env = "") const {
        return "env -u PS3_VFS_ROOT -u PS3_SAVEDATA_ROOT -u PS3_GAMEDATA_ROOT -u PS3_BOOT_PATH -u PS3_ARGV "
               "XDG_CONFIG_HOME=" +
               xdg.path + "/config XDG_DATA_HOME=" + xdg.path + "/data XDG_CACHE_HOME=" + xdg.path +
               "/cache SDL_AUDIODRIVER=dummy " + env + " " + KT_KESTRUNE + " --data " + docs.path + " --console";
    }
    std::string cache() const { return xdg.path + "/data/kestrune/support/Telvoro/cache/PS3_GAME/USRDIR/EBOOT.elf"; }
    // The content mod where a player puts it, beside the game data.
    void add_mod() const {
        fs::create_directories(docs.path + "/mods");
        fs::copy(game_root() + "/mods/qeth", docs.path + "/mods/qeth", fs::copy_options::recursive);
    }
};

// The demo's disc: PS3_GAME and the D00 pair's USRDIR, as the folder that
// holds them has them.
void pack_demo(const std::string& image) {
    romfs_node root;
    root.is_dir = true;
    for (const char* part : {"PS3_GAME", "USRDIR"}) {
        romfs_node n;
        std::string err;
        ASSERT_EQ(romfs_scan_folder(game_root() + "/" + part, &n, &err), 0) << err;
        n.name = part;
        root.children.push_back(n);
    }
    std::string err;
    ASSERT_EQ(romfs_write_image(root, image, &err), 0) << err;
}

void unpack_demo(const std::string& game) {
    fs::create_directories(game);
    for (const char* part : {"PS3_GAME", "USRDIR"})
        fs::copy(game_root() + "/" + part, game + "/" + part, fs::copy_options::recursive);
}

// A run of the whole demo through the launcher: exit 0, its steps in
// order, every check held and the results of the developer run.
template <size_t N>
void expect_played(const run_output& r, const char* const (&steps)[N]) {
    EXPECT_EQ(r.status, 0) << r.text;
    EXPECT_EQ(first_step_missing(r.text, steps), nullptr) << first_step_missing(r.text, steps) << "\n" << r.text;
    EXPECT_NE(r.text.find("\n[demo] done: every check held\n"), std::string::npos) << r.text;
    EXPECT_EQ(results_of(r.text), results_of(demo_run().text)) << r.text;
}

TEST_F(Demo, TheLauncherPlaysTheImageAndReusesItsCache) {
    launcher_folders f;
    pack_demo(f.docs.path + "/romfs.img");
    f.add_mod();
    const run_output r = run(f.command());
    const std::string size = std::to_string(fs::file_size(KT_DEMO_EBOOT));
    const std::string ready = "[data] romfs.img ready (" + size + " ELF bytes) hd=0 prompts=0";
    const char* const steps[] = {ready.c_str(), "Ready to play (romfs.img).", "[launcher] Boot requested for KXPA41862",
                                 "[sysPrxForUser] sys_process_exit(code=0)"};
    expect_played(r, steps);
    EXPECT_EQ(kt::read_file(f.cache()), kt::read_file(KT_DEMO_EBOOT));
    EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(f.cache()).parent_path()), fs::directory_iterator()), 1)
        << "the cache holds the executable alone";

    struct stat before, after;
    ASSERT_EQ(stat(f.cache().c_str(), &before), 0);
    const run_output again = run(f.command());
    EXPECT_EQ(again.status, 0) << again.text;
    EXPECT_NE(again.text.find("[launcher] Boot requested for KXPA41862\n"), std::string::npos) << again.text;
    EXPECT_EQ(results_of(again.text), results_of(r.text)) << again.text;
    ASSERT_EQ(stat(f.cache().c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
}

TEST_F(Demo, TheLauncherPlaysTheGameFolder) {
    launcher_folders f;
    unpack_demo(f.docs.path + "/game");
    f.add_mod();
    const char* const steps[] = {"Ready to play.", "[launcher] Boot requested for KXPA41862"};
    expect_played(run(f.command()), steps);
    EXPECT_FALSE(fs::exists(f.cache())) << "nothing is extracted from a folder";
}

// An image whose executable has the accepted size but other bytes: Play
// refuses it with both identities, and the process ends 1.
TEST_F(Demo, TheLauncherRefusesAnExecutableOfAnotherDigest) {
    launcher_folders f;
    std::string bytes = kt::read_file(KT_DEMO_EBOOT);
    bytes[bytes.size() / 2] ^= 0x5A;
    romfs_node root;
    root.is_dir = true;
    romfs_node game, usrdir, eboot;
    game.name = "PS3_GAME", game.is_dir = true;
    usrdir.name = "USRDIR", usrdir.is_dir = true;
    eboot.name = "EBOOT.elf", eboot.data = bytes;
    usrdir.children.push_back(eboot);
    game.children.push_back(usrdir);
    root.children.push_back(game);
    std::string err;
    ASSERT_EQ(romfs_write_image(root, f.docs.path + "/romfs.img", &err), 0) << err;
    const run_output r = run(f.command());
    EXPECT_EQ(r.status, 1) << r.text;
    const std::string size = std::to_string(bytes.size());
    EXPECT_NE(r.text.find("\nDecrypted ELF does not match KXPA41862: expected " + size + " bytes, SHA-256 "),
              std::string::npos)
        << r.text;
    EXPECT_NE(r.text.find("; found " + size + " bytes, SHA-256 "), std::string::npos) << r.text;
    EXPECT_EQ(r.text.find("Boot requested"), std::string::npos) << r.text;
}

TEST_F(Demo, TheLauncherWithoutDataPrintsTheHintAndExitsOne) {
    launcher_folders f;
    const run_output r = run(f.command());
    EXPECT_EQ(r.status, 1) << r.text;
    EXPECT_NE(r.text.find("[data] Scan (startup): romfs.img / game/PS3_GAME/USRDIR/EBOOT.elf\n"), std::string::npos)
        << r.text;
    EXPECT_NE(r.text.find("\nCopy romfs.img into " + f.docs.path + ", or unpack the game into " + f.docs.path +
                          "/game/PS3_GAME; then run kestrune again.\n"),
              std::string::npos)
        << r.text;
    EXPECT_EQ(r.text.find("Boot requested"), std::string::npos) << r.text;
}

// Developer mode: a plain file where dev_hdd1 goes ends the session with 2.
TEST_F(Demo, DeveloperModeEndsWithTwoWhenDevHdd1CannotBeMade) {
    temp_folder gamedata("kestrune-launcher-gamedata");
    kt::write_file(gamedata.path + "/dev_hdd1", "in the way");
    const run_output r = run(app_command(prefs_root(), "PS3_GAMEDATA_ROOT=" + gamedata.path));
    EXPECT_EQ(r.status, 2) << r.text;
    EXPECT_NE(r.text.find("[guest] Could not create dev_hdd1: "), std::string::npos) << r.text;
    EXPECT_NE(r.text.find("\nSession ended (2). Run kestrune again to play again.\n"), std::string::npos) << r.text;
}

// --settings prints the card; --set changes a row by its rules and exits 1
// with the reason when it refuses a value or cannot save it.
TEST_F(Demo, SettingsPrintAndSet) {
    temp_folder config("kestrune-launcher-config");
    const std::string app = "XDG_CONFIG_HOME=" + config.path + " " + KT_KESTRUNE;
    run_output r = run(app + " --set sharpen=42.5 --settings");
    EXPECT_EQ(r.status, 0) << r.text;
    EXPECT_NE(r.text.find("  Sharpness (CAS): 43 % [telvoro.sharpen] 0..100\n"), std::string::npos) << r.text;
    r = run(app + " --set aniso=3");
    EXPECT_EQ(r.status, 1) << r.text;
    EXPECT_EQ(r.text, "[settings] aniso=3: telvoro.aniso takes one of: 1 2 4 8 16\n");
    r = run(app + " --set sharpen=250");
    EXPECT_EQ(r.status, 1) << r.text;
    EXPECT_EQ(r.text, "[settings] sharpen=250: telvoro.sharpen takes a number from 0 to 100\n");
    r = run(app + " --settings");
    EXPECT_NE(r.text.find("  Sharpness (CAS): 43 % [telvoro.sharpen]"), std::string::npos) << r.text;
    EXPECT_NE(r.text.find("  Anisotropic Filtering: 1x [telvoro.aniso] {*1 2 4 8 16}\n"), std::string::npos) << r.text;
}

// The preferences' refusals from the command line: a folder that cannot
// hold the file, and a file nested far too deep, kept aside.
TEST_F(Demo, PreferencesThatCannotBeKeptSaySo) {
    temp_folder config("kestrune-launcher-config");
    kt::write_file(config.path + "/kestrune", "a file where the folder goes");
    const std::string app = "XDG_CONFIG_HOME=" + config.path + " " + KT_KESTRUNE;
    run_output r = run(app + " --set sharpen=40");
    EXPECT_EQ(r.status, 1) << r.text;
    EXPECT_EQ(r.text, "[settings] sharpen=40: it could not be saved: cannot make the folder " + config.path +
                          "/kestrune: Not a directory\n");

    fs::remove(config.path + "/kestrune");
    fs::create_directories(config.path + "/kestrune");
    const std::string prefs = config.path + "/kestrune/preferences.json";
    kt::write_file(prefs, "{\"telvoro.touchLayout\": " + std::string(200000, '[') + std::string(200000, ']') + "}");
    r = run(app + " --set sharpen=40");
    EXPECT_EQ(r.status, 0) << r.text;
    EXPECT_NE(r.text.find("[prefs] " + prefs + " is damaged (it nests deeper than 64 levels); kept as " + prefs +
                          ".bad-"),
              std::string::npos)
        << r.text;
    size_t kept = 0;
    for (const auto& e : fs::directory_iterator(config.path + "/kestrune"))
        kept += e.path().filename().string().rfind("preferences.json.bad-", 0) == 0;
    EXPECT_EQ(kept, 1u);
    EXPECT_EQ(kt::read_file(prefs), "{\n  \"telvoro.sharpen\": 40.0\n}\n");
}

}  // namespace
