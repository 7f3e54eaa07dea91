// The Vulkan executor of the Metal-shaped layer (the default where a device
// exists; KESTRUNE_MTL_EXECUTOR "vulkan"): headless, on the first device the loader offers (tests name
// lavapipe's ICD), with no surface and no window.
//
// The layer's texel storage and buffer contents stay the truth between
// command buffers, so CPU uploads and read-backs act at once. A play uploads
// what the log uses into images (in the texture's format) and host-visible
// buffers, records its commands in one walk of the log (the uploads into a
// command buffer of their own, submitted first), waits for its fence and brings
// back into the storage what the GPU wrote. Pipelines are built from the
// SPIR-V the layer's registry holds for the library's MSL (platform/mtl_spirv.h).
//
// KESTRUNE_VK_VALIDATION turns the Khronos validation layer on; each of its
// messages is a breach of the layer ("[mtl] validation: vulkan: ...").
// KESTRUNE_VK_FALLBACK acts as if the device lacked BC textures, mirror
// clamp to edge and anisotropy.
#pragma once

#include <cstdint>

// Creates the device on first call; false without one.
bool mtl_vk_available(void);
// The device's name; "" without one.
const char* mtl_vk_device_name(void);

// What the device checks found (all false without a device). Without BC
// textures their blocks are decoded to RGBA8 on the CPU; without mirror
// clamp to edge it becomes mirrored repeat (equal within [-1, 1]); without
// anisotropy samplers filter without it; without the depth bias clamp
// biases are not clamped; without large points points are one pixel.
struct mtl_vk_features {
    bool bc;
    bool mirror_clamp;
    bool anisotropy;
    bool timestamps;
    bool depth_bias_clamp;
    bool large_points;
};
mtl_vk_features mtl_vk_features_of(void);

struct mtl_log;
struct mtl_error;
// Records a committed log into a Vulkan command buffer as a play does,
// uploads included, but neither submits it nor brings anything back: the
// CPU side of a play, for the benchmark. False on a failure.
bool mtl_vk_record_only(const mtl_log* log, mtl_error* error);
