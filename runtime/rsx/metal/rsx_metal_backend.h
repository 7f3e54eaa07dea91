// The rendering backend as the frame clock drives it.
#pragma once

#include <cstdint>

// 0 on success; then the other calls may be made.
int rsx_metal_backend_init(uint32_t width, uint32_t height, const char* title);
// 0 while the backend is usable.
int rsx_metal_backend_pump_messages(void);
void rsx_metal_backend_present(void);
void rsx_metal_backend_shutdown(void);
