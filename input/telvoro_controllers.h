// Game controllers as far as the shell needs them: rumble, and the
// controller monitor's view of what is connected.
#pragma once

// Stops every rumble motor of every game controller.
void telvoro_ios_gc_stop_all_rumble(void);

// Controller styles (face-button layouts).
enum telvoro_controller_style : int {
    TELVORO_STYLE_PLAYSTATION = 0,
    TELVORO_STYLE_XBOX = 1,
    TELVORO_STYLE_NINTENDO = 2,
};

// Number of connected game controllers.
int telvoro_controller_monitor_count(void);
// The detected style of the connected controllers (PlayStation when none).
int telvoro_controller_monitor_style(void);
// Name of the primary controller; "none" when there is none.
const char* telvoro_controller_monitor_primary_name(void);
