// The title's generated SPU images as the load-time registration sees
// them. The lists are this layer's: the empty ones beside this file, or
// those of a build that has images.
#pragma once

#include <cstdint>

#include "runtime/core/spu_image_table.h"

// In registration order: program images 1 to 5, then the audio programs.
extern const spu_program_image g_spu_program_images[];
extern const uint32_t g_spu_program_image_count;
extern const spu_audio_image g_spu_audio_images[];
extern const uint32_t g_spu_audio_image_count;

// What is known of the title's seven SPU images.
struct spu_title_image {
    int32_t id;
    const char* name;
    uint32_t guest_address;  // the SPU ELF (programs) or the code (audio)
    uint32_t code_length;    // audio programs only
    uint32_t region_functions;
    uint32_t table_entries;
    uint32_t first_region;
    uint32_t last_region;
    uint32_t entry;  // 0: none
    bool exact_float;
};

constexpr spu_title_image k_spu_title_images[] = {
    {1, "spu_0000_at_0063C400", 0x0063C400, 0, 1228, 1187, 0x00080, 0x16350, 0x000D0, false},
    {2, "spu_0001_at_00653000", 0x00653000, 0, 556, 556, 0x00090, 0x095A0, 0x000F0, true},
    {3, "spu_0002_at_0065D580", 0x0065D580, 0, 681, 641, 0x03010, 0x0BA10, 0x03050, true},
    {4, "spu_0003_at_00666C00", 0x00666C00, 0, 79, 79, 0x00080, 0x01FD0, 0x00098, true},
    {5, "spu_0004_at_00668E00", 0x00668E00, 0, 63, 63, 0x00088, 0x012F0, 0x00098, true},
    {6, "telvoro_audio_pcm", 0x00676C80, 8128, 83, 83, 0x32D80, 0x34CD0, 0, false},
    {7, "telvoro_audio_mix", 0x00678E80, 4880, 66, 66, 0x32D88, 0x33FF0, 0, false},
};
