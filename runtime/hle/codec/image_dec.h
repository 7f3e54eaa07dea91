// What the image decoders (cellPngDec, cellJpgDec, cellGifDec) share: the
// main and sub handle tables, loading an image's bytes from a file or a
// guest buffer, the header, decoding through stb_image and the checked
// copies into guest memory. Each library keeps its own record layouts and
// calls these with its own table and tag.
#pragma once

#include <cstdint>

constexpr uint32_t IMG_MAIN_SLOTS = 4;
constexpr uint32_t IMG_SUB_SLOTS = 8;
// The largest width or height decoded: anything larger is refused before
// stb_image allocates for it.
constexpr uint32_t IMG_MAX_SIDE = 16384;

// Colour-space codes of the family.
constexpr uint32_t IMG_CS_GREY = 1, IMG_CS_RGB = 2, IMG_CS_GREY_ALPHA = 9, IMG_CS_RGBA = 10, IMG_CS_ARGB = 20;

struct img_sub {
    uint8_t in_use;
    uint32_t main;
    // The source, read at open.
    uint32_t src_select;  // 0 file, 1 buffer
    char name[1024];
    uint64_t offset;
    uint32_t file_size;
    uint32_t stream_addr;
    uint32_t stream_size;
    // The header.
    uint32_t width, height, components, color_space;
    uint8_t header_read;
    // Set-parameter.
    uint32_t params[8];
    uint32_t out_space;
    uint32_t downscale;
    uint8_t params_set;
    // The bytes: owned for a file source, borrowed from guest memory for a
    // buffer source.
    uint8_t* bytes;
    uint64_t size;
    uint8_t owned;
};

struct img_lib {
    const char* tag;  // "[cellPngDec]"
    uint32_t err;     // the library's error base
    uint8_t main[IMG_MAIN_SLOTS];
    img_sub sub[IMG_SUB_SLOTS];
};

// Create: takes the first free main slot, writes it to out and, when
// `out_version` is not 0, the version word there.
uint32_t img_create(img_lib* lib, uint32_t out, uint32_t out_version);
// Destroy: closes every image of the main handle and frees it.
uint32_t img_destroy(img_lib* lib, uint64_t main);
// The first steps of open: logs the call (before the checks when
// `log_first`, with srcSelect -1 for a null record), checks the main handle
// and addresses, takes and clears a sub slot (its index in *index) and
// records the source select. The caller fills the rest of the source.
uint32_t img_open_slot(img_lib* lib, uint64_t main, uint32_t out_sub, uint32_t record, bool log_first,
                       uint32_t* index);
// The last step of open: logs the source, writes the sub handle and the
// open information.
uint32_t img_open_finish(img_lib* lib, uint32_t index, uint32_t out_sub, uint32_t out_info);
// The source fields of cellJpgDec's and cellGifDec's record at `rec`: the
// name held in it (1,024 bytes at 4, the last taken as NUL), offset u64 at
// 1032, size at 1040, stream address u64 at 1048 (its low half), stream
// size at 1056.
void img_source_inline(img_sub* s, uint32_t rec);
// Copies a NUL-terminated guest string of at most cap - 1 characters; the
// copy stops at the first byte outside guest memory.
void img_guest_string(uint32_t ea, char* dst, uint64_t cap);
// The open sub record of a handle, or null.
img_sub* img_find(img_lib* lib, uint64_t sub);
// Read-header up to stb_image's answer: loads the bytes when not loaded,
// reads width, height and components, refuses sizes over IMG_MAX_SIDE.
// `parse_gif` lets cellGifDec read a header stb_image refused.
uint32_t img_read_header(img_lib* lib, uint64_t sub, uint32_t out, bool parse_gif, img_sub** found);
// Decodes the whole image with `components` (1, 3 or 4) samples a pixel,
// alpha moved first for colour space 20. The pixels are freed with
// img_free; on failure the reason is logged and the library's code given.
uint32_t img_decode(img_lib* lib, img_sub* s, uint32_t components, uint8_t** pixels);
void img_free(uint8_t* pixels);
// Copies `height` rows of `row` bytes to out, one every `stride` bytes,
// after checking the whole destination lies in guest memory.
bool img_put_rows(uint32_t out, const uint8_t* pixels, uint64_t row, uint64_t stride, uint64_t height);
// Scales a packed image down by `factor` (box averages of factor x factor
// pixels) to (width / factor) x (height / factor), at least 1 x 1, in place.
void img_downscale(uint8_t* pixels, uint32_t width, uint32_t height, uint32_t components, uint32_t factor);
// Close: frees owned bytes and the record.
uint32_t img_close(img_lib* lib, uint64_t sub);
