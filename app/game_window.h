// The game surface as a window of the desktop: an SDL2 window, resizable
// and titled with the game's title, that shows the drawables of the game
// surface's layer where the launcher places the surface (its screen fill,
// viewport and letterboxing in black), the movie layer's picture over it,
// and over both the views the launcher hands it (the touch overlay, the
// quick menu, the save picker), drawn by the view renderer.
//
// On the Vulkan executor the window is an SDL_WINDOW_VULKAN window and the
// frames go through a swapchain on SDL_Vulkan_CreateSurface (FIFO); on the
// CPU executor SDL's renderer takes them. A game frame is presented on the
// layer's completion thread as it completes; the other changes (a movie
// frame, the views, a resize, an expose) are presented from the main
// queue's tick. A minimised window presents nothing; the game runs on.
//
// The window and its events belong to the main thread; frame() and
// movieChanged() may come from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/game_surface.h"
#include "platform/host_view.h"
#include "platform/host_view_draw.h"

struct mtl_layer;
struct mtl_layer_frame;
struct mtl_vk_window;
struct SDL_Window;
struct SDL_Renderer;
struct SDL_Texture;

// Why no window can be had (the reason), or "" when one can: a video
// driver that shows nothing ("dummy", "offscreen"), no display named
// (DISPLAY, WAYLAND_DISPLAY) or none SDL can open. Starts SDL's video
// where it can.
std::string game_window_unavailable(void);

class GameWindow {
public:
    // Null, with the reason in `why`, when no window can be made.
    static std::unique_ptr<GameWindow> open(const std::string& title, uint32_t width, uint32_t height,
                                            std::string* why);
    ~GameWindow();
    GameWindow(const GameWindow&) = delete;
    GameWindow& operator=(const GameWindow&) = delete;

    // The window as a view for the surface's placement: its size in points,
    // no insets, its pixels per point.
    surface_view view() const;
    uint32_t windowId() const { return id_; }
    // "vulkan" or "renderer": how frames reach the window.
    const char* presenter() const { return vk_ ? "vulkan" : "renderer"; }

    // Shows the layer's drawables (null: none), from their next present.
    void showLayer(mtl_layer* layer);
    // Where the game surface lies, in points.
    void placeSurface(view_rect frame);
    // The views drawn over the surface, bottom first; redrawn at the next
    // tick. The views must live until they are replaced.
    void setViews(const std::vector<host_view*>& views);
    void viewsChanged();
    // A movie frame came or went (any thread).
    void movieChanged();

    // The window's events (main thread).
    void resized();
    // Whether the window's size differs from the one last taken (which it
    // takes then): a change that came without its event, as leaving
    // fullscreen can without a window manager.
    bool sizeChanged();
    void setMinimised(bool minimised);
    bool minimised() const;
    void exposed();
    void toggleFullscreen();
    bool fullscreen() const;

    // What changed since the last tick: the views redrawn when they may
    // have changed (and every half second, for the FPS label), then one
    // present of what is new.
    void tick();

    struct counts {
        uint64_t presents;       // presents that reached the window
        uint64_t game_pictures;  // of them, those with a new game frame
        uint64_t frames;         // game frames the layer handed over
        uint32_t rebuilds;       // swapchains made anew
        uint32_t width, height;  // the swapchain's or renderer's size
    };
    counts countsNow();

    // The game frame handed over by the layer (its completion thread).
    void frame(const mtl_layer_frame* f);

private:
    GameWindow() = default;
    void size_now(int* w, int* h, int* pw, int* ph) const;
    struct scene_places;
    void present_locked(const uint8_t* game, uint32_t gw, uint32_t gh, uint32_t pitch, bool bgra, bool from_frame);
    void draw_views();
    void take_movie_locked();
    void render_with_sdl();
    static void render_task(void* self);

    SDL_Window* window_ = nullptr;
    uint32_t id_ = 0;
    mtl_vk_window* vk_ = nullptr;
    SDL_Renderer* renderer_ = nullptr;
    SDL_Texture* textures_[3] = {};
    uint32_t texture_w_[3] = {}, texture_h_[3] = {};
    mtl_layer* layer_ = nullptr;

    // Main thread: the views and their last drawing.
    std::vector<host_view*> views_;
    bool views_dirty_ = true;
    uint64_t views_drawn_ns_ = 0;
    host_canvas canvas_;
    std::vector<uint8_t> last_drawing_;

    // Under mu_: what the next present shows.
    mutable std::mutex mu_;
    view_rect surface_{0, 0, 0, 0};  // points
    double scale_ = 1;
    uint32_t pixel_w_ = 0, pixel_h_ = 0;
    bool minimised_ = false;
    bool fullscreen_ = false;
    bool repaint_ = true;             // present at the next tick
    bool movie_dirty_ = false;
    std::vector<uint8_t> movie_;      // RGBA, empty when none shows
    uint32_t movie_w_ = 0, movie_h_ = 0;
    bool movie_new_ = false;          // not yet handed to the presenter
    std::vector<uint8_t> overlay_;    // premultiplied RGBA of the window's size
    uint32_t overlay_w_ = 0, overlay_h_ = 0;
    bool overlay_new_ = false;
    std::vector<uint8_t> game_;       // the renderer path's last frame (BGRA)
    uint32_t game_w_ = 0, game_h_ = 0;
    bool game_new_ = false;
    bool render_posted_ = false;
    // This window, for the renders posted to the main queue (main thread).
    std::shared_ptr<GameWindow*> self_;
    uint64_t frames_ = 0;
    uint64_t presents_ = 0, game_pictures_ = 0;
};
