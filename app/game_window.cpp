/*
 * Shows the game's frames, the movie picture and the drawn views in one SDL window, through a
 * Vulkan swapchain or, failing that, SDL's renderer. Producers store their part under mu_ and mark
 * it new or set repaint_; a present then takes what is marked. With the swapchain, frame()
 * presents at once on its caller's thread, while with the renderer it copies the pixels and posts
 * render_task to the main queue. Everything else waits for tick(). Methods ending in _locked
 * expect mu_ to be held, and since the mutex is not recursive, those that take it themselves must
 * be called without it.
 */
#include "app/game_window.h"

#include <SDL.h>
#include <vulkan/vulkan.h>
// After vulkan.h, whose types it takes.
#include <SDL_vulkan.h>
#include <strings.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "app/movie_player.h"
#include "platform/host_queue.h"
#include "platform/mtl.h"
#include "platform/mtl_vk_present.h"
#include "runtime/core/switches.h"

namespace {

uint64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

bool shows_nothing(const char* driver) {
    return driver && (strcasecmp(driver, "dummy") == 0 || strcasecmp(driver, "offscreen") == 0);
}

// The desktops a window belongs on; SDL's other drivers (the console's
// KMS/DRM among them) are not a display of the user's.
bool desktop(const char* driver) {
    return driver && (strcmp(driver, "x11") == 0 || strcmp(driver, "wayland") == 0);
}

bool make_surface(void* user, void* instance, uint64_t* surface) {
    VkSurfaceKHR s = VK_NULL_HANDLE;
    if (!SDL_Vulkan_CreateSurface(static_cast<SDL_Window*>(user), (VkInstance)instance, &s)) return false;
    *surface = (uint64_t)s;
    return true;
}

void on_layer_frame(void* self, const mtl_layer_frame* f) { static_cast<GameWindow*>(self)->frame(f); }

// Window pixels of a rectangle in points.
mtl_vk_place place_of(view_rect r, double scale) {
    // An empty rectangle is marked as not shown, so a surface that has not been placed yet draws
    // nothing.
    return {r.width > 0 && r.height > 0, r.x * scale, r.y * scale, r.width * scale, r.height * scale};
}

SDL_Rect sdl_rect(const mtl_vk_place& p) {
    return {(int)std::lround(p.x), (int)std::lround(p.y), (int)std::lround(p.width), (int)std::lround(p.height)};
}

}  // namespace

std::string game_window_unavailable(void) {
    const char* driver = ps3_env_text("SDL_VIDEODRIVER");
    if (shows_nothing(driver)) return std::string("SDL_VIDEODRIVER is ") + driver;
    // Without either, SDL's video is not even tried (its probes of other
    // systems print lines of their own).
    const char* x = ps3_env_text("DISPLAY");
    const char* wl = ps3_env_text("WAYLAND_DISPLAY");
    if ((!x || !*x) && (!wl || !*wl)) return "no display (DISPLAY and WAYLAND_DISPLAY are unset)";
    // On success SDL's video stays started, and open() relies on that when it makes the window.
    if (!SDL_WasInit(SDL_INIT_VIDEO) && SDL_InitSubSystem(SDL_INIT_VIDEO) != 0)
        return std::string("no display (") + SDL_GetError() + ")";
    if (!desktop(SDL_GetCurrentVideoDriver())) {
        // The driver's name is copied before the quit, because SDL has no current driver
        // afterwards.
        std::string why = std::string("SDL's video driver is ") + SDL_GetCurrentVideoDriver();
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        return why;
    }
    return "";
}

