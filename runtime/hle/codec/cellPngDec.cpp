// The cellPngDec firmware library: PNG images from a file or a guest buffer
// decoded by stb_image (image_dec.h) into guest memory, row by row at the
// game's pitch.
#include <cstdio>

#include "runtime/core/cell_result.h"
#include "runtime/core/hle_registry.h"
#include "runtime/core/vm.h"
#include "runtime/core/vm_access.h"
#include "runtime/core/vm_stamp.h"
#include "runtime/hle/codec/image_dec.h"

namespace {

// Serves the PNG decoder calls by keeping one img_sub record per open image in s_png and leaving
// lookup, file access and pixel decoding to the shared img_* helpers. A game creates a main
// handle, opens a sub-decoder on it, reads the header, sets the output parameters and then
// decodes; SetParameter refuses a record whose header is unread, and DecodeData also wants the
// parameters. SetParameter and DecodeData both take the component count from png_components, so
// the row size the game is told is the row size that is written. Guest addresses arrive in 64-bit
// registers and are cut to 32 bits before use.
img_lib s_png = {"[cellPngDec]", CELL_PNGDEC_ERROR_BASE, {}, {}};

uint32_t png_err(uint32_t code) { return CELL_PNGDEC_ERROR_BASE + code; }

// Output components for a requested colour space, and the one reported.
uint32_t png_components(uint32_t space, uint32_t* reported) {
    // A code with no case of its own, IMG_CS_GREY_ALPHA included, decodes to four components and
    // is reported as IMG_CS_RGBA, so the game learns from the output record what it really gets.
    switch (space) {
    case IMG_CS_GREY: *reported = IMG_CS_GREY; return 1;
    case IMG_CS_RGB: *reported = IMG_CS_RGB; return 3;
    case IMG_CS_ARGB: *reported = IMG_CS_ARGB; return 4;
    default: *reported = IMG_CS_RGBA; return 4;
    }
}

}  // namespace

uint64_t cellPngDecCreate(uint64_t out, uint64_t, uint64_t out_version, uint64_t, uint64_t, uint64_t, uint64_t,
                          uint64_t) {
    return img_create(&s_png, (uint32_t)out, (uint32_t)out_version);
}

uint64_t cellPngDecDestroy(uint64_t main, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    return img_destroy(&s_png, main);
}

uint64_t cellPngDecOpen(uint64_t main, uint64_t out_sub, uint64_t src, uint64_t out_info, uint64_t, uint64_t,
                        uint64_t, uint64_t) {
    const uint32_t rec = (uint32_t)src;
    uint32_t i = 0;
    const uint32_t r = img_open_slot(&s_png, main, (uint32_t)out_sub, rec, false, &i);
    if (r != CELL_OK) return r;
    img_sub* s = &s_png.sub[i];
    // The source record holds the address of the file name at +4, a 64-bit offset at +8, then the
    // file size, stream address and stream size at +16, +20 and +24.
    img_guest_string(vm_read32(rec + 4), s->name, sizeof s->name);
    s->offset = vm_read64(rec + 8);
    s->file_size = vm_read32(rec + 16);
    s->stream_addr = vm_read32(rec + 20);
    s->stream_size = vm_read32(rec + 24);
    // This helper is given the slot index and not the source record, so whatever it needs of the
    // source must be stored in the slot before the call.
    return img_open_finish(&s_png, i, (uint32_t)out_sub, (uint32_t)out_info);
}

uint64_t cellPngDecReadHeader(uint64_t, uint64_t sub, uint64_t out, uint64_t, uint64_t, uint64_t, uint64_t,
                              uint64_t) {
    img_sub* s = nullptr;
    const uint32_t r = img_read_header(&s_png, sub, (uint32_t)out, false, &s);
    if (r != CELL_OK) return r;
    fprintf(stderr, "[cellPngDec]   %ux%u, %u components\n", s->width, s->height, s->components);
    static const uint32_t k_space[5] = {IMG_CS_RGBA, IMG_CS_GREY, IMG_CS_GREY_ALPHA, IMG_CS_RGB, IMG_CS_RGBA};
    // The component count picks the entry, so 1 gives grey and 3 gives RGB. A count above 4 uses
    // entry 0, RGBA, which keeps the index inside the table.
    s->color_space = k_space[s->components <= 4 ? s->components : 0];
    // The 8 and the two closing zeros are constants; the other four words come from the image.
    const uint32_t info[7] = {s->width, s->height, s->components, s->color_space, 8, 0, 0};
    for (uint32_t k = 0; k < 7; k++) vm_hle_write32((uint32_t)out + 4 * k, info[k]);
    return CELL_OK;
}

