// The touch overlay keeps no pad state yet: there is nothing held to
// release. The layout lives in the preferences.
#include "input/telvoro_touch.h"

#include "platform/host_prefs.h"

void telvoro_ios_touch_reset(void) {}

void telvoro_touch_layout_reset(void) { host_prefs_remove("telvoro.touchLayout"); }
