// The cellJpgDec firmware library: JPEG images from a file or a guest
// buffer decoded by stb_image (image_dec.h) into guest memory, packed, and
// scaled down by the game's factor to the size set-parameter announces.
#include <cstdio>

#include "runtime/core/cell_result.h"
#include "runtime/core/hle_registry.h"
#include "runtime/core/vm.h"
#include "runtime/core/vm_access.h"
#include "runtime/hle/codec/image_dec.h"

namespace {

// Serves JPEG calls through the shared img_* helpers and one library record, s_jpg. Open fills a
// sub record, ReadHeader completes it with the image's size, SetParameter stores the output colour
// space and scale factor, and DecodeData uses them. SetParameter and DecodeData both derive the
// output layout from jpg_components and jpg_scaled, so the size announced and the bytes written
// agree as long as both keep using these helpers.
img_lib s_jpg = {"[cellJpgDec]", CELL_JPGDEC_ERROR_BASE, {}, {}};

uint32_t jpg_err(uint32_t code) { return CELL_JPGDEC_ERROR_BASE + code; }

// Gives the bytes per pixel for a requested colour space and, through `reported`, the space the
// game is told. Grey gives 1, RGBA and ARGB give 4, and any other request falls back to RGB with
// 3.
uint32_t jpg_components(uint32_t space, uint32_t* reported) {
    if (space == IMG_CS_GREY) {
        *reported = IMG_CS_GREY;
        return 1;
    }
    if (space == IMG_CS_RGBA || space == IMG_CS_ARGB) {
        *reported = space;
        return 4;
    }
    *reported = IMG_CS_RGB;
    return 3;
}

// Rounds down but does not go below 1: 1080 / 8 = 135, while a side of 3 with factor 8 gives 1.
// The factor must not be 0; SetParameter stores at least 1.
uint32_t jpg_scaled(uint32_t side, uint32_t factor) { return factor > side ? 1 : side / factor; }

}  // namespace

uint64_t cellJpgDecCreate(uint64_t out, uint64_t, uint64_t out_version, uint64_t, uint64_t, uint64_t, uint64_t,
                          uint64_t) {
    return img_create(&s_jpg, (uint32_t)out, (uint32_t)out_version);
}

uint64_t cellJpgDecDestroy(uint64_t main, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    return img_destroy(&s_jpg, main);
}

uint64_t cellJpgDecOpen(uint64_t main, uint64_t out_sub, uint64_t src, uint64_t out_info, uint64_t, uint64_t,
                        uint64_t, uint64_t) {
    const uint32_t rec = (uint32_t)src;
    uint32_t i = 0;
    const uint32_t r = img_open_slot(&s_jpg, main, (uint32_t)out_sub, rec, true, &i);
    // Leave before sub[i] is used, because i names a claimed slot only after success.
    if (r != CELL_OK) return r;
    img_source_inline(&s_jpg.sub[i], rec);
    return img_open_finish(&s_jpg, i, (uint32_t)out_sub, (uint32_t)out_info);
}

uint64_t cellJpgDecReadHeader(uint64_t, uint64_t sub, uint64_t out, uint64_t, uint64_t, uint64_t, uint64_t,
                              uint64_t) {
    img_sub* s = nullptr;
    const uint32_t r = img_read_header(&s_jpg, sub, (uint32_t)out, false, &s);
    if (r != CELL_OK) return r;
    fprintf(stderr, "[cellJpgDec]   %ux%u, %u components\n", s->width, s->height, s->components);
    // A single component is reported as grey and every other count as RGB.
    s->color_space = s->components == 1 ? IMG_CS_GREY : IMG_CS_RGB;
    const uint32_t info[4] = {s->width, s->height, s->components, s->color_space};
    for (uint32_t k = 0; k < 4; k++) vm_hle_write32((uint32_t)out + 4 * k, info[k]);
    return CELL_OK;
}

