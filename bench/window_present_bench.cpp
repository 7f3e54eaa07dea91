// 600 frames at 60 Hz presented into the game window (an SDL2 window on an
// X server of the benchmark's own, Xvfb, through the Vulkan executor's
// swapchain on lavapipe) against the same frames presented headless into
// the offscreen target. A frame is what the renderer's present does to its
// output: a 1280x720 BGRA picture written into the target by the executor;
// the windowed one then goes through the layer to the window. Goal: at
// most 1.15x, every frame presented once: the window's count of presents
// with a new game picture equals the frames sent (none twice, none
// skipped). The frames unpaced show what a present costs on its own.
#include <chrono>
#include <cstdlib>
#include <memory>
#include <semaphore>
#include <string>
#include <thread>

#include "app/game_window.h"
#include "kit/ratio.h"
#include "platform/mtl.h"
#include "xdisplay.h"

namespace {

constexpr int kFrames = 600;
constexpr uint32_t kWidth = 1280, kHeight = 720;

struct bench_display {
    kt::XDisplay x{1600, 1000};
    bench_display() {
        if (x.name().empty()) return;
        setenv("DISPLAY", x.name().c_str(), 1);
        setenv("SDL_VIDEODRIVER", "x11", 1);
        setenv("KESTRUNE_MTL_EXECUTOR", "vulkan", 0);
    }
};

bench_display& display() {
    static bench_display d;
    return d;
}

// The picture every frame writes: a pattern uploaded once.
mtl_texture* source(mtl_device* dev) {
    static mtl_texture* s = [dev] {
        mtl_texture_desc d{};
        d.format = MTL_PF_BGRA8_UNORM;
        d.width = kWidth;
        d.height = kHeight;
        d.usage = MTL_USAGE_SHADER_READ;
        d.storage = MTL_STORAGE_SHARED;
        mtl_texture* t = mtl_device_new_texture(dev, &d);
        std::vector<uint8_t> px((size_t)kWidth * kHeight * 4);
        for (size_t i = 0; i < px.size(); i++) px[i] = (uint8_t)(i * 7 + i / 5120);
        mtl_texture_replace_region(t, {{0, 0, 0}, {kWidth, kHeight, 1}}, 0, 0, px.data(), kWidth * 4, 0);
        return t;
    }();
    return s;
}

// The frames, paced to 60 Hz or as fast as they go; windowed into a layer
// the window shows, with at most three in flight as the renderer keeps
// them, or headless into a shared target, each waited for as the
// renderer's headless present does.
void frames(benchmark::State& state, bool windowed, bool paced) {
    if (display().x.name().empty()) return state.SkipWithError("no Xvfb");
    mtl_device* dev = mtl_create_system_default_device();
    mtl_command_queue* q = mtl_device_new_command_queue(dev);
    mtl_texture* src = source(dev);
    std::unique_ptr<GameWindow> window;
    mtl_layer* layer = nullptr;
    mtl_texture* offscreen = nullptr;
    if (windowed) {
        std::string why;
        window = GameWindow::open("kestrune bench", kWidth, kHeight, &why);
        if (!window || std::string(window->presenter()) != "vulkan") return state.SkipWithError(why.c_str());
        layer = mtl_layer_new();
        mtl_layer_set_device(layer, dev);
        mtl_layer_set_drawable_size(layer, kWidth, kHeight);
        window->placeSurface({0, 0, kWidth, kHeight});
        window->showLayer(layer);
    } else {
        mtl_texture_desc d{};
        d.format = MTL_PF_BGRA8_UNORM;
        d.width = kWidth;
        d.height = kHeight;
        d.usage = MTL_USAGE_SHADER_READ | MTL_USAGE_RENDER_TARGET;
        d.storage = MTL_STORAGE_SHARED;
        offscreen = mtl_device_new_texture(dev, &d);
    }
    std::counting_semaphore<3> in_flight(3);
    uint64_t sent = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kFrames; i++) {
            if (paced) std::this_thread::sleep_until(start + std::chrono::microseconds(1000000 * i / 60));
            mtl_command_buffer* cb = mtl_queue_command_buffer(q);
            mtl_drawable* d = windowed ? mtl_layer_next_drawable(layer) : nullptr;
            if (windowed && !d) return state.SkipWithError("no drawable");
            mtl_texture* target = windowed ? mtl_drawable_texture(d) : offscreen;
            mtl_blit_encoder* be = mtl_cb_blit_encoder(cb);
            mtl_be_copy_texture(be, src, target);
            mtl_be_end(be);
            if (windowed) {
                in_flight.acquire();
                mtl_cb_present_drawable(cb, d);
                mtl_cb_add_completed_handler(
                    cb, [](void* s, mtl_command_buffer*) { static_cast<std::counting_semaphore<3>*>(s)->release(); },
                    &in_flight);
                mtl_cb_commit(cb);
                mtl_drawable_release(d);
            } else {
                mtl_cb_commit(cb);
                mtl_cb_wait_until_completed(cb);
            }
            mtl_cb_release(cb);
            sent++;
        }
        for (int k = 0; k < 3; k++) in_flight.acquire();
        for (int k = 0; k < 3; k++) in_flight.release();
    }
    if (windowed) {
        const GameWindow::counts c = window->countsNow();
        window->showLayer(nullptr);
        state.counters["presents"] = (double)c.presents;
        state.counters["new_pictures"] = (double)c.game_pictures;
        if (c.frames != sent || c.game_pictures != sent || c.presents != sent)
            state.SkipWithError("a frame was presented twice or skipped");
        window.reset();
        mtl_layer_release(layer);
    } else {
        mtl_texture_release(offscreen);
    }
    mtl_command_queue_release(q);
}

void BM_headless_60hz(benchmark::State& state) { frames(state, false, true); }
void BM_window_60hz(benchmark::State& state) { frames(state, true, true); }
void BM_headless_unpaced(benchmark::State& state) { frames(state, false, false); }
void BM_window_unpaced(benchmark::State& state) { frames(state, true, false); }

}  // namespace

BENCHMARK(BM_headless_60hz)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_window_60hz)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_headless_unpaced)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_window_unpaced)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
// The names as the runs report them (one iteration, real time).
#define WINDOW_BENCH_RUN(name) name "/iterations:1/real_time"
KESTRUNE_RATIO("600 frames at 60 Hz into the window / headless (goal: at most 1.15)",
               WINDOW_BENCH_RUN("BM_window_60hz"), WINDOW_BENCH_RUN("BM_headless_60hz"));
KESTRUNE_RATIO("600 frames unpaced into the window / headless (what a present costs)",
               WINDOW_BENCH_RUN("BM_window_unpaced"), WINDOW_BENCH_RUN("BM_headless_unpaced"));
KESTRUNE_BENCH_MAIN();
