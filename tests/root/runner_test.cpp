#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "fixtures.h"
#include "kit.h"
#include "root/composition_root.h"
#include "runtime/core/diag_hooks.h"
#include "runtime/core/stubs.h"

// The whole runtime, bound together as the runner has it.
static const bool s_composed = (kestrune_compose(), true);

namespace {

TEST(RunnerArgs, GamePathRules) {
    struct { std::vector<const char*> args; const char* path; const char* error; } cases[] = {
        {{"k", "--game=/a/PS3_GAME/USRDIR/EBOOT.elf"}, "/a/PS3_GAME/USRDIR/EBOOT.elf", nullptr},
        {{"k", "--game", "/a/PS3_GAME/USRDIR/EBOOT.elf"}, "/a/PS3_GAME/USRDIR/EBOOT.elf", nullptr},
        {{"k", "--data", "x", "/p/EBOOT.elf"}, "/p/EBOOT.elf", nullptr},
        {{"k", "--data=x", "/p/EBOOT.elf"}, "/p/EBOOT.elf", nullptr},
        {{"k", "--console", "--game", "/p/EBOOT.elf"}, "/p/EBOOT.elf", nullptr},  // the shell's own
        {{"k", "/p/EBOOT.elf", "--data", "-x"}, "/p/EBOOT.elf", nullptr},  // a value may begin with '-'
        {{"k", "/first.elf", "/second.elf"}, nullptr, "a second game path /second.elf"},
        {{"k", "/bare.elf", "--game=/later.elf"}, nullptr, "a second game path --game=/later.elf"},
        {{"k", "--game", "/a.elf", "--game", "/b.elf"}, nullptr, "a second game path /b.elf"},
        {{"k", "-x"}, nullptr, "unknown option -x"},
        {{"k", "/p/EBOOT.elf", "--verbose"}, nullptr, "unknown option --verbose"},
        {{"k", "--game"}, nullptr, "--game without its path"},
        {{"k", "/p/EBOOT.elf", "--data"}, nullptr, "--data without its path"},
        {{"k", "--game="}, nullptr, "an empty game path --game="},
        {{"k", "--data=x"}, nullptr, "no game path"},
        {{"k"}, nullptr, "no game path"},
    };
    for (auto& c : cases) {
        std::string error;
        const char* got = runner_game_path((int)c.args.size(), const_cast<char**>(c.args.data()), &error);
        if (c.path) {
            ASSERT_NE(got, nullptr) << c.args.back() << ": " << error;
            EXPECT_STREQ(got, c.path);
        } else {
            EXPECT_EQ(got, nullptr) << c.args.back();
            EXPECT_EQ(error, c.error) << c.args.back();
        }
    }
}

// A usage error leaves standard output alone: the reason and the usage go
// to standard error, and nothing is loaded.
TEST(RunnerArgs, UsageExitsTwo) {
    struct { std::vector<const char*> args; const char* reason; } cases[] = {
        {{"kestrune"}, "no game path"},
        {{"kestrune", "-x"}, "unknown option -x"},
        {{"kestrune", "--game", "/a.elf", "/b.elf"}, "a second game path /b.elf"},
    };
    for (auto& c : cases) {
        kt::StdCapture out(1), err(2);
        EXPECT_EQ(telvoro_ios_run_guest((int)c.args.size(), const_cast<char**>(c.args.data())), 2);
        EXPECT_EQ(out.take(), "");
        EXPECT_EQ(err.take(), std::string("kestrune: ") + c.reason +
                                  "\nusage: kestrune <PPU ELF | --game <path>> [--data <path>]\n");
    }
}

TEST(Compose, InstallsTheDiagnostics) { EXPECT_NE(g_ps3_diag_hooks, ps3_diag_hooks_idle()); }

TEST(RunnerVfsRoot, FromExecutablePath) {
    struct { const char* exe; const char* root; } cases[] = {
        {"/a/PS3_GAME/USRDIR/EBOOT.elf", "/a"},
        {"C:\\g\\PS3_GAME\\USRDIR\\EBOOT.elf", "C:/g"},
        {"/PS3_GAME/USRDIR/EBOOT.elf", "."},
        {"EBOOT.elf", "EBOOT.elf"},
        {"USRDIR/EBOOT.elf", "USRDIR"},  // a round without a slash cuts nothing
    };
    for (auto& c : cases) {
        char out[1024];
        EXPECT_TRUE(runner_vfs_root_from_path(c.exe, out, sizeof out)) << c.exe;
        EXPECT_STREQ(out, c.root) << c.exe;
    }
    // A path that does not fit is refused, not cut to a wrong root.
    std::string fits = "/" + std::string(1004, 'd') + "/PS3_GAME/USRDIR/x";
    ASSERT_EQ(fits.size(), 1023u);
    char out[1024];
    EXPECT_TRUE(runner_vfs_root_from_path(fits.c_str(), out, sizeof out));
    EXPECT_EQ(std::string(out), "/" + std::string(1004, 'd'));
    std::string longer = fits + "y";
    EXPECT_FALSE(runner_vfs_root_from_path(longer.c_str(), out, sizeof out));
    EXPECT_STREQ(out, "");
}

TEST(RunnerTitle, TitleIdScan) {
    kt::TempDir dir;
    struct { const char* name; std::string bytes; const char* id; bool found; } cases[] = {
        {"has", std::string("\x7F" "ELF...KXPA41862...", 18), "KXPA41862", true},
        {"end", "xxKXPA41862", "KXPA41862", true},
        {"none", "KXPA4186", "KXPA41862", false},
        {"empty", "", "KXPA41862", false},
        {"emptyid", "abc", "", false},
    };
    for (auto& c : cases) {
        std::string p = dir.path() + "/" + c.name;
        FILE* f = fopen(p.c_str(), "wb");
        fwrite(c.bytes.data(), 1, c.bytes.size(), f);
        fclose(f);
        EXPECT_EQ(elf_has_title_id(p.c_str(), c.id), c.found) << c.name;
    }
    EXPECT_FALSE(elf_has_title_id((dir.path() + "/missing").c_str(), "KXPA41862"));
}

// Runs the boot fixture's runner with `args` (a shell command line tail)
// under `prefix`; returns the exit status with stdout and stderr merged into
// *out. A runner that hangs is ended by the time-out and reads as 124. The
// runner keeps its streams (--console) and reads the preferences of an
// empty folder of its own, where its Documents and game data go as well.
int run_fixture(const std::string& prefix, const std::string& args, std::string* out) {
    static kt::TempDir config;
    std::string cmd = prefix + "env -u PS3_VFS_ROOT XDG_CONFIG_HOME=" + config.path() +
                      " XDG_DATA_HOME=" + config.path() + " timeout 60 " +
                      kt::fixture_path("kestrune_boot_fixture") + " --console " + args + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    char buf[4096];
    size_t n;
    out->clear();
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
    int st = pclose(p);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// Runs the boot fixture's runner on a copy of a guest in the game folder
// shape; returns the exit status with stdout and stderr merged into *out.
int boot(const std::string& guest, const std::string& prefix, std::string* out, std::string* root) {
    static kt::TempDir dir;
    std::string game = dir.path() + "/" + guest;
    std::string usrdir = game + "/PS3_GAME/USRDIR";
    std::filesystem::create_directories(usrdir);
    std::filesystem::copy_file(kt::fixture_path(guest + ".elf"), usrdir + "/EBOOT.elf",
                               std::filesystem::copy_options::overwrite_existing);
    *root = game;
    return run_fixture(prefix, "--game " + usrdir + "/EBOOT.elf", out);
}

TEST(RunnerBoot, GuestBootsRunsItsEntryAndUnwinds) {
    std::string out, root;
    EXPECT_EQ(boot("boot_titled", "", &out, &root), 0) << out;
    size_t banner = out.find("=== kestrune game runner ===\n");
    size_t vfs = out.find("[boot] VFS root: " + root + "\n");
    size_t hello = out.find("boot guest says hello\n");
    size_t ret = out.find("\n[boot] ppu_run returned 0 (entry function unwound)\n");
    EXPECT_NE(banner, std::string::npos) << out;
    EXPECT_NE(vfs, std::string::npos) << out;
    EXPECT_NE(hello, std::string::npos) << out;
    EXPECT_NE(ret, std::string::npos) << out;
    EXPECT_LT(banner, vfs);
    EXPECT_LT(vfs, hello);
    EXPECT_LT(hello, ret);
}

TEST(RunnerBoot, ExecutableWithoutTheTitleIdIsRefused) {
    std::string out, root;
    EXPECT_EQ(boot("boot_untitled", "", &out, &root), 1) << out;
    EXPECT_NE(out.find("ERROR: the selected EBOOT.elf is an unknown title but this build is KXPA41862.\n"
                       "Build kestrune for that edition: configure with -DKESTRUNE_PPU_ELF=<its EBOOT.elf> and its "
                       "lists, as the README shows.\n"),
              std::string::npos)
        << out;
}

// A folder or a FIFO named as the game is refused with the reason and exit
// status 1, neither aborting on a bogus size nor waiting for a writer.
TEST(RunnerBoot, GameThatIsNotARegularFileIsRefused) {
    kt::TempDir dir;
    std::string fifo = dir.path() + "/EBOOT.elf";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& game : {dir.path(), fifo}) {
        std::string out;
        EXPECT_EQ(run_fixture("", "--game " + game, &out), 1) << out;
        EXPECT_NE(out.find("[ppu] " + game + " is not a regular file\n"), std::string::npos) << out;
        EXPECT_NE(out.find("ERROR: could not load " + game + "\n"), std::string::npos) << out;
    }
}

// A FIFO where PARAM.SFO is looked for is passed over with a line; the title
// keeps its default and the guest runs.
TEST(RunnerBoot, ParamSfoThatIsAFifoIsSkipped) {
    kt::TempDir dir;
    std::string usrdir = dir.path() + "/PS3_GAME/USRDIR";
    std::filesystem::create_directories(usrdir);
    std::filesystem::copy_file(kt::fixture_path("boot_titled.elf"), usrdir + "/EBOOT.elf");
    std::string sfo = dir.path() + "/PS3_GAME/PARAM.SFO";
    ASSERT_EQ(mkfifo(sfo.c_str(), 0600), 0);
    std::string out;
    EXPECT_EQ(run_fixture("", "--game " + usrdir + "/EBOOT.elf", &out), 0) << out;
    EXPECT_NE(out.find("[boot] " + sfo + " is not a regular file, skipped\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[cellGame] PARAM.SFO not read ('" + sfo + "'); keeping title id 'KXPA00000'\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("boot guest says hello\n"), std::string::npos) << out;
}

// A PARAM.SFO of one key, TITLE_ID.
std::string param_sfo(const std::string& title) {
    std::string b("\0PSF\x01\x01\0\0", 8);
    auto le32 = [&](uint32_t v) { for (int i = 0; i < 4; i++) b += (char)(v >> (8 * i)); };
    le32(36);  // keys
    le32(48);  // data
    le32(1);   // entries
    b += std::string("\0\0\x04\x02", 4);  // key 0, UTF-8 text
    le32((uint32_t)title.size() + 1);
    le32(16);
    le32(0);
    b += std::string("TITLE_ID\0\0\0\0", 12);
    return b + title + std::string(1, '\0');
}

// A game folder with the titled guest and a PARAM.SFO naming KXPA41862;
// returns the folder.
std::string game_folder(const std::string& base) {
    std::string usrdir = base + "/PS3_GAME/USRDIR";
    std::filesystem::create_directories(usrdir);
    std::filesystem::copy_file(kt::fixture_path("boot_titled.elf"), usrdir + "/EBOOT.elf");
    kt::write_file(base + "/PS3_GAME/PARAM.SFO", param_sfo("KXPA41862"));
    return base;
}

// Run inside USRDIR with a bare name, the root is still the game folder and
// its PARAM.SFO is read.
TEST(RunnerBoot, BareNameInsideUsrdirFindsTheGameFolder) {
    kt::TempDir dir;
    std::string game = game_folder(std::filesystem::canonical(dir.path()).string());
    std::string out;
    EXPECT_EQ(run_fixture("cd " + game + "/PS3_GAME/USRDIR && ", "--game EBOOT.elf", &out), 0) << out;
    EXPECT_NE(out.find("[boot] VFS root: " + game + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[cellGame] title id from PARAM.SFO ('" + game + "/PS3_GAME/PARAM.SFO'): 'KXPA41862'\n"),
              std::string::npos)
        << out;
}

// A game path too long for the root is refused rather than cut short.
TEST(RunnerBoot, GamePathTooLongForTheRootIsRefused) {
    kt::TempDir dir;
    std::string base = std::filesystem::canonical(dir.path()).string();
    while (base.size() < 1030) base += "/" + std::string(200, 'd');
    game_folder(base);
    std::string exe = base + "/PS3_GAME/USRDIR/EBOOT.elf";
    std::string out;
    EXPECT_EQ(run_fixture("", "--game " + exe, &out), 1) << out;
    EXPECT_NE(out.find("ERROR: the game path " + exe + " is longer than 1023 bytes\n"), std::string::npos) << out;
}

TEST(RunnerBoot, NoAddressSpaceIsReported) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "sanitizer runtimes need more address space than the limit leaves";
#endif
    std::string out, root;
    EXPECT_EQ(boot("boot_titled", "ulimit -v 1000000; ", &out, &root), 1) << out;
    EXPECT_NE(out.find("ERROR: could not allocate the guest address space\n"), std::string::npos) << out;
}

}  // namespace

namespace {

std::vector<std::string> s_steps;

TEST(RunnerBoot, RegistrationOrderWithoutPortraitsAndUnstartableEntryFails) {
    kt::TempDir dir;
    std::string usrdir = dir.path() + "/PS3_GAME/USRDIR";
    std::filesystem::create_directories(usrdir);
    std::string exe = usrdir + "/EBOOT.elf";
    std::filesystem::copy_file(kt::fixture_path("boot_titled.elf"), exe);
    kt::set_switch("PS3_VFS_ROOT", "");  // empty counts as unset
    kt::set_switch("PS3_SAVEDATA_HIDE_LOAD", nullptr);
    g_runner_trace = [](const char* step) { s_steps.push_back(step); };
    std::vector<const char*> args = {"kestrune", "--game", exe.c_str()};
    kt::StdCapture out(1), err(2);
    // No generated code is linked here, so the entry cannot start: a failure.
    int rc = telvoro_ios_run_guest((int)args.size(), const_cast<char**>(args.data()));
    std::string o = out.take(), e = err.take();
    EXPECT_EQ(rc, 1) << o << e;
    EXPECT_EQ(s_steps, (std::vector<std::string>{"ppu_recomp_register", "ps3_load_prx_modules", "ppu_hle_init",
                                                 "telvoro_install_pause_trace", "telvoro_install_pc_input",
                                                 "ppu_sysprx_register", "ppu_fs_register", "lv2_init_syscalls",
                                                 "telvoro_install_video", "g_ps3_guest_caller"}));
    EXPECT_NE(e.find("[store] hidden Telvoro store patch skipped (ELF signature mismatch)\n"), std::string::npos);
    EXPECT_NE(o.find("[boot] VFS root: " + dir.path() + "\n"), std::string::npos) << o;
    EXPECT_NE(o.find("[boot] ppu_run returned -1 (entry function unwound)\n"), std::string::npos) << o;
    EXPECT_STREQ(getenv("PS3_SAVEDATA_HIDE_LOAD"), "KXPA00000-PLAYER-DATA-00");
    EXPECT_EQ(g_ps3_guest_caller, &harness_guest_caller);
}

}  // namespace
