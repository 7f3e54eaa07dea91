/*
 * Turns keyboard keys into pad input through one fixed table of rows. key_map_load fills a
 * scancode-to-row array from the preferences, key_pad_event marks rows held or released, and
 * key_pad_state folds the held rows into a button mask and four stick bytes, which key_pad_publish
 * hands to the pad library. The row's index in the table links these steps: the map stores it and
 * the held flags are indexed by it. A map must be loaded before events are looked up in it, since
 * its struct sets no initial values.
 */
#include "app/key_map.h"

#include <SDL.h>

#include <cstring>

#include "app/launcher_prefs.h"
#include "runtime/hle/input/cellPad.h"

// A row is either a button, with one mask bit and no stick, or a stick direction, with mask 0 and
// one nonzero axis. The index of a row has to fit the int8_t of key_map, where a negative value
// means no row.
const key_row g_key_rows[k_key_row_count] = {
    {"telvoro.key.up", "Up, W", 0x0010, KEY_STICK_NONE, 0, 0},
    {"telvoro.key.down", "Down, S", 0x0040, KEY_STICK_NONE, 0, 0},
    {"telvoro.key.left", "Left, A", 0x0080, KEY_STICK_NONE, 0, 0},
    {"telvoro.key.right", "Right, D", 0x0020, KEY_STICK_NONE, 0, 0},
    {"telvoro.key.cross", "Z, Return", 0x4000, KEY_STICK_NONE, 0, 0},
    {"telvoro.key.circle", "X, Backspace", 0x2000, KEY_STICK_NONE, 0, 0},
    {"telvoro.key.square", "C", 0x8000, KEY_STICK_NONE, 0, 0},
    {"telvoro.key.triangle", "V", 0x1000, KEY_STICK_NONE, 0, 0},
    {"telvoro.key.l1", "Q", 0x0400, KEY_STICK_NONE, 0, 0},
    {"telvoro.key.r1", "E", 0x0800, KEY_STICK_NONE, 0, 0},
    {"telvoro.key.l2", "1", 0x0100, KEY_STICK_NONE, 0, 0},
    {"telvoro.key.r2", "3", 0x0200, KEY_STICK_NONE, 0, 0},
    {"telvoro.key.l3", "B", 0x0002, KEY_STICK_NONE, 0, 0},
    {"telvoro.key.r3", "N", 0x0004, KEY_STICK_NONE, 0, 0},
    {"telvoro.key.start", "Space", 0x0008, KEY_STICK_NONE, 0, 0},
    {"telvoro.key.select", "Tab", 0x0001, KEY_STICK_NONE, 0, 0},
    {"telvoro.key.leftStickUp", "T", 0, KEY_STICK_LEFT, 0, -1},
    {"telvoro.key.leftStickDown", "G", 0, KEY_STICK_LEFT, 0, 1},
    {"telvoro.key.leftStickLeft", "F", 0, KEY_STICK_LEFT, -1, 0},
    {"telvoro.key.leftStickRight", "H", 0, KEY_STICK_LEFT, 1, 0},
    {"telvoro.key.rightStickUp", "I", 0, KEY_STICK_RIGHT, 0, -1},
    {"telvoro.key.rightStickDown", "K", 0, KEY_STICK_RIGHT, 0, 1},
    {"telvoro.key.rightStickLeft", "J", 0, KEY_STICK_RIGHT, -1, 0},
    {"telvoro.key.rightStickRight", "L", 0, KEY_STICK_RIGHT, 1, 0},
};

