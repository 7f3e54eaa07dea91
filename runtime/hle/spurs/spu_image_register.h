// Load-time registration of generated SPU images: function tables into the
// SPU function registry under their image ids, program images into the
// workload registry under both fingerprints, audio programs as overlays.
#pragma once

#include <cstdint>

#include "runtime/core/spu_image_table.h"

// The body of every `<image>_spu_recomp_register`: registers the table's
// rows in order up to the first with a null function.
void spu_recomp_register_table(const spu_function_table_entry* table);
// Registers the program images in list order, then closes the block.
void telvoro_spu_register_all(const spu_program_image* images, uint32_t count);
// Registers the audio programs in list order, then closes the block.
void telvoro_audio_register(const spu_audio_image* images, uint32_t count);
