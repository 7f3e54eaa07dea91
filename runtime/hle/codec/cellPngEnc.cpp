// The cellPngEnc firmware library: a picture in guest memory encoded to PNG
// by stb_image_write, delivered into the game's buffer (image_enc.h).
#include <cstdio>
#include <cstdlib>

#include "runtime/core/cell_result.h"
#include "runtime/core/hle_registry.h"
#include "runtime/core/vm.h"
#include "runtime/core/vm_access.h"
#include "runtime/hle/codec/image_enc.h"

// Part of the library, declared only in its implementation section.
extern "C" unsigned char* stbi_write_png_to_mem(const unsigned char* pixels, int stride_bytes, int x, int y, int n,
                                                int* out_len);

namespace {

// Turns a picture in guest memory into a PNG within a single Encode call. Encode finds the slot
// that Create set up, opens a sink on the game's buffer, fetches the pixels, lets stb_image_write
// build the complete file in host memory and passes that to the sink. The imgenc_* helpers work on
// the slots in s_png, which also carries the error codes of this library.
imgenc_lib s_png = {"[cellPngEnc]", CELL_PNGENC_ERROR_ARG, CELL_PNGENC_ERROR_BUSY, CELL_PNGENC_ERROR_FATAL, {}};

// Moves alpha from the first byte to the last: FF 10 20 30 becomes 10 20 30 FF. The two pointers
// must not name the same pixel, because the first store would overwrite the alpha that the last
// one reads.
void argb_to_rgba(const uint8_t* from, uint8_t* to) {
    to[0] = from[1];
    to[1] = from[2];
    to[2] = from[3];
    to[3] = from[0];
}

}  // namespace

uint64_t cellPngEncQueryAttr(uint64_t, uint64_t out, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    return imgenc_query(&s_png, (uint32_t)out);
}

uint64_t cellPngEncCreate(uint64_t config, uint64_t out, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                          uint64_t) {
    uint32_t i = 0;
    return imgenc_create(&s_png, (uint32_t)config, (uint32_t)out, "colorSpace", 2, &i);
}

uint64_t cellPngEncDestroy(uint64_t handle, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    fprintf(stderr, "[cellPngEnc] Destroy(%u)\n", (uint32_t)handle);
    return imgenc_destroy(&s_png, handle);
}

uint64_t cellPngEncEncode(uint64_t handle, uint64_t source, uint64_t out_result, uint64_t dst, uint64_t cap,
                          uint64_t, uint64_t, uint64_t) {
    const imgenc_slot* s = imgenc_find(&s_png, handle);
    const uint32_t src = (uint32_t)source, out = (uint32_t)out_result;
    if (!s || !src || !out) return CELL_PNGENC_ERROR_ARG;
    // Layouts 0 (A, R, G, B, rotated) and 1 are 4 channels, 3 is grey with
    // alpha, every other code grey.
    const uint32_t code = s->config[2];
    const uint32_t channels = code <= 1 ? 4 : code == 3 ? 2 : 1;
    fprintf(stderr, "[cellPngEnc] Encode(%ux%u, %d channels)\n", s->config[0], s->config[1], (int)channels);
    imgenc_sink sink;
    // Opening the sink first refuses a bad destination before any pixels are fetched or
    // compressed.
    if (!imgenc_sink_open(&sink, (uint32_t)dst, (uint32_t)cap)) return CELL_PNGENC_ERROR_ARG;
    imgenc_picture pic;
    const uint32_t r =
        imgenc_picture_get(&s_png, s, src, channels, channels, code == 0 ? argb_to_rgba : nullptr, &pic);
    if (r != CELL_OK) return r;
    int len = 0;
    // The rows are passed as tightly packed, so the stride is width times channels: 640 pixels of
    // 4 channels make 2560 bytes.
    unsigned char* png = stbi_write_png_to_mem(pic.pixels, (int)(pic.width * channels), (int)pic.width,
                                               (int)pic.height, (int)channels, &len);
    // The PNG is an allocation of its own, so the picture can go before the result is checked, and
    // the failure return below has nothing left to release.
    imgenc_picture_free(&pic);
    if (!png) return CELL_PNGENC_ERROR_FATAL;
    // The sink must take the bytes before they are freed. stb_image_write allocates them with
    // malloc by default, which is why plain free releases them.
    imgenc_sink_put(&sink, png, (uint64_t)len);
    free(png);
    const uint32_t done = imgenc_finish(&s_png, &sink, out);
    if (done == CELL_OK) fprintf(stderr, "[cellPngEnc] Encode complete: %u bytes\n", (uint32_t)sink.len);
    return done;
}

uint64_t cellPngEncReset(uint64_t handle, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    // Only checks the handle; the configuration in the slot stays as it was.
    return imgenc_find(&s_png, handle) ? CELL_OK : CELL_PNGENC_ERROR_ARG;
}
