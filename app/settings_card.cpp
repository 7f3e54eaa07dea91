/*
 * Holds the settings as one table of rows and reads, checks, stores and prints them through it.
 * Each row names its preference key, its kind of control and its options or range, and the
 * functions switch on that kind. A text assignment goes through settings_card_set, which finds the
 * row, refuses it while another setting disables it, and has store_value check the text before one
 * of the setters or the launcher's store writes it. Nothing is cached here: values are read from
 * the preferences whenever a label, a check mark or an enabled state is asked for.
 */
#include "app/settings_card.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "app/key_map.h"
#include "app/launcher_prefs.h"
#include "app/launcher_text.h"
#include "app/movie_player.h"
#include "platform/host_folders.h"
#include "platform/host_prefs.h"
#include "runtime/hle/audio/cellAudio.h"

namespace {

// In these option tables the first string is the stored value, the others the English and Spanish
// labels. The order matters: settings_row_value_label shows the first option when the stored value
// matches none.
const settings_option k_resolution[] = {
    {"720p", "720p (1x)", "720p (1x)"}, {"1080p", "1080p (1.5x)", "1080p (1.5x)"}, {"1440p", "1440p (2x)", "1440p (2x)"}};
const settings_option k_upscale[] = {{"metalfx", "MetalFX", "MetalFX"}, {"off", "Off", "Desactivado"}};
const settings_option k_aniso[] = {
    {"1", "1x", "1x"}, {"2", "2x", "2x"}, {"4", "4x", "4x"}, {"8", "8x", "8x"}, {"16", "16x", "16x"}};
const settings_option k_grade[] = {{"off", "Original", "Original"}, {"vivid", "Vivid", "Vívido"}, {"anime", "Anime", "Anime"}};
const settings_option k_language[] = {{"auto", "Auto", "Automático"}, {"es", "Español", "Español"},
                                      {"en", "English", "English"},   {"fr", "Français", "Français"},
                                      {"de", "Deutsch", "Deutsch"},   {"it", "Italiano", "Italiano"},
                                      {"nl", "Nederlands", "Nederlands"}, {"sv", "Svenska", "Svenska"}};
const settings_option k_fill[] = {{"fit", "Fit (16:9)", "Ajustar (16:9)"},
                                  {"fill", "Fill (Crop)", "Llenar (recortar)"},
                                  {"stretch", "Stretch", "Estirar"}};
const settings_option k_prompts[] = {{"auto", "Auto", "Automático"},
                                     {"playstation", "PlayStation", "PlayStation"},
                                     {"xbox", "Xbox", "Xbox"},
                                     {"nintendo", "Nintendo", "Nintendo"}};
const settings_option k_sixaxis[] = {{"hybrid", "Hybrid (Gyro + R3)", "Híbrido (Gyro + R3)"},
                                     {"sensors", "Gyro Only", "Solo giroscopio"},
                                     {"rstick", "Right Stick Only", "Solo stick derecho"}};

// These macros fill the last five fields of a row: control, options, option count, minimum and
// maximum. MENU must be given the array itself, since the count comes from sizeof; a pointer would
// yield a wrong one.
#define MENU(opts) SETTINGS_MENU, opts, (int)(sizeof opts / sizeof opts[0]), 0, 0
#define SWITCH SETTINGS_SWITCH, nullptr, 0, 0, 0
#define SLIDER(lo, hi) SETTINGS_SLIDER, nullptr, 0, lo, hi
#define KEYS SETTINGS_KEYS, nullptr, 0, 0, 0

}  // namespace

