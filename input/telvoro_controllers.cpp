// A headless host has no game controllers: none connected, nothing to stop.
#include "input/telvoro_controllers.h"

void telvoro_ios_gc_stop_all_rumble(void) {}

int telvoro_controller_monitor_count(void) { return 0; }
int telvoro_controller_monitor_style(void) { return TELVORO_STYLE_PLAYSTATION; }
const char* telvoro_controller_monitor_primary_name(void) { return "none"; }
