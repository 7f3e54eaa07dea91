/* The codec road's firmware calls: cellAtrac, in the platform's shapes. The
 * handle is the game's own record, which only names the decoder. */
#ifndef DEMO_CODEC_FW_H
#define DEMO_CODEC_FW_H

#include <stdint.h>

#define CELL_ATRAC_ERROR_ALLDATA_IS_DECODED ((int32_t)0x80610331)
/* What a system without the library answers (CELL_ENOSYS). */
#define CODEC_NOT_SERVED ((int32_t)0x80010003)

typedef struct {
    uint8_t bytes[512];
} CellAtracHandle;

int32_t cellAtracSetDataAndGetMemSize(CellAtracHandle* handle, void* buffer, uint32_t read_bytes,
                                      uint32_t buffer_bytes, uint32_t* work_mem_size);
int32_t cellAtracCreateDecoder(CellAtracHandle* handle, void* work_mem, uint32_t ppu_priority,
                               uint32_t spu_priority);
int32_t cellAtracDeleteDecoder(CellAtracHandle* handle);
/* Big-endian float samples, interleaved by channel. */
int32_t cellAtracDecode(CellAtracHandle* handle, float* out, uint32_t* samples, uint32_t* finished,
                        int32_t* remain_frames);
int32_t cellAtracGetChannel(CellAtracHandle* handle, uint32_t* channels);

#endif
