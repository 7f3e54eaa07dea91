// The game in a real window, under an X server of the test's own (Xvfb):
// the demo booted with "play" runs on after its checks, reading port 0,
// while the test sees the window through the server's screenshots (xwd)
// and drives it with the server's keys and mouse (XTest).
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb/stb_image.h>

#include "demo_run.h"
#include "input/telvoro_touch.h"
#include "platform/host_prefs.h"
#include "xdisplay.h"

namespace {

using namespace demo;

// The application as a process whose output is read as it comes.
class live_app {
public:
    explicit live_app(const std::string& cmd) {
        int fds[2];
        if (pipe(fds) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(fds[0]);
            dup2(fds[1], 1);
            dup2(fds[1], 2);
            execl("/bin/sh", "sh", "-c", cmd.c_str(), (char*)nullptr);
            _exit(127);
        }
        close(fds[1]);
        reader_ = std::thread([this, fd = fds[0]] {
            char buf[4096];
            ssize_t n;
            while ((n = read(fd, buf, sizeof buf)) > 0) {
                std::lock_guard<std::mutex> g(mu_);
                text_.append(buf, (size_t)n);
                cv_.notify_all();
            }
            close(fd);
            std::lock_guard<std::mutex> g(mu_);
            closed_ = true;
            cv_.notify_all();
        });
    }
    ~live_app() {
        if (pid_ > 0 && !waited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (reader_.joinable()) reader_.join();
    }
    // Waits until the output holds `line` after offset `from` (a cap only
    // bounds a hang); its offset, npos when it did not come.
    size_t wait_for(const std::string& line, size_t from = 0, std::chrono::seconds cap = std::chrono::seconds(120)) {
        std::unique_lock<std::mutex> g(mu_);
        size_t at = std::string::npos;
        cv_.wait_for(g, cap, [&] {
            at = text_.find(line, from);
            return at != std::string::npos || closed_;
        });
        return text_.find(line, from);
    }
    size_t size() {
        std::lock_guard<std::mutex> g(mu_);
        return text_.size();
    }
    std::string text() {
        std::lock_guard<std::mutex> g(mu_);
        return text_;
    }
    // The exit status once the process has ended.
    int status() {
        int st = 0;
        waitpid(pid_, &st, 0);
        waited_ = true;
        if (reader_.joinable()) reader_.join();
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }

private:
    pid_t pid_ = -1;
    bool waited_ = false;
    std::thread reader_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::string text_;
    bool closed_ = false;
};

constexpr const char* k_title = "kestrune demo";
constexpr const char* k_playing = "[demo] play: reading port 0 until the system asks the game to exit";

class GameWindowTest : public Demo {
protected:
    kt::XDisplay x;
    temp_folder prefs{"kestrune-window-prefs"};
    temp_folder runtime{"kestrune-window-runtime"};
    void SetUp() override {
        Demo::SetUp();
        if (IsSkipped()) return;
        DEMO_SKIP_UNDER_TSAN("a window's run under ThreadSanitizer outlasts the demo's bounded waits");
        ASSERT_FALSE(x.name().empty()) << "Xvfb did not start";
    }
    // Changes a row of the run's preferences.
    void set(const std::string& assignment) {
        ASSERT_EQ(run("XDG_CONFIG_HOME=" + prefs.path + " " + KT_KESTRUNE + " --set " + assignment).status, 0);
    }
    std::string window_command(const std::string& env = "", const std::string& argv = "play") {
        return app_command(prefs.path, "DISPLAY=" + x.name() + " XDG_RUNTIME_DIR=" + runtime.path + " PS3_ARGV='" +
                                           argv + "' SDL_AUDIODRIVER=dummy " + env);
    }
    // Screenshots until `ok` holds of one (a cap only bounds a hang).
    template <class F>
    kt::screenshot shot_when(Window w, F ok) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        kt::screenshot s = x.shot(w);
        while (!ok(s) && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            s = x.shot(w);
        }
        return s;
    }
};

// Where the touch overlay puts a control in a window of that size, with
// the run's preferences.
host_rect overlay_place(const std::string& prefs, double width, double height, const std::string& which) {
    kt::set_switch("XDG_CONFIG_HOME", prefs.c_str());
    host_prefs_reload();
    TelvoroTouchOverlay overlay({0, 0, width, height});
    host_view_layout_if_needed(overlay.view());
    host_view* v = which == "gear" ? overlay.gearButton()->view() : overlay.crossButton()->view();
    return host_view_convert_rect(v, v->bounds, overlay.view());
}

// The last picture a headless run wrote (RGB).
kt::screenshot last_headless_picture(const std::string& dir) {
    kt::screenshot s;
    const std::vector<std::string> names = frame_pictures(dir);
    if (names.empty()) return s;
    int comp = 0;
    uint8_t* px = stbi_load((dir + "/" + names.back()).c_str(), &s.width, &s.height, &comp, 3);
    if (px) s.rgb.assign(px, px + (size_t)s.width * s.height * 3);
    stbi_image_free(px);
    return s;
}

// The draw road's frame in the window at the window's size is the headless
// run's last picture, pixel for pixel; at 1000 x 1000 it is letterboxed
// with its aspect kept; the window's close ends the game as a quit does,
// here a game that registered no system callback, so the host ends it.
TEST_F(GameWindowTest, ShowsTheHeadlessPictureThenLetterboxesItAndClosesLikeAQuit) {
    set("touchVisible=off");
    const temp_folder pictures("kestrune-window-pictures");
    run_output headless;
    std::thread reference([&] {
        headless = run(app_command(prefs.path, "KESTRUNE_METAL_HEADLESS=1 KESTRUNE_FRAME_PNG=" + pictures.path));
    });
    live_app app(window_command("", "play;no-callback"));
    const size_t playing = app.wait_for(k_playing);
    reference.join();
    ASSERT_NE(playing, std::string::npos) << app.text();
    ASSERT_EQ(headless.status, 0) << headless.text;
    const kt::screenshot want = last_headless_picture(pictures.path);
    ASSERT_EQ(want.width, 1280);
    const Window w = x.wait_for(k_title);
    ASSERT_NE(w, 0u);
    x.move_resize(w, 0, 0, 1280, 720);
    // The gear stays over the picture when the controls are hidden (its
    // outline straddles its bounds).
    const host_rect gear = host_rect_inset(overlay_place(prefs.path, 1280, 720, "gear"), 2, 2);
    auto same_but_the_gear = [&](const kt::screenshot& s) {
        if (s.width != want.width || s.height != want.height) return false;
        for (int y = 0; y < s.height; y++)
            for (int x = 0; x < s.width; x++)
                if (!host_rect_contains(gear, {x + 0.5, y + 0.5}) && s.at(x, y) != want.at(x, y)) return false;
        return true;
    };
    const kt::screenshot got = shot_when(w, same_but_the_gear);
    ASSERT_EQ(got.width, 1280);
    EXPECT_EQ(got.at(640, 360), 0xE0A040u) << "the triangle";
    EXPECT_EQ(got.at(960 + 32, 64 + 32), 0x0000C0u) << "the quad's first texel";
    EXPECT_TRUE(same_but_the_gear(got)) << "the window differs from the headless picture";

    // 1000 x 1000: the 16:9 picture fills the width, 562.5 rows from 218.75.
    x.move_resize(w, 0, 0, 1000, 1000);
    const kt::screenshot boxed = shot_when(w, [](const kt::screenshot& s) {
        return s.width == 1000 && s.height == 1000 && s.at(500, 100) == 0 && s.at(500, 500) == 0xE0A040u;
    });
    ASSERT_EQ(boxed.width, 1000);
    ASSERT_EQ(boxed.height, 1000);
    int top = -1, bottom = -1;
    for (int y = 0; y < 1000; y++)
        if (boxed.at(4, y) != 0) {
            if (top < 0) top = y;
            bottom = y;
        }
    EXPECT_EQ(top, 219);
    EXPECT_EQ(bottom, 780);
    EXPECT_NEAR(1000.0 / (bottom - top + 1), 16.0 / 9, 0.01);
    EXPECT_EQ(boxed.at(500, 100), 0u) << "a black bar above";
    EXPECT_EQ(boxed.at(500, 900), 0u) << "a black bar below";
    EXPECT_EQ(boxed.at(4, 230), 0x102030u) << "the clear colour at the picture's edge";
    // Texel (3, 3)'s block centre, scaled by 1000 / 1280.
    EXPECT_EQ(boxed.at(int((960 + 3 * 64 + 32) * 0.78125), int(218.75 + (64 + 3 * 64 + 32) * 0.78125)), 0xC0C0C0u);

    const size_t before_close = app.size();
    x.close_window(w);
    EXPECT_EQ(app.status(), 0) << app.text();
    const std::string text = app.text();
    EXPECT_NE(text.find("[demo] done: every check held"), std::string::npos) << text;
    EXPECT_NE(text.find("[launcher] the window closing: the game is asked to exit", before_close), std::string::npos)
        << text;
    EXPECT_NE(text.find("[launcher] Exit request sent to 0 system callback(s)", before_close), std::string::npos)
        << text;
    EXPECT_NE(text.find("[launcher] ended by the window closing (exit 0)", before_close), std::string::npos) << text;
}

// The window's keys and the mouse on the touch overlay's cross button
// reach the game as cellPadGetData's button word; a hidden window presents
// nothing while the game runs on; Escape and the quick menu's Quit Game
// end the game.
TEST_F(GameWindowTest, KeysAndTheMouseReachTheGameAndTheQuickMenuQuits) {
    live_app app(window_command());
    ASSERT_NE(app.wait_for(k_playing), std::string::npos) << app.text();
    const Window w = x.wait_for(k_title);
    ASSERT_NE(w, 0u);
    x.move_resize(w, 0, 0, 1280, 720);
    size_t from = app.size();
    x.point(w, 640, 360);
    x.key("z", true);
    EXPECT_NE(app.wait_for("[demo] play: buttons 0x4000", from), std::string::npos) << app.text();
    from = app.size();
    x.key("Up", true);
    EXPECT_NE(app.wait_for("[demo] play: buttons 0x4010", from), std::string::npos) << app.text();
    from = app.size();
    x.key("z", false);
    x.key("Up", false);
    EXPECT_NE(app.wait_for("[demo] play: buttons 0x0000", from), std::string::npos) << app.text();

    const host_rect r = overlay_place(prefs.path, 1280, 720, "cross");
    from = app.size();
    x.point(w, int(r.x + r.w / 2), int(r.y + r.h / 2));
    x.button(true);
    EXPECT_NE(app.wait_for("[demo] play: buttons 0x4000", from), std::string::npos) << app.text();
    from = app.size();
    x.button(false);
    EXPECT_NE(app.wait_for("[demo] play: buttons 0x0000", from), std::string::npos) << app.text();

    // Hidden: no presents, and the frame clock goes on.
    from = app.size();
    x.hide(w, true);
    const size_t hidden = app.wait_for("[window] minimised: no presents, the game runs on", from);
    EXPECT_NE(hidden, std::string::npos) << app.text();
    EXPECT_NE(app.wait_for("[FRAME] ", hidden), std::string::npos) << app.text();
    x.hide(w, false);
    EXPECT_NE(app.wait_for("[window] shown again", hidden), std::string::npos) << app.text();

    // Escape, then the entry above Close: Quit Game.
    x.point(w, 640, 360);
    x.key("Escape", true);
    x.key("Escape", false);
    for (const char* k : {"Up", "Up"}) {
        x.key(k, true);
        x.key(k, false);
    }
    from = app.size();
    x.key("z", true);
    x.key("z", false);
    x.key("Return", true);
    x.key("Return", false);
    EXPECT_EQ(app.status(), 0) << app.text();
    const std::string text = app.text();
    EXPECT_EQ(text.find("[demo] play: buttons", from), std::string::npos) << "the menu took the keys";
    EXPECT_NE(text.find("[launcher] Quit Game: the game is asked to exit", from), std::string::npos) << text;
    EXPECT_NE(text.find("[demo] play: the system asked the game to exit", from), std::string::npos) << text;
    EXPECT_NE(text.find("[demo] done: every check held"), std::string::npos) << text;
}

// Where frames come from the CPU executor, SDL's renderer shows them: the
// clear colour (that executor rasterises no guest draws).
TEST_F(GameWindowTest, TheCpuExecutorsFramesGoThroughSdlsRenderer) {
    set("touchVisible=off");
    live_app app(window_command("KESTRUNE_MTL_EXECUTOR=cpu"));
    ASSERT_NE(app.wait_for(k_playing), std::string::npos) << app.text();
    EXPECT_NE(app.text().find("\"" + std::string(k_title) + "\" through renderer"), std::string::npos) << app.text();
    const Window w = x.wait_for(k_title);
    ASSERT_NE(w, 0u);
    x.move_resize(w, 0, 0, 1280, 720);
    const kt::screenshot s = shot_when(w, [](const kt::screenshot& s) { return s.width == 1280 && s.at(640, 360) == 0x102030u; });
    EXPECT_EQ(s.at(4, 4), 0x102030u);
    EXPECT_EQ(s.at(640, 360), 0x102030u);
    x.close_window(w);
    EXPECT_EQ(app.status(), 0) << app.text();
}

}  // namespace
