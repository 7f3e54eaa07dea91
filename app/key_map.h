// The keyboard as a pad: one preference row per pad button and stick
// direction (telvoro.key.<name>), each holding the keys that press it as
// SDL's key names separated by commas ("Up, W"). The keys held in the game
// window become the buttons and sticks of port 0 (the pad library merges
// them with the touch controls and the controller).
#pragma once

#include <cstdint>
#include <string>

enum key_stick : int { KEY_STICK_NONE, KEY_STICK_LEFT, KEY_STICK_RIGHT };

struct key_row {
    const char* pref;          // "telvoro.key.cross"; the settings card titles it
    const char* default_keys;  // "Z, Return"
    uint16_t mask;             // the pad bit; 0 for a stick direction
    key_stick stick;
    int dx, dy;                // a stick direction: -1, 0 or 1 per axis
};

constexpr int k_key_row_count = 24;
extern const key_row g_key_rows[k_key_row_count];

// The row of a preference key; null for another key.
const key_row* key_row_for_pref(const char* pref);
// Checks a row's text: every comma-separated name must be a key SDL
// knows. False with the name it does not know in `error`.
bool key_names_valid(const char* text, std::string* error);

constexpr int k_key_scancodes = 512;

// Which row each key (SDL scancode) presses; -1 for none. A key named by
// two rows presses the first.
struct key_map {
    int8_t row_of[k_key_scancodes];
};
// The map from the preferences (a row that no longer parses keeps its
// default).
void key_map_load(key_map* map);

// The rows held down.
struct key_pad {
    bool held[k_key_row_count];
};
// A key went down or up; true when the key belongs to the map.
bool key_pad_event(key_pad* pad, const key_map& map, int scancode, bool down);
void key_pad_release_all(key_pad* pad);
// The held rows as a pad mask and sticks (lx, ly, rx, ry; 0x80 centre,
// 0x00 left or up, 0xFF right or down; opposite directions cancel).
void key_pad_state(const key_pad& pad, uint16_t* mask, uint8_t sticks[4]);
// Hands the state to port 0.
void key_pad_publish(const key_pad& pad);
