// Keyboard and mouse events of an SDL window, fed to cellKb and cellMouse
// port 0, and the game window's events to its handler first. SDL's
// scancodes are the USB HID key codes the keyboard library indexes.
#pragma once

union SDL_Event;

// The game window's part of the pump: each window, quit, keyboard and
// mouse event goes to `event` first (true: the shell took it alone, the
// libraries do not get it); `after` runs once the events are drained.
struct sdl_window_hooks {
    void* user;
    bool (*event)(void* user, const SDL_Event& e);
    void (*after)(void* user);
};
// Kept by pointer; null removes them. On the main queue.
void sdl_input_set_window_hooks(const sdl_window_hooks* hooks);

// Drains the keyboard and mouse events from SDL's queue into the
// libraries; nothing while SDL's event subsystem is not initialised.
// On the main queue.
void sdl_input_pump(void);

// Pumps every 8 ms on the main queue's timer.
void sdl_input_start(void);