namespace {

// Calls fn with each name of the text, trimmed; false when fn does.
template <class Fn>
bool each_name(const char* text, Fn fn) {
    // A null text fails, while an empty text still yields one empty name.
    if (!text) return false;
    const char* p = text;
    for (;;) {
        const char* end = strchr(p, ',');
        const size_t n = end ? (size_t)(end - p) : strlen(p);
        size_t a = 0, b = n;
        while (a < b && (p[a] == ' ' || p[a] == '\t')) a++;
        while (b > a && (p[b - 1] == ' ' || p[b - 1] == '\t')) b--;
        if (!fn(std::string(p + a, b - a))) return false;
        // A trailing comma leaves one more round, so "Z," gives "Z" and then an empty name.
        if (!end) return true;
        p = end + 1;
    }
}

// SDL's scancode of a key name; SDL_SCANCODE_UNKNOWN for none.
int scancode_of(const std::string& name) {
    if (name.empty()) return SDL_SCANCODE_UNKNOWN;
    const SDL_Scancode sc = SDL_GetScancodeFromName(name.c_str());
    return sc > SDL_SCANCODE_UNKNOWN && sc < k_key_scancodes ? (int)sc : SDL_SCANCODE_UNKNOWN;
}

// Gathers the codes first and writes the map only once the whole text has parsed, so a text with
// one bad name adds no keys.
bool add_row(key_map* map, const char* text, int row) {
    int codes[16];
    int n = 0;
    const bool ok = each_name(text, [&](const std::string& name) {
        const int sc = scancode_of(name);
        // A seventeenth name would overrun codes, so it fails the row as an unknown key does.
        if (sc == SDL_SCANCODE_UNKNOWN || n == 16) return false;
        codes[n++] = sc;
        return true;
    });
    if (!ok) return false;
    for (int i = 0; i < n; i++)
        if (map->row_of[codes[i]] < 0) map->row_of[codes[i]] = (int8_t)row;
    return true;
}

}  // namespace

const key_row* key_row_for_pref(const char* pref) {
    if (!pref) return nullptr;
    for (const key_row& r : g_key_rows)
        if (strcmp(r.pref, pref) == 0) return &r;
    return nullptr;
}

bool key_names_valid(const char* text, std::string* error) {
    return each_name(text, [&](const std::string& name) {
        if (scancode_of(name) != SDL_SCANCODE_UNKNOWN) return true;
        if (error) *error = name.empty() ? "an empty key name" : "no key named \"" + name + "\"";
        return false;
    });
}

void key_map_load(key_map* map) {
    // Bytes of 0xFF make each int8_t entry -1.
    memset(map->row_of, -1, sizeof map->row_of);
    for (int i = 0; i < k_key_row_count; i++) {
        char buf[256];
        const char* text = launcher_pref_text(g_key_rows[i].pref, buf, sizeof buf, g_key_rows[i].default_keys);
        // The rejected text added nothing, so the defaults start clean, though they still lose a
        // key that an earlier row has taken.
        if (!add_row(map, text, i)) add_row(map, g_key_rows[i].default_keys, i);
    }
}

bool key_pad_event(key_pad* pad, const key_map& map, int scancode, bool down) {
    if (scancode < 0 || scancode >= k_key_scancodes || map.row_of[scancode] < 0) return false;
    pad->held[map.row_of[scancode]] = down;
    return true;
}

void key_pad_release_all(key_pad* pad) { memset(pad->held, 0, sizeof pad->held); }

void key_pad_state(const key_pad& pad, uint16_t* mask, uint8_t sticks[4]) {
    uint16_t m = 0;
    int axes[4] = {0, 0, 0, 0};  // lx, ly, rx, ry
    for (int i = 0; i < k_key_row_count; i++) {
        if (!pad.held[i]) continue;
        const key_row& r = g_key_rows[i];
        m |= r.mask;
        if (r.stick == KEY_STICK_NONE) continue;
        const int base = r.stick == KEY_STICK_LEFT ? 0 : 2;
        axes[base] += r.dx;
        axes[base + 1] += r.dy;
    }
    *mask = m;
    // Only the sign counts. T and H held give axes {1, -1, 0, 0} and bytes 0xFF, 0x00, 0x80, 0x80;
    // adding G brings ly back to 0 and so to 0x80.
    for (int k = 0; k < 4; k++) sticks[k] = axes[k] < 0 ? 0x00 : axes[k] > 0 ? 0xFF : 0x80;
}

void key_pad_publish(const key_pad& pad) {
    uint16_t mask;
    uint8_t s[4];
    key_pad_state(pad, &mask, s);
    ps3_pad_set_keyboard(mask, s[0], s[1], s[2], s[3]);
}
