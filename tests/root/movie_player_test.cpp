// The movie player over FFmpeg: fixtures made with the ffmpeg command line
// at test time, opened from the host and out of a mounted game image,
// decoded onto the plane and compared with ffmpeg's own decode.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app/movie_player.h"
#include "fresh_process.h"
#include "kit.h"
#include "platform/host_queue.h"
#include "romfs_tree.h"
#include "runtime/hle/audio/cellAudio.h"
#include "runtime/hle/fs/romfs.h"
#include "waits.h"

namespace {

constexpr uint32_t NOT_INIT = 0x80610701, TOO_BIG = 0x80610702;

// Runs a shell command; its standard output.
std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    EXPECT_EQ(pclose(p), 0) << cmd;
    return out;
}

const char k_op[] =
    "-f lavfi -i testsrc2=size=320x180:rate=25:duration=1 -f lavfi -i sine=frequency=440:duration=1 "
    "-c:v libx264 -pix_fmt yuv420p -c:a aac -shortest";

// Makes `file` in `dir` with ffmpeg's arguments; its path.
std::string make_movie(const std::string& dir, const std::string& file, const std::string& args) {
    const std::string path = dir + "/" + file;
    run("ffmpeg -nostdin -loglevel error -y " + args + " " + path);
    return path;
}

std::string read_bytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

class Movie : public ::testing::Test {
protected:
    kt::TempDir tmp;
    movie_video* m = nullptr;
    void SetUp() override {
        kt::set_switch("XDG_CACHE_HOME", (tmp.path() + "/cache").c_str());
        m = movie_video_create();
    }
    void TearDown() override {
        movie_video_destroy(m);
        telvoro_ios_set_mute(0);  // the process's mute, as at its start
        telvoro_ios_sync_movie_mute(0);
    }
    uint32_t open(const std::string& path, uint32_t* w = nullptr, uint32_t* h = nullptr) {
        uint32_t ww = 0, hh = 0;
        const uint32_t r = movie_video_open(m, path.c_str(), &ww, &hh);
        if (w) *w = ww;
        if (h) *h = hh;
        return r;
    }
    std::string cache() const { return tmp.path() + "/cache/kestrune/Telvoro/current_movie.mp4"; }
};

TEST_F(Movie, PlaysToTheEndAndTheLastFrameIsFfmpegsOwn) {
    const std::string op = make_movie(tmp.path(), "op.mp4", k_op);
    uint32_t w = 0, h = 0;
    ASSERT_EQ(open(op, &w, &h), 0u);
    EXPECT_EQ(w, 320u);
    EXPECT_EQ(h, 180u);
    EXPECT_FALSE(movie_video_take_finished(m));
    EXPECT_EQ(telvoro_ios_movie_active(), 0);
    movie_video_start(m);
    EXPECT_EQ(telvoro_ios_movie_active(), 1);
    ASSERT_TRUE(kt::eventually([&] { return movie_plane_frames() > 0; }));
    ASSERT_TRUE(kt::eventually([&] { return movie_video_take_finished(m); }));
    EXPECT_FALSE(movie_video_take_finished(m));
    EXPECT_EQ(telvoro_ios_movie_active(), 0);
    std::vector<uint8_t> rgba;
    EXPECT_EQ(movie_plane_frames(&rgba, &w, &h), 25u);
    EXPECT_EQ(w, 320u);
    const std::string want = run("ffmpeg -nostdin -loglevel error -i " + op +
                                 " -vf \"select=eq(n\\,24)\" -fps_mode passthrough -f rawvideo -pix_fmt rgba -");
    ASSERT_EQ(want.size(), 320u * 180u * 4u);
    EXPECT_TRUE(std::string(rgba.begin(), rgba.end()) == want) << "the plane's last frame differs";
    movie_video_close(m);
    EXPECT_FALSE(movie_video_take_finished(m));
}

// A clock that moves only when the test says.
std::chrono::steady_clock::time_point g_clock_base;
std::atomic<int64_t> g_clock_ms{0};
std::chrono::steady_clock::time_point test_clock() { return g_clock_base + std::chrono::milliseconds(g_clock_ms.load()); }

