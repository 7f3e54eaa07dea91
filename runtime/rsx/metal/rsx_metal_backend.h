// The rendering backend as the frame clock drives it.
#pragma once

#include <cstdint>

// 0 on success; then the other calls may be made.
int rsx_metal_backend_init(uint32_t width, uint32_t height, const char* title);
// 0 while the backend is usable.
int rsx_metal_backend_pump_messages(void);
void rsx_metal_backend_present(void);
// The layers over the game changed (a movie frame came or went): with
// headless pictures on (KESTRUNE_FRAME_PNG), the last frame is written once
// more as a picture, with the layers as they are then, by a thread of the
// backend's (changes that come while a picture is written make one). Any
// thread; it does not wait for the picture.
void rsx_metal_backend_surface_changed(void);
void rsx_metal_backend_shutdown(void);

// The probe flag: the next init takes the direct path, where the state
// record's table records clears and draws that present replays on the
// backend's target (the attached layer's drawable, or the offscreen BGRA8
// target without one or with KESTRUNE_METAL_HEADLESS set and not beginning
// with '0').
void telvoro_metal_probe_mode(int on);
// The centre pixel of the last presented frame as the clear-colour word
// (0xAARRGGBB); 0 when there is none.
uint32_t rsx_metal_backend_readback_center(void);

// The rectangle (x, y, w, h) of an engine texture scaled (linear) to
// target_w by target_h, as the texture's pixels at dst_pitch bytes a row;
// 0 on success, -1 (destination untouched) for a bad handle, size, region,
// pitch or format, or without a started engine. The two unnamed sizes are
// the texture's own, as the draw engine's hook passes them.
int telvoro_metal_readback_scaled(uint32_t handle, uint32_t host_w, uint32_t host_h, uint32_t target_w,
                                  uint32_t target_h, uint32_t x, uint32_t y, uint32_t w, uint32_t h, void* dst,
                                  uint32_t dst_pitch);

// Presentation statistics: frames presented so far; over the last 120
// frame times (ms) the mean, the 95th percentile and the maximum (each
// optional), answering 1000 / mean (0 without frames).
uint32_t telvoro_ios_present_frame_count(void);
double telvoro_ios_perf_sample(double* avg, double* p95, double* max);
// The backend device's name, copied at init, or "unknown" without a device.
const char* telvoro_ios_gpu_name(void);

// Diagnostics: guest draws of the last frame, the last colour cleared on
// the direct path (0xAARRGGBB), and a guest-frame notice that does nothing.
uint32_t rsx_metal_backend_guest_draws(void);
uint32_t rsx_metal_backend_debug_color(void);
void rsx_metal_backend_note_guest_frame(void);

// The statistics of the last at most 120 of `n` present intervals (ms),
// as telvoro_ios_perf_sample gives them.
double rsx_metal_perf_summary(const double* ms, uint32_t n, double* avg, double* p95, double* max);
