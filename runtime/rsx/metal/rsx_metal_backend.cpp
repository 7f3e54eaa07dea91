// The rendering backend. At start it makes the device, queue, presentation
// target and default objects, hands them to the Metal engine and chooses
// the renderer: the register-file draw engine over the Metal engine, or the
// direct path, where the state record's table records the frame's draws
// and present replays them.
#include "runtime/rsx/metal/rsx_metal_backend.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/host_thread.h"
#include "platform/mtl.h"
#include "runtime/core/switches.h"
#include "runtime/diag/ps3_ftrace.h"
#include "runtime/rsx/metal/rsx_draw_engine.h"
#include "runtime/rsx/metal/rsx_metal_direct.h"
#include "runtime/rsx/metal/rsx_metal_engine.h"
#include "runtime/rsx/metal/rsx_metal_engine_internal.h"
#include "runtime/rsx/metal/telvoro_metal_layer.h"
#include "runtime/rsx/rsx_hlsl_msl.h"
#include "runtime/rsx/rsx_state.h"

namespace {

// Owns the Metal objects that both renderers draw with, from init to shutdown, and sends each
// present, centre read-back and draw count to the renderer init picked, which s_eng_active
// remembers. Until init has succeeded s_ready is false, and present and the centre read-back do
// nothing. A headless present can also write the offscreen target as a picture; a writer thread
// repeats that picture when the layers over it change, and s_picture_mu keeps the two from
// overlapping. Shutdown ends the writer first, then detaches the renderers, and only then releases
// the objects they used.
constexpr uint64_t k_verts_bytes = 0x4000000;

uint32_t s_width = 1280, s_height = 720;
mtl_device* s_dev;
mtl_command_queue* s_queue;
mtl_layer* s_layer;
// Set by the switch or by the lack of an attached layer. When it is set the frames go to
// s_offscreen and s_layer stays null; otherwise it is the other way round.
bool s_headless;
mtl_texture* s_offscreen;
mtl_texture* s_depth;
mtl_texture* s_null_tex;
mtl_sampler* s_default_sampler;
mtl_depth_stencil* s_ds_default;
mtl_buffer* s_verts;
mtl_library* s_shader_lib;
bool s_guest_shaders;
bool s_ready;
bool s_eng_active;
std::atomic<int> s_host_probe{0};
// The number of the next picture file. It moves on even when a write fails, and a value above zero
// tells the writer thread that a frame has been presented.
uint32_t s_png_frames;

// The scaled read-back's pipeline, its format and its target.
mtl_pipeline* s_eng_scale_pso;
// Kept beside the pipeline because a pipeline is built for one colour format; a read-back in
// another format replaces both.
mtl_pixel_format s_eng_scale_pso_fmt;
mtl_texture* s_eng_scale_rt;

// Device names seen so far, never freed, so the shell's thread may hold the
// answer of telvoro_ios_gpu_name across a shutdown.
std::mutex s_name_mu;
// Filled from the front under s_name_mu. A slot is written once and keeps its text, which is why a
// pointer to it may be used without the lock.
char s_names[4][128];
uint32_t s_name_count;
std::atomic<const char*> s_gpu_name{nullptr};

// Finds the stored copy of a name or stores one. The comparison covers 127 characters because
// snprintf cuts a longer name to that length, so a long name still matches its own shortened copy
// at the next init. Null gives null, which telvoro_ios_gpu_name answers as "unknown".
const char* keep_name(const char* name) {
    if (!name) return nullptr;
    std::lock_guard<std::mutex> lk(s_name_mu);
    for (uint32_t i = 0; i < s_name_count; i++)
        if (strncmp(s_names[i], name, sizeof s_names[i] - 1) == 0) return s_names[i];
    if (s_name_count == 4) return s_names[3];
    char* slot = s_names[s_name_count++];
    snprintf(slot, sizeof s_names[0], "%s", name);
    return slot;
}

// Each presented headless frame as folder/frame%06u.png with
// KESTRUNE_FRAME_PNG, with the surface's layers over it; a drawable cannot
// be read back and is left out. s_picture_mu keeps a present and a
// picture of the layers' change apart, so neither reads a frame half made.
std::mutex s_picture_mu;

const char* picture_folder() {
    // The environment is read once, at the first call; a later change of the variable has no
    // effect.
    static const char* s_folder = ps3_env_text("KESTRUNE_FRAME_PNG");
    return s_folder && *s_folder ? s_folder : nullptr;
}

// The layers draw over the copy in rgba and not over the target, so the same frame can be written
// again later with other layers. Whenever a picture will be written the caller must hold
// s_picture_mu, which also guards the file number.
void write_frame_png() {
    const char* folder = picture_folder();
    if (!folder || !s_headless || !s_offscreen) return;
    char path[4096];
    snprintf(path, sizeof path, "%s/frame%06u.png", folder, s_png_frames++);
    std::vector<uint8_t> rgba;
    const telvoro_metal_surface_layers* layers = telvoro_metal_surface_layers_of();
    const uint32_t w = mtl_texture_width(s_offscreen), h = mtl_texture_height(s_offscreen);
    bool ok = mtl_texture_rgba(s_offscreen, &rgba);
    if (ok && layers && layers->draw) layers->draw(layers->user, rgba.data(), w, h);
    ok = ok && mtl_png_write_rgba(path, rgba.data(), w, h);
    if (!ok) fprintf(stderr, "[RSX metal] could not write %s\n", path);
}

mtl_texture* new_tex2d(mtl_pixel_format f, uint32_t w, uint32_t h, uint32_t usage, mtl_storage_mode storage) {
    const mtl_texture_desc d{MTL_TEX_2D, f, w, h, 1, 1, usage, storage, {}};
    return mtl_device_new_texture(s_dev, &d);
}

// Doubles as the list of formats the scaled read-back accepts: 0, as for a depth or compressed
// format, makes it answer -1.
uint32_t scale_bpp(mtl_pixel_format f) {
    switch (f) {
    case MTL_PF_R8_UNORM: return 1;
    case MTL_PF_RG8_UNORM: return 2;
    case MTL_PF_RGBA8_UNORM:
    case MTL_PF_BGRA8_UNORM: return 4;
    case MTL_PF_RGBA16_FLOAT: return 8;
    case MTL_PF_RGBA32_FLOAT: return 16;
    default: return 0;
    }
}

int fail(const char* line) {
    fputs(line, stderr);
    return -1;
}

}  // namespace

