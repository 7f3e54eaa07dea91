/* The image road: the 4 x 4 RGBA icon of the game folder, written at build
 * time with known pixels, decoded with cellPngDec from its file. */
#include <stdint.h>

#include "demo.h"
#include "image_fw.h"

/* Takes one PNG from create to destroy and compares the decoded bytes with image_sample. The steps
   from open to decode share one status, so the first failure skips the rest and is the code
   printed. The result is 1 for a match or an absent decoder, 0 for a failure. */
#define IMAGE_ICON "/dev_bdvd/PS3_GAME/USRDIR/icon.png"
#define IMAGE_SIDE 4

/* 4 * 4 * 4 = 64 bytes of picture, then 16 guard bytes. */
static uint8_t s_pixels[IMAGE_SIDE * IMAGE_SIDE * 4 + 16] __attribute__((aligned(16)));

/* Sample c of pixel (x, y) as the build's writer made it. */
static uint8_t image_sample(uint32_t x, uint32_t y, uint32_t c) { return (uint8_t)((x * 7 + y * 31 + c * 61 + 13) & 255); }

int demo_image(void) {
    uint32_t main_handle = 0, sub = 0, version = 0;
    int32_t rc = cellPngDecCreate(&main_handle, 0, &version);
    if (rc == DEMO_IMAGE_NOT_SERVED) {
        out("[demo] image: no PNG decoder here");
        return 1;
    }
    if (rc != 0) {
        out("[demo] image: create failed (0x%08X)", (uint32_t)rc);
        return 0;
    }
    CellPngDecSrc src = {0};
    src.src_select = CELL_PNGDEC_FILE;
    src.file_name = (uint32_t)(uintptr_t)IMAGE_ICON;
    CellPngDecInfo info = {0};
    CellPngDecInParam in = {0};
    CellPngDecOutParam param = {0};
    CellPngDecDataCtrlParam ctrl = {IMAGE_SIDE * 4};
    CellPngDecDataOutInfo done = {0};
    in.output_color_space = CELL_PNGDEC_RGBA;
    /* Fills picture and guard alike, so bytes the decoder leaves alone stay 0xEE. */
    for (uint32_t i = 0; i < sizeof s_pixels; i++) s_pixels[i] = 0xEE;
    rc = cellPngDecOpen(main_handle, &sub, &src, 0);
    if (rc == 0) rc = cellPngDecReadHeader(main_handle, sub, &info);
    if (rc == 0) rc = cellPngDecSetParameter(main_handle, sub, &in, &param);
    if (rc == 0) rc = cellPngDecDecodeData(main_handle, sub, s_pixels, &ctrl, &done);
    if (rc != 0) {
        out("[demo] image: %s does not decode (0x%08X)", IMAGE_ICON, (uint32_t)rc);
        cellPngDecDestroy(main_handle);
        return 0;
    }
    /* Index 80 - 16 = 64 is the first byte after the picture; 0xEE there shows that the last row
       did not run over. */
    int same = info.width == IMAGE_SIDE && info.height == IMAGE_SIDE && done.status == 0 &&
               param.output_width_byte == IMAGE_SIDE * 4 && s_pixels[sizeof s_pixels - 16] == 0xEE;
    /* Pixel (1, 2), sample 3 lies at (2 * 4 + 1) * 4 + 3 = 39 and must be (7 + 62 + 183 + 13) &
       255 = 9. */
    for (uint32_t y = 0; y < IMAGE_SIDE; y++)
        for (uint32_t x = 0; x < IMAGE_SIDE; x++)
            for (uint32_t c = 0; c < 4; c++) same &= s_pixels[(y * IMAGE_SIDE + x) * 4 + c] == image_sample(x, y, c);
    const int closed = cellPngDecClose(main_handle, sub) == 0 && cellPngDecDestroy(main_handle) == 0;
    out("[demo] image: icon.png %ux%u, %u components, pixels as written: %s", info.width, info.height,
        info.num_components, yes(same));
    return same && closed;
}
