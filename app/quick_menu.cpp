// The in-game quick menu of the overlay's gear (and of Escape in the
// window): the entries' titles are taken from the preferences and switches
// when it opens; each entry acts at once and stores what it changed. Quit
// Game ends the game, as the window's close does.
#include <cmath>

#include "app/launcher_controller.h"
#include "app/launcher_prefs.h"
#include "app/launcher_text.h"
#include "app/movie_player.h"
#include "app/runtime_env.h"
#include "app/tex_override.h"
#include "input/telvoro_controllers.h"
#include "platform/host_prefs.h"
#include "runtime/hle/audio/cellAudio.h"
#include "runtime/hle/input/cellPad.h"

namespace {

// The values are the rows' positions, so their order must match the push_back order in
// openInGameQuickMenuFromView: QUICK_SOUND is 5 because the sound title is the sixth entry. A row
// added in one place alone would make later choices run the wrong action.
enum quick_entry : size_t {
    QUICK_RECALIBRATE,
    QUICK_SIXAXIS_MODE,
    QUICK_PROMPTS,
    QUICK_TOUCH_VISIBLE,
    QUICK_EDIT_LAYOUT,
    QUICK_SOUND,
    QUICK_OPACITY_45,
    QUICK_OPACITY_85,
    QUICK_QUIT,
    QUICK_CLOSE,
};

std::string stored(const char* key, const char* fallback) {
    char buf[64];
    return launcher_pref_text(key, buf, sizeof buf, fallback);
}

}  // namespace

// Builds the titles afresh from the current state, so a change made through an earlier opening
// shows. The menu is kept in quick_menu_ and a copy is returned; later selection moves change the
// kept one.
quick_menu LauncherController::openInGameQuickMenuFromView() {
    quick_menu m;
    m.title = L("Quick Options", "Opciones rápidas");
    m.entries.push_back(L("Recalibrate SIXAXIS Gyro", "Recalibrar giroscopio SIXAXIS"));
    // Texts other than "sensors" and "rstick" show as Hybrid.
    const std::string mode = stored("telvoro.sixaxisMode", "hybrid");
    m.entries.push_back(mode == "sensors"  ? L("SIXAXIS Mode: Gyro Only", "Modo SIXAXIS: Solo giroscopio")
                        : mode == "rstick" ? L("SIXAXIS Mode: Right Stick Only", "Modo SIXAXIS: Solo stick derecho")
                                           : L("SIXAXIS Mode: Hybrid", "Modo SIXAXIS: Híbrido"));
    const std::string prompts = stored("telvoro.buttonPrompts", "auto");
    const std::string shown = prompts == "xbox"          ? "Xbox"
                              : prompts == "nintendo"    ? "Nintendo"
                              : prompts == "playstation" ? "PlayStation"
                                                         : L("Auto", "Automático");
    m.entries.push_back(std::string(L("Icons: ", "Iconos: ")) + shown);
    // The overlay's live state counts before the stored switch, which serves only while there is
    // no overlay.
    const bool visible = overlay_ ? overlay_->controlsVisible() : host_prefs_bool("telvoro.touchVisible", true);
    m.entries.push_back(visible ? L("Touch Controls: Visible", "Controles táctiles: Visibles")
                                : L("Touch Controls: Hidden", "Controles táctiles: Ocultos"));
    m.entries.push_back(L("Edit Touch Layout", "Editar controles táctiles"));
    m.entries.push_back(telvoro_ios_is_muted() ? L("Sound: Muted (Enable)", "Sonido: Silenciado (activar)")
                                               : L("Sound: Active (Mute)", "Sonido: Activo (silenciar)"));
    m.entries.push_back(L("Touch Opacity: 45%", "Opacidad táctil: 45 %"));
    m.entries.push_back(L("Touch Opacity: 85%", "Opacidad táctil: 85 %"));
    m.entries.push_back(L("Quit Game", "Salir del juego"));
    m.entries.push_back(L("Close", "Cerrar"));
    quick_menu_ = m;
    quick_menu_open_ = true;
    shell_changed();
    return m;
}

