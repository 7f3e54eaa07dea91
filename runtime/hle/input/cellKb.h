// cellKb and cellMouse: the event entry points a host source of keyboard
// and mouse input calls, from any thread.
#pragma once

#include <cstdint>

// A USB HID key code (SDL's scancodes are these); pressed non-zero for a
// press. Codes above 255 are ignored.
void cellKb_keyEvent(uint32_t port, uint32_t code, int32_t pressed);

void cellMouse_moveEvent(uint32_t port, int32_t dx, int32_t dy);
// Buttons: bit 0 left, 1 right, 2 middle.
void cellMouse_buttonEvent(uint32_t port, uint32_t mask, int32_t pressed);
void cellMouse_wheelEvent(uint32_t port, int32_t delta);