// Draws the whole texture onto a target of target_w by target_h and copies only the rectangle out
// of that, so x, y, w and h count in scaled pixels. It commits a command buffer of its own and
// blocks until the GPU has finished it.
int telvoro_metal_readback_scaled(uint32_t handle, uint32_t, uint32_t, uint32_t target_w, uint32_t target_h,
                                  uint32_t x, uint32_t y, uint32_t w, uint32_t h, void* dst, uint32_t dst_pitch) {
    mtl_texture* t = handle ? eng_texture_of(handle) : nullptr;
    if (!t || !target_w || !target_h || !w || !h || !dst || !s_dev || !s_queue || !s_eng_helper_lib) return -1;
    // Written as subtractions so that large values cannot wrap. With target_w 640 and x 600 a w of
    // 40 passes and 41 fails; x is tested first, so target_w - x cannot go below zero.
    if (x > target_w || w > target_w - x || y > target_h || h > target_h - y) return -1;
    const mtl_pixel_format f = mtl_texture_format(t);
    const uint32_t bpp = scale_bpp(f);
    if (!bpp || (uint64_t)dst_pitch < (uint64_t)w * bpp) return -1;
    if (!s_eng_scale_pso || s_eng_scale_pso_fmt != f) {
        mtl_pipeline_release(s_eng_scale_pso);
        mtl_error err;
        s_eng_scale_pso = eng_helper_pipeline("eng_fullscreen_vs", "eng_blit_fs", f, &err);
        // After a failed build both the pipeline and its format are empty, so the next call tries
        // again.
        s_eng_scale_pso_fmt = s_eng_scale_pso ? f : MTL_PF_INVALID;
        if (!s_eng_scale_pso) return -1;
    }
    // The target is kept between calls; repeated read-backs of one size and format make no new
    // texture.
    if (!s_eng_scale_rt || mtl_texture_format(s_eng_scale_rt) != f || mtl_texture_width(s_eng_scale_rt) != target_w ||
        mtl_texture_height(s_eng_scale_rt) != target_h) {
        mtl_texture_release(s_eng_scale_rt);
        s_eng_scale_rt = new_tex2d(f, target_w, target_h, MTL_USAGE_SHADER_READ | MTL_USAGE_RENDER_TARGET,
                                   MTL_STORAGE_PRIVATE);
        if (!s_eng_scale_rt) return -1;
    }
    mtl_command_buffer* cb = mtl_queue_command_buffer(s_queue);
    if (!cb) return -1;
    mtl_pass_desc pd{};
    // The old contents are not loaded, so the draw below has to cover every pixel of the target.
    pd.color[0] = {s_eng_scale_rt, 0, 0, MTL_LOAD_DONT_CARE, MTL_STORE_STORE};
    mtl_render_encoder* e = mtl_cb_render_encoder(cb, &pd);
    if (e) {
        mtl_re_set_pipeline(e, s_eng_scale_pso);
        mtl_re_set_fragment_texture(e, t, 0);
        mtl_re_set_fragment_sampler(e, s_eng_linear_sampler, 0);
        mtl_re_draw(e, MTL_PRIM_TRIANGLE, 0, 3);
        mtl_re_end(e);
    }
    // Committed and waited for even when no encoder could be made; drawn is then false and the
    // answer is -1.
    mtl_cb_commit(cb);
    mtl_cb_wait_until_completed(cb);
    const bool drawn = e && mtl_cb_status_of(cb) == MTL_CB_COMPLETED && !mtl_cb_error(cb);
    mtl_cb_release(cb);
    return drawn && eng_texture_read(s_eng_scale_rt, x, y, w, h, dst, dst_pitch) ? 0 : -1;
}

