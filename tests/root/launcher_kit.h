// What the launcher's tests share: a Documents folder and XDG folders of
// their own, game images packed by the image writer, a runner double that
// records what the guest thread saw, and the main queue run on the test's
// thread until the session ends.
#pragma once

#include <SDL.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "app/game_data.h"
#include "app/launcher_controller.h"
#include "app/launcher_prefs.h"
#include "child.h"
#include "kit.h"
#include "platform/host_folders.h"
#include "platform/host_prefs.h"
#include "platform/host_queue.h"
#include "romfs_tree.h"
#include "runtime/hle/fs/romfs.h"
#include "runtime/rsx/metal/telvoro_metal_layer.h"

// stb_image_write keeps its in-memory writer out of the header.
extern "C" unsigned char* stbi_write_png_to_mem(const unsigned char* pixels, int stride_bytes, int x, int y, int n,
                                                int* out_len);

namespace lk {

// Events of the game window as SDL hands them over.
inline SDL_Event key_event(SDL_Scancode sc, bool down, uint16_t mod = 0) {
    SDL_Event e{};
    e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
    e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
    e.key.keysym.scancode = sc;
    e.key.keysym.mod = mod;
    return e;
}
inline SDL_Event mouse_event(Uint32 type, double x, double y) {
    SDL_Event e{};
    e.type = type;
    if (type == SDL_MOUSEMOTION) {
        e.motion.x = (Sint32)x;
        e.motion.y = (Sint32)y;
    } else {
        e.button.button = SDL_BUTTON_LEFT;
        e.button.x = (Sint32)x;
        e.button.y = (Sint32)y;
    }
    return e;
}
// A press and release of one key.
inline void tap(LauncherController& c, SDL_Scancode sc) {
    c.handleWindowEvent(key_event(sc, true));
    c.handleWindowEvent(key_event(sc, false));
}

inline void write(const std::string& path, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// An executable of the accepted size whose bytes are not the accepted ones.
inline std::string impostor_elf() { return std::string(k_pal_elf_size, 'x'); }

// The accepted executable's bytes, when the build names the file.
inline std::string accepted_elf() {
#ifdef KT_PAL_ELF
    return kt::file_text(KT_PAL_ELF);
#else
    return "";
#endif
}

// A PNG file's bytes of a w x h RGBA picture (rows top down).
inline std::string png(int w, int h, const std::vector<uint8_t>& rgba) {
    int len = 0;
    unsigned char* bytes = stbi_write_png_to_mem(rgba.data(), w * 4, w, h, 4, &len);
    if (!bytes) return "";
    std::string out(reinterpret_cast<const char*>(bytes), (size_t)len);
    free(bytes);
    return out;
}

// The 2 x 1 icon the packed images carry: a red and a blue pixel.
inline const std::vector<uint8_t> k_icon_rgba = {0xFF, 0, 0, 0xFF, 0, 0, 0xFF, 0x80};

// A game image holding PS3_GAME with an EBOOT (and an icon when asked;
// `icon_bytes` empty: the 2 x 1 icon).
inline void pack_image(const std::string& out, const std::string& eboot, bool icon = true,
                       const std::string& icon_bytes = "") {
    using namespace romfs_tree;
    std::vector<romfs_node> game = {dir("USRDIR", {file("EBOOT.elf", eboot)})};
    if (icon) game.push_back(file("ICON0.PNG", icon_bytes.empty() ? png(2, 1, k_icon_rgba) : icon_bytes));
    romfs_node root = dir("", {dir("PS3_GAME", game)});
    std::string err;
    ASSERT_EQ(romfs_write_image(root, out, &err), 0) << err;
}

// What the runner double saw on the guest thread.
struct runner_record {
    std::atomic<int> calls{0};
    std::vector<std::string> argv;
    std::map<std::string, std::string> env;  // "<unset>" when unset
    std::string thread_name;
    bool actuator_set = false;  // while the runner ran
    bool layer_attached = false;
    int result = 0;
    pad_host_actuator_fn actuator = nullptr;  // as the services last set it
    std::atomic<int> ended{-1};                // the host's end of the game: its code
};

inline const char* const k_guest_vars[] = {"PS3_GAMEDATA_ROOT", "PS3_HDD0_ROOT", "PS3_HDD1_ROOT",
                                           "PS3_INTERNAL",      "PS3_VERBOSE",   "SPU_INTERP_UNLIFTED",
                                           "RSX_ACCUM_FRAME",   "GCM_FULL_FRAMES"};

inline int record_run(void* user, int argc, char** argv) {
    runner_record* r = static_cast<runner_record*>(user);
    for (int i = 0; i < argc; i++) r->argv.push_back(argv[i]);
    for (const char* v : k_guest_vars) {
        const char* text = getenv(v);
        r->env[v] = text ? text : "<unset>";
    }
    char name[32] = "";
    pthread_getname_np(pthread_self(), name, sizeof name);
    r->thread_name = name;
    r->actuator_set = r->actuator != nullptr;
    r->layer_attached = telvoro_metal_attached_layer() != nullptr;
    r->calls++;
    return r->result;
}

inline void record_actuator(void* user, pad_host_actuator_fn fn, void*) {
    static_cast<runner_record*>(user)->actuator = fn;
}

inline void record_end(void* user, int code, const char*) {
    runner_record* r = static_cast<runner_record*>(user);
    r->ended.store(code);
    r->ended.notify_all();
}

// Documents, Application Support and the preferences in folders of the
// test's own; the test's thread is the main queue's.
class LauncherTest : public ::testing::Test {
protected:
    kt::TempDir docs, xdg;
    runner_record record;
    guest_start_services services = {&record, record_run, record_actuator, record_end};

    void SetUp() override {
        kt::set_switch("XDG_CONFIG_HOME", (xdg.path() + "/config").c_str());
        kt::set_switch("XDG_DATA_HOME", (xdg.path() + "/data").c_str());
        kt::set_switch("XDG_CACHE_HOME", (xdg.path() + "/cache").c_str());
        host_folders_set_data(docs.path().c_str());
        host_prefs_reload();
        register_default_preferences();
        ASSERT_TRUE(host_main_queue_adopt());
    }
    void TearDown() override {
        // What the test left on the main queue runs now, not in the next test.
        host_main_queue_post([](void*) { host_main_queue_stop(); }, nullptr);
        host_main_queue_run();
        telvoro_ios_romfs_unmount();
    }

    std::string data_root() const { return xdg.path() + "/data/kestrune/support/Telvoro"; }
    std::string cache_elf() const { return data_root() + "/cache/PS3_GAME/USRDIR/EBOOT.elf"; }
    std::string game_folder() const { return docs.path() + "/game"; }

    // The scan's log.
    std::string scan(LauncherController& c, const void* sender = nullptr) {
        kt::StdCapture err(2);
        c.refresh_game_data(sender);
        return err.take();
    }
    // Runs the main queue until the session has ended; its result.
    int run_session(LauncherController& c) {
        int result = -1;
        c.onSessionEnded = [&result](int r) {
            result = r;
            host_main_queue_stop();
        };
        host_main_queue_run();
        return result;
    }
};

}  // namespace lk
