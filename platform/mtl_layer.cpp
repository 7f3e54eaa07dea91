// The CAMetalLayer stand-in with its pool of three drawables, the media
// clock and the MetalFX spatial scaler stand-in.
#include <chrono>
#include <ctime>

#include "platform/mtl_internal.h"

// Hands out drawables from a fixed pool, delivers finished frames to a present handler, and keeps
// the media clock and the spatial scaler's settings. Taking a drawable waits for a free pool entry
// and rebuilds its texture if the layer's settings have changed. The entry goes back once the
// caller has released it and its recorded presents have completed or been dropped, in whichever
// order that happens, and waiting threads are then woken. The layer's mutex guards this
// bookkeeping, while a second one covers the handler. The scaler only stores its description and
// textures for an executor to use.
struct mtl_drawable {
    mtl_layer* layer;
    mtl_texture* texture;
    bool in_use;   // handed out and not yet back in the pool
    bool held;     // the caller has not released it
    int presents;  // recorded presents whose buffers have not completed
};

struct mtl_layer {
    mtl_device* dev = nullptr;
    mtl_pixel_format format = MTL_PF_BGRA8_UNORM;
    bool framebuffer_only = true;
    uint32_t width = 1280, height = 720;
    uint32_t timeout_ms = 1000;
    std::mutex mu;
    std::condition_variable cv;
    // The drawables live inside the layer, so their addresses stay fixed and end with it.
    mtl_drawable pool[3];
    std::atomic<uint64_t> presented{0};
    // Held while the present handler runs, so that removing it waits.
    std::mutex handler_mu;
    mtl_layer_present_fn handler = nullptr;
    void* handler_user = nullptr;
};

// Entries start without a texture; mtl_layer_next_drawable makes one when an entry is first handed
// out.
mtl_layer* mtl_layer_new(void) {
    mtl_layer* l = new mtl_layer;
    for (mtl_drawable& d : l->pool) d = {l, nullptr, false, false, 0};
    return l;
}

// Releases and presents reach the mutex through d->layer, so the caller must be finished with the
// drawables, and their presents completed, before this call.
void mtl_layer_release(mtl_layer* l) {
    if (!l) return;
    for (mtl_drawable& d : l->pool) mtl_texture_release(d.texture);
    delete l;
}

void mtl_layer_set_device(mtl_layer* l, mtl_device* dev) {
    if (l) l->dev = dev;
}
// Another format is ignored and the earlier one stays in force.
void mtl_layer_set_pixel_format(mtl_layer* l, mtl_pixel_format f) {
    if (l && (f == MTL_PF_BGRA8_UNORM || f == MTL_PF_RGBA8_UNORM || f == MTL_PF_RGBA16_FLOAT)) l->format = f;
}
void mtl_layer_set_framebuffer_only(mtl_layer* l, bool on) {
    if (l) l->framebuffer_only = on;
}
// A new size reaches an entry when it is next handed out; drawables already out keep their
// texture.
void mtl_layer_set_drawable_size(mtl_layer* l, uint32_t width, uint32_t height) {
    if (!l || !width || !height) return;
    std::lock_guard<std::mutex> lk(l->mu);
    l->width = width;
    l->height = height;
}
void mtl_layer_set_drawable_timeout_ms(mtl_layer* l, uint32_t ms) {
    if (l) l->timeout_ms = ms;
}

mtl_drawable* mtl_layer_next_drawable(mtl_layer* l) {
    if (!l || !l->dev) return nullptr;
    std::unique_lock<std::mutex> lk(l->mu);
    mtl_drawable* got = nullptr;
    // Besides testing for a free entry this stores it in got. wait_for calls it with the mutex
    // held, so the entry cannot be taken in between.
    auto free_one = [&] {
        for (mtl_drawable& d : l->pool)
            if (!d.in_use) {
                got = &d;
                return true;
            }
        return false;
    };
    // With a timeout of 0 the pool is checked without waiting, and null comes back if all three
    // entries are out.
    if (!l->cv.wait_for(lk, std::chrono::milliseconds(l->timeout_ms), free_one)) return nullptr;
    mtl_texture* t = got->texture;
    // Only the chosen entry is rebuilt. After a change from 1280x720 to 1920x1080, the others keep
    // their old textures until their own turn.
    if (!t || t->width != l->width || t->height != l->height || t->format != l->format ||
        t->framebuffer_only != l->framebuffer_only) {
        mtl_texture_release(t);
        mtl_texture_desc d{};
        d.type = MTL_TEX_2D;
        d.format = l->format;
        d.width = l->width;
        d.height = l->height;
        d.usage = MTL_USAGE_RENDER_TARGET | (l->framebuffer_only ? 0u : MTL_USAGE_SHADER_READ);
        d.storage = MTL_STORAGE_PRIVATE;
        t = mtl_device_new_texture(l->dev, &d);
        if (!t) return nullptr;
        // The descriptor does not carry this flag, and the comparison above needs it on the
        // texture to recognise a match next time.
        t->framebuffer_only = l->framebuffer_only;
        got->texture = t;
    }
    got->in_use = true;
    got->held = true;
    got->presents = 0;
    return got;
}

