// The launcher's settings card as a model: three sections of rows over the
// telvoro.* preferences, each row's value label, the checked option of a
// menu, whether a row is enabled, and the actions that store a change by
// the rules of its control.
#pragma once

#include <cstdio>
#include <string>

enum settings_control : int {
    SETTINGS_MENU,
    SETTINGS_SWITCH,
    SETTINGS_SLIDER,
    SETTINGS_BUTTON,  // Touch Layout: opens the layout editor
    SETTINGS_KEYS,    // a keyboard row: the keys that press one pad button
};

struct settings_option {
    const char* value;
    const char* label_en;
    const char* label_es;
};

struct settings_row {
    const char* section_en;  // the first row of a section names it
    const char* section_es;
    const char* title_en;
    const char* title_es;
    const char* key;  // null for the button
    settings_control control;
    const settings_option* options;
    int option_count;
    double min, max;  // of a slider
};

constexpr int k_settings_row_count = 49;
extern const settings_row g_settings_rows[k_settings_row_count];

// The row of a key; null when no row stores it.
const settings_row* settings_row_for_key(const char* key);
// The row's value as its control shows it: a menu the current option's
// label (the first option's when none matches), a slider "%ld %%" of its
// rounded value, a switch "on" or "off", the button its own title, a
// keyboard row its keys.
std::string settings_row_value_label(const settings_row& row);
// Index of the menu option whose value is the stored one; -1 for none.
int settings_row_checked(const settings_row& row);
// Whether the control can be used: the custom viewport's sliders only
// while it is on; sensitivity and X inversion only outside "rstick".
bool settings_row_enabled(const settings_row& row);

// Stores a menu choice (the anisotropy menu its integer), a switch or a
// slider value (limited to the slider's range, rounded). The mute switch
// also acts on the host and movie mute at once. False when the control is
// not of that kind or the preferences could not be saved.
bool settings_card_pick(const settings_row& row, const char* value);
bool settings_card_set_switch(const settings_row& row, bool on);
bool settings_card_set_slider(const settings_row& row, double value);

// --set KEY=VALUE: one row changed through its control's rules. False,
// with the reason in `error`, for a malformed assignment, an unknown key, a
// row the card shows disabled, an option the menu does not offer, a switch
// value other than on/off/1/0/true/false/yes/no, a slider value that is no
// number or lies outside the slider's range (never clamped), a key name
// SDL does not know, or preferences that could not be saved.
bool settings_card_set(const char* assignment, std::string* error);
// --settings: the card as text, a header line per section and a line per
// row: "  Title: label [key]", with the options of a menu and "(disabled)".
void settings_card_print(FILE* out);
