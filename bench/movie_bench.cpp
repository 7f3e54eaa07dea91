// A 1280x720 movie decoded and presented onto the movie plane (unpaced, so
// frames go up as fast as they decode), against a bare libavcodec decode
// loop of the same file with the same decoder settings.
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "app/movie_player.h"
#include "kit/ratio.h"

namespace {

// Both benchmarks decode one generated clip from start to end per iteration, with opening and
// closing inside the timed loop. One drives the movie player and polls until it reports the end;
// the other feeds packets to libavcodec directly and discards the frames. Each checks its frame
// count against kFrames, so a run that loses frames is reported as an error and not as a fast
// time.
constexpr uint32_t kFrames = 50;

// Encoded on the first call and kept for the process; an empty path means that the directory or
// the ffmpeg run failed, and both benchmarks then skip.
const std::string& fixture() {
    static const std::string path = [] {
        char tmpl[] = "/tmp/kestrune-movie-bench-XXXXXX";
        if (!mkdtemp(tmpl)) return std::string();
        const std::string p = std::string(tmpl) + "/hd.mp4";
        // 25 frames a second for 2 seconds give the 50 of kFrames, so the two have to change
        // together.
        const std::string cmd = "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=1280x720:rate=25:duration=2 "
                                "-c:v libx264 -pix_fmt yuv420p " + p;
        return system(cmd.c_str()) == 0 ? p : std::string();
    }();
    return path;
}

void BM_movie_plane(benchmark::State& state) {
    if (fixture().empty()) return state.SkipWithError("no fixture (ffmpeg)");
    movie_video* m = movie_video_create();
    for (auto _ : state) {
        uint32_t w = 0, h = 0;
        if (movie_video_open(m, fixture().c_str(), &w, &h) != 0) return state.SkipWithError("open failed");
        movie_video_set_paced(m, false);
        // Only the difference counts, as the counter is not reset here: 100 before and 150 after
        // is 50. It is read before the start so that no early frame is missed.
        const uint32_t before = movie_plane_frames();
        movie_video_start(m);
        while (!movie_video_take_finished(m)) std::this_thread::sleep_for(std::chrono::microseconds(50));
        if (movie_plane_frames() - before != kFrames) return state.SkipWithError("frames missing");
        movie_video_close(m);
    }
    movie_video_destroy(m);
}

void BM_avcodec_decode(benchmark::State& state) {
    if (fixture().empty()) return state.SkipWithError("no fixture (ffmpeg)");
    for (auto _ : state) {
        AVFormatContext* fmt = nullptr;
        if (avformat_open_input(&fmt, fixture().c_str(), nullptr, nullptr) < 0 ||
            avformat_find_stream_info(fmt, nullptr) < 0)
            return state.SkipWithError("open failed");
        const int vi = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        const AVCodec* codec = avcodec_find_decoder(fmt->streams[vi]->codecpar->codec_id);
        AVCodecContext* c = avcodec_alloc_context3(codec);
        avcodec_parameters_to_context(c, fmt->streams[vi]->codecpar);
        avcodec_open2(c, codec, nullptr);
        AVPacket* pkt = av_packet_alloc();
        AVFrame* f = av_frame_alloc();
        uint32_t frames = 0;
        // A packet may give no frame or several, so frames are taken until the decoder has none
        // ready.
        auto drain = [&] {
            while (avcodec_receive_frame(c, f) == 0) {
                frames++;
                av_frame_unref(f);
            }
        };
        while (av_read_frame(fmt, pkt) >= 0) {
            if (pkt->stream_index == vi && avcodec_send_packet(c, pkt) >= 0) drain();
            av_packet_unref(pkt);
        }
        // A null packet marks the end of the stream; without it, frames the decoder still holds
        // back would not come out and the count could fall short.
        avcodec_send_packet(c, nullptr);
        drain();
        av_frame_free(&f);
        av_packet_free(&pkt);
        avcodec_free_context(&c);
        avformat_close_input(&fmt);
        if (frames != kFrames) return state.SkipWithError("frames missing");
    }
}

}  // namespace

BENCHMARK(BM_avcodec_decode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_movie_plane)->Unit(benchmark::kMillisecond);
KESTRUNE_RATIO("1280x720 movie decoded onto the plane / bare avcodec decode loop", "BM_movie_plane",
               "BM_avcodec_decode");
KESTRUNE_BENCH_MAIN();
