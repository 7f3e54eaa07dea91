// The on-screen keyboard's host-side services.
#pragma once

// Sets the keyboard's default answer from a host string (at most 512 bytes kept).
void cellOskDialogSetDefaultResponse(const char* text);
const char* cellOskDialog_default_response(void);
