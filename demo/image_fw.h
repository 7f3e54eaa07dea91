/* The image road's firmware calls: cellPngDec, in the platform's shapes. */
#ifndef DEMO_IMAGE_FW_H
#define DEMO_IMAGE_FW_H

#include <stdint.h>

/* What a system without the library answers (CELL_ENOSYS). */
#define DEMO_IMAGE_NOT_SERVED ((int32_t)0x80010003)

#define CELL_PNGDEC_FILE 0
/* Four bytes a pixel in the order R, G, B, A; the road's row of 16 bytes for 4 pixels rests on it. */
#define CELL_PNGDEC_RGBA 10

/* The source: a file by name (offset, size; 0 is up to the end) or a
 * buffer. */
typedef struct {
    uint32_t src_select;
    uint32_t file_name;
    /* Two 32-bit fields come before it, so it falls at offset 8 and the record needs no padding:
       32 bytes in all. */
    uint64_t file_offset;
    uint32_t file_size;
    uint32_t stream_ptr;
    uint32_t stream_size;
    uint32_t spu_thread_enable;
} CellPngDecSrc;

typedef struct {
    uint32_t width, height, num_components, color_space, bit_depth, interlace, chunk_info;
} CellPngDecInfo;

typedef struct {
    uint32_t command_ptr, output_mode, output_color_space, output_bit_depth, output_pack_flag,
        output_alpha_select, output_color_alpha;
} CellPngDecInParam;

typedef struct {
    /* The 64-bit field aligns the record to 8, so 8 + 7 * 4 = 36 bytes of fields are padded to 40. */
    uint64_t output_width_byte;
    uint32_t output_width, output_height, output_components, output_bit_depth, output_mode,
        output_color_space, use_memory_space;
} CellPngDecOutParam;

typedef struct {
    /* Distance between row starts in the caller's buffer, which must hold this times the height. */
    uint64_t output_bytes_per_line;
} CellPngDecDataCtrlParam;

typedef struct {
    uint32_t chunk_information, num_text, num_unknown_chunk, status;
} CellPngDecDataOutInfo;

/* The main handle written here goes into each later call; the sub handle from cellPngDecOpen is
   needed from the header read to the close. */
int32_t cellPngDecCreate(uint32_t* main_handle, const void* thread_in, uint32_t* version);
int32_t cellPngDecDestroy(uint32_t main_handle);
int32_t cellPngDecOpen(uint32_t main_handle, uint32_t* sub_handle, const CellPngDecSrc* src, uint32_t* open_info);
int32_t cellPngDecReadHeader(uint32_t main_handle, uint32_t sub_handle, CellPngDecInfo* info);
int32_t cellPngDecSetParameter(uint32_t main_handle, uint32_t sub_handle, const CellPngDecInParam* in,
                               CellPngDecOutParam* out);
int32_t cellPngDecDecodeData(uint32_t main_handle, uint32_t sub_handle, uint8_t* data,
                             const CellPngDecDataCtrlParam* ctrl, CellPngDecDataOutInfo* info);
int32_t cellPngDecClose(uint32_t main_handle, uint32_t sub_handle);

#endif