// Makes the objects in the order they depend on each other and stops at the first failure with -1
// and s_ready still false; what exists by then stays in the statics, where shutdown releases it. A
// zero width or height keeps the size in force, 1280 by 720 at first. The title is ignored.
int rsx_metal_backend_init(uint32_t width, uint32_t height, const char*) {
    if (width && height) {
        s_width = width;
        s_height = height;
    }
    static ps3_switch s_headless_sw, s_ff_sw;
    s_headless = ps3_switch_on(&s_headless_sw, "KESTRUNE_METAL_HEADLESS", PS3_SWITCH_NONZERO);
    s_dev = mtl_create_system_default_device();
    if (!s_dev) return fail("[RSX metal] no Metal device available\n");
    s_gpu_name.store(keep_name(mtl_device_name(s_dev)));
    s_queue = mtl_device_new_command_queue(s_dev);
    if (!s_queue) return fail("[RSX metal] could not create command queue\n");
    mtl_layer* layer = telvoro_metal_attached_layer();
    // Without a layer there is nothing to show frames on, so the run is headless whatever the
    // switch says.
    if (!layer) s_headless = true;
    if (!s_headless) {
        s_layer = layer;
        mtl_layer_set_device(s_layer, s_dev);
        mtl_layer_set_pixel_format(s_layer, MTL_PF_BGRA8_UNORM);
        mtl_layer_set_framebuffer_only(s_layer, true);
        mtl_layer_set_drawable_size(s_layer, s_width, s_height);
    } else {
        // Shared storage, since the CPU reads this target back for the pictures.
        s_offscreen = new_tex2d(MTL_PF_BGRA8_UNORM, s_width, s_height,
                                MTL_USAGE_SHADER_READ | MTL_USAGE_RENDER_TARGET, MTL_STORAGE_SHARED);
        if (!s_offscreen) return fail("[RSX metal] surface creation failed\n");
    }
    s_depth = new_tex2d(MTL_PF_DEPTH32_FLOAT_STENCIL8, s_width, s_height, MTL_USAGE_RENDER_TARGET,
                        MTL_STORAGE_PRIVATE);
    if (!s_depth) return fail("[RSX metal] depth/stencil buffer creation failed\n");
    // A single texel of zeros, given to both renderers as their null texture.
    s_null_tex = new_tex2d(MTL_PF_BGRA8_UNORM, 1, 1, MTL_USAGE_SHADER_READ, MTL_STORAGE_SHARED);
    if (s_null_tex) {
        const uint8_t zero[4] = {};
        mtl_texture_replace_region(s_null_tex, {{0, 0, 0}, {1, 1, 1}}, 0, 0, zero, 4, 4);
    }
    mtl_sampler_desc sd = {};
    sd.min_filter = sd.mag_filter = MTL_FILTER_LINEAR;
    sd.s = sd.t = MTL_ADDRESS_CLAMP_TO_EDGE;
    s_default_sampler = mtl_device_new_sampler(s_dev, &sd);
    mtl_depth_stencil_desc dd = {};
    // A test that always passes and no writes: the depth buffer has no influence on a draw that
    // uses this default.
    dd.depth_compare = MTL_COMPARE_ALWAYS;
    dd.depth_write = false;
    s_ds_default = mtl_device_new_depth_stencil(s_dev, &dd);
    if (!s_null_tex || !s_default_sampler || !s_ds_default)
        return fail("[RSX metal] placeholder texture creation failed\n");
    // 64 MiB that the CPU fills through the buffer's contents, so the storage is shared. At 256
    // bytes a vertex that is room for 262,144 vertices.
    s_verts = mtl_device_new_buffer(s_dev, nullptr, k_verts_bytes, MTL_STORAGE_SHARED);
    if (!s_verts) return fail("[RSX metal] vertex staging alloc failed\n");
    mtl_error lib_err{};
    rsx_metal_direct_twins_register();
    s_shader_lib = mtl_device_new_library(s_dev, k_direct_ff_msl, &lib_err);
    if (!s_shader_lib) {
        fprintf(stderr, "[RSX metal] built-in shader compile failed: %s\n", lib_err.description);
        return -1;
    }
    const bool translator = rsx_hlsl_to_msl_available() != 0;
    const bool ff_env = ps3_switch_on(&s_ff_sw, "KESTRUNE_METAL_FIXED_FUNCTION", PS3_SWITCH_NONZERO);
    // Guest programs need the translator; the switch turns them off even when it is there, and
    // draws then use the built-in shaders.
    s_guest_shaders = translator && !ff_env;

    s_ready = true;
    const eng_backend_objects objs{s_dev,      s_queue,           s_layer, s_headless ? 1 : 0, s_offscreen,
                                   s_null_tex, s_default_sampler, s_depth, s_guest_shaders ? 1 : 0};
    // The engine gets its objects, its table and its default before it is asked whether it is
    // enabled and before its init runs.
    eng_set_backend_objects(&objs);
    rsx_draw_engine_set_backend(&s_engine_backend);
    rsx_draw_engine_set_default(1);
    rsx_draw_engine_set_readback_scaled(telvoro_metal_readback_scaled);
    // The probe flag wins over everything else. An engine that is off, or whose init fails, leaves
    // this false and the direct path is started instead.
    s_eng_active = !s_host_probe.load() && rsx_draw_engine_enabled() && rsx_draw_engine_init(s_width, s_height) == 0;
    if (!s_eng_active) {
        // Depth, width and height are passed by address: when the guest sets a display target of
        // another size, mtl_set_render_target changes s_depth, s_width and s_height through them.
        const rsx_metal_direct_objects direct{s_dev,        s_queue,           s_layer,      s_headless ? 1 : 0,
                                              s_offscreen,  &s_depth,          &s_width,     &s_height,
                                              s_null_tex,   s_default_sampler, s_ds_default, s_verts,
                                              s_shader_lib, s_guest_shaders ? 1 : 0, s_host_probe.load()};
        // Started before the table is installed, because a draw that arrived with recording still
        // off would be lost.
        rsx_metal_direct_start(&direct);
        rsx_set_backend(&s_backend_vtable);
    }
    const char* name = s_gpu_name.load();
    fprintf(stderr, "[RSX metal] %s on %s (%ux%u), guest shaders %s, %s path\n",
            s_headless ? "headless" : "windowed", name ? name : "unknown", s_width, s_height,
            s_guest_shaders ? "on" : ff_env ? "off (env)" : "off (translator not built)",
            s_eng_active ? "register-file draw engine" : "vtable");
    return 0;
}

