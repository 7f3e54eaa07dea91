// The cellGifDec firmware library: the first frame of a GIF from a file or
// a guest buffer decoded by stb_image (image_dec.h) into guest memory as
// four components a pixel, packed.
#include <cstdio>

#include "runtime/core/cell_result.h"
#include "runtime/core/hle_registry.h"
#include "runtime/core/vm.h"
#include "runtime/core/vm_access.h"
#include "runtime/hle/codec/image_dec.h"

namespace {

// Serves GIF calls by passing one library record, s_gif, to the shared img_* helpers and adding
// the parts peculiar to GIF. A stream is opened, has its header read, gets its parameters and is
// then decoded. The sub record carries the state between those calls: header_read and params_set
// are tested along the way, and a call that comes too early gets the SEQ error. Results go to
// guest memory as words at fixed offsets.
img_lib s_gif = {"[cellGifDec]", CELL_GIFDEC_ERROR_BASE, {}, {}};

// The shared error codes are offsets, so each needs this library's base added before it goes back
// to the game.
uint32_t gif_err(uint32_t code) { return CELL_GIFDEC_ERROR_BASE + code; }

}  // namespace

uint64_t cellGifDecCreate(uint64_t out, uint64_t, uint64_t out_version, uint64_t, uint64_t, uint64_t, uint64_t,
                          uint64_t) {
    return img_create(&s_gif, (uint32_t)out, (uint32_t)out_version);
}

uint64_t cellGifDecDestroy(uint64_t main, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    return img_destroy(&s_gif, main);
}

uint64_t cellGifDecOpen(uint64_t main, uint64_t out_sub, uint64_t src, uint64_t out_info, uint64_t, uint64_t,
                        uint64_t, uint64_t) {
    const uint32_t rec = (uint32_t)src;
    uint32_t i = 0;
    const uint32_t r = img_open_slot(&s_gif, main, (uint32_t)out_sub, rec, true, &i);
    // sub[i] may be touched only after success: i starts at 0, so carrying on after an error would
    // write into slot 0.
    if (r != CELL_OK) return r;
    img_source_inline(&s_gif.sub[i], rec);
    return img_open_finish(&s_gif, i, (uint32_t)out_sub, (uint32_t)out_info);
}

uint64_t cellGifDecReadHeader(uint64_t, uint64_t sub, uint64_t out, uint64_t, uint64_t, uint64_t, uint64_t,
                              uint64_t) {
    img_sub* s = nullptr;
    const uint32_t r = img_read_header(&s_gif, sub, (uint32_t)out, true, &s);
    if (r != CELL_OK) return r;
    fprintf(stderr, "[cellGifDec]   %ux%u\n", s->width, s->height);
    // The zeros remain as the answer for the last six words when the data is too short or lacks
    // the GIF signature.
    uint32_t info[8] = {s->width, s->height, 0, 0, 0, 0, 0, 0};
    const uint8_t* b = s->bytes;
    // The highest byte read below is b[12], hence at least 13 bytes.
    if (s->size > 12 && b[0] == 'G' && b[1] == 'I' && b[2] == 'F') {
        // The logical screen descriptor.
        info[2] = b[10] >> 7;
        // One packed byte feeds info[2] to info[5]. With b[10] = 0xF7 they become 1, 8, 0 and 2 <<
        // 7 = 256 colours.
        info[3] = ((b[10] >> 4) & 7) + 1;
        info[4] = (b[10] >> 3) & 1;
        info[5] = 2u << (b[10] & 7);
        info[6] = b[11];
        info[7] = b[12];
    }
    for (uint32_t k = 0; k < 8; k++) vm_hle_write32((uint32_t)out + 4 * k, info[k]);
    return CELL_OK;
}

uint64_t cellGifDecSetParameter(uint64_t, uint64_t sub, uint64_t param, uint64_t out, uint64_t, uint64_t, uint64_t,
                                uint64_t) {
    img_sub* s = img_find(&s_gif, sub);
    if (!s) return gif_err(CELL_IMGDEC_ERROR_SEQ);
    const uint32_t p = (uint32_t)param, o = (uint32_t)out;
    if (!p || !o) return gif_err(CELL_IMGDEC_ERROR_ARG);
    if (!s->header_read) return gif_err(CELL_IMGDEC_ERROR_SEQ);
    for (uint32_t k = 0; k < 3; k++) s->params[k] = vm_read32(p + 4 * k);
    // A zero colour space in the parameters selects RGBA.
    s->out_space = s->params[1] ? s->params[1] : IMG_CS_RGBA;
    s->params_set = 1;
    // Widened before multiplying. A 320x200 image gives a line of 1280 bytes and a total of
    // 256000.
    const uint64_t line = (uint64_t)s->width * 4;
    // The line size takes eight bytes, which is why the next field starts at o + 8.
    vm_hle_write64(o, line);
    vm_hle_write32(o + 8, s->width);
    vm_hle_write32(o + 12, s->height);
    vm_hle_write32(o + 16, 4);
    vm_hle_write32(o + 20, s->out_space);
    vm_hle_write32(o + 24, (uint32_t)(line * s->height));
    return CELL_OK;
}

uint64_t cellGifDecDecodeData(uint64_t, uint64_t sub, uint64_t output, uint64_t out_info, uint64_t, uint64_t,
                              uint64_t, uint64_t) {
    fprintf(stderr, "[cellGifDec] DecodeData(sub=%u)\n", (uint32_t)sub);
    img_sub* s = img_find(&s_gif, sub);
    if (!s) return gif_err(CELL_IMGDEC_ERROR_SEQ);
    const uint32_t out = (uint32_t)output, info = (uint32_t)out_info;
    if (!out || !info) return gif_err(CELL_IMGDEC_ERROR_ARG);
    if (!s->header_read || !s->params_set) return gif_err(CELL_IMGDEC_ERROR_SEQ);
    uint8_t* px = nullptr;
    // stb_image recognises a format by its content, so the signature is tested first; other data
    // gets the STREAM error without reaching img_decode.
    const bool gif = s->size >= 3 && s->bytes[0] == 'G' && s->bytes[1] == 'I' && s->bytes[2] == 'F';
    const uint32_t r = gif ? img_decode(&s_gif, s, 4, &px) : gif_err(CELL_IMGDEC_ERROR_STREAM);
    if (r != CELL_OK) {
        // Failure is flagged in the second word and leaves the first untouched; success clears
        // both.
        vm_hle_write32(info + 4, 1);
        return r;
    }
    const uint64_t bytes = (uint64_t)s->width * s->height * 4;
    // The pixels are packed, so the whole picture is handed over as a single row of `bytes`.
    if (!img_put_rows(out, px, bytes, bytes, 1)) {
        fprintf(stderr, "[cellGifDec] Output 0x%08X (%llu bytes) is outside guest memory\n", out,
                (unsigned long long)bytes);
        // After a successful decode this function has to release px, on this path as well as the
        // normal one.
        img_free(px);
        vm_hle_write32(info + 4, 1);
        return gif_err(CELL_IMGDEC_ERROR_ARG);
    }
    img_free(px);
    fprintf(stderr, "[cellGifDec]   decoded %ux%u (%u bytes)\n", s->width, s->height, (uint32_t)bytes);
    vm_hle_write32(info, 0);
    vm_hle_write32(info + 4, 0);
    return CELL_OK;
}

uint64_t cellGifDecClose(uint64_t, uint64_t sub, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    return img_close(&s_gif, sub);
}
