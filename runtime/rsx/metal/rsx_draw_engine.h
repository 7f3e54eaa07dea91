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
// Presents the current display buffer; the same after making `buffer` AND 7
// current.
void rsx_draw_engine_present(void);
void rsx_draw_engine_present_buffer(uint32_t buffer);
// Guest draws of the last presented frame.
uint32_t rsx_draw_engine_guest_draws(void);
// The centre pixel of the last presented surface as 0xAARRGGBB, or 0.
uint32_t rsx_draw_engine_readback_center(void);
// The backend's read-back of a render-scaled target at its guest size:
// the rectangle (x, y, w, h) of the width by height image, as bytes R, G, B,
// A; 0 on success. Installed by the backend.
typedef int (*eng_readback_scaled_fn)(uint32_t handle, uint32_t host_width, uint32_t host_height, uint32_t width,
                                      uint32_t height, uint32_t x, uint32_t y, uint32_t w, uint32_t h, void* dst,
                                      uint32_t dst_row_bytes);
void rsx_draw_engine_set_readback_scaled(eng_readback_scaled_fn fn);
eng_readback_scaled_fn rsx_draw_engine_readback_scaled(void);
// A scaled-image blit offered to the GPU (source in main memory, source
// offset, pitch, u, v, ds, dt, destination in main memory, offset, pitch,
// x0, y0, w, h, clip x0, y0, x1, y1); non-zero when the GPU did it, from a
// drawn surface or 24-bit depth buffer into a local-memory surface (one is
// made for a blit of at least 64 by 64 to a new address's origin).
int rsx_draw_engine_blit(uint32_t src_main, uint32_t src_off, uint32_t src_pitch, uint32_t u, uint32_t v,
                         uint32_t ds, uint32_t dt, uint32_t dst_main, uint32_t dst_off, uint32_t dst_pitch,
                         uint32_t x0, uint32_t y0, uint32_t w, uint32_t h, uint32_t cx0, uint32_t cy0, uint32_t cx1,
                         uint32_t cy1);
// A rectangle of 4-byte pixels the CPU is about to read: the colour surface
// over it is copied into guest memory unless guest memory is newer. And one
// it has written: cached textures over it are checked again, and the pixels
// go into an A8R8G8B8 surface over it when the backend can upload them.
void rsx_draw_engine_guest_read(uint32_t is_main, uint32_t offset, uint32_t pitch, uint32_t width, uint32_t height);
void rsx_draw_engine_guest_wrote(uint32_t is_main, uint32_t offset, uint32_t pitch, uint32_t width,
                                 uint32_t height);

// The texture-upload hook: called with a 2D texture's host texels, width,
// height, format byte, pitch and a flag that is 0, and nine outputs
// (format code 3 RGBA8 or 7 BC7, width, height, levels, data, the data's
// length in bytes, compressed, is-prompt, buffer to free). Non-zero with
// the outputs set: the engine uploads the replacement when its levels fit
// the data's length, and frees the buffer to free either way.
typedef int (*rsx_tex_override_fn)(const void* texels, uint32_t width, uint32_t height, uint32_t format,
                                   uint32_t pitch, uint32_t flags, int* out_format, int* out_width, int* out_height,
                                   int* out_levels, const void** out_data, uint64_t* out_data_bytes,
                                   int* out_compressed, int* out_is_prompt, void** out_free);
// Stores the hook (null removes it).
void rsx_draw_engine_set_tex_override(rsx_tex_override_fn hook);
rsx_tex_override_fn rsx_draw_engine_tex_override(void);
// The prompt generation (1 at start); a bump makes prompt textures upload
// again at their next use.
void rsx_draw_engine_bump_prompt_gen(void);
uint32_t rsx_draw_engine_prompt_gen(void);