// An MPEG-TS stream's time stamps start at about 1.4 s: the clock counts
// from the first frame's, so that frame shows at once and two seconds of
// movie take two seconds.
TEST_F(Movie, TheClockStartsAtTheFirstFramesTimeStamp) {
    const std::string ts = make_movie(tmp.path(), "op.ts",
                                      "-f lavfi -i testsrc2=size=160x90:rate=25:duration=2 -c:v mpeg2video "
                                      "-output_ts_offset 1.48 -f mpegts");
    g_clock_base = std::chrono::steady_clock::now();
    g_clock_ms = 0;
    movie_set_clock(test_clock);
    ASSERT_EQ(open(ts), 0u);
    movie_video_start(m);
    EXPECT_TRUE(kt::eventually([&] { return movie_plane_frames() == 1; })) << "no first frame while the clock stands";
    g_clock_ms = 1000;
    EXPECT_TRUE(kt::eventually([&] { return movie_plane_frames() >= 25; }));
    EXPECT_FALSE(movie_video_take_finished(m)) << "half of it played";
    g_clock_ms = 2000;
    EXPECT_TRUE(kt::eventually([&] { return movie_video_take_finished(m); })) << "two seconds of movie in two";
    EXPECT_EQ(movie_plane_frames(), 50u);
    movie_video_close(m);
    movie_set_clock(nullptr);
}

TEST_F(Movie, RefusesFilesWithoutVideoAndOversizedVideo) {
    struct {
        const char* file;
        const char* args;
        uint32_t result;
    } const k_cases[] = {
        {"sound.m4a", "-f lavfi -i sine=frequency=440:duration=1 -c:a aac", NOT_INIT},
        {"wide.mkv", "-f lavfi -i color=size=8194x16:rate=1:duration=1 -vf scale=8193:16,format=rgb24 -c:v ffv1", TOO_BIG},
        {"tall.mkv", "-f lavfi -i color=size=16x8194:rate=1:duration=1 -vf scale=16:8193,format=rgb24 -c:v ffv1", TOO_BIG},
        {"edge.mkv", "-f lavfi -i color=size=8192x16:rate=1:duration=1 -c:v ffv1", 0},
    };
    for (const auto& c : k_cases) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(open(make_movie(tmp.path(), c.file, c.args)), c.result);
    }
    EXPECT_EQ(open(tmp.path() + "/missing.mp4"), NOT_INIT);
}

TEST_F(Movie, OpenedWhileMutedStartsMutedAndFollowsTheSwitch) {
    const std::string op = make_movie(tmp.path(), "op.mp4", k_op);
    telvoro_ios_set_mute(1);
    ASSERT_EQ(open(op), 0u);
    EXPECT_TRUE(movie_video_muted(m));
    movie_video_start(m);
    telvoro_ios_sync_movie_mute(0);
    EXPECT_FALSE(movie_video_muted(m));
    telvoro_ios_sync_movie_mute(1);
    EXPECT_TRUE(movie_video_muted(m));
}

// The movie's sound on SDL2's disk driver, alone in its process: sox's
// statistics of what the device received (its left channel).
std::string play_sound_and_stat(movie_video* m, const std::string& dir) {
    const std::string raw = dir + "/sound.raw";
    kt::set_switch("SDL_AUDIODRIVER", "disk");
    kt::set_switch("SDL_DISKAUDIOFILE", raw.c_str());
    uint32_t w = 0, h = 0;
    EXPECT_EQ(movie_video_open(m, make_movie(dir, "op.mp4", k_op).c_str(), &w, &h), 0u);
    movie_video_start(m);
    EXPECT_TRUE(kt::eventually([&] { return movie_video_take_finished(m); }));
    movie_video_close(m);
    return run("sox -t raw -r 48000 -e signed -b 16 -c 2 " + raw + " -n remix 1 stat 2>&1");
}

TEST_F(Movie, SoundPlaysItsTone) {
    KT_NEEDS_FRESH_PROCESS("SDL_AUDIODRIVER, read as SDL's audio starts");
    const std::string stat = play_sound_and_stat(m, tmp.path());
    const size_t at = stat.find("Rough   frequency:");
    ASSERT_NE(at, std::string::npos) << stat;
    const double hz = atof(stat.c_str() + at + 18);
    EXPECT_NEAR(hz, 440.0, 440.0 * 0.03) << stat;
}

