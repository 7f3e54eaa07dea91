/* The codec road on Linux: there is no ATRAC3plus library to stand in for,
 * so every call answers that it is not served. */
#include <stdint.h>

#include "codec_fw.h"
#include "demo_fw.h"

int32_t cellAtracSetDataAndGetMemSize(CellAtracHandle* handle, void* buffer, uint32_t read_bytes,
                                      uint32_t buffer_bytes, uint32_t* work_mem_size) {
    (void)handle, (void)buffer, (void)read_bytes, (void)buffer_bytes, (void)work_mem_size;
    return CODEC_NOT_SERVED;
}

int32_t cellAtracCreateDecoder(CellAtracHandle* handle, void* work_mem, uint32_t ppu_priority, uint32_t spu_priority) {
    (void)handle, (void)work_mem, (void)ppu_priority, (void)spu_priority;
    return CODEC_NOT_SERVED;
}

int32_t cellAtracDeleteDecoder(CellAtracHandle* handle) {
    (void)handle;
    return CODEC_NOT_SERVED;
}

int32_t cellAtracDecode(CellAtracHandle* handle, float* out, uint32_t* samples, uint32_t* finished,
                        int32_t* remain_frames) {
    (void)handle, (void)out, (void)samples, (void)finished, (void)remain_frames;
    return CODEC_NOT_SERVED;
}

int32_t cellAtracGetChannel(CellAtracHandle* handle, uint32_t* channels) {
    (void)handle, (void)channels;
    return CODEC_NOT_SERVED;
}
