// The cellVideoOut firmware library: one fixed output device, and the
// configuration the game sets (resolution, colour format, aspect, pitch).
#pragma once

#include <cstdint>

#include "runtime/core/hle_registry.h"

// The platform's resolution ids 1 to 13; any other id is 1280x720 with a
// pitch of 5120 bytes.
struct video_out_mode {
    uint16_t width, height;
    uint32_t pitch;
};
video_out_mode cellVideoOut_mode(uint32_t resolution_id);

// Host-side setter: the resolution id and that id's table pitch.
uint64_t cellVideoOut_set_resolution(PS3_HLE_PARAMS);  // r3 resolution id
// The configuration in force.
uint32_t cellVideoOut_resolution_id(void);
uint32_t cellVideoOut_pitch(void);

uint64_t cellVideoOutGetState(PS3_HLE_PARAMS);          // output, device index, state record
uint64_t cellVideoOutGetResolution(PS3_HLE_PARAMS);     // id, out (two u16)
uint64_t cellVideoOutConfigure(PS3_HLE_PARAMS);         // output, configuration record
uint64_t cellVideoOutGetConfiguration(PS3_HLE_PARAMS);  // output, out record
uint64_t cellVideoOutGetDeviceInfo(PS3_HLE_PARAMS);     // output, device index, out record
uint64_t cellVideoOutGetNumberOfDevice(PS3_HLE_PARAMS);
uint64_t cellVideoOutGetResolutionAvailability(PS3_HLE_PARAMS);
