// The rendering backend. Provisional: headless, with no draw engine behind
// it, so a present shows nothing.
#include "runtime/rsx/metal/rsx_metal_backend.h"

int rsx_metal_backend_init(uint32_t, uint32_t, const char*) { return 0; }
int rsx_metal_backend_pump_messages(void) { return 0; }
void rsx_metal_backend_present(void) {}
void rsx_metal_backend_shutdown(void) {}
