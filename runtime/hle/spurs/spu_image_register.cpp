// Load-time registration of generated SPU images.
#include "runtime/hle/spurs/spu_image_register.h"

#include "runtime/hle/spurs/spu_workload.h"
#include "runtime/spu/spu_registry.h"

// Walks a table of generated images, opening a block under each id before that image's optional
// function registration runs, and ends with id 0 so the last block does not stay open.
void telvoro_spu_register_all(const spu_program_image* images, uint32_t count) {
    for (uint32_t i = 0; i < count; i++) {
        const spu_program_image& im = images[i];
        spu_begin_image(im.id);
        if (im.recomp_register) im.recomp_register();
        // Both fingerprints get the same entry and id, so hashing either form of the binary can
        // find it.
        spu_workload_register_img(im.fp_image, im.entry, im.id, im.name);
        spu_workload_register_img(im.fp_text, im.entry, im.id, im.text_name);
    }
    spu_begin_image(0);
}

void telvoro_audio_register(const spu_audio_image* images, uint32_t count) {
    for (uint32_t i = 0; i < count; i++) {
        const spu_audio_image& im = images[i];
        spu_begin_image(im.id);
        if (im.recomp_register) im.recomp_register();
        spu_overlay_register_region(im.guest_address, im.length, im.id);
        spu_overlay_register_sig(im.signature, im.id);
    }
    spu_begin_image(0);
}
