// The cellJpgEnc firmware library: a picture in guest memory encoded to
// JPEG by stb_image_write, delivered into the game's buffer (image_enc.h).
#include <stb_image_write.h>

#include <cstdio>

#include "runtime/core/cell_result.h"
#include "runtime/core/hle_registry.h"
#include "runtime/core/vm.h"
#include "runtime/core/vm_access.h"
#include "runtime/hle/codec/image_enc.h"

namespace {

// Encodes guest pictures to JPEG using settings kept in a slot of s_jpg. Create stores the game's
// configuration in the slot, and Encode looks it up by handle. Encode then opens a sink on the
// destination buffer, fetches the pixels as grey or RGB, and lets stb_image_write push its output
// through jpg_write into that sink. The shared finish step then receives the sink and the address
// for the result.
imgenc_lib s_jpg = {"[cellJpgEnc]", CELL_JPGENC_ERROR_ARG, CELL_JPGENC_ERROR_BUSY, CELL_JPGENC_ERROR_FATAL, {}};

// Drops the leading alpha byte: A, R, G, B becomes R, G, B.
void argb_to_rgb(const uint8_t* from, uint8_t* to) {
    to[0] = from[1];
    to[1] = from[2];
    to[2] = from[3];
}

// Here alpha comes last, so the first three bytes are taken as they stand.
void rgba_to_rgb(const uint8_t* from, uint8_t* to) {
    to[0] = from[0];
    to[1] = from[1];
    to[2] = from[2];
}

// stb_image_write calls this repeatedly with successive pieces of the file, so one call is not a
// whole JPEG. `context` is the sink given to the writer in Encode.
void jpg_write(void* context, void* data, int size) {
    imgenc_sink_put(static_cast<imgenc_sink*>(context), data, (uint64_t)size);
}

}  // namespace

uint64_t cellJpgEncQueryAttr(uint64_t, uint64_t out, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    return imgenc_query(&s_jpg, (uint32_t)out);
}

uint64_t cellJpgEncCreate(uint64_t config, uint64_t out, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                          uint64_t) {
    uint32_t i = 0;
    const uint32_t r = imgenc_create(&s_jpg, (uint32_t)config, (uint32_t)out, "quality", 3, &i);
    // config[3] is the JPEG quality. A zero is replaced by 85 here, before stb_image_write could
    // apply its own default; i is used only once creation has succeeded.
    if (r == CELL_OK && s_jpg.slot[i].config[3] == 0) s_jpg.slot[i].config[3] = 85;
    return r;
}

uint64_t cellJpgEncDestroy(uint64_t handle, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    return imgenc_destroy(&s_jpg, handle);
}

uint64_t cellJpgEncEncode(uint64_t handle, uint64_t source, uint64_t out_result, uint64_t dst, uint64_t cap,
                          uint64_t, uint64_t, uint64_t) {
    const imgenc_slot* s = imgenc_find(&s_jpg, handle);
    const uint32_t src = (uint32_t)source, out = (uint32_t)out_result;
    if (!s || !src || !out) return CELL_JPGENC_ERROR_ARG;
    imgenc_sink sink;
    if (!imgenc_sink_open(&sink, (uint32_t)dst, (uint32_t)cap)) return CELL_JPGENC_ERROR_ARG;
    // Layouts 0 and 1 are 4-byte pixels whose colour goes to 3 components;
    // 3 is grey; every other code is 3 components as they are.
    const uint32_t code = s->config[2];
    const uint32_t in_bpp = code <= 1 ? 4 : code == 3 ? 1 : 3, comps = code == 3 ? 1 : 3;
    imgenc_picture pic;
    // The converter is null when source and output have the same number of components, as no byte
    // needs dropping then.
    uint32_t r = imgenc_picture_get(&s_jpg, s, src, in_bpp, comps,
                                    code == 0 ? argb_to_rgb : code == 1 ? rgba_to_rgb : nullptr, &pic);
    if (r != CELL_OK) return r;
    const int ok = stbi_write_jpg_to_func(jpg_write, &sink, (int)pic.width, (int)pic.height, (int)comps, pic.pixels,
                                          (int)s->config[3]);
    // Freed before `ok` is tested, so a failed encode releases the pixels too.
    imgenc_picture_free(&pic);
    if (!ok) return CELL_JPGENC_ERROR_FATAL;
    return imgenc_finish(&s_jpg, &sink, out);
}

uint64_t cellJpgEncReset(uint64_t handle, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    // Reset checks the handle and changes nothing in the slot.
    return imgenc_find(&s_jpg, handle) ? CELL_OK : CELL_JPGENC_ERROR_ARG;
}
