// The launcher's settings: the telvoro.* keys with their registered
// defaults, and how the launcher's controls store a changed value.
#pragma once

#include <cstdint>

#include "platform/host_prefs.h"

struct launcher_pref {
    const char* key;
    host_pref_type type;  // string, bool, integer or double
    const char* text;     // default of a string
    double number;        // default of a bool (0 or 1), integer or double
};

constexpr int k_launcher_pref_count = 24;
// The keys, in the order they are registered.
extern const launcher_pref g_launcher_prefs[k_launcher_pref_count];

// Registers the defaults in the registration domain (memory only), these
// keys' and the keyboard rows' (app/key_map.h); at every launch before any
// key is read, and by Reset.
void register_default_preferences(void);

// What the controls store: a picker its option's text, the anisotropy
// picker the option's number, a switch a boolean, a slider its value
// rounded to the nearest whole number (halves away from zero) as a double.
// False when the preferences could not be saved (host_prefs_failure says
// why).
bool launcher_store_choice(const char* key, const char* value);
bool launcher_store_aniso(int64_t value);
bool launcher_store_switch(const char* key, bool on);
bool launcher_store_slider(const char* key, double value);

// Reset: the keys leave the application's domain, the touch overlay forgets
// its layout, and the defaults are registered again.
void launcher_reset_preferences(void);

// The string of a key, or its registered default when the stored value is
// no string; `fallback` when neither is one.
const char* launcher_pref_text(const char* key, char* buf, unsigned size, const char* fallback);
