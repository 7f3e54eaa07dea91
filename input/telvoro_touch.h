// The on-screen controls' side of port 0, as far as the shell needs it. The
// touch words themselves (telvoro_ios_touch_*) belong to the pad library.
#pragma once

#include "runtime/hle/input/cellPad.h"

// Forgets the arranged layout of the on-screen controls (the key
// telvoro.touchLayout), so the groups take their places again.
void telvoro_touch_layout_reset(void);
