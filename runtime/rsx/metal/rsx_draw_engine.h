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

struct rsx_engine_backend;

// The backend's operations table (null: no engine). The backend sets it at
// its start and clears it after its shutdown.
void rsx_draw_engine_set_backend(const rsx_engine_backend* ops);
// The backend's default for rsx_draw_engine_enabled.
void rsx_draw_engine_set_default(uint32_t on);
// 0 when the engine is up at the default surface size (0: 1280 by 720);
// -1 without a backend, without memory or when the backend's init fails.
int rsx_draw_engine_init(uint32_t width, uint32_t height);
// Releases every backend object the engine made and zeroes the engine.
void rsx_draw_engine_shutdown(void);
// Waits until the backend has carried out everything recorded.
void rsx_draw_engine_flush(void);
// Moves whenever the vertex constant block changed.
uint32_t rsx_draw_engine_vp_cb_serial(void);
