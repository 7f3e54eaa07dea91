// The Metal probe of the launcher's Test Metal button: an RSX clear goes
// through the state record and the backend's direct path offscreen and
// must come back as the expected pixel; then the game surface's layer gets
// a visible frame of the same colour, which stays up until the probe is
// closed.
#pragma once

#include <cstdint>

struct mtl_layer;

// The backend calls the probe makes, with the user data first.
struct metal_probe_backend {
    void* user;
    void (*probe_mode)(void* user, int on);
    void (*attach_layer)(void* user, mtl_layer* layer);
    int (*init)(void* user, uint32_t width, uint32_t height, const char* title);
    void (*present)(void* user);
    uint32_t (*readback_center)(void* user);
    void (*shutdown)(void* user);
};
// Sets the backend (null: the renderer's).
void metal_probe_set_backend(const metal_probe_backend* backend);

// Null on success, else the failure text.
const char* telvoro_metal_probe(mtl_layer* layer);
// Shuts the backend down and detaches the layer; safe when none runs.
void telvoro_metal_close_probe(void);
