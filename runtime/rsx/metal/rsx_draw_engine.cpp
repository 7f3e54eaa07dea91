// The draw engine. Provisional: off, so the graphics library notifies it of
// nothing and the notes it takes are dropped.
#include "runtime/rsx/metal/rsx_draw_engine.h"

int rsx_draw_engine_enabled(void) { return 0; }
void rsx_draw_engine_note_flip(uint32_t) {}
void rsx_draw_engine_set_display_buffer(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
void rsx_draw_engine_method(uint32_t, uint32_t) {}
int rsx_draw_engine_blit(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                         uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {
    return 0;
}
void rsx_draw_engine_guest_read(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
void rsx_draw_engine_guest_wrote(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