// Section titles stand only on the first row of a section, and settings_card_print writes a
// heading wherever one is set, so a row inserted above a section's first row falls into the
// section before. Keep k_settings_row_count equal to the number of rows: with fewer initializers
// the rest would be rows with null titles and keys.
const settings_row g_settings_rows[k_settings_row_count] = {
    {"Game & Graphics", "Juego y Gráficos", "Internal Resolution", "Resolución interna", "telvoro.renderResolution", MENU(k_resolution)},
    {nullptr, nullptr, "Upscaling", "Reescalado", "telvoro.upscale", MENU(k_upscale)},
    {nullptr, nullptr, "Anti-Aliasing (FXAA)", "Suavizado (FXAA)", "telvoro.fxaa", SWITCH},
    {nullptr, nullptr, "Sharpness (CAS)", "Nitidez (CAS)", "telvoro.sharpen", SLIDER(0, 100)},
    {nullptr, nullptr, "Anisotropic Filtering", "Filtrado anisotrópico", "telvoro.aniso", MENU(k_aniso)},
    {nullptr, nullptr, "Color Profile", "Perfil de color", "telvoro.grade", MENU(k_grade)},
    {nullptr, nullptr, "HD Textures", "Texturas HD", "telvoro.hdTextures", SWITCH},
    {nullptr, nullptr, "Game Language", "Idioma del juego", "telvoro.language", MENU(k_language)},
    {nullptr, nullptr, "Mute Audio", "Silenciar sonido", "telvoro.mute", SWITCH},
    {"Display & Performance", "Pantalla y Rendimiento", "Screen Fit", "Ajuste de pantalla", "telvoro.screenFill", MENU(k_fill)},
    {nullptr, nullptr, "Custom Viewport", "Vista personalizada", "telvoro.customViewport", SWITCH},
    {nullptr, nullptr, "Picture Size", "Tamaño de imagen", "telvoro.pictureSize", SLIDER(50, 100)},
    {nullptr, nullptr, "Horizontal Position", "Posición horizontal", "telvoro.posX", SLIDER(-20, 20)},
    {nullptr, nullptr, "Vertical Position", "Posición vertical", "telvoro.posY", SLIDER(-20, 20)},
    {nullptr, nullptr, "FPS Counter", "Contador de FPS", "telvoro.fpsCounter", SWITCH},
    {nullptr, nullptr, "Metal Performance HUD", "HUD de rendimiento Metal", "telvoro.metalHUD", SWITCH},
    {nullptr, nullptr, "Advanced Logs", "Logs avanzados", "telvoro.advancedLogs", SWITCH},
    {"Controls & SIXAXIS", "Controles y SIXAXIS", "Button Icons", "Iconos de botones", "telvoro.buttonPrompts", MENU(k_prompts)},
    {nullptr, nullptr, "Hide Touch with Controller", "Ocultar táctil con mando", "telvoro.autoHideTouchWithPad", SWITCH},
    {nullptr, nullptr, "Touch Controls", "Controles táctiles", "telvoro.touchVisible", SWITCH},
    {nullptr, nullptr, "Touch Opacity", "Opacidad táctil", "telvoro.touchOpacity", SLIDER(25, 100)},
    {nullptr, nullptr, "Touch Layout", "Disposición táctil", nullptr, SETTINGS_BUTTON, nullptr, 0, 0, 0},
    {nullptr, nullptr, "SIXAXIS Mode", "Modo SIXAXIS", "telvoro.sixaxisMode", MENU(k_sixaxis)},
    {nullptr, nullptr, "SIXAXIS Sensitivity", "Sensibilidad SIXAXIS", "telvoro.sixaxisSensitivity", SLIDER(50, 200)},
    {nullptr, nullptr, "Invert X Axis (SIXAXIS)", "Invertir eje X (SIXAXIS)", "telvoro.sixaxisInvertX", SWITCH},
    {"Keyboard", "Teclado", "D-pad Up", "Cruceta arriba", "telvoro.key.up", KEYS},
    {nullptr, nullptr, "D-pad Down", "Cruceta abajo", "telvoro.key.down", KEYS},
    {nullptr, nullptr, "D-pad Left", "Cruceta izquierda", "telvoro.key.left", KEYS},
    {nullptr, nullptr, "D-pad Right", "Cruceta derecha", "telvoro.key.right", KEYS},
    {nullptr, nullptr, "Cross", "Cruz", "telvoro.key.cross", KEYS},
    {nullptr, nullptr, "Circle", "Círculo", "telvoro.key.circle", KEYS},
    {nullptr, nullptr, "Square", "Cuadrado", "telvoro.key.square", KEYS},
    {nullptr, nullptr, "Triangle", "Triángulo", "telvoro.key.triangle", KEYS},
    {nullptr, nullptr, "L1", "L1", "telvoro.key.l1", KEYS},
    {nullptr, nullptr, "R1", "R1", "telvoro.key.r1", KEYS},
    {nullptr, nullptr, "L2", "L2", "telvoro.key.l2", KEYS},
    {nullptr, nullptr, "R2", "R2", "telvoro.key.r2", KEYS},
    {nullptr, nullptr, "L3", "L3", "telvoro.key.l3", KEYS},
    {nullptr, nullptr, "R3", "R3", "telvoro.key.r3", KEYS},
    {nullptr, nullptr, "Start", "Start", "telvoro.key.start", KEYS},
    {nullptr, nullptr, "Select", "Select", "telvoro.key.select", KEYS},
    {nullptr, nullptr, "Left Stick Up", "Stick izquierdo arriba", "telvoro.key.leftStickUp", KEYS},
    {nullptr, nullptr, "Left Stick Down", "Stick izquierdo abajo", "telvoro.key.leftStickDown", KEYS},
    {nullptr, nullptr, "Left Stick Left", "Stick izquierdo izquierda", "telvoro.key.leftStickLeft", KEYS},
    {nullptr, nullptr, "Left Stick Right", "Stick izquierdo derecha", "telvoro.key.leftStickRight", KEYS},
    {nullptr, nullptr, "Right Stick Up", "Stick derecho arriba", "telvoro.key.rightStickUp", KEYS},
    {nullptr, nullptr, "Right Stick Down", "Stick derecho abajo", "telvoro.key.rightStickDown", KEYS},
    {nullptr, nullptr, "Right Stick Left", "Stick derecho izquierda", "telvoro.key.rightStickLeft", KEYS},
    {nullptr, nullptr, "Right Stick Right", "Stick derecho derecha", "telvoro.key.rightStickRight", KEYS},
};

