// The demo's movie road: the movie of its folder played through cellSail to
// the end on the native plane.
#include <cstdlib>
#include <string>
#include <vector>

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb/stb_image.h>

#include "demo_run.h"

namespace {

using namespace demo;

TEST_F(Demo, MovieRoadPlaysItsMovieToTheEnd) {
    const run_output& r = demo_run();
    EXPECT_EQ(lines_with(r.text, "[demo] movie:"),
              (std::vector<std::string>{
                  "[demo] movie: 320x180, events 3:3 2:2 3:4 3:5 2:10 3:6 3:7 3:4 3:8 2:3 3:2"}))
        << r.text;
    EXPECT_NE(r.text.find("[video] open x-cell-fs:///dev_bdvd/PS3_GAME/USRDIR/movie/demo.mp4 320x180 (native plane)\n"),
              std::string::npos)
        << r.text;
}

// ffmpeg's decode of the road's movie: 320 x 180 RGBA frames.
std::vector<std::string> ffmpeg_frames(const std::string& movie) {
    FILE* p = popen(("ffmpeg -nostdin -loglevel error -i " + movie + " -f rawvideo -pix_fmt rgba -").c_str(), "r");
    std::string bytes;
    char buf[65536];
    size_t n;
    while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) bytes.append(buf, n);
    if (p) pclose(p);
    std::vector<std::string> frames;
    const size_t frame = 320 * 180 * 4;
    for (size_t at = 0; at + frame <= bytes.size(); at += frame) frames.push_back(bytes.substr(at, frame));
    return frames;
}

// How far a 1280 x 720 picture is from a movie frame shown over all of it:
// the mean difference per channel of the picture's pixels at the centres of
// the frame's pixels (each a 4 x 4 cell), which bilinear scaling leaves
// within a fraction of the neighbours'.
double distance(const uint8_t* rgba, const std::string& frame) {
    double sum = 0;
    for (int y = 0; y < 180; y++)
        for (int x = 0; x < 320; x++)
            for (int c = 0; c < 3; c++) {
                const uint8_t* p = rgba + ((size_t)(4 * y + 2) * 1280 + 4 * x + 2) * 4;
                sum += std::abs((int)p[c] - (int)(uint8_t)frame[((size_t)y * 320 + x) * 4 + c]);
            }
    return sum / (320.0 * 180 * 3);
}

// The movie shows in the headless pictures: written as its frames come
// (those that come while one is written make one picture), each one a
// frame ffmpeg decodes, in order, over the whole picture (16:9 into 16:9);
// after the movie the pictures are the game's.
TEST_F(Demo, MovieRoadsFramesShowInTheHeadlessPictures) {
    DEMO_SKIP_UNDER_TSAN(k_pictures_outlast_waits);
    const temp_folder dir("kestrune-demo-movie-pictures");
    const run_output r = run(app_command(prefs_root(), "KESTRUNE_METAL_HEADLESS=1 KESTRUNE_FRAME_PNG=" + dir.path));
    ASSERT_EQ(r.status, 0) << r.text;
    const std::vector<std::string> frames = ffmpeg_frames(game_root() + "/PS3_GAME/USRDIR/movie/demo.mp4");
    ASSERT_EQ(frames.size(), 25u);
    std::vector<int> shown;  // the movie frame each movie picture is
    int after_movie = -1;    // pictures after the last movie picture
    for (const std::string& name : frame_pictures(dir.path)) {
        int w = 0, h = 0, comp = 0;
        uint8_t* px = stbi_load((dir.path + "/" + name).c_str(), &w, &h, &comp, 4);
        ASSERT_NE(px, nullptr) << name;
        ASSERT_EQ(w, 1280);
        int best = -1;
        double best_d = 1e9;
        for (size_t k = 0; k < frames.size(); k++) {
            const double d = distance(px, frames[k]);
            if (d < best_d) best_d = d, best = (int)k;
        }
        if (best_d < 2.0) {
            shown.push_back(best);
            after_movie = 0;
        } else if (after_movie >= 0) {
            after_movie++;
        }
        stbi_image_free(px);
    }
    ASSERT_FALSE(shown.empty()) << "no picture shows the movie";
    for (size_t i = 1; i < shown.size(); i++) EXPECT_LT(shown[i - 1], shown[i]) << "picture " << i;
    EXPECT_GT(after_movie, 0) << "the game's pictures again after the movie";
}

// Linux has no movie player: its build says so on a line of its own.
TEST_F(Demo, MovieRoadIsNotServedOnLinux) {
    EXPECT_EQ(lines_with(linux_run().text, "[demo] movie:"),
              (std::vector<std::string>{"[demo] movie: no movie player here"}))
        << linux_run().text;
}

}  // namespace