std::unique_ptr<GameWindow> GameWindow::open(const std::string& title, uint32_t width, uint32_t height,
                                             std::string* why) {
    const std::string unavailable = game_window_unavailable();
    if (!unavailable.empty()) {
        if (why) *why = unavailable;
        return nullptr;
    }
    std::unique_ptr<GameWindow> w(new GameWindow());
    // A shared holder of the plain pointer, not an owner of the window. Posted renders carry weak
    // references to it, which expire once the destructor resets it.
    w->self_ = std::make_shared<GameWindow*>(w.get());
    const bool vulkan = strcmp(mtl_executor_chosen_name(), "vulkan") == 0;
    const Uint32 flags = SDL_WINDOW_RESIZABLE | SDL_WINDOW_SHOWN;
    if (vulkan) {
        w->window_ = SDL_CreateWindow(title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, (int)width,
                                      (int)height, flags | SDL_WINDOW_VULKAN);
        unsigned n = 0;
        std::vector<const char*> needed;
        // SDL is asked twice: first for the number of extensions, then for their names once the
        // array has room.
        if (w->window_ && SDL_Vulkan_GetInstanceExtensions(w->window_, &n, nullptr)) {
            needed.resize(n);
            SDL_Vulkan_GetInstanceExtensions(w->window_, &n, needed.data());
        }
        char reason[256] = "";
        if (w->window_)
            w->vk_ = mtl_vk_window_create(make_surface, w->window_, needed.data(), (uint32_t)needed.size(), reason,
                                          sizeof reason);
        if (!w->vk_) {
            fprintf(stderr, "[window] no swapchain (%s); SDL's renderer shows the frames\n",
                    w->window_ ? reason : SDL_GetError());
            // This window was made for Vulkan, so it is dropped and the fallback below makes a
            // plain one. Clearing window_ keeps the destructor from destroying it twice.
            if (w->window_) SDL_DestroyWindow(w->window_);
            w->window_ = nullptr;
        }
    }
    // Reached on the CPU executor and also when the swapchain could not be made, so from here on
    // vk_ alone tells which path is in use.
    if (!w->vk_) {
        w->window_ = SDL_CreateWindow(title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, (int)width,
                                      (int)height, flags);
        // The hint has to be set before the renderer is created, since SDL reads it at that
        // moment.
        SDL_SetHint(SDL_HINT_RENDER_VSYNC, "1");
        w->renderer_ = w->window_ ? SDL_CreateRenderer(w->window_, -1, 0) : nullptr;
        if (!w->renderer_) {
            if (why) *why = std::string("the window could not be made (") + SDL_GetError() + ")";
            if (w->window_) SDL_DestroyWindow(w->window_);
            w->window_ = nullptr;
            return nullptr;
        }
    }
    w->id_ = SDL_GetWindowID(w->window_);
    // Takes the first size and scale; until then pixel_w_ and pixel_h_ are zero and draw_views
    // would draw nothing.
    w->resized();
    fprintf(stderr, "[window] %ux%u \"%s\" through %s\n", w->pixel_w_, w->pixel_h_, title.c_str(), w->presenter());
    return w;
}

GameWindow::~GameWindow() {
    // No frame comes after this, and a render posted to the main queue
    // finds no window.
    showLayer(nullptr);
    self_.reset();
    mtl_vk_window_destroy(vk_);
    // Textures go before their renderer, because destroying the renderer frees them too, and the
    // window goes last because the swapchain and the renderer were both made on it.
    for (SDL_Texture* t : textures_)
        if (t) SDL_DestroyTexture(t);
    if (renderer_) SDL_DestroyRenderer(renderer_);
    if (window_) SDL_DestroyWindow(window_);
}

surface_view GameWindow::view() const {
    int w = 0, h = 0, pw = 0, ph = 0;
    size_now(&w, &h, &pw, &ph);
    std::lock_guard<std::mutex> g(mu_);
    return {(double)w, (double)h, 0, 0, 0, 0, scale_};
}

void GameWindow::showLayer(mtl_layer* layer) {
    // The old layer is detached first; otherwise it would keep handing its frames to this window
    // alongside the new one.
    if (layer_) mtl_layer_set_present_handler(layer_, nullptr, nullptr);
    layer_ = layer;
    if (layer_) mtl_layer_set_present_handler(layer_, on_layer_frame, this);
}

void GameWindow::placeSurface(view_rect frame) {
    std::lock_guard<std::mutex> g(mu_);
    surface_ = frame;
    repaint_ = true;
}

void GameWindow::setViews(const std::vector<host_view*>& views) {
    views_ = views;
    views_dirty_ = true;
}

void GameWindow::viewsChanged() { views_dirty_ = true; }

void GameWindow::movieChanged() {
    std::lock_guard<std::mutex> g(mu_);
    movie_dirty_ = true;
}

// SDL's size of the window, or the window system's where it knows better
// (SDL can miss a change, as when fullscreen ends without a window manager
// that supports it): points and pixels.
void GameWindow::size_now(int* w, int* h, int* pw, int* ph) const {
    SDL_GetWindowSize(window_, w, h);
    if (vk_) SDL_Vulkan_GetDrawableSize(window_, pw, ph);
    else SDL_GetRendererOutputSize(renderer_, pw, ph);
    uint32_t ew = 0, eh = 0;
    // The swapchain's extent replaces SDL's pixels when they differ, and the points are rebuilt
    // with SDL's old ratio: with 1280 points and 2560 pixels the ratio is 2, so an extent of 1920
    // x 1080 gives 960 x 540 points. A zero extent is ignored.
    if (vk_ && mtl_vk_window_extent(vk_, &ew, &eh) && ew && eh && ((int)ew != *pw || (int)eh != *ph)) {
        const double scale = *w > 0 && *pw > 0 ? (double)*pw / *w : 1.0;
        *pw = (int)ew;
        *ph = (int)eh;
        *w = (int)std::lround(ew / scale);
        *h = (int)std::lround(eh / scale);
    }
}

