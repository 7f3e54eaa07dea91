// The rendering backend as the frame clock drives it.
#pragma once

#include <cstdint>

// 0 on success; then the other calls may be made.
int rsx_metal_backend_init(uint32_t width, uint32_t height, const char* title);
// 0 while the backend is usable.
int rsx_metal_backend_pump_messages(void);
void rsx_metal_backend_present(void);
void rsx_metal_backend_shutdown(void);

// The probe flag: the next init takes the direct path, where the state
// record's clears are carried out at once on the backend's target (the
// attached layer's drawable, or an offscreen target without one).
void telvoro_metal_probe_mode(int on);
// The centre pixel of the last presented frame as the clear-colour word
// (0xAARRGGBB); 0 when there is none.
uint32_t rsx_metal_backend_readback_center(void);

// Presentation statistics: frames presented so far; over the last 120
// frame times (ms) the mean, the 95th percentile and the maximum (each
// optional), answering 1000 / mean (0 without frames).
uint32_t telvoro_ios_present_frame_count(void);
double telvoro_ios_perf_sample(double* avg, double* p95, double* max);
// The backend device's name, or "unknown" without one.
const char* telvoro_ios_gpu_name(void);
