// The cellAudioOut firmware library: one fixed output, linear PCM stereo at
// 48 kHz, always available; configuration calls succeed and change nothing.
#include <cstdio>
#include <cstring>

#include "runtime/core/cell_result.h"
#include "runtime/core/hle_registry.h"
#include "runtime/core/vm.h"
#include "runtime/core/vm_access.h"

// Answers audio-output queries with constants, so the game finds the same stereo 48 kHz output
// whatever it configured before. No state is kept between calls: the handlers either return a
// value directly or fill a structure in guest memory. Those that fill one check its address first
// and answer CELL_EINVAL when it is unusable.
#define PS3_HLE_LIBRARY "cellAudioOut"

namespace {

constexpr uint32_t k_coding_lpcm = 0;
constexpr uint32_t k_rate_48k = 4;  // the sampling-rate bit and code of 48 kHz
constexpr uint32_t k_device_info_bytes = 70;
constexpr uint32_t k_config_bytes = 16;

uint64_t code(uint32_t c) { return cell_plain_code(c); }

}  // namespace

uint64_t cellAudioOutGetSoundAvailability(uint64_t, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t,
                                          uint64_t, uint64_t) {
    const uint32_t type = (uint32_t)r4, rates = (uint32_t)r5;
    // Types 4 and 8 report 6 channels whatever the rate mask holds. Linear PCM depends on the
    // mask: 0x5 contains the 48 kHz bit and gives 6, 0x2 does not and gives 2. Other types give 0.
    if (type == 4 || type == 8) return 6;
    if (type == k_coding_lpcm) return (rates & k_rate_48k) ? 6 : 2;
    return 0;
}

uint64_t cellAudioOutGetSoundAvailability2(uint64_t, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t, uint64_t,
                                           uint64_t, uint64_t) {
    const uint32_t type = (uint32_t)r4, rates = (uint32_t)r5, channels = (uint32_t)r6;
    // The answer here is 1 or 0 rather than a channel count, and types 4 and 8 are refused. Linear
    // PCM at 48 kHz with 6 channels gives 1, with 4 channels 0.
    return type == k_coding_lpcm && (rates & k_rate_48k) && (channels == 2 || channels == 6 || channels == 8);
}

uint64_t cellAudioOutGetDeviceInfo(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                                   uint64_t) {
    printf("[cellAvconfExt] AudioOutGetDeviceInfo(out=%u, dev=%u)\n", (uint32_t)r3, (uint32_t)r4);
    // A zero address never reaches the range lookup; it and a failed lookup end in the same error,
    // before anything is written.
    uint8_t* info = (uint32_t)r5 ? vm_host_range((uint32_t)r5, k_device_info_bytes) : nullptr;
    if (!info) return code(CELL_EINVAL);
    memset(info, 0, k_device_info_bytes);
    info[1] = 3;  // available modes
    info[2] = 2;  // state: available
    const uint8_t channels[3] = {2, 6, 8};
    for (int m = 0; m < 3; m++) {
        // Mode entries are 4 bytes each from byte 6, so the three start at 6, 10 and 14 and end
        // well inside the 70 bytes. The fourth byte of each keeps the zero from memset.
        uint8_t* mode = info + 6 + m * 4;
        mode[0] = k_coding_lpcm;
        mode[1] = channels[m];
        mode[2] = k_rate_48k;
    }
    return CELL_OK;
}

uint64_t cellAudioOutGetConfiguration(uint64_t, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                      uint64_t) {
    printf("[cellAvconfExt] AudioOutGetConfiguration()\n");
    uint8_t* config = (uint32_t)r4 ? vm_host_range((uint32_t)r4, k_config_bytes) : nullptr;
    if (!config) return code(CELL_EINVAL);
    memset(config, 0, k_config_bytes);
    // One byte needs no swap to guest byte order; the remaining 15 stay zero.
    config[0] = 2;  // channels
    return CELL_OK;
}

uint64_t cellAudioOutGetState(uint64_t r3, uint64_t, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                              uint64_t) {
    printf("[cellAvconfExt] AudioOutGetState(audioOut=%u)\n", (uint32_t)r3);
    const uint32_t state = (uint32_t)r5;
    if (state == 0) return code(CELL_EINVAL);
    // The writes from here on cover 16 bytes without a gap, so nothing stale from the guest's
    // buffer remains in them. The sound mode at 8 to 11 says stereo, in agreement with the
    // configuration call.
    vm_hle_write32(state + 0, 0);  // output enabled, no encoder
    vm_hle_write32(state + 4, 0);  // down-mixer
    vm_hle_write8(state + 8, k_coding_lpcm);
    vm_hle_write8(state + 9, 2);
    vm_hle_write8(state + 10, k_rate_48k);
    vm_hle_write8(state + 11, 0);
    vm_hle_write32(state + 12, 0);  // layout
    return CELL_OK;
}

uint64_t cellAudioOutSetCopyControl(uint64_t, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                    uint64_t) {
    printf("[cellAvconfExt] AudioOutSetCopyControl(control=%u)\n", (uint32_t)r4);
    return CELL_OK;
}

uint64_t cellAudioOutGetNumberOfDevice(PS3_HLE_PARAMS) { return 1; }