namespace {

const char* row_title(const settings_row& row) { return L(row.title_en, row.title_es); }

// The stored text of a menu's key: the aniso menu's integer as "%ld".
std::string menu_value(const settings_row& row) {
    // This key is kept as an integer, so it is turned into text to be compared with the option
    // values: a stored 8 becomes "8" and matches the 8x option.
    if (strcmp(row.key, "telvoro.aniso") == 0) return std::to_string((long)host_prefs_integer(row.key, 1));
    char buf[128];
    // A failed read gives the empty string, which equals none of the option values, so no option
    // counts as checked.
    return host_prefs_string(row.key, buf, sizeof buf) ? buf : "";
}

// The Touch Layout row has a null key, which strcmp must not be given; such a row matches no key.
bool is_key(const settings_row& row, const char* key) { return row.key && strcmp(row.key, key) == 0; }

}  // namespace

const settings_row* settings_row_for_key(const char* key) {
    if (!key) return nullptr;
    for (const settings_row& row : g_settings_rows)
        if (is_key(row, key)) return &row;
    return nullptr;
}

// Gives the index of the option whose value equals the stored text, or -1 when the row is not a
// menu or the stored text is not among its options. Callers must handle -1 before indexing.
int settings_row_checked(const settings_row& row) {
    if (row.control != SETTINGS_MENU) return -1;
    const std::string value = menu_value(row);
    for (int i = 0; i < row.option_count; i++)
        if (value == row.options[i].value) return i;
    return -1;
}

std::string settings_row_value_label(const settings_row& row) {
    switch (row.control) {
        case SETTINGS_MENU: {
            const int i = settings_row_checked(row);
            // With no match the label falls back to option 0, while settings_card_print, which
            // uses the index itself, stars nothing.
            const settings_option& o = row.options[i < 0 ? 0 : i];
            return L(o.label_en, o.label_es);
        }
        case SETTINGS_SLIDER: {
            char text[32];
            // Rounds to the nearest whole number for display only: a stored 39.6 reads "40 %", and
            // the preference keeps its fraction.
            snprintf(text, sizeof text, "%ld %%", (long)std::lround(host_prefs_double(row.key, row.min)));
            return text;
        }
        case SETTINGS_SWITCH: return host_prefs_bool(row.key, false) ? "on" : "off";
        case SETTINGS_KEYS: {
            char buf[256];
            // The default key names come from the key map's row for this preference; without such
            // a row the fallback is empty text. The result is copied into the returned string
            // before buf goes out of scope.
            const key_row* k = key_row_for_pref(row.key);
            return launcher_pref_text(row.key, buf, sizeof buf, k ? k->default_keys : "");
        }
        case SETTINGS_BUTTON: break;
    }
    // Reached by button rows, which have no stored value to show.
    return L("Customize", "Personalizar");
}

