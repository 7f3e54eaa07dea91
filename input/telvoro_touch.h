// The on-screen controls' side of port 0, as far as the shell needs it.
#pragma once

// Releases every touch input: no buttons held, sticks centred, sensors
// neutral.
void telvoro_ios_touch_reset(void);

// Forgets the arranged layout of the on-screen controls (the key
// telvoro.touchLayout), so the groups take their places again.
void telvoro_touch_layout_reset(void);