void GameWindow::resized() {
    int w = 0, h = 0, pw = 0, ph = 0;
    size_now(&w, &h, &pw, &ph);
    std::lock_guard<std::mutex> g(mu_);
    if ((uint32_t)pw != pixel_w_ || (uint32_t)ph != pixel_h_)
        fprintf(stderr, "[window] %dx%d points, %dx%d pixels\n", w, h, pw, ph);
    pixel_w_ = (uint32_t)std::max(pw, 0);
    pixel_h_ = (uint32_t)std::max(ph, 0);
    // One scale, taken from the widths, serves both directions; it stays 1 when either width is
    // zero, so later divisions by it hold.
    scale_ = w > 0 && pw > 0 ? (double)pw / w : 1.0;
    repaint_ = true;
    views_dirty_ = true;
}

bool GameWindow::sizeChanged() {
    int w = 0, h = 0, pw = 0, ph = 0;
    size_now(&w, &h, &pw, &ph);
    {
        // The lock ends with this block because resized() takes mu_ itself.
        std::lock_guard<std::mutex> g(mu_);
        if ((uint32_t)pw == pixel_w_ && (uint32_t)ph == pixel_h_) return false;
    }
    resized();
    return true;
}

void GameWindow::setMinimised(bool minimised) {
    std::lock_guard<std::mutex> g(mu_);
    if (minimised_ != minimised)
        fprintf(stderr, minimised ? "[window] minimised: no presents, the game runs on\n" : "[window] shown again\n");
    minimised_ = minimised;
    repaint_ = true;
}

bool GameWindow::minimised() const {
    std::lock_guard<std::mutex> g(mu_);
    return minimised_;
}

void GameWindow::exposed() {
    std::lock_guard<std::mutex> g(mu_);
    repaint_ = true;
}

void GameWindow::toggleFullscreen() {
    const bool on = !fullscreen();
    // fullscreen_ changes only after SDL has accepted the switch, so a refused switch leaves the
    // flag matching the window and the next toggle tries again.
    if (SDL_SetWindowFullscreen(window_, on ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0) != 0) {
        fprintf(stderr, "[window] fullscreen: %s\n", SDL_GetError());
        return;
    }
    {
        std::lock_guard<std::mutex> g(mu_);
        fullscreen_ = on;
    }
    resized();
}

bool GameWindow::fullscreen() const {
    std::lock_guard<std::mutex> g(mu_);
    return fullscreen_;
}

GameWindow::counts GameWindow::countsNow() {
    counts c{};
    if (vk_) {
        // The swapchain keeps its own counts. On the renderer path they come from this object
        // instead, and rebuilds stays zero.
        const mtl_vk_window_counts v = mtl_vk_window_counts_of(vk_);
        c.presents = v.presents;
        c.game_pictures = v.game_pictures;
        c.rebuilds = v.rebuilds;
        c.width = v.width;
        c.height = v.height;
    }
    std::lock_guard<std::mutex> g(mu_);
    c.frames = frames_;
    if (!vk_) {
        c.presents = presents_;
        c.game_pictures = game_pictures_;
        c.width = pixel_w_;
        c.height = pixel_h_;
    }
    return c;
}

// --- What a present shows -------------------------------------------------------------

void GameWindow::take_movie_locked() {
    // Fetches the movie picture at most once per movieChanged(), however many calls came in
    // between. When the plane has none, movie_ is emptied, and that is what hides the movie in
    // both presenters.
    if (!movie_dirty_) return;
    movie_dirty_ = false;
    if (!movie_plane_picture(&movie_, &movie_w_, &movie_h_)) {
        movie_.clear();
        movie_w_ = movie_h_ = 0;
    }
    movie_new_ = true;
    repaint_ = true;
}

