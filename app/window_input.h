// The game window's events as the game and the shell take them.
//
// Keys: F11 or Alt+Enter toggles fullscreen; while the save picker shows,
// up and down move through its rows, Enter confirms and Escape cancels;
// while the quick menu shows, up and down move through its entries, Enter
// chooses the selected one and Escape closes it; otherwise Escape opens
// the quick menu and the keys of the key map (app/key_map.h) press port
// 0's buttons. The mouse's left button is a finger on the topmost views
// (the picker, the quick menu, else the touch overlay), its wheel grows
// or shrinks the selected group in the overlay's edit mode, and over the
// game's picture the pointer is the title hooks' pointer. The window's
// close ends the game as the quick menu's quit does; its focus coming back
// rescans the game data; losing it releases what the keys and the mouse
// held.
//
// Main thread.
#pragma once

#include "app/key_map.h"

class LauncherController;
union SDL_Event;

struct window_input {
    LauncherController* launcher;
    key_map keys;
    key_pad pad;
    bool finger_down;
    const void* finger_root;  // the views the finger went down on
};

// Loads the key map from the preferences and holds nothing.
void window_input_start(window_input* in, LauncherController* launcher);
// Lets go of every key and the finger.
void window_input_release(window_input* in);
// True when the event is the shell's alone; the keyboard and mouse
// libraries get the others as well.
bool window_input_event(window_input* in, const SDL_Event& e);
