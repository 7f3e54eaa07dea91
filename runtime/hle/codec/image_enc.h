// What the image encoders (cellJpgEnc, cellPngEnc) share: the four handles
// with their configuration, the checked source picture and the delivery of
// the encoded bytes into the game's buffer.
#pragma once

#include <cstdint>

constexpr uint32_t IMGENC_SLOTS = 4;

struct imgenc_slot {
    uint8_t in_use;
    uint32_t config[8];  // width, height, pixel layout, then kept words
};

struct imgenc_lib {
    const char* tag;      // "[cellJpgEnc]"
    uint32_t err_arg;     // null address, bad handle
    uint32_t err_busy;    // no free handle, allocation failed
    uint32_t err_fatal;   // the encoder failed, or its output does not fit
    imgenc_slot slot[IMGENC_SLOTS];
};

// Create: logs "<tag> Create(WxH, <label>=V)" with the configuration's
// word `word` as V (zeros for a null configuration, which is refused),
// reads the 8-word configuration, takes the first free slot and writes its
// index to out.
uint32_t imgenc_create(imgenc_lib* lib, uint32_t config, uint32_t out, const char* label, uint32_t word,
                       uint32_t* index);
// The slot of a handle, or null.
imgenc_slot* imgenc_find(imgenc_lib* lib, uint64_t handle);
uint32_t imgenc_destroy(imgenc_lib* lib, uint64_t handle);
uint32_t imgenc_query(const imgenc_lib* lib, uint32_t out);

// The picture of an encode: width x height pixels of `in_bpp` bytes at a
// guest address, checked in guest memory, with a host copy of `out_bpp`
// bytes a pixel when the layout must change (convert != 0).
struct imgenc_picture {
    uint32_t width, height;
    const uint8_t* pixels;  // what the encoder reads
    uint8_t* owned;         // the converted copy, freed by imgenc_picture_free
};
// Takes the picture at src; `convert` rewrites each pixel from its in_bpp
// bytes at `from` to out_bpp bytes at `to` (null: used in place). CELL_OK
// or the library's code.
uint32_t imgenc_picture_get(const imgenc_lib* lib, const imgenc_slot* s, uint32_t src, uint32_t in_bpp,
                            uint32_t out_bpp, void (*convert)(const uint8_t* from, uint8_t* to), imgenc_picture* p);
void imgenc_picture_free(imgenc_picture* p);

// Where encoded bytes go: the game's buffer (address and capacity of the
// encode call's fourth and fifth arguments), or nowhere when its address
// is 0, where only the length is counted.
struct imgenc_sink {
    uint8_t* dst;  // null: length only
    uint64_t cap;
    uint64_t len;
    bool overflow;  // a byte did not fit; nothing more is written
};
// Checks the buffer lies in guest memory; false when not.
bool imgenc_sink_open(imgenc_sink* k, uint32_t dst, uint32_t cap);
void imgenc_sink_put(imgenc_sink* k, const void* data, uint64_t size);
// The end of an encode: a sink that overflowed gives the library's fatal
// code and writes nothing; otherwise 0 at out + 0 and the length at out + 8.
uint32_t imgenc_finish(const imgenc_lib* lib, const imgenc_sink* k, uint32_t out);