mtl_texture* mtl_drawable_texture(mtl_drawable* d) { return d ? d->texture : nullptr; }

// The caller must hold the layer's mutex. Testing in_use as well means that an entry already back
// in the pool is not returned twice.
static void drawable_settle(mtl_drawable* d) {
    if (!d->held && d->presents == 0 && d->in_use) {
        d->in_use = false;
        d->layer->cv.notify_all();
    }
}

void mtl_drawable_release(mtl_drawable* d) {
    if (!d) return;
    std::lock_guard<std::mutex> lk(d->layer->mu);
    d->held = false;
    drawable_settle(d);
}

// Counting the present keeps the entry out of the pool even if the caller releases the drawable
// straight after recording it.
void mtl_drawable_present_recorded(mtl_drawable* d) {
    std::lock_guard<std::mutex> lk(d->layer->mu);
    d->presents++;
}

void mtl_drawable_presented(mtl_drawable* d) {
    mtl_layer* l = d->layer;
    l->presented.fetch_add(1, std::memory_order_relaxed);
    {
        // The handler runs under this mutex, so it must not call mtl_layer_set_present_handler,
        // which locks the same one.
        std::lock_guard<std::mutex> hk(l->handler_mu);
        mtl_texture* t = d->texture;
        if (l->handler && t && t->store && !t->store->bytes.empty()) {
            // The frame points straight at the texture's first level without a copy, so the
            // handler must copy whatever it wants to keep.
            const mtl_layer_frame f{t->store->bytes.data(), t->width, t->height, t->store->row_bytes[0], t->format};
            l->handler(l->handler_user, &f);
        }
    }
    // Comes last because it may free the entry, and the next user could then draw over the bytes
    // the handler is reading.
    mtl_drawable_present_dropped(d);
}

void mtl_layer_set_present_handler(mtl_layer* l, mtl_layer_present_fn fn, void* user) {
    if (!l) return;
    std::lock_guard<std::mutex> hk(l->handler_mu);
    l->handler = fn;
    l->handler_user = fn ? user : nullptr;
}

void mtl_drawable_present_dropped(mtl_drawable* d) {
    std::lock_guard<std::mutex> lk(d->layer->mu);
    if (d->presents > 0) d->presents--;
    drawable_settle(d);
}

uint64_t mtl_layer_presented_count(const mtl_layer* l) { return l ? l->presented.load() : 0; }

// Seconds on a clock that wall-time changes do not move: 12 s and 500000000 ns give 12.5. Its zero
// point is arbitrary, so use differences.
double mtl_media_time(void) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

// --- MetalFX -----------------------------------------------------------------------

namespace {
std::atomic<bool> s_fx_supported{true};
}

bool mtl_fx_supports_device(const mtl_device* dev) { return dev && s_fx_supported.load(); }
void mtl_fx_set_device_support(bool on) { s_fx_supported.store(on); }

mtl_fx_scaler* mtl_fx_new_spatial_scaler(mtl_device* dev, const mtl_fx_spatial_desc* d) {
    if (!mtl_fx_supports_device(dev) || !d) return nullptr;
    const mtl_format_info* in = mtl_format_find(d->color_format);
    const mtl_format_info* out = mtl_format_find(d->output_format);
    // Requiring four channels also turns away the depth-stencil format, which is renderable but
    // listed with 0 channels.
    if (!in || !out || !in->renderable || !out->renderable || in->channels != 4 || out->channels != 4) return nullptr;
    if (!d->input_width || !d->input_height || !d->output_width || !d->output_height) return nullptr;
    // The content size starts as the full input size, until mtl_fx_set_input_content_size changes
    // it.
    mtl_fx_scaler* s = new mtl_fx_scaler{mtl_next_id(), *d, nullptr, nullptr, d->input_width, d->input_height};
    mtl_oplog("create metalfx scaler #%llu %s %ux%u -> %s %ux%u", (unsigned long long)s->id, in->name,
              d->input_width, d->input_height, out->name, d->output_width, d->output_height);
    return s;
}

void mtl_fx_scaler_release(mtl_fx_scaler* s) {
    // Deletion is deferred because command buffers that are still open or executing may refer to
    // the scaler.
    if (s) mtl_defer_delete([](void* o) { delete (mtl_fx_scaler*)o; }, s);
}

uint32_t mtl_fx_color_texture_usage(const mtl_fx_scaler* s) { return s ? (uint32_t)MTL_USAGE_SHADER_READ : 0u; }
uint32_t mtl_fx_output_texture_usage(const mtl_fx_scaler* s) { return s ? (uint32_t)MTL_USAGE_RENDER_TARGET : 0u; }

// Stores the bare pointer and takes no reference, as does the output setter, so the caller keeps
// the texture alive.
void mtl_fx_set_color_texture(mtl_fx_scaler* s, mtl_texture* t) {
    if (s) s->color = t;
}
void mtl_fx_set_input_content_size(mtl_fx_scaler* s, uint32_t width, uint32_t height) {
    if (!s) return;
    s->content_w = width;
    s->content_h = height;
}
void mtl_fx_set_output_texture(mtl_fx_scaler* s, mtl_texture* t) {
    if (s) s->output = t;
}