// Tells whether a row has an effect under the current settings. The picture size and position rows
// depend on customViewport, and the sensitivity and X inversion rows on a sixaxisMode other than
// rstick. A rule added here also needs its text in disabled_reason.
bool settings_row_enabled(const settings_row& row) {
    if (is_key(row, "telvoro.pictureSize") || is_key(row, "telvoro.posX") || is_key(row, "telvoro.posY"))
        return host_prefs_bool("telvoro.customViewport", false);
    if (is_key(row, "telvoro.sixaxisSensitivity") || is_key(row, "telvoro.sixaxisInvertX")) {
        char buf[64];
        return strcmp(launcher_pref_text("telvoro.sixaxisMode", buf, sizeof buf, "hybrid"), "rstick") != 0;
    }
    return true;
}

// Does not compare the value with the row's options; store_value does that before calling. The
// aniso value is parsed as a decimal number because menu_value reads that key back as an integer.
bool settings_card_pick(const settings_row& row, const char* value) {
    if (row.control != SETTINGS_MENU || !value) return false;
    if (is_key(row, "telvoro.aniso")) return launcher_store_aniso(strtoll(value, nullptr, 10));
    return launcher_store_choice(row.key, value);
}

bool settings_card_set_switch(const settings_row& row, bool on) {
    if (row.control != SETTINGS_SWITCH) return false;
    const bool saved = launcher_store_switch(row.key, on);
    // Mute also takes effect at once on the game's sound and on the movie, whether or not the
    // store succeeded; the returned result speaks only of the store.
    if (is_key(row, "telvoro.mute")) {
        telvoro_ios_set_mute(on ? 1 : 0);
        telvoro_ios_sync_movie_mute(on ? 1 : 0);
    }
    return saved;
}

bool settings_card_set_slider(const settings_row& row, double value) {
    // Only NaN differs from itself. It has to be stopped here because fmin and fmax ignore a NaN
    // operand, so it would come out of the clamp as row.max. Other values are clamped: for the
    // picture size, 120 becomes 100 and 30 becomes 50.
    if (row.control != SETTINGS_SLIDER || value != value) return false;
    return launcher_store_slider(row.key, std::fmax(std::fmin(value, row.max), row.min));
}

namespace {

// Why a row the card shows disabled cannot be set, and how to enable it.
std::string disabled_reason(const settings_row& row) {
    // Expects a row that settings_row_enabled has just refused; any key other than these two gets
    // the customViewport explanation.
    if (is_key(row, "telvoro.sixaxisSensitivity") || is_key(row, "telvoro.sixaxisInvertX"))
        return std::string(row.key) + " is disabled while telvoro.sixaxisMode is rstick; set sixaxisMode=hybrid or " +
               "sixaxisMode=sensors first";
    return std::string(row.key) + " is disabled while telvoro.customViewport is off; set customViewport=on first";
}

// The row's value of `value`, or the reason it is refused.
bool store_value(const settings_row& row, const char* value, std::string* why) {
    // A false result has two meanings, told apart by *why: filled in when the value is refused,
    // left empty when a menu, switch or slider value was acceptable but storing it failed.
    // settings_card_set relies on this to choose its message.
    switch (row.control) {
        case SETTINGS_MENU: {
            for (int i = 0; i < row.option_count; i++)
                if (strcmp(row.options[i].value, value) == 0) return settings_card_pick(row, value);
            *why = std::string(row.key) + " takes one of:";
            for (int i = 0; i < row.option_count; i++) *why += std::string(" ") + row.options[i].value;
            return false;
        }
        case SETTINGS_SWITCH: {
            static const char* const k_on[] = {"on", "1", "true", "yes"};
            static const char* const k_off[] = {"off", "0", "false", "no"};
            // Switch words match in any letter case, so "ON" and "Yes" work, whereas menu values
            // above must match exactly: "1080P" is refused.
            for (const char* w : k_on)
                if (strcasecmp(value, w) == 0) return settings_card_set_switch(row, true);
            for (const char* w : k_off)
                if (strcasecmp(value, w) == 0) return settings_card_set_switch(row, false);
            *why = std::string(row.key) + " takes on or off";
            return false;
        }
        case SETTINGS_SLIDER: {
            char* end = nullptr;
            const double v = strtod(value, &end);
            // The whole text must be a finite number within the range: empty text, "40x" and "inf"
            // are refused. Unlike settings_card_set_slider, nothing is clamped, so sharpen=140 is
            // answered with "telvoro.sharpen takes a number from 0 to 100".
            if (*value && end && *end == 0 && std::isfinite(v) && v >= row.min && v <= row.max)
                return settings_card_set_slider(row, v);
            char range[96];
            snprintf(range, sizeof range, " takes a number from %g to %g", row.min, row.max);
            *why = row.key + std::string(range);
            return false;
        }
        case SETTINGS_KEYS:
            // key_names_valid supplies the reason, and the row's key is put in front so that the
            // message names the setting.
            if (!key_names_valid(value, why)) {
                *why = std::string(row.key) + ": " + *why;
                return false;
            }
            return launcher_store_choice(row.key, value);
        // settings_card_set finds rows by key and button rows have none, so it does not lead here.
        case SETTINGS_BUTTON: break;
    }
    return false;
}

}  // namespace

