// What the demo's tests share: running the application on the demo's folder
// (once per test process) and the Linux build under qemu-ppc64, and reading
// their lines.
#pragma once

#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "kit.h"

namespace demo {

struct run_output {
    int status = -1;
    std::string text;  // standard output and error, merged in order
};

// Skips a test whose run is too slow under ThreadSanitizer for the demo's
// own bounded waits, giving why.
#if defined(__SANITIZE_THREAD__)
#define DEMO_SKIP_UNDER_TSAN(why) GTEST_SKIP() << (why)
#else
#define DEMO_SKIP_UNDER_TSAN(why) static_cast<void>(why)
#endif
inline const char* const k_pictures_outlast_waits =
    "writing every frame as a picture under ThreadSanitizer outlasts the demo's bounded waits";

inline run_output run(const std::string& cmd) {
    run_output r;
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.text.append(buf, n);
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// The FNV-1a (32-bit) checksum the roads print of the bytes they read.
inline uint32_t fnv1a(const std::string& bytes) {
    uint32_t h = 0x811C9DC5u;
    for (unsigned char c : bytes) h = (h ^ c) * 0x01000193u;
    return h;
}

// The lines of one road: those that start with the prefix.
inline std::vector<std::string> lines_with(const std::string& text, const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& l : lines_of(text))
        if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
}

// Lines only the console build prints: the timings, and what the Linux
// build's stand-ins cannot serve.
inline const std::vector<std::string>& console_only_prefixes() {
    static const std::vector<std::string> prefixes = {
        "[demo] timing:",
        "[demo] game:",
        "[demo] sysmodule:",
        "[demo] osk:",
        "[demo] sheap:",
        "[demo] save:",
        "[demo] sysutil:",
        "[demo] gcm:",
        "[demo] sync:",
        "[demo] fibers:",
        "[demo] atrac:",
        "[demo] audio:",
        "[demo] trophy:",
        "[demo] d00:",
        "[demo] gcm road:",
        "[demo] np:",
        "[demo] image:",
        "[demo] matching:",
        "[demo] movie:",
        "[demo] gcm 2d:",
        "[demo] resc:",
        "[demo] rsx",
        "[demo] pad:",
        "[demo] net:",
        "[demo] pad replay:",
        "[demo] peripherals:",
        "[demo] spurs:",
    };
    return prefixes;
}

// The demo's own result lines, apart from the console-only ones.
inline std::vector<std::string> results_of(const std::string& text) {
    std::vector<std::string> out;
    for (const std::string& l : lines_of(text)) {
        if (l.rfind("[demo] ", 0) != 0) continue;
        bool skip = false;
        for (const std::string& p : console_only_prefixes()) skip = skip || l.rfind(p, 0) == 0;
        if (!skip) out.push_back(l);
    }
    return out;
}

// Whole-line match where '*' stands for any run of characters.
inline bool glob_match(const char* pat, const char* text) {
    if (!*pat) return !*text;
    if (*pat == '*') {
        for (const char* t = text;; t++) {
            if (glob_match(pat + 1, t)) return true;
            if (!*t) return false;
        }
    }
    return *pat == *text && glob_match(pat + 1, text + 1);
}

// The first of `steps` (whole-line patterns) that the text's lines do not
// hold in that order; null when every step is there in order.
template <size_t N>
inline const char* first_step_missing(const std::string& text, const char* const (&steps)[N]) {
    std::vector<std::string> lines = lines_of(text);
    size_t at = 0;
    for (const char* step : steps) {
        while (at < lines.size() && !glob_match(step, lines[at].c_str())) at++;
        if (at == lines.size()) return step;
        at++;
    }
    return nullptr;
}

inline const char* const k_boot_path = "/dev_bdvd/PS3_GAME/USRDIR/EBOOT.BIN";

// The folder that holds the demo's PS3_GAME.
inline std::string game_root() {
    std::string p = KT_DEMO_EBOOT;
    for (int i = 0; i < 3; i++) p = p.substr(0, p.rfind('/'));
    return p;
}

// A fresh folder under /tmp, removed with what it holds when the process
// ends.
struct temp_folder {
    std::string path;
    explicit temp_folder(const char* prefix) {
        std::string name = std::string("/tmp/") + prefix + "-XXXXXX";
        if (mkdtemp(name.data())) path = name;
    }
    ~temp_folder() {
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
};

// The save root of this test process's runs.
inline const std::string& save_root() {
    static const temp_folder s_folder("kestrune-demo-saves");
    return s_folder.path;
}

// The game-data root of this test process's runs, where the trophy road's
// file goes.
inline const std::string& gamedata_root() {
    static const temp_folder s_folder("kestrune-demo-gamedata");
    return s_folder.path;
}

// The file the application's sound goes to: SDL2's disk driver writes the
// device's stream there, raw 32-bit float stereo, little-endian.
inline const std::string& audio_file() {
    static const temp_folder s_folder("kestrune-demo-audio");
    static const std::string file = s_folder.path + "/demo.raw";
    return file;
}

// The variables both builds run under: the kernel's file calls find the
// game folder through PS3_VFS_ROOT, as the README's main job sets it, and
// saves and trophies go to the process's own save and game-data roots.
inline std::string run_env() {
    return "env -u PS3_BOOT_PATH -u PS3_ARGV PS3_VFS_ROOT=" + game_root() + " PS3_SAVEDATA_ROOT=" + save_root() +
           " PS3_GAMEDATA_ROOT=" + gamedata_root() + " ";
}

// The launcher's preferences of this test process's runs: an empty folder,
// so no run reads the preferences of the user running the tests.
inline const std::string& prefs_root() {
    static const temp_folder s_folder("kestrune-demo-prefs");
    return s_folder.path;
}

// The application's command line on the demo's folder, its preferences
// under `config` (XDG_CONFIG_HOME), with further variables `env`.
inline std::string app_command(const std::string& config, const std::string& env) {
    return run_env() + "XDG_CONFIG_HOME=" + config + " " + env + " " + KT_KESTRUNE + " --console --game " +
           KT_DEMO_EBOOT;
}

// The pictures KESTRUNE_FRAME_PNG wrote into `dir` ("frame..."), in order.
inline std::vector<std::string> frame_pictures(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        const std::string n = e.path().filename().string();
        if (n.rfind("frame", 0) == 0) names.push_back(n);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The application on the demo's folder, once per test process; the
// lightweight-mutex count shows the library's locks come and go.
inline const run_output& demo_run() {
    static const run_output r =
        run(app_command(prefs_root(), "LWM_COUNT=1 SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=" + audio_file()));
    return r;
}

// The Linux build under qemu-ppc64, once per test process.
inline const run_output& linux_run() {
    static const run_output r = run(run_env() + "qemu-ppc64 -0 " + k_boot_path + " " + KT_DEMO_LINUX);
    return r;
}

}  // namespace demo

class Demo : public ::testing::Test {
protected:
    void SetUp() override {
        if (!KT_DEMO_IN_KESTRUNE) GTEST_SKIP() << "the application is built for the game's executable";
    }
};