TEST_F(Movie, MutedSoundIsSilent) {
    KT_NEEDS_FRESH_PROCESS("SDL_AUDIODRIVER, read as SDL's audio starts");
    telvoro_ios_set_mute(1);
    const std::string stat = play_sound_and_stat(m, tmp.path());
    const size_t at = stat.find("Maximum amplitude:");
    ASSERT_NE(at, std::string::npos) << stat;
    EXPECT_EQ(atof(stat.c_str() + at + 18), 0.0) << stat;
}

TEST_F(Movie, PausedMovieDoesNotEnd) {
    const std::string op = make_movie(tmp.path(), "op.mp4", k_op);
    ASSERT_EQ(open(op), 0u);
    movie_video_start(m);
    movie_video_pause(m, true);
    const uint32_t frames = movie_plane_frames();
    // Bounded: a paused movie presents at most the frame it was on.
    EXPECT_FALSE(kt::eventually([&] { return movie_plane_frames() > frames + 1; }, std::chrono::milliseconds(1500)));
    EXPECT_FALSE(movie_video_take_finished(m));
    movie_video_pause(m, false);
    EXPECT_TRUE(kt::eventually([&] { return movie_video_take_finished(m); }));
}

// The movie layer on the game surface: while a movie shows, its picture is
// drawn onto the surface's pictures fitted with its aspect kept (here 16:9
// into 4:3, bars above and below left as they were), and the observer
// hears of each frame and of the picture's going.
TEST_F(Movie, ThePlaneDrawsItsPictureFittedOntoTheSurface) {
    static std::atomic<int> s_changes{0};
    movie_plane_set_observer([](void*) { s_changes++; }, nullptr);
    const std::string still = make_movie(tmp.path(), "still.mkv",
                                         "-f lavfi -i color=c=0x3366CC:size=32x18:rate=10:duration=1 -c:v ffv1");
    std::vector<uint8_t> picture(64 * 48 * 4, 7);
    EXPECT_FALSE(movie_plane_draw(picture.data(), 64, 48)) << "no movie yet";
    ASSERT_EQ(open(still), 0u);
    movie_video_start(m);
    ASSERT_TRUE(kt::eventually([&] { return movie_plane_picture(nullptr, nullptr, nullptr); }));
    // The observer hears of the picture after it is there.
    EXPECT_TRUE(kt::eventually([&] { return s_changes.load() > 0; }));
    ASSERT_TRUE(movie_plane_draw(picture.data(), 64, 48));
    auto at = [&](int x, int y) { return std::vector<uint8_t>(&picture[(y * 64 + x) * 4], &picture[(y * 64 + x) * 4 + 4]); };
    EXPECT_EQ(at(0, 5), (std::vector<uint8_t>{7, 7, 7, 7})) << "the bar above";
    EXPECT_EQ(at(63, 42), (std::vector<uint8_t>{7, 7, 7, 7})) << "the bar below";
    // The movie's colour, within a step of its YUV round trip.
    const std::vector<uint8_t> c = at(32, 24);
    EXPECT_NEAR(c[0], 0x33, 3);
    EXPECT_NEAR(c[1], 0x66, 3);
    EXPECT_NEAR(c[2], 0xCC, 3);
    EXPECT_EQ(c[3], 0xFF);
    EXPECT_EQ(at(0, 6)[3], 0xFF) << "its first row";
    EXPECT_EQ(at(63, 41)[3], 0xFF) << "its last row";
    ASSERT_TRUE(kt::eventually([&] { return movie_video_take_finished(m); }, std::chrono::seconds(20)));
    EXPECT_FALSE(movie_plane_picture(nullptr, nullptr, nullptr));
    EXPECT_FALSE(movie_plane_draw(picture.data(), 64, 48));
    EXPECT_TRUE(kt::eventually([&] { return s_changes.load() >= 2; })) << "a frame and the going";
    movie_video_close(m);
    movie_plane_set_observer(nullptr, nullptr);
}

// A movie in the game image is copied to the cache file and played there.
class ImageMovie : public Movie {
protected:
    std::string a_bytes, b_bytes;
    void mount(std::vector<romfs_node> top) {
        std::string err;
        ASSERT_EQ(romfs_write_image(romfs_tree::dir("", std::move(top)), tmp.path() + "/game.img", &err), 0) << err;
        ASSERT_EQ(telvoro_ios_romfs_mount((tmp.path() + "/game.img").c_str()), 0);
    }
    void SetUp() override {
        Movie::SetUp();
        a_bytes = read_bytes(make_movie(tmp.path(), "a.mp4", k_op));
        b_bytes = read_bytes(make_movie(tmp.path(), "b.mkv", "-f lavfi -i color=size=64x32:rate=5:duration=1 -c:v ffv1"));
    }
    void TearDown() override {
        telvoro_ios_romfs_unmount();
        Movie::TearDown();
    }
};