int rsx_metal_backend_pump_messages(void) { return 0; }

// The pictures of the layers' changes are written by a thread of their own,
// each time of the latest state it finds, so that a movie plays at its own
// pace however long a picture takes (changes that come while one is being
// written make one picture together).
struct picture_writer {
    // Guards pending, stop and the start of the thread. It is not held while a picture is written,
    // so a caller noting a change never waits for the file.
    std::mutex mu;
    std::condition_variable cv;
    bool pending = false, stop = false;
    std::thread thread;
};
picture_writer s_writer;

void picture_writer_loop() {
    host_thread_set_name("frame pictures");
    std::unique_lock<std::mutex> lk(s_writer.mu);
    for (;;) {
        s_writer.cv.wait(lk, [] { return s_writer.pending || s_writer.stop; });
        // Pending is looked at before stop, so a change noted just before shutdown still gets its
        // picture before the thread ends.
        if (!s_writer.pending) return;
        // Cleared before the write and not after it: a change that arrives during the write sets
        // it again and leads to one more picture.
        s_writer.pending = false;
        lk.unlock();
        {
            std::lock_guard<std::mutex> g(s_picture_mu);
            // Only after a first frame: before it the target holds nothing drawn.
            if (s_ready && s_png_frames > 0) write_frame_png();
        }
        lk.lock();
    }
}

