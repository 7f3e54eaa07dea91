/* The gcm road on Linux: no graphics library, so every call fails and the
 * road prints only its console-only line. */
#include "gcm_fw.h"

int32_t _cellGcmInitBody(uint32_t* context, uint32_t cmd_size, uint32_t io_size, void* io_address) {
    (void)context;
    (void)cmd_size;
    (void)io_size;
    (void)io_address;
    return -1;
}

int32_t cellGcmGetConfiguration(CellGcmConfig* config) {
    (void)config;
    return -1;
}

int32_t cellGcmSetDisplayBuffer(uint32_t id, uint32_t offset, uint32_t pitch, uint32_t width, uint32_t height) {
    (void)id;
    (void)offset;
    (void)pitch;
    (void)width;
    (void)height;
    return -1;
}

void cellGcmSetFlipHandler(const void* handler) { (void)handler; }
void cellGcmSetVBlankHandler(const void* handler) { (void)handler; }

int32_t cellGcmSetFlipCommand(uint32_t id) {
    (void)id;
    return -1;
}

uint32_t cellGcmGetFlipStatus(void) { return 0; }
