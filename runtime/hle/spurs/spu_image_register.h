// Load-time registration of generated SPU images: function tables into the
// SPU function registry under their image ids, program images into the
// workload registry under both fingerprints, audio programs as overlays.
#pragma once

#include <cstdint>

#include "runtime/core/spu_image_table.h"
#include "runtime/spu/spu_registry.h"

// Registers the program images in list order, then closes the block.
void telvoro_spu_register_all(const spu_program_image* images, uint32_t count);
// Registers the audio programs in list order, then closes the block.
void telvoro_audio_register(const spu_audio_image* images, uint32_t count);
