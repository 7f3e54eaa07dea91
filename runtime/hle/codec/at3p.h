// The ATRAC3plus decoder behind cellAtrac: four calls over a back end, by
// default FFmpeg's libavcodec. A test installs a back end of its own to see
// which frames are decoded, when the decoder is flushed and where samples go.
#pragma once

#include <cstdint>

// A decoder back end. `decode` turns one coded frame into planar floats (at
// most two planes are asked for; `out1` may be used only with two channels
// or more), sets the sample count and answers negative on error.
struct at3p_backend {
    void* user;
    void* (*open)(void* user, int channels, int block_align);
    int (*decode)(void* user, void* dec, float* out0, float* out1, int* samples, const uint8_t* frame, int size);
    void (*flush)(void* user, void* dec);
    void (*close)(void* user, void* dec);
};

// Installs a back end (null: libavcodec again). Only while no decoder is open.
void at3p_set_backend(const at3p_backend* backend);

// A decoder for 1, 2, 3, 4, 6, 7 or 8 channels, else null. A block align of 0
// is replaced by 744 through the pointer.
void* at3p_open(int channels, int* block_align);
int at3p_decode(void* dec, float* out0, float* out1, int* samples, const uint8_t* frame, int size);
// Discards the decoder's history, before a backward seek.
void at3p_flush(void* dec);
void at3p_close(void* dec);