uint64_t cellPngDecSetParameter(uint64_t, uint64_t sub, uint64_t param, uint64_t out, uint64_t, uint64_t, uint64_t,
                                uint64_t) {
    img_sub* s = img_find(&s_png, sub);
    if (!s) return png_err(CELL_IMGDEC_ERROR_SEQ);
    const uint32_t p = (uint32_t)param, o = (uint32_t)out;
    // Null addresses are refused before the header check, so they give the argument error even
    // when the calls also came out of order.
    if (!p || !o) return png_err(CELL_IMGDEC_ERROR_ARG);
    if (!s->header_read) return png_err(CELL_IMGDEC_ERROR_SEQ);
    // The whole seven-word record is kept, but the output layout here follows from its third word
    // alone.
    for (uint32_t k = 0; k < 7; k++) s->params[k] = vm_read32(p + 4 * k);
    s->out_space = s->params[2];
    s->params_set = 1;
    fprintf(stderr, "[cellPngDec] SetParameter(sub=%u, outputColorSpace=%u)\n", (uint32_t)sub, s->out_space);
    uint32_t reported = 0;
    const uint32_t comps = png_components(s->out_space, &reported);
    // Bytes in a row without padding: 1280 pixels as RGB give 1280 * 3 = 3840, and 720 such rows
    // make the 2764800 written at +32. The row size goes out as 64 bits, which is why the width
    // follows at +8.
    const uint64_t line = (uint64_t)s->width * comps;
    vm_hle_write64(o, line);
    vm_hle_write32(o + 8, s->width);
    vm_hle_write32(o + 12, s->height);
    vm_hle_write32(o + 16, comps);
    vm_hle_write32(o + 20, 8);
    vm_hle_write32(o + 24, 0);
    vm_hle_write32(o + 28, reported);
    vm_hle_write32(o + 32, (uint32_t)(line * s->height));
    return CELL_OK;
}

uint64_t cellPngDecDecodeData(uint64_t, uint64_t sub, uint64_t output, uint64_t control, uint64_t out_info,
                              uint64_t, uint64_t, uint64_t) {
    fprintf(stderr, "[cellPngDec] DecodeData(sub=%u)\n", (uint32_t)sub);
    img_sub* s = img_find(&s_png, sub);
    if (!s) return png_err(CELL_IMGDEC_ERROR_SEQ);
    const uint32_t out = (uint32_t)output, info = (uint32_t)out_info;
    if (!out) return png_err(CELL_IMGDEC_ERROR_ARG);
    if (!s->header_read || !s->params_set) return png_err(CELL_IMGDEC_ERROR_SEQ);
    // Fills the optional four-word result record: three zeros, then 0 for a finished decode or 1
    // for a failed one. The argument and sequence errors above return before it and leave the
    // record untouched.
    auto status = [info](uint32_t v) {
        if (!info) return;
        for (uint32_t k = 0; k < 3; k++) vm_hle_write32(info + 4 * k, 0);
        vm_hle_write32(info + 12, v);
    };
    uint32_t reported = 0;
    const uint32_t comps = png_components(s->out_space, &reported);
    uint8_t* px = nullptr;
    // Once this succeeds the pixels belong to this function, and both exits below must pass them
    // to img_free.
    const uint32_t r = img_decode(&s_png, s, comps, &px);
    if (r != CELL_OK) {
        status(1);
        return r;
    }
    const uint64_t row = (uint64_t)s->width * comps;
    const uint64_t pitch = (uint32_t)control ? vm_read64((uint32_t)control) : 0;
    // The control record starts with a 64-bit pitch. A pitch shorter than the row would make rows
    // overlap, so the larger value wins: for a row of 7680 bytes a pitch of 8192 is kept, while 0
    // or 4096 becomes 7680.
    const uint64_t stride = pitch > row ? pitch : row;
    if (!img_put_rows(out, px, row, stride, s->height)) {
        fprintf(stderr, "[cellPngDec] Output 0x%08X (%u rows of %llu bytes, pitch %llu) is outside guest memory\n",
                out, s->height, (unsigned long long)row, (unsigned long long)stride);
        img_free(px);
        status(1);
        return png_err(CELL_IMGDEC_ERROR_ARG);
    }
    // The stamped range covers the padding between rows as well as the pixels, and is reached only
    // when the rows were written.
    ps3_guest_stamp(out, stride * s->height);
    img_free(px);
    fprintf(stderr, "[cellPngDec]   decoded %ux%u -> guest 0x%08X (pitch %llu, row %u)\n", s->width, s->height, out,
            (unsigned long long)pitch, (uint32_t)row);
    status(0);
    return CELL_OK;
}

uint64_t cellPngDecClose(uint64_t, uint64_t sub, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    return img_close(&s_png, sub);
}
