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
// A scaled-image blit offered to the GPU (source in main memory, source
// offset, pitch, u, v, ds, dt, destination in main memory, offset, pitch,
// x0, y0, w, h, clip x0, y0, x1, y1); non-zero when the GPU did it.
int rsx_draw_engine_blit(uint32_t src_main, uint32_t src_off, uint32_t src_pitch, uint32_t u, uint32_t v,
                         uint32_t ds, uint32_t dt, uint32_t dst_main, uint32_t dst_off, uint32_t dst_pitch,
                         uint32_t x0, uint32_t y0, uint32_t w, uint32_t h, uint32_t cx0, uint32_t cy0, uint32_t cx1,
                         uint32_t cy1);
// A rectangle of 4-byte pixels the CPU is about to read, and has written.
void rsx_draw_engine_guest_read(uint32_t is_main, uint32_t offset, uint32_t pitch, uint32_t width, uint32_t height);
void rsx_draw_engine_guest_wrote(uint32_t is_main, uint32_t offset, uint32_t pitch, uint32_t width,
                                 uint32_t height);
