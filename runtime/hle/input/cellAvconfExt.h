// cellAvconfExt: the display gamma the presentation reads, and what the
// system library's registration calls.
#pragma once

// Registers the context row that overrides cellVideoOutSetGamma.
void avconf_register_ctx(void);

// The gamma to present with: PS3_DISPLAY_GAMMA when above 0, else the
// game's (1.0 until it sets one). Any thread; once per presented frame.
float cellAvconfExt_display_gamma(void);
