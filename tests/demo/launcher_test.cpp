// The launcher on the demo: its game folder packed into Documents/romfs.img
// and `kestrune --data D` alone, which scans, extracts and checks the
// executable and starts the game. The demo ends with sys_process_exit, which
// ends the process with its code; a session that ends by the runner's
// return is seen with developer mode's folder failure below.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "demo_run.h"
#include "fixtures.h"
#include "runtime/hle/fs/romfs_pack.h"

namespace {

using namespace demo;

struct launcher_folders {
    temp_folder docs{"kestrune-launcher-docs"};
    temp_folder xdg{"kestrune-launcher-xdg"};
    std::string command(const std::string& env = "") const {
        return run_env() + "XDG_CONFIG_HOME=" + xdg.path + "/config XDG_DATA_HOME=" + xdg.path +
               "/data XDG_CACHE_HOME=" + xdg.path + "/cache SDL_AUDIODRIVER=dummy " + env + " " + KT_KESTRUNE +
               " --data " + docs.path + " --console";
    }
    std::string cache() const { return xdg.path + "/data/kestrune/support/Telvoro/cache/PS3_GAME/USRDIR/EBOOT.elf"; }
};

void pack_demo(const std::string& image) {
    romfs_node game;
    std::string err;
    ASSERT_EQ(romfs_scan_folder(game_root() + "/PS3_GAME", &game, &err), 0) << err;
    game.name = "PS3_GAME";
    romfs_node root;
    root.is_dir = true;
    root.children.push_back(game);
    ASSERT_EQ(romfs_write_image(root, image, &err), 0) << err;
}

TEST_F(Demo, TheLauncherPlaysTheImageAndReusesItsCache) {
    launcher_folders f;
    pack_demo(f.docs.path + "/romfs.img");
    const run_output r = run(f.command());
    EXPECT_EQ(r.status, 0) << r.text;
    const std::string size = std::to_string(std::filesystem::file_size(KT_DEMO_EBOOT));
    const std::string ready = "[data] romfs.img ready (" + size + " ELF bytes) hd=0 prompts=0";
    const char* const steps[] = {ready.c_str(),
                                 "Ready to play (romfs.img).",
                                 "[launcher] Boot requested for KXPA41862",
                                 "[sysPrxForUser] sys_process_exit(code=0)"};
    EXPECT_EQ(first_step_missing(r.text, steps), nullptr) << first_step_missing(r.text, steps) << "\n" << r.text;
    EXPECT_EQ(results_of(r.text), results_of(demo_run().text)) << r.text;
    EXPECT_EQ(kt::read_file(f.cache()), kt::read_file(KT_DEMO_EBOOT));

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

// --settings prints the card; --set changes a row by its rules.
TEST_F(Demo, SettingsPrintAndSet) {
    temp_folder config("kestrune-launcher-config");
    const std::string app = "XDG_CONFIG_HOME=" + config.path + " " + KT_KESTRUNE;
    run_output r = run(app + " --set sharpen=42.5 --settings");
    EXPECT_EQ(r.status, 0) << r.text;
    EXPECT_NE(r.text.find("  Sharpness (CAS): 43 % [telvoro.sharpen] 0..100\n"), std::string::npos) << r.text;
    r = run(app + " --set aniso=3");
    EXPECT_EQ(r.status, 1) << r.text;
    r = run(app + " --settings");
    EXPECT_NE(r.text.find("  Sharpness (CAS): 43 % [telvoro.sharpen]"), std::string::npos) << r.text;
    EXPECT_NE(r.text.find("  Anisotropic Filtering: 1x [telvoro.aniso] {*1 2 4 8 16}\n"), std::string::npos) << r.text;
}

}  // namespace
