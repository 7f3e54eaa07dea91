/* The image road on Linux: there is no PNG decoder library to stand in for,
 * so every call answers that it is not served. */
#include <stdint.h>

#include "image_fw.h"

/* Returns DEMO_IMAGE_NOT_SERVED from each call through a comma expression: the casts to void mark
   the parameters as used and the last operand is the result. No handle or record is written. The
   image road ends with a pass at the answer of cellPngDecCreate, so it does not get to the other
   calls. */
int32_t cellPngDecCreate(uint32_t* main_handle, const void* thread_in, uint32_t* version) {
    return (void)main_handle, (void)thread_in, (void)version, DEMO_IMAGE_NOT_SERVED;
}
int32_t cellPngDecDestroy(uint32_t main_handle) { return (void)main_handle, DEMO_IMAGE_NOT_SERVED; }
int32_t cellPngDecOpen(uint32_t main_handle, uint32_t* sub_handle, const CellPngDecSrc* src, uint32_t* open_info) {
    return (void)main_handle, (void)sub_handle, (void)src, (void)open_info, DEMO_IMAGE_NOT_SERVED;
}
int32_t cellPngDecReadHeader(uint32_t main_handle, uint32_t sub_handle, CellPngDecInfo* info) {
    return (void)main_handle, (void)sub_handle, (void)info, DEMO_IMAGE_NOT_SERVED;
}
int32_t cellPngDecSetParameter(uint32_t main_handle, uint32_t sub_handle, const CellPngDecInParam* in,
                               CellPngDecOutParam* out) {
    return (void)main_handle, (void)sub_handle, (void)in, (void)out, DEMO_IMAGE_NOT_SERVED;
}
/* The pixel buffer and the info record keep what the caller put there, so neither holds a result
   after this answer. */
int32_t cellPngDecDecodeData(uint32_t main_handle, uint32_t sub_handle, uint8_t* data,
                             const CellPngDecDataCtrlParam* ctrl, CellPngDecDataOutInfo* info) {
    return (void)main_handle, (void)sub_handle, (void)data, (void)ctrl, (void)info, DEMO_IMAGE_NOT_SERVED;
}
int32_t cellPngDecClose(uint32_t main_handle, uint32_t sub_handle) {
    return (void)main_handle, (void)sub_handle, DEMO_IMAGE_NOT_SERVED;
}
