// SDL's keyboard and mouse events into cellKb and cellMouse.
#include "app/sdl_input.h"

#include <SDL.h>

#include "platform/host_queue.h"
#include "runtime/hle/input/cellKb.h"

namespace {

// SDL's button numbers to the mouse library's bits: left, right, middle.
uint32_t button_bit(uint8_t button) {
    switch (button) {
        case SDL_BUTTON_LEFT: return 0x1;
        case SDL_BUTTON_RIGHT: return 0x2;
        case SDL_BUTTON_MIDDLE: return 0x4;
        default: return 0;
    }
}

void deliver(const SDL_Event& e) {
    switch (e.type) {
        case SDL_KEYDOWN:
        case SDL_KEYUP:
            if (!e.key.repeat) cellKb_keyEvent(0, (uint32_t)e.key.keysym.scancode, e.type == SDL_KEYDOWN);
            break;
        case SDL_MOUSEMOTION: cellMouse_moveEvent(0, e.motion.xrel, e.motion.yrel); break;
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP:
            if (const uint32_t bit = button_bit(e.button.button))
                cellMouse_buttonEvent(0, bit, e.type == SDL_MOUSEBUTTONDOWN);
            break;
        case SDL_MOUSEWHEEL: cellMouse_wheelEvent(0, e.wheel.y); break;
        default: break;
    }
}

void pump_task(void*) { sdl_input_pump(); }

const sdl_window_hooks* s_window = nullptr;

}  // namespace

void sdl_input_set_window_hooks(const sdl_window_hooks* hooks) { s_window = hooks; }

void sdl_input_pump(void) {
    if (!SDL_WasInit(SDL_INIT_EVENTS)) return;
    if (SDL_WasInit(SDL_INIT_VIDEO)) SDL_PumpEvents();
    // Only these kinds are taken (the window's too while it has hooks);
    // the rest stay for their own readers. Kinds are taken in the order of
    // their numbers: the window's first, then the keys, then the mouse.
    const Uint32 ranges[3][2] = {{SDL_QUIT, SDL_SYSWMEVENT}, {SDL_KEYDOWN, SDL_KEYUP}, {SDL_MOUSEMOTION, SDL_MOUSEWHEEL}};
    SDL_Event events[32];
    for (const auto& r : ranges) {
        if (r[0] == SDL_QUIT && !s_window) continue;
        int n;
        while ((n = SDL_PeepEvents(events, 32, SDL_GETEVENT, r[0], r[1])) > 0)
            for (int i = 0; i < n; i++) {
                const sdl_window_hooks* w = s_window;
                if (w && w->event(w->user, events[i])) continue;
                if (events[i].type >= SDL_KEYDOWN) deliver(events[i]);
            }
    }
    if (const sdl_window_hooks* w = s_window) w->after(w->user);
}

void sdl_input_start(void) { host_timer_start(8000000, pump_task, nullptr); }