// Writes what is pending and ends the writer.
void picture_writer_stop() {
    {
        std::lock_guard<std::mutex> lk(s_writer.mu);
        if (!s_writer.thread.joinable()) return;
        s_writer.stop = true;
        s_writer.cv.notify_one();
    }
    // Joined after mu is released, because the writer must take mu again before it can see stop.
    s_writer.thread.join();
    // Reset so that a later change can start a new writer.
    s_writer.stop = false;
}

// The thread is started by the first change and only when a picture folder is set, so runs without
// pictures never have one.
void rsx_metal_backend_surface_changed(void) {
    if (!picture_folder()) return;
    std::lock_guard<std::mutex> lk(s_writer.mu);
    if (!s_writer.thread.joinable()) s_writer.thread = std::thread(picture_writer_loop);
    s_writer.pending = true;
    s_writer.cv.notify_one();
}

void rsx_metal_backend_present(void) {
    if (!s_ready) return;
    std::unique_lock<std::mutex> pictures(s_picture_mu, std::defer_lock);
    if (s_headless && picture_folder()) pictures.lock();
    if (s_eng_active) {
        // Asked once, so that tracing armed in the middle of a present cannot produce a span that
        // starts at 0.
        const bool traced = ps3_ftrace_armed();
        const uint64_t start = traced ? ps3_ftrace_now_ns() : 0;
        rsx_draw_engine_present();
        if (traced) ps3_ft_span(PS3_FT_PRESENT, 0, 0, start, ps3_ftrace_now_ns());
    } else
        rsx_metal_direct_present();
    write_frame_png();
}

