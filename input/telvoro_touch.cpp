// The layout of the on-screen controls lives in the preferences.
#include "input/telvoro_touch.h"

#include "platform/host_prefs.h"

void telvoro_touch_layout_reset(void) { host_prefs_remove("telvoro.touchLayout"); }
