// The registration lists: this executable has no generated SPU images.
#include "generated/spu/spu_images.h"

extern const spu_program_image g_spu_program_images[1] = {{0, nullptr, nullptr, nullptr, 0, 0, nullptr}};
extern const uint32_t g_spu_program_image_count = 0;
extern const spu_audio_image g_spu_audio_images[1] = {{0, nullptr, nullptr, 0, 0, {}}};
extern const uint32_t g_spu_audio_image_count = 0;