TEST_F(ImageMovie, CopiesTheEntryOnceWhileTheCacheHoldsIt) {
    using namespace romfs_tree;
    mount({dir("PS3_GAME", {dir("USRDIR", {dir("movie", {file("op.mp4", a_bytes)})})})});
    const std::string host = tmp.path() + "/nowhere/cache/PS3_GAME/USRDIR/movie/op.mp4";
    uint32_t w = 0;
    ASSERT_EQ(open(host, &w), 0u);
    EXPECT_EQ(w, 320u);
    EXPECT_EQ(read_bytes(cache()), a_bytes);
    // Marked so that a second copy would show.
    std::filesystem::last_write_time(cache(), std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
    const auto stamp = std::filesystem::last_write_time(cache());
    ASSERT_EQ(open(host, &w), 0u);
    EXPECT_EQ(std::filesystem::last_write_time(cache()), stamp);
}

TEST_F(ImageMovie, PathWithoutGameFolderTriesTheEntryWithAndWithoutIt) {
    using namespace romfs_tree;
    mount({dir("USRDIR", {file("b.mkv", b_bytes)}),
           dir("PS3_GAME", {dir("USRDIR", {file("a.mp4", a_bytes)})})});
    uint32_t w = 0;
    ASSERT_EQ(open(tmp.path() + "/x/USRDIR/a.mp4", &w), 0u);
    EXPECT_EQ(w, 320u);
    ASSERT_EQ(open(tmp.path() + "/x/USRDIR/b.mkv", &w), 0u);
    EXPECT_EQ(w, 64u);
    EXPECT_EQ(read_bytes(cache()), b_bytes);
    EXPECT_EQ(movie_image_entry("/a/USRDIR/m/x.mp4"), "PS3_GAME/USRDIR/m/x.mp4");
    EXPECT_EQ(movie_image_entry("/a/PS3_GAME/USRDIR/x.mp4"), "PS3_GAME/USRDIR/x.mp4");
    EXPECT_EQ(movie_image_entry("/a/movie/x.mp4"), "");
}

// Movie A fills the cache; movie B's copy fails: B is refused, A does not
// play in its place.
TEST_F(ImageMovie, FailedCopyDoesNotPlayTheCachedMovie) {
    using namespace romfs_tree;
    mount({dir("PS3_GAME", {dir("USRDIR", {file("a.mp4", a_bytes)})})});
    ASSERT_EQ(open(tmp.path() + "/x/PS3_GAME/USRDIR/a.mp4"), 0u);
    EXPECT_EQ(open(tmp.path() + "/x/PS3_GAME/USRDIR/b.mp4"), NOT_INIT);
    EXPECT_EQ(read_bytes(cache()), a_bytes);
    EXPECT_FALSE(movie_video_take_finished(m));
}

// Operations wait for the main queue: while it is busy, an open from
// another thread does not return; once it frees, the open completes.
TEST(MovieQueue, OperationsRunOnTheMainQueue) {
    kt::TempDir tmp;
    const std::string op = make_movie(tmp.path(), "op.mp4", k_op);
    host_semaphore gate;
    host_semaphore_init(&gate, 0);
    host_main_queue_post([](void* g) { host_semaphore_wait(static_cast<host_semaphore*>(g)); }, &gate);
    movie_video* m = movie_video_create();
    std::atomic<int> opened{-1};
    uint32_t w = 0, h = 0;
    std::thread caller([&] { opened = (int)movie_video_open(m, op.c_str(), &w, &h); });
    EXPECT_FALSE(kt::eventually([&] { return opened.load() != -1; }, std::chrono::milliseconds(300)));
    host_semaphore_signal(&gate);
    EXPECT_TRUE(kt::eventually([&] { return opened.load() == 0; }));
    caller.join();
    // From the main thread itself the operations run inline.
    host_main_queue_post_sync([](void* u) { movie_video_close(static_cast<movie_video*>(u)); }, m);
    movie_video_destroy(m);
    host_semaphore_destroy(&gate);
}

}  // namespace