void GameWindow::present_locked(const uint8_t* game, uint32_t gw, uint32_t gh, uint32_t pitch, bool bgra,
                                bool from_frame) {
    // Pictures are filled in only when new, but places are filled in at each present, so a moved
    // surface needs no new pixels. An overlay or movie that is empty keeps its place unset.
    mtl_vk_scene scene{};
    scene.width = pixel_w_;
    scene.height = pixel_h_;
    scene.picture[MTL_VK_SLOT_GAME] = {game, gw, gh, pitch, bgra, true};
    scene.place[MTL_VK_SLOT_GAME] = place_of(surface_, scale_);
    // Before the first game frame there is no picture to place, so a present from the tick leaves
    // the game out.
    if (!from_frame && frames_ == 0) scene.place[MTL_VK_SLOT_GAME].shown = false;
    if (movie_new_ && !movie_.empty())
        scene.picture[MTL_VK_SLOT_MOVIE] = {movie_.data(), movie_w_, movie_h_, movie_w_ * 4, false, true};
    if (!movie_.empty()) scene.place[MTL_VK_SLOT_MOVIE] = place_of(aspect_fit(movie_w_, movie_h_, surface_), scale_);
    if (overlay_new_ && !overlay_.empty())
        scene.picture[MTL_VK_SLOT_OVERLAY] = {overlay_.data(), overlay_w_, overlay_h_, overlay_w_ * 4, false, false};
    if (!overlay_.empty()) scene.place[MTL_VK_SLOT_OVERLAY] = {true, 0, 0, (double)overlay_w_, (double)overlay_h_};
    // Called while minimised as well, with the last argument false. The new marks are cleared
    // either way, so a picture is handed over once.
    mtl_vk_window_present(vk_, &scene, !minimised_);
    movie_new_ = overlay_new_ = false;
    repaint_ = false;
}

void GameWindow::frame(const mtl_layer_frame* f) {
    const bool bgra = f->format == MTL_PF_BGRA8_UNORM;
    // Frames in other pixel formats are dropped here, before they are counted.
    if (!bgra && f->format != MTL_PF_RGBA8_UNORM) return;
    std::lock_guard<std::mutex> g(mu_);
    frames_++;
    take_movie_locked();
    if (vk_) {
        present_locked(f->pixels, f->width, f->height, f->pitch, bgra, true);
        return;
    }
    // SDL's renderer belongs to the main thread: the frame waits there.
    game_.resize((size_t)f->width * f->height * 4);
    // Copied row by row because the source pitch may be larger than width * 4. RGBA rows have red
    // and blue swapped, so that game_ is always BGRA and one texture format serves both.
    for (uint32_t y = 0; y < f->height; y++) {
        uint8_t* d = &game_[(size_t)y * f->width * 4];
        const uint8_t* s = f->pixels + (size_t)y * f->pitch;
        if (bgra) {
            memcpy(d, s, (size_t)f->width * 4);
        } else {
            for (uint32_t x = 0; x < f->width; x++) {
                d[4 * x] = s[4 * x + 2];
                d[4 * x + 1] = s[4 * x + 1];
                d[4 * x + 2] = s[4 * x];
                d[4 * x + 3] = s[4 * x + 3];
            }
        }
    }
    game_w_ = f->width;
    game_h_ = f->height;
    game_new_ = true;
    // At most one render is pending. Frames that arrive before it runs overwrite game_, so the
    // newest is shown and the queue does not fill up. The weak reference is allocated here and
    // freed by render_task.
    if (!render_posted_) {
        render_posted_ = true;
        host_main_queue_post(render_task, new std::weak_ptr<GameWindow*>(self_));
    }
}

// On the main queue; the window may have gone since the post.
void GameWindow::render_task(void* self) {
    // Taking ownership at once frees the reference on each way out, including when the window is
    // gone.
    std::unique_ptr<std::weak_ptr<GameWindow*>> token(static_cast<std::weak_ptr<GameWindow*>*>(self));
    const std::shared_ptr<GameWindow*> alive = token->lock();
    if (!alive) return;
    GameWindow* w = *alive;
    {
        std::lock_guard<std::mutex> g(w->mu_);
        if (!w->render_posted_) return;
        // Cleared before drawing, so a frame that arrives after this point posts a render of its
        // own.
        w->render_posted_ = false;
    }
    w->render_with_sdl();
}

