/*
 * One table of keys, types and defaults drives both registration and reset, so a row added there
 * is covered by both. Registration turns each row into the call for its type, then adds the
 * keyboard rows; reset removes the same two sets of keys and runs registration again. Apart from
 * the anisotropy one, the store functions write under the key they are given without looking it up
 * in the table, so the caller must match the row's type.
 */
#include "app/launcher_prefs.h"

#include <cmath>

#include "app/key_map.h"
#include "input/telvoro_touch.h"

// The size is fixed in the header: with fewer rows than that, the rest would be zero-filled and
// registered under a null key.
const launcher_pref g_launcher_prefs[k_launcher_pref_count] = {
    {"telvoro.renderResolution", HOST_PREF_STRING, "720p", 0},
    {"telvoro.upscale", HOST_PREF_STRING, "off", 0},
    {"telvoro.fxaa", HOST_PREF_BOOL, nullptr, 0},
    {"telvoro.sharpen", HOST_PREF_DOUBLE, nullptr, 0.0},
    {"telvoro.aniso", HOST_PREF_INTEGER, nullptr, 1},
    {"telvoro.grade", HOST_PREF_STRING, "off", 0},
    {"telvoro.hdTextures", HOST_PREF_BOOL, nullptr, 0},
    {"telvoro.language", HOST_PREF_STRING, "auto", 0},
    {"telvoro.mute", HOST_PREF_BOOL, nullptr, 0},
    {"telvoro.screenFill", HOST_PREF_STRING, "fit", 0},
    {"telvoro.customViewport", HOST_PREF_BOOL, nullptr, 0},
    {"telvoro.pictureSize", HOST_PREF_DOUBLE, nullptr, 100.0},
    {"telvoro.posX", HOST_PREF_DOUBLE, nullptr, 0.0},
    {"telvoro.posY", HOST_PREF_DOUBLE, nullptr, 0.0},
    {"telvoro.fpsCounter", HOST_PREF_BOOL, nullptr, 0},
    {"telvoro.metalHUD", HOST_PREF_BOOL, nullptr, 0},
    {"telvoro.advancedLogs", HOST_PREF_BOOL, nullptr, 0},
    {"telvoro.buttonPrompts", HOST_PREF_STRING, "auto", 0},
    {"telvoro.autoHideTouchWithPad", HOST_PREF_BOOL, nullptr, 1},
    {"telvoro.touchVisible", HOST_PREF_BOOL, nullptr, 1},
    {"telvoro.touchOpacity", HOST_PREF_DOUBLE, nullptr, 85.0},
    {"telvoro.sixaxisMode", HOST_PREF_STRING, "hybrid", 0},
    {"telvoro.sixaxisSensitivity", HOST_PREF_DOUBLE, nullptr, 100.0},
    {"telvoro.sixaxisInvertX", HOST_PREF_BOOL, nullptr, 0},
};

void register_default_preferences(void) {
    for (const launcher_pref& p : g_launcher_prefs) {
        switch (p.type) {
            case HOST_PREF_STRING: host_prefs_register_string(p.key, p.text); break;
            case HOST_PREF_BOOL: host_prefs_register_bool(p.key, p.number != 0); break;
            case HOST_PREF_INTEGER: host_prefs_register_integer(p.key, (int64_t)p.number); break;
            default: host_prefs_register_double(p.key, p.number); break;
        }
    }
    for (const key_row& r : g_key_rows) host_prefs_register_string(r.pref, r.default_keys);
}

bool launcher_store_choice(const char* key, const char* value) { return host_prefs_set_string(key, value); }
bool launcher_store_aniso(int64_t value) { return host_prefs_set_integer("telvoro.aniso", value); }
bool launcher_store_switch(const char* key, bool on) { return host_prefs_set_bool(key, on); }
// A slider at 84.5 is stored as 85.0, and one at -2.5 as -3.0.
bool launcher_store_slider(const char* key, double value) { return host_prefs_set_double(key, std::round(value)); }

void launcher_reset_preferences(void) {
    for (const launcher_pref& p : g_launcher_prefs) host_prefs_remove(p.key);
    for (const key_row& r : g_key_rows) host_prefs_remove(r.pref);
    telvoro_touch_layout_reset();
    register_default_preferences();
}

const char* launcher_pref_text(const char* key, char* buf, unsigned size, const char* fallback) {
    // The result may point into the caller's buf, so it lasts only as long as that buffer and
    // changes when the buffer is reused.
    return host_prefs_string(key, buf, size) ? buf : fallback;
}
