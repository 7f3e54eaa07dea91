// The register-file draw engine as the graphics library notifies it.
#pragma once

#include <cstdint>

// Whether the engine is on; then it takes the notes below.
int rsx_draw_engine_enabled(void);
// A flip of display buffer `id` was requested.
void rsx_draw_engine_note_flip(uint32_t id);
// Display buffer `id` at `offset` (location 0: local memory).
void rsx_draw_engine_set_display_buffer(uint32_t id, uint32_t location, uint32_t offset, uint32_t pitch,
                                        uint32_t width, uint32_t height);
// A method the FIFO walker routes to the engine's register file: key
// subchannel << 13 | method.
void rsx_draw_engine_method(uint32_t key, uint32_t value);