void LauncherController::moveQuickMenuSelection(int delta) {
    if (!quick_menu_open_ || quick_menu_.entries.empty()) return;
    const long n = (long)quick_menu_.entries.size();
    // The sum is taken as signed and n is added because % keeps the sign: with 10 entries, moving
    // -1 from 0 gives -1, then 9.
    quick_menu_.selected = (size_t)((((long)quick_menu_.selected + delta) % n + n) % n);
    shell_changed();
}

void LauncherController::chooseQuickMenuEntry(size_t index) {
    if (!quick_menu_open_) return;
    // Closed before the action runs, so a repeated choice is ignored and the action finds the menu
    // gone; an index past the last entry merely closes it.
    quick_menu_open_ = false;
    shell_changed();
    switch (index) {
        case QUICK_RECALIBRATE:
            if (sixaxis_) sixaxis_->recalibrate();
            break;
        case QUICK_SIXAXIS_MODE: {
            const std::string mode = stored("telvoro.sixaxisMode", "hybrid");
            // Cycles hybrid, sensors, rstick and back; an unknown stored text goes to hybrid.
            const char* next = mode == "hybrid" ? "sensors" : mode == "sensors" ? "rstick" : "hybrid";
            launcher_store_choice("telvoro.sixaxisMode", next);
            // The number of the mode in next, picked by the same tests on the old mode: hybrid 0,
            // sensors 1, rstick 2. Both lines must change together.
            const int number = mode == "hybrid" ? 1 : mode == "sensors" ? 2 : 0;
            telvoro_ios_set_sixaxis_mode((uint32_t)number);
            // sixaxis_ stays enabled unless the new mode is rstick.
            if (sixaxis_) sixaxis_->setEnabled(number != 2);
            loadPreferencesIntoUI();
            break;
        }
        case QUICK_PROMPTS: {
            const std::string prompts = stored("telvoro.buttonPrompts", "auto");
            const char* next = prompts == "auto"          ? "playstation"
                               : prompts == "playstation" ? "xbox"
                               : prompts == "xbox"        ? "nintendo"
                                                          : "auto";
            launcher_store_choice("telvoro.buttonPrompts", next);
            const long count = monitor_ ? monitor_->connectedCount() : 0;
            // Resolves the new choice with the controllers connected now, so "auto" takes effect
            // at once; without a monitor the count is 0 and "auto" gives PlayStation.
            telvoro_ios_set_button_prompts(
                runtime_env_prompt_style(next, (int)count, monitor_ ? monitor_->detectedStyle() : 0));
            loadPreferencesIntoUI();
            break;
        }
        case QUICK_TOUCH_VISIBLE: {
            // Without an overlay there is nothing to toggle, and the stored switch stays as it
            // was.
            if (!overlay_) break;
            const bool visible = !overlay_->controlsVisible();
            overlay_->setControlsVisible(visible);
            launcher_store_switch("telvoro.touchVisible", visible);
            syncValueLabels();
            break;
        }
        case QUICK_EDIT_LAYOUT:
            if (overlay_) overlay_->setEditMode(true);
            break;
        case QUICK_SOUND: {
            // Toggles from the live mute state, not the stored switch, and hands the same value to
            // the game audio, the movies and the preferences to keep them in step.
            const int mute = telvoro_ios_is_muted() ? 0 : 1;
            telvoro_ios_set_mute(mute);
            telvoro_ios_sync_movie_mute(mute);
            launcher_store_switch("telvoro.mute", mute != 0);
            syncValueLabels();
            break;
        }
        case QUICK_OPACITY_45:
        case QUICK_OPACITY_85: {
            // The preference holds percent and the overlay takes a fraction: 45 is stored, 0.45
            // applied. It is stored even without an overlay.
            const double p = index == QUICK_OPACITY_45 ? 45.0 : 85.0;
            if (overlay_) overlay_->setControlsOpacity(p / 100.0);
            host_prefs_set_double("telvoro.touchOpacity", p);
            syncValueLabels();
            break;
        }
        case QUICK_QUIT: quitGame("Quit Game"); break;
        default: break;  // Close
    }
}