void GameWindow::render_with_sdl() {
    // Held through the present, so a frame() on another thread waits until this draw is done.
    std::lock_guard<std::mutex> g(mu_);
    repaint_ = false;
    // Leaves before the new marks are touched: pictures that came while minimised are uploaded at
    // the first render after setMinimised(false), which asks for a repaint.
    if (minimised_) return;
    struct source {
        std::vector<uint8_t>* pixels;
        uint32_t w, h;
        bool* is_new;
        Uint32 format;
    } sources[3] = {{&game_, game_w_, game_h_, &game_new_, SDL_PIXELFORMAT_ARGB8888},
                    {&movie_, movie_w_, movie_h_, &movie_new_, SDL_PIXELFORMAT_ABGR8888},
                    {&overlay_, overlay_w_, overlay_h_, &overlay_new_, SDL_PIXELFORMAT_ABGR8888}};
    std::vector<uint8_t> straight;
    for (int i = 0; i < 3; i++) {
        source& s = sources[i];
        if (!*s.is_new || s.pixels->empty()) continue;
        // A texture is kept until its picture changes size. If a new one cannot be made, the
        // picture stays marked as new and is tried again at the next render.
        if (!textures_[i] || texture_w_[i] != s.w || texture_h_[i] != s.h) {
            if (textures_[i]) SDL_DestroyTexture(textures_[i]);
            textures_[i] = SDL_CreateTexture(renderer_, s.format, SDL_TEXTUREACCESS_STREAMING, (int)s.w, (int)s.h);
            texture_w_[i] = s.w;
            texture_h_[i] = s.h;
            if (textures_[i] && i == 2) SDL_SetTextureBlendMode(textures_[i], SDL_BLENDMODE_BLEND);
        }
        if (!textures_[i]) continue;
        const uint8_t* px = s.pixels->data();
        if (i == 2) {
            // The overlay is premultiplied; SDL blends straight colours.
            host_canvas c;
            c.width = s.w;
            c.height = s.h;
            c.rgba = *s.pixels;
            host_canvas_straight(&c, &straight);
            px = straight.data();
        }
        SDL_UpdateTexture(textures_[i], nullptr, px, (int)s.w * 4);
        if (i == 0) game_pictures_++;
        *s.is_new = false;
    }
    SDL_SetRenderDrawColor(renderer_, 0, 0, 0, 255);
    SDL_RenderClear(renderer_);
    const SDL_Rect game = sdl_rect(place_of(surface_, scale_));
    // Draws the texture kept from earlier when no new frame came, so an expose or resize shows the
    // last picture again.
    if (textures_[0] && frames_ > 0) SDL_RenderCopy(renderer_, textures_[0], nullptr, &game);
    // The texture outlives the movie, so the empty picture is what tells that the movie has ended.
    if (textures_[1] && !movie_.empty()) {
        const SDL_Rect movie = sdl_rect(place_of(aspect_fit(movie_w_, movie_h_, surface_), scale_));
        SDL_RenderCopy(renderer_, textures_[1], nullptr, &movie);
    }
    if (textures_[2] && !overlay_.empty()) SDL_RenderCopy(renderer_, textures_[2], nullptr, nullptr);
    SDL_RenderPresent(renderer_);
    presents_++;
}

// --- The main queue's tick -----------------------------------------------------------

void GameWindow::draw_views() {
    // Copied out so that the views are laid out and drawn without mu_, and game frames are not
    // held up meanwhile.
    uint32_t pw, ph;
    double scale;
    {
        std::lock_guard<std::mutex> g(mu_);
        pw = pixel_w_;
        ph = pixel_h_;
        scale = scale_;
    }
    if (!pw || !ph) return;
    // The canvas is measured in points: 2560 x 1440 pixels at scale 2 make 1280 x 720.
    host_canvas_reset(&canvas_, pw / scale, ph / scale, scale);
    for (host_view* v : views_) {
        host_view_layout_if_needed(v);
        host_view_draw(v, &canvas_);
    }
    // An unchanged drawing causes no upload and no present, which keeps the half-second redraw
    // cheap. The size is compared too, since blank canvases of 100 x 50 and 50 x 100 hold the same
    // bytes. Reading overlay_w_ and overlay_h_ without the lock works because only this method
    // writes them, on the main thread.
    if (canvas_.rgba == last_drawing_ && canvas_.width == overlay_w_ && canvas_.height == overlay_h_) return;
    last_drawing_ = canvas_.rgba;
    std::lock_guard<std::mutex> g(mu_);
    overlay_ = canvas_.rgba;
    overlay_w_ = canvas_.width;
    overlay_h_ = canvas_.height;
    overlay_new_ = true;
    repaint_ = true;
}

void GameWindow::tick() {
    const uint64_t now = now_ns();
    if (views_dirty_ || now - views_drawn_ns_ >= 500000000ull) {
        // Cleared before drawing, so a viewsChanged() made while the views draw is kept for the
        // next tick.
        views_dirty_ = false;
        views_drawn_ns_ = now;
        draw_views();
    }
    bool render = false;
    {
        std::lock_guard<std::mutex> g(mu_);
        take_movie_locked();
        if (repaint_ && !minimised_) {
            // No game picture is passed here, only its place. The renderer path has to wait until
            // the lock is released, as render_with_sdl() takes it again.
            if (vk_) present_locked(nullptr, 0, 0, 0, true, false);
            else render = true;
        }
    }
    if (render) render_with_sdl();
}