void rsx_metal_backend_shutdown(void) {
    // Must come before s_picture_mu is taken: the writer needs that lock to finish its picture,
    // and joining it with the lock held would never end.
    picture_writer_stop();
    std::lock_guard<std::mutex> pictures(s_picture_mu);
    if (s_ready) rsx_set_backend(nullptr);
    if (s_eng_active) rsx_draw_engine_shutdown();
    rsx_draw_engine_set_backend(nullptr);
    rsx_draw_engine_set_readback_scaled(nullptr);
    mtl_pipeline_release(s_eng_scale_pso);
    mtl_texture_release(s_eng_scale_rt);
    s_eng_scale_pso = nullptr;
    s_eng_scale_pso_fmt = MTL_PF_INVALID;
    s_eng_scale_rt = nullptr;
    eng_set_backend_objects(nullptr);
    // Called on either path. It comes before the releases below because the direct path holds
    // pointers to the same objects.
    rsx_metal_direct_stop();
    mtl_buffer_release(s_verts);
    mtl_library_release(s_shader_lib);
    s_shader_lib = nullptr;
    mtl_texture_release(s_null_tex);
    mtl_sampler_release(s_default_sampler);
    mtl_depth_stencil_release(s_ds_default);
    mtl_texture_release(s_offscreen);
    mtl_texture_release(s_depth);
    if (s_queue) mtl_command_queue_release(s_queue);
    s_verts = nullptr;
    s_null_tex = nullptr;
    s_default_sampler = nullptr;
    s_ds_default = nullptr;
    s_offscreen = s_depth = nullptr;
    s_queue = nullptr;
    s_layer = nullptr;
    s_dev = nullptr;
    // Only the pointer is cleared; the text stays in s_names for a thread that still holds it.
    s_gpu_name.store(nullptr);
    s_eng_active = false;
    s_ready = false;
}

void telvoro_metal_probe_mode(int on) { s_host_probe.store(on ? 1 : 0); }

uint32_t rsx_metal_backend_readback_center(void) {
    if (!s_ready) return 0;
    return s_eng_active ? rsx_draw_engine_readback_center() : rsx_metal_direct_last_present_bgra();
}

uint32_t rsx_metal_backend_guest_draws(void) {
    return s_eng_active ? rsx_draw_engine_guest_draws() : rsx_metal_direct_last_guest_draws();
}

uint32_t rsx_metal_backend_debug_color(void) { return rsx_metal_direct_clear_argb(); }

void rsx_metal_backend_note_guest_frame(void) {}

uint32_t telvoro_ios_present_frame_count(void) { return eng_present_frames(); }

// Works on a sorted copy, so the caller's array keeps its order. With n 200 the entries 80 to 199
// are taken; the 95th percentile is then entry 120 * 95 / 100 = 114 of the sorted times. A mean of
// 16 ms answers 62.5. With n 0 every result is 0.
double rsx_metal_perf_summary(const double* ms, uint32_t n, double* avg, double* p95, double* max) {
    const uint32_t take = std::min(n, 120u);
    double times[120];
    std::copy(ms + (n - take), ms + n, times);
    double sum = 0, top = 0;
    for (uint32_t i = 0; i < take; i++) {
        sum += times[i];
        top = std::max(top, times[i]);
    }
    std::sort(times, times + take);
    const double mean = take ? sum / take : 0;
    if (avg) *avg = mean;
    if (p95) *p95 = take ? times[std::min(take * 95 / 100, take - 1)] : 0;
    if (max) *max = top;
    return mean > 0 ? 1000.0 / mean : 0;
}

double telvoro_ios_perf_sample(double* avg, double* p95, double* max) {
    double times[120];
    const uint32_t n = eng_present_intervals(times, 120, nullptr);
    return rsx_metal_perf_summary(times, n, avg, p95, max);
}

const char* telvoro_ios_gpu_name(void) {
    const char* name = s_gpu_name.load();
    return name ? name : "unknown";
}