// Applies one KEY=VALUE text and returns true once it is stored. On failure the reason goes to
// *error when error is not null; on success *error is left untouched.
bool settings_card_set(const char* assignment, std::string* error) {
    std::string why;
    const char* eq = assignment ? strchr(assignment, '=') : nullptr;
    // Splits at the first '=', so a value may itself contain one. Null, text without '=' and an
    // empty key such as "=40" are refused, but an empty value goes on to the row's own check.
    if (!eq || eq == assignment) {
        if (error) *error = "write KEY=VALUE, as in sharpen=40";
        return false;
    }
    std::string key(assignment, eq - assignment);
    // The key is tried as written first, so "telvoro.sharpen" is not prefixed twice, while
    // "sharpen" becomes "telvoro.sharpen" and "key.up" becomes "telvoro.key.up".
    const char* value = eq + 1;
    // The key may be given without its "telvoro." prefix.
    if (!settings_row_for_key(key.c_str())) key = "telvoro." + key;
    const settings_row* row = settings_row_for_key(key.c_str());
    // The order of these tests decides the message: unknown name, disabled row, refused value,
    // failed store. As disabled rows are refused before their value is looked at,
    // customViewport=on has to come before posX=5. The unknown name is quoted as typed, without
    // the added prefix.
    if (!row) why = "no setting named " + std::string(assignment, eq - assignment) + "; kestrune --settings lists them";
    else if (!settings_row_enabled(*row)) why = disabled_reason(*row);
    else if (store_value(*row, value, &why)) return true;
    else if (why.empty()) why = "it could not be saved: " + host_prefs_failure();
    if (error) *error = why;
    return false;
}

void settings_card_print(FILE* out) {
    for (const settings_row& row : g_settings_rows) {
        if (row.section_en) fprintf(out, "%s\n", L(row.section_en, row.section_es));
        // Button rows are printed apart because their key is null and the line below prints the
        // key with %s.
        if (row.control == SETTINGS_BUTTON) {
            fprintf(out, "  %s: %s\n", row_title(row), settings_row_value_label(row).c_str());
            continue;
        }
        fprintf(out, "  %s: %s [%s]", row_title(row), settings_row_value_label(row).c_str(), row.key);
        if (row.control == SETTINGS_MENU) {
            // The stored option gets a star, as in "{metalfx *off}"; with -1 no index is equal and
            // none is starred.
            const int checked = settings_row_checked(row);
            fprintf(out, " {");
            for (int i = 0; i < row.option_count; i++)
                fprintf(out, "%s%s%s", i ? " " : "", i == checked ? "*" : "", row.options[i].value);
            fprintf(out, "}");
        } else if (row.control == SETTINGS_SLIDER) {
            fprintf(out, " %g..%g", row.min, row.max);
        }
        if (!settings_row_enabled(row)) fprintf(out, " (disabled)");
        fprintf(out, "\n");
    }
    char documents[4096];
    // When the folder path cannot be had, the hint shows the location in terms of the environment
    // variable, as literal text that is not expanded.
    if (!host_folder_path(HOST_FOLDER_DOCUMENTS, false, documents, sizeof documents))
        snprintf(documents, sizeof documents, "%s", "$XDG_DATA_HOME/kestrune/documents");
    // The chosen translation is itself the format string, so both must keep exactly one %s for the
    // folder.
    fprintf(out, L("Copy romfs.img into %s.\n", "Copia romfs.img en %s.\n"), documents);
}