uint64_t cellJpgDecSetParameter(uint64_t, uint64_t sub, uint64_t param, uint64_t out, uint64_t, uint64_t, uint64_t,
                                uint64_t) {
    img_sub* s = img_find(&s_jpg, sub);
    if (!s) return jpg_err(CELL_IMGDEC_ERROR_SEQ);
    const uint32_t p = (uint32_t)param, o = (uint32_t)out;
    if (!p || !o) return jpg_err(CELL_IMGDEC_ERROR_ARG);
    if (!s->header_read) return jpg_err(CELL_IMGDEC_ERROR_SEQ);
    // Of the five words kept, this function interprets word 2 as the colour space and word 3 as
    // the scale factor.
    for (uint32_t k = 0; k < 5; k++) s->params[k] = vm_read32(p + 4 * k);
    s->out_space = s->params[2];
    // Factors 0 and 1 both mean full size, which also keeps the divisor in jpg_scaled above zero.
    s->downscale = s->params[3] < 2 ? 1 : s->params[3];
    s->params_set = 1;
    uint32_t reported = 0;
    const uint32_t comps = jpg_components(s->out_space, &reported);
    const uint32_t w = jpg_scaled(s->width, s->downscale), h = jpg_scaled(s->height, s->downscale);
    // A 1920x1080 image as RGB with factor 4 becomes 480x270, so the line is 1440 bytes and the
    // total written at o + 32 is 388800.
    const uint64_t line = (uint64_t)w * comps;
    vm_hle_write64(o, line);
    vm_hle_write32(o + 8, w);
    vm_hle_write32(o + 12, h);
    vm_hle_write32(o + 16, comps);
    vm_hle_write32(o + 20, 0);
    // Reports the space that jpg_components settled on, which is RGB if the requested code was not
    // one it knows.
    vm_hle_write32(o + 24, reported);
    vm_hle_write32(o + 28, s->downscale);
    vm_hle_write32(o + 32, (uint32_t)(line * h));
    return CELL_OK;
}

uint64_t cellJpgDecDecodeData(uint64_t, uint64_t sub, uint64_t output, uint64_t out_info, uint64_t, uint64_t,
                              uint64_t, uint64_t) {
    fprintf(stderr, "[cellJpgDec] DecodeData(sub=%u)\n", (uint32_t)sub);
    img_sub* s = img_find(&s_jpg, sub);
    if (!s) return jpg_err(CELL_IMGDEC_ERROR_SEQ);
    const uint32_t out = (uint32_t)output, info = (uint32_t)out_info;
    if (!out || !info) return jpg_err(CELL_IMGDEC_ERROR_ARG);
    // Without the parameters there would be no valid downscale to divide by, nor a chosen colour
    // space.
    if (!s->header_read || !s->params_set) return jpg_err(CELL_IMGDEC_ERROR_SEQ);
    uint32_t reported = 0;
    const uint32_t comps = jpg_components(s->out_space, &reported);
    uint8_t* px = nullptr;
    const uint32_t r = img_decode(&s_jpg, s, comps, &px);
    if (r != CELL_OK) {
        // The status is the first word here: 1 for failure, 0 for success.
        vm_hle_write32(info, 1);
        return r;
    }
    // Scaling works inside px: the smaller picture is read back from the same buffer. It therefore
    // has to run after the full-size decode and before the copy, whose byte count is that of the
    // scaled size.
    img_downscale(px, s->width, s->height, comps, s->downscale);
    const uint32_t w = jpg_scaled(s->width, s->downscale), h = jpg_scaled(s->height, s->downscale);
    const uint64_t bytes = (uint64_t)w * h * comps;
    // The scaled rows are packed, so they go out as one run of `bytes`.
    if (!img_put_rows(out, px, bytes, bytes, 1)) {
        fprintf(stderr, "[cellJpgDec] Output 0x%08X (%llu bytes) is outside guest memory\n", out,
                (unsigned long long)bytes);
        // px is still held at this point and must be released before the error return.
        img_free(px);
        vm_hle_write32(info, 1);
        return jpg_err(CELL_IMGDEC_ERROR_ARG);
    }
    img_free(px);
    fprintf(stderr, "[cellJpgDec]   decoded %ux%u (%u bytes) -> guest 0x%08X\n", w, h, (uint32_t)bytes, out);
    vm_hle_write32(info, 0);
    return CELL_OK;
}

uint64_t cellJpgDecClose(uint64_t, uint64_t sub, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    return img_close(&s_jpg, sub);
}
