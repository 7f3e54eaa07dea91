// The rendering backend. Provisional: headless, with no draw engine behind
// it, so a present on the engine's path shows nothing. The probe's direct
// path clears and presents its own target on the platform's Metal layer.
#include "runtime/rsx/metal/rsx_metal_backend.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "platform/mtl.h"
#include "runtime/rsx/metal/telvoro_metal_layer.h"
#include "runtime/rsx/rsx_state.h"

namespace {

struct direct_path {
    mtl_device* dev;
    mtl_command_queue* queue;
    mtl_layer* layer;          // null: offscreen
    mtl_texture* offscreen;
    mtl_drawable* drawable;    // the layer's, for the frame being drawn
    mtl_command_buffer* cb;
    uint32_t width, height;
    uint32_t center;
};

std::atomic<int> s_probe_mode{0};
direct_path s_direct;
bool s_direct_up;
std::atomic<uint32_t> s_presented{0};
std::atomic<const char*> s_gpu_name{nullptr};

std::mutex s_stats_mu;
double s_frame_ms[120];
uint32_t s_frame_count, s_frame_next;
double s_last_present;

mtl_texture* target() {
    if (!s_direct.layer) return s_direct.offscreen;
    if (!s_direct.drawable) s_direct.drawable = mtl_layer_next_drawable(s_direct.layer);
    return s_direct.drawable ? mtl_drawable_texture(s_direct.drawable) : nullptr;
}

void direct_clear(void*, uint32_t mask, uint32_t color, uint32_t, float) {
    mtl_texture* t = target();
    if (!t || !(mask & 0xF0)) return;
    if (!s_direct.cb) s_direct.cb = mtl_queue_command_buffer(s_direct.queue);
    mtl_pass_desc pass = {};
    pass.color[0] = {t, 0, 0, MTL_LOAD_CLEAR, MTL_STORE_STORE};
    const double channel[4] = {((color >> 16) & 0xFF) / 255.0, ((color >> 8) & 0xFF) / 255.0, (color & 0xFF) / 255.0,
                               (color >> 24) / 255.0};
    for (int i = 0; i < 4; i++) pass.clear_color[0][i] = channel[i];
    mtl_render_encoder* e = mtl_cb_render_encoder(s_direct.cb, &pass);
    if (e) mtl_re_end(e);
}

rsx_backend s_direct_table = [] {
    rsx_backend b = {};
    b.clear = direct_clear;
    return b;
}();

void note_present() {
    s_presented.fetch_add(1);
    const double now = mtl_media_time();
    std::lock_guard<std::mutex> lk(s_stats_mu);
    if (s_last_present > 0) {
        s_frame_ms[s_frame_next] = (now - s_last_present) * 1000.0;
        s_frame_next = (s_frame_next + 1) % 120;
        if (s_frame_count < 120) s_frame_count++;
    }
    s_last_present = now;
}

void direct_present() {
    if (!s_direct.cb) s_direct.cb = mtl_queue_command_buffer(s_direct.queue);
    if (s_direct.drawable) mtl_cb_present_drawable(s_direct.cb, s_direct.drawable);
    mtl_cb_commit(s_direct.cb);
    mtl_cb_wait_until_completed(s_direct.cb);
    mtl_cb_release(s_direct.cb);
    s_direct.cb = nullptr;
    if (s_direct.drawable) {
        mtl_drawable_release(s_direct.drawable);
        s_direct.drawable = nullptr;
    } else if (s_direct.offscreen) {
        uint8_t px[4] = {};
        mtl_texture_get_bytes(s_direct.offscreen, px, 4, 4, {{s_direct.width / 2, s_direct.height / 2, 0}, {1, 1, 1}},
                              0, 0);
        s_direct.center = uint32_t(px[3]) << 24 | uint32_t(px[0]) << 16 | uint32_t(px[1]) << 8 | px[2];
    }
    note_present();
}

void direct_shutdown() {
    if (!s_direct_up) return;
    rsx_set_backend(nullptr);
    if (s_direct.cb) {
        mtl_cb_commit(s_direct.cb);
        mtl_cb_wait_until_completed(s_direct.cb);
        mtl_cb_release(s_direct.cb);
    }
    if (s_direct.drawable) mtl_drawable_release(s_direct.drawable);
    if (s_direct.offscreen) mtl_texture_release(s_direct.offscreen);
    if (s_direct.queue) mtl_command_queue_release(s_direct.queue);
    s_direct = {};
    s_direct_up = false;
    s_gpu_name.store(nullptr);
}

int direct_init(uint32_t width, uint32_t height) {
    if (!width || !height) return -1;
    direct_shutdown();
    s_direct.dev = mtl_create_system_default_device();
    s_direct.queue = mtl_device_new_command_queue(s_direct.dev);
    s_direct.width = width;
    s_direct.height = height;
    s_direct.layer = telvoro_metal_attached_layer();
    if (s_direct.layer) {
        mtl_layer_set_device(s_direct.layer, s_direct.dev);
        mtl_layer_set_drawable_size(s_direct.layer, width, height);
    } else {
        mtl_texture_desc d = {};
        d.type = MTL_TEX_2D;
        d.format = MTL_PF_RGBA8_UNORM;
        d.width = width;
        d.height = height;
        d.usage = MTL_USAGE_RENDER_TARGET | MTL_USAGE_SHADER_READ;
        d.storage = MTL_STORAGE_SHARED;
        s_direct.offscreen = mtl_device_new_texture(s_direct.dev, &d);
    }
    if (!s_direct.queue || (!s_direct.layer && !s_direct.offscreen)) {
        s_direct_up = true;
        direct_shutdown();
        return -1;
    }
    s_direct_up = true;
    s_gpu_name.store(mtl_device_name(s_direct.dev));
    rsx_set_backend(&s_direct_table);
    return 0;
}

}  // namespace

int rsx_metal_backend_init(uint32_t width, uint32_t height, const char*) {
    if (s_probe_mode.load()) return direct_init(width, height);
    return 0;
}

int rsx_metal_backend_pump_messages(void) { return 0; }

void rsx_metal_backend_present(void) {
    if (s_direct_up) direct_present();
}

void rsx_metal_backend_shutdown(void) { direct_shutdown(); }

void telvoro_metal_probe_mode(int on) { s_probe_mode.store(on ? 1 : 0); }

uint32_t rsx_metal_backend_readback_center(void) { return s_direct_up ? s_direct.center : 0; }

uint32_t telvoro_ios_present_frame_count(void) { return s_presented.load(); }

double telvoro_ios_perf_sample(double* avg, double* p95, double* max) {
    double times[120];
    uint32_t n;
    {
        std::lock_guard<std::mutex> lk(s_stats_mu);
        n = s_frame_count;
        std::copy(s_frame_ms, s_frame_ms + n, times);
    }
    double sum = 0, top = 0;
    for (uint32_t i = 0; i < n; i++) {
        sum += times[i];
        top = std::max(top, times[i]);
    }
    std::sort(times, times + n);
    const double mean = n ? sum / n : 0;
    if (avg) *avg = mean;
    if (p95) *p95 = n ? times[std::min(n * 95 / 100, n - 1)] : 0;
    if (max) *max = top;
    return mean > 0 ? 1000.0 / mean : 0;
}

const char* telvoro_ios_gpu_name(void) {
    const char* name = s_gpu_name.load();
    return name ? name : "unknown";
}
